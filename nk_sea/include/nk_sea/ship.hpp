// The ship runtime in one include: the started ship with its routing question, wind reception,
// shoot and catch, its send slots, supervisor, listener and peer monitors.
#pragma once

#include <nk_sea/client.hpp>
#include <nk_sea/ship/archived_message.hpp>
#include <nk_sea/ship/listener.hpp>
#include <nk_sea/ship/peer_monitor.hpp>
#include <nk_sea/ship/send_slots.hpp>
#include <nk_sea/ship/ship.hpp>
#include <nk_sea/ship/supervisor.hpp>

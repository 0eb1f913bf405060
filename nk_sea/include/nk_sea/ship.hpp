// The ship runtime in one include: the started ship with its start-up, routing question, wind
// reception, shoot and catch, and the archived messages a catch returns.
#pragma once

#include <nk_sea/client.hpp>
#include <nk_sea/ship/archived_message.hpp>
#include <nk_sea/ship/ship.hpp>

// The wire format, keys and padding helpers in one include: nk_sea's module `net`. (The nk_net
// library is another thing: the recorded-message and routing-plan types these packets carry.)
#pragma once

#include <nk_sea/net/align.hpp>
#include <nk_sea/net/data_payload.hpp>
#include <nk_sea/net/keys.hpp>
#include <nk_sea/net/large.hpp>
#include <nk_sea/net/net_array.hpp>
#include <nk_sea/net/packet.hpp>
#include <nk_sea/net/padding.hpp>
#include <nk_sea/net/qos.hpp>
#include <nk_sea/net/wind_at.hpp>
#include <nk_sea/sea.hpp>

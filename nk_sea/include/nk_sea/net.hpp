// The wire format, keys and padding helpers in one include.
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

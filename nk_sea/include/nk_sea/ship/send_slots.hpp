// Per (target, variable) send bookkeeping of the send path. The record is kept here so that a
// ship owns its map from start-up on; the send path fills in what a slot holds.
#pragma once

namespace nk_sea::ship {

struct SendSlots {};

}  // namespace nk_sea::ship

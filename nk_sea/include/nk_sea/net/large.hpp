// When a message counts as large: the one size policy of the data and packet paths.
//
// A message of 64 KiB or more no longer fits one of the messaging layer's batches (65535 bytes):
// it travels fragmented, its put or query may hold the caller for the transfer, it arrives in
// buffers of its own, and copying or decoding it costs more than a thread hop. Every path that
// treats large messages differently (the shoot's shared buffer, sending off the runtime's workers,
// decoding a coordinator packet off the layer's thread, keeping a received archive where it lies,
// the rat's early archive of a matrix it expects to shoot) asks this one predicate, each with the
// size it has at hand (archive, payload or element bytes: they differ by a header of a few dozen
// bytes).
#pragma once

#include <cstddef>

namespace nk_sea::net {

inline constexpr std::size_t kLargeMessageSize = 64 * 1024;

constexpr bool is_large(std::size_t bytes) noexcept { return bytes >= kLargeMessageSize; }

}  // namespace nk_sea::net

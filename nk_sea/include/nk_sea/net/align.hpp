// Received bytes are copied into 16-byte-aligned memory before anything reads them as an archive.
#pragma once

#include <nk_archive/buffer.hpp>

#include <cstdint>
#include <span>

namespace nk_sea::net {

inline nk_archive::AlignedBuffer align_bytes(std::span<const std::uint8_t> bytes) {
  return nk_archive::AlignedBuffer::copy_of(bytes);
}

}  // namespace nk_sea::net

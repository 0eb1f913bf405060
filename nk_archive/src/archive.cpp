#include <nk_archive/archive.hpp>
#include <nk_common/utf8.hpp>

namespace nk_archive {

bool is_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  return nk::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::uint64_t text_hash(std::string_view s) noexcept {
  // FNV-1a with a final mix so that the top bits (the control byte) depend on every input byte.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace nk_archive

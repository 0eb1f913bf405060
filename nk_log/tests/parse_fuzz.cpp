// A child's standard error is outside input: parsing any bytes must neither crash nor let a
// control character or malformed UTF-8 through to whoever displays the result.
#include "nk_log/format.hpp"

#include <nk_common/utf8.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check_clean(std::string_view s) {
  if (!nk::is_valid_utf8(s)) std::abort();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) std::abort();
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check_clean(nk_log::format::sanitize(std::string(line)));
  const nk_log::format::Record r = nk_log::format::parse(line);
  check_clean(r.message);
  if (r.source) check_clean(*r.source);
  if (r.target) {
    if (r.target->empty()) std::abort();
    check_clean(*r.target);
  }
  if (auto tag = nk_log::format::split_tag(line)) {
    if (tag->first.empty() || tag->first.find(' ') != std::string_view::npos) std::abort();
  }
  return 0;
}

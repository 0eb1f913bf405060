/*
 * Renders names in double quotes with escapes for messages, and names the Reliability and
 * Durability values.
 */
#include <nk_sea/net/qos.hpp>
#include <nk_sea/sea.hpp>

#include <fmt/format.h>

namespace nk_sea {

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080 to U+009F) are control characters too.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(name[i + 1]));
          ++i;
        } else {
          // All other bytes, including the rest of multi-byte UTF-8 sequences, are copied
          // unchanged.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace nk_sea

namespace nk_sea::net {

std::string_view to_string(Reliability r) noexcept {
  switch (r) {
    case Reliability::Reliable:
      return "Reliable";
    case Reliability::TryReliable:
      return "TryReliable";
    case Reliability::BestEffort:
      return "BestEffort";
  }
  // A value outside the listed enumerators gets a placeholder text instead of falling off the end
  // of the function.
  return "Reliability(?)";
}

std::string_view to_string(Durability d) noexcept {
  switch (d) {
    case Durability::Volatile:
      return "Volatile";
    case Durability::TransientLocal:
      return "TransientLocal";
  }
  return "Durability(?)";
}

}  // namespace nk_sea::net

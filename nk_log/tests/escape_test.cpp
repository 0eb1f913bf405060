#include "nk_log/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nk::log {
namespace {

TEST(Escaped, ControlsAndLineBreaksBecomeEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {.in = "tcp/10.0.0.5:7447", .out = "tcp/10.0.0.5:7447"},
      {.in = "", .out = ""},
      // A line feed would end the line and let the rest pose as a second record.
      {.in = "x\n[ERROR] nk_sea: forged", .out = "x\\n[ERROR] nk_sea: forged"},
      {.in = "a\rb\tc", .out = "a\\rb\\tc"},
      {.in = std::string("nul\0end", 7), .out = "nul\\x00end"},
      {.in = "\x1b[31mred\x1b[0m", .out = "\\x1b[31mred\\x1b[0m"},
      {.in = "del\x7f", .out = "del\\x7f"},
      // C1 controls and the Unicode line breaks, as UTF-8.
      {.in = "nel\u0085", .out = "nel\\u{85}"},
      {.in = "csi\u009b", .out = "csi\\u{9b}"},
      {.in = "a\u2028b\u2029", .out = "a\\u{2028}b\\u{2029}"},
      // Other white space and other text stay, backslashes included.
      {.in = "nbsp\u00a0ideo\u3000", .out = "nbsp\u00a0ideo\u3000"},
      {.in = "tcp/a\\u0022:1", .out = "tcp/a\\u0022:1"},
      {.in = "caf\u00e9 \U0001F980", .out = "caf\u00e9 \U0001F980"},
      // Bytes that are not UTF-8, one escape per byte.
      {.in = "bad\xff\xfe", .out = "bad\\xff\\xfe"},
      {.in = "cut\xe2\x82", .out = "cut\\xe2\\x82"},
      {.in = "lone\x85", .out = "lone\\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(escaped(c.in), c.out);
  }
}

}  // namespace
}  // namespace nk::log

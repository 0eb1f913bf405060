/*
 * Checks that `format_duration` writes whole seconds and milliseconds without decimals, shows a
 * fraction with its trailing zeros dropped, and uses milliseconds below one second.
 */
#include "duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nk_sea {
namespace {

using namespace std::chrono_literals;

TEST(Duration, WrittenAsLogTextsWriteThem) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  const Case cases[] = {
      {.d = 0ns, .text = "0ns"},     {.d = 800ms, .text = "800ms"},
      {.d = 150ms, .text = "150ms"}, {.d = 1500us, .text = "1.5ms"},
      {.d = 1s, .text = "1s"},       {.d = 2s, .text = "2s"},
      {.d = 2800ms, .text = "2.8s"}, {.d = 1500ms, .text = "1.5s"},
      {.d = 25s, .text = "25s"},     {.d = 1s + 1ns, .text = "1.000000001s"},
  };
  // 1s + 1ns shows all nine fractional digits, so the value is not rounded.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
}  // namespace nk_sea

/*
 * Checks read_relay_config against the wind_name and ROS_MASTER_URI environment variables. Each
 * table case sets or unsets both variables through RelayEnv, reads the config, and compares either
 * the config or the error message with what the case expects. RelayEnv puts the previous values
 * back when it goes out of scope, so no case leaves its settings behind for the next case or for
 * later tests.
 */
#include <nk_wind/ros1/config.hpp>

#include <nk_wind/ros1/master.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nk_wind::ros1::testing {
namespace {

// Sets or unsets the two variables for one case and puts back what was there.
class RelayEnv {
 public:
  RelayEnv(const std::optional<std::string>& wind_name, const std::optional<std::string>& master_uri) {
    set("wind_name", wind_name);
    set("ROS_MASTER_URI", master_uri);
  }
  ~RelayEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  void set(const char* name, const std::optional<std::string>& value) {
    // The old value is copied into a std::string before setenv or unsetenv runs, because those
    // calls may invalidate the pointer getenv returned.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(RelayConfig, FromTheEnvironment) {
  constexpr std::string_view kNotUnicode = "Could not fetch env variable because it is not unicode";
  struct Case {
    const char* name;
    std::optional<std::string> wind_name;
    std::optional<std::string> master_uri;
    RelayConfig want;
    std::string_view error;
  };
  // Unset variables (std::nullopt) must yield the defaults. Variables set to empty strings are
  // kept rather than defaulted, so the expected config is a value-initialised RelayConfig. The
  // last three cases feed invalid byte sequences and expect the fixed kNotUnicode message.
  const Case cases[] = {
      {.name = "defaults", .want = {.wind_name = "turbine_ros1", .master_uri = std::string(kDefaultMasterUri)}},
      {.name = "both_set",
       .wind_name = "ω_turbine",
       .master_uri = "http://127.0.0.1:40000",
       .want = {.wind_name = "ω_turbine", .master_uri = "http://127.0.0.1:40000"}},
      {.name = "empty_values_stay_empty", .wind_name = "", .master_uri = "", .want = {}},
      {.name = "name_not_utf8", .wind_name = "turbine\xFF", .error = kNotUnicode},
      {.name = "name_overlong_utf8", .wind_name = "\xC0\xAF", .error = kNotUnicode},
      {.name = "uri_not_utf8", .wind_name = "t", .master_uri = "http://h\xED\xA0\x80:1", .error = kNotUnicode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayEnv env(c.wind_name, c.master_uri);
    auto r = read_relay_config();
    // An empty error string marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace nk_wind::ros1::testing

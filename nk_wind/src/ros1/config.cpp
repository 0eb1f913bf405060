/*
 * Reads `wind_name` and `ROS_MASTER_URI` from the environment, each with its default when unset.
 */
#include <nk_wind/ros1/config.hpp>

#include <nk_common/utf8.hpp>
#include <nk_wind/ros1/master.hpp>

#include <cstdlib>

namespace nk_wind::ros1 {

nk::Result<std::string> env_or(const char* name, std::string_view fallback) {
  // A value that is set but is not valid UTF-8 is an error rather than the fallback, and a value
  // that is set but empty is kept as is.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::string(fallback);
  if (!nk::is_valid_utf8(value)) return nk::err("Could not fetch env variable because it is not unicode");
  return std::string(value);
}

nk::Result<RelayConfig> read_relay_config() {
  NK_TRY(std::string wind_name, env_or("wind_name", kDefaultWindName));
  NK_TRY(std::string master_uri, env_or("ROS_MASTER_URI", kDefaultMasterUri));
  return RelayConfig{.wind_name = std::move(wind_name), .master_uri = std::move(master_uri)};
}

}  // namespace nk_wind::ros1

// The relay's settings from the environment: its node and ship name (`wind_name`) and the ROS1
// master's URI (`ROS_MASTER_URI`). Reads the process environment; call it before starting threads
// that change the environment.
#pragma once

#include <nk_common/result.hpp>

#include <string>
#include <string_view>

namespace nk_wind::ros1 {

inline constexpr std::string_view kDefaultWindName = "turbine_ros1";

// The variable's value when set (an empty value stays empty), else `fallback`. A value that is not
// valid UTF-8 is the error "Could not fetch env variable because it is not unicode".
[[nodiscard]] nk::Result<std::string> env_or(const char* name, std::string_view fallback);

struct RelayConfig {
  std::string wind_name;   // name of the ROS1 node and of the relay's ship
  std::string master_uri;  // handed to the node as it is; checked when the node is created
  bool operator==(const RelayConfig&) const = default;
};

// `wind_name` (default kDefaultWindName), then `ROS_MASTER_URI` (default kDefaultMasterUri); an
// error in the first ends the reading before the second is looked at.
[[nodiscard]] nk::Result<RelayConfig> read_relay_config();

}  // namespace nk_wind::ros1

// What the tests of the ros1_relay program share: the example coordinator program as a child (the
// default configuration, so only inside a private network namespace; commands on a named pipe in
// the case's directory, status lines read from its standard output) and the relay itself with the
// case's ROS settings. Needs NK_COORDINATOR_PROGRAM and NK_ROS1_RELAY.
#pragma once

#include <nk_testing/child.hpp>

#include "ros_world.hpp"
#include "wind_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NK_WIND_SANITIZED 1
#endif
#endif
#ifndef NK_WIND_SANITIZED
#define NK_WIND_SANITIZED 0
#endif

namespace nk_wind::ros1::testing {

class Coordinator {
 public:
  explicit Coordinator(const std::filesystem::path& dir)
      : fifo_(dir / "control"),
        child_((::mkfifo(fifo_.c_str(), 0600), std::vector<std::string>{NK_COORDINATOR_PROGRAM, "--control", fifo_}),
               {.unset_env = {"NEROK_*", "NK_LOG*"}}) {
    if (!child_.expect_line("ready default domain 0", std::chrono::seconds(30))) {
      throw std::runtime_error("the coordinator never came up");
    }
  }
  void command(const std::string& line) { std::ofstream(fifo_) << line << "\n"; }
  bool expect(const std::string& status, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return child_.expect_line(status, limit).has_value();
  }

 private:
  std::filesystem::path fifo_;
  nk_testing::Child child_;
};

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// How many of `lines` start with `prefix`.
inline std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Writes `batch` to a wind file of the case and has the coordinator blow it at `ship`.
inline void blow(Coordinator& coordinator, const std::filesystem::path& file, const std::string& ship,
                 const std::vector<nk_net::BagMsg>& batch) {
  ASSERT_TRUE(nk_examples::coordinator::write_wind_file(file, batch).ok());
  coordinator.command(fmt::format("wind {} {}", ship, file.string()));
}

// The resident memory of process `pid` in KiB, or -1.
inline long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class RelayWorld : public RosWorld {
 protected:
  // The relay with the ROS settings of this case's processes; `master_port` 0 leaves ROS_MASTER_URI
  // to `env`.
  nk_testing::Child start_relay(std::uint16_t master_port, nk_testing::ChildOptions env) const {
    nk_testing::ChildOptions options = master_port != 0 ? child_env(master_port) : child_env(0);
    if (master_port == 0) options.set_env.erase(options.set_env.begin());  // ROS_MASTER_URI
    options.unset_env.insert(options.unset_env.end(), {"NEROK_*", "NK_LOG*", "wind_name"});
    options.unset_env.insert(options.unset_env.end(), env.unset_env.begin(), env.unset_env.end());
    for (const auto& [name, value] : env.set_env) {
      std::erase_if(options.set_env, [&](const auto& kv) { return kv.first == name; });  // first one wins
      options.set_env.emplace_back(name, value);
    }
    options.stderr_to = nk_testing::StderrTo::File;
    return nk_testing::Child({NK_ROS1_RELAY}, options);
  }
};

}  // namespace nk_wind::ros1::testing

// A logger for tests that keeps every record, so a test can check the exact lines a call logs.
#pragma once

#include <nk_log/log.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace nk_sea::testing {

struct Line {
  nk::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Line&) const = default;
};

class LogCapture : public nk::log::Logger {
 public:
  // Installed once for the whole test binary.
  static LogCapture& instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      nk::log::set_logger(c);
      nk::log::set_max_level(5);
      return c;
    }();
    return *capture;
  }

  bool enabled(nk::log::Level, std::string_view target) const noexcept override {
    return target.starts_with("nk_sea") || target == "rat" || target == "ros1_relay";
  }
  void log(const nk::log::Record& r) noexcept override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  std::vector<Line> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace nk_sea::testing

// A logger for tests that keeps every record it is given, so a test can check the exact lines a call
// logs. Installed as the process-wide logger on first use, for the rest of the process (link
// nk_testing_log); the first installation decides which targets it keeps.
#pragma once

#include <nk_log/log.hpp>

#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nk_testing {

struct LogLine {
  nk::log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
  // "LEVEL target: message"
  std::string text() const;
};

void PrintTo(const LogLine& line, std::ostream* os);

class LogCapture final : public nk::log::Logger {
 public:
  // The capture of this process, installed (at every level) on the first call. It keeps the records
  // whose target is one of `modules` or lies below one ("nk_sea" keeps "nk_sea::network"); every
  // record when `modules` is empty. Keeping out a chatty layer (the messaging layer's forwarded
  // records) also spares formatting them. Throws std::logic_error when another logger was installed
  // first, or when a later call asks for other modules than the first.
  static LogCapture& install(std::vector<std::string> modules = {});

  bool enabled(nk::log::Level level, std::string_view target) const noexcept override;
  void log(const nk::log::Record& record) noexcept override;

  // The records kept since the last take, oldest first; the capture starts empty again.
  std::vector<LogLine> take();
  // The same as "LEVEL target: message" lines.
  std::vector<std::string> take_text();

 private:
  explicit LogCapture(std::vector<std::string> modules) : modules_(std::move(modules)) {}

  const std::vector<std::string> modules_;
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace nk_testing

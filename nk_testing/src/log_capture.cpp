/*
 * Implements the capturing logger: install creates one LogCapture on its first call and hands it
 * to nk::log as the process logger at every level, enabled filters records by target, log appends
 * each kept record under the mutex, and take hands the whole list over and leaves it empty. The
 * mutex lets records arrive from any thread while a test takes them.
 */
#include "nk_testing/log_capture.hpp"

#include <ostream>
#include <stdexcept>
#include <utility>

namespace nk_testing {

std::string LogLine::text() const { return std::string(level.name()) + " " + target + ": " + message; }

void PrintTo(const LogLine& line, std::ostream* os) { *os << line.text(); }

LogCapture& LogCapture::install(std::vector<std::string> modules) {
  // Lives for the rest of the process, like every installed logger.
  static LogCapture* const capture = [&] {
    // The lambda runs once per process; if it throws, the static stays uninitialised and the next
    // call tries again.
    auto* c = new LogCapture(modules);
    if (!nk::log::set_logger(c)) {
      delete c;
      throw std::logic_error("nk_testing::LogCapture: another logger is installed in this process");
    }
    nk::log::set_max_level(nk::log::LevelFilter::Trace);
    return c;
  }();
  // Compared on every call, the first included; order counts, so {"a", "b"} and {"b", "a"} differ.
  if (capture->modules_ != modules) {
    throw std::logic_error("nk_testing::LogCapture: installed for other modules in this process");
  }
  return *capture;
}

bool LogCapture::enabled(nk::log::Level, std::string_view target) const noexcept {
  if (modules_.empty()) return true;
  for (const auto& m : modules_) {
    // Whole path segments only: module "nk_sea" keeps "nk_sea" and "nk_sea::network" but not
    // "nk_seaport".
    if (target.starts_with(m) && (target.size() == m.size() || target.substr(m.size()).starts_with("::"))) {
      return true;
    }
  }
  return false;
}

void LogCapture::log(const nk::log::Record& record) noexcept {
  try {
    std::lock_guard lock(mu_);
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  } catch (...) {
    // Out of memory: the record is lost, as a logger may lose one.
  }
}

std::vector<LogLine> LogCapture::take() {
  std::lock_guard lock(mu_);
  // Records logged after the exchange go to the new empty list and wait for the next take.
  return std::exchange(lines_, {});
}

std::vector<std::string> LogCapture::take_text() {
  std::vector<std::string> out;
  for (const auto& l : take()) out.push_back(l.text());
  return out;
}

}  // namespace nk_testing

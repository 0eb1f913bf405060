// What a log line looks like, and how a parent reads a child's lines back.
//
// Console line: "[LEVEL] target: message". Tagged line: "[LEVEL] [source] target: message", written
// by a child that a parent started with `child_env`, so the parent knows where each line came from.
// On a terminal only the level name is coloured.
#pragma once

#include "nk_log/log.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nk_log::format {

// Line shape. A class rather than a plain enum so that it can carry `from_env`; it converts to
// and from its `Value`, so `Format::Tagged` and switches work as on an enum.
class Format {
 public:
  enum Value : std::uint8_t { Console = 0, Tagged = 1 };

  constexpr Format(Value v) noexcept : v_(v) {}
  constexpr operator Value() const noexcept { return v_; }

  // `NK_LOG_FORMAT` = exactly "tagged" gives Tagged; anything else, or unset, gives Console.
  static Format from_env();

 private:
  Value v_;
};

// Level of a line: the process's one level type, Trace 0 to Error 4, with `from_name`, `name` and
// `colour_code` (nk_log/log.hpp).
using LogLevel = nk::log::Level;

// One line taken apart. Built for writing (level, message, then source and target) and produced by
// `parse` when reading a child's lines.
struct Record {
  std::string message;
  std::optional<std::string> source;
  std::optional<std::string> target;
  LogLevel level;

  Record(LogLevel level, std::string message) : message(std::move(message)), level(level) {}

  Record with_source(std::string source) &&;
  Record with_target(std::string target) &&;
  // Sets the source label only when the record has none yet.
  Record or_source(std::string source) &&;

  // The line in the given shape, without line feed. The console shape leaves the source out.
  std::string line(Format format, bool colour) const;
  // "[LEVEL] " followed by `pane_message`, with the level name coloured when asked.
  std::string console_line(bool colour) const;
  // Everything after the level bracket: "[source] target: message", each part only when present.
  std::string pane_message() const;

  bool operator==(const Record&) const = default;
};

// True when standard error is a terminal. Tested once per process; later calls return that answer.
bool colour_stderr();

// Appends one line in the given shape to `out`, without line feed; the same bytes as
// `Record::line`, without building a `Record`. The installed logger writes through this.
void append_line(std::string& out, LogLevel level, std::string_view source, std::string_view target,
                 std::string_view message, Format format, bool colour);

// --- Reading a child's lines back ---

// The environment a parent gives a child so that it writes tagged lines naming `source`:
// ("NK_LOG_FORMAT", "tagged") and ("NK_LOG_SOURCE", source), in that order.
std::array<std::pair<std::string_view, std::string>, 2> child_env(std::string_view source);

// Removes what could disturb a terminal or a line-oriented reader: tab, line feed and carriage
// return become blanks, escape sequences (CSI, OSC and two-character ones) and other control
// characters disappear. Bytes that are not UTF-8 become U+FFFD, so the result is always valid
// UTF-8. Text that needs none of this is returned as it is.
std::string sanitize(std::string text);

// "[tag] rest" -> (tag, " rest"): the tag must be non-empty and hold no blank, and the "]" must end
// the text or be followed by a blank. Both parts view `text`.
std::optional<std::pair<std::string_view, std::string_view>> split_tag(std::string_view text);

// Reads one line (without its line feed) written by a child: a tagged line, a console line, or
// any other text, whose level is then guessed from the words in it. Never fails.
Record parse(std::string_view line);

}  // namespace nk_log::format

/*
 * Tests the code that turns log records into text and reads such text back. It covers rendering a
 * Record as a console or tagged line with and without colour, level names and filters, choosing
 * the format from NK_LOG_FORMAT, splitting a leading tag, sanitizing text, and parsing lines back
 * into Records. Most tests are tables of cases run in a loop under SCOPED_TRACE, so a failure
 * names its case. The make helper builds expected Records, and PrintTo lets a failed comparison
 * show both Records field by field. The last tests check that parse stays fast on very long runs
 * of tags and that parse reads back exactly what a tagged line writes.
 */
#include "nk_log/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nk_log::format {

// gtest finds PrintTo through argument-dependent lookup, so it sits in Record's namespace rather
// than the anonymous one. An absent source or target prints as none, which keeps it apart from an
// empty quoted string.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "Record{level=" << r.level.name() << ", source=" << (r.source ? "\"" + *r.source + "\"" : std::string("none"))
      << ", target=" << (r.target ? "\"" + *r.target + "\"" : std::string("none")) << ", message=\"" << r.message
      << "\"}";
}

namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// Assigning source and target after construction lets a nullopt argument mean the field is absent,
// which the cases below keep apart from an empty string.
Record make(LogLevel level, std::string message, Opt source, Opt target) {
  Record r(level, std::move(message));
  r.source = std::move(source);
  r.target = std::move(target);
  return r;
}

// --- Writing lines ---

struct LineCase {
  Record record;
  Format format;
  // When true, the level name inside the first bracket is wrapped in colour codes.
  bool colour;
  // The whole line without a newline; append_line must add these same bytes after whatever the
  // buffer already holds.
  std::string expected;
};

TEST(LineTest, ShapesAndColour) {
  const std::vector<LineCase> cases = {
      {make(LogLevel::Error, "boom", "Nerok", "nk_sea::client"), Format::Console, false,
       "[ERROR] nk_sea::client: boom"},
      {make(LogLevel::Error, "boom", "Nerok", "nk_sea::client"), Format::Console, true,
       "[\x1b[31mERROR\x1b[0m] nk_sea::client: boom"},
      {make(LogLevel::Info, "hi", "Nerok", "rat"), Format::Tagged, false, "[INFO] [Nerok] rat: hi"},
      {make(LogLevel::Warn, "hi", "Nerok", "rat"), Format::Tagged, true, "[\x1b[33mWARN\x1b[0m] [Nerok] rat: hi"},
      {make(LogLevel::Info, "up", "x", "t"), Format::Console, true, "[\x1b[36mINFO\x1b[0m] t: up"},
      {make(LogLevel::Debug, "d", "x", "t"), Format::Console, true, "[\x1b[90mDEBUG\x1b[0m] t: d"},
      {make(LogLevel::Trace, "d", "x", "t"), Format::Tagged, true, "[\x1b[90mTRACE\x1b[0m] [x] t: d"},
      // An empty label still gets its brackets; an empty message still ends in ": ".
      {make(LogLevel::Info, "hi", "", "rat"), Format::Tagged, false, "[INFO] [] rat: hi"},
      {make(LogLevel::Info, "", "Nerok", "rat"), Format::Console, false, "[INFO] rat: "},
      {make(LogLevel::Info, "", "Nerok", "rat"), Format::Tagged, false, "[INFO] [Nerok] rat: "},
      {make(LogLevel::Info, "x", "Nerok", ""), Format::Console, false, "[INFO] : x"},
  };
  // Each case is checked twice: once through Record::line and once through the free append_line
  // that takes the parts separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.record.line(c.format, c.colour), c.expected);
    // Starting from "prefix" shows that append_line appends and leaves earlier contents alone.
    std::string appended = "prefix";
    // Source and target reach append_line as plain strings, so value_or("") passes an empty label.
    // Every case here sets both fields, so this matches the Record path.
    append_line(appended, c.record.level, c.record.source.value_or(""), c.record.target.value_or(""), c.record.message,
                c.format, c.colour);
    EXPECT_EQ(appended, "prefix" + c.expected);
  }
}

// An absent part drops its brackets or its ": " entirely, unlike an empty string. A Record with
// neither source nor target renders "[INFO] m" even in Tagged format.
TEST(LineTest, PartsThatAreAbsentLeaveNoTrace) {
  EXPECT_EQ(Record(LogLevel::Info, "m").console_line(false), "[INFO] m");
  EXPECT_EQ(Record(LogLevel::Info, "m").line(Format::Tagged, false), "[INFO] m");
  // pane_message leaves out the level and keeps the bracketed source and the "target: " prefix.
  EXPECT_EQ(Record(LogLevel::Info, "m").with_target("t").pane_message(), "t: m");
  EXPECT_EQ(Record(LogLevel::Info, "m").with_source("s").pane_message(), "[s] m");
  EXPECT_EQ(Record(LogLevel::Info, "m").with_source("s").with_target("t").pane_message(), "[s] t: m");
  EXPECT_EQ(Record(LogLevel::Info, "m").with_source("s").console_line(false), "[INFO] [s] m");
  // or_source fills only a source that is still absent, so the first call wins: "a" stays and "b"
  // is ignored.
  EXPECT_EQ(Record(LogLevel::Info, "m").or_source("a").or_source("b").source, "a");
}

// from_name accepts the five level names in any letter case and nothing else. A longer spelling, a
// prefix, a trailing blank, the empty name and a filter-only name such as OFF all give nullopt.
TEST(LogLevelTest, Names) {
  const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
      {"TRACE", LogLevel::Trace}, {"debug", LogLevel::Debug}, {"Info", LogLevel::Info}, {"warn", LogLevel::Warn},
      {"Warn", LogLevel::Warn},   {"eRRoR", LogLevel::Error}, {"WARNING", nullopt},     {"", nullopt},
      {"inf", nullopt},           {"error ", nullopt},        {"OFF", nullopt},
  };
  for (const auto& [name, level] : cases) {
    SCOPED_TRACE(name);
    const auto got = LogLevel::from_name(name);
    // ASSERT stops the case when presence differs, so *level is dereferenced only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), level.has_value());
    if (got) {
      EXPECT_EQ(*got, *level);
    }
  }
}

// Levels run Trace 0 to Error 4 while filters run Off 0 to Trace 5: a record passes a filter when
// the filter is at least as verbose as the record.
TEST(LogLevelTest, PassesAFilterAtLeastAsVerbose) {
  struct Case {
    LogLevel level;
    nk::log::LevelFilter filter;
    bool passes;
  };
  using F = nk::log::LevelFilter;
  const std::vector<Case> cases = {
      {.level = LogLevel::Error, .filter = F::Off, .passes = false},
      {.level = LogLevel::Error, .filter = F::Error, .passes = true},
      {.level = LogLevel::Warn, .filter = F::Error, .passes = false},
      {.level = LogLevel::Warn, .filter = F::Info, .passes = true},
      {.level = LogLevel::Info, .filter = F::Info, .passes = true},
      {.level = LogLevel::Debug, .filter = F::Info, .passes = false},
      {.level = LogLevel::Trace, .filter = F::Debug, .passes = false},
      {.level = LogLevel::Trace, .filter = F::Trace, .passes = true},
  };
  for (const Case& c : cases) {
    // The trace names both sides, for example "DEBUG under Info", so a failing row can be found.
    SCOPED_TRACE(fmt::format("{} under {}", c.level.name(), nk::log::level_filter_name(c.filter)));
    EXPECT_EQ(nk::log::passes(c.level, c.filter), c.passes);
  }
  // as_filter maps a level to the filter of the same name, for example Error to F::Error.
  EXPECT_EQ(nk::log::as_filter(LogLevel::Error), F::Error);
  EXPECT_EQ(nk::log::as_filter(LogLevel::Trace), F::Trace);
}

// from_env chooses Tagged only for the exact bytes "tagged". Other letter case, a leading blank,
// an empty value, a trailing byte that is not UTF-8 and an unset variable all give Console. The
// test changes the process environment, so it unsets the variable at the end.
TEST(FormatTest, OnlyExactlyTaggedSelectsTaggedLines) {
  const std::vector<std::pair<const char*, Format>> cases = {
      {nullptr, Format::Console},   {"tagged", Format::Tagged}, {"Tagged", Format::Console},
      {" tagged", Format::Console}, {"", Format::Console},      {"tagged\xff", Format::Console},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value) {
      ::setenv("NK_LOG_FORMAT", value, 1);
    } else {
      ::unsetenv("NK_LOG_FORMAT");
    }
    EXPECT_EQ(Format::from_env(), expected);
  }
  ::unsetenv("NK_LOG_FORMAT");
}

// --- Reading lines back ---

TEST(SplitTagTest, Cases) {
  using Split = std::optional<std::pair<std::string, std::string>>;
  // A tag counts only at the very start of the text. It must be non-empty, contain no blank and no
  // second ']', and be followed by a blank or by the end. The remainder keeps its leading blank,
  // so "[INFO] x" splits into INFO and " x".
  const std::vector<std::pair<std::string, Split>> cases = {
      {"[INFO] x", std::pair{"INFO", " x"}},
      {"[INFO]", std::pair{"INFO", ""}},
      {"[a\tb] x", std::pair{"a\tb", " x"}},  // only the blank itself is refused inside a tag
      {"[INFO]x", nullopt},                   // glued to the text
      {"INFO] x", nullopt},
      {" [INFO] x", nullopt},
      {"[] x", nullopt},
      {"[a b] x", nullopt},
      {"[x", nullopt},
      {"[a]] x", nullopt},
      {"", nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto got = split_tag(text);
    // ASSERT keeps expected-> from being used when the case expects no split.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
      EXPECT_EQ(got->first, expected->first);
      EXPECT_EQ(got->second, expected->second);
    }
  }
}

// sanitize turns tab, line feed and carriage return into one blank each. It drops other control
// bytes, DEL and whole escape sequences, including ones cut off at the end. It replaces invalid
// UTF-8 with the replacement character: one for a truncated sequence, one per byte for an encoded
// surrogate. Valid multibyte text passes unchanged.
TEST(SanitizeTest, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "h\xc3\xa9llo \xe2\x9c\x93"},
      {"a\tb\nc\rd", "a b c d"},
      {"a\x7f\x01"
       "b",
       "ab"},
      {std::string("a\0b", 3), "ab"},
      {"a\xc2\x9b"
       "b",
       "ab"},                           // C1 control
      {"\x1b[36mINFO\x1b[0m", "INFO"},  // colour
      {"\x1b[1;31;4mX", "X"},
      {"\x1b]0;title\x07rest", "rest"},    // OSC ended by BEL
      {"\x1b]0;title\x1b\\rest", "rest"},  // OSC ended by ESC backslash
      {"a\x1bxb", "ab"},                   // two-character sequence
      {"ab\x1b", "ab"},                    // ESC at the end
      {"ab\x1b[12", "ab"},                 // cut-off control sequence
      {"ab\x1b]never ends", "ab"},         // cut-off OSC
      {"\x1b[\xc3\xa9m", ""},              // characters, not bytes, inside
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // not UTF-8
      {"a\xe2\x82", "a\xef\xbf\xbd"},                            // truncated sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& [in, out] : cases) {
    // PrintToString escapes control bytes, so the trace stays readable even when the input holds
    // escape sequences.
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(sanitize(in), out);
  }
}

struct ParseCase {
  std::string line;
  Record expected;
};

// Tagged lines drop the source label from the front of the target when it is followed by "::" or
// is the whole target, compared ignoring case. A target equal to the label becomes absent, while
// "ratty" is kept. With several leading tags the last one is the source. Untagged text gets a
// level from words in it, with error tried before warn, so "a warning about an error" is Error.
TEST(ParseTest, Cases) {
  const std::vector<ParseCase> cases = {
      // Tagged lines: the source label is removed from the front of the target.
      {"[INFO] [rat] rat::bacon: hello: world", make(LogLevel::Info, "hello: world", "rat", "bacon")},
      {"[WARN] [rat] nk_sea::ship: x", make(LogLevel::Warn, "x", "rat", "nk_sea::ship")},
      {"[INFO] [rat] rat: x", make(LogLevel::Info, "x", "rat", nullopt)},
      {"[INFO] [rat] ratty: x", make(LogLevel::Info, "x", "rat", "ratty")},
      {"[INFO] [Rat] RAT::bacon: x", make(LogLevel::Info, "x", "Rat", "bacon")},
      {"[INFO] [a] [b] t: m", make(LogLevel::Info, "m", "b", "t")},
      {"[INFO]   rat: x", make(LogLevel::Info, "x", nullopt, "rat")},
      {"[INFO] rat: ", make(LogLevel::Info, "", nullopt, "rat")},
      // Console lines, also with colour from a terminal.
      {"[ERROR] nk_sea::client: boom", make(LogLevel::Error, "boom", nullopt, "nk_sea::client")},
      {"[\x1b[36mINFO\x1b[0m] nk_sea::client: up", make(LogLevel::Info, "up", nullopt, "nk_sea::client")},
      {"[debug] nk-sea.v2::x_y: m", make(LogLevel::Debug, "m", nullopt, "nk-sea.v2::x_y")},
      // Other text: the level is guessed, ERROR first; INFO is never searched for.
      {"Disk error", make(LogLevel::Error, "Disk error", nullopt, nullopt)},
      {"a warning about an error", make(LogLevel::Error, "a warning about an error", nullopt, nullopt)},
      {"a warning", make(LogLevel::Warn, "a warning", nullopt, nullopt)},
      {"debugging", make(LogLevel::Debug, "debugging", nullopt, nullopt)},
      {"stack trace", make(LogLevel::Trace, "stack trace", nullopt, nullopt)},
      {"just text", make(LogLevel::Info, "just text", nullopt, nullopt)},
      {"", make(LogLevel::Info, "", nullopt, nullopt)},
      // A first tag that is no level is a source; a level bracket in second place is a source too.
      {"[rat] hello", make(LogLevel::Info, "hello", "rat", nullopt)},
      {"[rat] [INFO] hello", make(LogLevel::Info, "hello", "INFO", nullopt)},
      {"[child] [TRACE] x", make(LogLevel::Trace, "x", "TRACE", nullopt)},
      // A glued bracket is no tag.
      {"[WARN]glued", make(LogLevel::Warn, "[WARN]glued", nullopt, nullopt)},
      // What precedes ": " is a target only if it looks like a module path.
      {"ERROR: disk full", make(LogLevel::Error, "ERROR: disk full", nullopt, nullopt)},
      {"two words: x", make(LogLevel::Info, "two words: x", nullopt, nullopt)},
      {"[INFO] [rat] rat::bacon:x", make(LogLevel::Info, "rat::bacon:x", "rat", nullopt)},
      {"[INFO] : x", make(LogLevel::Info, ": x", nullopt, nullopt)},
      // Control characters.
      {"a\tb\r\nc\x7f"
       "d\x01",
       make(LogLevel::Info, "a b  cd", nullopt, nullopt)},
      // A label with a blank is not read back.
      {"[INFO] [my app] rat: x", make(LogLevel::Info, "[my app] rat: x", nullopt, nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // The comparison uses Record's operator==, so level, message and both optional fields must all
    // match, including absent versus empty.
    EXPECT_EQ(parse(c.line), c.expected);
  }
}

TEST(ParseTest, LineOfManyTagsTakesLinearTime) {
  // 1.28 MB of "[a] " from a child: copying the rest of the line per tag took seconds; one pass
  // takes milliseconds, so a second is room for a loaded or instrumented build.
  std::string line;
  while (line.size() < 1'280'000) line += "[a] ";
  line += "[ERROR] rat: done";
  const auto start = std::chrono::steady_clock::now();
  const Record r = parse(line);
  // The time limit is the actual check. The result check below only confirms that the long line
  // was read correctly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // A level bracket counts only in first place, so the ERROR tag after 320,000 "[a]" tags becomes
  // the source, and the level comes from the word error found in the text.
  EXPECT_EQ(r, make(LogLevel::Error, "done", "ERROR", "rat"));
}

TEST(ParseTest, ReadsBackWhatAChildWrites) {
  // The test checks the order of the pairs as well as their contents: the format variable comes
  // first and the source label second.
  const auto env = child_env("rat");
  EXPECT_EQ(env[0].first, "NK_LOG_FORMAT");
  EXPECT_EQ(env[0].second, "tagged");
  EXPECT_EQ(env[1].first, "NK_LOG_SOURCE");
  EXPECT_EQ(env[1].second, "rat");

  // Every level with and without colour must come back the same. The colour codes around the level
  // must not stop parse. The target "rat::bacon" returns as "bacon", and the message keeps its own
  // ": ".
  for (bool colour : {false, true}) {
    for (LogLevel level : {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
      const Record written = Record(level, "took 3 ms: ok").with_source("rat").with_target("rat::bacon");
      EXPECT_EQ(parse(written.line(Format::Tagged, colour)), make(level, "took 3 ms: ok", "rat", "bacon"));
    }
  }
}

}  // namespace
}  // namespace nk_log::format

#include "nk_log/init.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nk_log::init {
namespace {

using L = LevelFilter;

struct FilterCase {
  std::string spec;
  bool quiet;  // QUIET_MODULES applied after the text, as a program's set-up does
  std::string target;
  LevelFilter expected;
};

TEST(FilterTest, TargetLevels) {
  const std::vector<FilterCase> cases = {
      {"info", false, "nk_sea::client", L::Info},
      {"", false, "nk_sea::client", L::Info},
      {"warn", false, "rat", L::Warn},
      {"ERROR", false, "rat", L::Error},
      {"off", false, "rat", L::Off},
      // Prefix match, longest directive wins whatever the order; no match takes the global level.
      {"nk_sea=debug,nk_sea::client=error", false, "nk_sea::client::x", L::Error},
      {"nk_sea::client=error,nk_sea=debug", false, "nk_sea::client", L::Error},
      {"nk_sea::client=error,nk_sea=debug", false, "nk_sea::ship", L::Debug},
      {"warn,nk_sea=debug", false, "rat", L::Warn},
      {"nk_sea=debug", false, "rat", L::Info},
      // A bare name, or a name with no level, opens the target fully.
      {"nk_sea", false, "nk_sea::net", L::Trace},
      {"nk_sea=", false, "nk_sea::net", L::Trace},
      {" warn , nk_sea = debug ", false, "nk_sea", L::Debug},
      {" warn , nk_sea = debug ", false, "rat", L::Warn},
      // Malformed directives are skipped; the rest apply.
      {"nk_sea=debgu,warn", false, "nk_sea", L::Warn},
      {"a=b=c,=debug,error", false, "a", L::Error},
      // The quiet table: Zenoh's targets are quieted, ours are not.
      {"info", true, "nk_sea", L::Info},
      {"info", true, "zenoh", L::Warn},
      {"info", true, "zenoh::net::runtime::orchestrator", L::Warn},
      {"info", true, "zenoh::api::session", L::Error},
      {"info", true, "zenoh::net::routing::dispatcher::queries", L::Error},
      {"info", true, "zenoh_transport::unicast::manager", L::Warn},
      {"info", true, "zenoh_link_tcp::unicast", L::Warn},
      {"trace", true, "zenoh::api::admin", L::Error},
      {"trace", true, "zenoh::net::protocol::network", L::Warn},
      // An entry replaces the directive for its very target; one below it stays.
      {"zenoh=debug", true, "zenoh::net::runtime", L::Warn},
      {"zenoh::net::runtime=debug", true, "zenoh::net::runtime::orchestrator", L::Debug},
      {"warn,zenoh_transport=trace", true, "zenoh_transport", L::Warn},
      // Entries are capped at the global level, so error and off silence Zenoh too.
      {"error", true, "zenoh::net::runtime", L::Error},
      {"error", true, "zenoh_transport", L::Error},
      {"error", true, "zenoh::api::session", L::Error},
      {"off", true, "zenoh", L::Off},
      {"off", true, "zenoh_link_tcp", L::Off},
      {"off", true, "zenoh::api::session", L::Off},
      // Each entry is capped at what the text gives its target, not only at the global level: a
      // directive the user wrote for Zenoh is honoured within the table's level.
      {"off,zenoh=warn", true, "zenoh::net::runtime", L::Warn},
      {"off,zenoh=warn", true, "zenoh::api::session", L::Error},
      {"off,zenoh=warn", true, "zenoh_transport", L::Warn},  // names match as prefixes
      {"off,zenoh::net=warn", true, "zenoh_transport", L::Off},
      {"off,zenoh=warn", true, "nk_sea", L::Off},
      {"error,zenoh=trace", true, "zenoh::net::runtime", L::Warn},
      {"off,zenoh_link=error", true, "zenoh_link_tcp", L::Error},
      {"info,zenoh=error", true, "zenoh::net::protocol", L::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec + (c.quiet ? " + quiet -> " : " -> ") + c.target);
    Filter f = Filter::parse(c.spec);
    if (c.quiet) f.apply_module_levels(QUIET_MODULES);
    EXPECT_EQ(f.level_for(c.target), c.expected);
  }
}

TEST(FilterTest, ReportsWhatItSkips) {
  std::vector<std::string> rejected;
  const Filter f = Filter::parse("nk_sea=debgu, a=b=c ,=debug,rat=warn,info", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"nk_sea=debgu", "a=b=c", "=debug"}));
  EXPECT_EQ(f.level_for("rat"), L::Warn);
  EXPECT_EQ(f.level_for("nk_sea"), L::Info);
}

TEST(FilterTest, MaxLevelIsTheMostVerboseDirective) {
  const std::vector<std::pair<std::string, LevelFilter>> cases = {
      {"info", L::Info},
      {"warn,nk_sea::client=trace", L::Trace},
      {"off", L::Off},
      {"debug,rat=off", L::Debug},
  };
  for (const auto& [spec, expected] : cases) {
    SCOPED_TRACE(spec);
    Filter f = Filter::parse(spec);
    f.apply_module_levels(QUIET_MODULES);
    EXPECT_EQ(f.max_level(), expected);
  }
}

TEST(QuietedTest, AppendsEveryEntryCappedAtTheLevelAskedForItsTarget) {
  const std::string own =
      ",zenoh=WARN,zenoh::api::admin=ERROR,zenoh::api::session=ERROR,"
      "zenoh::net::routing::hat::peer=ERROR,zenoh::net::routing::dispatcher::queries=ERROR,"
      "zenoh_transport=WARN,zenoh_link=WARN,zenoh::net::protocol=WARN";
  const std::string all_error =
      ",zenoh=ERROR,zenoh::api::admin=ERROR,zenoh::api::session=ERROR,"
      "zenoh::net::routing::hat::peer=ERROR,zenoh::net::routing::dispatcher::queries=ERROR,"
      "zenoh_transport=ERROR,zenoh_link=ERROR,zenoh::net::protocol=ERROR";
  const std::string all_off =
      ",zenoh=OFF,zenoh::api::admin=OFF,zenoh::api::session=OFF,"
      "zenoh::net::routing::hat::peer=OFF,zenoh::net::routing::dispatcher::queries=OFF,"
      "zenoh_transport=OFF,zenoh_link=OFF,zenoh::net::protocol=OFF";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", own},
      {"info", "info" + own},
      {"error", "error" + all_error},
      {" Error ,nk_sea=trace", " Error ,nk_sea=trace" + all_error},
      {"off", "off" + all_off},
      {"nk_sea=debug", "nk_sea=debug" + own},  // no bare level: info
      {"debug,nk_sea=trace", "debug,nk_sea=trace" + own},
      {"bogus,error", "bogus,error" + own},  // the first bare segment decides, and it is no level
      {"zenoh=trace", "zenoh=trace" + own},  // appended even when already named
      // A directive for a quiet target caps that target (and those below it) instead of the
      // global level.
      {"off,zenoh=warn",
       "off,zenoh=warn,zenoh=WARN,zenoh::api::admin=ERROR,zenoh::api::session=ERROR,"
       "zenoh::net::routing::hat::peer=ERROR,zenoh::net::routing::dispatcher::queries=ERROR,"
       "zenoh_transport=WARN,zenoh_link=WARN,zenoh::net::protocol=WARN"},
      {"off,zenoh::net=debug",
       "off,zenoh::net=debug,zenoh=OFF,zenoh::api::admin=OFF,zenoh::api::session=OFF,"
       "zenoh::net::routing::hat::peer=ERROR,zenoh::net::routing::dispatcher::queries=ERROR,"
       "zenoh_transport=OFF,zenoh_link=OFF,zenoh::net::protocol=WARN"},
  };
  for (const auto& [spec, expected] : cases) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(quieted(spec), expected);
  }
}

TEST(QuietedTest, ResultFiltersLikeTheQuietTable) {
  // A parent that hands a child `quieted(spec)` gets the filter the child would build itself.
  for (const std::string spec : {"info", "error", "off", "debug,nk_sea=trace", "warn", "off,zenoh=warn",
                                 "error,zenoh_link=trace", "off,zenoh::net=debug"}) {
    SCOPED_TRACE(spec);
    Filter direct = Filter::parse(spec);
    direct.apply_module_levels(QUIET_MODULES);
    const Filter via_text = Filter::parse(quieted(spec));
    for (const auto& [target, level] : QUIET_MODULES) {
      EXPECT_EQ(via_text.level_for(target), direct.level_for(target)) << target;
    }
    EXPECT_EQ(via_text.level_for("nk_sea::client"), direct.level_for("nk_sea::client"));
  }
}

}  // namespace
}  // namespace nk_log::init

#include "nk_sea/logging.hpp"

#include <gtest/gtest.h>
#include <nk_log/log.hpp>
#include <nk_testing/child_entry.hpp>

#include <string>

namespace nk_sea {
namespace {

// The logger is installed once per process, so each case runs in a fresh copy of this binary.
NK_TESTING_CHILD_ENTRY(init_logging_emits_records) {
  init_logging();
  NK_INFO("nk_sea::client", "registered");
  NK_DEBUG("nk_sea::client", "below the default level");
  NK_WARN("zenoh::api::session", "quieted to errors");
  NK_ERROR("zenoh::api::session", "an error still shows");
  return 0;
}

// The child's standard error: that is where the logger writes.
std::string run_child(const nk_testing::ChildOptions& env) {
  nk_testing::ChildOptions options = env;
  options.stderr_to = nk_testing::StderrTo::Pipe;
  return nk_testing::run_self("init_logging_emits_records", {}, options).err;
}

TEST(InitLogging, DefaultFilterQuietTableAndShapes) {
  struct Case {
    const char* name;
    nk_testing::ChildOptions env;
    const char* stderr_text;
  } cases[] = {
      {"defaults", {.unset_env = {"NK_LOG", "NK_LOG_FORMAT", "NK_LOG_SOURCE"}},
       "[INFO] nk_sea::client: registered\n[ERROR] zenoh::api::session: an error still shows\n"},
      {"tagged with a source",
       {.unset_env = {"NK_LOG"}, .set_env = {{"NK_LOG_FORMAT", "tagged"}, {"NK_LOG_SOURCE", "ship7"}}},
       "[INFO] [ship7] nk_sea::client: registered\n"
       "[ERROR] [ship7] zenoh::api::session: an error still shows\n"},
      {"tagged with the default source",
       {.unset_env = {"NK_LOG", "NK_LOG_SOURCE"}, .set_env = {{"NK_LOG_FORMAT", "tagged"}}},
       "[INFO] [Nerok] nk_sea::client: registered\n"
       "[ERROR] [Nerok] zenoh::api::session: an error still shows\n"},
      {"debug from NK_LOG", {.unset_env = {"NK_LOG_FORMAT"}, .set_env = {{"NK_LOG", "debug"}}},
       "[INFO] nk_sea::client: registered\n[DEBUG] nk_sea::client: below the default level\n"
       "[ERROR] zenoh::api::session: an error still shows\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_child(c.env), c.stderr_text) << c.name;
  }
}

}  // namespace
}  // namespace nk_sea

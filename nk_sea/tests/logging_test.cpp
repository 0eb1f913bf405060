#include "nk_sea/logging.hpp"

#include <gtest/gtest.h>
#include <nk_log/log.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nk_sea {
namespace {

// The logger is installed once per process, so each case runs in a fresh copy of this binary.
constexpr const char* kChild = "NK_SEA_INIT_LOGGING_CHILD";

TEST(InitLoggingChild, EmitsRecords) {
  if (std::getenv(kChild) == nullptr) GTEST_SKIP() << "runs in a child process";
  init_logging();
  NK_INFO("nk_sea::client", "registered");
  NK_DEBUG("nk_sea::client", "below the default level");
  NK_WARN("zenoh::api::session", "quieted to errors");
  NK_ERROR("zenoh::api::session", "an error still shows");
}

std::string run_child(const std::string& env) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "<readlink failed>";
  self[n] = '\0';
  // Only the child's standard error is kept: that is where the logger writes.
  const std::string cmd = env + " " + kChild + "=1 \"" + self +
                          "\" --gtest_filter=InitLoggingChild.EmitsRecords 2>&1 >/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[512];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  ::pclose(p);
  return out;
}

TEST(InitLogging, DefaultFilterQuietTableAndShapes) {
  if (std::getenv(kChild) != nullptr) GTEST_SKIP() << "runs in the parent only";
  struct Case {
    const char* env;
    const char* stderr_text;
  } cases[] = {
      {"env -u NK_LOG -u NK_LOG_FORMAT -u NK_LOG_SOURCE",
       "[INFO] nk_sea::client: registered\n[ERROR] zenoh::api::session: an error still shows\n"},
      {"env -u NK_LOG NK_LOG_FORMAT=tagged NK_LOG_SOURCE=ship7",
       "[INFO] [ship7] nk_sea::client: registered\n"
       "[ERROR] [ship7] zenoh::api::session: an error still shows\n"},
      {"env -u NK_LOG -u NK_LOG_SOURCE NK_LOG_FORMAT=tagged",
       "[INFO] [Nerok] nk_sea::client: registered\n"
       "[ERROR] [Nerok] zenoh::api::session: an error still shows\n"},
      {"env -u NK_LOG_FORMAT NK_LOG=debug",
       "[INFO] nk_sea::client: registered\n[DEBUG] nk_sea::client: below the default level\n"
       "[ERROR] zenoh::api::session: an error still shows\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_child(c.env), c.stderr_text) << c.env;
  }
}

}  // namespace
}  // namespace nk_sea

// The GoogleTest side of the namespace runner: the test binary runs the calling test again, alone
// (--gtest_filter), inside a fresh private network namespace, and reports what that copy did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <source_location>
#include <string>

#include "nk_testing/child.hpp"
#include "nk_testing/netns.hpp"

namespace nk_testing {
namespace {

// Set to the full test name in the copy that runs inside the namespace.
constexpr const char* kMarker = "NK_TESTING_PRIVATE_NETWORK";

}  // namespace

bool in_private_network(std::chrono::seconds limit, std::source_location where) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE_AT(where.file_name(), where.line()) << "in_private_network() is called from inside a test";
    return false;
  }
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* marker = std::getenv(kMarker); marker != nullptr && name == marker) {
    // Processes the body starts see a plain environment.
    ::unsetenv(kMarker);
    return true;
  }
  const PrivateNetworkSupport& support = private_network_support();
  if (!support.available) {
    GTEST_MESSAGE_AT_(
        where.file_name(), where.line(),
        ("this machine refuses a private network namespace, so this test does not run: " + support.refusal).c_str(),
        ::testing::TestPartResult::kSkip);
    return false;
  }
  // Sharding and output variables would make the copy skip its test or overwrite this run's report.
  const ChildRun run =
      run_child(in_fresh_private_network(
                    {self_exe(), "--gtest_filter=" + name, "--gtest_also_run_disabled_tests", "--gtest_color=no"}),
                {.unset_env = {"GTEST_*"}, .set_env = {{kMarker, name}}, .stderr_to = StderrTo::Stdout}, limit);
  if (!run.finished) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "the test did not finish inside its private network namespace within " << limit.count()
        << " s and was killed; its output:\n"
        << run.out;
    return false;
  }
  if (run.out.find("[  SKIPPED ] " + name) != std::string::npos) {
    GTEST_MESSAGE_AT_(where.file_name(), where.line(),
                      ("skipped inside its private network namespace; its output:\n" + run.out).c_str(),
                      ::testing::TestPartResult::kSkip);
    return false;
  }
  if (run.exit_code != 0 || run.out.find("[       OK ] " + name) == std::string::npos) {
    ADD_FAILURE_AT(where.file_name(), where.line())
        << "the test failed inside its private network namespace (status " << run.exit_code << "); its output:\n"
        << run.out;
  }
  return false;
}

}  // namespace nk_testing

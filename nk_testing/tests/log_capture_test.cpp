/*
 * Checks that LogCapture keeps lines only from the modules it was installed with, returns them as
 * structured lines or as text, and may be installed again only with the same modules.
 */
#include "nk_testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nk_testing {
namespace {

using nk::log::Level;

TEST(LogCapture, KeepsItsModulesOnly) {
  LogCapture& capture = LogCapture::install({"nk_sea", "rat"});
  // Discards whatever was captured before this test.
  capture.take();
  NK_WARN("nk_sea::net", "kept {}", 1);
  NK_TRACE("rat", "kept at every level");
  // A module matches only exactly or before "::": "nk_sea::net" is kept, while "nk_sea_other" and
  // "ratchet" are not.
  NK_ERROR("nk_sea_other", "another module with a longer name");
  NK_ERROR("zenoh::net", "not asked for");
  NK_ERROR("ratchet", "not rat");
  EXPECT_EQ(capture.take(), (std::vector<LogLine>{{Level::Warn, "nk_sea::net", "kept 1"},
                                                  {Level::Trace, "rat", "kept at every level"}}));
  EXPECT_TRUE(capture.take().empty());
  NK_INFO("nk_sea", "as text");
  EXPECT_EQ(capture.take_text(), std::vector<std::string>{"INFO nk_sea: as text"});

  EXPECT_EQ(&LogCapture::install({"nk_sea", "rat"}), &capture);
  // Installing again with other modules (here none) throws rather than being ignored.
  EXPECT_THROW(LogCapture::install(), std::logic_error) << "a second set of modules would be ignored silently";
}

}  // namespace
}  // namespace nk_testing

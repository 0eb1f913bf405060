#include <nk_common/result.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nk::testing {
namespace {

// A caller further up branches on the kind of an error that passed through layers adding context.
TEST(Result, AWrappedErrorKeepsItsKind) {
  const ErrorKind kinds[] = {ErrorKind::Other,        ErrorKind::TimedOut, ErrorKind::Aborted,
                             ErrorKind::Cancelled,    ErrorKind::Closed,   ErrorKind::Invalid,
                             ErrorKind::Backpressure, ErrorKind::Lagged,   ErrorKind::Refused};
  for (const ErrorKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Error inner(kind, "inner");
    const Error once = err("context {}: {}", 7, inner);
    EXPECT_EQ(once.kind, kind);
    EXPECT_EQ(once.message, "context 7: inner");
    EXPECT_EQ(err("outer: {}", once).kind, kind);
    // A wrapper that means something else says so.
    EXPECT_EQ(err_of(ErrorKind::Invalid, "refused: {}", inner).kind, ErrorKind::Invalid);
  }
}

TEST(Result, TheFirstWrappedErrorGivesTheKindAndPlainTextGivesOther) {
  EXPECT_EQ(err("no error here: {} {}", 1, std::string("x")).kind, ErrorKind::Other);
  const Error closed(ErrorKind::Closed, "closed");
  const Error timed_out(ErrorKind::TimedOut, "late");
  EXPECT_EQ(err("{} then {}", closed, timed_out).kind, ErrorKind::Closed);
  EXPECT_EQ(err("{} then {}", timed_out, closed).kind, ErrorKind::TimedOut);
  Result<void> r = err("wrapped: {}", closed);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed));
}

}  // namespace
}  // namespace nk::testing

// The C interface without a coordinator: every status of the six functions with its one log line,
// through the library's states (fresh, detached, released), in a private network namespace where
// the ship's default configuration finds nobody.
#include <nk_rat/rat.h>
#include <nk_rat/rat.hpp>

#include <nk_testing/log_capture.hpp>
#include <nk_testing/netns.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nk_rat::testing {
namespace {

using namespace std::chrono_literals;
using nk::log::Level;
using nk_testing::LogLine;

// Each call returns the capture installed for the "rat" log source, and run_steps drains that same
// reference before and after every step.
nk_testing::LogCapture& log_capture() { return nk_testing::LogCapture::install({"rat"}); }

// Expected output of a refused call: exactly one Error line from "rat". Because run_steps compares
// the whole list, any extra or missing line fails the step.
std::vector<LogLine> error_line(std::string message) { return {{Level::Error, "rat", std::move(message)}}; }

// One call in an ordered sequence, with the status it must return and every log line it must emit.
// Earlier steps leave the library state that later steps see.
struct Step {
  const char* name;
  std::function<std::int32_t()> call;
  std::int32_t status;
  std::vector<LogLine> lines;
};

// Uses EXPECT rather than ASSERT, so a wrong step is reported under its name and the remaining
// steps still run against whatever state it left.
void run_steps(const std::vector<Step>& steps) {
  auto& capture = log_capture();
  // Discards lines logged before the sequence, such as those from an earlier test, so they are not
  // charged to the first step.
  capture.take();
  for (const auto& step : steps) {
    EXPECT_EQ(step.call(), step.status) << step.name;
    // take() empties the capture, so each comparison sees only the lines logged since the previous
    // step.
    EXPECT_EQ(capture.take(), step.lines) << step.name;
  }
}

// Runs `call` as a task on the library's runtime and returns its status.
std::int32_t on_runtime(std::function<std::int32_t()> call) {
  // Atomic because the task writes it on a runtime thread while this thread reads it after
  // polling.
  std::atomic<std::int32_t> status{99};
  // The coroutine captures `status` and `call` by reference. They stay alive because this function
  // does not return until the handle reports the task finished.
  auto h = runtime()->spawn([&]() -> nk::async::Task<void> {
    status = call();
    co_return;
  });
  while (!h.is_finished()) std::this_thread::sleep_for(10ms);  // a plain poll: the task is short
  return status.load();
}

// The boolean values are 1 x 1 byte matrices holding 0 and 1.
TEST(Rat, TrueAndFalseAreOneByOneBytes) {
  EXPECT_EQ(rfalse(), (nk_sea::net::NetArray<std::uint8_t>{.cols = 1, .data = {0}, .rows = 1}));
  EXPECT_EQ(rtrue(), (nk_sea::net::NetArray<std::uint8_t>{.cols = 1, .data = {1}, .rows = 1}));
}

// Refusals that need no runtime: they come before anything is built.
TEST(Rat, RefusalsBeforeInit) {
  std::vector<double> m{1, 2, 3, 4, 5, 6};
  const auto unchanged = m;
  const char bad_utf8[] = {'r', static_cast<char>(0xC3), static_cast<char>(0x28), 0};
  // Four bytes of 9. They serve as a real buffer for shapes that must be refused before any
  // element is read.
  std::vector<std::uint8_t> bytes(4, 9);
  // A 64 KiB name. It is not refused by validation and reaches the runtime check like any accepted
  // name.
  const std::string long_text(64 * 1024, 'v');
  // The largest 32-bit count. Any dimension above it is refused with dimension_line's message, and
  // kMax + 1 is the first such value.
  constexpr std::size_t kMax = 4294967295;
  auto dimension_line = [](std::size_t rows, std::size_t cols) {
    return fmt::format("Failed to bacon: a {} x {} matrix has a dimension above 4294967295", rows, cols);
  };
  // The line every accepted shape and name produces while no runtime exists.
  const auto not_initialized =
      error_line("Failed to bacon: Async Runtime not initialized. Call init() before calling bacon().");
  // No step here initializes the library, because both init calls are refused, so every step runs
  // in the fresh state. On a 64-bit size_t, 4294967295 x 4294967295 elements still fits as a count
  // (2^64 - 2^33 + 1), but times 8 bytes of f64 it overflows. That case gets "does not fit in
  // memory" rather than the dimension message. (SIZE_MAX / 2 + 1) x 2 wraps the product to 0,
  // which the dimension check catches before the count is used.
  run_steps({
      {.name = "bacon before init",
       .call = [&] { return rat_bacon_f64("v", m.data(), 2, 3); },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: Async Runtime not initialized. Call init() before calling bacon().")},
      {.name = "deinit before init",
       .call = [] { return rat_deinit(); },
       .status = RAT_ERROR,
       .lines = error_line("Could not deinitialize Rat: Rat not initialized.")},
      {.name = "name not UTF-8",
       .call = [&] { return rat_init(bad_utf8, 1); },
       .status = RAT_INTERNAL,
       .lines = error_line("Unexpected internal fault: the ship name is not valid UTF-8")},
      {.name = "null name",
       .call = [] { return rat_init(nullptr, 1); },
       .status = RAT_ERROR,
       .lines = error_line("Could not initialize Rat: the ship name is a null pointer.")},
      {.name = "variable not UTF-8",
       .call = [&] { return rat_bacon_f64(bad_utf8, m.data(), 2, 3); },
       .status = RAT_INTERNAL,
       .lines = error_line("Unexpected internal fault: the variable name is not valid UTF-8")},
      {.name = "null variable",
       .call = [&] { return rat_bacon_u8(nullptr, nullptr, 0, 0); },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: the variable name is a null pointer")},
      {.name = "null buffer with a shape",
       .call = [] { return rat_bacon_i32("v", nullptr, 2, 1); },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: the buffer of a 2 x 1 matrix is a null pointer")},
      {.name = "element bytes overflow a size",
       .call = [] { return rat_bacon_f64("v", nullptr, kMax, kMax); },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: a 4294967295 x 4294967295 matrix does not fit in memory")},
      {.name = "rows times cols wraps to zero",
       .call = [] { return rat_bacon_u8("v", nullptr, SIZE_MAX / 2 + 1, 2); },
       .status = RAT_ERROR,
       .lines = error_line(dimension_line(SIZE_MAX / 2 + 1, 2))},
      {.name = "both sizes the largest",
       .call = [] { return rat_bacon_f32("v", nullptr, SIZE_MAX, SIZE_MAX); },
       .status = RAT_ERROR,
       .lines = error_line(dimension_line(SIZE_MAX, SIZE_MAX))},
      // -6 as a size_t with a real buffer: read as rows * cols elements, it ends before it starts.
      {.name = "negative rows with a buffer",
       .call = [&] { return rat_bacon_u8("v", bytes.data(), static_cast<std::size_t>(-6), 1); },
       .status = RAT_ERROR,
       .lines = error_line(dimension_line(static_cast<std::size_t>(-6), 1))},
      {.name = "negative cols without elements",
       .call = [] { return rat_bacon_i32("v", nullptr, 0, static_cast<std::size_t>(-1)); },
       .status = RAT_ERROR,
       .lines = error_line(dimension_line(0, SIZE_MAX))},
      {.name = "one past the wire's count",
       .call = [&] { return rat_bacon_u8("v", bytes.data(), kMax + 1, 1); },
       .status = RAT_ERROR,
       .lines = error_line(dimension_line(kMax + 1, 1))},
      // Accepted shapes and texts reach the runtime check, which refuses them for want of init.
      {.name = "no elements, null buffer",
       .call = [] { return rat_bacon_u8("v", nullptr, 0, 0); },
       .status = RAT_ERROR,
       .lines = not_initialized},
      {.name = "no rows, null buffer",
       .call = [] { return rat_bacon_f64("v", nullptr, 0, kMax); },
       .status = RAT_ERROR,
       .lines = not_initialized},
      {.name = "empty variable",
       .call = [&] { return rat_bacon_f64("", m.data(), 2, 3); },
       .status = RAT_ERROR,
       .lines = not_initialized},
      {.name = "64 KiB variable",
       .call = [&] { return rat_bacon_f64(long_text.c_str(), m.data(), 2, 3); },
       .status = RAT_ERROR,
       .lines = not_initialized},
      {.name = "variable overlong UTF-8",
       .call = [&] { return rat_bacon_f64("\xC0\xAF", m.data(), 2, 3); },
       .status = RAT_INTERNAL,
       .lines = error_line("Unexpected internal fault: the variable name is not valid UTF-8")},
      {.name = "variable UTF-16 surrogate",
       .call = [&] { return rat_bacon_f64("v\xED\xA0\x80", m.data(), 2, 3); },
       .status = RAT_INTERNAL,
       .lines = error_line("Unexpected internal fault: the variable name is not valid UTF-8")},
      {.name = "variable cut inside a character",
       .call = [&] { return rat_bacon_f64("v\xE2\x82", m.data(), 2, 3); },
       .status = RAT_INTERNAL,
       .lines = error_line("Unexpected internal fault: the variable name is not valid UTF-8")},
  });
  // Refused calls read nothing from the buffers and write nothing to them.
  EXPECT_EQ(m, unchanged);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(4, 9));
  // Validation and the runtime check come before anything is built, so the runtime is still absent
  // after every refusal.
  EXPECT_EQ(runtime(), nullptr) << "a refused call built the runtime";
}

TEST(RatNamespace, DetachedWhenTheLimitExpires) {
  // Outside a private network namespace the test returns at once and passes without checking
  // anything.
  if (!nk_testing::in_private_network()) return;
  std::vector<std::uint8_t> m{1, 2, 3, 4};
  const auto unchanged = m;
  std::shared_ptr<nk::async::Runtime> first_runtime;
  run_steps({
      {.name = "limit 1, nobody there",
       .call =
           [&] {
             // With a limit of 1 and no coordinator reachable, init still returns RAT_OK and the
             // library runs detached. The runtime is read right after, while it is certain to
             // exist.
             const auto status = rat_init("lonely", 1);
             first_runtime = runtime();
             return status;
           },
       .status = RAT_OK,
       .lines = {}},
      {.name = "detached exchange",
       .call = [&] { return rat_bacon_u8("v", m.data(), 2, 2); },
       .status = RAT_OK,
       .lines = {}},
      {.name = "detached exchange without elements",
       .call = [] { return rat_bacon_f64("", nullptr, 0, 7); },
       .status = RAT_OK,
       .lines = {}},
      // Without elements nothing is read; the size still has to be one a matrix can carry.
      {.name = "detached exchange with negative cols",
       .call = [] { return rat_bacon_f64("v", nullptr, 0, static_cast<std::size_t>(-1)); },
       .status = RAT_ERROR,
       .lines = error_line(fmt::format("Failed to bacon: a 0 x {} matrix has a dimension above 4294967295",
                                       static_cast<std::size_t>(-1)))},
      {.name = "second init",
       .call = [] { return rat_init("lonely", 1); },
       .status = RAT_ERROR,
       .lines = error_line("Could not initialize Rat: Rat already initialized.")},
      {.name = "init from inside the runtime",
       .call = [&] { return on_runtime([] { return rat_init("inner", 1); }); },
       .status = RAT_ERROR,
       .lines = error_line(
           "Could not initialize Rat: called from inside an asynchronous runtime, where blocking would stall it; "
           "await Rat::create there instead.")},
      {.name = "bacon from inside the runtime",
       .call = [&] { return on_runtime([&] { return rat_bacon_u8("v", m.data(), 2, 2); }); },
       .status = RAT_ERROR,
       .lines = error_line(
           "Failed to bacon: called from inside an asynchronous runtime, where blocking would stall it; await "
           "bacon_async there instead")},
      {.name = "deinit", .call = [] { return rat_deinit(); }, .status = RAT_OK, .lines = {}},
      {.name = "deinit twice",
       .call = [] { return rat_deinit(); },
       .status = RAT_ERROR,
       .lines = error_line("Could not deinitialize Rat: Rat not initialized.")},
      {.name = "bacon after deinit",
       .call = [&] { return rat_bacon_u8("v", m.data(), 2, 2); },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: Rat not initialized")},
      {.name = "init again", .call = [] { return rat_init("lonely", 1); }, .status = RAT_OK, .lines = {}},
  });
  // Detached exchanges, and the refused ones inside the runtime, leave the host's bytes as they
  // were.
  EXPECT_EQ(m, unchanged);
  // After deinit, "bacon after deinit" reports "Rat not initialized" rather than the runtime
  // message, because the runtime outlives deinit. The second init then starts on that same
  // runtime.
  EXPECT_EQ(runtime(), first_runtime) << "the second start built another runtime";
}

// A limit of 0, or any negative limit, means no limit, so with nobody reachable init fails with a
// registration timeout instead of detaching. INT32_MAX must give the same result and must not wrap
// into an expired limit.
TEST(RatNamespace, StartUpErrorWithoutALimit) {
  if (!nk_testing::in_private_network()) return;
  run_steps({
      {.name = "limit 0, nobody there",
       .call = [] { return rat_init("lonely", 0); },
       .status = RAT_ERROR,
       .lines = error_line("Could not initialize Rat: Rat(\"lonely\") Registration timed out \u2014 no coordinator "
                           "reachable.")},
      // A negative limit is no limit; the largest one must not wrap into one that has expired.
      {.name = "most negative limit, nobody there",
       .call = [] { return rat_init("lonely", INT32_MIN); },
       .status = RAT_ERROR,
       .lines = error_line("Could not initialize Rat: Rat(\"lonely\") Registration timed out \u2014 no coordinator "
                           "reachable.")},
      {.name = "largest limit, nobody there",
       .call = [] { return rat_init("lonely", INT32_MAX); },
       .status = RAT_ERROR,
       .lines = error_line("Could not initialize Rat: Rat(\"lonely\") Registration timed out \u2014 no coordinator "
                           "reachable.")},
      {.name = "bacon after the failed start",
       .call =
           [] {
             // A real one-element buffer, so the refusal can only come from the library's state
             // and not from the shape.
             float x = 1.5f;
             return rat_bacon_f32("v", &x, 1, 1);
           },
       .status = RAT_ERROR,
       .lines = error_line("Failed to bacon: Rat not initialized")},
  });
  // The failed start leaves the runtime built. That is why the following bacon says "Rat not
  // initialized" and not "Async Runtime not initialized".
  EXPECT_NE(runtime(), nullptr) << "the runtime stays after a failed start";
}

}  // namespace
}  // namespace nk_rat::testing

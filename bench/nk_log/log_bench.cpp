// Cost of logging: a record the filter drops (the common case in hot paths), building a line,
// a record written to standard error (sent to /dev/null here), the filter lookup with the quiet
// table, and reading a child's line back.
#include "nk_log/format.hpp"
#include "nk_log/init.hpp"
#include "nk_log/log.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using nk_log::format::Format;
using nk_log::format::LogLevel;

void BM_DroppedRecord(benchmark::State& state) {
  int k = 0;
  for (auto _ : state) {
    NK_DEBUG("nk_sea::client", "sent {} bytes to {}", ++k, "ship");
  }
}
BENCHMARK(BM_DroppedRecord);

void BM_DroppedRecordOfAQuietTarget(benchmark::State& state) {
  int k = 0;
  for (auto _ : state) {
    NK_INFO("zenoh_transport::unicast::manager", "link {} up", ++k);
  }
}
BENCHMARK(BM_DroppedRecordOfAQuietTarget);

void BM_WrittenRecord(benchmark::State& state) {
  int k = 0;
  for (auto _ : state) {
    NK_INFO("nk_sea::client", "sent {} bytes to {}", ++k, "ship");
  }
}
BENCHMARK(BM_WrittenRecord);

void BM_BuildLine(benchmark::State& state) {
  const Format format = state.range(0) != 0 ? Format::Tagged : Format::Console;
  const std::string message(80, 'm');
  std::string line;
  for (auto _ : state) {
    line.clear();
    nk_log::format::append_line(line, LogLevel::Info, "Nerok", "nk_sea::client", message, format, true);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_BuildLine)->Arg(0)->Arg(1);

void BM_FilterLookup(benchmark::State& state) {
  nk_log::init::Filter filter = nk_log::init::Filter::parse("info,nk_sea::client=debug");
  filter.apply_module_levels(nk_log::init::QUIET_MODULES);
  const char* target = state.range(0) != 0 ? "zenoh_transport::unicast::manager" : "nk_sea::ship";
  for (auto _ : state) benchmark::DoNotOptimize(filter.level_for(target));
}
BENCHMARK(BM_FilterLookup)->Arg(0)->Arg(1);

void BM_Parse(benchmark::State& state) {
  const std::string line = state.range(0) != 0
                               ? "[\x1b[36mINFO\x1b[0m] [rat] rat::bacon: exchanged 4x4 f64 with ship two"
                               : "[INFO] [rat] rat::bacon: exchanged 4x4 f64 with ship two";
  for (auto _ : state) benchmark::DoNotOptimize(nk_log::format::parse(line));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);

// A child's line made of nothing but tags ("[a] " repeated up to the given length): outside input
// that must cost time in proportion to its length.
void BM_ParseManyTags(benchmark::State& state) {
  std::string line;
  while (line.size() < static_cast<std::size_t>(state.range(0))) line += "[a] ";
  for (auto _ : state) benchmark::DoNotOptimize(nk_log::format::parse(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ParseManyTags)->Arg(10'000)->Arg(160'000)->Arg(1'280'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Records go to /dev/null; the report goes to standard output.
  const int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
  ::setenv("NK_LOG", "info", 1);
  ::unsetenv("NK_LOG_FORMAT");
  nk_log::init::init_filtered("Nerok", nk_log::init::FILTER_VARIABLE, "info", nk_log::init::QUIET_MODULES);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

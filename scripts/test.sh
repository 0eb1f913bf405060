#!/usr/bin/env bash
# Set-up, configure, build and run every test. Build trees and the cargo target directory live
# outside the checkout (under ~/.cache/nerok) so that a machine reuses its earlier builds.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"
# Tests that start processes and open sessions share the machine; keep them from starving each other.
CTEST_JOBS="${NK_CTEST_JOBS:-$(( JOBS < 4 ? JOBS : 4 ))}"

bash "$ROOT/scripts/setup.sh"

stage() { printf '\n=== %s ===\n' "$*"; }

# Layout first: it takes seconds and needs no build.
stage "format"
bash "$ROOT/scripts/check_format.sh"

stage "build"
cmake -S "$ROOT" -B "$BUILD/main" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD/main" -j "$JOBS"

# Sanitizer runs. Every process a test starts (ships, C hosts, the coordinator, the relay) inherits
# these options through its environment, and writes any report into a file of the stage's report
# folder: a report from a child whose exit status the test never reads, or that the test kills
# afterwards, still fails the stage. A symbolizer names the frames (suppressions match on names).
SYMBOLIZER="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
if [ -z "$SYMBOLIZER" ]; then
  echo "test.sh: llvm-symbolizer is missing (Debian package llvm; scripts/setup.sh installs it)" >&2
  exit 1
fi
SAN_COMMON="halt_on_error=1:external_symbolizer_path=$SYMBOLIZER"
# Asio 1.22 takes coroutine frames with aligned_alloc and clang's coroutine code gives some back with
# operator delete: the same glibc heap, so the mismatch check is off.
ASAN_BASE="$SAN_COMMON:alloc_dealloc_mismatch=0:detect_leaks=1"
UBSAN_BASE="$SAN_COMMON:print_stacktrace=1"
TSAN_BASE="$SAN_COMMON:second_deadlock_stack=1:suppressions=$ROOT/nk_zenoh/tsan.supp"
LSAN_BASE="suppressions=$ROOT/nk_zenoh/lsan.supp:print_suppressions=0"

# sanitized_ctest <tree> <ctest arguments...>: runs the tests with every report collected in
# <tree>/sanitizer-reports; fails when a test fails or any process left a report. ASAN_EXTRA, when
# set, adds AddressSanitizer options.
sanitized_ctest() {
  local tree="$1"
  shift
  local reports="$tree/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local rc=0
  ASAN_OPTIONS="$ASAN_BASE${ASAN_EXTRA:+:$ASAN_EXTRA}:log_path=$reports/report" UBSAN_OPTIONS="$UBSAN_BASE:log_path=$reports/report" \
    LSAN_OPTIONS="$LSAN_BASE" TSAN_OPTIONS="$TSAN_BASE:log_path=$reports/report" \
    ctest --test-dir "$tree" --output-on-failure -j "$CTEST_JOBS" "$@" || rc=$?
  local f
  for f in "$reports"/*; do
    [ -e "$f" ] || continue
    printf '\n--- sanitizer report %s\n' "$f"
    cat "$f"
    rc=1
  done
  return "$rc"
}

# ThreadSanitizer: the runtime layer's stress tests and the multi-process tests (label netns) of
# the whole tree, with the messaging layer (whose Rust code is not instrumented: see
# nk_zenoh/tsan.supp). Only what those tests run is built. The other tests of the multi-process
# executables (in-process ships and clients) pass too, but add minutes of serial waits: they run
# here with NK_TSAN_ALL=1, and always in the asan stage.
MULTIPROCESS_LABELS='netns|nk_sea|nk_rat|nk_wind|examples|nk_zenoh|nk_testing'
tsan_labels='tsan|netns'
if [ "${NK_TSAN_ALL:-0}" = 1 ]; then tsan_labels="tsan|$MULTIPROCESS_LABELS"; fi
stage "tsan"
cmake -S "$ROOT" -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_TSAN=ON -DNK_BUILD_BENCH=OFF
cmake --build "$BUILD/tsan" -j "$JOBS" --target nk_multiprocess_tests nk_async_tests nk_async_stress nk_log_tests nk_common_tests
sanitized_ctest "$BUILD/tsan" -L "$tsan_labels" --timeout 900

# Bounded fuzzing of the wire-format validators under ASan and UBSan (clang's libFuzzer), and the
# runtime layer's tests under the same sanitizers (label asan).
stage "fuzz"
cmake -S "$ROOT" -B "$BUILD/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_FUZZ=ON -DNK_SANITIZE=ON -DNK_WITH_ZENOH=OFF -DNK_BUILD_BENCH=OFF -DNK_BUILD_TESTS=ON
cmake --build "$BUILD/fuzz" -j "$JOBS"
sanitized_ctest "$BUILD/fuzz" -L 'fuzz|asan' --timeout 600

# ASan and UBSan with the messaging layer: every test of the executables that hold multi-process
# tests (ships, the rat library's C hosts, the relay, the coordinator program) and what they start.
# The leak suppressions (nk_zenoh/lsan.supp) match frames of the Rust binding, which has no frame
# pointers: allocation stacks need the slow unwinder.
stage "asan"
cmake -S "$ROOT" -B "$BUILD/asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_SANITIZE=ON -DNK_BUILD_BENCH=OFF
# The rat library's argument tables (single-process) join them: the C path under these sanitizers.
cmake --build "$BUILD/asan" -j "$JOBS" --target nk_multiprocess_tests nk_rat_args_tests
ASAN_EXTRA="fast_unwind_on_malloc=0:malloc_context_size=48" \
  sanitized_ctest "$BUILD/asan" -L "$MULTIPROCESS_LABELS" --timeout 900

# The benchmarks in their short form: each prints its figures and
# ratios against its raw baseline, which are reported, never asserted, since they depend on the
# machine. A benchmark that does not run to its end fails the stage. The multi-process ones need a
# private network namespace and are left out, as the tests that need one skip, where it is refused.
stage "bench"
"$BUILD/main/bench/wind/wind_bench" --benchmark_min_time=0.05
if unshare -n true 2>/dev/null || unshare -r -n true 2>/dev/null; then
  "$BUILD/main/bench/sea/nk_sea_bench" --quick
  "$BUILD/main/bench/rat/nk_rat_bench" --quick
  "$BUILD/main/bench/wind/relay_bench" 3  # three rounds; five by default
else
  echo "test.sh: private network namespaces are refused here; the multi-process benchmarks are left out"
fi

# The main tests last, so that their summary closes the run.
stage "tests"
ctest --test-dir "$BUILD/main" --output-on-failure -j "$CTEST_JOBS" --timeout 300

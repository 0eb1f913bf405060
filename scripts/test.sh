#!/usr/bin/env bash
# Set-up, configure, build and run every test. Build trees and the cargo target directory live
# outside the checkout (under ~/.cache/nerok) so that a machine reuses its earlier builds.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"
# Tests that start processes and open sessions share the machine; keep them from starving each other.
CTEST_JOBS="${NK_CTEST_JOBS:-$(( JOBS < 4 ? JOBS : 4 ))}"

bash "$ROOT/scripts/setup.sh"

stage() { printf '\n=== %s ===\n' "$*"; }

stage "build"
cmake -S "$ROOT" -B "$BUILD/main" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD/main" -j "$JOBS"

# ThreadSanitizer run of the runtime layer's stress tests (no Rust code in this tree).
stage "tsan"
cmake -S "$ROOT" -B "$BUILD/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_TSAN=ON -DNK_WITH_ZENOH=OFF -DNK_BUILD_BENCH=OFF
cmake --build "$BUILD/tsan" -j "$JOBS"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$BUILD/tsan" --output-on-failure -j "$CTEST_JOBS" -L tsan --timeout 600

# Bounded fuzzing of the wire-format validators under ASan and UBSan (clang's libFuzzer), and the
# runtime layer's tests under the same sanitizers (label asan).
stage "fuzz"
cmake -S "$ROOT" -B "$BUILD/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_FUZZ=ON -DNK_SANITIZE=ON -DNK_WITH_ZENOH=OFF -DNK_BUILD_BENCH=OFF -DNK_BUILD_TESTS=ON
cmake --build "$BUILD/fuzz" -j "$JOBS"
ctest --test-dir "$BUILD/fuzz" --output-on-failure -j "$CTEST_JOBS" -L 'fuzz|asan' --timeout 600

# The rat library's C path under ASan and UBSan, with the messaging layer: only its tests and what
# they run are built (the rest of that tree would double the build time).
stage "rat-asan"
cmake -S "$ROOT" -B "$BUILD/rat-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNK_SANITIZE=ON -DNK_BUILD_BENCH=OFF
cmake --build "$BUILD/rat-asan" -j "$JOBS" --target nk_rat_tests nk_rat_locked_tests nk_rat_exchange_tests \
  nk_rat_args_tests nk_rat_faults_tests
ctest --test-dir "$BUILD/rat-asan" --output-on-failure -j "$CTEST_JOBS" -L nk_rat --timeout 600

# The main tests last, so that their summary closes the run.
stage "tests"
ctest --test-dir "$BUILD/main" --output-on-failure -j "$CTEST_JOBS" --timeout 300

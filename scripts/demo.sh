#!/usr/bin/env bash
# Shows the system doing its job on this machine: installs what it needs (the same set-up as the
# tests), builds the programs the demo runs, then runs scripts/demo/run.sh in a private network
# namespace (see there for what runs and what it prints). Exit status: 0 when every step passed,
# 1 when one failed, 3 when the machine refuses a private network namespace.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"

bash "$ROOT/scripts/setup.sh"

echo "demo: building the coordinator, the rat host and ros1_relay in $BUILD/main (the first build takes a while)"
log="$(mktemp "${TMPDIR:-/tmp}/nerok-demo-build.XXXXXX")"
if ! { cmake -S "$ROOT" -B "$BUILD/main" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$BUILD/main" -j "$JOBS" --target coordinator make_wind rat_host ros1_relay; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "demo: step build failed: see $log"
  exit 1
fi
rm -f "$log"

exec bash "$ROOT/scripts/demo/run.sh" "$BUILD/main"

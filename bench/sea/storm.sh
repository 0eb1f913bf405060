#!/usr/bin/env bash
# A start-up storm: N ship processes started at once against the example coordinator, inside a
# private network namespace with loopback as its only interface. Prints how many registered, how
# many of those were later shut down (a ship under policy Never shuts down when it declares its
# coordinator lost) and how many failed to start, WATCH seconds after the start.
#
#   bench/sea/storm.sh BUILD_DIR [N=128] [default|peer] [WATCH=15]
#
# default: ships with the default configuration (multicast scouting); peer: NEROK_COORD_ADDR
# towards the coordinator's router. Ships are nk_sea_ship_tests' "ship" entry: the timing of rat
# and ros1_relay, policy Never, a heartbeat loop. Every process is stopped by its process id.
set -euo pipefail

build=${1:?usage: storm.sh BUILD_DIR [N] [default|peer] [WATCH]}
n=${2:-128}
mode=${3:-default}
watch=${4:-15}

if [[ -z ${NK_STORM_IN_NETNS:-} ]]; then
  exec env NK_STORM_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo

coordinator=${NK_STORM_COORDINATOR:-$build/examples/coordinator/coordinator}
ships=$build/nk_sea/nk_sea_ship_tests
dir=$(mktemp -d /tmp/nk_storm.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  [[ -n ${coordinator_pid:-} ]] && kill "$coordinator_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

NK_LOG=warn "$coordinator" >"$dir/coordinator.out" 2>"$dir/coordinator.err" </dev/null &
coordinator_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$dir/coordinator.out" 2>/dev/null && break
  sleep 0.1
done

env_args=(env -u NEROK_COORD_ADDR)
[[ $mode == peer ]] && env_args=(env NEROK_COORD_ADDR=tcp/127.0.0.1:7447)
start=$(date +%s.%N)
for i in $(seq 1 "$n"); do
  NK_LOG=${NK_STORM_LOG:-warn} "${env_args[@]}" "$ships" --nk_testing_entry=ship rat "s$i" >"$dir/s$i.out" 2>"$dir/s$i.err" &
  pids+=($!)
done
sleep "$watch"

registered=0 lost=0 failed=0
for i in $(seq 1 "$n"); do
  grep -q REGISTERED "$dir/s$i.out" && registered=$((registered + 1))
  grep -q SHUTDOWN "$dir/s$i.out" && lost=$((lost + 1))
  grep -q 'start-up failed' "$dir/s$i.err" && failed=$((failed + 1))
done
echo "storm: $n ships ($mode), ${watch}s after the start: registered $registered," \
  "then shut down $lost, start-up failed $failed" \
  "(coordinator: $(grep -c '^registered' "$dir/coordinator.out" || true) registered)"
if [[ -n ${NK_STORM_KEEP:-} ]]; then
  cp -r "$dir" "$NK_STORM_KEEP"
fi

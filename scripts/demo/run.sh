#!/usr/bin/env bash
# Runs the whole system on this machine from an already built tree, inside a private network
# namespace that it enters itself: the example coordinator with its default configuration (a router
# on tcp/0.0.0.0:7447, multicast scouting), two C hosts of rat exchanging matrices both ways (one
# exchange locked until the coordinator's ack), a ROS1 master with ros1_relay and a rospy subscriber
# that receives the coordinator's wind.
#
#   run.sh BUILD_DIR
#
# Prints a few lines on what happened. Exit status: 0 when every step passed; 1 when one failed
# ("demo: step NAME failed: WHY", the failing process's log and where all logs are); 2 on bad usage;
# 3 when this machine refuses a private network namespace. Every process it starts is stopped by its
# process id on every way out.
set -uo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree)" >&2
  exit 2
fi
BUILD="$(cd "$1" && pwd)"

# --- the private network namespace ----------------------------------------------------------

# Only lo exists in it: up, multicast on, and a route for multicast scouting.
NETWORK_SET_UP="ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"

if [ "${NK_DEMO_IN_NAMESPACE:-}" != 1 ]; then
  refusals=""
  # Plain -n needs root (CAP_SYS_ADMIN); -r -n asks for an unprivileged user namespace.
  for flags in "-n" "-r -n"; do
    # shellcheck disable=SC2086  # the flags are two words on purpose
    if out="$(unshare $flags sh -c "$NETWORK_SET_UP" 2>&1)"; then
      # exec keeps this process id, so whoever stops this script stops the demo.
      # shellcheck disable=SC2086
      NK_DEMO_IN_NAMESPACE=1 exec unshare $flags bash "${BASH_SOURCE[0]}" "$BUILD"
    fi
    refusals+="  unshare $flags: ${out:-refused}"$'\n'
  done
  cat >&2 <<EOF
demo: this machine refuses a private network namespace, which the demo needs: the coordinator's
default configuration listens on every interface and scouts by multicast, and the namespace keeps
all of it on this machine.
${refusals}Run it as root (sudo bash scripts/demo.sh), or let users create namespaces, e.g. on Debian
  sudo sysctl -w kernel.unprivileged_userns_clone=1
(and user.max_user_namespaces above 0), then run it again.
EOF
  exit 3
fi

# --- processes, steps and logs --------------------------------------------------------------

COORDINATOR="$BUILD/examples/coordinator/coordinator"
MAKE_WIND="$BUILD/examples/coordinator/make_wind"
RAT_HOST="$BUILD/examples/rat_host"
RELAY="$BUILD/nk_wind/ros1_relay"
PYTHON=/usr/bin/python3  # Debian's rospy lives there, not in a virtual environment

LOGS="$(mktemp -d "${TMPDIR:-/tmp}/nerok-demo.XXXXXX")"
STARTED_AT=$SECONDS
PIDS=()   # every process started, by name
NAMES=()
STEP="start"
FAILED_PROCESS=""

# The environment every process starts from: none of the caller's settings for the system, its
# logger or ROS leaks in, so the defaults apply.
unset NEROK_COORD_ADDR NEROK_DOMAIN_ID wind_name ROS_HOSTNAME
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep -E '^NK_LOG')
export ROS_MASTER_URI="http://127.0.0.1:11311" ROS_IP=127.0.0.1 ROS_HOME="$LOGS/ros" ROS_LOG_DIR="$LOGS/ros"

say() { printf '%s\n' "$*"; }

pid_of() {
  local i
  for i in "${!NAMES[@]}"; do
    if [ "${NAMES[$i]}" = "$1" ]; then
      printf '%s' "${PIDS[$i]}"
      return 0
    fi
  done
  return 1
}

alive() { local pid; pid="$(pid_of "$1")" && ours "$pid"; }

# Whether PID is still a child of this script: a process that ended and was reaped may leave its
# id to an unrelated process, which must not be signalled.
ours() { [ "$(awk '/^PPid:/ { print $2 }' "/proc/$1/status" 2>/dev/null)" = "$$" ]; }

# start NAME COMMAND...: standard output to LOGS/NAME.out, standard error to LOGS/NAME.log. The
# process also dies with this script, should it be killed before its trap runs.
start() {
  local name=$1
  shift
  setpriv --pdeathsig KILL -- "$@" </dev/null >"$LOGS/$name.out" 2>"$LOGS/$name.log" 9>&- &
  PIDS+=($!)
  NAMES+=("$name")
}

# stop PID...: SIGTERM, up to 5 s to end, then SIGKILL; reaps each.
stop() {
  local pid waited
  for pid in "$@"; do ours "$pid" && kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do
    waited=0
    while ours "$pid" && kill -0 "$pid" 2>/dev/null && [ $waited -lt 50 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    ours "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}

stop_all() {
  local i pids=()
  for i in "${!PIDS[@]}"; do pids=("${PIDS[$i]}" "${pids[@]}"); done  # the last started first
  [ ${#pids[@]} -eq 0 ] || stop "${pids[@]}"
  PIDS=()
  NAMES=()
}

on_exit() {
  local status=$?
  trap - EXIT INT TERM
  stop_all
  if [ $status -eq 0 ]; then
    rm -rf "$LOGS"
  else
    say "demo: logs of every process are in $LOGS"
  fi
  exit $status
}
trap on_exit EXIT
trap 'fail "interrupted"' INT TERM

fail() {
  say "demo: step $STEP failed: $*"
  if [ -n "$FAILED_PROCESS" ]; then
    local f
    for f in "$LOGS/$FAILED_PROCESS.out" "$LOGS/$FAILED_PROCESS.log"; do
      if [ -s "$f" ]; then
        say "--- last lines of $f"
        tail -n 15 "$f"
      fi
    done
  fi
  exit 1
}

step() { STEP=$1; FAILED_PROCESS=${2:-}; }

# nth_line PROCESS PATTERN N SECONDS: puts into LINE the Nth line of PROCESS's output that starts
# with PATTERN (an extended regular expression), once there; fails the step when PROCESS ends first
# or time runs out. (Not called in a subshell: a failure must end the script.)
nth_line() {
  local process=$1 pattern=$2 n=$3 limit=$(($4 * 10)) tries=0
  local ended=0
  while :; do
    # Checked before reading, so that a line written just before the process ended is still seen.
    alive "$process" || ended=1
    LINE="$(grep -E "^($pattern)" "$LOGS/$process.out" 2>/dev/null | sed -n "${n}p")"
    [ -z "$LINE" ] || return 0
    [ $ended -eq 0 ] || { FAILED_PROCESS=$process; fail "$process ended before printing \"$pattern\""; }
    [ $tries -lt $limit ] || fail "no \"$pattern\" from $process within $4 s"
    sleep 0.1
    tries=$((tries + 1))
  done
}
line_of() { nth_line "$1" "$2" 1 "$3"; }

# exit_status PROCESS SECONDS: its exit status once it ends (it is then forgotten); fails the step
# when it does not end in time.
exit_status() {
  local pid tries=0 i
  pid="$(pid_of "$1")"
  while ours "$pid" && kill -0 "$pid" 2>/dev/null; do
    [ $tries -lt $(($2 * 10)) ] || fail "$1 did not end within $2 s"
    sleep 0.1
    tries=$((tries + 1))
  done
  for i in "${!NAMES[@]}"; do
    if [ "${NAMES[$i]}" = "$1" ]; then unset 'PIDS[i]' 'NAMES[i]'; fi
  done
  wait "$pid"
}

# Commands to the coordinator go through a named pipe that this script keeps open for reading and
# writing, so a write never blocks, even when the coordinator is gone.
command() { printf '%s\n' "$*" >&9; }

# --- the demo ---------------------------------------------------------------------------------

step network
sh -c "$NETWORK_SET_UP" || fail "could not set up lo in the private network namespace"
for program in "$COORDINATOR" "$MAKE_WIND" "$RAT_HOST" "$RELAY"; do
  [ -x "$program" ] || fail "$program is not built (build the tree first: bash scripts/demo.sh does)"
done
mkdir -p "$LOGS/ros"
say "demo: in a private network namespace (only lo: up, multicast on)"

step wind-file
"$MAKE_WIND" "$LOGS/sample.wind" || fail "make_wind could not write $LOGS/sample.wind"

step coordinator coordinator
cat >"$LOGS/rules.txt" <<'EOF'
# alice shoots her pose to bob; bob shoots his grid to alice; alice's command to bob is locked:
# after shooting it she waits for the coordinator's ack.
route pose alice shoot bob 1
route pose bob catch alice 1
route grid bob shoot alice 2
route grid alice catch bob 2
route cmd alice shoot bob 3 locked
route cmd bob catch alice 3
EOF
mkfifo "$LOGS/control"
exec 9<>"$LOGS/control"
start coordinator "$COORDINATOR" --rules "$LOGS/rules.txt" --ready alice,bob --control "$LOGS/control"
line_of coordinator "ready" 30
[ "$LINE" = "ready default domain 0" ] || fail "the coordinator said \"$LINE\", not \"ready default domain 0\""
(exec 3<>/dev/tcp/127.0.0.1/7447) 2>/dev/null || fail "nothing listens on tcp/127.0.0.1:7447"
say "coordinator ready: router on tcp/0.0.0.0:7447, multicast scouting, domain 0"

step ros1-master rosmaster
start rosmaster "$PYTHON" /usr/bin/rosmaster --core -p 11311
tries=0
until "$PYTHON" -c 'import rosgraph, sys; sys.exit(0 if rosgraph.Master("/nerok_demo").is_online() else 1)' \
  2>/dev/null; do
  alive rosmaster || fail "rosmaster ended"
  [ $tries -lt 60 ] || fail "rosmaster did not answer within 30 s"
  sleep 0.5
  tries=$((tries + 1))
done

step ros1-subscriber listener
start listener "$PYTHON" "$HERE/ros1_listener.py"
line_of listener "ready" 30
say "ROS1 master on $ROS_MASTER_URI, a rospy subscriber on /points, /imu and /odom"

step ros1_relay relay
start relay "$RELAY"
FAILED_PROCESS=coordinator
line_of coordinator "registered turbine_ros1 " 30
set -- $LINE
say "registered $2 ($3, $4): ros1_relay, found the coordinator by scouting"

step rat-hosts coordinator
# rat_host NAME TIMEOUT VARIABLE TYPE ROWS COLS SEED COUNT, then one group of six per further exchange.
start alice "$RAT_HOST" alice 30 pose f64 4 4 0.5 1 grid i32 3 3 100 1 cmd u8 2 8 7 1
start bob "$RAT_HOST" bob 30 pose f64 4 4 1000 1 grid i32 3 3 -40 1 cmd u8 2 8 200 1
for ship in alice bob; do
  line_of coordinator "registered $ship " 30
  set -- $LINE
  say "registered $2 ($3, $4): a C host linked against librat.so, found the coordinator by scouting"
done
line_of coordinator "group-ready" 30

# exchange N VARIABLE TYPE SHAPE FROM TO: the Nth exchange of both hosts; FROM shot its matrix, TO
# caught it, so both must print the same checksum.
exchange() {
  local n=$1 variable=$2 type=$3 shape=$4 from=$5 to=$6 shot caught
  step "$from->$to" "$from"
  nth_line "$from" bacon "$n" 30
  shot=$LINE
  step "$from->$to" "$to"
  nth_line "$to" bacon "$n" 30
  caught=$LINE
  [ "$shot" = "${shot#bacon 0 }" ] && fail "$from's exchange of $variable returned: $shot"
  [ "$caught" = "${caught#bacon 0 }" ] && fail "$to's exchange of $variable returned: $caught"
  [ "$shot" = "$caught" ] || fail "$to caught checksum ${caught#bacon 0 }, $from shot ${shot#bacon 0 }"
  say "$from -> $to: $variable $type $shape checksum ${shot#bacon 0 } ($to caught the same checksum)"
}
exchange 1 pose f64 4x4 alice bob
exchange 2 grid i32 3x3 bob alice

step locked-exchange bob
line_of coordinator "answered alice cmd shoot bob 3 locked" 30
nth_line bob bacon 3 30
caught=$LINE
[ "$caught" != "${caught#bacon 0 }" ] || fail "bob's exchange of cmd returned: $caught"
FAILED_PROCESS=alice
sleep 1  # alice's call must still be waiting for the ack
held="$(grep -c '^bacon' "$LOGS/alice.out")"
[ "$held" -eq 2 ] || fail "alice's locked exchange returned before the coordinator's ack"
command ack alice
line_of coordinator "acked alice" 10
nth_line alice bacon 3 10
shot=$LINE
[ "$shot" = "$caught" ] || fail "alice's locked exchange returned \"$shot\", bob caught \"$caught\""
say "locked exchange: alice -> bob cmd u8 2x8 checksum ${shot#bacon 0 }; alice held until the coordinator's ack, released after it"

step rat-hosts-end alice
status=0
exit_status alice 15 || status=$?
[ $status -eq 0 ] || fail "alice ended with status $status"
FAILED_PROCESS=bob
exit_status bob 15 || status=$?
[ $status -eq 0 ] || fail "bob ended with status $status"

step wind coordinator
command wind turbine_ros1 "$LOGS/sample.wind"
line_of coordinator "wind turbine_ros1 " 30
say "coordinator blew wind to turbine_ros1: ${LINE##* } recorded messages (a point cloud, an IMU reading, an odometry)"
for topic in /points /imu /odom; do
  step "ros1-$topic" listener
  line_of listener "$topic " 30
  say "ROS1 $LINE: received"
done

step shutdown relay
command torpedo turbine_ros1
line_of coordinator "torpedoed turbine_ros1" 10
status=0
exit_status relay 15 || status=$?
[ $status -eq 0 ] || fail "ros1_relay ended with status $status after its torpedo"
FAILED_PROCESS=coordinator
command quit
line_of coordinator "bye" 15
exit_status coordinator 15 || status=$?
[ $status -eq 0 ] || fail "the coordinator ended with status $status"
say "stopped: ros1_relay torpedoed (status 0), alice and bob left (status 0), coordinator said bye"

say "demo: all steps passed ($((SECONDS - STARTED_AT)) s)"

#!/usr/bin/env bash
# A C host builds with nothing but what rat.pc or rat-static.pc gives, and runs (its usage text, status 2).
set -euo pipefail
cc="$1" pcdir="$2" host_c="$3" out="$4"
mkdir -p "$out"
export PKG_CONFIG_PATH="$pcdir"
for pc in rat rat-static; do
  # shellcheck disable=SC2046  # the flags are meant to split
  "$cc" -std=c99 -pedantic-errors -o "$out/host_$pc" "$host_c" $(pkg-config --cflags --libs "$pc")
  status=0
  "$out/host_$pc" > /dev/null 2>&1 || status=$?
  if [ "$status" != 2 ]; then
    echo "host linked with $pc exited with $status, expected its usage status 2" >&2
    exit 1
  fi
done
echo "pkg_config_check: rat and rat-static link a C host"

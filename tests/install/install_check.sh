#!/usr/bin/env bash
# Installs a built tree into a fresh prefix and uses the prefix as a host project would:
#   1. nothing installed names the build or the source tree, and the .pc files name the prefix
#      given at install time;
#   2. find_package(nerok): examples/rat_host.c on nerok::rat and on nerok::rat_static, a C++ program
#      on nerok::nk_sea, and every installed C++ header in one translation unit;
#   3. pkg-config alone: rat_host.c with the flags of rat and of rat-static.
# The hosts run without arguments and must end with their usage status 2; the shared ones must load
# librat.so from the prefix. The prefix is removed on success and kept for a look on failure.
set -euo pipefail

cmake=cmake generator=Ninja
while [ $# -gt 0 ]; do
  case "$1" in
    --cmake) cmake="$2" ;;
    --build) build="$2" ;;
    --source) source="$2" ;;
    --libdir) libdir="$2" ;;
    --cc) cc="$2" ;;
    --cxx) cxx="$2" ;;
    --generator) generator="$2" ;;
    *) echo "install_check: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
: "${build:?--build is required}" "${source:?--source is required}" "${libdir:?--libdir is required}"
: "${cc:?--cc is required}" "${cxx:?--cxx is required}"

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/nerok-install.XXXXXX")"
prefix="$work/prefix"
ok=""
finish() {
  if [ -n "$ok" ]; then rm -rf "$work"; else echo "install_check: kept $work for a look" >&2; fi
}
trap finish EXIT

fail() {
  echo "install_check: $*" >&2
  exit 1
}
# Runs a command with its output in a log, shown only when it fails.
quiet() {
  local log="$work/$1.log"
  shift
  "$@" > "$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}
expect_usage() {
  local status=0
  "$1" > /dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "$1 exited with $status, expected its usage status 2"
}
loads_rat_from_prefix() {
  ldd "$1" | grep -F librat.so | grep -qF "$prefix/$libdir/librat.so" \
    || fail "$1 does not load librat.so from the prefix: $(ldd "$1" | grep -F librat.so)"
}

echo "install into $prefix"
quiet install "$cmake" --install "$build" --prefix "$prefix"

# Debug information names the sources, as it does in any build; only text files and the run paths
# of the installed programs and libraries are checked.
leaks="$(grep -rIlF -e "$build" -e "$source" "$prefix" || true)"
[ -z "$leaks" ] || fail "installed files name the build or the source tree: $leaks"
while IFS= read -r -d '' file; do
  if head -c 4 "$file" | grep -q 'ELF' && readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -qF -e "$build" -e "$source"; then
    fail "$file has a run path into the build or the source tree: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
  fi
done < <(find "$prefix" -type f \( -name '*.so*' -o -perm -u+x \) -print0)
for pc in rat rat-static; do
  got="$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --variable=includedir "$pc")"
  [ "$got" = "$prefix/include" ] || fail "$pc.pc: includedir is $got, expected $prefix/include"
done

echo "find_package(nerok)"
find "$prefix/include" -name '*.hpp' | sort | sed "s|^$prefix/include/\(.*\)|#include <\1>|" > "$work/all_headers.cpp"
launcher=()
if command -v ccache > /dev/null; then
  # Paths below the temporary folder are made relative, so that the next run hits the cache.
  export CCACHE_BASEDIR="$work"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
quiet configure "$cmake" -S "$here/consumer" -B "$work/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DRAT_HOST_C="$source/examples/rat_host.c" -DALL_HEADERS_CPP="$work/all_headers.cpp"
found="$(sed -n 's/^nerok_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")"
[ "$found" = "$prefix/$libdir/cmake/nerok" ] || fail "find_package found nerok in $found, not in the prefix"
quiet build "$cmake" --build "$work/consumer"
expect_usage "$work/consumer/rat_host"
expect_usage "$work/consumer/rat_host_static"
loads_rat_from_prefix "$work/consumer/rat_host"
out="$("$work/consumer/sea_user")" || fail "sea_user failed: $out"
[ "$out" = 'nerok/7/data/arm_qmark_1 pose "client"' ] || fail "sea_user printed: $out"

echo "pkg-config"
quiet pkg_config bash "$source/nk_rat/tests/pkg_config_check.sh" "$cc" "$prefix/$libdir/pkgconfig" \
  "$source/examples/rat_host.c" "$work/pkg_config"
loads_rat_from_prefix "$work/pkg_config/host_rat"

ok=yes
echo "install_check: the installed tree serves find_package and pkg-config"

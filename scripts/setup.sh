#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on Debian 12. Safe to run again.
set -euo pipefail

ZENOH_VERSION="1.10.2"   # the crate in nk_zenoh/Cargo.toml is pinned to the same version
NK_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nerok"
NK_VENV="${NK_VENV:-$NK_CACHE/venv}"

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libasio-dev libfmt-dev libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libroscpp-dev python3-rosmaster python3-rostopic python3-rospy python3-sensor-msgs python3-nav-msgs python3-venv
  clang-19 clang-format-19 libclang-rt-19-dev llvm iproute2 util-linux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v cargo >/dev/null 2>&1; then
  if [ -x "$HOME/.cargo/bin/cargo" ]; then
    echo "setup: cargo is in ~/.cargo/bin but not on PATH; add it: export PATH=\$HOME/.cargo/bin:\$PATH" >&2
  else
    echo "setup: cargo (Rust 1.88 or newer) is required. Install it with rustup:" >&2
    echo "  curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh" >&2
  fi
  exit 1
fi

if [ ! -x "$NK_VENV/bin/python3" ]; then
  mkdir -p "$(dirname "$NK_VENV")"
  python3 -m venv "$NK_VENV"
fi
# The zenoh module has no __version__; the installed distribution's metadata names the version.
if ! "$NK_VENV/bin/python3" -c "import importlib.metadata, sys, zenoh; sys.exit(0 if importlib.metadata.version('eclipse-zenoh') == '$ZENOH_VERSION' else 1)" 2>/dev/null; then
  echo "setup: installing eclipse-zenoh==$ZENOH_VERSION into $NK_VENV"
  "$NK_VENV/bin/python3" -m pip install -q --disable-pip-version-check "eclipse-zenoh==$ZENOH_VERSION"
fi
echo "setup: done"

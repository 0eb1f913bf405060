# Sourced by scripts/test.sh and scripts/demo.sh: where the checkout, the Python environment, the
# cargo target directory and the build trees are. Build trees live outside the checkout (under
# ~/.cache/nerok) so that a machine reuses its earlier builds.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NK_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/nerok"
export PATH="$HOME/.cargo/bin:$PATH"
export NK_VENV="${NK_VENV:-$NK_CACHE/venv}"
export CARGO_TARGET_DIR="${CARGO_TARGET_DIR:-$NK_CACHE/cargo-target}"
JOBS="${NK_JOBS:-$(nproc)}"
# A build tree remembers its source folder; keep one per checkout.
BUILD="${NK_BUILD_DIR:-$NK_CACHE/build-$(printf '%s' "$ROOT" | md5sum | cut -c1-10)}"

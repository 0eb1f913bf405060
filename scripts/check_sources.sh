#!/usr/bin/env bash
# Every C, C++ and Rust source file of the tree is named in the CMakeLists.txt of its folder or of a folder
# above it. The build lists sources by name, so a file nobody names would silently not be built or tested.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

unlisted=()
while IFS= read -r file; do
  file="${file#./}"
  dir="$(dirname "$file")"
  listed=""
  while [ "$dir" != "." ]; do
    if [ -f "$dir/CMakeLists.txt" ] && grep -qwF -- "${file#"$dir"/}" "$dir/CMakeLists.txt"; then
      listed=yes
      break
    fi
    dir="$(dirname "$dir")"
  done
  [ -n "$listed" ] || unlisted+=("$file")
done < <(find . -path ./.git -prune -o -type d -name 'build*' -prune -o -type d -name target -prune -o \
              -type f \( -name '*.cpp' -o -name '*.c' -o -name '*.rs' \) -print | sort)

if [ ${#unlisted[@]} -gt 0 ]; then
  echo "check_sources: no CMakeLists.txt names these files (add each to its target's source list):" >&2
  printf '  %s\n' "${unlisted[@]}" >&2
  exit 1
fi
echo "check_sources: every source file is listed"

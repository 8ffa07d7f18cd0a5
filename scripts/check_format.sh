#!/usr/bin/env bash
# Lists every tracked C++ file that differs from what clang-format makes of it under
# .clang-format, and fails when there is one. While .format-pending exists at the root (the
# tree has not had its one formatting pass yet) it reports the same list but passes.
# Usage: check_format.sh [ROOT]
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
folders=(pkg cmd toolkit keybinding tools bench)

if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]}" | grep -E '\.(h|cpp)$')
else
  mapfile -t files < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

# A few files per clang-format run, on every core.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P "$(nproc)" sh -c \
    'for f; do clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh |
  sort)
differ=${#unformatted[@]}
[ "$differ" -eq 0 ] || printf '%s\n' "${unformatted[@]}"

version=$(clang-format --version)
if [ "$differ" -eq 0 ]; then
  echo "all ${#files[@]} files formatted ($version)"
  exit 0
fi
echo "$differ of ${#files[@]} files differ from .clang-format ($version);" \
     "clang-format -i FILE formats one"
if [ -e .format-pending ]; then
  echo "reported only: .format-pending exists, the tree awaits its formatting pass"
  exit 0
fi
exit 1

#!/usr/bin/env bash
# Checks the tracked C++ files against the house style (.clang-format at the root) and names
# each file that differs. Fix one with `clang-format -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r -n 16 -P "$(nproc)" sh -c '
  for f; do
    [ -f "$f" ] || continue
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
  done' sh | sort)
if [ -n "$bad" ]; then
  echo "format: these files differ from .clang-format (fix with clang-format -i):" >&2
  sed 's/^/  /' <<<"$bad" >&2
  exit 1
fi
echo "format: ok"

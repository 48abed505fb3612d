#!/usr/bin/env bash
# Checks the tracked C++ files against the house style (.clang-format at the root) and names
# each file that differs. Fix one with `clang-format -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
# One clang-format per batch of files (its start costs more than a file's check); only a batch
# that differs is checked again file by file, to name them.
bad=$(git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r -n 32 -P "$(nproc)" sh -c '
  clang-format --dry-run -Werror "$@" >/dev/null 2>&1 && exit 0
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

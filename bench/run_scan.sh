#!/usr/bin/env bash
# The run client's local keyword scan and repository profile on a generated repository of
# 20,000 files (about 400 MB), side by side with `grep -rli` for the same words on the same
# tree (both after one warm-up read, so the page cache holds the tree for each).
#
#   bench/run_scan.sh [WORDS]
#
# Target: scan and profile under 1.5x the time of grep.
# BUILD_DIR overrides the Release build directory, TREE the generated repository.
set -euo pipefail

words="${1:-retrytoken handler}"

source "$(dirname "$0")/lib.sh"
bench_generated_tree run_scan quorvel quorvel-run-scan-tree
tree="$TREE"

grep_args=()
for w in $words; do grep_args+=(-e "$w"); done
grep -rli "${grep_args[@]}" "$tree" >/dev/null || true

start=$(date +%s%N)
grep -rli "${grep_args[@]}" "$tree" >/dev/null || true
end=$(date +%s%N)
echo "grep -rli: $(((end - start) / 1000000)) ms"

"$DRIVER" scan "$tree" "$words" >/dev/null
start=$(date +%s%N)
"$DRIVER" scan "$tree" "$words"
end=$(date +%s%N)
echo "scan and profile, whole process: $(((end - start) / 1000000)) ms"

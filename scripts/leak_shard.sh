#!/usr/bin/env bash
# A leak shard of the suite: runs the end-to-end tables given (test binary, gtest filter, ...)
# with the leak check on in every program they start, each program's sanitizer reports written
# to a folder of this run instead of its standard error, and fails when any report is there
# (printed), as when a case fails. The ordinary shards start the program with the leak check off
# (QUORVEL_TEST_CHILD_LEAKS=0); the test binaries check their own leaks in both.
#   scripts/leak_shard.sh BINARY FILTER [BINARY FILTER ...]
#   scripts/leak_shard.sh --expect-leak TEXT BINARY FILTER ...   # the shard's own check: passes
#                            only when the cases pass and a leak report holds TEXT (the leak
#                            made on purpose)
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, when set, pick this shard's part of each binary.
set -uo pipefail
expect=""
if [ "${1:-}" = --expect-leak ]; then
  expect="$2"
  shift 2
fi
if [ $# -lt 2 ] || [ $(($# % 2)) != 0 ]; then
  echo "usage: $0 [--expect-leak TEXT] BINARY FILTER [BINARY FILTER ...]" >&2
  exit 2
fi
logs="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-leaks.XXXXXX")"
trap 'rm -rf "$logs"' EXIT
export QUORVEL_TEST_CHILD_LEAKS=1 QUORVEL_TEST_LEAK_LOG="$logs"

cases_ok=true
while [ $# -gt 0 ]; do
  "$1" --gtest_filter="$2" || cases_ok=false
  shift 2
done

# One file a report: report.<pid>.
shopt -s nullglob
reports=("$logs"/report.*)
if [ -n "$expect" ]; then
  for r in "${reports[@]}"; do
    if grep -q "LeakSanitizer: detected memory leaks" "$r" && grep -qF "$expect" "$r"; then
      echo "the leak made on purpose was reported:"
      cat "$r"
      $cases_ok
      exit
    fi
  done
  echo "no leak report holds \"$expect\" (${#reports[@]} reports)" >&2
  exit 1
fi
if [ ${#reports[@]} -gt 0 ]; then
  echo "sanitizer reports of programs the tests started (${#reports[@]}):" >&2
  for r in "${reports[@]}"; do
    echo "--- ${r##*/}" >&2
    cat "$r" >&2
  done
  exit 1
fi
$cases_ok

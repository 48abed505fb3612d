#!/usr/bin/env bash
# A sandbox copy of a generated git repository of 20,000 files with its own repository and the
# first `git status` in it, against a copy of the same files without one (as copies were made
# before they had a repository) plus a `git status` in the working folder.
#
#   bench/sandbox_git.sh [RUNS]
#
# Target: at most 1.2x. BUILD_DIR overrides the Release build directory, TREE the generated
# folder (default in TMPDIR; it must not lie on a tmpfs the copies also go to if space is short).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-run-release}"
tree="${TREE:-${TMPDIR:-/tmp}/quorvel-sandbox-git-tree}"
runs="${1:-5}"

source "$root/bench/lib.sh"
bench_driver sandbox_git sandbox_git q_cmd "$build"

if [[ ! -d "$tree/repo" ]]; then
  "$DRIVER" generate "$tree"
fi
# One warm-up of both sides, so the page cache holds the tree for each.
"$DRIVER" time "$tree" 1 >/dev/null
"$DRIVER" time "$tree" "$runs"

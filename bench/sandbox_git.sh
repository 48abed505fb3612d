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

runs="${1:-5}"

source "$(dirname "$0")/lib.sh"
bench_generated_tree sandbox_git q_cmd quorvel-sandbox-git-tree repo
# One warm-up of both sides, so the page cache holds the tree for each.
"$DRIVER" time "$TREE" 1 >/dev/null
"$DRIVER" time "$TREE" "$runs"

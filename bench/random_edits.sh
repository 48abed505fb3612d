#!/usr/bin/env bash
# Random declaration upserts into real repositories, each sending a declaration's own text under
# the name that reaches it; the file must come back as it was (bench/random_edits.cpp).
#
#   bench/random_edits.sh [--seed N] [--trials N] [--show] REPO...
#
# REPO: checked-out source trees (a folder each). The table counts, per language, the trials
# tried, right (the file as it was), refused (an error) and wrong (any other text). The same
# seed, trials and repositories give the same trials.
#
# BUILD_DIR overrides the Release build directory (default build-lang-release/).
set -euo pipefail

here="$PWD" # the repositories are named from where the script is called
cd "$(dirname "$0")/.."
source bench/lib.sh
bench_driver random_edits random_edits q_edit "${BUILD_DIR:-$bench_root/build-lang-release}"
cd "$here"
"$DRIVER" "$@"

#!/usr/bin/env bash
# Seeded random edits of the JavaScript and TypeScript declarations that stand in a function's
# body or a block (`const`, `let`, `var` on one line; `function` declarations; methods of classes
# and object literals), each sent by its bare name with a one-line change, in the repositories
# given. A row is right when the file afterwards is the file with exactly that change, refused
# when the edit says why not (several of the name, a member of an object bound to no name), wrong
# otherwise; every refusal and wrong row is printed with its file and line.
#
#   bench/script_trials.sh [--seed N] [--picks N] REPO...   # default seed 124, 80 picks a repo
#
# BUILD_DIR overrides the Release build directory.
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_driver script_trials script_trials q_cmd "${BUILD_DIR:-$bench_root/build-lang-release}"
exec python3 bench/script_trials.py "$DRIVER" "$@"

#!/usr/bin/env bash
# JSON object parsing against list parsing of the same size in one run: loading a sync
# checkpoint of 20,000 files and parsing an object of 32,000 members (bench/json.cpp).
#
#   bench/json.sh
#
# Target: each object figure within 1.5x of its list. BUILD_DIR overrides the Release build
# directory, JOBS the build's parallel jobs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

source "$root/bench/lib.sh"
bench_driver json json_bench quorvel "$build"
"$DRIVER"

#!/usr/bin/env bash
# SHA-256 throughput of the portable block routine and of the processor's SHA instructions, on
# 64 MiB (bench/hash.cpp). Every sync and file check hashes whole files.
#
#   bench/hash.sh
#
# Target: the SHA-instruction figure at 1 GB/s or more on a processor that has them.
# BUILD_DIR overrides the Release build directory, JOBS the build's parallel jobs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

source "$root/bench/lib.sh"
bench_driver hash hash_bench q_base "$build"
"$DRIVER"

#!/usr/bin/env bash
# SHA-256 throughput of the portable block routine and of the processor's SHA instructions, on
# 64 MiB (bench/hash.cpp). Every sync and file check hashes whole files.
#
#   bench/hash.sh
#
# Target: the SHA-instruction figure within 1.5x of `openssl speed -evp sha256` on the same
# processor (about 1.5 GB/s each when written; the portable routine about 200 MB/s).
# BUILD_DIR overrides the Release build directory, JOBS the build's parallel jobs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

# Only the base library is needed, so it links that alone (bench_driver links every package).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"${JOBS:-3}" q_base >/dev/null
c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$build/hash_bench" \
  "$root/bench/hash.cpp" "$build/libq_base.a" -lfmt -pthread
"$build/hash_bench"

#!/usr/bin/env bash
# The content check for private keys on text built to make it work hard (512 KiB of "LS0t",
# bare and in a JSON string, runs of encoded, plain and percent-encoded headers) and on the
# project's own sources next to SHA-256 of the same bytes (bench/secret_content.cpp).
#
#   bench/secret_content.sh [source-folder]
#
# Target: every 512 KiB text judged well under a second (tens of milliseconds), whole and
# streamed; on ordinary source the check costs less than hashing the same bytes. BUILD_DIR
# overrides the Release build directory, JOBS the build's parallel jobs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

# Only the base library is needed: it is built and linked alone.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"${JOBS:-3}" q_base >/dev/null
driver="$build/secret_content_bench"
c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$driver" "$root/bench/secret_content.cpp" \
  "$build/libq_base.a" -lfmt -lcrypto -pthread
"$driver" "${1:-$root/src}"

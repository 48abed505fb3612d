#!/usr/bin/env bash
# The content check for private keys and credentials on text built to make it work hard (512 KiB
# of "LS0t", bare and in a JSON string, runs of encoded, plain and percent-encoded headers; 16 MiB
# of armour header lines holding a header, plain, percent-encoded and in base64), on 16 MiB of
# base64 lines that hold no key, and on the project's own sources, each next to SHA-256 of the
# same bytes (bench/secret_content.cpp).
#
#   bench/secret_content.sh [source-folder]
#
# Target: every text judged in time linear in its size, a small constant times hashing it, whole
# and streamed; on ordinary source and on base64 without a key about what hashing the same bytes
# costs, within a factor of two. BUILD_DIR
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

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

source "$root/bench/lib.sh"
bench_driver secret_content secret_content_bench quorvel "$build"
"$DRIVER" "${1:-$root/src}"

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
jobs="${JOBS:-3}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"$jobs" quorvel >/dev/null

driver="$build/json_bench"
c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$driver" "$root/bench/json.cpp" \
  -Wl,--start-group "$build"/libq_*.a -Wl,--end-group -lfmt -lcrypto -lssl -lre2 -lyaml-cpp \
  -ldl -pthread
"$driver"

#!/usr/bin/env bash
# Run body budgets: encoding and cutting a context of 1,000 / 2,000 / 4,000 file entries
# (2,000 entries are about 5 MB) down to the 921600-byte limit, all three stages.
#
#   bench/run_budget.sh
#
# Target: under 50 ms for 2,000 entries, and time growing linearly with the entries.
# BUILD_DIR overrides the Release build directory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-run-release}"
jobs="${JOBS:-3}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"$jobs" quorvel >/dev/null

driver="$build/run_budget"
c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$driver" "$root/bench/run_budget.cpp" \
  -Wl,--start-group "$build"/libq_*.a -Wl,--end-group -lfmt -lcrypto -lssl -lre2 -lyaml-cpp \
  -ldl -pthread
"$driver"

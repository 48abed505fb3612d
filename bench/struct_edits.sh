#!/usr/bin/env bash
# One JSON, YAML and TOML edit of a generated configuration file of 12,500, 25,000 and 50,000
# lines, each one object, mapping or table of that many keys (bench/struct_edits.cpp).
#
#   bench/struct_edits.sh [RUNS]   # the median of RUNS edits per cell (default 5)
#
# Target: the time linear in the size. BUILD_DIR overrides the Release build directory. The
# files are written on /dev/shm when it exists (WORK_ROOT overrides).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-lang-release}"
runs="${1:-5}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"${JOBS:-3}" q_cmd >/dev/null

driver="$build/struct_edits"
c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$driver" "$root/bench/struct_edits.cpp" \
  -Wl,--start-group "$build"/libq_*.a -Wl,--end-group -lfmt -lcrypto -lssl -lre2 -lyaml-cpp \
  -lpugixml -ldl -pthread

work_root="${WORK_ROOT:-/dev/shm}"
[[ -d "$work_root" ]] || work_root="${TMPDIR:-/tmp}"
work="$(mktemp -d "$work_root/quorvel-struct-edits.XXXXXX")"
trap 'rm -rf "$work"' EXIT
"$driver" "$work" "$runs"

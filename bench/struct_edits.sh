#!/usr/bin/env bash
# One JSON, YAML and TOML edit of a generated configuration file of 12,500, 25,000 and 50,000
# lines, each one object, mapping or table of that many keys (bench/struct_edits.cpp).
#
#   bench/struct_edits.sh [RUNS]   # the median of RUNS edits per cell (default 5)
#
# Target: the time linear in the size. BUILD_DIR overrides the Release build directory. The
# files are written on /dev/shm when it exists (WORK_ROOT overrides).
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_edit_driver struct_edits "${1:-5}"

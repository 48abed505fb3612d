#!/usr/bin/env bash
# One JSON, YAML and TOML edit of a generated configuration file of 12,500, 25,000 and 50,000
# lines, each one object, mapping or table of that many keys, and two YAML edits of a generated
# 40,000-line CustomResourceDefinition (bench/struct_edits.cpp).
#
#   bench/struct_edits.sh [RUNS]   # the median of RUNS edits per cell (default 5)
#
# Target: the time linear in the size; a YAML edit of the CRD within 0.5 s (the file is parsed
# once, and its result once more to check it). BUILD_DIR overrides the Release build directory.
# The files are written on /dev/shm when it exists (WORK_ROOT overrides).
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_edit_driver struct_edits "${1:-5}"

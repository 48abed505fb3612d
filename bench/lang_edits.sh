#!/usr/bin/env bash
# One declaration upsert per language family into a generated source file of 12,500, 25,000
# and 50,000 lines (the whole verb: read, locate, replace, write and the write summary).
#
#   bench/lang_edits.sh [RUNS]     # the median of RUNS upserts per cell (default 5)
#
# Target: each upsert under 50 ms at 50,000 lines, and the time linear in the size.
# BUILD_DIR overrides the Release build directory. The files are written on /dev/shm when it
# exists (WORK_ROOT overrides), so the disk's flush time does not drown the figures.
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_edit_driver lang_edits "${1:-5}"

#!/usr/bin/env bash
# One declaration upsert per language family into a generated source file of 12,500, 25,000
# and 50,000 lines (the whole verb: read, locate, replace, write and the write summary).
#
#   bench/lang_edits.sh [RUNS]     # the median of RUNS upserts per cell (default 5)
#
# The last column is the check before writing alone (incremental re-parse of the result from
# the original's tree, and the search for a second declaration of the name) at 50,000 lines.
# Targets: the check under 50 ms and a whole upsert (parse, locate, edit, check, write) under 1 s
# at 50,000 lines, the time linear in the size. A language with a grammar now pays one full
# parse of the file: median ms, 3 runs, Release, on a shared 8-core machine under load:
#
#   family                  before: edit / verb at 50,000 lines   after: edit / verb, check
#   js function             39.6 / 106.6                          322.4 / 318.9, 32.0
#   ts type                 18.9 /  71.8                          227.9 / 211.7, 30.3
#   java method              6.5 /  96.8                          182.6 / 198.8, 28.8
#   csharp class            17.7 /  52.1                          144.4 / 171.4,  1.3
#   rust impl               22.1 /  68.8                          113.2 / 110.8, 16.4
#   python method           40.2 /  56.5                          185.9 / 181.1, 16.0
#   ruby method             10.8 /  35.2                          172.9 / 165.4,  8.8
#   lua function            15.0 /  66.9                          114.7 / 124.9, 24.0
#   perl sub (no grammar)    1.6 /  31.3                            1.1 /   3.4
# BUILD_DIR overrides the Release build directory. The files are written on /dev/shm when it
# exists (WORK_ROOT overrides), so the disk's flush time does not drown the figures.
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_edit_driver lang_edits "${1:-5}"

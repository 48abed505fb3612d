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
#
# The import and the statement upserts, once found by line rules and now by the tree (median
# ms of 3 runs at 50,000 lines, same machine, under a varying load of about +-30%; before: the
# py assignment and lua table were appended, as the rules missed them):
#
#   family                  before: edit / verb, check            after: edit / verb, check
#   js import               316.5 / 314.6, 200.2                  323.1 / 335.4, 191.9
#   js const                118.4 / 127.5,  21.4                  129.2 / 146.8,  12.9
#   js export default        84.0 /  87.4,  17.1                  124.2 / 133.1,  13.4
#   python assignment       242.6 / 252.0, 148.3                  266.2 / 269.2,  88.1
#   lua table               172.1 / 163.4,  97.4                  122.9 / 116.3,  36.2
#   rust impl               156.6 / 156.0,  19.2                  163.5 / 164.2,  10.2
#
# The import's check re-parses nearly the whole file: the rewrite also reduces the generated
# file's final blank line to one line feed, so the changed range runs from the top to the end.
#
# BUILD_DIR overrides the Release build directory. The files are written on /dev/shm when it
# exists (WORK_ROOT overrides), so the disk's flush time does not drown the figures.
set -euo pipefail

cd "$(dirname "$0")/.."
source bench/lib.sh
bench_edit_driver lang_edits "${1:-5}"

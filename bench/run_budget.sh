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

source "$root/bench/lib.sh"
bench_driver run_budget run_budget quorvel "$build"
"$DRIVER"

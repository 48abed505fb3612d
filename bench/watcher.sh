#!/usr/bin/env bash
# The repository watcher on a generated repository of 20,000 files in nested folders (mixed
# sizes, most matching the include patterns) against a local service that answers at once:
# (a) the first full scan and upload, (b) one unchanged rescan, (c) the watcher's CPU time over
# 60 s idle with the 5 s debounce.
#   bench/watcher.sh                 # FILES=2000 IDLE=10 for a quick run
# Targets: (b) under 60 ms, (c) under 1% of one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-watcher-bench}"
files="${FILES:-20000}"
idle="${IDLE:-60}"

source "$root/bench/lib.sh"
bench_driver watcher watcher_bench q_watcher "$build"

bench_scratch
work="$WORK"
export HOME="$work/home"
repo="$work/repo"
mkdir -p "$HOME" "$repo"

python3 - "$repo" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
exts = [".go", ".py", ".md", ".ts", ".yaml", ".go", ".js", ".txt"]  # 1 in 8 does not match
for i in range(count):
    d = os.path.join(root, "m%02d" % (i % 20), "p%02d" % (i // 20 % 10), "q%d" % (i % 7))
    os.makedirs(d, exist_ok=True)
    size = rnd.choice([200, 2000, 8000, 30000])
    with open(os.path.join(d, "f%05d%s" % (i, exts[i % len(exts)])), "wb") as f:
        f.write(os.urandom(size // 2).hex().encode())
PY
echo "tree: $files files, $(du -sh "$repo" | cut -f1)"

bench_service '{"results":[]}'

"$DRIVER" "$repo" "$API" "$idle"

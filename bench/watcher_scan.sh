#!/usr/bin/env bash
# The watcher's first scan, each in a process of its own against a local service that answers
# at once:
# (a) a git repository of 2,000 source files, then the same with a git-ignored .venv of 50,000
#     files, then with a git-ignored build folder of 50,000 files that is no virtualenv: CPU time
#     (git's included) and peak memory;
# (b) a repository of 10,000 files of 50 kB (500 MB): peak memory;
# (c) 20,000 files and the ignored .venv: the CPU time of 60 s idle with the 5 s debounce.
# (d) with REPO=<a work tree> (a real monorepo), instead of (a) to (c): its first scan and
#     RESCANS (default 10) full rescans of the unchanged tree: CPU per rescan and peak memory;
#     then IDLE seconds (default 60) of the loop's rescans of it, which look where file events
#     were: CPU per rescan and resident memory.
#   bench/watcher_scan.sh                  # IGNORED=5000 IDLE=10 for a quick run
#   REPO=/tmp/monorepo bench/watcher_scan.sh
# Targets: (a) within 1.2x of the repository without the ignored folder, (b) peak RSS <= 64 MB,
# (c) within 1.2x of bench/watcher.sh's idle figure, (d) under 0.05 s of CPU per idle rescan and
# resident memory after the first scan no more than `quorvel sync`'s peak on the same tree
# (REPO=... bench/sync.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-watcher-bench}"
ignored="${IGNORED:-50000}"
idle="${IDLE:-60}"

source "$root/bench/lib.sh"
bench_driver watcher_scan watcher_scan_bench q_watcher "$build"

bench_scratch
work="$WORK"
export HOME="$work/home"
mkdir -p "$HOME"

# tree ROOT COUNT SIZE: COUNT source files of SIZE bytes in nested folders.
tree() {
  python3 - "$@" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
exts = [".go", ".py", ".md", ".ts", ".yaml"]
line = b"x = 'some text of a source file that is not binary'\n"
body = (line * (size // len(line) + 1))[:size]
for i in range(count):
    d = os.path.join(root, "m%02d" % (i % 20), "p%02d" % (i // 20 % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d%s" % (i, exts[i % len(exts)])), "wb") as f:
        f.write(body)
PY
}

# The stand-in service: accepts every upload at once.
bench_service '{"results":[]}' '{"watch_settings":null}'

# scan REPO [IDLE [RESCANS]]: a fresh watcher state each time, so every run is a first scan.
scan() {
  rm -rf "$HOME/.quorvel"
  "$DRIVER" "$1" "$API" "${2:-0}" "${3:-0}"
}

if [ -n "${REPO:-}" ]; then
  echo "(d) $(git -C "$REPO" ls-files | wc -l) tracked files in $REPO:"
  scan "$(realpath "$REPO")" "$idle" "${RESCANS:-10}"
  exit 0
fi

repo="$work/repo"
mkdir -p "$repo"
git -C "$repo" init -q .
printf '.venv/\nbuild-cache/\n' >"$repo/.gitignore"
tree "$repo/src" 2000 2000
echo "(a) 2,000 source files:"
scan "$repo"
tree "$repo/.venv/lib/python3.11/site-packages" "$ignored" 2000
echo 'home = /usr/bin' >"$repo/.venv/pyvenv.cfg"
echo "(a) the same with a git-ignored .venv of $ignored files:"
scan "$repo"
mv "$repo/.venv" "$repo/build-cache"
rm "$repo/build-cache/pyvenv.cfg"
echo "(a) the same with a git-ignored build-cache of $ignored files (no virtualenv):"
scan "$repo"
mv "$repo/build-cache" "$repo/.venv"
echo 'home = /usr/bin' >"$repo/.venv/pyvenv.cfg"

big="$work/big"
tree "$big" 10000 51200
echo "(b) 10,000 files of 50 kB ($(du -sh "$big" | cut -f1)):"
scan "$big"
rm -rf "$big"

tree "$repo/src" 20000 2000
echo "(c) 20,000 source files and the ignored .venv, idle:"
scan "$repo" "$idle"

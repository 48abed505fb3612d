#!/usr/bin/env bash
# `quorvel sync` on a large generated repository against a local service that answers at once,
# next to plain hashing of the same tree (find | xargs sha256sum), measured in the same run:
# (a) a first sync, (b) an unchanged second sync, each as a ratio of the hashing time and CPU
# time (user + system, git's included), with peak resident memory.
#   bench/sync.sh                      # builds build-bench/ (Release) and measures it
#   BIN=build/quorvel bench/sync.sh    # a binary built already
#   FILES=2000 bench/sync.sh           # a smaller tree (default 20000 files, about 400 MB)
#   REPO=/tmp/monorepo bench/sync.sh   # a real work tree instead (hashed: git ls-files | sha256sum)
#   SHAPE=small bench/sync.sh          # 27,000 tracked and committed files of 1-4 KB in package
#                                      # folders (a JavaScript monorepo's shape), hashed as REPO
#   SHAPE=deep bench/sync.sh           # the same files in 220 packages of nested src/, test/ and
#                                      # test/fixtures/<case>/ folders: 18,262 folders
#   RUNS=3 bench/sync.sh               # each sync measured 3 times (the CPU figures vary with load)
#   OPENS=1 bench/sync.sh              # with strace: folders opened by an unchanged sync, and by git
#   READS=1 bench/sync.sh              # with strace: files read by a first sync, per file sent
# Targets by CPU: (a) within 1.5x, (b) within 1.1x of the hashing.
set -euo pipefail
cd "$(dirname "$0")/.."
SHAPE="${SHAPE:-mixed}"
if [ "$SHAPE" = mixed ]; then FILES="${FILES:-20000}"; else FILES="${FILES:-27000}"; fi
RUNS="${RUNS:-1}"
source bench/lib.sh
bench_binary
bench_scratch
export HOME="$WORK/home"
unset QUORVEL_API_URL QUORVEL_API_KEY
if [ -n "${REPO:-}" ]; then
  REPO="$(realpath "$REPO")"
  mkdir -p "$HOME/.quorvel"
else
  REPO="$WORK/repo"
  mkdir -p "$HOME/.quorvel" "$REPO"
  echo "generating $FILES files in $REPO ..."
python3 - "$REPO" "$FILES" "$SHAPE" <<'PY'
import os, random, sys
root, count, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
small = shape != "mixed"
rnd = random.Random(7)
words = [("w%04d" % i).encode() for i in range(5000)]
exts = [".ts", ".tsx", ".js", ".json", ".md"] if small else [".go", ".py", ".md", ".ts", ".json"]
# A package of the deep shape: 123 files in 83 folders (src/ with 10 module folders of 4 files,
# test/ with 13 tests, and 69 fixture cases of one file each).
deep = (["src"] + ["src/m%d" % (k // 4) for k in range(40)] + ["test"] * 13 +
        ["test/fixtures/c%02d" % k for k in range(69)])
for i in range(count):
    if shape == "deep":
        d = os.path.join(root, "packages", "p%03d" % (i // len(deep)), deep[i % len(deep)])
        size = rnd.randint(1000, 4000)
    elif small:  # package folders of small sources, all of them uploadable
        d = os.path.join(root, "packages", "p%03d" % (i % 150), "src", "d%d" % (i // 150 % 12))
        size = rnd.randint(1000, 4000)
    else:
        d = os.path.join(root, "m%02d" % (i % 20), "p%02d" % (i // 20 % 10), "q%d" % (i % 7))
        size = rnd.randint(4000, 36000)
        if i % 500 == 0:
            size = 600000  # above the upload limit
    os.makedirs(d, exist_ok=True)
    data = b" ".join(rnd.choice(words) for _ in range(size // 6 + 1))[:size]
    if not small and i % 250 == 1:
        data = b"\x00" + data  # binary
    with open(os.path.join(d, "f%05d%s" % (i, exts[i % len(exts)])), "wb") as f:
        f.write(data)
PY
  if [ "$SHAPE" != mixed ]; then # tracked and committed
    git -C "$REPO" init -q . && git -C "$REPO" add -A &&
      git -C "$REPO" -c user.name=bench -c user.email=bench@example.invalid commit -qm tree
  fi
fi
du -sh --exclude=.git "$REPO" | awk '{print "tree size: " $1}'

# The stand-in service: accepts every upload at once.
bench_service '{"results":[]}' '{"watch_settings":null}'

# Key and workspace scope, as init leaves them.
printf 'bench-key\n' >"$HOME/.quorvel/api_key"
ID="$(printf '%s' "$REPO" | sha256sum | cut -c1-32)"
mkdir -p "$HOME/.quorvel/workspaces/$ID"
cat >"$HOME/.quorvel/workspaces/$ID/scope.yaml" <<YAML
root_dir: $REPO
project_uuid: 11111111-1111-4111-8111-111111111111
namespace_uuid: 22222222-2222-4222-8222-222222222222
repository_uuid: 33333333-3333-4333-8333-333333333333
YAML

measure() { # label, command...: prints "label seconds peak-kB cpu-seconds"
  local label="$1"
  shift
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || {
    cat "$WORK/out"
    exit 1
  }
  read -r secs kb user sys <"$WORK/time"
  echo "$label $secs $kb $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')"
}

cd "$REPO"
if git rev-parse --git-dir >/dev/null 2>&1; then
  # A tracked link to a folder, or a file the checkout lacks, is no reason to stop.
  hash_cmd() { git ls-files -z | xargs -0 sha256sum >/dev/null 2>&1 || true; }
else
  hash_cmd() { find . -type f -print0 | xargs -0 sha256sum >/dev/null; }
fi
export -f hash_cmd
bash -c hash_cmd # warm the page cache
CHECKPOINT="$HOME/.quorvel/workspaces/$ID/sync_checkpoint.json"
for run in $(seq "$RUNS"); do
  [ "$RUNS" = 1 ] || echo "run $run of $RUNS (load average $(cut -d' ' -f1 /proc/loadavg))"
  rm -f "$CHECKPOINT" "$HOME/.quorvel/workspaces/$ID/watcher_checkpoint.json"
  read -r _ base_s base_kb base_cpu < <(measure hash bash -c hash_cmd)
  read -r _ first_s first_kb first_cpu < <(measure first "$BIN" sync --api-url "$API")
  grep -E "complete|Found" "$WORK/out" | sed 's/^/  first:  /'
  read -r _ second_s second_kb second_cpu < <(measure second "$BIN" sync --api-url "$API")
  grep -E "complete|Skipping" "$WORK/out" | sed 's/^/  second: /'

  awk -v b="$base_s" -v f="$first_s" -v s="$second_s" -v fk="$first_kb" -v sk="$second_kb" \
    -v bc="$base_cpu" -v fc="$first_cpu" -v sc="$second_cpu" 'BEGIN {
    printf "hashing baseline: %.2f s (cpu %.2f s)\n", b, bc
    printf "(a) first sync:     %.2f s = %.2fx baseline, cpu %.2f s = %.2fx (target <= 1.5x), peak %.1f MB\n", f, f / b, fc, fc / bc, fk / 1024
    printf "(b) unchanged sync: %.2f s = %.2fx baseline, cpu %.2f s = %.2fx (target <= 1.1x), peak %.1f MB\n", s, s / b, sc, sc / bc, sk / 1024
  }'
done

if [ -n "${OPENS:-}" ] && command -v strace >/dev/null; then
  # Folders opened by one more unchanged sync: by the program itself, and by the git it runs.
  strace -f -qq -e trace=openat,open,execve -o "$WORK/trace" "$BIN" sync --api-url "$API" >/dev/null 2>&1
  awk '
    / execve\(/ { split($0, a, "\""); prog[$1] = a[2] }
    /O_DIRECTORY/ && !/= -1/ { n[$1]++ }
    END {
      for (pid in n) { who = prog[pid] ~ /git$/ ? "git" : "quorvel"; total[who] += n[pid] }
      printf "folders: %d; opened by quorvel %d, by git %d\n", folders, total["quorvel"], total["git"]
    }' folders="$(find . -type d -not -path './.git' -not -path './.git/*' | wc -l)" "$WORK/trace"
fi

if [ -n "${READS:-}" ] && command -v strace >/dev/null; then
  # Files opened to be read by one more first sync (the upload rule opens them non-blocking,
  # links not followed), per file it sent: 1 when each is read once.
  rm -f "$CHECKPOINT" "$HOME/.quorvel/workspaces/$ID/watcher_checkpoint.json"
  strace -f -qq -e trace=openat,open,execve -o "$WORK/trace" "$BIN" sync --api-url "$API" \
    >"$WORK/out" 2>&1
  sent="$(sed -n 's/.* complete — \([0-9]*\) file(s) sent.*/\1/p' "$WORK/out")"
  awk -v sent="${sent:-0}" '
    / execve\(/ { split($0, a, "\""); prog[$1] = a[2] }
    /O_NONBLOCK/ && /O_NOFOLLOW/ && !/O_DIRECTORY/ && !/= -1/ { n[$1]++ }
    END {
      for (pid in n) if (prog[pid] !~ /git$/) reads += n[pid]
      printf "first sync: %d file reads for %d files sent, %.2f per file\n", reads, sent, sent ? reads / sent : 0
    }' "$WORK/trace"
fi

#!/usr/bin/env bash
# A shell action writing 300 MB (SIZE overrides) against the same pipeline writing to
# /dev/null in the same run, and the program's peak resident memory. The same pipeline read
# through `cat` is printed beside them: the cost of any reader at the other end of a pipe.
#
#   bench/shell_output.sh [RUNS]     # the median of RUNS of each (default 3)
#
# Target: the action's wall time within 1.5x of the pipeline's; the resident memory does not
# grow with the output. BUILD_DIR overrides the Release build directory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-shell-release}"
runs="${1:-3}"
size="${SIZE:-300M}"

source "$root/bench/lib.sh"
bench_driver shell_output shell_output q_cmd "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work" # `bash -l` reads no developer profile

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
base=()
piped=()
action=()
rss=()
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  head -c "$size" /dev/zero | tr '\0' a >/dev/null
  base+=("$(echo "$(date +%s.%N) - $start" | bc)")
  start=$(date +%s.%N)
  head -c "$size" /dev/zero | tr '\0' a | cat >/dev/null
  piped+=("$(echo "$(date +%s.%N) - $start" | bc)")
  line="$("$DRIVER" "$work" "$size")"
  action+=("$(sed 's/.*action_seconds=\([^ ]*\).*/\1/' <<<"$line")")
  rss+=("$(sed 's/.*peak_rss_kb=\([^ ]*\).*/\1/' <<<"$line")")
done
b=$(printf '%s\n' "${base[@]}" | median)
p=$(printf '%s\n' "${piped[@]}" | median)
a=$(printf '%s\n' "${action[@]}" | median)
r=$(printf '%s\n' "${rss[@]}" | median)
printf 'pipeline to /dev/null: %.3f s\nthrough cat:           %.3f s (%.2fx)\n' "$b" "$p" \
  "$(echo "$p / $b" | bc -l)"
printf 'shell action:          %.3f s (%.2fx)\npeak RSS:              %d kB\n' "$a" \
  "$(echo "$a / $b" | bc -l)" "$r"

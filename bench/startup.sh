#!/usr/bin/env bash
# Start-up of `quorvel version` and `quorvel --help` next to /bin/true, in one run: wall time
# (hyperfine) and page faults (perf stat, else /usr/bin/time). Every coding agent's MCP session
# and every hook starts the program, so this is on their path.
#   bench/startup.sh                    # builds build-bench/ (Release) and measures it
#   BUILD_DIR=build bench/startup.sh    # an existing Release build directory
#   BIN=build/quorvel bench/startup.sh  # a binary built already
#   bench/startup.sh OTHER_BINARY...    # also measures other binaries, side by side
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${RUNS:-500}"
source bench/lib.sh
bench_binary -DQUORVEL_STATIC=ON
BINS=("$BIN")
for b in "$@"; do BINS+=("$(realpath "$b")"); done

# A clean home, so nothing the user saved changes the work done.
HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT
unset QUORVEL_API_URL

names=("/bin/true")
cmds=("/bin/true")
for i in "${!BINS[@]}"; do
  label="quorvel"
  if ((i > 0)); then label="quorvel#$i"; fi
  names+=("$label version" "$label --help")
  cmds+=("${BINS[$i]} version" "${BINS[$i]} --help")
done
for i in "${!BINS[@]}"; do
  printf 'quorvel%s = %s (%s bytes)\n' "$( ((i > 0)) && echo "#$i")" "${BINS[$i]}" \
    "$(stat -c %s "${BINS[$i]}")"
done

args=()
for i in "${!cmds[@]}"; do args+=(--command-name "${names[$i]}" "${cmds[$i]}"); done
csv="$HOME/times.csv"
hyperfine --shell=none --warmup 50 --runs "$RUNS" --style basic --export-csv "$csv" "${args[@]}" \
  >/dev/null

# Minor and major page faults of one run (they do not vary between runs).
page_faults() {
  local out
  if out=$(perf stat -x, -e page-faults -- "$@" 2>&1 >/dev/null) &&
    grep -q ',page-faults' <<<"$out"; then
    grep ',page-faults' <<<"$out" | cut -d, -f1
  elif [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%R %F' -o "$HOME/faults" "$@" >/dev/null 2>&1 || true
    awk '{print $1 + $2}' "$HOME/faults"
  else
    echo "n/a"
  fi
}

printf '\n%-22s %10s %10s %12s %12s\n' command "median ms" "mean ms" "above true" "page faults"
true_median=""
i=0
while IFS=, read -r _ mean _ median _; do
  read -ra cmd <<<"${cmds[$i]}"
  if [ -z "$true_median" ]; then true_median=$median; fi
  awk -v n="${names[$i]}" -v med="$median" -v mean="$mean" -v t="$true_median" \
    -v pf="$(page_faults "${cmd[@]}")" \
    'BEGIN { printf "%-22s %10.2f %10.2f %12.2f %12s\n", n, med * 1000, mean * 1000, (med - t) * 1000, pf }'
  i=$((i + 1))
done < <(tail -n +2 "$csv")

#!/usr/bin/env bash
# A direct prompt with one approved action (`echo hi`) in a repository holding a large data
# file of random bytes, against a local service that answers at once: the program's peak
# resident memory and the time from the service's answer (the one proposing the action) to the
# program's exit, the median of RUNS runs. The copy, the snapshots before and after the action
# and the promotion's snapshot must not hold the file in memory, nor read it more than needed.
#   bench/stream_prompt.sh                      # builds build-bench/ (Release) and measures it
#   BIN=build/quorvel bench/stream_prompt.sh    # a binary built already
#   SIZE_MB=512 RUNS=1 bench/stream_prompt.sh   # a smaller file (default 2048 MiB), fewer runs
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MB="${SIZE_MB:-2048}"
RUNS="${RUNS:-3}"
source bench/lib.sh
bench_binary
bench_scratch
export HOME="$WORK/home"
export TMPDIR="$WORK/tmp"
REPO="$WORK/repo"
mkdir -p "$HOME" "$TMPDIR" "$REPO"

# The repository and its copy each hold the file, with some room to spare.
need_kb=$((SIZE_MB * 1024 * 5 / 2))
free_kb="$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')"
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "not enough free space in $WORK: $((need_kb / 1024)) MiB needed, $((free_kb / 1024)) MiB free" >&2
  exit 1
fi
echo "writing a ${SIZE_MB} MiB data file in $REPO ..."
head -c "$((SIZE_MB << 20))" /dev/urandom >"$REPO/data.bin" # real data: no holes to skip
printf 'notes\n' >"$REPO/notes.txt"
git -C "$REPO" init -q
git -C "$REPO" -c user.name=b -c user.email=b@example.com add notes.txt
git -C "$REPO" -c user.name=b -c user.email=b@example.com commit -qm notes

# The stand-in service: the first run proposes `echo hi`, the one after it answers in text; the
# sending time of the proposal is recorded.
PORT_FILE="$WORK/port"
SENT="$WORK/sent"
python3 - "$PORT_FILE" "$SENT" <<'PY' &
import http.server, json, socketserver, sys, time
runs = [0]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        run = self.path.startswith("/v1/skills/execute")
        first = False
        if run:
            runs[0] += 1
            first = runs[0] % 2 == 1
            answer = {"generated_text": "Looking.", "response_id": "r%d" % runs[0],
                      "proposed_actions": [{"type": "shell", "command": "echo hi",
                                            "description": "say hi"}]} if first else \
                     {"generated_text": "Done.", "response_id": "r%d" % runs[0]}
            body = json.dumps(answer).encode()
        else:
            body = b'{"intent":"explain"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if first:
            with open(sys.argv[2], "w") as f:
                f.write("%.6f" % time.time())
    do_GET = do_POST
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
SERVER_PID=$!
for _ in $(seq 50); do [ -s "$PORT_FILE" ] && break; sleep 0.1; done
export QUORVEL_API_URL="http://127.0.0.1:$(cat "$PORT_FILE")" QUORVEL_API_KEY=bench-key

cd "$REPO"
times=()
peaks=()
for _ in $(seq "$RUNS"); do
  cat data.bin >/dev/null # the page cache warm, as after the user's own work
  # The peak resident memory of the program, from the rusage of the finished child.
  read -r peak end < <(python3 - "$BIN" "$WORK/out" <<'PY'
import resource, subprocess, sys, time
with open(sys.argv[2], "w") as out:
    subprocess.run([sys.argv[1], "say hi in the shell"], input=b"y\n", stdout=out, stderr=out)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024, "%.6f" % time.time())
PY
)
  grep -q "Done." "$WORK/out" && grep -qx "hi" "$WORK/out" || { cat "$WORK/out"; exit 1; }
  peaks+=("$peak")
  times+=("$(awk -v e="$end" -v s="$(cat "$SENT")" 'BEGIN { printf "%.3f", e - s }')")
done
if ls "$TMPDIR" | grep -q .; then
  echo "the sandbox was left in $TMPDIR" >&2
  exit 1
fi
printf '%s\n' "${peaks[@]}" | sort -n | awk -v n="$RUNS" '
  { p[NR] = $1 } END { printf "peak resident memory: max %d MiB (min %d MiB, %d runs)\n", p[n], p[1], n }'
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$RUNS" '
  { t[NR] = $1 } END { printf "answer to exit: median %.3f s (min %.3f, max %.3f, %d runs)\n", t[int((n + 1) / 2)], t[1], t[n], n }'

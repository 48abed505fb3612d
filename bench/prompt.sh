#!/usr/bin/env bash
# A direct prompt whose answer is text only, on a large generated working folder, against a
# local service that answers at once: the time from the answer leaving the service to the
# program's exit (the median of RUNS runs). Nothing there should cost time in proportion to
# the folder.
#   bench/prompt.sh                      # builds build-bench/ (Release) and measures it
#   BIN=build/quorvel bench/prompt.sh    # a binary built already
#   FILES=2000 RUNS=3 bench/prompt.sh    # a smaller folder (default 20000 files), fewer runs
set -euo pipefail
cd "$(dirname "$0")/.."
FILES="${FILES:-20000}"
RUNS="${RUNS:-5}"
source bench/lib.sh
bench_binary
bench_scratch
export HOME="$WORK/home"
export TMPDIR="$WORK/tmp"
REPO="$WORK/repo"
mkdir -p "$HOME" "$TMPDIR" "$REPO"

echo "generating $FILES files in $REPO ..."
python3 - "$REPO" "$FILES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "pkg%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write(("line of file %d\n" % i) * 200)
PY
du -sh "$REPO" | awk '{print "folder size: " $1}'

# The stand-in service: a text-only answer to the run, whose sending time it records.
PORT_FILE="$WORK/port"
SENT="$WORK/sent"
python3 - "$PORT_FILE" "$SENT" <<'PY' &
import http.server, json, socketserver, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        run = self.path.startswith("/v1/skills/execute")
        body = json.dumps({"generated_text": "Just an answer.", "response_id": "r1"}).encode() \
            if run else b'{"intent":"explain"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if run:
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
cat -- */* >/dev/null # warm the page cache
times=()
for _ in $(seq "$RUNS"); do
  "$BIN" "explain this folder" </dev/null >"$WORK/out" 2>&1
  end="$(date +%s.%N)"
  times+=("$(awk -v e="$end" -v s="$(cat "$SENT")" 'BEGIN { printf "%.3f", e - s }')")
done
grep -q "Just an answer." "$WORK/out" || { cat "$WORK/out"; exit 1; }
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$RUNS" '
  { t[NR] = $1 } END { printf "answer to exit: median %.3f s (min %.3f, max %.3f, %d runs)\n", t[int((n + 1) / 2)], t[1], t[n], n }'

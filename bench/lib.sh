# Shared by the benchmark scripts (sourced).

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# BIN, made absolute: the binary named by BIN, else a Release build in BUILD_DIR (default
# build-bench/) with the extra CMake options given.
bench_binary() {
  if [ -z "${BIN:-}" ]; then
    local dir="${BUILD_DIR:-build-bench}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" --target quorvel -- -j"${JOBS:-3}" >/dev/null
    BIN="$dir/quorvel"
  fi
  BIN="$(realpath "$BIN")"
}

# WORK: a scratch folder removed on exit, together with the process SERVER_PID names once a
# script has started its local service.
bench_scratch() {
  WORK="$(mktemp -d)"
  SERVER_PID=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}

# Waits up to 5 s for FILE to hold something (the port a stand-in service writes).
bench_wait_for() {
  for _ in $(seq 50); do [ -s "$1" ] && break; sleep 0.1; done
}

# The stand-in service on a free loopback port, after bench_scratch: it reads every POST and
# answers it at once with the JSON POST_BODY (default {}), and a GET with GET_BODY when one is
# given. Sets SERVER_PID and API.
bench_service() {
  local post="${1:-}" get="${2:-}"
  [ -n "$post" ] || post='{}'
  python3 - "$WORK/port" "$post" "$get" <<'PY' &
import http.server, socketserver, sys
port_file, post, get = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out at once, with no delayed-ACK wait
    def log_message(self, *a): pass
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.answer(post)
if get:
    H.do_GET = lambda self: self.answer(get)
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
s = S(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_address[1]))
s.serve_forever()
PY
  SERVER_PID=$!
  bench_wait_for "$WORK/port"
  API="http://127.0.0.1:$(cat "$WORK/port")"
}

# Builds bench/SOURCE.cpp into BUILD/NAME, linked against the Release libraries of BUILD
# (built up to the ninja target TARGET), and sets DRIVER to it.
bench_driver() {
  local source="$1" name="$2" target="$3" build="$4" root="$bench_root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j"${JOBS:-3}" "$target" >/dev/null
  DRIVER="$build/$name"
  # The grammar archive is built once per machine beside the grammar sources (the newest).
  local grammars="$build/libquorvel_grammars.a"
  [ -e "$grammars" ] || grammars="$(ls -t "${QUORVEL_GRAMMARS:-$HOME/.cache/quorvel-grammars}"/lib-*/libquorvel_grammars.a 2>/dev/null | head -1)"
  c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$DRIVER" "$root/bench/$source.cpp" \
    -Wl,--start-group "$build"/libq_*.a "$grammars" -Wl,--end-group \
    -l:libtree-sitter.a -lfmt -lre2 -lyaml-cpp \
    -lpugixml -ldl -pthread
}

# For a driver that generates its own tree: builds bench/SOURCE.cpp as DRIVER (see
# bench_driver, up to TARGET) in BUILD_DIR (default build-run-release/), and sets TREE (default
# TMPDIR/DEFAULT_TREE) and generates it with `DRIVER generate` unless TREE/MARKER is there.
bench_generated_tree() {
  local source="$1" target="$2" default_tree="$3" marker="${4:-}"
  bench_driver "$source" "$source" "$target" "${BUILD_DIR:-$bench_root/build-run-release}"
  TREE="${TREE:-${TMPDIR:-/tmp}/$default_tree}"
  if [[ ! -d "$TREE/$marker" ]]; then
    "$DRIVER" generate "$TREE"
  fi
}

# Builds bench/NAME.cpp against the Release libraries of BUILD_DIR (default
# build-lang-release/) and runs it with a scratch folder on /dev/shm when it exists (WORK_ROOT
# overrides), so the disk's flush time does not drown the figures, and RUNS.
bench_edit_driver() {
  local name="$1" runs="$2" work_root work
  bench_driver "$name" "$name" q_cmd "${BUILD_DIR:-$bench_root/build-lang-release}"
  work_root="${WORK_ROOT:-/dev/shm}"
  [[ -d "$work_root" ]] || work_root="${TMPDIR:-/tmp}"
  work="$(mktemp -d "$work_root/quorvel-$name.XXXXXX")"
  local status=0
  "$DRIVER" "$work" "$runs" || status=$?
  rm -rf "$work"
  return $status
}

# Shared by the benchmark scripts (sourced, from the repository root).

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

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

# Builds bench/NAME.cpp against the Release libraries of BUILD_DIR (default
# build-lang-release/) and runs it with a scratch folder on /dev/shm when it exists (WORK_ROOT
# overrides), so the disk's flush time does not drown the figures, and RUNS.
bench_edit_driver() {
  local name="$1" runs="$2" root build driver work_root work
  root="$(pwd)"
  build="${BUILD_DIR:-$root/build-lang-release}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j"${JOBS:-3}" q_cmd >/dev/null
  driver="$build/$name"
  c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$driver" "$root/bench/$name.cpp" \
    -Wl,--start-group "$build"/libq_*.a -Wl,--end-group -lfmt -lcrypto -lssl -lre2 -lyaml-cpp \
    -lpugixml -ldl -pthread
  work_root="${WORK_ROOT:-/dev/shm}"
  [[ -d "$work_root" ]] || work_root="${TMPDIR:-/tmp}"
  work="$(mktemp -d "$work_root/quorvel-$name.XXXXXX")"
  local status=0
  "$driver" "$work" "$runs" || status=$?
  rm -rf "$work"
  return $status
}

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

# Builds bench/SOURCE.cpp into BUILD/NAME, linked against the Release libraries of BUILD
# (built up to the ninja target TARGET), and sets DRIVER to it.
bench_driver() {
  local source="$1" name="$2" target="$3" build="$4" root="$bench_root"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j"${JOBS:-3}" "$target" >/dev/null
  DRIVER="$build/$name"
  c++ -std=c++23 -O2 -I"$root/src" -I"$build/generated" -o "$DRIVER" "$root/bench/$source.cpp" \
    -Wl,--start-group "$build"/libq_*.a "$build"/libquorvel_grammars.a -Wl,--end-group \
    -l:libtree-sitter.a -lfmt -lcrypto -lssl -lre2 -lyaml-cpp \
    -lpugixml -ldl -pthread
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

#!/usr/bin/env bash
# The whole check: formatting, a Debug build with AddressSanitizer + UBSan and -Werror and its
# suite, and the shared libraries of a release build of the binary.
#   BUILD_DIR=build-x scripts/test.sh [CMAKE OPTIONS]   # own build folders: build-x, build-x-rel
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
BUILD_DIR="${BUILD_DIR:-build-test}"
RELEASE_DIR="${RELEASE_DIR:-$BUILD_DIR-rel}"

# Reported now, failed at the end, so a formatting slip does not hide the suite's results.
format_ok=true
scripts/check_format.sh || format_ok=false

# Both trees are unity builds (QUORVEL_UNITY): built clean here, batches of sources cost far
# less than one compiler run per file. GCC collects its garbage only past 1 GB of heap: about 5%
# less compile time here, for at most that much memory per compiler.
BUILD_OPTS=(-DQUORVEL_UNITY=ON
  -DCMAKE_CXX_FLAGS="--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576")

start=$(date +%s)
# -g1 (line tables only): sanitizer reports keep file and line, and the suite builds and links
# much faster than with full debug information.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 "${BUILD_OPTS[@]}" "$@"
cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
  -DQUORVEL_STATIC=ON "${BUILD_OPTS[@]}" >/dev/null
# The release build runs beside the sanitizer build and the suite, at the lowest priority: it
# takes the cores only when they would idle (the end of a build, the suite's waits for the
# programs it runs), so the suite's cases keep the cores they had. Its log is shown only on
# failure: GCC 12 warns falsely about libstdc++ at -O3.
# It runs in a process group of its own (job control), ended with the script; in this session,
# since the scheduler weighs sessions against each other before their processes' priorities.
rm -f "$RELEASE_DIR/build.status"
set -m
(
  rc=0
  nice -n 19 cmake --build "$RELEASE_DIR" --target quorvel -j "$(nproc)" \
    >"$RELEASE_DIR/build.log" 2>&1 || rc=$?
  echo "$rc $(date +%s)" >"$RELEASE_DIR/build.status"
) &
release_pid=$!
set +m
trap 'kill -- -"$release_pid" 2>/dev/null || true' EXIT
cmake --build "$BUILD_DIR"
end=$(date +%s)
echo "build took $((end - start))s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# Every process a test starts carries this mark; one still running after the suite was left
# behind by a test (a server never stopped, a child never reaped).
mark="$$-$(date +%s%N)"
tests_ok=true
# Twice as many shards as cores: most cases spend their time waiting for the programs they run.
QUORVEL_TEST_RUN="$mark" ctest --test-dir "$BUILD_DIR" --output-on-failure \
  -j "${CTEST_PARALLEL_LEVEL:-$((2 * $(nproc)))}" || tests_ok=false
leftovers() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    if tr '\0' '\n' 2>/dev/null <"$f" | grep -qx "QUORVEL_TEST_RUN=$mark"; then echo "$pid"; fi
  done
}
left=$(leftovers)
for _ in 1 2 3 4 5 6 7 8 9 10; do # a process may still be on its way out
  [ -z "$left" ] && break
  sleep 0.2
  left=$(leftovers)
done
if [ -n "$left" ]; then
  echo "processes started by the tests are still running (now ended):" >&2
  # shellcheck disable=SC2086
  ps -o pid=,args= -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')" >&2 || true
  # shellcheck disable=SC2086
  kill -9 $left 2>/dev/null || true
  tests_ok=false
fi
wait "$release_pid" || true
read -r release_rc release_end <"$RELEASE_DIR/build.status"
if [ "$release_rc" != 0 ]; then
  cat "$RELEASE_DIR/build.log"
  echo "release build failed" >&2
  exit 1
fi
echo "release build ended $((release_end - start))s after the builds started"
scripts/check_release_libs.sh "$RELEASE_DIR/quorvel"
if ! $format_ok; then
  echo "format check failed (see the files named above)" >&2
  exit 1
fi
$tests_ok

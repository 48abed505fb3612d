#!/usr/bin/env bash
# Start-up time of `quorvel version` and `quorvel --help` next to /bin/true, on a Release
# build. Every coding agent's MCP session starts the program, so this is on their path.
#   bench/startup.sh                 # builds build-bench/ (Release) and runs hyperfine
#   BUILD_DIR=build bench/startup.sh # an existing Release build directory
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target quorvel -- -j"${JOBS:-3}"
BIN="$PWD/$BUILD_DIR/quorvel"

# A clean home, so nothing the user saved changes the work done.
HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT
unset QUORVEL_API_URL

hyperfine --shell=none --warmup 50 --runs "${RUNS:-500}" \
  --command-name "/bin/true" "/bin/true" \
  --command-name "quorvel version" "$BIN version" \
  --command-name "quorvel --help" "$BIN --help"

#!/usr/bin/env bash
# Builds a Release build/quorvel: statically linked but for the C runtime, speaking to the
# service's production address unless told otherwise
# (e.g. scripts/build.sh -DQUORVEL_BUILD_API_URL=https://api.staging.example).
# From a git checkout the binary names its commit and the commit's date (SOURCE_DATE_EPOCH
# when set), so two builds of one commit are the same; -D options given here win.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
stamp=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
  else
    date=$(git log -1 --format=%cI)
  fi
  stamp=(-DQUORVEL_COMMIT="$(git describe --always --dirty)" -DQUORVEL_BUILD_DATE="$date")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
  -DQUORVEL_STATIC=ON -DQUORVEL_BUILD_API_URL=https://api.quorvel.example "${stamp[@]}" "$@"
cmake --build build --target quorvel
scripts/check_release_libs.sh build/quorvel
echo "built build/quorvel"

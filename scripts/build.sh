#!/usr/bin/env bash
# Builds a Release build/quorvel: statically linked but for the C runtime, speaking to the
# service's production address unless told otherwise
# (e.g. scripts/build.sh -DQUORVEL_BUILD_API_URL=https://api.staging.example).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
  -DQUORVEL_STATIC=ON -DQUORVEL_BUILD_API_URL=https://api.quorvel.example "$@"
cmake --build build --target quorvel
scripts/check_release_libs.sh build/quorvel
echo "built build/quorvel"

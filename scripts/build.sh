#!/usr/bin/env bash
# Builds a Release build/quorvel.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF "$@"
cmake --build build --target quorvel
echo "built build/quorvel"

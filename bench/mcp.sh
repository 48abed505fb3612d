#!/usr/bin/env bash
# MCP server throughput and footprint: sequential `ping` and `tools/list` round trips over
# stdio and over HTTP (one keep-alive connection, reopened only when the server closes it),
# 64 keep-alive HTTP clients doing `tools/list` (also with 64 slow sockets beside them, and
# against a minimal Node.js server answering the same body, when node is installed), the
# server's CPU time per request, the resident memory of an idle server, and a `quorvel_graph`
# tool call over stdio against a local stand-in of the service that answers at once. Builds
# quorvel in Release first.
#
#   bench/mcp.sh [PING_COUNT] [LIST_COUNT]
#
# Targets: >= 10000 stdio pings/s, tools/list median < 1 ms, idle RSS < 15 MB, quorvel_graph
# median < 1 ms above the stand-in's own time; with 64 HTTP clients at least the Node.js
# server's requests/s and p99 < 20 ms.
# BUILD_DIR overrides the Release build directory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-mcpserver-release}"
jobs="${JOBS:-3}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF >/dev/null
ninja -C "$build" -j"$jobs" quorvel >/dev/null

driver="$build/mcp_driver"
if [[ ! -x "$driver" || "$root/bench/mcp_driver.cpp" -nt "$driver" ]]; then
  c++ -std=c++20 -O2 -pthread -o "$driver" "$root/bench/mcp_driver.cpp"
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.quorvel"
printf 'bench-key\n' >"$home/.quorvel/api_key"
chmod 600 "$home/.quorvel/api_key"

# Nothing answers on this address: the server reaches the service only from tools.
env -i PATH="$PATH" HOME="$home" QUORVEL_API_URL="http://127.0.0.1:9" \
  "$driver" "$build/quorvel" "${1:-20000}" "${2:-2000}" \
  "$(command -v node >/dev/null && echo "$root/bench/mcp_node_server.js")"

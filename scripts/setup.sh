#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
PKGS=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libtomlplusplus-dev libre2-dev libssl-dev libcli11-dev libfmt-dev libpugixml-dev
  libgtest-dev libgmock-dev golang-go hyperfine
)
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# Node.js runs the MCP interoperability test; the machine image ships it with npm.
if ! command -v node >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -qq nodejs npm >/dev/null || true
fi
# The pinned MCP SDK for the interoperability tests, installed once into a cache folder.
NODE_CACHE="${QUORVEL_NODE_MODULES:-$HOME/.cache/quorvel-test-node}"
if command -v npm >/dev/null 2>&1 && [ ! -d "$NODE_CACHE/node_modules/@modelcontextprotocol/sdk" ]; then
  mkdir -p "$NODE_CACHE"
  cp tests/mcp/interop/package.json tests/mcp/interop/package-lock.json "$NODE_CACHE/"
  npm ci --prefix "$NODE_CACHE" --no-audit --no-fund >/dev/null 2>&1 ||
    echo "setup: could not install the MCP SDK; the interoperability tests will skip"
fi

# The pinned coding agents whose own MCP listings check the entries that `mcp install` writes.
tests/cliapp/agent_interop/install.sh

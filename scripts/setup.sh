#!/usr/bin/env bash
# Installs what is missing, nothing else.
#   scripts/setup.sh          the Debian packages the build needs (scripts/build.sh) and
#                             bubblewrap, which the program runs
#   scripts/setup.sh --test   also what the tests, the format check and the benchmarks need
#                             (scripts/test.sh, .ci/run): GoogleTest, the fake service's HTTP
#                             library, clang-format, gofmt, tmux, hyperfine, python3 and its
#                             venv module, Node.js and npm, the pinned MCP SDK and the pinned
#                             coding agents (npm, into ~/.cache)
# On CI (CI=true) a tool of the tests that cannot be installed fails the run instead of letting
# its tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=false
if [ "${1:-}" = --test ]; then with_tests=true; fi

PKGS=(
  build-essential cmake ninja-build pkg-config git lld
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev
  libfmt-dev libpugixml-dev libboost-dev libtomlplusplus-dev
)
# The code edit verbs' syntax trees: the tree-sitter runtime (its static archive is linked) and
# npm to fetch the grammars below.
PKGS+=(libtree-sitter-dev)
# Run by the program itself: bubblewrap keeps the commands of a task sandbox from writing the
# working folder (without it they run unconfined; `quorvel doctor` says so).
PKGS+=(bubblewrap)
if $with_tests; then
  PKGS+=(libgtest-dev libgmock-dev libcpp-httplib-dev clang-format golang-go tmux hyperfine python3
    python3-venv)
fi
missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm run the MCP interoperability tests; the machine image may ship them outside
# Debian's packages, and then Debian's would conflict.
if $with_tests && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The grammars of the code edit verbs, by exact version: npm's registry is where they are
# published with their generated parser sources. They are unpacked outside the source tree,
# once (scripts/npm_unpack.sh); CMake compiles them (QUORVEL_GRAMMARS names the folder).
GRAMMARS=(
  tree-sitter-python@0.23.6 tree-sitter-javascript@0.23.1 tree-sitter-typescript@0.23.2
  tree-sitter-java@0.23.5 tree-sitter-kotlin@0.3.8 tree-sitter-c-sharp@0.23.1
  tree-sitter-rust@0.23.3 tree-sitter-ruby@0.23.1 tree-sitter-php@0.23.12
  tree-sitter-swift@0.7.1 tree-sitter-scala@0.24.0 tree-sitter-lua@2.1.3
)
GRAMMAR_DIR="${QUORVEL_GRAMMARS:-$HOME/.cache/quorvel-grammars}"
for g in "${GRAMMARS[@]}"; do
  dest="$GRAMMAR_DIR/${g%@*}-${g##*@}"
  [ -f "$dest/package.json" ] && continue
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing npm to fetch the grammars"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq npm >/dev/null
  fi
  scripts/npm_unpack.sh "$g" "$dest"
done

$with_tests || exit 0

# The pinned MCP SDK of the interoperability tests, installed into a cache folder once per
# version of the lock file.
NODE_CACHE="${QUORVEL_NODE_MODULES:-$HOME/.cache/quorvel-test-node}"
LOCK=tests/mcp/interop/package-lock.json
if [ ! -d "$NODE_CACHE/node_modules/@modelcontextprotocol/sdk" ] ||
  ! cmp -s "$LOCK" "$NODE_CACHE/package-lock.json"; then
  mkdir -p "$NODE_CACHE"
  cp tests/mcp/interop/package.json "$LOCK" "$NODE_CACHE/"
  if ! log=$(npm ci --prefix "$NODE_CACHE" --no-audit --no-fund 2>&1); then
    echo "$log" | tail -20 >&2
    rm -f "$NODE_CACHE/package-lock.json" # try again next time
    if [ "${CI:-}" = true ]; then
      echo "setup: could not install the pinned MCP SDK; the interoperability tests cannot run" >&2
      exit 1
    fi
    echo "setup: could not install the MCP SDK; the interoperability tests will skip" >&2
  fi
fi

# The pinned coding agents whose own MCP listings check the entries that `mcp install` writes.
tests/cliapp/agents/agent_interop/install.sh

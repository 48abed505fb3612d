#!/usr/bin/env bash
# Installs the pinned coding agents of the agent interoperability tests into a cache folder,
# once per version of the lock file. With CI=true a failed install fails the run.
set -euo pipefail
cd "$(dirname "$0")"
CACHE="${QUORVEL_AGENT_MODULES:-$HOME/.cache/quorvel-test-agents}"
if [ -x "$CACHE/node_modules/.bin/claude" ] && cmp -s package-lock.json "$CACHE/installed-lock.json"; then
  exit 0
fi
mkdir -p "$CACHE"
cp package.json package-lock.json "$CACHE/"
# Install scripts stay off (native add-ons of dependencies would be compiled); only the two
# agents' own scripts run, which link their pinned platform executables into place. `npm ci`
# refuses the lock file because one agent lists platform packages without versions; install
# keeps to it.
if log=$(npm install --prefix "$CACHE" --no-audit --no-fund --ignore-scripts 2>&1 &&
  (cd "$CACHE/node_modules/@anthropic-ai/claude-code" && node install.cjs) 2>&1 &&
  (cd "$CACHE/node_modules/opencode-ai" && node postinstall.mjs) 2>&1); then
  cp package-lock.json "$CACHE/installed-lock.json"
else
  echo "$log" | tail -20 >&2
  if [ "${CI:-}" = true ]; then
    echo "setup: could not install the pinned coding agents; their interop tests cannot run" >&2
    exit 1
  fi
  echo "setup: could not install the pinned coding agents; their interop tests will skip" >&2
fi

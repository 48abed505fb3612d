#!/usr/bin/env bash
# Unpacks an npm package of an exact version into a folder, once:
#   scripts/npm_unpack.sh PACKAGE@VERSION FOLDER
# `npm pack` only downloads the tarball (never `npm install`: the packages' install scripts
# build Node bindings or fetch binaries); their prebuilt bindings and WebAssembly builds are
# dropped. The folder appears whole or not at all.
set -euo pipefail
spec=$1 dest=$2
[ -f "$dest/package.json" ] && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$dest.part"' EXIT
(cd "$tmp" && npm pack --silent "$spec" >/dev/null)
mkdir -p "$dest.part"
tar -xzf "$tmp"/*.tgz -C "$dest.part" --strip-components=1
rm -rf "$dest.part"/{prebuilds,bindings} "$dest.part"/*.wasm
rm -rf "$dest" && mv "$dest.part" "$dest"

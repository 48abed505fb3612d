#!/usr/bin/env bash
# Fails when the release binary needs a shared library other than the C runtime (libc, libm)
# and the dynamic loader, or is no longer position-independent. Every agent session and hook
# starts the program, and each library loaded at start costs time; libcurl is opened on first
# use and does not show here.
#   scripts/check_release_libs.sh build/quorvel
set -euo pipefail
bin="$1"
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
extra=$(grep -Ev '^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' <<<"$needed" || true)
if [ -n "$extra" ]; then
  echo "$bin loads shared libraries at start beyond the C runtime:" $extra >&2
  echo "link them statically (quorvel_third_party in CMakeLists.txt) or open them on first use" >&2
  exit 1
fi
if ! readelf -h "$bin" | grep -q 'Type:.*DYN'; then
  echo "$bin is not a position-independent executable" >&2
  exit 1
fi
echo "release binary: PIE, loads only" $needed

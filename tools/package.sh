#!/usr/bin/env bash
# Builds the release package for players, dist/kivo-vesk-<version>-win32.zip: builds what it
# holds in the win32 preset (configuring it the first time; a build that is current costs a
# second), then zips it (tools/package.py says what goes in and why).
#   package.sh [-j N]     build jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
[[ "${1:-}" == -j ]] && jobs=${2:?"-j needs a number"}
if [[ ! -f build/win32/build.ninja ]]; then
  cmake --preset win32 > /dev/null
fi
cmake --build --preset win32 -j "$jobs" --target kivo_vesk Tessel Parvin Zodran > /dev/null
/usr/bin/python3 tools/package.py --bin build/win32/bin --out dist

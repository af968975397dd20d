#!/usr/bin/env bash
# Builds the release package for players, dist/kivo-vesk-<version>-win32.zip: builds what it
# holds in the win32 preset (configuring it the first time; a build that is current costs a
# second), then zips it (tools/package.py says what goes in and why).
#   package.sh [-j N]     build jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
case "${1:-}" in
  "") ;;
  -j) jobs=${2:?"-j needs a number"} ;;
  -j*) jobs=${1#-j} ;;
  *) sed -n '2,5p' "$0" >&2; exit 2 ;;
esac
mkdir -p build
log=build/package-build.log
if ! { [[ -f build/win32/build.ninja ]] || cmake --preset win32; } > "$log" 2>&1 \
  || ! cmake --build --preset win32 -j "$jobs" --target kivo_vesk Tessel Parvin Zodran >> "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "package: building the win32 preset failed (all of it in $log)" >&2
  exit 1
fi
/usr/bin/python3 tools/package.py --bin build/win32/bin --out dist

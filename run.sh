#!/usr/bin/env bash
# The main job: installs what is missing, builds the 32-bit build and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
./tools/install-deps.sh
./tools/fetch-quickjs.sh
[[ -f build/i386/build.ninja ]] || cmake --preset i386 > /dev/null
cmake --build --preset i386 > /dev/null
qemu-i386 build/i386/bin/quickjs-smoke

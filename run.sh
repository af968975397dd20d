#!/usr/bin/env bash
# The main job: installs what is missing, builds the 32-bit build, and runs the example scripts
# in the standalone host for its default run (about 10 seconds), showing the runtime's log as it
# is written.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
./tools/install-deps.sh
./tools/fetch-deps.sh
[[ -f build/i386/build.ninja ]] || cmake --preset i386 > /dev/null
cmake --build --preset i386 > /dev/null

work="$root/build/run-examples"
rm -rf "$work"
mkdir -p "$work"
cp -R examples/KIVO "$work/KIVO"
# The companion plug-ins, as a user installs them.
mkdir -p "$work/KIVO/KIVO_PLUGINS"
cp build/i386/bin/{Tessel,Parvin,Zodran}.kivo "$work/KIVO/KIVO_PLUGINS/"
cd "$work"
# The event's data is JSON.
qemu-i386 "$root/build/i386/bin/kivo-host" --event '60:greeting:{"who":"modder"}'

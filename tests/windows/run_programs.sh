#!/bin/bash
# Runs inside the Wine VM, in a copy of the job folder: every Windows test program in bin/,
# one after another in the same VM (one Wine start-up for all). For each program it writes
# results/NAME.out and prints "program NAME exit RC".
mkdir -p results
cd bin
# One Wine session for all programs: with no Windows process left running, every program's start
# would set the session up anew and its end tear it down.
wineserver -p
sleep infinity | wine cmd > /dev/null 2>&1 &
for exe in quickjs-smoke.exe load-runtime.exe *-tests.exe; do
  [ -e "$exe" ] || continue
  name=${exe%.exe}
  timeout 300 wine "$exe" > "../results/$name.out" 2>&1
  echo "program $name exit $?"
done
wineserver -k

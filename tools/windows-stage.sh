#!/usr/bin/env bash
# The Windows stage: runs the win32 build for real, under Wine inside an emulated 32-bit x86
# machine (the shared winevm tool). The VM image is built once per machine, outside the
# repository, and reused. All programs run in one VM start.
#
#   windows-stage.sh [--image-only]
# Prints each program's output and a line "windows: N passed, N failed"; exits 1 on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
shared=${KIVO_SHARED:-$root/../shared}
winevm="$shared/tools/winevm"
export WINEVM_DIR=${WINEVM_DIR:-/var/cache/kivo-winevm}

if [[ ! -e "$WINEVM_DIR/.prefix-done" || ! -e "$WINEVM_DIR/root.img" ]]; then
  echo "windows stage: building the VM image in $WINEVM_DIR (once per machine, several minutes)"
  mkdir -p "$WINEVM_DIR"
  "$winevm/build-rootfs.sh" > "$WINEVM_DIR/build.log" 2>&1 || {
    tail -n 30 "$WINEVM_DIR/build.log" >&2
    echo "windows stage: the VM image could not be built" >&2
    exit 1
  }
fi
[[ "${1:-}" == --image-only ]] && exit 0

job=$(mktemp -d)
trap 'rm -rf "$job"' EXIT
mkdir -p "$job/bin"
cp "$root"/build/win32/bin/*.exe "$root"/build/win32/bin/*.asi "$job/bin/"
cp "$root/tests/windows/run_programs.sh" "$job/run.sh"

set +e
"$winevm/run-in-wine.sh" -t 900 "$job" -- bash run.sh > "$job.stdout" 2> "$job.stderr"
vm_rc=$?
set -e
passed=0 failed=0
while read -r _ name _ rc; do
  if [[ "$rc" == 0 ]]; then
    passed=$((passed + 1))
    echo "windows: $name passed"
  else
    failed=$((failed + 1))
    echo "windows: $name FAILED (exit $rc)"
    sed 's/^/    /' "$job/results/$name.out" 2>/dev/null | tail -n 40
  fi
done < <(grep '^program ' "$job.stdout" || true)
grep -h 'smoke\|load-runtime' "$job"/results/*.out 2>/dev/null | sed 's/^/    /' || true
if [[ $vm_rc -ne 0 ]]; then
  echo "windows: the VM run failed (exit $vm_rc)"
  tail -n 20 "$job.stderr"
  failed=$((failed + 1))
fi
rm -f "$job.stdout" "$job.stderr"
echo "windows: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

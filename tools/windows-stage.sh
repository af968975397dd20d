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

# run_batch: one VM start for every program; results/ and the program lines come back.
run_batch() {
  rm -rf "$job/results"
  set +e
  "$winevm/run-in-wine.sh" -t 900 "$job" -- bash run.sh > "$job.stdout" 2> "$job.stderr"
  vm_rc=$?
  set -e
}
run_batch
# A VM that died under the programs (killed for memory, an emulator fault) is not a test result:
# the batch runs once more, and the first attempt's end is shown.
if [[ $vm_rc -eq 125 ]]; then
  echo "windows: the VM ended before the programs did; the batch runs once more. Its end:"
  tail -n 20 "$job.stderr" | sed 's/^/    /'
  run_batch
fi

passed=0 failed=0
while read -r _ name _ rc; do
  out="$job/results/$name.out"
  if [[ ! -f "$out" ]]; then
    # The program line came back but its output did not: the VM ended before the copy back.
    echo "windows: $name FAILED (exit $rc; its output did not come back from the VM)"
    failed=$((failed + 1))
    continue
  fi
  sed -i 's/\r$//' "$out"
  # A test program counts its tests; any other program counts as one.
  good=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$out" | tail -n 1)
  bad=$(sed -nE 's/^ ?([0-9]+) FAILED TESTS?$/\1/p' "$out" | tail -n 1)
  if [[ -n "$good" || -n "$bad" ]]; then
    passed=$((passed + ${good:-0}))
    failed=$((failed + ${bad:-0}))
    [[ "$rc" != 0 && -z "$bad" ]] && failed=$((failed + 1))
  elif [[ "$rc" == 0 ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  if [[ "$rc" == 0 ]]; then
    echo "windows: $name passed${good:+ ($good tests)}"
  else
    echo "windows: $name FAILED (exit $rc)"
    { grep -E -A4 'FAILED|Failure|error' "$out" || true; } | head -n 40 | sed 's/^/    /'
    tail -n 20 "$out" | sed 's/^/    /'
  fi
done < <(grep '^program ' "$job.stdout" || true)
{ grep -h 'smoke\|load-runtime' "$job"/results/*.out 2>/dev/null || true; } | sed 's/^/    /'
if [[ $vm_rc -ne 0 ]]; then
  echo "windows: the VM run failed (exit $vm_rc)"
  tail -n 20 "$job.stderr"
  failed=$((failed + 1))
fi
rm -f "$job.stdout" "$job.stderr"
echo "windows: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

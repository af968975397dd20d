#!/usr/bin/env bash
# Runs the libFuzzer targets of the x64-fuzz preset (build it first: cmake --preset x64-fuzz &&
# cmake --build --preset x64-fuzz).
#
#   tools/fuzz.sh [-t SECONDS | -n EXECUTIONS] [-j PARALLEL] [-b BUILD_DIR] [-o WORK_DIR] [TARGET...]
#
# Each target (default: all) runs for SECONDS (default 10) or EXECUTIONS, PARALLEL at a time
# (default 1), over its seeds in tests/fuzz/<target>/corpus; what it finds beyond them is kept in
# WORK_DIR/<target>/corpus (default BUILD_DIR/fuzz; the seeds in the tree are never written),
# its log beside it. Two runs at once need two work directories.
# Prints one line per target: executions, coverage (cov and ft of libFuzzer's final stats) and
# the crash file if it found one (its output is in the log). Exits 1 when any target crashed or
# did not run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=10
executions=
parallel=1
build="$root/build/x64-fuzz"
work_root=

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "t:n:j:b:o:h" option; do
  case $option in
    t) seconds=$OPTARG ;;
    n) executions=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build=$OPTARG ;;
    o) work_root=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
work_root=${work_root:-$build/fuzz}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for dir in "$root"/tests/fuzz/*/corpus; do
    name=$(basename "$(dirname "$dir")")
    targets+=("$name")
  done
fi
for target in "${targets[@]}"; do
  if [[ ! -x "$build/bin/fuzz-$target" ]]; then
    echo "fuzz.sh: $build/bin/fuzz-$target is missing (build the x64-fuzz preset)" >&2
    exit 1
  fi
done

# Reports where a sanitizer finds its symbolizer: Debian's clang-16 has none of its own.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for candidate in llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14; do
    if command -v "$candidate" > /dev/null; then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(command -v "$candidate")
      break
    fi
  done
fi

# run_one TARGET: fuzzes it and prints its line; returns 1 on a crash or when it did not run.
run_one() {
  local target=$1 work="$work_root/$1"
  local log="$work/fuzz.log"
  mkdir -p "$work/corpus" "$work/crashes"
  local limit=(-max_total_time="$seconds")
  [[ -n "$executions" ]] && limit=(-runs="$executions")
  # One input may take at most 10 s (a hang is a fault too); memory as on a 32-bit host.
  "$build/bin/fuzz-$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/crashes/" "$work/corpus" "$root/tests/fuzz/$target/corpus" \
    > "$log" 2>&1
  local rc=$?
  local runs cov ft crash
  runs=$(grep -aoE '^stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' | tail -n 1)
  cov=$(grep -aoE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  crash=$(grep -aoE 'Test unit written to .*' "$log" | tail -n 1 | sed 's/Test unit written to //')
  if [[ -z "$runs" ]]; then
    runs=$(grep -aoE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  fi
  cov=${cov:-cov: ? ft: ?}
  if [[ -n "$crash" || $rc -ne 0 ]]; then
    echo "fuzz $target: ${runs:-0} executions, ${cov}, CRASH ${crash:-(exit $rc, see $log)}"
    return 1
  fi
  echo "fuzz $target: ${runs:-0} executions, ${cov}, clean"
}

# At most PARALLEL targets at once: a slot is refilled as soon as any target ends.
running=0
status=0
for target in "${targets[@]}"; do
  if [[ $running -ge $parallel ]]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status

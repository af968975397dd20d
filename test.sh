#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test:
#   ctest in i386 (under qemu-i386) and x64 (ASan + UBSan), the concurrency tests in x64-tsan,
#   the win32 artifact check, the end-to-end suite, every fuzz target briefly (x64-fuzz), and the
#   win32 programs under Wine; builds the release package (tools/package.sh) on the way.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
jobs=$(nproc)
passed=0
failed=0
logs="$root/build/test-logs"

step() { printf '\n== %s\n' "$*"; }
fail_setup() { echo "test.sh: $*" >&2; echo "0 passed, 1 failed"; exit 1; }

step "dependencies"
./tools/install-deps.sh || fail_setup "installing the Debian packages failed"
./tools/fetch-deps.sh || fail_setup "fetching the npm dependencies failed"
mkdir -p "$logs"

# What each preset needs: everything, except where only part of it runs. x64-tsan runs the
# concurrency tests (the lifecycle soak among them) and the hostile scenarios; x64-release only
# has to show that the benchmarks build (they are run by hand). Building less there keeps a 2-core machine within its budget.
build_targets() {
  case $1 in
    x64-tsan) echo "--target quickjs-smoke config-tests fxt-tests watcher-tests runtime-tests runtime-js-tests runtime-ts-tests lifecycle-soak kivo-host kivo_vesk" ;;
    x64-release) echo "--target kivo-bench" ;;
    x64-fuzz) echo "--target kivo-fuzz" ;;
  esac
}

# build_preset PRESET [PREFIX...]: configures once, builds what the preset needs.
build_preset() {
  local preset=$1
  shift
  step "build $preset"
  if [[ ! -f "build/$preset/build.ninja" ]]; then
    cmake --preset "$preset" > "$logs/configure-$preset.log" 2>&1 \
      || { tail -n 30 "$logs/configure-$preset.log"; fail_setup "configuring $preset failed"; }
  fi
  # shellcheck disable=SC2046
  "$@" cmake --build --preset "$preset" -j "$jobs" $(build_targets "$preset") > "$logs/build-$preset.log" 2>&1 \
    || { grep -E -B2 -A8 'error|Error' "$logs/build-$preset.log" | head -n 60; fail_setup "building $preset failed"; }
  echo "built $preset"
}

build_preset win32
# The release package, from the win32 build just made: the Windows end-to-end run unpacks it.
step "release package"
if ./tools/package.sh -j "$jobs" > "$logs/package.log" 2>&1; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
cat "$logs/package.log"
# The Windows programs run in an emulated machine that keeps about one core busy and leaves the
# rest idle while its programs wait for frames: it starts as soon as the win32 build is there
# and runs beside the other builds and tests, which yield the processor to it (nice), so that
# its time-sensitive rows run as they would alone. Its own process group, so that a set-up
# failure below ends it too.
step "windows (Wine in an emulated 32-bit machine), started beside the other stages"
rm -f "$logs/windows.rc" "$logs/pytest-windows.rc"
set -m
(
  ./tools/windows-stage.sh > "$logs/windows.log" 2>&1
  echo $? > "$logs/windows.rc"
  # The same end-to-end scenarios on the Windows build, batched into one VM run.
  KIVO_WINDOWS=1 KIVO_BUILD="$root/build/win32" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    --basetemp="$root/build/windows-e2e" tests/e2e \
    > "$logs/pytest-windows.log" 2>&1
  echo $? > "$logs/pytest-windows.rc"
) &
windows_job=$!
set +m
trap 'kill -- -"$windows_job" 2> /dev/null' EXIT

for preset in i386 x64 x64-tsan x64-release; do
  build_preset "$preset" nice -n 10
done

# ctest_counts PRESET: runs ctest and adds its counts.
run_ctest() {
  local preset=$1 log="$logs/ctest-$1.log"
  step "ctest $preset"
  # the unit tests type-check generated typings with the fetched compiler
  KIVO_TSC="$root/.deps/tsc/bin/tsc" ctest --preset "$preset" -j "$jobs" > "$log" 2>&1
  local rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$line" ]]; then
    tail -n 30 "$log"
    echo "ctest $preset ran no test"
    failed=$((failed + 1))
    return
  fi
  local bad total
  bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [[ $rc -ne 0 && $bad -eq 0 ]] && failed=$((failed + 1))
  [[ $bad -ne 0 || $rc -ne 0 ]] && sed -n '/The following tests FAILED/,$p' "$log"
  echo "$preset: $line"
}
run_ctest i386
run_ctest x64
run_ctest x64-tsan

step "win32 artifacts"
if ./tools/check-win32-artifacts build/win32/bin > "$logs/win32-artifacts.log" 2>&1; then
  passed=$((passed + 1)); echo "win32 artifact check passed"
else
  failed=$((failed + 1)); cat "$logs/win32-artifacts.log"
fi

# The example plug-in built on its own for Windows, its import library made from sdk.h (the
# i386 and x64 ctest runs cover the Linux build).
if ctest --test-dir build/win32 -R PluginExample > "$logs/win32-plugin-example.log" 2>&1; then
  passed=$((passed + 1)); echo "win32 example plug-in built on its own"
else
  failed=$((failed + 1)); cat "$logs/win32-plugin-example.log"
fi

# count_pytest LABEL RC: adds the counts of an end-to-end log.
count_pytest() {
  local label=$1 rc=$2 log="$logs/pytest-$1.log"
  step "end-to-end, $label (pytest)"
  tail -n 15 "$log"
  if [[ $rc -eq 5 ]]; then
    echo "end-to-end: no scenarios"
    return
  fi
  local summary p f
  summary=$(tail -n 1 "$log")
  p=$(grep -oE '[0-9]+ passed' <<<"$summary" | cut -d' ' -f1)
  f=$(grep -oE '[0-9]+ (failed|errors?)' <<<"$summary" | awk '{n += $1} END {if (NR) print n}')
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  [[ $rc -ne 0 && -z "$f" ]] && failed=$((failed + 1))
}

# run_pytest LABEL TARGET ENV...: end-to-end scenarios (a folder or file of tests/e2e) against
# one build.
run_pytest() {
  local label=$1 target=$2
  shift 2
  env "$@" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$target" > "$logs/pytest-$label.log" 2>&1
  count_pytest "$label" $?
}
run_pytest i386 tests/e2e KIVO_BUILD="$root/build/i386"
# Hostile input also under the sanitizers: memory errors on x64, races on x64-tsan.
run_pytest hostile-x64 tests/e2e/test_hostile.py KIVO_BUILD="$root/build/x64"
run_pytest hostile-x64-tsan tests/e2e/test_hostile.py KIVO_BUILD="$root/build/x64-tsan"

# Every parser under libFuzzer for a few seconds each (x64-fuzz: clang with ASan and UBSan), a
# target that finishes clean counting as one passed, one that crashed as one failed. The long
# runs are tools/fuzz.sh's by hand.
build_preset x64-fuzz nice -n 10
step "fuzz (libFuzzer, a few seconds per target)"
fuzz_log="$logs/fuzz.log"
./tools/fuzz.sh -t 4 -j "$jobs" > "$fuzz_log" 2>&1
fuzz_rc=$?
cat "$fuzz_log"
fuzz_clean=$(grep -cE '^fuzz [^:]+: .*, clean$' "$fuzz_log")
fuzz_crashed=$(grep -cE '^fuzz [^:]+: .*, CRASH ' "$fuzz_log")
passed=$((passed + fuzz_clean))
failed=$((failed + fuzz_crashed))
[[ $fuzz_rc -ne 0 && $fuzz_crashed -eq 0 ]] && failed=$((failed + 1))
for target in $(sed -nE 's/^fuzz ([^:]+): .*, CRASH .*/\1/p' "$fuzz_log"); do
  echo "--- fuzz $target"
  grep -aE -A30 'ERROR|property broken|runtime error' "build/x64-fuzz/fuzz/$target/fuzz.log" | head -n 40
done

wait "$windows_job"
trap - EXIT
step "windows (Wine in an emulated 32-bit machine)"
cat "$logs/windows.log"
line=$(grep -E '^windows: [0-9]+ passed, [0-9]+ failed' "$logs/windows.log" | tail -n 1)
if [[ -n "$line" ]]; then
  passed=$((passed + $(sed -E 's/windows: ([0-9]+) passed.*/\1/' <<<"$line")))
  failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
fi
windows_rc=$(cat "$logs/windows.rc" 2> /dev/null || echo "none")
if [[ "$windows_rc" != 0 && -z "$line" ]]; then
  echo "windows: the stage ended (exit $windows_rc) without its counts"
  failed=$((failed + 1))
fi
count_pytest windows "$(cat "$logs/pytest-windows.rc" 2> /dev/null || echo 1)"

echo
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

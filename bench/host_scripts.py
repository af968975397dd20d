#!/usr/bin/env python3
"""What each script costs in kivo-host with the gta3 fixture's definitions (merged with the shared
library's, as on gta3; kivo-host drives a custom host that takes them under its own name).

Runs kivo-host over a KIVO folder with N scripts and without any, and reports the medians of
  - resident memory per script: (peak RSS with N scripts that log once and wait - peak RSS
    with none) / N;
  - processor time per script start: (user + system time of N scripts that log once and end -
    that of none) / N.
The memory figure is the resident size a fresh process grows by, allocator and thread stacks
included; kivo-bench's BM_MemoryPerScript counts only the heap.

    bench/host_scripts.py BUILD_DIR [--scripts N] [--runs R] [--source JS]
e.g. taskset -c 6,7 bench/host_scripts.py build/x64-release
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile

FIXTURES = pathlib.Path(os.environ.get("KIVO_SHARED", pathlib.Path(__file__).resolve().parents[2] / "shared")) / "fixtures" / "definitions"
WAITING = "log('ready');\nwait(100000000);\n"
ENDING = "log('ready');\n"


def lay_out(root: pathlib.Path, count: int, source: str) -> None:
    config = root / "KIVO" / ".config"
    config.mkdir(parents=True)
    (config / "manifest.json").write_text('{"host": "bench", "compound": true}')
    shutil.copyfile(FIXTURES / "gta3.json", config / "bench.json")
    shutil.copyfile(FIXTURES / "gta3.enums.mts", config / "bench.enums.mts")
    for name in ("unknown_x86.json", "unknown_x86.enums.mts"):
        shutil.copyfile(FIXTURES / name, config / name)
    for i in range(count):
        (root / "KIVO" / f"s{i:03}.js").write_text(source)


def measure(build: pathlib.Path, count: int, source: str, frames: int, extra: list[str]) -> tuple[int, float]:
    """Peak RSS in KiB and user + system seconds of one run."""
    with tempfile.TemporaryDirectory(prefix="kivo-host-bench-") as work:
        root = pathlib.Path(work)
        lay_out(root, count, source)
        done = subprocess.run(
            ["/usr/bin/time", "-f", "%M %U %S", str(build / "bin" / "kivo-host"),
             "--runtime", str(build / "bin" / "kivo_vesk.asi"), "--no-echo", "--frames", str(frames), *extra],
            cwd=root, capture_output=True, text=True, timeout=300, check=True)
        log = (root / "kivo_vesk.log").read_text(errors="replace")
        if log.count("ready") != count:
            raise SystemExit(f"{log.count('ready')} of {count} scripts ran:\n{log[-2000:]}")
        rss, user, system = done.stderr.strip().splitlines()[-1].split()
        return int(rss), float(user) + float(system)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--scripts", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--source", help="the waiting scripts' code (default: log once and wait)")
    args = parser.parse_args()
    build = args.build.resolve()
    waiting = args.source or WAITING

    memory, start = [], []
    for _ in range(args.runs):
        # frames go by until every script has loaded; the scripts run at the first after that
        with_scripts = measure(build, args.scripts, waiting, 100, ["--sleep-ms", "10"])
        without = measure(build, 0, waiting, 100, ["--sleep-ms", "10"])
        memory.append((with_scripts[0] - without[0]) / args.scripts)
        ended = measure(build, args.scripts, ENDING, 1000, ["--sleep-ms", "1", "--until-no-scripts"])
        none = measure(build, 0, ENDING, 1000, ["--sleep-ms", "1", "--until-no-scripts"])
        start.append((ended[1] - none[1]) / args.scripts * 1000)
    print(f"resident memory per script: {statistics.median(memory):.0f} KiB "
          f"(runs: {', '.join(f'{m:.0f}' for m in memory)})")
    print(f"processor time per script start: {statistics.median(start):.2f} ms "
          f"(runs: {', '.join(f'{s:.2f}' for s in start)})")


if __name__ == "__main__":
    main()

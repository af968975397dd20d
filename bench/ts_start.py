#!/usr/bin/env python3
"""What starting TypeScript scripts costs in kivo-host, next to the same scripts in plain JavaScript.

N scripts of 300 lines each (classes, enums, interfaces, generics), once as TypeScript and once
as the JavaScript the compiler makes of them. Reported per script start,
as (median user + system time of the runs - that of runs without scripts) / N, the kinds
interleaved over many runs (a run's set-up alone varies by some 10 ms), the scripts logging once
and ending:
  - ts cold:    first start, no disk cache: the compiler is loaded and every file transpiled;
  - ts disk:    the next start of the game, files unchanged: the output comes from the disk cache;
  - js:         the JavaScript scripts;
and for a second load inside one process (a reload: new game or loaded save), the extra cost of a
run that reloads all scripts over one that does not, the scripts logging once and waiting:
  - ts memory:  the output comes from the in-memory cache;
  - js reload:  the JavaScript scripts, for comparison.

    bench/ts_start.py BUILD_DIR [--scripts N] [--rounds R] [--cold-runs C]
e.g. taskset -c 6,7 bench/ts_start.py build/x64-release
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile

from host_scripts import lay_out

ENDING = "log('ready');\n"
WAITING = "log('ready');\nwait(100000000);\n"
UNTIL_DONE = ["--frames", "100000", "--sleep-ms", "1", "--until-no-scripts"]
# Frames for the reload runs: the first load is done by the reload frame, the second by the end.
RELOAD_FRAMES = ["--frames", "120", "--sleep-ms", "2"]
RELOAD_AT = ["--init-at", "60"]


def block_ts(i: int) -> str:
    return f"""interface Point{i} {{ x: number; y: number; label?: string }}
enum Mode{i} {{ Idle, Busy = 5, Done }}
type Pair{i}<T> = [T, T];
class Walker{i}<T extends Point{i}> {{
  private steps: number = 0;
  constructor(public readonly start: T, private readonly scale: number = 2) {{}}
  move(by: number): Point{i} {{
    this.steps += by;
    return {{ x: this.start.x + by * this.scale, y: this.start.y - by }};
  }}
  get mode(): Mode{i} {{ return this.steps > 3 ? Mode{i}.Busy : Mode{i}.Idle; }}
}}
function total{i}(points: readonly Point{i}[]): number {{
  return points.reduce((sum: number, p: Point{i}) => sum + p.x * p.y, 0);
}}
const pair{i}: Pair{i}<number> = [{i}, total{i}([new Walker{i}({{ x: {i}, y: 2 }}).move(1)])];
"""


def javascript_of(ts_root: pathlib.Path) -> str:
    """The compiler's own output for the scripts in `ts_root` (from its disk cache), without the
    loader's two constants at its head and without its source map: the same program as plain
    JavaScript, so that the comparison is of loading alone."""
    entry = next((ts_root / "KIVO" / ".config" / "ts-cache").glob("*.ts-out")).read_text()
    lines = entry.split("\n", 4)[4].splitlines(keepends=True)
    assert lines[0].startswith("const __dirname") and lines[1].startswith("const __filename"), lines[:2]
    assert lines[-1].startswith("//# sourceMappingURL="), lines[-1][:40]
    return "".join(lines[2:-1])


def script(block, footer: str, lines: int = 300) -> str:
    text, i = "", 0
    while text.count("\n") + footer.count("\n") + 16 <= lines:
        text += block(i)
        i += 1
    while text.count("\n") + footer.count("\n") < lines:
        text += f"const filler{text.count(chr(10))} = {i};\n"
    return text + footer


def run(root: pathlib.Path, build: pathlib.Path, expected: int | None, args: list[str]) -> float:
    """User + system seconds of one kivo-host run over `root` (from wait4: finer than time(1)'s
    hundredths, which are a whole millisecond per script here)."""
    process = subprocess.Popen(
        [str(build / "bin" / "kivo-host"), "--runtime", str(build / "bin" / "kivo_vesk.asi"), "--no-echo", *args],
        cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"kivo-host ended with {process.returncode} in {root}")
    log = (root / "kivo_vesk.log").read_text(errors="replace")
    if expected is not None and log.count("ready") != expected:
        raise SystemExit(f"{log.count('ready')} of {expected} scripts ran:\n{log[-3000:]}")
    return usage.ru_utime + usage.ru_stime


def folder(work: pathlib.Path, name: str, count: int, extension: str, source: str) -> pathlib.Path:
    root = work / name
    lay_out(root, 0, "")
    for i in range(count):
        (root / "KIVO" / f"s{i:03}.{extension}").write_text(source)
    return root


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--scripts", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=41, help="runs of each quick kind, interleaved")
    parser.add_argument("--cold-runs", type=int, default=5)
    args = parser.parse_args()
    build, n = args.build.resolve(), args.scripts
    times: dict[str, list[float]] = {}

    def timed(kind: str, root: pathlib.Path, expected: int | None, run_args: list[str]) -> None:
        times.setdefault(kind, []).append(run(root, build, expected, run_args) * 1000)

    with tempfile.TemporaryDirectory(prefix="kivo-ts-start-") as temp:
        work = pathlib.Path(temp)
        ts = folder(work, "ts", n, "ts", script(block_ts, ENDING))
        none = folder(work, "none", 0, "js", "")
        tsw = folder(work, "tsw", n, "ts", script(block_ts, WAITING))
        for _ in range(args.cold_runs):
            shutil.rmtree(ts / "KIVO" / ".config" / "ts-cache", ignore_errors=True)
            timed("cold", ts, n, UNTIL_DONE)
            timed("none", none, 0, UNTIL_DONE)
        # the disk cache of the waiting scripts, cold, so given time
        run(tsw, build, None, ["--frames", str(300 + 100 * n), "--sleep-ms", "5"])
        js = folder(work, "js", n, "js", javascript_of(ts))
        jsw = folder(work, "jsw", n, "js", javascript_of(tsw))
        # Interleaved, so that whatever else the machine does falls on every kind alike.
        for _ in range(args.rounds):
            timed("none", none, 0, UNTIL_DONE)
            timed("ts", ts, n, UNTIL_DONE)
            timed("js", js, n, UNTIL_DONE)
            timed("tsw once", tsw, n, RELOAD_FRAMES)
            timed("tsw twice", tsw, 2 * n, [*RELOAD_FRAMES, *RELOAD_AT])
            timed("jsw once", jsw, n, RELOAD_FRAMES)
            timed("jsw twice", jsw, 2 * n, [*RELOAD_FRAMES, *RELOAD_AT])

    med = {kind: statistics.median(values) for kind, values in times.items()}
    per_script = {
        "ts cold": (med["cold"] - med["none"]) / n,
        "ts disk": (med["ts"] - med["none"]) / n,
        "js": (med["js"] - med["none"]) / n,
        "ts memory": (med["tsw twice"] - med["tsw once"]) / n,
        "js reload": (med["jsw twice"] - med["jsw once"]) / n,
    }
    print(f"{n} scripts of {script(block_ts, ENDING).count(chr(10))} lines; medians of {args.rounds} runs "
          f"({args.cold_runs} cold); processor time per script start, ms:")
    for name, value in per_script.items():
        print(f"  {name:10} {value:8.2f}")
    print("whole runs (median and quartiles, ms): " + "; ".join(
        f"{kind} {med[kind]:.1f} [{statistics.quantiles(values, n=4)[0]:.1f}, {statistics.quantiles(values, n=4)[2]:.1f}]"
        for kind, values in times.items() if len(values) >= 2))
    print(f"ts disk / js: {per_script['ts disk'] / per_script['js']:.2f}; "
          f"ts memory / js reload: {per_script['ts memory'] / per_script['js reload']:.2f}")


if __name__ == "__main__":
    main()

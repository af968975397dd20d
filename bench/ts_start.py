#!/usr/bin/env python3
"""What starting TypeScript scripts costs in kivo-host, next to the same scripts in plain JavaScript.

N scripts of about 300 lines each (classes, enums, interfaces, generics), once as TypeScript and
once as the equivalent JavaScript, each logging once and then waiting. Reported per script start,
as the median over the runs of (user + system time of the run - that of a run without scripts) / N,
the scripts logging once and ending:
  - ts cold:    first start, no disk cache: the compiler is loaded and every file transpiled;
  - ts disk:    the next start of the game, files unchanged: the output comes from the disk cache;
  - js:         the JavaScript scripts;
and for a second load inside one process (a reload: new game or loaded save), the extra cost of a
run that reloads all scripts over one that does not, the scripts logging once and waiting:
  - ts memory:  the output comes from the in-memory cache;
  - js reload:  the JavaScript scripts, for comparison.

    bench/ts_start.py BUILD_DIR [--scripts N] [--runs R]
e.g. taskset -c 6,7 bench/ts_start.py build/x64-release
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile

from host_scripts import lay_out

ENDING = "log('ready');\n"
WAITING = "log('ready');\nwait(100000000);\n"
UNTIL_DONE = ["--frames", "5000", "--sleep-ms", "1", "--until-no-scripts"]
# Frames for the reload runs: the first load is done by the reload frame, the second by the end.
RELOAD_FRAMES = ["--frames", "400", "--sleep-ms", "5"]
RELOAD_AT = ["--init-at", "200"]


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


def block_js(i: int) -> str:
    return f"""// Point{i}: x, y and an optional label
const Mode{i} = Object.freeze({{ Idle: 0, Busy: 5, Done: 6, 0: "Idle", 5: "Busy", 6: "Done" }});
// Pair{i}: two values of one type
class Walker{i} {{
  steps = 0;
  constructor(start, scale = 2) {{ this.start = start; this.scale = scale; }}
  move(by) {{
    this.steps += by;
    return {{ x: this.start.x + by * this.scale, y: this.start.y - by }};
  }}
  get mode() {{ return this.steps > 3 ? Mode{i}.Busy : Mode{i}.Idle; }}
}}
function total{i}(points) {{
  return points.reduce((sum, p) => sum + p.x * p.y, 0);
}}
const pair{i} = [{i}, total{i}([new Walker{i}({{ x: {i}, y: 2 }}).move(1)])];
"""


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
        [str(build / "bin" / "kivo-host"), "--runtime", str(build / "bin" / "kivo_vesk.asi"), *args],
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
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    build, n = args.build.resolve(), args.scripts
    figures: dict[str, list[float]] = {k: [] for k in ("ts cold", "ts disk", "js", "ts memory", "js reload")}
    for _ in range(args.runs):
        with tempfile.TemporaryDirectory(prefix="kivo-ts-start-") as temp:
            work = pathlib.Path(temp)
            ts = folder(work, "ts", n, "ts", script(block_ts, ENDING))
            js = folder(work, "js", n, "js", script(block_js, ENDING))
            none = folder(work, "none", 0, "js", "")
            base = run(none, build, 0, UNTIL_DONE)
            cold = run(ts, build, n, UNTIL_DONE)
            disk = run(ts, build, n, UNTIL_DONE)
            plain = run(js, build, n, UNTIL_DONE)
            figures["ts cold"].append((cold - base) / n * 1000)
            figures["ts disk"].append((disk - base) / n * 1000)
            figures["js"].append((plain - base) / n * 1000)
            for name, extension, block, key in [("tsw", "ts", block_ts, "ts memory"), ("jsw", "js", block_js, "js reload")]:
                root = folder(work, name, n, extension, script(block, WAITING))
                # fills the disk cache (cold, so given time): both runs below start from it
                run(root, build, None, ["--frames", "3000", "--sleep-ms", "5"])
                once = run(root, build, n, RELOAD_FRAMES)
                twice = run(root, build, 2 * n, [*RELOAD_FRAMES, *RELOAD_AT])
                figures[key].append((twice - once) / n * 1000)
    lines = script(block_ts, ENDING).count("\n")
    print(f"{n} scripts of {lines} lines, {args.runs} runs; processor time per script start (median, ms):")
    for name, values in figures.items():
        print(f"  {name:10} {statistics.median(values):8.2f}   (runs: {', '.join(f'{v:.2f}' for v in values)})")
    ratio = statistics.median(figures["ts disk"]) / statistics.median(figures["js"])
    print(f"ts disk / js: {ratio:.2f}")


if __name__ == "__main__":
    main()

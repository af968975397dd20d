"""What a script's author sees when things go wrong: exit ends a script from any context, errors in
timers and unhandled rejections are reported with mapped lines, TypeScript lines are exact inside
functions, long loading errors are whole, and log shows error objects as text."""
import re

import pytest

from harness import Outcome, Scenario

# Loading the TypeScript compiler takes seconds under emulation: run until the scripts are done.
UNTIL_DONE = ["--frames", "3000", "--frame-ms", "100", "--sleep-ms", "20", "--until-no-scripts"]


def scripts(**sources: str) -> dict[str, str]:
    return {f"KIVO/{name}": text for name, text in sources.items()}


def records(o: Outcome, level: str, directory=None) -> list[str]:
    """Whole log records of a level, with their further lines."""
    text = o.log_text(directory)
    starts = [m.start() for m in re.finditer(r"^\d\d:\d\d:\d\d \[", text, re.M)] + [len(text)]
    whole = [text[a:b].rstrip("\n")[9:] for a, b in zip(starts, starts[1:])]
    return [r for r in whole if r.startswith(f"[{level}]")]


def errors_of(o: Outcome, file: str) -> list[str]:
    return [r for r in records(o, "ERROR") if file in r]


# Each script ticks on an interval; exit from the marked place must end it with its reason line
# and nothing after it: no error line, no later tick.
EXITS = {
    "lis": 'addEventListener("x", () => exit("listener"));\nsetTimeout(() => dispatchEvent("x", 1), 300);\n',
    "tim": 'setTimeout(() => exit("timer"), 200);\n',
    "asy": 'async function main() {\n  await asyncWait(200);\n  exit("async");\n  log("never");\n}\nmain();\n',
    "thn": 'asyncWait(200).then(() => exit("then")).then(() => log("never"));\n',
}
TICKING = 'setInterval(() => log("tick"), 0);\n'


def check_exit_anywhere(o: Outcome):
    m = o.log_messages()
    assert not records(o, "ERROR"), records(o, "ERROR")
    for name, place in [("lis", "listener"), ("tim", "timer"), ("asy", "async"), ("thn", "then")]:
        reason = f'[INFO] ["{name}"] Exit reason: {place}'
        assert m.count(reason) == 1, (reason, o.log_text())
        after = m[m.index(reason) + 1:]
        assert not [x for x in after if f'["{name}"]' in x], (name, after)
        assert f'[INFO] script "{name}" has been disposed' in after
        assert f'[INFO] ["{name}"] "tick"' in m, "it ran until it exited"


# The same code as .ts and .js: the failing line, then each caller's line.
LISTING = """function a(o) {
  const x = 1;
  return o.value.deep;
}
function b() {
  return a(undefined);
}
b();
"""

CLASSES = """class K {
  run(): number {
    const f = (v: any) => v.a.b;
    return f(undefined);
  }
}
async function go(): Promise<void> {
  await asyncWait(0);
  new K().run();
}
go();
"""

TIMER_ERROR = """interface Shape { size: number }
function boom(o: any): number {
  return o.value.deep;
}
setTimeout(() => boom(undefined), 0);
"""

REJECTION = """type Size = number;
async function fail(): Promise<Size> {
  await asyncWait(0);
  throw new RangeError("nope");
}
fail();
Promise.reject(new Error("handled")).catch(() => {});
const late = Promise.reject(new Error("handled later"));
Promise.resolve().then(() => late.catch(() => {}));
"""


def check_lines(o: Outcome):
    # the engine's own errors carry no file and line of their own: the stack names them
    def stack_lines(report: str, file: str) -> list[int]:
        return [int(n) for n in re.findall(rf"{re.escape(file)}:(\d+)\)", report)]

    for file in ("fj.js", "ft.ts"):
        [report] = errors_of(o, file)
        assert report.startswith("[ERROR] TypeError: cannot read property 'value' of undefined"), report
        assert stack_lines(report, file) == [3, 6, 8], report
    [report] = errors_of(o, "cls.ts")
    assert report.startswith("[ERROR] TypeError: cannot read property 'a' of undefined"), report
    assert stack_lines(report, "cls.ts")[:3] == [3, 4, 9], report
    [report] = errors_of(o, "ter.ts")
    assert report.startswith("[ERROR] TypeError: cannot read property 'value' of undefined"), report
    assert stack_lines(report, "ter.ts")[:2] == [3, 5], report
    [report] = errors_of(o, "rej.ts")
    assert report.startswith("[ERROR] RangeError: nope") and stack_lines(report, "rej.ts") == [4], report
    assert len(records(o, "ERROR")) == 5, records(o, "ERROR")


# Thrown after the watcher has polled a few times, so that a reload caused by the cache's own
# writes would show.
CACHED = """interface Settings {
  name: string;
  delay: number;
}
const settings: Settings = { name: "cached", delay: 2500 };
function boom(o: any): number {
  return o.value.deep;
}
setTimeout(() => boom(undefined), settings.delay);
"""


def check_cache_restart(o: Outcome):
    """The second start finds the output on disk: no compiler is loaded, and errors still name
    the TypeScript lines."""
    assert o.run_codes == [1, 1], o.run_codes   # 1: the script ends with its error
    for run, compiled in [(1, True), (2, False)]:
        folder = o.run_folder(run)
        text = o.log_text(folder)
        assert ("TypeScript compiler loaded" in text) == compiled, (run, text)
        assert ("read from the disk cache" in text) == (not compiled), (run, text)
        assert text.count("Successfully loaded cached.ts") == 1, (run, "restarted by its cache?", text)
        assert "TypeScript cache" not in text, (run, text)
        [report] = [r for r in records(o, "ERROR", folder) if "cached.ts" in r]
        assert report.startswith("[ERROR] TypeError: cannot read property 'value' of undefined"), report
        assert re.findall(r"cached\.ts:(\d+)\)", report)[:2] == ["7", "9"], (run, report)
    entries = list((o.kivo / ".config" / "ts-cache").iterdir())
    assert [e.suffix for e in entries] == [".ts-out"], entries


FOLDERS = "/".join(f"level_{i}_of_a_deeply_nested_folder_tree_for_long_module_paths" for i in range(7))


def check_long_path(o: Outcome):
    [report] = records(o, "ERROR")
    assert len(FOLDERS) > 400
    # whole: the deepest folder and the file, then the compiler's own diagnostic after it
    tail = "level_6_of_a_deeply_nested_folder_tree_for_long_module_paths"
    assert re.search(rf"{tail}[/\\]+broken\.ts\(1,\d+\): error TS\d+: ", report), report
    assert report.count(tail) == 2, report


def check_log_errors(o: Outcome):
    m = o.log_messages()
    assert '[INFO] ["logerr"] Error: x' in m
    assert """[INFO] ["logerr"] TypeError: cannot read property 'f' of null""" in m
    assert '[INFO] ["logerr"] Error: y { "code": 5 }' in m
    assert '[INFO] ["logerr"] [ RangeError: z ]' in m
    assert '[INFO] ["logerr"] { "a": 1 }' in m, "other values keep their form"


SCENARIOS = [
    Scenario("exit-anywhere", check_exit_anywhere,
             files=scripts(**{f"{name}.js": TICKING + body for name, body in EXITS.items()}),
             args=UNTIL_DONE),
    Scenario("error-lines", check_lines,
             files=scripts(**{"fj.js": LISTING, "ft.ts": LISTING, "cls.ts": CLASSES,
                              "ter.ts": TIMER_ERROR, "rej.ts": REJECTION}),
             args=UNTIL_DONE),
    Scenario("typescript-cache-restart", check_cache_restart, files=scripts(**{"cached.ts": CACHED}),
             args=UNTIL_DONE, runs=2, runs_go_on_after=(0, 1)),
    Scenario("long-module-path", check_long_path,
             files=scripts(**{"main.js": f'import "./{FOLDERS}/broken.ts";\n',
                              f"{FOLDERS}/broken.ts": "let x: = 1;\n"}),
             args=UNTIL_DONE),
    Scenario("log-errors", check_log_errors, files=scripts(**{"logerr.js": """log(new Error("x"));
try { null.f; } catch (e) { log(e); }
const e = new Error("y");
e.code = 5;
log(e);
log([new RangeError("z")]);
log({ a: 1 });
"""}), args=UNTIL_DONE),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_script_errors(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

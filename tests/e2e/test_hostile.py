"""Hostile and careless input: files that are not what they claim, runaway code, abuse of the
bindings. After every case the host keeps ticking, the log says what was refused, and nothing
takes the host down."""
import os
import pathlib
import re

import pytest

from harness import Outcome, Scenario

# Runs beside every case: it logs each turn, so a check can see the host still ticking.
TICKER = {"KIVO/ticker.js": 'for (;;) { log("tick"); wait(0); }\n'}


def frames(count: int = 100) -> list[str]:
    return ["--frames", str(count), "--sleep-ms", "10"]


def messages(o: Outcome) -> list[str]:
    return o.log_messages()


def errors(o: Outcome) -> list[str]:
    return [m for m in messages(o) if m.startswith("[ERROR]")]


# kivo-host's exit status when a script ended with an error (an uncaught exception, a failed
# load, a time-out), as many scenarios here make one do on purpose.
SCRIPT_ERROR = 1


def check_alive(o: Outcome, ticks: int = 20, status: int = 0):
    """The host ran to the end and the ticker kept its turns."""
    m = messages(o)
    assert o.returncode == status, (o.returncode, o.stderr[-2000:])
    assert m.count('[INFO] ["ticker"] "tick"') >= ticks, o.log_text()[-3000:]
    assert m[-1] == "[INFO] Exit", m[-5:]
    assert not any("panicked" in x.lower() for x in m), o.log_text()


def case(id: str, check, files: dict, args=None, **options) -> Scenario:
    return Scenario(id, check, files={**TICKER, **files}, args=args or frames(), **options)


def timed_out(o: Outcome, name: str) -> list[str]:
    """The time-out report of script `name`: its lines, from the Error line to the end of the
    stack of where it was stopped."""
    m = messages(o)
    start = m.index(f"[ERROR] script {name}, has timed out after the default timeout of 2 seconds")
    assert m[start + 1] == "[INFO] LastCommandDebugInfo { name: \"\", input: [], output: [], if_result: false }", m[start:start + 4]
    assert m[start + 2] == "[INFO] Last events: none", m[start:start + 4]
    stopped = m.index(f'[INFO] script "{name}" was stopped at:', start)
    end = stopped + 1
    while end < len(m) and m[end].startswith("  "):
        end += 1
    return m[start:end]


def check_regex_stopped(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    m = messages(o)
    report = timed_out(o, "regex")
    assert any("regex.js:" in line for line in report), report
    assert not any('["regex"]' in x for x in m), "the interrupt is not catchable"
    disposed = m.index('[INFO] script "regex" has been disposed')
    assert m[disposed:].count('[INFO] ["ticker"] "tick"') >= 20, "the ticker goes on"


def check_boot_loop_stopped(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    m = messages(o)
    report = timed_out(o, "x.boot")
    assert any("at spin (" in line and "x.boot.mjs:" in line for line in report), report
    assert not any("Successfully executed script x.boot.mjs" in x for x in m)
    # boot scripts run again at RuntimeInit, so y.boot comes after x.boot at least once
    after = m[m.index(report[-1]):]
    assert '[INFO] Successfully executed script y.boot.mjs with the name "y.boot"' in after
    assert '[INFO] ["ticker"] "tick"' in after


def check_thrown_values(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    m = messages(o)
    # recognised by identity, not text: an error that merely says HALT is reported
    assert any(x.startswith("[ERROR] HALTING") for x in m), errors(o)
    assert "[ERROR] Symbol(s)" in m, errors(o)
    assert any(x.startswith('[ERROR] { "toString": function () }') for x in m), errors(o)
    assert any(x.startswith("[ERROR] a thrown value that cannot be shown as text") for x in m), errors(o)
    for name in ("halting", "symbol", "tostr", "proxy"):
        assert f'[INFO] script "{name}" has been disposed' in m, name
    assert len(errors(o)) == 4, errors(o)


def check_json_semantics(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    m = messages(o)
    assert '[INFO] ["json"] "own" true "proto kept" true' in m, errors(o)
    assert any("junk.json': Invalid JSON input" in x for x in errors(o)), errors(o)


def refused(o: Outcome, text: str):
    """An error line holds `text`, which names the refused file with "/" separators (Windows
    paths are compared the same way)."""
    lines = [m.replace("\\", "/") for m in errors(o)]
    assert any(text in line for line in lines), lines


# ---- files that are not what their name says ----------------------------------------------

def make_dir(relative: str):
    return lambda game: (game / relative).mkdir(parents=True)


def replace_with_dir(relative: str):
    def setup(game: pathlib.Path):
        (game / relative).unlink()
        (game / relative).mkdir()
    return setup


NOT_A_FILE = "not a regular file"


def check_index_is_a_directory(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    refused(o, f"/KIVO/mymod/index.js': {NOT_A_FILE} (a directory)")


def check_run_script_of_a_directory(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    assert '[INFO] ["spawner"] "spawned"' in messages(o)
    refused(o, f"/KIVO/sub.js': {NOT_A_FILE} (a directory)")


def check_manifest_is_a_directory(o: Outcome):
    check_alive(o)
    assert '[INFO] ["mymod"] "ran by its index"' in messages(o), "counts as a broken manifest"
    refused(o, f"/KIVO/mymod/mod.json: {NOT_A_FILE} (a directory)")


def check_config_is_a_directory(o: Outcome):
    check_alive(o)  # the log is in its default place, and scripts run under the defaults
    refused(o, f"/KIVO/.config/kivo.ini: {NOT_A_FILE} (a directory)")
    assert (o.kivo / ".config/kivo.ini").is_dir(), "left as it is, not replaced by a default file"


def check_definitions_are_a_directory(o: Outcome):
    # Counts as a broken definitions file: JavaScript is switched off, so the ticker never runs.
    check_alive(o, ticks=0)
    refused(o, f"/KIVO/.config/unknown_x86.json: {NOT_A_FILE} (a directory)")
    assert "[WARN] Support for both CS and JS scripts has been disabled." in messages(o)


def check_fifo_script(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    refused(o, f"/KIVO/f.js': {NOT_A_FILE} (a FIFO)")


def check_link_to_device(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    refused(o, f"/KIVO/z.js': {NOT_A_FILE} (a device)")


def check_link_to_script(o: Outcome):
    check_alive(o)
    assert '[INFO] ["linked"] "through a link"' in messages(o)


def check_too_large_import(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    refused(o, "/KIVO/lib/big.js': larger than 64 MiB")
    assert '[INFO] ["importer"] "imported"' not in messages(o)


def make_big(game: pathlib.Path):
    path = game / "KIVO/lib/big.js"
    path.parent.mkdir(parents=True)
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 1)  # sparse: costs no disk


SCENARIOS: list[Scenario] = [
    # every thrown value gets a line, whatever it is
    case("thrown-values", check_thrown_values, {
        "KIVO/halting.js": 'throw new Error("HALTING");\n',
        "KIVO/symbol.js": 'throw Symbol("s");\n',
        "KIVO/tostr.js": 'throw { toString() { throw new Error("no text"); } };\n',
        "KIVO/proxy.js": ('throw new Proxy({}, { get() { throw 1; }, ownKeys() { throw 2; },'
                          ' getPrototypeOf() { throw 3; } });\n')}),
    # JSON modules have JSON semantics
    case("json-modules", check_json_semantics, {
        "KIVO/json.js": ('import data from "./data.json";\n'
                         'log("own", Object.prototype.hasOwnProperty.call(data, "__proto__"),'
                         ' "proto kept", Object.getPrototypeOf(data) === Object.prototype);\n'
                         'import("./junk.json").catch((e) => { throw e; });\n'),
        "KIVO/data.json": '{"__proto__": {"polluted": 1}}',
        "KIVO/junk.json": b"[1]\0junk"}),
    # exponential backtracking, inside the engine's matcher
    case("regex-catastrophic", check_regex_stopped, {"KIVO/regex.js": (
        'try {\n  /(a+)+b/.test("a".repeat(60));\n} catch (e) {\n  log("caught", String(e));\n}\n'
        'log("after");\n')}),
    # on the loading thread, during start-up
    case("boot-script-loops", check_boot_loop_stopped, {
        "KIVO/x.boot.mjs": "function spin() {\n  for (;;) {}\n}\nspin();\n",
        "KIVO/y.boot.mjs": 'log("boot y");\n'}),
    case("index-is-a-directory", check_index_is_a_directory, {},
         setup=make_dir("KIVO/mymod/index.js")),
    case("run-script-of-a-directory", check_run_script_of_a_directory,
         {"KIVO/spawner.js": 'KIVO.runScript("./sub.js");\nlog("spawned");\n'},
         setup=make_dir("KIVO/sub.js")),
    case("manifest-is-a-directory", check_manifest_is_a_directory,
         {"KIVO/mymod/index.js": 'log("ran by its index");\n'},
         setup=make_dir("KIVO/mymod/mod.json")),
    case("config-is-a-directory", check_config_is_a_directory, {},
         setup=make_dir("KIVO/.config/kivo.ini")),
    case("definitions-are-a-directory", check_definitions_are_a_directory, {},
         setup=replace_with_dir("KIVO/.config/unknown_x86.json")),
    case("fifo-script", check_fifo_script, {},
         setup=lambda game: os.mkfifo(game / "KIVO/f.js"), linux_only=True),
    case("link-to-device", check_link_to_device, {},
         setup=lambda game: os.symlink("/dev/zero", game / "KIVO/z.js"), linux_only=True),
    case("link-to-script", check_link_to_script,
         {"KIVO/lib/target.js": 'log("through a link");\n'},
         setup=lambda game: os.symlink(game / "KIVO/lib/target.js", game / "KIVO/linked.js"),
         linux_only=True),
    # Sparse on Linux only: the Windows batch would copy all 64 MiB into its machine.
    case("too-large-import", check_too_large_import,
         {"KIVO/importer.js": 'import "./lib/big.js";\nlog("imported");\n'},
         setup=make_big, linux_only=True),
]

# ---- spawning ----------------------------------------------------------------------------------

# Beyond this many live script threads a spawn is refused (src/runtime/js/vm.cpp).
MAX_SCRIPT_THREADS = 128
REFUSED_SPAWN = re.compile(r"Can't start the script (\S+): \d+ script threads are running, the most there may be")


def spawned(o: Outcome, file: str) -> list[int]:
    """Indexes of the log messages saying a script of `file` was started."""
    return [i for i, m in enumerate(messages(o))
            if m.startswith(f"[INFO] Successfully loaded {file} and created a script")]


def check_fork_bomb(o: Outcome):
    check_alive(o, ticks=5)  # 128 script threads starting slow the frames down, under Wine most
    # the ticker holds one of the threads
    assert len(spawned(o, "bomb.js")) == MAX_SCRIPT_THREADS - 1, len(spawned(o, "bomb.js"))
    refusals = [m for m in messages(o) if REFUSED_SPAWN.search(m)]
    assert refusals, messages(o)[-20:]
    assert all(m.startswith('[INFO] ["bomb') and REFUSED_SPAWN.search(m)[1] == "bomb.js" for m in refusals)


def check_nul_in_path(o: Outcome):
    check_alive(o)
    m = messages(o)
    assert not any("note ran" in x or "x ran" in x for x in m), o.log_text()
    assert m.count('[INFO] ["nulpath"] "A spawned script\'s path must not contain a NUL character"') == 2, o.log_text()
    assert not spawned(o, "note.txt") and not spawned(o, "x.js")


# A regular expression that keeps the engine busy for a while between spawns.
BUSY = '/(a+)+b/.test("aaaaaaaaaaaaaaaaaa")'


def check_spawns_after_time_out(o: Outcome):
    check_alive(o, status=SCRIPT_ERROR)
    m = messages(o)
    timed_out = m.index("[ERROR] script looper, has timed out after the default timeout of 2 seconds")
    assert spawned(o, "child.js"), "no spawn within the turn"
    assert all(i < timed_out for i in spawned(o, "child.js")), m[timed_out:timed_out + 20]
    # Stopped inside its loop, by the engine's stop or by runScript's halt.
    stopped = m.index('[INFO] script "looper" was stopped at:', timed_out)
    assert any("looper.js:" in line for line in m[stopped + 1:stopped + 5]), m[stopped:stopped + 5]


SCENARIOS += [
    case("fork-bomb", check_fork_bomb,
         # each copy starts two more and stays, holding its thread
         {"KIVO/bomb.js": "try { KIVO.runScript(__filename); KIVO.runScript(__filename); }\n"
                          "catch (e) { log(e.message); }\n"
                          "for (;;) wait(1000);\n"}),
    case("nul-in-runscript-path", check_nul_in_path, {
        # a folder the scan does not start scripts from
        "KIVO/lib/note.txt": 'log("note ran");\n',
        "KIVO/lib/x.js": 'log("x ran");\n',
        # not "nul.js": Windows takes that name for its null device
        "KIVO/nulpath.js": 'for (const path of ["./lib/note.txt\\u0000.js", "./lib/x.js\\u0000[mem].js"]) {\n'
                       '  try { KIVO.runScript(path); } catch (e) { log(e.message); }\n}\n',
    }),
    case("runscript-after-time-out", check_spawns_after_time_out, {
        "KIVO/lib/child.js": "",
        # Errors are let go (no slot left, say); the halt cannot be caught and ends the loop.
        "KIVO/looper.js": "for (;;) {\n"
                          f"  {BUSY};\n"
                          '  try { KIVO.runScript("./lib/child.js"); } catch (e) {}\n'
                          "}\n",
    }),
    # Script threads start while the library is still being initialised (the self-host thread
    # starts from there) and use the turn hand-over at once. Under Wine a run of this row now and
    # then never ends after the host's last frame, before the runtime's shut-down writes its first
    # line; the harness runs it again and shows where the threads stood (the cause is not found).
    case("self-host-from-start-up", lambda o: check_alive(o, ticks=5), {
        "KIVO/.config/kivo.ini": "[General]\r\nAllowJs=1\r\n\r\n[Host]\r\nEnableSelfHost=1\r\nSelfHostFps=5\r\n",
        "KIVO/waiter.js": "for (;;) wait(0);\n",
    }, args=["--frames", "2", "--idle-seconds", "3"], timeout=60),
    # The process exits while self-hosted frames run and scripts write to the log: on Windows
    # the exit ends those threads wherever they stand, one maybe holding the log's lock. What
    # counts is the clean exit; in an emulated machine under load a frame of this much writing
    # takes a second, so one turn of the ticker is all the row asks.
    case("exit-while-scripts-write", lambda o: check_alive(o, ticks=1), {
        "KIVO/.config/kivo.ini": "[General]\r\nAllowJs=1\r\n\r\n[Host]\r\nEnableSelfHost=1\r\nSelfHostFps=30\r\n",
        **{f"KIVO/chatter{i}.js": 'for (;;) { for (let i = 0; i < 100; i++) log("line " + i); wait(0); }\n'
           for i in range(4)},
    }, args=["--frames", "2", "--idle-seconds", "3"], timeout=60),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.id for s in SCENARIOS])
def test_hostile(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

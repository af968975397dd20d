"""Hostile and careless input: files that are not what they claim, runaway code, abuse of the
bindings. After every case the host keeps ticking, the log says what was refused, and nothing
takes the host down."""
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


def check_alive(o: Outcome, ticks: int = 20):
    """The host ran to the end and the ticker kept its turns."""
    m = messages(o)
    assert o.returncode == 0, (o.returncode, o.stderr[-2000:])
    assert m.count('[INFO] ["ticker"] "tick"') >= ticks, o.log_text()[-3000:]
    assert m[-1] == "[INFO] Exit", m[-5:]
    assert not any("panicked" in x.lower() for x in m), o.log_text()


def case(id: str, check, files: dict, args=None, **options) -> Scenario:
    return Scenario(id, check, files={**TICKER, **files}, args=args or frames(), **options)


SCENARIOS: list[Scenario] = [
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
    check_alive(o)
    # the ticker holds one of the threads
    assert len(spawned(o, "bomb.js")) == MAX_SCRIPT_THREADS - 1, len(spawned(o, "bomb.js"))
    refusals = [m for m in messages(o) if REFUSED_SPAWN.search(m)]
    assert refusals, messages(o)[-20:]
    assert all(m.startswith('[INFO] ["bomb') and REFUSED_SPAWN.search(m)[1] == "bomb.js" for m in refusals)


def check_nul_in_path(o: Outcome):
    check_alive(o)
    m = messages(o)
    assert not any("note ran" in x or "x ran" in x for x in m), o.log_text()
    assert m.count('[INFO] ["nul"] "A spawned script\'s path must not contain a NUL character"') == 2, o.log_text()
    assert not spawned(o, "note.txt") and not spawned(o, "x.js")


# What a spawn cannot be stopped in: the engine checks for a stop only between instructions, and
# this expression runs for a while inside one (exponential backtracking).
UNINTERRUPTIBLE = '/(a+)+b/.test("aaaaaaaaaaaaaaaaaa")'


def check_spawns_after_time_out(o: Outcome):
    check_alive(o)
    m = messages(o)
    timed_out = m.index("[ERROR] script looper, has timed out after the default timeout of 2 seconds")
    assert spawned(o, "child.js"), "no spawn within the turn"
    assert all(i < timed_out for i in spawned(o, "child.js")), m[timed_out:timed_out + 20]
    # Stopped where it rethrows the halt of runScript, not by the engine's own stop elsewhere.
    stopped = m.index('[INFO] script "looper" was stopped at:', timed_out)
    assert m[stopped + 1].endswith("/looper.js:4)"), m[stopped:stopped + 3]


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
        "KIVO/nul.js": 'for (const path of ["./lib/note.txt\\u0000.js", "./lib/x.js\\u0000[mem].js"]) {\n'
                       '  try { KIVO.runScript(path); } catch (e) { log(e.message); }\n}\n',
    }),
    case("runscript-after-time-out", check_spawns_after_time_out, {
        "KIVO/lib/child.js": "",
        # Errors but the halt are let go (no slot left, say); the halt ends the loop on line 4.
        "KIVO/looper.js": "for (;;) {\n"
                          f"  {UNINTERRUPTIBLE};\n"
                          '  try { KIVO.runScript("./lib/child.js"); } catch (e) {\n'
                          '    if (e.message === "HALT") throw new Error("refused");\n'
                          "  }\n"
                          "}\n",
    }),
    # Script threads start while the library is still being initialised (the self-host thread
    # starts from there) and use the turn hand-over at once. A frame rate slow enough that no
    # frame overruns its time under emulation or a sanitizer (an overrun turns the clock back).
    case("self-host-from-start-up", lambda o: check_alive(o, ticks=5), {
        "KIVO/.config/kivo.ini": "[General]\r\nAllowJs=1\r\n\r\n[Host]\r\nEnableSelfHost=1\r\nSelfHostFps=5\r\n",
        "KIVO/waiter.js": "for (;;) wait(0);\n",
    }, args=["--frames", "2", "--idle-seconds", "3"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_hostile(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

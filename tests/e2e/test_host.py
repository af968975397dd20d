"""kivo-host as a modder uses it: the defaults (frames in real time, the log on standard output,
an end of its own), the exit status, the refusal of a runtime that will not be driven, and
--until-no-scripts with a script that is still being transpiled."""
import shutil

import pytest

from harness import ROOT, Outcome, Scenario

PLUGINS = ["Tessel.kivo", "Parvin.kivo", "Zodran.kivo"]
SCRIPT_ERROR, NO_RUNTIME = 1, 3
# The script's end, error or not, is in the log before its record goes.
UNTIL_DONE = ["--until-no-scripts", "--frames", "2000", "--sleep-ms", "5"]


def lay_out_examples(game):
    shutil.copytree(ROOT / "examples" / "KIVO", game / "KIVO", dirs_exist_ok=True)


def echoed(o: Outcome) -> list[str]:
    """Standard output's log lines without their time stamps (and the runtime's "\\n" as the
    Windows C run-time writes it)."""
    return [line[9:].rstrip("\r") for line in o.stdout.splitlines() if line[2:3] == ":" and line[8:9] == " "]


def check_defaults(o: Outcome):
    assert o.returncode == 0, (o.returncode, o.stderr[-2000:])
    out = echoed(o)
    for line in ('[INFO] ["01-hell"] "Hello from" "unknown"', '[INFO] ["02-time"] Exit reason: done counting',
                 '[INFO] ["03-even"] "half a second later"', '[INFO] ["greeter"] "hello player (2/2)"'):
        assert line in out, (line, o.stdout[-3000:])
    assert "[text box] A text box: this host prints it" in o.stdout
    # the host ended by itself, after its frames, with the runtime's shut-down
    assert o.log_messages()[-1] == "[INFO] Exit"
    if not o.windows:
        assert 8 < o.elapsed < 100, o.elapsed   # 600 frames of 16 ms in real time
        assert out[-1] == "[INFO] Exit", out[-3:]   # the records written at process exit too


def status_row(id: str, status: int, script: str) -> Scenario:
    def check(o: Outcome):
        assert o.returncode == status, (o.returncode, o.log_text()[-2000:])
        assert '[INFO] ["s"] "ran"' in o.log_messages(), o.log_text()[-2000:]
    return Scenario(f"status-{id}", check, files={"KIVO/s.js": 'log("ran");\n' + script}, args=UNTIL_DONE)


def missing_import(o: Outcome):
    assert o.returncode == SCRIPT_ERROR
    assert any("missing.js" in m for m in o.log_messages() if m.startswith("[ERROR]"))


def check_refused(o: Outcome):
    assert o.returncode == NO_RUNTIME, o.returncode
    lines = o.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kivo-host: the runtime refuses to be driven: "), o.stderr
    assert '"gta3"' in lines[0] and "manifest.json" in lines[0], lines[0]
    m = o.log_messages()
    assert "[ERROR] RuntimeInit() can only be called on an unknown host" in m
    assert '[INFO] ["s"] "ran"' not in m and m[-1] == "[INFO] Exit"


def check_self_hosted(o: Outcome):
    # not a refusal to run the scripts: the runtime's own thread runs them
    assert o.returncode == 0, (o.returncode, o.stderr)
    assert "kivo-host: the runtime drives itself" in o.stderr
    m = o.log_messages()
    assert '[INFO] ["s"] "ran"' in m
    assert not any(x.startswith("[ERROR] RuntimeNextTick()") for x in m), "no frames are sent"


def check_echo(o: Outcome):
    assert o.returncode == 0
    assert '[INFO] ["s"] "ran"' in echoed(o), o.stdout[-2000:]
    assert "[INFO] Registering custom commands" in echoed(o), "start-up's records too"


def check_no_echo(o: Outcome):
    assert o.returncode == 0
    assert '[INFO] ["s"] "ran"' in o.log_messages()
    assert o.stdout == "", o.stdout[-2000:]


def check_until_no_scripts_waits_for_typescript(o: Outcome):
    assert o.returncode == 0, o.stderr[-2000:]
    m = o.log_messages()
    assert '[INFO] ["late"] "ran" 100' in m, m[-20:]
    assert '[INFO] script "late" has been disposed' in m
    ticks = o.stdout.count("tick ")
    assert 0 < ticks < 6000, "the host ended when the script had, not after all its frames"


HELLO = {"KIVO/s.js": 'log("ran");\n'}

SCENARIOS = [
    # No options at all, as a new user runs it over a copy of the examples.
    Scenario("host-defaults", check_defaults, setup=lay_out_examples, args=[], host_defaults=True,
             definitions=False, plugins=PLUGINS),
    status_row("clean-end", 0, 'exit("done");\n'),
    # a failing game command throws into the script, which may catch it: no error of the script
    status_row("caught-command-error", 0, 'try { native("NO_SUCH", 0); } catch (e) { log(e.message); }\n'),
    status_row("uncaught-exception", SCRIPT_ERROR, 'wait(0);\nthrow new Error("boom");\n'),
    status_row("rejected-promise", SCRIPT_ERROR, 'Promise.reject("no");\n'),
    Scenario("status-failed-load", missing_import,
             files={"KIVO/bad.js": 'import x from "./missing.js";\n'}, args=UNTIL_DONE),
    Scenario("refused-manifest-game", check_refused,
             files={**HELLO, "KIVO/.config/manifest.json": '{"host": "gta3"}'}),
    Scenario("self-hosted-runtime", check_self_hosted,
             files={**HELLO, "KIVO/.config/kivo.ini": "[General]\r\n\r\n[Host]\r\nEnableSelfHost=1\r\n"},
             args=["--frames", "30", "--frame-ms", "50"], host_defaults=True),
    Scenario("echo", check_echo, files=HELLO, args=["--until-no-scripts"], host_defaults=True),
    Scenario("no-echo", check_no_echo, files=HELLO, args=["--until-no-scripts", "--no-echo"],
             host_defaults=True),
    # Frames in real time, many more than needed: the transpiler's start takes seconds under
    # emulation, and the script counts as alive all that time.
    Scenario("until-no-scripts-typescript", check_until_no_scripts_waits_for_typescript,
             files={"KIVO/late.ts": "const ms: number = 100;\nwait(ms);\nlog(\"ran\", ms);\n"},
             args=["--until-no-scripts", "--frames", "6000", "--no-echo", "--trace-ticks"],
             host_defaults=True, timeout=240),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_host(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

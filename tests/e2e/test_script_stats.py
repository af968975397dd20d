"""ScriptStats in [Debug] of kivo.ini: each JavaScript script writes one line with its turn count
and turn times when it ends, when a reload disposes it, when the watcher disposes it, and at
shut-down; nothing when the key is off, and nothing for boot scripts."""
import re

import pytest

from harness import Outcome, Scenario

STATS_ON = {"KIVO/.config/kivo.ini": "[Debug]\nScriptStats=1\n"}
# Busy for 50 ms in its second turn, then ends in its third.
DONE = ("wait(0);\n"
        "const start = Date.now(); while (Date.now() - start < 50) {}\n"
        "wait(0);\n")
SCRIPTS = {
    "KIVO/done.js": DONE,
    "KIVO/bad.js": 'wait(0);\nthrow new Error("boom");\n',
    "KIVO/alive.js": "for (;;) wait(0);\n",
    "KIVO/first.boot.mjs": 'log("boot");\n',
}
# Two generations of the scripts: a reload at frame 20 and shut-down after frame 40; frames of
# real time so the scripts start and run their turns well inside each even under emulation.
RUN = ["--frames", "40", "--frame-ms", "50", "--sleep-ms", "50", "--init-at", "20"]

LINE = re.compile(r'\[INFO\] script "(.*)" ran (\d+) turns?'
                  r'(?:: total (\d+\.\d{3}) ms, median (\d+\.\d{3}) ms, longest (\d+\.\d{3}) ms)?$')


def stats(o: Outcome) -> list[tuple[int, str, int, float, float, float]]:
    """(log index, name, turns, total, median, longest) of each turn-time line."""
    found = []
    for index, message in enumerate(o.log_messages()):
        if m := LINE.match(message):
            total, median, longest = (float(x) if x else 0.0 for x in m.group(3, 4, 5))
            found.append((index, m.group(1), int(m.group(2)), total, median, longest))
    return found


def of(o: Outcome, name: str):
    return [line for line in stats(o) if line[1] == name]


def plausible(line):
    _, name, turns, total, median, longest = line
    assert turns >= 1, line
    assert 0 <= median <= longest <= total + 0.001, line
    assert total <= turns * longest + 0.001 * turns, line
    assert longest < 2000, f"{name}: no turn here comes near the time-out: {line}"


def check_lines(o: Outcome):
    # 1: the host's status for a script ended by an error (the "errored" one)
    assert o.returncode == 1, o.stderr[-2000:]
    m = o.log_messages()
    reload = m.index('[INFO] New event received: "reload runtime"')
    shut_down = m.index('[INFO] New event received: "host shut down"')
    assert sorted(name for _, name, *_ in stats(o)) == sorted(["done", "bad", "alive"] * 2), stats(o)
    for line in stats(o):
        plausible(line)
    done, bad, alive = of(o, "done"), of(o, "bad"), of(o, "alive")
    # one line per generation: the first as it ends before the reload, the second after it
    for lines in (done, bad):
        assert lines[0][0] < reload < lines[1][0] < shut_down, lines
        for index, name, *_ in lines:
            assert m[index + 1] == f'[INFO] script "{name}" has been disposed', "just before its disposal"

    for _, _, turns, _, median, longest in done:
        assert turns == 3
        # Date.now() counts whole milliseconds of another clock: the 50 ms may be 49.x here
        assert longest >= 45, "the busy turn is timed whole"
        assert median < 50, "the median is the middle turn, not the slow one"
    assert [line[2] for line in bad] == [2, 2], "the turn ended by the error counts"
    # alive at the reload and at exit: written as each is disposed, never twice
    assert reload < alive[0][0] < shut_down < alive[1][0], alive
    assert m[-1] == "[INFO] Exit"


def check_off(o: Outcome):
    assert o.returncode == 1, o.stderr[-2000:]
    assert stats(o) == []
    assert not any(" turns" in x for x in o.log_messages())
    ini = (o.kivo / ".config" / "kivo.ini").read_text(encoding="utf-8")
    assert "[Debug]" not in ini and "ScriptStats" not in ini, "the default file stays as it was"


def check_removed(o: Outcome):
    assert o.returncode == 0, o.stderr[-2000:]
    m = o.log_messages()
    assert [line[1] for line in stats(o)] == ["alive"], stats(o)
    plausible(stats(o)[0])
    assert m[stats(o)[0][0] + 1] == '[INFO] script "alive" has been disposed', \
        "written when the watcher disposed it"


SCENARIOS = [
    Scenario("stats-ended-errored-reloaded-and-at-exit", check_lines, files={**STATS_ON, **SCRIPTS},
             args=RUN),
    Scenario("stats-off-by-default", check_off, files=SCRIPTS, args=RUN),
    Scenario("stats-removed-by-watcher", check_removed,
             files={**STATS_ON, "KIVO/alive.js": "for (;;) wait(0);\n"},
             args=["--frames", "40", "--frame-ms", "100", "--sleep-ms", "100", "--remove", "5:KIVO/alive.js"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_script_stats(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

"""Hot reload: files saved, created and deleted under KIVO while the host runs (the host's
--edit/--remove change them between frames) start, restart and dispose scripts by the watcher's
one-second poll."""
import re

import pytest

from harness import Outcome, Scenario

# 60 frames of 100 ms of real time: the changes come at frame 5, and the watcher polls every
# second, so its reaction lands well inside the run even under emulation.
RUN = ["--frames", "60", "--frame-ms", "100", "--sleep-ms", "100"]
FOREVER = "for (;;) wait(1000);\n"


def script(text: str) -> str:
    return f'log("{text}");\n{FOREVER}'


def edit(path: str, text: str, frame: int = 5) -> list[str]:
    return ["--edit", f"{frame}:{path}={text}"]


def remove(path: str, frame: int = 5) -> list[str]:
    return ["--remove", f"{frame}:{path}"]


def created(o: Outcome) -> list[str]:
    """"file:name" of each script created, in order, the file without its folders."""
    pattern = re.compile(r'\[INFO\] Successfully loaded (.+) and created a script with the name "(.*)"$')
    return [re.split(r"[/\\]", m.group(1))[-1] + ":" + m.group(2)
            for m in map(pattern.match, o.log_messages()) if m]


def disposed(o: Outcome) -> list[str]:
    pattern = re.compile(r'\[INFO\] script "(.*)" has been disposed$')
    return [m.group(1) for m in map(pattern.match, o.log_messages()) if m]


def clean(o: Outcome):
    assert o.returncode == 0, o.stderr[-2000:]
    assert not [m for m in o.log_messages() if m.startswith("[ERROR]")]


def check_saved(o: Outcome):
    clean(o)
    m = o.log_messages()
    assert created(o) == ["a.js:a", "a.js:a"], created(o)
    assert disposed(o) == ["a"]
    # disposed first, then started from the saved text
    assert m.index('[INFO] script "a" has been disposed') < m.index('[INFO] ["a"] "v2"')
    assert m.count('[INFO] ["a"] "v1"') == 1


def check_deleted(o: Outcome):
    clean(o)
    assert created(o) == ["a.js:a", "kid.js:kid"], created(o)
    assert disposed(o) == ["a", "kid"], "the script's descendants go with it"


def check_created(o: Outcome):
    clean(o)
    m = o.log_messages()
    assert created(o) == ["a.js:a", "n.js:n"], created(o)
    assert '[INFO] ["n"] "new"' in m
    assert not any('"plain"' in x or '"boot"' in x for x in m), "only a script straight in KIVO starts"
    assert disposed(o) == [], "a changed module restarts nothing"


def check_mod_entry(o: Outcome):
    clean(o)
    assert sorted(created(o)) == ["a.js:Tools", "a.js:Tools", "b.js:Tools01"], created(o)
    assert disposed(o) == ["Tools"], "only the saved entry restarts; a helper restarts nothing"
    assert o.log_messages().count('[INFO] ["Tools"] "a2"') == 1


def check_off(o: Outcome):
    clean(o)
    m = o.log_messages()
    assert created(o) == ["a.js:a"], created(o)
    assert disposed(o) == []
    assert not any("FXT files successfully" in x for x in m), "texts are off on this host"


SCENARIOS = [
    Scenario("reload-saved-script", check_saved, files={"KIVO/a.js": script("v1")},
             args=RUN + edit("KIVO/a.js", script("v2"))),
    Scenario("reload-deleted-script", check_deleted, files={
        "KIVO/a.js": f'KIVO.runScript("./sub/kid.js");\n{FOREVER}', "KIVO/sub/kid.js": FOREVER},
             args=RUN + remove("KIVO/a.js")),
    Scenario("reload-new-script", check_created, files={
        "KIVO/a.js": f'import {{ x }} from "./lib.mjs";\nlog(x);\n{FOREVER}',
        "KIVO/lib.mjs": 'export const x = "lib";\n'},
             args=RUN + edit("KIVO/n.js", script("new")) + edit("KIVO/sub/p.js", script("plain"))
             + edit("KIVO/lib.mjs", 'export const x = "changed";\n')
             + edit("KIVO/x.boot.mjs", 'log("boot");\n')),
    Scenario("reload-mod-entry", check_mod_entry, files={
        "KIVO/tools/mod.json": '{"name": "Tools", "entries": ["a.js", "b.js"]}',
        "KIVO/tools/a.js": script("a1"), "KIVO/tools/b.js": script("b1"),
        "KIVO/tools/helper.js": 'export const h = 1;\n'},
             args=RUN + edit("KIVO/tools/a.js", script("a2")) + edit("KIVO/tools/helper.js", "export const h = 2;\n")),
    # The standalone host has neither compiled scripts nor a text lookup: saving either starts
    # and reloads nothing.
    Scenario("reload-cs-and-fxt-off", check_off, files={
        "KIVO/a.js": script("a"), "KIVO/KIVO_TEXT/t.fxt": "K v\n", "KIVO/old.cs": b"\x00\x00"},
             args=RUN + edit("KIVO/KIVO_TEXT/t.fxt", "K changed\n") + edit("KIVO/b.cs", "saved")
             + remove("KIVO/old.cs")),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_reload(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

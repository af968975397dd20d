"""Which files in KIVO become scripts, boot scripts, short names of scripts and mod entries."""
import re

import pytest

from harness import Outcome, Scenario


def frames(count: int, *extra: str) -> list[str]:
    return ["--frames", str(count), "--frame-ms", "100", "--sleep-ms", "30", *extra]


def logs(text: str) -> str:
    return f'log("{text}");\n'


def found(o: Outcome, kind: str, file: str) -> list[str]:
    """The "Found"/"Skipped" lines of a file, whatever the folder's spelling on this platform."""
    return [m for m in o.log_messages()
            if re.match(rf"\[INFO\] (Found|Skipped) {kind} script .*[/\\]{re.escape(file)}$", m)]


def created_names(o: Outcome) -> list[str]:
    pattern = re.compile(r'\[INFO\] Successfully loaded (.+) and created a script with the name "(.*)"$')
    return [f"{m.group(1)}:{m.group(2)}" for m in map(pattern.match, o.log_messages()) if m]


def errors(o: Outcome) -> list[str]:
    return [m for m in o.log_messages() if m.startswith("[ERROR]")]


KINDS = {
    "KIVO/a.js": logs("a"),
    "KIVO/b.cs": b"\x00\x00",
    "KIVO/c.mjs": logs("c"),
    "KIVO/loader.boot.mjs": logs("boot"),
    "KIVO/loader.boot.js": logs("ordinary"),
}


def check_kinds(upper: str):
    def check(o: Outcome):
        m = o.log_messages()
        # two RuntimeInit calls: two scans, and boot scripts at set-up and at each init
        assert sorted(created_names(o)) == ["a.js:a"] * 2 + ["loader.boot.js:loader."] * 2, created_names(o)
        assert m.count('[INFO] ["a"] "a"') == 2
        assert m.count('[INFO] ["loader."] "ordinary"') == 2
        assert m.count('[INFO] ["loader."] "boot"') == 3
        assert len(found(o, "MJS", "loader.boot.mjs")) == 3
        boot_scan = next(i for i, x in enumerate(m) if x.startswith(
            "[INFO] Started scanning the KIVO directory for boot scripts at "))
        scan = next(i for i, x in enumerate(m) if x.startswith("[INFO] Started scanning the KIVO directory at "))
        assert boot_scan < scan
        # only a known host runs compiled scripts, and this one cannot be driven: the
        # not-loadable report is a unit test's
        cs = found(o, "CS", "b.cs")
        assert len(cs) == 2 and all(x.startswith("[INFO] Skipped CS script ") for x in cs)
        assert not errors(o)
        assert not found(o, "MJS", "c.mjs") and '[INFO] ["c"] "c"' not in m
        assert not any(upper in x for x in m), f"{upper} is not a script"
    return check


def check_allow_js_off(o: Outcome):
    m = o.log_messages()
    assert len(found(o, "JS", "a.js")) == 1 and found(o, "JS", "a.js")[0].startswith("[INFO] Skipped JS script ")
    assert found(o, "JS", "index.js")[0].startswith("[INFO] Skipped JS script ")
    assert found(o, "TS", "t.ts")[0].startswith("[INFO] Skipped TS script ")
    assert not created_names(o) and not any('"boot"' in x for x in m)


def check_mods(o: Outcome):
    m = o.log_messages()
    names = created_names(o)
    # the directory's order decides which long name comes first
    assert sorted(n for n in names if not n.startswith("longname")) == [
        "a.js:a", "b.ts:b", "index.js:Super M", "index.js:mymod"]
    assert sorted(n.split(":")[1] for n in names if n.startswith("longname")) == ["longn01", "longn02", "longnam"]
    assert '[INFO] ["mymod"] "mine"' in m and '[INFO] ["Super M"] "super"' in m
    assert '[INFO] ["a"] "tool a"' in m and '[INFO] ["b"] "tool b"' in m
    assert "unlisted" not in o.log_text(), "only the manifest's entries start"
    assert m.count('[INFO] ["setup.b"] "mod boot"') == 2, "a mod folder's boot script runs too"
    assert not errors(o)


SCENARIOS = [
    Scenario("kinds", check_kinds("UPPER.JS"),
             files={**KINDS, "KIVO/UPPER.JS": logs("upper")}, args=frames(12, "--init-at", "6")),
    Scenario("kinds-same-name", check_kinds("A.JS"), linux_only=True,
             files={**KINDS, "KIVO/A.JS": logs("upper")}, args=frames(12, "--init-at", "6")),
    Scenario("discovery-allow-js-off", check_allow_js_off, files={
        "KIVO/a.js": logs("a"), "KIVO/t.ts": logs("t"), "KIVO/mymod/index.js": logs("mod"),
        "KIVO/x.boot.mjs": logs("boot"),
        "KIVO/.config/kivo.ini": "[General]\r\nAllowJs=0\r\n\r\n[Host]\r\n"}, args=frames(3)),
    Scenario("mods", check_mods, files={
        "KIVO/mymod/index.js": logs("mine"),
        "KIVO/mymod/mod.json": "{}",
        "KIVO/mymod/setup.boot.mjs": logs("mod boot"),
        "KIVO/super/index.js": logs("super"),
        "KIVO/super/mod.json": '{"name": "Super Mod"}',
        "KIVO/tools[mem]/mod.json": '{"entries": ["a.js", "b.ts"]}',
        "KIVO/tools[mem]/a.js": logs("tool a"),
        "KIVO/tools[mem]/b.ts": logs("tool b"),
        "KIVO/tools[mem]/unlisted.js": logs("unlisted"),
        "KIVO/longname1.js": logs("1"),
        "KIVO/longname2.js": logs("2"),
        "KIVO/longname3.js": logs("3"),
    }, args=["--frames", "3000", "--frame-ms", "100", "--sleep-ms", "20", "--until-no-scripts"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_discovery(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

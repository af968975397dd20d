"""Hostile and careless input: files that are not what they claim, runaway code, abuse of the
bindings. After every case the host keeps ticking, the log says what was refused, and nothing
takes the host down."""
import os
import pathlib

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
    check_alive(o)
    refused(o, f"/KIVO/mymod/index.js': {NOT_A_FILE} (a directory)")


def check_run_script_of_a_directory(o: Outcome):
    check_alive(o)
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
    check_alive(o)
    refused(o, f"/KIVO/f.js': {NOT_A_FILE} (a FIFO)")


def check_link_to_device(o: Outcome):
    check_alive(o)
    refused(o, f"/KIVO/z.js': {NOT_A_FILE} (a device)")


def check_link_to_script(o: Outcome):
    check_alive(o)
    assert '[INFO] ["linked"] "through a link"' in messages(o)


def check_too_large_import(o: Outcome):
    check_alive(o)
    refused(o, "/KIVO/lib/big.js': larger than 64 MiB")
    assert '[INFO] ["importer"] "imported"' not in messages(o)


def make_big(game: pathlib.Path):
    path = game / "KIVO/lib/big.js"
    path.parent.mkdir(parents=True)
    with open(path, "wb") as f:
        f.truncate((64 << 20) + 1)  # sparse: costs no disk


SCENARIOS: list[Scenario] = [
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


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_hostile(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

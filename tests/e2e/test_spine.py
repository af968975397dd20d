"""Start-up, configuration, host identity, the SDK frame and the standalone host."""
import re
import statistics

import pytest

from harness import Outcome, Scenario

DEFAULT_INI = (
    b"[General]\r\nAllowCs=1\r\nAllowJs=1\r\nAllowFxt=1\r\nLogOpcodes=0\r\n"
    b"PermissionLevel=Lax\r\nLogDirectory=\r\n\r\n"
    b"[Host]\r\nEnableSelfHost=0\r\nSelfHostFps=30\r\n\r\n"
    b"[Permissions]\r\nmem=1\r\ndll=1\r\nfs=0\r\nnet=0\r\n"
)
BOTH_OFF = "[WARN] Support for both CS and JS scripts has been disabled."
NOT_INITIALISED = "[ERROR] Runtime has not been initialized yet. Call RuntimeInit() first."
INIT = '[INFO] New event received: "init runtime"'
RELOAD = '[INFO] New event received: "reload runtime"'
NOT_UNKNOWN = "[ERROR] RuntimeInit() can only be called on an unknown host"
SELF_HOST_REFUSAL = (
    "[ERROR] RuntimeInit() can not be called while the self-hosted runtime is active! To disable "
    'the self-hosted runtime open .config/kivo.ini, set "EnableSelfHost" to false and restart '
    "the host.")


def ini(text: str) -> dict[str, str]:
    return {"KIVO/.config/kivo.ini": text.replace("\n", "\r\n")}


def host_version(outcome: Outcome) -> str:
    """The version text of kivo-host: its version resource on Windows, none on Linux."""
    return "1.5.1.0" if outcome.windows else "unknown version"


def ticks(outcome: Outcome) -> list[tuple[int, int]]:
    return [(int(t), int(s)) for t, s in re.findall(r"^tick (\d+) (-?\d+)$", outcome.stdout, re.M)]


def norm(path: str) -> str:
    return path.replace("\\", "/")


# ---- start-up with nothing in place -----------------------------------------------------

def check_fresh_start(o: Outcome):
    assert o.returncode == 0, o.stderr
    assert (o.kivo / ".config/kivo.ini").read_bytes() == DEFAULT_INI
    lines = o.log_text().split("\n")
    assert re.fullmatch(r"\d\d:\d\d:\d\d \[INFO\] KIVO Vesk 1\.5\.1 \(x86\)", lines[0])
    messages = o.log_messages()
    assert f"[INFO] Host identified as kivo-host ({host_version(o)})" in messages
    assert any(re.fullmatch(r"\[INFO\] Image base address 0x[0-9a-f]+", m) for m in messages)
    assert messages.index(INIT) < messages.index('[INFO] New event received: "host shut down"')
    assert messages[-1] == "[INFO] Exit"
    assert lines[-1] == "", "every record ends with LF"
    assert "\r" not in o.log_text()


def check_second_start_empties_the_log(o: Outcome):
    assert o.log_text().count("KIVO Vesk 1.5.1 (x86)") == 1
    assert "stale" not in o.log_text()


def check_version_file(o: Outcome):
    assert "[INFO] Host identified as kivo-host (1.2.3.4)" in o.log_messages()


# ---- configuration ----------------------------------------------------------------------

def check_true_is_not_one(o: Outcome):
    assert BOTH_OFF in o.log_messages()
    assert o.log_messages()[-1] == "[INFO] Exit"


def check_strict_without_permissions_starts(o: Outcome):
    assert o.log_messages()[-1] == "[INFO] Exit"
    assert BOTH_OFF not in o.log_messages()
    assert b"STRICT" in (o.kivo / ".config/kivo.ini").read_bytes(), "the file is never rewritten"


def self_host_steps(o: Outcome) -> list[int]:
    steps = [s for _, s in ticks(o)][1:]
    assert len(steps) >= 5, o.stdout
    return steps


def check_fps_plus_sixty(o: Outcome):
    assert "[INFO] Running self-hosted runtime" in o.log_messages()
    # the step a self-hosted frame gets is what was left of the frame period
    assert 8 <= statistics.median(self_host_steps(o)) <= 16


def check_fps_minus_one_keeps_thirty(o: Outcome):
    assert 24 <= statistics.median(self_host_steps(o)) <= 33


def check_log_directory_created(o: Outcome):
    directory = o.game / "logs" / "deep"
    assert "[INFO] Exit" in o.log_messages(directory)
    assert not (o.game / "kivo_vesk.log").exists()


def check_blank_log_directory(o: Outcome):
    assert o.log_messages()[-1] == "[INFO] Exit"


def check_general_without_host(o: Outcome):
    assert BOTH_OFF in o.log_messages(), "[General] values apply"
    assert "[INFO] Running self-hosted runtime" not in o.log_messages(), "[Host] keeps defaults"


# ---- driving ------------------------------------------------------------------------------

def check_no_init(o: Outcome):
    assert o.log_messages().count(NOT_INITIALISED) == 3
    assert INIT not in o.log_messages()


def check_reinit(o: Outcome):
    messages = o.log_messages()
    assert messages.count(INIT) == 1 and messages.count(RELOAD) == 1
    assert messages.index(INIT) < messages.index(RELOAD)
    assert o.stdout.split("\n")[:4] == ["init", "tick 16 16", "init", "tick 32 16"]


def check_measured_clock(o: Outcome):
    (t1, s1), (t2, s2) = ticks(o)
    assert t1 == 0 and s1 >= 40, "the first frame starts at 0 and spans the time since init"
    assert t2 == s1, "the second frame starts where the first ended"
    assert 40 <= s2 <= 2000


def check_given_clock_leaves_measured_clock(o: Outcome):
    (t1, s1), (t2, s2) = ticks(o)
    assert (t1, s1) == (1000, 0)
    assert t2 == 0 and s2 >= 40, "the measured clock still starts at 0, measured from init"


# ---- self-hosted runtime ------------------------------------------------------------------

def check_self_hosted(o: Outcome):
    messages = o.log_messages()
    assert "[INFO] Running self-hosted runtime" in messages
    assert messages.count(INIT) == 1
    assert SELF_HOST_REFUSAL in messages
    # a second driver is refused too: ticks come from the self-host thread only
    assert messages.count(
        "[ERROR] RuntimeNextTick() can not be called while the self-hosted runtime is active!") == 2
    assert len(ticks(o)) >= 5
    assert messages[-1] == "[INFO] Exit"


SELF_HOST_INI = "[General]\nAllowJs=1\n\n[Host]\nEnableSelfHost=1\nSelfHostFps={fps}\n"

SCENARIOS = [
    Scenario("fresh-start", check_fresh_start),
    Scenario("second-start-empties-log", check_second_start_empties_the_log,
             files={"kivo_vesk.log": "stale record\n"}),
    Scenario("file-version-stand-in", check_version_file,
             files={"kivo-host.version": "1.2.3.4\n"}, linux_only=True),
    Scenario("allowjs-true", check_true_is_not_one,
             files=ini("[General]\nAllowJs=true\n\n[Host]\nEnableSelfHost=0\n")),
    Scenario("strict-no-permissions", check_strict_without_permissions_starts,
             files=ini("[General]\nPermissionLevel=STRICT\n\n[Host]\nEnableSelfHost=0\n")),
    Scenario("fps-plus-sixty", check_fps_plus_sixty, files=ini(SELF_HOST_INI.format(fps="+60")),
             args=["--frames", "0", "--idle-seconds", "2", "--trace-ticks"]),
    Scenario("fps-minus-one", check_fps_minus_one_keeps_thirty,
             files=ini(SELF_HOST_INI.format(fps="-1")),
             args=["--frames", "0", "--idle-seconds", "2", "--trace-ticks"]),
    Scenario("log-directory-created", check_log_directory_created,
             files=ini("[General]\nLogDirectory=logs/deep\n\n[Host]\n")),
    Scenario("log-directory-blank", check_blank_log_directory,
             files=ini("[General]\nLogDirectory=   \n\n[Host]\n")),
    Scenario("general-without-host", check_general_without_host,
             files=ini("[General]\nAllowJs=0\n")),
    Scenario("no-init", check_no_init, args=["--frames", "3", "--no-init"]),
    Scenario("init-at", check_reinit, args=["--frames", "3", "--init-at", "2", "--trace-ticks"]),
    Scenario("measured-clock", check_measured_clock,
             args=["--frames", "2", "--frame-ms", "50", "--measure", "--trace-ticks"]),
    Scenario("given-clock", check_given_clock_leaves_measured_clock, program="sdk-probe",
             exe="sdk-probe", args=["trace", "init", "sleep:50", "tick:1000:0", "tick:0:0"]),
    # kivo-host stops driving a runtime that drives itself: the probe makes the refused calls.
    Scenario("self-hosted", check_self_hosted, files=ini(SELF_HOST_INI.format(fps="30")),
             program="sdk-probe", exe="sdk-probe",
             args=["trace", "init", "tick:16:16", "tick:32:16", "sleep:1000"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_spine(scenario, run_scenario):
    scenario.check(run_scenario(scenario))


# ---- host identification --------------------------------------------------------------------

def identified(o: Outcome) -> str:
    lines = [m for m in o.log_messages() if m.startswith("[INFO] Host identified as ")]
    assert len(lines) == 1, o.log_text()
    return lines[0][len("[INFO] Host identified as "):]


def host_row(id, exe, expected, files=None, known=True, args=("--frames", "1"), program="kivo-host"):
    def check(o: Outcome):
        # only kivo-host carries a version resource; the probe has none on either system
        version = host_version(o) if program == "kivo-host" else "unknown version"
        assert identified(o) == expected.format(version=version)
        assert (NOT_UNKNOWN in o.log_messages()) == known
        assert o.log_messages()[-1] == "[INFO] Exit"
    return Scenario(f"host-{id}", check, exe=exe, files=files or {},
                    args=list(args), program=program)


MANIFEST = "KIVO/.config/manifest.json"
HOSTS = [
    host_row("sa", "GTA_SA", "Grand Theft Auto: San Andreas (1.0)"),
    # Set-up comes a second after loading here, and kivo-host leaves at once when RuntimeInit is
    # refused: the probe stays.
    host_row("resa", "GTA_SA", "Grand Theft Auto: San Andreas (RE) ({version})",
             files={"gta_reversed.asi": ""}, args=("init", "sleep:2000"), program="sdk-probe"),
    host_row("vc", "gta-vc", "Grand Theft Auto: Vice City (1.0)"),
    host_row("vc-steam", "GTA-VC-steam", "GTA-VC-steam ({version})", known=False),
    host_row("relcs", "reLCS_x86_debug", "reLCS ({version})"),
    host_row("gta3", "gta3", "Grand Theft Auto III (1.0)"),
    host_row("manifest-sa", "kivo-host", "Grand Theft Auto: San Andreas (1.0)", files={MANIFEST: '{"host": "sa"}'}),
    host_row("manifest-custom", "kivo-host", "kivo-host ({version})",
             files={MANIFEST: '{"host": "SA", "x": 1}'},
             known=False),
    host_row("manifest-host-name", "kivo-host", "My Host", files={MANIFEST: '{"host_name": "My Host"}'}, known=False),
    host_row("manifest-duplicate", "kivo-host", "kivo-host ({version})",
             files={MANIFEST: '{"host": "sa", "host": "vc"}'}, known=False),
]


@pytest.mark.parametrize("scenario", HOSTS, ids=lambda s: s.id)
def test_host_identification(scenario, run_scenario):
    scenario.check(run_scenario(scenario))


def check_sa_warns_about_cs(o: Outcome):
    assert any(m.startswith("[WARN] KIVO Vesk does not support CS scripts in Grand Theft Auto: "
                            "San Andreas. Download and install KIVO 5 from ") for m in o.log_messages())


def check_another_instance(o: Outcome):
    messages = o.log_messages()
    assert "[INFO] Found another instance of KIVO. Compiled scripts support is delegated." in messages
    assert not any("does not support CS scripts" in m for m in messages)


@pytest.mark.parametrize("scenario", [
    Scenario("sa-cs-warning", check_sa_warns_about_cs, exe="gta_sa"),
    Scenario("sa-other-instance", check_another_instance, exe="gta_sa", files={"III.KIVO.asi": ""}),
], ids=lambda s: s.id)
def test_host_rules(scenario, run_scenario):
    scenario.check(run_scenario(scenario))


# ---- SDK exports ------------------------------------------------------------------------------

def probe(id, exe, calls, check, files=None):
    return Scenario(id, check, program="sdk-probe", exe=exe, args=calls, files=files or {})


def out(o: Outcome) -> list[str]:
    assert o.returncode == 0, o.stdout + o.stderr
    return o.stdout.splitlines()


def hexes(text: str) -> str:
    return " ".join(f"{b:02x}" for b in text.encode())


SDK = [
    probe("ids", "gta_sa", ["host-id"], lambda o: out(o) == ["host-id 5"]),
    probe("id-unknown", "whatever", ["host-id"], lambda o: out(o) == ["host-id 255"]),
    probe("id-custom", "whatever", ["host-id"], lambda o: out(o) == ["host-id 254"],
          files={MANIFEST: '{"host": "SA"}'}),
    probe("host-name-fills", "reVC", ["host-name:4", "host-name:16"], lambda o: out(o) == [
        f"host-name {hexes('reVC')} 23", f"host-name {hexes('reVC')}{' 00' * 12} 23"]),
    probe("set-host-name-known", "gta3", ["set-host-name:x", "host-name:5"], lambda o: (
        out(o)[1] == f"host-name {hexes('gta3')} 00 23"
        and "[WARN] SetHostName() can only be called on an unknown host" in o.log_messages())),
    probe("set-host-name-unknown", "whatever", ["set-host-name:mine", "host-name:5"],
          lambda o: out(o)[1] == f"host-name {hexes('mine')} 00 23"),
    probe("version", "whatever", ["version", "sdk-version", "alloc:64"],
          lambda o: out(o) == ["version 1.5.1 next-byte 23", "sdk-version 7", "alloc zeroed"]),
    probe("log", "whatever", ["log:plug-in says hi"],
          lambda o: "[INFO] plug-in says hi" in o.log_messages()),
    probe("counts", "whatever", ["init", "counts"], lambda o: out(o) == ["counts cs=0 js=0"]),
]


@pytest.mark.parametrize("scenario", SDK, ids=lambda s: s.id)
def test_sdk_exports(scenario, run_scenario):
    assert scenario.check(run_scenario(scenario))


def check_directories(o: Outcome):
    results = [norm(line.split(" ", 1)[1]) for line in out(o)]
    kivo, kivo9, config, exe_dir, cwd, folder, *resolved = results
    game = norm(cwd)
    assert kivo == kivo9 == folder == f"{game}/KIVO"
    assert config == f"{game}/KIVO/.config"
    assert exe_dir == game
    assert resolved == [f"{game}/KIVO/data/x.txt", f"{game}/KIVO/x.txt", f"{game}/x.txt",
                        f"{game}/x.txt"]


@pytest.mark.parametrize("scenario", [probe("dirs", "whatever", [
    "dir:0", "dir:9", "dir:1", "dir:5", "cwd", "kivo-folder",
    "resolve:KIVO/data/x.txt", "resolve:./x.txt", "resolve:x.txt", "resolve:a/../x.txt"],
    check_directories)], ids=lambda s: s.id)
def test_directories_and_paths(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

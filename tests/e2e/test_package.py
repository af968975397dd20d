"""The release package for players (tools/package.sh): what the zip holds, that the same inputs
give the same bytes, and, on Windows, that the unpacked package runs as a player gets it."""
import importlib.util
import os
import subprocess
import zipfile

import pytest

from conftest import BUILD
from harness import ROOT, Outcome, Scenario

_spec = importlib.util.spec_from_file_location("kivo_package", ROOT / "tools" / "package.py")
package = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(package)

VERSION = package.project_version()
DIST_ZIP = ROOT / "dist" / package.package_name(VERSION)
PLUGINS = ["Tessel.kivo", "Parvin.kivo", "Zodran.kivo"]
# The whole listing, in this order: players unzip it straight into the game's folder.
LISTING = ["README.txt", "THIRD-PARTY-NOTICES.txt", "kivo_vesk.asi", "KIVO/", "KIVO/01-hello.js", "KIVO/KIVO_PLUGINS/",
           *(f"KIVO/KIVO_PLUGINS/{name}" for name in PLUGINS), "KIVO/KIVO_TEXT/"]


def run_packager(bin_dir, out):
    return subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "package.py"), "--bin", str(bin_dir),
                           "--out", str(out)], capture_output=True, text=True, timeout=120)


def test_package_holds_what_players_need_and_nothing_else(tmp_path):
    # Stand-ins for a win32 bin folder: the deliverables and what a build also holds there.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ["kivo_vesk.asi", *PLUGINS, "Probe.kivo", "Refuser.kivo", "kivo-host.exe",
                 "runtime-tests.exe", "substitute-re3.pdb"]:
        (bin_dir / name).write_bytes(name.encode() * 50)
    first = run_packager(bin_dir, tmp_path / "a")
    assert first.returncode == 0, first.stderr
    # Newer inputs with the same content must not change a byte.
    for path in bin_dir.iterdir():
        os.utime(path, (2_000_000_000, 2_000_000_000))
    assert run_packager(bin_dir, tmp_path / "b").returncode == 0
    built = tmp_path / "a" / DIST_ZIP.name
    assert built.read_bytes() == (tmp_path / "b" / DIST_ZIP.name).read_bytes()
    assert sorted(p.name for p in (tmp_path / "a").iterdir()) == [DIST_ZIP.name]  # no partial left

    with zipfile.ZipFile(built) as archive:
        assert archive.namelist() == LISTING
        assert archive.read("kivo_vesk.asi") == (bin_dir / "kivo_vesk.asi").read_bytes()
        readme = archive.read("README.txt")
        archive.extractall(tmp_path / "game")
    assert readme.startswith(f"KIVO Vesk {VERSION}\r\n".encode())
    assert b"\n" not in readme.replace(b"\r\n", b""), "a line without CR LF"
    readme.decode("ascii")
    notices = (tmp_path / "game" / "THIRD-PARTY-NOTICES.txt").read_text(encoding="utf-8")
    for name in ["nlohmann/json", "winpthreads", "QuickJS", "Apache License"]:
        assert name in notices, name
    text = tmp_path / "game" / "KIVO" / "KIVO_TEXT"
    assert text.is_dir() and not any(text.iterdir())


def test_package_refuses_a_build_without_a_deliverable(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ["kivo_vesk.asi", "Tessel.kivo", "Parvin.kivo"]:
        (bin_dir / name).write_bytes(b"x")
    done = run_packager(bin_dir, tmp_path / "out")
    assert done.returncode == 1
    assert "Zodran.kivo" in done.stderr
    assert not (tmp_path / "out" / DIST_ZIP.name).exists()


def unpack_package(game):
    if DIST_ZIP.is_file():
        with zipfile.ZipFile(DIST_ZIP) as archive:
            archive.extractall(game)


def check_package_runs(o: Outcome):
    assert DIST_ZIP.is_file(), f"no {DIST_ZIP}: tools/package.sh builds it"
    with zipfile.ZipFile(DIST_ZIP) as archive:
        assert archive.namelist() == LISTING
        assert archive.read("kivo_vesk.asi") == (BUILD / "bin" / "kivo_vesk.asi").read_bytes(), \
            "the package is older than the build: run tools/package.sh"
    assert o.returncode == 0, o.stderr[-2000:]
    m = o.log_messages()
    expected = [f"[INFO] KIVO Vesk {VERSION} (x86)",
                *(f"[INFO] Loaded plugin {name}" for name in PLUGINS),
                '[INFO] ["01-hell"] "Hello from" "unknown"']
    missing = [line for line in expected if line not in m]
    assert not missing, (missing, m)
    # (one warning is the standalone host's: an unknown host)
    assert not [line for line in m if line.startswith("[ERROR]")], m
    assert m[-1] == "[INFO] Exit", m[-5:]


SCENARIOS = [
    # The zip unpacked into an empty game folder, and nothing of the build but the host program:
    # the runtime, plug-ins and example are the package's. The standalone host's definitions
    # are added in KIVO/.config (the scenario's default), since there is no game whose
    # definitions the runtime could download; a player's runtime fetches its game's.
    Scenario("package-runs-as-unpacked", check_package_runs, setup=unpack_package,
             runtime_beside=False, windows_only=True,
             args=["--runtime", "kivo_vesk.asi", "--frames", "300", "--sleep-ms", "10"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_package_runs(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

"""The typings start-up writes on host gta3 with the real definition files: the type checker
accepts them, together with the enums index and the project file beside them, and a script
using the classes and the global bindings type-checks against them. Linux only: the checker is a
build-machine tool (the TypeScript package that tools/fetch-deps.sh deps/tsc.lock unpacks)."""
from __future__ import annotations

import json
import shutil
import subprocess

import pytest

from harness import ROOT, SHARED, Outcome, Scenario

TSC = ROOT / ".deps/tsc/bin/tsc"
CONFIG = "KIVO/.config"

# Written after the run: a script in KIVO at start-up would be run, not just checked.
EXAMPLE = ROOT / "tests/data/typings_example.ts"


def definitions() -> dict[str, bytes]:
    files = {f"{CONFIG}/manifest.json": json.dumps({"host": "gta3"}).encode()}
    for name in ("gta3.json", "gta3.enums.mts", "unknown_x86.json", "unknown_x86.enums.mts"):
        files[f"{CONFIG}/{name}"] = (SHARED / "fixtures/definitions" / name).read_bytes()
    return files


def check_type_checks(o: Outcome):
    assert o.returncode == 0, o.stderr[-2000:]
    for path in (f"{CONFIG}/gta3.d.ts", f"{CONFIG}/enums.ts", "KIVO/tsconfig.json"):
        assert (o.game / path).is_file(), f"start-up wrote no {path}; log:\n{o.log_text()}"
    typings = (o.game / CONFIG / "gta3.d.ts").read_text(encoding="utf-8")
    assert typings.startswith("// Quorvane Library v0.393\n")
    shutil.copyfile(EXAMPLE, o.kivo / "example.ts")
    if not TSC.is_file():
        pytest.fail(f"no type checker at {TSC}: run tools/fetch-deps.sh deps/tsc.lock")
    done = subprocess.run(["node", str(TSC), "--noEmit", "--strict", "-p", str(o.kivo)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


SCENARIOS = [
    Scenario("typings-gta3", check_type_checks, files=definitions(),
             args=["--frames", "1", "--no-init"], definitions=False, linux_only=True),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_typings(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

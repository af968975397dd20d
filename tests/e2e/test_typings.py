"""The typings start-up writes on host gta3 with the real definition files: the type checker
accepts them, together with the enums index and the project file beside them, and a script
using the classes and the global bindings type-checks against them. Linux only: the checker is a
build-machine tool (the TypeScript package that tools/fetch-deps.sh deps/tsc.lock unpacks)."""
from __future__ import annotations

import json
import subprocess

import pytest

from harness import ROOT, SHARED, Outcome, Scenario

TSC = ROOT / ".deps/tsc/bin/tsc"
CONFIG = "KIVO/.config"

# Written after the run: a script in KIVO at start-up would be run, not just checked. The
# expected errors fail the check when the typings grow too loose (any) to catch mistakes.
EXAMPLE = """\
import { PedType, WeaponType } from "./.config/enums";

const car = Car.Create(90, 0, 0, 10).setHeading(90);
if (car.isHealthGreater(500)) log("healthy");
const { x, y, z } = car.getCoordinates();
const boat: Boat = Boat.Create(120, x, y, z).anchor(true);
const hero = Char.Create(PedType.CivMale, 7, x, y, z);
hero.giveWeapon(WeaponType.Pistol, 30);
// @ts-expect-error a car is no player
const wrong: Player = Car.Create(90, 0, 0, 0);
// @ts-expect-error no such method
car.fly();

const stop = addEventListener<{ score: int }>("score", (event) => log(event.name, event.data.score));
dispatchEvent("score", { score: 1 });
stop();
const timeout = setTimeout((text: string) => log(text), 100, "later");
clearTimeout(timeout);
clearInterval(setInterval(() => log(TIMERA, TIMERB), 1000));
await asyncWait(10);

const base: int = Memory.GetImageBase();
const value: int = Memory.ReadI32(base + 0x100);
const call = Memory.Fn.Cdecl(0x401000);
log(call(1, value, "text"), Memory.Fn.ThiscallFloat(0x401000, base)());

log(KIVO.version.major, KIVO.apiVersion.toString(), KIVO.hostVersion?.minor);
FxtStore.insert("KEY", "text", true);
if (HOST === "gta3" && ONMISSION) exit("done");
"""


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
    (o.kivo / "example.ts").write_text(EXAMPLE, encoding="utf-8")
    if not TSC.is_file():
        pytest.fail(f"no type checker at {TSC}: run tools/fetch-deps.sh deps/tsc.lock")
    done = subprocess.run(["node", str(TSC), "--noEmit", "-p", str(o.kivo)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


SCENARIOS = [
    Scenario("typings-gta3", check_type_checks, files=definitions(),
             args=["--frames", "1", "--no-init"], definitions=False, linux_only=True),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_typings(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

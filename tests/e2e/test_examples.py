"""The shipped examples, run the way a user runs them, several times in a row: every run plays
them through (a spawned script included) and ends by itself."""
import shutil

import pytest

from harness import ROOT, Outcome, Scenario

RUNS = 4

# One line per example, the spawned script's last one included, then the host's own end.
EXPECTED = [
    '[INFO] ["01-hell"] "Hello from" "unknown"',
    '[INFO] ["02-time"] Exit reason: done counting',
    '[INFO] ["03-even"] "half a second later"',
    '[INFO] ["greeter"] "hello player (2/2)"',
    '[INFO] script "greeter" has been disposed',
]


def lay_out_examples(game):
    shutil.copytree(ROOT / "examples" / "KIVO", game / "KIVO", dirs_exist_ok=True)


def check_every_run(o: Outcome):
    # A run that hangs is ended by the time limit (124 under Wine) and stops the row.
    assert o.run_codes == [0] * RUNS, (o.run_codes, o.stderr[-2000:])
    for run in range(1, RUNS + 1):
        m = o.log_messages(o.run_folder(run))
        missing = [line for line in EXPECTED if line not in m]
        assert not missing, (run, missing, m[-20:])
        assert m[-1] == "[INFO] Exit", (run, m[-5:])
        assert not any("panicked" in line.lower() for line in m), (run, m)
        # the INI file the plug-in example writes lives on between runs
        settings = f'[INFO] ["05-sett"] "run" {run} "volume" 0.5 "player" "modder"'
        assert settings in m, (run, [x for x in m if "05-sett" in x or "ERROR" in x])
    assert o.stdout.count("[text box] A text box: this host prints it") == RUNS, o.stdout


SCENARIOS = [
    # The command a user types; the examples carry their own definitions.
    Scenario("examples-run-again-and-again", check_every_run, setup=lay_out_examples,
             args=["--frames", "120", "--sleep-ms", "16"], definitions=False, runs=RUNS,
             plugins=["Tessel.kivo", "Parvin.kivo", "Zodran.kivo"]),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.id)
def test_examples(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

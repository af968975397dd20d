"""Hostile and careless input: files that are not what they claim, runaway code, abuse of the
bindings. After every case the host keeps ticking, the log says what was refused, and nothing
takes the host down."""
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


SCENARIOS: list[Scenario] = [
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.id for s in SCENARIOS])
def test_hostile(scenario, run_scenario):
    scenario.check(run_scenario(scenario))

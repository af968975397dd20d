"""End-to-end tests: the real kivo-host drives the real runtime library over temporary game
folders. KIVO_BUILD names the build folder whose bin/ holds the programs (default build/i386);
with KIVO_WINDOWS=1 the scenarios run on the win32 build under Wine instead, all in one VM run."""
import os
import pathlib
import warnings

import pytest

from harness import ROOT, Scenario, run_linux, run_windows_batch

WINDOWS = os.environ.get("KIVO_WINDOWS") == "1"
BUILD = pathlib.Path(os.environ.get("KIVO_BUILD", ROOT / "build" / ("win32" if WINDOWS else "i386")))


def pytest_configure(config):
    config.addinivalue_line("markers", "scenarios: parametrised over Scenario rows")


@pytest.fixture(scope="session")
def windows_outcomes(request, tmp_path_factory):
    """All scenarios of the session, run in one VM start (Windows only)."""
    scenarios = {}
    for item in request.session.items:
        callspec = getattr(item, "callspec", None)
        scenario = callspec.params.get("scenario") if callspec else None
        if isinstance(scenario, Scenario) and not scenario.linux_only:
            known = scenarios.setdefault(scenario.id, scenario)
            assert known is scenario, f"two scenarios share the id {scenario.id}"
    return run_windows_batch(list(scenarios.values()), BUILD, tmp_path_factory.mktemp("windows"))


@pytest.fixture
def run_scenario(request, tmp_path):
    def run(scenario: Scenario):
        if WINDOWS:
            if scenario.linux_only:
                pytest.skip("needs a Linux stand-in")
            outcome = request.getfixturevalue("windows_outcomes")[scenario.id]
            for report in outcome.exit_hangs:
                warnings.warn(f"{scenario.id}: a run never ended after the host's last frame and "
                              f"was run again; its threads then:\n{report[-6000:]}")
            return outcome
        if scenario.windows_only:
            pytest.skip("needs the Windows build")
        return run_linux(scenario, BUILD, tmp_path)
    return run

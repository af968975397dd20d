"""End-to-end tests: the real kivo-host drives the real runtime library over a temporary KIVO
tree. KIVO_BUILD names the build folder whose bin/ holds the programs (default build/i386)."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("KIVO_BUILD", ROOT / "build" / "i386"))

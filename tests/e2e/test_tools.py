"""The project's own tools."""
import subprocess

import pytest

from conftest import WINDOWS
from harness import ROOT


@pytest.mark.skipif(WINDOWS, reason="a build-machine tool")
def test_quickjs_tarball_with_wrong_integrity_is_rejected(tmp_path):
    tarball = tmp_path / "qjsc-0.3.0.tgz"
    tarball.write_bytes(b"not the pinned tarball")
    done = subprocess.run([str(ROOT / "tools/fetch-quickjs.sh"), "--tarball", str(tarball)],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert "integrity mismatch" in done.stderr

import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# True in the suite's second run, against the sanitizer build with its runtimes preloaded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "ci_scripts: tests of the CI scripts, which load no native code of ours; the "
        "sanitizer run and the run without fixtures leave them out (-m 'not ci_scripts')")


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    path = pathlib.Path(env) if env else ROOT.parent / "shared" / "fixtures"
    return path if path.is_dir() else None


@pytest.fixture
def fixtures():
    path = fixtures_dir()
    if path is None:
        pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    return path

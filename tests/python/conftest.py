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


# `make test` installs every peer the tests import (the Makefile's
# PIP_PACKAGES and APT_TEST_PACKAGES) and sets SYLO_REQUIRE_PEERS, as CI
# sets CI: there a test or a module skipped because a peer does not import
# fails instead, so a broken install cannot pass as skips.
def _peer_missing(report):
    required = os.environ.get("SYLO_REQUIRE_PEERS") or os.environ.get("CI")
    return (bool(required) and report.skipped and isinstance(report.longrepr, tuple)
            and str(report.longrepr[2]).startswith(("Skipped: could not import", "could not import")))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if _peer_missing(report):
        report.outcome = "failed"


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    # A module-level importorskip skips the module as it is collected.
    outcome = yield
    report = outcome.get_result()
    if _peer_missing(report):
        report.outcome = "failed"


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    report = outcome.get_result()
    if _peer_missing(report):
        report.outcome = "failed"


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


@pytest.fixture(scope="module")
def client():
    """A Dask client of two one-thread worker processes, for split runs."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def decoder_children():
    """The TNG decoder processes this process has started and not reaped:
    its children named tng_decode (a Dask cluster or a peer program another
    test left running is not counted)."""
    n = 0
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/children") as f:
                pids = f.read().split()
        except FileNotFoundError:  # a thread that ended since the listing
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    n += f.read().strip() == "tng_decode"
            except FileNotFoundError:  # ended since
                pass
    return n


def read_every_way(path, system, frames):
    """The coordinates of a file's first `frames` frames read one frame a
    call, as one chunk and into one array, checked equal to the bit; the
    array."""
    import numpy as np
    import sylo_py as s

    one = s.open_trajectory_auto(str(path), system)
    each = np.concatenate([one.read_chunk(max_frames=1)["coords"] for _ in range(frames)])
    whole = s.open_trajectory_auto(str(path), system).read_chunk(max_frames=frames)["coords"]
    into = np.full((frames, system.n_atoms(), 3), 7.0, np.float32)
    assert s.open_trajectory_auto(str(path), system).read_chunk_into(into) == frames
    assert each.tobytes() == np.ascontiguousarray(whole).tobytes() == into.tobytes()
    return into

"""The guard against peers missing under `make test` (conftest.py): every
program and module the Makefile's lists install is here, and a skip for one
that is missing fails under SYLO_REQUIRE_PEERS whatever its reason says
(skipif on shutil.which, importorskip with a reason of its own, at module
level too, a skip after a failed lookup, a reason naming the peer), while
skips of other kinds stay skips, and every skip stays one without it."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import conftest

HERE = pathlib.Path(__file__).resolve().parent


def test_every_peer_make_test_installs_is_here():
    if not conftest._required():
        pytest.skip("SYLO_REQUIRE_PEERS is not set: the peers are optional")
    assert conftest.missing_peers(conftest.PEERS) == []


@pytest.mark.ci_scripts
def test_every_listed_package_is_known():
    # A package added to the Makefile's test list names the programs it gives.
    lists = conftest.make_lists()
    assert set(lists["APT_TEST_PACKAGES"].split()) <= set(conftest.PROGRAMS)
    registry = conftest.peer_registry(lists)
    for name in ("gmx", "cpptraj", "lmp", "mkdssp", "distributed", "mdtraj", "netcdf4", "martini-taster"):
        assert name in registry, name


# Each case: the test file's body, and its outcome under SYLO_REQUIRE_PEERS (without, each skips).
CASES = {
    "skipif_which": ('''
        @pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
        def test_it():
            pass
    ''', "fails"),
    "skipif_words_of_its_own": ('''
        NEEDED = shutil.which("lmp")

        @pytest.mark.skipif(NEEDED is None, reason="runs the argon system")
        def test_it():
            pass
    ''', "fails"),
    "skip_after_lookup": ('''
        def test_it():
            if shutil.which("cpptraj") is None:
                pytest.skip("the restart is read here")
    ''', "fails"),
    "importorskip_with_reason": ('''
        def test_it():
            pytest.importorskip("mdtraj", reason="MDTraj writes the files")
    ''', "fails"),
    "reason_names_it": ('''
        def test_it():
            pytest.skip("the split route needs dask.distributed, which is not installed")
    ''', "fails"),
    "present_peer_named": ('''
        def test_it():
            pytest.skip("numpy's check runs in the release build")
    ''', "skipped"),
    "fixtures": ('''
        def test_it():
            pytest.skip("shared fixtures folder not found (set SYLO_FIXTURES)")
    ''', "skipped"),
    "unlisted_program": ('''
        def test_it():
            if shutil.which("orca") is None:
                pytest.skip("ORCA is not installed")
    ''', "skipped"),
    "module_level_importorskip": ('''
        netCDF4 = pytest.importorskip("netCDF4", reason="netCDF4 writes the files")

        def test_it():
            pass
    ''', "fails"),
}


def run_cases(tmp_path, required):
    """{case: outcome} of the cases run by pytest with the guard as a plugin,
    gmx, lmp and cpptraj off PATH and mdtraj, netCDF4 and distributed hidden."""
    for name, (body, _) in CASES.items():
        head = ("import sys\nfor m in ('mdtraj', 'netCDF4', 'distributed'):\n    sys.modules[m] = None\n"
                "import shutil\nimport pytest\n")
        (tmp_path / f"test_{name}.py").write_text(head + textwrap.dedent(body))
    env = {k: v for k, v in os.environ.items() if k not in ("SYLO_REQUIRE_PEERS", "CI", "PYTEST_ADDOPTS")}
    env["PATH"] = str(tmp_path / "bin")  # no program at all
    env["PYTHONPATH"] = str(HERE)
    if required:
        env["SYLO_REQUIRE_PEERS"] = "1"
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", "-rA",
                           "--continue-on-collection-errors", "-o", "addopts=", str(tmp_path)],
                          capture_output=True, text=True, cwd=tmp_path, env=env)
    got = {}
    for line in done.stdout.splitlines():
        m = re.match(r"^(PASSED|FAILED|SKIPPED|ERROR)\b.*?test_(\w+)\.py", line)
        if m:
            got[m.group(2)] = "skipped" if m.group(1) == "SKIPPED" else "fails"  # a setup failure is an ERROR
    return got, done.stdout


@pytest.mark.ci_scripts
def test_skips_for_missing_peers_fail_only_where_required(tmp_path):
    required, out = run_cases(tmp_path, True)
    assert required == {name: want for name, (_, want) in CASES.items()}, out
    optional, out = run_cases(tmp_path, False)
    assert optional == {name: "skipped" for name in CASES}, out

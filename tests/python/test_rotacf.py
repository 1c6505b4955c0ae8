import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = pathlib.Path(__file__).resolve().parent / "reference"


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    return sysm, sysm.select("resname SOL")


def test_rotacf_matches_gmx_rotacf(fixtures, water):
    sysm, sol = water
    ref = np.loadtxt(REF / "rotacf_md_xtc_oh1.txt")
    for mode in ("ring", "fft", "multi_tau"):
        traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
        t, d = s.PyRotAcfPlan(sol, orientation=[1, 2], lag_mode=mode, max_lag=20).run(traj, sysm)
        assert d.shape[1] == 4
        k = len(ref)
        np.testing.assert_allclose(t[:k], ref[:, 0], atol=1e-6)
        np.testing.assert_allclose(d[:k, 1], ref[:, 1], atol=1e-3)
        np.testing.assert_allclose(d[:k, 3], ref[:, 2], atol=1e-3)


def test_rotacf_orientation_checks(water):
    sysm, sol = water
    cases = [
        (dict(), RuntimeError, r"^orientation indices required for rotacf plan$"),
        (dict(orientation=[0, 2]), RuntimeError, r"^orientation indices are 1-based and must be >= 1$"),
        (dict(orientation=[1, 2, 0, 4]), RuntimeError, r"^orientation indices are 1-based and must be >= 1$"),
        (dict(orientation=[]), RuntimeError, r"^orientation must be length-2 \(vector\) or length-3 \(plane\) indices$"),
        (dict(orientation=[1, 2, 3, 4]), RuntimeError, r"^orientation must be length-2"),
        (dict(orientation="12"), TypeError, r"^argument 'orientation': Can't extract `str` to `Vec`$"),
        (dict(group_by="x"), RuntimeError, r"^parse error: invalid group_by 'x'"),
        (dict(orientation=[1, 2], p2_legendre=None), TypeError, r"^argument 'p2_legendre': "),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            s.PyRotAcfPlan(sol, **kw)
    s.PyRotAcfPlan(sol, orientation=(1, 2, 3))

import inspect
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = pathlib.Path(__file__).resolve().parent / "reference"


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    return sysm, sysm.select("name OW")


def open_md(fixtures, sysm):
    return s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)


def test_msd_matches_mdanalysis_in_every_mode(fixtures, water):
    sysm, ow = water
    ref = np.loadtxt(REF / "msd_md_xtc_ow.txt")
    totals = {}
    for mode in ("fft", "ring", "multi_tau", "auto"):
        t, d = s.PyMsdPlan(ow, group_by="atom", lag_mode=mode).run(open_md(fixtures, sysm), sysm)
        assert t.dtype == np.float32 and d.dtype == np.float32 and d.shape[1] == 8
        assert np.allclose(t[:3], [0.02, 0.04, 0.06], rtol=1e-5)  # frames every 0.02 ps
        totals[mode] = d[:, 7]
        assert np.array_equal(d[:, 6], d[:, 7])  # one type: type column is the all column
    np.testing.assert_allclose(totals["fft"], ref, rtol=1e-5)
    # XTC files carry no frame count, so auto streams multi-tau here.
    np.testing.assert_array_equal(totals["auto"], totals["multi_tau"])
    np.testing.assert_allclose(totals["ring"][:20], ref, rtol=1e-5)
    np.testing.assert_allclose(totals["multi_tau"][:15], totals["ring"][:15], rtol=1e-6)


def test_msd_grouping_by_residue_and_frame_indices(fixtures, water):
    sysm, ow = water
    water_sel = sysm.select("resname SOL")
    t, d = s.PyMsdPlan(water_sel, lag_mode="fft", group_types=[0, 1] * 174).run(
        open_md(fixtures, sysm), sysm, frame_indices=[0, 1, 2, 3])
    assert d.shape == (3, 12)
    np.testing.assert_allclose(d[:, 11], 0.5 * (d[:, 9] + d[:, 10]), rtol=1e-5)
    with pytest.raises(RuntimeError, match=r"^mismatch: group_types length does not match group count$"):
        s.PyMsdPlan(water_sel, group_types=[0, 1]).run(open_md(fixtures, sysm), sysm)


def test_msd_constructor_options(water):
    sysm, ow = water
    assert str(inspect.signature(s.PyMsdPlan)).startswith("(selection, group_by='resid', axis=None")
    assert "PyMsdPlan" in s.__all__
    s.PyMsdPlan(ow, group_by="chain_resid", lag_mode="multi-tau", multi_tau_m=0, multi_tau_levels=0,
                max_lag=0, memory_budget_bytes=0, axis=(0, 0, 0), time_binning=(1, 2))
    cases = [
        (dict(group_by="Resid"), RuntimeError,
         r"^parse error: invalid group_by 'Resid' \(use atom, resid, chain, resid_chain, segid\)$"),
        (dict(group_by="x", lag_mode="FFT"), RuntimeError, r"^parse error: invalid group_by 'x'"),
        (dict(lag_mode="FFT"), RuntimeError, r"^lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'$"),
        (dict(group_by=None), TypeError, r"^argument 'group_by': "),
        (dict(axis=[0, 0, 1]), TypeError, r"^argument 'axis': 'list' object cannot be converted to 'PyTuple'$"),
        (dict(frame_decimation=(1, 2, 3)), ValueError, r"^expected tuple of length 2, but got tuple of length 3$"),
        (dict(group_types="abc"), TypeError, r"^argument 'group_types': Can't extract `str` to `Vec`$"),
        (dict(max_lag=-1), OverflowError, None),
        (dict(frame_decimation=(0, 0)), ValueError, r"^frame_decimation stride must be > 0$"),
        (dict(dt_decimation=(1, 1, 2, 0)), ValueError, r"^dt_decimation strides must be > 0$"),
        (dict(selection="name OW"), TypeError, r"^argument 'selection': "),
    ]
    for kw, exc, msg in cases:
        kw.setdefault("selection", ow)
        with pytest.raises(exc, match=msg):
            s.PyMsdPlan(**kw)


def synthetic(frames=6, times=None):
    """Atom 0 moves +1 A in z per frame, atom 1 (another residue) stays."""
    sysm = s.PySystem.from_arrays({"name": ["A", "B"], "resid": [1, 2], "mass": [1.0, 1.0]})
    coords = np.zeros((frames, 2, 3), dtype=np.float32)
    coords[:, 0, 2] = np.arange(frames)
    kw = {} if times is None else {"time_ps": np.asarray(times, dtype=np.float32)}
    return sysm, s.PyTrajectory.from_numpy(coords, **kw)


def test_msd_axis_types_times_and_spacing():
    sysm, traj = synthetic(times=[0, 0.5, 1, 1.5, 2, 2.5])
    both = sysm.select_indices([0, 1])
    t, d = s.PyMsdPlan(both, axis=(0.0, 0.0, 2.0), group_types=[0, 1], lag_mode="fft").run(traj, sysm)
    assert t.tolist() == [0.5, 1.0, 1.5, 2.0, 2.5]
    assert d.shape == (5, 15)
    lag2 = d[1]
    assert lag2[6] == pytest.approx(4) and lag2[8] == pytest.approx(2)  # z: type 0, all
    assert lag2[9] == pytest.approx(4) and lag2[12] == pytest.approx(4)  # axis, total of type 0
    assert lag2[13] == 0 and lag2[0] == 0

    sysm, traj = synthetic(frames=1)
    t, d = s.PyMsdPlan(sysm.select_indices([0])).run(traj, sysm)
    assert t.shape == (0,) and d.shape == (0, 8)  # no lag, the columns of one type

    sysm, traj = synthetic(frames=4, times=[0, 1, 2, 4])
    with pytest.raises(RuntimeError, match=r"^mismatch: msd requires uniform frame spacing for lag-time output$"):
        s.PyMsdPlan(sysm.select_indices([0]), lag_mode="ring").run(traj, sysm)
    traj.reset()
    t, d = s.PyMsdPlan(sysm.select_indices([0]), lag_mode="ring", max_lag=3,
                       time_binning=(2.5, 0.0)).run(traj, sysm)
    assert t.tolist() == [1, 2, 3] and d.shape == (3, 8)

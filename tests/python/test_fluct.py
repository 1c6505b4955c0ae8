"""Fluctuation, per-residue RMSD, averaged-structure and centre classes."""
import numpy as np
import pytest

import sylo_py as s
from test_align import exhausted
from test_geometry import make


def wobble():
    rng = np.random.default_rng(7)
    return rng.normal(size=(6, 4, 3)).astype(np.float32) + np.arange(4, dtype=np.float32)[None, :, None]


def test_fluctuations():
    frames = wobble()
    sysm, traj = make(frames)
    sel = sysm.select_indices([0, 2, 3])
    results = {}
    for cls in (s.PyRmsfPlan, s.PyAtomicFluctPlan, s.PyBfactorsPlan, s.PyAtomicAdpPlan):
        for chunk in (1, 100):
            traj.reset()
            results[cls.__name__, chunk] = cls(sel).run(traj, sysm, chunk_frames=chunk)
        assert np.array_equal(results[cls.__name__, 1], results[cls.__name__, 100])
    rmsf = results["PyRmsfPlan", 1]
    x = frames[:, [0, 2, 3]].astype(np.float64)
    np.testing.assert_allclose(rmsf, np.sqrt(((x - x.mean(0)) ** 2).sum(2).mean(0)), rtol=1e-6)
    assert np.array_equal(results["PyAtomicFluctPlan", 1], rmsf)
    np.testing.assert_allclose(results["PyBfactorsPlan", 1], 26.318945069571622 * rmsf.astype(np.float64) ** 2,
                               rtol=1e-6)
    adp = results["PyAtomicAdpPlan", 1]
    assert adp.shape == (3, 6)
    np.testing.assert_allclose(adp[:, :3].sum(1), rmsf.astype(np.float64) ** 2, rtol=1e-5)
    # One frame: all zero; no frames: zeros and a 0 x 6 matrix.
    one, _ = make(frames[0]), None
    sys1, tr1 = one
    assert not s.PyRmsfPlan(sys1.select_indices([0, 1])).run(tr1, sys1).any()
    sys0, tr0 = exhausted(4)
    assert np.array_equal(s.PyBfactorsPlan(sys0.select_indices([0, 1])).run(tr0, sys0, frame_indices=[]), [0, 0])
    assert s.PyAtomicAdpPlan(sys0.select_indices([0, 1])).run(tr0, sys0, frame_indices=[]).shape == (0, 6)


def test_rmsd_per_residue():
    pts = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    sysm = s.PySystem.from_arrays({"name": ["X"] * 4, "resid": [10, -2, 10, 3]}, pts)
    moved = pts + np.float32(2.0)
    traj = s.PyTrajectory.from_numpy(np.stack([pts, moved]), None)
    sel = sysm.select_indices([0, 1, 2, 3])
    ids, vals = s.PyRmsdPerResPlan(sel, align=False).run(traj, sysm)
    # The file's residues in file order: residue 10 comes back as its own.
    assert ids.dtype == np.int32 and ids.tolist() == [10, -2, 10, 3]
    assert vals.shape == (2, 4)
    assert np.array_equal(vals[0], [0, 0, 0, 0])
    np.testing.assert_allclose(vals[1], [np.sqrt(12)] * 4, rtol=1e-6)
    traj.reset()
    _, fitted = s.PyRmsdPerResPlan(sel).run(traj, sysm)
    np.testing.assert_allclose(fitted, 0, atol=1e-5)
    with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
        s.PyRmsdPerResPlan(sel, "Frame0")


def test_averages_and_centres():
    xs = np.array([0, 3, 6, 15], np.float32)
    frames = np.zeros((4, 2, 3), np.float32)
    frames[:, 1, 0] = xs
    sysm, traj = make(frames, box=[[10, 10, 10]] * 4, masses=[0, 0])
    sel = sysm.select_indices([1])
    run = s.PyRunningAveragePlan(sel).run(traj, sysm)
    assert run.shape == (4, 3) and run[:, 0].tolist() == [0, 1.5, 3, 6]
    traj.reset()
    win = s.PyRunningAveragePlan(sel, window=2).run(traj, sysm)
    assert win[:, 0].tolist() == [0, 1.5, 4.5, 10.5]
    traj.reset()
    d = s.PyRunningAverageTrajectoryPlan(sel, window=10).run(traj, sysm)
    assert d["coords"].shape == (4, 1, 3) and d["coords"][:, 0, 0].tolist() == [0, 1.5, 3, 6]
    assert d["box"].shape == (4, 3) and d["time_ps"] is None
    three = np.zeros((3, 1, 3), np.float32)
    three[:, 0, 0] = [1, 2, 4]
    sys3, tr3 = make(three)
    outs = []
    for cls in (s.PyAverageFramePlan, s.PyMakeStructurePlan, s.PyMeanStructurePlan):
        tr3.reset()
        outs.append(cls(sys3.select_indices([0])).run(tr3, sys3))
    assert outs[0][0] == np.float32(7.0 * (1.0 / 3.0))
    assert all(np.array_equal(outs[0], o) for o in outs)
    traj.reset()
    both = sysm.select_indices([0, 1])
    with pytest.raises(RuntimeError, match="^invalid: center_of_mass: selection '__indices__' weighs 0; "
                                           "use PyCenterOfGeometryPlan$"):
        s.PyCenterOfMassPlan(both).run(traj, sysm)  # all masses zero
    traj.reset()
    cog = s.PyCenterOfGeometryPlan(both).run(traj, sysm)
    np.testing.assert_allclose(cog[:, 0], xs / 2)
    sys0, tr0 = exhausted(2)
    assert s.PyMeanStructurePlan(sys0.select_indices([0])).run(tr0, sys0, frame_indices=[]).shape == (0,)
    assert s.PyRunningAveragePlan(sys0.select_indices([0, 1])).run(tr0, sys0, frame_indices=[]).shape == (0, 6)
    traj.reset()
    with pytest.raises(RuntimeError, match=r"^mismatch: selection index 5 out of bounds for trajectory with 2 atoms$"):
        s.PyMeanStructurePlan(sysm.select_indices([5])).run(traj, sysm)

"""Velocity, DRID and projection classes."""
import numpy as np
import pytest

import sylo_py as s
from test_align import exhausted
from test_geometry import make

KB = 0.831446261815324  # Å² amu ps⁻² K⁻¹


def timed(coords, times):
    coords = np.asarray(coords, np.float32)
    sysm = s.PySystem.from_arrays({"name": ["X"] * coords.shape[1]})
    t = None if times is None else np.asarray(times, np.float32)
    return sysm, s.PyTrajectory.from_numpy(coords, None, t)


def test_get_velocity_worked_examples():
    one_atom = [[[1, 0, 0]], [[5, 0, 0]]]
    for times, vx in (([0, 2], 2.0), (None, 4.0), ([2, 2], 4.0)):
        sysm, traj = timed(one_atom, times)
        v = s.PyGetVelocityPlan(sysm.select_indices([0])).run(traj, sysm)
        assert v.dtype == np.float32 and v.shape == (2, 3)
        assert v.tolist() == [[0, 0, 0], [vx, 0, 0]], times
    # Columns follow the selection's order; chunking and frame indices agree.
    rng = np.random.default_rng(3)
    coords = rng.normal(size=(5, 4, 3)).astype(np.float32)
    times = [0, 0.5, 1.5, 2, 4]
    sysm, traj = timed(coords, times)
    plan = s.PyGetVelocityPlan(sysm.select_indices([3, 1]))
    runs = []
    for chunk in (1, 2, 100):
        traj.reset()
        runs.append(plan.run(traj, sysm, chunk_frames=chunk))
    assert all(np.array_equal(runs[0], r) for r in runs[1:])
    x = coords[:, [3, 1]].astype(np.float64)
    want = np.zeros_like(x)
    want[1:] = (x[1:] - x[:-1]) / np.diff(times)[:, None, None]
    np.testing.assert_allclose(runs[0], want.reshape(5, 6), rtol=1e-5)
    traj.reset()
    picked = plan.run(traj, sysm, frame_indices=[0, -1])
    np.testing.assert_allclose(picked[1], ((x[4] - x[0]) / 4).ravel(), rtol=1e-5)


def test_set_velocity_stream_and_temperature():
    masses = [1.008, 12.011, 0.0, 15.999]
    sysm, traj = make(np.zeros((3, 4, 3)), masses=masses)
    sel = sysm.select("all")
    a = s.PySetVelocityPlan(sel).run(traj, sysm)
    assert a.dtype == np.float32 and a.shape == (3, 12)
    traj.reset()
    assert np.array_equal(s.PySetVelocityPlan(sel, 298.0, 10).run(traj, sysm, chunk_frames=1), a)
    traj.reset()
    assert not np.array_equal(s.PySetVelocityPlan(sel, seed=11).run(traj, sysm), a)
    assert not a[:, 6:9].any()  # the massless atom
    traj.reset()
    hot = s.PySetVelocityPlan(sel, 300).run(traj, sysm)
    traj.reset()
    assert np.array_equal(hot, s.PySetVelocityPlan(sel, 300.0).run(traj, sysm))
    np.testing.assert_allclose(hot, a * np.sqrt(300 / 298), rtol=1e-6)
    traj.reset()
    assert not s.PySetVelocityPlan(sel, -1.0).run(traj, sysm).any()


def test_set_velocity_equipartition():
    # Over 10^5 atoms the mean of m v^2 / 3 is k_B T, velocities in Å/ps.
    n = 100_000
    masses = np.resize(np.array([1.008, 12.011, 14.007, 15.999, 32.06], np.float32), n)
    sysm = s.PySystem.from_arrays({"name": ["X"] * n, "mass": masses.tolist()})
    traj = s.PyTrajectory.from_numpy(np.zeros((1, n, 3), np.float32))
    v = s.PySetVelocityPlan(sysm.select("all"), 310.0, 2024).run(traj, sysm).reshape(n, 3).astype(np.float64)
    kinetic = (masses[:, None] * v**2).sum(1) / 3
    assert kinetic.mean() == pytest.approx(KB * 310.0, rel=0.01)
    assert "k_B = 0.831446261815324" in s.PySetVelocityPlan.__doc__


def test_drid_descriptors_and_bonds():
    pts = np.array([[0, 0, 0], [2, 0, 0], [5, 0, 0], [5, 3, 0]], np.float32)
    sysm = s.PySystem.from_arrays({"name": ["C"] * 4, "bonds": [(0, 1), (2, 3)]})
    traj = s.PyTrajectory.from_numpy(np.stack([pts, pts * 2]))
    d = s.PyDridPlan(sysm.select_indices([2, 0])).run(traj, sysm)
    assert d.dtype == np.float32 and d.shape == (2, 6)
    np.testing.assert_allclose(d, [[0.2, 0, 0] * 2, [0.1, 0, 0] * 2], rtol=1e-7)
    # Bonded 0-1 are no partners unless exclude_bonds is False.
    traj.reset()
    kept = s.PyDridPlan(sysm.select_indices([0, 1, 2]), exclude_bonds=False).run(traj, sysm)
    traj.reset()
    cut = s.PyDridPlan(sysm.select_indices([0, 1, 2])).run(traj, sysm)
    np.testing.assert_allclose(kept[0, :3], [0.35, 0.15, 0], rtol=1e-6)
    np.testing.assert_allclose(cut[0, :3], [0.2, 0, 0], rtol=1e-6)
    # Brute force for every atom of a random frame, no bonds excluded.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(1, 6, 3)).astype(np.float32)
    sys6, tr6 = make(x)
    got = s.PyDridPlan(sys6.select("all")).run(tr6, sys6).reshape(6, 3)
    xd = x[0].astype(np.float64)
    for i in range(6):
        r = 1 / np.linalg.norm(np.delete(xd, i, 0) - xd[i], axis=1)
        m3 = ((r - r.mean()) ** 3).mean()
        np.testing.assert_allclose(got[i], [r.mean(), r.std(), np.cbrt(m3)], rtol=1e-5, atol=1e-6)
    tr6.reset()
    assert s.PyDridPlan(sys6.select_indices([])).run(tr6, sys6).shape == (1, 0)


def test_projection_onto_pca_modes():
    rng = np.random.default_rng(11)
    x = (rng.normal(size=(40, 3, 3)) * [3.0, 1.0, 0.3]).astype(np.float32)
    sysm, traj = make(x, masses=[2.0, 3.0, 5.0])
    sel = sysm.select("all")
    pca = s.PyPcaPlan(sel, 2).run(traj, sysm)
    traj.reset()
    plan = s.PyProjectionPlan(sel, pca["eigenvectors"].ravel(), 2, 9)
    p = plan.run(traj, sysm)
    assert p.dtype == np.float32 and p.shape == (40, 2)
    # Projections about the mean have the eigenvalues as variances.
    np.testing.assert_allclose(p.astype(np.float64).var(0), pca["eigenvalues"], rtol=1e-4)
    traj.reset()
    xs = x.reshape(40, 9).astype(np.float64)
    given = s.PyProjectionPlan(sel, np.eye(9)[:2].ravel().tolist(), 2, 9, mean=np.ones(9), mass_weighted=True)
    np.testing.assert_allclose(given.run(traj, sysm, frame_indices=[3, 0]),
                               (xs[[3, 0], :2] * np.sqrt(2.0) - 1), rtol=1e-5, atol=1e-5)
    traj.reset()
    none = s.PyProjectionPlan(sel, [], 0, 9).run(traj, sysm)
    assert none.shape == (40, 0)
    # A feature count that does not fit the selection fails only once a frame is read.
    wrong = s.PyProjectionPlan(sel, [0.0] * 6, 1, 6)
    _, empty = exhausted(3)
    assert wrong.run(empty, sysm, frame_indices=[]).shape == (0, 1)
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: selection size mismatch$"):
        wrong.run(traj, sysm)


def test_error_texts():
    sysm, traj = make(np.zeros((2, 3, 3)))
    far = s.PySystem.from_arrays({"name": ["X"] * 9}).select_indices([8])
    sel = sysm.select_indices([0, 1])
    beyond = "mismatch: selection index 8 out of bounds for trajectory with 3 atoms"
    cases = [
        (lambda: s.PyGetVelocityPlan(far).run(traj, sysm), RuntimeError, beyond),
        (lambda: s.PySetVelocityPlan(far).run(traj, sysm), RuntimeError, beyond),
        (lambda: s.PyDridPlan(far).run(traj, sysm), RuntimeError, beyond),
        (lambda: s.PySetVelocityPlan(sel, seed=None), TypeError, "argument 'seed': "),
        (lambda: s.PySetVelocityPlan(sel, temperature=None), TypeError, "argument 'temperature': "),
        (lambda: s.PySetVelocityPlan(sel, "hot"), TypeError, "argument 'temperature': "),
        (lambda: s.PySetVelocityPlan(sel, seed=-1), OverflowError, None),
        (lambda: s.PySetVelocityPlan(sel, seed=2**64), OverflowError, None),
        (lambda: s.PyDridPlan(sel, 1), TypeError, "argument 'exclude_bonds': 'int' object cannot be converted"),
        (lambda: s.PyGetVelocityPlan("all"), TypeError,
         "argument 'selection': 'str' object cannot be converted to 'PySelection'"),
        (lambda: s.PyGetVelocityPlan(), TypeError,
         "PyGetVelocityPlan.__new__() missing 1 required positional argument: 'selection'"),
        (lambda: s.PyDridPlan(sel).run(traj, sysm, frame_indices="0"), TypeError, "argument 'frame_indices': "),
        (lambda: s.PySetVelocityPlan(sel).run(traj, sysm, device="gpu"), RuntimeError, "unsupported: "),
        (lambda: s.PyProjectionPlan(sel, [0.0] * 12, 2, 6), None, None),
        (lambda: s.PyProjectionPlan(sel, [0.0] * 11, 2, 6), RuntimeError, "mismatch: eigenvector length mismatch"),
        (lambda: s.PyProjectionPlan(sel, [0.0] * 12, 2, 6, [0.0] * 5), RuntimeError,
         "mismatch: mean length mismatch"),
        (lambda: s.PyProjectionPlan(sel, "1.0", 1, 1), TypeError,
         "argument 'eigenvectors': a str cannot be extracted as a list"),
        (lambda: s.PyProjectionPlan(sel, [1.0], 1, 1, "1"), TypeError,
         "argument 'mean': a str cannot be extracted as a list"),
        (lambda: s.PyProjectionPlan(sel, [0.0] * 11, -2, 6), OverflowError, None),
        (lambda: s.PyProjectionPlan(sel, [0.0] * 11, 2, 6, None, 0), TypeError, "argument 'mass_weighted': "),
        (lambda: s.PyProjectionPlan(far, [0.0] * 3, 1, 3).run(traj, sysm), RuntimeError, beyond),
    ]
    for call, exc, text in cases:
        if exc is None:
            call()
            continue
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value).startswith(text), (text, str(info.value))


def test_names_and_signatures():
    pos = s.__all__.index
    assert pos("PyRmsdPerResPlan") + 1 == pos("PyDridPlan") == pos("PyRmsfPlan") - 1
    assert pos("PyMultiVectorPlan") + 1 == pos("PyGetVelocityPlan") == pos("PyRunningAveragePlan") - 1
    assert pos("PyRunningAverageTrajectoryPlan") + 1 == pos("PySetVelocityPlan") == pos("PyPairwiseDistancePlan") - 1
    assert pos("PyProjectionPlan") + 1 == pos("PyRmsdPerResPlan")
    for cls, sig in ((s.PyDridPlan, "(selection, exclude_bonds=True)"), (s.PyGetVelocityPlan, "(selection)"),
                     (s.PyProjectionPlan,
                      "(selection, eigenvectors, n_components, n_features, mean=None, mass_weighted=False)"),
                     (s.PySetVelocityPlan, "(selection, temperature=298.0, seed=10)")):
        assert cls.__text_signature__ == sig
        assert cls.run.__text_signature__ == \
            ('($self, traj, system, chunk_frames=None, device="auto", frame_indices=None, *, backend="serial", '
             'client=None, n_blocks=None)')

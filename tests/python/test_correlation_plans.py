import numpy as np
import pytest

import sylo_py as s


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    chunk = traj.read_chunk(max_frames=100)
    traj.reset()
    return sysm, traj, chunk


def lag_means(a, b, max_lag):
    """mean over origins t of sum(a[t + lag] * b[t]) for lag = 1..max_lag."""
    return np.array([np.mean(np.sum(a[lag:] * b[:-lag], axis=tuple(range(1, a.ndim))))
                     for lag in range(1, max_lag + 1)])


def test_correlations_match_numpy_on_water(water):
    sysm, traj, chunk = water
    ow = sysm.select("name OW")
    xyz = chunk["coords"][:, ow.indices].astype(np.float32)
    times = chunk["time_ps"].astype(np.float64)
    n = len(xyz)

    dt = np.float32(times[1] - times[0])
    # Velocities and centres follow positions with periodic jumps removed.
    box = chunk["box"].astype(np.float64)
    steps = (xyz[1:] - xyz[:-1]).astype(np.float64)
    steps -= box[1:, None, :] * np.round(steps / box[1:, None, :])
    vel = (steps.astype(np.float32) / dt).astype(np.float64)
    t, d = s.PyVelocityAutoCorrPlan(ow, lag_mode="ring", max_lag=n - 2, include_zero=True,
                                    velocities="positions").run(traj, sysm)
    want = lag_means(vel, vel, n - 2) / len(ow.indices)
    assert t[0] == 0 and t[1:].tolist() == list(range(1, n - 1))
    assert d[0, 0] == pytest.approx(np.mean(np.sum(vel * vel, axis=(1, 2))) / len(ow.indices), rel=1e-5)
    np.testing.assert_allclose(d[1:, 0], want, rtol=1e-5)

    traj.reset()
    disp = (xyz - xyz[0]).astype(np.float64)
    t, d = s.PyAtomicCorrelationPlan(ow, reference="frame0", lag_mode="ring", max_lag=n - 1).run(traj, sysm)
    np.testing.assert_allclose(d[:, 0], lag_means(disp, disp, n - 1) / len(ow.indices), rtol=1e-5)
    traj.reset()
    t2, d2 = s.PyAtomicCorrelationPlan(ow, reference="frame0").run(traj, sysm, frame_indices=list(range(n)))
    np.testing.assert_allclose(d2[:15, 0], d[:15, 0], rtol=1e-6)  # multi-tau level 0 = ring

    traj.reset()
    hw = sysm.select("name HW1")

    def unwrapped_centre(x):
        d = x[1:] - x[:-1]
        d -= box[1:, None, :] * np.round(d / box[1:, None, :])
        return np.concatenate([x[:1], x[0] + np.cumsum(d, axis=0)]).mean(axis=1)

    ca = unwrapped_centre(xyz.astype(np.float64))
    cb = unwrapped_centre(chunk["coords"][:, hw.indices].astype(np.float64))
    da, db = ca - ca[0], cb - cb[0]
    t, d = s.PyCrossCorrelationPlan(ow, hw, reference="frame0", lag_mode="ring", max_lag=n - 1).run(traj, sysm)
    np.testing.assert_allclose(d[:, 0], lag_means(da, db, n - 1), rtol=1e-5, atol=1e-9)


def test_correlation_plan_options_and_errors(water):
    sysm, traj, _ = water
    ow = sysm.select("name OW")
    cases = [
        (lambda: s.PyCrossCorrelationPlan(ow, ow, reference="Topology"), RuntimeError,
         r"^reference must be 'topology' or 'frame0'$"),
        (lambda: s.PyAtomicCorrelationPlan(ow, reference="bad", lag_mode="bad"), RuntimeError,
         r"^reference must be 'topology' or 'frame0'$"),
        (lambda: s.PyCrossCorrelationPlan(ow, ow, reference=None), TypeError, r"^argument 'reference': "),
        (lambda: s.PyVelocityAutoCorrPlan(ow, normalize=None), TypeError, r"^argument 'normalize': "),
        (lambda: s.PyVelocityAutoCorrPlan(ow, lag_mode="FFT"), RuntimeError, r"^lag_mode must be"),
        (lambda: s.PyCrossCorrelationPlan(ow, ow).run(traj, sysm, frame_indices=[0, 1]), TypeError, None),
    ]
    for make, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            make()
    bare = s.PySystem.from_arrays({"name": ["A", "B"]})
    moving = s.PyTrajectory.from_numpy(np.arange(18, dtype=np.float32).reshape(3, 2, 3))
    a, b = bare.select_indices([0]), bare.select_indices([1])
    with pytest.raises(RuntimeError, match=r"^mismatch: no topology reference coords$"):
        s.PyCrossCorrelationPlan(a, b).run(moving, bare)
    moving.reset()
    t, d = s.PyCrossCorrelationPlan(a, b, reference="frame0", lag_mode="ring", max_lag=2).run(moving, bare)
    assert t.tolist() == [1, 2] and d[:, 0].tolist() == [108.0, 0.0]  # 3 * 6(t + lag) * 6t over origins
    moving.reset()
    wide = s.PySystem.from_arrays({"name": list("ABCDEF")}).select_indices([5])
    moving.reset()
    with pytest.raises(RuntimeError, match=r"^mismatch: selection index 5 out of bounds for trajectory with 2 atoms$"):
        s.PyCrossCorrelationPlan(a, wide, reference="frame0").run(moving, bare)
    traj.reset()
    # XTC holds no velocities: positions, in fft as in the streaming modes.
    t, d = s.PyVelocityAutoCorrPlan(ow, lag_mode="fft", velocities="positions").run(traj, sysm)
    traj.reset()
    t_ring, d_ring = s.PyVelocityAutoCorrPlan(ow, lag_mode="ring", velocities="positions").run(traj, sysm)
    assert np.array_equal(t, t_ring)
    np.testing.assert_allclose(d, d_ring, rtol=1e-5, atol=1e-6 * abs(d_ring).max())
    traj.reset()
    # "auto" on frames without velocities differentiates positions, and says so.
    with pytest.warns(UserWarning, match=r'^velocity autocorr: frame 0 holds no velocities, so the velocities are '
                                         r'differences of positions over every frame \(velocities="positions"; '
                                         r'"file" refuses such a frame\)$'):
        t, d = s.PyVelocityAutoCorrPlan(ow, include_zero=True, normalize=True, multi_tau_m=1).run(traj, sysm)
    assert d[0, 0] == pytest.approx(1.0) and t[:3].tolist() == [0, 1, 2]


def test_ion_pair_class():
    sysm = s.PySystem.from_arrays({"name": ["NA", "CL", "NA", "OW"], "resid": [1, 2, 3, 4]})
    coords = np.zeros((5, 4, 3), np.float32)
    coords[:, :, 0] = [0, 1, 10, 20]
    everything = sysm.select_indices([0, 1, 2, 3])
    t, d = s.PyIonPairCorrelationPlan(everything, 2.0, 2.0, group_types=[0, 1, 0, 2], lag_mode="ring",
                                      max_lag=3).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert t.tolist() == [0, 1, 2, 3] and d.shape == (4, 6) and np.all(d == 1)
    with pytest.raises(RuntimeError, match=r"^mismatch: ion pair correlation requires both cation and anion groups$"):
        s.PyIonPairCorrelationPlan(everything, 2.0, 2.0).run(s.PyTrajectory.from_numpy(coords), sysm)
    for kw in (dict(cation_type=None), dict(max_cluster=None)):
        with pytest.raises(TypeError):
            s.PyIonPairCorrelationPlan(everything, 2.0, 2.0, **kw)
    with pytest.raises(TypeError):
        s.PyIonPairCorrelationPlan(everything, 2.0, 2.0).run(s.PyTrajectory.from_numpy(coords), sysm,
                                                            frame_indices=[0])
    s.PyIonPairCorrelationPlan(everything, 2.0, 2.0, max_cluster=0)

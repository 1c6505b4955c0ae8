"""Velocity autocorrelation from the file's velocities or from positions: the
engine's water run (md.trr, 348 OW, velocities in every frame) against
tidynamics on the stored velocities, and TRR files we write with a frame
that holds none."""

import warnings

import numpy as np
import pytest
import tidynamics

import sylo_py as s


@pytest.fixture
def water(fixtures):
    m = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    trr = str(fixtures / "engine" / "md.trr")
    return m, m.select("name OW"), lambda: s.PyTrajectory.open_trr(trr, m)


def stored_velocities(traj, ow):
    d = traj.read_chunk(include_velocities=True, atom_indices=ow.indices, max_frames=1000)
    return np.asarray(d["velocities"], np.float64)  # (F, n, 3), Å/ps


def test_file_velocities_equal_tidynamics_in_every_lag_mode(water):
    m, ow, open_trr = water
    v = stored_velocities(open_trr(), ow)
    F = len(v)
    want = np.mean([tidynamics.acf(v[:, k, :]) for k in range(v.shape[1])], axis=0)  # lags 0 .. F-1
    for velocities in ("auto", "file"):
        for mode in ("ring", "multi_tau", "fft", "auto"):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                t, d = s.PyVelocityAutoCorrPlan(ow, include_zero=True, velocities=velocities,
                                                lag_mode=mode).run(open_trr(), m)
            # Lags in frames: F velocity frames give lags 0 .. F - 1.
            assert t.tolist() == list(range(F)), (velocities, mode)
            assert np.abs(d[:, 0] - want).max() <= 1e-6 * want[0], (velocities, mode)
    t, d = s.PyVelocityAutoCorrPlan(ow, normalize=True, include_zero=True).run(open_trr(), m)
    np.testing.assert_allclose(d[:, 0], want / want[0], atol=1e-6)
    # Positions give F - 1 velocity frames, and a different function.
    t, p = s.PyVelocityAutoCorrPlan(ow, include_zero=True, velocities="positions").run(open_trr(), m)
    assert len(t) == F - 1 and abs(p[1, 0] - want[1]) > 0.1 * want[1]


def test_positions_fft_equals_the_streaming_modes(water):
    m, ow, open_trr = water
    ring = s.PyVelocityAutoCorrPlan(ow, velocities="positions", lag_mode="ring").run(open_trr(), m)
    fft = s.PyVelocityAutoCorrPlan(ow, velocities="positions", lag_mode="fft").run(open_trr(), m)
    assert np.array_equal(ring[0], fft[0])
    np.testing.assert_allclose(fft[1], ring[1], rtol=1e-5, atol=1e-6 * abs(ring[1]).max())


def write_trr(path, coords, vel, missing):
    w = s.PyTrajectoryWriter.open(str(path), "trr", coords.shape[1])
    for f in range(len(coords)):
        w.write_frame(coords[f], box_lengths=np.full(3, 30.0, np.float32), time_ps=0.5 * f,
                      velocities=None if f in missing else vel[f])
    w.flush()
    return str(path)


def test_frames_without_velocities_fall_back_or_are_refused(tmp_path):
    rng = np.random.default_rng(3)
    F, n = 9, 4
    coords = (10 + np.cumsum(rng.normal(0, 0.2, (F, n, 3)), axis=0)).astype(np.float32)
    vel = rng.normal(0, 1, (F, n, 3)).astype(np.float32)
    m = s.PySystem.from_arrays({"name": ["AR"] * n})
    sel = m.select_indices(list(range(n)))
    for missing, first in (((4, 6), 4), ((0,), 0), (tuple(range(F)), 0)):
        path = write_trr(tmp_path / f"m{first}_{len(missing)}.trr", coords, vel, missing)
        traj = lambda: s.PyTrajectory.open_trr(path, m)
        positions = s.PyVelocityAutoCorrPlan(sel, velocities="positions").run(traj(), m)
        with pytest.warns(UserWarning, match=rf"^velocity autocorr: frame {first} holds no velocities, "
                                             r"so the velocities are differences of positions"):
            auto = s.PyVelocityAutoCorrPlan(sel).run(traj(), m)
        assert all(np.array_equal(a, b) for a, b in zip(auto, positions))
        with pytest.raises(RuntimeError, match=rf"^mismatch: velocity autocorr: frame {first} holds no "
                                               r"velocities \(velocities=\"file\"\)$"):
            s.PyVelocityAutoCorrPlan(sel, velocities="file").run(traj(), m)
    # The frame is named as the file numbers it, whatever frames are asked for.
    path = write_trr(tmp_path / "late.trr", coords, vel, (6,))
    with pytest.raises(RuntimeError, match=r"frame 6 holds no velocities"):
        s.PyVelocityAutoCorrPlan(sel, velocities="file").run(s.PyTrajectory.open_trr(path, m), m,
                                                             frame_indices=[8, 6, 4, 2])
    # Every frame with velocities: the file's, no warning.
    path = write_trr(tmp_path / "full.trr", coords, vel, ())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t, d = s.PyVelocityAutoCorrPlan(sel, include_zero=True).run(s.PyTrajectory.open_trr(path, m), m)
    want = np.mean([tidynamics.acf(vel[:, k].astype(np.float64)) for k in range(n)], axis=0)
    assert t.tolist() == list(range(F)) and np.abs(d[:, 0] - want).max() <= 1e-6 * want[0]
    with pytest.raises(ValueError, match=r"^velocities must be 'auto', 'file' or 'positions', not 'File'$"):
        s.PyVelocityAutoCorrPlan(sel, velocities="File")

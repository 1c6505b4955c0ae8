"""Transport and correlation plans in a triclinic cell (periodic jumps
removed by the box vectors) and their rows: one per lag with data."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
REF = HERE / "reference"


def open_dodecahedron():
    sysm = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm)


def frames(open_traj):
    chunk = open_traj().read_chunk(max_frames=1000)
    return (chunk["coords"].astype(np.float64), chunk["box_matrix"].astype(np.float64),
            chunk["time_ps"].astype(np.float64))


def jump_free_steps(xyz, boxes):
    """Frame-to-frame steps less their periodic jumps: with box rows a, b, c
    (lower-triangular), subtract c round(d_z / c_z), then b round(d_y / b_y),
    then a round(d_x / a_x)."""
    d = xyz[1:] - xyz[:-1]
    for f in range(len(d)):
        a, b, c = boxes[f + 1]
        for vec, k in ((c, 2), (b, 1), (a, 0)):
            d[f] -= np.round(d[f][:, k] / vec[k])[:, None] * vec
    return d


def unwrapped(xyz, boxes):
    return np.concatenate([xyz[:1], xyz[0] + np.cumsum(jump_free_steps(xyz, boxes), axis=0)])


def msd_by_lag(u):
    return np.array([np.mean(np.sum((u[lag:] - u[:-lag]) ** 2, axis=2)) for lag in range(1, len(u))])


def lag_means(a, b, max_lag):
    """mean over origins t of sum(a[t + lag] * b[t]) for lag = 1..max_lag."""
    return np.array([np.mean(np.sum(a[lag:] * b[:-lag], axis=tuple(range(1, a.ndim))))
                     for lag in range(1, max_lag + 1)])


def test_msd_in_dodecahedron_matches_numpy_and_mdanalysis_nojump():
    sysm, open_traj = open_dodecahedron()
    ow = sysm.select("name OW")
    xyz, boxes, times = frames(open_traj)
    assert np.any(boxes[:, 2, :2] != 0)  # a triclinic cell
    u = unwrapped(xyz[:, ow.indices], boxes).astype(np.float32).astype(np.float64)
    exact = msd_by_lag(u)
    peer = np.loadtxt(REF / "msd_water_dodecahedron_ow.txt")
    # Multi-tau level 1 correlates means of frame pairs (lags 16, 18, ...).
    pairs = ((u[0:-1:2] + u[1::2]).astype(np.float32) * np.float32(0.5)).astype(np.float64)
    level1 = {2 * i: np.mean(np.sum((pairs[i:] - pairs[:-i]) ** 2, axis=2)) for i in range(8, len(pairs))}
    dt = times[1] - times[0]
    for mode in ("fft", "ring", "multi_tau", "auto"):
        t, d = s.PyMsdPlan(ow, lag_mode=mode).run(open_traj(), sysm)
        lags = np.rint(t / dt).astype(int)
        total = d[:, -1].astype(np.float64)
        exact_rows = lags < 16 if mode in ("multi_tau", "auto") else lags > 0
        want = np.array([exact[k - 1] if e else level1[k] for k, e in zip(lags, exact_rows)])
        np.testing.assert_allclose(total, want, rtol=1e-6, err_msg=mode)
        np.testing.assert_allclose(total[exact_rows], peer[lags[exact_rows] - 1], rtol=0.01, err_msg=mode)
        assert lags.max() <= len(xyz) - 1
    assert total[0] == pytest.approx(peer[0], rel=0.01)
    # Conductivity runs in the same cell: whole, neutral waters carry no current.
    charges = [-0.82 if nm == "OW" else 0.41 for nm in sysm.atom_table()["name"]]
    _, d = s.PyConductivityPlan(sysm.select("all"), charges, 300.0).run(open_traj(), sysm)
    assert len(d) and np.all(d == 0)


def test_velocity_and_displacement_correlations_follow_unwrapped_positions(fixtures):
    sysm, open_traj = open_dodecahedron()
    ow, hw = sysm.select("name OW"), sysm.select("name HW1")
    xyz, boxes, times = frames(open_traj)
    n = len(xyz)
    dt = np.float32(times[1] - times[0])
    steps = jump_free_steps(xyz[:, ow.indices], boxes).astype(np.float32)
    vel = (steps / dt).astype(np.float64)
    t, d = s.PyVelocityAutoCorrPlan(ow, lag_mode="ring", max_lag=n - 2, include_zero=True,
                                     velocities="positions").run(open_traj(), sysm)
    assert d[0, 0] == pytest.approx(np.mean(np.sum(vel * vel, axis=(1, 2))) / len(ow.indices), rel=1e-5)
    want = lag_means(vel, vel, n - 2) / len(ow.indices)
    np.testing.assert_allclose(d[1:, 0], want, rtol=1e-5, atol=1e-5 * np.abs(want).max())

    centres = [unwrapped(xyz[:, sel.indices], boxes).mean(axis=1) for sel in (ow, hw)]
    da, db = (c - c[0] for c in centres)
    t, d = s.PyCrossCorrelationPlan(ow, hw, reference="frame0", lag_mode="ring", max_lag=n - 1).run(
        open_traj(), sysm)
    np.testing.assert_allclose(d[:, 0], lag_means(da, db, n - 1), rtol=1e-5)

    # Orthorhombic md.xtc: atoms that never cross a face give the raw result.
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    md = lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    chunk = md().read_chunk(max_frames=100)
    raw = chunk["coords"].astype(np.float32)
    ow = np.asarray(water.select("name OW").indices)
    crossed = np.any(np.abs(np.diff(raw[:, ow], axis=0)) > 11.0, axis=(0, 2))
    assert crossed.any() and not crossed.all()
    calm = water.select_indices([int(i) for i in ow[~crossed]])
    x = raw[:, calm.indices]
    vel = ((x[1:] - x[:-1]) / np.float32(chunk["time_ps"][1] - chunk["time_ps"][0])).astype(np.float64)
    t, d = s.PyVelocityAutoCorrPlan(calm, lag_mode="ring", max_lag=n - 2, velocities="positions").run(md(), water)
    np.testing.assert_allclose(d[:, 0], lag_means(vel, vel, n - 2) / len(calm.indices), rtol=1e-5)
    everyone = water.select("name OW")
    t, d = s.PyVelocityAutoCorrPlan(everyone, lag_mode="ring", max_lag=n - 2, velocities="positions").run(md(), water)
    steps = jump_free_steps(raw[:, ow].astype(np.float64), chunk["box_matrix"].astype(np.float64))
    vel = (steps.astype(np.float32) / np.float32(chunk["time_ps"][1] - chunk["time_ps"][0])).astype(np.float64)
    np.testing.assert_allclose(d[:, 0], lag_means(vel, vel, n - 2) / len(ow), rtol=1e-5)


def multi_tau_lags(samples, m=16):
    """Lags of the multi-tau channels that see at least one pair."""
    lags, level = [], 0
    while samples >> level > 1:
        first = 1 if level == 0 else m // 2
        lags += [i << level for i in range(first, m) if i < samples >> level]
        level += 1
    return lags


def test_correlation_plans_report_only_lags_with_data(fixtures):
    """md.xtc: 21 frames 0.02 ps apart. Every plan and lag mode returns one
    row per lag that has pairs (lag 0 first where the plan writes it), none
    past the span; ring mode returns at most one row per frame."""
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    md = lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    n, dt = 21, 0.02
    ow, hw, sol = water.select("name OW"), water.select("name HW1"), water.select("resname SOL")
    charges = [-0.8476 if nm == "OW" else 0.4238 for nm in water.atom_table()["name"]]
    ions = water.select("resid 1-40")
    every = ("fft", "ring", "multi_tau", "auto")
    streamed = ("ring", "multi_tau", "auto")

    def current(m):
        out = s.PyCurrentPlan(sol, charges, group_by="atom", lag_mode=m).run(md(), water)
        assert out["conductivity_static"] == out["conductivity"][-1, 0] != 0
        return out["conductivity_time"], out["conductivity"]

    table = [
        # plan, run(lag_mode) -> (time, rows), time unit, samples, lag 0 row, modes
        ("msd", lambda m: s.PyMsdPlan(ow, lag_mode=m).run(md(), water), dt, n, False, every),
        ("conductivity", lambda m: s.PyConductivityPlan(sol, charges, 300.0, group_by="atom", lag_mode=m).run(
            md(), water), dt, n, False, every),
        ("current", current, dt, n, False, every),
        ("rotacf", lambda m: s.PyRotAcfPlan(sol, orientation=[1, 2], lag_mode=m).run(md(), water), dt, n, True,
         every),
        ("ion pair", lambda m: s.PyIonPairCorrelationPlan(ions, 3.5, 3.5, group_types=[0, 1] * 20, lag_mode=m).run(
            md(), water), dt, n, True, streamed),
        ("velocity", lambda m: s.PyVelocityAutoCorrPlan(ow, lag_mode=m, include_zero=True,
                                                         velocities="positions").run(md(), water), 1,
         n - 1, True, streamed),
        ("cross", lambda m: s.PyCrossCorrelationPlan(ow, hw, reference="frame0", lag_mode=m).run(md(), water), 1,
         n, False, every),
        ("atomic", lambda m: s.PyAtomicCorrelationPlan(ow, reference="frame0", lag_mode=m).run(md(), water), 1,
         n, False, every),
    ]
    for name, run, unit, samples, zero, modes in table:
        if name in ("cross", "atomic"):  # the transform gives the ring's sums
            np.testing.assert_allclose(run("fft")[1], run("ring")[1], rtol=1e-5, atol=1e-6, err_msg=name)
        for mode in modes:
            t, d = run(mode)
            lags = np.rint(np.asarray(t, np.float64) / unit).astype(int).tolist()
            # XTC files carry no frame count: auto streams multi-tau.
            want = multi_tau_lags(samples) if mode in ("multi_tau", "auto") else list(range(1, samples))
            assert lags == [0] * zero + want and len(d) == len(lags), (name, mode)
            if mode == "ring":
                assert len(lags) <= n

    # Van Hove with square-root time bins: a bin no lag falls into has no row.
    vh = s.PyVanHovePlan(ow, r_bin=0.5, r_max=5.0, sqrt_time_bin=0.05).run(md(), water)
    assert vh["counts"].min() > 0 and vh["matrix"].shape[0] == len(vh["counts"]) == len(vh["time"])
    assert vh["time_sqrt"][1] == pytest.approx(0.15)  # sqrt(0.02 ps) rounds to bin 3; bins 1, 2 are empty

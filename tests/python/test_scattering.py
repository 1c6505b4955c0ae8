import numpy as np
import pytest

import sylo_py as s


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)


def test_structure_factor_counts_match_brute_force(water):
    sysm, open_traj = water
    ow = sysm.select("name OW")
    r, g, q, sq = s.PyStructureFactorPlan(ow, 40, 10.0, 5, 2.0).run(open_traj(), sysm)
    assert [a.dtype for a in (r, g, q, sq)] == [np.float32] * 4 and q.tolist() == [0.0, 0.5, 1.0, 1.5, 2.0]
    chunk = open_traj().read_chunk(max_frames=100)
    x, boxes = chunk["coords"][:, ow.indices, :3].astype(np.float32), chunk["box"].astype(np.float64)
    counts = np.zeros(40)
    for f in range(len(x)):
        d = (x[f][None, :, :] - x[f][:, None, :]).astype(np.float64)
        d -= boxes[f] * np.round(d / boxes[f])
        dist = np.sqrt((d ** 2).sum(-1))[~np.eye(len(ow.indices), dtype=bool)]
        counts += np.histogram(dist[dist < 10.0], bins=40, range=(0, 10.0))[0]
    rho = len(ow.indices) / np.mean(np.prod(boxes, axis=1))
    rr = (np.arange(40) + 0.5) * 0.25
    expected_g = counts / (rho * 4 * np.pi * rr ** 2 * 0.25 * len(ow.indices) * len(x))
    assert np.allclose(g, expected_g, rtol=1e-5)
    expected_s = [1 + 4 * np.pi * rho * np.sum((g.astype(np.float64) - 1) * rr ** 2 * 0.25 * np.sinc(qq * rr / np.pi))
                  for qq in q.astype(np.float64)]
    assert np.allclose(sq, expected_s, rtol=1e-5, atol=1e-6)
    _, _, q1, _ = s.PyStructureFactorPlan(ow, 10, 5.0, 1, 3.0).run(open_traj(), sysm)
    assert q1.tolist() == [0.0]
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        s.PyStructureFactorPlan(ow, 10, 5.0, 1, 3.0, pbc="None")


def test_van_hove_matches_brute_force_and_post_processing(water):
    sysm, open_traj = water
    ow = sysm.select("name OW")
    d = s.PyVanHovePlan(ow, r_bin=0.5, r_max=5.0, remove_pbc_jumps=False, scale_to_average_box=False).run(
        open_traj(), sysm, frame_indices=list(range(8)), integral_radius=5.0, curve_lags=[0, -1, 5, 5, 200])
    assert list(d)[:7] == ["time", "time_sqrt", "r", "matrix", "counts", "r_bin", "r_max"]
    assert d["matrix"].shape == (8, 10) and d["counts"].tolist() == [8, 7, 6, 5, 4, 3, 2, 1]
    x = open_traj().read_chunk(max_frames=8)["coords"][:, ow.indices, :3].astype(np.float64)
    n = len(ow.indices)
    for lag in range(1, 8):
        disp = np.sqrt(((x[lag:] - x[:-lag]) ** 2).sum(-1)).ravel()
        h = np.histogram(disp[disp < 5.0], bins=10, range=(0, 5.0))[0]
        assert np.allclose(d["matrix"][lag], h / (n * 0.5 * (8 - lag)), rtol=1e-5)
    assert np.allclose(d["time"], np.arange(8) * 0.02)  # 0.02 ps between frames
    assert d["curve_indices"].tolist() == [0, 7, 5, 5] and d["curve_matrix"].shape == (4, 10)
    assert np.array_equal(d["curve_matrix"][1], d["matrix"][7])
    assert np.allclose(d["integral"][0], 0.5 * 0.5 * 2.0)  # all mass in bin 0: half of it counted
    one = s.PySystem.from_arrays({"name": ["OW"]})
    hundred = s.PyTrajectory.from_numpy(np.zeros((100, 1, 3), np.float32))
    steps = s.PyVanHovePlan(one.select_indices([0])).run(hundred, one, curve_step=30,
                                                           curve_lags=None)
    assert steps["curve_indices"].tolist() == [0, 30, 60, 90] and steps["time"][1] == 1.0
    hundred.reset()
    lags = s.PyVanHovePlan(one.select_indices([0])).run(hundred, one, curve_lags=[0, -1, 5, 5, 100])
    assert lags["curve_indices"].tolist() == [0, 99, 5, 5]
    with pytest.raises(ValueError, match="^curve_step must be positive$"):
        s.PyVanHovePlan(ow).run(open_traj(), sysm, frame_indices=[0], curve_lags=[0], curve_step=0)
    with pytest.raises(ValueError, match="^integral_radius must be finite and >= 0$"):
        s.PyVanHovePlan(ow).run(open_traj(), sysm, frame_indices=[0], integral_radius=float("nan"))
    with pytest.raises(RuntimeError, match="^parse error: vanhove requires r_bin > 0$"):
        s.PyVanHovePlan(ow, r_bin=0.0).run(open_traj(), sysm)


def test_van_hove_integral_counts_columns_in_single_precision(water):
    # floor(0.7f / 0.1f) is 7 in 32-bit floats (6 in double): columns 0..7.
    sysm, open_traj = water
    d = s.PyVanHovePlan(sysm.select("name OW"), r_bin=0.1, r_max=2.0).run(
        open_traj(), sysm, frame_indices=[0, 10, 20], integral_radius=0.7)
    m = d["matrix"].astype(np.float64)
    assert m[1:, 7].min() > 0
    assert np.allclose(d["integral"], 0.1 * (0.5 * m[:, 0] + m[:, 1:8].sum(axis=1)), rtol=1e-5)

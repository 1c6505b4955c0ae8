import numpy as np
import pytest

import sylo_py as s


def one_water():
    sysm = s.PySystem.from_arrays({"name": ["C", "OW", "HW1", "HW2"]})
    coords = np.array([[[0, 0, 0], [1.5, 0.5, 0.5], [2.5, 0.5, 0.5], [2.5, 1.5, 0.5]]] * 4, np.float32)
    return sysm, coords


def test_gist_grid_voxels_frames_and_errors():
    sysm, coords = one_water()
    solute = sysm.select_indices([0])
    plan = s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, origin=(0.0, 0.0, 0.0), dims=(2, 3, 4),
                            frame_indices=[3, 1, 1])
    counts, orient, origin, frames = plan.run(s.PyTrajectory.from_numpy(coords), sysm)
    assert counts.shape == (2, 3, 4) and orient.shape == (2, 3, 4, 12) and frames == 2
    assert counts[1, 0, 0] == 2.0 and counts.sum() == 2.0  # element [ix, iy, iz] is voxel (ix, iy, iz)
    assert orient[1, 0, 0].sum() == 2.0 and origin == (0.0, 0.0, 0.0)
    auto = s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, orientation_bins=0, max_frames=0)
    c, o, origin, frames = auto.run(s.PyTrajectory.from_numpy(coords), sysm)
    assert c.shape == (0, 0, 0) and o.shape == (0, 0, 0, 1) and origin == (0.0, 0.0, 0.0) and frames == 0
    with pytest.raises(RuntimeError, match="^gist grid requires both origin\\+dims or neither$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 0.0, origin=(0.0, 0.0, 0.0))
    with pytest.raises(RuntimeError, match="^parse error: gist dims must be positive$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, origin=(0.0, 0.0, 0.0), dims=(2, 0, 4))
    with pytest.raises(RuntimeError, match="^parse error: gist spacing must be > 0$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 0.0, frame_indices=[-1])
    with pytest.raises(RuntimeError, match="^gist frame_indices must be non-negative$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, frame_indices=[-1])
    with pytest.raises(OverflowError):
        s.PyGistGridPlan([2 ** 32], [2], [3], [True], solute, 1.0)
    with pytest.raises(TypeError):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, length_scale=None)


def test_gist_direct_energies_match_brute_force(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    n = 1044
    q = np.where(np.arange(n) % 3 == 0, -0.8476, 0.4238)
    sig = np.where(np.arange(n) % 3 == 0, 0.316557, 0.0)
    eps = np.where(np.arange(n) % 3 == 0, 0.650194, 0.0)
    waters = list(range(0, 60, 3))
    solute = [288, 289, 290]
    offsets = list(range(0, 3 * len(waters) + 1, 3))
    atoms = [a for w in waters for a in (w, w + 1, w + 2)]
    out = s.PyGistDirectPlan(waters, [w + 1 for w in waters], [w + 2 for w in waters], [True] * len(waters),
                             offsets, atoms, solute, q.tolist(), sig.tolist(), eps.tolist(), [], 0.1, 0.9, True,
                             length_scale=0.1, frame_indices=[0, 4], record_frame_energies=True,
                             record_pme_frame_totals=True).run(traj(), sysm)
    assert len(out) == 16 and out[5] == 2 and out[2].dtype == np.float64
    assert out[2].shape == out[0].shape and out[10].tolist()[0] == 0 and len(out[10]) == 3
    chunk = traj().read_chunk(max_frames=5)

    def energy(x, box, a_list, b_list):
        e = 0.0
        for a in a_list:
            for b in b_list:
                if a == b:
                    continue
                d = (x[a].astype(np.float64) - x[b]) * 0.1
                d -= box * np.round(d / box)
                r = np.sqrt((d ** 2).sum())
                if r == 0 or r > 0.9:
                    continue
                sg, ep = (sig[a] + sig[b]) / 2, np.sqrt(eps[a] * eps[b])
                lj = 4 * ep * ((sg / r) ** 12 - (sg / r) ** 6) if sg and ep else 0.0
                e += 138.935456 * q[a] * q[b] / r + lj
        return e

    for slot, f in enumerate([0, 4]):
        x, box = chunk["coords"][f][:, :3], chunk["box"][f].astype(np.float64) * 0.1
        mol = [[w, w + 1, w + 2] for w in waters]
        sw = sum(energy(x, box, m, solute) for m in mol)
        ww = sum(energy(x, box, mol[i], mol[j]) for i in range(len(mol)) for j in range(i + 1, len(mol)))
        assert abs(out[14][slot] - sw) < 1e-6 * max(1.0, abs(sw))
        assert abs(out[15][slot] - ww) < 1e-6 * max(1.0, abs(ww))
    with pytest.raises(RuntimeError, match="^parse error: gist cutoff must be > 0$"):
        s.PyGistDirectPlan([0], [1], [2], [True], [0, 3], [0, 1, 2], [], [0.0] * 3, [0.0] * 3, [0.0] * 3, [],
                           0.1, 0.0, False)
    with pytest.raises(OverflowError):
        s.PyGistDirectPlan([0], [1], [2], [True], [0, 3], [0, 1, 2], [], [0.0] * 3, [0.0] * 3, [0.0] * 3,
                           [(0, 2 ** 32, 0.0, 0.0, 0.0)], 0.1, 0.5, False)


def test_gist_apply_pme_scaling_both_modes():
    sw = np.arange(6, dtype=np.float64).reshape(2, 3)
    ww = np.ones((2, 3))
    f64 = lambda *v: np.array(v, np.float64)
    # Whole run: one ratio per grid (offsets not n + 1 long).
    a, b = s.gist_apply_pme_scaling(sw, ww, 10.0, 0.0, f64(4.0, 6.0), f64(0.0, 0.0), f64(10.0, 10.0), f64(1.0, 1.0),
                                    np.array([], np.uint64), np.array([], np.uint32), f64(), f64())
    assert a.shape == (2, 3) and np.allclose(a, sw * 2.0) and np.all(b == 0.0)
    # Per frame: each record times its frame's PME/direct ratio; cells in row-major order.
    a, b = s.gist_apply_pme_scaling(sw[:, ::2], ww[:, ::2], 0.0, 0.0, f64(2.0, 4.0), f64(1.0, 0.0),
                                    f64(4.0, 2.0), f64(3.0, 3.0), np.array([0, 2, 3], np.uint64),
                                    np.array([3, 3, 0], np.uint32), f64(1.0, 1.0, 5.0), f64(1.0, 1.0, 5.0))
    assert a.tolist() == [[2.5, 0.0], [0.0, 4.0]] and b.tolist() == [[0.0, 0.0], [0.0, 6.0]]
    with pytest.raises(RuntimeError, match="^frame cell index exceeds grid size$"):
        s.gist_apply_pme_scaling(sw, ww, 0.0, 0.0, f64(1.0), f64(1.0), f64(1.0), f64(1.0),
                                 np.array([0, 1], np.uint64), np.array([6], np.uint32), f64(1.0), f64(1.0))
    with pytest.raises(TypeError, match="frame_offsets"):
        s.gist_apply_pme_scaling(sw, ww, 0.0, 0.0, f64(1.0), f64(1.0), f64(1.0), f64(1.0),
                                 np.array([0, 1], np.int64), np.array([0], np.uint32), f64(1.0), f64(1.0))

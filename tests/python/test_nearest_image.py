"""The nearest image in every cell, thin ones included: salt bridges,
Hausdorff distances, the residue distance matrix, ion pairs and ion
randomisation against an exhaustive nearest image of the float32 cell as
stored."""
import itertools
import pathlib

import numpy as np
import pytest

import sylo_py as s

DATA = pathlib.Path(__file__).resolve().parent / "data"

R2, R3, R6 = np.sqrt(2.0), np.sqrt(3.0), np.sqrt(6.0)
CELLS = {
    "dodecahedron square": [[50, 0, 0], [0, 50, 0], [25, 25, 25 * R2]],
    "dodecahedron hexagon": [[50, 0, 0], [25, 25 * R3, 0], [25, 25 / R3, 50 * R2 / R3]],
    "truncated octahedron": [[60, 0, 0], [20, 40 * R2, 0], [-20, 20 * R2, 20 * R6]],
    "reduced triclinic": [[40, 0, 0], [19, 44, 0], [-17, 21, 50]],
    "orthorhombic": [[30, 0, 0], [0, 40, 0], [0, 0, 50]],
    # GROMACS's reduced form, one height 8.8 Å: images two cell vectors past the rounded one
    "thin reduced": [[40, 0, 0], [-18.054, 31.86, 0], [6.28, 12.166, 8.794]],
}


def shifts(reach):
    return np.array(list(itertools.product(*(range(-r, r + 1) for r in reach))), np.float64)


def nearest(d, cell):
    """Shortest d + n H by exhaustion: from the rounded image (fractions at
    most 1/2), an image no longer than b has |n_i| <= 1/2 + b / h_i, h_i the
    cell's height i (b the best of the 26 neighbours)."""
    h = np.asarray(cell, np.float64)
    inv = np.linalg.inv(h)
    d = d - np.round(d @ inv) @ h
    near = np.min([np.sqrt(((d + t) ** 2).sum(1)) for t in shifts((1, 1, 1)) @ h], axis=0)
    reach = np.floor(0.5 + near.max() * np.sqrt((inv ** 2).sum(0)) + 1e-9).astype(int)
    best = near
    for t in shifts(reach) @ h:
        best = np.minimum(best, np.sqrt(((d + t) ** 2).sum(1)))
    return best


def thin_reduced_cells(n, seed):
    """n random cells in GROMACS's reduced form (|b_x|, |c_x| <= a_x / 2,
    |c_y| <= b_y / 2), edges 3 to 60 Å, the longest up to 10 times the shortest."""
    rng = np.random.default_rng(seed)
    cells = []
    for _ in range(n):
        lo = rng.uniform(3, 6)
        ax, by, cz = rng.uniform(lo, 10 * lo, 3)
        cells.append([[ax, 0, 0], [rng.uniform(-ax / 2, ax / 2), by, 0],
                      [rng.uniform(-ax / 2, ax / 2), rng.uniform(-by / 2, by / 2), cz]])
    return np.asarray(cells, np.float32)


def cell_points(cell, n, seed):
    """n points spread over twice the longest edge, as float32 rows."""
    h = np.asarray(cell, np.float32).astype(np.float64)
    reach = np.sqrt((h ** 2).sum(1)).max()
    return np.random.default_rng(seed).uniform(-reach, reach, (n, 3)).astype(np.float32)


def cell_trajectory(path, frames, cell):
    """cell: one for every frame, or one per frame."""
    frames = np.asarray(frames, np.float32)
    cells = np.broadcast_to(np.asarray(cell, np.float32), (len(frames), 3, 3))
    w = s.PyTrajectoryWriter.open(str(path), "trr", frames.shape[1])
    for k, f in enumerate(frames):
        w.write_frame(f, box_matrix=cells[k], time_ps=float(k))
    w.close()
    n = frames.shape[1]
    sysm = s.PySystem.from_arrays({"name": ["X"] * n, "resid": list(range(1, n + 1)), "resname": ["ION"] * n})
    opened = lambda: s.PyTrajectory.open_trr(str(path), sysm)  # noqa: E731
    # What the plans read (the file holds nm): the positions and cell as stored.
    chunk = opened().read_chunk(max_frames=len(frames))
    return sysm, opened, chunk["coords"].astype(np.float64), chunk["box_matrix"].astype(np.float64)


@pytest.mark.parametrize("name", list(CELLS))
def test_pair_distances_take_the_nearest_image(tmp_path, name):
    cell = np.asarray(CELLS[name], np.float32)
    # Salt bridges of one-atom groups and the distance matrix of one-atom
    # residues: 450 atoms, 101,025 pairs, each its own displacement.
    sysm, traj, xyz, h = cell_trajectory(tmp_path / "pairs.trr", [cell_points(cell, 450, 7)], cell)
    xyz, h = xyz[0], h[0]
    i, j = np.triu_indices(len(xyz), 1)
    want = nearest(xyz[j] - xyz[i], h)
    q = [1.0, -1.0] * (len(xyz) // 2)
    sb = s.PySaltBridgePlan(sysm.select("all"), q, group_by="atom").run(traj(), sysm)
    order = np.lexsort((sb["pair_group_index"][:, 1], sb["pair_group_index"][:, 0]))
    np.testing.assert_allclose(sb["distance"][0][order], want, rtol=0, atol=1e-5)
    md = s.PyMdmatPlan(sysm.select("all"), include_frames=True).run(traj(), sysm)
    np.testing.assert_allclose(md["frame_matrices"][0][i, j], want, rtol=0, atol=1e-5)
    # Hausdorff distance of two one-atom sets: 20,000 frames of one pair.
    sysm, traj, pairs, h = cell_trajectory(tmp_path / "two.trr", cell_points(cell, 40000, 11).reshape(-1, 2, 3),
                                           cell)
    got = s.PyHausdorffPlan(sysm.select_indices([0]), sysm.select_indices([1]), "orthorhombic").run(traj(), sysm)
    want = nearest(pairs[:, 1] - pairs[:, 0], h[0])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


def test_pair_distances_in_random_thin_reduced_cells(tmp_path):
    # One random reduced cell per frame: salt bridges and the distance matrix
    # of 100 one-atom groups (4,950 pairs a frame), Hausdorff of two atoms
    # over 250 frames a cell, ion pairs of the same atoms.
    cells = thin_reduced_cells(40, 3)
    xyz = [cell_points(c, 100, 20 + k) for k, c in enumerate(cells)]
    sysm, traj, xyz, h = cell_trajectory(tmp_path / "thin.trr", xyz, cells)
    i, j = np.triu_indices(100, 1)
    q = [1.0, -1.0] * 50
    sb = s.PySaltBridgePlan(sysm.select("all"), q, group_by="atom").run(traj(), sysm)
    order = np.lexsort((sb["pair_group_index"][:, 1], sb["pair_group_index"][:, 0]))
    md = s.PyMdmatPlan(sysm.select("all"), include_frames=True).run(traj(), sysm)
    # Sets and residues of many atoms: Hausdorff of atoms 0-49 against 50-99,
    # the distance matrix and contacts within 8 Å of residues of 4 atoms.
    hd = s.PyHausdorffPlan(sysm.select_indices(list(range(50))), sysm.select_indices(list(range(50, 100))),
                           "orthorhombic").run(traj(), sysm)
    by4 = s.PySystem.from_arrays({"name": ["X"] * 100, "resid": [k // 4 + 1 for k in range(100)],
                                  "resname": ["ION"] * 100})
    md4 = s.PyMdmatPlan(by4.select("all"), truncate=8.0, include_contacts=True, include_frames=True).run(
        s.PyTrajectory.open_trr(str(tmp_path / "thin.trr"), by4), by4)
    res = np.arange(100) // 4
    contacts = np.zeros(25)
    for f in range(len(cells)):
        want = nearest(xyz[f][j] - xyz[f][i], h[f])
        np.testing.assert_allclose(sb["distance"][f][order], want, rtol=0, atol=1e-4, err_msg=f"cell {h[f]}")
        np.testing.assert_allclose(md["frame_matrices"][f][i, j], want, rtol=0, atol=1e-4, err_msg=f"cell {h[f]}")
        full = np.zeros((100, 100))
        full[i, j] = full[j, i] = want
        assert abs(hd[f] - max(full[:50, 50:].min(1).max(), full[:50, 50:].min(0).max())) < 1e-4
        other = res[:, None] != res[None, :]
        blocks = np.full((25, 25), np.inf)
        np.minimum.at(blocks, (res[:, None].repeat(100, 1)[other], res[None, :].repeat(100, 0)[other]), full[other])
        np.fill_diagonal(blocks, 0.0)
        np.testing.assert_allclose(md4["frame_matrices"][f], blocks, rtol=0, atol=1e-4)
        near = (full < 8.0) & other
        contacts += np.array([near[res == r].any(0).sum() for r in range(25)])
    np.testing.assert_allclose(md4["mean_contact_atoms"], contacts / len(cells), rtol=0, atol=1e-5)
    t, got = s.PyIonPairCorrelationPlan(sysm.select("all"), 12.0, 12.0, group_by="atom", group_types=[0, 1] * 50,
                                        lag_mode="ring", max_lag=5).run(traj(), sysm)
    want = partner_fractions(xyz, h, np.arange(0, 100, 2), np.arange(1, 100, 2), 12.0, 5)
    np.testing.assert_allclose(got[1:6, :3], want, rtol=0, atol=1e-6)
    pairs = np.concatenate([cell_points(c, 500, 90 + k).reshape(-1, 2, 3) for k, c in enumerate(cells)])
    sysm, traj, pairs, h = cell_trajectory(tmp_path / "two.trr", pairs, np.repeat(cells, 250, axis=0))
    got = s.PyHausdorffPlan(sysm.select_indices([0]), sysm.select_indices([1]), "orthorhombic").run(traj(), sysm)
    want = np.concatenate([nearest(pairs[f:f + 250, 1] - pairs[f:f + 250, 0], h[f]) for f in range(0, len(pairs), 250)])
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-4)


def test_ion_randomisation_keeps_its_distance_by_the_nearest_image(tmp_path):
    # A thin reduced cell; one ion, an atom to keep away from and 30 solvent
    # atoms, the first where rounding and the 26 neighbours give 14.85 Å
    # against the nearest image's 14.67. With by = 14.75 it is never chosen.
    cell = np.asarray(CELLS["thin reduced"], np.float32)
    rng = np.random.default_rng(4)
    around = np.float32([5, 5, 5])
    solvent = np.vstack([around + np.float32([-28.468, 22.370, -22.614]), rng.uniform(-40, 40, (29, 3))])
    frame = np.vstack([[0, 0, 0], around, solvent]).astype(np.float32)
    sysm, traj, xyz, h = cell_trajectory(tmp_path / "ions.trr", [frame] * 200, cell)
    far = nearest(xyz[0][2:] - xyz[0][1], h[0]) >= 14.75
    assert not far[0] and far.sum() >= 5
    sysm = s.PySystem.from_arrays({"name": ["NA", "C"] + ["OW"] * 30, "resid": list(range(1, 33)),
                                   "resname": ["NA", "LIG"] + ["SOL"] * 30})
    out = s.PyRandomizeIonsPlan(sysm.select_indices([0]), 11, around=sysm.select_indices([1]), by=14.75).run(
        s.PyTrajectory.open_trr(str(tmp_path / "ions.trr"), sysm), sysm).reshape(200, 32, 3)
    chosen = {int(np.argmin(np.abs(xyz[0][2:] - ion).sum(1))) for ion in out[:, 0]}
    assert chosen == set(np.flatnonzero(far).tolist())


def test_salt_bridges_in_a_dodecahedron_equal_mdanalysis(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.lib.distances import minimize_vectors
    # Water oxygens and hydrogens wrapped atom by atom into their dodecahedron.
    sysm = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))
    chunk = s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm).read_chunk(max_frames=3)
    idx = np.arange(0, 240, 3)
    cell = chunk["box_matrix"][0]
    q = np.zeros(sysm.n_atoms())
    q[idx] = [1.0, -1.0] * (len(idx) // 2)
    xyz = chunk["coords"][:, :, :].copy()
    frac = xyz.astype(np.float64) @ np.linalg.inv(cell.astype(np.float64))
    xyz = ((frac - np.floor(frac)) @ cell.astype(np.float64)).astype(np.float32)
    _, traj, xyz, cells = cell_trajectory(tmp_path / "wrapped.trr", xyz, cell)
    sb = s.PySaltBridgePlan(sysm.select_indices(idx.tolist()), list(q), group_by="atom").run(traj(), sysm)
    box = mda.lib.mdamath.triclinic_box(*cells[0])
    pairs = sb["pair_group_index"]
    for f in range(len(xyz)):
        p = xyz[f][idx]
        d = minimize_vectors(p[pairs[:, 1]] - p[pairs[:, 0]], box)
        np.testing.assert_allclose(sb["distance"][f], np.sqrt((d ** 2).sum(1)), rtol=0, atol=1e-3)


def partner_fractions(xyz, cells, cations, anions, cutoff, max_lag):
    """Pooled, cation and anion fractions of ions whose nearest counter-ion
    within cutoff (or none) is the same after each lag."""
    partner = np.full((len(xyz), len(xyz[0])), -1)
    for f, x in enumerate(xyz):
        h = np.asarray(cells[f], np.float64)
        for ions, counter in ((cations, anions), (anions, cations)):
            for c in ions:
                r = nearest(x[counter].astype(np.float64) - x[c], h)
                if (r < cutoff).any():
                    partner[f, c] = counter[np.argmin(np.where(r < cutoff, r, np.inf))]
    rows = []
    for lag in range(1, max_lag + 1):
        same = partner[lag:] == partner[:-lag]
        rows.append([same[:, np.r_[cations, anions]].mean(), same[:, cations].mean(), same[:, anions].mean()])
    return np.array(rows)


def test_ion_pairs_take_the_nearest_image_in_a_dodecahedron():
    # Oxygens of a water run in a dodecahedron as ions, alternately cation and anion.
    sysm = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))
    chunk = s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm).read_chunk(max_frames=100)
    ow = np.arange(0, sysm.n_atoms(), 3)[:60]
    t, got = s.PyIonPairCorrelationPlan(sysm.select_indices(ow.tolist()), 5.0, 5.0, group_by="atom",
                                        group_types=[0, 1] * 30, lag_mode="ring", max_lag=5).run(
        s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm), sysm)
    xyz = chunk["coords"][:, ow]
    want = partner_fractions(xyz, chunk["box_matrix"], np.arange(0, 60, 2), np.arange(1, 60, 2), 5.0, 5)
    np.testing.assert_allclose(got[1:6, :3], want, rtol=0, atol=1e-6)

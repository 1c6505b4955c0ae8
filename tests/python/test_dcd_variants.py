"""CHARMM and NAMD DCD variants, written here as CHARMM writes them: files
with fixed atoms read as MDAnalysis and chemfiles read them (the fixed
atoms keep the first frame's positions), and 4-D files as chemfiles reads
them (the fourth coordinate record passed over), by every route."""
import struct
import warnings

import chemfiles
import MDAnalysis as mda
import numpy as np
import pytest

import sylo_py as s

N_ATOMS = 9


def record(payload):
    return struct.pack("<i", len(payload)) + payload + struct.pack("<i", len(payload))


def charmm_dcd(path, frames, free=None, fourth=None, istart=100, nsavc=10, version=24,
               cell=(30.0, 0.0, 31.0, 0.0, 0.0, 32.0)):
    """frames [F, N, 3] Å; free: the free atoms (0-based), None for no fixed
    atoms; fourth [F, N]: the 4-D coordinate. The six values `cell` in every
    frame's unit-cell record, under the header's `version`."""
    n_frames, n = frames.shape[:2]
    fixed = 0 if free is None else n - len(free)
    words = [0] * 20
    words[0], words[1], words[2], words[3] = n_frames, istart, nsavc, istart + nsavc * (n_frames - 1)
    words[7], words[8] = 3 * (n - fixed) - 6, fixed  # degrees of freedom, fixed atoms
    words[10], words[11], words[19] = 1, int(fourth is not None), version  # cell, 4-D, CHARMM version
    header = b"CORD" + struct.pack("<9i", *words[:9]) + struct.pack("<f", 0.02) + struct.pack("<10i", *words[10:])
    title = struct.pack("<i", 2) + b"* CHARMM-STYLE TEST FILE".ljust(80) + b"* WRITTEN BY THE TEST".ljust(80)
    out = record(header) + record(title) + record(struct.pack("<i", n))
    if fixed:
        out += record((np.asarray(free) + 1).astype("<i4").tobytes())
    for f in range(n_frames):
        out += record(struct.pack("<6d", *cell))
        atoms = slice(None) if f == 0 or not fixed else list(free)
        for axis in range(3):
            out += record(frames[f][atoms, axis].astype("<f4").tobytes())
        if fourth is not None:
            out += record(fourth[f][atoms].astype("<f4").tobytes())
    path.write_bytes(out)


def mdanalysis_frames(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe.empty(N_ATOMS, trajectory=True)
        u.load_new(str(path), format="DCD")
        return np.array([ts.positions.copy() for ts in u.trajectory])


def chemfiles_frames(path):
    t = chemfiles.Trajectory(str(path))
    out = []
    for _ in range(t.nsteps):
        f = t.read()
        out.append(np.array(f.positions, dtype=np.float32))
    return np.array(out)


def ours(path):
    return s.PyTrajectory.open_dcd(str(path), s.PySystem.from_arrays({"name": ["C"] * N_ATOMS}))


def check_every_route(path, want):
    """Whole, one frame a call, by frame number in any order, by range and
    from the end: each gives want's frames."""
    n = len(want)
    np.testing.assert_array_equal(ours(path).read_chunk()["coords"], want)
    t = ours(path)
    for f in range(n):
        np.testing.assert_array_equal(t.read_chunk(max_frames=1)["coords"][0], want[f])
    order = [n - 1, 3, 0, 5, 1]
    got = ours(path).read_frames(order)
    assert got["source_indices"] == order
    np.testing.assert_array_equal(got["coords"], want[order])
    np.testing.assert_array_equal(ours(path).read_frame_range(2, None, 3)["coords"], want[2::3])
    t = ours(path)
    assert t.count_frames() == n
    np.testing.assert_array_equal(t.read_frames([-1, -n])["coords"], want[[n - 1, 0]])
    sel = [7, 2]
    sy = s.PySystem.from_arrays({"name": ["C"] * N_ATOMS})
    rg = s.PyRgPlan(sy.select_indices(sel)).run(ours(path), sy, frame_indices=[4, 8])
    centred = want[[4, 8]][:, sel] - want[[4, 8]][:, sel].mean(axis=1, keepdims=True)
    np.testing.assert_allclose(rg, np.sqrt((centred ** 2).sum(axis=2).mean(axis=1)), rtol=1e-5)


def frames(n_frames=10):
    rng = np.random.default_rng(104)
    return rng.uniform(0.0, 30.0, (n_frames, N_ATOMS, 3)).astype(np.float32)


@pytest.mark.parametrize("free", [[0, 2, 3, 5, 8], [1, 8]], ids=["five free", "two free"])
def test_fixed_atoms_read_as_mdanalysis_and_chemfiles_read_them(tmp_path, free):
    path = tmp_path / "fixed.dcd"
    xyz = frames()
    charmm_dcd(path, xyz, free=free)
    want = xyz.copy()
    fixed = [a for a in range(N_ATOMS) if a not in free]
    want[1:, fixed] = xyz[0, fixed]
    peers = {"MDAnalysis": mdanalysis_frames(path), "chemfiles": chemfiles_frames(path)}
    for name, got in peers.items():
        np.testing.assert_array_equal(got, want, err_msg=name)
    check_every_route(path, want)


def test_four_dimensional_files_read_as_chemfiles_reads_them(tmp_path):
    path = tmp_path / "fourd.dcd"
    xyz = frames(5)
    charmm_dcd(path, xyz, fourth=np.full((5, N_ATOMS), 9.5, np.float32))
    np.testing.assert_array_equal(chemfiles_frames(path), xyz)
    with pytest.raises(ValueError, match="broadcast"):  # MDAnalysis 2.11 reads no 4-D file
        mdanalysis_frames(path)
    # Frames 5-9 as well: read_frame_range's step reaches the last.
    longer = tmp_path / "fourd10.dcd"
    xyz10 = frames()
    charmm_dcd(longer, xyz10, fourth=np.zeros((10, N_ATOMS), np.float32))
    check_every_route(longer, xyz10)
    # Fixed atoms in a 4-D file: the fourth record holds the free atoms too.
    both = tmp_path / "both.dcd"
    charmm_dcd(both, xyz10, free=[0, 4], fourth=np.ones((10, N_ATOMS), np.float32))
    want = xyz10.copy()
    want[1:, [1, 2, 3, 5, 6, 7, 8]] = xyz10[0, [1, 2, 3, 5, 6, 7, 8]]
    np.testing.assert_array_equal(chemfiles_frames(both), want)
    check_every_route(both, want)


def cell_vectors(cell):
    a, b, c, alpha, beta, gamma = cell[:3] + tuple(np.radians(cell[3:]))
    cx = c * np.cos(beta)
    cy = c * (np.cos(alpha) - np.cos(beta) * np.cos(gamma)) / np.sin(gamma)
    return np.array([[a, 0, 0], [b * np.cos(gamma), b * np.sin(gamma), 0],
                     [cx, cy, np.sqrt(c * c - cx * cx - cy * cy)]])


def lengths_angles(m):
    m = np.asarray(m, np.float64)
    n = np.linalg.norm(m, axis=1)
    cos = [m[1] @ m[2] / (n[1] * n[2]), m[0] @ m[2] / (n[0] * n[2]), m[0] @ m[1] / (n[0] * n[1])]
    return np.concatenate([n, np.degrees(np.arccos(cos))])


CELLS = {"small tilts": (30.0, 31.0, 32.0, 89.0, 91.0, 88.5),
         "rhombohedral": (20.0, 20.0, 20.0, 70.0, 70.0, 70.0),
         "large mixed tilts": (25.0, 30.0, 35.0, 60.0, 115.0, 75.0),
         "octane": (4.1595, 4.7497, 11.0001, 94.80, 84.49, 105.11),
         # Within 0.001 rad of 90 degrees, once read as rectangular.
         "near right angles": (30.0, 31.0, 32.0, 89.98, 90.01, 90.02),
         "one near right angle": (30.0, 30.0, 30.0, 90.0, 90.03, 90.0)}


@pytest.mark.parametrize("cell", CELLS.values(), ids=CELLS.keys())
def test_cell_layout_follows_the_version_word(tmp_path, cell):
    """CHARMM 25 and later write the symmetric shape matrix (its lower
    triangle h11 h21 h22 h31 h32 h33) whatever its values; versions 1-24
    (NAMD, CHARMM before c25) write a, gamma, b, beta, alpha, c with cosines
    or degrees. Each file reads the cell it was made with, as chemfiles reads it."""
    g = cell_vectors(cell) @ cell_vectors(cell).T
    w, v = np.linalg.eigh(g)
    h = (v * np.sqrt(w)) @ v.T  # the symmetric square root: h @ h == g
    shape = (h[0, 0], h[1, 0], h[1, 1], h[2, 0], h[2, 1], h[2, 2])
    a, b, c, alpha, beta, gamma = cell
    cosines = (a, np.cos(np.radians(gamma)), b, np.cos(np.radians(beta)), np.cos(np.radians(alpha)), c)
    degrees = (a, gamma, b, beta, alpha, c)
    xyz = frames(2)
    for name, version, values in [("v31", 31, shape), ("v46", 46, shape), ("namd", 24, cosines),
                                  ("degrees", 24, degrees)]:
        path = tmp_path / f"{name}.dcd"
        charmm_dcd(path, xyz, version=version, cell=values)
        got = ours(path).read_chunk(include_box_matrix=True)["box_matrix"]
        for frame in got:
            np.testing.assert_allclose(lengths_angles(frame), cell, atol=2e-3, err_msg=name)
        peer = chemfiles.Trajectory(str(path)).read().cell
        np.testing.assert_allclose(list(peer.lengths) + list(peer.angles), cell, atol=2e-3, err_msg=name)


@pytest.mark.parametrize("cell", [(30.0, 31.0, 32.0, 89.98, 90.01, 90.02), (30.0, 30.0, 30.0, 90.0, 90.03, 90.0),
                                  (30.0, 31.0, 32.0, 90.0, 90.0, 90.0)])
def test_cells_near_right_angles_read_back_as_written(tmp_path, cell):
    # Written by ours and by MDAnalysis's writer: read back by ours, MDAnalysis
    # and chemfiles with the angles given; exact right angles stay rectangular.
    # (MDAnalysis's notice of a change to come in its DCD reader is its own.)
    warnings.filterwarnings("ignore", "DCDReader currently makes independent timesteps", DeprecationWarning)
    xyz = frames(1)[0]
    path = tmp_path / "ours.dcd"
    w = s.PyTrajectoryWriter.open(str(path), "dcd", N_ATOMS)
    w.write_frame(xyz, box_matrix=cell_vectors(cell).astype(np.float32))
    w.flush()
    del w
    peer_path = tmp_path / "mda.dcd"
    u = mda.Universe.empty(N_ATOMS, trajectory=True)
    u.atoms.positions = xyz
    u.dimensions = np.array(cell, np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mda.Writer(str(peer_path), N_ATOMS) as out:
            out.write(u.atoms)
    for p in (path, peer_path):
        got = ours(p).read_chunk(include_box_matrix=True)
        np.testing.assert_allclose(lengths_angles(got["box_matrix"][0]), cell, atol=2e-4, err_msg=p.name)
        m = got["box_matrix"][0]
        assert (np.count_nonzero(m - np.diag(np.diag(m))) == 0) == (cell[3:] == (90.0, 90.0, 90.0)), (p.name, m)
        np.testing.assert_allclose(mda.coordinates.DCD.DCDReader(str(p)).ts.dimensions, cell, atol=2e-3,
                                   err_msg=p.name)
        peer = chemfiles.Trajectory(str(p)).read().cell
        np.testing.assert_allclose(list(peer.lengths) + list(peer.angles), cell, atol=2e-3, err_msg=p.name)

"""Backbone classes: phi/psi against stored imaged MDTraj and MDAnalysis
numbers (reference/make_structure_reference.py), the dihedral plans against
MDAnalysis's Ramachandran on frames split by the box and made whole, DSSP and
Kabsch–Sander energies on a protein split across the box against the same
protein whole."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "structure_peers.npz")


def angle_diff(a, b):
    return np.abs((np.asarray(a, np.float64) - b + 180.0) % 360.0 - 180.0)


def pdb_coords(path):
    rows = [l for l in open(path) if l.startswith(("ATOM", "HETATM"))]
    return np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in rows], np.float32)


@pytest.fixture
def adk_split(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "peer" / "adk_oplsaa.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), sysm)


@pytest.fixture
def adk_wrapped(fixtures):
    """adk_open.pdb whole, and every atom wrapped into a 60 A box."""
    path = fixtures / "peer" / "adk_open.pdb"
    sysm = s.PySystem.from_file(str(path))
    xyz = pdb_coords(path)
    box = np.array([[60.0, 60.0, 60.0]], np.float32)
    wrapped = np.mod(xyz + 7.0, 60.0).astype(np.float32)
    assert not np.allclose(wrapped, xyz + 7.0)
    whole = lambda: s.PyTrajectory.from_numpy(xyz[None].copy(), box)
    split = lambda: s.PyTrajectory.from_numpy(wrapped[None], box)
    return sysm, whole, split


def test_rama_on_split_protein_matches_peers(adk_split):
    sysm, traj = adk_split
    out = s.PyRamaPlan(sysm.select("protein")).run(traj(), sysm)
    phi, psi = out["phi"], out["psi"]
    assert phi.shape == psi.shape == (10, 214) and len(out["labels"]) == 214
    assert out["labels"][0].endswith(":1")
    assert np.isnan(phi[:, 0]).all() and np.isnan(psi[:, -1]).all()
    for peer in ("mdtraj", "mdanalysis"):
        assert angle_diff(phi[:, 1:], REF[f"adk_phi_{peer}"]).max() < 0.01
        assert angle_diff(psi[:, :-1], REF[f"adk_psi_{peer}"]).max() < 0.01
    pos = s.PyRamaPlan(sysm.select("protein"), range360=True).run(traj(), sysm)
    assert np.nanmin(pos["phi"]) >= 0 and np.nanmin(pos["psi"]) >= 0
    assert angle_diff(pos["phi"][:, 1:], phi[:, 1:]).max() < 1e-3


def shortest_images(d, cell):
    """Each row of d moved by whole cell vectors (rows of cell) to its shortest image."""
    d = d - np.round(d @ np.linalg.inv(cell)) @ cell
    shifts = np.array([(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1)]) @ cell
    cand = d[:, None, :] + shifts[None]
    return cand[np.arange(len(d)), np.argmin((cand ** 2).sum(axis=2), axis=1)]


def whole_protein_frames(sysm, traj):
    """The protein of each frame made whole: every atom moved to the image of
    its offset from the atom before it (consecutive atoms lie within a few Å),
    the rest as read; with each frame's cell."""
    prot = np.array(sysm.select("protein").indices)
    assert np.array_equal(prot, np.arange(prot[0], prot[0] + len(prot)))
    chunk = traj.read_chunk(include_box_matrix=True)
    coords, cells = chunk["coords"].copy(), chunk["box_matrix"]
    for f in range(len(coords)):
        p = coords[f, prot].astype(np.float64)
        steps = shortest_images(np.diff(p, axis=0), cells[f].astype(np.float64))
        coords[f, prot[1:]] = (p[0] + np.cumsum(steps, axis=0)).astype(np.float32)
    return coords, cells


def test_dihedral_plans_image_split_frames_as_ramachandran(adk_split, tmp_path):
    sysm, traj = adk_split
    idx = REF["adk_rama_idx"]  # C(i-1), N, CA, C, N(i+1)
    want = REF["adk_rama_mdanalysis"]  # frames x residues x (phi, psi)
    cache = {}

    def sel(i):
        return cache.setdefault(int(i), sysm.select_indices([int(i)]))

    quads = [tuple(sel(i) for i in q) for q in np.concatenate([idx[:, :4], idx[:, 1:]])]
    n = len(idx)
    coords, cells = whole_protein_frames(sysm, traj())
    whole_trr = tmp_path / "whole.trr"
    w = s.PyTrajectoryWriter.open(str(whole_trr), "trr", coords.shape[1])
    for f in range(len(coords)):
        w.write_frame(coords[f], box_matrix=cells[f], time_ps=float(f))
    w.flush()
    sources = {"split": traj, "whole with the cell": lambda: s.PyTrajectory.open_trr(str(whole_trr), sysm),
               "whole without a box": lambda: s.PyTrajectory.from_numpy(coords)}
    for source, frames in sources.items():
        got = s.PyMultiDihedralPlan(quads).run(frames(), sysm)
        assert angle_diff(got[:, :n], want[:, :, 0]).max() < 1e-3, source
        assert angle_diff(got[:, n:], want[:, :, 1]).max() < 1e-3, source
        # psi of residue 124 (row 122: the rows run from residue 2), frame 0
        # 141.09 degrees, read 11.37 without the image
        single = s.PyDihedralPlan(*quads[n + 122]).run(frames(), sysm)
        assert angle_diff(single, want[:, 122, 1]).max() < 1e-3, source
    # As the frames lie, the split ones are up to 180 degrees off.
    raw = s.PyMultiDihedralPlan(quads, pbc="none").run(traj(), sysm)
    off = angle_diff(raw, np.concatenate([want[:, :, 0], want[:, :, 1]], axis=1))
    assert (off > 1).sum() > 50 and off.max() > 170
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        s.PyMultiDihedralPlan(quads, pbc="orthorhombic").run(traj(), sysm)
    # Dihedral RMS from frame 0 and the N-CA-C angles follow.
    rms = s.PyDihedralRmsPlan(quads[:n], "frame0").run(traj(), sysm)
    ref_rms = np.sqrt((angle_diff(want[:, :, 0], want[0, :, 0]) ** 2).mean(axis=1))
    assert np.abs(rms - ref_rms).max() < 1e-3
    bends = [[int(q[k])] for q in idx for k in (1, 2, 3)]
    ang = [s.PyMultiAnglePlan(bends[0::3], bends[1::3], bends[2::3]).run(t(), sysm) for t in sources.values()]
    assert np.abs(ang[0] - ang[2]).max() < 1e-3 and np.abs(ang[1] - ang[2]).max() < 1e-3


def test_split_protein_gives_whole_codes_energies_and_angles(adk_wrapped):
    sysm, whole, split = adk_wrapped
    prot = sysm.select("protein")
    codes = [s.PyDsspPlan(prot).run(t(), sysm)[1] for t in (whole, split)]
    assert np.array_equal(codes[0], codes[1])
    e = [s.PyKabschSanderPlan(prot).run(t(), sysm)["energies"] for t in (whole, split)]
    assert np.array_equal(np.isnan(e[0]), np.isnan(e[1]))
    fin = np.isfinite(e[0])
    assert np.abs(e[0][fin] - e[1][fin]).max() < 1e-4
    r = [s.PyRamaPlan(prot).run(t(), sysm) for t in (whole, split)]
    for k in ("phi", "psi"):
        ok = ~np.isnan(r[0][k])
        assert np.array_equal(ok, ~np.isnan(r[1][k]))
        assert angle_diff(r[0][k][ok], r[1][k][ok]).max() < 1e-3


def test_dssp_result_shape_letters_and_averages(adk_wrapped):
    sysm, whole, _ = adk_wrapped
    prot = sysm.select("protein")
    labels, codes, letters, nf, nr, avg = s.PyDsspPlan(prot).run(whole(), sysm)
    assert (nf, nr) == (1, 214) and codes.dtype == np.uint8 and codes.shape == (1, 214)
    assert labels[0] == "MET:1" and len(letters) == 214
    table = "0bBGHITS"
    assert letters == [table[c] for c in codes.ravel()]
    # Adenylate kinase is mostly helical with a five-stranded sheet.
    assert 0.35 < np.mean(codes == 4) < 0.65 and np.sum(codes == 1) > 15
    assert list(avg) == ["none_avg", "extended_avg", "bridge_avg", "3-10_avg", "alpha_avg", "pi_avg", "turn_avg",
                         "bend_avg"]
    total = sum(avg.values())
    assert np.allclose(total, 1.0)
    assert np.array_equal(avg["alpha_avg"], (codes[0] == 4).astype(np.float32))
    simple = s.PyDsspPlan(prot).run(whole(), sysm, simplified=True)
    assert set(simple[2]) <= {"E", "H", "C"} and np.array_equal(simple[1], codes)
    assert simple[2] == ["CEEHHHCC"[c] for c in codes.ravel()]


def test_kabsch_sander_matrix(adk_wrapped):
    sysm, whole, _ = adk_wrapped
    out = s.PyKabschSanderPlan(sysm.select("resid 1-30")).run(whole(), sysm)
    assert list(out) == ["labels", "energies", "rows", "cols"]
    assert (out["rows"], out["cols"]) == (1, 900) and out["energies"].dtype == np.float32
    e = out["energies"].reshape(30, 30)
    for d in (-1, 0, 1):
        assert np.isnan(np.diagonal(e, d)).all()
    # Residue 1 (MET) has a topology H only when present; helix i -> i+4 bonds are strong.
    assert np.nanmin(e) < -2.0


def test_no_frames(adk_wrapped):
    sysm, whole, _ = adk_wrapped
    prot = sysm.select("resid 1-10")
    labels, codes, letters, nf, nr, avg = s.PyDsspPlan(prot).run(whole(), sysm, frame_indices=[])
    assert codes.shape == (0, 10) and nf == 0 and not any(a.any() for a in avg.values())
    assert s.PyKabschSanderPlan(prot).run(whole(), sysm, frame_indices=[])["energies"].shape == (0, 100)
    assert s.PyRamaPlan(prot).run(whole(), sysm, frame_indices=[])["phi"].shape == (0, 10)


def test_bool_arguments_are_checked(adk_wrapped):
    sysm, whole, _ = adk_wrapped
    prot = sysm.select("resid 1-5")
    with pytest.raises(TypeError, match="argument 'range360': 'int' object cannot be converted to 'PyBool'"):
        s.PyRamaPlan(prot, range360=1)
    with pytest.raises(TypeError, match="argument 'simplified': 'NoneType' object cannot be converted to 'PyBool'"):
        s.PyDsspPlan(prot).run(whole(), sysm, simplified=None)


def test_pucker_class(adk_wrapped):
    sysm, whole, _ = adk_wrapped
    ring = sysm.select("resid 1 and name CB CG SD")
    amp = s.PyPuckerPlan(ring).run(whole(), sysm)
    assert amp.dtype == np.float32 and amp.shape == (1,) and amp[0] > 0
    same = s.PyPuckerPlan(ring, metric="MAX_Radius").run(whole(), sysm)
    assert np.array_equal(amp, same)
    flat, phase = s.PyPuckerPlan(ring, metric="Amplitude", return_phase=True).run(whole(), sysm)
    assert flat[0] == pytest.approx(0.0, abs=1e-4) and 0.0 <= phase[0] < 360.0  # three atoms lie in a plane
    with pytest.raises(RuntimeError, match="metric must be 'max_radius' or 'amplitude'"):
        s.PyPuckerPlan(ring, metric="rms")

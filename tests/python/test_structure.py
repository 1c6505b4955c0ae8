"""Backbone classes: phi/psi against stored imaged MDTraj and MDAnalysis
numbers (reference/make_structure_reference.py), DSSP and Kabsch–Sander energies on
a protein split across the box against the same protein whole."""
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

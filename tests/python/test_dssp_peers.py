"""DSSP against mkdssp and MDTraj (stored by
reference/make_dssp_nematic_reference.py), and DSSP, Kabsch–Sander energies
and phi/psi of a protein split across a triclinic box against the same
frames made whole by MDAnalysis."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "dssp_nematic_peers.npz")
# Peer letters in our eight classes: PPII and unassigned count as none.
PEER = {"P": " ", "NA": " "}
OURS = {"0": " ", "b": "E"}
THREE = {" ": "C", "T": "C", "S": "C", "H": "H", "G": "H", "I": "H", "E": "E", "B": "E"}


@pytest.mark.parametrize("key, name", [("adk", "adk_open.pdb"), ("cobrotoxin", "cobrotoxin.pdb")])
def test_dssp_agrees_with_mkdssp_and_mdtraj(fixtures, key, name):
    path = str(fixtures / "peer" / name)
    sysm = s.PySystem.from_file(path)
    labels, _, letters, *_ = s.PyDsspPlan(sysm.select("protein")).run(s.PyTrajectory.open_pdb(path, sysm), sysm)
    ours = {int(l.split(":")[1]): OURS.get(c, c) for l, c in zip(labels, letters)}
    reported = set(REF[f"{key}_mkdssp_resid"].tolist())
    for peer in ("mkdssp", "mdtraj"):
        pairs = [(ours[i], PEER.get(c, c)) for i, c in zip(REF[f"{key}_{peer}_resid"], REF[f"{key}_{peer}"])
                 if i in reported]
        assert len(pairs) == len(reported)
        assert np.mean([THREE[a] == THREE[b] for a, b in pairs]) >= 0.97, peer
        assert np.mean([a == b for a, b in pairs]) >= 0.85, peer


def test_split_protein_matches_frames_made_whole(fixtures):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / "adk_oplsaa.gro"))
    split = lambda: s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm)
    raw = split().read_chunk(max_frames=100)
    xyz = raw["coords"].astype(np.float64)
    prot = REF["adk_split_protein_atoms"]
    xyz[:, prot] += np.einsum("fai,fij->faj", REF["adk_split_shifts"].astype(np.float64), raw["box_matrix"])
    whole = lambda: s.PyTrajectory.from_numpy(xyz.astype(np.float32), None)
    assert np.abs(xyz[:, prot] - raw["coords"][:, prot]).max() > 10.0  # really split
    sel = sysm.select("protein")
    codes = [s.PyDsspPlan(sel).run(t(), sysm)[1] for t in (split, whole)]
    assert codes[0].shape == (10, 214) and np.array_equal(codes[0], codes[1])
    e = [s.PyKabschSanderPlan(sel).run(t(), sysm)["energies"] for t in (split, whole)]
    fin = np.isfinite(e[1])
    assert np.array_equal(fin, np.isfinite(e[0]))
    assert np.abs(e[0][fin] - e[1][fin]).max() < 1e-4
    r = [s.PyRamaPlan(sel).run(t(), sysm) for t in (split, whole)]
    for k in ("phi", "psi"):
        ok = ~np.isnan(r[1][k])
        assert np.array_equal(ok, ~np.isnan(r[0][k]))
        assert np.abs((r[0][k][ok] - r[1][k][ok] + 180.0) % 360.0 - 180.0).max() < 1e-3

"""DSSP against mkdssp and MDTraj (stored by
reference/make_dssp_nematic_reference.py), on the ten adk frames made whole
with and without their hydrogens against mkdssp
(reference/make_dssp_frames_reference.py), and DSSP, Kabsch–Sander energies
and phi/psi of a protein split across a triclinic box against the same
frames made whole by MDAnalysis."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "dssp_nematic_peers.npz")
FRAMES = np.load(pathlib.Path(__file__).parent / "reference" / "dssp_frames_mkdssp.npz")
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
        assert np.mean([THREE[a] == THREE[b] for a, b in pairs]) >= 0.99, peer
        assert np.mean([a == b for a, b in pairs]) >= 0.93, peer


def whole_adk_frames(fixtures):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / "adk_oplsaa.gro"))
    raw = s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm).read_chunk(max_frames=100)
    xyz = raw["coords"].astype(np.float64)
    xyz[:, REF["adk_split_protein_atoms"]] += np.einsum(
        "fai,fij->faj", REF["adk_split_shifts"].astype(np.float64), raw["box_matrix"])
    return sysm, xyz


def with_carbonyl_hydrogens(names, cols, xyz):
    """Heavy atoms plus, for each residue after the first but proline, an H
    1 A from N along C(prev)->O(prev) reversed: the rule mkdssp places H by."""
    rows, coords, last = [], [], {}
    for k, name in enumerate(names):
        rows.append(k)
        coords.append(xyz[:, k])
        last.setdefault(cols["resid"][k], {})[name] = k
        prev = last.get(cols["resid"][k] - 1, {})
        if name == "N" and cols["resname"][k] != "PRO" and "C" in prev and "O" in prev:
            co = xyz[:, prev["C"]] - xyz[:, prev["O"]]
            rows.append(("H", k))
            coords.append(xyz[:, k] + co / np.linalg.norm(co, axis=1)[:, None])
    out = {c: [v[r] if isinstance(r, int) else (v[r[1]] if c != "name" else r[0]) for r in rows]
           for c, v in dict(cols, name=names).items()}
    return out, np.stack(coords, axis=1)


# (hydrogens, 8-class share, 3-state share): the topology's H, none (ours
# places them on the bisector at N), and H placed from the previous C=O as
# mkdssp places them, which leaves only the C-terminal residue mkdssp drops
# (it has no atom named O) apart.
@pytest.mark.parametrize("hydrogens, eight, three", [("topology", 0.96, 0.97), ("none", 0.96, 0.97),
                                                     ("carbonyl", 0.997, 0.999)])
def test_whole_frames_agree_with_mkdssp_but_for_the_hydrogen_rule(fixtures, hydrogens, eight, three):
    sysm, xyz = whole_adk_frames(fixtures)
    table = sysm.atom_table()
    keep = [int(i) for i in REF["adk_split_protein_atoms"]
            if hydrogens == "topology" or not table["name"][i].startswith("H")]
    cols = {k: [table[k][i] for i in keep] for k in ("resname", "resid", "chain")}
    names, coords = [table["name"][i] for i in keep], xyz[:, keep]
    if hydrogens == "carbonyl":
        cols, coords = with_carbonyl_hydrogens(names, cols, coords)
    else:
        cols = dict(cols, name=names)
    part = s.PySystem.from_arrays(cols)
    frames = s.PyTrajectory.from_numpy(coords.astype(np.float32), None)
    labels, codes, *_ = s.PyDsspPlan(part.select("protein")).run(frames, part)
    column = {int(l.split(":")[1]): k for k, l in enumerate(labels)}
    ours = np.array(list(" EBGHITS"))[codes[:, [column[int(r)] for r in FRAMES["resid"]]]]
    # mkdssp computes its H itself: its letters are the same with and without hydrogens.
    peer = FRAMES["mkdssp_with_h" if hydrogens == "topology" else "mkdssp_no_h"].copy()
    assert np.array_equal(peer, FRAMES["mkdssp_with_h"])
    assert (peer == "P").any()  # mkdssp's polyproline letter, read as none
    peer[peer == "P"] = " "
    states = np.vectorize(THREE.get)
    assert np.mean(states(ours) == states(peer)) >= three
    assert np.mean(ours == peer) >= eight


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

import numpy as np
import pytest

import sylo_py as s


def min_image(d, box):
    frac = d @ np.linalg.inv(box)
    frac -= np.round(frac)
    return frac @ box


@pytest.mark.parametrize("structure,trajectory,expr", [
    ("adk_oplsaa.gro", "adk_oplsaa.xtc", "name CA and resid 1-12"),
    ("cobrotoxin.pdb", "cobrotoxin.xtc", "name CA and resid 1-12"),
])
def test_salt_bridge_distances_match_minimum_image(fixtures, structure, trajectory, expr):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / structure))
    sel = sysm.select(expr)
    idx = np.asarray(sel.indices)
    charges = np.zeros(sysm.n_atoms())
    charges[idx] = [1.0 if i % 2 else -1.0 for i in range(len(idx))]
    out = s.PySaltBridgePlan(sel, list(charges), contact_cutoff=8.0).run(
        s.PyTrajectory.open_xtc(str(peer / trajectory), sysm), sysm, frame_indices=[0, 1, 2])
    chunk = s.PyTrajectory.open_xtc(str(peer / trajectory), sysm).read_chunk(max_frames=3)
    n = len(idx)
    assert out["distance"].shape == (3, n * (n - 1) // 2)
    assert out["pair_class"][0] == "plus_min" and out["pair_class"][1] == "min_min"
    pairs = out["pair_group_index"]
    for f in range(3):
        xyz = chunk["coords"][f][idx].astype(np.float64)
        d = min_image(xyz[pairs[:, 1]] - xyz[pairs[:, 0]], chunk["box_matrix"][f].astype(np.float64))
        want = np.sqrt((d ** 2).sum(1))
        close = want < 20.0
        np.testing.assert_allclose(out["distance"][f][close], want[close], atol=1e-3)
    np.testing.assert_array_equal(out["min_distance"], out["distance"].min(axis=0))
    np.testing.assert_array_equal(out["contact_count"], (out["distance"] < 8.0).sum(axis=0))


def test_salt_bridge_split_group_and_options():
    # Two residues of two atoms; the negative residue is split across a box of 10.
    sysm = s.PySystem.from_arrays({"name": ["N1", "N2", "O1", "O2"], "resid": [1, 1, 2, 2],
                                   "resname": ["LYS", "LYS", "ASP", "ASP"]})
    coords = np.array([[[1, 5, 5], [2, 5, 5], [9.5, 5, 5], [0.5, 5, 5]]], np.float32)
    box = np.array([10.0, 10.0, 10.0], np.float32)
    q = [0.5, 0.5, -0.5, -0.5]
    out = s.PySaltBridgePlan(sysm.select_indices([0, 1, 2, 3]), q, group_by="resid", truncate=5.0).run(
        s.PyTrajectory.from_numpy(coords, box=box), sysm)
    # Centres 1.5 and 0.0 (the split residue is whole around its first atom at 9.5).
    assert out["group_labels"] == ["LYS1", "ASP2"] and out["pair_labels"] == ["LYS1:ASP2"]
    assert out["distance"].tolist() == [[1.5]] and out["truncate"] == 5.0 and "contact_count" not in out
    cases = [
        (dict(charges=q[:3]), RuntimeError, r"^mismatch: charges length does not match atom count$"),
        (dict(charges=[1.0, float("nan"), 0, -1]), RuntimeError,
         r"^parse error: saltbr charges must contain only finite values$"),
        (dict(charges=q, truncate=0.0), RuntimeError, r"^parse error: saltbr truncate must be finite and > 0$"),
        (dict(charges=[1.0, 0, 0, 0]), RuntimeError,
         r"^mismatch: saltbr requires at least two non-neutral charged groups$"),
    ]
    for kw, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            s.PySaltBridgePlan(sysm.select_indices([0, 1, 2, 3]), group_by="resid", **kw).run(
                s.PyTrajectory.from_numpy(coords, box=box), sysm)
    with pytest.raises(TypeError, match=r"^argument 'charges': Can't extract `str` to `Vec`$"):
        s.PySaltBridgePlan(sysm.select_indices([0]), "1.0")
    with pytest.raises(RuntimeError, match=r"^parse error: invalid group_by"):
        s.PySaltBridgePlan(sysm.select_indices([0]), q, group_by="Atom")

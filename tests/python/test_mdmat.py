import numpy as np
import pytest

import sylo_py as s


def min_image(d, box):
    """Minimum image of displacements d (..., 3) in a cell with box vectors as rows."""
    frac = d @ np.linalg.inv(box)
    frac -= np.round(frac)
    return frac @ box


def test_mdmat_matches_numpy_on_adk(fixtures):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / "adk_oplsaa.gro"))
    sel = sysm.select("resid 1-6")
    traj = s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm)
    chunk = traj.read_chunk(max_frames=3)
    out = s.PyMdmatPlan(sel, truncate=4.0, include_contacts=True, include_frames=True).run(
        s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm), sysm, frame_indices=[0, 1, 2])
    assert list(out) == ["labels", "mean_matrix", "time", "frame_matrices", "frames", "residues", "truncate",
                         "used_box", "length_scale", "distinct_contact_atoms", "mean_contact_atoms", "contact_ratio",
                         "residue_atom_counts", "mean_contact_atoms_per_residue_atom"]
    table = sysm.atom_table()
    idx = np.asarray(sel.indices)
    resid = np.asarray(table["resid"])[idx]
    residues = sorted(set(resid.tolist()))
    assert out["residues"] == len(residues) and out["frames"] == 3 and out["used_box"]
    assert out["labels"][0] == f"{table['resname'][idx[0]]}:{residues[0]}"
    want = np.zeros((3, len(residues), len(residues)))
    for f in range(3):
        xyz = chunk["coords"][f].astype(np.float64)
        box = chunk["box_matrix"][f].astype(np.float64)
        for i, ri in enumerate(residues):
            for j, rj in enumerate(residues):
                if i == j:
                    continue
                a, b = xyz[idx[resid == ri]], xyz[idx[resid == rj]]
                d = min_image(b[None, :, :] - a[:, None, :], box)
                want[f, i, j] = np.sqrt((d ** 2).sum(-1)).min()
    np.testing.assert_allclose(out["frame_matrices"], want, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(out["mean_matrix"], want.mean(0), rtol=1e-5, atol=1e-5)
    assert out["residue_atom_counts"].tolist() == [int((resid == r).sum()) for r in residues]
    assert out["truncate"] == 4.0


def test_mdmat_options_and_errors(fixtures):
    sysm = s.PySystem.from_arrays({"name": ["A", "B", "C"], "resid": [1, 2, 1], "resname": ["X", "Y", "X"]})
    coords = np.array([[[0, 0, 0], [3, 0, 0], [0, 4, 0]]], np.float32)
    out = s.PyMdmatPlan(sysm.select_indices([0, 1, 2]), truncate=0.1).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert out["labels"] == ["X:1", "Y:2", "X:1"]  # not adjacent: two residues of one label
    assert out["time"] is None and out["distinct_contact_atoms"] is None
    assert out["truncate"] == pytest.approx(0.10000000149011612, abs=0) and not out["used_box"]
    np.testing.assert_allclose(out["mean_matrix"], [[0, 3, 4], [3, 0, 5], [4, 5, 0]])
    for kw, msg in ((dict(truncate=0), "truncate"), (dict(truncate=-1, length_scale=0), "truncate"),
                    (dict(length_scale=float("nan")), "length_scale")):
        with pytest.raises(RuntimeError, match=rf"^parse error: mdmat {msg} must be finite and > 0$"):
            s.PyMdmatPlan(sysm.select_indices([0]), **kw).run(s.PyTrajectory.from_numpy(coords), sysm)
    empty = s.PyMdmatPlan(sysm.select_indices([]), include_contacts=True).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert empty["frames"] == 0 and empty["mean_matrix"].shape == (0, 0)

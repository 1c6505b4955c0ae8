import pathlib

import numpy as np
import pytest

import sylo_py as s

REFERENCE = pathlib.Path(__file__).resolve().parent / "reference" / "docking_peers.npz"


def test_docking_hydrogen_bonds_match_mdanalysis(fixtures):
    pdb = str(fixtures / "peer" / "cobrotoxin.pdb")
    sysm = s.PySystem.from_file(pdb)
    plan = s.PyDockingPlan(sysm.select("protein"), sysm.select("resname SOL"), clash_cutoff=0.0,
                           hydrogen_bond_cutoff=3.5, hbond_min_angle_deg=120.0, max_events_per_frame=10**6)
    out = plan.run(s.PyTrajectory.open_pdb(pdb, sysm), sysm)
    assert out.dtype == np.float32 and out.shape[1] == 6
    hb = out[out[:, 3] == 1]
    ours = set(map(tuple, hb[:, 1:3].astype(np.int64).tolist()))
    want = set(map(tuple, np.load(REFERENCE)["cobrotoxin_hbond_pairs"].tolist()))
    # Water donating to a protein N/O/S is found as well as the reverse.
    assert len(want) > 150 and ours == want
    assert np.all((hb[:, 5] >= 0) & (hb[:, 5] <= 1)) and np.all(hb[:, 4] <= 3.5)


def hbond_system():
    sysm = s.PySystem.from_arrays({"name": ["O", "N", "H", "C"], "resid": [1, 2, 2, 3],
                                   "resname": ["REC", "LIG", "LIG", "LIG"], "element": ["O", "N", "H", "C"]})
    coords = np.array([[[2.9, 0, 0], [0, 0, 0], [1, 0, 0], [9, 9, 9]]] * 3, np.float32)
    return sysm, coords


def test_docking_rows_and_class_texts():
    sysm, coords = hbond_system()
    r, l, none = sysm.select_indices([0]), sysm.select_indices([1, 3]), sysm.select_indices([])
    out = s.PyDockingPlan(r, l).run(s.PyTrajectory.from_numpy(coords), sysm, frame_indices=[0, 2])
    np.testing.assert_array_equal(out, np.array([[0, 0, 1, 1, 2.9, 1], [1, 0, 1, 1, 2.9, 1]], np.float32))
    far = s.PyDockingPlan(sysm.select_indices([3]), sysm.select_indices([0])).run(
        s.PyTrajectory.from_numpy(coords), sysm)
    assert far.shape == (0, 6) and far.dtype == np.float32
    built = [
        (dict(receptor=none), "mismatch: docking receptor selection must be non-empty"),
        (dict(receptor=none, ligand=none), "mismatch: docking receptor selection must be non-empty"),
        (dict(ligand=none), "mismatch: docking ligand selection must be non-empty"),
        (dict(hydrophobic_cutoff=4.5), "parse error: docking hydrophobic_cutoff must be <= close_contact_cutoff"),
        (dict(clash_cutoff=-0.5), "parse error: docking clash_cutoff must be finite and >= 0"),
        (dict(close_contact_cutoff=float("nan")), "parse error: docking close_contact_cutoff must be finite and > 0"),
        (dict(hydrogen_bond_cutoff=4.5), "parse error: docking hydrogen_bond_cutoff must be <= close_contact_cutoff"),
    ]
    for kw, msg in built:
        args = dict(receptor=r, ligand=l) | kw
        with pytest.raises(RuntimeError, match=f"^{msg}$"):
            s.PyDockingPlan(**args)
    s.PyDockingPlan(r, l, close_contact_cutoff=5.0, hydrophobic_cutoff=4.5)
    s.PyDockingPlan(r, l, clash_cutoff=0.0, hbond_min_angle_deg=180.0)
    at_run = [
        (dict(max_events_per_frame=0), "parse error: docking max_events_per_frame must be >= 1"),
        (dict(pi_pi_cutoff=0.0), "parse error: docking pi_pi_cutoff must be finite and > 0"),
        (dict(hbond_min_angle_deg=200.0), "parse error: docking hbond_min_angle_deg must be finite and in (0, 180]"),
        (dict(length_scale=0.0), "parse error: docking length_scale must be finite and > 0"),
    ]
    for kw, msg in at_run:
        plan = s.PyDockingPlan(r, l, **kw)
        with pytest.raises(RuntimeError, match=f"^{msg}$".replace("(", r"\(").replace(")", r"\)")):
            plan.run(s.PyTrajectory.from_numpy(coords), sysm)
    bigger = s.PySystem.from_arrays({"name": ["O"] * 5, "resid": [1] * 5})
    with pytest.raises(RuntimeError, match="^mismatch: selection index 4 out of bounds for trajectory with 4 atoms$"):
        s.PyDockingPlan(bigger.select_indices([4]), l).run(s.PyTrajectory.from_numpy(coords), sysm)
    with pytest.raises(TypeError, match="^argument 'length_scale': "):
        s.PyDockingPlan(r, l, length_scale=None)
    with pytest.raises(TypeError, match="^argument 'allow_missing_hydrogen': 'int' object cannot be converted to "
                                        "'PyBool'$"):
        s.PyDockingPlan(r, l, allow_missing_hydrogen=1)
    with pytest.raises(OverflowError):
        s.PyDockingPlan(r, l, max_events_per_frame=-1)


def test_multi_pucker_rows_and_texts():
    sysm = s.PySystem.from_arrays({"name": ["C"] * 4, "resid": [1] * 4})
    # Centroid 0.25: distances 2.25, 0.25, 1.75, 0.75.
    coords = np.array([[[-2, 0, 0], [0, 0, 0], [2, 0, 0], [1, 0, 0]]], np.float32)
    ring = sysm.select_indices([0, 1, 2, 3])
    traj = lambda: s.PyTrajectory.from_numpy(coords)  # noqa: E731
    np.testing.assert_array_equal(s.PyMultiPuckerPlan(ring, bins=3).run(traj(), sysm), [[0, 0, 1]])
    np.testing.assert_array_equal(s.PyMultiPuckerPlan(ring, bins=0).run(traj(), sysm), [[1]])
    rows = s.PyMultiPuckerPlan(ring, 4, "histogram", 2.0, False).run(traj(), sysm, frame_indices=[0])
    assert rows.dtype == np.float32 and rows.tolist() == [[1, 1, 0, 1]]
    np.testing.assert_array_equal(s.PyMultiPuckerPlan(ring, 2, "histogram").run(traj(), sysm), [[0.5, 0.5]])
    for mode in ("Legacy", "hist", ""):
        with pytest.raises(RuntimeError, match="^mode must be 'legacy' or 'histogram'$"):
            s.PyMultiPuckerPlan(ring, mode=mode)
    with pytest.raises(TypeError, match="^argument 'mode': 'int' object cannot be converted to 'PyString'$"):
        s.PyMultiPuckerPlan(ring, mode=1)
    with pytest.raises(OverflowError):
        s.PyMultiPuckerPlan(ring, bins=-1)
    bigger = s.PySystem.from_arrays({"name": ["C"] * 5, "resid": [1] * 5})
    with pytest.raises(RuntimeError, match="^mismatch: selection index 4 out of bounds for trajectory with 4 atoms$"):
        s.PyMultiPuckerPlan(bigger.select_indices([0, 4])).run(traj(), sysm)
    for bad in (0.0, -1.0, float("nan")):
        plan = s.PyMultiPuckerPlan(ring, mode="histogram", range_max=bad)
        with pytest.raises(RuntimeError, match="^parse error: multipucker histogram range_max must be > 0$"):
            plan.run(traj(), sysm)


def nmr_reference(vectors, order, timecorr):
    f, n, _ = vectors.shape
    p = (lambda d: 1.5 * d * d - 0.5) if order == 2 else (lambda d: d)
    v = vectors.astype(np.float64)
    if timecorr:
        return np.array([[p((v[: f - lag, j] * v[lag:, j]).sum(-1)).mean() for j in range(n)] for lag in range(f)])
    x = v.reshape(f, 3 * n)
    t = x.T @ x / f
    return t / t[0, 0] if order == 2 else t


def test_nmr_vectors_correlations_and_texts():
    rng = np.random.default_rng(5)
    coords = rng.normal(size=(40, 5, 3)).astype(np.float32) * 10
    sysm = s.PySystem.from_arrays({"name": ["N", "H", "N", "H", "X"], "resid": [1, 1, 2, 2, 3]})
    pairs = [(0, 1), (2, 3), (1, 0)]
    vec = s.PyNmrIredPlan(pairs, return_corr=False).run(s.PyTrajectory.from_numpy(coords), sysm)
    d = coords[:, [1, 3, 0]].astype(np.float64) - coords[:, [0, 2, 1]]
    np.testing.assert_allclose(vec, d / np.linalg.norm(d, axis=-1, keepdims=True), atol=1e-6)
    assert vec.shape == (40, 3, 3) and vec.dtype == np.float32
    for order in (1, 2):
        for mode in ("tensor", "timecorr"):
            v, corr = s.PyNmrIredPlan(pairs, order=order, corr_mode=mode).run(s.PyTrajectory.from_numpy(coords), sysm)
            assert corr.dtype == np.float32 and corr.shape == ((40, 3) if mode == "timecorr" else (9, 9))
            np.testing.assert_allclose(corr, nmr_reference(v, order, mode == "timecorr"), rtol=1e-5, atol=1e-6)
            if mode == "timecorr":
                np.testing.assert_allclose(corr[0], 1.0, rtol=1e-6)
    v, corr = s.PyNmrIredPlan([]).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert v.shape == (40, 0, 3) and corr.shape == (0, 0)
    with pytest.raises(RuntimeError, match="^parse error: nmr pair index out of bounds for frame chunk$"):
        s.PyNmrIredPlan([(0, 5)]).run(s.PyTrajectory.from_numpy(coords), sysm)
    texts = [
        (dict(order=3), RuntimeError, "^order must be 1 or 2$"),
        (dict(order=3, corr_mode="x"), RuntimeError, "^order must be 1 or 2$"),
        (dict(corr_mode="Tensor"), RuntimeError, "^corr_mode must be 'tensor' or 'timecorr'$"),
        (dict(pbc="Orthorhombic"), RuntimeError, "^pbc must be 'orthorhombic' or 'none'$"),
        (dict(pairs=[[0, 1]]), TypeError, "^argument 'pairs': 'list' object cannot be converted to 'PyTuple'$"),
        (dict(pairs=np.array([[0, 1]])), TypeError, "^argument 'pairs': "),
        (dict(pairs=[(0, 1, 2)]), ValueError, "^expected tuple of length 2, but got tuple of length 3$"),
        (dict(pairs="01"), TypeError, "^argument 'pairs': Can't extract `str` to `Vec`$"),
        (dict(pairs=[(0, 2**32)]), OverflowError, "^out of range integral type conversion attempted$"),
        (dict(length_scale=None), TypeError, "^argument 'length_scale': "),
        (dict(pbc=None), TypeError, "^argument 'pbc': 'NoneType' object cannot be converted to 'PyString'$"),
    ]
    for kw, exc, msg in texts:
        with pytest.raises(exc, match=msg):
            s.PyNmrIredPlan(**({"pairs": [(0, 1)]} | kw))
    s.PyNmrIredPlan([(0, 2**32 - 1)])


def test_names_at_their_places():
    names = s.__all__
    for before, after in (("PyToroidalDiffusionPlan", "PyMultiPuckerPlan"), ("PyMultiPuckerPlan", "PyNmrIredPlan"),
                          ("PyNmrIredPlan", "PyRotAcfPlan"), ("PyStructureFactorPlan", "PyDockingPlan"),
                          ("PyDockingPlan", "PyWaterCountPlan")):
        assert names.index(before) + 1 == names.index(after)
    assert s.PyDockingPlan.__text_signature__.startswith("(receptor, ligand, close_contact_cutoff=4.0")
    assert s.PyMultiPuckerPlan.__text_signature__ == '(selection, bins=10, mode="legacy", range_max=None, normalize=True)'
    assert s.PyNmrIredPlan.__text_signature__ == \
        '(pairs, order=2, length_scale=0.1, pbc="none", corr_mode="tensor", return_corr=True)'

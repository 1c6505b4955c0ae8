"""Radius of gyration, shape, atom matrices and principal components; peer
numbers come from reference/make_shape_pca_reference.py, which names the
peer versions."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_geometry import make
from test_geometry_peers import adk  # noqa: F401 (fixture)

REF = np.load(pathlib.Path(__file__).parent / "reference" / "shape_pca_peers.npz")


def wobbling(n_frames=7, n_atoms=4, seed=3):
    rng = np.random.default_rng(seed)
    base = rng.uniform(-3, 3, (n_atoms, 3))
    return (base + rng.normal(0, 0.4, (n_frames, n_atoms, 3))).astype(np.float32)


def test_rg_and_shape_worked_examples():
    two = [[[-1, 0, 0], [1, 0, 0]], [[0, 0, 0], [0, 2, 0]]]
    sysm, traj = make(two, masses=[1, 1])
    sel = sysm.select_indices([0, 1])
    rg = s.PyRgPlan(sel).run(traj, sysm)
    assert rg.dtype == np.float32 and rg.tolist() == [1, 1]
    traj.reset()
    full = s.PyRadgyrPlan(sel, include_max=True, include_axes=True, include_tensor=True).run(traj, sysm)
    assert full.shape == (2, 11)
    assert full[0].tolist() == [1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0]  # rg, max, rx, ry, rz, xx .. yz
    traj.reset()
    tensor = s.PyRadgyrTensorPlan(sel).run(traj, sysm)
    assert tensor[1].tolist() == [1, 0, 1, 0, 0, 0, 0]
    traj.reset()
    shape = s.PyShapeDescriptorsPlan(sel).run(traj, sysm)
    np.testing.assert_allclose(shape, [[1, 0, 0, 1, 1, 0, 1]] * 2, atol=1e-6)
    traj.reset()
    assert s.PyRadgyrPlan(sel, include_axes=True).run(traj, sysm, frame_indices=[1]).tolist() == [[1, 1, 0, 1]]


def test_rg_weighting():
    frames = wobbling()
    masses = [12.0, 1.0, 16.0, 14.0]
    sysm, traj = make(frames, masses=masses)
    sel = sysm.select_indices([0, 2, 3])
    x = frames[:, [0, 2, 3]].astype(np.float64)
    m = np.array(masses)[[0, 2, 3]]

    def rg_of(w):
        c = (x * w[:, None]).sum(1, keepdims=True) / w.sum()
        return np.sqrt((w * ((x - c) ** 2).sum(2)).sum(1) / w.sum())

    runs = {}
    for key, plan in [("none", s.PyRgPlan(sel)), ("false", s.PyRgPlan(sel, None)), ("plain", s.PyRgPlan(sel, False)),
                      ("mass", s.PyRgPlan(sel, mass_weighted=True)), ("radgyr", s.PyRadgyrPlan(sel)),
                      ("radgyr_plain", s.PyRadgyrPlan(sel, False)), ("tensor", s.PyRadgyrTensorPlan(sel, True)),
                      ("shape", s.PyShapeDescriptorsPlan(sel, np.True_))]:
        traj.reset()
        runs[key] = plan.run(traj, sysm, chunk_frames=3)
    assert np.array_equal(runs["none"], runs["plain"]) and np.array_equal(runs["none"], runs["false"])
    np.testing.assert_allclose(runs["plain"], rg_of(np.ones(3)), rtol=1e-6)
    np.testing.assert_allclose(runs["mass"], rg_of(m), rtol=1e-6)
    for key in ("radgyr", "tensor", "shape"):  # mass-weighted by default, or asked for
        np.testing.assert_allclose(runs[key][:, 0], rg_of(m), rtol=1e-6)
    np.testing.assert_allclose(runs["radgyr_plain"][:, 0], rg_of(np.ones(3)), rtol=1e-6)
    # The tensor's eigenvalues are the shape descriptors' lambdas.
    t = runs["tensor"][:, 1:].astype(np.float64)
    g = np.stack([[[a, d, e], [d, b, f], [e, f, c]] for a, b, c, d, e, f in t])
    np.testing.assert_allclose(runs["shape"][:, 1:4], np.linalg.eigvalsh(g), atol=1e-5)


def test_rg_of_a_million_atoms_far_from_the_origin():
    """Float sums lose digits here (2e-3 relative mass-weighted at 5,000 A);
    the result is float32, so it stays within 1e-6 of a float64 Rg."""
    n = 10**6
    rng = np.random.default_rng(11)
    masses = rng.choice([1.008, 12.011, 14.007, 15.999, 32.06], n)
    sysm = s.PySystem.from_arrays({"name": ["X"] * n, "mass": masses.tolist()})
    sel = sysm.select_indices(list(range(n)))
    # A compact blob near the box's far corner, a spread one, one across the box.
    frames = np.stack([rng.normal(9000.0, 20.0, (n, 3)), rng.normal(5000.0, 300.0, (n, 3)),
                       rng.uniform(0.0, 1e4, (n, 3))]).astype(np.float32)
    x = frames.astype(np.float64)
    m = np.asarray(sysm.atom_table()["mass"], np.float64)
    for weighted, w in ((False, np.ones(n)), (True, m)):
        got = s.PyRgPlan(sel, weighted).run(s.PyTrajectory.from_numpy(frames), sysm)
        c = (x * w[None, :, None]).sum(1, keepdims=True) / w.sum()
        want = np.sqrt((w * ((x - c) ** 2).sum(2)).sum(1) / w.sum())
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, want, rtol=1e-6)


def test_atom_matrices():
    frames = wobbling()
    masses = [12.0, 1.0, 16.0, 14.0]
    sysm, traj = make(frames, masses=masses)
    order = [3, 0, 1]  # features follow the selection's order
    sel = sysm.select_indices(order)
    x = frames[:, order].astype(np.float64).reshape(len(frames), -1)
    cov = np.cov(x.T, ddof=0)
    out = {}
    for mode in ("dist", "covar", "mwcovar", "correl"):
        traj.reset()
        out[mode] = s.PyMatrixPlan(sel, mode).run(traj, sysm, chunk_frames=2)
    assert out["covar"].shape == (9, 9) and out["dist"].shape == (3, 3)
    np.testing.assert_allclose(out["covar"], cov, atol=1e-5)
    w = np.repeat(np.sqrt(np.array(masses)[order]), 3)
    np.testing.assert_allclose(out["mwcovar"], cov * np.outer(w, w), atol=1e-4)
    d = np.linalg.norm(frames[:, order, None] - frames[:, None, order], axis=-1).mean(0)
    np.testing.assert_allclose(out["dist"], d, rtol=1e-6)
    assert np.array_equal(np.diag(out["dist"]), np.zeros(3))
    r = x.reshape(len(frames), 3, 3)
    dr = r - r.mean(0)
    dot = np.einsum("fic,fjc->ij", dr, dr) / len(frames)
    np.testing.assert_allclose(out["correl"], dot / np.sqrt(np.outer(np.diag(dot), np.diag(dot))), atol=1e-6)


def test_principal_components():
    frames = wobbling(n_frames=12, n_atoms=3)
    sysm, traj = make(frames, masses=[2.0, 3.0, 5.0])
    sel = sysm.select_indices([0, 1, 2])
    x = frames.astype(np.float64).reshape(12, -1)
    values, vectors = np.linalg.eigh(np.cov(x.T, ddof=0))
    with pytest.raises(ValueError, match="^n_components must be >= 1, got 0$"):
        s.PyPcaPlan(sel, 0)
    for asked, k in [(1, 1), (4, 4), (100, 9)]:
        traj.reset()
        pca = s.PyPcaPlan(sel, asked).run(traj, sysm)
        assert pca["eigenvalues"].dtype == np.float32 and pca["eigenvectors"].shape == (k, 9)
        np.testing.assert_allclose(pca["eigenvalues"], values[::-1][:k], rtol=1e-4, atol=1e-6)
        top = pca["eigenvectors"][0]
        assert abs(abs(top @ vectors[:, -1]) - 1) < 1e-5
        traj.reset()
        modes = s.PyAnalyzeModesPlan(sel, n_components=asked).run(traj, sysm)
        assert np.array_equal(modes["eigenvalues"], pca["eigenvalues"])
        assert np.array_equal(modes["eigenvectors"], pca["eigenvectors"])
    traj.reset()
    weighted = s.PyPcaPlan(sel, 9, mass_weighted=True).run(traj, sysm)
    xw = x * np.repeat(np.sqrt([2.0, 3.0, 5.0]), 3)
    np.testing.assert_allclose(weighted["eigenvalues"], np.linalg.eigvalsh(np.cov(xw.T, ddof=0))[::-1],
                               rtol=1e-4, atol=1e-6)


def test_refusals():
    sysm, traj = make(wobbling())
    sel = sysm.select_indices([0, 1])
    mode_msg = "mode must be 'dist', 'covar', 'mwcovar', or 'correl'"
    cases = [
        (lambda: s.PyMatrixPlan(sel, "Covar", "x"), RuntimeError, mode_msg),
        (lambda: s.PyMatrixPlan(sel, "covariance"), RuntimeError, mode_msg),
        (lambda: s.PyMatrixPlan(sel, "dist", "periodic"), RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
        (lambda: s.PyMatrixPlan(sel), TypeError, None),
        (lambda: s.PyPcaPlan(sel), TypeError, None),
        (lambda: s.PyPcaPlan(sel, -1), OverflowError, None),
        (lambda: s.PyRgPlan(sel, 1), TypeError, "argument 'mass_weighted': 'int' object cannot be converted to 'PyBool'"),
        (lambda: s.PyRadgyrPlan(sel, None), TypeError, None),
        (lambda: s.PyShapeDescriptorsPlan(traj), TypeError, None),
        (lambda: s.PyMatrixPlan(sel, "dist", "orthorhombic").run(traj, sysm), RuntimeError,
         "mismatch: orthorhombic box required for PBC"),
        (lambda: s.PyMatrixPlan(sel, "dist").run(traj, sysm, frame_indices=[0]), TypeError,
         "PyMatrixPlan.run() got an unexpected keyword argument 'frame_indices'"),
        (lambda: s.PyPcaPlan(sysm.select_indices([0, 9]), 2).run(traj, sysm), RuntimeError,
         "mismatch: selection index 9 out of bounds for trajectory with 4 atoms"),
        (lambda: s.PyPcaPlan(sel, 2).run(traj, sysm, frame_indices=[1]), RuntimeError,
         "mismatch: pca needs at least 2 frames for a covariance, got 1"),
        (lambda: s.PyAnalyzeModesPlan(sel, 2).run(traj, sysm, frame_indices=[]), RuntimeError,
         "mismatch: pca needs at least 2 frames for a covariance, got 0"),
        (lambda: s.PyMatrixPlan(sysm.select_indices([9]), "correl").run(traj, sysm), RuntimeError,
         "mismatch: selection index 9 out of bounds for trajectory with 4 atoms"),
        (lambda: s.PyRgPlan(sysm.select_indices([4])).run(traj, sysm), RuntimeError,
         "mismatch: selection index 4 out of bounds for trajectory with 4 atoms"),
        (lambda: s.PyShapeDescriptorsPlan(sel).run(traj, sysm, device="gpu"), RuntimeError,
         "unsupported: unknown device spec 'gpu'"),
    ]
    for call, exc, message in cases:
        traj.reset()
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message


def test_signatures():
    sigs = {
        s.PyRgPlan: "(selection, mass_weighted=None)",
        s.PyRadgyrPlan: "(selection, mass_weighted=True, include_max=False, include_axes=False, include_tensor=False)",
        s.PyRadgyrTensorPlan: "(selection, mass_weighted=False)",
        s.PyShapeDescriptorsPlan: "(selection, mass_weighted=False)",
        s.PyMatrixPlan: '(selection, mode, pbc="none")',
        s.PyPcaPlan: "(selection, n_components, mass_weighted=False)",
        s.PyAnalyzeModesPlan: "(selection, n_components, mass_weighted=False)",
    }
    for cls, sig in sigs.items():
        assert cls.__text_signature__ == sig
    for cls in (s.PyRgPlan, s.PyRadgyrPlan, s.PyRadgyrTensorPlan, s.PyShapeDescriptorsPlan, s.PyPcaPlan,
                s.PyAnalyzeModesPlan):
        assert cls.run.__text_signature__.endswith(
            'frame_indices=None, *, backend="serial", client=None, n_blocks=None)')
    assert s.PyMatrixPlan.run.__text_signature__ == (
        '($self, traj, system, chunk_frames=None, device="auto", *, backend="serial", client=None, n_blocks=None)')


def test_rg_and_pca_match_peers(adk):
    sysm, traj = adk
    masses = np.asarray(sysm.atom_table()["mass"], np.float64)
    assert np.array_equal(masses, REF["masses"])
    for name, expr in (("protein", "protein"), ("ca", "protein and name CA")):
        sel = sysm.select(expr)
        assert np.array_equal(sel.indices, REF[f"{name}_idx"])
        traj.reset()
        rg = s.PyRgPlan(sel, True).run(traj, sysm)
        assert np.abs(rg - REF[f"{name}_rg_mdanalysis"]).max() < 1e-4
        traj.reset()
        plain = s.PyRgPlan(sel).run(traj, sysm)  # MDTraj's centre is unweighted: compare without masses
        assert np.abs(plain - REF[f"{name}_rg_mdtraj"]).max() < 5e-4
        traj.reset()
        assert np.abs(s.PyRadgyrPlan(sel).run(traj, sysm)[:, 0] - REF[f"{name}_rg_mdanalysis"]).max() < 1e-4
    traj.reset()
    pca = s.PyPcaPlan(sysm.select("protein and name CA"), len(REF["pca_values"])).run(traj, sysm)
    np.testing.assert_allclose(pca["eigenvalues"], REF["pca_values"], rtol=1e-4, atol=1e-4 * REF["pca_values"][0])
    # Vectors up to sign, where the eigenvalue stands apart from its neighbours.
    for k in range(len(REF["pca_values"]) - 1):
        if REF["pca_values"][k] - REF["pca_values"][k + 1] > 1e-2 * REF["pca_values"][0]:
            assert abs(abs(pca["eigenvectors"][k] @ REF["pca_vectors"][k]) - 1) < 1e-3, k

"""RMSD classes (plain, symmetry-corrected, distance-matrix, pairwise) and
frame clustering; peer numbers come from reference/make_rmsd_reference.py,
which names the peer versions."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_geometry import make
from test_geometry_peers import adk  # noqa: F401 (fixture)

REF = np.load(pathlib.Path(__file__).parent / "reference" / "rmsd_peers.npz")

POINTS = np.array([[1, 0, 0], [0, 2, 0], [0, 0, 3], [1, 1, 1], [-2, 0.5, 1]], np.float32)
Q = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], np.float32)

CORE_NAMES = ["PyRgPlan", "PyRadgyrPlan", "PyRadgyrTensorPlan", "PyShapeDescriptorsPlan", "PyRmsdPlan",
              "PySymmRmsdPlan", "PyDistanceRmsdPlan", "PyPairwiseRmsdPlan", "PyTrajectoryClusterPlan",
              "PyMatrixPlan", "PyPcaPlan", "PyAnalyzeModesPlan"]


def scaled(*factors):
    """Frames of four points at unit distance from their centre, scaled:
    the fitted RMSD between two frames is the difference of their factors."""
    base = np.array([[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]], np.float32)
    return np.stack([base * f for f in factors])


def test_rmsd_and_symmetry_corrected_rmsd():
    swapped = POINTS[[1, 0, 2, 3, 4]]
    frames = [POINTS @ Q.T + 3, swapped, (POINTS[[0, 2, 1, 3, 4]] @ Q.T) - 1]
    sysm, traj = make(frames, positions0=POINTS)
    sel = sysm.select_indices([0, 1, 2, 3, 4])
    plain = s.PyRmsdPlan(sel, align=False).run(traj, sysm)
    assert plain.dtype == np.float32 and plain.shape == (3,)
    x = np.asarray(frames, np.float64)
    np.testing.assert_allclose(plain, np.sqrt(((x - POINTS) ** 2).sum(2).mean(1)), rtol=1e-6)
    traj.reset()
    fitted = s.PyRmsdPlan(sel).run(traj, sysm, chunk_frames=1)
    assert fitted[0] < 1e-5 and fitted[1] > 0.5
    traj.reset()
    groups = [[1, 0], [2, 1, 2]]  # overlapping after sorting: refused
    with pytest.raises(RuntimeError, match="appears in more than one group"):
        s.PySymmRmsdPlan(sel, symmetry_groups=groups)
    symm = s.PySymmRmsdPlan(sel, align=False, symmetry_groups=[[1, 0], [99]])
    assert symm.run(traj, sysm)[1] == 0.0  # exact without a fit
    traj.reset()
    both = s.PySymmRmsdPlan(sel, symmetry_groups=np.array([[2, 1, 2, 0]])).run(traj, sysm)
    np.testing.assert_allclose(both, 0, atol=1e-5)
    traj.reset()
    # No groups: the plain plan, whatever max_permutations says.
    symm = s.PySymmRmsdPlan(sel, "frame0", True, None, 0).run(traj, sysm, frame_indices=[2, 0])
    traj.reset()
    assert np.array_equal(symm, s.PyRmsdPlan(sel, "frame0").run(traj, sysm, frame_indices=[2, 0]))
    assert symm[0] < 1e-5 and symm[1] > 0.5


def test_distance_and_pairwise_rmsd():
    frames = scaled(1, 2, 4.5)
    sysm, traj = make(frames, box=[[20, 20, 20]] * 3)
    sel = sysm.select_indices([0, 1, 2, 3])
    d = s.PyDistanceRmsdPlan(sel, "frame0").run(traj, sysm)
    pair = np.array([2, 1.4142135, 1.4142135, 1.4142135, 1.4142135, 2])
    np.testing.assert_allclose(d, [0, np.sqrt((pair ** 2).mean()), 3.5 * np.sqrt((pair ** 2).mean())], rtol=1e-6)
    traj.reset()
    m = s.PyPairwiseRmsdPlan(sel).run(traj, sysm)
    assert m.dtype == np.float32 and m.shape == (3, 3)
    np.testing.assert_allclose(m, [[0, 1, 3.5], [1, 0, 2.5], [3.5, 2.5, 0]], atol=1e-6)
    traj.reset()
    nofit = s.PyPairwiseRmsdPlan(sel, metric="nofit").run(traj, sysm, frame_indices=[1, 0])
    np.testing.assert_allclose(nofit, [[0, 1], [1, 0]], atol=1e-6)
    traj.reset()
    dme = s.PyPairwiseRmsdPlan(sel, "dme", "orthorhombic").run(traj, sysm)
    np.testing.assert_allclose(dme[0, 1:], d[1:], rtol=1e-6)  # no pair reaches half the box


def test_clustering_dict_and_methods():
    sysm, traj = make(scaled(1, 2, 3, 7, 10, 10.5))
    sel = sysm.select_indices([0, 1, 2, 3])
    d = s.PyTrajectoryClusterPlan(sel, eps=1.0, min_samples=3).run(traj, sysm)
    assert list(d) == ["labels", "centroids", "sizes", "method", "n_frames"]
    assert d["labels"].dtype == np.int32 and d["centroids"].dtype == np.uint32 and d["sizes"].dtype == np.uint32
    assert d["labels"].tolist() == [0, 0, 0, -1, -1, -1]
    assert d["centroids"].tolist() == [1] and d["sizes"].tolist() == [3]
    assert d["method"] == "dbscan" and d["n_frames"] == 6
    traj.reset()
    k = s.PyTrajectoryClusterPlan(sel, method=" KMeans\n", n_clusters=3, eps=-1).run(traj, sysm)
    assert k["method"] == "kmeans" and k["sizes"].sum() == 6 and len(k["centroids"]) == 3
    for cluster, centre in enumerate(k["centroids"]):
        assert k["labels"][centre] == cluster
    traj.reset()
    # seed 0 is the xorshift state 0x9e3779b97f4a7c15
    again = s.PyTrajectoryClusterPlan(sel, "kmeans", n_clusters=3, seed=0x9e3779b97f4a7c15).run(traj, sysm)
    assert np.array_equal(again["labels"], k["labels"]) and np.array_equal(again["centroids"], k["centroids"])
    traj.reset()
    budget = 4 * 6 * 5 // 2
    assert s.PyTrajectoryClusterPlan(sel, memory_budget_bytes=budget).run(traj, sysm)["n_frames"] == 6
    traj.reset()
    none = s.PyTrajectoryClusterPlan(sel, eps=0).run(traj, sysm, frame_indices=[])
    assert none["n_frames"] == 0 and none["labels"].shape == (0,)


def test_refusals():
    sysm, traj = make(scaled(1, 2, 3))
    sel = sysm.select_indices([0, 1, 2])
    twelve = s.PySystem.from_arrays({"name": ["X"] * 24}, None).select_indices(list(range(24)))
    ref_msg = "reference must be 'topology' or 'frame0'"
    cases = [
        (lambda: s.PyRmsdPlan(sel, "Frame0"), RuntimeError, ref_msg),
        (lambda: s.PySymmRmsdPlan(sel, reference=" topology"), RuntimeError, ref_msg),
        (lambda: s.PyDistanceRmsdPlan(sel, "x", pbc="x"), RuntimeError, ref_msg),
        (lambda: s.PyDistanceRmsdPlan(sel, pbc="None"), RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
        (lambda: s.PyPairwiseRmsdPlan(sel, "RMS", "x"), RuntimeError, "metric must be 'rms', 'nofit', or 'dme'"),
        (lambda: s.PyPairwiseRmsdPlan(sel, pbc="periodic"), RuntimeError, "pbc must be 'orthorhombic' or 'none'"),
        (lambda: s.PyTrajectoryClusterPlan(sel, "ward"), RuntimeError, "method must be 'dbscan' or 'kmeans'"),
        (lambda: s.PySymmRmsdPlan(sel, symmetry_groups=[], max_permutations=0), RuntimeError,
         "parse error: max_permutations must be positive"),
        (lambda: s.PySymmRmsdPlan(sel, symmetry_groups=[[0, 1], [1, 2]]), RuntimeError,
         "mismatch: symmetry group position 1 appears in more than one group"),
        (lambda: s.PySymmRmsdPlan(sel, symmetry_groups=[[0, 3]]), RuntimeError,
         "mismatch: symmetry group position 3 out of selection range"),
        (lambda: s.PySymmRmsdPlan(twelve, symmetry_groups=[[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]),
         RuntimeError, "unsupported: symmetry remap requires 13824 permutations, exceeds max_permutations=4096"),
        (lambda: s.PySymmRmsdPlan(twelve, symmetry_groups=[list(range(7))]), RuntimeError,
         "unsupported: symmetry remap requires 5040 permutations, exceeds max_permutations=4096"),
        (lambda: s.PySymmRmsdPlan(twelve, symmetry_groups=[list(range(21))], max_permutations=2**64 - 1),
         RuntimeError, "parse error: symmetry remap permutation count overflow"),
        (lambda: s.PySymmRmsdPlan(sel, symmetry_groups="01"), TypeError,
         "argument 'symmetry_groups': a str cannot be extracted as a list"),
        (lambda: s.PyRmsdPlan(sel, align=1), TypeError, "argument 'align': 'int' object cannot be converted to 'PyBool'"),
        (lambda: s.PyTrajectoryClusterPlan(sel, eps="far"), TypeError, None),
        (lambda: s.PyRmsdPlan(sel).run(traj, sysm), RuntimeError, "mismatch: no topology reference coords"),
        (lambda: s.PyDistanceRmsdPlan(sel, pbc="orthorhombic").run(traj, sysm), RuntimeError,
         "mismatch: distance_rmsd with topology reference does not support PBC"),
        (lambda: s.PyDistanceRmsdPlan(sel, "frame0").run(traj, sysm, frame_indices=[0]), TypeError,
         "PyDistanceRmsdPlan.run() got an unexpected keyword argument 'frame_indices'"),
        (lambda: s.PyPairwiseRmsdPlan(sel, "dme", "orthorhombic").run(traj, sysm), RuntimeError,
         "mismatch: orthorhombic box required for PBC"),
        (lambda: s.PyTrajectoryClusterPlan(sel, eps=0.0).run(traj, sysm), RuntimeError,
         "parse error: trajectory_cluster DBSCAN eps must be > 0"),
        (lambda: s.PyTrajectoryClusterPlan(sel, memory_budget_bytes=11).run(traj, sysm), RuntimeError,
         "unsupported: trajectory_cluster distance matrix requires 12 bytes but memory_budget_bytes=11"),
        (lambda: s.PyTrajectoryClusterPlan(sysm.select_indices([])).run(traj, sysm), RuntimeError,
         "mismatch: trajectory_cluster requires a non-empty selection"),
        (lambda: s.PyRmsdPlan(sysm.select_indices([0, 9]), "frame0").run(traj, sysm), RuntimeError,
         "mismatch: selection index 9 out of bounds for trajectory with 4 atoms"),
    ]
    for call, exc, message in cases:
        traj.reset()
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message


def test_names_and_docstrings():
    names = list(s.__all__)
    start, end = names.index("resolve_trajectory_format"), names.index("PyStructureWriter")
    present = [n for n in CORE_NAMES if n in names]
    assert names[start + 1:end] == present
    assert {"PyRmsdPlan", "PySymmRmsdPlan", "PyDistanceRmsdPlan", "PyPairwiseRmsdPlan",
            "PyTrajectoryClusterPlan"} <= set(present)
    sigs = {
        s.PyRmsdPlan: '(selection, reference="topology", align=True)',
        s.PySymmRmsdPlan: '(selection, reference="topology", align=True, symmetry_groups=None, max_permutations=4096)',
        s.PyDistanceRmsdPlan: '(selection, reference="topology", pbc="none")',
        s.PyPairwiseRmsdPlan: '(selection, metric="rms", pbc="none")',
        s.PyTrajectoryClusterPlan: '(selection, method="dbscan", eps=2.0, min_samples=5, n_clusters=8, max_iter=100, '
                                   'tol=1.0e-4, seed=0, memory_budget_bytes=None)',
    }
    for cls, sig in sigs.items():
        assert cls.__text_signature__ == sig
    assert s.PyDistanceRmsdPlan.run.__text_signature__ == (
        '($self, traj, system, chunk_frames=None, device="auto", *, backend="serial", client=None, n_blocks=None)')
    assert s.PyRmsdPlan.run.__text_signature__.endswith(
        'frame_indices=None, *, backend="serial", client=None, n_blocks=None)')


def test_ca_rmsd_and_clustering_match_peers(adk):
    sysm, traj = adk
    ca = sysm.select("protein and name CA")
    assert np.array_equal(ca.indices, REF["ca"])
    ours = s.PyRmsdPlan(ca, "frame0").run(traj, sysm)
    assert np.abs(ours - REF["rmsd_mdanalysis"]).max() < 1e-4
    assert np.abs(ours - REF["rmsd_mdtraj"]).max() < 5e-4
    traj.reset()
    pw = s.PyPairwiseRmsdPlan(ca).run(traj, sysm)
    for i, (row, peer) in enumerate(zip(pw, REF["pairwise_mdtraj"])):
        others = np.arange(len(row)) != i  # MDTraj's float32 fit is off by up to 0.011 A on self pairs
        assert np.abs(row - peer)[others].max() < 5e-4, i
    np.testing.assert_allclose(pw, REF["dbscan_matrix"], atol=1e-5)
    for (eps, k), labels in zip(REF["dbscan_params"], REF["dbscan_labels"]):
        traj.reset()
        d = s.PyTrajectoryClusterPlan(ca, eps=float(eps), min_samples=int(k)).run(traj, sysm, chunk_frames=3)
        assert d["labels"].tolist() == labels.tolist(), (eps, k)

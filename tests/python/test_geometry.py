import inspect

import numpy as np
import pytest

import sylo_py as s


def make(points, box=None, masses=None, positions0=None):
    """System and in-memory trajectory over frames of points."""
    coords = np.asarray(points, np.float32)
    if coords.ndim == 2:
        coords = coords[None]
    n = coords.shape[1]
    table = {"name": ["X"] * n}
    if masses is not None:
        table["mass"] = list(masses)
    sysm = s.PySystem.from_arrays(table, positions0)
    traj = s.PyTrajectory.from_numpy(coords, None if box is None else np.asarray(box, np.float32))
    return sysm, traj


def sels(sysm, *groups):
    return [sysm.select_indices(g) for g in groups]


def test_centre_distances_vectors_and_worked_examples():
    sysm, traj = make([[0, 0, 0], [4, 0, 0], [9, 0, 0], [1, 1, 1]], box=[10, 10, 10], masses=[1, 3, 1, 1])
    a, b, c, d = sels(sysm, [0, 1], [2], [3], [1])
    out = s.PyDistancePlan(a, b).run(traj, sysm)
    assert out.dtype == np.float32 and out.shape == (1,) and out[0] == pytest.approx(6.0)
    traj.reset()
    assert s.PyDistancePlan(a, b, False, "orthorhombic").run(traj, sysm)[0] == pytest.approx(3.0)
    traj.reset()
    far = sysm.select_indices([2])
    near = sysm.select_indices([3])
    vec = s.PyVectorPlan(near, far, pbc="orthorhombic").run(traj, sysm)
    assert vec.shape == (1, 3) and vec.tolist() == [[-2.0, -1.0, -1.0]]
    traj.reset()
    dv = s.PyDistanceVectorPlan(far, near).run(traj, sysm)
    assert dv.tolist() == [[-8.0, 1.0, 1.0]]
    traj.reset()
    assert s.PyLowestCurvePlan(a, b).run(traj, sysm).tolist() == [6.0]
    assert s.PyLowestCurvePlan(a, b).run(traj, sysm, frame_indices=[]).tolist() == [0.0]  # no frames
    traj.reset()
    md = s.PyMultiDistancePlan([[0], [1, 1, 2]], [[1], [0]]).run(traj, sysm)
    assert md.shape == (1, 2) and md[0, 0] == pytest.approx(4.0)
    assert md[0, 1] == pytest.approx((3 * 4 + 3 * 4 + 9) / 7)


def test_atom_distances_and_extremes():
    sysm, traj = make([[0, 0, 0], [1, 0, 0], [0, 3, 0], [9.5, 0, 0]], box=[10, 10, 10])
    a, b, ab = sels(sysm, [0], [1, 2], [0, 1])
    assert s.PyMindistPlan(a, b).run(traj, sysm).tolist() == [1.0]
    traj.reset()
    assert s.PyHausdorffPlan(a, b).run(traj, sysm).tolist() == [3.0]
    traj.reset()
    empty = sysm.select_indices([])
    assert s.PyMindistPlan(a, empty).run(traj, sysm).tolist() == [0.0]
    traj.reset()
    pw = s.PyPairwiseDistancePlan(ab, sysm.select_indices([1, 2, 3]), "orthorhombic").run(traj, sysm)
    assert pw.shape == (1, 6)
    assert pw[0, 4] == pytest.approx(np.sqrt(10)) and pw[0, 2] == pytest.approx(0.5)
    traj.reset()
    pl = s.PyPairListDistancePlan(np.array([[0, 0], [1, 2], [2, 1]], np.int64)).run(traj, sysm)
    assert pl[0].tolist() == pytest.approx([0.0, np.sqrt(10), np.sqrt(10)])
    traj.reset()
    none = s.PyPairListDistancePlan(np.zeros((0, 2), np.int64)).run(traj, sysm)
    assert none.shape == (1, 0)
    traj.reset()
    huge = s.PyPairListDistancePlan(np.array([[0, 2**32]], np.int64))
    with pytest.raises(RuntimeError, match=r"^mismatch: pair_list_distance atom index out of range$"):
        huge.run(traj, sysm)


def test_points_and_references():
    frames = [[[0, 0, 0], [2, 0, 0]], [[0, 3, 0], [2, 0, 0]]]
    pos0 = np.array([[0, 0, 0], [1, 0, 0]], np.float32)
    sysm, traj = make(frames, positions0=pos0)
    both = sysm.select_indices([0, 1])
    assert s.PyDistanceToPointPlan(both, (0, 0, 0)).run(traj, sysm).tolist() == [[0, 2], [3, 2]]
    traj.reset()
    assert s.PyDistanceToReferencePlan(both).run(traj, sysm).tolist() == [[0, 1], [3, 1]]
    traj.reset()
    assert s.PyDistanceCenterToReferencePlan(both).run(traj, sysm).tolist() == [0.0, 1.5]
    bare, traj2 = make(frames)
    for plan in (s.PyDistanceToReferencePlan(both), s.PyDistanceCenterToReferencePlan(both, "topology")):
        traj2.reset()
        with pytest.raises(RuntimeError, match=r"^mismatch: no topology reference coords$"):
            plan.run(traj2, bare)


def test_angles_dihedrals_and_rms():
    sysm, traj = make([[9.5, 0, 0], [0.5, 0, 0], [0.5, 1, 0]], box=[10, 10, 10])
    a, b, c = sels(sysm, [0], [1], [2])
    assert s.PyAnglePlan(a, b, c, pbc="orthorhombic").run(traj, sysm)[0] == pytest.approx(90.0)
    sysm, traj = make([[1, 0, 0], [0, 0, 0], [0, 0, 1], [0, -1, 1]])
    a, b, c, d = sels(sysm, [0], [1], [2], [3])
    cases = [({}, -90.0), ({"range360": True}, 270.0), ({"degrees": False}, -np.pi / 2),
             ({"degrees": False, "range360": True}, 1.5 * np.pi)]
    for kw, want in cases:
        traj.reset()
        assert s.PyDihedralPlan(a, b, c, d, **kw).run(traj, sysm)[0] == pytest.approx(want, abs=1e-5)
    traj.reset()
    multi = s.PyMultiDihedralPlan([(a, b, c, d), (d, c, b, a)]).run(traj, sysm)
    perm = s.PyPermuteDihedralsPlan([(a, b, c, d), (d, c, b, a)]).run(traj.reset() or traj, sysm)
    assert multi.shape == (1, 2) and np.array_equal(multi, perm)
    traj.reset()
    ang = s.PyMultiAnglePlan([[0], [1]], [[1], [2]], [[2], [3]]).run(traj, sysm)
    assert ang.shape == (1, 2) and ang[0, 0] == pytest.approx(90.0)
    traj.reset()
    assert s.PyDihedralRmsPlan([(a, b, c, d)], "frame0").run(traj, sysm).tolist() == [0.0]
    traj.reset()
    cmds = [([0, 1], [9], True, "anything", True), ([1], [2], False, "none", False)]
    mv = s.PyMultiVectorPlan(cmds).run(traj, sysm)
    assert mv.tolist() == [[0.5, 0, 0, 0, 0, 1]]


def cell_trajectory(path, frames, cell):
    """System of X atoms and a TRR of frames in one triclinic cell (rows a, b, c)."""
    frames = np.asarray(frames, np.float32)
    w = s.PyTrajectoryWriter.open(str(path), "trr", frames.shape[1])
    for k, f in enumerate(frames):
        w.write_frame(f, box_matrix=np.asarray(cell, np.float32), time_ps=float(k))
    w.flush()
    sysm = s.PySystem.from_arrays({"name": ["X"] * frames.shape[1], "mass": [1.0, 3.0] * (frames.shape[1] // 2)})
    return sysm, lambda: s.PyTrajectory.open_trr(str(path), sysm)


def test_auto_pbc_takes_the_minimum_image_in_any_cell(tmp_path):
    # The +90 dihedral A, B, C, D (and the 90 degree bend A, B, C at B) with
    # A and D moved by whole cell vectors of a skewed cell.
    cell = np.array([[10.0, 0, 0], [3, 9, 0], [2, 3, 8]])
    abcd = np.array([[1.0, 0, 0], [0, 0, 0], [0, 0, 1], [0, 1, 1]])
    split = abcd + [-cell[2], 0 * cell[0], 0 * cell[0], cell[1] + cell[0]]
    sysm, traj = cell_trajectory(tmp_path / "four.trr", [split], cell)
    a, b, c, d = sels(sysm, [0], [1], [2], [3])
    assert s.PyDihedralPlan(a, b, c, d).run(traj(), sysm)[0] == pytest.approx(90.0, abs=1e-4)
    assert s.PyDihedralPlan(a, b, c, d, pbc="none").run(traj(), sysm)[0] != pytest.approx(90.0, abs=1)
    assert s.PyAnglePlan(a, b, c).run(traj(), sysm)[0] == pytest.approx(90.0, abs=1e-4)
    groups = [(a, b, c, d), (d, c, b, a)]
    for plan in (s.PyMultiDihedralPlan(groups), s.PyPermuteDihedralsPlan(groups)):
        assert plan.run(traj(), sysm)[0].tolist() == pytest.approx([90.0, 90.0], abs=1e-4)
    assert s.PyMultiAnglePlan([[0]], [[1]], [[2]]).run(traj(), sysm)[0, 0] == pytest.approx(90.0, abs=1e-4)
    for plan in (s.PyDihedralPlan(a, b, c, d, pbc="orthorhombic"), s.PyAnglePlan(a, b, c, pbc="orthorhombic"),
                 s.PyMultiDihedralPlan(groups, pbc="orthorhombic"), s.PyDihedralRmsPlan(groups, "frame0", pbc="orthorhombic")):
        with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
            plan.run(traj(), sysm)
    # Mass-weighted two-atom groups (masses 1 and 3) centred on the same
    # points: the centre-to-centre vectors take the image.
    spread = np.array([[0.3, 0.2, 0.1], [-0.1, -0.2 / 3, -0.1 / 3]])
    pairs = np.concatenate([p + spread for p in split])
    sysm2, traj2 = cell_trajectory(tmp_path / "eight.trr", [pairs], cell)
    ga, gb, gc, gd = sels(sysm2, [0, 1], [2, 3], [4, 5], [6, 7])
    assert s.PyDihedralPlan(ga, gb, gc, gd, mass_weighted=True).run(traj2(), sysm2)[0] == pytest.approx(90.0, abs=1e-4)
    rms = s.PyDihedralRmsPlan([(ga, gb, gc, gd)], "frame0", mass_weighted=True)
    assert rms.run(traj2(), sysm2).tolist() == [0.0]
    # Without a box, auto measures as the frames lie.
    plain, bare = make([split])
    a, b, c, d = sels(plain, [0], [1], [2], [3])
    assert s.PyDihedralPlan(a, b, c, d).run(bare, plain).tolist() == \
        s.PyDihedralPlan(a, b, c, d, pbc="none").run(bare.reset() or bare, plain).tolist()


def test_constructor_refusals():
    sysm, _ = make([[0, 0, 0]] * 4)
    a = sysm.select_indices([0])
    pairs = np.array([[0, 1]], np.int64)
    cases = [
        (lambda: s.PyDistancePlan(a, a, pbc="Orthorhombic"), RuntimeError, r"^pbc must be 'orthorhombic' or 'none'$"),
        (lambda: s.PyDistancePlan(a, a, pbc=None), TypeError,
         r"^argument 'pbc': 'NoneType' object cannot be converted to 'str'$"),
        (lambda: s.PyDistancePlan(a, a, mass_weighted=1), TypeError,
         r"^argument 'mass_weighted': 'int' object cannot be converted to 'bool'$"),
        (lambda: s.PyDistancePlan(a), TypeError,
         r"^PyDistancePlan.__new__\(\) missing 1 required positional argument: 'sel_b'$"),
        (lambda: s.PyPairListDistancePlan(np.zeros((4, 3), np.int64)), ValueError,
         r"^pair-list distance pairs must have shape \(n_pairs, 2\)$"),
        (lambda: s.PyPairListDistancePlan(np.array([[0, -1]], np.int64), "Periodic"), ValueError,
         r"^pair-list distance atom indices must be >= 0$"),
        (lambda: s.PyPairListDistancePlan(pairs, 1), TypeError, r"^argument 'pbc': "),
        (lambda: s.PyPairListDistancePlan(pairs.astype(np.int32)), TypeError, r"^argument 'pairs': "),
        (lambda: s.PyPairListDistancePlan([[0, 1]]), TypeError, r"^argument 'pairs': "),
        (lambda: s.PyDistanceCenterToPointPlan(a, [1, 2, 3]), TypeError,
         r"^argument 'point': 'list' object cannot be converted to 'tuple'$"),
        (lambda: s.PyDistanceCenterToPointPlan(a, (1.0, 2.0)), ValueError,
         r"^expected tuple of length 3, but got tuple of length 2$"),
        (lambda: s.PyDistanceCenterToReferencePlan(a, "Frame0", pbc="x"), RuntimeError,
         r"^reference must be 'topology' or 'frame0'$"),
        (lambda: s.PyMultiAnglePlan([[0], [1]], [[0], [1]], [[0], [1], [2]], pbc="x"), ValueError,
         r"^multi-angle selections must have matching lengths$"),
        (lambda: s.PyMultiDistancePlan([[0]], []), ValueError,
         r"^multi-distance selections must have matching lengths$"),
        (lambda: s.PyMultiDistancePlan("01", []), TypeError, r"^argument 'sel_a': "),
        (lambda: s.PyMultiDistancePlan([a], [[0]]), TypeError,
         r"^argument 'sel_a': 'PySelection' object cannot be converted to 'Sequence'$"),
        (lambda: s.PyMultiDistancePlan([[-1]], [[0]]), OverflowError, None),
        (lambda: s.PyMultiDihedralPlan([[a, a, a, a]]), TypeError,
         r"^argument 'groups': 'list' object cannot be converted to 'tuple'$"),
        (lambda: s.PyMultiDihedralPlan([(a, a, a)]), ValueError,
         r"^expected tuple of length 4, but got tuple of length 3$"),
        (lambda: s.PyDihedralRmsPlan([], "Frame0", pbc="x"), RuntimeError,
         r"^reference must be 'topology' or 'frame0'$"),
        (lambda: s.PyDihedralPlan(a, a, a, a, pbc="Auto"), RuntimeError,
         r"^pbc must be 'auto', 'orthorhombic' or 'none'$"),
        (lambda: s.PyMultiAnglePlan([[0]], [[0]], [[0]], pbc="periodic"), RuntimeError,
         r"^pbc must be 'auto', 'orthorhombic' or 'none'$"),
        (lambda: s.PyDihedralRmsPlan([], pbc=""), RuntimeError, r"^pbc must be 'auto', 'orthorhombic' or 'none'$"),
        (lambda: s.PyMultiVectorPlan([([0], [1], True, "x", False)]), RuntimeError,
         r"^pbc must be 'orthorhombic' or 'none'$"),
        (lambda: s.PyMultiVectorPlan([([0], [1], True)]), ValueError,
         r"^expected tuple of length 5, but got tuple of length 3$"),
    ]
    for make_plan, exc, pattern in cases:
        with pytest.raises(exc, match=pattern):
            make_plan()


def test_run_refusals():
    sysm, traj = make([[0, 0, 0], [1, 0, 0]])
    a, b = sels(sysm, [0], [1])
    big = sysm.select_indices([0, 5])
    cases = [
        (s.PyDistancePlan(a, b, pbc="orthorhombic"), "mismatch: orthorhombic box required for PBC"),
        (s.PyHausdorffPlan(a, b, "orthorhombic"), "mismatch: box vectors required"),
        (s.PyDistanceVectorPlan(a, big), "mismatch: selection index 5 out of bounds for trajectory with 2 atoms"),
        (s.PyMultiDistancePlan([[0]], [[7]]), "mismatch: multi_distance atom index out of range"),
        (s.PyDihedralPlan(a, b, a, big), "mismatch: selection index 5 out of bounds for trajectory with 2 atoms"),
        (s.PyMultiAnglePlan([[0]], [[1]], [[9]]), "mismatch: selection index 9 out of bounds for trajectory with 2 atoms"),
        (s.PyDihedralRmsPlan([(a, a, b, b)]), "mismatch: no topology reference coords"),
    ]
    for plan, message in cases:
        traj.reset()
        with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(") + "$"):
            plan.run(traj, sysm)
    traj.reset()
    assert s.PyPairwiseDistancePlan(a, b).run(traj, sysm, frame_indices=[0]).shape[0] == 1


def test_names_and_signatures():
    names = list(s.__all__)
    order = ["PyDistancePlan", "PyDistanceVectorPlan", "PyMultiDistancePlan", "PyDistanceCenterToPointPlan",
             "PyDistanceCenterToReferencePlan", "PyLowestCurvePlan", "PyVectorPlan", "PyMultiVectorPlan",
             "PyPairwiseDistancePlan", "PyPairListDistancePlan", "PyAnglePlan", "PyMultiAnglePlan",
             "PyDihedralPlan", "PyMultiDihedralPlan", "PyDihedralRmsPlan", "PyMindistPlan", "PyHausdorffPlan",
             "PyPermuteDihedralsPlan"]
    pos = [names.index(n) for n in order]
    assert pos == sorted(pos)
    assert names.index("PyDistanceToPointPlan") + 1 == names.index("PyDistanceToReferencePlan")
    assert names.index("PyPermuteDihedralsPlan") < names.index("PyDistanceToPointPlan")
    assert s.PyDistancePlan.__text_signature__ == '(sel_a, sel_b, mass_weighted=True, pbc="none")'
    assert str(inspect.signature(s.PyDihedralRmsPlan)) == (
        "(groups, reference='topology', mass_weighted=False, pbc='auto', degrees=True, range360=False)")
    assert "frame_indices" in s.PyPermuteDihedralsPlan.run.__text_signature__
    assert "frame_indices" in s.PyMultiDihedralPlan.run.__text_signature__


def torsion_points(degs):
    pts = []
    for n, d in enumerate(degs):
        r = np.radians(d)
        x = 10.0 * n
        pts += [[1 + x, 0, 0], [x, 0, 0], [x, 0, 1], [np.cos(r) + x, np.sin(r), 1]]
    return pts


def test_torsion_state_classes():
    frames = [torsion_points(p) for p in ([180, 90], [180, 90], [180, -90], [10, 90], [180, 90])]
    sysm, traj = make(frames, masses=[12] * 4 + [36] * 4)
    sel = sysm.select_indices(list(range(8)))
    rows = s.PyTorsionDiffusionPlan(sel).run(traj, sysm)
    assert rows.shape == (5, 4) and rows[0].tolist() == [0.5, 0, 0.5, 0]
    traj.reset()
    plan = s.PyToroidalDiffusionPlan(sel, True, 2, True, True)
    rows, counts, probs, share, states = plan.run_full_with_states(traj, sysm)
    assert rows[0].tolist() == [0.25, 0, 0.75, 0]
    assert counts.dtype == np.float32 and counts.sum() == 6 and counts[0, 0] == 2 and counts[2, 3] == 1
    assert probs[0] == pytest.approx([2 / 3, 1 / 3, 0, 0]) and share == pytest.approx(0.5)
    assert states.dtype == np.uint8 and states.shape == (5, 2) and states[2].tolist() == [0, 3]
    traj.reset()
    out = s.PyToroidalDiffusionPlan(sel, transition_lag=0).run_full(traj, sysm, frame_indices=[0, 1])
    assert len(out) == 4 and out[1].sum() == 0 and out[3] == 0.0
    with pytest.raises(TypeError, match=r"^argument 'mass_weighted': 'int' object cannot be converted to 'PyBool'$"):
        s.PyToroidalDiffusionPlan(sel, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'frame_indices'"):
        s.PyTorsionDiffusionPlan(sel).run(traj, sysm, frame_indices=[0])
    names = list(s.__all__)
    assert names.index("PyTorsionDiffusionPlan") + 1 == names.index("PyToroidalDiffusionPlan")


def test_solvent_and_neighbour_classes():
    pts = [[0, 0, 0], [2, 0, 0], [-2, 0, 0], [9.5, 0, 0], [3, 0, 0]]
    sysm, traj = make([pts, pts], box=[10, 10, 10])
    target, probe = sels(sysm, [0], [1, 2, 3, 4])
    cases = [
        (s.PyClosestPlan(target, probe, 5, "orthorhombic"), [[3, 1, 2, 4, -1]] * 2),
        (s.PyClosestAtomPlan(probe, (0, 0, 0)), [1, 1]),
        (s.PyWatershellPlan(target, probe, 2.0), [2, 2]),
        (s.PySearchNeighborsPlan(target, probe, 2.0, "orthorhombic"), [3, 3]),
        (s.PyAtomMapPlan(sysm.select_indices([0, 4]), sysm.select_indices([1, 2])), [[1, 1]] * 2),
        (s.PyClosestPlan(target, probe, 0), np.zeros((2, 0)).tolist()),
    ]
    for plan, want in cases:
        traj.reset()
        assert plan.run(traj, sysm).tolist() == want
    traj.reset()
    nl = s.PySearchNeighborListPlan(target, probe, 2.0).run(traj, sysm)
    assert list(nl) == ["offsets", "indices", "counts", "frames"]
    assert nl["offsets"].tolist() == [0, 2, 4] and nl["indices"].dtype == np.uint32 and nl["frames"] == 2
    traj.reset()
    cc = s.PyClosestCoordsPlan(target, probe, 2).run(traj, sysm)
    assert list(cc) == ["coords", "box", "time_ps"]
    assert cc["coords"].shape == (2, 6) and cc["coords"][0].tolist() == [2, 0, 0, -2, 0, 0]
    assert cc["box"].tolist() == [[10, 10, 10]] * 2 and cc["time_ps"] is None
    traj.reset()
    empty = s.PyClosestCoordsPlan(target, probe, 1).run(traj, sysm, frame_indices=[])
    assert empty["coords"].shape == (0, 3) and empty["box"] is None


def test_native_contacts_class():
    frames = [[[0, 0, 0], [1, 0, 0], [2, 0, 0]], [[0, 0, 0], [-6, 0, 0], [2, 0, 0]]]
    pos0 = np.array([[0, 0, 0], [7, 0, 0], [3, 0, 0]], np.float32)
    sysm, traj = make(frames, box=[50, 50, 50], positions0=pos0)
    a = sysm.select_indices([0, 1, 2])
    assert s.PyNativeContactsPlan(a, cutoff=1.0).run(traj, sysm).tolist() == [1.0, 0.0]
    traj.reset()
    q = s.PyNativeContactsPlan(a, a, "topology").run(traj, sysm)
    assert q.tolist() == pytest.approx([1.0, 2 / 3])
    traj.reset()
    assert s.PyNativeContactsPlan(a, reference="topology", min_cutoff=7.0).run(traj, sysm).tolist() == [0, 0]
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: native_contacts with topology reference does not support PBC$"):
        s.PyNativeContactsPlan(a, None, "topology", 7.0, "orthorhombic").run(traj, sysm)
    with pytest.raises(RuntimeError, match=r"^reference must be 'topology' or 'frame0'$"):
        s.PyNativeContactsPlan(a, reference="Frame0", pbc="bad")
    assert str(inspect.signature(s.PyNativeContactsPlan)) == (
        "(sel_a, sel_b=None, reference='frame0', cutoff=7.0, pbc='none', min_cutoff=None)")
    names = list(s.__all__)
    block = ["PyClosestAtomPlan", "PySearchNeighborsPlan", "PySearchNeighborListPlan", "PyWatershellPlan",
             "PyClosestPlan", "PyClosestCoordsPlan", "PyNativeContactsPlan"]
    pos = [names.index(n) for n in block]
    assert pos == sorted(pos) and pos[-1] < names.index("PyDistanceToPointPlan")
    assert names.index("PyHausdorffPlan") < names.index("PyAtomMapPlan") < names.index("PyPermuteDihedralsPlan")


def test_array_functions():
    xy = np.array([[0, 1, 2, 3], [5, 1, 4, 2]], np.float64)
    low = s.lowestcurve_array(xy, 1, 1.0)
    assert low.dtype == np.float32 and low.tolist() == [[0, 1, 2], [5, 1, 4]]
    assert np.array_equal(s.lowestcurve_array(np.ascontiguousarray(xy.T), 1, 1), low)
    assert s.lowestcurve_array(np.array([[0, 0.5, 1.0], [3, 1, 2]]), 5, 1.0).tolist() == [[0.0], [2.0]]
    for flat in ([[1.0], [2.0]], [[1, 1], [2, 3]], [[0, np.inf], [1, 2]]):
        assert s.lowestcurve_array(np.array(flat, np.float64), 1, 1.0).shape == (2, 0)
    with pytest.raises(MemoryError):
        s.lowestcurve_array(np.array([[0, 1e300], [1, 2]]), 1, 5e-324)
    d = s.pair_distances_array(np.array([[1, 0, 0], [9, 0, 0], [6, 0, 0]], np.float64), "orthorhombic",
                               np.array([10.0, 10, 10]))
    assert d.dtype == np.float64 and d.tolist() == [2.0, 5.0, 3.0]
    pts = np.random.default_rng(1).random((7, 3)) * 20
    import itertools
    ref = [np.linalg.norm(pts[j] - pts[i]) for i, j in itertools.combinations(range(7), 2)]  # condensed order
    assert np.allclose(s.pair_distances_array(pts), ref, rtol=0, atol=1e-12)
    assert s.pair_distances_array(np.zeros((1, 3))).shape == (0,)
    g = s.closest_gather_array(np.arange(12, dtype=np.float32).reshape(1, 4, 3), np.array([[3, 0, 3]], np.int64))
    assert g.tolist() == [[[9, 10, 11], [0, 1, 2], [9, 10, 11]]]
    assert s.closest_gather_array(np.zeros((0, 4, 3), np.float32), np.zeros((0, 2), np.int64)).shape == (0, 2, 3)
    vals, idx = np.array([1, 2, 3], np.float32), np.array([0, 1, 2], np.int64)
    assert s.fluct_aggregate_array(vals, idx, np.array([7, 3, 7], np.int64), "byres").tolist() == [[7, 2], [3, 2]]
    assert s.fluct_aggregate_array(vals, idx, mode="bymask").tolist() == [[0, 2]]
    assert s.fluct_aggregate_array(vals[:0], idx[:0], mode="bymask").tolist() == [[0, 0]]
    assert s.fluct_aggregate_array(vals, idx).tolist() == [[0, 1], [1, 2], [2, 3]]
    v = s.apply_orthorhombic_pbc_vectors(np.array([[6, -6, 0.5], [5, 15, 0]]), np.array([[10.0, 10, 0], [10, 10, 10]]))
    assert v.tolist() == [[-4, 4, 0.5], [5, -5, 0]]
    f64 = np.zeros((2, 3))
    refusals = [
        (lambda: s.lowestcurve_array(xy, 0, 1.0), ValueError, r"^points must be positive$"),
        (lambda: s.lowestcurve_array(np.zeros((3, 3)), 0, 1.0), ValueError, r"^points must be positive$"),
        (lambda: s.lowestcurve_array(xy, 1, float("nan")), ValueError, r"^step must be positive$"),
        (lambda: s.lowestcurve_array(np.zeros((3, 3)), 1, 1.0), ValueError,
         r"^data must have shape \(2, N\) or \(N, 2\)$"),
        (lambda: s.lowestcurve_array(xy, -1, 1.0), OverflowError, None),
        (lambda: s.lowestcurve_array(xy.astype(np.float32), 1, 1.0), TypeError, r"^argument 'xy': "),
        (lambda: s.closest_gather_array(np.zeros((1, 4, 3), np.float32), np.array([[4]], np.int64)), ValueError,
         r"^keep_idx contains out-of-range atom index$"),
        (lambda: s.closest_gather_array(np.zeros((1, 4, 3), np.float32), np.array([[-1]], np.int64)), ValueError,
         r"^keep_idx contains out-of-range atom index$"),
        (lambda: s.closest_gather_array(np.zeros((1, 4, 3), np.float32), np.array([[0]], np.int32)), TypeError,
         r"^argument 'keep_idx': "),
        (lambda: s.closest_gather_array(np.zeros((2, 4, 3), np.float32), np.zeros((1, 1), np.int64)), ValueError,
         r"^keep_idx frame count must match coords$"),
        (lambda: s.pair_distances_array(f64, "Orthorhombic"), ValueError, r"^pbc must be 'none' or 'orthorhombic'$"),
        (lambda: s.pair_distances_array(np.zeros((2, 2)), "x"), ValueError, r"^coords must have shape \(n_atoms, 3\)$"),
        (lambda: s.pair_distances_array(f64, "orthorhombic"), ValueError,
         r"^pbc='orthorhombic' requires box lengths$"),
        (lambda: s.pair_distances_array(f64, "orthorhombic", np.array([10.0, 0, 10])), ValueError,
         r"^pbc='orthorhombic' requires nonzero box lengths$"),
        (lambda: s.pair_distances_array(f64, None), TypeError, r"^argument 'pbc': "),
        (lambda: s.fluct_aggregate_array(vals, idx[:2], mode="x"), ValueError,
         r"^values and indices must have the same length$"),
        (lambda: s.fluct_aggregate_array(vals, idx, mode="ByAtom"), ValueError,
         r"^mode must be byatom, byres, or bymask$"),
        (lambda: s.fluct_aggregate_array(vals, idx, mode="byres"), ValueError,
         r"^resids are required for byres mode$"),
        (lambda: s.apply_orthorhombic_pbc_vectors(f64, np.zeros((3, 3))), ValueError,
         r"^vectors and box must have the same frame count$"),
    ]
    for call, exc, pattern in refusals:
        with pytest.raises(exc, match=pattern):
            call()
    names = list(s.__all__)
    fns = ["lowestcurve_array", "apply_orthorhombic_pbc_vectors", "fluct_aggregate_array", "pair_distances_array",
           "closest_gather_array"]
    pos = [names.index(n) for n in fns]
    assert pos == list(range(pos[0], pos[0] + 5)) and pos[-1] < names.index("PyDistancePlan")
    assert s.pair_distances_array.__text_signature__ == '(coords, pbc="none", box_lengths=None)'


def test_text_signatures():
    table = {
        "PyAnglePlan": '(sel_a, sel_b, sel_c, mass_weighted=False, pbc="auto", degrees=True)',
        "PyAtomMapPlan": '(sel_a, sel_b, pbc="none")',
        "PyClosestAtomPlan": '(selection, point, pbc="none")',
        "PyClosestCoordsPlan": '(target, probe, n_solvents, pbc="none")',
        "PyClosestPlan": '(target, probe, n_solvents, pbc="none")',
        "PyDihedralPlan": '(sel_a, sel_b, sel_c, sel_d, mass_weighted=False, pbc="auto", degrees=True, range360=False)',
        "PyDistanceCenterToPointPlan": '(selection, point, mass_weighted=True, pbc="none")',
        "PyDistanceCenterToReferencePlan": '(selection, reference="frame0", mass_weighted=True, pbc="none")',
        "PyDistanceToPointPlan": '(selection, point, pbc="none")',
        "PyDistanceToReferencePlan": '(selection, reference="topology", pbc="none")',
        "PyDistanceVectorPlan": '(sel_a, sel_b, mass_weighted=True, pbc="none")',
        "PyHausdorffPlan": '(sel_a, sel_b, pbc="none")',
        "PyLowestCurvePlan": '(sel_a, sel_b, mass_weighted=True, pbc="none")',
        "PyMindistPlan": '(sel_a, sel_b, pbc="none")',
        "PyMultiAnglePlan": '(sel_a, sel_b, sel_c, mass_weighted=False, pbc="auto", degrees=True)',
        "PyMultiDihedralPlan": '(groups, mass_weighted=False, pbc="auto", degrees=True, range360=False)',
        "PyMultiDistancePlan": '(sel_a, sel_b, mass_weighted=True, pbc="none")',
        "PyMultiVectorPlan": "(commands)",
        "PyPairListDistancePlan": '(pairs, pbc="none")',
        "PyPairwiseDistancePlan": '(sel_a, sel_b, pbc="none")',
        "PyPermuteDihedralsPlan": '(groups, mass_weighted=False, pbc="auto", degrees=True, range360=False)',
        "PySearchNeighborListPlan": '(target, probe, cutoff, pbc="none")',
        "PySearchNeighborsPlan": '(target, probe, cutoff, pbc="none")',
        "PyToroidalDiffusionPlan":
            "(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, store_transition_states=False)",
        "PyTorsionDiffusionPlan": "(selection)",
        "PyVectorPlan": '(sel_a, sel_b, mass_weighted=True, pbc="none")',
        "PyWatershellPlan": '(target, probe, cutoff, pbc="none")',
    }
    for name, sig in table.items():
        assert getattr(s, name).__text_signature__ == sig, name
    no_frames = {"PyTorsionDiffusionPlan"}
    for name in table:
        assert ("frame_indices" in getattr(s, name).run.__text_signature__) == (name not in no_frames), name

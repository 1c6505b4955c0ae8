"""A mass-weighted centre of atoms that weigh nothing has no position: every
plan that would put it at the origin refuses it when the run starts, and the
same atoms unweighted give the real answer."""
import numpy as np
import pytest

import sylo_py as s

# Element X is unknown: both atoms weigh 0. Residues 1 and 2, 3 then 4 Å apart.
PDB = """\
ATOM      1  X1  DUM A   1       0.000   0.000   0.000  1.00  0.00           X
ATOM      2  X2  DUM A   2       3.000   0.000   0.000  1.00  0.00           X
END
"""
FRAMES = np.array([[[0, 0, 0], [3, 0, 0]], [[0, 0, 0], [4, 0, 0]]], np.float32)
SHIFTED = [0, 0, 0, 3, 0, 0, 0, 0, 0, 4, 0, 0]  # the frames as a flat list


@pytest.fixture
def dummies(tmp_path):
    path = tmp_path / "dummies.pdb"
    path.write_text(PDB)
    with pytest.warns(UserWarning, match=r"dummies\.pdb carries no masses, and these atoms read as no element"):
        sysm = s.PySystem.from_file(str(path))
    assert sysm.atom_table()["mass"] == [0.0, 0.0]
    return sysm


def frames():
    return s.PyTrajectory.from_numpy(FRAMES, box=np.array([[20, 20, 20]] * 2, np.float32))


def first(out):
    return out[0] if isinstance(out, tuple) else out


UNWEIGHTED = "pass mass_weighted=False"
# (plan built weighted (w=True) or not, short name, selection quoted, hint,
#  the unweighted answer: an array, or a function of the output that is true)
CASES = [
    ("PyDistancePlan", lambda a, b, ab, w: s.PyDistancePlan(a, b, mass_weighted=w),
     "distance", "name X1", UNWEIGHTED, [3, 4]),
    ("PyDistanceVectorPlan", lambda a, b, ab, w: s.PyDistanceVectorPlan(a, b, mass_weighted=w),
     "distance_vector", "name X1", UNWEIGHTED, [[3, 0, 0], [4, 0, 0]]),
    ("PyMultiDistancePlan", lambda a, b, ab, w: s.PyMultiDistancePlan([[0]], [[1]], mass_weighted=w),
     "multi_distance", "__indices__", UNWEIGHTED, [[3], [4]]),
    ("PyDistanceCenterToPointPlan",
     lambda a, b, ab, w: s.PyDistanceCenterToPointPlan(b, (0, 0, 0), mass_weighted=w),
     "distance_center_to_point", "name X2", UNWEIGHTED, [3, 4]),
    ("PyDistanceCenterToReferencePlan",
     lambda a, b, ab, w: s.PyDistanceCenterToReferencePlan(b, mass_weighted=w),
     "distance_center_to_reference", "name X2", UNWEIGHTED, [0, 1]),
    ("PyLowestCurvePlan", lambda a, b, ab, w: s.PyLowestCurvePlan(a, b, mass_weighted=w),
     "lowest_curve", "name X1", UNWEIGHTED, [3]),
    ("PyWaveletPlan", lambda a, b, ab, w: s.PyWaveletPlan(a, b, mass_weighted=w),
     "wavelet", "name X1", UNWEIGHTED, [[-0.5]]),
    ("PyCrossCorrelationPlan",
     lambda a, b, ab, w: s.PyCrossCorrelationPlan(a, b, "frame0", mass_weighted=w),
     "xcorr", "name X1", UNWEIGHTED, lambda out: out[0].tolist() == [1]),
    ("PyAnglePlan", lambda a, b, ab, w: s.PyAnglePlan(a, ab, b, mass_weighted=w),
     "angle", "name X1", UNWEIGHTED, [180, 180]),
    ("PyMultiAnglePlan", lambda a, b, ab, w: s.PyMultiAnglePlan([[0]], [[0, 1]], [[1]], mass_weighted=w),
     "multi_angle", "__indices__", UNWEIGHTED, [[180], [180]]),
    # Four centres on one line: the dihedral of coincident planes is 0.
    ("PyDihedralPlan", lambda a, b, ab, w: s.PyDihedralPlan(a, ab, b, a, mass_weighted=w),
     "dihedral", "name X1", UNWEIGHTED, [0, 0]),
    ("PyMultiDihedralPlan", lambda a, b, ab, w: s.PyMultiDihedralPlan([(a, ab, b, a)], mass_weighted=w),
     "multi_dihedral", "name X1", UNWEIGHTED, [[0], [0]]),
    ("PyPermuteDihedralsPlan",
     lambda a, b, ab, w: s.PyPermuteDihedralsPlan([(a, ab, b, a)], mass_weighted=w),
     "multi_dihedral", "name X1", UNWEIGHTED, [[0], [0]]),
    ("PyDihedralRmsPlan",
     lambda a, b, ab, w: s.PyDihedralRmsPlan([(a, ab, b, a)], "frame0", mass_weighted=w),
     "dihedral_rms", "name X1", UNWEIGHTED, [0, 0]),
    ("PyCheckChiralityPlan", lambda a, b, ab, w: s.PyCheckChiralityPlan([(a, ab, b, a)], mass_weighted=w),
     "chirality", "name X1", UNWEIGHTED, [[0], [0]]),
    # The axis runs along both atoms, so turning the second one leaves it in place.
    ("PySetDihedralPlan", lambda a, b, ab, w: s.PySetDihedralPlan(a, ab, b, a, b, 10.0, mass_weighted=w),
     "set_dihedral", "name X1", UNWEIGHTED, SHIFTED),
    ("PySetDihedralTrajectoryPlan",
     lambda a, b, ab, w: s.PySetDihedralTrajectoryPlan(a, ab, b, a, b, 10.0, mass_weighted=w),
     "set_dihedral", "name X1", UNWEIGHTED, lambda out: out["coords"].ravel().tolist() == SHIFTED),
    ("PyRotateDihedralPlan",
     lambda a, b, ab, w: s.PyRotateDihedralPlan(a, a, b, b, b, 10.0, mass_weighted=w),
     "rotate_dihedral", "name X1", UNWEIGHTED, SHIFTED),
    ("PyRotateDihedralTrajectoryPlan",
     lambda a, b, ab, w: s.PyRotateDihedralTrajectoryPlan(a, a, b, b, b, 10.0, mass_weighted=w),
     "rotate_dihedral", "name X1", UNWEIGHTED, lambda out: out["coords"].ravel().tolist() == SHIFTED),
    ("PyRgPlan", lambda a, b, ab, w: s.PyRgPlan(ab, mass_weighted=w),
     "rg", "all", UNWEIGHTED, [1.5, 2]),
    ("PyRadgyrPlan", lambda a, b, ab, w: s.PyRadgyrPlan(ab, mass_weighted=w),
     "radgyr", "all", UNWEIGHTED, [[1.5], [2]]),
    ("PyRadgyrTensorPlan", lambda a, b, ab, w: s.PyRadgyrTensorPlan(ab, mass_weighted=w),
     "radgyr_tensor", "all", UNWEIGHTED, [[1.5, 2.25, 0, 0, 0, 0, 0], [2, 4, 0, 0, 0, 0, 0]]),
    ("PyShapeDescriptorsPlan", lambda a, b, ab, w: s.PyShapeDescriptorsPlan(ab, mass_weighted=w),
     "shape_descriptors", "all", UNWEIGHTED, lambda out: out[:, 0].tolist() == [1.5, 2]),
    ("PyPrincipalAxesPlan", lambda a, b, ab, w: s.PyPrincipalAxesPlan(ab, mass_weighted=w),
     "principal_axes", "all", UNWEIGHTED, lambda out: out[1].tolist() == [[0, 4.5, 4.5], [0, 8, 8]]),
    ("PyCenterTrajectoryPlan",
     lambda a, b, ab, w: s.PyCenterTrajectoryPlan(ab, "origin", mass_weighted=w),
     "center_trajectory", "all", UNWEIGHTED, [-1.5, 0, 0, 1.5, 0, 0, -2, 0, 0, 2, 0, 0]),
    ("PyCenterTrajectoryOutputPlan",
     lambda a, b, ab, w: s.PyCenterTrajectoryOutputPlan(ab, "origin", mass_weighted=w),
     "center_trajectory_output", "all", UNWEIGHTED, lambda out: out["coords"][1, :, 0].tolist() == [-2, 2]),
    # The centre of both atoms against the second one: 1.5 then 2 Å.
    ("PyRdfPlan", lambda a, b, ab, w: s.PyRdfPlan(ab, b, 4, 5.0, center1=True, mass_weighted=w),
     "rdf", "all", UNWEIGHTED, lambda out: out[2].tolist() == [0, 2, 0, 0]),
    # The fitting plans call their switch `mass`.
    ("PyAlignPrincipalAxisPlan", lambda a, b, ab, w: s.PyAlignPrincipalAxisPlan(ab, mass=w),
     "align_principal_axis", "all", "pass mass=False", lambda out: out[:, 9].tolist() == [-1.5, -2]),
    ("PyAlignPlan", lambda a, b, ab, w: s.PyAlignPlan(ab, "frame0", mass=w),
     "align", "all", "pass mass=False", lambda out: out[:, 9].tolist() == [0, -0.5]),
    ("PyRotationMatrixPlan", lambda a, b, ab, w: s.PyRotationMatrixPlan(ab, "frame0", mass=w),
     "rotation_matrix", "all", "pass mass=False", [[1, 0, 0, 0, 1, 0, 0, 0, 1]] * 2),
    ("PySuperposePlan", lambda a, b, ab, w: s.PySuperposePlan(ab, "frame0", mass=w),
     "superpose", "all", "pass mass=False", [0, 0, 0, 3, 0, 0, -0.5, 0, 0, 3.5, 0, 0]),
    ("PySuperposeTrajectoryPlan", lambda a, b, ab, w: s.PySuperposeTrajectoryPlan(ab, "frame0", mass=w),
     "superpose_trajectory", "all", "pass mass=False", lambda out: out["coords"][1, :, 0].tolist() == [-0.5, 3.5]),
    # No switch: the geometric centre is the other class.
    ("PyCenterOfMassPlan", lambda a, b, ab, w: s.PyCenterOfMassPlan(ab) if w else s.PyCenterOfGeometryPlan(ab),
     "center_of_mass", "all", "use PyCenterOfGeometryPlan", [[1.5, 0, 0], [2, 0, 0]]),
]


@pytest.mark.parametrize("make, plan, text, hint, answer", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_weighted_centres_of_massless_atoms_are_refused(dummies, make, plan, text, hint, answer):
    a, b, ab = dummies.select("name X1"), dummies.select("name X2"), dummies.select("all")
    weighted = make(a, b, ab, True)
    message = f"invalid: {plan}: selection '{text}' weighs 0; {hint}"
    with pytest.raises(RuntimeError) as e:
        weighted.run(frames(), dummies)
    assert str(e.value) == message
    # The plan is as usable as before: the same refusal, not a stale state.
    with pytest.raises(RuntimeError, match="weighs 0"):
        weighted.run(frames(), dummies)
    out = make(a, b, ab, False).run(frames(), dummies)
    if callable(answer):
        assert answer(out)
    else:
        np.testing.assert_allclose(first(out), answer, atol=1e-6)


CHARGES = [1.0, -1.0]
# (plan over residues, short name, hint tail, the same with group_by="atom" or None)
GROUPED = [
    ("PyMsdPlan", lambda sel, by: s.PyMsdPlan(sel, group_by=by), "msd", " or pass group_by='atom'",
     lambda out: out[0].tolist() == [1] and out[1][0, -1] == 0.5),
    ("PyConductivityPlan", lambda sel, by: s.PyConductivityPlan(sel, CHARGES, 300.0, group_by=by),
     "conductivity", " or pass group_by='atom'", lambda out: out[1][0, 0] > 0),
    ("PyIonPairCorrelationPlan",
     lambda sel, by: s.PyIonPairCorrelationPlan(sel, 5.0, 5.0, group_by=by, group_types=[0, 1]),
     "ion_pair_corr", "", None),
    ("PyDielectricPlan", lambda sel, by: s.PyDielectricPlan(sel, CHARGES, group_by=by), "dielectric", "", None),
    # Its dielectric half takes every charged group's centre, whatever the grouping.
    ("PyCurrentPlan", lambda sel, by: s.PyCurrentPlan(sel, CHARGES, group_by=by), "dielectric", "", None),
]


@pytest.mark.parametrize("make, plan, tail, by_atom", [c[1:] for c in GROUPED], ids=[c[0] for c in GROUPED])
def test_grouped_plans_refuse_a_group_that_weighs_nothing(dummies, make, plan, tail, by_atom):
    sel = dummies.select("all")
    with pytest.raises(RuntimeError) as e:
        make(sel, "resid").run(frames(), dummies)
    assert str(e.value) == f"invalid: {plan}: group 0 of selection 'all' weighs 0; give its atoms masses{tail}"
    if by_atom:
        assert by_atom(make(sel, "atom").run(frames(), dummies))


def test_refusal_quotes_a_long_selection_cut(dummies):
    text = " or ".join(["name X1"] * 40)
    with pytest.raises(RuntimeError) as e:
        s.PyRgPlan(dummies.select(text), mass_weighted=True).run(frames(), dummies)
    assert str(e.value) == (f"invalid: rg: selection '{text[:200]}\u2026 ({len(text)} bytes)' weighs 0; "
                            "pass mass_weighted=False")

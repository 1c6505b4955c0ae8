"""An empty selection or a size of 0 where the result needs atoms or bins is
refused when the plan is built, naming the plan and the selection (or the
argument); plans for which no atoms or one bin is a true answer keep it."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

DATA = pathlib.Path(__file__).resolve().parent / "data"
POS = np.array([[0, 0, 0], [1.5, 0, 0], [2, 1.4, 0], [3.5, 1.4, 0]], np.float32)


def small():
    sysm = s.PySystem.from_arrays({"name": ["N", "CA", "C", "O"], "resname": ["ALA"] * 4, "resid": [1] * 4})
    box = np.array([[10, 10, 10]] * 2, np.float32)
    return sysm, lambda: s.PyTrajectory.from_numpy(np.stack([POS, POS + 0.1]), box=box)


# (plan built from the empty selection e and the non-empty one a, class name, argument)
NEEDS_ATOMS = [
    (lambda e, a: s.PyRgPlan(e), "PyRgPlan", "selection"),
    (lambda e, a: s.PyRadgyrPlan(e), "PyRadgyrPlan", "selection"),
    (lambda e, a: s.PyRadgyrTensorPlan(e), "PyRadgyrTensorPlan", "selection"),
    (lambda e, a: s.PyShapeDescriptorsPlan(e), "PyShapeDescriptorsPlan", "selection"),
    (lambda e, a: s.PyRmsdPlan(e, "frame0"), "PyRmsdPlan", "selection"),
    (lambda e, a: s.PySymmRmsdPlan(e), "PySymmRmsdPlan", "selection"),
    (lambda e, a: s.PyDistanceRmsdPlan(e), "PyDistanceRmsdPlan", "selection"),
    (lambda e, a: s.PyPairwiseRmsdPlan(e), "PyPairwiseRmsdPlan", "selection"),
    (lambda e, a: s.PyRmsdPerResPlan(e), "PyRmsdPerResPlan", "selection"),
    (lambda e, a: s.PyRmsfPlan(e), "PyRmsfPlan", "selection"),
    (lambda e, a: s.PyAtomicFluctPlan(e), "PyAtomicFluctPlan", "selection"),
    (lambda e, a: s.PyBfactorsPlan(e), "PyBfactorsPlan", "selection"),
    (lambda e, a: s.PyAtomicAdpPlan(e), "PyAtomicAdpPlan", "selection"),
    (lambda e, a: s.PySuperposePlan(e), "PySuperposePlan", "selection"),
    (lambda e, a: s.PySuperposeTrajectoryPlan(e), "PySuperposeTrajectoryPlan", "selection"),
    (lambda e, a: s.PyAlignPlan(e), "PyAlignPlan", "selection"),
    (lambda e, a: s.PyRotationMatrixPlan(e), "PyRotationMatrixPlan", "selection"),
    (lambda e, a: s.PyAlignPrincipalAxisPlan(e), "PyAlignPrincipalAxisPlan", "selection"),
    (lambda e, a: s.PyPrincipalAxesPlan(e), "PyPrincipalAxesPlan", "selection"),
    (lambda e, a: s.PyCenterOfMassPlan(e), "PyCenterOfMassPlan", "selection"),
    (lambda e, a: s.PyCenterOfGeometryPlan(e), "PyCenterOfGeometryPlan", "selection"),
    (lambda e, a: s.PyCenterTrajectoryPlan(e), "PyCenterTrajectoryPlan", "selection"),
    (lambda e, a: s.PyCenterTrajectoryOutputPlan(e, "origin"), "PyCenterTrajectoryOutputPlan", "selection"),
    (lambda e, a: s.PyRamaPlan(e), "PyRamaPlan", "selection"),
    (lambda e, a: s.PyDistancePlan(a, e), "PyDistancePlan", "sel_b"),
    (lambda e, a: s.PyDistanceVectorPlan(e, a), "PyDistanceVectorPlan", "sel_a"),
    (lambda e, a: s.PyVectorPlan(a, e), "PyVectorPlan", "sel_b"),
    (lambda e, a: s.PyLowestCurvePlan(e, a), "PyLowestCurvePlan", "sel_a"),
    (lambda e, a: s.PyAnglePlan(a, e, a), "PyAnglePlan", "sel_b"),
    (lambda e, a: s.PyDihedralPlan(a, a, a, e), "PyDihedralPlan", "sel_d"),
    (lambda e, a: s.PyDistanceCenterToPointPlan(e, (1, 2, 3)), "PyDistanceCenterToPointPlan", "selection"),
    (lambda e, a: s.PyDistanceCenterToReferencePlan(e), "PyDistanceCenterToReferencePlan", "selection"),
]


@pytest.mark.parametrize("make, plan, arg", NEEDS_ATOMS, ids=[c[1] for c in NEEDS_ATOMS])
def test_plans_that_need_atoms_refuse_an_empty_selection(make, plan, arg):
    sysm, _ = small()
    a = sysm.select("name CA")
    with pytest.raises(ValueError, match=f"^{plan}: {arg} 'name XYZ' selects no atoms$"):
        make(sysm.select("name XYZ"), a)
    with pytest.raises(ValueError, match=f"^{plan}: {arg} from select_indices\\(\\[\\]\\) selects no atoms$"):
        make(sysm.select_indices([]), a)
    make(a, a)  # one atom is enough to build it


def test_plans_where_zero_is_an_answer_keep_it():
    sysm, traj = small()
    e, a = sysm.select_indices([]), sysm.select("name CA")
    assert s.PyNativeContactsPlan(e).run(traj(), sysm).tolist() == [0, 0]
    assert s.PyHbondPlan(e, a, 3.0).run(traj(), sysm)[1].tolist() == [[0], [0]]
    assert s.PyMindistPlan(a, e).run(traj(), sysm).tolist() == [0, 0]
    assert s.PyCheckStructurePlan(e).run(traj(), sysm).tolist() == [0, 0]
    assert s.PyLinearDensityPlan(e).run(traj(), sysm).shape == (0, 3)
    assert not s.PyRdfPlan(e, a, 4, 5.0).run(traj(), sysm)[2].any()
    shell = s.PyWatershellPlan(a, e, 3.0).run(traj(), sysm)
    assert not np.asarray(shell).any()


def test_dssp_refuses_residues_without_a_backbone():
    waters = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))

    def traj():
        return s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), waters)

    for plan, tag in ((s.PyDsspPlan, "dssp"), (s.PyKabschSanderPlan, "kabsch_sander")):
        with pytest.raises(RuntimeError, match=f"^mismatch: {tag}: no residue of selection 'resname SOL' holds the "
                                               f"backbone atoms N, CA and C$"):
            plan(waters.select("resname SOL")).run(traj(), waters)
        # An empty selection stands for every residue.
        with pytest.raises(RuntimeError, match=f"^mismatch: {tag}: no residue of the system holds "):
            plan(waters.select_indices([])).run(traj(), waters)
    sysm, frames = small()
    labels, codes, *_ = s.PyDsspPlan(sysm.select_indices([])).run(frames(), sysm)
    assert labels == ["ALA:1"] and codes.shape == (2, 1)


def _same(x, y):
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(_same(x[k], y[k]) for k in x)
    if isinstance(x, (tuple, list)):
        return len(x) == len(y) and all(_same(u, v) for u, v in zip(x, y))
    return np.array_equal(x, y, equal_nan=np.asarray(x).dtype.kind == "f")


@pytest.mark.parametrize("plan", ["PyDsspPlan", "PyKabschSanderPlan", "PyHelixPlan"])
def test_secondary_structure_refuses_a_text_that_selects_nothing(plan):
    # Two residues: an empty index list stands for both, a text for what it names.
    two = s.PySystem.from_arrays({"name": ["N", "CA", "C", "O"] * 2, "resname": ["ALA"] * 8,
                                  "resid": [1] * 4 + [2] * 4})
    pos = np.concatenate([POS, POS + [4.5, 0, 0]]).astype(np.float32)

    def run(sel):
        return getattr(s, plan)(sel).run(s.PyTrajectory.from_numpy(np.stack([pos, pos + 0.1])), two)

    with pytest.raises(ValueError, match=f"^{plan}: selection 'resname NOPE' selects no atoms$"):
        getattr(s, plan)(two.select("resname NOPE"))
    every = run(two.select_indices([]))
    assert _same(every, run(two.select("all")))
    labels = (lambda out: out[0]) if plan == "PyDsspPlan" else (lambda out: out["labels"])
    assert labels(every) == ["ALA:1", "ALA:2"] and labels(run(two.select("resid 1"))) == ["ALA:1"]


REFUSED_SIZES = [
    (lambda a: s.PyRdfPlan(a, a, 0, 5.0), "rdf bins"),
    (lambda a: s.PyBondLengthDistributionPlan(a, 0, 2.0), "bond_length bins"),
    (lambda a: s.PyBondAngleDistributionPlan(a, 0), "bond_angle bins"),
    (lambda a: s.PyStructureFactorPlan(a, 0, 5.0, 10, 3.0), "structure factor bins"),
    (lambda a: s.PyStructureFactorPlan(a, 10, 5.0, 0, 3.0), "structure factor q_bins"),
]


@pytest.mark.parametrize("make, what", REFUSED_SIZES, ids=[w for _, w in REFUSED_SIZES])
def test_sizes_whose_zero_empties_the_result_are_refused(make, what):
    sysm, _ = small()
    with pytest.raises(ValueError, match=f"^{what} must be at least 1$"):
        make(sysm.select("all"))


def test_sizes_stored_as_at_least_one_still_run_with_zero():
    heads = s.PySystem.from_arrays({"name": ["PO4"] * 8, "resname": ["POPC"] * 8, "resid": list(range(1, 9))})
    xy = [(5, 5), (15, 5), (5, 15), (15, 15)]
    layers = np.array([[[x, y, z] for z in (30.0, 10.0) for x, y in xy]] * 2, np.float32)

    def bilayer():
        return s.PyTrajectory.from_numpy(layers, box=np.array([[20, 20, 40]] * 2, np.float32))

    sel = heads.select("all")
    leaflets = s.PyLipidLeafletPlan(sel, bins=0).run(bilayer(), heads)["values"].astype(np.int8)
    assert leaflets[:, 0].tolist() == [1] * 4 + [-1] * 4
    thick = s.PyLipidMembraneThicknessPlan(sel, leaflets, bins=0).run(bilayer(), heads)["values"]
    np.testing.assert_allclose(thick, 20.0)
    lags, msd = s.PyMsdPlan(sel, group_by="atom", lag_mode="ring", max_lag=0).run(bilayer(), heads)
    assert lags.shape == (1,) and not msd.any()

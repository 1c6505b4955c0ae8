"""A box whose vectors lie along the axes is orthorhombic however many
numbers give it: a GRO box line of nine values with zero off-diagonals runs
every plan that takes an orthorhombic cell exactly as its three lengths do."""
import inspect

import numpy as np
import pytest

import sylo_py as s

import membrane

FRAMES = membrane.bilayer_frames()[:3]
BOX = membrane.BILAYER_BOX  # 64 x 64 x 80 Å: the axes are told apart


def write_gro(path, box_line):
    n = FRAMES.shape[1]
    lines = []
    for frame in FRAMES:
        lines += ["bilayer", f"{n:5d}"]
        for a, (x, y, z) in enumerate(frame / 10.0):
            lines.append(f"{a // 4 + 1:5d}{'POPC':<5}{membrane.BEADS[a % 4]:>5}{a + 1:5d}{x:8.3f}{y:8.3f}{z:8.3f}")
        lines.append(box_line)
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def lengths_line(tilt=0.0):
    bx, by, bz = np.asarray(BOX, np.float64) / 10.0
    rest = [0.0, 0.0, 0.0, 0.0, tilt, 0.0]  # v1(y) v1(z) v2(x) v2(z) v3(x) v3(y)
    return f"{bx:10.5f}{by:10.5f}{bz:10.5f}" + "".join(f"{v:10.5f}" for v in rest)


@pytest.fixture(scope="module")
def cells(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cells")
    three = write_gro(folder / "three.gro", lengths_line()[:30])
    nine = write_gro(folder / "nine.gro", lengths_line())
    tilted = write_gro(folder / "tilted.gro", lengths_line(tilt=0.5))
    n = FRAMES.shape[1]
    table = {"name": [membrane.BEADS[a % 4] for a in range(n)], "resname": ["POPC"] * n,
             "resid": [a // 4 + 1 for a in range(n)], "mass": [1.0] * n}
    return three, nine, tilted, s.PySystem.from_arrays(table, FRAMES[0])


O = "orthorhombic"


def geometry_plans(system):
    """One build of each plan class with a pbc argument, its orthorhombic image on."""
    S, one = system.select, lambda *i: system.select_indices(list(i))
    po4, c2, row, far = S("name PO4"), S("name C2"), S("resid 1:8"), S("resid 60:70")
    quad = (one(0), one(28), one(252), one(3))
    return {
        "PyAnglePlan": lambda: s.PyAnglePlan(one(0), one(40), one(200), pbc=O),
        "PyAtomMapPlan": lambda: s.PyAtomMapPlan(row, po4, pbc=O),
        "PyClosestAtomPlan": lambda: s.PyClosestAtomPlan(po4, (1.0, 1.0, 50.0), pbc=O),
        "PyClosestCoordsPlan": lambda: s.PyClosestCoordsPlan(one(0, 1, 2, 3), S("resid 20:128"), 5, pbc=O),
        "PyClosestPlan": lambda: s.PyClosestPlan(one(0, 1, 2, 3), S("resid 20:128"), 5, pbc=O),
        "PyDihedralPlan": lambda: s.PyDihedralPlan(*quad, pbc=O),
        "PyDihedralRmsPlan": lambda: s.PyDihedralRmsPlan([quad], pbc=O),
        "PyDistanceCenterToPointPlan": lambda: s.PyDistanceCenterToPointPlan(row, (1.0, 2.0, 70.0), pbc=O),
        "PyDistanceCenterToReferencePlan": lambda: s.PyDistanceCenterToReferencePlan(row, pbc=O),
        "PyDistancePlan": lambda: s.PyDistancePlan(one(0), one(252), pbc=O),
        "PyDistanceRmsdPlan": lambda: s.PyDistanceRmsdPlan(po4, "frame0", pbc=O),
        "PyDistanceToPointPlan": lambda: s.PyDistanceToPointPlan(po4, (1.0, 2.0, 70.0), pbc=O),
        "PyDistanceToReferencePlan": lambda: s.PyDistanceToReferencePlan(po4, pbc=O),
        "PyDistanceVectorPlan": lambda: s.PyDistanceVectorPlan(one(0), one(252), pbc=O),
        "PyHausdorffPlan": lambda: s.PyHausdorffPlan(row, far, pbc=O),
        "PyLowestCurvePlan": lambda: s.PyLowestCurvePlan(one(0, 1), one(252, 253), pbc=O),
        "PyMatrixPlan": lambda: s.PyMatrixPlan(row, "dist", pbc=O),
        "PyMindistPlan": lambda: s.PyMindistPlan(row, far, pbc=O),
        "PyMultiAnglePlan": lambda: s.PyMultiAnglePlan([[0]], [[40]], [[200]], pbc=O),
        "PyMultiDihedralPlan": lambda: s.PyMultiDihedralPlan([quad], pbc=O),
        "PyMultiDistancePlan": lambda: s.PyMultiDistancePlan([[0], [4]], [[252], [300]], pbc=O),
        "PyNativeContactsPlan": lambda: s.PyNativeContactsPlan(po4, pbc=O),
        "PyNematicOrderPlan": lambda: s.PyNematicOrderPlan(c2.indices, po4.indices, pbc=True),
        "PyNmrIredPlan": lambda: s.PyNmrIredPlan([(0, 252), (4, 300)], pbc=O),
        "PyPairDistDynamicPlan": lambda: s.PyPairDistDynamicPlan(po4, po4, 0.5, pbc=O),
        "PyPairDistPlan": lambda: s.PyPairDistPlan(po4, po4, 40, 30.0, pbc=O),
        "PyPairDistanceExtremaPlan": lambda: s.PyPairDistanceExtremaPlan(row, po4, mode="max", pbc=O),
        "PyPairListDistancePlan": lambda: s.PyPairListDistancePlan(np.array([[0, 252], [4, 300]]), pbc=O),
        "PyPairwiseDistancePlan": lambda: s.PyPairwiseDistancePlan(row, far, pbc=O),
        "PyPairwiseRmsdPlan": lambda: s.PyPairwiseRmsdPlan(row, pbc=O),
        "PyPermuteDihedralsPlan": lambda: s.PyPermuteDihedralsPlan([quad], pbc=O),
        "PyRdfPlan": lambda: s.PyRdfPlan(po4, po4, 40, 30.0, pbc=O, volume=True),
        "PyReplicateCellPlan": lambda: s.PyReplicateCellPlan(row, (2, 1, 1), pbc=O),
        "PySearchNeighborListPlan": lambda: s.PySearchNeighborListPlan(row, po4, 12.0, pbc=O),
        "PySearchNeighborsPlan": lambda: s.PySearchNeighborsPlan(row, po4, 12.0, pbc=O),
        "PySetDihedralPlan": lambda: s.PySetDihedralPlan(*quad, one(3), 60.0, pbc=O),
        "PySetDihedralTrajectoryPlan": lambda: s.PySetDihedralTrajectoryPlan(*quad, one(3), 60.0, pbc=O),
        "PyStructureFactorPlan": lambda: s.PyStructureFactorPlan(po4, 40, 30.0, 10, 2.0, pbc=O),
        "PyVectorPlan": lambda: s.PyVectorPlan(one(0), one(252), pbc=O),
        "PyWatershellPlan": lambda: s.PyWatershellPlan(row, po4, 12.0, pbc=O),
        "PyWaveletPlan": lambda: s.PyWaveletPlan(one(0), one(252), pbc=O),
        "PyXtalSymmPlan": lambda: s.PyXtalSymmPlan(row, (2, 1, 1), pbc=O),
    }


def box_plans(system):
    """Plans without a pbc argument that image in, or measure, the box."""
    S = system.select
    po4, every = S("name PO4"), S("all")
    q = np.tile([0.5, -0.5, 0.0, 0.0], system.n_atoms() // 4)
    return {
        "PyLipidLeafletPlan": lambda: s.PyLipidLeafletPlan(po4),
        "PyLipidCurvedLeafletPlan": lambda: s.PyLipidCurvedLeafletPlan(po4),
        "PyLipidZThicknessPlan": lambda: s.PyLipidZThicknessPlan(po4),
        "PyLipidZPositionPlan": lambda: s.PyLipidZPositionPlan(every, po4),
        "PyLipidNeighbourPlan": lambda: s.PyLipidNeighbourPlan(po4),
        "PyLipidNeighbourMatrixPlan": lambda: s.PyLipidNeighbourMatrixPlan(po4),
        "PyLipidLargestClusterPlan": lambda: s.PyLipidLargestClusterPlan(po4),
        "PyLipidSccPlan": lambda: s.PyLipidSccPlan(S("name GL C1 C2")),
        "PyLipidMsdPlan": lambda: s.PyLipidMsdPlan(po4),
        "PyLinearDensityPlan": lambda: s.PyLinearDensityPlan(po4, norm="density"),
        "PyDensityMapPlan": lambda: s.PyDensityMapPlan(po4, bin=4.0),
        "PyPotentialPlan": lambda: s.PyPotentialPlan(every, charges=q, bin=4.0),
        "PyBondiFfvPlan": lambda: s.PyBondiFfvPlan(po4, seed=1),
        "PyVanHovePlan": lambda: s.PyVanHovePlan(po4),
        "PyVolumePlan": lambda: s.PyVolumePlan(),
        "PyImagePlan": lambda: s.PyImagePlan(every),
        "PyImageTrajectoryPlan": lambda: s.PyImageTrajectoryPlan(every),
        "PyCenterTrajectoryPlan": lambda: s.PyCenterTrajectoryPlan(S("resid 1:8")),
        "PyConductivityPlan": lambda: s.PyConductivityPlan(every, charges=q),
        "PyDielectricPlan": lambda: s.PyDielectricPlan(every, charges=q),
        "PyMsdPlan": lambda: s.PyMsdPlan(po4),
        "PySaltBridgePlan": lambda: s.PySaltBridgePlan(S("name PO4 GL"), charges=q),
        "PyMdmatPlan": lambda: s.PyMdmatPlan(S("resid 1:8")),
    }


def same(x, y):
    if isinstance(x, dict):
        return x.keys() == y.keys() and all(same(x[k], y[k]) for k in x)
    if isinstance(x, (tuple, list)):
        return len(x) == len(y) and all(same(u, v) for u, v in zip(x, y))
    if x is None or isinstance(x, (str, bool, int, float)):
        return x == y or (x != x and y != y)
    return np.array_equal(x, y, equal_nan=np.asarray(x).dtype.kind == "f")


def test_every_plan_takes_a_cell_of_nine_values_along_the_axes(cells):
    three, nine, _, system = cells
    plans = geometry_plans(system)
    with_pbc = {n for n, c in vars(s).items() if n.endswith("Plan") and isinstance(c, type)
                and "pbc" in inspect.signature(c).parameters}
    assert with_pbc == set(plans), "a plan with a pbc argument is missing from the table, or one left"
    plans.update(box_plans(system))
    for name, make in plans.items():
        want = make().run(s.open_trajectory_auto(three, system), system)
        got = make().run(s.open_trajectory_auto(nine, system), system)
        assert same(want, got), name


def test_a_tilted_cell_stays_refused_where_an_orthorhombic_one_is_asked(cells):
    *_, tilted, system = cells
    row, far = system.select("resid 1:8"), system.select("resid 60:70")
    for plan, why in ((s.PyMindistPlan(row, far, pbc=O), "orthorhombic box required for PBC"),
                      (s.PyPairDistPlan(row, far, 40, 30.0), "pairdist requires orthorhombic box for PBC"),
                      (s.PyLipidLeafletPlan(system.select("name PO4")), "lipid analysis currently requires "
                                                                         "orthorhombic boxes")):
        with pytest.raises(RuntimeError, match=why):
            plan.run(s.open_trajectory_auto(tilted, system), system)
    # Hausdorff images in any cell.
    s.PyHausdorffPlan(row, far, pbc=O).run(s.open_trajectory_auto(tilted, system), system)

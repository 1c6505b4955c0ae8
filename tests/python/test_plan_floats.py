"""Float arguments of the plan constructors. NaN and infinities, and lengths,
widths, scales and temperatures out of range, are refused; a refusal added for
this is a ValueError at construction naming the argument, one that a plan made
before keeps its own moment and text. Values a plan gives a meaning (probe
radii that act as 0, temperatures that give zero velocities, the
midplane class switched off, signed offsets and angles, a mirroring scale) still
run, and one valid value of every argument constructs and runs."""

import contextlib
import math

import numpy as np
import pytest

import sylo_py as s

NAMES = ["OW", "HW1", "HW2", "OW", "HW1", "HW2", "CA", "N"]
SYS = s.PySystem.from_arrays({"name": NAMES, "resname": ["SOL"] * 6 + ["LIG"] * 2,
                              "resid": [1, 1, 1, 2, 2, 2, 3, 3],
                              "element": ["O", "H", "H", "O", "H", "H", "C", "N"],
                              "mass": [16.0, 1.0, 1.0, 16.0, 1.0, 1.0, 12.0, 14.0]})
COORDS = (np.random.default_rng(7).random((4, 8, 3)) * 16 + 2).astype(np.float32)
BOX = np.tile(np.array([20, 20, 20], np.float32), (4, 1))
ALL = SYS.select_indices(list(range(8)))
W = SYS.select_indices([0, 3])
L = SYS.select_indices([6, 7])
A, B, C, D = (SYS.select_indices([i]) for i in (0, 3, 6, 7))
LEAF = np.ones((1, 4), np.int8)
Q = [-0.8, 0.4, 0.4, -0.8, 0.4, 0.4, 0.5, -0.5]
ROT = (1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0)

BAD = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-1": -1.0, "0": 0.0}
# What each code refuses; the other bad values run. Upper case: the refusal is
# the constructor's ValueError "<argument> must be finite...".
REFUSED = {"p": {"nan", "inf", "-inf", "-1", "0"},  # finite and > 0
           "n": {"nan", "inf", "-inf", "-1"},       # finite and >= 0
           "f": {"nan", "inf", "-inf"},             # finite, any sign
           "i": {"inf"},                            # a plan's clamp gives the rest a meaning
           "k": set()}                              # every value has a meaning

# (class, positional arguments, other keyword arguments, {float argument: (valid value, code)});
# every float argument of a row is passed, at its valid value unless under test.
ROWS = [
    ("PyBondiFfvPlan", (ALL,), {}, {"bondi_scale": (1.3, "p"), "probe_radius": (0.5, "N"), "length_scale": (1.0, "p")}),
    ("PyDensityMapPlan", (ALL,), {}, {"bin": (0.5, "p"), "xmin": (0.0, "f"), "xmax": (20.0, "n"), "length_scale": (1.0, "p")}),
    ("PyLinearDensityPlan", (ALL,), {}, {"bin": (1.0, "p"), "range": ((0.0, 20.0), "p"), "cross_section_area": (400.0, "p"), "length_scale": (1.0, "p")}),
    ("PyPotentialPlan", (ALL, Q), {}, {"bin": (0.5, "p"), "length_scale": (1.0, "p")}),
    ("PyLipidLeafletPlan", (L,), {"midplane_selection": A}, {"midplane_cutoff": (1.0, "F"), "length_scale": (1.0, "p")}),
    ("PyLipidAreaPlan", (L, LEAF), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidZPositionPlan", (L, L), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidZThicknessPlan", (L,), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidZAnglePlan", (C, D), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidMsdPlan", (L,), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidSccPlan", (L,), {}, {"length_scale": (1.0, "P")}),
    ("PyLipidNeighbourPlan", (L,), {}, {"cutoff": (10.0, "p"), "length_scale": (1.0, "P")}),
    ("PyLipidNeighbourMatrixPlan", (L,), {}, {"cutoff": (10.0, "p"), "length_scale": (1.0, "P")}),
    ("PyLipidLargestClusterPlan", (L,), {}, {"cutoff": (10.0, "p"), "length_scale": (1.0, "P")}),
    ("PyLipidRegistrationPlan", (L, L, LEAF), {}, {"gaussian_sd": (1.0, "F"), "length_scale": (1.0, "P")}),
    ("PyLipidCurvedLeafletPlan", (L,), {"midplane_selection": A}, {"cutoff": (15.0, "p"), "midplane_cutoff": (1.0, "n"), "length_scale": (1.0, "P")}),
    ("PyLipidMembraneThicknessPlan", (L, LEAF), {}, {"length_scale": (1.0, "P")}),
    ("PyHydrophobicDefectPlan", (L, W), {}, {"voxel_size": (1.0, "p"), "z_bounds": ((0.0, 20.0), "p"), "probe_radius": (1.4, "p"), "defect_radius": (7.3, "p"), "length_scale": (1.0, "p")}),
    ("PyRdfPlan", (W, W, 10), {}, {"r_max": (5.0, "p"), "density": (0.033, "p")}),
    ("PyPairDistPlan", (W, W, 10), {}, {"r_max": (5.0, "p")}),
    ("PyPairDistDynamicPlan", (W, W), {}, {"delta": (0.5, "p")}),
    ("PyPairDistanceExtremaPlan", (W, L), {}, {"cutoff": (5.0, "p"), "empty_value": (-1.0, "f")}),
    ("PyBondLengthDistributionPlan", (ALL, 10), {}, {"r_max": (2.0, "P")}),
    ("PyEquipartitionPlan", (ALL,), {}, {"velocity_scale": (1.0, "P"), "length_scale": (1.0, "P")}),
    ("PyHbondPlan", (W, W), {}, {"dist_cutoff": (3.5, "P"), "angle_cutoff": (120.0, "N")}),
    ("PyCountInVoxelPlan", (ALL, L), {},
     {"box_unit": ((1.0, 1.0, 1.0), "p"), "region_size": ((10.0, 10.0, 10.0), "p"), "shift": ((0.0, 0.0, 0.0), "F"), "length_scale": (1.0, "P")}),
    ("PyVolmapPlan", (ALL, L), {},
     {"box_unit": ((1.0, 1.0, 1.0), "p"), "region_size": ((10.0, 10.0, 10.0), "p"), "shift": ((0.0, 0.0, 0.0), "F"), "length_scale": (1.0, "P")}),
    ("PyDensityPlan", (ALL, L), {},
     {"box_unit": ((1.0, 1.0, 1.0), "p"), "region_size": ((10.0, 10.0, 10.0), "p"), "shift": ((0.0, 0.0, 0.0), "F"), "length_scale": (1.0, "P")}),
    ("PyFreeVolumePlan", (ALL, L), {}, {"box_unit": ((1.0, 1.0, 1.0), "p"), "region_size": ((10.0, 10.0, 10.0), "p"), "probe_radius": (1.4, "N"), "shift": ((0.0, 0.0, 0.0), "F"), "length_scale": (1.0, "P")}),
    ("PyWaterCountPlan", (W, L), {},
     {"box_unit": ((1.0, 1.0, 1.0), "p"), "region_size": ((10.0, 10.0, 10.0), "p"), "shift": ((0.0, 0.0, 0.0), "F"), "length_scale": (1.0, "P")}),
    ("PyRandomizeIonsPlan", (A,), {"around": L}, {"by": (1.0, "i"), "overlap": (1.0, "I")}),
    ("PyRandomizeIonsTrajectoryPlan", (A,), {"around": L}, {"by": (1.0, "i"), "overlap": (1.0, "I")}),
    ("PySetDihedralPlan", (A, B, C, D, D), {}, {"target": (60.0, "F")}),
    ("PyRotateDihedralPlan", (A, B, C, D, D), {}, {"angle": (60.0, "F")}),
    ("PySetDihedralTrajectoryPlan", (A, B, C, D, D), {}, {"target": (60.0, "F")}),
    ("PyRotateDihedralTrajectoryPlan", (A, B, C, D, D), {}, {"angle": (60.0, "F")}),
    ("PySetVelocityPlan", (ALL,), {}, {"temperature": (298.0, "I")}),
    ("PyDistanceCenterToPointPlan", (ALL,), {}, {"point": ((1.0, 2.0, 3.0), "F")}),
    ("PyDistanceToPointPlan", (ALL,), {}, {"point": ((1.0, 2.0, 3.0), "F")}),
    ("PyClosestAtomPlan", (ALL,), {}, {"point": ((1.0, 2.0, 3.0), "F")}),
    ("PyWatershellPlan", (L, W), {}, {"cutoff": (5.0, "N")}),
    ("PySearchNeighborsPlan", (L, W), {}, {"cutoff": (5.0, "N")}),
    ("PySearchNeighborListPlan", (L, W), {}, {"cutoff": (5.0, "N")}),
    ("PyNativeContactsPlan", (ALL,), {}, {"cutoff": (7.0, "N"), "min_cutoff": (1.0, "F")}),
    ("PyGistGridPlan", ([0, 3], [1, 4], [2, 5], [True, True], L), {},
     {"spacing": (1.0, "p"), "length_scale": (1.0, "P"), "padding": (0.5, "n")}),
    ("PyGistGridPlan", ([0, 3], [1, 4], [2, 5], [True, True], L), {"spacing": 1.0, "dims": (20, 20, 20)},
     {"origin": ((0.0, 0.0, 0.0), "F")}),
    ("PyGistDirectPlan", ([0, 3], [1, 4], [2, 5], [True, True], [0, 3, 6], [0, 1, 2, 3, 4, 5], [6, 7], Q,
                          [3.15, 0.0, 0.0, 3.15, 0.0, 0.0, 3.4, 3.25], [0.15, 0, 0, 0.15, 0, 0, 0.1, 0.17], []), {"periodic": True}, {"spacing": (1.0, "p"), "cutoff": (8.0, "p"), "length_scale": (1.0, "P"), "padding": (0.5, "n")}),
    ("PyTrajectoryClusterPlan", (ALL,), {"min_samples": 1}, {"eps": (2.0, "p"), "tol": (1e-4, "N")}),
    ("PyVanHovePlan", (W,), {}, {"r_bin": (0.1, "p"), "r_max": (10.0, "p"), "length_scale": (1.0, "p"), "time_scale": (1.0, "p")}),
    ("PyStructureFactorPlan", (W, 10), {"q_bins": 10}, {"r_max": (5.0, "p"), "q_max": (1.0, "P"), "length_scale": (1.0, "p")}),
    ("PyWaterOrderPlan", ([0, 3], [1, 4], [2, 5], Q), {}, {"bin": (0.25, "p"), "length_scale": (1.0, "p")}),
    ("PyHydrationOrderPlan", (ALL,), {}, {"bin": (1.0, "p"), "sgang1": (0.0, "f"), "sgang2": (0.0, "f"), "length_scale": (1.0, "p")}),
    ("PySolventOrientationPlan", (L, [0, 3], [1, 4], [2, 5]), {},
     {"r_min": (0.0, "n"), "r_max": (5.0, "p"), "cbin": (0.02, "p"), "rbin": (0.02, "p"), "r_profile_max": (5.0, "p"), "length_scale": (1.0, "p")}),
    ("PySolventPolarizationPlan", (L, [0, 3], [1, 4], [2, 5], Q), {},
     {"r_min": (0.0, "n"), "r_max": (5.0, "p"), "bin": (0.1, "p"), "refdip": (0.0, "f"), "r_hist_max": (5.0, "p"), "length_scale": (1.0, "p")}),
    ("PyMultiPuckerPlan", (ALL,), {"mode": "histogram"}, {"range_max": (180.0, "p")}),
    ("PyTranslatePlan", (), {}, {"delta": ((1.0, 2.0, 3.0), "F")}),
    ("PyTransformPlan", (), {}, {"rotation": (ROT, "F"), "translation": ((1.0, 2.0, 3.0), "F")}),
    ("PyTransformTrajectoryPlan", (), {}, {"rotation": (ROT, "F"), "translation": ((1.0, 2.0, 3.0), "F")}),
    ("PyRotatePlan", (), {}, {"rotation": (ROT, "F")}),
    ("PyScalePlan", (), {}, {"scale": (2.0, "F")}),
    ("PyCenterTrajectoryPlan", (ALL,), {"mode": "point"}, {"point": ((1.0, 2.0, 3.0), "F")}),
    ("PyCenterTrajectoryOutputPlan", (ALL,), {"mode": "point"}, {"point": ((1.0, 2.0, 3.0), "F")}),
    ("PyDipoleMomentPlan", (ALL, Q), {}, {"length_scale": (1.0, "P")}),
    ("PyDipoleAlignmentPlan", (ALL, Q), {}, {"length_scale": (1.0, "P")}),
    ("PyDielectricPlan", (ALL, Q), {}, {"length_scale": (1.0, "p"), "temperature": (300.0, "p")}),
    ("PyCurrentPlan", (ALL, Q), {}, {"temperature": (300.0, "p"), "length_scale": (1.0, "p")}),
    ("PyDockingPlan", (W, L), {}, {"close_contact_cutoff": (4.0, "p"), "hydrophobic_cutoff": (4.0, "p"), "hydrogen_bond_cutoff": (3.5, "p"), "clash_cutoff": (2.5, "n"), "salt_bridge_cutoff": (5.5, "p"), "halogen_bond_cutoff": (5.5, "p"), "metal_coordination_cutoff": (3.5, "p"), "cation_pi_cutoff": (6.0, "p"), "pi_pi_cutoff": (7.5, "p"), "hbond_min_angle_deg": (120.0, "p"), "donor_hydrogen_cutoff": (1.25, "p"), "length_scale": (1.0, "p")}),
    ("PyHelixPlan", (ALL,), {}, {"length_scale": (1.0, "p")}),
    ("PyBundlePlan", (A, B, 1), {}, {"length_scale": (1.0, "p")}),
    ("PyMdmatPlan", (ALL,), {}, {"truncate": (1.5, "p"), "length_scale": (1.0, "p")}),
    ("PyNmrIredPlan", ([(0, 1), (3, 4)],), {}, {"length_scale": (0.1, "P")}),
    ("PySaltBridgePlan", (ALL, Q), {}, {"truncate": (5.0, "p"), "contact_cutoff": (4.0, "p"), "length_scale": (1.0, "p")}),
    ("PySurfPlan", (ALL,), {}, {"probe_radius": (1.4, "F"), "offset": (1.4, "F"), "nbrcut": (2.5, "P")}),
    ("PyMolSurfPlan", (ALL,), {}, {"probe_radius": (1.4, "F"), "offset": (0.0, "F")}),
    ("PyMsdPlan", (ALL,), {}, {"axis": ((0.0, 0.0, 1.0), "F"), "length_scale": (1.0, "P"), "time_binning": ((1e-5, 1e-4), "F")}),
    ("PyConductivityPlan", (ALL, Q), {}, {"temperature": (300.0, "p"), "length_scale": (1.0, "P"), "time_binning": ((1e-5, 1e-4), "F")}),
    ("PyRotAcfPlan", (ALL,), {"orientation": (1, 2)}, {"length_scale": (1.0, "P"), "time_binning": ((1e-5, 1e-4), "F")}),
    ("PyIonPairCorrelationPlan", (ALL,), {"group_types": [0, 1, 0]}, {"rclust_cat": (3.0, "P"), "rclust_ani": (3.0, "P"), "length_scale": (1.0, "P")}),
    ("PyNematicOrderPlan", ([0, 3], [1, 4]), {}, {"reference_axis": ((0.0, 0.0, 1.0), "F"), "length_scale": (1.0, "p")}),
]
CASES = [(cls, args, kw, params, name) for cls, args, kw, params in ROWS for name in params]


def attempt(cls, args, kw, params, name, value):
    """None when the plan constructs and runs, else (stage, exception)."""
    given = {**kw, **{p: v for p, (v, _) in params.items()}, name: value}
    try:
        plan = getattr(s, cls)(*args, **given)
    except Exception as e:  # noqa: BLE001 - the stage and type are what is checked
        return "construct", e
    try:
        plan.run(s.PyTrajectory.from_numpy(COORDS, box=BOX), SYS)
    except Exception as e:  # noqa: BLE001
        return "run", e
    return None


def lcpo_notice(cls):
    """A surface plan's run types LIG's two unbonded atoms by element alone, and says so."""
    if cls != "PySurfPlan":
        return contextlib.nullcontext()
    return pytest.warns(UserWarning, match=r"^lcpo: 2 atoms in residue LIG:3 are typed by element alone")


def bad_value(valid, word):
    # A tuple gets the bad value in its last component only: each one is checked.
    return valid[:-1] + (BAD[word],) if isinstance(valid, tuple) else BAD[word]


@pytest.mark.parametrize("cls,args,kw,params,name", CASES, ids=[f"{c[0]}-{c[4]}" for c in CASES])
def test_float_argument(cls, args, kw, params, name):
    valid, code = params[name]
    with lcpo_notice(cls):
        assert attempt(cls, args, kw, params, name, valid) is None
    refused = REFUSED[code.lower()]
    for word in BAD:
        with lcpo_notice(cls) if word not in refused else contextlib.nullcontext():
            got = attempt(cls, args, kw, params, name, bad_value(valid, word))
        if word not in refused:
            assert got is None, (word, got)
            continue
        assert got is not None, f"{name}={word} runs"
        stage, exc = got
        assert isinstance(exc, (ValueError, RuntimeError)), (word, exc)
        if code.isupper():
            assert stage == "construct" and type(exc) is ValueError, (word, stage, exc)
            assert str(exc).startswith(f"{name} must be finite"), str(exc)
            assert str(exc).endswith(f"got {word}"), str(exc)


def test_refusals_made_before_keep_their_moment_and_text():
    # The plan's own run-time checks still answer for the values they covered.
    with pytest.raises(RuntimeError, match="^parse error: multipucker histogram range_max must be > 0$"):
        s.PyMultiPuckerPlan(ALL, mode="histogram", range_max=math.nan).run(s.PyTrajectory.from_numpy(COORDS), SYS)
    with pytest.raises(ValueError, match="^range_max must be finite, got inf$"):
        s.PyMultiPuckerPlan(ALL, mode="histogram", range_max=math.inf)
    with pytest.raises(RuntimeError, match="^parse error: lipid_leaflets length_scale must be > 0$"):
        s.PyLipidLeafletPlan(L, length_scale=math.nan).run(s.PyTrajectory.from_numpy(COORDS, box=BOX), SYS)
    with pytest.raises(RuntimeError, match="^mismatch: volmap requires positive voxel volume$"):
        s.PyVolmapPlan(ALL, L, (1.0, 1.0, -1.0), (10.0, 10.0, 10.0)).run(
            s.PyTrajectory.from_numpy(COORDS, box=BOX), SYS)
    with pytest.raises(ValueError, match="^box_unit must be finite and > 0, got -1$"):
        s.PyCountInVoxelPlan(ALL, L, (1.0, 1.0, -1.0), (10.0, 10.0, 10.0))

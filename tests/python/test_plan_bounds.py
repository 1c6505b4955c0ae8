"""Every plan class given atoms of a bigger system refuses the run before a
frame is read: the trajectory's only frame is cut short, so a plan that read
before it checked would fail on the file instead."""
import inspect
import os
import pickle

import numpy as np
import pytest

import sylo_py as s

BIG, SMALL, OOB = 40, 24, 30
REFUSAL = f"mismatch: selection index {OOB} out of bounds for trajectory with {SMALL} atoms"

big = s.PySystem.from_arrays({"name": ["C"] * BIG})
small = s.PySystem.from_arrays({"name": ["C"] * SMALL, "charge": [0.0] * SMALL})
sel = big.select_indices([1, 2, 3, OOB])
one = big.select_indices
IDX = [1, 2, OOB]
TRIPLE = (1.0, 1.0, 1.0)


def plan_maker(sel, one, far, n_atoms, n_lipids, **own):
    """A function making any plan class by name from its required arguments:
    `sel`, and atoms 1, 2, 3 and `far` of a system of `n_atoms` (`sel` holding
    `n_lipids` residues); `own` makes the named classes its own way."""
    group = (one([1]), one([2]), one([3]), one([far]))
    idx = [1, 2, far]
    k = len(sel.indices)
    # Required arguments by parameter name; a selection where none is named.
    by_name = {
        "groups": [group], "point": (0.0, 0.0, 0.0), "cutoff": 3.0, "n_solvents": 1, "mode": "dist",
        "n_components": 2, "delta": (1.0, 0.0, 0.0), "rotation": (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0),
        "translation": (0.0, 0.0, 0.0), "scale": 1.0, "repeats": (1, 1, 1), "angle": 10.0,
        "bins": 4, "r_max": 5.0, "q_bins": 4, "q_max": 2.0, "box_unit": TRIPLE,
        "region_size": (2.0, 2.0, 2.0), "rclust_cat": 3.0, "rclust_ani": 3.0, "n_axes": 1,
        "dist_cutoff": 3.0, "spacing": 1.0, "charges": [0.0] * n_atoms,
        "leaflets": np.zeros((n_lipids, 1), np.int8), "orientation_valid": [True] * 3,
    }
    # Classes whose arguments the names do not give.
    by_class = {
        "PyProjectionPlan": lambda: s.PyProjectionPlan(sel, [0.0] * 6 * k, 2, 3 * k),
        "PyMultiDistancePlan": lambda: s.PyMultiDistancePlan([[1]], [[far]]),
        "PyMultiAnglePlan": lambda: s.PyMultiAnglePlan([[1]], [[2]], [[far]]),
        "PyPairListDistancePlan": lambda: s.PyPairListDistancePlan(np.array([[1, far]], np.int64)),
        "PyMultiVectorPlan": lambda: s.PyMultiVectorPlan([([1], [far], True, "none", False)]),
        "PySetDihedralPlan": lambda: s.PySetDihedralPlan(*group, sel, 10.0),
        "PySetDihedralTrajectoryPlan": lambda: s.PySetDihedralTrajectoryPlan(*group, sel, 10.0),
        "PyRotAcfPlan": lambda: s.PyRotAcfPlan(sel, orientation=[1, 2]),
        "PyPairDistDynamicPlan": lambda: s.PyPairDistDynamicPlan(sel, sel, 0.5),
        "PyNmrIredPlan": lambda: s.PyNmrIredPlan([(1, far)]),
        "PyGistGridPlan": lambda: s.PyGistGridPlan(idx, idx, idx, [True] * 3, one([1]), 1.0),
        "PyGistDirectPlan": lambda: s.PyGistDirectPlan(idx, idx, idx, [True] * 3, [0, 1, 2, 3], idx, [1],
                                                       [0.0] * n_atoms, [0.0] * n_atoms, [0.0] * n_atoms, [],
                                                       1.0, 5.0, False),
    }
    by_class.update(own)

    def construct(name):
        if name in by_class:
            return by_class[name]()
        params = inspect.signature(getattr(s, name)).parameters.values()
        return getattr(s, name)(*[by_name.get(p.name, idx if p.name.endswith("_indices") else sel)
                                  for p in params if p.default is inspect.Parameter.empty])
    return construct


# Classes that hold no atom of their own (whole-frame edits, leaflet labels).
NO_ATOMS = {"PyTranslatePlan", "PyTransformPlan", "PyTransformTrajectoryPlan", "PyRotatePlan",
            "PyScalePlan", "PyVolumePlan", "PyLipidFlipFlopPlan"}
# Raw atom-index arguments whose plans name them in their own words.
OWN_WORDS = {"PyNematicOrderPlan": "mismatch: nematic_order atom index out of bounds",
             "PyNmrIredPlan": "parse error: nmr pair index out of bounds for frame chunk",
             "PyWaterOrderPlan": "mismatch: h2order water atom index out of bounds",
             "PyGistGridPlan": "mismatch: gist oxygen index out of bounds",
             "PyGistDirectPlan": "mismatch: gist oxygen index out of bounds",
             "PyMultiDistancePlan": "mismatch: multi_distance atom index out of range",
             "PyPairListDistancePlan": "mismatch: pair_list_distance atom index out of range"}

PLANS = sorted(n for n in s.__all__ if isinstance(getattr(s, n), type) and hasattr(getattr(s, n), "split"))


construct = plan_maker(sel, one, OOB, BIG, 4)


@pytest.fixture(scope="module")
def cut_dcd(tmp_path_factory):
    """A DCD of SMALL atoms whose one frame ends early."""
    path = str(tmp_path_factory.mktemp("bounds") / "cut.dcd")
    w = s.PyTrajectoryWriter.open(path, "dcd", SMALL)
    w.write_frame(np.zeros((SMALL, 3), np.float32), box_lengths=np.array([10.0] * 3, np.float32))
    w.flush()
    del w
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 8)
    return path


def test_every_plan_class_refuses_atoms_the_system_lacks(cut_dcd):
    assert len(PLANS) >= 161
    wrong = {}
    for name in PLANS:
        plan = construct(name)
        runs = [plan.run] + ([plan.run_partial] if hasattr(plan, "run_partial") else [])
        for run in runs:
            try:
                run(s.open_trajectory_auto(cut_dcd, small), small)
                got = "ran"
            except Exception as exc:  # noqa: BLE001 - the text is what is compared
                got = str(exc)
            want = "dcd error" if name in NO_ATOMS else OWN_WORDS.get(name, REFUSAL)
            if want not in got:
                wrong[f"{name}.{run.__name__}"] = got
    assert wrong == {}, "\n".join(f"{k}: {v}" for k, v in wrong.items())


def test_raw_atom_indices_beyond_the_system(cut_dcd):
    """Plans given index lists beside selections that fit check the lists too."""
    fits = one([1])
    q = [0.0] * SMALL
    cases = [(lambda: s.PySolventOrientationPlan(fits, IDX, IDX, IDX), "mismatch: sorient atom index out of bounds"),
             (lambda: s.PySolventPolarizationPlan(fits, IDX, IDX, IDX, q), "mismatch: spol atom index out of bounds"),
             (lambda: s.PyWaterOrderPlan(IDX, [1, 2, 3], [1, 2, 3], q), "mismatch: h2order water atom index out of bounds"),
             (lambda: s.PyGistGridPlan([1], [2], [OOB], [True], fits, 1.0), REFUSAL),
             (lambda: s.PyGistDirectPlan([1], [2], [3], [True], [0, 3], [1, 2, 3], [OOB], [0.0] * BIG, [0.0] * BIG,
                                         [0.0] * BIG, [], 1.0, 5.0, False), REFUSAL)]
    for make, want in cases:
        with pytest.raises(RuntimeError, match=f"^{want}$"):
            make().run(s.open_trajectory_auto(cut_dcd, small), small)


def test_selection_pickle_with_atoms_beyond_the_system(cut_dcd):
    restore, (what, text, _) = small.select_indices([0, 1, 2]).__reduce__()
    crafted = pickle.loads(pickle.dumps(restore(what, text, np.array([0, 1, 10**6], np.uint32).tobytes())))
    assert list(crafted.indices)[-1] == 10**6
    for plan in (s.PyPuckerPlan(crafted), s.PyRgPlan(crafted), s.PyDsspPlan(crafted)):
        with pytest.raises(RuntimeError, match=f"^mismatch: selection index {10**6} out of bounds"):
            plan.run(s.open_trajectory_auto(cut_dcd, small), small)
    # The refusal leaves the plan as usable as a fresh one.
    fine = s.PyPuckerPlan(small.select_indices([0, 1, 2, 3, 4, 5]))
    xyz = np.random.default_rng(0).normal(size=(2, SMALL, 3)).astype(np.float32)
    assert fine.run(s.PyTrajectory.from_numpy(xyz), small).shape == (2,)


def test_a_plan_refuses_a_system_its_selections_were_not_made_on(fixtures):
    peer = fixtures / "peer"
    big, small = (s.PySystem.from_file(str(peer / f)) for f in ("adk_oplsaa.gro", "cobrotoxin.pdb"))
    again = s.PySystem.from_file(str(peer / "cobrotoxin.pdb"))
    xtc = lambda: s.PyTrajectory.open_xtc(str(peer / "cobrotoxin.xtc"), small)
    other_count = (rf"^PyRgPlan: the selection 'resid 100-200' was made on a system of 47681 atoms from "
                   rf"'{peer / 'adk_oplsaa.gro'}', not on the run's system of 19385 atoms from "
                   rf"'{peer / 'cobrotoxin.pdb'}': a plan runs on the system its selections were made on$")
    plan = s.PyRgPlan(big.select("resid 100-200"))
    for made in (plan, pickle.loads(pickle.dumps(plan))):
        with pytest.raises(ValueError, match=other_count):
            made.run(xtc(), small)
    # The same file read twice, a copy through its table and a pickle are the same system.
    ca = small.select("name CA")
    want = s.PyRgPlan(ca).run(xtc(), small)
    copy = s.PySystem.from_arrays(small.atom_table())
    for system, sel in ((again, ca), (copy, ca), (pickle.loads(pickle.dumps(small)), pickle.loads(pickle.dumps(ca)))):
        assert np.array_equal(s.PyRgPlan(sel).run(xtc(), system), want)
    table = small.atom_table()
    table["name"] = list(table["name"])
    table["name"][5] = "ZZ"
    renamed = s.PySystem.from_arrays(table)
    with pytest.raises(ValueError, match=r"^PyRgPlan: the selection 'name CA' was made on a system of 19385 atoms "
                                         r"from '.*cobrotoxin.pdb', whose atom 5 is 'HA', not on the run's system "
                                         r"of 19385 atoms, whose atom 5 is 'ZZ': "):
        s.PyRgPlan(ca).run(xtc(), renamed)
    # groups(system) and the partials' finish take the system the same way.
    msd = s.PyMsdPlan(big.select("resid 100-200"), group_by="resid")
    with pytest.raises(ValueError, match=r"^PyMsdPlan: the selection 'resid 100-200' was made on a system of 47681"):
        msd.groups(small)
    assert len(msd.groups(big)) == 101


@pytest.mark.parametrize("made_on,run_on,runs", [
    (["CLA1234", "OW", ""], ["CLA1", "OW", "NA"], True),   # a narrower format's cut, a name one file lacks
    (["CLA1234", "OW", "NA"], ["CLA12", "OW", "NA"], True),
    (["CLA1234", "OW", "NA"], ["CLB1", "OW", "NA"], False),
    (["C", "OW", "NA"], ["CA", "OW", "NA"], False),         # a short name is a whole name, not a cut
])
def test_names_compare_as_the_narrower_format_holds_them(made_on, run_on, runs):
    a, b = (s.PySystem.from_arrays({"name": n, "resname": ["X"] * 3, "resid": [1, 2, 3]}) for n in (made_on, run_on))
    plan = s.PyRgPlan(a.select("resid 1-3"))
    xyz = np.random.default_rng(0).normal(size=(2, 3, 3)).astype(np.float32)
    if runs:
        assert np.array_equal(plan.run(s.PyTrajectory.from_numpy(xyz), b), plan.run(s.PyTrajectory.from_numpy(xyz), a))
    else:
        with pytest.raises(ValueError, match=r"whose atom 0 is '.*', not on the run's system of 3 atoms, whose atom 0"):
            plan.run(s.PyTrajectory.from_numpy(xyz), b)

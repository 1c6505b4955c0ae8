"""A mass-weighted plan whose atoms partly weigh 0 warns once per run,
naming how many and which; massless water sites are no surprise and pass
without a word, and the result stays the weighted one."""

import warnings

import numpy as np
import pytest

import sylo_py as s

NAMES = ["C1", "X2", "C3", "Q4", "OW", "HW1", "MW", "O", "EPW", "LP1", "MW"]
RESNAMES = ["LIG"] * 4 + ["SOL"] * 3 + ["TIP4"] * 3 + ["LIG"]
ELEMENTS = ["C", "X", "C", "", "O", "H", "", "O", "", "", ""]
XYZ = np.random.default_rng(7).uniform(0, 9, (3, len(NAMES), 3)).astype(np.float32)


def system():
    return s.PySystem.from_arrays({"name": NAMES, "resname": RESNAMES, "element": ELEMENTS,
                                   "resid": [1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4]})


def notices(run):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = run()
    return out, [str(w.message) for w in seen if w.category is UserWarning]


def traj():
    return s.PyTrajectory.from_numpy(XYZ)


def test_weighted_plans_name_their_massless_atoms_once():
    sysm = system()
    mass = np.array(sysm.atom_table()["mass"])
    assert [i for i in range(len(NAMES)) if mass[i] == 0] == [1, 3, 6, 8, 9, 10]
    lig, water = sysm.select("resname LIG"), sysm.select("resname SOL TIP4")
    rg, seen = notices(lambda: s.PyRgPlan(lig, mass_weighted=True).run(traj(), sysm))
    assert seen == ["rg: 3 of the 5 selected atoms weigh 0 (named X2, Q4, MW), so its "
                    "mass-weighted result leaves them out; give them masses or pass "
                    "mass_weighted=False"]
    # The weighted number over the atoms that weigh.
    sel = [0, 1, 2, 3, 10]
    r = XYZ[:, sel].astype(np.float64)
    c = np.einsum("a,fak->fk", mass[sel], r) / mass[sel].sum()
    want = np.sqrt(np.einsum("a,fa->f", mass[sel], ((r - c[:, None]) ** 2).sum(-1)) / mass[sel].sum())
    np.testing.assert_allclose(rg, want, rtol=1e-5)
    # Two selections, one warning; a single massless atom in the singular.
    _, seen = notices(lambda: s.PyDistancePlan(sysm.select("name C1 X2"), water).run(traj(), sysm))
    assert seen == ["distance: 1 of the 8 selected atoms weighs 0 (named X2), so its mass-weighted "
                    "result leaves it out; give it a mass or pass mass_weighted=False"]
    # Grouped centres: the atom route is the way out.
    _, seen = notices(lambda: s.PyMsdPlan(sysm.select("resid 1 2")).run(traj(), sysm))
    assert len(seen) == 1
    assert seen[0].startswith("msd: 2 of the 7 selected atoms weigh 0 (named X2, Q4)")
    assert seen[0].endswith("or pass group_by='atom'")


@pytest.mark.parametrize("run", [
    lambda sysm, w: s.PyRgPlan(w, mass_weighted=True),          # massless water sites only
    lambda sysm, w: s.PyRgPlan(sysm.select("all"), mass_weighted=False),
    lambda sysm, w: s.PyMsdPlan(sysm.select("all"), group_by="atom"),
    lambda sysm, w: s.PyCenterOfMassPlan(w),
], ids=["water-sites", "unweighted", "atom-groups", "centre-of-water"])
def test_no_notice_where_nothing_is_left_out(run):
    sysm = system()
    water = sysm.select("resname SOL TIP4")
    _, seen = notices(lambda: run(sysm, water).run(traj(), sysm))
    assert seen == []


def test_a_plan_over_nothing_that_weighs_is_refused_not_warned():
    sysm = system()
    with pytest.raises(RuntimeError, match="weighs 0"):
        notices(lambda: s.PyRgPlan(sysm.select("name X2 Q4"), mass_weighted=True).run(traj(), sysm))


def test_names_in_the_element_column_of_an_xyz_file(tmp_path):
    # VMD writes atom names where XYZ keeps elements: C1 and CT2 weigh nothing.
    path = tmp_path / "vmd.xyz"
    path.write_text("4\nvmd\nC1 0 0 0\nN 1 0 0\nCT2 0 1 0\nO 0 0 1\n")
    with pytest.warns(UserWarning, match=r"vmd\.xyz carries no masses, and these atoms read as no element, so they "
                                         r"weigh 0 .*: C1 of MOL, CT2 of MOL;"):
        sysm = s.PySystem.from_file(str(path))
    plan = s.PyRgPlan(sysm.select("all"), mass_weighted=True)
    rg, seen = notices(lambda: plan.run(s.open_trajectory_auto(str(path), sysm), sysm))
    assert seen == ["rg: 2 of the 4 selected atoms weigh 0 (named C1, CT2), so its mass-weighted "
                    "result leaves them out; give them masses or pass mass_weighted=False"]
    # N at x=1 and O at z=1, weighted by 14.007 and 15.999.
    w = np.array([14.007, 15.999])
    r = np.array([[1.0, 0, 0], [0, 0, 1.0]])
    c = w @ r / w.sum()
    np.testing.assert_allclose(rg, [np.sqrt(w @ ((r - c) ** 2).sum(1) / w.sum())], rtol=1e-5)


@pytest.mark.parametrize("sites", [("M1", "M2"), ("LP1", "LP2"), ("EP1", "EP2")])
def test_tip5p_lone_pairs_pass_under_every_name(sites):
    # TIP5P's lone pairs as OpenMM, CHARMM and AMBER name them weigh 0 by
    # the model: no notice, whichever names the file gives.
    sysm = s.PySystem.from_arrays({"name": ["O", "H1", "H2", *sites], "resname": ["HOH"] * 5,
                                   "element": ["O", "H", "H", "", ""], "resid": [1] * 5})
    xyz = np.random.default_rng(3).uniform(0, 3, (2, 5, 3)).astype(np.float32)
    _, seen = notices(lambda: s.PyRgPlan(sysm.select("all"), mass_weighted=True).run(
        s.PyTrajectory.from_numpy(xyz), sysm))
    assert seen == []

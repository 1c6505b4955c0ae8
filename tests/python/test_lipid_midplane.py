"""The membrane plans find the midplane inside the bilayer whatever the box
height (down to a water layer of a few Å), wherever the bilayer stands in
the box, wrapped atom by atom or not at all, from the heads alone or from
every atom, and from the heads whatever order the file lists a lipid's
beads in: the leaflets and thickness are those of the bilayer unwrapped."""

import warnings

import numpy as np
import pytest

import sylo_py as s

# A toy DPPC-like lipid, head group first: its beads' heights above the
# midplane in the upper leaflet (mirrored below). PO4 to PO4: 38 Å.
BEADS = ("NC3", "PO4", "GL1", "C1A", "C2A", "C3A", "C4A")
HEIGHTS = np.array([21.5, 19.0, 15.5, 12.0, 8.5, 5.0, 1.5])
HEAD_TO_HEAD = 38.0
SIDE, L = 8, 64.0


def toy_bilayer(frames=2, seed=3, order=slice(None)):
    """Unwrapped positions about a midplane at z = 0, upper leaflet first;
    `order` lists each lipid's beads (reversed: tails first)."""
    rng = np.random.default_rng(seed)
    sites = []
    for leaflet, sign in enumerate((1.0, -1.0)):
        for i in range(SIDE):
            for j in range(SIDE):
                sites.append(((i + 0.5 + 0.25 * leaflet) * L / SIDE, (j + 0.5 + 0.25 * leaflet) * L / SIDE, sign))
    out = []
    for _ in range(frames):
        pos = []
        for x, y, sign in sites:
            for h in HEIGHTS[order]:
                pos.append((x + rng.normal(0, 0.5), y + rng.normal(0, 0.5), sign * h + rng.normal(0, 0.4)))
        out.append(pos)
    return np.array(out)


def system(n_lipids, order=slice(None)):
    n = len(BEADS)
    return s.PySystem.from_arrays({"name": list(BEADS[order]) * n_lipids, "resname": ["DPPC"] * (n * n_lipids),
                                   "resid": [k + 1 for k in range(n_lipids) for _ in range(n)]})


def thickness(xyz, sel_mask, upper):
    """Upper minus lower leaflet mean height of the selected atoms (one cell)."""
    z = xyz[..., 2].reshape(len(xyz), len(upper), -1)
    m = sel_mask.reshape(len(upper), -1)
    up = np.array([f[upper][m[upper]].mean() for f in z])
    low = np.array([f[~upper][m[~upper]].mean() for f in z])
    return up - low


HEAD_FIRST, TAILS_FIRST = slice(None), slice(None, None, -1)


@pytest.mark.parametrize("selection, order", [("name PO4", HEAD_FIRST), ("all", HEAD_FIRST),
                                              ("name PO4", TAILS_FIRST), ("name PO4 GL1", TAILS_FIRST)],
                         ids=["heads", "all", "heads, tails first", "head group, tails first"])
def test_midplane_inside_the_bilayer_for_any_height_and_placement(selection, order):
    path = toy_bilayer(order=order)
    n_lipids = 2 * SIDE * SIDE
    sysm = system(n_lipids, order)
    sel = sysm.select(selection)
    mask = np.zeros(sysm.n_atoms(), bool)
    mask[np.asarray(sel.indices)] = True
    upper = np.arange(n_lipids) < n_lipids // 2
    want_labels = np.where(upper, 1, -1)
    want_thickness = thickness(path, mask, upper)
    for ratio in (1.2, 1.5, 2.0, 3.0, 4.0):
        lz = ratio * HEAD_TO_HEAD
        box = np.array([L, L, lz])
        for shift in (0.5, 1.0, 0.87, -2.13):  # centred, by Lz / 2, by 0.37 Lz, and three boxes down
            for wrapped in (False, True):
                xyz = path + np.array([0.0, 0.0, shift * lz])
                if wrapped:
                    xyz = xyz - box * np.floor(xyz / box)
                case = (selection, ratio, shift, wrapped)

                def traj():
                    return s.PyTrajectory.from_numpy(xyz.astype(np.float32), box=box)

                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    labels = s.PyLipidLeafletPlan(sel).run(traj(), sysm)["values"]
                    np.testing.assert_array_equal(labels, np.repeat(want_labels[:, None], len(xyz), 1),
                                                  err_msg=str(case))
                    got = s.PyLipidMembraneThicknessPlan(sel, labels.astype(np.int8)).run(traj(), sysm)["values"][0]
                np.testing.assert_allclose(got, want_thickness, atol=0.05, err_msg=str(case))


def test_tails_first_with_every_atom_selected_warns():
    """Every atom selected, each residue's first atom stands for its head:
    listed tails first, the midplane lands in the water and each plan that
    takes it warns, naming the atom taken."""
    n_lipids = 2 * SIDE * SIDE
    sysm = system(n_lipids, TAILS_FIRST)
    sel = sysm.select("all")
    labels = np.ones((n_lipids, 1), np.int8)
    for ratio, shift in ((1.5, 0.5), (2.0, 0.87), (4.0, 1.0)):
        lz = ratio * HEAD_TO_HEAD
        xyz = toy_bilayer(order=TAILS_FIRST) + np.array([0.0, 0.0, shift * lz])
        for plan in (s.PyLipidLeafletPlan(sel), s.PyLipidMembraneThicknessPlan(sel, labels),
                     s.PyLipidZPositionPlan(sel, sel)):
            with pytest.warns(UserWarning, match=r"first atom \(C4A\) taken as its head: the residues' first "
                                                 r"atoms may not be heads") as got:
                plan.run(s.PyTrajectory.from_numpy(xyz.astype(np.float32), box=np.array([L, L, lz])), sysm)
            assert len([w for w in got if "first atom" in str(w.message)]) == 1

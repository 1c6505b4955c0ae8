import inspect
import json
import pathlib

import numpy as np
import pytest

import sylo_py as s

REFS = json.loads((pathlib.Path(__file__).parent / "peer" / "profile_refs.json").read_text())
AMU_PER_NM3_IN_KG_PER_M3 = 1.66053906660
AMU_PER_A3_IN_G_PER_CM3 = 1.66053906660


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    charges = [-0.8476 if i % 3 == 0 else 0.4238 for i in range(1044)]  # SPC/E
    return sysm, charges, lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)


def rel_err(ours, ref):
    ref = np.asarray(ref, np.float64)
    return np.max(np.abs(np.asarray(ours, np.float64) - ref)) / np.max(np.abs(ref))


@pytest.mark.parametrize("kind, factor", [("number", 1.0), ("mass", AMU_PER_NM3_IN_KG_PER_M3), ("charge", 1.0)])
def test_linear_density_matches_gmx_density(water, kind, factor):
    sysm, charges, open_traj = water
    ref = REFS[f"density_{kind}"]
    # 20 slices over the first frame's 2.2 nm box; per-frame boxes as gmx.
    out = s.PyLinearDensityPlan(sysm.select("all"), bin=0.11, weight=kind, norm="density", charges=charges,
                                length_scale=0.1).run(open_traj(), sysm)
    assert out.dtype == np.float32 and out.shape == (REFS["slices"], 3)
    assert rel_err(out[:, 1] * factor, ref["value"]) < 1e-4
    assert rel_err(out[:, 0], ref["coordinate"]) < 1e-4


def test_linear_density_matches_mdanalysis(water):
    sysm, charges, open_traj = water
    ref = REFS["mda_lineardensity_z"]
    ow = sysm.select("name OW")
    plan = s.PyLinearDensityPlan(ow, bin=ref["box_z"] / ref["n_bins"], weight="MASS", norm="volume")
    out = plan.run(open_traj(), sysm, frame_indices=[20])
    assert rel_err(out[:, 1] * AMU_PER_A3_IN_G_PER_CM3, ref["mass_density"]) < 1e-3
    out = s.PyLinearDensityPlan(ow, bin=ref["box_z"] / ref["n_bins"], weight="charge", norm="density",
                                charges=charges).run(open_traj(), sysm, frame_indices=[20])
    assert rel_err(out[:, 1] * AMU_PER_A3_IN_G_PER_CM3, ref["charge_density"]) < 1e-3


def test_density_map_matches_gmx_densmap(water):
    sysm, _, open_traj = water
    d = s.PyDensityMapPlan(sysm.select("all"), bin=REFS["densmap_bin"], length_scale=0.1).run(open_traj(), sysm)
    assert list(d) == ["axis1", "axis2", "matrix", "plane_axes", "average_axis", "unit", "n_frames", "bounds",
                       "bin_width", "used_box", "length_scale"]
    assert d["matrix"].shape == np.asarray(REFS["densmap"]).shape
    assert rel_err(d["matrix"], REFS["densmap"]) < 1e-4
    assert d["plane_axes"] == ["x", "y"] and d["average_axis"] == "z" and d["unit"] == "nm-3"
    assert d["n_frames"] == 21 and d["used_box"] is True and d["bounds"].shape == (2, 2)


def test_potential_matches_gmx_potential(water):
    sysm, charges, open_traj = water
    p = s.PyPotentialPlan(sysm.select("all"), charges, n_slices=REFS["slices"], length_scale=0.1).run(
        open_traj(), sysm, frame_indices=[20])
    ref = REFS["potential"]
    assert rel_err(p["charge_density"], ref["chg"]) < 1e-3
    assert rel_err(p["field"], ref["fld"]) < 1e-3
    assert rel_err(p["potential"], ref["pot"]) < 1e-3
    assert list(p) == ["coordinate", "charge_density", "field", "potential", "axis", "bounds", "slice_width",
                       "n_frames", "used_box", "centered", "symmetrized", "corrected", "length_scale",
                       "discard_start", "discard_end"]


def test_profile_classes_options_and_engine_errors(water):
    sysm, charges, open_traj = water
    sel = sysm.select("name OW")
    assert str(inspect.signature(s.PyLinearDensityPlan)).startswith("(selection, axis='z', bin=1.0, range=None")
    assert "length_scale" in s.PyDensityMapPlan.__doc__
    d = s.PyDensityMapPlan(sel, average=" Y ", unit="Column_Density").run(open_traj(), sysm, frame_indices=[0])
    assert d["plane_axes"] == ["x", "z"] and d["average_axis"] == "y" and d["unit"] == "nm-2"
    empty = s.PyLinearDensityPlan(sel).run(open_traj(), sysm, frame_indices=[])
    assert empty.shape == (0, 3) and empty.dtype == np.float32
    p = s.PyPotentialPlan(sel, charges, symmetrize=True).run(open_traj(), sysm, frame_indices=[0])
    assert p["centered"] is True and p["bounds"][0] == -p["bounds"][1]
    runs = [
        (lambda: s.PyLinearDensityPlan(sel, weight="charge"),
         "mismatch: lineardensity charge weighting requires one charge per atom"),
        (lambda: s.PyPotentialPlan(sel, charges[:-1]), "mismatch: potential charges length must match system atom count"),
        (lambda: s.PyPotentialPlan(sel, charges, n_slices=10, discard_start=5, discard_end=5),
         "parse error: potential discard_start + discard_end must be smaller than n_slices"),
        (lambda: s.PyDensityMapPlan(sel, n1=0), "parse error: densmap n1 must be > 0"),
    ]
    for make, message in runs:
        with pytest.raises(RuntimeError) as info:
            make().run(open_traj(), sysm, frame_indices=[0])
        assert str(info.value) == message


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda sel: s.PyDensityMapPlan(sel, average="w", unit="bad"), ValueError, "axis must be one of x, y, or z"),
        (lambda sel: s.PyDensityMapPlan(sel, unit="nm3"), ValueError, "densmap unit must be one of nm-3, nm-2, count"),
        (lambda sel: s.PyLinearDensityPlan(sel, weight="x", norm=""), ValueError,
         "lineardensity weight must be one of number, mass, charge"),
        (lambda sel: s.PyLinearDensityPlan(sel, norm=""), ValueError, "lineardensity norm must be one of count, density"),
        (lambda sel: s.PyLinearDensityPlan(sel, range=[0.0, 1.0]), TypeError,
         "argument 'range': 'list' object cannot be converted to 'tuple'"),
        (lambda sel: s.PyLinearDensityPlan(sel, range=(0.0, 1.0, 2.0)), ValueError,
         "expected tuple of length 2, but got tuple of length 3"),
        (lambda sel: s.PyLinearDensityPlan(sel, charges="abc"), TypeError,
         "argument 'charges': a str cannot be extracted as a list"),
        (lambda sel: s.PyPotentialPlan(sel, [0.0, 0.0], symmetrize=1), TypeError,
         "argument 'symmetrize': 'int' object cannot be converted to 'bool'"),
    ],
)
def test_profile_option_errors(make, exc, message):
    sel = s.PySystem.from_arrays({"name": ["A", "B"]}).select_indices([0, 1])
    with pytest.raises(exc) as info:
        make(sel)
    assert str(info.value) == message


def test_water_order_matches_gmx_h2order(water):
    sysm, charges, open_traj = water
    ox = list(range(0, 1044, 3))
    w = s.PyWaterOrderPlan(ox, [i + 1 for i in ox], [i + 2 for i in ox], charges, n_slices=REFS["slices"],
                           length_scale=0.1).run(open_traj(), sysm)
    ref = REFS["h2order"]
    assert rel_err(w["order"], ref["order"]) < 1e-4
    assert np.max(np.abs(w["dipole"] - np.asarray(ref["dipole"]))) < 1e-3  # gmx prints 3 decimals
    assert w["dipole"].shape == (REFS["slices"], 3) and w["dipole_unit"] == "debye"
    assert int(w["counts"].sum()) == 348 * 21
    # Ångström lengths: dipoles stay in Debye.
    wa = s.PyWaterOrderPlan(ox, [i + 1 for i in ox], [i + 2 for i in ox], charges, n_slices=REFS["slices"]).run(
        open_traj(), sysm)
    assert np.allclose(wa["dipole"], w["dipole"], atol=1e-5)
    with pytest.raises(OverflowError):
        s.PyWaterOrderPlan([2 ** 32], [1], [2], charges)
    with pytest.raises(RuntimeError) as info:
        s.PyWaterOrderPlan(ox, ox, ox[:-1], charges).run(open_traj(), sysm)
    assert str(info.value) == "mismatch: h2order oxygen/hydrogen index vectors must have identical length"


def test_solvent_orientation_matches_gmx_sorient(water):
    sysm, _, open_traj = water
    a1 = [i for i in range(0, 1044, 3) if i != 288]
    d = s.PySolventOrientationPlan(sysm.select_indices([288, 289, 290]), a1, [i + 1 for i in a1], [i + 2 for i in a1],
                                   use_com=True, length_scale=0.1).run(open_traj(), sysm)
    ref = REFS["sorient"]
    assert len(d["r"]) == len(ref["mean_cos_theta1"]) == 55  # 0.495 x 2.2 nm in bins of 0.02
    # The last bin differs by design: gmx stops at 0.495 box lengths, ours at
    # the whole bins that cover it (1.10 nm here).
    for key in ("mean_cos_theta1", "mean_p2_theta2", "count_density"):
        assert rel_err(d[key][:-1], ref[key][:-1]) < 1e-3, key
    # gmx writes the cumulative sums from r = 0: its row k + 1 is our upper edge k.
    assert np.allclose(d["cumulative_r"], ref["cumulative_r"][1:], atol=1e-6)
    for key in ("cumulative_cos_theta1", "cumulative_p2_theta2"):
        assert rel_err(d[key][:-1], ref[key][1:-1]) < 1e-3, key
    assert len(d) == 26 and d["n_reference_positions"] == 1


def test_solvent_orientation_bins_and_errors(water):
    sysm, _, open_traj = water
    sol = sysm.select_indices([0, 1, 2])
    d = s.PySolventOrientationPlan(sol, [3], [4], [5]).run(open_traj(), sysm, frame_indices=[0])
    # Default widths in Ångström on a 22 Å box: extent 0.495 x 22 = 10.89, 545 radial bins.
    assert (len(d["cos_theta1"]), len(d["abs_cos_theta2"]), len(d["r"])) == (100, 50, 545)
    assert d["n_reference_positions"] == 3
    with pytest.raises(RuntimeError, match="^mismatch: sorient solvent triplet index vectors must have identical"):
        s.PySolventOrientationPlan(sol, [3], [4], []).run(open_traj(), sysm)
    with pytest.raises(RuntimeError, match="^parse error: sorient r_max must be finite and > r_min$"):
        s.PySolventOrientationPlan(sol, [3], [4], [5], r_min=1.0, r_max=1.0).run(open_traj(), sysm)


def test_solvent_polarization_dipoles_and_bins(water):
    sysm, charges, open_traj = water
    ox = [i for i in range(0, 1044, 3) if i != 288]
    h1, h2 = [i + 1 for i in ox], [i + 2 for i in ox]
    solute = sysm.select_indices([288, 289, 290])
    nm = s.PySolventPolarizationPlan(solute, ox, h1, h2, charges, use_com=True, length_scale=0.1).run(
        open_traj(), sysm, frame_indices=[0])
    chunk = open_traj().read_chunk(max_frames=1)
    x, box = chunk["coords"][0][:, :3].astype(np.float64) * 0.1, chunk["box"][0].astype(np.float64) * 0.1
    image = lambda d: d - box * np.round(d / box)
    q = np.asarray(charges)
    com = (x[288:291] * np.array([15.999, 1.008, 1.008])[:, None]).sum(0) / 18.015
    dist = np.linalg.norm(image(x[ox] - com), axis=1)
    inside = [o for o, r in zip(ox, dist) if r < 0.32]
    # Neutral water: the dipole is the charge-weighted sum of the whole molecule.
    mu = [48.02689838129496 * (q[o + 1] * image(x[o + 1] - x[o]) + q[o + 2] * image(x[o + 2] - x[o])) for o in inside]
    assert nm["window_count"] == len(inside) and nm["dipole_unit"] == "debye"
    assert abs(nm["average_dipole"] - np.mean(np.linalg.norm(mu, axis=1))) < 1e-4  # SPC/E: about 2.35 D
    ang = s.PySolventPolarizationPlan(solute, ox, h1, h2, charges, use_com=True, r_max=3.2, bin=0.1).run(
        open_traj(), sysm, frame_indices=[0])
    assert abs(ang["average_dipole"] - nm["average_dipole"]) < 1e-4  # Debye at any length scale
    assert len(nm["r"]) == 109 and len(nm) == 20  # 0.495 x 2.2 nm in bins of 0.01
    with pytest.raises(ValueError, match="^atom2_indices and atom3_indices must be at least as long as atom1_indices$"):
        s.PySolventPolarizationPlan(solute, ox, h1[:-1], h2, charges)
    with pytest.raises(ValueError, match="^molecule_atoms and molecule_offsets must be provided together$"):
        s.PySolventPolarizationPlan(solute, ox, h1, h2, charges, molecule_atoms=[0, 1, 2])
    with pytest.raises(ValueError, match="^direction_atoms must contain exactly 3 local offsets$"):
        s.PySolventPolarizationPlan(solute, ox, h1, h2, charges, direction_atoms=[0, 1])
    with pytest.raises(RuntimeError, match="^mismatch: spol molecule_offsets must end at molecule_atoms length$"):
        s.PySolventPolarizationPlan(solute, ox, h1, h2, charges, molecule_atoms=[0, 1, 2],
                                    molecule_offsets=[0, 4]).run(open_traj(), sysm)


def test_hydration_order_dict(water):
    sysm, _, open_traj = water
    ow = sysm.select("name OW")
    h = s.PyHydrationOrderPlan(ow, bin=0.55, tblock=2, sgang1=0.1, sgang2=0.3, length_scale=0.1).run(
        open_traj(), sysm, frame_indices=[0, 1, 2, 3, 4])
    assert len(h) == 21 and h["dims"] == [4, 4, 4] and h["sg_grid"].shape == (4, 4, 4)
    assert h["interface_blocks"] == 2 and h["interface_lower"].shape == (2, 4, 4)
    assert h["x"].tolist() == pytest.approx([0.275, 0.825, 1.375, 1.925])
    assert int(h["counts"].sum()) == 348 * 5 and 0.0 < h["sg_mean"] < 1.0
    assert h["interface_threshold"] == pytest.approx(0.2) and h["plane_axes"] == ["x", "y"]
    plain = s.PyHydrationOrderPlan(ow, bin=0.55, length_scale=0.1).run(open_traj(), sysm, frame_indices=[0])
    assert plain["interface_threshold"] is None and plain["interface_lower"].shape == (0, 4, 4)


def wrapped_profile(chunk, sel, masses, axis, n_bins, lower=None, upper=None):
    """Per-frame NumPy histograms averaged over frames: each frame's atoms wrapped
    into [0, L) of that frame's cell along the axis, or kept as they are within
    a fixed [lower, upper]."""
    total = np.zeros(n_bins)
    for xyz, cell in zip(chunk["coords"], chunk["box_matrix"]):
        x = xyz[sel, axis].astype(np.float64)
        if lower is None:
            period = float(cell[axis, axis])
            h, _ = np.histogram(np.mod(x, period), bins=n_bins, range=(0.0, period), weights=masses)
        else:  # bin = floor((x - lower) / (upper - lower) * n), upper itself in the last bin
            keep = (x >= lower) & (x <= upper)
            b = np.minimum(np.floor((x[keep] - lower) / (upper - lower) * n_bins), n_bins - 1).astype(int)
            h = np.bincount(b, weights=None if masses is None else masses[keep], minlength=n_bins)
        total += h
    return total / len(chunk["coords"])


def dodecahedron():
    data = pathlib.Path(__file__).parent / "data"
    sysm = s.PySystem.from_file(str(data / "water_dodecahedron.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(data / "water_dodecahedron.xtc"), sysm)


@pytest.mark.parametrize("cell", ["dodecahedron", "orthorhombic"])
def test_linear_density_counts_every_atom_on_periodic_cells(request, cell):
    if cell == "dodecahedron":
        sysm, open_traj = dodecahedron()
    else:
        sysm, _, open_traj = request.getfixturevalue("water")
    sel = sysm.select("all")
    masses = np.asarray(sysm.atom_table()["mass"], np.float64)
    chunk = open_traj().read_chunk()
    n = len(chunk["coords"])
    for f in range(n):  # every frame holds the whole selection's mass
        one = s.PyLinearDensityPlan(sel, weight="mass").run(open_traj(), sysm, frame_indices=[f])
        assert abs(one[:, 2].sum() / masses.sum() - 1) < 1e-5
    out = s.PyLinearDensityPlan(sel, weight="mass").run(open_traj(), sysm)
    want = wrapped_profile(chunk, sel.indices, masses, 2, len(out))
    np.testing.assert_allclose(out[:, 2], want, rtol=1e-5, atol=1e-3)
    mean_cz = np.mean(chunk["box_matrix"][:, 2, 2])
    np.testing.assert_allclose(out[:, 0], (np.arange(len(out)) + 0.5) * mean_cz / len(out), rtol=1e-5)


def test_linear_density_on_a_triclinic_cell_keeps_a_range_and_refuses_tilted_axes():
    sysm, open_traj = dodecahedron()
    sel = sysm.select("name OW")
    chunk = open_traj().read_chunk()
    # A given range is a window: atoms outside it are not counted, wrapped or not.
    out = s.PyLinearDensityPlan(sel, bin=0.5, range=(2.0, 15.0)).run(open_traj(), sysm)
    np.testing.assert_allclose(out[:, 2], wrapped_profile(chunk, sel.indices, None, 2, 26, 2.0, 15.0), atol=1e-5)
    # c reaches along x and y as well as z: no slab stack along them.
    for axis in "xy":
        with pytest.raises(RuntimeError, match=f"^mismatch: lineardensity cannot slice this triclinic cell along "
                                               f"{axis}: more than one box vector reaches along {axis}; "):
            s.PyLinearDensityPlan(sel, axis=axis).run(open_traj(), sysm)
    assert s.PyLinearDensityPlan(sel, axis="x", range=(0.0, 30.0)).run(open_traj(), sysm).shape == (30, 3)

"""Helix, helix-orientation, bundle and nematic-order classes: the ideal
helix, gmx helixorient run live on adenylate kinase, MDTraj's nematic order
(stored by reference/make_dssp_nematic_reference.py), result dictionaries
and error texts."""
import json
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "dssp_nematic_peers.npz")


def ideal_helix(n, rigid=True):
    k = np.arange(n)
    a = np.radians(100.0 * k)
    xyz = np.stack([2.3 * np.cos(a), 2.3 * np.sin(a), 1.5 * k], 1)
    if rigid:
        c, s_ = np.cos(0.7), np.sin(0.7)
        rot = np.array([[c, -s_, 0], [s_, c, 0], [0, 0, 1]]) @ np.array(
            [[1, 0, 0], [0, np.cos(0.3), -np.sin(0.3)], [0, np.sin(0.3), np.cos(0.3)]])
        xyz = xyz @ rot.T + [5.0, -3.0, 2.0]
    return xyz.astype(np.float32)


def ca_system(n, resids=None):
    return s.PySystem.from_arrays({"name": ["CA"] * n, "resname": ["ALA"] * n,
                                   "resid": list(resids or range(1, n + 1))})


def traj_of(*frames):
    return s.PyTrajectory.from_numpy(np.array(frames, np.float32), None)


HELIX_KEYS = ["labels", "time", "fragment_start", "fragment_end", "radius", "twist", "rise", "length", "dipole",
              "rmsd", "ca_phi", "phi", "psi", "hb3", "hb4", "hb5", "ellipticity", "fragment_mask", "residue_rmsd",
              "helicity_fraction", "jca_ha", "frames", "residues", "fit", "check_each_frame", "length_scale",
              "used_box"]


def test_ideal_helix_measures():
    xyz = ideal_helix(10)
    sysm = ca_system(10)
    out = s.PyHelixPlan(sysm.select("all"), residue_start=1, residue_end=10).run(traj_of(xyz, xyz), sysm)
    assert list(out) == HELIX_KEYS
    assert out["rmsd"].max() < 1e-5 and np.nanmax(out["residue_rmsd"]) < 1e-5
    np.testing.assert_allclose(out["radius"], 2.3, rtol=1e-6)
    np.testing.assert_allclose(out["twist"], 100.0, rtol=1e-6)
    np.testing.assert_allclose(out["rise"], 1.5, rtol=1e-6)
    np.testing.assert_allclose(out["ca_phi"], 50.04, atol=0.01)
    assert out["fragment_mask"].dtype == bool and out["fragment_mask"].shape == (2, 10) and out["fragment_mask"].all()
    assert list(out["time"]) == [0, 1] and (out["fragment_start"] == 1).all() and (out["fragment_end"] == 10).all()
    assert out["helicity_fraction"].tolist() == [1.0] * 10 and np.isnan(out["jca_ha"]).all()  # no backbone N/C
    assert (out["fit"], out["check_each_frame"], out["length_scale"], out["used_box"]) == (True, False, 1.0, False)
    scaled = s.PyHelixPlan(sysm.select("all"), residue_start=1, residue_end=10, length_scale=0.1).run(
        traj_of(xyz), sysm)
    assert scaled["length_scale"] == 0.10000000149011612
    for k in ("radius", "rise", "length"):
        np.testing.assert_allclose(scaled[k], out[k][:1] * 0.1, rtol=1e-5)
    np.testing.assert_allclose(scaled["twist"], out["twist"][:1], rtol=1e-6)
    tilted = s.PyHelixPlan(sysm.select("all"), fit=False, residue_start=1, residue_end=10).run(traj_of(xyz), sysm)
    assert abs(tilted["radius"][0] - 2.3) > 0.01 and tilted["fit"] is False
    with pytest.raises(TypeError, match="^argument 'frame_indices': Can't extract `str` to `Vec`$"):
        s.PyHelixPlan(sysm.select("all")).run(traj_of(xyz), sysm, frame_indices="0,1")
    single = s.PyHelixPlan(sysm.select("all"), residue_start=4, residue_end=4).run(traj_of(xyz), sysm)
    assert single["fragment_start"][0] == 4 and np.isnan(single["radius"][0])


def test_helix_found_in_adenylate_kinase(fixtures):
    path = str(fixtures / "peer" / "adk_open.pdb")
    sysm = s.PySystem.from_file(path)
    out = s.PyHelixPlan(sysm.select("protein")).run(s.PyTrajectory.open_pdb(path, sysm), sysm)
    b, e = int(out["fragment_start"][0]), int(out["fragment_end"][0])
    # The longest helix, 161-188, is long and bent: a looser fit than the ideal helix.
    assert (b, e) == (161, 188) and 1.0 < out["rmsd"][0] < 3.0
    assert 2.1 < out["radius"][0] < 2.9 and 88 < out["twist"][0] < 105 and 1.4 < out["rise"][0] < 1.6
    assert -70 < out["phi"][0] < -55 and -50 < out["psi"][0] < -35 and out["hb4"][0] < 3.7
    assert out["ellipticity"][0] > 0 and out["dipole"][0] > 0
    mask = out["fragment_mask"][0]
    assert mask.sum() == e - b + 1 and np.array_equal(out["helicity_fraction"], mask.astype(np.float32))
    jca = out["jca_ha"]
    assert np.isnan(jca[0]) and np.isnan(jca[-1]) and 130 < np.nanmean(jca) < 150


@pytest.mark.parametrize("kwargs, message", [
    ({"residue_start": 10}, "parse error: helix residue_start and residue_end must be set together"),
    ({"residue_start": 20, "residue_end": 10}, "parse error: helix residue_end must be >= residue_start"),
    ({"length_scale": 0}, "parse error: helix length_scale must be finite and > 0"),
    ({"length_scale": float("nan")}, "parse error: helix length_scale must be finite and > 0"),
    ({"residue_start": 99, "residue_end": 100}, "mismatch: helix residue_start 99 not found"),
    ({"residue_start": 1, "residue_end": 99}, "mismatch: helix residue_end 99 not found"),
    ({"residue_start": 2, "residue_end": 8}, "mismatch: helix residue range must be a contiguous single-chain fragment"),
])
def test_helix_run_errors(kwargs, message):
    sysm = ca_system(8, [1, 2, 3, 4, 6, 7, 8, 9])  # a gap after residue 4
    plan = s.PyHelixPlan(sysm.select("all"), **kwargs)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        plan.run(traj_of(ideal_helix(8)), sysm)


def test_constructor_argument_errors():
    sysm = ca_system(4)
    sel = sysm.select("all")
    with pytest.raises(OverflowError):
        s.PyHelixPlan(sel, residue_start=2**31)
    with pytest.raises(OverflowError):
        s.PyBundlePlan(sel, sel, -1)
    with pytest.raises(TypeError, match="argument 'fit': 'NoneType' object cannot be converted to 'PyBool'"):
        s.PyHelixPlan(sel, fit=None)
    with pytest.raises(TypeError, match="argument 'n_axes'"):
        s.PyBundlePlan(sel, sel, None)
    with pytest.raises(TypeError, match="argument 'selection': 'str' object cannot be converted to 'PySelection'"):
        s.PyHelixPlan("name CA")
    with pytest.raises(TypeError, match="argument 'tail_indices': Can't extract `str` to `Vec`"):
        s.PyNematicOrderPlan("12", [3])
    with pytest.raises(TypeError, match="argument 'reference_axis': 'list' object cannot be converted to 'PyTuple'"):
        s.PyNematicOrderPlan([0], [1], reference_axis=[0, 0, 1])
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        s.PyNematicOrderPlan([0], [1], reference_axis=(0, 1))
    with pytest.raises(OverflowError):
        s.PyNematicOrderPlan([-1], [1])
    with pytest.raises(TypeError, match="argument 'pbc'"):
        s.PyNematicOrderPlan([0], [1], pbc="none")
    assert s.PyHelixOrientationPlan.__text_signature__ == \
        "(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)"


def gmx_tpr_and_index(tmp, pdb):
    """pdb2gmx (CHARMM27, hydrogens rebuilt), editconf and grompp; an index
    of the C-alpha atoms of residues 13-24."""
    run = lambda *a, stdin=None: subprocess.run(["gmx", "-quiet", *a], cwd=tmp, input=stdin, text=True,
                                                capture_output=True, check=True)
    run("pdb2gmx", "-f", str(pdb), "-o", "conf.gro", "-p", "topol.top", "-ff", "charmm27", "-water", "tip3p", "-ignh")
    run("editconf", "-f", "conf.gro", "-o", "box.gro", "-d", "1.0")
    (tmp / "run.mdp").write_text("integrator=md\nnsteps=0\ncutoff-scheme=Verlet\n")
    run("grompp", "-f", "run.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "topol.tpr", "-maxwarn", "5")
    rows = (tmp / "box.gro").read_text().splitlines()[2:-1]
    ca = [i + 1 for i, l in enumerate(rows) if l[10:15].strip() == "CA" and 13 <= int(l[0:5]) <= 24]
    (tmp / "index.ndx").write_text("[ helix ]\n" + " ".join(map(str, ca)) + "\n")
    run("helixorient", "-s", "topol.tpr", "-f", "box.gro", "-n", "index.ndx", stdin="0\n")


def xvg_rows(path):
    return np.array([[float(x) for x in l.split()] for l in open(path) if l[0] not in "#@"])[:, 1:]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="gmx not installed")
def test_helix_orientation_matches_gmx_helixorient(fixtures, tmp_path):
    gmx_tpr_and_index(tmp_path, fixtures / "peer" / "adk_open.pdb")
    gro = str(tmp_path / "box.gro")
    sysm = s.PySystem.from_file(gro)
    out = s.PyHelixOrientationPlan(sysm.select("name CA and resid 13-24"), length_scale=0.1).run(
        s.PyTrajectory.open_gro(gro, sysm), sysm)
    for key in ("radius", "rise", "twist", "bending"):
        ref = xvg_rows(tmp_path / f"{key}.xvg")
        assert out[key].shape == ref.shape == (1, 12)
        np.testing.assert_allclose(out[key], ref, rtol=1e-4, atol=1e-9, err_msg=key)
    assert out["labels"][0] == "LYS:13" and out["length_scale"] == 0.10000000149011612


HELIXORIENT_KEYS = ["labels", "time", "axis", "center", "residue_vector", "normal", "rise", "radius", "twist",
                    "bending", "tilt", "rotation", "theta1", "theta2", "theta3", "frames", "residues",
                    "use_sidechain", "incremental", "used_box", "length_scale"]


def test_helix_orientation_frames_and_boxes():
    n = 8
    xyz = ideal_helix(n)
    sysm = s.PySystem.from_arrays({"name": ["CA", "CB"] * n, "resname": ["ALA"] * (2 * n),
                                   "resid": [i // 2 + 1 for i in range(2 * n)]})
    both = np.empty((2 * n, 3), np.float32)
    both[0::2] = xyz
    both[1::2] = xyz + [0.0, 0.0, 1.0]
    turned = both @ np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], np.float32).T
    ca, cb = sysm.select("name CA"), sysm.select("name CB")
    for incremental in (False, True):
        out = s.PyHelixOrientationPlan(ca, cb, incremental).run(traj_of(both, both, turned), sysm)
        assert list(out) == HELIXORIENT_KEYS and out["axis"].shape == (3, n, 3) and out["tilt"].shape == (3, n)
        assert out["use_sidechain"] and out["incremental"] is incremental and out["frames"] == 3
        assert np.abs(out["tilt"][:2]).max() < 1e-3 and np.abs(out["rotation"][:2]).max() < 1e-3
        np.testing.assert_allclose(out["radius"][0, 2:-2], 2.3, rtol=1e-5)
        np.testing.assert_allclose(out["twist"][0, 2:-2], 100.0, rtol=1e-5)
        for key in ("radius", "twist", "rise", "tilt"):
            assert (out[key][:, [0, -1]] == 0).all()
        # A rigid turn of the whole helix leaves the residue frames' relative turn at zero tilt
        # only against themselves: the frames turned by 90 degrees about z.
        assert np.abs(out["tilt"][2, 1:-1]).min() > 1.0
    # Split across a box: the same values as the whole helix.
    box = np.array([[20.0, 20.0, 20.0]], np.float32)
    whole = s.PyHelixOrientationPlan(ca).run(s.PyTrajectory.from_numpy(both[None] + 3, box), sysm)
    split = s.PyHelixOrientationPlan(ca).run(s.PyTrajectory.from_numpy(np.mod(both[None] + 3, 20.0), box), sysm)
    assert split["used_box"] and not s.PyHelixOrientationPlan(ca).run(traj_of(both), sysm)["used_box"]
    for key in ("radius", "twist", "rise", "bending", "axis"):
        np.testing.assert_allclose(split[key], whole[key], atol=1e-4)


@pytest.mark.parametrize("ca, sc, message", [
    ("name CA and resid 1-3", None, "helixorient requires at least 4 Calpha atoms"),
    ("name CA", "name CB and resid 1-3", "helixorient sidechain selection must match Calpha selection length"),
    ("resid 1-4 and name CA CB", None, "helixorient selection must contain only Calpha atoms"),
    ("name CA and not resid 3", None, "helixorient requires Calpha atoms from consecutive residues"),
    ("name CA", "name CA", "helixorient sidechain atoms must be distinct from Calpha atoms"),
])
def test_helix_orientation_init_errors(ca, sc, message):
    n = 6
    sysm = s.PySystem.from_arrays({"name": ["CA", "CB"] * n, "resname": ["ALA"] * (2 * n),
                                   "resid": [i // 2 + 1 for i in range(2 * n)]})
    plan = s.PyHelixOrientationPlan(sysm.select(ca), sysm.select(sc) if sc else None)
    with pytest.raises(RuntimeError, match=f"^mismatch: {message}$"):
        plan.run(traj_of(np.arange(6 * n, dtype=np.float32).reshape(2 * n, 3)), sysm)
    with pytest.raises(RuntimeError, match="^parse error: helixorient length_scale must be finite and > 0$"):
        s.PyHelixOrientationPlan(sysm.select("name CA"), length_scale=-1.0).run(
            traj_of(np.zeros((2 * n, 3), np.float32)), sysm)


BUNDLE_KEYS = ["labels", "time", "reference_axis", "top", "bottom", "mid", "direction", "length", "distance",
               "z_shift", "tilt", "radial_tilt", "lateral_tilt", "kink", "kink_angle", "kink_radial", "kink_lateral",
               "frames", "axes", "has_kink", "use_z_reference", "mass_weighted", "used_box", "length_scale"]


def bundle_system():
    # Three axes of two atoms at each end and one kink atom, in ascending atom order per group.
    names = ["T"] * 6 + ["B"] * 6 + ["K"] * 3
    return s.PySystem.from_arrays({"name": names, "resname": ["X"] * 15, "resid": list(range(1, 16)),
                                   "mass": [1.0] * 15})


def bundle_frame(lean=0.0):
    xyz = []
    ends = [(10.0, 0.0), (-5.0, 8.66), (-5.0, -8.66)]
    for z in (10.0, -10.0):
        for x, y in ends:
            # Every axis leans outward by the same angle: the bundle axis stays on z.
            f = 1.0 + lean / 10.0 * (1 if z > 0 else -1)
            xyz += [[x * f, y * f - 0.5, z], [x * f, y * f + 0.5, z]]
    xyz += [[x, y, 0.0] for x, y in ends]
    return np.array(xyz, np.float32)


def test_bundle_axes_tilts_and_kinks():
    sysm = bundle_system()
    top, bottom, kink = sysm.select("name T"), sysm.select("name B"), sysm.select("name K")
    out = s.PyBundlePlan(top, bottom, 3).run(traj_of(bundle_frame(), bundle_frame(1.0)), sysm)
    assert list(out) == BUNDLE_KEYS and out["labels"] == ["axis_1", "axis_2", "axis_3"]
    assert out["kink"] is None and out["kink_lateral"] is None and out["has_kink"] is False
    assert out["top"].shape == (2, 3, 3) and out["reference_axis"].shape == (2, 3) and out["tilt"].shape == (2, 3)
    np.testing.assert_allclose(out["reference_axis"], [[0, 0, 1]] * 2, atol=1e-6)
    np.testing.assert_allclose(out["length"][0], 20.0, rtol=1e-6)
    np.testing.assert_allclose(out["tilt"][0], 0.0, atol=1e-4)
    # Leaning outward: positive radial tilt, no lateral tilt.
    lean = np.degrees(np.arctan(2.0 / 20.0))
    np.testing.assert_allclose(out["radial_tilt"][1], lean, rtol=1e-4)
    np.testing.assert_allclose(out["lateral_tilt"][1], 0.0, atol=1e-4)
    np.testing.assert_allclose(out["tilt"][1], lean, rtol=1e-4)
    same = s.PyBundlePlan(top, bottom, 3, use_z_reference=True).run(traj_of(bundle_frame(), bundle_frame(1.0)), sysm)
    for k in ("top", "tilt", "radial_tilt", "lateral_tilt", "distance"):
        np.testing.assert_allclose(same[k], out[k], atol=1e-5)
    kinked = s.PyBundlePlan(top, bottom, 3, kink, length_scale=0.1).run(traj_of(bundle_frame()), sysm)
    assert kinked["has_kink"] and kinked["kink"].shape == (1, 3, 3) and kinked["length_scale"] == 0.10000000149011612
    np.testing.assert_allclose(kinked["kink_angle"], 0.0, atol=1e-4)
    np.testing.assert_allclose(kinked["length"], 2.0, rtol=1e-6)
    one = s.PyBundlePlan(sysm.select("resid 1"), sysm.select("resid 12"), 1).run(traj_of(bundle_frame()), sysm)
    np.testing.assert_allclose(one["direction"][0, 0], [0, 0, 1], atol=1e-6)
    for k in ("tilt", "radial_tilt", "lateral_tilt", "z_shift", "distance"):
        assert abs(one[k][0, 0]) < 1e-4, k
    # A group split across the box keeps its centre.
    box = np.array([[30.0, 30.0, 30.0]], np.float32)
    frame = bundle_frame()[None] + 15.0
    whole = s.PyBundlePlan(top, bottom, 3).run(s.PyTrajectory.from_numpy(frame, box), sysm)
    split = s.PyBundlePlan(top, bottom, 3).run(s.PyTrajectory.from_numpy(np.mod(frame, 30.0), box), sysm)
    assert split["used_box"]
    np.testing.assert_allclose(split["length"], whole["length"], rtol=1e-5)


@pytest.mark.parametrize("args, kwargs, message", [
    ((0,), {}, "parse error: bundle n_axes must be > 0"),
    ((3,), {"length_scale": float("inf")}, "parse error: bundle length_scale must be finite and > 0"),
    ((4,), {}, "mismatch: bundle selection sizes must be divisible by n_axes"),
    ((3,), {"kink": "name Z"}, "mismatch: bundle kink selection size must be divisible by n_axes"),
])
def test_bundle_init_errors(args, kwargs, message):
    sysm = bundle_system()
    kink = kwargs.pop("kink", None)
    plan = s.PyBundlePlan(sysm.select("name T"), sysm.select("name B"), *args,
                          kink_selection=sysm.select(kink) if kink else None, **kwargs)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        plan.run(traj_of(bundle_frame()), sysm)
    with pytest.raises(RuntimeError, match="^mismatch: bundle top and bottom selections must be non-empty$"):
        s.PyBundlePlan(sysm.select("name Z"), sysm.select("name B"), 1).run(traj_of(bundle_frame()), sysm)


def test_nematic_order_matches_mdtraj(fixtures):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / "adk_oplsaa.gro"))
    pairs = REF["nematic_pairs"]
    time, data = s.PyNematicOrderPlan(pairs[:, 0], pairs[:, 1]).run(
        s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm), sysm)
    assert data.shape == (10, 12) and time.shape == (10,) and data.dtype == np.float32
    np.testing.assert_allclose(data[:, 0], REF["nematic_s"], atol=1e-5)
    director = data[:, 1:4].astype(np.float64)
    dots = np.abs(np.einsum("fi,fi->f", director, REF["nematic_director"]))
    assert np.abs(dots - 1.0).max() < 1e-5
    assert (data[:, 11] == len(pairs)).all() and np.isnan(data[:, 10]).all()


def test_nematic_order_axes_and_errors():
    sysm = ca_system(4)
    up = np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0], [1, 0, 3]], np.float32)
    down = up[[1, 0, 3, 2]]
    _, d = s.PyNematicOrderPlan([0, 2], [1, 3]).run(traj_of(up, down), sysm)
    np.testing.assert_allclose(d[:, :10], [[1, 0, 0, 1, -0.5, -0.5, 1, 0, 0, 0]] * 2, atol=1e-6)
    _, d = s.PyNematicOrderPlan([0, 2], [1, 3], reference_axis=(0, 0, -2)).run(traj_of(down), sysm)
    np.testing.assert_allclose(d[0, [1, 2, 3, 10, 11]], [0, 0, -1, 1, 2], atol=1e-6)
    for axis in ((0, 0, 0), (1e-9, 0, 0)):
        _, d = s.PyNematicOrderPlan([0], [1], reference_axis=axis).run(traj_of(up), sysm)
        assert np.isnan(d[0, 10])
    # An axis that is not a number is refused, as the request validator refuses it.
    for word, value in (("nan", float("nan")), ("inf", float("inf"))):
        with pytest.raises(ValueError, match=f"^reference_axis must be finite, got {word}$"):
            s.PyNematicOrderPlan([0], [1], reference_axis=(0, 0, value))
        doc = {"system": "a.gro", "trajectory": "a.xtc",
               "analyses": [{"name": "nematic_order", "selection": "all", "reference_axis": [0, 0, value]}]}
        report = s.kelm_md_agent_validate_request(json.dumps(doc))
        assert [e["code"] for e in report["errors"]] == ["E_FIELD_TYPE"], report
    time, d = s.PyNematicOrderPlan([0], [0]).run(traj_of(up, up), sysm)
    assert list(time) == [0, 1] and (d[:, [0, 1, 2, 3, 11]] == 0).all() and np.isnan(d[:, 10]).all()
    box = np.array([[10.0, 10.0, 10.0]] * 1, np.float32)
    wrapped = np.array([[0, 0, 0.5], [0, 0, 9.5], [0, 0, 0], [0, 0, 0]], np.float32)
    _, d = s.PyNematicOrderPlan([0], [1], pbc=True, length_scale=0.1).run(
        s.PyTrajectory.from_numpy(wrapped[None], box), sysm)
    np.testing.assert_allclose(d[0, 1:4], [0, 0, 1], atol=1e-6)
    for args, message in [(([0, 1], [2]), "mismatch: nematic_order tail/head index vectors must have identical length"),
                          (([], []), "mismatch: nematic_order requires at least one vector pair"),
                          (([0], [9]), "mismatch: nematic_order atom index out of bounds")]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            s.PyNematicOrderPlan(*args).run(traj_of(up), sysm)
    with pytest.raises(RuntimeError, match="^parse error: nematic_order length_scale must be finite and > 0$"):
        s.PyNematicOrderPlan([0], [1], length_scale=0).run(traj_of(up), sysm)

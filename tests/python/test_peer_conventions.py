"""The README's limits, tried as it states them: where ours differs from a
peer, beside the peer's number (reference/make_conventions_reference.py,
MDAnalysis) and with the README's way to get the peer's number."""
import json
import pathlib
import re

import numpy as np
import pytest

import sylo_py as s

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
REF = json.loads((HERE / "reference" / "conventions_peers.json").read_text())
SHAPE = np.load(HERE / "reference" / "shape_pca_peers.npz")
README = (HERE.parents[1] / "README.md").read_text()


def adk(fixtures):
    peer = fixtures / "peer"
    sysm = s.PySystem.from_file(str(peer / "adk_oplsaa.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(peer / "adk_oplsaa.xtc"), sysm)


def dodecahedron():
    sysm = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))
    return sysm, lambda: s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm)


def test_rg_and_pca_conventions(fixtures):
    sysm, traj = adk(fixtures)
    protein = sysm.select("protein")
    plain = s.PyRgPlan(protein).run(traj(), sysm)
    weighted = s.PyRgPlan(protein, mass_weighted=True).run(traj(), sysm)
    peer = SHAPE["protein_rg_mdanalysis"]
    assert np.abs(weighted - peer).max() < 1e-4
    assert 0.005 < np.abs(plain / peer - 1).max() < 0.01  # "up to 0.8 %"
    want = REF["pca_variance"]
    n = want["frames"]
    pca = s.PyPcaPlan(sysm.select("protein and name CA"), len(want["values"])).run(traj(), sysm)
    np.testing.assert_allclose(pca["eigenvalues"] * n / (n - 1), want["values"], rtol=1e-5)


def test_msd_default_lag_mode_follows_the_format(fixtures, tmp_path):
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    xtc = str(fixtures / "engine" / "md.xtc")
    chunk = s.PyTrajectory.open_xtc(xtc, water).read_chunk(max_frames=100)
    writer = s.PyTrajectoryWriter.open(str(tmp_path / "same.trr"), "trr", water.n_atoms())
    for xyz, box, t in zip(chunk["coords"], chunk["box"], chunk["time_ps"]):
        writer.write_frame(xyz, box_lengths=box[:3], time_ps=float(t))
    writer.flush()
    del writer
    ow = water.select("name OW")
    opens = {"trr": lambda: s.PyTrajectory.open_trr(str(tmp_path / "same.trr"), water),
             "xtc": lambda: s.PyTrajectory.open_xtc(xtc, water)}
    default = {k: s.PyMsdPlan(ow).run(o(), water) for k, o in opens.items()}
    assert (len(default["trr"][0]), len(default["xtc"][0])) == (20, 17)
    lags, on_trr, on_xtc = np.intersect1d(np.round(default["trr"][0], 6), np.round(default["xtc"][0], 6),
                                          return_indices=True)
    gap = np.abs(default["trr"][1][on_trr, -1] / default["xtc"][1][on_xtc, -1] - 1).max()
    assert 0.01 < gap < 0.04  # "up to 3.4 %"
    for mode in ("fft", "multi_tau"):
        fixed = [s.PyMsdPlan(ow, lag_mode=mode).run(o(), water) for o in opens.values()]
        np.testing.assert_array_equal(fixed[0][0], fixed[1][0])
        np.testing.assert_allclose(fixed[0][1], fixed[1][1], rtol=1e-6)


def test_msd_unwrapping_against_nojump_under_pressure_coupling():
    sysm, traj = dodecahedron()
    peer = np.loadtxt(HERE / "reference" / "msd_water_dodecahedron_ow.txt")
    t, d = s.PyMsdPlan(sysm.select("name OW"), lag_mode="fft").run(traj(), sysm)
    gap = np.abs(d[:, -1] / peer - 1).max()
    assert 0.003 < gap < 0.007  # "up to 0.65 %"


def ow_donors(sysm):
    """Each water hydrogen with its oxygen, as PyHbondPlan pairs them."""
    names = sysm.atom_table()["name"]
    hydrogens = [i for i, n in enumerate(names) if n in ("HW1", "HW2")]
    donors = [i - 1 if names[i] == "HW1" else i - 2 for i in hydrogens]
    assert all(names[d] == "OW" for d in donors)
    return sysm.select_indices(donors), sysm.select_indices(hydrogens)


@pytest.mark.parametrize("key, low, high", [("engine/md.xtc", 0.10, 0.14), ("water_dodecahedron.xtc", 0.21, 0.26)])
def test_hbonds_without_periodic_images(fixtures, key, low, high):
    if key == "engine/md.xtc":
        sysm = s.PySystem.from_file(str(fixtures / "engine" / "md.gro"))
        traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    else:
        sysm, opener = dodecahedron()
        traj = opener()
    donors, hydrogens = ow_donors(sysm)
    _, counts = s.PyHbondPlan(donors, sysm.select("name OW"), 3.0, hydrogens, 150.0).run(traj, sysm)
    peer = np.array(REF["hbonds"][key])
    assert np.all(counts[:, 0] <= peer)
    assert low < 1 - counts[:, 0].sum() / peer.sum() < high


def test_geometry_plans_take_orthorhombic_or_no_images():
    sysm, traj = dodecahedron()
    a, b = sysm.select("resid 1"), sysm.select("resid 2")
    assert s.PyDistancePlan(a, b).run(traj(), sysm).shape == (21,)
    with pytest.raises(RuntimeError, match="^pbc must be 'orthorhombic' or 'none'$"):
        s.PyDistancePlan(a, b, pbc="triclinic")
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        s.PyDistancePlan(a, b, pbc="orthorhombic").run(traj(), sysm)


def readme_selection_table():
    block = README.split("<!-- selection table -->")[1]
    rows = re.findall(r"^ *\| `([^`]*)` \| `([^`]*)` \|", block, re.M)
    return [r for r in rows if r[0] != "ours"]


def test_selection_table_matches_mdanalysis(fixtures):
    rows = [(r["ours"], r["mdanalysis"]) for r in REF["selections"]]
    assert readme_selection_table() == rows
    sysm = s.PySystem.from_file(str(fixtures / "peer" / "adk_open.pdb"))
    for r in REF["selections"]:
        assert len(sysm.select(r["ours"]).indices) == r["count"], r


def test_selection_language_limits():
    sysm = s.PySystem.from_arrays({"name": ["N", "CA", "HA", "CB", "OW", "HW1", "O5*", "Ca"],
                                   "resname": ["ALA"] * 4 + ["SOL"] * 2 + ["DA", "CAL"],
                                   "resid": [1, 1, 1, 1, 2, 2, 3, 4],
                                   "element": ["N", "C", "H", "C", "O", "H", "O", "Ca"]})
    pick = lambda text: sysm.select(text).indices
    # Neither a backbone name nor hydrogen: the water O too, not the calcium named Ca (read CA).
    assert pick("sidechain") == [3, 4, 6]
    assert pick("protein and sidechain") == [3]
    assert pick("name O5*") == [6] and pick("name CA") == [1, 7]  # names are upper-cased
    for text in ("name H*", "name CA or name H*", "protein and not name H*", "resname SO?"):
        with pytest.raises(RuntimeError, match=r"^invalid selection: .* matches no atom: names are literal and "
                                               r"wildcards are not supported$"):
            sysm.select(text)
    for word in ("around 5 name CA", "byres name CA", "same residue as name CA", "index 1", "type C", "water",
                 "segid A"):
        with pytest.raises(RuntimeError, match="^invalid selection: unexpected token"):
            sysm.select(word)


def test_reading_as_a_peer_user_expects(fixtures, tmp_path):
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    chunk = s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), water).read_chunk(
        max_frames=1, include_forces=True)
    np.testing.assert_allclose(chunk["forces"][0, :3] / 10.0, REF["trr_forces"], rtol=1e-6)
    one = s.PySystem.from_arrays({"name": ["Ca"], "resname": ["CAL"], "resid": [1]})
    writer = s.PyTrajectoryWriter.open(str(tmp_path / "t.dcd"), "dcd", 1)
    writer.write_frame(np.zeros((1, 3), np.float32), time_ps=5.0)
    writer.flush()
    del writer
    assert s.PyTrajectory.open_dcd(str(tmp_path / "t.dcd"), one).read_chunk()["time_ps"] is None


def test_linear_density_on_a_triclinic_box_names_the_box():
    sysm, traj = dodecahedron()
    with pytest.raises(RuntimeError, match="^mismatch: lineardensity density normalization: the box is triclinic; "
                                           "give cross_section_area$"):
        s.PyLinearDensityPlan(sysm.select("name OW"), norm="density").run(traj(), sysm)
    out = s.PyLinearDensityPlan(sysm.select("name OW"), norm="density", cross_section_area=400.0).run(traj(), sysm)
    assert out is not None


def test_frame_numbers_leave_the_stream_after_the_last_frame_read():
    sysm, traj = dodecahedron()
    t = traj()
    assert t.read_frames([5, 2])["coords"].shape[0] == 2
    assert t.read_chunk(max_frames=1)["time_ps"].tolist() == [pytest.approx(1.2)]  # frame 6
    t = traj()
    t.read_frame_range(3, 6, 1)
    assert t.read_chunk(max_frames=1)["time_ps"].tolist() == [pytest.approx(1.2)]
    t = traj()
    rg = s.PyRgPlan(sysm.select("name OW")).run(t, sysm, frame_indices=[1, 4])
    assert rg.shape == (2,) and t.read_chunk(max_frames=1)["time_ps"].tolist() == [pytest.approx(1.0)]
    # Numbers past the end are dropped without an error.
    t = traj()
    assert t.read_frames([2, 400])["coords"].shape[0] == 1
    assert s.PyRgPlan(sysm.select("name OW")).run(traj(), sysm, frame_indices=[1, 400]).shape == (1,)


@pytest.mark.parametrize("name, fmt", [("adk_open.pqr", None), ("adk_open.crd", None),
                                       ("coordinates/test.txyz", "TXYZ"), ("coordinates/test.xyz", None)])
def test_structures_from_file_does_not_read_convert_with_mdanalysis(fixtures, tmp_path, name, fmt):
    import warnings

    import MDAnalysis as mda

    path = fixtures / "peer" / name
    with pytest.raises(RuntimeError, match="^parse error: unsupported structure or topology format "):
        s.PySystem.from_file(str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path), format=fmt) if fmt else mda.Universe(str(path))
        u.atoms.write(str(tmp_path / "out.pdb"))
    assert s.PySystem.from_file(str(tmp_path / "out.pdb")).n_atoms() == len(u.atoms)


def test_cg_beads_from_smiles_alone_lie_on_a_line(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    request = s.cg_agent_example()  # benzene from SMILES
    request["output"]["out_dir"] = "out"
    code, result = s.cg_agent_run(json.dumps(request))
    assert code == 0
    rows = [l for l in open(result["artifact_paths"]["coarse_grained_pdb"]) if l.startswith(("ATOM", "HETATM"))]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in rows])
    assert len(xyz) == 3 and np.allclose(xyz[:, 1:], 0.0) and np.allclose(np.diff(xyz[:, 0]), 4.7)

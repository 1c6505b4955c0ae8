"""The README's limits, tried as it states them: where ours differs from a
peer, beside the peer's number (reference/make_conventions_reference.py,
MDAnalysis) and with the README's way to get the peer's number."""
import json
import pathlib
import re

import numpy as np
import pytest

import convention_inputs as ci
import sylo_py as s

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
REF = json.loads((HERE / "reference" / "conventions_peers.json").read_text())
SHAPE = np.load(HERE / "reference" / "shape_pca_peers.npz")
README = (HERE.parents[1] / "sylo-py/docs/conventions/selections.md").read_text()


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


def test_native_contacts_cut_every_pair_at_one_distance(fixtures):
    sysm, traj = adk(fixtures)
    ca = sysm.select("name CA")
    want = REF["native_contacts"]
    ours = s.PyNativeContactsPlan(ca).run(traj(), sysm, frame_indices=want["frames"])
    np.testing.assert_allclose(ours[1:], [0.95, 0.94, 0.94], atol=0.005)  # README: 0.95/0.94/0.94
    np.testing.assert_allclose(want["hard_cut"][1:], [0.68, 0.64, 0.66], atol=0.005)  # against 0.68/0.64/0.66
    near = s.PyNativeContactsPlan(ca, cutoff=4.5).run(traj(), sysm, frame_indices=want["frames"])
    np.testing.assert_allclose(near[1:], 0.98, atol=0.006)  # "0.98 against 0.99"
    np.testing.assert_allclose(want["radius_cut_4.5"][1:], 0.99, atol=0.007)


def test_split_molecules_are_measured_split(fixtures):
    import warnings

    import MDAnalysis as mda

    want = REF["split_protein"]
    path = str(fixtures / "peer" / "adk_open.pdb")
    sysm = s.PySystem.from_file(path)
    seg = sysm.select(want["selection"])
    ca = sysm.select(want["selection"] + " and name CA")
    whole = sysm.positions0()
    split = whole.copy()
    split[seg.indices] = ci.split_across_box(whole[seg.indices])
    box = np.float32([want["edge"]] * 3)

    def measure(xyz):
        frames = lambda: s.PyTrajectory.from_numpy(xyz[None], box=box)
        return (s.PyRgPlan(seg, mass_weighted=True).run(frames(), sysm)[0],
                s.PyRmsdPlan(ca).run(frames(), sysm)[0], s.PyMolSurfPlan(seg).run(frames(), sysm)[0])

    rg, rmsd, sasa = measure(split)
    assert rg == pytest.approx(want["rg_split"], rel=1e-4) and rmsd == pytest.approx(want["ca_rmsd_split"], rel=1e-4)
    assert rg == pytest.approx(61.1, abs=0.05) and want["rg_whole"] == pytest.approx(9.7, abs=0.05)
    # The imaging plans wrap atom by atom: the segment stays split.
    imaged = s.PyImagePlan(seg).run(s.PyTrajectory.from_numpy(split[None], box=box), sysm).reshape(-1, 3)
    assert s.PyRgPlan(seg, mass_weighted=True).run(s.PyTrajectory.from_numpy(imaged[None], box=box), sysm)[0] == \
        pytest.approx(rg, rel=1e-5)
    # The README's way: made whole by MDAnalysis, passed in through from_numpy.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(path)
        atoms = u.select_atoms(want["selection"])
        atoms.positions = split[seg.indices]
        u.dimensions = [want["edge"]] * 3 + [90.0] * 3
        atoms.guess_bonds()
        fixed = whole.copy()
        fixed[seg.indices] = atoms.unwrap(compound="fragments")
    rg_fixed, rmsd_fixed, sasa_fixed = measure(fixed)
    assert rg_fixed == pytest.approx(want["rg_unwrapped"], rel=1e-4) and rmsd_fixed < 1e-3
    assert sasa_fixed < sasa  # the cut faces of the pieces are surface too


def readme_selection_table():
    block = README.split("<!-- selection table -->")[1]
    rows = re.findall(r"^ *\| `([^`]*)` \| `([^`]*)` \|", block, re.M)
    return [r for r in rows if r[0] != "ours"]


def test_selection_table_matches_mdanalysis(fixtures):
    rows = [(r["ours"], r["mdanalysis"]) for r in REF["selections"]]
    assert readme_selection_table() == rows
    # The PQR of the same protein ends its chain in OXT; the GRO has no
    # elements; cobrotoxin's hydrogens carry version-2 names (1HB).
    assert {name for r in REF["selections"] for name in r["counts"]} == {
        "adk_open.pdb", "adk_open.pqr", "adk_oplsaa.gro", "cobrotoxin.pdb"}
    for name in REF["selections"][0]["counts"]:
        sysm = s.PySystem.from_file(str(fixtures / "peer" / name))
        for r in REF["selections"]:
            assert len(sysm.select(r["ours"]).indices) == r["counts"][name], (name, r)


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
    for word, way in (("around 5 name CA", "pair_distances_array"), ("byres name CA", "Limits"),
                      ("same residue as name CA", "resid or resname"), ("index 1", "select_indices"),
                      ("water", "resname"), ("nucleic", "Limits")):
        keyword = "same residue as" if word.startswith("same") else word.split()[0]
        with pytest.raises(RuntimeError, match=rf"^invalid selection: '{keyword}' is not supported: .*{way}"):
            sysm.select(word)
    assert pick("segid A") == []  # a system without segment ids
    assert pick("type C") == []  # nor types
    # Quotes are part of the value; MDAnalysis's range spelling is refused; a reversed range is a range.
    quoted = sysm.select('name "CA"')
    assert quoted.indices == []
    with pytest.raises(ValueError, match="^PyRgPlan: selection 'name \"CA\"' selects no atoms$"):
        s.PyRgPlan(quoted)
    with pytest.raises(RuntimeError, match="^invalid selection: invalid residue id 'to'$"):
        sysm.select("resid 1 to 3")
    assert pick("resid 3-1") == pick("resid 1-3") == pick("resid 1:3") == list(range(7))


def test_reading_as_a_peer_user_expects(fixtures, tmp_path):
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    chunk = s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), water).read_chunk(
        max_frames=1, include_forces=True)
    np.testing.assert_allclose(chunk["forces"][0, :3] / 10.0, REF["trr_forces"], rtol=1e-6)
    one = s.PySystem.from_arrays({"name": ["Ca"], "resname": ["CAL"], "resid": [1]})
    writer = s.PyTrajectoryWriter.open(str(tmp_path / "t.dcd"), "dcd", 1)
    with pytest.warns(UserWarning, match=r"frame 0: the dcd file keeps none of the times given, as frame 0 at 5 ps "
                                         r"has step 0, whose time is 0"):
        writer.write_frame(np.zeros((1, 3), np.float32), time_ps=5.0)
    writer.flush()
    del writer
    assert s.PyTrajectory.open_dcd(str(tmp_path / "t.dcd"), one).read_chunk()["time_ps"] is None


def test_frame_numbered_reads_give_times_when_asked(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "md.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    want = REF["frame_times"]
    assert traj.read_frames([1, 3])["time_ps"] is None and traj.read_frame_range(0, 3, 1)["time_ps"] is None
    np.testing.assert_allclose(traj.read_frames([1, 3], include_time=True)["time_ps"], want["frames_1_3"], rtol=1e-6)
    np.testing.assert_allclose(traj.read_frame_range(0, 3, 1, include_time=True)["time_ps"], want["range_0_3"],
                               rtol=1e-6)
    traj.reset()
    np.testing.assert_allclose(traj.read_chunk(max_frames=3)["time_ps"], want["range_0_3"], rtol=1e-6)


def test_blank_chains_join_chain_a(tmp_path):
    want = REF["blank_chain"]
    (tmp_path / "blank.pdb").write_text(ci.blank_chain_pdb())
    sysm = s.PySystem.from_file(str(tmp_path / "blank.pdb"))
    assert len(sysm.select("chain A").indices) == want["n_atoms"] == want["written"]
    assert len(sysm.select("chain A and protein").indices) == want["read"]  # MDAnalysis's chainID A
    s.PyStructureWriter.open(str(tmp_path / "blank.pdb"), sysm.n_atoms()).write_structure(
        str(tmp_path / "written.pdb"), sysm.positions0())
    chains = [l[21] for l in open(tmp_path / "written.pdb") if l.startswith(("ATOM", "HETATM"))]
    assert chains == ["A"] * want["n_atoms"]
    # Waters given their own chain letter keep it, in selections and in written files.
    (tmp_path / "own.pdb").write_text(ci.blank_chain_pdb("W"))
    own = s.PySystem.from_file(str(tmp_path / "own.pdb"))
    assert len(own.select("chain A").indices) == want["read"]
    s.PyStructureWriter.open(str(tmp_path / "own.pdb"), own.n_atoms()).write_structure(
        str(tmp_path / "own_written.pdb"), own.positions0())
    chains = [l[21] for l in open(tmp_path / "own_written.pdb") if l.startswith(("ATOM", "HETATM"))]
    assert chains == ["A"] * want["read"] + ["W"] * (want["n_atoms"] - want["read"])


def test_a_pdb_without_a_box_carries_the_unit_placeholder(tmp_path):
    want = REF["no_box_pdb"]
    s.pep_build(sequence="AG", output=str(tmp_path / "pep.pdb"))
    sysm = s.PySystem.from_file(str(tmp_path / "pep.pdb"))
    writer = s.PyStructureWriter.open(str(tmp_path / "pep.pdb"), sysm.n_atoms())
    writer.write_structure(str(tmp_path / "nobox.pdb"), sysm.positions0())
    lines = open(tmp_path / "nobox.pdb").readlines()
    assert [l for l in lines if l.startswith("CRYST1")] == [want["cryst1"]]  # the bytes the peers read
    assert [l for l in lines if l.startswith("REMARK")] == want["remarks"]
    assert "Unit cell missing; CRYST1 set to unitary values" in want["remarks"][-1]
    placeholder, dropped = want["placeholder"], want["dropped"]
    assert placeholder["mdanalysis"] is None and not placeholder["gemmi"]["is_crystal"]
    assert placeholder["parmed"] == [1, 1, 1, 90, 90, 90] and placeholder["openmm_nm"] == [0.1, 0.1, 0.1]
    assert dropped["parmed"] is None and dropped["openmm_nm"] is None  # the README's grep -v
    traj = s.PyTrajectory.open_pdb(str(tmp_path / "nobox.pdb"), sysm)
    chunk = traj.read_chunk()
    assert chunk["box"] is None and chunk["box_matrix"] is None
    writer.write_structure(str(tmp_path / "box.pdb"), sysm.positions0(), box_lengths=np.float32([30, 40, 50]))
    assert [l[:33] for l in open(tmp_path / "box.pdb") if l.startswith("CRYST1")] == ["CRYST1   30.000   40.000   50.000"]


def test_linear_density_is_in_mass_units_per_cubic_angstrom(fixtures):
    want = REF["linear_density"]
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    out = s.PyLinearDensityPlan(sysm.select("name OW"), bin=want["box_z"] / want["n_bins"], weight="mass",
                                norm="density").run(traj, sysm, frame_indices=[want["frame"]])
    peer = np.array(want["mass_density_g_cm3"])
    assert np.abs(out[:, 1] * 1.66054 - peer).max() / peer.max() < 1e-3
    assert 1.6 < np.mean(peer) / np.mean(out[:, 1]) < 1.7


def test_lipid_plans_refuse_triclinic_cells(tmp_path):
    xyz, cell, _ = ci.hexagonal_bilayer()
    n = len(xyz)
    sysm = s.PySystem.from_arrays({"name": ["PO4"] * n, "resname": ["POPC"] * n, "resid": list(range(1, n + 1))})
    writer = s.PyTrajectoryWriter.open(str(tmp_path / "hex.xtc"), "xtc", n)
    writer.write_frame(xyz, box_matrix=cell, time_ps=0.0)
    writer.flush()
    del writer
    heads = sysm.select("all")
    labels = np.repeat(np.int8([1, -1]), n // 2)[:, None]
    for plan in (s.PyLipidLeafletPlan(heads), s.PyLipidAreaPlan(heads, labels),
                 s.PyLipidMembraneThicknessPlan(heads, labels), s.PyLipidZThicknessPlan(heads)):
        with pytest.raises(RuntimeError, match="^mismatch: lipid analysis currently requires orthorhombic boxes; for a "
                                               "hexagonal or other triclinic cell use MDAnalysis's LeafletFinder$"):
            plan.run(s.PyTrajectory.open_xtc(str(tmp_path / "hex.xtc"), sysm), sysm)
    assert REF["hexagonal_leaflets"] == {"sizes": [n // 2, n // 2], "mean_z": [40.0, 20.0]}


def test_cg_bonded_terms_without_a_fit_are_placeholders(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s.pep_build(sequence="AKGLE", output="pep.pdb")
    request = {"schema_version": s.cg_agent_example()["schema_version"], "name": "pep", "output": {"out_dir": "pep"},
               "source": {"kind": "structure", "coordinates": "pep.pdb", "selection": "protein"},
               "bonding": {"source": "infer_from_coordinates"}}
    code, result = s.cg_agent_run(json.dumps(request))
    assert code == 0, result
    itp = open(result["artifact_paths"]["martini_topology_itp"]).read()
    bonds = [l.split() for l in itp.split("[ bonds ]")[1].split("\n\n")[0].splitlines()[2:]]
    assert bonds and all(b[3:] == ["0.47000", "1250.000"] for b in bonds)
    beads = [l for l in open(result["artifact_paths"]["coarse_grained_pdb"]) if l.startswith(("ATOM", "HETATM"))]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in beads])
    lengths = [np.linalg.norm(xyz[int(b[0]) - 1] - xyz[int(b[1]) - 1]) for b in bonds]
    assert np.ptp(lengths) > 1.0  # the mapped beads lie at other distances
    # A membrane build's molecule definition without bonded values.
    json.dump({"name": "TRI", "beads": [{"name": "C1", "offset_angstrom": [4.7 * i, 0, 0]} for i in range(3)],
               "bonds": [{"bead_indices": [0, 1]}, {"bead_indices": [1, 2]}],
               "angles": [{"bead_indices": [0, 1, 2]}]}, open("tri.json", "w"))
    build = s.cg_build_example()
    build["solutes"] = [{"name": "TRI", "definition": "tri.json", "placement": {"center_angstrom": [0, 0, 40]}}]
    build["outputs"] = {"coordinates": "m.gro", "topology": "m.top", "manifest": "m.json"}
    code, built = s.cg_build_run(json.dumps(build))
    assert code == 0, built
    tri = next(b for b in open("m.top").read().split("[ moleculetype ]") if b.split()[3:4] == ["TRI"])
    assert "    1     2     1    0.47000   1250.000" in tri and "    1     2     3     2    180.000     25.000" in tri
    # ... which the run and the file say, naming the terms.
    terms = "TRI: bonds 1-2, 2-3 at 0.47 nm and 1250 kJ mol-1 nm-2; angles 1-2-3 at 180 degrees and 25 kJ mol-1 rad-2"
    [w] = [w for w in built["warnings"] if w["code"] == "W_PLACEHOLDER_TERMS"]
    assert w["severity"] == "warning" and terms in w["message"]
    assert [w["code"] for w in json.load(open("m.json"))["warnings"]] == ["W_PLACEHOLDER_TERMS"]
    head = open("m.top").read().splitlines()[:2]
    assert head == ["; Generated by kelm-cg build", "; placeholder values, not a model to run: " + terms]
    assert "kelm_cg.placeholder_bonded_terms" in [w["code"] for w in result["warnings"]]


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
def test_structures_mdanalysis_reads_from_file_reads_alike(fixtures, name, fmt):
    import warnings

    import MDAnalysis as mda

    path = fixtures / "peer" / name
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path), format=fmt) if fmt else mda.Universe(str(path))
    sysm = s.PySystem.from_file(str(path), format=fmt)
    assert sysm.atom_table()["name"] == [n.upper() for n in u.atoms.names]
    np.testing.assert_allclose(sysm.positions0(), u.atoms.positions, atol=1e-4)


def test_cg_beads_from_smiles_alone_lie_on_a_line(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    request = s.cg_agent_example()  # benzene from SMILES
    request["output"]["out_dir"] = "out"
    code, result = s.cg_agent_run(json.dumps(request))
    assert code == 0
    rows = [l for l in open(result["artifact_paths"]["coarse_grained_pdb"]) if l.startswith(("ATOM", "HETATM"))]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in rows])
    assert len(xyz) == 3 and np.allclose(xyz[:, 1:], 0.0) and np.allclose(np.diff(xyz[:, 0]), 4.7)


def test_and_binds_tighter_than_or(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "peer" / "adk_open.pdb"))
    peer = {r["text"]: r["count"] for r in REF["precedence"]}
    mixed, left, right = "name CA or name CB and resid 1-3", "(name CA or name CB) and resid 1-3", \
        "name CA or (name CB and resid 1-3)"
    assert len(sysm.select(mixed).indices) == len(sysm.select(right).indices) == 217  # README: 217
    assert peer[mixed] == peer[left] == len(sysm.select(left).indices) == 6  # MDAnalysis: 6, both 6 with ()
    assert len(sysm.select("").indices) == sysm.n_atoms() and peer[""] == 0


def test_water_hbonds_pair_each_oxygen_with_its_hydrogens(fixtures):
    system = s.PySystem.from_file(str(fixtures / "engine" / "md.gro"))
    traj = lambda: s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), system)
    with pytest.raises(RuntimeError, match="hydrogen selection must match donor selection length"):
        s.PyHbondPlan(system.select("name OW"), system.select("name OW"), 3.0, system.select("name HW1 HW2"),
                      150.0).run(traj(), system)
    # The README's call, as written.
    ow = np.array(system.select("name OW").indices)
    plan = s.PyHbondPlan(system.select_indices(np.repeat(ow, 2).tolist()),
                         system.select("name OW"), 3.0,
                         system.select_indices(np.column_stack([ow + 1, ow + 2]).ravel().tolist()),
                         150.0)
    donors, hydrogens = ow_donors(system)
    want = s.PyHbondPlan(donors, system.select("name OW"), 3.0, hydrogens, 150.0).run(traj(), system)[1]
    got = plan.run(traj(), system)[1]
    np.testing.assert_array_equal(got, want)
    assert got[:, 0].min() > 0


def test_native_contacts_count_each_pair_once_without_images(fixtures):
    sysm, traj = adk(fixtures)
    ca = sysm.select("name CA")
    want = REF["native_contacts_matrix"]
    xyz = traj().read_frames([0])["coords"][0][ca.indices].astype(float)
    d = np.linalg.norm(xyz[:, None] - xyz[None], axis=2)[np.triu_indices(len(xyz), 1)]
    ours_pairs = int((d <= 4.5).sum())
    assert ours_pairs == 213 and want["n_atoms"] == 214 and want["matrix_entries"] == 650
    assert (want["matrix_entries"] - want["n_atoms"]) // 2 - ours_pairs == 5  # pairs across the cell
    q = s.PyNativeContactsPlan(ca, cutoff=4.5).run(traj(), sysm, frame_indices=[0, 1, 2, 3])
    np.testing.assert_allclose(q * ours_pairs, np.round(q * ours_pairs), atol=1e-3)  # whole pairs of 213
    assert np.all(q[1:] < np.array(REF["native_contacts"]["radius_cut_4.5"][1:]))


def test_split_molecules_keep_a_triclinic_cell_through_a_file(tmp_path):
    xyz = np.zeros((1, 2, 3), np.float32)
    cell = np.float32([[40, 0, 0], [20, 34.641, 0], [20, 11.547, 32.660]])
    with pytest.raises(RuntimeError, match=r"^box must have shape \(3,\) or \(frames, 3\)$"):
        s.PyTrajectory.from_numpy(xyz, box=cell[None])
    system = s.PySystem.from_arrays({"name": ["A", "B"], "resname": ["X", "X"], "resid": [1, 1]})
    writer = s.PyTrajectoryWriter.open(str(tmp_path / "whole.xtc"), "xtc", 2)
    writer.write_frame(xyz[0], box_matrix=cell, time_ps=0.0)
    writer.flush()
    del writer
    chunk = s.PyTrajectory.open_xtc(str(tmp_path / "whole.xtc"), system).read_chunk()
    np.testing.assert_allclose(chunk["box_matrix"][0], cell, atol=1e-3)


def test_rmsf_fits_only_when_asked(fixtures):
    sysm, traj = adk(fixtures)
    want = REF["rmsf"]
    ca = sysm.select(want["selection"])
    as_read = s.PyRmsfPlan(ca).run(traj(), sysm)
    np.testing.assert_allclose(as_read, want["as_read"], atol=1e-4)
    change = np.array(want["aligned"]) - np.array(want["as_read"])
    assert np.max(-change) == pytest.approx(4.4, abs=0.05)  # "up to 4.4 Å less"
    assert np.max(change) == pytest.approx(6.4, abs=0.05)  # "up to 6.4 Å more"
    assert (np.sum(change < 0), np.sum(change > 0)) == (101, 113)
    # The README's route to the aligned number, as written.
    aligned = s.PyRmsfPlan(ca).run(s.PyTrajectory.from_numpy(
        s.PySuperposeTrajectoryPlan(ca, reference="frame0").run(traj(), sysm)["coords"]), sysm)
    np.testing.assert_allclose(aligned, want["aligned"], atol=1e-5)


def test_msd_under_pressure_coupling_on_a_rectangular_box(fixtures):
    water = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    _, d = s.PyMsdPlan(water.select("name OW"), lag_mode="fft").run(traj, water)
    gap = np.abs(d[:, -1] / np.array(REF["msd_nojump_npt"]["msd"]) - 1)
    assert 0.0105 < gap.max() < 0.0115 and gap[0] < gap[9] < gap.max()  # "up to 1.1 %", growing with the lag


def test_linear_density_under_pressure_coupling(fixtures):
    want = REF["linear_density_npt"]
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    ours = s.PyLinearDensityPlan(sysm.select("name OW"), bin=1.0, weight="mass", norm="density").run(
        traj, sysm)[:, 1] * 1.66054
    peer = np.array(want["mass_density_g_cm3"])
    volumes = np.array(want["volumes"])
    assert np.mean(volumes) / volumes[0] == pytest.approx(1.058, abs=0.0005)  # "5.8 % above frame 0's"
    low = 1 - ours / peer
    assert 0.050 < low.min() and low.max() < 0.058  # "5.1 to 5.7 % lower bin by bin"
    fixed = ours * np.mean(volumes) / volumes[0]
    assert np.abs(fixed / peer - 1).max() < 0.004  # "0.4 % apart then"

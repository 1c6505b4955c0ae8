"""Reading edges found on other programs' files, each read as the program
that owns the format reads it or refused naming the file and why: mol2
segments and cpptraj's vector tips, a blank prmtop type section, a LAMMPS
dump and a NetCDF file cut inside a frame, AMBER files whose free-text title
reads as another format's first line, and `protein` of upper-case names."""
import json
import re
import pickle
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s
from test_amber_text_edges import prmtop as argon_prmtop

F32 = np.float32


def cpptraj(script, cwd):
    if not shutil.which("cpptraj"):
        pytest.skip("cpptraj is not installed")
    return subprocess.run(["cpptraj"], input=script, text=True, cwd=cwd, check=True,
                          capture_output=True).stdout


# --- mol2 ---------------------------------------------------------------------------------------


def test_mol2_segments_travel_in_substructure_and_a_new_subst_id_starts_a_residue(tmp_path):
    import chemfiles
    import MDAnalysis as mda
    lines = [f"ATOM  {i + 1:5d}  {'OW' if i % 2 == 0 else 'HW'}  SOL W   5    {i:8.3f}{1.0:8.3f}{2.0:8.3f}"
             f"  1.00  0.00      {'W1  ' if i < 2 else 'W 2 '}{'O' if i % 2 == 0 else 'H'}" for i in range(4)]
    src = tmp_path / "src.pdb"
    src.write_text("\n".join(lines) + "\nEND\n")
    d = s.pack_from_json(json.dumps({"box": {"size": [50.0] * 3}, "seed": 1, "structures": [
        {"path": str(src), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
    out = tmp_path / "seg.mol2"
    assert s.pack_write_output(d, "mol2", str(out), 1.0, False, 0.0, False, False)["warnings"] == []
    text = out.read_text()
    assert "resid=5 segid=W1\n" in text and "resid=5 segid=W 2\n" in text
    back = s.PySystem.from_file(str(out)).atom_table()
    assert back["segid"] == ["W1"] * 2 + ["W 2"] * 2 and back["resid"] == [5] * 4
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(mda.Universe(str(out)).residues) == 2
    from parmed.formats.mol2 import Mol2File
    assert len(Mol2File.parse(str(out), structure=True).residues) == 2
    assert len(chemfiles.Trajectory(str(out)).read().topology.residues) == 2

    # Two subst_ids whose SUBSTRUCTURE lines name one residue stay two: the
    # second keeps its subst_id as its number, as the peers number it.
    joined = text.replace("segid=W1\n", "\n").replace("segid=W 2\n", "\n")
    (tmp_path / "joined.mol2").write_text(joined)
    table = s.PySystem.from_file(str(tmp_path / "joined.mol2")).atom_table()
    assert table["resid"] == [5] * 2 + [2] * 2


def test_cpptraj_vector_tips_in_mol2_name_no_element(tmp_path):
    head = "@<TRIPOS>MOLECULE\nCpptraj Generated mol2 file.\n    2     1     1     0     0\nSMALL\nNO_CHARGES\n\n\n"
    atoms = ("@<TRIPOS>ATOM\n      1 OXYZ       16.5254   16.3299   17.2531 OXYZ       1 VEC      0.000000\n"
             "      2 VXYZ       20.0786   18.7627   16.9933 VXYZ       1 VEC      0.000000\n"
             "@<TRIPOS>BOND\n    1     1     2 1\n")
    path = tmp_path / "vec.mol2"
    path.write_text(head + atoms)
    if shutil.which("cpptraj"):
        listing = cpptraj("parm vec.mol2\natoms *\nrun\n", tmp_path)
        assert [line.split()[-1] for line in listing.splitlines() if "VEC" in line] == ["O", "??"]
    weightless = r"vec\.mol2 carries no masses, and these atoms read as no element, so they weigh 0 .*: VXYZ of VEC;"
    with pytest.warns(UserWarning, match=weightless):
        table = s.PySystem.from_file(str(path)).atom_table()
    assert table["element"] == ["O", ""] and table["mass"][1] == 0.0
    # SYBYL's query types name no element either.
    for kind in ("Any", "Hal", "Het", "Hev"):
        path.write_text(head + atoms.replace(" VXYZ       1", f" {kind:<4}       1"))
        with pytest.warns(UserWarning, match=weightless):
            assert s.PySystem.from_file(str(path)).atom_table()["element"] == ["O", ""], kind


# --- prmtop -------------------------------------------------------------------------------------


def test_a_blank_amber_atom_type_section_gives_blank_types(tmp_path):
    path = argon_prmtop(tmp_path / "ar.prmtop", 3, False)
    text = open(path).read()
    start = text.index("%FLAG AMBER_ATOM_TYPE")
    body = text.index("\n", text.index("%FORMAT", start)) + 1
    end = text.index("%FLAG", body)
    blank = tmp_path / "blank.prmtop"
    blank.write_text(text[:body] + " " * 12 + "\n" + text[end:])
    assert s.PySystem.from_file(str(blank)).atom_table()["type"] == ["", "", ""]
    if shutil.which("cpptraj"):  # its atom listing: no type between the molecule and the charge
        listing = cpptraj("parm blank.prmtop\natoms *\nrun\n", tmp_path).splitlines()
        rows = [line.split() for line in listing[listing.index(next(x for x in listing if x.startswith("#Atom"))) + 1:][:3]]
        assert [r[5] for r in rows] == ["0.0000"] * 3, rows
    # Without the section, the names stand for the types, as before.
    (tmp_path / "none.prmtop").write_text(text[:start] + text[end:])
    assert s.PySystem.from_file(str(tmp_path / "none.prmtop")).atom_table()["type"] == ["AR"] * 3


# --- frames cut short ---------------------------------------------------------------------------


def test_a_lammps_dump_ending_in_a_frame_header_reads_its_whole_frames(tmp_path):
    if not shutil.which("lmp"):
        pytest.skip("LAMMPS (lmp) is not installed")
    (tmp_path / "in.dump").write_text(
        "units lj\natom_style atomic\nlattice fcc 0.8442\nregion box block 0 1 0 1 0 1\ncreate_box 1 box\n"
        "create_atoms 1 box\nmass 1 1.0\nvelocity all create 1.0 87287\npair_style lj/cut 2.5\n"
        "pair_coeff 1 1 1.0 1.0 2.5\nfix 1 all nve\ndump d all custom 5 run.lammpstrj id type x y z\n"
        "dump_modify d units yes time yes\nrun 5\n")
    subprocess.run(["lmp", "-in", "in.dump", "-log", "none", "-screen", "none"], cwd=tmp_path, check=True)
    text = (tmp_path / "run.lammpstrj").read_text()
    second = text.index("ITEM: TIME", text.index("ITEM: ATOMS"))
    cut = tmp_path / "cut.lammpstrj"
    cut.write_text(text[:text.index("ITEM: TIMESTEP", second)])  # the next frame's TIME, then the end
    system = s.PySystem.from_arrays({"name": ["AR"] * 4})
    told = f"{cut}: frame 1 is cut (the file ends in its header): read as its 1 whole frame, frame 1 dropped"
    with pytest.warns(UserWarning) as said:
        assert s.open_trajectory_auto(str(cut), system).count_frames() == 1
    assert [str(w.message) for w in said] == [told]
    traj = s.open_trajectory_auto(str(cut), system)
    assert traj.read_chunk(max_frames=1)["frames"] == 1
    with pytest.warns(UserWarning, match=re.escape(told)):
        assert traj.read_chunk() is None
    whole = tmp_path / "whole.lammpstrj"
    whole.write_text(text)
    assert s.open_trajectory_auto(str(whole), system).count_frames() == 2


def test_a_netcdf_cut_inside_its_last_cell_reads_the_frames_before_it(tmp_path):
    path = tmp_path / "run.nc"
    x = np.arange(12, dtype=F32).reshape(4, 3)
    with s.PyTrajectoryWriter.open(str(path), "netcdf", 4) as w:
        for k in range(3):
            w.write_frame(x + k, box_lengths=np.full(3, 30.0 + k, F32), time_ps=float(k))
    raw = path.read_bytes()
    import netCDF4
    with netCDF4.Dataset(str(path)) as d:
        order = [name for name, v in d.variables.items() if v.dimensions and v.dimensions[0] == "frame"]
    assert order[-1] == "cell_angles"  # the last variable of each record
    cut = tmp_path / "cut.nc"
    cut.write_bytes(raw[:-4])  # inside frame 2's cell_angles
    system = s.PySystem.from_arrays({"name": ["AR"] * 4})
    # As a file cut inside its coordinates: the frames before the cut are
    # read, and counting or reading past them says so once.
    told = (f"{cut}: frame 2 is cut (the file ends in its cell_angles ({len(raw) - 4} bytes)): read as its 2 "
            "whole frames, frame 2 dropped")
    for call, want in ((lambda t: t.count_frames(), 2), (lambda t: len(t), 2),
                       (lambda t: t.read_chunk(max_frames=9)["frames"], 2)):
        with pytest.warns(UserWarning) as said:
            assert call(s.open_trajectory_auto(str(cut), system)) == want
        assert [str(w.message) for w in said] == [told]
    with pytest.warns(UserWarning, match=re.escape(told)):
        got = s.open_trajectory_auto(str(cut), system).read_frames([1, 0], include_box=True)
    np.testing.assert_array_equal(got["coords"], [x + 1, x])
    np.testing.assert_array_equal(got["box"], [[31.0] * 3, [30.0] * 3])


# --- formats told by content --------------------------------------------------------------------

TITLES = ["REST of the run", "* a starred title", "PSF-like title", "%FLAG TITLE", "@<TRIPOS>MOLECULE",
          "GENERAL INFO"]


@pytest.mark.parametrize("title", TITLES)
def test_amber_files_titled_as_other_formats_read_as_amber(tmp_path, title):
    xyz = np.array([[1.0, 2, 3], [4, 5, 6], [7, 8, 9]])
    restart = tmp_path / "r.crd"
    restart.write_text(f"{title}\n    3  0.2000000E+01\n"
                       "   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n"
                       "   7.0000000   8.0000000   9.0000000\n")
    mdcrd = tmp_path / "m.crd"
    mdcrd.write_text(f"{title}\n" + "".join(f"{v:8.3f}" for v in xyz.ravel()[:9]) + "\n" * 1 +
                     "".join(f"{v:8.3f}" for v in (xyz + 1).ravel()) + "\n")
    top = s.PySystem.from_file(argon_prmtop(tmp_path / "ar.prmtop", 3, False))
    got = s.open_trajectory_auto(str(restart), top).read_chunk(include_time=True)
    assert got["time_ps"].tolist() == [2.0]
    np.testing.assert_array_equal(got["coords"][0], xyz)
    got = s.open_trajectory_auto(str(mdcrd), top).read_chunk()
    np.testing.assert_array_equal(got["coords"], [xyz, xyz + 1])
    # cpptraj reads the restart as one too (a mol2 record for a title it
    # takes for mol2).
    if shutil.which("cpptraj") and not title.startswith("@"):
        said = cpptraj("parm ar.prmtop\ntrajin r.crd\nrun\n", tmp_path)
        assert "'r.crd' is an AMBER restart file" in said


def test_the_formats_those_titles_begin_still_read_as_themselves(fixtures, tmp_path):
    # CHARMM coordinates and a TNG file keep their formats; text that only
    # names TNG's first block is no TNG file.
    system = s.PySystem.from_file(str(fixtures / "peer" / "adk_open.crd"))
    assert system.n_atoms() == 3341
    with pytest.raises(ValueError, match="CHARMM coordinates are a structure"):
        s.open_trajectory_auto(str(fixtures / "peer" / "adk_open.crd"), system)
    tng = fixtures / "peer" / "coordinates" / "test.tng"
    copy = tmp_path / "test.dat"
    copy.write_bytes(tng.read_bytes())
    five = s.PySystem.from_arrays({"name": ["C"] * 5})
    assert s.open_trajectory_auto(str(copy), five).count_frames() == s.open_trajectory_auto(str(tng), five).count_frames() == 5
    text = tmp_path / "x.dat"
    text.write_text("GENERAL INFO\nnothing here\n")
    with pytest.raises(ValueError, match="it holds text whose first lines name no format"):
        s.open_trajectory_auto(str(text), five)


# --- selections ---------------------------------------------------------------------------------


def test_protein_takes_upper_case_residue_names_as_mdanalysis(tmp_path):
    import MDAnalysis as mda
    resnames = ["ALA", "ala", "Gly", "LYS", "SOL"]
    names = ["CA", "CA", "N", "CB", "OW"]
    u = mda.Universe.empty(5, n_residues=5, atom_resindex=range(5), trajectory=True)
    u.add_TopologyAttr("resnames", resnames)
    u.add_TopologyAttr("names", names)
    system = s.PySystem.from_arrays({"name": names, "resname": resnames, "resid": [1, 2, 3, 4, 5]})
    for sel in ("protein", "backbone", "resname ala", "not protein"):
        want = u.select_atoms(sel).indices.tolist() if sel != "resname ala" else [0, 1]
        assert system.select(sel).indices == want, sel
        assert pickle.loads(pickle.dumps(system)).select(sel).indices == want, sel
    # Read from a file, the case it gives decides.
    pdb = tmp_path / "low.pdb"
    pdb.write_text("".join(f"ATOM  {i + 1:5d}  CA  {r:<3} A{i + 1:4d}    {i:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00"
                           "           C\n" for i, r in enumerate(["ala", "ALA"])) + "END\n")
    assert s.PySystem.from_file(str(pdb)).select("protein").indices == [1]

"""Readers judge a cell as the writers do: a box that is no cell (left-handed,
singular, a negative edge, alpha of 180 degrees, 120/120/120 degrees) is
refused naming the file, the frame and the cell, or, where the format makes
it "no box" (DCD), read as no box with a warning; a box of zeros stays a
silent no box. Files come from the peers (ParmEd, MDAnalysis) where they
write such cells, else from text written here; none reaches a plan."""
import re
import warnings

import numpy as np
import pytest

import sylo_py as s

N = 3
XYZ = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.float64)

# Lengths (Å) and angles (degrees) of cells that make none, and what the refusal says.
CELLS = {
    "left-handed": ([30, -31, 32, 90, 90, 90], "lengths 30, -31 and 32 Å make no cell"),
    "singular": ([30, 30, 30, 60, 60, 120], "lengths 30, 30 and 30 Å and angles 60, 60 and 120 degrees are singular"),
    "negative edge": ([-30, 31, 32, 90, 90, 90], "lengths -30, 31 and 32 Å make no cell"),
    "alpha 180": ([30, 31, 32, 180, 90, 90], "angles 180, 90 and 90 degrees make no cell"),
    "120/120/120": ([30, 30, 30, 120, 120, 120], "lengths 30, 30 and 30 Å and angles 120, 120 and 120 degrees are "
                                                 "singular"),
}
ZERO = [0, 0, 0, 90, 90, 90]
# The same faults as GRO box lines (nm, GRO order), and the refusal.
GRO_CELLS = {
    "left-handed": ("3 -3.1 3.2 0 0 0 0 0 0", "vectors a = (3, 0, 0), b = (0, -3.1, 0), c = (0, 0, 3.2) nm are "
                                              "left-handed"),
    "singular": ("3 0 3.2 0 0 3 0 0 0", "vectors a = (3, 0, 0), b = (3, 0, 0), c = (0, 0, 3.2) nm are singular"),
    "negative edge": ("-3 3.1 3.2", "edge lengths -3, 3.1 and 3.2 nm make no cell"),
    "alpha 180": ("3 3.1 0 0 0 0 0 0 -3.2", "vectors a = (3, 0, 0), b = (0, 3.1, 0), c = (0, -3.2, 0) nm are "
                                             "singular"),
    "120/120/120": ("3 2.598076 0 0 0 -1.5 0 -1.5 -2.598076", "vectors a = (3, 0, 0), b = (-1.5, 2.598076, 0), "
                                                              "c = (-1.5, -2.598076, 0) nm are singular"),
}


def system(n=N):
    return s.PySystem.from_arrays({"name": ["C"] * n, "resname": ["MOL"] * n})


def read(path, **kw):
    """The file's chunk, with no warning allowed."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return s.open_trajectory_auto(str(path), system(), **kw).read_chunk(max_frames=9)


def refused(path, why, frame=0, **kw):
    with pytest.raises(RuntimeError) as e:
        read(path, **kw)
    text = str(e.value)
    assert f"{path}: frame {frame}: " in text and why in text, text
    return text


def pdb_text(cell):
    atoms = "".join(f"ATOM  {i + 1:5d}  C   MOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           C\n"
                    for i, (x, y, z) in enumerate(XYZ))
    return "CRYST1{:9.3f}{:9.3f}{:9.3f}{:7.2f}{:7.2f}{:7.2f} P 1           1\n".format(*cell) + atoms + "END\n"


def gro_text(box_line):
    atoms = "".join(f"    1MOL      C{i + 1:5d}{x / 10:8.3f}{y / 10:8.3f}{z / 10:8.3f}\n" for i, (x, y, z) in enumerate(XYZ))
    return f"t\n{N:5d}\n{atoms}{box_line}\n"


def parmed_netcdf(path, cell):
    pmd = pytest.importorskip("parmed")
    t = pmd.amber.NetCDFTraj.open_new(str(path), N, True, crds=True)
    for _ in range(2):
        t.add_coordinates(XYZ)
        t.add_box(cell)
    t.close()


def parmed_rst7(path, cell):
    pmd = pytest.importorskip("parmed")
    r = pmd.amber.Rst7(natom=N)
    r.coordinates = XYZ
    r.box = cell
    r.write(str(path))


def parmed_mdcrd(path, cell):
    """Two frames; the second frame's box line holds the cell (its angles too, as cpptraj writes them)."""
    pmd = pytest.importorskip("parmed")
    t = pmd.amber.AmberMdcrd(str(path), N, True, mode="w")
    for box in ([30, 31, 32], cell[:3]):
        t.add_coordinates(XYZ)
        t.add_box(box)
    t.close()
    lines = path.read_text().splitlines()
    lines[-1] += "".join(f"{a:8.3f}" for a in cell[3:])
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("case", sorted(CELLS))
def test_lengths_and_angles_that_make_no_cell_are_refused_by_every_reader(tmp_path, case):
    cell, why = CELLS[case]
    # PDB CRYST1 (trajectory), written here; PQR CRYST1 and mol2 CRYSIN (structures).
    (tmp_path / "c.pdb").write_text(pdb_text(cell))
    refused(tmp_path / "c.pdb", "line 1: CRYST1 cell " + why)
    pqr = pdb_text(cell).replace("  1.00  0.00           C", "  0.0000 1.7000")
    (tmp_path / "c.pqr").write_text(pqr)
    with pytest.raises(RuntimeError, match=re.escape(f"{tmp_path / 'c.pqr'}: line 1: CRYST1 cell {why}")):
        s.PySystem.from_file(str(tmp_path / "c.pqr"))
    # NetCDF and ASCII restarts written by ParmEd: the NetCDF's frame 0 and 1.
    parmed_netcdf(tmp_path / "c.nc", cell)
    refused(tmp_path / "c.nc", "cell " + why)
    parmed_rst7(tmp_path / "c.rst7", cell)
    refused(tmp_path / "c.rst7", "AMBER restart box " + why)
    # An mdcrd's second frame: the first reads.
    parmed_mdcrd(tmp_path / "c.mdcrd", cell)
    traj = s.open_trajectory_auto(str(tmp_path / "c.mdcrd"), system(), has_box=True)
    assert traj.read_chunk(max_frames=1)["frames"] == 1
    with pytest.raises(RuntimeError, match=rf"{re.escape(str(tmp_path / 'c.mdcrd'))}: frame 1: line 5: mdcrd box "
                                           rf"{re.escape(why)}"):
        traj.read_chunk(max_frames=1)


@pytest.mark.parametrize("case", sorted(GRO_CELLS))
def test_gro_box_lines_that_make_no_cell_are_refused(tmp_path, case):
    line, why = GRO_CELLS[case]
    path = tmp_path / "c.gro"
    path.write_text(gro_text(line))
    refused(path, "GRO box " + why)
    with pytest.raises(RuntimeError, match=re.escape(f"{path}: line {N + 3}: GRO box {why}")):
        s.PySystem.from_file(str(path))


def test_lammps_bounds_that_make_no_cell_are_refused(tmp_path):
    def dump(bounds):
        return ("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n"
                + "".join(f"{lo} {hi}\n" for lo, hi in bounds) + "ITEM: ATOMS id x y z\n"
                + "".join(f"{i + 1} {x} {y} {z}\n" for i, (x, y, z) in enumerate(XYZ)))

    def data(bounds):
        return ("t\n\n3 atoms\n1 atom types\n\n" + "".join(f"{lo} {hi} {a}lo {a}hi\n" for (lo, hi), a in zip(bounds, "xyz"))
                + "\nMasses\n\n1 12.011\n\nAtoms\n\n" + "".join(f"{i + 1} 1 {x} {y} {z}\n" for i, (x, y, z) in enumerate(XYZ)))

    good = [(0, 30), (0, 31), (0, 32)]
    for bounds, why in [([(30, 0), (0, 31), (0, 32)], "edge lengths -30, 31 and 32 Å make no cell"),
                        ([(0, 30), (5, 5), (0, 32)], "edge lengths 30, 0 and 32 Å make no cell")]:
        # A dump's later frame that makes no cell is refused there; the one before it reads.
        (tmp_path / "c.lammpstrj").write_text(dump(good) + dump(bounds))
        traj = s.open_trajectory_auto(str(tmp_path / "c.lammpstrj"), system())
        assert traj.read_chunk(max_frames=1)["frames"] == 1
        with pytest.raises(RuntimeError, match=rf"c\.lammpstrj: frame 1: line 17: BOX BOUNDS {why}"):
            traj.read_chunk(max_frames=1)
        (tmp_path / "c.data").write_text(data(bounds))
        with pytest.raises(RuntimeError, match=re.escape(f"c.data: lammps data box {why}")):
            s.PySystem.from_file(str(tmp_path / "c.data"), format="lammps")
    # Bounds of no extent are no box, without a word.
    (tmp_path / "z.lammpstrj").write_text(dump([(0, 0)] * 3))
    assert read(tmp_path / "z.lammpstrj")["box"] is None


def test_zero_cells_stay_a_silent_no_box(tmp_path):
    (tmp_path / "z.pdb").write_text(pdb_text(ZERO))
    parmed_netcdf(tmp_path / "z.nc", ZERO)
    parmed_rst7(tmp_path / "z.rst7", [0.0] * 6)
    (tmp_path / "z.gro").write_text(gro_text("0 0 0"))
    for name in ("z.pdb", "z.nc", "z.rst7", "z.gro"):
        assert read(tmp_path / name)["box"] is None, name
    parmed_mdcrd(tmp_path / "z.mdcrd", ZERO)
    got = read(tmp_path / "z.mdcrd", has_box=True)
    assert got["frames"] == 2 and np.isnan(got["box"][1]).all(), got["box"]
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        s.PySystem.from_file(str(tmp_path / "z.gro"))
    assert not [w for w in told if "box" in str(w.message)]


def mda_dcd(path, dims):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe.empty(N, trajectory=True)
    u.atoms.positions = XYZ
    with mda.Writer(str(path), N) as w, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # MDAnalysis says it writes zeros for a zero cell
        for d in dims:
            u.dimensions = d
            w.write(u.atoms)


def test_dcd_cells_that_make_none_read_as_no_box_with_one_warning(tmp_path):
    good = [30, 31, 32, 90, 90, 90]
    for case, (cell, _) in CELLS.items():
        path = tmp_path / "c.dcd"
        mda_dcd(path, [good, cell, cell, good])
        traj = s.open_trajectory_auto(str(path), system())
        with pytest.warns(UserWarning) as told:
            got = traj.read_chunk(max_frames=9)
        texts = [str(w.message) for w in told]
        assert len(texts) == 1 and texts[0].startswith(f"DCD file {path}: frame 1: its unit cell record ("), case
        if case in ("left-handed", "negative edge"):  # right angles: cosines of 0 in CHARMM's order
            assert texts[0] == (
                f"DCD file {path}: frame 1: its unit cell record ({cell[0]}, 0, {cell[1]}, 0, 0, {cell[2]}) makes no "
                "cell (an edge not finite or of 1e-6 Å or less, or edges of no volume or left-handed): the frame is "
                "read without a box, as is every later frame whose cell makes none")
        assert np.isnan(got["box"][1:3]).all() and np.allclose(got["box"][[0, 3]], good[:3]), case
        # Once per reader: read again, it is not told again; a plan over it runs on the frames with a box.
        traj.reset()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert traj.read_chunk(max_frames=9)["frames"] == 4
    # A plan's run tells it once the run is over, one that fails too (it tells why); zeros
    # are no box without a word.
    mda_dcd(tmp_path / "p.dcd", [good, CELLS["negative edge"][0]])
    traj = s.open_trajectory_auto(str(tmp_path / "p.dcd"), system())
    sel = system().select("all")
    with pytest.warns(UserWarning, match="frame 1: its unit cell record"):
        with pytest.raises(RuntimeError, match="RDF requires orthorhombic box"):
            s.PyRdfPlan(sel, sel, 8, 12.0).run(traj, system())
    mda_dcd(tmp_path / "z.dcd", [good, [0, 0, 0, 90, 90, 90]])
    assert np.isnan(read(tmp_path / "z.dcd")["box"][1]).all()


def test_no_refused_cell_reaches_a_plan_and_fine_cells_copy(tmp_path):
    # A flat cell the plans once met as "requires orthorhombic box" is the reader's refusal now.
    parmed_netcdf(tmp_path / "flat.nc", CELLS["120/120/120"][0])
    sel = system().select("all")
    for plan in (s.PyRdfPlan(sel, sel, 8, 12.0), s.PyRgPlan(sel)):
        with pytest.raises(RuntimeError, match=r"flat\.nc: frame 0: cell lengths 30, 30 and 30 Å and angles"):
            plan.run(s.open_trajectory_auto(str(tmp_path / "flat.nc"), system()), system())
    # The frame editor copies a file whose cell is fine (a truncated octahedron), cell for cell.
    octahedron = [40, 40, 40, 109.4712206, 109.4712206, 109.4712206]
    parmed_netcdf(tmp_path / "oct.nc", octahedron)
    (tmp_path / "top.pdb").write_text(pdb_text(ZERO))
    s.PyFrameEditor.run(str(tmp_path / "top.pdb"), str(tmp_path / "oct.nc"), str(tmp_path / "oct.xtc"))
    m = read(tmp_path / "oct.xtc")["box_matrix"][0].astype(float)
    lengths = np.linalg.norm(m, axis=1)
    assert np.allclose(lengths, 40, atol=1e-3)
    assert np.allclose(np.degrees(np.arccos(m[0] @ m[1] / 1600)), 109.4712, atol=1e-3)
    with pytest.raises(RuntimeError, match=r"flat\.nc: frame 0: cell "):
        s.PyFrameEditor.run(str(tmp_path / "top.pdb"), str(tmp_path / "flat.nc"), str(tmp_path / "flat.xtc"))


# The structure writers of pack_write_output: a box that is no cell is named
# as given, not as add_box_sides widens it.
WRITE_FORMATS = ["pdb", "pqr", "mmcif", "gro", "gromos96", "mol2", "lammps", "rst7", "xyz", "crd"]


@pytest.mark.parametrize("fmt", WRITE_FORMATS)
def test_writers_name_the_box_given(tmp_path, fmt):
    d = {"coords": XYZ.astype(np.float32), "name": ["C"] * N, "element": ["C"] * N, "resname": ["MOL"] * N,
         "resid": [1] * N, "chain": ["A"] * N, "charge": [0.0] * N}
    path = tmp_path / f"o.{fmt}"
    for box, why in [([20, 20, -20], "box edge lengths 20, 20 and -20 Å make no cell"),
                     ([[10, 0, 0], [-5, 8.660254, 0], [-5, -8.660254, 0]], "are singular: they span no volume"),
                     ([[20, 0, 0], [0, -20, 0], [1, 0, 20]], "are left-handed")]:
        path.write_text("kept\n")
        with pytest.raises(RuntimeError) as e:
            s.pack_write_output({**d, "box": box}, fmt, str(path), 1.0, True, 2.0, False, False)
        assert str(e.value).startswith("invalid structure data: box ") and why in str(e.value), str(e.value)
        assert path.read_text() == "kept\n"
    # A margin that makes the no box (zeros) no cell names the box widened.
    with pytest.raises(RuntimeError, match=re.escape("box 0 x 0 x 0 Å widened by -2 Å (add_box_sides) gives edge "
                                                     "lengths -2, -2 and -2 Å make no cell")):
        s.pack_write_output({**d, "box": [0, 0, 0]}, fmt, str(path), 1.0, True, -2.0, False, False)

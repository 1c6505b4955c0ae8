"""Readers judge a cell as the writers do: a box that is no cell (left-handed,
singular, a negative edge, alpha of 180 degrees, 120/120/120 degrees) is
refused naming the file, the frame and the cell, or, where the format makes
it "no box" (DCD), read as no box with a warning; a box of zeros stays a
silent no box. Files come from the peers and engines (ParmEd, MDAnalysis,
MDTraj, gmx trjconv) where they write such cells, else from text written
here or our own files edited; none reaches a plan."""
import os
import re
import shutil
import struct
import subprocess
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


# Box vectors (Å, rows a, b, c) that make no cell, as the formats that store
# vectors hold them, and what the refusal says; the frames around them are
# GOOD. Each value is one that nm floats give back exactly.
GOOD = [[30, 0, 0], [5, 40, 0], [0, 0, 32]]
VECTORS = {
    "left-handed": ([[30, 0, 0], [5, 40, 0], [0, 0, -32]], "box vectors a = (30, 0, 0), b = (5, 40, 0), "
                                                            "c = (0, 0, -32) Å are left-handed"),
    "singular": ([[30, 0, 0], [30, 0, 0], [0, 0, 32]], "box vectors a = (30, 0, 0), b = (30, 0, 0), "
                                                        "c = (0, 0, 32) Å are singular"),
    "negative edge": ([[-30, 0, 0], [0, 40, 0], [0, 0, 32]], "box edge lengths -30, 40 and 32 Å make no cell"),
}


def nm9(vectors):
    """Vectors in nm as our writers store them: Å times the float 0.1."""
    return (np.array(vectors, np.float32) * np.float32(0.1)).astype(np.float32)


def vectors_file(path, fmt, bad):
    """Three frames whose middle box is `bad`: by MDTraj (xtc, trr), by our
    writer then edited (h5md), by gmx trjconv from GRO text (tng)."""
    boxes = [GOOD, bad, GOOD]
    xyz = np.repeat(XYZ[None], 3, 0).astype(np.float32)
    if fmt in ("xtc", "trr"):
        md = pytest.importorskip("mdtraj")
        cls = md.formats.XTCTrajectoryFile if fmt == "xtc" else md.formats.TRRTrajectoryFile
        with cls(str(path), "w") as f:
            f.write(xyz / 10, box=np.array([nm9(b) for b in boxes]))
    elif fmt == "h5md":
        h5py = pytest.importorskip("h5py")
        with s.PyTrajectoryWriter.open(str(path), "h5md", N) as w:
            for k, f in enumerate(xyz):
                w.write_frame(f, box_matrix=np.array(GOOD, np.float32), time_ps=float(k))
        with h5py.File(path, "a") as f:
            f["particles/system/box/edges/value"][1] = nm9(bad)
    elif fmt == "tng":
        gmx = shutil.which("gmx")
        if not gmx:
            pytest.skip("gmx (GROMACS) writes the TNG file here")

        def frame(b):
            v = nm9(b)
            line = " ".join(f"{x:.5f}" for x in (v[0, 0], v[1, 1], v[2, 2], v[0, 1], v[0, 2], v[1, 0], v[1, 2],
                                                   v[2, 0], v[2, 1]))
            return gro_text(line)
        gro = path.with_suffix(".gro")
        gro.write_text("".join(frame(b) for b in boxes))
        subprocess.run([gmx, "-quiet", "trjconv", "-f", str(gro), "-s", str(gro), "-o", str(path)], input="0\n",
                       capture_output=True, text=True, check=True, cwd=path.parent)


@pytest.mark.parametrize("fmt", ["xtc", "trr", "h5md", "tng"])
@pytest.mark.parametrize("case", sorted(VECTORS))
def test_box_vectors_that_make_no_cell_are_refused(tmp_path, fmt, case):
    bad, why = VECTORS[case]
    path = tmp_path / f"c.{fmt}"
    vectors_file(path, fmt, bad)
    traj = s.open_trajectory_auto(str(path), system())
    assert traj.read_chunk(max_frames=1)["frames"] == 1
    # Refused where the frame is read, the reader staying there; by read_frames too.
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            traj.read_chunk(max_frames=9)
        assert f"{path}: frame 1: {fmt.upper()} {why}" in str(e.value), str(e.value)
    with pytest.raises(RuntimeError, match=re.escape(f"frame 1: {fmt.upper()} {why}")):
        s.open_trajectory_auto(str(path), system()).read_frames([1])


def test_a_checkpoint_box_that_makes_no_cell_is_refused(tmp_path):
    path = tmp_path / "state.cpt"
    with s.PyTrajectoryWriter.open(str(path), "cpt", N) as w:
        w.write_frame(XYZ.astype(np.float32), box_matrix=np.array(GOOD, np.float32), time_ps=1.0)
    data = path.read_bytes()
    bad, why = VECTORS["left-handed"]
    path.write_bytes(data.replace(struct.pack(">9f", *nm9(GOOD).ravel()), struct.pack(">9f", *nm9(bad).ravel())))
    with pytest.raises(RuntimeError, match=re.escape(f"{path}: frame 0: CPT {why}")):
        s.PyTrajectory.open_cpt(str(path), system())


@pytest.mark.parametrize("case", sorted(CELLS))
def test_mdtraj_tinker_and_gromos96_cells_that_make_none_are_refused(tmp_path, case):
    cell, why = CELLS[case]
    good = [30, 31, 32, 90, 90, 90]
    md = pytest.importorskip("mdtraj")
    top = md.Topology()
    residue = top.add_residue("MOL", top.add_chain())
    for _ in range(N):
        top.add_atom("C", md.element.carbon, residue)
    with md.formats.HDF5TrajectoryFile(str(tmp_path / "c.h5"), "w") as f:
        f.topology = top
        cells = np.array([good, cell, good], float)
        f.write(coordinates=np.repeat(XYZ[None] / 10, 3, 0).astype(np.float32), cell_lengths=cells[:, :3] / 10,
                cell_angles=cells[:, 3:])
    refused(tmp_path / "c.h5", "MDTraj cell " + why, frame=1)
    atoms = "".join(f"{i + 1:6d}  C   {x:12.6f}{y:12.6f}{z:12.6f}     1\n" for i, (x, y, z) in enumerate(XYZ))
    arc = "".join(f"{N:6d}  t\n" + " ".join(f"{v:.6f}" for v in c) + "\n" + atoms for c in (good, cell))
    (tmp_path / "c.arc").write_text(arc)
    refused(tmp_path / "c.arc", "Tinker cell " + why, frame=1)
    (tmp_path / "c.txyz").write_text(arc.split(atoms)[1] + atoms)
    with pytest.raises(RuntimeError, match=re.escape(f"line 2: tinker xyz cell {why}")):
        s.PySystem.from_file(str(tmp_path / "c.txyz"))


@pytest.mark.parametrize("case", sorted(GRO_CELLS))
def test_gromos96_boxes_that_make_no_cell_are_refused(tmp_path, case):
    line, why = GRO_CELLS[case]
    atoms = "".join(f"    1 MOL   C     {i + 1:6d}{x / 10:15.9f}{y / 10:15.9f}{z / 10:15.9f}\n"
                    for i, (x, y, z) in enumerate(XYZ))
    frame = lambda box: f"TITLE\nt\nEND\nPOSITION\n{atoms}END\nBOX\n{box}\nEND\n"
    path = tmp_path / "c.g96"
    path.write_text(frame("3 3.1 3.2") + frame(line))
    refused(path, "Gromos96 box " + why, frame=1)
    path.write_text(frame(line))
    with pytest.raises(RuntimeError, match=re.escape(f"{path}: line 10: gromos96 box {why}")):
        s.PySystem.from_file(str(path))


def test_a_cryst1_field_not_finite_is_refused(tmp_path):
    path = tmp_path / "c.pdb"
    for text in ("      nan", "      inf", "     1e39"):
        path.write_text(pdb_text([30, 31, 32, 90, 90, 90]).replace("   30.000", text, 1))
        refused(path, f"line 1: CRYST1 a '{text.strip()}' is not a finite number")
    # Fields that do not read as numbers at all stay no box, as they were.
    path.write_text(pdb_text([30, 31, 32, 90, 90, 90]).replace("   30.000", "      abc", 1))
    assert read(path)["box"] is None


def test_lammps_bounds_that_make_no_cell_are_refused(tmp_path):
    def dump(bounds):
        return ("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n"
                + "".join(f"{lo} {hi}\n" for lo, hi in bounds) + "ITEM: ATOMS id x y z\n"
                + "".join(f"{i + 1} {x} {y} {z}\n" for i, (x, y, z) in enumerate(XYZ)))

    def data(bounds):
        return ("t\n\n3 atoms\n1 atom types\n\n" + "".join(f"{lo} {hi} {a}lo {a}hi\n" for (lo, hi), a in zip(bounds, "xyz"))
                + "\nMasses\n\n1 12.011\n\nAtoms\n\n" + "".join(f"{i + 1} 1 {x} {y} {z}\n" for i, (x, y, z) in enumerate(XYZ)))

    good = [(0, 30), (0, 31), (0, 32)]
    for bounds, why in [([(30, 0), (0, 31), (0, 32)], "edge lengths -30, 31 and 32 Å make no cell")]:
        # A dump's later frame that makes no cell is refused there; the one before it reads.
        (tmp_path / "c.lammpstrj").write_text(dump(good) + dump(bounds))
        traj = s.open_trajectory_auto(str(tmp_path / "c.lammpstrj"), system())
        assert traj.read_chunk(max_frames=1)["frames"] == 1
        with pytest.raises(RuntimeError, match=rf"c\.lammpstrj: frame 1: line 17: BOX BOUNDS {why}"):
            traj.read_chunk(max_frames=1)
        (tmp_path / "c.data").write_text(data(bounds))
        with pytest.raises(RuntimeError, match=re.escape(f"c.data: lammps data box {why}")):
            s.PySystem.from_file(str(tmp_path / "c.data"), format="lammps")
    # LAMMPS data bounds open along an axis (a two-dimensional run's) are no
    # box, told once naming the file and the cell.
    open_data = tmp_path / "open.data"
    open_data.write_text(data([(0, 30), (5, 5), (0, 32)]))
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        system_read = s.PySystem.from_file(str(open_data), format="lammps")
    told = [str(x.message) for x in w]
    assert len(told) == 1 and str(open_data) in told[0] and "edges 30, 0 and 32 Å" in told[0], told
    assert len(system_read.atom_table()["name"]) == 3
    with pytest.warns(UserWarning, match=r"open\.data: its box bounds give edges 30, 0 and 32 Å"):
        writer = s.PyStructureWriter.open(str(open_data), 3)
    writer.write_structure(str(tmp_path / "open.gro"), np.asarray(XYZ, np.float32))
    assert (tmp_path / "open.gro").read_text().splitlines()[-1].split() == ["0.00000"] * 3
    # Bounds of no extent are no box, without a word.
    (tmp_path / "z.lammpstrj").write_text(dump([(0, 0)] * 3))
    assert read(tmp_path / "z.lammpstrj")["box"] is None


def test_zero_cells_stay_a_silent_no_box(tmp_path):
    (tmp_path / "z.pdb").write_text(pdb_text(ZERO))
    parmed_netcdf(tmp_path / "z.nc", ZERO)
    parmed_rst7(tmp_path / "z.rst7", [0.0] * 6)
    (tmp_path / "z.gro").write_text(gro_text("0 0 0"))
    vectors_file(tmp_path / "z.xtc", "xtc", [[0, 0, 0]] * 3)
    for name in ("z.pdb", "z.nc", "z.rst7", "z.gro"):
        assert read(tmp_path / name)["box"] is None, name
    assert np.isnan(read(tmp_path / "z.xtc")["box_matrix"][1]).all()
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
                "cell (an edge not finite or of 1e-6 Å or less, an angle not a cosine nor degrees below 180, or edges "
                "of no volume or left-handed): the frame is read without a box, as is every later frame whose cell "
                "makes none")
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


def test_a_dcd_cell_past_the_float_range_is_refused_naming_the_file_and_frame(tmp_path):
    # Edges of 3.4e38 Å are finite 32-bit floats, but the cell's volume is not.
    good = [30, 31, 32, 90, 90, 90]
    path = tmp_path / "big.dcd"
    mda_dcd(path, [good, [3.4e38, 31, 32, 90, 90, 90], good])
    with pytest.raises(RuntimeError, match=re.escape(f"dcd error: {path}: frame 1: DCD unit cell record (") +
                       r".*makes a cell whose volume, .* Å³, passes the largest 32-bit float"):
        s.open_trajectory_auto(str(path), system()).read_chunk(max_frames=9)
    got = s.open_trajectory_auto(str(path), system()).read_frames(range(1))
    assert got["frames"] == 1 and np.allclose(got["box"], [good[:3]])
    mda_dcd(path, [good, [1e12, 31, 32, 90, 90, 90]])  # the volume a float still holds
    assert np.allclose(read(path)["box"][1], [1e12, 31, 32])
    # An edge stored as a double past any 32-bit float: refused, not a cell of inf.
    for edge in (1e300, 3.5e38, 1e39):
        with s.PyTrajectoryWriter.open(str(path), "dcd", N) as w:
            for b in (31, 33):
                w.write_frame(XYZ.astype(np.float32), box_lengths=np.array([30, b, 32], np.float32))
        raw = path.read_bytes()
        path.write_bytes(raw[: raw.rindex(struct.pack("<d", 33.0))] + struct.pack("<d", edge) +
                         raw[raw.rindex(struct.pack("<d", 33.0)) + 8:])
        with pytest.raises(RuntimeError, match=re.escape(f"dcd error: {path}: frame 1: DCD unit cell record (") +
                           ".* " + re.escape(f"has an edge of {edge:g} Å, beyond the 3.4028235e+38 Å a 32-bit float holds")):
            s.open_trajectory_auto(str(path), system()).read_chunk(max_frames=9)


VOLUME_PAST_A_FLOAT = r"box is no cell a DCD reader takes back: .*passes the largest 32-bit float"


def one_edge_past(edge, size):
    return re.escape(f"box edge {edge} of {size:g} Å is past 6.981e+12 Å, the edge of the largest cube")


@pytest.mark.parametrize("box, words", [(np.full(3, edge), VOLUME_PAST_A_FLOAT) for edge in (7e12, 1e13, 1e20, 1e30, 3.4e38)]
                         + [([1e30, 31, 32], one_edge_past("a", 1e30)), ([30, 1e30, 32], one_edge_past("b", 1e30)),
                            ([30, 31, 7e12], one_edge_past("c", 7e12))])
def test_the_dcd_writer_refuses_a_cell_past_its_bounds_before_writing_the_frame(tmp_path, box, words):
    # The cells its reader refuses (a volume past a float), and any one edge past the largest cube.
    path = tmp_path / "w.dcd"
    w = s.PyTrajectoryWriter.open(str(path), "dcd", N)
    w.write_frame(XYZ.astype(np.float32), box_lengths=np.array([30, 31, 32], np.float32))
    w.flush()
    size = path.stat().st_size
    with pytest.raises(RuntimeError, match=r"^invalid: DCD frame 1 " + words):
        w.write_frame(XYZ.astype(np.float32), box_lengths=np.array(box, np.float32))
    w.close()
    assert path.stat().st_size == size
    got = read(path)
    assert got["frames"] == 1 and np.allclose(got["box"], [[30, 31, 32]])


def test_the_dcd_writer_takes_the_largest_cells_a_float_volume_holds(tmp_path):
    path = tmp_path / "w.dcd"
    with s.PyTrajectoryWriter.open(str(path), "dcd", N) as w:
        for edge in (1e12, 6.9e12):  # the largest cube is about 6.98e12 Å
            w.write_frame(XYZ.astype(np.float32), box_lengths=np.full(3, edge, np.float32))
    assert np.allclose(read(path)["box"], [[1e12] * 3, [6.9e12] * 3], rtol=1e-6)


def dcd_with_record(path, record):
    """Our two-frame DCD, its second cell record replaced (CHARMM's order:
    a, gamma, b, beta, alpha, c; angles as cosines or degrees)."""
    with s.PyTrajectoryWriter.open(str(path), "dcd", N) as w:
        for b in (31, 33):
            w.write_frame(XYZ.astype(np.float32), box_lengths=np.array([30, b, 32], np.float32))
    raw = path.read_bytes()
    at = raw.rindex(struct.pack("<d", 30.0))
    path.write_bytes(raw[:at] + struct.pack("<6d", *record) + raw[at + 48:])


@pytest.mark.parametrize("record", [
    (30, 90, 31, 1.7e308, 90, 32),  # beta
    (30, 7e12, 31, 90, 90, 32),  # gamma: read in the other order it would be an edge
    (30, 90, 31, 90, -3.5, 32),  # alpha, a cosine past -1
    (30, 90, 31, 90, 1e5, 32),
    (30, 180, 31, 90, 90, 32),
])
def test_a_dcd_angle_outside_any_cell_on_its_own_reads_as_no_box_naming_the_frame(tmp_path, record):
    path = tmp_path / "a.dcd"
    dcd_with_record(path, record)
    with pytest.warns(UserWarning) as told:
        got = s.open_trajectory_auto(str(path), system()).read_chunk(max_frames=9)
    texts = [str(w.message) for w in told]
    assert len(texts) == 1 and texts[0].startswith(f"DCD file {path}: frame 1: its unit cell record ("), texts
    assert "an angle not a cosine nor degrees below 180" in texts[0], texts
    assert np.allclose(got["box"][0], [30, 31, 32]) and np.isnan(got["box"][1]).all()
    assert got["box_matrix"] is None or np.isnan(got["box_matrix"][1]).all()
    # Angles held, in degrees or as cosines, still make the cell.
    for held in ((30, 90, 31, 90, 80, 32), (30, 0, 31, 0, 0.1, 32)):
        dcd_with_record(path, held)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            matrix = s.open_trajectory_auto(str(path), system()).read_frames([1])["box_matrix"][0]
        assert np.isclose(np.degrees(np.arccos(np.dot(matrix[1], matrix[2]) / 31 / 32)), 80, atol=1e-3) or \
            np.isclose(np.dot(matrix[1], matrix[2]) / 31 / 32, 0.1, atol=1e-5)


@pytest.mark.parametrize("box, part", [([1e30, 31, 32], "a.x 1e+29"), ([1e5, 31, 32], "a.x 10000"),
                                       ([30, 1e4, 32], "b.y 1000")])
def test_the_gro_structure_writer_holds_the_box_to_the_trajectory_writer_s_bound(tmp_path, box, part):
    d = {"coords": XYZ.astype(np.float32), "name": ["C"] * N, "element": ["C"] * N, "resname": ["MOL"] * N,
         "resid": [1] * N, "chain": ["A"] * N, "box": box}
    path = tmp_path / "o.gro"
    words = re.escape(f"GRO box {part} nm is outside the range GRO holds")
    with pytest.raises(RuntimeError, match=words):
        s.pack_write_output(d, "gro", str(path), 0.1, False, 0.0, False, False)
    assert not path.exists()
    with s.PyTrajectoryWriter.open(str(tmp_path / "t.gro"), "gro", N) as w:
        with pytest.raises(RuntimeError, match=words):
            w.write_frame(XYZ.astype(np.float32), box_lengths=np.array(box, np.float32))
    # The largest box both take.
    d["box"] = [99990, 9990, 9990]
    s.pack_write_output(d, "gro", str(path), 0.1, False, 0.0, False, False)
    assert path.read_text().splitlines()[-1].split() == ["9999.00000", "999.00000", "999.00000"]
    with s.PyTrajectoryWriter.open(str(tmp_path / "t.gro"), "gro", N) as w:
        w.write_frame(XYZ.astype(np.float32), box_lengths=np.array(d["box"], np.float32))


def test_a_gro_box_line_left_blank_reads_as_no_box_with_one_warning(tmp_path):
    atoms = "".join(f"{1:5d}{'SOL':<5}{'OW':>5}{k + 1:5d}{0.1 * k:8.3f}{0.2:8.3f}{0.3:8.3f}\n" for k in range(N))
    path = tmp_path / "blank.gro"
    path.write_text("".join(f"t\n{N:5d}\n{atoms}{box}\n" for box in ("   ", "   3.00000   3.00000   3.00000")))
    with pytest.warns(UserWarning) as told:
        got = s.open_trajectory_auto(str(path), system()).read_chunk(max_frames=9)
    assert [str(w.message) for w in told] == [
        f"GRO file {path}: frame 0: its box line is blank: the frame is read without a box, as is every later "
        "frame whose box line is blank"]
    assert np.isnan(got["box"][0]).all() and np.allclose(got["box"][1], [30, 30, 30])
    # A structure read takes its first frame alike; a box line that is not
    # there at all is refused.
    with pytest.warns(UserWarning) as told:
        assert s.PySystem.from_file(str(path)).n_atoms() == N
    assert [str(w.message) for w in told] == [
        f"GRO file {path}: its box line is blank: the structure is read without a box"]
    (tmp_path / "cut.gro").write_text(f"t\n{N:5d}\n{atoms}")
    with pytest.raises(RuntimeError, match=re.escape(f"{tmp_path / 'cut.gro'}: GRO missing box line")):
        s.PySystem.from_file(str(tmp_path / "cut.gro"))
    # gmx check reads such a file too ("Bad box in file"), counting both frames.
    if shutil.which("gmx") is None:
        assert not (os.environ.get("SYLO_REQUIRE_PEERS") or os.environ.get("CI")), "gmx is not installed"
    else:
        check = subprocess.run(["gmx", "-quiet", "check", "-f", str(path)], capture_output=True, text=True)
        assert re.search(r"^Coords\s+2\s", check.stdout + check.stderr, re.M), check.stderr[-600:]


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


def test_from_numpy_boxes_are_finite_and_of_no_sign():
    xyz = np.repeat(XYZ[None], 2, 0).astype(np.float32)
    for box, why in [(np.array([30.0, np.nan, 32.0]), "box lengths 30, nan and 32 Å are not all finite"),
                     (np.array([1e39, 31.0, 32.0]), "box lengths inf, 31 and 32 Å are not all finite"),
                     (np.array([[30, 31, 32], [-30, 31, 32]], np.float32),
                      "frame 1 box edge lengths -30, 31 and 32 Å make no cell")]:
        with pytest.raises(RuntimeError, match=re.escape(why)):
            s.PyTrajectory.from_numpy(xyz, box=box)
    # A zero length is an axis without periodicity, as image takes it.
    flat = s.PyTrajectory.from_numpy(xyz, box=np.array([10.0, 10.0, 0.0])).read_chunk()
    assert flat["box"][0].tolist() == [10, 10, 0]
    # A NaN row is a frame without a box, as read_frames gives it.
    got = s.PyTrajectory.from_numpy(xyz, box=np.array([[30, 31, 32], [np.nan] * 3])).read_chunk()
    assert np.isnan(got["box"][1]).all() and list(got["box"][0]) == [30, 31, 32]


def scaled_netcdf(path, cells, scale=(0.5, 2.0)):
    """A two-dimensional LAMMPS run as chemfiles' scaled_traj.nc holds it:
    coordinates and velocities stored with scale factors, each frame's cell
    from `cells` (lengths, angles)."""
    netCDF4 = pytest.importorskip("netCDF4")
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions, d.ConventionVersion = "AMBER", "1.0"
    for name, size in (("frame", None), ("atom", N), ("spatial", 3), ("cell_spatial", 3), ("cell_angular", 3)):
        d.createDimension(name, size)
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    v = d.createVariable("velocities", "f4", ("frame", "atom", "spatial"))
    lengths = d.createVariable("cell_lengths", "f8", ("frame", "cell_spatial"))
    angles = d.createVariable("cell_angles", "f8", ("frame", "cell_angular"))
    c.units, v.units, angles.units = "angstrom", "angstrom/picosecond", "degree"
    for var, k in ((c, scale[0]), (v, scale[1])):
        var.set_auto_scale(False)
        var.scale_factor = k
    for f, cell in enumerate(cells):
        c[f] = (XYZ + f) / scale[0]
        v[f] = -XYZ / scale[1]
        lengths[f], angles[f] = cell[:3], cell[3:]
    d.close()


def open_axis_files(tmp_path):
    """Files whose frame 1 has a cell with one zero edge, frames 0 and 2 a
    cell: each path, the cell as the warning names it, the box of frame 0."""
    good = [30, 31, 32, 90, 90, 90]
    flat = [107.60887145996094, 107.60887145996094, 0, 90, 90, 90]
    scaled_netcdf(tmp_path / "c.nc", [good, flat, good])
    (tmp_path / "c.gro").write_text(gro_text("3 3.1 3.2") + gro_text("3 3 0") + gro_text("3 3.1 3.2"))
    models = [pdb_text(cell).replace("END\n", "ENDMDL\n") for cell in (good, [30, 0, 30, 90, 90, 90], good)]
    (tmp_path / "c.pdb").write_text("".join(f"MODEL {k + 1:8d}\n{m}" for k, m in enumerate(models)) + "END\n")

    def dump(bounds):
        return ("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n3\nITEM: BOX BOUNDS pp pp pp\n"
                + "".join(f"{lo} {hi}\n" for lo, hi in bounds) + "ITEM: ATOMS id x y z\n"
                + "".join(f"{i + 1} {x} {y} {z}\n" for i, (x, y, z) in enumerate(XYZ)))
    box = [(0, 30), (0, 31), (0, 32)]
    (tmp_path / "c.lammpstrj").write_text(dump(box) + dump([(0, 30), (5, 5), (0, 32)]) + dump(box))
    return {
        "c.nc": ("NetCDF file", "its cell of lengths 107.60887 and 107.60887"[:25], [30, 31, 32]),
        "c.gro": ("GRO file", "its cell of edge lengths 30, 30 and 0 Å", [30, 31, 32]),
        "c.pdb": ("PDB file", "its cell of edge lengths 30, 0 and 30 Å", [30, 31, 32]),
        "c.lammpstrj": ("LAMMPS dump file", "its cell of edge lengths 30, 0 and 32 Å", [30, 31, 32]),
    }


def test_a_cell_with_an_open_axis_reads_as_no_box_with_one_warning(tmp_path):
    for name, (label, cell, box) in open_axis_files(tmp_path).items():
        path = tmp_path / name
        traj = s.open_trajectory_auto(str(path), system())
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            got = traj.read_chunk(max_frames=9)
        texts = [str(w.message) for w in told]
        assert len(texts) == 1, (name, texts)
        assert texts[0].startswith(f"{label} {path}: frame 1: {cell}"), texts[0]
        assert texts[0].endswith("has an open axis (an edge of zero length), which no periodic cell has: the "
                                 "frame and every later frame whose cell has one are read without a box"), texts[0]
        assert got["frames"] == 3 and np.isnan(got["box"][1]).all(), name
        assert np.allclose(got["box"][[0, 2]], box, atol=1e-3), name
        # Told once per reader: read again, it is not told again.
        traj.reset()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert traj.read_chunk(max_frames=9)["frames"] == 3
    # The NetCDF's values are chemfiles', scale factors applied.
    chemfiles = pytest.importorskip("chemfiles")
    ours = s.open_trajectory_auto(str(tmp_path / "c.nc"), system())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = ours.read_chunk(max_frames=9, include_velocities=True)
    with chemfiles.Trajectory(str(tmp_path / "c.nc")) as t, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # chemfiles doubts a zero length
        for f in range(3):
            frame = t.read()
            assert np.allclose(got["coords"][f], frame.positions, atol=1e-5)
            assert np.allclose(got["velocities"][f], frame.velocities, atol=1e-5)
            assert np.allclose(frame.positions, XYZ + f)


def test_an_open_axis_in_the_first_frame_and_in_a_gro_structure(tmp_path):
    # A NetCDF whose every frame is flat (chemfiles' scaled_traj.nc): one warning, at frame 0.
    flat = [107.6, 107.6, 0, 90, 90, 90]
    scaled_netcdf(tmp_path / "flat.nc", [flat, flat])
    with pytest.warns(UserWarning, match=r"flat\.nc: frame 0: its cell of lengths 107\.6, 107\.6 and 0 Å") as told:
        got = s.open_trajectory_auto(str(tmp_path / "flat.nc"), system()).read_chunk(max_frames=9)
    assert len(told) == 1 and got["box"] is None
    # The restart of such a run (chemfiles' scaled_traj.ncrst), its coordinates scaled.
    netCDF4 = pytest.importorskip("netCDF4")
    with netCDF4.Dataset(str(tmp_path / "flat.ncrst"), "w", format="NETCDF3_64BIT_OFFSET") as d:
        d.Conventions, d.ConventionVersion = "AMBERRESTART", "1.0"
        for name, size in (("atom", N), ("spatial", 3), ("cell_spatial", 3), ("cell_angular", 3)):
            d.createDimension(name, size)
        c = d.createVariable("coordinates", "f8", ("atom", "spatial"))
        c.units = "angstrom"
        c.set_auto_scale(False)
        c.scale_factor = 0.5
        c[:] = XYZ / 0.5
        d.createVariable("cell_lengths", "f8", ("cell_spatial",))[:] = flat[:3]
        d.createVariable("cell_angles", "f8", ("cell_angular",))[:] = flat[3:]
    with pytest.warns(UserWarning, match=r"flat\.ncrst: frame 0: its cell of lengths 107\.6, 107\.6 and 0 Å"):
        got = s.open_trajectory_auto(str(tmp_path / "flat.ncrst"), system()).read_chunk()
    assert got["box"] is None and np.allclose(got["coords"][0], XYZ)
    # The GRO structure route: one warning naming the file and the box line.
    (tmp_path / "flat.gro").write_text(gro_text("3 3 0"))
    with pytest.warns(UserWarning) as told:
        sysm = s.PySystem.from_file(str(tmp_path / "flat.gro"))
    assert [str(w.message) for w in told if "box" in str(w.message)] == [
        f"GRO file {tmp_path / 'flat.gro'}: its box line of edge lengths 30, 30 and 0 Å has an open axis (an edge "
        "of zero length), which no periodic cell has: the structure is read without a box"]
    assert sysm.n_atoms() == N
    # Written from it with no box given, the structure has none (GRO's zeros).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        writer = s.PyStructureWriter.open(str(tmp_path / "flat.gro"), N)
    writer.write_structure(str(tmp_path / "out.gro"), XYZ.astype(np.float32))
    assert (tmp_path / "out.gro").read_text().splitlines()[-1].split() == ["0.00000"] * 3
    # A negative edge beside a zero one stays refused.
    (tmp_path / "neg.gro").write_text(gro_text("3 -3 0"))
    refused(tmp_path / "neg.gro", "GRO box edge lengths 3, -3 and 0 nm make no cell")


def test_plans_that_need_the_box_volume_refuse_an_open_axis():
    xyz = np.repeat(XYZ[None], 2, 0).astype(np.float32)
    box = np.array([[10, 10, 10], [10, 10, 0]], np.float32)
    sel = system().select("all")
    cases = [(s.PyRdfPlan(sel, sel, 4, 5.0, volume=True),
              "rdf box normalization (volume=True): the run's frame 1 box 10 x 10 x 0 Å has an open axis"),
             (s.PyLinearDensityPlan(sel, axis="x", norm="density"),
              "lineardensity density normalization: the run's frame 1 box 10 x 10 x 0 Å has an open axis (an edge of zero "
              "length) across x"),
             (s.PyDensityMapPlan(sel, average="z", bin=1.0),
              "densmap requires positive averaging-axis span: the run's frame 1 box 10 x 10 x 0 Å has an open axis"),
             (s.PyBondiFfvPlan(sel),
              "bondi_ffv: the run's frame 1 box 10 x 10 x 0 Å has an open axis (an edge of zero length), which "
              "gives no volume")]
    for plan, why in cases:
        with pytest.raises(RuntimeError, match=re.escape(why)):
            plan.run(s.PyTrajectory.from_numpy(xyz, box=box), system())
    # Those that need no volume run: images skip the open axis.
    s.PyRdfPlan(sel, sel, 4, 5.0).run(s.PyTrajectory.from_numpy(xyz, box=box), system())
    s.PyRdfPlan(sel, sel, 4, 5.0, volume=True).run(s.PyTrajectory.from_numpy(xyz, box=box[0]), system())


def test_hausdorff_images_the_axes_that_have_an_edge():
    xyz = np.array([[[1, 1, 1], [9, 9, 9], [2, 8, 30]]], np.float32)
    a, b = system().select_indices([0]), system().select_indices([1, 2])
    for box in ([10, 10, 0], [0, 10, 10], [10, 0, 10]):
        edges = np.array(box, np.float64)
        d = xyz[0, [1, 2]].astype(np.float64) - xyz[0, 0]
        d -= np.where(edges > 0, np.round(d / np.where(edges > 0, edges, 1)) * edges, 0)
        r = np.linalg.norm(d, axis=1)
        want = max(r.min(), r.max())  # one atom against two: the larger of both directed distances
        got = s.PyHausdorffPlan(a, b, pbc="orthorhombic").run(
            s.PyTrajectory.from_numpy(xyz, box=np.array(box, np.float32)), system())
        assert np.asarray(got)[0] == pytest.approx(want, rel=1e-6), box


def test_a_gro_box_of_nine_values_along_the_axes_is_orthorhombic(tmp_path):
    # The same cube as three values and as nine with zero off-diagonals.
    atoms = "".join(f"{1:5d}{'MOL':<5}{'C':>5}{i + 1:5d}{x / 10:8.3f}{y / 10:8.3f}{z / 10:8.3f}\n"
                    for i, (x, y, z) in enumerate(XYZ))
    runs = []
    for line in ("   3.00000   3.00000   3.00000", "   3.00000   3.00000   3.00000   0.00000   0.00000"
                 "   0.00000   0.00000   0.00000   0.00000", "   3.00000   3.00000   3.00000  -0.00000   0.00000"
                 "   0.00000  -0.00000   0.00000  -0.00000"):
        path = tmp_path / "cube.gro"
        path.write_text(f"cube\n{N:5d}\n{atoms}{line}\n")
        got = s.open_trajectory_auto(str(path), system()).read_chunk()
        np.testing.assert_array_equal(got["box"], [[30, 30, 30]])
        np.testing.assert_array_equal(got["box_matrix"], [np.diag([30.0, 30, 30])])
        sel = system().select("all")
        out = s.PyRdfPlan(sel, sel, 4, 5.0, volume=True).run(s.open_trajectory_auto(str(path), system()), system())
        runs.append(np.asarray(out["g_r"] if isinstance(out, dict) else out))
    np.testing.assert_array_equal(runs[0], runs[1])


def g96_frames(box_block, frames=2):
    atoms = "".join(f"{1:5d} {'MOL':<5} {'C':<5}{i + 1:7d}{x / 10:15.9f}{y / 10:15.9f}{z / 10:15.9f}\n"
                    for i, (x, y, z) in enumerate(XYZ))
    return "".join(f"TITLE\nframe {k}\nEND\nTIMESTEP\n{k:15d}{float(k):15.6f}\nEND\nPOSITION\n{atoms}END\n"
                   f"{box_block}" for k in range(frames))


# A GENBOX block is a box: NTB 1 its lengths, NTB 2 the cell its lengths and
# angles make (as MDAnalysis makes the cell of those numbers), NTB 0 none; an
# NTB not read is warned of once by each route, the frames read without a box.
def test_a_gromos96_genbox_block_gives_the_box(tmp_path):
    from MDAnalysis.lib.mdamath import triclinic_vectors
    cases = [("1\n 3.0 4.0 5.0\n 90.0 90.0 90.0\n 0.0 0.0 0.0\n 0.0 0.0 0.0", [30, 40, 50], np.diag([30.0, 40, 50])),
             ("2\n 3.0 3.5 4.0\n 70.0 80.0 60.0\n 0.0 0.0 0.0\n 0.0 0.0 0.0", None,
              triclinic_vectors([30, 35, 40, 70, 80, 60])),
             ("0\n 0.0 0.0 0.0\n 0.0 0.0 0.0\n 0.0 0.0 0.0\n 0.0 0.0 0.0", None, None)]
    path = tmp_path / "genbox.g96"
    for block, lengths, matrix in cases:
        path.write_text(g96_frames(f"GENBOX\n    {block}\nEND\n"))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            warnings.filterwarnings("ignore", message=".*carries no masses")
            s.PySystem.from_file(str(path))
            got = s.open_trajectory_auto(str(path), system()).read_chunk()
        assert got["frames"] == 2
        if lengths is None:
            assert got["box"] is None
        else:
            np.testing.assert_array_equal(got["box"], [lengths] * 2)
        if matrix is None:
            assert got["box_matrix"] is None or np.isnan(got["box_matrix"]).all()
        else:
            np.testing.assert_allclose(got["box_matrix"], [matrix] * 2, atol=1e-4)
    path.write_text(g96_frames("GENBOX\n    3\n 3.0 3.0 3.0\n 90.0 90.0 90.0\nEND\n"))
    why = ("its GENBOX block has NTB 3, which is none of the boundaries read (0 vacuum, 1 rectangular, 2 triclinic, "
           "-1 truncated octahedron)")
    with pytest.warns(UserWarning) as told:
        s.PySystem.from_file(str(path))
        got = s.open_trajectory_auto(str(path), system()).read_chunk()
    assert [str(w.message) for w in told if "GENBOX" in str(w.message)] == [
        f"Gromos96 file {path}: {why}: the structure is read without a box",
        f"Gromos96 file {path}: frame 0: {why}: the frame is read without a box, as is every later frame whose "
        "GENBOX block is so"]
    assert got["frames"] == 2 and got["box"] is None
    path.write_text(g96_frames("GENBOX\n    2\n 3.0 3.0\nEND\n", 1))
    for read in (lambda: s.PySystem.from_file(str(path)), lambda: s.open_trajectory_auto(str(path), system())):
        with pytest.raises(RuntimeError, match="Gromos96 GENBOX block of NTB 2 holds 3 numbers where NTB, three "
                                               "lengths and three angles take 7"):
            read()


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

import contextlib
import os
import pathlib
import re
import threading
import warnings

import numpy as np
import pytest

import sylo_py as s
from sylo_py._errors import UnknownFormatError

N = 4
ATOMS = np.array([[1.0, 2.0, 3.0], [4.5, -5.25, 6.0], [7.0, 8.0, 9.5], [10.0, 11.0, 12.0]], np.float32)
BOX = np.array([30.0, 31.0, 32.0], np.float32)


def small_system():
    return s.PySystem.from_arrays({"name": ["A", "B", "C", "D"]})


def open_or_skip(path, fmt, n_atoms=N, **kw):
    try:
        return s.PyTrajectoryWriter.open(str(path), fmt, n_atoms, **kw)
    except RuntimeError as exc:
        if str(exc).startswith("unsupported: "):  # TNG without GROMACS's runtime library
            pytest.skip(f"{fmt} writer unavailable here: {exc}")
        raise


# format, opener, frames the format holds, coordinate tolerance (Å), extras written and read back
ROUND_TRIPS = [
    ("dcd", "open_dcd", 3, 1e-4, ()),
    ("xtc", "open_xtc", 3, 1e-2, ()),
    ("gro", "open_gro", 3, 1e-2, ("velocities",)),
    ("g96", "open_g96", 3, 1e-4, ("velocities",)),
    ("h5md", "open_h5md", 3, 1e-4, ("velocities", "forces")),
    ("tng", "open_tng", 3, 1e-2, ("velocities", "forces")),
    ("cpt", "open_cpt", 1, 1e-4, ("velocities", "lambda")),
    ("trr", "open_trr", 3, 1e-4, ("velocities", "forces", "lambda")),
]


@pytest.mark.parametrize("fmt,opener,frames,tol,extras", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_round_trip_through_readers(tmp_path, fmt, opener, frames, tol, extras):
    path = tmp_path / f"out.{fmt}"
    w = open_or_skip(path, fmt, n_frames=frames)
    written = []
    for f in range(frames):
        coords = ATOMS + f
        vel = (ATOMS * 0.5 + f).astype(np.float32)
        frc = (ATOMS * -2.0 + f).astype(np.float32)
        kw = {}
        if "velocities" in extras:
            kw["velocities"] = vel
        if "forces" in extras:
            kw["forces"] = frc
        if "lambda" in extras:
            kw["lambda_value"] = 0.25 * f
        # A DCD holds times only as its steps x one timestep: these it says it leaves out.
        with (pytest.warns(UserWarning, match=r"frame 0: the dcd file keeps none of the times given, as frame 0 "
                                              r"at 0\.5 ps has step 0")
              if fmt == "dcd" and f == 0 else contextlib.nullcontext()):
            w.write_frame(coords, box_lengths=BOX, time_ps=1.5 * f + 0.5, **kw)
        written.append((coords, vel, frc))
    w.flush()
    del w

    traj = getattr(s.PyTrajectory, opener)(str(path), small_system())
    got = traj.read_chunk(include_velocities="velocities" in extras, include_forces="forces" in extras,
                          include_lambda="lambda" in extras)
    assert got["frames"] == frames
    for f, (coords, vel, frc) in enumerate(written):
        np.testing.assert_allclose(got["coords"][f], coords, atol=tol)
        np.testing.assert_allclose(got["box"][f], BOX, atol=tol)
        if "velocities" in extras:
            np.testing.assert_allclose(got["velocities"][f], vel, atol=tol)
        if "forces" in extras:
            np.testing.assert_allclose(got["forces"][f], frc, rtol=1e-5, atol=tol)
        if "lambda" in extras:
            assert got["lambda_value"][f] == pytest.approx(0.25 * f)
    if fmt != "dcd":
        np.testing.assert_allclose(got["time_ps"], [1.5 * f + 0.5 for f in range(frames)], atol=1e-3)
    assert traj.read_chunk() is None


@pytest.mark.parametrize("fmt,opener,frames", [r[:3] for r in ROUND_TRIPS], ids=[r[0] for r in ROUND_TRIPS])
def test_frames_written_without_a_box_read_as_no_box(tmp_path, fmt, opener, frames):
    """XTC, TRR, CPT and GRO store no box as zeros, as GROMACS writes it;
    every reader gives it back as no box, as MDAnalysis and MDTraj do."""
    path = tmp_path / f"nobox.{fmt}"
    w = open_or_skip(path, fmt, n_frames=frames)
    for f in range(frames):
        w.write_frame(ATOMS + f, time_ps=float(f))
    del w
    got = getattr(s.PyTrajectory, opener)(str(path), small_system()).read_chunk()
    assert got["frames"] == frames and got["box"] is None and got["box_matrix"] is None


# MDAnalysis's own words on the files without a box it writes and reads here,
# and on the masses it cannot guess for the names A and D.
@pytest.mark.filterwarnings("ignore:missing dimension - setting unit cell to zeroed box:UserWarning",
                            r"ignore:Empty box \[0., 0., 0.\] found - treating as missing unit cell:UserWarning",
                            "ignore:Unknown masses are set to 0.0:PendingDeprecationWarning")
def test_a_zero_box_of_other_writers_is_no_box(tmp_path):
    import MDAnalysis as mda
    u = mda.Universe.empty(N, trajectory=True, atom_resindex=[0] * N)
    u.add_TopologyAttr("names", ["A", "B", "C", "D"])
    u.add_TopologyAttr("resnames", ["R"])
    u.add_TopologyAttr("resids", [1])
    u.atoms.positions = ATOMS
    u.dimensions = None
    for fmt in ("gro", "xtc", "trr"):
        with mda.Writer(str(tmp_path / f"mda.{fmt}"), N) as w:
            w.write(u.atoms)
        got = s.open_trajectory_auto(str(tmp_path / f"mda.{fmt}"), small_system()).read_chunk()
        assert got["box"] is None and got["box_matrix"] is None, fmt
        assert mda.Universe(str(tmp_path / "mda.gro"), str(tmp_path / f"mda.{fmt}")).dimensions is None
    # Nine zeros on a GRO box line are no box too; a box with one length has open axes: no box, told.
    atoms = "".join(f"    1R       {n}    {k + 1}   0.100   0.200   0.300\n" for k, n in enumerate("ABCD"))
    for line in ("0 0 0 0 0 0 0 0 0", "   0.00000   0.00000   0.00000"):
        (tmp_path / "z.gro").write_text(f"t\n    4\n{atoms}{line}\n")
        assert s.PyTrajectory.open_gro(str(tmp_path / "z.gro"), small_system()).read_chunk()["box"] is None, line
    (tmp_path / "z.gro").write_text(f"t\n    4\n{atoms}   3.00000   0.00000   0.00000\n")
    with pytest.warns(UserWarning, match="frame 0: its cell of edge lengths 30, 0 and 0 Å has an open axis"):
        assert s.PyTrajectory.open_gro(str(tmp_path / "z.gro"), small_system()).read_chunk()["box"] is None


@pytest.mark.parametrize("name", [" XTC ", "Xtc", "xtc\n"])
def test_open_accepts_format_in_any_case_with_blanks(tmp_path, name):
    w = s.PyTrajectoryWriter.open(str(tmp_path / "x.bin"), name, N)  # the extension plays no part
    w.write_frame(ATOMS, time_ps=0.0)
    del w
    assert s.PyTrajectory.open_xtc(str(tmp_path / "x.bin"), small_system()).count_frames() == 1


KNOWN_WRITERS = " (PyTrajectoryWriter writes dcd, xtc, gro, g96, h5md, tng, cpt, trr, xyz, pdb, netcdf)"


@pytest.mark.parametrize("name,shown,then", [("gromos96", "gromos96", ""), ("H5", "h5", ""), ("   ", "", ""),
                                             ("", "", ""),
                                             ("pdbqt", "pdbqt", "; PDBQT trajectories are read only: write pdb")])
def test_open_refuses_unknown_formats(tmp_path, name, shown, then):
    with pytest.raises(RuntimeError) as e:
        s.PyTrajectoryWriter.open(str(tmp_path / "x"), name, N)
    assert str(e.value) == f"unsupported trajectory writer format: {shown}{KNOWN_WRITERS}{then}"
    assert not (tmp_path / "x").exists()


def test_open_argument_errors(tmp_path):
    for fmt in ("xtc", "nonsense"):
        with pytest.raises(RuntimeError, match=r"^n_atoms must be > 0$"):
            s.PyTrajectoryWriter.open(str(tmp_path / "x"), fmt, 0)
    with pytest.raises(OverflowError):
        s.PyTrajectoryWriter.open(str(tmp_path / "x"), "xtc", -1)
    with pytest.raises(TypeError, match="n_frames"):
        s.PyTrajectoryWriter.open(str(tmp_path / "x"), "dcd", 3, "many")
    with pytest.raises(TypeError, match="^argument 'path': 'int' object cannot be converted to 'str'$"):
        s.PyTrajectoryWriter.open(3, "xtc", 3)
    s.PyTrajectoryWriter.open(tmp_path / "x", "xtc", 3).close()  # a path-like object is a path
    with pytest.raises(TypeError, match="^No constructor defined$"):
        s.PyTrajectoryWriter()
    with pytest.raises(RuntimeError, match="^io error: "):
        s.PyTrajectoryWriter.open(str(tmp_path / "missing" / "x.trr"), "trr", N)


def test_step_counter_counts_successful_frames(tmp_path):
    # Without a time the step is stored as the time, which the reader gives back.
    path = tmp_path / "steps.gro"
    w = s.PyTrajectoryWriter.open(str(path), "gro", N)
    w.write_frame(ATOMS)
    w.write_frame(ATOMS)
    w.write_frame(ATOMS, step=100)
    with pytest.raises(RuntimeError, match="^unsupported: the gro format holds no forces: "):
        w.write_frame(ATOMS, forces=ATOMS)
    w.write_frame(ATOMS)  # the refused frame did not count
    with pytest.raises(RuntimeError, match=r"^coords must have shape \(4, 3\)$"):
        w.write_frame(ATOMS[:3])
    w.write_frame(ATOMS)
    del w
    times = s.PyTrajectory.open_gro(str(path), small_system()).read_chunk()["time_ps"]
    assert times.tolist() == [0.0, 1.0, 100.0, 3.0, 4.0]


def test_frame_array_checks(tmp_path):
    w = s.PyTrajectoryWriter.open(str(tmp_path / "a.trr"), "trr", N)
    with pytest.raises(RuntimeError, match=r"^coords must have shape \(4, 3\)$"):
        w.write_frame(np.zeros((N, 4), np.float32))
    with pytest.raises(RuntimeError, match=r"^coords must have shape \(4, 3\)$"):
        w.write_frame(ATOMS, velocities=np.zeros((N + 1, 3), np.float32))
    with pytest.raises(TypeError, match="coords"):
        w.write_frame(ATOMS.astype(np.float64))
    with pytest.raises(TypeError, match="forces"):
        w.write_frame(ATOMS, forces=ATOMS.reshape(-1))
    with pytest.raises(TypeError, match="coords"):
        w.write_frame(ATOMS.tolist())
    with pytest.raises(RuntimeError, match=r"^box_lengths must have shape \(3,\)$"):
        w.write_frame(ATOMS, box_lengths=np.ones(4, np.float32))
    with pytest.raises(RuntimeError, match=r"^box_matrix must have shape \(3, 3\)$"):
        w.write_frame(ATOMS, box_matrix=np.ones((2, 3), np.float32))
    with pytest.raises(OverflowError):
        w.write_frame(ATOMS, step=-1)
    fortran = np.asfortranarray(ATOMS)
    sliced = np.ascontiguousarray(np.hstack([ATOMS, ATOMS]))[:, ::2]
    assert not sliced.flags.c_contiguous
    tri = np.array([[30, 0, 0], [5, 31, 0], [2, 3, 32]], np.float32)
    w.write_frame(fortran, box_lengths=np.ones(7, np.float32), box_matrix=tri, time_ps=0.0)  # the matrix wins
    w.write_frame(sliced, time_ps=1.0)
    del w
    traj = s.PyTrajectory.open_trr(str(tmp_path / "a.trr"), small_system())
    got = traj.read_chunk()
    np.testing.assert_allclose(got["coords"][0], ATOMS, atol=1e-5)
    np.testing.assert_allclose(got["coords"][1], np.hstack([ATOMS, ATOMS])[:, ::2], atol=1e-5)
    # Frame 0 has the matrix; frame 1, without a box, NaN rows.
    np.testing.assert_allclose(got["box_matrix"][0], tri, atol=1e-5)
    assert np.isnan(got["box_matrix"][1]).all() and got["box"] is None
    np.testing.assert_allclose(traj.read_frames([0])["box_matrix"][0], tri, atol=1e-5)


# What each kind's format holds besides positions, box, step and time.
HOLDS = {"dcd": (), "xtc": (), "gro": ("velocities",), "g96": ("velocities",),
         "h5md": ("velocities", "forces"), "tng": ("velocities", "forces"),
         "cpt": ("velocities", "lambda_value"), "trr": ("velocities", "forces", "lambda_value"),
         "xyz": (), "pdb": (), "netcdf": ("velocities", "forces")}
EXTRAS = {"velocities": ATOMS, "forces": ATOMS, "lambda_value": 0.5}


@pytest.mark.parametrize("fmt", sorted(HOLDS))
def test_every_extra_a_format_cannot_hold_is_refused_and_the_old_file_kept(tmp_path, fmt):
    system = small_system() if fmt in ("xyz", "pdb") else None
    for field in sorted(set(EXTRAS) - set(HOLDS[fmt])):
        path = tmp_path / f"{field}.{fmt}"
        path.write_bytes(b"the file that was here\n")
        w = open_or_skip(path, fmt, system=system)
        with pytest.raises(RuntimeError, match=rf"^unsupported: the {fmt} format holds no {field}: give the "
                                               rf"frame without {field}, or write trr, which holds "):
            w.write_frame(ATOMS, **{field: EXTRAS[field]})
        del w
        assert path.read_bytes() == b"the file that was here\n"
    # What the format holds is taken, and a refused frame after it neither
    # reaches the file nor counts.
    path = tmp_path / f"kept.{fmt}"
    w = open_or_skip(path, fmt, system=system)
    with (pytest.warns(UserWarning, match=r"^the xyz format holds no box: the box of frame 0 is left out")
          if fmt == "xyz" else contextlib.nullcontext()):
        w.write_frame(ATOMS, box_lengths=BOX, time_ps=0.0, **{field: EXTRAS[field] for field in HOLDS[fmt]})
    if len(HOLDS[fmt]) < 3:
        with pytest.raises(RuntimeError, match="^unsupported: "):
            w.write_frame(ATOMS, velocities=ATOMS, forces=ATOMS, lambda_value=0.5)
    del w
    back = s.open_trajectory_auto(str(path), system or small_system()).read_chunk()
    assert back["frames"] == 1
    np.testing.assert_allclose(back["coords"][0], ATOMS, atol=1e-2)


# A GRO trajectory given the system names its atoms as the structure
# writer does, in every frame: names and residues read back, a name cut to
# its five columns is warned of, a residue number the columns cannot hold
# refused before the file is made.
def test_gro_trajectory_takes_the_systems_names(tmp_path):
    names = {"name": ["OW", "HW1", "C1234567", "NA"], "resname": ["SOL", "SOL", "LIG", "ION"],
             "resid": [7, 7, 8, 100001], "element": ["O", "H", "C", "Na"], "mass": [16.0, 1.0, 12.0, 23.0]}
    system = s.PySystem.from_arrays(names)
    path = tmp_path / "named.gro"
    with pytest.warns(UserWarning, match=r"cut 1 name to the 5 characters its columns hold: atom name "
                                         r"'C1234567' to 'C1234' \(atom 2\); wrote 1 residue number as the last five digits"):
        w = s.PyTrajectoryWriter.open(str(path), "gro", N, system=system)
    for k in range(3):
        w.write_frame(ATOMS + k, box_lengths=BOX, time_ps=float(k))
    w.close()
    lines = path.read_text().splitlines()
    frames = [lines[k * (N + 3) + 2:k * (N + 3) + 2 + N] for k in range(3)]
    assert len(lines) == 3 * (N + 3)
    assert all([a[:20] for a in f] == ["    7SOL     OW    1", "    7SOL    HW1    2",
                                       "    8LIG  C1234    3", "    1ION     NA    4"] for f in frames)
    with pytest.warns(UserWarning, match="carries no masses"):
        back = s.PySystem.from_file(str(path)).atom_table()
    assert back["name"] == ["OW", "HW1", "C1234", "NA"] and back["resname"] == names["resname"]
    assert back["resid"] == [7, 7, 8, 1] and back["mass"][0] > 15
    traj = s.PyTrajectory.open_gro(str(path), system).read_chunk()
    np.testing.assert_allclose(traj["coords"], [ATOMS + k for k in range(3)], atol=1e-2)
    # Without a system the atoms are named by their place, as before.
    w = s.PyTrajectoryWriter.open(str(tmp_path / "plain.gro"), "gro", N)
    w.write_frame(ATOMS)
    w.close()
    assert (tmp_path / "plain.gro").read_text().splitlines()[2][:20] == "    1MOL     X1    1"
    low = s.PySystem.from_arrays({**names, "name": ["OW", "HW1", "C1", "NA"], "resid": [1, 1, 2, -10000]})
    with pytest.raises(RuntimeError, match=r"GRO residue number -10000 of atom 3 is outside the range"):
        s.PyTrajectoryWriter.open(str(tmp_path / "low.gro"), "gro", N, system=low)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["named.gro", "plain.gro"]


def test_flushed_tng_writer_is_closed(tmp_path):
    # Its flush finishes the file, so the writer is closed as close() leaves it.
    w = open_or_skip(tmp_path / "c.tng", "tng")
    w.write_frame(ATOMS, box_lengths=BOX, time_ps=0.0)
    w.flush()
    assert repr(w).endswith(", closed>")
    for later in (lambda: w.write_frame(ATOMS), w.flush):
        with pytest.raises(ValueError, match=r"^PyTrajectoryWriter '.*c\.tng' is closed$"):
            later()
    w.close()  # closing again does nothing
    del w
    assert s.PyTrajectory.open_tng(str(tmp_path / "c.tng"), small_system()).count_frames() == 1


def test_writer_used_on_another_thread(tmp_path):
    w = s.PyTrajectoryWriter.open(str(tmp_path / "t.xtc"), "xtc", N)
    caught = []

    def other():
        try:
            w.write_frame(ATOMS, box_lengths=BOX, time_ps=0.0)
            w.flush()
        except BaseException as exc:
            caught.append(exc)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert not caught
    w.write_frame(ATOMS + 1, box_lengths=BOX, time_ps=1.0)
    w.close()
    assert s.open_trajectory_auto(str(tmp_path / "t.xtc"), small_system()).count_frames() == 2


def test_registration_order():
    names = s.__all__
    at = names.index("PyTrajectory")
    assert names[at:at + 4] == ["PyTrajectory", "PyTrajectoryWriter", "open_trajectory_auto",
                                "resolve_trajectory_format"]
    # the structure step follows every name of the trajectory step (its plan classes included)
    w = names.index("PyStructureWriter")
    assert names[w + 1] == "PyFrameEditor" and w > at
    for plan in ("PyRgPlan", "PyRmsdPlan", "PyAnalyzeModesPlan"):
        assert plan not in names or names.index(plan) < w


# --- PyStructureWriter ------------------------------------------------------

PDB_TOPOLOGY = """\
ATOM      1  N   ALA A   1       0.000   0.000   0.000  1.00  0.00           N
ATOM      2  CA  ALA A   1       1.000   0.000   0.000  1.00  0.00           C
ATOM      3  C   ALA A   1       2.000   0.000   0.000  1.00  0.00           C
HETATM    4  O   HOH B   2       3.000   0.000   0.000  1.00  0.00           O
END
"""


@pytest.fixture
def topology(tmp_path):
    path = tmp_path / "top.pdb"
    path.write_text(PDB_TOPOLOGY)
    return path


def test_structure_writer_pdb_header_and_atoms(tmp_path, topology):
    sw = s.PyStructureWriter.open(str(topology), N)
    out = tmp_path / "f.pdb"
    sw.write_structure(str(out), ATOMS, frame_index=7, time_ps=12.0)
    lines = out.read_text().splitlines()
    assert lines[:4] == [
        "HEADER    GENERATED BY KELM-MD FRAMES",
        "TITLE     kelm-md frame 7 time_ps=12",
        "REMARK     Generated by kelm-md frames",
        "REMARK     Unit cell missing; CRYST1 set to unitary values",
    ]
    assert lines[4].startswith("CRYST1    1.000    1.000    1.000")
    top = s.PySystem.from_file(str(out))
    assert top.n_atoms() == N
    np.testing.assert_allclose(top.positions0(), ATOMS, atol=1e-3)
    atoms = [l for l in lines if l.startswith(("ATOM", "HETATM"))]
    assert atoms[3].startswith("HETATM") and " HOH B   2" in atoms[3]

    sw.write_structure(str(out), ATOMS, box_lengths=BOX)
    lines = out.read_text().splitlines()
    assert lines[1] == "TITLE     kelm-md frame 0" and lines[3].startswith("CRYST1   30.000   31.000   32.000")


@pytest.mark.parametrize("time,title", [(1.5, "kelm-md frame 3 time_ps=1.5"), (2.0, "kelm-md frame 3 time_ps=2"),
                                        (0.25, "kelm-md frame 3 time_ps=0.25"), (None, "kelm-md frame 3")])
def test_structure_writer_gro_title(tmp_path, topology, time, title):
    sw = s.PyStructureWriter.open(str(topology), N)
    out = tmp_path / "f.gro"
    sw.write_structure(str(out), ATOMS, frame_index=3, time_ps=time)
    text = out.read_text()
    lines = text.split("\n")
    assert lines[0] == "Generated by " + title and text.endswith("\n") and "\r" not in text
    assert lines[-2].split() == ["0.00000"] * 3  # no box anywhere: a zero box, no remark


def test_structure_writer_long_gro_title_is_cut(tmp_path, topology):
    sw = s.PyStructureWriter.open(str(topology), N)
    out = tmp_path / "f.gro"
    sw.write_structure(str(out), ATOMS, frame_index=2**64 - 1, time_ps=3.0e38)
    first = out.read_text().split("\n")[0]
    assert len(first) == 79 and first.startswith("Generated by kelm-md frame 18446744073709551615 time_ps=3")


def test_structure_writer_frames_of_many_pieces(tmp_path, fixtures):
    # 47,681 atoms: a GRO of 2.2 MB, a PDB of 3.9 MB, each staged a piece at a time.
    template = fixtures / "peer" / "adk_oplsaa.gro"
    system = s.PySystem.from_file(str(template))
    sw = s.PyStructureWriter.open(str(template), system.n_atoms())
    gro, pdb = tmp_path / "f.gro", tmp_path / "f.pdb"
    sw.write_structure(str(gro), system.positions0(), frame_index=4)
    given = template.read_text().splitlines()
    written = gro.read_text().splitlines()
    assert written[0] == "Generated by kelm-md frame 4" and written[1:-1] == given[1:-1]
    assert [float(v) for v in written[-1].split()] == [float(v) for v in given[-1].split()]
    with pytest.warns(UserWarning, match="1303 residue numbers as the last four digits"):
        sw.write_structure(str(pdb), system.positions0(), frame_index=5)
    lines = pdb.read_text().splitlines()
    assert lines[1] == "TITLE     kelm-md frame 5" and lines[-1] == "END"
    assert [l[:6] for l in lines].count("HEADER") == 1 and lines.count("END") == 1
    back = s.PySystem.from_file(str(pdb))
    assert back.atom_table()["name"] == system.atom_table()["name"]
    np.testing.assert_allclose(back.positions0(), system.positions0(), atol=1e-3)


def test_structure_writer_uses_template_box(tmp_path):
    top = tmp_path / "top.gro"
    top.write_text("t\n 2\n    1SOL     OW    1   0.100   0.200   0.300\n"
                   "    1SOL    HW1    2   0.200   0.200   0.300\n   2.00000   3.00000   4.00000\n")
    sw = s.PyStructureWriter.open(str(top), 2)
    out = tmp_path / "o.pdb"
    sw.write_structure(str(out), np.zeros((2, 3), np.float32))
    text = out.read_text()
    assert "Unit cell missing" not in text
    cryst = [l for l in text.splitlines() if l.startswith("CRYST1")]
    assert cryst and cryst[0].startswith("CRYST1   20.000   30.000   40.000")


@pytest.mark.parametrize("name,ok", [("a.PDB", True), ("a.pdb ", True), ("a.Gro", True),
                                     ("a.xyz", False), ("noext", False), ("a.", False)])
def test_structure_writer_output_extension(tmp_path, topology, name, ok):
    sw = s.PyStructureWriter.open(str(topology), N)
    path = tmp_path / name
    if ok:
        sw.write_structure(str(path), ATOMS)
        assert path.read_text().startswith(("HEADER", "Generated by "))
    else:
        # The path and what is written; a path of no extension says so.
        ext = name.rpartition(".")[2] if "." in name else ""
        why = (f"unsupported structure output extension: \\.{ext} for {re.escape(str(path))}: " if ext
               else f"{re.escape(str(path))} has no extension to name the format to write: ")
        with pytest.raises(RuntimeError, match=rf"^invalid: {why}write_structure writes \.pdb, \.ent and \.gro files"):
            sw.write_structure(str(path), ATOMS)
        assert not path.exists()


@pytest.mark.parametrize("name,what", [("x.parm7", "an AMBER topology (prmtop)"),
                                       ("x.prmtop", "an AMBER topology (prmtop)"),
                                       ("x.psf", "a PSF topology"), ("x.zz", None)])
def test_structure_writer_names_the_templates_it_takes_and_a_topology_s_routes(tmp_path, name, what):
    path = tmp_path / name
    path.write_text("%VERSION\n" if what else "x\n")
    with pytest.raises(RuntimeError) as e:
        s.PyStructureWriter.open(str(path), 6)
    text = str(e.value)
    assert text.startswith(f"parse error: unsupported input format: {name.rpartition('.')[2]}")
    assert str(path) in text and "a template is a structure file of one of: pdb, " in text, text
    assert "gro" in text and "cif" in text and "mol2" in text
    assert ((what and f"{path} is {what}, which holds no structure to write frames on" in text and
             'pack_write_output({**system.atom_table(), "coords": coords}, "pdb", path' in text)
            or (not what and "pack_write_output" not in text)), text


@pytest.mark.parametrize("fmt,value,ok", [("pdb", 9999.999, True), ("pdb", 10000.0, False),
                                          ("pdb", -999.999, True), ("pdb", -1000.0, False),
                                          ("gro", 99999.99, True), ("gro", -9999.996, False)])
def test_structure_writer_coordinate_range(tmp_path, topology, fmt, value, ok):
    sw = s.PyStructureWriter.open(str(topology), N)
    coords = ATOMS.copy()
    coords[2, 1] = value
    path = tmp_path / f"r.{fmt}"
    if ok:
        sw.write_structure(str(path), coords)
    else:
        # The value as written (nm for GRO), the atom and the range the format holds.
        why = (rf"structure output for '.*r\.pdb' does not fit PDB columns \(pdb y coordinate '{value:g}' of "
               r"atom 2, outside -999\.999 to 9999\.999 Å, exceeds fixed-column width\); write the frame as \.gro"
               if fmt == "pdb" else
               r"GRO y coordinate -999\.99963 nm of atom 2 is outside the range GRO holds, -999\.999 to 9999\.999 nm")
        with pytest.raises(RuntimeError, match=rf"^invalid: {why}$"):
            sw.write_structure(str(path), coords)
        assert not path.exists()


def test_structure_writer_argument_errors(tmp_path, topology):
    with pytest.raises(RuntimeError, match="^n_atoms must be > 0$"):
        s.PyStructureWriter.open(str(tmp_path / "missing.pdb"), 0)
    with pytest.raises(RuntimeError, match="^mismatch: topology atom count 4 does not match trajectory atom count 5$"):
        s.PyStructureWriter.open(str(topology), 5)
    # A path of no file, named or not: the path's state first.
    with pytest.raises(FileNotFoundError, match="^io error: .*noext: No such file or directory$"):
        s.PyStructureWriter.open(str(tmp_path / "noext"), N)
    with pytest.raises(RuntimeError, match="^io error: "):
        s.PyStructureWriter.open(str(tmp_path / "missing.pdb"), N)
    other = tmp_path / "top.txt"
    other.write_text(PDB_TOPOLOGY)
    sw = s.PyStructureWriter.open(str(other), N, topology_format="  PDB ")
    out = str(tmp_path / "o.pdb")
    with pytest.raises(TypeError, match="coords"):
        sw.write_structure(out, ATOMS.astype(np.float64))
    with pytest.raises(RuntimeError, match=r"^coords must have shape \(4, 3\)$"):
        sw.write_structure(out, np.zeros((N, 4), np.float32), box_matrix=np.ones((2, 2), np.float32))
    with pytest.raises(TypeError, match="frame_index"):
        sw.write_structure(out, ATOMS, frame_index=None)
    with pytest.raises(RuntimeError, match=r"^box_matrix must have shape \(3, 3\)$"):
        sw.write_structure(str(tmp_path / "o.xyz"), ATOMS, box_matrix=np.ones((2, 2), np.float32))
    sw.write_structure(out, np.ascontiguousarray(ATOMS.T).T, box_lengths=np.ones(5, np.float32),
                       box_matrix=np.diag(BOX).astype(np.float32))
    assert "CRYST1   30.000   31.000   32.000" in pathlib.Path(out).read_text()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        s.PyStructureWriter()


def test_structure_writer_refuses_what_pdb_columns_cannot_hold(tmp_path):
    top = tmp_path / "big.gro"
    top.write_text("t\n 1\n-1000SOL     OW    1   0.100   0.200   0.300\n   2.00000   2.00000   2.00000\n")
    sw = s.PyStructureWriter.open(str(top), 1)
    with pytest.raises(RuntimeError, match=r"^invalid: structure output for '.*/o\.pdb' does not fit PDB columns "
                                           r"\(pdb residue id '-1000' exceeds fixed-column width\); "
                                           r"write the frame as \.gro$"):
        sw.write_structure(str(tmp_path / "o.pdb"), np.zeros((1, 3), np.float32))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.gro"]  # no mmCIF beside it either
    sw.write_structure(str(tmp_path / "o.gro"), np.zeros((1, 3), np.float32))
    assert s.PySystem.from_file(str(tmp_path / "o.gro")).n_atoms() == 1


# --- PyFrameEditor ----------------------------------------------------------

@pytest.fixture
def engine(fixtures):
    return fixtures / "engine"


def run(engine, out, **kw):
    return s.PyFrameEditor.run(str(engine / "box.gro"), str(engine / "md.xtc"), str(out), **kw)


def test_editor_open_range_with_step(engine, tmp_path):
    out = tmp_path / "sub.xtc"
    res = run(engine, out, step=3)
    assert res == {
        "status": "ok", "command": "frames",
        "topology": {"path": str(engine / "box.gro"), "format": "gro"},
        "trajectory": {"path": str(engine / "md.xtc"), "format": "xtc", "length_scale": None, "total_frames": 21},
        "selection": {"mode": "range", "begin": 0, "end": 21, "step": 3},
        "written_frames": 7, "output_mode": "trajectory", "outputs": [str(out)],
    }
    assert list(res) == ["status", "command", "topology", "trajectory", "selection", "written_frames",
                         "output_mode", "outputs"]
    water = s.PySystem.from_file(str(engine / "box.gro"))
    want = s.PyTrajectory.open_xtc(str(engine / "md.xtc"), water).read_frame_range(0, 21, 3, include_time=True)
    got = s.PyTrajectory.open_xtc(str(out), water).read_chunk()
    assert got["frames"] == 7
    np.testing.assert_allclose(got["coords"], want["coords"], atol=2e-3)
    np.testing.assert_allclose(got["time_ps"], want["time_ps"], atol=1e-5)
    np.testing.assert_allclose(got["box"], want["box"], atol=1e-5)


def test_editor_xtc_to_trr(engine, tmp_path):
    res = run(engine, tmp_path / "x.trr", end=2)
    assert res["written_frames"] == 2
    water = s.PySystem.from_file(str(engine / "box.gro"))
    got = s.PyTrajectory.open_trr(str(tmp_path / "x.trr"), water).read_chunk()
    assert got["frames"] == 2 and np.allclose(got["time_ps"], [0.0, 0.02])


@pytest.mark.parametrize("kw,written,sources", [
    ({"begin": 4, "end": 9, "chunk_frames": 2}, 5, [4, 5, 6, 7, 8]),
    ({"begin": 18, "end": 100}, 3, [18, 19, 20]),
    ({"begin": 1, "end": 20, "step": 9, "chunk_frames": 0}, 3, [1, 10, 19]),
])
@pytest.mark.parametrize("ext", ["dcd", "h5md", "tng"])
def test_editor_bounded_ranges(engine, tmp_path, kw, written, sources, ext):
    out = tmp_path / f"r.{ext}"
    try:
        res = run(engine, out, **kw)
    except RuntimeError as exc:
        if ext == "tng" and str(exc).startswith("unsupported: "):
            pytest.skip(f"TNG unavailable here: {exc}")
        raise
    assert res["written_frames"] == written and res["trajectory"]["total_frames"] is None
    assert res["selection"] == {"mode": "range", "begin": kw["begin"], "end": kw["end"], "step": kw.get("step", 1)}
    water = s.PySystem.from_file(str(engine / "box.gro"))
    want = s.PyTrajectory.open_xtc(str(engine / "md.xtc"), water).read_frames(sources)
    got = s.open_trajectory_auto(str(out), water).read_chunk()
    np.testing.assert_allclose(got["coords"], want["coords"], atol=1e-2 if ext == "tng" else 1e-4)
    np.testing.assert_allclose(got["box"], want["box"], atol=1e-4)


def test_editor_structure_series_and_single(engine, tmp_path):
    res = run(engine, tmp_path / "out.PDB", step=10)
    assert res["output_mode"] == "structure_series" and res["written_frames"] == 3
    assert res["outputs"] == [str(tmp_path / f"out_{i}.pdb") for i in (0, 10, 20)]
    text = (tmp_path / "out_10.pdb").read_text().splitlines()
    assert text[:3] == ["HEADER    GENERATED BY KELM-MD FRAMES", "TITLE     kelm-md frame 10 time_ps=0.2",
                        "REMARK     Generated by kelm-md frames"]
    res = run(engine, tmp_path / "x.pdb", begin=5, end=6)
    assert res["output_mode"] == "single_structure" and res["outputs"] == [str(tmp_path / "x.pdb")]
    assert res["selection"] == {"mode": "range", "begin": 5, "end": 6, "step": 1}
    res = run(engine, tmp_path / "one.gro", index=4, step=0)
    assert res["selection"] == {"mode": "single", "index": 4} and res["written_frames"] == 1
    assert res["output_mode"] == "single_structure"
    assert (tmp_path / "one.gro").read_text().startswith("Generated by kelm-md frame 4 time_ps=0.08\n 1044\n")
    res = run(engine, tmp_path / "one.trr", index=20)
    assert res["output_mode"] == "trajectory" and res["outputs"] == [str(tmp_path / "one.trr")]


def test_editor_gro_frame_of_many_pieces_keeps_velocities(fixtures, tmp_path):
    # 47,681 atom lines with velocities: a 3.3 MB file staged a piece at a time.
    template = fixtures / "peer" / "adk_oplsaa.gro"
    system = s.PySystem.from_file(str(template))
    coords = system.positions0()
    vel = ((np.arange(coords.size, dtype=np.float32) % 97) * 0.5 - 20).reshape(coords.shape)
    trr = tmp_path / "in.trr"
    w = s.PyTrajectoryWriter.open(str(trr), "trr", system.n_atoms())
    w.write_frame(coords, box_lengths=np.array([80, 80, 80], np.float32), time_ps=2.0, velocities=vel)
    w.close()
    out = tmp_path / "one.gro"
    s.PyFrameEditor.run(str(template), str(trr), str(out), index=0, step=0)
    lines = out.read_text().splitlines()
    assert lines[0] == "Generated by kelm-md frame 0 time_ps=2" and len(lines) == system.n_atoms() + 3
    assert [l[:44] for l in lines[2:-1]] == [l[:44] for l in template.read_text().splitlines()[2:-1]]
    got = s.PyTrajectory.open_gro(str(out), system).read_chunk(include_velocities=True)
    np.testing.assert_allclose(got["velocities"][0], vel, atol=1e-3)


def test_editor_trr_keeps_extras(engine, tmp_path):
    out = tmp_path / "y.TRR"
    res = s.PyFrameEditor.run(str(engine / "box.gro"), str(engine / "md.trr"), str(out), begin=2, end=5)
    assert res["written_frames"] == 3
    water = s.PySystem.from_file(str(engine / "box.gro"))
    kw = dict(include_velocities=True, include_forces=True, include_time=True)
    want = s.PyTrajectory.open_trr(str(engine / "md.trr"), water).read_frame_range(2, 5, 1, **kw)
    got = s.PyTrajectory.open_trr(str(out), water).read_frame_range(0, 3, 1, **kw)
    for key in ("coords", "velocities", "forces", "time_ps"):
        np.testing.assert_allclose(got[key], want[key], rtol=1e-6, atol=1e-5)


def left_out(fmt, counts):
    return [f"{fmt} output holds no {field}: the {field.replace('_value', ' values')} of {n} frame"
            f"{'' if n == 1 else 's'} were left out" for field, n in counts]


@pytest.mark.parametrize("out,kw,warned", [
    ("y.xtc", {}, left_out("XTC", [("velocities", 11), ("forces", 11)])),
    ("y.dcd", {"begin": 9}, left_out("DCD", [("velocities", 2), ("forces", 2)])),
    ("y.pdb", {"index": 1}, left_out("PDB", [("velocities", 1), ("forces", 1)])),
    ("y.pdb", {"end": 2}, left_out("PDB", [("velocities", 2), ("forces", 2)])),
    ("y.gro", {"index": 1}, left_out("GRO", [("forces", 1)])),
    ("y.h5md", {}, None),
    ("y.trr", {}, None),
])
def test_editor_reports_what_its_output_cannot_hold(engine, tmp_path, out, kw, warned):
    res = s.PyFrameEditor.run(str(engine / "box.gro"), str(engine / "md.trr"), str(tmp_path / out), **kw)
    assert res.get("warnings") == warned
    # An input without extras loses nothing.
    assert "warnings" not in run(engine, tmp_path / out, **kw)


def test_editor_reports_lambda_values_left_out(tmp_path):
    top = tmp_path / "top.pdb"
    top.write_text(PDB_TOPOLOGY)
    src = tmp_path / "fep.trr"
    w = s.PyTrajectoryWriter.open(str(src), "trr", N)
    for lam in (0.0, 0.5, 1.0):
        w.write_frame(ATOMS, lambda_value=lam, time_ps=lam)
    del w
    res = s.PyFrameEditor.run(str(top), str(src), str(tmp_path / "o.h5md"))
    # A lambda of 0 is every file's default and is no loss.
    assert res["warnings"] == left_out("H5MD", [("lambda_value", 2)])
    res = s.PyFrameEditor.run(str(top), str(src), str(tmp_path / "o.trr"))
    assert "warnings" not in res
    back = s.PyTrajectory.open_trr(str(tmp_path / "o.trr"), small_system()).read_chunk(include_lambda=True)
    assert back["lambda_value"].tolist() == [0.0, 0.5, 1.0]


@pytest.mark.parametrize("out,kw,exc,msg", [
    ("y.trj", {}, ValueError, r"^unsupported output extension: \.trj$"),
    ("y.xtc", {"begin": 30, "end": 40}, ValueError, "^begin frame is greater than or equal to end frame$"),
    ("y.xtc", {"begin": 21, "end": 40}, ValueError, "^begin frame is greater than or equal to end frame$"),
    ("y.xtc", {"begin": 21}, ValueError, "^begin frame is greater than or equal to end frame$"),
    ("y.xtc", {"end": 5, "step": 0}, ValueError, "^step must be >= 1$"),
    ("y.xtc", {"step": 0}, ValueError, "^step must be >= 1$"),
    ("y.pdb", {"index": 21}, ValueError, "^frame index 21 is out of range$"),
    ("y.xtc", {"traj_format": "tpr"}, ValueError, "^unsupported trajectory format 'tpr' for .*gmx trjconv"),
    ("y.xtc", {"begin": -1}, OverflowError, None),
    ("y.xtc", {"begin": None}, TypeError, "begin"),
])
def test_editor_errors(engine, tmp_path, out, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        run(engine, tmp_path / out, **kw)
    assert list(tmp_path.iterdir()) == []


def test_editor_input_checks(engine, tmp_path):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        s.PyFrameEditor()
    with pytest.raises(UnknownFormatError, match=r"^topology format must be pdb, ent, pdbqt, or gro, not "
                                                 f"'prmtop': {re.escape(str(tmp_path / 'x.prmtop'))}$"):
        s.PyFrameEditor.run(str(tmp_path / "x.prmtop"), str(engine / "md.xtc"), str(tmp_path / "o.xtc"))
    # A trajectory that is not there: the OSError of its cause, as on every route.
    with pytest.raises(FileNotFoundError, match=r"^io error: .*none\.xtc: No such file or directory$"):
        s.PyFrameEditor.run(str(engine / "box.gro"), str(tmp_path / "none.xtc"), str(tmp_path / "o.xtc"),
                            end=3, step=0)
    other = tmp_path / "small.pdb"
    other.write_text(PDB_TOPOLOGY)
    with pytest.raises(RuntimeError, match=r"^trajectory atom count 1044 does not match system atom count 4: "
                                           f"{re.escape(str(engine / 'md.xtc'))}$"):
        s.PyFrameEditor.run(str(other), str(engine / "md.xtc"), str(tmp_path / "o.xtc"))
    assert not (tmp_path / "o.xtc").exists()


@pytest.mark.parametrize("cause,error", [("absent.pdb", FileNotFoundError), ("folder.pdb", IsADirectoryError),
                                         ("plain/x.pdb", NotADirectoryError)])
def test_a_template_that_does_not_open_raises_as_every_reader(engine, tmp_path, cause, error):
    (tmp_path / "folder.pdb").mkdir()
    (tmp_path / "plain").write_text("")
    path = str(tmp_path / cause)
    for read in (lambda: s.PyStructureWriter.open(path, 4),
                 lambda: s.PyFrameEditor.run(path, str(engine / "md.xtc"), str(tmp_path / "o.xtc")),
                 lambda: s.PySystem.from_file(path)):
        with pytest.raises(error) as caught:
            read()
        assert isinstance(caught.value, RuntimeError) and caught.value.filename == path
        assert str(caught.value) == f"io error: {path}: {os.strerror(caught.value.errno)}"
    assert not (tmp_path / "o.xtc").exists()


def test_editor_never_writes_over_its_input(engine, tmp_path):
    src = tmp_path / "in" / "md.xtc"
    src.parent.mkdir()
    src.write_bytes((engine / "md.xtc").read_bytes())
    before = src.read_bytes()
    os.symlink(src, tmp_path / "link.xtc")
    for out in (src, tmp_path / "in" / ".." / "in" / "md.xtc", tmp_path / "link.xtc"):
        with pytest.raises(ValueError, match="is the input trajectory"):
            s.PyFrameEditor.run(str(engine / "box.gro"), str(src), str(out))
    # a structure series whose generated name is the input is refused too
    pdb_in = tmp_path / "f_0.pdb"
    res = s.PyFrameEditor.run(str(engine / "box.gro"), str(src), str(pdb_in), index=0)
    pdb_before = pdb_in.read_bytes()
    for out, kw in ((tmp_path / "f.pdb", {"end": 2}), (pdb_in, {"index": 0})):
        with pytest.raises(RuntimeError, match="^invalid: output path .* is the input trajectory"):
            s.PyFrameEditor.run(str(engine / "box.gro"), str(pdb_in), str(out), **kw)
    # a series named after the input writes beside it, not over it
    res = s.PyFrameEditor.run(str(engine / "box.gro"), str(pdb_in), str(pdb_in), end=2)
    assert res["outputs"] == [str(tmp_path / "f_0_0.pdb")] and pdb_in.read_bytes() == pdb_before
    assert src.read_bytes() == before


@pytest.mark.parametrize("ext", ["xtc", "trr", "dcd", "gro", "pdb"])
def test_editor_outputs_read_by_a_peer_library(engine, tmp_path, ext):
    import MDAnalysis as mda
    # MDAnalysis's notice of a change to come in its own DCD reader; set after
    # the import, which puts its own filter first (the test's filters are undone after it)
    warnings.filterwarnings("ignore", "DCDReader currently makes independent timesteps", DeprecationWarning)
    out = tmp_path / f"peer.{ext}"
    res = run(engine, out, begin=3, end=4) if ext in ("gro", "pdb") else run(engine, out, step=5)
    u = mda.Universe(str(engine / "box.gro"), str(out))
    water = s.PySystem.from_file(str(engine / "box.gro"))
    sources = [3] if ext in ("gro", "pdb") else [0, 5, 10, 15, 20]
    want = s.PyTrajectory.open_xtc(str(engine / "md.xtc"), water).read_frames(sources)
    assert len(u.trajectory) == len(sources) == res["written_frames"]
    for f, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, want["coords"][f], atol=1e-2)
        np.testing.assert_allclose(ts.dimensions[:3], want["box"][f], atol=1e-2)


def test_tng_cpt_h5md_openers_on_fixtures(fixtures):
    engine = fixtures / "engine"
    water = s.PySystem.from_file(str(engine / "box.gro"))
    trr = s.PyTrajectory.open_trr(str(engine / "md.trr"), water).read_chunk(include_velocities=True)
    try:
        tng = s.PyTrajectory.open_tng(str(engine / "tngrun_full.tng"), water)
    except RuntimeError as exc:
        if not str(exc).startswith("unsupported: "):
            raise
    else:
        got = tng.read_chunk(include_velocities=True)
        assert got["frames"] == trr["frames"] == 11
        np.testing.assert_allclose(got["coords"], trr["coords"], atol=1e-2)
        np.testing.assert_allclose(got["velocities"], trr["velocities"], atol=1e-2)
    cpt = s.PyTrajectory.open_cpt(str(engine / "md.cpt"), water)
    assert cpt.count_frames() == 1
    final = s.PySystem.from_file(str(engine / "md.gro")).positions0()
    frame = cpt.read_chunk()
    d = frame["coords"][0] - final
    d -= np.round(d / frame["box"][0]) * frame["box"][0]  # md.gro is wrapped into the box
    assert np.abs(d).max() < 6e-3
    cobra = s.PySystem.from_file(str(fixtures / "peer" / "cobrotoxin.pdb"))
    h5 = s.PyTrajectory.open_h5md(str(fixtures / "peer" / "cobrotoxin.h5md"), cobra)
    xtc = s.PyTrajectory.open_xtc(str(fixtures / "peer" / "cobrotoxin.xtc"), cobra).read_chunk()
    np.testing.assert_allclose(h5.read_chunk()["coords"], xtc["coords"], atol=1e-2)
    with pytest.raises(RuntimeError, match="^trajectory atom count 19385 does not match system atom count 1044: .*"
                                           "cobrotoxin.h5md$"):
        s.PyTrajectory.open_h5md(str(fixtures / "peer" / "cobrotoxin.h5md"), water)

"""Files read as what they are: a file named as an mdcrd that holds another
format is refused on opening, naming what it looks like; a TNG's frames are
its positions blocks; the DCD writer tells given times it cannot keep."""
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

N = 3
XYZ = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.float32)


def system(n=N):
    return s.PySystem.from_arrays({"name": ["C"] * n, "resname": ["MOL"] * n})


XYZ_TEXT = "".join(f"{N}\ncomment\n" + "".join(f"C {x} {y} {z}\n" for x, y, z in XYZ) for _ in range(2))
GROMOS_TEXT = ("TITLE\nMolecular dynamics of a cluster\nEND\nTIMESTEP\n       0        0.000000000\nEND\n"
               "POSITIONRED\n" + "".join(f"  {x / 10:12.9f}{y / 10:15.9f}{z / 10:15.9f}\n" for x, y, z in XYZ)
               + "END\nGENBOX\n    0\n    0.0 0.0 0.0\nEND\n")


# The Gromos96 readers take its positions (not a GENBOX box).
GROMOS_LOOKS = ("a Gromos96 file or GROMOS trajectory (TITLE, TIMESTEP and POSITION or POSITIONRED blocks): open "
                "it with PyTrajectory.open_g96 (a GROMOS trajectory's GENBOX box is not read), or read it with "
                "PySystem.from_file")


@pytest.mark.parametrize("name, text, looks", [
    ("x.mdcrd", XYZ_TEXT, "an XYZ file (an atom count, a comment line, then an element and x, y, z on each line): "
                          "open it with open_trajectory_auto(path, system, format=\"xyz\")"),
    ("g.trj", GROMOS_TEXT, GROMOS_LOOKS),
])
def test_a_file_whose_first_frame_is_not_mdcrd_is_refused_on_opening(tmp_path, name, text, looks):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        s.open_trajectory_auto(str(path), system())
    assert f"{path}: its first frame is not mdcrd (invalid mdcrd value " in str(e.value), str(e.value)
    assert str(e.value).endswith(f"the file looks like {looks}"), str(e.value)
    # The advice given reads it.
    if name.endswith(".mdcrd"):
        got = s.open_trajectory_auto(str(path), system(), format="xyz").read_chunk()
        assert got["frames"] == 2 and np.allclose(got["coords"][1], XYZ)
    else:
        got = s.PyTrajectory.open_g96(str(path), system()).read_chunk()
        assert got["frames"] == 1 and np.allclose(got["coords"][0], XYZ, atol=1e-5)


PDB_TEXT = ("REMARK made here\n" + "".join(f"ATOM  {i + 1:5d}  C   MOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00"
                                            "           C\n" for i, (x, y, z) in enumerate(XYZ)) + "END\n")
CRD_TEXT = ("* made here\n*\n    3\n" + "".join(f"{i + 1:5d}    1 MOL  C{i + 1:<3d}{x:10.5f}{y:10.5f}{z:10.5f} A    1"
                                               "      0.00000\n" for i, (x, y, z) in enumerate(XYZ)))
LOOKS = {
    "xyz": (XYZ_TEXT, "an XYZ file (an atom count, a comment line, then an element and x, y, z on each line): "
                      "open it with open_trajectory_auto(path, system, format=\"xyz\")"),
    "gromos": (GROMOS_TEXT, GROMOS_LOOKS),
    "pdb": (PDB_TEXT, "a PDB file (ATOM, HETATM or REMARK records): read it with PySystem.from_file or "
                      "PyTrajectory.open_pdb"),
    "crd": (CRD_TEXT, "a CHARMM coordinate file (title lines opening with '*', an atom count, then an atom a "
                      "line): read it with PySystem.from_file"),
}


def test_both_amber_text_openers_name_what_another_format_looks_like(tmp_path):
    """open_mdcrd and open_inpcrd, given a system as large as the file's
    frame or much larger (the file then shorter than one frame)."""
    for kind, (text, looks) in LOOKS.items():
        path = tmp_path / f"{kind}.txt"
        path.write_text(text)
        for n in (N, 50):
            for opener in (s.PyTrajectory.open_mdcrd, s.PyTrajectory.open_inpcrd):
                with pytest.raises(RuntimeError) as e:
                    opener(str(path), system(n))
                assert str(e.value).endswith(f"the file looks like {looks}"), (kind, n, opener, str(e.value))


# Every structure format the module reads, given to the AMBER text openers:
# what it looks like and the way to read it (opener, a format= the
# trajectory route takes, or from_file alone).
STRUCTURE_LOOKS = {
    "pdb": ("a PDB file", "open_pdb"), "pqr": ("a PDB file", None), "gro": ("a GRO file", "open_gro"),
    "g96": ("a Gromos96 file", "open_g96"), "cif": ("an mmCIF file", None), "mol2": ("a mol2 file", "mol2"),
    "xyz": ("an XYZ file", "xyz"), "crd": ("a CHARMM coordinate file", None),
    "lammps": ("a LAMMPS data file", None), "txyz": ("a Tinker XYZ file", "arc"),
    "arc": ("a Tinker XYZ file", "arc"), "parm7": ("an AMBER topology", None), "psf": ("a PSF topology", None),
}


@pytest.mark.filterwarnings("ignore:.*carries no masses")
def test_the_amber_text_openers_name_every_structure_format_and_its_way(fixtures, tmp_path):
    import parmed
    coordinates = fixtures / "peer" / "coordinates"
    sy = s.PySystem.from_file(str(coordinates / "test_topology.pdb"))
    # A box of its own: the table's cell (the file's) left out.
    table = {k: v for k, v in sy.atom_table().items() if not (isinstance(v, list) and not v) and k != "cell"}
    made = {**table, "coords": sy.positions0(), "box": [20.0, 20.0, 20.0]}
    for fmt in ("pdb", "pqr", "gro", "g96", "cif", "mol2", "xyz", "crd", "lammps"):
        s.pack_write_output(made, fmt, str(tmp_path / f"st.{fmt}"), 0.1 if fmt in ("gro", "g96") else 1.0,
                            False, 0.0, False, False)
    for fmt in ("txyz", "arc"):
        shutil.copy(coordinates / f"test.{fmt}", tmp_path / f"st.{fmt}")
    prmtop = fixtures / "peer" / "Amber" / "ace_mbondi3.parm7"
    shutil.copy(prmtop, tmp_path / "st.parm7")
    parmed.load_file(str(prmtop)).save(str(tmp_path / "st.psf"))
    for fmt, (looks, way) in STRUCTURE_LOOKS.items():
        path = str(tmp_path / f"st.{fmt}")
        for opener in (s.PyTrajectory.open_inpcrd, s.PyTrajectory.open_mdcrd):
            with pytest.raises(RuntimeError) as e:
                opener(path, sy)
            text = str(e.value)
            assert f"the file looks like {looks}" in text, (fmt, text)
            assert way or "read it with PySystem.from_file" in text, (fmt, text)
            if way and way.startswith("open_"):
                assert f"PyTrajectory.{way}" in text, (fmt, text)
            elif way:
                assert f'format="{way}"' in text, (fmt, text)
        # The ways named read the file.
        own = s.PySystem.from_file(path)
        if way and way.startswith("open_"):
            assert getattr(s.PyTrajectory, way)(path, own).read_chunk()["frames"] == 1
        elif way:
            assert s.open_trajectory_auto(path, own, format=way).read_chunk()["frames"] >= 1


def test_a_has_box_the_mdcrd_contradicts_is_refused(tmp_path):
    """Where the line after a frame's coordinates tells whether box lines
    follow, has_box= saying otherwise is refused naming the line (for two
    atoms without box lines each line holds six values, as a triclinic box
    line does: there has_box= decides, as the file cannot tell)."""
    def mdcrd(n, boxed):
        lines = ["title"]
        for f in range(4):
            v = [float(i + f) for i in range(3 * n)]
            lines += ["".join(f"{x:8.3f}" for x in v[i:i + 10]) for i in range(0, len(v), 10)]
            if boxed:
                lines.append(f"{30.0:8.3f}" * 3)
        path = tmp_path / f"m{n}{int(boxed)}.mdcrd"
        path.write_text("\n".join(lines) + "\n")
        return str(path)
    cases = [  # atoms, box lines, has_box, refusal (None: reads 4 frames as written)
        (3, True, False, "line 3 holds 3 values, a box line, but has_box=False was given"),
        (3, False, True, "line 3 holds 9 values, the next frame's first line, but has_box=True was given"),
        (7, True, False, "line 5 holds 3 values, a box line, but has_box=False was given"),
        (7, False, True, "line 5 holds 10 values, the next frame's first line, but has_box=True was given"),
        (2, True, False, "line 3 holds 3 values, a box line, but has_box=False was given"),
    ] + [(n, boxed, boxed, None) for n in (2, 3, 7) for boxed in (True, False)] + [(2, False, True, 2)]
    for n, boxed, has_box, refusal in cases:
        path = mdcrd(n, boxed)
        if not isinstance(refusal, str):
            got = s.open_trajectory_auto(path, system(n), has_box=has_box).read_chunk()
            assert got["frames"] == (refusal or 4) and (got["box_matrix"] is not None) == has_box, (n, boxed)
            continue
        with pytest.raises(RuntimeError) as e:
            s.open_trajectory_auto(path, system(n), has_box=has_box)
        assert str(e.value).endswith(f"{path}: mdcrd of {n} atoms: {refusal}"), str(e.value)
    # A one-frame file: no line after the coordinates.
    one = tmp_path / "one.mdcrd"
    one.write_text("title\n" + "".join(f"{v:8.3f}" for v in XYZ.reshape(-1)) + "\n")
    with pytest.raises(RuntimeError, match="mdcrd of 3 atoms: the file ends after the first frame's 1 coordinate "
                                           "lines, with no box line, but has_box=True was given$"):
        s.open_trajectory_auto(str(one), system(), has_box=True)


def test_a_true_mdcrd_still_reads(tmp_path):
    path = tmp_path / "t.mdcrd"
    rows = XYZ.reshape(-1)
    path.write_text("title\n" + ("".join(f"{v:8.3f}" for v in rows) + "\n") * 2)
    traj = s.open_trajectory_auto(str(path), system(), has_box=False)
    assert traj.count_frames() == 2
    assert np.allclose(traj.read_chunk()["coords"], XYZ, atol=1e-3)


DCD_KEPT = ("it holds a time only where every frame has one, the steps are evenly spaced and each time is its step "
            "times one timestep (xtc, trr, h5md and netcdf keep each frame's time)")


@pytest.mark.parametrize("frames, at, why", [
    ([dict(time_ps=5.0)], 0, "frame 0 at 5 ps has step 0, whose time is 0"),
    ([dict(time_ps=5.0), dict(time_ps=6.0)], 0, "frame 0 at 5 ps has step 0, whose time is 0"),
    ([dict(time_ps=1.0, step=10), dict(step=20)], 1, "frame 1 was given no time"),
    ([dict(), dict(time_ps=2.0, step=20)], 1, "frame 0 was given no time"),
    ([dict(time_ps=1.0, step=10), dict(time_ps=2.0, step=20), dict(time_ps=3.5, step=30)], 2,
     "frame 2 at 3.5 ps is not its step 30 times the timestep of the frames before (0.1 ps)"),
    ([dict(time_ps=1.0, step=10), dict(time_ps=2.0, step=20), dict(time_ps=3.0, step=40)], 2,
     "the steps are not evenly spaced (frame 2 step 40 after 20, 10 apart before)"),
])
def test_the_dcd_writer_tells_once_the_times_it_cannot_keep(tmp_path, frames, at, why):
    path = tmp_path / "t.dcd"
    told = []
    with s.PyTrajectoryWriter.open(str(path), "dcd", N) as w:
        for k, kw in enumerate(frames):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                w.write_frame(XYZ, **kw)
            told += [(k, str(c.message)) for c in caught]
    assert told == [(at, f"{path}: frame {at}: the dcd file keeps none of the times given, as {why}: {DCD_KEPT}")]
    assert s.open_trajectory_auto(str(path), system()).read_chunk(include_time=True)["time_ps"] is None


def test_dcd_times_it_keeps_and_frames_without_times_are_not_told(tmp_path):
    path = tmp_path / "t.dcd"
    for frames, times in [([dict(time_ps=0.02 * k, step=10 * k) for k in range(3)], [0, 0.02, 0.04]),
                          ([dict(), dict()], None)]:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with s.PyTrajectoryWriter.open(str(path), "dcd", N) as w:
                for kw in frames:
                    w.write_frame(XYZ, **kw)
        got = s.open_trajectory_auto(str(path), system()).read_chunk(include_time=True)["time_ps"]
        assert (got is None) if times is None else np.allclose(got, times, atol=1e-6)


ARGON_TOP = """[ defaults ]
1 2 no 1.0 1.0
[ atomtypes ]
AR 39.948 0.0 A 0.34 0.99
[ moleculetype ]
AR 1
[ atoms ]
1 AR 1 AR AR 1 0.0 39.948
[ system ]
argon
[ molecules ]
AR 27
"""


def test_tng_frames_are_its_positions_blocks_step_for_step(tmp_path):
    """An argon run by gmx mdrun with positions every 7 steps and velocities
    every 10: the steps of velocities alone (10, 20 ... 50) are no frames."""
    gmx = shutil.which("gmx")
    if not gmx:
        pytest.skip("gmx (GROMACS) runs the argon system here")
    grid = np.array([[i, j, k] for i in range(3) for j in range(3) for k in range(3)]) * 0.5 + 0.25
    (tmp_path / "conf.gro").write_text("argon\n   27\n" + "".join(
        f"{i + 1:5d}AR      AR{i + 1:5d}{x:8.3f}{y:8.3f}{z:8.3f}\n" for i, (x, y, z) in enumerate(grid))
        + "   1.50000   1.50000   1.50000\n")
    (tmp_path / "topol.top").write_text(ARGON_TOP)
    (tmp_path / "md.mdp").write_text("integrator=md\nnsteps=50\ndt=0.002\nnstxout=7\nnstvout=10\nnstfout=0\n"
                                     "cutoff-scheme=verlet\nrvdw=0.7\nrcoulomb=0.7\ntcoupl=no\npbc=xyz\n")
    run = dict(cwd=tmp_path, capture_output=True, text=True, check=True)
    subprocess.run([gmx, "grompp", "-f", "md.mdp", "-c", "conf.gro", "-p", "topol.top", "-o", "md.tpr"], **run)
    subprocess.run([gmx, "mdrun", "-s", "md.tpr", "-o", "traj.tng", "-nt", "1", "-nb", "cpu"], **run)
    check = subprocess.run([gmx, "check", "-f", "traj.tng"], **run)
    coords = int(re.search(r"^Coords\s+(\d+)", check.stdout + check.stderr, re.M).group(1))
    sysm = s.PySystem.from_arrays({"name": ["AR"] * 27, "resname": ["AR"] * 27})
    traj = s.open_trajectory_auto(str(tmp_path / "traj.tng"), sysm)
    assert traj.count_frames() == coords == 8
    got = traj.read_chunk(max_frames=99, include_velocities=True)
    assert got["step"].tolist() == list(range(0, 50, 7))
    # Velocities only where the step holds both (0); the others' rows are NaN.
    assert np.isnan(got["velocities"]).any(axis=(1, 2)).tolist() == [False] + [True] * 7


def test_a_netcdf_writer_says_once_that_steps_given_are_left_out(tmp_path):
    """The format holds no steps: one warning a file, naming the file and
    the frame; a NetCDF trajectory is named netcdf however its file is named."""
    path = tmp_path / "t.nc"
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        with s.PyTrajectoryWriter.open(str(path), "netcdf", N) as w:
            w.write_frame(XYZ, time_ps=0.0)
            for f in (1, 2):
                w.write_frame(XYZ, time_ps=float(f), step=10 * f)
    assert [str(x.message) for x in said] == [
        f"{path}: frame 1 was given step 10: the netcdf file holds no steps, so the steps given are left out, "
        "this frame's and every later one's (its frames keep their times; xtc, trr, h5md and tng keep each "
        "frame's step)"]
    for name in ("t.nc", "t.ncdf", "t.crd"):
        if name != path.name:
            shutil.copy(path, tmp_path / name)
        traj = s.open_trajectory_auto(str(tmp_path / name), system())
        assert repr(traj).startswith(f"<PyTrajectory netcdf '{tmp_path / name}'"), repr(traj)
        assert traj.read_chunk()["time_ps"].tolist() == [0.0, 1.0, 2.0]

"""Times and cells as the files give them: a truncated octahedron's mdcrd
takes its angles from the prmtop (as cpptraj reads it), a DCD frame its time
from the header (as MDAnalysis reads it), and a writer that makes a frame's
time from its step says so, once a file."""
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

F32 = np.float32
OCT = 109.4712190


def cpptraj(script, cwd):
    subprocess.run(["cpptraj"], input=script, text=True, cwd=cwd, check=True, capture_output=True)


def test_truncated_octahedron_mdcrd_takes_the_prmtop_angles_and_images_as_cpptraj(tmp_path, fixtures):
    if not shutil.which("cpptraj"):
        pytest.skip("cpptraj is not installed")
    import MDAnalysis as mda
    import parmed as pmd
    from MDAnalysis.lib.distances import calc_dihedrals

    amber = fixtures / "peer" / "Amber"
    src = pmd.load_file(str(amber / "parmed_ala2_solv.parm7"), xyz=str(amber / "parmed_ala2_solv.rst7"))
    edge = 36.0
    src.box = [edge, edge, edge, OCT, OCT, OCT]
    src.save(str(tmp_path / "oct.parm7"))
    assert "1.09471219E+02" in (tmp_path / "oct.parm7").read_text()  # IFBOX 2: beta of a truncated octahedron
    rng = np.random.default_rng(7)
    for k in range(3):
        rst = pmd.amber.Rst7(natom=len(src.atoms))
        rst.coordinates = src.coordinates + rng.normal(0, 0.3, src.coordinates.shape)
        rst.box = src.box
        rst.write(str(tmp_path / f"f{k}.rst7"))
    # cpptraj writes the mdcrd (a box line of three lengths), then the cell
    # it takes for that file beside the prmtop.
    cpptraj("parm oct.parm7\n" + "".join(f"trajin f{k}.rst7\n" for k in range(3)) +
            "trajout oct.crd crd\nrun\n", tmp_path)
    assert (tmp_path / "oct.crd").read_text().splitlines()[-1].split() == ["36.000"] * 3
    cpptraj("parm oct.parm7\ntrajin oct.crd\ntrajout cell.nc netcdf\nrun\n", tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "oct.parm7"), str(tmp_path / "cell.nc"))
        peer = [(ts.positions.copy(), ts.dimensions.copy()) for ts in u.trajectory]
    np.testing.assert_allclose([d for _, d in peer], [[edge] * 3 + [OCT] * 3] * 3, atol=1e-4)

    system = s.PySystem.from_file(str(tmp_path / "oct.parm7"))
    for traj in (s.PyTrajectory.open_mdcrd(str(tmp_path / "oct.crd"), system),
                 s.open_trajectory_auto(str(tmp_path / "oct.crd"), system)):
        m = traj.read_chunk(include_box_matrix=True)["box_matrix"]
        assert m.shape == (3, 3, 3)
        for frame in m:
            cos = np.array([frame[1] @ frame[2], frame[0] @ frame[2], frame[0] @ frame[1]]) / (edge * edge)
            np.testing.assert_allclose(np.linalg.norm(frame, axis=1), [edge] * 3, atol=1e-3)
            np.testing.assert_allclose(np.degrees(np.arccos(cos)), [OCT] * 3, atol=1e-3)

    # Water oxygens a box edge apart, whose dihedral the rectangular cell of
    # the same lengths images otherwise.
    oxygens = [i for i, a in enumerate(src.atoms) if a.name == "O" and a.residue.name == "WAT"]
    xyz0, cell0 = peer[0]
    rect = np.array([edge] * 3 + [90.0] * 3, F32)
    quad = None
    for _ in range(400):
        q = rng.choice(oxygens, 4, replace=False)
        args = [xyz0[i][None] for i in q]
        if abs(np.degrees(calc_dihedrals(*args, box=cell0) - calc_dihedrals(*args, box=rect))[0]) > 20:
            quad = q
            break
    assert quad is not None
    want = [np.degrees(calc_dihedrals(*[x[i][None] for i in quad], box=d))[0] for x, d in peer]
    plan = s.PyDihedralPlan(*(system.select_indices([int(i)]) for i in quad), pbc="auto")
    got = plan.run(s.PyTrajectory.open_mdcrd(str(tmp_path / "oct.crd"), system), system)
    # The mdcrd's three decimals against cpptraj's NetCDF of them.
    np.testing.assert_allclose(got, want, atol=0.05)


def mdanalysis_dcd(path, n_atoms, frames, **header):
    import MDAnalysis as mda
    from MDAnalysis.coordinates.DCD import DCDWriter
    u = mda.Universe.empty(n_atoms, trajectory=True)
    with DCDWriter(str(path), n_atoms, **header) as w:
        for x in frames:
            u.atoms.positions = x
            w.write(u)


@pytest.mark.parametrize("header", [dict(istart=5, nsavc=2, dt=0.5), dict(istart=0, nsavc=1, dt=1.0),
                                    dict(istart=1000, nsavc=500, dt=1.0)])
def test_a_dcd_copied_to_xtc_keeps_the_header_s_times(tmp_path, header):
    import MDAnalysis as mda
    rng = np.random.default_rng(3)
    frames = rng.uniform(0, 20, (4, 5, 3)).astype(F32)
    dcd = tmp_path / "peer.dcd"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdanalysis_dcd(dcd, 5, frames, **header)
        peer = [ts.time for ts in mda.Universe.empty(5, trajectory=True).load_new(str(dcd), format="DCD").trajectory]
    system = s.PySystem.from_arrays({"name": list("ABCDE")})
    chunk = s.PyTrajectory.open_dcd(str(dcd), system).read_chunk(include_time=True)
    np.testing.assert_allclose(chunk["time_ps"], peer, rtol=1e-6)
    assert chunk["step"].tolist() == [header["istart"] + k * header["nsavc"] for k in range(4)]
    assert s.PyTrajectory.open_dcd(str(dcd), system).read_frames([3, 0], include_time=True)["time_ps"] == \
        pytest.approx([peer[3], peer[0]], rel=1e-6)
    xtc = tmp_path / "copy.xtc"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # times given: nothing said
        with s.PyTrajectoryWriter.open(str(xtc), "xtc", 5) as w:
            for k in range(4):
                w.write_frame(chunk["coords"][k], step=int(chunk["step"][k]), time_ps=float(chunk["time_ps"][k]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = [ts.time for ts in mda.Universe.empty(5, trajectory=True).load_new(str(xtc)).trajectory]
    np.testing.assert_allclose(back, peer, rtol=1e-6)
    # The frame editor's copy keeps them too, and says nothing of times.
    top = five_atom_pdb(tmp_path / "top.pdb")
    done = s.PyFrameEditor.run(str(top), str(dcd), str(tmp_path / "edited.xtc"))
    assert "warnings" not in done
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = [ts.time for ts in mda.Universe.empty(5, trajectory=True).load_new(done["outputs"][0]).trajectory]
    np.testing.assert_allclose(back, peer, rtol=1e-6)


def five_atom_pdb(path):
    path.write_text("".join(f"ATOM  {k + 1:5d}  C   MOL A   1    {k:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00           C\n"
                            for k in range(5)) + "END\n")
    return path


@pytest.mark.parametrize("fmt", ["xtc", "trr", "tng", "h5md"])
def test_the_frame_editor_says_the_times_it_makes_from_steps(tmp_path, fmt):
    dcd = tmp_path / "steps.dcd"  # frames without times: the header's DELTA is 0
    with s.PyTrajectoryWriter.open(str(dcd), "dcd", 5) as w:
        for k in range(3):
            w.write_frame(np.full((5, 3), k, F32), step=10 * k)
    out = tmp_path / f"copy.{fmt}"
    done = s.PyFrameEditor.run(str(five_atom_pdb(tmp_path / "top.pdb")), str(dcd), str(out))
    assert done["warnings"] == [f"{fmt.upper()} output: frame 0 (step 0) has no time, so {out} holds its step x 1 ps "
                                "(0 ps), as it does for every frame copied without one"]
    got = s.open_trajectory_auto(str(out), s.PySystem.from_arrays({"name": list("ABCDE")}))
    assert got.read_chunk(include_time=True)["time_ps"].tolist() == [0, 1, 2]


def test_a_dcd_header_of_no_timestep_gives_no_time(tmp_path):
    path = tmp_path / "t.dcd"
    with s.PyTrajectoryWriter.open(str(path), "dcd", 2) as w:
        for k in range(3):
            w.write_frame(np.full((2, 3), k, F32), step=10 * k)
    chunk = s.PyTrajectory.open_dcd(str(path), s.PySystem.from_arrays({"name": ["A", "B"]})).read_chunk()
    assert chunk["time_ps"] is None and chunk["step"].tolist() == [0, 1, 2]


@pytest.mark.parametrize("fmt", ["xtc", "trr", "tng", "h5md"])
def test_times_made_from_steps_are_said_once_a_file_before_the_frame_is_written(tmp_path, fmt):
    path = tmp_path / f"run.{fmt}"
    x = np.zeros((3, 3), F32)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        with s.PyTrajectoryWriter.open(str(path), fmt, 3) as w:
            w.write_frame(x, step=1000)
            w.write_frame(x, step=2000)
            w.write_frame(x, step=3000, time_ps=7000.0)
    texts = [str(m.message) for m in said if issubclass(m.category, UserWarning)]
    assert texts == [f"{path}: frame 0 was given no time: the {fmt} file holds its step x 1 ps (1000 ps), as "
                     "it does for every frame given none (give time_ps= to write the run's own times)"]
    got = s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["A", "B", "C"]}))
    assert got.read_chunk(include_time=True)["time_ps"].tolist() == [1000, 2000, 7000]
    # Warnings as errors: the call raises before its frame is written, and
    # the same call made again writes it once; the writer goes on.
    other = tmp_path / f"strict.{fmt}"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = s.PyTrajectoryWriter.open(str(other), fmt, 3)
        with pytest.raises(UserWarning, match="frame 0 was given no time"):
            w.write_frame(x, step=5)
        w.write_frame(x, step=5)
        w.write_frame(x, step=6)
        w.close()
    times = s.open_trajectory_auto(str(other), s.PySystem.from_arrays({"name": ["A", "B", "C"]}))
    assert times.read_chunk(include_time=True)["time_ps"].tolist() == [5, 6]


def test_an_h5md_frame_after_a_timed_one_is_said_to_take_the_time_before(tmp_path):
    path = tmp_path / "run.h5md"
    x = np.zeros((3, 3), F32)
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        with s.PyTrajectoryWriter.open(str(path), "h5md", 3) as w:
            w.write_frame(x, step=1, time_ps=0.5)
            w.write_frame(x, step=2)
    assert [str(m.message) for m in said] == [
        f"{path}: frame 1 was given no time: the h5md file holds the time of the frame before, as it does for "
        "every frame given none (give time_ps= to write the run's own times)"]


def test_the_xyz_box_warning_comes_once_a_file_before_its_frame(tmp_path):
    path = tmp_path / "run.xyz"
    system = s.PySystem.from_arrays({"name": ["C", "O"]})
    box = np.full(3, 9.0, F32)
    said_of = "the xyz format holds no box: the box of frame {} is left out, as is every later frame's " \
        "(write pdb, gro, xtc, dcd ... to keep it)"
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        with s.PyTrajectoryWriter.open(str(path), "xyz", 2, system=system) as w:
            w.write_frame(np.zeros((2, 3), F32))
            w.write_frame(np.zeros((2, 3), F32), box_lengths=box)
            with pytest.raises(RuntimeError):
                w.write_frame(np.full((2, 3), np.nan, F32), box_lengths=box)
            with pytest.raises(RuntimeError, match="frame 2 box"):
                w.write_frame(np.zeros((2, 3), F32), box_lengths=np.array([9, 0, 9], F32))
            for _ in range(100):
                w.write_frame(np.zeros((2, 3), F32), box_matrix=np.diag(box))
    assert [str(m.message) for m in said] == [said_of.format(1)]
    assert path.read_text().count("\n") == 102 * 4
    # Raised as an error, the warning refuses its frame once: the call made again writes it, once.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with s.PyTrajectoryWriter.open(str(path), "xyz", 2, system=system) as w:
            with pytest.raises(UserWarning, match=r"box of frame 0 is left out, as is every later"):
                w.write_frame(np.zeros((2, 3), F32), box_lengths=box)
            for _ in range(2):
                w.write_frame(np.zeros((2, 3), F32), box_lengths=box)
    assert path.read_text().count("\n") == 8


def test_an_x_plor_dcd_takes_its_double_timestep_as_mdanalysis(tmp_path):
    import struct

    import MDAnalysis as mda

    def record(p):
        return struct.pack("<i", len(p)) + p + struct.pack("<i", len(p))

    words = [3, 10, 5] + [0] * 17  # frames, ISTART, NSAVC; version 0: X-PLOR
    header = b"CORD" + struct.pack("<9i", *words[:9]) + struct.pack("<d", 40.909658995) + \
        struct.pack("<9i", *words[11:])
    data = record(header) + record(struct.pack("<i", 1) + b"X-PLOR".ljust(80)) + record(struct.pack("<i", 2))
    for f in range(3):
        data += b"".join(record(np.full(2, f, F32).tobytes()) for _ in range(3))
    path = tmp_path / "xplor.dcd"
    path.write_bytes(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = [ts.time for ts in mda.Universe.empty(2, trajectory=True).load_new(str(path), format="DCD").trajectory]
    got = s.PyTrajectory.open_dcd(str(path), s.PySystem.from_arrays({"name": ["A", "B"]})).read_chunk()
    assert peer == pytest.approx([20.0, 30.0, 40.0], rel=1e-6)
    np.testing.assert_allclose(got["time_ps"], peer, rtol=1e-6)
    assert got["step"].tolist() == [10, 15, 20]

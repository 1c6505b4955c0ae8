"""XYZ, Tinker and multi-model PDB trajectories: read frame for frame as
MDAnalysis and MDTraj read them, and written so that they read ours."""
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")
md = pytest.importorskip("mdtraj")

PDB = """\
ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N
ATOM      2  CA  ALA A   1       2.000   2.000   3.000  1.00  0.00           C
ATOM      3  C   ALA A   1       3.000   2.500   3.000  1.00  0.00           C
ATOM      4 CL   CLA B   7A      5.000   2.000   3.000  1.00  0.00      ION CL
ATOM      5  OW  SOL C  12       8.000   1.000   0.000  1.00  0.00      WAT  O
CONECT    1    2
CONECT    2    1    3
CONECT    3    2
END
"""
N = 5
FRAMES = 6


@pytest.fixture(autouse=True)
def _quiet_peers():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture
def system(tmp_path):
    path = tmp_path / "top.pdb"
    path.write_text(PDB)
    return s.PySystem.from_file(str(path))


def frames(n=FRAMES, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.random((n, N, 3)) * 40 - 10).astype(np.float32)


def boxes(n=FRAMES):
    return [np.array([30 + k, 31, 32], np.float32) for k in range(n)]


def write(path, fmt, system, coords, **kw):
    w = s.PyTrajectoryWriter.open(str(path), fmt, N, system=system)
    for k, xyz in enumerate(coords):
        w.write_frame(xyz, time_ps=2.0 * k, **{key: v[k] for key, v in kw.items()})
    del w


def test_xyz_written_by_us_reads_in_mdanalysis_frame_for_frame(tmp_path, system):
    path = tmp_path / "t.xyz"
    coords = frames()
    write(path, "xyz", system, coords, box_lengths=boxes())
    u = mda.Universe(str(path))
    assert len(u.trajectory) == FRAMES
    # The element where the atom has one, as the element table spells it.
    assert list(u.atoms.names) == ["N", "C", "C", "Cl", "O"]
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, coords[k], atol=1e-5)
    ours = s.open_trajectory_auto(str(path), system).read_frame_range(0)
    np.testing.assert_allclose(ours["coords"], coords, atol=1e-5)


def test_xyz_written_by_mdanalysis_reads_in_ours(tmp_path, system):
    top = tmp_path / "top.pdb"
    u = mda.Universe(str(top))
    coords = frames(seed=5)
    path = tmp_path / "peer.xyz"
    with mda.Writer(str(path), N) as w:
        for xyz in coords:
            u.atoms.positions = xyz
            w.write(u.atoms)
    peer = mda.Universe(str(path))
    want = np.array([ts.positions.copy() for ts in peer.trajectory])
    for opened in (s.open_trajectory_auto(str(path), system), s.PyTrajectory.open_xyz(str(path), system)):
        assert opened.count_frames() == FRAMES
        np.testing.assert_allclose(opened.read_frames([3, -1, 0])["coords"], want[[3, -1, 0]], atol=1e-5)
        opened.reset()
        chunk = opened.read_chunk(max_frames=2, atom_indices=[4, 0])
        np.testing.assert_allclose(chunk["coords"], want[:2][:, [4, 0]], atol=1e-5)
        assert chunk["box"] is None and chunk["time_ps"] is None
    assert s.resolve_trajectory_format(str(path)) == "xyz"
    with pytest.raises(RuntimeError, match=r"^trajectory atom count 5 does not match system atom count 1: "):
        s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["A"]}))


TINKER_FRAME = """\
     3  water {k}
    18.000000   18.000000   18.000000   90.000000   90.000000   90.000000
     1  OW     {x:.6f}    0.000000    0.000000     1     2     3
     2  HW1    0.957200    0.000000    0.000000     2     1
     3  HW2   -0.239988    0.926627    0.000000     2     1
"""


@pytest.mark.parametrize("name,fmt", [("w.xyz", "TXYZ"), ("w.arc", "ARC")])
def test_tinker_frames_read_as_mdanalysis_reads_them(tmp_path, name, fmt):
    path = tmp_path / name
    path.write_text("".join(TINKER_FRAME.format(k=k, x=0.5 * k) for k in range(4)))
    u = mda.Universe(str(path), format=fmt)
    system = s.PySystem.from_arrays({"name": list(u.atoms.names)})
    traj = s.open_trajectory_auto(str(path), system)
    got = traj.read_frame_range(0)
    assert traj.count_frames() == len(u.trajectory) == 4
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(got["coords"][k], ts.positions, atol=1e-5)
    np.testing.assert_allclose(got["box"], [[18, 18, 18]] * 4)


def test_pdb_written_by_us_reads_in_mdanalysis_and_mdtraj_frame_for_frame(tmp_path, system):
    path = tmp_path / "t.pdb"
    coords = frames()
    write(path, "pdb", system, coords, box_lengths=boxes())
    text = path.read_text()
    assert text.count("MODEL") == text.count("ENDMDL") == text.count("CRYST1") == FRAMES
    assert text.count("CONECT") == 3 and text.endswith("CONECT    3    2\nEND\n")
    u = mda.Universe(str(path))
    assert len(u.trajectory) == FRAMES
    assert list(u.atoms.names) == ["N", "CA", "C", "CL", "OW"]
    assert list(u.atoms.resids) == [1, 1, 1, 7, 12] and list(u.atoms.chainIDs) == ["A", "A", "A", "B", "C"]
    assert list(u.atoms.icodes) == ["", "", "", "A", ""] and list(u.atoms.segids)[3:] == ["ION", "WAT"]
    assert sorted(tuple(sorted(b.indices)) for b in u.bonds) == [(0, 1), (1, 2)]
    for k, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(ts.positions, coords[k], atol=6e-4)
        np.testing.assert_allclose(ts.dimensions[:3], boxes()[k])
    t = md.load(str(path))
    assert t.n_frames == FRAMES
    np.testing.assert_allclose(t.xyz * 10, coords, atol=6e-4)
    assert [a.element.symbol for a in t.topology.atoms] == ["N", "C", "C", "Cl", "O"]
    assert sorted((b[0].index, b[1].index) for b in t.topology.bonds) == [(0, 1), (1, 2)]
    ours = s.open_trajectory_auto(str(path), system).read_frame_range(0)
    np.testing.assert_allclose(ours["coords"], coords, atol=6e-4)
    np.testing.assert_allclose(ours["box"], boxes())


def test_pdb_models_written_by_mdanalysis_read_in_ours(tmp_path, system):
    u = mda.Universe(str(tmp_path / "top.pdb"))
    coords = frames(seed=9)
    path = tmp_path / "peer.pdb"
    with mda.Writer(str(path), multiframe=True) as w:
        for xyz in coords:
            u.atoms.positions = xyz
            w.write(u.atoms)
    want = np.array([ts.positions.copy() for ts in mda.Universe(str(path)).trajectory])
    traj = s.open_trajectory_auto(str(path), system)
    assert traj.count_frames() == FRAMES
    np.testing.assert_allclose(traj.read_frame_range(0)["coords"], want, atol=1e-3)


def test_trajectory_writers_need_a_system_and_refuse_what_the_file_cannot_hold(tmp_path, system):
    for fmt in ("xyz", "pdb", " PDB"):
        with pytest.raises(RuntimeError, match=rf"^a {fmt.strip().lower()} trajectory names its atoms: give "
                                               r"PyTrajectoryWriter.open system=, a PySystem of the 5 atoms$"):
            s.PyTrajectoryWriter.open(str(tmp_path / "x"), fmt, N)
        with pytest.raises(RuntimeError, match=r"^system= has 5 atoms where n_atoms is 4$"):
            s.PyTrajectoryWriter.open(str(tmp_path / "x"), fmt, 4, system=system)
        with pytest.raises(TypeError, match="system"):
            s.PyTrajectoryWriter.open(str(tmp_path / "x"), fmt, N, system="top.pdb")
    assert not (tmp_path / "x").exists()
    coords = frames(3)
    for fmt in ("xyz", "pdb"):
        path = tmp_path / f"r.{fmt}"
        w = s.PyTrajectoryWriter.open(str(path), fmt, N, system=system)
        w.write_frame(coords[0])
        # Nothing of a refused frame reaches the file; the frames before stay.
        with pytest.raises(RuntimeError, match=rf"^unsupported: the {fmt} format holds no velocities: "):
            w.write_frame(coords[1], velocities=coords[1])
        bad = coords[1].copy()
        bad[2, 1] = np.nan
        with pytest.raises(RuntimeError, match=r"^invalid: .*frame coords value nan of atom 2 is not a finite number"):
            w.write_frame(bad)
        if fmt == "pdb":
            bad[2, 1] = 12345.0
            with pytest.raises(RuntimeError, match=rf"^invalid: pdb error: {path}: frame 1: pdb y coordinate "
                                                   r"'12345' .*use mmcif"):
                w.write_frame(bad)
        w.write_frame(coords[2], step=7)
        del w
        back = s.open_trajectory_auto(str(path), system).read_frame_range(0)
        np.testing.assert_allclose(back["coords"], coords[[0, 2]], atol=6e-4)
    assert "frame 1 step 7" in (tmp_path / "r.xyz").read_text()


def test_pdb_writer_refuses_residue_numbers_the_columns_cannot_hold_before_the_file(tmp_path):
    system = s.PySystem.from_arrays({"name": ["A", "B"], "resid": [1, -1000]})
    with pytest.raises(RuntimeError, match=r"^invalid: pdb error: .*: pdb residue id '-1000' exceeds "
                                           r"fixed-column width; use mmcif$"):
        s.PyTrajectoryWriter.open(str(tmp_path / "x.pdb"), "pdb", 2, system=system)
    assert not (tmp_path / "x.pdb").exists()


def xyz_frames(*frames):
    """Frames of one atom: (comment, atom line) each."""
    return "".join(f"1\n{comment}\n{line}\n" for comment, line in frames)


GOOD = ("Properties=species:S:1:pos:R:3:q:R:1", "C 1 2 3 0.5")
# Atom lines that do not hold what their Properties declare (chemfiles
# refuses each): refused naming the frame and the line.
MISMATCHED = [
    ("Properties=species:S:1:pos:R:3:velo:R:3", "C 1 2 3 4 5", "holds 6 values where Properties 'species:S:1:pos:R:3:velo:R:3' declare 7"),
    ("Properties=species:S:1:pos:R:3:q:R:1", "C 1 2 3", "holds 4 values where Properties"),
    ("Properties=species:S:1:pos:R:3:q:R:1", "C 1 2 3 a", "value 'a' of column 5 is not a number"),
    ("Properties=species:S:1:pos:R:3:n:I:1", "C 1 2 3 x", "value 'x' of column 5 is not a number"),
    ("Properties=species:S:1:pos:R:3:fixed:L:1", "C 1 2 3 X", r"value 'X' of column 5 is not a logical \(T or F\)"),
    ('Properties="species:S:1:pos:R:3:tag:S:1:q:R:1"', "C 1 2 3 t", "holds 5 values where Properties"),
]
# Properties that tell no layout (chemfiles warns and reads "element x y z").
PASSED_OVER = [
    ("Properties=species:S:1:pos:R:3:bad:R", "each property is a name, a type and a count"),
    ("Properties=species:S:1:pos:R:3:bad:X:1", "the type of 'bad' is none of S, R, I and L"),
    ("Properties=species:S:1:pos:R:3:bad:R:x", "the count of 'bad' is no number from 1 to 1000"),
    ("Properties=species:S:1:pos:R:3:bad:R:0", "the count of 'bad' is no number from 1 to 1000"),
    ("Properties=species:S:1:positions:R:3", "they declare no pos:R:3 column"),
]


def test_extended_xyz_frames_are_read_by_their_properties(tmp_path):
    chemfiles = pytest.importorskip("chemfiles")
    one = s.PySystem.from_arrays({"name": ["C"]})
    path = tmp_path / "extended.xyz"
    for comment, line, why in MISMATCHED:
        path.write_text(xyz_frames(GOOD, (comment, line)))
        t = s.open_trajectory_auto(str(path), one)
        np.testing.assert_array_equal(t.read_chunk(max_frames=1)["coords"][0], [[1, 2, 3]])
        with pytest.raises(RuntimeError, match=rf"extended.xyz: frame 1: atom line 1: (it )?{why}"):
            t.read_chunk()
        with pytest.raises(BaseException):
            chemfiles.Trajectory(str(path)).read_step(1)
    # Passed over with one warning each, naming the frames; positions as chemfiles reads them.
    bad = tmp_path / "extended-bad-properties.xyz"
    bad.write_text(xyz_frames(*[(c, f"C {k} {k + 1} {k + 2}") for k, (c, _) in enumerate(PASSED_OVER)]) +
                   xyz_frames((PASSED_OVER[0][0], "O 7 8 9")))
    with pytest.warns(UserWarning) as told:
        got = s.open_trajectory_auto(str(bad), one).read_chunk()["coords"][:, 0]
    texts = [str(w.message) for w in told if "extended XYZ" in str(w.message)]
    assert len(texts) == len(PASSED_OVER)
    for k, (comment, why) in enumerate(PASSED_OVER):
        frames = "frame 0 and 1 frames after it" if k == 0 else f"frame {k}"
        value = comment.split("=", 1)[1]
        assert f"extended-bad-properties.xyz: {frames}: extended XYZ Properties '{value}' passed over ({why})" \
            in texts[k]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = chemfiles.Trajectory(str(bad))
        frames = [theirs.read_step(k) for k in range(theirs.nsteps)]  # held: positions are views
        np.testing.assert_allclose(got, [f.positions[0] for f in frames])
    # A layout with the positions elsewhere than columns 2-4 is read where it puts them.
    path.write_text(xyz_frames(("Properties=q:R:1:species:S:1:pos:R:3 energy=-1.5", "0.5 C 1 2 3"),
                               ('Lattice="10 0 0 0 10 0 0 0 10" Properties=species:S:1:pos:R:3:q:R:1', "C 4 5 6 1")))
    np.testing.assert_array_equal(s.open_trajectory_auto(str(path), one).read_chunk()["coords"][:, 0],
                                  [[1, 2, 3], [4, 5, 6]])
    # The structure reader takes a file's first frame by the same rules.
    np.testing.assert_array_equal(s.PySystem.from_file(str(path)).positions0(), [[1, 2, 3]])
    path.write_text(xyz_frames(MISMATCHED[0][:2]))
    with pytest.raises(RuntimeError, match=r"extended.xyz: line 3: xyz atom line: it holds 6 values where"):
        s.PySystem.from_file(str(path))

import errno
import re

import numpy as np
import pytest

import sylo_py as s


@pytest.fixture
def water(fixtures):
    return s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))


def test_read_chunk_dictionary(fixtures, water):
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    assert traj.n_atoms() == 1044
    chunk = traj.read_chunk(max_frames=4)
    assert list(chunk) == ["coords", "box", "box_matrix", "time_ps", "step", "velocities", "forces",
                           "lambda_value", "frames"]
    coords = chunk["coords"]
    assert coords.shape == (4, 1044, 3) and coords.dtype == np.float32
    assert coords.strides == (12 * 1044, 12, 4) and coords.flags.c_contiguous
    assert chunk["box"].shape == (4, 3) and chunk["box_matrix"].shape == (4, 3, 3)
    assert np.array_equal(chunk["box_matrix"][0], np.diag(chunk["box"][0]))
    assert np.allclose(chunk["time_ps"], [0.0, 0.02, 0.04, 0.06])
    assert chunk["step"].tolist() == [0, 10, 20, 30] and chunk["step"].dtype == np.int64
    assert chunk["velocities"] is None and chunk["frames"] == 4
    # a format without velocities gives None when they are asked for
    extra = traj.read_chunk(max_frames=1, include_velocities=True, include_forces=True, include_lambda=True)
    assert extra["velocities"] is None and extra["forces"] is None and extra["lambda_value"] is None
    sel = traj.read_chunk(max_frames=1, atom_indices=[5, 2, 5], include_box=False, include_box_matrix=False)
    assert sel["coords"].shape == (1, 3, 3) and sel["box"] is None
    assert np.array_equal(sel["coords"][0, 0], sel["coords"][0, 2])
    with pytest.raises(RuntimeError, match="^atom_indices must not be empty$"):
        traj.read_chunk(atom_indices=[])
    with pytest.raises(RuntimeError, match="^mismatch: selection index 1044 out of bounds for trajectory with 1044 atoms$"):
        traj.read_chunk(atom_indices=[1044])


@pytest.mark.parametrize("fmt", ["xtc", "trr", "dcd", "numpy"])
def test_read_chunk_arrays_hold_what_read_chunk_into_fills(tmp_path, fmt):
    """Every chunk a new (frames, atoms, 3) array, the last one short, none
    overwritten by the reads after it, of whole frames and of chosen atoms;
    boxes and steps as read_chunk_into gives them. The odd atom count puts
    frames off any 16-byte grid, and 12 frames of it are large enough to
    take the streaming stores."""
    mda = pytest.importorskip("MDAnalysis", reason="MDAnalysis writes the files")
    rng = np.random.default_rng(13)
    n_atoms, n_frames = 30_001, 29
    xyz = rng.uniform(0.0, 40.0, (n_frames, n_atoms, 3)).astype(np.float32)
    system = s.PySystem.from_arrays({"name": ["C"] * n_atoms})
    if fmt == "numpy":
        def open_():
            return s.PyTrajectory.from_numpy(xyz, box=np.full((n_frames, 3), 45.0, np.float32))
    else:
        path = tmp_path / f"t.{fmt}"
        with mda.coordinates.core.writer(str(path), n_atoms=n_atoms) as w:
            u = mda.Universe.empty(n_atoms, trajectory=True)
            u.dimensions = [45.0, 46.0, 47.0, 90.0, 90.0, 90.0]
            for f in range(n_frames):
                u.atoms.positions = xyz[f]
                u.trajectory.ts.data["step"] = 10 * f
                w.write(u.atoms)

        def open_():
            return s.open_trajectory_auto(str(path), system, format=fmt)
    picked = [29_999, 3, 17, 3, 20_000]  # out of order, one atom twice
    for per_call, atoms in ((1, None), (12, None), (None, None), (5, picked)):
        traj, into = open_(), open_()
        kept = []
        while (c := traj.read_chunk(max_frames=per_call, atom_indices=atoms)) is not None:
            kept.append(c)
        size = kept[0]["frames"]  # 16 by default at this atom count
        assert sum(c["frames"] for c in kept) == n_frames and size == (per_call or 16)
        assert all(c["frames"] == size for c in kept[:-1]) and kept[-1]["frames"] == (n_frames - 1) % size + 1
        width = len(atoms) if atoms else n_atoms
        coords = np.empty((size, width, 3), np.float32)
        box = np.empty((len(coords), 3), np.float32)
        step = np.empty(len(coords), np.int64)
        for c in kept:
            k = into.read_chunk_into(coords, box_out=box, step_out=step, atom_indices=atoms)
            assert k == c["frames"] and c["coords"].shape == (k, width, 3)
            if fmt != "numpy":
                assert c["coords"].flags.c_contiguous
            assert np.array_equal(c["coords"], coords[:k])
            assert np.array_equal(c["box"], box[:k])
            if c["step"] is not None:
                assert np.array_equal(c["step"], step[:k])


def test_count_reset_and_end(fixtures, water):
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    traj.read_chunk(max_frames=3)
    assert traj.count_frames() == 21  # the file's count; reading goes on at frame 3
    total = 3
    while (chunk := traj.read_chunk(max_frames=0)) is not None:
        total += chunk["frames"]
    assert total == 21 and traj.read_chunk() is None
    traj.reset()
    assert traj.read_chunk(max_frames=1)["time_ps"][0] == 0.0


def test_read_frames_and_ranges(fixtures, water):
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    first = traj.read_frames([0])["coords"][0].copy()
    traj.reset()
    last = traj.read_frames([20])["coords"][0].copy()
    traj.reset()
    out = traj.read_frames([-1, 0, -1, 99 - 200], include_time=True)
    assert out["source_indices"] == [20, 0, 20]
    assert out["frames"] == 3
    assert np.array_equal(out["coords"][0], last) and np.array_equal(out["coords"][1], first)
    traj.reset()
    missing = traj.read_frames([1, 50])
    assert missing["source_indices"] == [1] and missing["frames"] == 1
    traj.reset()
    rng = traj.read_frame_range(2, 100, 5, include_time=True)
    assert rng["source_indices"] == [2, 7, 12, 17]
    assert np.allclose(rng["time_ps"], [0.04, 0.14, 0.24, 0.34])
    with pytest.raises(ValueError, match=r"^step must be >= 1 \(step=0\)$"):
        traj.read_frame_range(0, 5, 0)
    # Bounds count from the end as slices do; a range that names no frame is
    # refused, quoting the bounds as given beside the frames they name.
    traj.reset()
    assert traj.read_frame_range(-3, -1, 1)["source_indices"] == [18, 19]
    assert traj.read_frame_range(-100, 2, 1)["source_indices"] == [0, 1]
    assert traj.read_frame_range(15, -1, 2)["source_indices"] == [15, 17, 19]
    assert traj.read_frame_range(-2)["source_indices"] == [19, 20]
    for begin, end, frames in [(5, 5, r"5 .* 5 \(begin=5, end=5\)"),
                               (-1, -3, r"20 .* 18 \(begin=-1, end=-3 in a trajectory of 21 frames\)"),
                               (-1, 2, r"20 .* 2 \(begin=-1, end=2 in a trajectory of 21 frames\)")]:
        with pytest.raises(ValueError, match=f"^begin frame {frames}$"):
            traj.read_frame_range(begin, end, 1)
    assert traj.read_frame_range(30, 40, 1) is None


def test_frame_numbers_after_reading_are_the_files(fixtures, water):
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    traj.read_chunk(max_frames=5)
    out = traj.read_frames([-1, 0], include_time=True)
    assert out["source_indices"] == [20, 0]
    assert np.allclose(out["time_ps"], [0.4, 0.0])


def test_open_errors_and_formats(fixtures, water, tmp_path):
    other = s.PySystem.from_arrays({"name": ["A"]})
    md = fixtures / "engine" / "md.xtc"
    with pytest.raises(RuntimeError, match=f"^trajectory atom count 1044 does not match system atom count 1: "
                                           f"{re.escape(str(md))}$"):
        s.PyTrajectory.open_xtc(str(md), other)
    # A file that is not there, or is a folder: the OSError of its cause on
    # every route (also a RuntimeError), as open() raises it.
    for missing in (tmp_path / "missing.xtc", tmp_path / "missing.pdb", tmp_path / "no" / "x.gro"):
        for open_it in (lambda: s.PyTrajectory.open_xtc(str(missing), water),
                        lambda: s.open_trajectory_auto(str(missing), water),
                        lambda: s.PySystem.from_file(str(missing.with_suffix(".pdb")))):
            with pytest.raises(FileNotFoundError) as info:
                open_it()
            assert isinstance(info.value, RuntimeError) and info.value.errno == errno.ENOENT
            assert info.value.filename in (str(missing), str(missing.with_suffix(".pdb")))
            assert str(info.value) == f"io error: {info.value.filename}: No such file or directory"
    (tmp_path / "d.pdb").mkdir()
    for open_it in (lambda: s.PyTrajectory.open_dcd(str(tmp_path / "d.pdb"), water),
                    lambda: s.open_trajectory_auto(str(tmp_path / "d.pdb"), water),
                    lambda: s.PySystem.from_file(str(tmp_path / "d.pdb"))):
        with pytest.raises(IsADirectoryError, match=f"^io error: {re.escape(str(tmp_path / 'd.pdb'))}: Is a directory$"):
            open_it()
    # A format no reader takes: a ValueError on every route (from_file's also a RuntimeError, as before).
    (tmp_path / "x.foo").write_text("hello\n")
    for open_it in (lambda: s.open_trajectory_auto(str(tmp_path / "x.foo"), water),
                    lambda: s.PySystem.from_file(str(tmp_path / "x.foo"))):
        with pytest.raises(ValueError, match="unsupported (trajectory|structure or topology) format 'foo'") as info:
            open_it()
    assert isinstance(info.value, RuntimeError)
    assert s.resolve_trajectory_format("a/b.PDBQT") == "pdbqt"
    assert s.resolve_trajectory_format("x.dat", " Xtc ") == "xtc"
    assert s.resolve_trajectory_format("x.nc") == "nc"
    listed = ("dcd, xtc, gro, g96, cpt, h5md, h5, tng, trr, pdb, ent, pdbqt, xyz, arc, rst7, inpcrd, rst, restrt, "
              "ncrst, nc, ncdf, netcdf, mdcrd, crd, trj, amber, lammpstrj, dump, lammpsdump, mol2")
    # None of these paths is a file: no content tells the format either.
    no_file = ", and no file is there to tell its format by its content: give format="
    no_ext = ": no extension names its format" + no_file
    tpr = (": a GROMACS run input, which holds no frames: read the run's .xtc or .trr, convert with gmx trjconv "
           "-s topol.tpr -f traj.xtc -o out.xtc, or write the structure with gmx editconf -f topol.tpr -o conf.gro")
    for bad, cand, why in [("x.mdp", "mdp", ": no reader takes that name" + no_file), ("x.tpr", "tpr", tpr),
                           ("noext", "", no_ext),
                           ("dir/.xtc", "", no_ext), ("x.", "", no_ext)]:
        with pytest.raises(ValueError) as info:
            s.resolve_trajectory_format(bad)
        assert str(info.value) == f"unsupported trajectory format '{cand}' for {bad}{why}; expected one of: {listed}"
    # A message quoting bytes from the file that are not UTF-8 still raises
    # the reader's error, with those bytes escaped.
    h5 = (fixtures / "peer" / "coordinates" / "test.h5md").read_bytes()
    at = h5.index(b"Angstrom")
    bad = tmp_path / "unit.h5md"
    bad.write_bytes(h5[:at] + b"A\x91gstrom" + h5[at + 8:])
    small = s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test.gro"))
    with pytest.raises(RuntimeError, match=r"^unsupported: h5md error: " + re.escape(str(bad)) +
                       r": unsupported H5MD unit 'A\\x91gstrom' for dataset "):
        s.PyTrajectory.open_h5md(str(bad), small)
    traj = s.open_trajectory_auto(str(fixtures / "engine" / "md.xtc"), water, length_scale=3.0)
    assert traj.read_chunk(max_frames=1)["frames"] == 1
    # A scale that is not finite and positive is refused wherever it is taken.
    dcd = str(fixtures / "peer" / "coordinates" / "test.dcd")
    for scale, shown in ((float("nan"), "nan"), (float("inf"), "inf"), (0, "0"), (-1.0, "-1"), (1e300, "1e+300")):
        for open_it, name in ((lambda: s.open_trajectory_auto(dcd, water, length_scale=scale), "length_scale"),
                              (lambda: s.open_trajectory_auto(dcd, water, "xtc", scale), "length_scale"),
                              (lambda: s.PyTrajectory.open_dcd(dcd, water, length_scale=scale), "length_scale"),
                              (lambda: s.PyFrameEditor.run(str(fixtures / "engine" / "box.gro"), dcd,
                                                           str(tmp_path / "o.xtc"), traj_length_scale=scale),
                               "traj_length_scale")):
            with pytest.raises(ValueError, match=f"^{name} must be a finite number above 0, not {re.escape(shown)}$"):
                open_it()
    assert not (tmp_path / "o.xtc").exists()
    with pytest.raises(TypeError, match="^No constructor defined$"):
        s.PyTrajectory()


def test_from_numpy():
    coords = np.arange(5 * 2 * 3, dtype=np.float64).reshape(5, 2, 3)
    traj = s.PyTrajectory.from_numpy(coords, box=np.array([1, 2, 3], np.float32),
                                     time_ps=np.arange(5, dtype=np.float32))
    coords[0, 0, 0] = 99  # the trajectory holds its own copy
    chunk = traj.read_chunk(max_frames=2)
    assert chunk["coords"][0, 0, 0] == 0 and chunk["box"].tolist() == [[1, 2, 3]] * 2
    assert traj.count_frames() == 5
    one = s.PyTrajectory.from_numpy(np.zeros((4, 3), np.float32))
    assert one.count_frames() == 1 and one.read_chunk()["box"] is None
    empty = s.PyTrajectory.from_numpy(np.zeros((0, 4, 3), np.float32))
    assert empty.n_atoms() == 0 and empty.read_chunk() is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"coords": [[0, 0, 0]]}, "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)"),
        ({"coords": np.zeros((2, 2, 4), np.float32)}, "coords must have final dimension 3"),
        ({"coords": np.zeros(3, np.float32)}, "coords must have shape (frames, atoms, 3) or (atoms, 3)"),
        ({"coords": np.zeros((2, 1, 3), np.float32), "box": np.zeros(4, np.float32)}, "box must have length 3"),
        ({"coords": np.zeros((2, 1, 3), np.float32), "box": np.zeros((3, 3), np.float32)},
         "box must have shape (frames, 3)"),
        ({"coords": np.zeros((2, 1, 3), np.float32), "box": [1, 2, 3]},
         "box must be a numpy array with shape (3,) or (frames, 3)"),
        ({"coords": np.zeros((2, 1, 3), np.float32), "time_ps": np.zeros((2, 1), np.float32)},
         "time_ps must be a 1D numpy array"),
        ({"coords": np.zeros((2, 1, 3), np.float32), "time_ps": np.zeros(3, np.float32)},
         "time_ps must have length equal to frames"),
    ],
)
def test_from_numpy_errors(kwargs, message):
    with pytest.raises(RuntimeError) as info:
        s.PyTrajectory.from_numpy(**kwargs)
    assert str(info.value) == message


def test_read_chunk_into(fixtures, water):
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), water)
    full = traj.read_chunk(max_frames=21)
    reference, ref_box = full["coords"].copy(), full["box"].copy()
    for use_box in (False, True):
        traj.reset()
        out = np.full((8, 1044, 3), -1, np.float32)
        box = np.zeros((8, 3), np.float32) if use_box else None
        counts = []
        pos = 0
        while (n := traj.read_chunk_into(out, box_out=box)) > 0:
            assert np.array_equal(out[:n], reference[pos:pos + n])
            if use_box:
                assert np.array_equal(box[:n], ref_box[pos:pos + n])
            pos += n
            counts.append(n)
        assert counts == [8, 8, 5]
    traj.reset()
    with pytest.raises(RuntimeError, match="^coords atom dimension does not match requested trajectory atom count$"):
        traj.read_chunk_into(np.zeros((2, 5, 3), np.float32))
    with pytest.raises(RuntimeError, match="^coords must be a C-contiguous float32 array$"):
        traj.read_chunk_into(np.asfortranarray(np.zeros((2, 1044, 3), np.float32)))
    frozen = np.zeros((2, 1044, 3), np.float32)
    frozen.flags.writeable = False
    with pytest.raises(RuntimeError, match="writeable"):
        traj.read_chunk_into(frozen)
    with pytest.raises(TypeError, match="argument 'coords'"):
        traj.read_chunk_into(np.zeros((2, 1044, 3), np.float64))


READER_FIXTURES = [
    ("open_xtc", "engine/box.gro", "engine/md.xtc", 21),
    ("open_trr", "engine/box.gro", "engine/md.trr", 11),
    ("open_gro", "engine/box.gro", "engine/md_traj.gro", 6),
    ("open_g96", "engine/box.gro", "engine/md.g96", 11),
    ("open_pdb", "engine/box.gro", "engine/md_traj.pdb", 6),
    ("open_tng", "engine/box.gro", "engine/tngrun_full.tng", 11),
    ("open_cpt", "engine/box.gro", "engine/md.cpt", 1),
    ("open_h5md", "peer/cobrotoxin.pdb", "peer/cobrotoxin.h5md", 3),
    ("open_pdbqt", "peer/pdbqt_inputpdbqt.pdbqt", "peer/pdbqt_inputpdbqt.pdbqt", 1),
    ("open_dcd", "peer/coordinates/test_topology.pdb", "peer/coordinates/test.dcd", 5),
    ("open_inpcrd", "peer/Amber/parmed_ala2_solv.parm7", "peer/Amber/parmed_ala2_solv.rst7", 1),
]


@pytest.mark.parametrize("opener, topology, path, frames", READER_FIXTURES)
def test_every_opener_on_its_fixture(fixtures, opener, topology, path, frames):
    system = s.PySystem.from_file(str(fixtures / topology))
    traj = getattr(s.PyTrajectory, opener)(str(fixtures / path), system)
    assert traj.n_atoms() == system.n_atoms()
    assert traj.count_frames() == frames
    auto = s.open_trajectory_auto(str(fixtures / path), system)
    total = 0
    while (chunk := auto.read_chunk(max_frames=4)) is not None:
        total += chunk["frames"]
    assert total == frames


@pytest.mark.parametrize("opener, topology, path, frames",
                         READER_FIXTURES + [("open_xtc", "peer/adk_oplsaa.gro", "peer/adk_oplsaa.xtc", 10)])
def test_read_chunk_and_read_chunk_into_agree(fixtures, opener, topology, path, frames):
    """Every reader gives read_chunk and read_chunk_into the same numbers:
    whole frames and selections, buffers that end inside a chunk, boxes,
    and storage reused from earlier reads."""
    system = s.PySystem.from_file(str(fixtures / topology))
    traj = getattr(s.PyTrajectory, opener)(str(fixtures / path), system)
    n = system.n_atoms()
    picks = sorted({0, n // 3, n - 1, n // 2}, reverse=True)

    def by_chunks(**kw):
        traj.reset()
        parts = []
        while (c := traj.read_chunk(**kw)) is not None:
            if opener in ("open_xtc", "open_trr", "open_dcd", "open_h5md") and "atom_indices" not in kw:
                assert c["coords"].flags.c_contiguous  # decoded straight into the chunk's array
            parts.append((c["coords"].copy(), None if c["box"] is None else c["box"].copy()))
        return np.concatenate([p[0] for p in parts]), [p[1] for p in parts]

    whole, boxes = by_chunks()
    assert whole.shape == (frames, n, 3)
    assert np.array_equal(by_chunks(max_frames=2)[0], whole)  # again, over reused storage
    assert np.array_equal(by_chunks(atom_indices=picks, max_frames=3)[0], whole[:, picks])
    ref_box = None if any(b is None for b in boxes) else np.concatenate(boxes)
    for size, sel, with_box in [(1, None, False), (3, None, False), (frames + 1, None, False),
                                (2, picks, False), (3, None, True)]:
        traj.reset()
        atoms = n if sel is None else len(sel)
        out = np.full((size, atoms, 3), np.nan, np.float32)
        box = np.full((size, 3), np.nan, np.float32) if with_box else None
        got, got_box = [], []
        while (k := traj.read_chunk_into(out, box_out=box, atom_indices=sel)) > 0:
            got.append(out[:k].copy())
            if with_box:
                got_box.append(box[:k].copy())
        assert np.array_equal(np.concatenate(got), whole if sel is None else whole[:, sel]), (size, sel)
        if with_box and ref_box is not None:
            assert np.array_equal(np.concatenate(got_box), ref_box)


def test_main_road_on_adenylate_kinase(fixtures):
    """Coordinates, boxes and times as MDAnalysis 2.11 reports them for adk_oplsaa."""
    system = s.PySystem.from_file(str(fixtures / "peer" / "adk_oplsaa.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), system)
    chunk = traj.read_chunk()
    assert chunk["frames"] == 10 and chunk["coords"].shape == (10, 47681, 3)
    expected = {
        0: [[52.02, 43.56, 31.55], [58.25, 58.65, 46.36], [62.96, 47.24, 3.75]],
        9: [[52.76, 36.81, 30.42], [52.81, 50.69, 45.11], [72.25, 34.57, 51.08]],
    }
    for frame, rows in expected.items():
        assert np.allclose(chunk["coords"][frame][[0, 1000, 47680]], rows, atol=0.01)
    assert np.allclose(chunk["time_ps"][[0, 9]], [0.0, 900.0], atol=1e-3)
    # rhombic dodecahedron: no orthorhombic lengths, the matrix carries the cell
    assert chunk["box"] is None
    matrix = chunk["box_matrix"][0].astype(np.float64)
    lengths = np.linalg.norm(matrix, axis=1)
    assert np.allclose(lengths, [80.017] * 3, atol=1e-2)
    cos_ab = matrix[0] @ matrix[1] / (lengths[0] * lengths[1])
    assert abs(np.degrees(np.arccos(cos_ab)) - 90.0) < 1e-3
    assert abs(np.degrees(np.arccos(matrix[1] @ matrix[2] / (lengths[1] * lengths[2]))) - 60.0) < 1e-3
    wrong = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    with pytest.raises(RuntimeError, match="^trajectory atom count 47681 does not match system atom count 1044: "):
        s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), wrong)

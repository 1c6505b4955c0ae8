"""Trajectories whose frames gain and lose a box, written by MDAnalysis,
chemfiles and our own writers: every read gives each frame its own cell
(chunks, chunk iterators, frame lists and ranges NaN rows for the frames
without one, as they give velocities), as iteration and the peer read it;
plans, split runs, the grid's first frame and the frame editor take a NaN
row as a frame without a box."""
import warnings

import numpy as np
import pytest

import sylo_py as s

N = 3
# Lengths (Å) and angles (degrees) of each frame's cell, None for a frame
# without one: rectangular, triclinic, none, rectangular, none, triclinic.
CELLS = [(20, 21, 22, 90, 90, 90), (24, 25, 26, 80, 90, 100), None,
         (30, 31, 32, 90, 90, 90), None, (28, 27, 26, 95, 85, 75)]
COORDS = [np.arange(3 * N, dtype=np.float32).reshape(N, 3) + f for f in range(len(CELLS))]


def matrix_of(cell):
    """Box vectors as rows, a along x and b in the xy plane."""
    a, b, c, al, be, ga = cell[:3] + tuple(np.radians(cell[3:]))
    cx = c * np.cos(be)
    cy = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array([[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0],
                     [cx, cy, np.sqrt(c * c - cx * cx - cy * cy)]], np.float32)


def cell_of(m):
    """Lengths and angles of box vectors given as rows."""
    m = np.asarray(m, np.float64)
    n = np.linalg.norm(m, axis=1)
    ang = [np.degrees(np.arccos(np.dot(m[i], m[j]) / (n[i] * n[j]))) for i, j in ((1, 2), (0, 2), (0, 1))]
    return np.concatenate([n, ang])


def rectangular(cell):
    return cell is not None and cell[3:] == (90, 90, 90)


# --- the files ---------------------------------------------------------------

def write_ours(path, fmt):
    w = s.PyTrajectoryWriter.open(str(path), fmt, N)
    for f, (xyz, cell) in enumerate(zip(COORDS, CELLS)):
        if cell is None:
            w.write_frame(xyz, time_ps=float(f))
        elif rectangular(cell):
            w.write_frame(xyz, box_lengths=np.array(cell[:3], np.float32), time_ps=float(f))
        else:
            w.write_frame(xyz, box_matrix=matrix_of(cell), time_ps=float(f))
    w.close()


def write_mdanalysis(path, fmt):
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe.empty(N, trajectory=True)
    with mda.Writer(str(path), N) as w, warnings.catch_warnings():
        # its DCD writer's word on the frames without a cell, written as zeros
        warnings.filterwarnings("ignore", "No dimensions set for current frame", UserWarning)
        for xyz, cell in zip(COORDS, CELLS):
            u.atoms.positions = xyz
            u.dimensions = cell
            w.write(u.atoms)


def write_chemfiles(path, fmt):
    cf = pytest.importorskip("chemfiles")
    with cf.Trajectory(str(path), "w") as t:
        for xyz, cell in zip(COORDS, CELLS):
            fr = cf.Frame()
            for p in xyz:
                fr.add_atom(cf.Atom("O"), p.tolist())
            fr.cell = cf.UnitCell([0, 0, 0]) if cell is None else cf.UnitCell(cell[:3], cell[3:])
            t.write(fr)


def peer_cells(path, writer):
    """The cells the writing peer reads back, frame by frame."""
    if writer is write_mdanalysis:
        import MDAnalysis as mda
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            u = mda.Universe(mda.Universe.empty(N)._topology, str(path))
            return [None if ts.dimensions is None else tuple(ts.dimensions) for ts in u.trajectory]
    if writer is write_chemfiles:
        import chemfiles as cf
        with cf.Trajectory(str(path)) as t:
            out = []
            for i in range(t.nsteps):
                c = t.read_step(i).cell
                out.append(None if c.shape == cf.CellShape.Infinite else tuple(c.lengths) + tuple(c.angles))
            return out
    return CELLS


FILES = {f"ours {fmt}": (write_ours, fmt) for fmt in ("xtc", "trr", "dcd", "h5md", "gro", "g96", "tng")}
FILES |= {f"MDAnalysis {fmt}": (write_mdanalysis, fmt) for fmt in ("xtc", "trr", "dcd")}
FILES |= {f"chemfiles {fmt}": (write_chemfiles, fmt) for fmt in ("xtc", "trr")}


def system():
    return s.PySystem.from_arrays({"name": ["OW"] * N})


@pytest.fixture(params=list(FILES))
def mixed(request, tmp_path):
    writer, fmt = FILES[request.param]
    path = tmp_path / f"mixed.{fmt}"
    writer(path, fmt)
    return path, writer


def check_cells(d, cells, include_box=True, include_box_matrix=True):
    """`d`'s box columns hold `cells` by the frames dictionary's rule."""
    have = [c for c in cells if c is not None]
    triclinic = any(not rectangular(c) for c in have)
    if not have or not include_box or triclinic:
        assert d["box"] is None
    else:
        assert d["box"].shape == (len(cells), 3) and d["box"].dtype == np.float32
        for row, c in zip(d["box"], cells):
            if c is None:
                assert np.isnan(row).all()
            else:
                np.testing.assert_allclose(row, c[:3], atol=2e-3)
    if not have or not include_box_matrix:
        assert d["box_matrix"] is None
        return
    assert d["box_matrix"].shape == (len(cells), 3, 3)
    for m, c in zip(d["box_matrix"], cells):
        if c is None:
            assert np.isnan(m).all()
        else:
            np.testing.assert_allclose(cell_of(m), c, atol=2e-3)
            if rectangular(c):
                assert np.count_nonzero(m - np.diag(np.diag(m))) == 0


def test_every_read_gives_each_frame_its_own_cell(mixed):
    path, writer = mixed
    cells = peer_cells(path, writer)
    assert [c is None for c in cells] == [c is None for c in CELLS]
    for got, want in zip(cells, CELLS):
        if want is not None:
            np.testing.assert_allclose(got, want, atol=2e-3)

    def fresh():
        return s.open_trajectory_auto(str(path), system())

    # Iteration: one frame a step, None where the frame has no box.
    frames = list(fresh())
    assert len(frames) == len(cells)
    for fr, c in zip(frames, cells):
        assert (fr["box_matrix"] is None) == (c is None)
        if c is not None:
            np.testing.assert_allclose(cell_of(fr["box_matrix"]), c, atol=2e-3)
        assert (fr["box"] is None) == (not rectangular(c))

    check_cells(fresh().read_chunk(), cells)
    for n in (1, 2, 3, 4):
        at = 0
        for chunk in fresh().iter_chunks(n):
            check_cells(chunk, cells[at:at + chunk["frames"]])
            at += chunk["frames"]
        assert at == len(cells)
        t, at = fresh(), 0
        while (chunk := t.read_chunk(max_frames=n)) is not None:
            check_cells(chunk, cells[at:at + chunk["frames"]])
            at += chunk["frames"]
    for picks in ([3, 2, 0], [5, 2, 2, 0, 3], [-2, 1], [4, 2]):
        got = fresh().read_frames(picks)
        check_cells(got, [cells[i] for i in got["source_indices"]])
    for begin, end, step in ((0, None, 1), (1, None, 2), (2, 5, 1), (0, 4, 3)):
        got = fresh().read_frame_range(begin, end, step)
        check_cells(got, [cells[i] for i in got["source_indices"]])
    # Columns left out as asked; a triclinic frame still empties "box".
    for inc_box, inc_mat in ((False, True), (True, False), (False, False)):
        check_cells(fresh().read_chunk(include_box=inc_box, include_box_matrix=inc_mat), cells, inc_box, inc_mat)
        got = fresh().read_frames([3, 2, 0], include_box=inc_box, include_box_matrix=inc_mat)
        check_cells(got, [cells[3], cells[2], cells[0]], inc_box, inc_mat)
    # Selected atoms read the same cells.
    check_cells(fresh().read_chunk(atom_indices=[2, 0]), cells)


def test_frames_without_any_box_give_no_box_columns(tmp_path):
    path = tmp_path / "none.xtc"
    w = s.PyTrajectoryWriter.open(str(path), "xtc", N)
    for f, xyz in enumerate(COORDS[:3]):
        w.write_frame(xyz, time_ps=float(f))
    w.close()
    t = s.open_trajectory_auto(str(path), system())
    got = t.read_chunk()
    assert got["box"] is None and got["box_matrix"] is None
    assert t.read_frames([2, 0])["box_matrix"] is None


# --- what reads the columns back -----------------------------------------------

def volume(cell):
    return abs(np.linalg.det(matrix_of(cell).astype(np.float64)))


def test_plans_take_each_frame_s_cell_and_a_nan_row_as_no_box(tmp_path):
    path = tmp_path / "mixed.trr"
    write_ours(path, "trr")
    sys_ = system()
    boxed = [i for i, c in enumerate(CELLS) if c is not None]
    got = s.PyVolumePlan().run(s.open_trajectory_auto(str(path), sys_), sys_, frame_indices=boxed)
    np.testing.assert_allclose(got, [volume(CELLS[i]) for i in boxed], rtol=1e-5)
    with pytest.raises(RuntimeError) as from_file:
        s.PyVolumePlan().run(s.open_trajectory_auto(str(path), sys_), sys_)

    # Frames from a dict with a NaN row: that frame has no box, as in the file.
    picks = [0, 2, 3]
    d = s.open_trajectory_auto(str(path), sys_).read_frames(picks)
    assert np.isnan(d["box"][1]).all()
    mem = s.PyTrajectory.from_numpy(d["coords"], box=d["box"])
    assert [fr["box"] is None for fr in mem] == [False, True, False]
    with pytest.raises(RuntimeError) as from_dict:
        s.PyVolumePlan().run(mem, sys_)
    assert "requires orthorhombic or triclinic box" in str(from_dict.value) and \
        "requires orthorhombic or triclinic box" in str(from_file.value)
    np.testing.assert_allclose(s.PyVolumePlan().run(mem, sys_, frame_indices=[0, 2]),
                               [volume(CELLS[0]), volume(CELLS[3])], rtol=1e-5)
    one = s.PyTrajectory.from_numpy(d["coords"][1], box=d["box"][1])
    assert next(iter(one))["box"] is None


def test_a_grid_s_first_frame_takes_a_nan_row_as_no_box(tmp_path):
    path = tmp_path / "mixed.xtc"
    write_ours(path, "xtc")
    sys_ = system()
    plan = s.PyLinearDensityPlan(sys_.select("all"), axis="z", bin=1.0)

    def part(first):
        t = s.open_trajectory_auto(str(path), sys_)
        return plan.finish(sys_, [plan.run_partial(t, sys_, frame_indices=[2], first_frame=first)])

    t = s.open_trajectory_auto(str(path), sys_)
    alone, beside = t.read_frames([2]), t.read_frames([2, 3])
    assert alone["box"] is None and np.isnan(beside["box"][0]).all()
    np.testing.assert_array_equal(part(beside), part(alone))


def test_split_runs_read_each_frame_s_cell(tmp_path):
    distributed = pytest.importorskip("distributed")
    path = tmp_path / "mixed.xtc"
    write_ours(path, "xtc")
    sys_ = system()
    boxed = [i for i, c in enumerate(CELLS) if c is not None]

    def run(**kw):
        return s.PyVolumePlan().run(s.open_trajectory_auto(str(path), sys_), sys_, **kw)

    one = run(frame_indices=boxed)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as c:
        for n in (2, 3):
            np.testing.assert_array_equal(run(frame_indices=boxed, backend="dask", client=c, n_blocks=n), one)
        # The frame without a box is refused on a worker as in one process.
        with pytest.raises(RuntimeError, match="box"):
            run(backend="dask", client=c, n_blocks=2)


@pytest.mark.parametrize("out", ["xtc", "trr", "dcd", "h5md", "tng"])
def test_the_frame_editor_copies_each_frame_s_cell(tmp_path, out):
    src = tmp_path / "mixed.trr"
    write_chemfiles(src, "trr")
    top = tmp_path / "top.gro"
    w = s.PyTrajectoryWriter.open(str(top), "gro", N, system=system())
    w.write_frame(COORDS[0])
    w.close()
    dst = tmp_path / f"copy.{out}"
    report = s.PyFrameEditor.run(str(top), str(src), str(dst))
    assert report["written_frames"] == len(CELLS)
    check_cells(s.open_trajectory_auto(str(dst), system()).read_chunk(), CELLS)

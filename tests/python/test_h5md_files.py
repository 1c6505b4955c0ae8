"""H5MD files: the box series keeps step with the positions when frames come
without a box, velocities and boxes are read at each frame's own step, and
the frame count promises only rows that read."""
import os
import re
import warnings

import h5py
import MDAnalysis as mda
import numpy as np
import pytest

import sylo_py as s
from conftest import read_every_way

N = 2


def system():
    return s.PySystem.from_arrays({"name": ["A"] * N})


# Frames without a box (None) before, between and after boxed ones.
BOX_CASES = {
    "box from the second frame": [None, (30, 40, 50), None, (31, 41, 51), None, None],
    "box on the first frame only": [(30, 40, 50), None, None],
    "box on every frame": [(30, 40, 50), (31, 41, 51)],
}


@pytest.mark.parametrize("case", list(BOX_CASES))
def test_box_rows_for_every_frame_once_a_box_was_written(tmp_path, case):
    boxes = BOX_CASES[case]
    path, top = tmp_path / "b.h5md", tmp_path / "top.gro"
    coords = [np.full((N, 3), f + 1.0, np.float32) for f in range(len(boxes))]
    w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
    for f, (c, b) in enumerate(zip(coords, boxes)):
        w.write_frame(c, box_lengths=None if b is None else np.array(b, np.float32), time_ps=float(f))
    del w
    w = s.PyTrajectoryWriter.open(str(top), "gro", N)
    w.write_frame(coords[0], box_lengths=np.full(3, 30.0, np.float32))
    del w

    with h5py.File(path, "r") as h:
        edges = h["particles/system/box/edges"]
        assert edges["value"].shape == (len(boxes), 3, 3) == (len(edges["step"]), 3, 3)
        for row, b in zip(edges["value"][:], boxes):
            assert np.isnan(row).all() if b is None else np.allclose(row, np.diag(b) / 10)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(top), str(path))
        peer = [None if ts.dimensions is None else ts.dimensions.copy() for ts in u.trajectory]
    t = s.PyTrajectory.open_h5md(str(path), system())
    for f, b in enumerate(boxes):
        got = t.read_chunk(max_frames=1)
        np.testing.assert_allclose(got["coords"][0], coords[f])
        if b is None:
            assert got["box"] is None and got["box_matrix"] is None and peer[f] is None
        else:
            np.testing.assert_allclose(got["box"][0], b, rtol=1e-6)
            np.testing.assert_allclose(peer[f], list(b) + [90, 90, 90], rtol=1e-6)
    # A chunk gives every frame's box, NaN rows for the frames without one.
    whole = s.PyTrajectory.open_h5md(str(path), system()).read_chunk()
    for row, b in zip(whole["box"], boxes):
        assert np.isnan(row).all() if b is None else np.allclose(row, b, rtol=1e-6)


def test_frames_without_any_box_make_no_box_series(tmp_path):
    path = tmp_path / "n.h5md"
    w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
    for f in range(3):
        w.write_frame(np.zeros((N, 3), np.float32), time_ps=float(f))
    del w
    with h5py.File(path, "r") as h:
        assert "box" not in h["particles/system"] or "edges" not in h["particles/system/box"]
    assert s.PyTrajectory.open_h5md(str(path), system()).read_chunk()["box"] is None


def damaged_dataset_file(path, unreadable):
    """Positions, times and steps of 10 frames, one of them declared but
    without storage and with fill-value settings that make every read of it
    fail (fill at allocation, no fill value)."""
    shapes = {"position/value": ((10, N, 3), "f4"), "position/time": ((10,), "f8"),
              "position/step": ((10,), "i8")}
    with h5py.File(path, "w") as f:
        g = f.create_group("particles/system")
        for name, (shape, dtype) in shapes.items():
            if name == unreadable:
                g.create_dataset(name, shape, dtype)  # contiguous, never written
            else:
                g.create_dataset(name, data=np.arange(np.prod(shape)).reshape(shape).astype(dtype), chunks=True)
    data = bytearray(path.read_bytes())
    # Fill-value message (version 2) of the one contiguous dataset: allocation
    # late, fill if set, defined.
    hits = [m.start() for m in re.finditer(rb"\x05\x00\x08\x00\x01\x00\x00\x00\x02\x02\x02\x01", data)]
    assert len(hits) == 1
    data[hits[0] + 10] = 0  # fill time: at allocation
    data[hits[0] + 11] = 0  # fill value: undefined
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("unreadable", ["position/value", "position/time", "position/step"])
def test_count_promises_only_frames_that_read(tmp_path, unreadable):
    path = tmp_path / "d.h5md"
    damaged_dataset_file(path, unreadable)
    with h5py.File(path, "r") as h:  # the peer library refuses the same dataset
        with pytest.raises(OSError):
            h["particles/system/" + unreadable][-1]
    want = rf"^parse error: h5md error: {re.escape(str(path))}: frame 9: H5MD error: can't read data"
    with pytest.raises(RuntimeError, match=want):
        s.PyTrajectory.open_h5md(str(path), system())
    with pytest.raises(RuntimeError, match=want):
        s.open_trajectory_auto(str(path), system())


@pytest.mark.parametrize("per_call, refused_at", [(1, 4), (2, 4), (3, 3)])
def test_a_damaged_box_chunk_refuses_the_read_that_takes_it_and_no_sooner(tmp_path, per_call, refused_at):
    """Boxes of 6 frames, compressed 2 rows a chunk, the chunk of frames 4
    and 5 damaged: reads before it give their boxes, the read that takes a
    frame of it is refused naming its first frame."""
    path = tmp_path / "b.h5md"
    with h5py.File(path, "w") as h:
        g = h.create_group("particles/system")
        g["position/value"] = np.zeros((6, N, 3), np.float32)
        g["position/step"] = np.arange(6)
        g.create_dataset("box/edges/value", data=np.array([np.diag([3.0 + i, 4, 5]) for i in range(6)], np.float32),
                         chunks=(2, 3, 3), compression="gzip")
        g["box/edges/step"] = np.arange(6)
        info = g["box/edges/value"].id.get_chunk_info_by_coord((4, 0, 0))
    data = bytearray(path.read_bytes())
    for k in range(info.size // 2, info.size):
        data[info.byte_offset + k] ^= 0x5A
    path.write_bytes(bytes(data))
    t = s.open_trajectory_auto(str(path), system())
    boxes = []
    with pytest.raises(RuntimeError, match=rf"frame {refused_at}: H5MD error: damaged chunk of "
                                           "/particles/system/box/edges/value"):
        while (c := t.read_chunk(max_frames=per_call)) is not None:
            boxes.extend(c["box"][:, 0])
    assert boxes == [30.0 + 10 * i for i in range(refused_at)]


def stepped_file(path, velocity_steps=(0, 20, 40), time=None):
    """Positions at steps 0, 10, ... 50; velocities and boxes (nm) at
    velocity_steps and 0, 20, 40, as engines write series of other intervals."""
    rng = np.random.default_rng(5)
    with h5py.File(path, "w") as h:
        g = h.create_group("particles/system")
        g["position/value"] = rng.normal(size=(6, N, 3)).astype(np.float32)
        g["position/step"] = np.arange(0, 60, 10)
        g["position/time"] = np.arange(0, 60, 10) * 0.002 if time is None else time
        g["velocity/value"] = rng.normal(size=(len(velocity_steps), N, 3)).astype(np.float32)
        g["velocity/step"] = list(velocity_steps)
        g["box/edges/value"] = np.array([np.diag([3.0 + i, 4, 5]) for i in range(3)], np.float32)
        g["box/edges/step"] = [0, 20, 40]


def test_velocities_and_boxes_are_read_at_each_frame_s_own_step(tmp_path):
    path = tmp_path / "steps.h5md"
    stepped_file(path)
    with h5py.File(path, "r") as h:  # what the file holds at each step, in Å and Å/ps
        g = h["particles/system"]
        steps = [int(x) for x in g["position/step"][:]]
        vel = {int(x): 10 * g["velocity/value"][i] for i, x in enumerate(g["velocity/step"][:])}
        box = {int(x): 10 * np.diag(g["box/edges/value"][i])
               for i, x in enumerate(g["box/edges/step"][:])}
    assert [f for f, st in enumerate(steps) if st in vel] == [0, 2, 4]

    def opened():
        return s.PyTrajectory.open_h5md(str(path), system())

    t = opened()
    for st in steps:
        got = t.read_chunk(max_frames=1, include_velocities=True)
        if st in vel:
            np.testing.assert_allclose(got["velocities"][0], vel[st], rtol=1e-6)
            np.testing.assert_allclose(got["box"][0], box[st], rtol=1e-6)
        else:
            assert got["velocities"] is None and got["box"] is None
    order = [4, 1, 0, 5, 2, 3]
    for got, frames in ((opened().read_chunk(include_velocities=True), range(6)),
                        (opened().read_frames(order, include_velocities=True), order)):
        for j, f in enumerate(frames):
            if steps[f] in vel:
                np.testing.assert_allclose(got["velocities"][j], vel[steps[f]], rtol=1e-6)
            else:
                assert np.isnan(got["velocities"][j]).all()
    boxed = opened().read_frames([4, 0, 2])
    np.testing.assert_allclose(boxed["box"], [box[40], box[0], box[20]], rtol=1e-6)
    assert opened().read_frames([3])["box"] is None


def positions_file(path, step=None, time=None, velocity_steps=None):
    """Positions of 4 frames (x = frame number, nm) with the step and time
    datasets given, and velocities of 3 rows at velocity_steps."""
    with h5py.File(path, "w") as h:
        g = h.create_group("particles/system")
        g["position/value"] = np.repeat(np.arange(4, dtype=np.float32), N * 3).reshape(4, N, 3) / 10
        if step is not None:
            g["position/step"] = step
        if time is not None:
            g["position/time"] = time
        if velocity_steps is not None:
            g["velocity/value"] = np.ones((3, N, 3), np.float32)
            g["velocity/step"] = velocity_steps


# The positions' own steps and times are checked as every series' are.
@pytest.mark.parametrize("make, change, dataset", [
    (stepped_file, {"velocity_steps": (0, 40, 20)}, "/particles/system/velocity/step does not increase"),
    (stepped_file, {"time": [0.0, 0.02, 0.04]},
     "/particles/system/position/time holds 3 entries, fewer than the 6 rows"),
    (positions_file, {"step": [0, 10]},
     "position/step holds 2 entries, fewer than the 4 rows of /particles/system/position/value"),
    (positions_file, {"time": [0.0, 1.0, -1.0, 2.0]}, "position/time goes back: entry 2 is -1 after 1"),
    (positions_file, {"step": [0, 10, 20, 30], "velocity_steps": [0, 10, 20, 30]},
     "velocity/step holds 4 entries, more than the 3 rows of /particles/system/velocity/value"),
])
def test_steps_that_go_back_and_short_times_are_refused(tmp_path, make, change, dataset):
    path = tmp_path / "bad.h5md"
    make(path, **change)
    for opener in (s.PyTrajectory.open_h5md, s.open_trajectory_auto):
        with pytest.raises(RuntimeError, match=re.escape(dataset)):
            opener(str(path), system())


def test_our_files_read_row_by_row_whatever_steps_they_were_given(tmp_path):
    path = tmp_path / "same_step.h5md"
    rng = np.random.default_rng(2)
    vel = [rng.normal(size=(N, 3)).astype(np.float32) for _ in range(4)]
    w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
    for f in range(4):  # every frame at step 7, the second without velocities
        w.write_frame(np.full((N, 3), f, np.float32), step=7, velocities=None if f == 1 else vel[f],
                      box_lengths=np.array([30.0 + f, 40, 50], np.float32), time_ps=float(f))
    del w
    got = s.PyTrajectory.open_h5md(str(path), system()).read_chunk(include_velocities=True)
    np.testing.assert_allclose(got["box"][:, 0], [30, 31, 32, 33])
    for f in (0, 2, 3):
        np.testing.assert_allclose(got["velocities"][f], vel[f], rtol=1e-6)
    assert np.isnan(got["velocities"][1]).all()


def test_our_writer_writes_each_series_at_the_steps_that_have_it(tmp_path):
    path = tmp_path / "series.h5md"
    rng = np.random.default_rng(4)
    vel = rng.normal(size=(4, N, 3)).astype(np.float32)
    w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
    for f in range(4):  # velocities at steps 10 and 30, forces at 20
        w.write_frame(np.full((N, 3), f, np.float32), step=10 * f, time_ps=0.5 * f,
                      velocities=vel[f] if f in (1, 3) else None, forces=vel[f] * 100 if f == 2 else None)
    del w
    with h5py.File(path, "r") as h:
        g = h["particles/system"]
        for name, steps in (("position", [0, 10, 20, 30]), ("velocity", [10, 30]), ("force", [20])):
            assert g[name]["step"][:].tolist() == steps, name
            np.testing.assert_allclose(g[name]["time"][:], np.array(steps) * 0.05)
            assert len(g[name]["value"]) == len(steps), name
        np.testing.assert_allclose(g["velocity/value"][:], vel[[1, 3]] / 10, rtol=1e-6)
    got = s.PyTrajectory.open_h5md(str(path), system()).read_chunk(include_velocities=True, include_forces=True)
    for f in range(4):
        for key, where, scale in (("velocities", (1, 3), 1), ("forces", (2,), 100)):
            if f in where:
                np.testing.assert_allclose(got[key][f], vel[f] * scale, rtol=1e-6)
            else:
                assert np.isnan(got[key][f]).all(), (key, f)


def test_mdanalysis_reads_our_series_by_row_as_the_readme_says(tmp_path):
    h5md_reader = pytest.importorskip("MDAnalysis.coordinates.H5MD")
    vel = np.random.default_rng(5).normal(size=(3, N, 3)).astype(np.float32)
    for name, where in (("every", (0, 1, 2)), ("some", (1, 2))):
        path = tmp_path / f"{name}.h5md"
        w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
        for f in range(3):
            w.write_frame(np.full((N, 3), f, np.float32), step=10 * f, box_lengths=np.full(3, 20, np.float32),
                          velocities=vel[f] if f in where else None, time_ps=10.0 * f)
        del w
        reader = h5md_reader.H5MDReader(str(path))
        if name == "every":  # read as written
            for f, ts in enumerate(reader):
                np.testing.assert_allclose(ts.velocities, vel[f], rtol=1e-6)
        else:  # frame 0 given step 10's row, then a failure
            np.testing.assert_allclose(reader[0].velocities, vel[1], rtol=1e-6)
            with pytest.raises(Exception):
                [ts.velocities for ts in reader]
        reader.close()


def test_frames_may_share_a_time_and_our_writer_writes_what_it_reads(tmp_path):
    path = tmp_path / "p.h5md"
    positions_file(path, step=[0, 5, 10, 15], time=[0.0, 0.0, 1.0, 1.0])
    got = s.PyTrajectory.open_h5md(str(path), system()).read_chunk()
    assert got["time_ps"].tolist() == [0.0, 0.0, 1.0, 1.0]
    # Steps that repeat or go back are written as the last + 1; a time that
    # goes back is refused, the frames before kept.
    ours = tmp_path / "ours.h5md"
    w = s.PyTrajectoryWriter.open(str(ours), "h5md", N)
    for step, time in ((7, 0.0), (7, 0.5), (3, 0.5)):
        w.write_frame(np.zeros((N, 3), np.float32), step=step, time_ps=time)
    with pytest.raises(RuntimeError, match=r"H5MD frame time 0\.25 ps goes back on the 0\.5 ps"):
        w.write_frame(np.zeros((N, 3), np.float32), step=10, time_ps=0.25)
    del w
    with h5py.File(ours, "r") as h:
        assert h["particles/system/position/step"][:].tolist() == [7, 8, 9]
    assert s.PyTrajectory.open_h5md(str(ours), system()).count_frames() == 3


def test_an_h5md_file_cut_under_an_object_is_refused_naming_the_change(tmp_path):
    path, whole = tmp_path / "c.h5md", tmp_path / "whole.h5md"
    w = s.PyTrajectoryWriter.open(str(path), "h5md", N)
    for f in range(6):
        w.write_frame(np.full((N, 3), f, np.float32), time_ps=float(f))
    del w
    whole.write_bytes(path.read_bytes())
    t = s.PyTrajectory.open_h5md(str(path), system())
    assert t.count_frames() == 6 and t.read_chunk(max_frames=1)["frames"] == 1
    size = path.stat().st_size
    os.truncate(path, size // 2)
    refused = (rf"^parse error: h5md error: {re.escape(str(path))}: H5MD trajectory changed since it "
               rf"was opened \(its size went from {size} to {size // 2} bytes\) and cannot be read as "
               r"it now is: H5MD error: .*truncated file")
    for call in (t.count_frames, lambda: t.read_frame_range(0), lambda: t.read_chunk(), t.reset,
                 lambda: t.read_frames([-1])):
        with pytest.raises(RuntimeError, match=refused):
            call()
    # Made whole again, the file reads as a new object reads it.
    with open(path, "r+b") as f:
        f.write(whole.read_bytes())
    assert t.read_chunk(max_frames=2)["coords"][:, 0, 0].tolist() == [1.0, 2.0]
    assert t.count_frames() == 6


def test_steps_mdanalysis_writes_for_a_trajectory_without_steps_read_in_order(tmp_path):
    """MDAnalysis's H5MDWriter gives every frame step 0 when the frames it
    writes carry none: read in the order stored, steps as written, with a
    warning, as MDAnalysis reads them back. Steps that go back with no other
    series to tie read so too."""
    from MDAnalysis.coordinates.H5MD import H5MDReader, H5MDWriter
    path = tmp_path / "nosteps.h5md"
    u = mda.Universe.empty(N, trajectory=True)
    u.dimensions = [20, 20, 20, 90, 90, 90]
    w = H5MDWriter(str(path), n_atoms=N, convert_units=False, lengthunit="Angstrom", timeunit="ps")
    for k in range(5):
        u.atoms.positions = np.arange(3 * N, dtype=np.float32).reshape(N, 3) + k
        w.write(u)
    w.close()
    w.h5md_file.close()  # MDAnalysis 2.11 leaves the file it opened open until collected
    with h5py.File(path) as h:
        assert h["particles/trajectory/position/step"][:].tolist() == [0] * 5
    reader = H5MDReader(str(path))
    theirs = [(ts.positions.copy(), ts.data["step"], ts.dimensions.copy()) for ts in reader]
    reader.close()
    for opener in (s.PyTrajectory.open_h5md, s.open_trajectory_auto):
        with pytest.warns(UserWarning, match=re.escape(
                f"{path}: H5MD /particles/trajectory/position/step does not increase: entry 1 is 0 after 0: "
                "frames read in the order stored, with their steps as written")):
            t = opener(str(path), system())
        got = t.read_chunk(include_time=True)
        np.testing.assert_allclose(got["coords"], [p for p, _, _ in theirs])
        assert got["step"].tolist() == [int(st) for _, st, _ in theirs] == [0] * 5
        np.testing.assert_allclose(got["box"], [d[:3] for _, _, d in theirs])
    positions_file(tmp_path / "repeated.h5md", step=[0, 10, 10, 20])
    with pytest.warns(UserWarning, match="position/step does not increase: entry 2 is 10 after 10"):
        t = s.open_trajectory_auto(str(tmp_path / "repeated.h5md"), system())
    got = t.read_chunk()
    assert got["step"].tolist() == [0, 10, 10, 20]
    np.testing.assert_allclose(got["coords"][:, 0, 0], [0, 1, 2, 3], atol=1e-6)


def test_akma_times_mdanalysis_writes_read_in_ps(tmp_path):
    """MDAnalysis's H5MDWriter stamps the times of a DCD-backed run AKMA:
    read in ps, as MDAnalysis reads them back."""
    from MDAnalysis.coordinates.H5MD import H5MDReader, H5MDWriter
    # MDAnalysis's notice of a change to come in its own DCD reader
    warnings.filterwarnings("ignore", "DCDReader currently makes independent timesteps", DeprecationWarning)
    dcd, path = tmp_path / "run.dcd", tmp_path / "akma.h5md"
    with s.PyTrajectoryWriter.open(str(dcd), "dcd", N) as w:
        for k in range(4):
            w.write_frame(np.arange(3 * N, dtype=np.float32).reshape(N, 3) + k,
                          box_lengths=np.full(3, 20.0, np.float32), time_ps=1.0 + k, step=1 + k)
    u = mda.Universe.empty(N, trajectory=False)
    u.load_new(str(dcd), format="DCD")
    assert u.trajectory.units["time"] == "AKMA"
    w = H5MDWriter(str(path), n_atoms=N)
    for _ in u.trajectory:
        w.write(u)
    w.close()
    w.h5md_file.close()
    with h5py.File(path) as h:
        assert h["particles/trajectory/position/time"].attrs["unit"] == "AKMA"
    reader = H5MDReader(str(path))
    theirs = [ts.time for ts in reader]
    reader.close()
    got = s.open_trajectory_auto(str(path), system()).read_chunk(include_time=True)["time_ps"]
    np.testing.assert_allclose(got, theirs, rtol=1e-6)
    np.testing.assert_allclose(got, [1, 2, 3, 4], rtol=1e-6)


@pytest.mark.parametrize("unit, chunks", [("nm", (1, 30_001, 3)), ("Angstrom", (4, 30_001, 3)), (None, None)])
def test_chunks_too_large_for_the_caches_read_as_single_frames(tmp_path, unit, chunks):
    # 16 frames of 30,001 atoms pass the size past which a chunk is written
    # around the caches: the same floats as frame by frame and as into an array.
    n, frames = 30_001, 16
    stored = np.random.default_rng(4).uniform(-9, 9, (frames, n, 3)).astype(np.float32)
    path = tmp_path / "large.h5md"
    with h5py.File(path, "w") as h:
        d = h.create_dataset("particles/system/position/value", data=stored, chunks=chunks)
        if unit:
            d.attrs["unit"] = unit
    into = read_every_way(path, s.PySystem.from_arrays({"name": ["C"] * n}), frames)
    assert into.tobytes() == (stored * np.float32(1.0 if unit == "Angstrom" else 10.0)).tobytes()


@pytest.mark.parametrize("unit", ["nm", "Angstrom"])
def test_value_not_finite_in_a_chunk_too_large_for_the_caches(tmp_path, unit):
    # Such a chunk is read and tested frame by frame, scaled or not: as a
    # chunk and into an array the refusal names the frame and value, read
    # after read, and the frames before it read whole.
    n, frames = 30_001, 16
    stored = np.ones((frames, n, 3), np.float32)
    stored[9, 7, 1] = np.nan
    path = tmp_path / "large.h5md"
    with h5py.File(path, "w") as h:
        d = h.create_dataset("particles/system/position/value", data=stored, chunks=(1, n, 3))
        d.attrs["unit"] = unit
    sy = s.PySystem.from_arrays({"name": ["C"] * n})
    text = rf"h5md error: {re.escape(str(path))}: frame 9: H5MD y position of atom 7 is nan, not a finite number"
    chunked = s.open_trajectory_auto(str(path), sy)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=text):
            chunked.read_chunk(max_frames=frames)
    into = np.zeros((frames, n, 3), np.float32)
    t = s.open_trajectory_auto(str(path), sy)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=text):
            t.read_chunk_into(into)
    scale = np.float32(10.0 if unit == "nm" else 1.0)
    assert (into[:9] == scale).all()
    assert (t.read_chunk(max_frames=9)["coords"] == scale).all()

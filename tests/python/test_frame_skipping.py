"""Frames a frame-numbered call passes over are not decoded, yet every such
call gives the frames a plain read gives, the same object can seek back to
frames it has passed, a frame cut at the end fails on a skip as on a read,
and a frame that a selected read could read never stops a later call."""
import os
import struct

import numpy as np
import pytest

import sylo_py as s

N_FRAMES = 12
OPENERS = {"xtc": "open_xtc", "trr": "open_trr", "dcd": "open_dcd", "gro": "open_gro", "g96": "open_g96"}
# (format, atoms): XTC compresses frames of more than 9 atoms and stores smaller ones plainly.
KINDS = [("xtc", 20), ("xtc", 3), ("trr", 20), ("dcd", 20), ("gro", 20), ("g96", 20)]
IDS = [f"{fmt}-{n}" for fmt, n in KINDS]


def frame(f, n):
    rng = np.random.default_rng(f)
    c = rng.uniform(0.0, 30.0, (n, 3)).astype(np.float32)
    c[:, 0] = f + np.arange(n) * 0.01  # x names the frame
    return c


def write(path, fmt, n, frames=N_FRAMES, first=0):
    w = s.PyTrajectoryWriter.open(str(path), fmt, n)
    for f in range(first, first + frames):
        w.write_frame(frame(f, n), box_lengths=np.array([30.0, 31.0, 32.0], np.float32), time_ps=float(f))
    del w
    return path.read_bytes()


def system(n):
    return s.PySystem.from_arrays({"name": ["C"] * n}, np.zeros((n, 3), np.float32))


def opener(fmt, path, sy):
    return lambda: getattr(s.PyTrajectory, OPENERS[fmt])(str(path), sy)


def outcome(call):
    try:
        return ("ok", call())
    except RuntimeError as exc:
        return ("error", str(exc))


@pytest.mark.parametrize("fmt,n", KINDS, ids=IDS)
def test_frame_numbers_give_the_frames_a_read_gives_and_seek_back(tmp_path, fmt, n):
    path = tmp_path / f"t.{fmt}"
    write(path, fmt, n)
    sy = system(n)
    open_traj = opener(fmt, path, sy)
    every = open_traj().read_chunk(include_time=True)
    rg = s.PyRgPlan(sy.select_indices([n - 1, 0]))
    full_rg = rg.run(open_traj(), sy)
    t = open_traj()
    for _ in range(2):  # the second pass finds the frames' starts it has seen
        got = t.read_frames([11, 3, 3, 7], include_time=True)
        assert np.array_equal(got["coords"], every["coords"][[11, 3, 3, 7]])
        if every["time_ps"] is not None:  # DCD frames have none
            assert np.array_equal(got["time_ps"], every["time_ps"][[11, 3, 3, 7]])
        assert t.read_frame_range(1, N_FRAMES, 4)["source_indices"] == [1, 5, 9]
        assert np.array_equal(rg.run(t, sy, frame_indices=[9, 2, 10]), full_rg[[9, 2, 10]])
        assert np.array_equal(t.read_chunk(max_frames=1)["coords"], every["coords"][11:])
        t.reset()
    # Frames written after the object passed the end are read on.
    assert t.read_frames([N_FRAMES + 5]) is None
    if fmt != "dcd":  # a DCD header counts its frames
        with open(path, "ab") as f:
            f.write(write(tmp_path / f"more.{fmt}", fmt, n, 3, first=N_FRAMES))
        assert t.read_frames([N_FRAMES + 1])["coords"][0, 0, 0] == pytest.approx(N_FRAMES + 1, abs=1e-3)


def cut_inside(data, sizes, k, where):
    """The file cut inside frame k: `where` of the way through it, or (a
    negative number) that many bytes before its end."""
    lo, hi = sizes[k], sizes[k + 1]
    return data[:hi + where if where < 0 else lo + max(1, int((hi - lo) * where))]


@pytest.mark.parametrize("fmt,n", KINDS, ids=IDS)
def test_a_frame_cut_at_the_end_fails_on_a_skip_as_on_a_read(tmp_path, fmt, n):
    sizes = [len(write(tmp_path / f"n{k}.{fmt}", fmt, n, k)) if k else 0 for k in range(N_FRAMES + 1)]
    if fmt == "dcd":
        sizes[0] = sizes[1] - (sizes[2] - sizes[1])  # the header alone
    data = (tmp_path / f"n{N_FRAMES}.{fmt}").read_bytes()
    sy = system(n)
    # 10 bytes before the end of a GRO frame its box line holds two numbers.
    for where in (0.01, 0.3, 0.5, 0.97, -10):
        path = tmp_path / f"cut.{fmt}"
        path.write_bytes(cut_inside(data, sizes, N_FRAMES - 2, where))
        open_traj = opener(fmt, path, sy)
        read = outcome(lambda: open_traj().read_chunk())
        calls = [lambda t: t.read_frames([N_FRAMES - 1]), lambda t: t.read_frame_range(1, N_FRAMES, 5),
                 lambda t: s.PyRgPlan(sy.select("all")).run(t, sy, frame_indices=[0, N_FRAMES - 1])]
        if read[0] == "ok":
            # A last line cut where its numbers still read (a text box line): the frame is whole.
            assert read[1]["frames"] == N_FRAMES - 1 and fmt in ("gro", "g96"), (where, read)
            assert all(outcome(lambda: call(open_traj()))[0] == "ok" for call in calls)
            continue
        assert f"frame {N_FRAMES - 2}: " in read[1], (where, read)
        for call in calls:
            assert outcome(lambda: call(open_traj())) == read, where


def test_a_skipped_dcd_frame_with_a_damaged_marker_is_found(tmp_path):
    n = 20
    path = tmp_path / "t.dcd"
    data = bytearray(write(path, "dcd", n))
    frame_bytes = 3 * (4 * n + 8) + 56  # three coordinate records and the unit cell record
    first = len(data) - N_FRAMES * frame_bytes
    data[first + 3 * frame_bytes + 56] ^= 0xFF  # frame 3's X record marker
    path.write_bytes(bytes(data))
    t = s.PyTrajectory.open_dcd(str(path), system(n))
    with pytest.raises(RuntimeError, match=r": frame 3: "):
        t.read_frames([5])
    assert t.read_frames([1, 2])["coords"][:, 0, 0].tolist() == [1.0, 2.0]


def test_an_xtc_frame_readable_in_part_does_not_stop_later_calls(tmp_path):
    # Frame 1's first small index made larger: its first atoms decode, the
    # whole frame does not.
    n = 20
    path = tmp_path / "t.xtc"
    data = bytearray(write(path, "xtc", n, 4))
    second = 92 + (struct.unpack_from(">i", data, 88)[0] + 3) // 4 * 4
    struct.pack_into(">i", data, second + 84, 9)
    path.write_bytes(bytes(data))
    sy = system(n)
    t = s.PyTrajectory.open_xtc(str(path), sy)
    assert s.PyRgPlan(sy.select_indices([0, 1])).run(t, sy, frame_indices=[0, 1, 2]).shape == (3,)
    with pytest.raises(RuntimeError, match=r": frame 1: .*Exdr3dx"):
        t.read_frames([1])
    # The stream goes back to frame 3 past frame 1 without decoding it.
    assert t.read_chunk()["coords"][:, 0, 0].tolist() == [3.0]
    assert t.read_frames([3, 0])["coords"][:, 0, 0].tolist() == [3.0, 0.0]
    assert s.PyRgPlan(sy.select_indices([0, 1])).run(t, sy, frame_indices=[3, 1]).shape == (2,)


@pytest.mark.parametrize("fmt", ["xtc", "trr"])
def test_a_replaced_file_is_not_read_by_the_object_that_opened_it(tmp_path, fmt):
    n = 20
    path = tmp_path / f"t.{fmt}"
    write(path, fmt, n)
    t = s.PyTrajectory.open_xtc(str(path), system(n)) if fmt == "xtc" else \
        s.PyTrajectory.open_trr(str(path), system(n))
    assert t.read_frames([6])["coords"][0, 0, 0] == pytest.approx(6.0, abs=1e-3)
    write(tmp_path / f"other.{fmt}", fmt, n, 3, first=50)
    os.replace(tmp_path / f"other.{fmt}", path)
    got = t.read_frames([10, 6, 2])["coords"][:, 0, 0]
    assert np.allclose(got, [10.0, 6.0, 2.0], atol=1e-3)


@pytest.mark.parametrize("field,at,value", [
    ("magic", 0, 1996), ("atom count", 4, 21), ("step", 8, -1), ("coordinate count", 52, 19),
    ("precision", 56, struct.unpack(">i", struct.pack(">f", 0.0))[0]), ("byte count", 88, -4),
    ("bounds", 72, -(1 << 31)),
])
def test_xtc_header_damage_in_a_skipped_frame_is_found_as_a_read_finds_it(tmp_path, field, at, value):
    n = 20
    path = tmp_path / "t.xtc"
    data = bytearray(write(path, "xtc", n, 4))
    second = 92 + (struct.unpack_from(">i", data, 88)[0] + 3) // 4 * 4
    struct.pack_into(">i", data, second + at, value)
    path.write_bytes(bytes(data))
    open_traj = opener("xtc", path, system(n))
    read = outcome(lambda: open_traj().read_chunk())
    assert read[0] == "error" and ": frame 1: " in read[1], (field, read)
    assert outcome(lambda: open_traj().read_frames([3])) == read, field

"""Frames a frame-numbered call passes over are not decoded, yet every such
call gives the frames a plain read gives, the same object can seek back to
frames it has passed, a frame cut at the end fails on a skip as on a read,
and a frame that a selected read could read never stops a later call."""
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import sylo_py as s

N_FRAMES = 12
OPENERS = {"xtc": "open_xtc", "trr": "open_trr", "dcd": "open_dcd", "gro": "open_gro", "g96": "open_g96"}
OPEN_ALSO = {**OPENERS, "pdb": "open_pdb", "h5md": "open_h5md"}
# (format, atoms): XTC compresses frames of more than 9 atoms and stores smaller ones plainly.
KINDS = [("xtc", 20), ("xtc", 3), ("trr", 20), ("dcd", 20), ("gro", 20), ("g96", 20)]
IDS = [f"{fmt}-{n}" for fmt, n in KINDS]


def frame(f, n):
    rng = np.random.default_rng(f)
    c = rng.uniform(0.0, 30.0, (n, 3)).astype(np.float32)
    c[:, 0] = f + np.arange(n) * 0.01  # x names the frame
    return c


def write_pdb(path, n, frames, first):
    """Models of a multi-model PDB (the module writes no PDB trajectory)."""
    lines = []
    for f in range(first, first + frames):
        lines += ["CRYST1   30.000   31.000   32.000  90.00  90.00  90.00 P 1           1",
                  f"MODEL     {f + 1:4d}"]
        lines += [f"ATOM  {a + 1:5d}  C   MOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           C"
                  for a, (x, y, z) in enumerate(frame(f, n))]
        lines.append("ENDMDL")
    path.write_text("\n".join(lines + ["END", ""]))
    return path.read_bytes()


def write_lammps_dump(path, n, frames, first, velocities):
    """A LAMMPS text dump, velocities on every third frame."""
    out = []
    for f in range(first, first + frames):
        vel = velocities and f % 3 == 0
        out += [f"ITEM: TIMESTEP\n{f}\nITEM: NUMBER OF ATOMS\n{n}\nITEM: BOX BOUNDS pp pp pp\n0 30\n0 31\n0 32",
                "ITEM: ATOMS id type x y z" + (" vx vy vz" if vel else "")]
        v = frame(f + 1000, n)
        out += [f"{a + 1} 1 " + " ".join(f"{x:.5f}" for x in (*xyz, *(v[a] if vel else ())))
                for a, xyz in enumerate(frame(f, n))]
    path.write_text("\n".join(out) + "\n")
    return path.read_bytes()


def write(path, fmt, n, frames=N_FRAMES, first=0, velocities=False):
    """Frames first, first + 1, ...; with velocities on every third frame
    where the format holds them, so that frames differ in size."""
    if fmt == "pdb":
        return write_pdb(path, n, frames, first)
    if fmt == "lammpstrj":
        return write_lammps_dump(path, n, frames, first, velocities)
    w = s.PyTrajectoryWriter.open(str(path), fmt, n)
    for f in range(first, first + frames):
        extra = {"velocities": frame(f + 1000, n)} if velocities and f % 3 == 0 and fmt in ("trr", "gro", "g96") else {}
        # step and time both the frame's number: a DCD keeps times only as steps x one timestep
        w.write_frame(frame(f, n), box_lengths=np.array([30.0, 31.0, 32.0], np.float32), time_ps=float(f), step=f,
                      **extra)
    del w
    return path.read_bytes()


def system(n):
    return s.PySystem.from_arrays({"name": ["C"] * n}, np.zeros((n, 3), np.float32))


def opener(fmt, path, sy):
    if fmt == "lammpstrj":
        return lambda: s.open_trajectory_auto(str(path), sy)
    return lambda: getattr(s.PyTrajectory, OPEN_ALSO[fmt])(str(path), sy)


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
def test_a_frame_cut_at_the_end_is_passed_by_a_skip_as_by_a_read(tmp_path, fmt, n):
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
        if fmt == "gro" and path.read_bytes().rsplit(b"\n", 1)[1].isspace():
            # The box line's leading blanks alone: a blank box line, the frame read without a box.
            with pytest.warns(UserWarning, match=f"frame {N_FRAMES - 2}: its box line is blank"):
                assert open_traj().read_chunk(max_frames=N_FRAMES)["frames"] == N_FRAMES - 1, where
            continue
        # A trajectory cut inside its last frame reads its whole frames,
        # saying once which frame it dropped; a skip past them (a frame
        # number, a range, a run's frames, a count) finds no frame there,
        # as a read does.
        with pytest.warns(UserWarning, match=rf"{path}: frame {N_FRAMES - 2} is cut") as said:
            t = open_traj()
            read = t.read_chunk(max_frames=N_FRAMES)
        assert read["frames"] == N_FRAMES - 2 and t.count_frames() == N_FRAMES - 2, where
        assert len([w for w in said if "is cut" in str(w.message)]) == 1, where
        for call in (lambda t: t.read_frames([N_FRAMES - 1]), lambda t: t.read_frame_range(N_FRAMES - 2, N_FRAMES, 1)):
            with pytest.warns(UserWarning, match="is cut"):
                assert call(open_traj()) is None, where
        with pytest.warns(UserWarning, match="is cut"):
            ran = s.PyRgPlan(sy.select("all")).run(open_traj(), sy, frame_indices=[0, N_FRAMES - 1])
        assert len(ran) == 1, where


def test_a_passed_dcd_frame_is_not_read_and_its_own_read_finds_its_damage(tmp_path):
    # DCD frames all have one size: a frame number is reached without a read
    # of the frames before it, and each frame read checks its own markers.
    n = 20
    path = tmp_path / "t.dcd"
    data = bytearray(write(path, "dcd", n))
    frame_bytes = 3 * (4 * n + 8) + 56  # three coordinate records and the unit cell record
    first = len(data) - N_FRAMES * frame_bytes
    data[first + 3 * frame_bytes + 56] ^= 0xFF  # frame 3's X record marker
    path.write_bytes(bytes(data))
    t = s.PyTrajectory.open_dcd(str(path), system(n))
    assert t.read_frames([5, 1])["coords"][:, 0, 0].tolist() == [5.0, 1.0]
    assert t.count_frames() == N_FRAMES
    for call in (lambda: t.read_frames([3]), lambda: t.read_frame_range(2, 5),
                 lambda: t.reset() or t.read_chunk()):
        with pytest.raises(RuntimeError, match=r": frame 3: unexpected DCD coordinate record length"):
            call()
    assert t.read_frames([-1])["coords"][:, 0, 0].tolist() == [N_FRAMES - 1.0]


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
    # A count passes frames as a skip does: frame 3 named by -1 is frame 3.
    for fresh in (False, True):
        u = s.PyTrajectory.open_xtc(str(path), sy) if fresh else t
        assert u.count_frames() == 4
        assert np.array_equal(u.read_frames([-1])["coords"], u.read_frames([3])["coords"])
        with pytest.raises(RuntimeError, match=r": frame 1: .*Exdr3dx"):
            u.read_frames([-3])  # frame 1 as it is named by its number


def rewrite_in_place(path, data):
    """The file truncated and written again through its own inode, as a
    writer opened on the same path does."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


@pytest.mark.parametrize("fmt", ["xtc", "trr"])
@pytest.mark.parametrize("how", ["replaced", "rewritten in place"])
def test_a_file_changed_under_an_object_is_read_as_it_now_is(tmp_path, fmt, how):
    n = 20
    path = tmp_path / f"t.{fmt}"
    write(path, fmt, n)
    t = s.PyTrajectory.open_xtc(str(path), system(n)) if fmt == "xtc" else \
        s.PyTrajectory.open_trr(str(path), system(n))
    assert t.read_frames([6])["coords"][0, 0, 0] == pytest.approx(6.0, abs=1e-3)
    other = write(tmp_path / f"other.{fmt}", fmt, n, 3, first=50, velocities=True)
    if how == "replaced":
        # The object holds the file it opened: it reads on from it.
        os.replace(tmp_path / f"other.{fmt}", path)
        want = [10.0, 6.0, 2.0]
    else:
        rewrite_in_place(path, other)
        want = [52.0]
    got = t.read_frames([10, 6, 2])["coords"][:, 0, 0]
    assert np.allclose(got, want, atol=1e-3)
    assert t.count_frames() == (N_FRAMES if how == "replaced" else 3)


LABELS = {"xtc": "XTC", "trr": "TRR", "dcd": "DCD", "gro": "GRO", "g96": "Gromos96", "pdb": "PDB",
          "h5md": "H5MD", "lammpstrj": "LAMMPS dump"}
CHANGES = {
    # name: (frames, first frame, atoms) of the new content
    "more frames": (24, 100, 20),
    "fewer frames": (4, 100, 20),
    "fewer frames than were streamed": (2, 100, 20),
    "as many frames, other sizes": (12, 100, 20),
    "another atom count": (12, 100, 7),
    "frames appended": None,
    "replaced": None,
}


def h5py_append(path, n, frames, first):
    """Frames first, first + 1, ... appended to an H5MD file of ours by h5py
    in another process, with HDF5's file locks off there (an open object
    holds a read lock that HDF5 writers honour)."""
    code = """
import sys, h5py, numpy as np
sys.path.insert(0, sys.argv[4])
from test_frame_skipping import frame
path, n, frames, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[5])
with h5py.File(path, "a") as h:
    g = h["particles/system"]
    old = g["position/value"].shape[0]
    for name in ("position/value", "box/edges/value", "box/edges/step", "box/edges/time"):
        g[name].resize(old + frames, axis=0)
    for k in range(frames):
        f = first + k
        g["position/value"][old + k] = frame(f, n) / 10
        g["box/edges/value"][old + k] = np.diag([3.0, 3.1, 3.2])
        g["box/edges/step"][old + k] = f
        g["box/edges/time"][old + k] = f
"""
    subprocess.run([sys.executable, "-c", code, str(path), str(n), str(frames), os.path.dirname(__file__),
                    str(first)], check=True, env={**os.environ, "HDF5_USE_FILE_LOCKING": "FALSE"})


def answers(t):
    """What an object gives for frame numbers, a count and negative numbers."""
    got = t.read_frames([23, 1, 11, 6, 30])
    return (got["source_indices"], got["coords"][:, :, 0].round(3).tolist(), t.count_frames(),
            t.read_frames([-1])["source_indices"], t.read_frames([-2, -1])["coords"].shape)


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("fmt", sorted(OPENERS) + ["pdb", "h5md", "lammpstrj"])
def test_an_object_reads_a_changed_file_as_a_new_object_does(tmp_path, fmt, change):
    n = 20
    path = tmp_path / f"t.{fmt}"
    old = write(path, fmt, n)
    t = opener(fmt, path, system(n))()
    # The object has passed every frame and counted them, and streams from frame 3.
    assert t.read_frames([11, 5])["source_indices"] == [11, 5] and t.count_frames() == N_FRAMES
    t.reset()
    assert t.read_chunk(max_frames=3)["frames"] == 3
    if change == "replaced":
        kept = tmp_path / f"kept.{fmt}"
        kept.write_bytes(old)
        write(tmp_path / f"new.{fmt}", fmt, n, 30, first=100)
        os.replace(tmp_path / f"new.{fmt}", path)
        fresh = opener(fmt, kept, system(n))
    elif change == "frames appended" and fmt == "h5md":
        h5py_append(path, n, 12, N_FRAMES)
        fresh = opener(fmt, path, system(n))
    elif change == "frames appended":
        more = write(tmp_path / f"more.{fmt}", fmt, n, 12, first=N_FRAMES)
        with open(path, "ab") as f:
            # A DCD's frames follow its header, whose count readers pass over.
            f.write(more[-12 * (3 * (4 * n + 8) + 56):] if fmt == "dcd" else more)
        fresh = opener(fmt, path, system(n))
    else:
        frames, first, atoms = CHANGES[change]
        rewrite_in_place(path, write(tmp_path / f"new.{fmt}", fmt, atoms, frames, first, velocities=True))
        fresh = opener(fmt, path, system(n))
    if change == "another atom count":
        refused = (rf"^mismatch: {fmt} error: {re.escape(str(path))}: {LABELS[fmt]} trajectory "
                   r"(atom count changed on rewind|changed since it was opened): 7 atoms, expected 20$")
        for call in (lambda: t.read_chunk(max_frames=1), lambda: t.read_frames([0]), t.count_frames,
                     lambda: t.read_frames([-1]), t.reset):
            with pytest.raises(RuntimeError, match=refused):
                call()
        return
    new = fresh()
    if change == "fewer frames than were streamed":
        # Frame 3, where the stream stood, is gone: it cannot go on.
        for _ in range(2):
            with pytest.raises(RuntimeError, match=r"^io error: (.*: )?trajectory changed while it was read: "
                                                   r"could not return to the read position$"):
                t.read_chunk(max_frames=2)
    else:
        # The stream goes on at frame 3 of the file as it is now.
        assert np.array_equal(t.read_chunk(max_frames=2)["coords"], new.read_frames([3, 4])["coords"])
    assert answers(t) == answers(new)
    t.reset()
    assert np.array_equal(t.read_chunk()["coords"], fresh().read_chunk()["coords"])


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


def damage_frame_9(path, fmt):
    """Frame 9 of a text trajectory one atom short: a pass over it finds
    the frame does not fit and reads it whole, which fails."""
    lines = path.read_text().splitlines(keepends=True)
    if fmt == "g96":
        at = [i for i, line in enumerate(lines) if line == "POSITIONRED\n"][9] + 1
        del lines[at]
    else:
        at = [i for i, line in enumerate(lines) if line.startswith("Generated")][9] + 1
        lines[at] = f"{19:5d}\n"
    path.write_text("".join(lines))


@pytest.mark.parametrize("fmt", ["g96", "gro"])
def test_an_answer_does_not_depend_on_what_the_object_did_before(tmp_path, fmt):
    n = 20
    path = tmp_path / f"t.{fmt}"
    write(path, fmt, n)
    damage_frame_9(path, fmt)
    open_traj = opener(fmt, path, system(n))
    want = outcome(lambda: open_traj().read_frames([11, 10]))
    assert want[0] == "error" and ": frame 9: " in want[1], want
    before = {
        "nothing": lambda t: None,
        "a failed count": lambda t: outcome(t.count_frames),
        "a read up to the damage": lambda t: [outcome(lambda: t.read_chunk(max_frames=4)) for _ in range(4)],
        "frames before it by number": lambda t: t.read_frames([8, 3]),
        "the frame asked for first": lambda t: outcome(lambda: t.read_frames([10])),
    }
    for what, do in before.items():
        t = open_traj()
        do(t)
        assert outcome(lambda: t.read_frames([11, 10])) == want, what
        assert outcome(t.count_frames) == want, what
        assert outcome(lambda: t.read_frames([-1])) == want, what
        assert t.read_frames([8, 0])["source_indices"] == [8, 0], what

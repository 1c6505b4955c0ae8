"""TNG files as the module writes and reads them: every atom count writes in
an encoding the TNG library survives, and read back by ours and by GROMACS
to the file's precision; damaged frame-set chains and frame counts."""
import multiprocessing
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sylo_py as s
from test_trajectory_files import tng_or_skip

# Positions of frames below this many atoms are stored as gzip-compressed
# doubles (exact to float32); from it on TNG's own compression at 0.001 nm.
COMPRESSED_ATOMS = 100


def frames_of(n, span, frames, seed):
    rng = np.random.default_rng(seed)
    coords = (rng.random((frames, n, 3)) * span).astype(np.float32)
    vel = ((rng.random((frames, n, 3)) - 0.5) * 20).astype(np.float32)
    return coords, vel


def write_case(path, n, span, frames, seed):
    coords, vel = frames_of(n, span, frames, seed)
    w = s.PyTrajectoryWriter.open(path, "tng", n)
    box = np.full(3, span + 1, np.float32)
    for f in range(frames):
        w.write_frame(coords[f], box_lengths=box, time_ps=0.5 * f, velocities=vel[f])
    w.flush()


# The band where the library's own compression overran its buffer (13-17
# atoms aborted most often), its edges and the switch to compression dense;
# the rest of 1-200 sparse. (atoms, span in Å, frames, seed)
TABLE = [(n, span, frames, seed)
         for n in range(6, 23)
         for span, frames, seed in [(1.0, 1, 1), (20.0, 3, 2), (100.0, 10, 3)]] + [
    (n, span, frames, seed)
    for n, span, frames, seed in [(1, 100.0, 2, 4), (2, 50.0, 10, 5), (3, 1.0, 1, 6), (30, 100.0, 4, 7),
                                  (56, 100.0, 3, 8), (57, 60.0, 2, 9), (99, 100.0, 5, 10),
                                  (100, 100.0, 5, 11), (101, 30.0, 2, 12), (150, 100.0, 3, 13),
                                  (200, 10.0, 10, 14)]]


def case_path(folder, case):
    return folder / ("%d_%g_%d_%d.tng" % case)


def gmx_positions(path):
    """Positions (nm) per frame as `gmx dump` prints them."""
    done = subprocess.run(["gmx", "-quiet", "dump", "-f", str(path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    frames = []
    for line in done.stdout.splitlines():
        if re.match(r"^\S+ frame \d+:$", line):
            frames.append([])
        m = re.match(r"^\s+POSITIONS\[\s*\d+\]=\{(.*)\}$", line)
        if m:
            frames[-1].append([float(v) for v in m.group(1).split(",")])
    return np.array(frames)


def test_writer_survives_every_atom_count_and_reads_back(tmp_path):
    tng_or_skip()
    fork = multiprocessing.get_context("fork")
    killed = []
    for case in TABLE:
        child = fork.Process(target=write_case, args=(str(case_path(tmp_path, case)), *case))
        child.start()
        child.join(60)
        if child.exitcode != 0:
            killed.append((case, child.exitcode))
    assert not killed, f"writer children that did not finish cleanly (case, exit code): {killed}"

    for case in TABLE:
        n, span, frames, seed = case
        coords, vel = frames_of(*case)
        path = case_path(tmp_path, case)
        got = s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["X"] * n})).read_chunk(
            include_velocities=True)
        assert got["frames"] == frames
        # Gzip-stored positions round-trip nm doubles; compressed ones hold 0.001 nm.
        tol = 1e-5 * span if n < COMPRESSED_ATOMS else 0.005 + 1e-5 * span
        np.testing.assert_allclose(got["coords"], coords, rtol=0, atol=tol, err_msg=str((n, span)))
        np.testing.assert_allclose(got["velocities"], vel, rtol=0, atol=0.0051)
        np.testing.assert_allclose(got["box"], np.full((frames, 3), span + 1), rtol=1e-6)
        np.testing.assert_allclose(got["time_ps"], 0.5 * np.arange(frames))

    if shutil.which("gmx") is None:
        pytest.skip("gmx is installed by make test")
    for case in [(13, 100.0, 10, 3), (15, 20.0, 3, 2), (17, 100.0, 10, 3), (150, 100.0, 3, 13)]:
        n, span, frames, seed = case
        path = case_path(tmp_path, case)
        done = subprocess.run(["gmx", "-quiet", "check", "-f", str(path)], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert re.search(rf"^Coords\s+{frames}\s", done.stdout + done.stderr, re.M), done.stdout + done.stderr
        coords, _ = frames_of(*case)
        # gmx dump prints six significant digits.
        tol = 1e-5 * span / 10 + (0 if n < COMPRESSED_ATOMS else 0.0005)
        np.testing.assert_allclose(gmx_positions(path), coords / 10, rtol=0, atol=tol, err_msg=str(n))


@pytest.mark.parametrize("value,what", [(np.nan, "y coordinate nan"), (np.inf, "y coordinate inf"),
                                        (-6e6, "y coordinate -6000000")])
def test_writer_refuses_values_the_compressor_cannot_hold(tmp_path, value, what):
    # The library's compressors never return on NaN and crash on values past
    # 2^30 steps of 0.001 nm; the frame is refused, the file stays usable.
    tng_or_skip()
    path = tmp_path / "v.tng"
    w = s.PyTrajectoryWriter.open(str(path), "tng", 120)
    bad = np.ones((120, 3), np.float32)
    bad[7, 1] = value
    with pytest.raises(RuntimeError, match=rf"^invalid: TNG {what} Å of atom 7 is outside the range TNG "
                                           rf"holds, -5000000 to 5000000 Å$"):
        w.write_frame(bad)
    with pytest.raises(RuntimeError, match=r"^invalid: TNG y velocity nan Å/ps of atom 7 is outside the "
                                           r"range TNG holds, -5000000 to 5000000 Å/ps$"):
        w.write_frame(np.ones((120, 3), np.float32), velocities=np.where(bad == 1, 0, np.nan).astype(np.float32))
    w.write_frame(np.full((120, 3), 5e6, np.float32))
    w.flush()
    got = s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["X"] * 120})).read_chunk()
    assert got["frames"] == 1 and np.allclose(got["coords"], 5e6)


# ---------------------------------------------------------------- damaged files

def tng_blocks(data):
    """(offset, header size, contents size, name) of every block."""
    out, at = [], 0
    while at < len(data):
        head, contents = struct.unpack_from("<qq", data, at)
        name = data[at + 40:data.index(b"\0", at + 40)].decode()
        out.append((at, head, contents, name))
        at += head + contents
    return out


def written_file(path, frames=8, n=4):
    tng_or_skip()
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for f in range(frames):
        w.write_frame(np.full((n, 3), f, np.float32), box_lengths=np.full(3, 10.0 + f, np.float32),
                      time_ps=float(f))
    w.flush()
    return path.read_bytes()


def frame_sets(data):
    return [b[0] for b in tng_blocks(data) if b[3] == "TRAJECTORY FRAME SET"] + [len(data)]


def test_frame_set_chain_that_repeats_or_skips_is_refused_at_open(tmp_path):
    data = written_file(tmp_path / "good.tng")
    sets = frame_sets(data)
    damaged = {  # frame set 3 with its data blocks repeated after itself, or removed
        "repeated": (data[:sets[4]] + data[sets[3]:sets[4]] + data[sets[4]:],
                     f"frame set 4 at byte {sets[4]} repeats frames from frame 3"),
        "removed": (data[:sets[3]] + data[sets[4]:], f"frame 3 is missing before frame set 3 at byte {sets[3]}"),
    }
    for name, (bytes_, why) in damaged.items():
        path = tmp_path / f"{name}.tng"
        path.write_bytes(bytes_)
        # In a child: the library, handed such a chain, never returned.
        code = textwrap.dedent(f"""
            import time, sylo_py as s
            t0 = time.monotonic()
            for open_ in (s.open_trajectory_auto, s.PyTrajectory.open_tng):
                try:
                    open_({str(path)!r}, s.PySystem.from_arrays({{"name": ["A"] * 4}}))
                    print("opened")
                except RuntimeError as e:
                    print(e)
            print(time.monotonic() - t0)
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        *messages, seconds = done.stdout.splitlines()
        assert messages == [f"parse error: tng error: {path}: corrupt TNG file: {why}"] * 2, name
        assert float(seconds) < 1.0


def test_count_is_what_reading_delivers_on_a_damaged_frame(tmp_path):
    data = bytearray(written_file(tmp_path / "good.tng", frames=10))
    # Frame 7's box block, its digest cleared so that only the library sees
    # the damage: a data type it refuses.
    at, head, _, _ = [b for b in tng_blocks(data) if b[3] == "BOX SHAPE"][7]
    data[at + 24:at + 40] = bytes(16)
    data[at + head] = 0
    path = tmp_path / "damaged.tng"
    path.write_bytes(bytes(data))
    want = (f"parse error: tng error: {path}: frame 7: TNG critical: read TNG box frame; frames 0 to 6 "
            "before it are whole: read them with read_frames(range(7)) or stream them with "
            "read_chunk(max_frames=1)")

    def fresh():
        return s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["A"] * 4}))

    t = fresh()
    assert t.read_chunk(max_frames=7)["frames"] == 7
    with pytest.raises(RuntimeError) as e:
        t.read_chunk()
    assert str(e.value) == want
    # A count passes the frames without decoding them, and -1 names frame 9.
    assert t.count_frames() == fresh().count_frames() == 10
    assert list(fresh().read_frames([-1])["source_indices"]) == [9]
    assert fresh().read_frames([6])["frames"] == 1


@pytest.mark.parametrize("n", [20, 150])  # positions stored gzip-compressed, and compressed
def test_frames_passed_over_by_index_read_as_in_order(tmp_path, n):
    tng_or_skip()
    path = tmp_path / "t.tng"
    write_case(str(path), n, 40.0, 12, 5)
    system = s.PySystem.from_arrays({"name": ["A"] * n})
    whole = s.PyTrajectory.open_tng(str(path), system).read_chunk()
    t = s.PyTrajectory.open_tng(str(path), system)
    picked = [11, 0, 5, 6, 2]
    got = t.read_frames(picked, include_time=True)
    for key in ("coords", "box", "time_ps"):
        np.testing.assert_array_equal(got[key], whole[key][picked], err_msg=key)
    assert t.read_frames([12]) is None
    assert t.count_frames() == 12

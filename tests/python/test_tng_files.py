"""TNG files as the module and GROMACS write and read them: every atom count
and spread writes in an encoding the TNG library survives, with the steps
given and only the blocks given, read back by ours and by GROMACS to the
file's precision; GROMACS's own files read frame for frame as their XTC or
TRR; damaged, cut, crafted and rewritten files."""
import concurrent.futures
import hashlib
import importlib.util
import json
import multiprocessing
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import warnings
import zlib

from pathlib import Path

import numpy as np
import pytest

import sylo_py as s
import tng_mutations
from tng_mutations import gmx_env, peer_env
from conftest import SANITIZED
from conftest import _required as conftest_required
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
                          timeout=60, env=gmx_env())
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
                              timeout=60, env=gmx_env())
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
        w.write_frame(bad, time_ps=0.0)
    with pytest.raises(RuntimeError, match=r"^invalid: TNG y velocity nan Å/ps of atom 7 is outside the "
                                           r"range TNG holds, -5000000 to 5000000 Å/ps$"):
        w.write_frame(np.ones((120, 3), np.float32), velocities=np.where(bad == 1, 0, np.nan).astype(np.float32),
                      time_ps=0.0)
    w.write_frame(np.full((120, 3), 5e6, np.float32), time_ps=0.0)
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


def frame_set_blocks(data):
    """The blocks of tng_blocks that are frame-set headers."""
    return [b for b in tng_blocks(data) if b[3] == "TRAJECTORY FRAME SET"]


def written_file(path, frames=8, n=4, velocities=False):
    tng_or_skip()
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for f in range(frames):
        more = {"velocities": np.full((n, 3), f + 1, np.float32)} if velocities else {}
        w.write_frame(np.full((n, 3), f, np.float32), box_lengths=np.full(3, 10.0 + f, np.float32),
                      time_ps=float(f), **more)
    w.flush()
    return path.read_bytes()


def frame_sets(data):
    return [b[0] for b in frame_set_blocks(data)] + [len(data)]


def test_frame_set_chain_that_repeats_or_skips_ends_its_frames_or_is_refused(tmp_path):
    # A frame set that repeats frames (its data blocks again after itself)
    # ends the frames there, told once; one removed leaves the file header
    # naming a last frame set that is none: refused at open.
    data = written_file(tmp_path / "good.tng")
    sets = frame_sets(data)
    damaged = {
        "repeated": (data[:sets[4]] + data[sets[3]:sets[4]] + data[sets[4]:],
                     f"4 frames; {tmp_path / 'repeated.tng'}: frame set 4 (at byte {sets[4]}) is damaged: repeats "
                     "frames from frame 3: read as its 4 whole frames, frames 4 to 8 dropped (5 frames, at frames 3 to 7 of the "
                     "file's numbering)"),
        "removed": (data[:sets[3]] + data[sets[4]:],
                    f"parse error: tng error: {tmp_path / 'removed.tng'}: corrupt TNG file: the file header's last "
                    f"frame set, at byte {sets[-2]}, is not a frame set"),
    }
    for name, (bytes_, why) in damaged.items():
        path = tmp_path / f"{name}.tng"
        if name == "repeated":  # the header names the file's last frame set, as a crafted file's does
            bytes_ = bytearray(bytes_)
            struct.pack_into("<q", bytes_, tng_blocks(bytes_)[0][1] + 9 + 8 + 1 + 16, frame_sets(bytes(bytes_))[-2])
            set_digest(bytes_, 0)
            bytes_ = bytes(bytes_)
        path.write_bytes(bytes_)
        # In a child: the library, handed such a chain, never returned.
        code = textwrap.dedent(f"""
            import time, warnings, sylo_py as s
            t0 = time.process_time()  # CPU seconds, not the machine's load
            for open_ in (s.open_trajectory_auto, s.PyTrajectory.open_tng):
                try:
                    with warnings.catch_warnings(record=True) as told:
                        warnings.simplefilter("always")
                        n = open_({str(path)!r}, s.PySystem.from_arrays({{"name": ["A"] * 4}})).count_frames()
                    print(f"{{n}} frames; " + "; ".join(str(w.message) for w in told))
                except RuntimeError as e:
                    print(e)
            print(time.process_time() - t0)
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        *messages, seconds = done.stdout.splitlines()
        assert messages == [why] * 2, name
        assert float(seconds) < 1.0


def set_digest(data, at):
    """Recomputes the MD5 digest of the block at `at`, as a crafted file carries it."""
    head, contents = struct.unpack_from("<qq", data, at)
    data[at + 24:at + 40] = hashlib.md5(bytes(data[at + head:at + head + contents])).digest()


def test_frame_sets_without_times_read_no_time(tmp_path):
    # The library's "unset" is a negative start with -1 per frame: no time,
    # as gmx dump prints 0 and chemfiles gives none. A stored 0.0 with -1 per
    # frame is the time of the frame set's first frame only.
    data = bytearray(written_file(tmp_path / "good.tng", frames=4))
    sets = frame_sets(bytes(data))[:-1]
    for k, (start, per_frame) in enumerate([(-1.0, -1.0), (-1.0, -1.0), (0.0, -1.0), (2e-12, 1e-12)]):
        at = sets[k] + struct.unpack_from("<q", data, sets[k])[0]
        struct.pack_into("<dd", data, at + 64, start, per_frame)
        set_digest(data, sets[k])
    (tmp_path / "untimed.tng").write_bytes(bytes(data))
    t = s.PyTrajectory.open_tng(str(tmp_path / "untimed.tng"), system_of(4))
    assert [t.read_frames([k], include_time=True)["time_ps"] for k in range(2)] == [None, None]
    got = t.read_frames([2, 3], include_time=True)["time_ps"]
    assert got.tolist() == [0.0, 2.0]


def test_a_frame_time_past_a_float_s_range_is_refused_in_the_file_s_own_values(tmp_path):
    # A finite first time whose picoseconds a frame's float time cannot
    # hold: the read of times is refused naming the file's seconds, never
    # as a non-finite time of our own overflow; without times it reads.
    data = written_file(tmp_path / "good.tng", frames=4)
    at = frame_sets(data)[1]
    for value in (1e300, 1e30, -1e30):
        edited = bytearray(data)
        struct.pack_into("<d", edited, at + struct.unpack_from("<q", data, at)[0] + 64, value)
        set_digest(edited, at)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        t = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(4))
        with pytest.raises(RuntimeError) as e:
            t.read_chunk(max_frames=4, include_time=True)
        assert f"frame number 1 has a time past the largest a frame holds (3.40282e+38 ps): its frame set's first " \
               f"frame is at {value!r} s" in str(e.value), value
        untimed = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(4))
        assert untimed.read_chunk(max_frames=4, include_time=False)["frames"] == 4


def test_count_passes_frames_and_a_negative_number_reads_as_its_number(tmp_path):
    # Frame 7's positions compressed anew with other values, digest
    # recomputed: whole to the scan, read as the file holds them by every
    # route; the count passes the frames without decoding them.
    data = bytearray(written_file(tmp_path / "good.tng", frames=10))
    at, head, size, _ = [b for b in tng_blocks(data) if b[3] == "POSITIONS"][7]
    # type, dependency, sparseness, values, codec, multiplier, first frame and stride, atoms
    start = at + head + 3 + 8 + 8 + 8 + 16 + 16
    held = np.frombuffer(zlib.decompress(bytes(data[start:at + head + size])), np.float32)
    np.testing.assert_allclose(held, np.full(12, 0.7), rtol=1e-7)  # 4 atoms at 7 Å, in nm
    # 42 Å as the writer stores it, compressed to as many bytes as before.
    stream = zlib.compress(np.full(12, np.float32(42.0 * np.float64(np.float32(0.1))), np.float32).tobytes(), 1)
    assert len(stream) == at + head + size - start
    data[start:at + head + size] = stream
    set_digest(data, at)
    path = tmp_path / "other.tng"
    path.write_bytes(bytes(data))

    def fresh():
        return s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["A"] * 4}))

    streamed = fresh().read_chunk()["coords"]
    assert streamed[7, 0, 0] == pytest.approx(42.0)
    assert fresh().count_frames() == 10
    for frames in ([7], [-3]):
        np.testing.assert_array_equal(fresh().read_frames(frames)["coords"][0], streamed[7])


@pytest.mark.parametrize("block", ["BOX SHAPE", "VELOCITIES", "POSITIONS"])
def test_a_damaged_block_of_a_frame_ends_what_needs_it(tmp_path, block):
    # Frame 7's data damaged, its digest left as it was: found when its
    # frame set is first read. A box or velocities block the positions do
    # not need leaves the frame the box of the frame set before, or no
    # velocities, told once; damaged positions fail the reads that reach
    # the frame, naming it; the count passes the frames, as a skip does.
    data = bytearray(written_file(tmp_path / "good.tng", frames=10, velocities=True))
    at, head, size, _ = [b for b in tng_blocks(data) if b[3] == block][7]
    data[at + head + size - 1] ^= 0x40
    path = tmp_path / "damaged.tng"
    path.write_bytes(bytes(data))

    def fresh():
        return s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["A"] * 4}))

    good = s.PyTrajectory.open_tng(str(tmp_path / "good.tng"), system_of(4)).read_chunk(include_velocities=True)
    t = fresh()
    assert t.read_chunk(max_frames=7)["frames"] == 7
    if block == "POSITIONS":
        want = (f"parse error: tng error: {path}: frame 7: corrupt TNG file: block checksum mismatch at byte {at}; "
                "frames 0 to 6 before it are whole: read them with read_frames(range(7)) or stream them with "
                "read_chunk(max_frames=1)")
        for call in (t.read_chunk, lambda: fresh().read_frames([7])):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == want
    else:
        what, then = {"BOX SHAPE": ("box", "take the box of the frame set before"),
                      "VELOCITIES": ("velocity", "have no velocities")}[block]
        with pytest.warns(UserWarning) as told:
            rest = t.read_chunk(include_velocities=True)
        assert [str(w.message) for w in told] == [
            f"{path}: frame set 7 holds a damaged {what} block (block checksum mismatch at byte {at}): its frames "
            f"{then}"]
        assert rest["frames"] == 3
        np.testing.assert_array_equal(rest["coords"], good["coords"][7:])
        if block == "BOX SHAPE":
            np.testing.assert_array_equal(rest["box"][0], good["box"][6])
        else:
            assert np.isnan(rest["velocities"][0]).all() and not np.isnan(rest["velocities"][1:]).any()
    assert t.count_frames() == fresh().count_frames() == 10
    assert list(fresh().read_frames([-1])["source_indices"]) == [9]
    assert fresh().read_frames([6])["frames"] == 1


def test_frames_the_library_cannot_find_are_refused_at_open(tmp_path):
    # The library multiplies a frame number by its long stride (10000) when
    # it looks for the frame: beyond that frame sets are found or lost by
    # where the search starts.
    data = bytearray(written_file(tmp_path / "good.tng", frames=4))
    at = frame_sets(bytes(data))[3]
    head = struct.unpack_from("<q", data, at)[0]
    struct.pack_into("<q", data, at + head, 2**60)
    set_digest(data, at)
    path = tmp_path / "far.tng"
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=rf"^unsupported: tng error: {re.escape(str(path))}: TNG frame set "
                                           rf"at byte {at} holds frames up to {2**60}; the TNG library finds "
                                           rf"frames up to {(2**63 - 1) // 10000} in this file$"):
        s.PyTrajectory.open_tng(str(path), s.PySystem.from_arrays({"name": ["A"] * 4}))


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


# ---------------------------------------------------------------- files GROMACS writes and reads

needs_gmx = pytest.mark.skipif(shutil.which("gmx") is None, reason="gmx is installed by make test")


def gmx(*args, cwd, stdin=None):
    done = subprocess.run(["gmx", "-quiet", *map(str, args)], cwd=cwd, input=stdin, capture_output=True,
                          text=True, timeout=120, env=gmx_env())
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout + done.stderr


def gmx_check(path):
    """The frame counts of `gmx check`'s table: {"Coords": 4, "Velocities": 7, ...}."""
    text = gmx("check", "-f", path, cwd=path.parent)
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\w+)\s+(\d+)", text, re.M)
            if m.group(1) in ("Step", "Time", "Coords", "Velocities", "Forces", "Box")}


def gmx_steps(path):
    return [int(m) for m in re.findall(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)", gmx("dump", "-f", path, cwd=path.parent),
                                       re.M)]


def system_of(n):
    return s.PySystem.from_arrays({"name": ["A"] * n})


@needs_gmx
def test_trjconv_tng_reads_frame_for_frame_as_its_xtc(tmp_path):
    # `gmx trjconv` numbers frames by MD step, one frame per frame set: frame
    # sets from frames 0, 1000, 2000 ...; its frames count 0, 1, 2 ... here.
    tng_or_skip()
    n, frames = 150, 250
    coords = (np.random.default_rng(4).random((frames, n, 3)) * 30).astype(np.float32)
    for fmt in ("xtc", "trr", "h5md"):
        w = s.PyTrajectoryWriter.open(str(tmp_path / f"t.{fmt}"), fmt, n)
        for f in range(frames):
            w.write_frame(coords[f], box_lengths=np.full(3, 30, np.float32), step=1000 * f, time_ps=2.0 * f)
        w.flush()
        del w
    with open(tmp_path / "s.gro", "w") as g:
        g.write(f"atoms\n{n:5d}\n" + "".join(f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n"
                                                for i in range(n)) + "   3.0 3.0 3.0\n")
    gmx("trjconv", "-f", "t.xtc", "-s", "s.gro", "-o", "t.tng", cwd=tmp_path, stdin="0\n")
    system = system_of(n)
    xtc = s.PyTrajectory.open_xtc(str(tmp_path / "t.xtc"), system).read_chunk(include_time=True)
    t = s.PyTrajectory.open_tng(str(tmp_path / "t.tng"), system)
    assert t.count_frames() == frames
    got = t.read_chunk(include_time=True)
    assert got["frames"] == frames
    np.testing.assert_allclose(got["coords"], xtc["coords"], rtol=0, atol=0.01)  # 0.001 nm
    np.testing.assert_allclose(got["time_ps"], xtc["time_ps"], rtol=1e-6)
    np.testing.assert_allclose(got["box"], xtc["box"], rtol=1e-6)
    picked = [0, 100, 249]
    t = s.PyTrajectory.open_tng(str(tmp_path / "t.tng"), system)
    np.testing.assert_array_equal(t.read_frames(picked)["coords"], got["coords"][picked])
    plan = s.PyRgPlan(system.select_indices(list(range(n))))
    whole = plan.run(s.PyTrajectory.open_tng(str(tmp_path / "t.tng"), system), system)
    np.testing.assert_array_equal(plan.run(t, system, frame_indices=picked), whole[picked])
    # The frame editor carries the file's steps into what it writes.
    s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / "t.tng"), str(tmp_path / "e.tng"), step=50)
    assert gmx_steps(tmp_path / "e.tng") == [0, 50000, 100000, 150000, 200000]
    for fmt in ("xtc", "trr", "h5md"):
        s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / f"t.{fmt}"), str(tmp_path / f"{fmt}.tng"),
                            step=50)
        assert gmx_steps(tmp_path / f"{fmt}.tng") == [0, 50000, 100000, 150000, 200000], fmt


def water_box_run(folder, compressed=0):
    """A small SPC/E water box run for 60 steps, positions every 20 steps,
    velocities every 10 and forces every 30, written as full.tng and
    converted by GROMACS to full.trr; with `compressed`, positions every
    that many steps in full.xtc too. Returns the atom count."""
    n = tng_mutations.water_box(lambda *args: gmx(*args, cwd=folder), folder)
    (folder / "md.mdp").write_text("integrator = md\ndt = 0.002\nnsteps = 60\nnstxout = 20\nnstvout = 10\n"
                                   f"nstfout = 30\nnstxout-compressed = {compressed}\nnstcalcenergy = 10\n"
                                   "nstenergy = 0\nnstlog = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\n"
                                   "rcoulomb = 0.7\nrvdw = 0.7\ngen-vel = yes\ngen-temp = 300\ngen-seed = 7\n")
    gmx("grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "run.tpr", cwd=folder)
    gmx("mdrun", "-nt", "1", "-s", "run.tpr", "-o", "full.tng", *(["-x", "full.xtc"] if compressed else []),
        cwd=folder)
    gmx("trjconv", "-f", "full.tng", "-o", "full.trr", cwd=folder, stdin="0\n")
    return n


@needs_gmx
def test_mdrun_tng_reads_frame_for_frame_as_its_trr(tmp_path):
    # mdrun's frame sets start at frames 0 and 51; positions lie at 0, 20, 40
    # and 60, the second frame set's from 60: frames with velocities or forces
    # only are not frames, in the TNG as in the TRR converted from it (whose
    # records at every velocity hold positions only at 0, 20, 40 and 60).
    tng_or_skip()
    n = water_box_run(tmp_path)
    system = system_of(n)
    t = s.PyTrajectory.open_tng(str(tmp_path / "full.tng"), system)
    assert t.count_frames() == 4 == gmx_check(tmp_path / "full.tng")["Coords"]
    got = t.read_chunk(include_velocities=True, include_forces=True, include_time=True)
    trr_file = s.PyTrajectory.open_trr(str(tmp_path / "full.trr"), system)
    assert trr_file.count_frames() == 4 == gmx_check(tmp_path / "full.trr")["Coords"]
    trr = trr_file.read_chunk(include_velocities=True, include_time=True)
    np.testing.assert_allclose(got["time_ps"], trr["time_ps"], rtol=1e-6)
    np.testing.assert_array_equal(got["coords"], trr["coords"])
    np.testing.assert_array_equal(got["velocities"], trr["velocities"])
    np.testing.assert_array_equal(got["box"], trr["box"])
    # Forces at steps 0 and 60 only; the frames between hold none.
    assert np.isnan(got["forces"][:, 0, 0]).tolist() == [False, True, True, False]
    np.testing.assert_array_equal(t.read_frames([3, 1])["coords"], got["coords"][[3, 1]])


@needs_gmx
@pytest.mark.parametrize("steps,stored", [
    ([0, 100, 200], [0, 100, 200]),
    ([0, 100, 250, 260], [0, 100, 250, 260]),
    ([1000, 1100, 1200], [1000, 1100, 1200]),  # kept as given: no made-up frame 0
    ([0, 100, 100, 50], [0, 100, 101, 102]),  # a step that does not increase is the last + 1
])
def test_writer_stores_the_steps_given(tmp_path, steps, stored):
    tng_or_skip()
    path = tmp_path / "s.tng"
    w = s.PyTrajectoryWriter.open(str(path), "tng", 5)
    for k, step in enumerate(steps):
        w.write_frame(np.full((5, 3), k, np.float32), box_lengths=np.full(3, 9, np.float32), step=step,
                      time_ps=0.5 * k)
    w.flush()
    assert gmx_steps(path) == stored
    t = s.PyTrajectory.open_tng(str(path), system_of(5))
    assert t.count_frames() == len(steps)
    got = t.read_frames([2], include_time=True)
    assert got["coords"][0, 0, 0] == 2.0 and got["time_ps"][0] == 1.0
    t.reset()
    assert t.read_chunk()["step"].tolist() == stored


@needs_gmx
def test_frame_editor_cut_keeps_the_source_steps(tmp_path):
    tng_or_skip()
    written_at(tmp_path / "src.tng", [20 * k for k in range(6)], n=5)
    (tmp_path / "s.gro").write_text("atoms\n    5\n" + "".join(
        f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n" for i in range(5)) + "   3.0 3.0 3.0\n")
    s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / "src.tng"), str(tmp_path / "cut.tng"), begin=1, step=2)
    assert gmx_steps(tmp_path / "cut.tng") == [20, 60, 100]
    got = s.PyTrajectory.open_tng(str(tmp_path / "cut.tng"), system_of(5)).read_chunk()
    assert got["step"].tolist() == [20, 60, 100]


def test_writer_refuses_steps_gromacs_cannot_walk(tmp_path):
    # GROMACS reads steps to 2^31 - 1 only, and after frames one step apart
    # looks for the next one step on: such frames are refused by their own
    # write, naming frame and step, and the frames before stay readable.
    tng_or_skip()
    for steps, refused in [([0, 2**31], "frame 1 at step 2147483648 exceeds 2147483647"),
                           ([2**31 + 5], "frame 0 at step 2147483653 exceeds"),
                           ([0, 10, 11, 12, 40], "frame 4 at step 40 follows step 12 by 28 steps"),
                           ([5, 6, 100], "frame 2 at step 100 follows step 6 by 94 steps")]:
        path = tmp_path / "r.tng"
        w = s.PyTrajectoryWriter.open(str(path), "tng", 3)
        for k, step in enumerate(steps[:-1]):
            w.write_frame(np.full((3, 3), k, np.float32), step=step, time_ps=float(step))
        with pytest.raises(RuntimeError, match=refused):
            w.write_frame(np.zeros((3, 3), np.float32), step=steps[-1], time_ps=float(steps[-1]))
        w.flush()
        del w
        if len(steps) > 1:
            got = s.PyTrajectory.open_tng(str(path), system_of(3)).read_chunk()
            assert got["step"].tolist() == steps[:-1], steps
            if shutil.which("gmx"):
                assert gmx_steps(path) == steps[:-1], steps


def set_layout(path):
    """(first frame, frames) of every frame set of a file."""
    data = path.read_bytes()
    return [struct.unpack_from("<qq", data, at + head) for at, head, _, name in tng_blocks(data)
            if name == "TRAJECTORY FRAME SET"]


@pytest.mark.parametrize("steps,n,extras,layout", [
    # up to 100 frames a frame set, its last frame alone after it, and the file's
    (list(range(0, 2500, 10)), 5, False, [(0, 990), (990, 10), (1000, 990), (1990, 10), (2000, 480), (2480, 10),
                                          (2490, 1)]),
    # a new frame set where the step between frames or the rate of time changes; one as long as the
    # frame set before holds as many frames, or opens with its first frame alone
    ([0, 10, 20, 30, 35, 40, 45, 100, 200, 300], 5, False, [(0, 20), (20, 10), (30, 5), (35, 5), (40, 5), (45, 55),
                                                             (100, 100), (200, 100), (300, 1)]),
    ([0, 4, 6, 8, 10], 5, False, [(0, 4), (4, 2), (6, 2), (8, 2), (10, 1)]),  # (4, 4) of 4 and 6 ended gmx dump
    ([0, 1, 2, 3], 5, False, [(0, 1), (1, 1), (2, 1), (3, 1)]),  # one step apart: one a frame set
    ([30, 40, 50, 60], 5, False, [(0, 40), (40, 10), (50, 10), (60, 1)]),  # a first frame after 0 alone
    # 64 MiB a frame set: 93 frames of 20,000 atoms with velocities and forces
    (list(range(0, 950, 10)), 20000, True, [(0, 920), (920, 10), (930, 10), (940, 1)]),
])
def test_frame_sets_hold_frames_at_one_stride(tmp_path, steps, n, extras, layout):
    tng_or_skip()
    path = tmp_path / "l.tng"
    x = np.zeros((n, 3), np.float32)
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for step in steps:
        more = {"velocities": x, "forces": x} if extras else {}
        w.write_frame(x + step % 7, step=step, time_ps=0.002 * step, **more)
    w.flush()
    assert set_layout(path) == layout
    if shutil.which("gmx") and n < 1000:  # gmx dump prints every atom
        assert gmx_steps(path) == steps
    got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(max_frames=len(steps), include_time=True)
    assert got["step"].tolist() == steps
    np.testing.assert_allclose(got["time_ps"], 0.002 * np.array(steps), rtol=1e-6)
    np.testing.assert_allclose(got["coords"][:, 0, 0], np.array(steps) % 7, atol=0.001)


def random_steps(rng):
    """Strictly increasing steps as runs write them: runs of one stride,
    single gaps and long gaps, from step 0 or later; some end in steps one
    apart, which the writer takes only at the end."""
    steps = [int(rng.choice([0, rng.integers(1, 1000), rng.integers(1, 10**8)]))]
    for _ in range(int(rng.integers(0, 12))):
        kind = rng.integers(0, 4)
        if kind == 0:  # a run at one stride
            stride = int(rng.integers(2, 500))
            steps += [steps[-1] + stride * (j + 1) for j in range(int(rng.integers(1, 6)))]
        elif kind == 1:
            steps.append(steps[-1] + int(rng.integers(2, 50)))
        elif kind == 2:
            steps.append(steps[-1] + int(rng.integers(1000, 10**7)))
        else:
            steps.append(steps[-1] + int(rng.integers(2, 5)))
    if rng.random() < 0.3:
        steps += [steps[-1] + j + 1 for j in range(int(rng.integers(1, 5)))]
    return [step for step in steps if step < 2**31]


@needs_gmx
def test_gromacs_reads_random_steps_as_written(tmp_path):
    # 1,000 random step sequences, 1-300 atoms, with and without velocities:
    # gmx dump shows each frame at its step and time; gmx check counts them.
    # The sanitizer build writes the first 200 of the same sequences (its
    # concern is the writer's memory, which they cover; the full set is the
    # release run's).
    from concurrent.futures import ThreadPoolExecutor
    tng_or_skip()
    rng = np.random.default_rng(114)
    cases = []
    for k in range(200 if SANITIZED else 1000):
        steps, n = random_steps(rng), int(rng.integers(1, 301))
        path = tmp_path / f"r{k}.tng"
        w = s.PyTrajectoryWriter.open(str(path), "tng", n)
        vel = {"velocities": np.ones((n, 3), np.float32)} if k % 2 else {}
        for j, step in enumerate(steps):
            w.write_frame(np.full((n, 3), j % 50, np.float32), box_lengths=np.full(3, 60, np.float32), step=step,
                          time_ps=0.002 * step, **vel)
        w.flush()
        del w
        cases.append((path, steps))

    def dumped(case):
        path, steps = case
        done = subprocess.run(["gmx", "-quiet", "dump", "-f", str(path)], capture_output=True, timeout=60,
                              env=gmx_env())
        got = re.findall(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)\s+time=(\S+)", done.stdout.decode("latin1"), re.M)
        return steps, [int(a) for a, _ in got], [float(b) for _, b in got]

    with ThreadPoolExecutor(4) as pool:
        for steps, got, times in pool.map(dumped, cases):
            assert got == steps, repr(steps)
            np.testing.assert_allclose(np.array(times) * 1e12, 0.002 * np.array(steps), rtol=1e-5, err_msg=str(steps))
    for path, steps in cases[::100]:
        assert gmx_check(path)["Coords"] == len(steps)


@pytest.mark.parametrize("n", [5, 120])  # positions gzip-compressed, and compressed
def test_writer_stores_velocities_and_forces_only_where_given(tmp_path, n):
    tng_or_skip()
    rng = np.random.default_rng(n)
    x = (rng.random((3, n, 3)) * 20).astype(np.float32)
    v = (rng.random((3, n, 3)) - 0.5).astype(np.float32)
    v[1] = 0  # zeros given are data
    cases = {"none": {}, "both": {"velocities": v, "forces": v * 100}, "vel": {"velocities": v}}
    for name, extras in cases.items():
        path = tmp_path / f"{name}.tng"
        w = s.PyTrajectoryWriter.open(str(path), "tng", n)
        for k in range(3):
            w.write_frame(x[k], time_ps=float(k), **{key: val[k] for key, val in extras.items()})
        # A frame that brings a block the first frame lacked is refused, as is one without a block the
        # file holds after frames one step apart that held every block (one to a frame set), each
        # naming the ways that write it.
        with pytest.raises(RuntimeError, match=r"TNG frame 3 at step 3 (has forces, where the file's first frame "
                                               r"had none|lacks forces, which the file holds, in a run of frames one "
                                               r"step apart from step 2 that follows a frame set of one frame).*; a "
                                               r"TNG file takes forces given on every frame, or on none \(forces=None\), "
                                               r"and TRR and H5MD take them at any frames$"):
            w.write_frame(x[0], **{key: val[0] for key, val in extras.items() if key != "forces"},
                          forces=None if "forces" in extras else v[0], time_ps=3.0)
        w.flush()
        got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True,
                                                                          include_forces=True)
        assert got["frames"] == 3
        for key in ("velocities", "forces"):
            if key not in extras:
                assert got[key] is None, (name, key)
            else:
                tol = 1e-6 if key == "forces" else 0.0051  # velocities to 0.001 nm/ps
                np.testing.assert_allclose(got[key], extras[key], rtol=1e-6, atol=tol, err_msg=(name, key))
        if shutil.which("gmx"):
            items = gmx_check(path)
            assert (items.get("Velocities", 0), items.get("Forces", 0)) == \
                   (3 * ("velocities" in extras), 3 * ("forces" in extras)), (name, items)


def gmx_blocks(path):
    """(step, first position x, first velocity x, first force x) of every
    frame `gmx dump` prints; None for a block it lacks."""
    rows = []
    for line in gmx("dump", "-f", path, cwd=path.parent).splitlines():
        if re.match(r"^\S+ frame \d+:$", line):
            rows.append([None] * 4)
        elif m := re.match(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)", line):
            rows[-1][0] = int(m.group(1))
        elif m := re.match(r"^\s*(POSITIONS|VELOCITIES|FORCES)\[\s*0\]=\{(.*?),", line):
            rows[-1][" PVF".index(m.group(1)[0])] = round(float(m.group(2)), 3)
    return [tuple(r) for r in rows]


def write_series(path, steps, vel, frc, n=5):
    """Frame k at steps[k]: positions k + 1 Å, velocities 100 + k Å/ps where
    vel[k], forces 1000 + k where frc[k]. Returns the frames refused, by
    their write_frame, as {k: message}."""
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    refused = {}
    for k, step in enumerate(steps):
        more = {}
        if vel[k]:
            more["velocities"] = np.full((n, 3), 100 + k, np.float32)
        if frc[k]:
            more["forces"] = np.full((n, 3), 1000 + k, np.float32)
        try:
            w.write_frame(np.full((n, 3), k + 1, np.float32), box_lengths=np.full(3, 50, np.float32), step=step,
                          time_ps=0.002 * step, **more)
        except RuntimeError as e:
            refused[k] = str(e)
    w.flush()
    return refused


def expected_blocks(steps, vel, frc, skip=()):
    return [(st, round((k + 1) / 10, 3), round((100 + k) / 10, 3) if vel[k] else None, 1000.0 + k if frc[k] else None)
            for k, st in enumerate(steps) if k not in skip]


# (steps, velocities, forces) at the frames that have them, as mdrun writes them
# and the frame editor cuts them: GROMACS and ours read each block at those frames only.
SERIES = [
    ([0, 20, 40, 60, 80], [1] * 5, [1, 0, 0, 1, 0]),  # nstfout 3 nstxout, the file ending between forces
    ([0, 20, 40, 60], [1, 0, 1, 0], [1, 0, 0, 1]),
    ([0, 20, 40], [1, 0, 0], [1, 1, 1]),  # one frame of velocities, in the first frame set
    (list(range(0, 3010, 10)), [k % 2 == 0 for k in range(301)], [k % 3 == 0 for k in range(301)]),  # past 100
    ([0, 10, 20, 30, 40, 45, 50, 100], [1, 0, 1, 0, 1, 1, 1, 1], [1, 0, 0, 0, 1, 1, 1, 1]),  # runs at other steps
    # Steps one apart, laid out in runs from the first frame on where one lacks a block.
    (list(range(6)), [k % 2 == 0 for k in range(6)], [0] * 6),  # velocities every second frame, as TRR holds them
    (list(range(301)), [k % 2 == 0 for k in range(301)], [k % 3 == 0 for k in range(301)]),  # past 100
    (list(range(7)), [1, 0, 0, 1, 0, 0, 1], [1, 0, 0, 0, 0, 0, 1]),  # ending on every block
    (list(range(5)), [1, 0, 0, 0, 0], [0] * 5),  # one frame of velocities
    # A run closed by a frame with every block: forces held once after the run's last such frame reach it.
    ([0, 10, 20, 30, 40, 50, 60], [1] * 7, [1, 0, 0, 1, 0, 1, 1]),
    ([0, 10, 20, 30, 40, 50, 51, 52], [1] * 8, [1, 0, 0, 1, 0, 1, 1, 1]),  # frames one step apart after it
    # A last run of two frames after a frame set as long of two frames, one without velocities: one frame set.
    ([0, 2, 4, 8], [1, 0, 1, 1], [1] * 4),
]


@needs_gmx
@pytest.mark.parametrize("n", [5, 120])  # gzip-compressed, and compressed positions and velocities
@pytest.mark.parametrize("steps,vel,frc", SERIES, ids=[f"series{k}" for k in range(len(SERIES))])
def test_velocities_and_forces_are_written_at_the_frames_that_have_them(tmp_path, n, steps, vel, frc):
    tng_or_skip()
    path = tmp_path / "v.tng"
    assert write_series(path, steps, vel, frc, n) == {}
    want = expected_blocks(steps, vel, frc)
    got = gmx_blocks(path)
    if n >= COMPRESSED_ATOMS:  # to 0.001 nm (nm/ps)
        assert [g[0] for g in got] == steps and [g[2] is None for g in got] == [not v for v in vel]
        got = [(g[0], round(g[1], 2), g[2] and round(g[2], 2), g[3]) for g in got]
        want = [(w[0], round(w[1], 2), w[2] and round(w[2], 2), w[3]) for w in want]
    assert got == want
    counts = gmx_check(path)
    assert (counts["Coords"], counts.get("Velocities", 0), counts.get("Forces", 0)) == (len(steps), sum(vel), sum(frc))
    back = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(max_frames=len(steps), include_velocities=True,
                                                                      include_forces=True)
    assert back["step"].tolist() == steps
    for key, has, base in (("velocities", vel, 100.0), ("forces", frc, 1000.0)):
        if not any(has):
            assert back[key] is None, key
            continue
        rows = back[key][:, 0, 0]
        assert (~np.isnan(rows)).tolist() == [bool(h) for h in has], key
        np.testing.assert_allclose(rows[np.array(has, bool)], base + np.flatnonzero(has), atol=0.01)
    # pytng refuses blocks at other strides than positions, as in mdrun's own such files.
    if importlib.util.find_spec("pytng") and importlib.util.find_spec("MDAnalysis"):
        assert pytng_frames(path) is None
    try:
        import chemfiles
    except ImportError:
        return
    if len(set(np.diff(steps))) > 1:
        return  # chemfiles raises on some uneven steps, with or without these blocks (README)
    t = chemfiles.Trajectory(str(path))
    frames = [t.read_step(k) for k in range(t.nsteps)]
    assert [f.step for f in frames] == steps
    assert [f.has_velocities() for f in frames] == [bool(v) for v in vel]


@needs_gmx
@pytest.mark.parametrize("n", [5, 120])
def test_a_trr_chunk_with_velocities_every_second_frame_writes_as_tng(tmp_path, n):
    # Our TRR of steps one apart, velocities every second frame: its chunk
    # (rows of NaN where a frame has none) written to TNG, by write_frame and
    # by the frame editor, reads back as the TRR does, in gmx dump and ours.
    tng_or_skip()
    rng = np.random.default_rng(n)
    w = s.PyTrajectoryWriter.open(str(tmp_path / "v.trr"), "trr", n)
    for f in range(9):
        w.write_frame((rng.random((n, 3)) * 20).astype(np.float32), box_lengths=np.full(3, 25, np.float32), step=f,
                      time_ps=0.5 * f, velocities=(rng.random((n, 3)) - 0.5).astype(np.float32) if f % 2 == 0 else None)
    w.close()
    system = system_of(n)
    keys = dict(include_time=True, include_velocities=True)
    trr = s.PyTrajectory.open_trr(str(tmp_path / "v.trr"), system).read_chunk(**keys)
    assert np.isnan(trr["velocities"][1::2]).all() and not np.isnan(trr["velocities"][::2]).any()
    w = s.PyTrajectoryWriter.open(str(tmp_path / "v.tng"), "tng", n)
    for f in range(trr["frames"]):
        w.write_frame(trr["coords"][f], box_lengths=trr["box"][f], step=int(trr["step"][f]),
                      time_ps=float(trr["time_ps"][f]), velocities=trr["velocities"][f])
    w.close()
    (tmp_path / "s.gro").write_text(f"atoms\n{n:5d}\n" + "".join(
        f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n" for i in range(n)) + "   2.5 2.5 2.5\n")
    s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / "v.trr"), str(tmp_path / "e.tng"))
    tol = 1e-6 if n < COMPRESSED_ATOMS else 0.0051  # gzip floats, or compressed to 0.001 nm
    for name in ("v.tng", "e.tng"):
        back = s.PyTrajectory.open_tng(str(tmp_path / name), system).read_chunk(**keys)
        assert back["step"].tolist() == list(range(9))
        np.testing.assert_allclose(back["coords"], trr["coords"], rtol=0, atol=tol, err_msg=name)
        np.testing.assert_array_equal(np.isnan(back["velocities"]), np.isnan(trr["velocities"]), err_msg=name)
        np.testing.assert_allclose(back["velocities"][::2], trr["velocities"][::2], rtol=0, atol=tol, err_msg=name)
        counts = gmx_check(tmp_path / name)
        assert (counts["Coords"], counts["Velocities"]) == (9, 5), (name, counts)
        assert [g[2] is not None for g in gmx_blocks(tmp_path / name)] == [f % 2 == 0 for f in range(9)], name


@needs_gmx
def test_gromacs_reads_random_blocks_of_frames_one_step_apart(tmp_path):
    # 150 files of frames one step apart, from step 0 or later, velocities
    # and forces every so many frames, now and then at random: each frame is
    # written with its blocks, or, refused, with every block the file holds;
    # gmx dump shows each frame's blocks as written, and so do we.
    tng_or_skip()
    rng = np.random.default_rng(155)
    cases = []
    for case in range(150):
        n, first = int(rng.integers(1, 130)), 0 if rng.random() < 0.7 else int(rng.integers(1, 50))
        steps = [first + k for k in range(int(rng.integers(2, 160)))]
        held = {"velocities": bool(rng.random() < 0.8), "forces": bool(rng.random() < 0.4)}
        every = {"velocities": int(rng.integers(1, 5)), "forces": int(rng.integers(1, 6))}
        path = tmp_path / f"o{case}.tng"
        cases.append((path, n, random_blocks_written(path, n, steps, held, every, rng, 0.85)))
    assert blocks_read_as_written(cases) > 50  # most files hold a block at some frames only


# Frames whose blocks cannot be laid out as GROMACS reads them: refused by their own
# write_frame, naming frame, step and block; the frames before read as written.
REFUSED = [
    ([0, 20, 40], [0, 1, 0], [0, 0, 0], {1: "TNG frame 1 at step 20 has velocities, where the file's first frame "
                                           "had none"}),
    ([0, 20, 40, 60, 80], [1] * 5, [1, 0, 1, 0, 0], {4: "TNG frame 4 at step 80 lacks forces, which the file "
                                                        "holds, and would open a frame set"}),  # off the pattern
    ([0, 10, 20, 30, 45], [1, 0, 1, 0, 1], [0] * 5, {4: "TNG frame 4 at step 45 cannot follow step 30, whose frame "
                                                        "lacks velocities and would then open a frame set"}),
    ([100, 120, 140], [1, 0, 1], [0] * 3, {1: "TNG frame 1 at step 120 lacks velocities"}),  # a first frame after 0
    ([0, 10, 20, 23, 25], [1, 1, 1, 1, 0], [0] * 5, {4: "TNG frame 4 at step 25 lacks velocities, which the file "
                                                        "holds, in a run of frames 2 steps apart from step 23, whose "
                                                        "frame set would follow frames 3 steps apart"}),
    # Steps one apart keep each block at one stride once one of them lacks it, and lack none
    # after frames laid out one to a frame set.
    (list(range(4)), [1, 0, 1, 1], [0] * 4, {3: "TNG frame 3 at step 3 has velocities, off the stride of 2 frames at "
                                                "which the file holds them from step 0"}),
    (list(range(5)), [1, 0, 1, 0, 0], [0] * 5, {4: "TNG frame 4 at step 4 lacks velocities, off the stride of 2"}),
    (list(range(4)), [1] * 4, [1, 1, 1, 0], {3: "TNG frame 3 at step 3 lacks forces, which the file holds, in a run "
                                                "of frames one step apart from step 2 that follows a frame set of one "
                                                "frame"}),
    # A frame with every block a stride on from a run whose blocks' strides pass it (the frames after
    # the run's last with every block hold velocities every 20 steps: GROMACS finds them next at 40), and
    # the frames one step apart after it, whose first would open a frame set at step 20, without forces.
    ([0, 10, 20, 30, 31, 32], [1, 0, 1, 1, 1, 1], [1, 0, 0, 1, 1, 1],
     {3: "TNG frame 3 at step 30 has velocities 10 steps after step 20, where the run of frames 10 steps apart "
         "holds them every 20 steps from step 0, its last frame with every block the file holds: GROMACS would "
         "read velocities next at step 40",
      4: "TNG frame 3 at step 31 cannot follow step 20, whose frame lacks forces",
      5: "TNG frame 3 at step 32 cannot follow step 20, whose frame lacks forces"}),
    # The run of two frames from step 4 ends at 20 (not a step on), which leaves 4 alone in a frame set as long
    # as the one before, of two frames (GROMACS shows a frame 6 with the values of 2).
    ([0, 2, 4, 8, 20], [1, 0, 1, 1, 1], [1] * 5, {4: "TNG frame 4 at step 20 would leave the frame at step 4 alone in "
                                                     "a frame set 4 steps long, after one as long of 2 frames, some "
                                                     "without velocities"}),
    ([0, 10, 20, 30, 40], [1, 0, 1, 0, 1], [1, 0, 0, 1, 1], {4: "TNG frame 4 at step 40 has forces 10 steps after "
                                                                "step 30, where the run of frames 10 steps apart "
                                                                "holds them every 30 steps from step 0"}),
]


@pytest.mark.parametrize("steps,vel,frc,refused", REFUSED, ids=[f"refused{k}" for k in range(len(REFUSED))])
def test_blocks_that_cannot_be_laid_out_are_refused_at_their_frame(tmp_path, steps, vel, frc, refused):
    tng_or_skip()
    path = tmp_path / "r.tng"
    got = write_series(path, steps, vel, frc)
    assert list(got) == list(refused)
    for k, message in refused.items():
        assert message in got[k]
        # The ways that write such frames: the block on every frame or none, or TRR and H5MD.
        assert re.search(r"; a TNG file takes (velocities|forces) given on every frame, or on none "
                         r"\((velocities|forces)=None\), and TRR and H5MD take them at any frames$", got[k]), got[k]
    kept = [st for k, st in enumerate(steps) if k not in refused]
    back = s.PyTrajectory.open_tng(str(path), system_of(5)).read_chunk(include_velocities=True)
    assert back["step"].tolist() == kept
    if shutil.which("gmx"):
        assert gmx_blocks(path) == expected_blocks(steps, vel, frc, skip=refused)


def random_blocks_written(path, n, steps, held, every, rng, regular):
    """Frames at `steps` whose velocities (forces), where `held`, come every
    so many frames of a run (from the frame after which the step between
    frames changes, as mdrun's runs hold them), with chance `regular`, else
    at random; a frame refused is written with every block held, or,
    refused again, left out. Returns the frames written: (step, with
    velocities, with forces)."""
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    kept, start = [], 0
    for k, step in enumerate(steps):
        if 0 < k < len(steps) - 1 and steps[k + 1] - step != step - steps[k - 1]:
            start = k
        at = k - start
        has = {key: held[key] and (at % m == 0 if rng.random() < regular else rng.random() < 0.5)
               for key, m in every.items()} if k else held
        for blocks in (has, held):
            j = len(kept)
            more = {key: np.full((n, 3), (100 if key == "velocities" else 1000) + j, np.float32)
                    for key, on in blocks.items() if on}
            try:
                w.write_frame(np.full((n, 3), j + 1, np.float32), box_lengths=np.full(3, 40 + j % 20, np.float32),
                              step=step, time_ps=0.002 * step, **more)
            except RuntimeError:
                continue
            kept.append((step, blocks["velocities"], blocks["forces"]))
            break
    w.close()
    return kept


def blocks_read_as_written(cases):
    """Asserts that gmx dump, gmx check and ours read the files `cases` name
    as random_blocks_written wrote them: each frame at its step with its
    positions and box, velocities and forces at the frames that have them
    and nowhere else; returns how many hold a block at some frames only."""
    from concurrent.futures import ThreadPoolExecutor

    def dumped(case):
        return case, gmx_dump_frames(case[0]), gmx_check(case[0])

    sparse = 0
    with ThreadPoolExecutor(4) as pool:
        for (path, n, kept), got, counts in pool.map(dumped, cases):
            steps, vel, frc = (list(c) for c in zip(*kept))
            k = np.arange(len(steps))
            tol = 0.00051 if n >= COMPRESSED_ATOMS else 1e-6  # nm (nm/ps): compressed to 0.001, or floats
            box = (40.0 + k % 20) / 10
            want = {"Coords": len(steps), "Box": len(steps), "Velocities": sum(vel), "Forces": sum(frc)}
            assert {key: counts.get(key, 0) for key in want} == want, path.name
            assert list(got) == steps, path.name
            for j, (step, v, f) in enumerate(kept):
                frame = got[step]
                assert sorted(frame) == sorted(["POSITIONS", "BOX SHAPE"] + ["VELOCITIES"] * v + ["FORCES"] * f), \
                    (path.name, step)
                np.testing.assert_allclose(frame["POSITIONS"], (j + 1) / 10, rtol=0, atol=tol, err_msg=path.name)
                np.testing.assert_allclose(frame["BOX SHAPE"][0], np.diag([box[j]] * 3).ravel(), rtol=1e-6,
                                           err_msg=path.name)
                if v:
                    np.testing.assert_allclose(frame["VELOCITIES"], (100 + j) / 10, rtol=0, atol=tol, err_msg=path.name)
                if f:
                    np.testing.assert_allclose(frame["FORCES"], 1000 + j, rtol=1e-6, err_msg=path.name)
            back = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True,
                                                                              include_forces=True)
            assert back["step"].tolist() == steps, path.name
            np.testing.assert_allclose(back["coords"], np.broadcast_to((k + 1.0)[:, None, None], back["coords"].shape),
                                       rtol=0, atol=10 * tol, err_msg=path.name)
            np.testing.assert_allclose(back["box"][:, :3], np.repeat(box[:, None] * 10, 3, 1), rtol=1e-6,
                                       err_msg=path.name)
            for key, has, base, atol in (("velocities", vel, 100.0, 10 * tol), ("forces", frc, 1000.0, 0)):
                if not any(has):
                    assert back[key] is None, (path.name, key)
                    continue
                rows = back[key][:, :, 0]
                assert (~np.isnan(rows[:, 0])).tolist() == has, (path.name, key)
                np.testing.assert_allclose(rows[np.array(has)], np.broadcast_to((base + k[np.array(has)])[:, None],
                                                                                rows[np.array(has)].shape),
                                           rtol=1e-6, atol=atol, err_msg=(path.name, key))
            sparse += (any(vel) and not all(vel)) or (any(frc) and not all(frc))
    return sparse


def stride_change(rng, steps):
    """`steps`, most often followed by a run at a stride of 2 or more (now
    and then a part of the step before, over as many steps) and frames one
    step apart: GROMACS misread a run's frame set whose blocks' strides ran
    past the frame after it, and one as long as the frame set before that
    held other numbers of frames."""
    gap = steps[-1] - steps[-2] if len(steps) > 1 else 0
    if rng.random() < 0.3 or gap == 1:
        return steps
    part = int(rng.integers(2, 5))
    if gap // part >= 2 and rng.random() < 0.4:
        stride, count = gap // part, part + int(rng.integers(0, 3))
    else:
        stride, count = int(rng.integers(2, 30)), int(rng.integers(2, 9))
    steps = steps + [steps[-1] + stride * (j + 1) for j in range(count)]
    if rng.random() < 0.8:
        steps += [steps[-1] + j + 1 for j in range(int(rng.integers(1, 6)))]
    return [step for step in steps if step < 2**31]


@needs_gmx
def test_gromacs_reads_random_blocks_at_the_frames_written(tmp_path):
    # 300 random step sequences, most ending in a change of stride, with velocities and forces
    # mostly every so many frames, now and then at random: each frame is written with its blocks,
    # or, refused, with every block the file holds, or not at all; gmx dump and gmx check read each
    # frame as written, and so do we.
    tng_or_skip()
    rng = np.random.default_rng(1140)
    cases = []
    for case in range(300):
        steps, n = stride_change(rng, random_steps(rng)), int(rng.integers(1, 150))
        every = {"velocities": int(rng.integers(1, 4)), "forces": int(rng.integers(1, 5))}
        held = {key: bool(rng.random() < 0.7) for key in every}
        path = tmp_path / f"r{case}.tng"
        cases.append((path, n, random_blocks_written(path, n, steps, held, every, rng, 0.8)))
    blocks_read_as_written(cases)


@pytest.mark.parametrize("n", [100, 5000])
def test_writer_keeps_wide_spreads_out_of_the_compressor(tmp_path, n):
    # The compression's XTC3 reads past its buffer once a coordinate spreads
    # over 2^28 steps of 0.001 nm: a first frame that spreads so stores the
    # file's positions uncompressed (exactly), a later one is refused.
    tng_or_skip()
    rng = np.random.default_rng(n)
    near = (rng.random((n, 3)) * 60 - 30).astype(np.float32)
    for far in (3e6, 5e6):
        wide = near.copy()
        wide[n // 2] = (far, -far, far)
        path = tmp_path / f"wide{far:g}.tng"
        w = s.PyTrajectoryWriter.open(str(path), "tng", n)
        w.write_frame(wide, time_ps=0.0)
        w.write_frame(near, time_ps=1.0)
        w.flush()
        got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk()
        np.testing.assert_allclose(got["coords"], np.stack([wide, near]), rtol=1e-6, atol=1e-5)
    path = tmp_path / "later.tng"
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    w.write_frame(near, time_ps=0.0)
    wide = near.copy()
    wide[n // 2] = (2.6e6, -2.6e6, 2.6e6)
    spread = wide.max(axis=0) - wide.min(axis=0)
    with pytest.raises(RuntimeError, match=rf"^invalid: TNG coordinates of this frame spread over "
                                           rf"26000[23]\d(\.\d+)? Å along {'xyz'[spread.argmax()]}, "
                                           r"more than the 2.5e6 Å the file's compressed positions hold"):
        w.write_frame(wide, time_ps=1.0)
    w.write_frame(near + 1, time_ps=1.0)
    w.flush()
    got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk()
    np.testing.assert_allclose(got["coords"], np.stack([near, near + 1]), rtol=0, atol=0.006)


# ---------------------------------------------------------------- files cut, crafted and rewritten

def cut_reads(path, n, whole):
    """A cut file read as the rule for every format has it: its `whole`
    frames by count, len(), a stream and by index, the last whole frame as
    -1, told once by the first call that reaches the cut. Returns the
    warning's text."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
        assert t.count_frames() == whole == len(t)
        read = 0
        while t.read_chunk(max_frames=1) is not None:
            read += 1
        assert read == whole
        if whole:
            last = t.read_frames([-1])
            np.testing.assert_array_equal(last["coords"][0], t.read_frames([whole - 1])["coords"][0])
    texts = [str(w.message) for w in caught]
    assert len(texts) == 1, texts
    # The frames dropped: how many and which, where the file shows them.
    assert texts[0].startswith(f"{path}: frame {whole} is cut (") and re.search(
        rf"\): read as its {whole} whole {'frame' if whole == 1 else 'frames'}, (frame {whole} dropped \(1 frame, at "
        rf"frame \d+ of the file's numbering\)|frames {whole} to \d+ dropped \(\d+ frames, at frames \d+ to \d+ of the "
        rf"file's numbering\)|the frames from frame {whole} on dropped, how many the file does not show \(.*\))"
        # (and a last frame set past the file's end, which it cannot count)
        r"(, and the frames of the frame set the file header names last \(at byte \d+\), which the file ends "
        r"before)?$", texts[0]), texts[0]
    return texts[0]


def test_a_file_a_writer_left_unfinished_reads_its_whole_frames(tmp_path):
    data = written_file(tmp_path / "good.tng", frames=12)
    sets = frame_sets(data)
    half = data[sets[-2]:][:(len(data) - sets[-2]) // 2]
    cases = {  # a frame set appended half-written after the closed file, the last frame set cut by a byte
        "appended": (data + half, 12, len(data)), "cut": (data[:-1], 11, sets[-2])}
    for name, (bytes_, whole, after) in cases.items():
        path = tmp_path / f"{name}.tng"
        path.write_bytes(bytes_)
        text = cut_reads(path, 4, whole)
        assert "(the file ends in its last frame set (truncated block" in text, text
        assert int(re.search(r" at byte (\d+)\)", text).group(1)) >= after
        with pytest.warns(UserWarning, match=re.escape(text)):  # a fresh object tells it again
            assert s.PyTrajectory.open_tng(str(path), system_of(4)).read_frames([-1])["coords"][0, 0, 0] == whole - 1
    # Cut anywhere inside its last frame set: the frames before it.
    starts = {b[0] for b in tng_blocks(data)}
    for at in range(sets[-2] + 1, len(data), 37):
        if at in starts:  # cut where a block ends, the file shows no cut
            continue
        (tmp_path / "inside.tng").write_bytes(data[:at])
        cut_reads(tmp_path / "inside.tng", 4, 11)
    # Cut before the frame set its header names last: the frame sets before
    # the cut read (GROMACS refuses the file).
    for cut in (sets[5], sets[5] + 100, sets[6] - 1):
        path = tmp_path / "early.tng"
        path.write_bytes(data[:cut])
        text = cut_reads(path, 4, 5)
        assert re.search(rf"\(the file ends at byte (\d+), before the last frame set its header names \(at byte "
                         rf"{sets[-2]}\)\)", text), text
        assert sets[5] <= int(re.search(r"ends at byte (\d+)", text).group(1)) <= cut


def test_a_file_rewritten_in_place_is_read_as_it_now_is(tmp_path):
    path = tmp_path / "t.tng"
    written_file(path, frames=10, n=20)
    t = s.PyTrajectory.open_tng(str(path), system_of(20))
    assert t.read_frames([3])["coords"][0, 0, 0] == 3.0
    assert t.count_frames() == 10
    inode = path.stat().st_ino
    for frames in (14, 4):  # larger, then smaller, in place
        other = tmp_path / "other.tng"
        w = s.PyTrajectoryWriter.open(str(other), "tng", 20)
        for f in range(frames):
            w.write_frame(np.full((20, 3), 100 + f, np.float32), time_ps=float(f))
        w.flush()
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(other.read_bytes())
        assert path.stat().st_ino == inode
        fresh = s.PyTrajectory.open_tng(str(path), system_of(20))
        assert t.count_frames() == fresh.count_frames() == frames
        picked = [frames - 1, 2, 0]
        np.testing.assert_array_equal(t.read_frames(picked)["coords"], fresh.read_frames(picked)["coords"])
    # Another atom count in place is refused, naming both counts.
    written_file(tmp_path / "seven.tng", frames=3, n=7)
    path.write_bytes((tmp_path / "seven.tng").read_bytes())
    for call in (t.read_chunk, lambda: t.read_frames([0]), t.count_frames):
        with pytest.raises(RuntimeError, match=r"^mismatch: tng error: .*: TNG file now holds 7 atoms, not the 20 "
                                               r"it held when opened$"):
            call()
    # A file put in its place is another file: the object reads the one it opened.
    written_file(tmp_path / "again.tng", frames=10, n=20)
    t = s.PyTrajectory.open_tng(str(tmp_path / "again.tng"), system_of(20))
    os.replace(tmp_path / "seven.tng", tmp_path / "again.tng")
    assert t.count_frames() == 10 and t.read_frames([9])["coords"][0, 0, 0] == 9.0


def tng_block(name, block_id, contents):
    """A block as the library writes it, its digest computed."""
    head = struct.calcsize("<qqq16s") + len(name) + 1 + 8
    return (struct.pack("<qqq", head, len(contents), block_id) + hashlib.md5(contents).digest() +
            name.encode() + b"\0" + struct.pack("<q", 8) + contents)


def crafted(data, case):
    """The file with one block changed as a crafted file changes it, digest recomputed."""
    data = bytearray(data)
    blocks = {}
    for at, head, _, name in tng_blocks(data):
        blocks.setdefault(name, []).append(at + head)
    where, what, value = case
    if where == "mapping":  # a particle mapping into the last frame set, after its own block
        last = frame_sets(bytes(data))[-2]
        end = last + sum(struct.unpack_from("<qq", data, last))
        return bytes(data[:end] + tng_block("PARTICLE MAPPING", 3, struct.pack("<qqq", 0, 1, value)) + data[end:])
    name, k = where
    at = blocks[name][k] + (data.index(b"TNGP", blocks[name][k]) - blocks[name][k] if what == "natoms" else 0)
    offset = {"frames": 8, "natoms": 4, "codec": 11, "type": 0,
              # molecule count, id, name, structure, count, chains, residues, atoms; chain; residue id and name
              "residue atoms": 7 * 8 + len("TNG_IMPLICIT_MOL") + 1 + (8 + 1 + 8) + (8 + 1)}[what]
    fmt = {"natoms": "<i", "type": "<b"}.get(what, "<q")
    struct.pack_into(fmt, data, at + offset, value)
    block = max(b for b, *_ in tng_blocks(data) if b < at)
    set_digest(data, block)
    return bytes(data)


# A block whose counts disagree with its bytes or the file's, digest
# recomputed: each made the library read or write outside its buffers, or
# allocate what the file does not hold, or overflow our arithmetic. Before
# the first frame set's frames, or a frame count past 64 bits, the file is
# refused; in a later frame set the frames end there, told once (its frame
# set's frames are the count).
CRAFTED = [
    ((("MOLECULES", 0), "residue atoms", 5), None, r"malformed molecules block at byte 127"),
    ((("POSITIONS", 1), "natoms", 121), 1, r"block POSITIONS at byte \d+ holds compressed data of 121 atoms in 1 "
                                           r"frames, where its counts give 120 atoms in 1 frames"),
    ((("TRAJECTORY FRAME SET", 1), "frames", 2**63 - 1), None, r"frame set at byte \d+ holds frames 1 to 1 \+ "
                                                               r"9223372036854775807"),
    ((("BOX SHAPE", 2), "codec", 1), 2, r"block BOX SHAPE at byte \d+ uses XTC compression, which the TNG library "
                                        r"cannot read"),
    ((("VELOCITIES", 3), "type", 3), 3, r"block VELOCITIES at byte \d+ holds data of type 3, 3 values per frame, "
                                        r"where an earlier block of its id holds type 2, 3 values"),
    (("mapping", None, 999), 3, r"the particle mapping at byte \d+ maps to atom 999 of 120"),
]


def four_frames_of(path, n):
    """Our writer's TNG of four frames one step apart, with velocities: the
    file the crafted-block cases edit."""
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for f in range(4):
        w.write_frame(np.arange(3 * n, dtype=np.float32).reshape(n, 3) * 0.01 + f, velocities=np.ones((n, 3), np.float32),
                      time_ps=float(f))
    w.flush()
    return path


@pytest.mark.parametrize("case,frames,why", CRAFTED,
                         ids=[f"{c[0][0][0] if c[0][1] else c[0][0]}-{c[0][1]}" for c in CRAFTED])
def test_crafted_blocks_never_reach_the_library(tmp_path, case, frames, why):
    tng_or_skip()
    n = 120
    good = four_frames_of(tmp_path / "good.tng", n)
    path = tmp_path / "crafted.tng"
    path.write_bytes(crafted(good.read_bytes(), case))
    if frames is None:
        with pytest.raises(RuntimeError, match=rf"^parse error: tng error: {re.escape(str(path))}: corrupt TNG file: "
                                               rf"{why}$"):
            s.PyTrajectory.open_tng(str(path), system_of(n))
        return
    sets = frame_sets(path.read_bytes())
    with pytest.warns(UserWarning, match=rf"^{re.escape(str(path))}: frame set {frames} \(at byte {sets[frames]}\) "
                                         rf"is damaged: {why}: read as its {frames} whole frames?, "
                                         rf"{'frame 3 dropped' if frames == 3 else f'frames {frames} to 3 dropped'} "
                                         rf"\({4 - frames} frames?, at frames? {frames}( to 3)? of the file's "
                                         rf"numbering\)$"):
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
        assert t.count_frames() == frames
    got = t.read_chunk(include_velocities=True)
    assert got["frames"] == frames and got["coords"][-1, 0, 0] == pytest.approx(frames - 1, abs=1e-3)


def test_a_first_frame_set_count_its_blocks_contradict_reads_as_they_place_it(tmp_path):
    # Frames one step apart, one to a frame set, the first one's count set
    # to 10^14 (its blocks' sizes would allocate far more than the file
    # holds): read as the next frame set's first frame places it, told.
    tng_or_skip()
    n = 120
    good = four_frames_of(tmp_path / "good.tng", n)
    path = tmp_path / "crafted.tng"
    path.write_bytes(crafted(good.read_bytes(), (("TRAJECTORY FRAME SET", 0), "frames", 10**14)))
    with pytest.warns(UserWarning, match=r"frame set 0 \(at byte \d+\) is damaged: its header's frame count disagrees "
                                         r"with its blocks \(corrupt TNG file: block BOX SHAPE at byte 459 holds \d+ "
                                         r"bytes of data where its counts give 1676412\): read as its blocks and the "
                                         r"next frame set's first frame place it, 1 frame$"):
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
    want = s.PyTrajectory.open_tng(str(good), system_of(n)).read_chunk(include_velocities=True)
    got = t.read_chunk(include_velocities=True)
    assert got["frames"] == 4
    for key in ("coords", "velocities", "box", "step"):
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)


def test_mutated_files_are_refused_or_read_alike(tmp_path):
    # A small run of the mutation campaign (sylo-io/fuzz/run_tng_fuzz.sh):
    # counts, sizes, ids and codec fields of our files set to telling
    # values, cuts, digests recomputed; each file is refused, or read with a
    # frame by its number equal to it streamed, within a second, and what
    # it says of the damage is a UserWarning naming the file.
    tng_or_skip()
    seeds = []
    for n, extras in ((4, False), (120, True)):
        path = tmp_path / f"seed{n}.tng"
        w = s.PyTrajectoryWriter.open(str(path), "tng", n)
        for f in range(4):
            more = {"velocities": np.ones((n, 3), np.float32), "forces": np.ones((n, 3), np.float32)} if extras else {}
            w.write_frame(np.arange(3 * n, dtype=np.float32).reshape(n, 3) * 0.1 + f,
                          box_lengths=np.full(3, 30, np.float32), step=10 * f, time_ps=10.0 * f, **more)
        w.flush()
        seeds.append((n, path.read_bytes()))
    telling = [0, 1, -1, 2, 3, 9, 100, 2**31, 2**32, 2**40, 2**63 - 1, -2**63]
    rng = np.random.default_rng(96)
    path = tmp_path / "m.tng"
    outcomes = {"read": 0, "refused": 0}
    for _ in range(300):
        n, seed = seeds[rng.integers(len(seeds))]
        data = bytearray(seed)
        at, head, size, _ = tng_blocks(data)[rng.integers(len(tng_blocks(data)))]
        magic = max(data.find(b"TNGP", at, at + head + 160), data.find(b"TNGV", at, at + head + 160))
        end = magic + 12 if magic >= 0 else at + head + size  # short of a compressed stream's codings
        edit = rng.integers(3)
        if edit == 0:  # a 64-bit field
            where = at + (int(rng.integers(max(1, min(end, at + head + 160) - at - 8))) & ~7)
            struct.pack_into("<q", data, where, telling[rng.integers(len(telling))])
        elif edit == 1:  # a bit
            data[int(rng.integers(at, min(end, at + head + 160)))] ^= 1 << int(rng.integers(8))
        else:  # a cut
            del data[int(rng.integers(at, at + head + size)):]
        if any(data[at + 24:at + 40]) and at + head + size <= len(data):
            set_digest(data, at)
        path.write_bytes(bytes(data))
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            try:
                t = s.PyTrajectory.open_tng(str(path), system_of(n))
                whole = t.read_chunk(include_velocities=True, include_forces=True)
                if whole is not None:
                    last = whole["frames"] - 1
                    np.testing.assert_array_equal(t.read_frames([last])["coords"][0], whole["coords"][last])
                outcomes["read"] += 1
            except RuntimeError as e:
                # A refusal of the data; what the environment breaks (a decoder
                # missing or killed) is an io error, and fails the test.
                assert not str(e).startswith("io error: "), e
                outcomes["refused"] += 1
        for w in told:
            assert w.category is UserWarning and str(w.message).startswith(f"{path}: "), w
    assert min(outcomes.values()) > 30, outcomes


# ---------------------------------------------------------------- the library's decoders, in a child process

def compressed_file(path, n=120, frames=12):
    """Our writer's file of `frames` frames, one per frame set (each step
    gap another): positions and velocities TNG-compressed. Returns its bytes."""
    rng = np.random.default_rng(3)
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for f in range(frames):
        w.write_frame((rng.random((n, 3)) * 30).astype(np.float32), box_lengths=np.full(3, 31, np.float32),
                      step=10 * f + f * f, time_ps=float(10 * f + f * f),
                      velocities=rng.normal(0, 2, (n, 3)).astype(np.float32))
    w.flush()
    return path.read_bytes()


def with_header_field(data, magic, k, field, value):
    """The k-th stream of `magic` ("TNGP", "TNGV") with its compression
    header's int32 at `field` set to `value`, digest recomputed."""
    data = bytearray(data)
    at, _, _, p = [b for b in tng_mutations.compressed_payloads(data) if data[b[3]:b[3] + 4] == magic][k]
    struct.pack_into("<i", data, p + field, value)
    tng_mutations.redigest(data, at)
    return bytes(data)


def test_a_stream_the_library_dies_on_is_a_parse_error_of_its_frame(tmp_path):
    # Frame 7's positions decoded with another of the library's codings: its
    # decoders exit(1) ("BWLZH: The number of values found in the file is
    # different ...") or write outside their buffers; the process they run
    # in ends, and was the reader's.
    tng_or_skip()
    n = 120
    good = tmp_path / "good.tng"
    data = compressed_file(good)
    whole = s.PyTrajectory.open_tng(str(good), system_of(n)).read_chunk(include_velocities=True)
    for coding in (9, 5):
        path = tmp_path / f"coding{coding}.tng"
        path.write_bytes(with_header_field(data, b"TNGP", 7, 12, coding))
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
        assert t.count_frames() == 12
        np.testing.assert_array_equal(t.read_frames(range(7))["coords"], whole["coords"][:7])
        dies = (rf"^parse error: tng error: {re.escape(str(path))}: frame 7: corrupt TNG file: block POSITIONS at "
                r"byte \d+ holds TNG-compressed data the TNG library cannot decode \(its decoder, a child process, "
                r"(exited with status 1|was ended by signal SIG[A-Z]+)")
        with pytest.raises(RuntimeError, match=dies):
            t.read_chunk(include_velocities=True)
        # The object reads on as a fresh one, with a child of its own.
        got = t.read_frames([8, 11, 0], include_velocities=True)
        for key in ("coords", "velocities"):
            np.testing.assert_array_equal(got[key], whole[key][[8, 11, 0]])
        with pytest.raises(RuntimeError, match=dies):
            t.read_frames([7])
        t.reset()
        assert t.read_chunk(max_frames=7)["frames"] == 7


STUB_DECODER = """#!{python}
import os, signal, struct, sys, time
mode, out = {mode!r}, sys.stdout.buffer
if mode == "silent":
    time.sleep(60)
if mode == "STOP":  # stopped before it is ready
    os.kill(os.getpid(), signal.SIGSTOP)
out.write(struct.pack("<IIQ", 0x52474E54, 0, 0))
out.flush()
while True:
    head = sys.stdin.buffer.read(24)
    if len(head) < 24:
        break
    _, single, values, size = struct.unpack("<IIQQ", head)
    sys.stdin.buffer.read(size)
    if mode == "memory":
        sys.exit(5)  # the real decoder's status when its memory ran out
    if mode in ("KILL", "TERM", "SEGV", "ABRT"):
        sig = getattr(signal, "SIG" + mode)
        if mode != "KILL":  # a sanitizer's handler, or an inherited SIG_IGN, would keep it alive
            signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    out.write(struct.pack("<IIQ", 0x52474E54, 0, values * (4 if single else 8)))
    out.write(struct.pack("<f" if single else "<d", float("nan")) * values)
    out.flush()
"""


# Code closing the reader `t` and printing how many children of the
# process are left stopped (state T): none may be.
CLOSE_AND_COUNT_STOPPED = """
t.close()
import os, pathlib
stopped = 0
for p in pathlib.Path("/proc").glob("[0-9]*/stat"):
    try:
        state, parent = p.read_text().rsplit(")", 1)[1].split()[:2]
    except (OSError, ValueError):
        continue
    stopped += parent == str(os.getpid()) and state in "Tt"
print(stopped)
"""


def test_what_breaks_the_decoder_is_told_apart_from_what_the_data_breaks(tmp_path):
    # The package copied with a missing, non-executable or stand-in decoder:
    # what the environment breaks is an io error that says what to do, what
    # the data breaks (a crash, or values that are not numbers) a parse
    # error of the frame; frames before one are not called whole when they failed too.
    tng_or_skip()
    n = 120
    data = compressed_file(tmp_path / "c.tng")
    package = Path(s.__file__).parent
    real = package / "sylo_py_data" / "tng_decode"
    cases = {
        "absent": r"^io error: .*TNG-compressed data cannot be decoded: the TNG decoder program is missing at .*"
                  r"reinstall the package",
        "not executable": r"^io error: .*the TNG decoder program .* cannot be run \(Permission denied\): give it "
                          r"its execute permission",
        "KILL": r"^io error: .*its decoder, a child process, was ended by signal SIGKILL from outside, not by "
                r"the data \(killed, or out of memory or CPU time\); read it again, with more memory if it ran out$",
        "TERM": r"^io error: .*was ended by signal SIGTERM from outside, not by the data ",
        "SEGV": r"^parse error: .*frame \d+: corrupt TNG file: block POSITIONS .* was ended by signal SIGSEGV",
        "nan": r"^parse error: .*frame \d+: corrupt TNG file: frame number \d+ holds a non-finite position \(x of "
               r"atom 0\)",
        "silent": r"^io error: .*the TNG decoder .* did not start within 10 s and was stopped",
        "STOP": r"^io error: .*the TNG decoder .* \(pid \d+\) was stopped \(state T\) before it was ready: it was "
                r"stopped from outside \(SIGSTOP, or a debugger\); it was ended and the next read starts another",
        "memory": r"^io error: .*its decoder, a child process, ran out of memory within its address space \(128 "
                  r"MiB, .*raise the process's address-space limit",
    }
    for k, (case, message) in enumerate(cases.items()):
        folder = tmp_path / f"m{k}"
        shutil.copytree(package, folder / "sylo_py", ignore=shutil.ignore_patterns("sylo_py_data", "__pycache__"))
        (folder / "sylo_py" / "sylo_py_data").mkdir()
        program = folder / "sylo_py" / "sylo_py_data" / "tng_decode"
        if case == "not executable":
            shutil.copy(real, program)
            program.chmod(0o644)
        elif case != "absent":
            program.write_text(STUB_DECODER.format(python=sys.executable, mode=case))
            program.chmod(0o755)
        code = textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {str(folder)!r})
            import sylo_py as s
            t = s.PyTrajectory.open_tng({str(tmp_path / "c.tng")!r}, s.PySystem.from_arrays({{"name": ["A"] * {n}}}))
            for frames in ([0], [3], range(12)):
                try:
                    t.read_frames(frames)
                    print("read")
                except RuntimeError as e:
                    print(str(e).replace("\\n", " "))
        """) + CLOSE_AND_COUNT_STOPPED
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                              env={**os.environ, "PYTHONPATH": ""})
        assert done.returncode == 0, (case, done.stderr)
        first, alone, whole, stopped = done.stdout.splitlines()
        assert stopped == "0", (case, stopped)
        for got in (first, alone, whole):
            assert re.search(message, got), (case, got)
            assert "are whole" not in got and "is whole" not in got, (case, got)  # every frame failed
        if case in ("absent", "not executable", "KILL", "TERM", "silent", "STOP", "memory"):
            assert "corrupt" not in alone, (case, alone)


# A stand-in decoder whose behaviour each start reads from STUB_MODE; every
# start is logged. "flag" waits for a file, then becomes the real decoder.
MODED_DECODER = """#!{python}
import os, signal, struct, sys, time
mode, out = os.environ.get("STUB_MODE", ""), sys.stdout.buffer
with open({log!r}, "a") as log:
    log.write(mode + "\\n")
if mode == "flag":
    while not os.path.exists({flag!r}):
        time.sleep(0.05)
    os.execv({real!r}, [{real!r}, *sys.argv[1:]])
if mode == "garbage":
    out.write(b"Usage: not a decoder\\n" * 4)
    out.flush()
    sys.exit(0)
if mode == "nan":
    while True:
        out.write(struct.pack("<d", float("nan")) * 512)
        out.flush()
if mode.startswith("exit"):
    sys.exit(int(mode[4:]))
if mode.startswith("orphan"):  # exits at once, a child of its own keeping its pipes open
    if os.fork() == 0:
        time.sleep(60)
        os._exit(0)
    os._exit(int(mode[6:]))
if mode == "closed":  # closes its output and goes on running
    os.close(1)
    time.sleep(60)
if mode == "loader":
    sys.stderr.write("tng_decode: error while loading shared libraries: libgromacs.so.7: cannot open shared "
                     "object file: No such file or directory\\n")
    sys.exit(127)
if mode in ("SEGV", "ABRT", "KILL"):
    sig = getattr(signal, "SIG" + mode)
    if mode != "KILL":
        signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
if mode == "STOP":  # stopped before it is ready
    os.kill(os.getpid(), signal.SIGSTOP)
out.write(struct.pack("<IIQ", 0x52474E54, 0, 0))
out.flush()
request = sys.stdin.buffer.read(24)
if mode == "STOP decoding":  # stopped once it is ready, with a request to answer
    os.kill(os.getpid(), signal.SIGSTOP)
while mode == "busy":  # a decoder caught in a loop on the data
    pass
if mode == "sleep":  # one that does not run (its CPU time stands still)
    time.sleep(60)
_, single, values, sent = struct.unpack("<IIQQ", request)
size = values * (4 if single else 8)
if mode == "garbage answer":  # bytes that are no answer, then nothing
    out.write(b"Usage: not a decoder\\n")
    out.flush()
    time.sleep(60)
if mode == "foreign answer":  # as many bytes as the answer, none of them one
    out.write(b"U" * (16 + size))
    out.flush()
    time.sleep(60)
if mode == "answer then sleep":  # the first request answered (zeros), the next never
    sys.stdin.buffer.read(sent)
    out.write(struct.pack("<IIQ", 0x52474E54, 0, size) + bytes(size))
    out.flush()
    sys.stdin.buffer.read(24)
    time.sleep(60)
if mode in ("short", "status"):  # the head of an answer, then not the rest
    asked = values * (4 if single else 8)
    out.write(struct.pack("<IIQ", 0x52474E54, 0, asked) + bytes(8) if mode == "short"
              else struct.pack("<IIQ", 0x52474E54, 1, 0))
    out.flush()
    time.sleep(60)
"""


def package_with_moded_decoder(tmp_path):
    """The package copied beside a stand-in decoder; returns its folder, log and flag file."""
    package = Path(s.__file__).parent
    folder, log, flag = tmp_path / "pkg", tmp_path / "starts.log", tmp_path / "go"
    shutil.copytree(package, folder / "sylo_py", ignore=shutil.ignore_patterns("sylo_py_data", "__pycache__"))
    (folder / "sylo_py" / "sylo_py_data").mkdir()
    program = folder / "sylo_py" / "sylo_py_data" / "tng_decode"
    program.write_text(MODED_DECODER.format(python=sys.executable, log=str(log), flag=str(flag),
                                            real=str(package / "sylo_py_data" / "tng_decode")))
    program.chmod(0o755)
    return folder, log, flag


def run_with_moded_decoder(folder, tng, body, timeout=120):
    code = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {str(folder)!r})
        import sylo_py as s
        t = s.PyTrajectory.open_tng({str(tng)!r}, s.PySystem.from_arrays({{"name": ["A"] * 120}}))
        def read(frames=(3,)):
            try:
                return t.read_frames(list(frames))
            except RuntimeError as e:
                return str(e).replace("\\n", " ")
    """) + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": ""})
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def side_by_side(tng, log, modes):
    """Code reading frame 3 of `tng` once with each stub of `modes`, each on
    its own thread, the reads waiting side by side; prints each refusal."""
    return f"""
import threading
texts, threads = {{}}, []
def read_on_its_own(mode, other):
    try:
        other.read_frames([3])
    except RuntimeError as e:
        texts[mode] = str(e).replace("\\n", " ")
for mode in {list(modes)!r}:
    os.environ["STUB_MODE"] = mode
    other = s.PyTrajectory.open_tng({str(tng)!r}, s.PySystem.from_arrays({{"name": ["A"] * 120}}))
    threads.append(threading.Thread(target=read_on_its_own, args=(mode, other)))
    threads[-1].start()
    while not os.path.exists({str(log)!r}) or mode not in open({str(log)!r}).read().split():  # its stub started
        time.sleep(0.01)
for th in threads:
    th.join()
for mode in {list(modes)!r}:
    print(texts[mode])
"""


def test_a_decoder_that_fails_before_it_is_ready_is_named_by_how_it_ended(tmp_path):
    # An io error (nothing of the data was sent yet) naming the exit status,
    # the signal or the answer; the libraries only for the loader's status
    # 127 or its message. Past its limit, a child that keeps computing is
    # the data's fault ("corrupt"), one whose CPU time stands still the
    # environment's; the two wait side by side, each on a thread.
    tng_or_skip()
    compressed_file(tmp_path / "c.tng")
    folder, log, _ = package_with_moded_decoder(tmp_path)
    libraries = "before it was ready: its libraries could not be loaded (install GROMACS's runtime library"
    cases = {
        "garbage": "answered something other than its ready message",
        "nan": "answered something other than its ready message",
        "exit0": "exited with status 0 before it was ready",
        "exit1": "exited with status 1 before it was ready",
        "exit3": "exited with status 3 before it was ready",
        "exit127": "exited with status 127 " + libraries,
        "loader": "exited with status 127 " + libraries + ", or raise the memory limit): tng_decode: error while "
                  "loading shared libraries: libgromacs.so.7",
        "SEGV": "was ended by signal SIGSEGV before it was ready",
        "ABRT": "was ended by signal SIGABRT before it was ready",
        "orphan0": "exited with status 0 before it was ready",
        "orphan3": "exited with status 3 before it was ready",
        "closed": "closed its output before it was ready, and the reader ended it (a damaged program",
        "KILL": "was ended by signal SIGKILL from outside before it was ready, not by the data: read again",
    }
    got = run_with_moded_decoder(folder, tmp_path / "c.tng", textwrap.dedent(f"""
        for mode in {list(cases)!r}:
            os.environ["STUB_MODE"] = mode
            t0 = time.monotonic()
            text = read()
            print(f"{{time.monotonic() - t0:.3f}} {{text}}")
    """) + side_by_side(tmp_path / "c.tng", log, ("busy", "sleep")))
    for (mode, what), line in zip(cases.items(), got):
        took, text = line.split(" ", 1)
        lead = ("TNG-compressed data was not decoded: the TNG decoder " if mode == "KILL"
                else "TNG-compressed data cannot be decoded: the TNG decoder ")
        assert text.startswith("io error: ") and lead in text, (mode, text)
        assert what in text and "corrupt" not in text, (mode, text)
        assert ("libraries" in text) == (mode in ("exit127", "loader")), (mode, text)
        # One cause, told once: nothing of another.
        assert text.count("before it was ready") == (mode not in ("garbage", "nan")), (mode, text)
        assert ("outside" in text) == (mode == "KILL") and text.count("(") <= 2, (mode, text)
        # Told when it happened: an exit with its pipes held open is not waited for to the start limit.
        assert float(took) < (4.0 if mode == "closed" else 2.0), (mode, took)
    got = got[len(cases):]
    assert re.search(r"^parse error: .*frame 3: corrupt TNG file: .*cannot decode \(its decoder, a child process, "
                     r"did not finish within 5 s\)", got[-2]), got[-2]
    # Asleep, not starved: a decoder that waits on nothing it was sent is no decoder of the package.
    assert re.search(r"^io error: .*frame 3: TNG-compressed data was not decoded: its decoder, a child process "
                     r"\(pid \d+\), did not answer within 5 s and sat asleep all the while \(state S; [\d.]+ s of CPU "
                     r"time in [\d.]+ s, [\d.]+ s waited\), waiting on something other than the request it was sent, "
                     r"as no decoder of the package does; .*reinstall the package\)$", got[-1]), got[-1]
    assert "starved" not in got[-1] and "SIGSTOP" not in got[-1]
    assert log.read_text().split() == [*cases, "busy", "sleep"]  # one child a read: none left behind to reuse


STOPPED = {
    "STOP": r"^io error: .*TNG-compressed data was not decoded: the TNG decoder .* \(pid \d+\) was stopped \(state T\) "
            r"before it was ready: it was stopped from outside \(SIGSTOP, or a debugger\); it was ended and the next "
            r"read starts another",
    "STOP decoding": r"^io error: .*frame 3: TNG-compressed data was not decoded: its decoder, a child process "
                     r"\(pid \d+\), stopped answering because it was not running \(stopped, state T; .* s waited\): "
                     r"it was stopped from outside \(SIGSTOP, or a debugger\); it was ended and the next read starts "
                     r"another",
}


@pytest.mark.parametrize("mode", list(STOPPED))
def test_a_decoder_stopped_before_it_is_ready_is_named_and_the_next_read_starts_another(tmp_path, mode):
    # Stopped (SIGSTOP) before its ready message, or once ready with a
    # request to answer: named so about a second after it stops (not at
    # the decode's limit), not blamed on the machine's load, ended; the
    # next read starts another child and reads, and after close() no
    # stopped child is left.
    tng_or_skip()
    compressed_file(tmp_path / "c.tng")
    folder, log, flag = package_with_moded_decoder(tmp_path)
    got = run_with_moded_decoder(folder, tmp_path / "c.tng", textwrap.dedent(f"""
        os.environ["STUB_MODE"] = {mode!r}
        began = time.monotonic()
        print(read())
        print(time.monotonic() - began)
        open({str(flag)!r}, "w").close()
        os.environ["STUB_MODE"] = "flag"
        print(type(read()).__name__)
    """) + CLOSE_AND_COUNT_STOPPED)
    assert re.search(STOPPED[mode], got[0]), got[0]
    assert "loaded" not in got[0] and "corrupt" not in got[0] and float(got[1]) < 3.0, got
    assert got[2:] == ["dict", "0"], got
    assert log.read_text().splitlines() == [mode, "flag"]


def test_a_decoder_that_answers_short_is_named_by_what_it_answered(tmp_path):
    # The head of an answer (a status and a length) and then not the rest, or
    # an error status with no values: it was running, and is named by that
    # answer, not as a child that was not running. The two wait side by side.
    tng_or_skip()
    compressed_file(tmp_path / "c.tng")
    folder, log, _ = package_with_moded_decoder(tmp_path)
    got = run_with_moded_decoder(folder, tmp_path / "c.tng", side_by_side(tmp_path / "c.tng", log,
                                                                          ("short", "status")))
    for text, status, follow in zip(got, (0, 1), (r"(\d+)", "0")):
        m = re.search(r"^io error: .*frame 3: TNG-compressed data was not decoded: its decoder, a child process "
                      rf"\(pid \d+\), answered with status {status} and {follow} bytes to follow where (\d+) values "
                      r"\((\d+) bytes\) were asked, and the rest of its answer did not come within 5 s; .*reinstall "
                      "the package", text)
        assert m and "not running" not in text, text
        if status == 0:
            assert m.group(1) == m.group(3)  # all it said would follow, of which 8 bytes came


def test_a_decoder_that_answers_garbage_or_sleeps_after_answering_is_named_for_it(tmp_path):
    # Bytes of no answer (some, or as many as the answer), or an answer and
    # then none: the program's fault, an io error naming it, never
    # "corrupt" nor "starved". The waits run side by side, each on a thread.
    tng_or_skip()
    compressed_file(tmp_path / "c.tng")
    folder, log, _ = package_with_moded_decoder(tmp_path)
    modes = ("garbage answer", "foreign answer", "answer then sleep")
    got = run_with_moded_decoder(folder, tmp_path / "c.tng", f"""
import threading
texts, threads = {{}}, []
def reads(mode, other):
    texts[mode] = []
    for frames in ([3], [4]) if mode == "answer then sleep" else ([3],):
        try:
            texts[mode].append(str(other.read_frames(frames)["frames"]))
        except RuntimeError as e:
            texts[mode].append(str(e).replace("\\n", " "))
for mode in {list(modes)!r}:
    os.environ["STUB_MODE"] = mode
    other = s.PyTrajectory.open_tng({str(tmp_path / "c.tng")!r}, s.PySystem.from_arrays({{"name": ["A"] * 120}}))
    threads.append(threading.Thread(target=reads, args=(mode, other)))
    threads[-1].start()
    while not os.path.exists({str(log)!r}) or mode not in open({str(log)!r}).read().splitlines():
        time.sleep(0.01)
for th in threads:
    th.join()
for mode in {list(modes)!r}:
    print(" | ".join(texts[mode]))
""")
    lead = r"^io error: .*frame (\d): TNG-compressed data was not decoded: its decoder, a child process"
    garbage, foreign, asleep = got
    assert re.search(lead + r" \(pid \d+\), answered 21 bytes that open no answer of the package's decoder "
                     r"\(55 73 61 67 65 3a 20 6e\), and nothing more within 5 s; .*reinstall the package\)$", garbage)
    assert re.search(lead + r", answered \d+ bytes that are no answer of the package's decoder \(55 55 55 55 55 55 55 "
                     r"55\); .*reinstall the package\)$", foreign)
    first, second = asleep.split(" | ")
    assert first == "1" and re.search(lead + r" \(pid \d+\), did not answer within 5 s and sat asleep all the "
                                      r"while \(state S; ", second), asleep
    for text in got:
        assert "corrupt" not in text and "starved" not in text and "SIGSTOP" not in text, text


def test_a_decoder_that_never_becomes_ready_costs_its_wait_once(tmp_path):
    # The first read waits its 10 s; the reads after it are refused at once
    # with the same cause, the one child started after the failure loading
    # meanwhile; once that child is ready, reads go on with it.
    tng_or_skip()
    compressed_file(tmp_path / "c.tng")
    whole = s.PyTrajectory.open_tng(str(tmp_path / "c.tng"), system_of(120)).read_frames([3, 4])["coords"]
    np.save(tmp_path / "whole.npy", whole)
    folder, log, flag = package_with_moded_decoder(tmp_path)
    first, again, more, starts, same = run_with_moded_decoder(folder, tmp_path / "c.tng", f"""
        import numpy as np
        os.environ["STUB_MODE"] = "flag"
        waited = time.monotonic()
        print(read())
        waited = time.monotonic() - waited
        took = time.monotonic()
        print(read())
        print(read([4]))
        took = time.monotonic() - took
        open({str(flag)!r}, "w").close()
        end = time.monotonic() + 30
        while isinstance(got := read([3, 4]), str) and time.monotonic() < end:
            time.sleep(0.1)
        print(len(open({str(log)!r}).read().split()))
        # Both refusals together take less than half the one wait: each waiting again would take it twice.
        print(took < waited / 2 and np.array_equal(got["coords"], np.load({str(tmp_path / "whole.npy")!r})))
    """)
    assert re.search(r"^io error: .*TNG-compressed data cannot be decoded: the TNG decoder .* did not start within "
                     r"10 s and was stopped", first), first
    assert again == first and more.replace("frame 4", "frame 3") == first
    assert starts == "2" and same == "True"


def test_coding_parameters_the_library_never_writes_never_reach_it(tmp_path, fixtures):
    # The stop-bit and triplet codings' parameter: 0, negative or 2^16 and
    # more made their decoders write outside their buffers. In the first
    # frame set the file is refused; in a later one its frames end there.
    tng_or_skip()
    n = 120
    data = compressed_file(tmp_path / "good.tng")
    path = tmp_path / "crafted.tng"
    for magic, field in ((b"TNGP", 16), (b"TNGV", 16)):
        coding = struct.unpack_from("<i", data, data.index(magic) + 12)[0]
        for value in (0, -1, 32, 2**16):
            why = (rf"block (POSITIONS|VELOCITIES) at byte \d+ holds compressed data of coding {coding} with "
                   rf"parameter {value}, outside 1 to 31")
            path.write_bytes(with_header_field(data, magic, 0, field, value))
            with pytest.raises(RuntimeError, match=rf"^parse error: tng error: {re.escape(str(path))}: corrupt TNG "
                                                   rf"file: {why}$"):
                s.PyTrajectory.open_tng(str(path), system_of(n))
            path.write_bytes(with_header_field(data, magic, 3, field, value))
            with pytest.warns(UserWarning, match=rf"^{re.escape(str(path))}: frame set 3 \(at byte \d+\) is damaged: "
                                                 rf"{why}: read as its 3 whole frames"):
                assert s.PyTrajectory.open_tng(str(path), system_of(n)).count_frames() == 3
    # GROMACS's XTC2 coding (the argon run's) takes none: whatever stands there reads.
    argon = (fixtures / "peer" / "argon_npt_compressed.tng").read_bytes()
    assert struct.unpack_from("<ii", argon, argon.index(b"TNGP") + 12) == (5, 0)
    path.write_bytes(with_header_field(argon, b"TNGP", 0, 16, 123456))
    system = system_of(1000)
    np.testing.assert_array_equal(s.PyTrajectory.open_tng(str(path), system).read_chunk()["coords"],
                                  s.PyTrajectory.open_tng(str(fixtures / "peer" / "argon_npt_compressed.tng"),
                                                          system).read_chunk()["coords"])


def test_crafted_compressed_data_ends_no_process(tmp_path):
    # A small run of the campaign (tests/python/tng_mutations.py, whose
    # 2,000-case run is kept for the record): bitstreams and compression
    # headers of our writer's files, the fixtures' and GROMACS's changed,
    # digests recomputed; each file reads its frames or raises a parse
    # error, and this process lives on.
    tng_or_skip()
    with_gmx = shutil.which("gmx") is not None
    if not with_gmx and conftest_required():
        pytest.fail("gmx, which make test installs, is not on PATH: the campaign would leave out GROMACS's seeds")
    # (the campaign's seed of our writer's is written with no times)
    with pytest.warns(UserWarning, match=r"writer\.tng: frame 0 was given no time"):
        tally = tng_mutations.campaign(tmp_path, 150, seed=11, gmx=with_gmx)
    assert set(tally) <= {"read", "refused", "ended"}, tally
    assert min(tally["read"], tally["refused"] + tally["ended"]) > 20, tally


def read_in_fork(path, n, queue):
    got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True)
    queue.put(hashlib.sha256(got["coords"].tobytes() + got["velocities"].tobytes()).hexdigest())


def test_a_forked_process_decodes_with_a_child_of_its_own(tmp_path):
    # The parent's decoding children (one owing a reader answers) stay the
    # parent's: the fork starts its own, and the parent reads on with its.
    tng_or_skip()
    n = 120
    path = tmp_path / "c.tng"
    compressed_file(path)
    whole = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True)
    digest = hashlib.sha256(whole["coords"].tobytes() + whole["velocities"].tobytes()).hexdigest()
    t = s.PyTrajectory.open_tng(str(path), system_of(n))
    first = t.read_chunk(max_frames=3, include_velocities=True)
    fork = multiprocessing.get_context("fork")
    queue = fork.Queue()
    child = fork.Process(target=read_in_fork, args=(path, n, queue))
    child.start()
    assert queue.get(timeout=60) == digest
    child.join(60)
    assert child.exitcode == 0
    rest = t.read_chunk(include_velocities=True)
    np.testing.assert_array_equal(np.concatenate([first["coords"], rest["coords"]]), whole["coords"])


# ---------------------------------------------------------------- the decoders' pool

POOL_HELPERS = """
import gc, os, resource, signal, sys, time
import numpy as np
import sylo_py as s

def decoders(parent=None):
    # The decoding children of `parent` (this process): pid -> state (Z: not reaped).
    parent = parent or os.getpid()
    out = {}
    for d in os.listdir("/proc"):
        try:
            stat = open(f"/proc/{d}/stat").read() if d.isdigit() else ""
        except OSError:
            continue
        if stat and stat[stat.index("(") + 1:stat.rindex(")")] == "tng_decode":
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            if int(ppid) == parent:
                out[int(d)] = state
    return out

def pipes(pid, fds=None):
    found = set()
    for fd in fds or os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("pipe:"):
            found.add(link)
    return found

def until(test, within=30.0):  # returns as soon as it holds; the bound only stops a hang
    end = time.monotonic() + within
    while not test() and time.monotonic() < end:
        time.sleep(0.02)
    return test()

paths = sys.argv[1:]
system = s.PySystem.from_arrays({"name": ["A"] * 120})
whole = [s.PyTrajectory.open_tng(p, system).read_chunk(include_velocities=True) for p in paths]
"""


def run_pool_script(tmp_path, body, files=3, timeout=300):
    paths = []
    for k in range(files):
        path = tmp_path / f"c{k}.tng"
        compressed_file(path, frames=12 + k)
        paths.append(str(path))
    done = subprocess.run([sys.executable, "-c", POOL_HELPERS + textwrap.dedent(body), *paths],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def gone(pids):
    """The pids that no longer name a decoder (reaped, or never reparented)."""
    left = []
    for pid in pids:
        try:
            if "(tng_decode)" in Path(f"/proc/{pid}/stat").read_text():
                left.append(pid)
        except OSError:
            pass
    return not left


def test_a_thousand_readers_share_four_decoders_and_leave_nothing_behind(tmp_path):
    # A thousand readers (300 under the sanitizers) opened and read in turn, 80 open at once under 128 descriptors,
    # each leaving answers owed that the next one's child lets go: at most
    # four children, none replaced, every frame as a lone reader reads it,
    # and the descriptors of before once the readers are gone. No child
    # outlives the process.
    tng_or_skip()
    out = run_pool_script(tmp_path, """
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        warm = [s.PyTrajectory.open_tng(paths[k % len(paths)], system) for k in range(8)]
        for t in warm:
            t.read_chunk(max_frames=3)
        del warm, t
        gc.collect()
        four = decoders()
        assert 1 <= len(four) <= 4, four
        baseline = len(os.listdir("/proc/self/fd"))
        rng = np.random.default_rng(0)
        window, most = [], 0
        # 300 under the sanitizers: the window of 80 fills and turns over there too.
        for i in range(300 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1000):
            k = i % len(paths)
            t = s.PyTrajectory.open_tng(paths[k], system)
            got = t.read_chunk(max_frames=3, include_velocities=True)
            np.testing.assert_array_equal(got["velocities"], whole[k]["velocities"][:3])
            window.append((k, 3, t))
            j = int(rng.integers(len(window)))
            k2, at, t2 = window[j]
            got = t2.read_chunk(max_frames=4)
            if got is None:  # read to its end: it starts again
                assert at == len(whole[k2]["coords"])
                t2.reset()
                window[j] = (k2, 0, t2)
            else:
                np.testing.assert_array_equal(got["coords"], whole[k2]["coords"][at:at + 4])
                window[j] = (k2, at + got["frames"], t2)
            if len(window) == 80:
                window.pop(int(rng.integers(80)))[2].close()
            most = max(most, len(decoders()))
        del window, t, t2
        gc.collect()
        assert most <= 4 and set(four) <= set(decoders()), (most, decoders(), four)
        # Three pipes of each child, nothing else.
        assert len(os.listdir("/proc/self/fd")) == baseline + 3 * (len(decoders()) - len(four))
        print(*decoders())
    """)
    pids = [int(p) for p in out.split()]
    assert pids and gone(pids), pids


def test_a_forked_process_neither_holds_nor_uses_its_parents_decoders(tmp_path):
    # The fork closes its copies of the parent's children's pipes at once and
    # reads with children of its own; the parent reads on with its. When the
    # parent ends without its exit handlers while the fork lives on, its
    # children see their input close and end.
    tng_or_skip()
    out = run_pool_script(tmp_path, """
        a, b = (s.PyTrajectory.open_tng(p, system) for p in paths[:2])
        first = [a.read_chunk(max_frames=3), b.read_chunk(max_frames=3)]
        theirs = decoders()
        assert len(theirs) >= 2, theirs
        ends = set().union(*(pipes(pid, ["0", "1", "2"]) for pid in theirs))
        pid = os.fork()
        if pid == 0:
            ok = not (pipes(os.getpid()) & ends)
            got = s.PyTrajectory.open_tng(paths[0], system).read_chunk(include_velocities=True)
            ok = ok and all(np.array_equal(got[key], whole[0][key]) for key in ("coords", "velocities"))
            mine = decoders()
            ok = ok and 1 <= len(mine) <= 4 and not (set(mine) & set(theirs))
            os._exit(0 if ok else 1)
        assert os.waitpid(pid, 0)[1] == 0
        for t, k, got in ((a, 0, first[0]), (b, 1, first[1])):
            np.testing.assert_array_equal(np.concatenate([got["coords"], t.read_chunk()["coords"]]),
                                          whole[k]["coords"])
        assert set(decoders()) == set(theirs)
        sleeper = os.fork()
        if sleeper == 0:
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            time.sleep(60)
            os._exit(0)
        print(sleeper, *theirs, flush=True)
        os._exit(0)
    """, files=2)
    sleeper, *theirs = (int(p) for p in out.split())
    try:
        assert Path(f"/proc/{sleeper}").exists()
        deadline = time.monotonic() + 30  # a bound on a hang, left as soon as they are gone
        while not gone(theirs) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gone(theirs), theirs
    finally:
        os.kill(sleeper, signal.SIGKILL)


def test_a_decoder_killed_from_outside_is_reaped_and_replaced(tmp_path):
    # Killed while idle (one owing a reader answers it sent ahead): reaped at
    # the next open, or the next read, and the reads go on as a lone reader's.
    tng_or_skip()
    run_pool_script(tmp_path, """
        t = s.PyTrajectory.open_tng(paths[0], system)
        first = t.read_chunk(max_frames=3)
        for step in ("open", "read"):
            killed = decoders()
            assert killed
            for pid in killed:
                os.kill(pid, signal.SIGKILL)
            assert until(lambda: all(decoders().get(pid) == "Z" for pid in killed)), decoders()
            if step == "open":
                s.PyTrajectory.open_tng(paths[1], system)
                assert not set(decoders()) & set(killed), (decoders(), killed)
                rest = t.read_chunk()
                np.testing.assert_array_equal(np.concatenate([first["coords"], rest["coords"]]),
                                              whole[0]["coords"])
            else:
                got = t.read_frames([5, 2, 9], include_velocities=True)
                assert not set(decoders()) & set(killed), (decoders(), killed)
                np.testing.assert_array_equal(got["velocities"], whole[0]["velocities"][[5, 2, 9]])
    """, files=2)


def test_a_stopped_decoder_is_the_environment_s_fault_and_the_wait_lets_python_run(tmp_path):
    # A child stopped (SIGSTOP) is found not running at its limit: an io
    # error naming it and what to do, never "corrupt"; it is replaced and the
    # next read reads. While the read waits, other threads run (one counting,
    # one reading the same trajectory, which waits its turn), and Ctrl-C
    # ends the wait with KeyboardInterrupt.
    tng_or_skip()
    out = run_pool_script(tmp_path, """
        import re, threading
        t = s.PyTrajectory.open_tng(paths[0], system)
        assert t.read_frames([0])["frames"] == 1
        stopped = set(decoders())
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        ticks, done, other = [0], threading.Event(), []
        def count():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0.01)
        def same_trajectory():
            time.sleep(0.5)
            other.append(t.read_frames([1])["coords"])
        threads = [threading.Thread(target=count), threading.Thread(target=same_trajectory)]
        for th in threads:
            th.start()
        limit = time.monotonic()
        try:
            t.read_frames([3])
            raise AssertionError("a stopped decoder read")
        except RuntimeError as e:
            text = str(e)
        limit = time.monotonic() - limit
        done.set()
        for th in threads:
            th.join()
        found = re.search(r"^io error: .*frame 3: TNG-compressed data was not decoded: its decoder, a child process "
                          r"\\(pid (\\d+)\\), stopped answering because it was not running \\(stopped, "
                          r"state T; .* s waited\\): .*let the decoder run", text)
        assert found and int(found[1]) in stopped, text
        # Named about a second after it stopped, not at the decode's limit.
        assert "corrupt" not in text and ticks[0] > 50 and limit < 3.0, (text, ticks, limit)
        assert until(lambda: int(found[1]) not in decoders()), decoders()
        np.testing.assert_array_equal(other[0], whole[0]["coords"][[1]])
        np.testing.assert_array_equal(t.read_frames([3, 5])["coords"], whole[0]["coords"][[3, 5]])

        # The other thread's child ended with its thread.
        live = lambda: [pid for pid, state in decoders().items() if state != "Z"]
        assert until(lambda: len(live()) == 1), decoders()
        (stopped,) = live()
        os.kill(stopped, signal.SIGSTOP)
        # A background job starts with SIGINT ignored, and a child inherits
        # that: set the handler the interrupt needs rather than rely on it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            t.read_frames([7])
            raise AssertionError("a stopped decoder read")
        except KeyboardInterrupt:
            took = time.monotonic() - began
        # The interrupt itself shows the wait let Python run; it came before
        # the stopped child would have been named (a second of state T).
        assert took < 0.9, (took, limit)
        assert until(lambda: stopped not in decoders()), decoders()
        np.testing.assert_array_equal(t.read_frames([7])["coords"], whole[0]["coords"][[7]])
    """, files=1)


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's shadow memory needs an unbounded address space")
def test_a_decoder_runs_within_its_stated_address_space(tmp_path, fixtures):
    # After decoding the largest test file (the argon run's) a child's
    # address-space limit is in force, above what it used and within twice
    # that; one whose memory runs out under the limit it inherited ends with
    # the status the reader tells apart from a crash on the data.
    tng_or_skip()
    argon = fixtures / "peer" / "argon_npt_compressed.tng"
    out = run_pool_script(tmp_path, f"""
        t = s.PyTrajectory.open_tng({str(argon)!r}, s.PySystem.from_arrays({{"name": ["A"] * 1000}}))
        t.read_chunk(include_velocities=True, include_forces=True)
        (pid,) = decoders()
        status = dict(line.split(":", 1) for line in open(f"/proc/{{pid}}/status"))
        peak = int(status["VmPeak"].split()[0]) * 1024
        limit = resource.prlimit(pid, resource.RLIMIT_AS)[0]
        print(peak, limit)
    """, files=0)
    peak, limit = (int(v) for v in out.split())
    assert peak < limit <= 2 * peak, (peak, limit)

    program = Path(s.__file__).parent / "sylo_py_data" / "tng_decode"
    env = {**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}
    child = subprocess.Popen([str(program)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, -1)))
    assert child.stdout.read(16)[:4] == b"TNGR"
    child.stdin.write(struct.pack("<IIQQ", 0x51474E54, 1, 1 << 30, 0))  # 4 GiB of floats asked for
    child.stdin.flush()
    assert child.stdout.read(16) == b"" and child.wait(30) == 5, child.stderr.read()


# ---------------------------------------------------------------- reads in any order, files peers read

def written_at(path, steps, n=20, extras=False, seed=0):
    """Frames at `steps`, each its own coordinates, box and time; returns what was written."""
    rng = np.random.default_rng(seed)
    coords = (rng.random((len(steps), n, 3)) * 30).astype(np.float32)
    more = {}
    if extras:
        more = {"velocities": ((rng.random((len(steps), n, 3)) - 0.5) * 10).astype(np.float32),
                "forces": ((rng.random((len(steps), n, 3)) - 0.5) * 1000).astype(np.float32)}
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for k, step in enumerate(steps):
        w.write_frame(coords[k], box_lengths=np.full(3, 30 + k, np.float32), step=step, time_ps=0.25 * k + 0.5,
                      **{key: v[k] for key, v in more.items()})
    w.flush()
    return coords, more


def trjconv_of(folder, steps, n=20):
    """`gmx trjconv`'s TNG of an XTC written at `steps`."""
    coords = (np.random.default_rng(1).random((len(steps), n, 3)) * 30).astype(np.float32)
    w = s.PyTrajectoryWriter.open(str(folder / "t.xtc"), "xtc", n)
    for k, step in enumerate(steps):
        w.write_frame(coords[k], box_lengths=np.full(3, 30, np.float32), step=step, time_ps=2.0 * k)
    w.flush()
    del w
    (folder / "s.gro").write_text(f"atoms\n{n:5d}\n" + "".join(
        f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n" for i in range(n)) + "   3.0 3.0 3.0\n")
    gmx("trjconv", "-f", "t.xtc", "-s", "s.gro", "-o", "trjconv.tng", cwd=folder, stdin="0\n")
    return folder / "trjconv.tng"


def test_single_frame_reads_in_any_order_give_what_a_fresh_object_gives(tmp_path):
    # The library's own frame search, going back, answered from the frame
    # set it held: frame 2 after frame 11 was another frame or an error.
    tng_or_skip()
    files = {"even": [100 * k for k in range(12)], "uneven": [0, 100, 500, 600, 1000, 1010, 1400, 1410, 2000,
                                                                2100, 2101, 2102]}
    paths = {}
    for name, steps in files.items():
        paths[name] = tmp_path / f"{name}.tng"
        written_at(paths[name], steps, extras=True)
    if shutil.which("gmx"):
        paths["trjconv"] = trjconv_of(tmp_path, [1000 * k for k in range(12)])
    keys = ("coords", "box", "time_ps", "velocities", "forces")
    for name, path in paths.items():
        def fresh():
            return s.PyTrajectory.open_tng(str(path), system_of(20))
        alone = [fresh().read_frames([k], include_time=True, include_velocities=True, include_forces=True)
                 for k in range(12)]
        whole = fresh().read_chunk(include_time=True, include_velocities=True, include_forces=True)
        # Every pair; every triple in the release run, every seventh (all
        # kinds of step back and forth still among them) under the sanitizers.
        triples = [(a, b, c) for a in range(12) for b in range(12) for c in range(12)]
        for run in [(a, b) for a in range(12) for b in range(12)] + triples[::7 if SANITIZED else 1]:
            t = fresh()
            for k in run:
                got = t.read_frames([k], include_time=True, include_velocities=True, include_forces=True)
                for key in keys:
                    if alone[k][key] is None:
                        assert got[key] is None, (name, run, key)
                    else:
                        np.testing.assert_array_equal(got[key], alone[k][key], err_msg=f"{name} {run} {key}")
        # After reads in any order, a full stream is the file.
        t = fresh()
        t.read_frames([11])
        t.read_frames([2])
        t.reset()
        again = t.read_chunk(include_time=True, include_velocities=True, include_forces=True)
        for key in keys:
            if whole[key] is not None:
                np.testing.assert_array_equal(again[key], whole[key], err_msg=f"{name} {key}")
        t = fresh()
        t.read_frames([11])
        t.read_frames([5])
        assert t.read_chunk(max_frames=3)["frames"] == 3


@needs_gmx
@pytest.mark.parametrize("steps", [[0, 100, 500], [0, 100, 1000], [0, 100, 250, 260, 1000, 1001], [0, 50, 1000],
                                   [1000, 1100, 1200], [0, 100, 100, 50]])
def test_gromacs_reads_every_frame_and_time_at_any_steps(tmp_path, steps):
    tng_or_skip()
    path = tmp_path / "s.tng"
    coords, _ = written_at(path, steps, n=5)
    stored = []
    for step in steps:  # kept as given; one that does not increase is the last + 1
        stored.append(step if not stored or step > stored[-1] else stored[-1] + 1)
    items = gmx_check(path)
    assert (items["Coords"], items["Box"], items["Step"]) == (len(steps),) * 3, items
    text = gmx("dump", "-f", path, cwd=tmp_path)
    got = re.findall(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)\s+time=(\S+)", text, re.M)
    assert [int(step) for step, _ in got] == stored
    np.testing.assert_allclose([float(t) * 1e12 for _, t in got], 0.25 * np.arange(len(steps)) + 0.5, rtol=1e-6)
    np.testing.assert_allclose(gmx_positions(path), coords / 10, rtol=0, atol=1e-5)
    ours = s.PyTrajectory.open_tng(str(path), system_of(5)).read_chunk(include_time=True)
    np.testing.assert_array_equal(ours["time_ps"], (0.25 * np.arange(len(steps)) + 0.5).astype(np.float32))


@pytest.mark.parametrize("n", [12, 500])
def test_chemfiles_and_mdanalysis_read_our_files_frame_for_frame(tmp_path, n):
    tng_or_skip()
    chemfiles = pytest.importorskip("chemfiles")
    tng_reader = pytest.importorskip("MDAnalysis.coordinates.TNG")
    path = tmp_path / "t.tng"
    steps = [10 * k for k in range(6)]
    coords, more = written_at(path, steps, n=n, extras=True)
    times = 0.25 * np.arange(6) + 0.5
    tol = 1e-5 if n < COMPRESSED_ATOMS else 0.0051  # gzip floats, or compressed to 0.001 nm
    trajectory = chemfiles.Trajectory(str(path))
    assert trajectory.nsteps == 6
    for k in range(6):
        frame = trajectory.read_step(k)
        assert frame.step == steps[k]
        np.testing.assert_allclose(np.asarray(frame.positions), coords[k], rtol=0, atol=tol)
        np.testing.assert_allclose(frame.cell.lengths, [30 + k] * 3, rtol=1e-6)
    reader = tng_reader.TNGReader(str(path))
    assert reader.n_frames == 6
    for k, ts in enumerate(reader):
        assert ts.data["step"] == steps[k]
        assert ts.time == pytest.approx(times[k], rel=1e-6)
        np.testing.assert_allclose(ts.positions, coords[k], rtol=0, atol=tol)
        np.testing.assert_allclose(ts.velocities, more["velocities"][k], rtol=0, atol=tol)
        np.testing.assert_allclose(ts.forces, more["forces"][k] / 10, rtol=1e-5, atol=1e-4)  # per Å
        np.testing.assert_allclose(ts.dimensions[:3], [30 + k] * 3, rtol=1e-6)
    reader.close()


# pytng 0.3.4 (MDAnalysis's TNG reader) reads frames at multiples of one
# stride from step 0, and counts one more frame than a file's first blocks
# name: files of two frames or more at steps 0, s, 2s ... read, in frame sets
# of many frames or one; (atoms, steps, velocities and forces).
PYTNG_READS = [
    (12, list(range(0, 60, 10)), False),
    (5, list(range(0, 2500, 10)), True),  # frame sets of 100 frames, and the last ones alone
    (120, list(range(0, 1200, 5)), True),  # TNG-compressed, many frames to a block
    (7, list(range(0, 150)), False),  # one step apart
    (3, [0, 1], True),
]
# and what it cannot read: single-frame files (GROMACS's own too), a first
# step other than 0, uneven steps.
PYTNG_CANNOT = [[0], [70], [20, 40, 60], [0, 100, 250, 260], [0, 10, 20, 25, 30]]


def pytng_frames(path):
    """(step, positions, velocities) per frame as MDAnalysis's TNG reader
    gives them; None where it raises."""
    import warnings
    tng_reader = pytest.importorskip("MDAnalysis.coordinates.TNG")
    pytest.importorskip("pytng")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reader = tng_reader.TNGReader(str(path))
            frames = [(ts.data["step"], ts.positions.copy(), ts.velocities.copy() if ts.has_velocities else None)
                      for ts in reader]
            reader.close()
        return frames
    except Exception:  # noqa: BLE001 - any failure of the peer is "cannot read"
        return None


@pytest.mark.parametrize("n,steps,extras", PYTNG_READS, ids=[f"{c[0]}x{len(c[1])}" for c in PYTNG_READS])
def test_pytng_reads_evenly_spaced_files_from_step_0(tmp_path, n, steps, extras):
    tng_or_skip()
    path = tmp_path / "t.tng"
    coords, more = written_at(path, steps, n=n, extras=extras)
    got = pytng_frames(path)
    assert got is not None and [g[0] for g in got] == steps
    tol = 1e-5 if n < COMPRESSED_ATOMS else 0.0051  # gzip floats, or compressed to 0.001 nm
    for k, (_, x, v) in enumerate(got):
        np.testing.assert_allclose(x, coords[k], rtol=0, atol=tol)
        if extras:
            np.testing.assert_allclose(v, more["velocities"][k], rtol=0, atol=tol)
        else:
            assert v is None
    if steps[1] == 1:  # laid out as GROMACS's own such file: chemfiles raises on both
        from conftest import fixtures_dir
        chemfiles = pytest.importorskip("chemfiles")
        theirs = fixtures_dir() and fixtures_dir() / "peer" / "coordinates" / "test.tng"
        for f in [path] + [theirs] * bool(theirs):
            with pytest.raises(BaseException, match="tng_util_pos_read_range"), warnings.catch_warnings():
                # chemfiles warns of the library's error before it raises it
                warnings.filterwarnings("ignore", "error while calling tng_util_pos_read_range",
                                        chemfiles.misc.ChemfilesWarning)
                t = chemfiles.Trajectory(str(f))
                [t.read_step(k) for k in range(t.nsteps)]


def test_pytng_cannot_read_what_the_readme_says_it_cannot(tmp_path):
    tng_or_skip()
    for steps in PYTNG_CANNOT:
        path = tmp_path / "t.tng"
        written_at(path, steps, n=5)
        got = pytng_frames(path)
        assert got is None or [g[0] for g in got] != steps, steps
        assert s.PyTrajectory.open_tng(str(path), system_of(5)).read_chunk()["step"].tolist() == steps
    readme = " ".join((Path(__file__).resolve().parents[2] / "sylo-py/docs/conventions/tng.md").read_text().split())
    assert ("(pytng 0.3.4) reads files of two frames or more whose steps are 0, s, 2s … (s ≥ 1), and cannot read "
            "single-frame files, files whose first step is not 0, nor files of uneven steps") in readme


def late_positions_file(path):
    """Our file at steps 0, 10 ... 500 with its last frame set as GROMACS
    2020's TNG library leaves it after a checkpoint: a frame longer, its
    positions starting at its last frame, one past the frame where its box,
    velocities and forces lie. Returns what was written."""
    written = written_at(path, [10 * k for k in range(51)], n=120, extras=True)
    data = bytearray(path.read_bytes())
    blocks = tng_blocks(data)
    last = [b for b in blocks if b[3] == "TRAJECTORY FRAME SET"][-1]
    struct.pack_into("<q", data, last[0] + last[1] + 8, 2)  # frames 500 and 501
    set_digest(data, last[0])
    at, head, _, _ = [b for b in blocks if b[3] == "POSITIONS"][-1]
    # type, dependency, sparseness, values, codec, multiplier: then the first frame
    assert struct.unpack_from("<q", data, at + head + 27)[0] == 500
    struct.pack_into("<q", data, at + head + 27, 501)
    set_digest(data, at)
    path.write_bytes(bytes(data))
    return written


def test_the_last_frame_set_of_a_gromacs_2020_run_reads_whole(tmp_path):
    # The layout of an argon run's file written by GROMACS 2020 after a
    # checkpoint (the last frame set a frame longer, its positions at 501),
    # made here: frame 50 reads whole, with its box, velocities and forces.
    tng_or_skip()
    path = tmp_path / "late.tng"
    coords, more = late_positions_file(path)
    n = 120
    keys = dict(include_time=True, include_velocities=True, include_forces=True)
    whole = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(max_frames=51, **keys)
    assert whole["frames"] == 51 and whole["box"] is not None
    assert not np.isnan(whole["velocities"]).any() and not np.isnan(whole["forces"]).any()
    assert whole["step"].tolist() == [10 * k for k in range(51)]
    by_index = s.PyTrajectory.open_tng(str(path), system_of(n)).read_frames(range(51), **keys)
    t = s.PyTrajectory.open_tng(str(path), system_of(n))
    chunks = [t.read_chunk(max_frames=16, **keys) for _ in range(4)]
    for key in ("coords", "box", "time_ps", "velocities", "forces"):
        np.testing.assert_array_equal(by_index[key], whole[key], err_msg=key)
        np.testing.assert_array_equal(np.concatenate([c[key] for c in chunks]), whole[key], err_msg=key)
    np.testing.assert_allclose(whole["time_ps"], 0.25 * np.arange(51) + 0.5, rtol=1e-6)
    np.testing.assert_allclose(whole["coords"], coords, rtol=0, atol=0.0051)
    np.testing.assert_allclose(whole["velocities"], more["velocities"], rtol=0, atol=0.0051)
    if shutil.which("gmx"):
        # gmx dump pairs the last positions with step 500, as we do.
        text = gmx("dump", "-f", path, cwd=tmp_path)
        last = text[text.index(" frame 50:\n"):]
        assert re.search(r"step=\s+500\s", last.splitlines()[1])
        rows = re.findall(r"^\s+POSITIONS\[\s*\d+\]=\{(.*)\}$", last, re.M)[:n]
        np.testing.assert_allclose(np.array([[float(v) for v in r.split(",")] for r in rows]) * 10,
                                   whole["coords"][50], rtol=1e-5, atol=1e-3)


def argon_mdp(nsteps=500, nstxout=0, nstvout=50, nstfout=0, nstxout_compressed=10, at_rest=False, frozen=False,
              tinit=0):
    """With `at_rest`, the run starts from the lattice at rest (gen-vel =
    no); `frozen`, every atom is frozen (a pair list of fixed reach: a run
    at 0 K has no buffer to size); `tinit`, the time of its step 0 (ps)."""
    return (f"integrator = md\ndt = 0.002\ntinit = {tinit}\nnsteps = {nsteps}\nnstxout = {nstxout}\nnstvout = {nstvout}\n"
            f"nstfout = {nstfout}\nnstxout-compressed = {nstxout_compressed}\n"
            "nstcalcenergy = 10\nnstenergy = 0\nnstlog = 0\n"
            "cutoff-scheme = Verlet\ncoulombtype = cut-off\nrvdw = 0.5\nrcoulomb = 0.5\n" +
            ("gen-vel = no\n" if at_rest or frozen else "gen-vel = yes\ngen-temp = 100\ngen-seed = 3\n") +
            ("freezegrps = System\nfreezedim = Y Y Y\nverlet-buffer-tolerance = -1\nrlist = 0.5\n" if frozen else ""))


def argon_run(folder, *outputs, check=True, epsilon=0.996, **mdp):
    """100 argon atoms run by mdrun (argon_mdp's settings: positions
    compressed every `nstxout_compressed` steps, velocities every
    `nstvout`...) into the files `outputs` name; `epsilon` 0: atoms that
    do not interact. With check=False, whether mdrun finished within its
    time (mdrun 2022 crashes or hangs writing some layouts' TNG files; what
    it wrote stays)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "ar.gro").write_text("Ar\n1\n    1AR      AR    1   0.100   0.100   0.100\n 0.5 0.5 0.5\n")
    gmx("genconf", "-f", "ar.gro", "-nbox", 5, 5, 4, "-o", "box.gro", cwd=folder)
    (folder / "topol.top").write_text("[ defaults ]\n1 2 no 1.0 1.0\n[ atomtypes ]\n"
                                      f"AR 39.948 0.0 A 0.3405 {epsilon}\n"
                                      "[ moleculetype ]\nAR 1\n[ atoms ]\n1 AR 1 AR AR 1 0.0 39.948\n"
                                      "[ system ]\nargon\n[ molecules ]\nAR 100\n")
    (folder / "md.mdp").write_text(argon_mdp(**mdp))
    gmx("grompp", "-f", "md.mdp", "-c", "box.gro", "-p", "topol.top", "-o", "run.tpr", cwd=folder)
    if check:
        gmx("mdrun", "-nt", "1", "-s", "run.tpr", *outputs, cwd=folder)
        return True
    try:
        done = subprocess.run(["gmx", "-quiet", "mdrun", "-nt", "1", "-s", "run.tpr", *outputs], cwd=folder,
                              capture_output=True, timeout=60, env=gmx_env())
    except subprocess.TimeoutExpired:
        return False
    return done.returncode == 0


def argon_truth(folder, nsteps=1000, **mdp):
    """The argon run's every step (positions in Å, velocities in Å/ps,
    forces in kJ/mol/nm): its TRR of every step, read by ours. Runs of the
    same system and seed (and `mdp`: at rest, frozen) in one thread follow
    it step for step whatever they write."""
    argon_run(folder, "-o", "all.trr", nsteps=nsteps, nstxout=1, nstvout=1, nstfout=1, nstxout_compressed=0, **mdp)
    got = s.PyTrajectory.open_trr(str(folder / "all.trr"), system_of(100)).read_chunk(
        max_frames=nsteps + 1, include_velocities=True, include_forces=True)
    assert got["step"].tolist() == list(range(nsteps + 1))
    return {key: got[key] for key in ("coords", "velocities", "forces")}


@pytest.fixture(scope="module")
def truth(tmp_path_factory):
    if shutil.which("gmx") is None:
        pytest.skip("gmx is installed by make test")
    return argon_truth(tmp_path_factory.mktemp("truth"))


@needs_gmx
def test_a_run_s_last_positions_stored_past_its_last_step_read_at_it(tmp_path, truth):
    # With velocities in the same file, mdrun's last frame set runs from
    # step 491 to 501: velocities and box at 500, the step's positions at
    # 501. They are step 500's (the run's every-step TRR says so) and read
    # there, though GROMACS reads no positions at either frame (50 Coords);
    # with velocities in another file the positions lie at 500.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng")
    (tmp_path / "alone").mkdir()
    argon_run(tmp_path / "alone", "-x", "x.tng", "-o", "v.tng")
    path, alone = tmp_path / "x.tng", tmp_path / "alone" / "x.tng"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        x = s.PyTrajectory.open_tng(str(path), system_of(100))
        assert x.count_frames() == 51 == gmx_check(path)["Coords"] + 1
        got = x.read_chunk(include_velocities=True, include_time=True)
    assert got["step"].tolist() == list(range(0, 510, 10))
    np.testing.assert_allclose(got["coords"], truth["coords"][got["step"]], rtol=0, atol=0.006)
    np.testing.assert_allclose(got["time_ps"], 0.02 * np.arange(51), rtol=1e-6, atol=1e-9)
    assert (~np.isnan(got["velocities"][:, 0, 0])).nonzero()[0].tolist() == list(range(0, 51, 5))
    text = gmx("dump", "-f", path, cwd=tmp_path)
    assert "VELOCITIES" in text[text.index("step=       500"):] and \
        "POSITIONS" not in text[text.index("step=       500"):]
    t = s.PyTrajectory.open_tng(str(alone), system_of(100))
    assert t.count_frames() == 51 == gmx_check(alone)["Coords"]
    whole = t.read_chunk()
    assert whole["step"].tolist() == list(range(0, 510, 10))
    np.testing.assert_array_equal(whole["coords"], got["coords"])  # the same run
    np.testing.assert_array_equal(x.read_frames([50, 0])["coords"], got["coords"][[50, 0]])


@needs_gmx
def test_a_last_frame_set_of_one_frame_reads_at_its_step(tmp_path):
    # Outputs with no common stride, forces apart: mdrun writes the box at
    # every step and the last step's positions in a frame set of their own.
    # They are the last step's (confout.gro's) and read at that step;
    # gmx dump counts them too but prints them at the step after the
    # positions before (186), with that step's time.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", "-o", "f.tng", nstxout_compressed=5, nstvout=0, nstfout=13, nsteps=190)
    t = s.PyTrajectory.open_tng(str(tmp_path / "x.tng"), system_of(100))
    assert t.count_frames() == gmx_check(tmp_path / "x.tng")["Coords"] == 39
    got = t.read_chunk(include_time=True)
    assert got["step"].tolist() == list(range(0, 190, 5)) + [190]
    np.testing.assert_allclose(got["time_ps"][-1], 0.38, rtol=1e-6)
    final = [[float(line[k:k + 8]) * 10 for k in (20, 28, 36)]
             for line in (tmp_path / "confout.gro").read_text().splitlines()[2:102]]
    np.testing.assert_allclose(got["coords"][-1], final, rtol=0, atol=0.0051)
    dumped = [r for r in gmx_blocks(tmp_path / "x.tng") if r[1] is not None]
    assert [r[0] for r in dumped[-2:]] == [185, 186] and dumped[-1][1] == round(final[0][0] / 10, 3)


def mdrun_layouts(seed, count):
    """`count` random output layouts for `argon_run`: compressed positions,
    velocities and forces (0: none) every few steps, half of them strides
    that share no factor (a box at every frame), a third with full-precision
    positions too (nstxout), over runs of one to eight frame sets that end
    off their strides."""
    rng = np.random.default_rng(seed)
    layouts = []
    while len(layouts) < count:
        x, v, f = int(rng.integers(2, 14)), int(rng.choice([0, int(rng.integers(2, 45))])), \
            int(rng.choice([0, int(rng.integers(2, 45))]))
        coprime = np.gcd.reduce([k for k in (x, v, f) if k]) == 1
        if not (v or f) or coprime != (len(layouts) % 2 == 0):
            continue
        layouts.append(dict(nstxout_compressed=x, nstvout=v, nstfout=f, nsteps=int(rng.integers(40, 900)),
                            nstxout=int(rng.choice([0, 0, int(rng.integers(2, 40))]))))
    return layouts


def held_to_the_run(path, layout, truth, label, frames_only=False, first=0):
    """Every frame of an mdrun file read at its step: positions (and boxes,
    times, and velocities and forces where read) equal the run's every-step
    TRR there; no frame of zeros, none past the run's last step, and every
    stride step of the file's positions from 0 to nsteps read or named in a
    warning. No value from a slot mdrun never wrote (its memory's garbage,
    gmx_env): a frame without a box is named in a warning, and an -x file
    has velocities (forces) where mdrun writes them into it and none where
    it writes them elsewhere. `first`: a continuation part's first step,
    no frame before it. Returns the steps read."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = s.PyTrajectory.open_tng(str(path), system_of(100))
        n = t.count_frames()
        got = t.read_chunk(max_frames=n + 1, include_time=True, include_velocities=True, include_forces=True)
    told = " ".join(str(w.message) for w in caught)
    if n == 0:
        return []
    steps = got["step"]
    assert got["frames"] == n and (np.diff(steps) > 0).all() and first <= steps[0] and steps[-1] <= layout["nsteps"], \
        label
    # (a continued run puts atoms back in the box where the run before did not)
    apart = got["coords"] - truth["coords"][steps]
    np.testing.assert_allclose(apart - np.round(apart / [25.0, 25.0, 20.0]) * [25.0, 25.0, 20.0], 0, rtol=0,
                               atol=0.006, err_msg=label)
    assert not (got["coords"] == 0).all(axis=(1, 2)).any(), label
    np.testing.assert_allclose(got["time_ps"], 0.002 * steps, rtol=1e-5, atol=1e-9, err_msg=label)
    # (a part's box block may hold fewer frames than it declares: told, no box)
    boxless = np.ones(n, bool) if got["box"] is None else np.isnan(got["box"]).any(axis=1)
    named = " ".join(re.findall(r"stored no box for steps? (.*?) of this run", told))
    assert set(steps[boxless].tolist()) <= {int(v) for v in re.findall(r"\d+", named)} or \
        "holds a damaged box block" in told, (label, told)
    if got["box"] is not None:
        np.testing.assert_allclose(got["box"][~boxless], np.tile([25.0, 25.0, 20.0], ((~boxless).sum(), 1)),
                                   rtol=1e-6, err_msg=label)
    for key, tol, every in (("velocities", 0.06, "nstvout"), ("forces", 0.01, "nstfout")):
        if frames_only:
            continue
        held = np.zeros(n, bool) if got[key] is None else ~np.isnan(got[key][:, 0, 0])
        if path.name.startswith("x"):
            # mdrun writes them into -x's file when it writes no other (-o, or nstxout's TRR).
            into = layout[every] > 0 and path.parent.name == "alone" and not layout.get("nstxout")
            # (a part's writes may all fall where no positions are)
            assert held.any() == into or (into and first > 0), (label, key, told)
        if not held.any():
            continue
        want = truth[key][steps[held]]
        np.testing.assert_allclose(got[key][held], want, rtol=0, atol=tol * (1 + np.abs(want).max()),
                                   err_msg=f"{label} {key}")
        # A step of their stride whose positions are read has them, or is named.
        missing = [int(k) for k, h in zip(steps, held) if not h and layout[every] and k % layout[every] == 0]
        listed = " ".join(re.findall(rf"stored no {key} for steps? (.*?) of this run", told))
        more = sum(int(v) for v in re.findall(r"and (\d+) more", listed))
        named = {int(v) for v in re.findall(r"\d+", re.sub(r"and \d+ more", "", listed))}
        assert set(missing[:10]) <= named and len(missing) <= len(named) + more, (label, key, missing, told)
    stride = layout["nstxout_compressed"] if path.name.startswith("x") else layout["nstxout"]
    unread = [k for k in range(-(-first // stride) * stride, layout["nsteps"] + 1, stride) if k not in set(steps.tolist())]
    listed = " ".join(re.findall(r"stored no positions for steps? (.*?) of this run", told) +
                      re.findall(r"\(step ([^)]*)\)", told))
    assert "more" not in listed, told
    named = [k for k in unread if k in {int(v) for v in re.findall(r"\d+", listed)}]
    # Steps past the file's last frame set: a run mdrun ended early.
    assert named == unread[:len(named)] and all(k > steps[-1] for k in unread[len(named):]), (label, unread, told)
    picked = [n - 1, 0, n // 2]
    with warnings.catch_warnings(record=True) as again:  # read by index, the file tells nothing new
        warnings.simplefilter("always")
        by_index = s.PyTrajectory.open_tng(str(path), system_of(100)).read_frames(picked)
    assert {str(w.message) for w in again} <= {str(w.message) for w in caught}, (label, told)
    np.testing.assert_array_equal(by_index["coords"], got["coords"][picked], err_msg=label)
    return steps.tolist()


# Layouts the issue's runs read wrong, each as -x alone and -x/-o apart
# (strides of the compressed positions, velocities and forces; steps):
# positions stored a stride late and zeros where strides share no factor,
# and the last stride step in a layout whose strides share 3.
MISREAD = [dict(nstxout_compressed=4, nstvout=7, nstfout=20, nsteps=640),
           dict(nstxout_compressed=7, nstvout=33, nstfout=6, nsteps=640),
           dict(nstxout_compressed=2, nstvout=9, nstfout=12, nsteps=399),
           dict(nstxout_compressed=3, nstvout=0, nstfout=15, nsteps=640),
           dict(nstxout_compressed=3, nstvout=0, nstfout=10, nsteps=614),
           dict(nstxout_compressed=10, nstvout=50, nstfout=0, nsteps=500),
           dict(nstxout_compressed=2, nstvout=50, nstfout=12, nsteps=211)]


@needs_gmx
def test_mdrun_s_layouts_read_every_frame_at_its_step(tmp_path, truth):
    # mdrun's TNG library stores what it writes at frame numbers that are
    # not always the steps (tng_layout.hpp): every file of these layouts,
    # positions with velocities and forces in one file (-x alone) and apart
    # (-x and -o), with and without full-precision positions, reads every
    # frame at its step, held to the run's every-step TRR. mdrun crashes or
    # hangs on some layouts; what it finished is enough.
    tng_or_skip()
    layouts = MISREAD + mdrun_layouts(seed=154, count=24)

    def run(k):
        layout, folder = layouts[k], tmp_path / str(k)
        done = [argon_run(folder / "alone", "-x", "x.tng", check=False, **layout),
                argon_run(folder / "apart", "-x", "x.tng", "-o", "v.tng", check=False, **layout)]
        return [p for ok, p in zip(done, (folder / "alone" / "x.tng", folder / "apart")) if ok]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        made = list(pool.map(run, range(len(layouts))))
    usable = 0
    for k, (layout, places) in enumerate(zip(layouts, made)):
        files = []
        for place in places:
            files += [place] if place.is_file() else sorted(place.glob("*.tng"))
        for path in files:
            held_to_the_run(path, layout, truth, f"{layout} {path.parent.name}/{path.name}")
        usable += bool(places)
    # mdrun finishes most layouts: fewer is a test that no longer tests.
    assert usable >= 0.8 * len(layouts), (usable, len(layouts))


def shared_factor_layouts(seed, count):
    """`count` random layouts whose strides share a factor g, so that a
    frame set (100 g frames) is no multiple of the positions' stride: -o
    alone ("o"), -x beside -o ("xo") and -x alone ("x"), moving, at rest
    and frozen in turn."""
    rng = np.random.default_rng(seed)
    layouts = []
    while len(layouts) < count:
        g = int(rng.integers(2, 7))
        a, b, c = (int(rng.integers(2, 13)) for _ in range(3))
        if 100 % a == 0:
            continue
        kind = ("o", "xo", "x")[len(layouts) % 3]
        motion = ({}, dict(at_rest=True), dict(frozen=True))[(len(layouts) // 3) % 3]
        v, f = g * b * int(rng.random() < 0.8), g * c * int(rng.random() < 0.8)
        if not (v or f):
            continue
        nsteps = int(rng.integers(100 * g + 20, min(1000, 260 * g)))
        if kind == "o":
            layout = dict(nstxout=g * a, nstvout=v, nstfout=f, nstxout_compressed=0, nsteps=nsteps)
        else:
            full = g * int(rng.integers(2, 13)) if kind == "xo" else 0
            layout = dict(nstxout_compressed=g * a, nstvout=v, nstfout=f, nstxout=full, nsteps=nsteps)
        layouts.append((kind, motion, layout))
    return layouts


@pytest.fixture(scope="module")
def static_truths(tmp_path_factory):
    """The every-step runs at rest and frozen (argon_truth), by AT_REST's names."""
    if shutil.which("gmx") is None:
        pytest.skip("gmx is installed by make test")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        made = pool.map(lambda m: argon_truth(tmp_path_factory.mktemp("still"), **m),
                        (dict(at_rest=True), dict(frozen=True)))
        return dict(zip(("at rest", "frozen"), made))


@needs_gmx
def test_o_and_x_files_whose_strides_share_a_factor_read_every_frame_at_its_step(tmp_path, truth, static_truths):
    # A frame set of 100 g frames is no multiple of the positions' stride
    # 9 or 6 g: each later frame set's blocks start past its first frame,
    # the box's at it. Every file reads every stride step from 0 to the
    # last the run wrote, held to its every-step TRR, as many as gmx check
    # counts, and warns of nothing but what a static -x file cannot tell.
    tng_or_skip()
    layouts = [("o", motion, dict(nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=453))
               for motion in ({}, dict(at_rest=True), dict(frozen=True))] + shared_factor_layouts(172, 42)

    def run(k):
        kind, motion, layout = layouts[k]
        folder = tmp_path / str(k) / ("alone" if kind == "x" else "apart")
        outputs = {"o": ("-o", "o.tng"), "xo": ("-x", "x.tng", "-o", "o.tng"), "x": ("-x", "x.tng")}[kind]
        done = argon_run(folder, *outputs, check=False, **motion, **layout)
        return [folder / name for name in ("x.tng", "o.tng") if done and (folder / name).is_file()]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        made = list(pool.map(run, range(len(layouts))))
    usable = 0
    for (kind, motion, layout), paths in zip(layouts, made):
        every = static_truths["frozen" if motion.get("frozen") else "at rest"] if motion else truth
        for path in paths:
            label = f"{kind} {motion} {layout} {path.name}"
            # (a static -x file's velocities and forces may be left out, told)
            steps = held_to_the_run(path, layout, every, label, frames_only=bool(motion) and kind == "x")
            with warnings.catch_warnings(record=True) as caught:  # (held_to_the_run keeps its own)
                warnings.simplefilter("always")
                t = s.PyTrajectory.open_tng(str(path), system_of(100))
                t.read_chunk(max_frames=t.count_frames() + 1, include_velocities=True, include_forces=True)
            told = [str(w.message) for w in caught]
            stride = layout["nstxout"] if path.name == "o.tng" else layout["nstxout_compressed"]
            assert steps == [k for k in range(0, layout["nsteps"] + 1, stride)] + \
                ([layout["nsteps"]] if layout["nsteps"] % stride and steps and steps[-1] == layout["nsteps"] else []), \
                (label, steps)
            if kind != "x":
                assert len(steps) == gmx_check(path)["Coords"], label
            # (a static -x file whose velocities or forces its values cannot tell)
            assert all("its frames have no" in w and "never writes" in w for w in told) and \
                (not told or (motion and kind == "x")), (label, told)
        usable += bool(paths)
    assert usable >= 0.8 * len(layouts), (usable, len(layouts))


def x_layouts_with_velocities_or_forces(seed, count):
    """`count` random layouts whose velocities or forces mdrun writes into
    the -x file (nstxout = 0; -x alone, "x", or beside an -o TRR, "xtrr"),
    so that its frame numbers run ahead of its steps: strides sharing a
    factor g most of the time (frame sets of 100 g frames, no multiple of
    the positions' stride), moving, at rest and frozen in turn."""
    rng = np.random.default_rng(seed)
    layouts = []
    while len(layouts) < count:
        g = int(rng.integers(2, 7)) if rng.random() < 0.7 else 1
        v, f = (g * int(rng.integers(2, 14)) * int(rng.random() < 0.75) for _ in range(2))
        if not (v or f):
            continue
        motion = ({}, dict(at_rest=True), dict(frozen=True))[len(layouts) % 3]
        layout = dict(nstxout_compressed=g * int(rng.integers(2, 14)), nstvout=v, nstfout=f, nstxout=0,
                      nsteps=int(rng.integers(60, 1000)))
        layouts.append((("x", "xtrr")[(len(layouts) // 3) % 2], motion, layout))
    return layouts


# Layouts of the test below: a few in every run, hundreds with
# SYLO_TNG_SWEEP or SYLO_TNG_FULL_SWEEP set.
X_LAYOUTS = 240 if os.environ.get("SYLO_TNG_SWEEP") or os.environ.get("SYLO_TNG_FULL_SWEEP") else 12


@needs_gmx
def test_x_files_mdrun_writes_velocities_or_forces_into_read_every_frame_at_its_step(tmp_path, truth, static_truths):
    # Where mdrun writes velocities or forces into the -x file, its frame
    # numbers run ahead of its steps and its layout model gives the steps.
    # Every stride step from 0 to the run's last reads at its step, held to
    # the every-step TRR (velocities and forces too where the file holds
    # them), or is named as one mdrun's TNG library never stored; nothing
    # else is told but what a static -x file's values cannot tell.
    tng_or_skip()
    # (the run's last step off the positions' stride: a last frame set of its
    # box alone, whose frame number the positions' stride falls on)
    last_box = dict(nstxout_compressed=7, nstvout=0, nstfout=5, nstxout=0, nsteps=367)
    layouts = [("x", {}, last_box), ("xtrr", {}, last_box)] + x_layouts_with_velocities_or_forces(1172, X_LAYOUTS)

    def run(k):
        kind, motion, layout = layouts[k]
        folder = tmp_path / str(k) / "alone"  # (held_to_the_run: velocities and forces written into -x)
        outputs = ("-x", "x.tng") + (("-o", "o.trr") if kind == "xtrr" else ())
        return argon_run(folder, *outputs, check=False, **motion, **layout) and (folder / "x.tng").is_file()

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        made = list(pool.map(run, range(len(layouts))))
    wrong = []
    for k, ((kind, motion, layout), done) in enumerate(zip(layouts, made)):
        if not done:
            continue
        path, label = tmp_path / str(k) / "alone" / "x.tng", f"{kind} {motion} {layout}"
        every = static_truths["frozen" if motion.get("frozen") else "at rest"] if motion else truth
        steps = held_to_the_run(path, layout, every, label, frames_only=bool(motion))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = s.PyTrajectory.open_tng(str(path), system_of(100))
            t.read_chunk(max_frames=t.count_frames() + 1, include_velocities=True, include_forces=True)
        told = [str(w.message) for w in caught]
        lost = {int(v) for w in told for m in re.findall(r"stored no positions for steps? (.*?) of this run", w)
                for v in re.findall(r"\d+", m)}
        stride = layout["nstxout_compressed"]
        want = [k for k in range(0, layout["nsteps"] + 1, stride) if k not in lost]
        other = [w for w in told if "mdrun's TNG library stored no" not in w and
                 not (motion and "never writes" in w and "its frames have no" in w)]
        if steps[:len(want)] != want or steps[len(want):] not in ([], [layout["nsteps"]]) or other:
            wrong.append((label, steps[:3], len(steps), len(want), other))
    assert not wrong, wrong
    assert sum(made) >= 0.8 * len(layouts), (sum(made), len(layouts))


@needs_gmx
def test_velocities_mdrun_writes_into_an_x_file_are_read_and_its_phantoms_are_not(tmp_path, truth):
    # With nstxout = 0 and no -o TNG, mdrun writes velocities into the -x
    # file; beside -o it declares a velocity block there and never writes
    # it. One frame set fits both layouts: its values tell them apart, and
    # neither file warns.
    tng_or_skip()
    layout = dict(nstxout_compressed=20, nstvout=40, nsteps=500)
    argon_run(tmp_path / "alone", "-x", "x.tng", **layout)
    argon_run(tmp_path / "apart", "-x", "x.tng", "-o", "v.tng", **layout)
    for name in ("alone", "apart"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = s.PyTrajectory.open_tng(str(tmp_path / name / "x.tng"), system_of(100)).read_chunk(
                include_velocities=True)
        assert got["step"].tolist() == list(range(0, 501, 20)), name
        if name == "apart":
            assert got["velocities"] is None
            continue
        held = ~np.isnan(got["velocities"][:, 0, 0])
        assert got["step"][held].tolist() == list(range(0, 481, 40))
        np.testing.assert_allclose(got["velocities"][held], truth["velocities"][got["step"][held]], rtol=0,
                                   atol=0.005)


# Runs of the argon lattice that start at rest, whose atoms do not
# interact, and whose atoms are all frozen: positions every 20 steps,
# velocities and forces (in -x alone) every 40 and 30 (frozen: 40).
AT_REST = {"at rest": dict(at_rest=True), "no interactions": dict(at_rest=True, epsilon=0),
           "frozen": dict(frozen=True)}


@pytest.fixture(scope="module")
def runs_at_rest(tmp_path_factory):
    """Per kind of AT_REST: (folder, every step of the run): an -x file
    beside the run's every-step TRR (apart/), one alone (alone/), and one
    beside an -o TNG of positions, velocities and forces every 40 steps
    (tngs/)."""
    if shutil.which("gmx") is None:
        pytest.skip("gmx is installed by make test")
    made = {}
    for name, kind in AT_REST.items():
        folder = tmp_path_factory.mktemp(name.replace(" ", "_"))
        argon_run(folder / "apart", "-x", "x.tng", "-o", "all.trr", nstxout=1, nstvout=1, nstfout=1,
                  nstxout_compressed=20, **kind)
        argon_run(folder / "alone", "-x", "x.tng", nstvout=40, nstfout=40 if "frozen" in kind else 30,
                  nstxout_compressed=20, **kind)
        argon_run(folder / "tngs", "-x", "x.tng", "-o", "o.tng", nstxout=40, nstvout=40, nstfout=40,
                  nstxout_compressed=20, **kind)
        every = s.PyTrajectory.open_trr(str(folder / "apart" / "all.trr"), system_of(100)).read_chunk(
            max_frames=501, include_velocities=True, include_forces=True)
        assert every["step"].tolist() == list(range(501))
        made[name] = folder, every
    return made


@needs_gmx
@pytest.mark.parametrize("name", list(AT_REST))
def test_runs_at_rest_read_every_frame_at_its_step(runs_at_rest, name):
    # Frames that repeat one another (a lattice at rest: its first ones
    # alike at the compressor's 0.001 nm) and zero velocities or forces are
    # what a run writes: every frame reads at its step, as gmx check counts
    # them, and where the values cannot tell written velocities or forces
    # from blocks mdrun declares and never writes, the warning names them.
    tng_or_skip()
    folder, every = runs_at_rest[name]
    for where, strides in (("apart", {}), ("alone", {"velocities": 40, "forces": 40 if name == "frozen" else 30}),
                           ("tngs", {})):
        path = folder / where / "x.tng"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = s.PyTrajectory.open_tng(str(path), system_of(100))
            n = t.count_frames()
            got = t.read_chunk(max_frames=n + 1, include_velocities=True, include_forces=True)
        told = " ".join(str(w.message) for w in caught)
        label = (name, where, told)
        assert n == got["frames"] == 26 == gmx_check(path)["Coords"], label
        assert got["step"].tolist() == list(range(0, 501, 20)), label
        np.testing.assert_allclose(got["coords"], every["coords"][got["step"]], rtol=0, atol=0.006, err_msg=str(label))
        for key in ("velocities", "forces"):
            held = np.zeros(n, bool) if got[key] is None else ~np.isnan(got[key][:, 0, 0])
            if held.any():
                np.testing.assert_allclose(got[key][held], every[key][got["step"][held]], rtol=0, atol=0.01,
                                           err_msg=str(label))
            if where != "alone":  # mdrun writes them into the -o file
                assert not held.any(), (label, key)
            elif not held.any():
                assert f"its frames have no {key}" in told or "have no velocities or forces" in told, (label, key)
            else:
                # (only at steps that hold positions)
                assert got["step"][held].tolist() == [k for k in range(0, 501, 20) if k % strides[key] == 0], \
                    (label, key)
        if where != "alone" or name == "at rest":
            assert not told, label
    # The -o TNG: positions, velocities and forces at every 40th step.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = s.PyTrajectory.open_tng(str(folder / "tngs" / "o.tng"), system_of(100)).read_chunk(
            max_frames=20, include_velocities=True, include_forces=True)
    assert got["step"].tolist() == list(range(0, 501, 40)), name
    for key in ("coords", "velocities", "forces"):
        np.testing.assert_allclose(got[key], every[key][got["step"]], rtol=1e-5, atol=1e-4, err_msg=f"{name} {key}")


# -noappend parts of -x files with nstxout = 0, continued at a step off
# every stride (strides, the checkpoint's step, the last step): frame
# numbers ahead of the steps from frame 0, a velocity block and a box block
# that start at the part's first write (the box's at the part's first
# step, off the strides), writes past a block's last slot lost, a box the
# library stored in no slot.
PARTS = [dict(nstxout_compressed=11, nstvout=0, nstfout=4, at=190, nsteps=400),
         dict(nstxout_compressed=7, nstvout=4, nstfout=20, at=190, nsteps=400),
         dict(nstxout_compressed=4, nstvout=0, nstfout=2, at=130, nsteps=300),
         dict(nstxout_compressed=13, nstvout=17, nstfout=4, at=130, nsteps=300),
         dict(nstxout_compressed=20, nstvout=3, nstfout=17, at=210, nsteps=400),
         dict(nstxout_compressed=10, nstvout=16, nstfout=0, at=94, nsteps=349)]


@needs_gmx
def test_the_parts_of_a_continued_run_read_what_mdrun_wrote_at_its_steps(tmp_path, truth):
    # A -noappend part is laid out as mdrun lays out a run that starts at
    # the part's first step, which no header names: its first frame set's
    # values show where writes begin. Each part (-x alone, with velocities
    # and forces in it, and -x beside -o) and the run before it read every
    # frame mdrun wrote at its step, none before the part's first step or
    # from a slot it left unwritten, held to the run's every-step TRR.
    tng_or_skip()

    def run(k):
        layout = dict(PARTS[k])
        at = layout.pop("at")
        made = []
        for name, apart in (("alone", ()), ("apart", ("-o", "o.tng"))):
            folder = tmp_path / str(k) / name
            argon_run(folder, "-x", "x.tng", *apart, "-cpo", "state.cpt", **{**layout, "nsteps": at})
            gmx("convert-tpr", "-s", "run.tpr", "-nsteps", layout["nsteps"], "-o", "more.tpr", cwd=folder)
            gmx("mdrun", "-nt", "1", "-s", "more.tpr", "-cpi", "state.cpt", "-x", "x.tng", *apart, "-noappend",
                cwd=folder)
            made.append((folder / "x.tng", {**layout, "nsteps": at}, 0))
            made.append((folder / "x.part0002.tng", layout, at))
        return made

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        made = [m for ms in pool.map(run, range(len(PARTS))) for m in ms]
    for path, layout, first in made:
        steps = held_to_the_run(path, layout, truth, f"{layout} from {first} {path.parent.name}/{path.name}",
                                first=first)
        assert steps, path


@needs_gmx
@pytest.mark.parametrize("layout", [dict(nstxout=40, nstxout_compressed=39, nstfout=23, nstvout=0, at=105),
                                    dict(nstxout=30, nstxout_compressed=31, nstfout=11, nstvout=0, at=95)],
                         ids=["x40-f23-from-105", "x30-f11-from-95"])
def test_a_part_of_an_o_file_reads_no_slot_mdrun_never_wrote(tmp_path, truth, layout):
    # A -noappend part of an -o TNG beside -x: its first frame set, before
    # the part's first step, holds slots mdrun never wrote (garbage: values
    # not finite, denormals). Every frame it wrote reads at its step, none
    # before the part's first step, and no read fails on those slots.
    # (mdrun 2022 may end such a continuation with SIGSEGV: what it wrote
    # stays, and the frames past it are the run's lost ones.)
    tng_or_skip()
    layout = dict(layout)
    at = layout.pop("at")
    argon_run(tmp_path, "-x", "x.tng", "-o", "o.tng", "-cpo", "state.cpt", nsteps=at, **layout)
    gmx("convert-tpr", "-s", "run.tpr", "-nsteps", 320, "-o", "more.tpr", cwd=tmp_path)
    try:
        subprocess.run(["gmx", "-quiet", "mdrun", "-nt", "1", "-s", "more.tpr", "-cpi", "state.cpt", "-x", "x.tng",
                        "-o", "o.tng", "-noappend"], cwd=tmp_path, capture_output=True, timeout=60, env=gmx_env())
    except subprocess.TimeoutExpired:
        pass
    path = tmp_path / "o.part0002.tng"
    steps = held_to_the_run(path, {**layout, "nsteps": 320}, truth, f"{layout} from {at}", first=at)
    assert steps and steps[0] == -(-at // layout["nstxout"]) * layout["nstxout"], steps


@needs_gmx
def test_a_water_box_part_reads_what_mdrun_wrote_at_its_steps(tmp_path):
    # A -noappend part of a water box's -x file (positions every 7 steps,
    # velocities every 4 and forces every 10 in it), continued at step 45:
    # every frame at its step from 49 on, held to the same run's every-step
    # TRR (-reprod), velocities and forces with the frames of their steps.
    tng_or_skip()
    n = tng_mutations.water_box(lambda *args: gmx(*args, cwd=tmp_path), tmp_path)

    def grompp(name, nsteps, every):
        (tmp_path / f"{name}.mdp").write_text(
            f"integrator = md\ndt = 0.002\nnsteps = {nsteps}\nnstxout = {int(every)}\nnstvout = {every or 4}\n"
            f"nstfout = {every or 10}\nnstxout-compressed = {0 if every else 7}\nnstcalcenergy = 10\n"
            "nstenergy = 0\nnstlog = 0\ncutoff-scheme = Verlet\ncoulombtype = PME\nrcoulomb = 0.7\nrvdw = 0.7\n"
            "gen-vel = yes\ngen-temp = 300\ngen-seed = 7\n")
        gmx("grompp", "-f", f"{name}.mdp", "-c", "box.gro", "-p", "topol.top", "-o", f"{name}.tpr", cwd=tmp_path)

    grompp("all", 100, 1)
    gmx("mdrun", "-nt", "1", "-reprod", "-s", "all.tpr", "-o", "all.trr", "-deffnm", "all", cwd=tmp_path)
    truth = s.PyTrajectory.open_trr(str(tmp_path / "all.trr"), system_of(n)).read_chunk(
        max_frames=101, include_velocities=True, include_forces=True)
    assert truth["step"].tolist() == list(range(101))
    grompp("run", 45, 0)
    gmx("mdrun", "-nt", "1", "-reprod", "-s", "run.tpr", "-x", "x.tng", "-cpo", "state.cpt", cwd=tmp_path)
    gmx("convert-tpr", "-s", "run.tpr", "-nsteps", 100, "-o", "more.tpr", cwd=tmp_path)
    gmx("mdrun", "-nt", "1", "-reprod", "-s", "more.tpr", "-cpi", "state.cpt", "-x", "x.tng", "-noappend",
        cwd=tmp_path)
    # (the part's box block holds fewer frames than it declares)
    with pytest.warns(UserWarning, match=r"x\.part0002\.tng: frame set 0 holds a damaged box block \(.*\): its "
                                         r"frames have no box$"):
        got = s.PyTrajectory.open_tng(str(tmp_path / "x.part0002.tng"), system_of(n)).read_chunk(
            include_velocities=True, include_forces=True)
    steps = got["step"]
    assert steps[0] == 49 and (np.diff(steps) == 7).all() and steps[-1] <= 100, steps
    # (the continued run puts atoms back in the box where the first did
    # not, and follows it to 0.03 Å)
    box = truth["box"][steps][:, None, :3]
    apart = got["coords"] - truth["coords"][steps]
    np.testing.assert_allclose(apart - box * np.round(apart / box), 0, rtol=0, atol=0.03)
    for key, every, tol in (("velocities", 4, 0.06), ("forces", 10, 0.01)):
        held = ~np.isnan(got[key][:, 0, 0])
        assert set(steps[held].tolist()) <= {k for k in steps.tolist() if k % every == 0}, key
        want = truth[key][steps[held]]
        np.testing.assert_allclose(got[key][held], want, rtol=0, atol=tol * (1 + np.abs(want).max()), err_msg=key)
    assert (~np.isnan(got["velocities"][:, 0, 0])).any()


@needs_gmx
def test_a_chunk_of_an_mdrun_file_writes_back_with_velocities_where_it_had_them(tmp_path):
    # read_chunk gives a frame without velocities a row of NaN; handed back,
    # the row is that frame's want of velocities: the file written so is the
    # one written with none there, and reads back, in ours and in GROMACS,
    # with every frame and velocities on the frames that had them (a row
    # with some values NaN stays refused).
    tng_or_skip()
    argon_run(tmp_path / "md", "-x", "x.tng", nstxout_compressed=2, nstvout=20, nsteps=300)
    with pytest.warns(UserWarning, match="stored no positions for step 298 of this run"):
        t = s.PyTrajectory.open_tng(str(tmp_path / "md" / "x.tng"), system_of(100))
    # The frames to step 296: mdrun's library lost step 298's positions, and
    # our writer lays out no step after that gap holding velocities.
    n = t.count_frames() - 1
    chunk = t.read_chunk(max_frames=n, include_time=True, include_velocities=True)
    had = ~np.isnan(chunk["velocities"][:, 0, 0])
    assert n > 100 and had.tolist() == [step % 20 == 0 for step in chunk["step"]]
    for name, rows in (("nan", chunk["velocities"]), ("none", [v if h else None for v, h in zip(chunk["velocities"], had)])):
        with s.PyTrajectoryWriter.open(str(tmp_path / f"{name}.tng"), "tng", 100) as w:
            for k in range(n):
                w.write_frame(chunk["coords"][k], box_matrix=chunk["box_matrix"][k], step=int(chunk["step"][k]),
                              time_ps=float(chunk["time_ps"][k]), velocities=rows[k])
    # The same frames and blocks (the headers' creation times may differ by a second).
    got = {name: s.PyTrajectory.open_tng(str(tmp_path / f"{name}.tng"), system_of(100)).read_chunk(
        max_frames=n + 1, include_time=True, include_velocities=True) for name in ("nan", "none")}
    for key in ("coords", "velocities", "step", "time_ps", "box_matrix"):
        np.testing.assert_array_equal(got["nan"][key], got["none"][key], err_msg=key)
    assert gmx_blocks(tmp_path / "nan.tng") == gmx_blocks(tmp_path / "none.tng")
    back = got["nan"]
    assert back["frames"] == n and back["step"].tolist() == chunk["step"].tolist()
    np.testing.assert_array_equal(np.isnan(back["velocities"]), np.isnan(chunk["velocities"]))
    np.testing.assert_allclose(back["velocities"][had], chunk["velocities"][had], rtol=0, atol=0.0051)
    np.testing.assert_allclose(back["coords"], chunk["coords"], rtol=0, atol=0.0051)
    check = gmx_check(tmp_path / "nan.tng")
    assert (check["Coords"], check["Velocities"]) == (n, had.sum())
    dumped = gmx_blocks(tmp_path / "nan.tng")
    assert [r[0] for r in dumped if r[1] is not None] == chunk["step"].tolist()
    assert [r[0] for r in dumped if r[2] is not None] == chunk["step"][had].tolist()


def big_endian(data):
    """The file with every number in big-endian byte order, as a big-endian
    machine writes it: block headers, the file header, molecules, frame
    sets and data (gzip streams inflated, swapped and deflated again, and
    the links following the blocks they moved), digests recomputed."""
    blocks, at = [], 0
    while at < len(data):
        head, size, bid = struct.unpack_from("<qqq", data, at)
        end = data.index(b"\0", at + 40) + 1
        c, be = data[at + head:at + head + size], bytearray()
        if bid == 0:
            o = 0
            for _ in range(9):
                o = c.index(b"\0", o) + 1
            be = c[:o] + struct.pack(">q", *struct.unpack_from("<q", c, o)) + c[o + 8:o + 9] + \
                struct.pack(">6q", *struct.unpack_from("<6q", c, o + 9))
        elif bid == 1:  # the implicit molecule: numbers and empty names
            o = 0
            for field in [8, 8, 17, 8, 8, 8, 8, 8, 8, 1, 8, 8, 1, 8, 8, 1, 1, 8]:
                be += struct.pack(">q", *struct.unpack_from("<q", c, o)) if field == 8 else c[o:o + field]
                o += field
            assert o == len(c)
        elif bid == 2:
            be = struct.pack(">8q", *struct.unpack_from("<8q", c)) + struct.pack(">2d", *struct.unpack_from("<2d", c, 64))
        else:
            lead = 3 if c[1] & 1 else 2  # type, dependency, sparseness; then 64-bit fields
            codec = struct.unpack_from("<q", c, lead + 8)[0]
            o = lead + 16 + (8 if codec else 0) + (16 if c[1] & 1 and c[2] else 0) + (16 if c[1] & 2 else 0)
            be = c[:lead] + b"".join(struct.pack(">q", *struct.unpack_from("<q", c, i)) for i in range(lead, o, 8))
            width = 4 if c[0] == 2 else 8
            values = zlib.decompress(c[o:])
            be += zlib.compress(b"".join(values[i:i + width][::-1] for i in range(0, len(values), width)))
        blocks.append((at, head, bid, data[at + 40:end], struct.unpack_from("<q", data, end)[0], bytes(be)))
        at += head + size
    moved, new = {}, 0
    for old, head, _, _, _, c in blocks:
        moved[old], new = new, new + head + len(c)
    out = bytearray()
    for _, head, bid, name, version, c in blocks:
        if bid in (0, 2):  # the file header's first and last frame sets; the frame sets' links
            o = 0
            if bid == 0:
                for _ in range(9):
                    o = c.index(b"\0", o) + 1
                o += 9 + 8
                count = 2
            else:
                o, count = 16, 6
            links = [moved.get(v, v) for v in struct.unpack_from(f">{count}q", c, o)]
            c = c[:o] + struct.pack(f">{count}q", *links) + c[o + 8 * count:]
        out += struct.pack(">qqq", head, len(c), bid) + hashlib.md5(c).digest() + name + struct.pack(">q", version) + c
    return bytes(out)


def test_a_big_endian_file_reads_as_its_little_endian_original(tmp_path):
    # A big-endian machine's TNG file: the scan reads the byte order as the
    # library does (from the first block's header size).
    tng_or_skip()
    little = tmp_path / "little.tng"
    written_at(little, [0, 10, 20, 50, 60], n=12, extras=True)
    big = tmp_path / "big.tng"
    big.write_bytes(big_endian(little.read_bytes()))
    keys = dict(include_time=True, include_velocities=True, include_forces=True)
    want = s.PyTrajectory.open_tng(str(little), system_of(12)).read_chunk(**keys)
    t = s.PyTrajectory.open_tng(str(big), system_of(12))
    assert t.count_frames() == 5
    got = t.read_chunk(**keys)
    for key in ("coords", "box", "time_ps", "velocities", "forces", "steps"):
        if key in want:
            np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    np.testing.assert_array_equal(t.read_frames([3, 1])["coords"], want["coords"][[3, 1]])
    # A file header that does not read names the byte order.
    data = bytearray(big.read_bytes())
    del data[61 + 60:127]
    struct.pack_into(">q", data, 8, 60)
    data[24:40] = hashlib.md5(bytes(data[61:121])).digest()
    (tmp_path / "short.tng").write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"corrupt TNG file: truncated file header at byte 0 \(a big-endian "
                                           r"file\)"):
        s.PyTrajectory.open_tng(str(tmp_path / "short.tng"), system_of(12))


def gmx_dump_frames(path):
    """{step: {block name: values in nm (rows)}} as `gmx dump` prints them."""
    frames, step = {}, None
    for line in gmx("dump", "-f", path, cwd=path.parent).splitlines():
        m = re.match(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)", line)
        if m:
            step = int(m.group(1))
            frames[step] = {}
        m = re.match(r"^\s+(POSITIONS|VELOCITIES|FORCES|BOX SHAPE)\[\s*\d+\]=\{(.*)\}$", line)
        if m and step is not None:
            frames[step].setdefault(m.group(1), []).append([float(v) for v in m.group(2).split(",")])
    return {k: {name: np.array(rows) for name, rows in v.items()} for k, v in frames.items()}


def dumped_positions(path):
    """[(step, positions in Å)] of the frames with positions `gmx dump`
    prints, as far as it prints them (it fails on some of mdrun's files)."""
    done = subprocess.run(["gmx", "-quiet", "dump", "-f", str(path)], capture_output=True, text=True, timeout=120,
                          env=gmx_env())
    frames = []
    for line in done.stdout.splitlines():
        m = re.match(r"^\s+natoms=\s*\d+\s+step=\s*(\d+)", line)
        if m:
            frames.append((int(m.group(1)), []))
        m = re.match(r"^\s+POSITIONS\[\s*\d+\]=\{(.*)\}$", line)
        if m and frames:
            frames[-1][1].append([float(v) * 10 for v in m.group(1).split(",")])
    return [(step, np.array(rows)) for step, rows in frames if len(rows) == 100]


# A run continued from its checkpoint: strides of the compressed positions,
# velocities, forces and full-precision positions, the checkpoint's step,
# the last step, and the files (mdrun appends to them, or writes parts).
RESTARTS = [(10, 10, 30, 20, 120, 180, ("-o", "t.tng", "-x", "x.tng")),
            (10, 50, 0, 0, 300, 500, ("-x", "x.tng")),
            (4, 7, 20, 0, 300, 640, ("-x", "x.tng")),
            (3, 0, 10, 0, 200, 500, ("-x", "x.tng")),
            (5, 14, 0, 13, 393, 418, ("-x", "x.tng", "-o", "v.tng"))]


@needs_gmx
def test_files_mdrun_writes_after_a_checkpoint_read_at_their_steps(tmp_path, truth):
    # `mdrun -cpi` appending, and the parts of `-noappend` (mdrun 2022
    # crashes writing many of them; what it wrote stays): every frame read
    # is the run's at its step (a continued run follows it to 0.03 Å), the
    # frames gmx dump reads right before its first wrong one among them; a
    # frame set that breaks the run's layout (appending, mdrun stores
    # positions every 100 frames) ends the frames, told; an error only for
    # positions that are not finite, naming the frame.
    tng_or_skip()

    def run(case):
        x, v, f, nstxout, at, last, outputs = case
        made = []
        for append in (True, False):
            folder = tmp_path / f"{x}_{v}_{f}_{int(append)}"
            layout = dict(nstxout_compressed=x, nstvout=v, nstfout=f, nstxout=nstxout)
            argon_run(folder, *outputs, "-cpo", "state.cpt", nsteps=at, **layout)
            gmx("convert-tpr", "-s", "run.tpr", "-nsteps", last, "-o", "more.tpr", cwd=folder)
            subprocess.run(["gmx", "-quiet", "mdrun", "-nt", "1", "-s", "more.tpr", "-cpi", "state.cpt", *outputs,
                            *([] if append else ["-noappend"])], cwd=folder, capture_output=True, timeout=60,
                           env=gmx_env())
            made += sorted(folder.glob("*.tng"))
        return made

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        files = [p for made in pool.map(run, RESTARTS) for p in made]
    read = 0
    for path in files:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = s.PyTrajectory.open_tng(str(path), system_of(100))
            n = t.count_frames()
            try:
                got = t.read_chunk(max_frames=n + 1)
            except RuntimeError as e:
                m = re.search(r": frame (\d+): corrupt TNG file: frame number \d+ holds a non-finite position", str(e))
                assert m, (path, str(e))
                got = t.read_frames(range(int(m.group(1)))) if int(m.group(1)) else None
        steps = [] if got is None else got["step"].tolist()
        if steps:
            np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.03, err_msg=str(path))
        # The positions of a frame set that breaks the layout are named with
        # the steps they follow.
        for told in (str(w.message) for w in caught):
            if "of the file's numbering" in told and steps:
                assert f"of steps after step {steps[-1]})" in told, (path, told)
        read += len(steps)
        ours = dict(zip(steps, [] if got is None else got["coords"]))
        for step, rows in dumped_positions(path):
            if step >= len(truth["coords"]) or not np.abs(rows - truth["coords"][step]).max() <= 0.03:
                break  # gmx dump's first wrong frame
            assert step in ours, (path, step)
            np.testing.assert_allclose(ours[step], rows, rtol=0, atol=0.002, err_msg=f"{path} {step}")
    assert read > 500, read


def version_1_file(coords, boxes, per_set, order, double, static_box=None):
    """The TNG library's version-1 layout (its own example file's): a file
    header without the distance unit, frame sets without times, blocks not
    sparse nor compressed (positions and a box every frame), in byte order
    `order`; MD5 digests stored. With `boxes` None no frame has a box; a
    `static_box` is a frame-independent BOX SHAPE block before the first
    frame set (as in the library's tng_example.tng)."""
    frames, n = coords.shape[:2]

    def q(*v):
        return struct.pack(f"{order}{len(v)}q", *v)

    def block(bid, name, contents):
        return q(40 + len(name) + 1 + 8, len(contents), bid) + hashlib.md5(contents).digest() + name + b"\0" + \
            q(1) + contents

    def data(bid, name, dependency, values, atoms=None):
        head = bytes([3 if double else 2, dependency]) + (b"\0" if dependency & 1 else b"") + q(values.shape[-1], 0)
        head += q(0, atoms) if atoms else b""
        return block(bid, name, head + np.ascontiguousarray(values, order + ("f8" if double else "f4")).tobytes())

    def general(first, last):  # nine empty texts, creation time, fixed atom count, frames per set, strides
        return block(0, b"GENERAL INFO", b"\0" * 9 + q(0) + b"\0" + q(per_set, first, last, 100, 10000))

    # One molecule of one atom, n of them; no bonds.
    molecules = block(1, b"MOLECULES", q(1, 1) + b"W\0" + q(1, n, 1, 1, 1) + q(1) + b"A\0" + q(1) + q(1) +
                      b"R\0" + q(1) + q(1) + b"X\0X\0" + q(0))
    if static_box is not None:
        molecules += data(0x10000000, b"BOX SHAPE", 0, np.asarray(static_box, np.float64).reshape(1, 9))
    starts = list(range(0, frames, per_set))
    groups = [(b"" if boxes is None else data(0x10000000, b"BOX SHAPE", 1, boxes[f:f + per_set])) +
              data(0x10000001, b"POSITIONS", 3, coords[f:f + per_set], atoms=n) for f in starts]
    set_size = len(block(2, b"TRAJECTORY FRAME SET", q(*[0] * 8)))
    places, at = [], len(general(0, 0)) + len(molecules)
    for g in groups:
        places.append(at)
        at += set_size + len(g)
    out = general(places[0], places[-1]) + molecules
    for k, f in enumerate(starts):
        links = (places[k + 1] if k + 1 < len(places) else -1, places[k - 1] if k else -1, -1, -1, -1, -1)
        out += block(2, b"TRAJECTORY FRAME SET", q(f, min(per_set, frames - f), *links)) + groups[k]
    return out


def test_a_box_stored_once_for_the_file_is_no_frame_s_box(tmp_path):
    """A frame-independent BOX SHAPE block (the TNG library's tng_example.tng
    holds one; MDTraj writes no TNG files to make one with): `gmx check`
    counts no box and chemfiles gives none, and so do we, saying so once."""
    tng_or_skip()
    n, frames = 4, 3
    coords = np.arange(frames * n * 3, dtype=np.float32).reshape(frames, n, 3) / 10
    path = tmp_path / "static_box.tng"
    path.write_bytes(version_1_file(coords, None, frames, "<", False, static_box=np.diag([50.0] * 3)))
    with pytest.warns(UserWarning, match=re.escape(
            f"tng file '{path}': the box [[500, 0, 0], [0, 500, 0], [0, 0, 500]] Å is stored once for the "
            "whole file, not with its frames; as GROMACS reads it, the frames have no box")):
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
    got = t.read_chunk(include_box_matrix=True)
    assert got["box"] is None and got["box_matrix"] is None
    np.testing.assert_allclose(got["coords"], coords * 10, rtol=1e-6)
    if shutil.which("gmx"):
        check = subprocess.run(["gmx", "-quiet", "check", "-f", str(path)], capture_output=True, text=True,
                               timeout=120, env=gmx_env())
        counts = {m.group(1): int(m.group(2)) for m in re.finditer(r"^(Coords|Box)\s+(\d+)", check.stdout + check.stderr,
                                                                    re.M)}
        assert counts.get("Coords") == frames and counts.get("Box", 0) == 0, check.stdout + check.stderr
    code = ("import chemfiles, json, sys\n"
            "t = chemfiles.Trajectory(sys.argv[1])\n"
            "print(json.dumps([list(t.read_step(k).cell.lengths) for k in range(t.nsteps)]))\n")
    if importlib.util.find_spec("chemfiles"):
        out = subprocess.run([sys.executable, "-c", code, str(path)], env=peer_env(), capture_output=True, text=True,
                             timeout=120)
        if out.returncode == 0:
            assert json.loads(out.stdout) == [[0.0, 0.0, 0.0]] * frames


def refit(data, at, order, grow=0, version=None):
    """The block at `at` with `grow` bytes more contents (the start of what
    follows: a field cut midway) or another block version, its size and
    digest made to match."""
    head, size = struct.unpack_from(f"{order}qq", data, at)
    contents = data[at + head:at + head + size + grow]
    block = bytearray(data[at:at + head])
    struct.pack_into(f"{order}q", block, 8, len(contents))
    block[24:40] = hashlib.md5(contents).digest()
    if version is not None:
        struct.pack_into(f"{order}q", block, head - 8, version)
    return data[:at] + bytes(block) + contents + data[at + head + size:]


@pytest.mark.parametrize("order,double", [("<", False), ("<", True), (">", False), (">", True)])
def test_version_1_layouts_read_as_gromacs_reads_them(tmp_path, order, double):
    # The file header without a distance unit is in nm; frame sets without
    # times hold frames without time (gmx dump prints 0). GROMACS on this
    # machine reads a big-endian file's first frame set only (ours too, of
    # our own files), so there it checks a file of one frame set.
    tng_or_skip()
    n, frames = 15, 10
    rng = np.random.default_rng(3)
    coords = (rng.random((frames, n, 3)) * 3).astype(np.float32)
    boxes = np.zeros((frames, 9), np.float32)
    boxes[:, [0, 4, 8]] = (3 + 0.1 * np.arange(frames))[:, None]
    for per_set in (10, 4):
        path = tmp_path / f"v1_{per_set}.tng"
        path.write_bytes(version_1_file(coords, boxes, per_set, order, double))
        t = s.PyTrajectory.open_tng(str(path), system_of(n))
        assert t.count_frames() == frames
        got = t.read_chunk(include_time=True)
        assert got["step"].tolist() == list(range(frames))
        assert got["time_ps"] is None
        np.testing.assert_allclose(got["coords"], coords * 10, rtol=1e-6)
        np.testing.assert_allclose(got["box"], boxes[:, [0, 4, 8]] * 10, rtol=1e-6)
        np.testing.assert_array_equal(t.read_frames([7, 2])["coords"], got["coords"][[7, 2]])
        if shutil.which("gmx") and (order == "<" or per_set == frames):
            dump = gmx_dump_frames(path)
            assert sorted(dump) == list(range(frames))
            for k in range(frames):
                np.testing.assert_allclose(got["coords"][k], dump[k]["POSITIONS"] * 10, rtol=1e-5)
                np.testing.assert_allclose(got["box_matrix"][k].ravel(), dump[k]["BOX SHAPE"][0] * 10, rtol=1e-5)
    # A field cut midway is refused; so is a missing one in a later version
    # (the TNG library refuses both of those too).
    data = path.read_bytes()
    first_set = sum(struct.unpack_from(f"{order}qq", data, 0))
    first_set += sum(struct.unpack_from(f"{order}qq", data, first_set))  # after the molecules
    big = " \\(a big-endian file\\)" if order == ">" else ""
    for damaged, why in [(refit(data, 0, order, grow=2), "truncated file header at byte 0"),
                         (refit(data, 0, order, version=8), "truncated file header at byte 0"),
                         (refit(data, first_set, order, grow=8), f"truncated frame set at byte {first_set}"),
                         (refit(data, first_set, order, version=8), f"truncated frame set at byte {first_set}")]:
        (tmp_path / "bad.tng").write_bytes(damaged)
        with pytest.raises(RuntimeError, match=f"corrupt TNG file: {why}{big}"):
            s.PyTrajectory.open_tng(str(tmp_path / "bad.tng"), system_of(n))


def test_velocities_the_compressor_cannot_hold_are_stored_whole_or_refused(tmp_path):
    # The velocity compressor, keeping the coding it chose for small first
    # velocities, wrote past its buffer on large later ones below 20 atoms.
    tng_or_skip()
    rng = np.random.default_rng(6)
    for n in list(range(1, 21)) + [120]:
        path = tmp_path / f"v{n}.tng"
        x = (rng.random((4, n, 3)) * 20).astype(np.float32)
        v = ((rng.random((4, n, 3)) - 0.5) * 2).astype(np.float32)
        v[1:] *= np.float32(5e6 if n < COMPRESSED_ATOMS else 1e6)
        v[2, 0] = (5e6, -5e6, 5e6) if n < COMPRESSED_ATOMS else (1.2e6, -1.2e6, 1.2e6)
        w = s.PyTrajectoryWriter.open(str(path), "tng", n)
        for k in range(4):
            w.write_frame(x[k], velocities=v[k], forces=v[k] * 100, step=k, time_ps=float(k))
        w.flush()
        got = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True,
                                                                          include_forces=True)
        tol = np.abs(v).max() * 2e-7 + (0 if n < COMPRESSED_ATOMS else 0.0051)
        np.testing.assert_allclose(got["velocities"], v, rtol=0, atol=tol, err_msg=str(n))
        np.testing.assert_allclose(got["forces"], v * 100, rtol=1e-6, err_msg=str(n))
        if shutil.which("gmx"):
            items = gmx_check(path)
            assert (items["Coords"], items["Velocities"], items["Forces"]) == (4, 4, 4), (n, items)
    # In a file whose velocities are compressed, a later frame spreading
    # further than the compressor holds is refused, naming the frame.
    n = 120
    w = s.PyTrajectoryWriter.open(str(tmp_path / "wide.tng"), "tng", n)
    w.write_frame(np.ones((n, 3), np.float32), velocities=np.ones((n, 3), np.float32), time_ps=0.0)
    wide = np.ones((n, 3), np.float32)
    wide[5] = (3e6, -3e6, 0)
    with pytest.raises(RuntimeError, match=r"^invalid: TNG velocities of this frame spread over 3000001 Å/ps along y, "
                                           r"more than the 2.5e6 Å/ps the file's compressed velocities hold \(frame 1; "):
        w.write_frame(np.ones((n, 3), np.float32), velocities=wide, time_ps=1.0)
    w.write_frame(np.ones((n, 3), np.float32), velocities=np.ones((n, 3), np.float32), time_ps=1.0)
    w.flush()
    assert s.PyTrajectory.open_tng(str(tmp_path / "wide.tng"), system_of(n)).count_frames() == 2


@needs_gmx
def test_a_trjconv_file_cut_at_any_frame_set_boundary_reads_its_whole_frame_sets(tmp_path):
    # Cut where a frame set starts, right after its header, or inside its
    # blocks: the frame sets before read, told once (gmx check refuses
    # every such file).
    tng_or_skip()
    path = trjconv_of(tmp_path, [1000 * k for k in range(12)])
    data = path.read_bytes()
    whole = s.PyTrajectory.open_tng(str(path), system_of(20)).read_chunk()["coords"]
    sets = frame_sets(data)
    blocks = [b[0] for b in tng_blocks(data)]
    cut_path = tmp_path / "cut.tng"
    for k, cut in enumerate(sets[1:-1], start=1):
        last = k == len(sets) - 2
        for at in (cut, *(b for b in blocks if cut < b < sets[k + 1]), sets[k + 1] - 1):
            cut_path.write_bytes(data[:at])
            if last and at in blocks and at > min(b for b in blocks if b > cut):
                # Cut where a block of the last frame set ends, before its
                # positions: the frame sets before read (gmx check reads
                # none), the frame left out named.
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    assert s.PyTrajectory.open_tng(str(cut_path), system_of(20)).count_frames() == k
                assert [str(w.message) for w in caught] == [
                    f"{cut_path}: frame set at byte {cut} holds no positions where the file's other frame sets hold "
                    "them (the file ends where one of its blocks ends: a file cut short?): its 1 frame (frame 11000 "
                    "of the file's numbering) left out"], (at, [str(w.message) for w in caught])
                continue
            text = cut_reads(cut_path, 20, k)
            assert re.search(r"the file ends (at byte \d+, before the last frame set its header names|in its last "
                             r"frame set)", text), text
            np.testing.assert_array_equal(
                s.PyTrajectory.open_tng(str(cut_path), system_of(20)).read_chunk(max_frames=k)["coords"], whole[:k])


def test_a_tng_writer_whose_folder_became_read_only_names_the_temporary_it_leaves(tmp_path):
    # A TNG file is finished at close() and only then takes the path's
    # place. Its folder made read-only meanwhile (by a user other than
    # root, whom no mode stops: run as nobody when the suite runs as root),
    # close() raises, the path left as it was, and the temporary, which no
    # process of that user may remove, is named and left empty.
    tng_or_skip()
    import tempfile
    folder = Path(tempfile.mkdtemp(prefix="tng-ro-"))
    try:
        folder.chmod(0o755)
        code = textwrap.dedent("""
            import pathlib, sys
            import numpy as np
            import sylo_py as s
            d = pathlib.Path(sys.argv[1])
            w = s.PyTrajectoryWriter.open(str(d / "out.tng"), "tng", 4)
            w.write_frame(np.zeros((4, 3), np.float32), time_ps=0.0)
            d.chmod(0o500)
            try:
                w.close()
                print("closed")
            except RuntimeError as e:
                print(type(e).__name__, e)
            d.chmod(0o700)
            print(sorted((p.name, p.stat().st_size) for p in d.iterdir()))
        """)
        command = [sys.executable, "-c", code, str(folder)]
        if os.geteuid() == 0:
            os.chown(folder, 65534, 65534)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        told, left = done.stdout.splitlines()[-2:]
        names = eval(left)
        assert len(names) == 1 and names[0][0].startswith(".out.tng.tmp") and names[0][1] == 0, left
        assert told.startswith(f"RuntimeError io error: {folder}/out.tng: Permission denied: no frame reached "
                               f"{folder}/out.tng, which is left as it was; its temporary file "
                               f"{folder}/{names[0][0]} cannot be removed (Permission denied), and is left empty: "
                               "remove it"), told
    finally:
        shutil.rmtree(folder)


def read_told(path, n=100):
    """(steps read, [warnings]) of a TNG file, or (None, [the error])."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            t = s.PyTrajectory.open_tng(str(path), system_of(n))
            k = t.count_frames()
            got = t.read_chunk(max_frames=k + 1) if k else None
        except RuntimeError as e:
            return None, [str(e)]
    return ([] if got is None else got["step"].tolist()), [str(w.message) for w in caught]


@needs_gmx
def test_frame_set_headers_that_disagree_name_the_frames_left_out(tmp_path, truth):
    # An mdrun file of frames at steps 0, 20, 40 and 60 in two frame sets,
    # one field of a frame-set header changed and its digest made again:
    # each frame read is at its step (the run's positions there), and one
    # warning names every frame left out. A first frame set whose frame
    # count its blocks contradict is read as they and the next frame set
    # place it; where they do not fit it either, the file is refused.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=20, nstvout=20, nsteps=60)
    path = tmp_path / "x.tng"
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    (_, n0), (first1, _) = set_layout(path)
    assert read_told(path) == ([0, 20, 40, 60], [])
    first_frame, n_frames, first_time = 0, 8, 64  # offsets in a frame set's contents
    cases = [(0, n_frames, n0 - 1), (0, n_frames, n0 + 1), (0, n_frames, n0 + 7), (0, n_frames, 1), (0, n_frames, 2),
             (0, first_time, 1 << 62),
             (1, first_frame, first1 + 1)] + \
        [(1, first_time, bits) for bits in (0, 1, 2, 1 << 40, 1 << 62, -(1 << 63))]
    for k, offset, value in cases:
        edited = bytearray(data)
        struct.pack_into("<q", edited, sets[k][0] + sets[k][1] + offset, value)
        set_digest(edited, sets[k][0])
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng")
        label = (k, offset, value, steps, told)
        assert steps and set(steps) <= {0, 20, 40, 60} and len(told) == 1, label
        with warnings.catch_warnings(record=True) as again:
            warnings.simplefilter("always")
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk()
        assert [str(w.message) for w in again] == told, label
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006)
        left = [k for k in range(4) if [0, 20, 40, 60][k] not in steps]
        if not left and (k == 1 or offset == first_time):  # (its time told from the steps, the frame set named)
            assert f"frame set {k} (at byte {sets[k][0]}) is damaged: its first frame's time" in told[0], label
        elif not left:
            assert f"read as its blocks and the next frame set's first frame place it, {n0} frames" in told[0], label
        elif left == list(range(len(steps), 4)):
            # (how many the blocks hold past the frames read, as the edited header counts them)
            assert re.search(rf"read as its {len(steps)} whole frames?, (frame {len(steps)}|frames {len(steps)} to \d+) "
                             rf"dropped \(\d+ frames?, at frames? \d+( to \d+)? of the file's numbering\)$", told[0]), \
                label
        else:
            named = {int(v) for v in re.findall(r"\d+", told[0].split("positions at frame")[1])}
            assert {[0, 20, 40, 60][k] for k in left} <= named, label
    edited = bytearray(data)
    struct.pack_into("<q", edited, sets[0][0] + sets[0][1] + first_frame, 1)
    set_digest(edited, sets[0][0])
    (tmp_path / "e.tng").write_bytes(bytes(edited))
    steps, told = read_told(tmp_path / "e.tng")
    assert steps is None and "block LAMBDAS at byte" in told[0] and "outside frames 1 to" in told[0], told
    # Cut right after its last frame set's header: the frames before it.
    (tmp_path / "cut.tng").write_bytes(data[:sum(sets[-1][:3])])
    steps, told = read_told(tmp_path / "cut.tng")
    assert steps == [0, 20, 40] and len(told) == 1 and "frame 3 is cut" in told[0], told


@needs_gmx
def test_a_first_frame_set_count_only_its_deflated_blocks_contradict_reads_as_they_place_it(tmp_path):
    # The water box's -o file (frame sets of 51 and 10 frames, blocks
    # deflated: their data tell their frame count only once inflated), its
    # first frame set's count edited, digest made again: read as its blocks
    # and the next frame set's first frame place it, told; where no block
    # contradicts the count, the frames left out are named, how many and
    # which.
    tng_or_skip()
    n = water_box_run(tmp_path)
    path = tmp_path / "full.tng"
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(path) == [(0, 51), (51, 10)]
    whole = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_velocities=True)
    assert whole["step"].tolist() == [0, 20, 40, 60]
    for value in (1, 2, 3, 20, 40, 50, 52, 102):
        edited = bytearray(data)
        struct.pack_into("<q", edited, sets[0][0] + sets[0][1] + 8, value)
        set_digest(edited, sets[0][0])
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng", n)
        assert steps and len(told) == 1, (value, steps, told)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (told above)
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(n)).read_chunk(include_velocities=True)
        picked = [[0, 20, 40, 60].index(k) for k in steps]
        for key in ("coords", "velocities", "step"):
            np.testing.assert_array_equal(got[key], whole[key][picked], err_msg=f"{value} {key}")
        if len(steps) == 4:
            assert "read as its blocks and the next frame set's first frame place it, 51 frames" in told[0], told
        else:
            gone = 4 - len(steps)
            assert f"dropped ({gone} frame{'s' if gone > 1 else ''}, at frame" in told[0], (value, told)


@needs_gmx
def test_an_mdrun_file_cut_after_its_last_frame_set_header_names_every_frame_left_out(tmp_path):
    # Positions every 7 steps over 800 steps: frame sets from steps 0 and
    # 700. Cut right after the second's header, the 15 frames of steps 700
    # to 798 are left out, named with their count.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=7, nstvout=0, nsteps=800)
    data = (tmp_path / "x.tng").read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(tmp_path / "x.tng") == [(0, 700), (700, 99)]
    (tmp_path / "cut.tng").write_bytes(data[:sum(sets[-1][:3])])
    steps, told = read_told(tmp_path / "cut.tng")
    assert steps == list(range(0, 700, 7)) and len(told) == 1, told
    assert told[0].endswith("read as its 100 whole frames, frames 100 to 114 dropped (15 frames, at frames 700 to "
                            "798 of the file's numbering)"), told



@needs_gmx
def test_an_edited_frame_set_header_names_the_frames_its_blocks_hold(tmp_path, truth):
    # The same file, its second frame set's first frame or frame count
    # edited (digest made again): the frames left out are counted from what
    # its positions block holds (15, as gmx check counts them), not from the
    # edited header; every frame read is the run's at its step.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=7, nstvout=0, nsteps=800)
    path = tmp_path / "x.tng"
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(path) == [(0, 700), (700, 99)] and gmx_check(path)["Coords"] == 115
    edits = [(0, 700 + d) for d in range(-7, 8) if d] + [(8, n) for n in (1, 2, 3, 20, 40, 50, 98, 102, 200)]
    for offset, value in edits:
        edited = bytearray(data)
        struct.pack_into("<q", edited, sets[1][0] + sets[1][1] + offset, value)
        set_digest(edited, sets[1][0])
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng")
        label = (offset, value, told)
        if len(steps) == 115:
            assert steps == list(range(0, 800, 7)) and not told, label
            continue
        assert steps == list(range(0, 700, 7)) and len(told) == 1, label
        assert told[0].endswith("read as its 100 whole frames, frames 100 to 114 dropped (15 frames, at frames 700 "
                                "to 798 of the file's numbering)"), label
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (told above)
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(max_frames=200)
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))


@needs_gmx
def test_a_late_frame_set_s_edited_first_frame_names_the_frame_it_leaves_out(tmp_path, truth):
    # Positions every 22 steps with velocities every 29 in the same file:
    # each velocities step moves the later frame numbers on by one, so the
    # 18th frame (step 374) opens a frame set at frame 387. That frame
    # set's first frame edited (digest made again): the 17 frames before it
    # read at their steps, and step 374's is named, never lost in silence.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=22, nstvout=29, nsteps=374)
    path = tmp_path / "x.tng"
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(path) == [(0, 387), (387, 1)]
    assert read_told(path) == (list(range(0, 375, 22)), [])
    for value in (380, 386, 388, 389, 392, 394):
        edited = bytearray(data)
        struct.pack_into("<q", edited, sets[1][0] + sets[1][1], value)
        set_digest(edited, sets[1][0])
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng")
        assert steps == list(range(0, 353, 22)) and len(told) == 1, (value, steps, told)
        assert told[0].endswith("read as its 17 whole frames, frame 17 dropped (1 frame, at frame 387 of the file's "
                                "numbering)"), (value, told)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (told above)
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(max_frames=20)
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(value))
    # The same run as a full-precision -o file, frame sets of 100 frames:
    # the second's first frame edited, each frame is read at its step or
    # named, the warnings' counts adding up to the 18.
    argon_run(tmp_path / "o", "-o", "full.tng", nstxout=22, nstvout=29, nstxout_compressed=0, nsteps=374)
    path = tmp_path / "o" / "full.tng"
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(path) == [(0, 100), (100, 100), (200, 100), (300, 74), (374, 1)]
    assert gmx_check(path)["Coords"] == 18 and read_told(path) == (list(range(0, 375, 22)), [])
    for value in (93, 99, 101, 102, 107):
        edited = bytearray(data)
        struct.pack_into("<q", edited, sets[1][0] + sets[1][1], value)
        set_digest(edited, sets[1][0])
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng")
        named = sum(int(n) for n in re.findall(r"dropped \((\d+) frames?,", " ".join(told)))
        for listed in re.findall(r"holds positions at frames? ([\d, and]+), which no layout", " ".join(told)):
            named += len(re.findall(r"\d+", listed))
        assert steps and set(steps) <= set(range(0, 375, 22)) and len(steps) + named == 18, (value, steps, told)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (told above)
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(max_frames=20)
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=1e-3, err_msg=str(value))


def no_frames(told):
    """The steps the warnings `told` say mdrun's TNG library stored no
    positions for: no frame of the file."""
    return {int(v) for m in re.findall(r"stored no positions for steps? (.*?) of this run", " ".join(told))
            for v in re.findall(r"\d+", m)[:-1 if m.endswith(" more") else None]}


def frames_named(told, not_frames=()):
    """How many frames the warnings `told` name as left out; `not_frames`
    are steps the file holds no frame of, not counted where named."""
    text = " ".join(told)
    n = sum(int(v) for v in re.findall(r"dropped \((\d+) frames?", text))
    n += sum(int(v) for v in re.findall(r"its (\d+) frames? \(frames? [^)]*\) left out", text))
    for kind, listed, more in re.findall(r"(holds positions at frames?|stored no positions for steps?) "
                                         r"((?:\d+(?:, | and ))*\d+)( more)?", text):
        numbers = re.findall(r"\d+", listed)
        if kind.startswith("stored"):
            n -= sum(int(v) in not_frames for v in (numbers[:-1] if more else numbers))
        n += len(numbers) - 1 + int(numbers[-1]) if more else len(numbers)
    # (positions mdrun's layout places at either of two steps: no frame)
    n += sum(int(v) for v in re.findall(r"belong to one of these steps, [^(]*\((\d+) frames? of the run left out",
                                        text))
    return n


def header_edit_read(tmp_path, data, set_at, offset, kind, value, n, base):
    """The file `data` with one field of the frame-set header at `set_at`
    edited (digest made again), read: its steps are the file's (`base`)
    and the frames read and named add up to them. Returns (steps, its
    frames with their times, the label), or Nones where it is refused."""
    edited = bytearray(data)
    struct.pack_into("<" + kind, edited, set_at + struct.unpack_from("<q", data, set_at)[0] + offset, value)
    set_digest(edited, set_at)
    (tmp_path / "e.tng").write_bytes(bytes(edited))
    steps, told = read_told(tmp_path / "e.tng", n)
    label = (set_at, offset, value, told)
    # (times are told as the file holds them: no inf or nan of our own arithmetic)
    assert value != value or not re.search(r"\b(?:inf|nan)\b", " ".join(told)), label
    if not steps:
        assert steps is None or frames_named(told) == len(base), label
        if steps is None:  # (refused when opened, never by a read of frames counted)
            with warnings.catch_warnings(), pytest.raises(RuntimeError):
                warnings.simplefilter("ignore")
                s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(n))
        return None, None, label
    assert set(steps) <= set(base) and len(steps) + frames_named(told) == len(base), label
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # (told above)
        got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(n)).read_chunk(
            max_frames=len(steps), include_time=True)
    return steps, got, label


# Every header edit of the sweeps below with SYLO_TNG_FULL_SWEEP set; else a
# few of the shifts, which with the other values cover the cases seen to fail.
FULL_SWEEP = bool(os.environ.get("SYLO_TNG_FULL_SWEEP"))
SHIFTS = range(-9, 10) if FULL_SWEEP else (-9, -2, -1, 1, 2, 9)


def header_edits(data, set_at):
    """(offset, struct kind, value) of each edit of the frame-set header at
    `set_at`: its first frame and frame count moved by SHIFTS, -1, 0 and
    doubled, its first time moved by SHIFTS time steps, negative, zero,
    doubled, NaN and 1e300."""
    at = set_at + struct.unpack_from("<q", data, set_at)[0]
    first, count = struct.unpack_from("<qq", data, at)
    t0, dt = struct.unpack_from("<dd", data, at + 64)
    return [(0, "q", v) for v in sorted({first + d for d in SHIFTS if d} | {-1, 0, 2 * first})] + \
        [(8, "q", v) for v in sorted({count + d for d in SHIFTS if d} | {-1, 0, 2 * count})] + \
        [(64, "d", v) for v in [t0 + d * dt for d in SHIFTS if d] + [-1.0, 0.0, 2 * t0, float("nan"), 1e300]
         if v != t0]


def test_edited_frame_set_headers_of_an_x_file_beside_o_read_at_their_steps_or_name_their_frames(tmp_path, fixtures):
    # mdrun's -x file of a water box (positions every 22 steps, a force
    # block of stride 13 mdrun never writes into it, a last frame set of
    # its box alone): one field of a frame-set header edited (first frame,
    # frame count, first frame's time), digest made again: every frame read
    # is the file's at its step, with its step's time (an edited first
    # time is named and told from the steps), and the frames read and named
    # add up to its 18, or the file is refused.
    tng_or_skip()
    path = fixtures / "engine" / "mdrun_x_c22_f13.tng"
    n = 1398
    data = path.read_bytes()
    sets = frame_set_blocks(data)
    whole = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk(include_time=True)
    base = list(range(0, 375, 22))
    assert whole["step"].tolist() == base
    for k in range(len(sets)):
        for offset, kind, value in header_edits(data, sets[k][0]):
            steps, got, label = header_edit_read(tmp_path, data, sets[k][0], offset, kind, value, n, base)
            if steps is None:
                continue
            picked = [base.index(step) for step in steps]
            np.testing.assert_array_equal(got["coords"], whole["coords"][picked], err_msg=str(label))
            np.testing.assert_allclose(got["time_ps"], whole["time_ps"][picked], rtol=1e-6, err_msg=str(label))
            if offset == 64:  # (the frame set whose time is edited is the one named)
                assert len(label[3]) == 1 and f"frame set {k} (at byte {sets[k][0]}) is damaged: its first frame's " \
                    "time" in label[3][0], label


@needs_gmx
def test_frames_an_edited_frame_set_header_leaves_out_are_counted_with_the_frame_sets_after_it(tmp_path, truth,
                                                                                               static_truths):
    # mdrun files (-o files of frame sets that are no multiple of the
    # positions' stride, moving and at rest, their last frame set the run's
    # last box alone; an -x file beside a TRR; -x files at rest and frozen
    # with velocities and forces in them, frame numbers ahead of steps; an
    # -o file whose last frame set holds positions),
    # one field of one frame set's header edited (its first frame, frame
    # count or first time), digest made again: every frame read is the
    # run's at its step, none past the run's last, with its step's time,
    # and the frames read and those the warnings name add up to the file's
    # (the intact frame sets after the edited one counted by their blocks),
    # or the file is refused naming them all.
    tng_or_skip()
    argon_run(tmp_path / "o", "-o", "o.tng", nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=450)
    argon_run(tmp_path / "rest", "-o", "o.tng", nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=453,
              at_rest=True)
    argon_run(tmp_path / "x", "-x", "x.tng", "-o", "t.trr", nstxout_compressed=3, nstxout=50, nstvout=50, nsteps=657)
    argon_run(tmp_path / "ahead", "-x", "x.tng", nstxout_compressed=19, nstvout=22, nstfout=51, nsteps=661,
              at_rest=True)
    argon_run(tmp_path / "frozen", "-x", "x.tng", nstxout_compressed=19, nstvout=22, nstfout=51, nsteps=661,
              frozen=True)
    argon_run(tmp_path / "last", "-o", "o.tng", nstxout=10, nstvout=20, nstfout=30, nstxout_compressed=0, nsteps=650)
    files = [(tmp_path / "o" / "o.tng", 9, 450, truth), (tmp_path / "rest" / "o.tng", 9, 453, static_truths["at rest"]),
             (tmp_path / "x" / "x.tng", 3, 657, truth), (tmp_path / "ahead" / "x.tng", 19, 661, static_truths["at rest"]),
             (tmp_path / "frozen" / "x.tng", 19, 661, static_truths["frozen"]),
             (tmp_path / "last" / "o.tng", 10, 650, truth)]
    assert set_layout(files[1][0])[-1] == (451, 3)
    assert set_layout(files[3][0]) == set_layout(files[4][0]) == [(0, 704), (704, 1)]
    assert set_layout(files[5][0]) == [(0, 641), (641, 10)]  # (its last frame set holds positions)
    for path, every, last, run in files:
        data = path.read_bytes()
        sets = frame_set_blocks(data)
        base = list(range(0, last + 1, every))
        assert read_told(path) == (base, []) and len(sets) > 1, path
        ends = [b[0] for b in sets[1:]] + [len(data)]
        positioned = {k for k in range(len(sets)) if any(b[3] == "POSITIONS" and sets[k][0] < b[0] < ends[k]
                                                         for b in tng_blocks(data))}
        for k in range(len(sets)):
            for offset, kind, value in header_edits(data, sets[k][0]):
                steps, got, label = header_edit_read(tmp_path, data, sets[k][0], offset, kind, value, 100, base)
                if steps is None:
                    continue
                label = (path.parent.name, *label)
                np.testing.assert_allclose(got["coords"], run["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))
                np.testing.assert_allclose(got["time_ps"], 0.002 * np.array(steps), rtol=1e-5, atol=1e-9,
                                           err_msg=str(label))
                # (the frame set whose time is edited is named, where it holds frames)
                if offset == 64 and len(steps) == len(base) and k in positioned:
                    assert len(label[4]) == 1 and f"frame set {k} (at byte {sets[k][0]}) is damaged: its first " \
                        "frame's time" in label[4][0], label
    # A run whose step 0 is at -1 ps: its negative times are the steps'.
    argon_run(tmp_path / "before", "-x", "x.tng", nstxout_compressed=19, nstvout=22, nstfout=51, nsteps=661,
              at_rest=True, tinit=-1)
    path = tmp_path / "before" / "x.tng"
    base = list(range(0, 662, 19))
    assert read_told(path) == (base, [])
    got = s.PyTrajectory.open_tng(str(path), system_of(100)).read_chunk(include_time=True)
    np.testing.assert_allclose(got["time_ps"], -1 + 0.002 * np.array(base), rtol=0, atol=1e-5)


@needs_gmx
def test_a_single_frame_set_s_edited_count_reads_to_its_last_box_or_is_refused_when_opened(tmp_path, static_truths):
    # An -o file of one frame set (positions every 24 steps, forces every
    # 40, 763 steps, at rest), its frame count edited (digest made again):
    # its deflated blocks show it only once inflated; the file reads its
    # frames at their steps to the last box it stores, told, or is refused
    # when opened, never failing at the read of a frame it counted.
    tng_or_skip()
    argon_run(tmp_path, "-o", "o.tng", nstxout=24, nstvout=0, nstfout=40, nstxout_compressed=0, nsteps=763,
              at_rest=True)
    data = (tmp_path / "o.tng").read_bytes()
    sets = frame_set_blocks(data)
    assert set_layout(tmp_path / "o.tng") == [(0, 761)]
    base = list(range(0, 764, 24))
    assert read_told(tmp_path / "o.tng") == (base, [])
    for offset, kind, value in header_edits(data, sets[0][0]):
        if offset != 8:
            continue
        steps, got, label = header_edit_read(tmp_path, data, sets[0][0], offset, kind, value, 100, base)
        if steps is None:
            continue
        assert steps == base, label
        np.testing.assert_allclose(got["coords"], static_truths["at rest"]["coords"][steps], rtol=0, atol=1e-3,
                                   err_msg=str(label))


@needs_gmx
def test_a_positions_block_whose_id_is_damaged_names_every_frame_it_leaves_out(tmp_path):
    # Positions every 7 steps over 1500 steps: frame sets from steps 0, 700
    # and 1400. A POSITIONS block's id (which no digest covers) changed to
    # ids no kind has and to other kinds', in the middle and the last frame
    # set: every frame read is at its step, and the warnings name how many
    # are left out: the frame set's own, the frame sets after it read
    # (positions' compressed data under another kind's id is a block of an
    # id no kind has, as an unknown id is).
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=7, nstvout=0, nsteps=1500)
    data = (tmp_path / "x.tng").read_bytes()
    assert [k for k, _ in set_layout(tmp_path / "x.tng")] == [0, 700, 1400]
    whole = s.PyTrajectory.open_tng(str(tmp_path / "x.tng"), system_of(100)).read_chunk(max_frames=300)
    assert whole["frames"] == 215
    blocks = [b for b in tng_blocks(data) if b[3] == "POSITIONS"]
    for which in (1, 2):
        for new in (0x1234, 0x7F3, 0x10000002, 0x10000003):
            edited = bytearray(data)
            struct.pack_into("<q", edited, blocks[which][0] + 16, new)
            (tmp_path / "e.tng").write_bytes(bytes(edited))
            label = (which, hex(new))
            steps, told = read_told(tmp_path / "e.tng")
            kept = [k for k in whole["step"].tolist() if not 700 * which <= k < 700 * which + 700]
            assert steps == kept, (label, told)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # (told above)
                got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(max_frames=300)
            at = np.searchsorted(whole["step"], steps)
            np.testing.assert_array_equal(got["coords"], whole["coords"][at], err_msg=str(label))
            assert frames_named(told) == 215 - len(steps), (label, told)


@needs_gmx
def test_an_o_file_s_positions_block_given_another_kind_s_id_is_named_in_its_frame_set(tmp_path, truth):
    # An -o file (deflated positions every 3 steps, velocities every 12,
    # forces every 18; frame sets from steps 0, 300, 600 and 900), the
    # POSITIONS id of frame set 0, a middle one or the last made the
    # velocities' or forces' (two blocks of one id at other strides): that
    # frame set's frames are left out and named, the frame sets after it
    # read, and every value read is the run's at its step, of its kind.
    tng_or_skip()
    argon_run(tmp_path, "-o", "o.tng", nstxout=3, nstvout=12, nstfout=18, nstxout_compressed=0, nsteps=1000)
    data = (tmp_path / "o.tng").read_bytes()
    sets = set_layout(tmp_path / "o.tng")
    assert [k for k, _ in sets] == [0, 300, 600, 900]
    base = list(range(0, 1001, 3))
    assert read_told(tmp_path / "o.tng") == (base, [])
    blocks = [b for b in tng_blocks(data) if b[3] == "POSITIONS"]
    for which in (0, 1, 3):
        for new in (0x10000002, 0x10000003):
            edited = bytearray(data)
            struct.pack_into("<q", edited, blocks[which][0] + 16, new)
            (tmp_path / "e.tng").write_bytes(bytes(edited))
            steps, told = read_told(tmp_path / "e.tng")
            label = (which, hex(new), told)
            start, count = sets[which]
            assert steps == [k for k in base if not start <= k < start + count], label
            assert frames_named(told) == len(base) - len(steps) and f"{new:#x} at byte {blocks[which][0]}" in told[0]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # (told above)
                got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(
                    max_frames=len(steps), include_velocities=True, include_forces=True)
            at = np.array(steps)
            np.testing.assert_allclose(got["coords"], truth["coords"][at], rtol=0, atol=1e-3, err_msg=str(label))
            for key, every, atol in (("velocities", 12, 1e-3), ("forces", 18, 0.05)):
                held = ~np.isnan(got[key][:, 0, 0])
                assert at[held].tolist() == [k for k in steps if k % every == 0], (key, label)
                np.testing.assert_allclose(got[key][held], truth[key][at[held]], rtol=0, atol=atol, err_msg=key)


@needs_gmx
def test_a_positions_block_given_another_kind_s_id_where_its_frame_set_holds_none_of_that_kind_is_named(tmp_path,
                                                                                                       truth):
    # mdrun files whose frame sets hold no velocities or forces of their
    # own (-o files with none, or with them every 500 steps; an -x file
    # with velocities every 500; the -o and -x files of one run) and our
    # writer's file, the POSITIONS id of frame set 0, a middle one or the
    # last made the velocities' or forces': that frame set's frames are left
    # out and named as positions under that kind's id, never read as the
    # kind; the frame sets after it read, every value the run's at its step.
    tng_or_skip()
    runs = {"o": (("-o", "o.tng"), dict(nstxout=3, nstvout=0, nstfout=0, nstxout_compressed=0, nsteps=1000)),
            "o v500": (("-o", "o.tng"), dict(nstxout=3, nstvout=500, nstfout=0, nstxout_compressed=0, nsteps=1000)),
            "o f500": (("-o", "o.tng"), dict(nstxout=3, nstvout=0, nstfout=500, nstxout_compressed=0, nsteps=1000)),
            "x v500": (("-x", "x.tng"), dict(nstxout_compressed=7, nstvout=500, nsteps=1000)),
            "x beside o": (("-x", "x.tng", "-o", "o.tng"), dict(nstxout_compressed=7, nstxout=50, nstvout=50,
                                                               nsteps=1000))}
    files = []
    for name, (outputs, layout) in runs.items():
        argon_run(tmp_path / name, *outputs, **layout)
        files += [(tmp_path / name / f, truth, f == "o.tng") for f in outputs[1::2]]
    # (ours: positions = step every 10 steps, nothing else: 5 frame sets)
    w = s.PyTrajectoryWriter.open(str(tmp_path / "w.tng"), "tng", 5)
    for step in range(0, 1501, 10):
        w.write_frame(np.full((5, 3), step, np.float32), box_lengths=np.full(3, 20, np.float32), step=step,
                      time_ps=float(step))
    w.flush()
    steps_are = np.arange(1501, dtype=np.float32)[:, None, None]
    files.append((tmp_path / "w.tng", {"coords": np.broadcast_to(steps_are, (1501, 5, 3))}, True))
    for path, run, frames_are_steps in files:
        n = run["coords"].shape[1]
        data = path.read_bytes()
        base, before = read_told(path, n)
        assert not before, (path, before)
        layout, set_ats = set_layout(path), [b[0] for b in frame_set_blocks(data)]
        blocks = [b for b in tng_blocks(data) if b[3] == "POSITIONS"]
        for which in sorted({0, len(blocks) // 2, len(blocks) - 1}):
            for new, kind in ((0x10000002, "velocities"), (0x10000003, "forces")):
                edited = bytearray(data)
                struct.pack_into("<q", edited, blocks[which][0] + 16, new)
                (tmp_path / "e.tng").write_bytes(bytes(edited))
                steps, told = read_told(tmp_path / "e.tng", n)
                label = (path.parent.name, path.name, which, hex(new), told)
                assert steps is not None and set(steps) < set(base), label
                assert len(steps) + frames_named(told) == len(base), label
                if frames_are_steps:  # (the frame set's own frames are the ones left out)
                    start, count = layout[sum(at < blocks[which][0] for at in set_ats) - 1]
                    assert steps == [k for k in base if not start <= k < start + count], label
                text = " ".join(told)
                assert f"a block of the {kind}' id ({new:#x} at byte {blocks[which][0]}), not read as {kind} " \
                       "since" in text and "no kind has" not in text, label
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # (told above)
                    got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(n)).read_chunk(
                        max_frames=len(steps), include_velocities=True, include_forces=True)
                at = np.array(steps)
                np.testing.assert_allclose(got["coords"], run["coords"][at], rtol=0, atol=0.006, err_msg=str(label))
                for key, atol in (("velocities", 0.06), ("forces", 0.05)):
                    if got.get(key) is None:
                        continue
                    held = ~np.isnan(got[key][:, 0, 0])
                    np.testing.assert_allclose(got[key][held], run[key][at[held]], rtol=0,
                                               atol=atol * (1 + np.abs(run[key]).max()), err_msg=str((key, label)))


@needs_gmx
def test_an_mdrun_block_given_the_id_of_a_kind_its_frame_set_lacks_is_read_as_neither(tmp_path, truth):
    # -o files of positions every 3 steps and velocities (or forces) every
    # 500, so that most frame sets hold none and the last holds step 1000's
    # alone: a block given the id of a kind its frame set lacks, where its
    # frames are that kind's grid and not its own kind's (velocities as
    # forces, forces as velocities; the last velocities or forces as
    # positions or under an id no kind has; positions as the box, a box as
    # positions; in an -x file, velocities in their own compression under
    # an id no kind has), is read as neither kind, named in its frame set,
    # and no frame is named that the file never held; every value read is
    # the run's at its step.
    tng_or_skip()
    argon_run(tmp_path / "v", "-o", "o.tng", nstxout=3, nstvout=500, nstfout=0, nstxout_compressed=0, nsteps=1000)
    argon_run(tmp_path / "f", "-o", "o.tng", nstxout=3, nstvout=0, nstfout=500, nstxout_compressed=0, nsteps=1000)
    argon_run(tmp_path / "x", "-x", "o.tng", nstxout_compressed=7, nstvout=20, nsteps=1000)
    bases = {"v": list(range(0, 1000, 3)), "f": list(range(0, 1000, 3)), "x": list(range(0, 1000, 7))}
    every = {"v": 500, "f": 500, "x": 20}
    # (run, block, which of its kind's blocks, new id, frames left out, the kind named)
    cases = [("v", "VELOCITIES", 0, 0x10000003, 0, "forces' id"), ("f", "FORCES", 0, 0x10000002, 0, "velocities' id"),
             ("v", "VELOCITIES", -1, 0x10000001, 0, "positions' id"),
             ("f", "FORCES", -1, 0x10000001, 0, "positions' id"),
             ("v", "VELOCITIES", -1, 0x1234, 0, "no kind has"), ("v", "POSITIONS", 1, 0x10000000, 33, "box's id"),
             ("f", "BOX SHAPE", 0, 0x10000001, 0, "positions' id"),
             ("x", "VELOCITIES", -1, 0x1234, 0, "no kind has")]
    for run, name, which, new, left_out, named in cases:
        path = tmp_path / run / "o.tng"
        data = path.read_bytes()
        at = [b for b in tng_blocks(data) if b[3] == name][which][0]
        edited = bytearray(data)
        struct.pack_into("<q", edited, at + 16, new)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        label = (run, name, which, hex(new))
        base = bases[run]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(
                max_frames=400, include_velocities=True, include_forces=True)
        told = [str(w.message) for w in caught]
        steps = got["step"]
        assert len(steps) == len(base) - left_out and set(steps.tolist()) <= set(base), (label, told)
        assert frames_named(told) == left_out and len(told) == 1, (label, told)
        assert f"({new:#x} at byte {at})" in told[0] and named in told[0], (label, told)
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))
        for key in ("velocities", "forces"):
            if got.get(key) is None:
                continue
            held = ~np.isnan(got[key][:, 0, 0])
            assert (steps[held] % every[run] == 0).all(), (key, label)
            if which == 0 and name in ("VELOCITIES", "FORCES"):  # (step 0's, under the other's id: neither)
                assert not held[steps == 0].any(), (key, label)
            np.testing.assert_allclose(got[key][held], truth[key][steps[held]], rtol=0, atol=0.05, err_msg=str(label))


@needs_gmx
def test_a_first_frame_set_s_positions_block_whose_id_is_damaged_names_its_frames(tmp_path):
    # Two frame sets, frame set 0's POSITIONS id (no digest covers it) made
    # one no kind has, in -x files with and without velocities: the frames
    # after it read at their steps, and the warning names as many as it
    # held, by the damaged block's own fields.
    tng_or_skip()
    for name, layout in (("c7", dict(nstxout_compressed=7, nstvout=0, nsteps=800)),
                         ("c20v40", dict(nstxout_compressed=20, nstvout=40, nsteps=500))):
        argon_run(tmp_path / name, "-x", "x.tng", **layout)
        path = tmp_path / name / "x.tng"
        data = path.read_bytes()
        assert len(frame_set_blocks(data)) == 2, name
        base, told = read_told(path)
        assert not told, (name, told)
        at = [b for b in tng_blocks(data) if b[3] == "POSITIONS"][0][0]
        for new in (0x1234, 0x7F3):
            edited = bytearray(data)
            struct.pack_into("<q", edited, at + 16, new)
            (tmp_path / "e.tng").write_bytes(bytes(edited))
            steps, told = read_told(tmp_path / "e.tng")
            label = (name, hex(new), told)
            assert steps and steps == base[len(base) - len(steps):], label
            assert frames_named(told) == len(base) - len(steps) and f"{new:#x} at byte {at}" in " ".join(told), label


@needs_gmx
def test_a_first_frame_set_s_velocity_block_whose_id_is_damaged_is_named_there(tmp_path, static_truths):
    # An -o file of a run started at rest (positions every 4 steps,
    # velocities every 34, forces every 44), frame set 0's VELOCITIES id
    # made one no kind has: every frame reads at its step, the damage is
    # named in frame set 0, whose frames have no velocities, and the frame
    # sets after it keep theirs.
    tng_or_skip()
    argon_run(tmp_path, "-o", "o.tng", at_rest=True, nstxout=4, nstvout=34, nstfout=44, nstxout_compressed=0,
              nsteps=330)
    path = tmp_path / "o.tng"
    data = path.read_bytes()
    first_set = set_layout(path)[0]
    at = [b for b in tng_blocks(data) if b[3] == "VELOCITIES"][0][0]
    truth = static_truths["at rest"]
    for new in (0x1234, 0x10000009):
        edited = bytearray(data)
        struct.pack_into("<q", edited, at + 16, new)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(
                max_frames=100, include_velocities=True, include_forces=True)
        told = [str(w.message) for w in caught]
        label = (hex(new), told)
        steps = got["step"]
        assert steps.tolist() == list(range(0, 331, 4)), label
        assert len(told) == 1 and f"frame set 0 (at byte" in told[0] and f"{new:#x} at byte {at}" in told[0], label
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=1e-3, err_msg=str(label))
        held = ~np.isnan(got["velocities"][:, 0, 0])
        assert not held[steps < sum(first_set)].any(), label
        assert steps[held].tolist() == [k for k in range(sum(first_set), 331, 4) if k % 34 == 0], label
        np.testing.assert_allclose(got["velocities"][held], truth["velocities"][steps[held]], rtol=0, atol=1e-3)
        forces = ~np.isnan(got["forces"][:, 0, 0])
        np.testing.assert_allclose(got["forces"][forces], truth["forces"][steps[forces]], rtol=0, atol=0.05)


def test_a_block_given_another_kind_s_id_is_never_read_as_that_kind(tmp_path):
    # Our writer's file, positions f and velocities f + 1 in frame f, one
    # VELOCITIES block's id made POSITIONS': that frame set holds atoms
    # twice in positions blocks, refused in the first frame set and after
    # it ending the frames, named; no frame's coordinates are velocities.
    data = written_file(tmp_path / "v.tng", frames=8, velocities=True)
    for k, (at, *_rest) in enumerate(b for b in tng_blocks(data) if b[3] == "VELOCITIES"):
        edited = bytearray(data)
        struct.pack_into("<q", edited, at + 16, 0x10000001)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng", n=4)
        assert "twice in blocks of id 0x10000001" in told[0], (k, told)
        if steps is None:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # (told above)
            got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(4)).read_chunk(max_frames=9)
        np.testing.assert_array_equal(got["coords"][:, 0, 0], np.arange(got["frames"]), err_msg=str(k))


BLOCK_IDS = {"BOX SHAPE": 0x10000000, "POSITIONS": 0x10000001, "VELOCITIES": 0x10000002, "FORCES": 0x10000003}


def block_mutation(data, blocks, rng, ids=False, field=None):
    """`data` with one field of one of `blocks` ({name: tng_blocks of it})
    changed: its first frame, stride, values per frame or atom count (its
    digest made again), or, with `ids`, its id (no digest covers it) made
    another kind's or one no kind has; `field`: that one. Returns (the
    file, a label)."""
    name = list(blocks)[rng.integers(len(blocks))]
    at, head, _size, _ = blocks[name][rng.integers(len(blocks[name]))]
    codec = struct.unpack_from("<q", data, at + head + 11)[0]
    fixed = at + head + 19 + (8 if codec else 0)  # first frame with data, then its stride
    fields = ["first", "stride", "values", "atoms"][:3 if name == "BOX SHAPE" else 4] + (["id"] if ids else [])
    field = field or fields[rng.integers(len(fields))]
    where = {"first": fixed, "stride": fixed + 8, "values": at + head + 3, "atoms": fixed + 24, "id": at + 16}[field]
    was = struct.unpack_from("<q", data, where)[0]
    if field == "id":
        new = int(rng.choice([0x1234, 0x7F3] + [v for k, v in BLOCK_IDS.items() if k != name]))
    else:
        new = int(rng.choice([was + d for d in (-9, -5, -2, -1, 1, 2, 3, 7, 9)] + [2 * was, 0, 1, -1]))
    if not -2 ** 63 <= new < 2 ** 63:
        new = was - 1
    edited = bytearray(data)
    struct.pack_into("<q", edited, where, new)
    if field != "id":
        set_digest(edited, at)
    return bytes(edited), (name, at, field, was, new)


def test_seeded_block_field_mutations_read_no_value_at_a_wrong_step(tmp_path):
    # Our writer's file, 151 frames in 5 frame sets: positions = step every
    # 10 steps, velocities = step + 0.5 every 20, forces = step + 0.25 every
    # 30, box = 10 + step / 10. The first frame, stride, values per frame or
    # atom count of one block of one frame set changed (its digest made
    # again): refused, or every value read is its step's and the frames
    # read and those the warnings name are all 151.
    n = 5
    path = tmp_path / "w.tng"
    w = s.PyTrajectoryWriter.open(str(path), "tng", n)
    for step in range(0, 1501, 10):
        more = {}
        if step % 20 == 0:
            more["velocities"] = np.full((n, 3), step + 0.5, np.float32)
        if step % 30 == 0:
            more["forces"] = np.full((n, 3), step + 0.25, np.float32)
        w.write_frame(np.full((n, 3), step, np.float32), box_lengths=np.full(3, 10 + step / 10, np.float32),
                      step=step, time_ps=float(step), **more)
    w.flush()
    data = path.read_bytes()
    assert len(frame_set_blocks(data)) == 5
    kinds = {"POSITIONS": None, "VELOCITIES": (0.5, 20), "FORCES": (0.25, 30), "BOX SHAPE": None}
    blocks = {name: [b for b in tng_blocks(data) if b[3] == name] for name in kinds}
    rng = np.random.default_rng(172)
    outcomes = {"read": 0, "refused": 0, "told": 0}
    for _ in range(150):
        edited, label = block_mutation(data, blocks, rng)
        (tmp_path / "e.tng").write_bytes(edited)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(n)).read_chunk(
                    max_frames=200, include_velocities=True, include_forces=True)
            except RuntimeError as e:
                assert not str(e).startswith("io error: "), (label, e)
                outcomes["refused"] += 1
                continue
        told = [str(w.message) for w in caught]
        outcomes["read"] += 1
        outcomes["told"] += bool(told)
        steps = np.zeros(0) if got is None else got["step"]
        assert len(steps) + frames_named(told) == 151, (label, told)
        if got is None:
            continue
        assert (steps % 10 == 0).all(), (label, told)
        np.testing.assert_allclose(got["coords"], np.broadcast_to(steps[:, None, None], (len(steps), n, 3)), rtol=1e-6,
                                   err_msg=str((label, told)))
        for key, (offset, every) in (("velocities", kinds["VELOCITIES"]), ("forces", kinds["FORCES"])):
            if got.get(key) is None:  # (no frame read holds them)
                continue
            held = ~np.isnan(got[key][:, 0, 0])
            assert (steps[held] % every == 0).all(), (label, key, told)
            np.testing.assert_allclose(got[key][held], np.broadcast_to(steps[held, None, None] + offset, (held.sum(), n, 3)),
                                       rtol=1e-6, err_msg=str((label, key, told)))
        if got.get("box") is None or "damaged box block" in " ".join(told):  # (told: the box before, or none)
            continue
        boxed = np.isfinite(got["box"][:, 0]) & (got["box"][:, 0] > 0)
        np.testing.assert_allclose(got["box"][boxed, 0], 10 + steps[boxed] / 10, rtol=1e-5, err_msg=str(label))
    assert min(outcomes.values()) > 5, outcomes


# Block mutations per mdrun file the suite reads; SYLO_TNG_SWEEP sets
# another number (the long sweep: 600).
MDRUN_MUTATIONS = int(os.environ.get("SYLO_TNG_SWEEP", "30"))


def spread_mutations(data, rng, count):
    """`count` files of `data`, each with one field (block_mutation's, or
    its id) of one POSITIONS, VELOCITIES, FORCES or BOX SHAPE block of
    frame set 0, a middle one or the last changed, taken in turn over
    those kinds, places and fields. Yields (the file, a label)."""
    sets = [b[0] for b in frame_set_blocks(data)]
    place = {0: "first", len(sets) - 1: "last"} | ({len(sets) // 2: "middle"} if len(sets) > 2 else {})
    held = {}
    for b in tng_blocks(data):
        if b[3] in BLOCK_IDS and b[0] > sets[0]:
            k = max(i for i, at in enumerate(sets) if at < b[0])
            if k in place:
                held.setdefault((b[3], place[k]), []).append(b)
    fields = ["first", "stride", "values", "atoms", "id"]
    cases = sorted((key, f) for key in held for f in fields if not (key[0] == "BOX SHAPE" and f == "atoms"))
    for j in range(count):
        (name, where), field = cases[j % len(cases)]
        edited, label = block_mutation(data, {name: held[(name, where)]}, rng, field=field)
        yield edited, (where,) + label


def mutations_read_as_the_run(tmp_path, path, layout, truth, mutations, rng):
    """An mdrun file's block mutations (spread_mutations), held to the run's
    every-step TRR: refused when opened, or every value read is the run's
    at its step, none at a step off its kind's stride, none a frame of
    zeros, each time its step's, and the frames read and those the warnings
    name are all the unedited file's (read and named)."""
    base, before = read_told(path)
    lost = no_frames(before)
    total = len(base) + frames_named(before, lost)
    every = {"velocities": layout["nstvout"], "forces": layout["nstfout"]}
    for edited, label in spread_mutations(path.read_bytes(), rng, mutations):
        (tmp_path / "e.tng").write_bytes(edited)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                t = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100))
                k = t.count_frames()
                got = t.read_chunk(max_frames=k + 1, include_time=True, include_velocities=True,
                                   include_forces=True) if k else None
            except RuntimeError as e:
                assert str(e).startswith("parse error: "), (path, label, e)
                continue
        told = [str(w.message) for w in caught]
        label = (str(path), layout, label, told)
        steps = np.zeros(0, int) if got is None else got["step"]
        assert len(steps) + frames_named(told, lost) == total, label
        if got is None:
            continue
        assert set(steps.tolist()) <= set(base) and (np.diff(steps) > 0).all(), label
        assert not (got["coords"] == 0).all(axis=(1, 2)).any(), label
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))
        np.testing.assert_allclose(got["time_ps"], 0.002 * steps, rtol=1e-5, atol=1e-9, err_msg=str(label))
        for key, tol in (("velocities", 0.06), ("forces", 0.01)):
            if got[key] is None:  # (no frame read holds them)
                continue
            held = ~np.isnan(got[key][:, 0, 0])
            assert not held.any() or (every[key] and (steps[held] % every[key] == 0).all()), (key, label)
            want = truth[key][steps[held]]
            np.testing.assert_allclose(got[key][held], want, rtol=0, atol=tol * (1 + np.abs(want).max()),
                                       err_msg=str((key, label)))


@needs_gmx
def test_seeded_block_mutations_of_mdrun_files_read_no_value_at_a_wrong_step(tmp_path, truth):
    # mdrun's own files, held to the run's every-step TRR: an -o file whose
    # strides share a factor (positions every 9 steps, velocities 33,
    # forces 21; frame sets from steps 0, 300 and 451) and an -x file whose
    # frame numbers run ahead of its steps (positions every 7 steps,
    # velocities every 20 written into it; frame sets from frames 0, 700
    # and 840). One field of a POSITIONS, VELOCITIES, FORCES or BOX SHAPE
    # block of frame set 0, a middle one or the last changed (first frame,
    # stride, values per frame, atom count, id): mutations_read_as_the_run.
    tng_or_skip()
    made = {"o": dict(nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=453),
            "x": dict(nstxout_compressed=7, nstvout=20, nstfout=0, nstxout=0, nsteps=800)}
    for name, layout in made.items():
        argon_run(tmp_path / name, f"-{name}", f"{name}.tng", **layout)
        path = tmp_path / name / f"{name}.tng"
        base, before = read_told(path)
        assert base == list(range(0, layout["nsteps"] + 1, layout["nstxout"] or layout["nstxout_compressed"])) and \
            not before, (name, before)
        mutations_read_as_the_run(tmp_path, path, layout, truth, MDRUN_MUTATIONS, np.random.default_rng(172))


# Layouts of the sweeps of mdrun's layouts above (kind, motion, layout, the
# file): -o alone, -x beside -o, -x alone and -x beside an -o TRR; moving,
# at rest and frozen; one frame set to four, frame numbers that are steps
# and frame numbers that run ahead of them.
MUTATED_LAYOUTS = [
    ("o", {}, dict(nstxout=9, nstvout=30, nstfout=36, nstxout_compressed=0, nsteps=422), "o.tng"),
    ("xo", dict(frozen=True), dict(nstxout_compressed=14, nstvout=18, nstfout=20, nstxout=24, nsteps=358), "x.tng"),
    ("xo", dict(at_rest=True), dict(nstxout_compressed=12, nstvout=44, nstfout=0, nstxout=16, nsteps=986), "x.tng"),
    ("xo", {}, dict(nstxout_compressed=12, nstvout=8, nstfout=48, nstxout=8, nsteps=827), "o.tng"),
    ("x", {}, dict(nstxout_compressed=8, nstvout=0, nstfout=17, nstxout=36, nsteps=403), "x.tng"),
    ("x", {}, dict(nstxout_compressed=9, nstvout=12, nstfout=0, nstxout=0, nsteps=636), "x.tng"),
    ("xtrr", {}, dict(nstxout_compressed=22, nstvout=22, nstfout=18, nstxout=0, nsteps=382), "x.tng"),
]


@needs_gmx
def test_seeded_block_mutations_of_every_kind_of_mdrun_layout_read_no_value_at_a_wrong_step(tmp_path, truth,
                                                                                           static_truths):
    # The same over a spread of mdrun's layouts, each held to its own run's
    # every-step TRR (moving, at rest, frozen).
    tng_or_skip()

    def run(k):
        kind, motion, layout, name = MUTATED_LAYOUTS[k]
        outputs = {"o": ("-o", "o.tng"), "xo": ("-x", "x.tng", "-o", "o.tng"), "x": ("-x", "x.tng"),
                   "xtrr": ("-x", "x.tng", "-o", "o.trr")}[kind]
        argon_run(tmp_path / str(k), *outputs, **motion, **layout)
        return tmp_path / str(k) / name

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        paths = list(pool.map(run, range(len(MUTATED_LAYOUTS))))
    for k, ((kind, motion, layout, _), path) in enumerate(zip(MUTATED_LAYOUTS, paths)):
        every = static_truths["frozen" if motion.get("frozen") else "at rest"] if motion else truth
        mutations_read_as_the_run(tmp_path, path, layout, every, MDRUN_MUTATIONS, np.random.default_rng(1720 + k))


@needs_gmx
def test_a_first_frame_set_s_block_the_other_frame_sets_contradict_is_damage_there(tmp_path, truth):
    # -x files with velocities or forces (frame numbers ahead of the steps)
    # and a lone frame set of positions and box: one field of a block
    # changed (digest made again). Set 0's edited force stride or first
    # frame is named in set 0 and every frame read at its step (the force
    # stride the later sets keep; the box-alone last set's time is not
    # blamed; one given an id no kind has keeps its kind's stride); a lone set's positions stride the box written with them
    # contradicts is refused naming the set; positions given the box's id
    # (or, where frame numbers run ahead of the steps, another kind's or
    # none's) in the last set name that set's frames, and the id they carry;
    # in set 0 of such a file, the frames its steps held positions at; the
    # last set's positions stride or first frame edited, the frames its
    # data hold.
    tng_or_skip()
    layouts = {"c4": ("-x", "x.tng", dict(nstxout_compressed=4, nstvout=7, nstfout=20, nstxout=0, nsteps=640)),
               "c5": ("-x", "x.tng", dict(nstxout_compressed=5, nstvout=27, nstfout=30, nstxout=0, nsteps=215)),
               "c22": ("-x", "x.tng", dict(nstxout_compressed=22, nstvout=0, nstfout=0, nstxout=0, nsteps=224)),
               "c3": ("-x", "x.tng", dict(nstxout_compressed=3, nstvout=0, nstfout=0, nstxout=0, nsteps=640)),
               "c10": ("-x", "x.tng", dict(nstxout_compressed=10, nstvout=31, nstfout=0, nstxout=0, nsteps=613)),
               "c10v50": ("-x", "x.tng", dict(nstxout_compressed=10, nstvout=50, nstfout=0, nstxout=0, nsteps=500)),
               "c3f15": ("-x", "x.tng", dict(nstxout_compressed=3, nstvout=0, nstfout=15, nstxout=0, nsteps=640))}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda k: argon_run(tmp_path / k, *layouts[k][:2], **layouts[k][2]), layouts))
    cases = [("c4", "FORCES", 0, "stride", 19, "frame set 0 holds a damaged force block"),
             ("c5", "FORCES", 0, "first", 1, "frame set 0 holds a damaged force block"),
             ("c5", "VELOCITIES", 0, "first", 2, "frame set 0 holds a damaged velocity block"),
             ("c10", "VELOCITIES", 0, "first", 1, "frame set 0 holds a damaged velocity block"),
             ("c5", "VELOCITIES", 0, "id", 0x1234, "frame set 0 (at byte 575) holds a block of an id no kind has"),
             ("c5", "FORCES", 0, "id", 0x7F3, "frame set 0 (at byte 575) holds a block of an id no kind has"),
             ("c22", "POSITIONS", -1, "stride", 21, None),
             ("c3", "POSITIONS", -1, "id", 0x10000000, "a block of the box's id"),
             ("c10", "POSITIONS", 0, "id", 0x10000000, "a block of the box's id"),
             ("c10v50", "POSITIONS", -1, "id", 0x10000003, "a block of the forces' id"),
             ("c10v50", "POSITIONS", -1, "id", 0x7F3, "ids no kind has (0x7f3 at byte"),
             ("c3f15", "POSITIONS", -1, "stride", 1, "is damaged: block POSITIONS"),
             ("c3f15", "POSITIONS", -1, "first", 600, "is damaged: block POSITIONS")]
    for key, name, where, field, new, named in cases:
        path = tmp_path / key / layouts[key][1]
        data = path.read_bytes()
        base, _ = read_told(path)
        sets = [b[0] for b in frame_set_blocks(data)]
        k = where % len(sets)
        end = sets[k + 1] if k + 1 < len(sets) else len(data)
        at, head, _, _ = next(b for b in tng_blocks(data) if b[3] == name and sets[k] < b[0] < end)
        codec = struct.unpack_from("<q", data, at + head + 11)[0]
        fixed = at + head + 19 + (8 if codec else 0)
        offset = {"first": fixed, "stride": fixed + 8, "id": at + 16}[field]
        edited = bytearray(data)
        struct.pack_into("<q", edited, offset, new)
        if field != "id":
            set_digest(edited, at)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                got = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(
                    max_frames=len(base) + 1, include_time=True, include_velocities=True, include_forces=True)
            except RuntimeError as e:
                got, caught = None, [e]
        told = [str(getattr(w, "message", w)) for w in caught]
        label = (key, name, where, field, new, told)
        if named is None:
            assert got is None and "frame set 0" in told[0] and "POSITIONS" in told[0], label
            continue
        steps = got["step"] if got is not None else np.zeros(0, dtype=np.int64)  # (no frame left to read)
        assert named in " ".join(told) and len(steps) + frames_named(told) == len(base), label
        assert set(steps.tolist()) <= set(base), label
        if got is None:
            continue
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))
        np.testing.assert_allclose(got["time_ps"], 0.002 * steps, rtol=1e-5, err_msg=str(label))


@needs_gmx
def test_a_first_frame_set_s_damaged_force_block_never_numbers_the_frames_of_a_cut_reading(tmp_path, truth):
    # An -x file with forces in it (frame numbers ahead of the steps), set
    # 0's force first frame or stride edited (digest made again): the frame
    # sets before mdrun's box-alone last one fit a layout of their own only
    # by that block, which numbers the frames apart from the run's; the
    # file is not read as one cut before its last positions, and no frame
    # is read at a step the run did not write it at.
    tng_or_skip()
    argon_run(tmp_path / "r", "-x", "x.tng", nstxout_compressed=7, nstvout=0, nstfout=5, nstxout=0, nsteps=367)
    path = tmp_path / "r" / "x.tng"
    data = path.read_bytes()
    base, _ = read_told(path)
    at, head, _, _ = next(b for b in tng_blocks(data) if b[3] == "FORCES")
    codec = struct.unpack_from("<q", data, at + head + 11)[0]
    fixed = at + head + 19 + (8 if codec else 0)
    for offset, new in ((fixed, 7), (fixed + 8, 8)):
        edited = bytearray(data)
        struct.pack_into("<q", edited, offset, new)
        set_digest(edited, at)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100))
            k = t.count_frames()
            got = t.read_chunk(max_frames=k + 1, include_time=True) if k else None
        told = [str(w.message) for w in caught]
        label = (offset - fixed, new, told)
        assert not any("a file cut short?): read as its" in w for w in told), label
        if got is None:
            assert frames_named(told) >= len(base), label
            continue
        steps = got["step"]
        assert set(steps.tolist()) <= set(base), label
        np.testing.assert_allclose(got["coords"], truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))


@needs_gmx
def test_an_mdrun_block_off_its_interval_is_named_and_read_at_no_step(tmp_path):
    # An -o file (positions every 9 steps, velocities every 33, forces
    # every 21; frame sets from steps 0, 300 and 451): a velocity or force
    # block's first frame moved off its interval, or its stride changed
    # (digest made again). Every frame read is at its step with the file's
    # positions, no velocity or force is read at another step's, and the
    # damaged block, or the frames left out, are named.
    tng_or_skip()
    argon_run(tmp_path, "-o", "o.tng", nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=453)
    data = (tmp_path / "o.tng").read_bytes()
    def read(path):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = s.PyTrajectory.open_tng(str(path), system_of(100)).read_chunk(
                max_frames=100, include_velocities=True, include_forces=True)
        return got, [str(w.message) for w in caught]
    base, before = read(tmp_path / "o.tng")
    blocks = {name: [b for b in tng_blocks(data) if b[3] == name] for name in ("VELOCITIES", "FORCES")}
    for name, which, field, delta in [("VELOCITIES", 1, 0, d) for d in (-3, -1, 1, 2)] + \
                                     [("FORCES", 1, 0, d) for d in (-3, -1, 1, 3)] + \
                                     [("VELOCITIES", 1, 1, -1), ("FORCES", 1, 1, 1)]:
        at, head, *_ = blocks[name][which]
        where = at + head + 27 + 8 * field  # (deflated: the multiplier before first frame and stride)
        edited = bytearray(data)
        struct.pack_into("<q", edited, where, struct.unpack_from("<q", data, where)[0] + delta)
        set_digest(edited, at)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        got, told = read(tmp_path / "e.tng")
        label = (name, which, field, delta, told)
        k = got["frames"]
        assert got["step"].tolist() == base["step"].tolist()[:k], label
        assert k + frames_named([m for m in told if m not in before]) == base["frames"], label
        np.testing.assert_array_equal(got["coords"], base["coords"][:k], err_msg=str(label))
        if k == base["frames"]:  # (else the frame set's frames are named left out)
            assert any(f"block {name} at byte" in m and m not in before for m in told), label
        for key in ("velocities", "forces"):
            held = ~np.isnan(got[key][:, 0, 0])
            np.testing.assert_array_equal(got[key][held], base[key][:k][held], err_msg=str(label))


@needs_gmx
def test_a_positions_stride_edited_in_the_first_frame_set_is_named_there(tmp_path, truth):
    # mdrun -o files, frame numbers = steps: positions and velocities every
    # 50 steps beside an -x file (frame sets from 0 and 951), and positions
    # every 9, velocities 33, forces 21 (from 0, 300 and 451). The POSITIONS
    # stride of frame set 0 or of the last frame set holding positions
    # changed (digest made again): the other frame sets' positions, their
    # first frames on the run's grid and the other kinds' blocks tell which
    # frame set is damaged. It is named; no frame is read at a step its
    # block does not give, and read + named = the file's frames.
    tng_or_skip()
    runs = {"xo": (("-x", "x.tng", "-o", "o.tng"), dict(nstxout=50, nstvout=50, nstxout_compressed=10, nsteps=1000),
                   {0: "-+21", 1: "-+21"}),
            "o3": (("-o", "o.tng"), dict(nstxout=9, nstvout=33, nstfout=21, nstxout_compressed=0, nsteps=453),
                   {0: "-+75", 1: "-+21"})}
    for name, (outputs, layout, edits) in runs.items():
        argon_run(tmp_path / name, *outputs, **layout)
        data = (tmp_path / name / "o.tng").read_bytes()
        base, before = read_told(tmp_path / name / "o.tng")
        assert base == list(range(0, layout["nsteps"] + 1, layout["nstxout"])) and not before, name
        sets = [b[0] for b in frame_set_blocks(data)]
        positions = [b for b in tng_blocks(data) if b[3] == "POSITIONS"]
        for k, factors in edits.items():
            at, head, *_ = next(b for b in positions if sum(x < b[0] for x in sets) - 1 == k)
            where = at + head + 27  # (first frame, then stride, after the codec's multiplier)
            was = struct.unpack_from("<q", data, where + 8)[0]
            for f in factors:  # (one less, one more, twice, 1; or the stride given)
                stride = {"-": was - 1, "+": was + 1, "2": 2 * was, "1": 1}.get(f) or int(f)
                edited = bytearray(data)
                struct.pack_into("<q", edited, where + 8, stride)
                set_digest(edited, at)
                (tmp_path / "e.tng").write_bytes(bytes(edited))
                steps, told = read_told(tmp_path / "e.tng")
                label = (name, k, stride, told)
                assert steps is not None and len(steps) + frames_named(told) == len(base), label
                assert set(steps) <= set(base) and any(m.split(": ", 1)[-1].startswith(f"frame set {k} ")
                                                       for m in told), label
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    coords = s.PyTrajectory.open_tng(str(tmp_path / "e.tng"), system_of(100)).read_chunk(
                        max_frames=len(steps) + 1)["coords"]
                np.testing.assert_allclose(coords, truth["coords"][steps], rtol=0, atol=0.006, err_msg=str(label))


@needs_gmx
def test_frames_left_out_before_mdrun_s_last_frame_set_of_its_last_step_are_counted_exactly(tmp_path, truth):
    # An -x file whose frame numbers run ahead of its steps (positions every
    # 7 steps, velocities every 500 written into it, 1,000 steps): its last
    # frame set (frames 1002 and 1003) holds the box and velocities of the
    # last step, no positions. A block of frame set 1 or 0 damaged: the
    # frames named are those the file holds that are not read, none in the
    # last frame set.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=7, nstvout=500, nstfout=0, nsteps=1000)
    data = (tmp_path / "x.tng").read_bytes()
    base, before = read_told(tmp_path / "x.tng")
    assert base == list(range(0, 995, 7)) and not before
    sets = [b[0] for b in frame_set_blocks(data)]
    assert len(sets) == 3
    def block(name, k):
        at, head, *_ = next(b for b in tng_blocks(data) if b[3] == name and sum(x < b[0] for x in sets) - 1 == k)
        fixed = at + head + 19 + (8 if struct.unpack_from("<q", data, at + head + 11)[0] else 0)
        return at, {"values": at + head + 3, "first": fixed, "stride": fixed + 8}
    for name, k, field, value in [("POSITIONS", 1, "values", 2), ("POSITIONS", 1, "first", 693),
                                  ("POSITIONS", 1, "stride", 6), ("BOX SHAPE", 1, "values", 8),
                                  ("VELOCITIES", 0, "stride", 501), ("VELOCITIES", 0, "stride", 502)]:
        at, where = block(name, k)
        edited = bytearray(data)
        struct.pack_into("<q", edited, where[field], value)
        set_digest(edited, at)
        (tmp_path / "e.tng").write_bytes(bytes(edited))
        steps, told = read_told(tmp_path / "e.tng")
        label = (name, k, field, value, told)
        assert steps == base[:len(steps)] and len(steps) + frames_named(told) == len(base), label
        assert "1003 of the file's numbering" not in " ".join(told), label


def test_a_tng_cut_after_a_frame_set_header_drops_its_frames_with_a_warning_or_is_refused(tmp_path):
    # Cut right after its last frame set's header, before a block of it, a
    # file reads the frames before, with one warning naming the first one
    # dropped; cut inside its first frame set, it holds no whole frame and
    # is refused, as every format's cut first frame is.
    data = written_file(tmp_path / "ours.tng", frames=8)
    sets = frame_set_blocks(data)
    assert len(sets) > 1
    before = sum(f for _, f in set_layout(tmp_path / "ours.tng")[:-1])
    cases = {"last": (sum(sets[-1][:3]), before),
             "first": (sum(sets[0][:3]), None),
             "inside first": (sum(sets[0][:3]) + 9, None)}
    for name, (cut, whole) in cases.items():
        (tmp_path / "cut.tng").write_bytes(data[:cut])
        steps, told = read_told(tmp_path / "cut.tng", n=4)
        if whole is None:
            assert steps is None and "corrupt TNG file: the file ends in its first frame set" in told[0], (name, told)
            assert "it holds no whole frame" in told[0]
            continue
        assert steps == list(range(whole)) and len(told) == 1, (name, steps, told)
        assert f"frame {whole} is cut (the file ends in its last frame set (no data block after the frame " \
               "set's header" in told[0], told


@needs_gmx
def test_an_mdrun_file_cut_in_its_last_frame_set_reads_as_gmx_check_counts(tmp_path, fixtures):
    # The fixtures' mdrun run (positions, velocities and forces every 20
    # steps; its last frame set the last step's): cut where a block of its
    # last frame set ends, it reads the frames gmx check counts, the blocks
    # it holds; cut inside a block, the frame sets before, told once (gmx
    # check reads none of such a file).
    tng_or_skip()
    data = (fixtures / "engine" / "tngrun_full.tng").read_bytes()
    sets = frame_sets(data)
    path = tmp_path / "cut.tng"
    for at, head, size, name in tng_blocks(data):
        if at <= sets[-2]:
            continue
        path.write_bytes(data[:at])
        check = subprocess.run(["gmx", "-quiet", "check", "-f", str(path)], capture_output=True, text=True,
                               timeout=60, env=gmx_env())
        coords = re.search(r"^Coords\s+(\d+)", check.stdout + check.stderr, re.M)
        if coords:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                t = s.PyTrajectory.open_tng(str(path), system_of(1044))
                got = t.read_chunk(include_velocities=True)
            assert got["frames"] == t.count_frames() == int(coords.group(1)), name
            # Cut before the last frame set's positions: the frame they hold is named.
            told = [str(w.message) for w in caught]
            assert told == ([] if got["frames"] == 11 else
                            [f"{path}: frame set at byte {sets[-2]} holds no positions where the file's other frame "
                             "sets hold them (the file ends where one of its blocks ends: a file cut short?): its 1 "
                             "frame (frame 200 of the file's numbering) left out"]), (name, told)
            if name == "FORCES":  # the last frame's velocities are whole
                assert not np.isnan(got["velocities"][-1]).any()
        for inside in (at + head // 2, at + head + size // 2):
            path.write_bytes(data[:inside])
            cut_reads(path, 1044, 10)


# Layouts cut before their last frame set's positions read wrong: frame
# numbers that are steps (-o) and that run ahead of them (velocities or
# forces in the -x file), last frame sets of one frame and of many, and
# runs whose last step is off the positions' stride (a last frame set of
# the run's last box alone, whose cut is none of its frames).
CUT_LAYOUTS = [dict(nstxout_compressed=10, nstvout=50, nstfout=0, nsteps=500),
               dict(nstxout_compressed=3, nstvout=0, nstfout=15, nsteps=640),
               dict(nstxout_compressed=5, nstvout=27, nstfout=30, nsteps=215),
               dict(nstxout_compressed=3, nstvout=31, nstfout=0, nsteps=113),
               dict(nstxout_compressed=4, nstvout=7, nstfout=20, nsteps=640),
               dict(nstxout_compressed=2, nstvout=50, nstfout=12, nsteps=211),
               dict(nstxout_compressed=0, nstxout=4, nstvout=0, nstfout=44, nsteps=716),
               dict(nstxout_compressed=0, nstxout=4, nstvout=0, nstfout=44, nsteps=717)]


@needs_gmx
def test_an_mdrun_file_cut_before_its_last_frame_set_s_positions_names_every_frame_left_out(tmp_path, fixtures):
    # Cut right after its last frame set's header or where its lambdas or
    # box end, before its positions: the frames before read as the whole
    # file reads them, and the frames read and named add up to its count
    # (mdrun's frame set of the run's last box alone holds none); cut where
    # its positions end, every frame reads, its velocities and forces
    # named where the frame numbers run ahead of the steps. A file of
    # one frame set cut so holds no whole frame; a header edit of the last
    # frame set is named as one, not as a cut.
    tng_or_skip()

    def run(k):
        layout, folder = CUT_LAYOUTS[k], tmp_path / str(k)
        if layout["nstxout_compressed"] == 0:
            return [folder / "o" / "o.tng"] if argon_run(folder / "o", "-o", "o.tng", check=False, **layout) else []
        done = [argon_run(folder / "alone", "-x", "x.tng", check=False, **layout),
                argon_run(folder / "apart", "-x", "x.tng", "-o", "v.tng", check=False, **layout)]
        return [p for ok, p in zip(done, (folder / "alone" / "x.tng", folder / "apart" / "x.tng")) if ok]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        files = [p for made in pool.map(run, range(len(CUT_LAYOUTS))) for p in made]
    assert len(files) >= 10, files
    cut = tmp_path / "cut.tng"
    for path in files:
        data = path.read_bytes()
        base, known = read_told(path)  # (what mdrun's TNG library lost is told of the whole file too)
        assert base and all("mdrun's TNG library stored no" in t for t in known), (path, known)
        blocks = tng_blocks(data)
        k = max(i for i, b in enumerate(blocks) if b[3] == "TRAJECTORY FRAME SET")
        names = [b[3] for b in blocks[k + 1:]]
        upto = names.index("POSITIONS") + 2 if "POSITIONS" in names else len(names)
        for at in [b[0] for b in blocks[k + 1:k + 1 + upto]]:  # (the first: right after the header)
            cut.write_bytes(data[:at])
            steps, told = read_told(cut)
            label = (str(path), at, names, told)
            told = [t for t in told if t.replace(str(cut), str(path)) not in known]
            assert steps == base[:len(steps)] and len(steps) + frames_named(told) == len(base), label
            assert len(told) <= 1 and (told or len(steps) == len(base)), label
    # Cut inside the frame set before the last, after its positions (at
    # rest, velocities and forces running the frame numbers ahead): the
    # positions mdrun wrote there are named, not every slot its block
    # declares, and the last frame set, past the cut, with them.
    argon_run(tmp_path / "rest", "-x", "x.tng", nstxout_compressed=2, nstvout=4, nstfout=9, nsteps=475, at_rest=True)
    path = tmp_path / "rest" / "x.tng"
    data = path.read_bytes()
    base, known = read_told(path)
    blocks = tng_blocks(data)
    k, last = [i for i, b in enumerate(blocks) if b[3] == "TRAJECTORY FRAME SET"][-2:]
    ats = [b[0] for b in blocks[k + 1:last] if b[3] in ("VELOCITIES", "FORCES")]
    assert len(ats) == 2
    for at in ats:
        cut.write_bytes(data[:at])
        steps, told = read_told(cut)
        label = (at, told)
        told = [t for t in told if t.replace(str(cut), str(path)) not in known]
        assert steps == base[:len(steps)] and len(steps) + frames_named(told) <= len(base), label
        assert len(told) == 1 and told[0].endswith("which the file ends before"), label
    # One frame set, cut where its box ends: no whole frame.
    argon_run(tmp_path / "one", "-o", "o.tng", nstxout=24, nstxout_compressed=0, nstvout=0, nsteps=100)
    data = (tmp_path / "one" / "o.tng").read_bytes()
    blocks = tng_blocks(data)
    assert [b[3] for b in blocks].count("TRAJECTORY FRAME SET") == 1
    for name in ("BOX SHAPE", "POSITIONS"):
        cut.write_bytes(data[:next(b[0] for b in blocks if b[3] == name)])
        steps, told = read_told(cut)
        assert steps is None and "the file ends in its first frame set" in told[0] and \
            "it holds no whole frame" in told[0], (name, told)
    # The fixture's last frame set of its box alone, its count or first
    # frame edited: the header is named, never a cut.
    data = (fixtures / "engine" / "mdrun_x_c22_f13.tng").read_bytes()
    last = frame_set_blocks(data)[-1][0]
    for offset, value in ((8, 10), (8, 2), (0, 390), (0, 396)):
        steps, got, label = header_edit_read(tmp_path, data, last, offset, "q", value, 1398, list(range(0, 375, 22)))
        assert not any("cut short" in t for t in label[3]), label


# Frozen argon written by -x beside a TRR (velocity and force blocks
# declared, never written): with every value alike, the frame sets before a
# cut fit more than one layout.
FROZEN_CUTS = [dict(nstxout_compressed=8, nstvout=4, nstfout=5, nsteps=920),
               dict(nstxout_compressed=7, nstvout=8, nstfout=7, nsteps=766)]


@needs_gmx
def test_a_frozen_run_cut_before_the_positions_of_its_frame_set_before_the_last_reads_its_whole_frame_sets(tmp_path):
    # Cut right after that frame set's header, its lambdas or its box: its
    # header's first time tells the layout the whole file reads with, so
    # the frame sets before read at their steps, and the frames read and
    # named add up to those the file holds up to its last frame set.
    tng_or_skip()

    def run(k):
        folder = tmp_path / str(k)
        argon_run(folder, "-x", "x.tng", "-o", "v.trr", frozen=True, **FROZEN_CUTS[k])
        return folder / "x.tng"

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        files = list(pool.map(run, range(len(FROZEN_CUTS))))
    cut = tmp_path / "cut.tng"
    for layout, path in zip(FROZEN_CUTS, files):
        data = path.read_bytes()
        base, known = read_told(path)
        assert base == list(range(0, layout["nsteps"] + 1, layout["nstxout_compressed"])) and not known, (path, known)
        blocks = tng_blocks(data)
        k, last = [i for i, b in enumerate(blocks) if b[3] == "TRAJECTORY FRAME SET"][-2:]
        cut.write_bytes(data[:blocks[last][0]])
        held, _ = read_told(cut)  # (the frames of the frame sets before the last)
        assert held == base[:len(held)] and len(held) >= len(base) - 1, (path, held)
        cut.write_bytes(data[:blocks[k][0]])
        before, _ = read_told(cut)
        names = [b[3] for b in blocks[k + 1:last]]
        for at in [b[0] for b in blocks[k + 1:k + 2 + names.index("POSITIONS")]]:
            cut.write_bytes(data[:at])
            steps, told = read_told(cut)
            label = (str(path), at, told)
            assert steps == base[:len(steps)] and len(steps) >= len(before), label
            assert len(steps) + frames_named(told) == len(held), label


@needs_gmx
def test_a_moving_run_s_last_frame_set_whose_first_frame_is_edited_names_the_frames_its_blocks_hold(tmp_path):
    # An -x file of positions every 10 steps and velocities every 50, its
    # last frame set's first frame moved: the frame set before fits two
    # layouts, which its positions' values tell apart, so its every frame
    # reads at its step and the last frame set's are named.
    tng_or_skip()
    argon_run(tmp_path, "-x", "x.tng", nstxout_compressed=10, nstvout=50, nstfout=0, nsteps=500)
    path = tmp_path / "x.tng"
    data = path.read_bytes()
    base = list(range(0, 510, 10))
    assert read_told(path) == (base, [])
    last = frame_set_blocks(data)[-1][0]
    for value in (492, 495, 500, 502, 510):
        steps, _, label = header_edit_read(tmp_path, data, last, 0, "q", value, 100, base)
        assert steps == base[:len(steps)] and len(steps) >= 50, label


PEER_READ = textwrap.dedent("""
    import json, sys, warnings
    import numpy as np
    warnings.simplefilter("ignore")
    for path in sys.argv[2:]:
        frames = []
        try:
            if sys.argv[1] == "chemfiles":
                import chemfiles
                t = chemfiles.Trajectory(path)
                for k in range(t.nsteps):
                    f = t.read_step(k)
                    frames.append([f.step, np.asarray(f.positions).tolist(), list(f.cell.lengths)])
            else:
                from MDAnalysis.coordinates.TNG import TNGReader
                for ts in TNGReader(path):
                    frames.append([int(ts.data["step"]), ts.positions.tolist(),
                                   None if ts.dimensions is None else ts.dimensions[:3].tolist()])
        except BaseException as e:  # chemfiles' errors are not Exceptions
            frames = f"{type(e).__name__}: {e}"
        print(json.dumps(frames), flush=True)
""")


def peer_reads(paths):
    """What chemfiles and MDAnalysis's TNG reader (pytng) make of each file,
    read in order in a child for each peer (another taking over from the file
    after one a peer dies on): {(peer, path): [(step, positions, cell
    lengths)], its error, or "SIGSEGV"}."""
    env = peer_env()
    got = {}
    for peer in ("chemfiles", "pytng"):
        left = list(map(str, paths))
        while left:
            run = subprocess.run([sys.executable, "-c", PEER_READ, peer, *left], env=env, capture_output=True,
                                 text=True, timeout=300)
            lines = run.stdout.splitlines()
            for path, line in zip(left, lines):
                frames = json.loads(line)
                got[(peer, path)] = frames if isinstance(frames, str) else [
                    (step, np.array(x), None if cell is None else np.array(cell)) for step, x, cell in frames]
            left = left[len(lines):]
            if left:
                assert run.returncode == -signal.SIGSEGV, run.stderr
                got[(peer, left.pop(0))] = "SIGSEGV"
    return got


# Frames written as TNG by us and by `gmx trjconv` from our TRR: (atoms,
# steps, box lengths or None, positions: "random" or "line", 1 Å apart).
BOTH_WAYS = {
    "box": (12, [0, 10, 20, 30, 40], 25.0, "random"),
    "no box": (12, [0, 10, 20, 30, 40], None, "random"),
    "single frame, no box": (12, [0], None, "random"),
    "one step apart": (12, [0, 1, 2, 3, 4], 25.0, "random"),
    "compressed, no box": (200, [0, 10, 20], None, "random"),
    "250 atoms on a line": (250, [0, 10, 20], 300.0, "line"),
}


@needs_gmx
def test_what_the_peers_read_of_our_tng_and_of_gromacs_s_of_the_same_frames(tmp_path):
    tng_or_skip()
    pytest.importorskip("chemfiles")
    pytest.importorskip("MDAnalysis.coordinates.TNG")
    rng = np.random.default_rng(12)
    files, written = {}, {}
    for name, (n, steps, box, layout) in BOTH_WAYS.items():
        if layout == "line":
            coords = np.tile(np.stack([np.arange(n), np.zeros(n), np.zeros(n)], 1), (len(steps), 1, 1))
        else:
            coords = rng.uniform(0, 20, (len(steps), n, 3))
        coords = coords.astype(np.float32)
        folder = tmp_path / name.replace(" ", "_").replace(",", "")
        folder.mkdir()
        for fmt in ("tng", "trr"):
            with s.PyTrajectoryWriter.open(str(folder / f"ours.{fmt}"), fmt, n) as w:
                for f, step in enumerate(steps):
                    kw = {} if box is None else {"box_lengths": np.full(3, box, np.float32)}
                    w.write_frame(coords[f], step=step, time_ps=0.5 * step, **kw)
        (folder / "s.gro").write_text(f"atoms\n{n:5d}\n" + "".join(
            f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n" for i in range(n)) + "   0.0 0.0 0.0\n")
        gmx("trjconv", "-f", "ours.trr", "-s", "s.gro", "-o", "gmx.tng", cwd=folder, stdin="0\n")
        files[name] = (folder / "ours.tng", folder / "gmx.tng")
        written[name] = coords
        for path in files[name]:  # ours and GROMACS read both as written
            back = s.PyTrajectory.open_tng(str(path), system_of(n)).read_chunk()
            assert back["step"].tolist() == steps and (back["box"] is None) == (box is None)
            np.testing.assert_allclose(back["coords"], coords, rtol=0, atol=0.0051)
            assert gmx_check(path)["Coords"] == len(steps)
    got = peer_reads([p for pair in files.values() for p in pair])

    def reads(peer, path, name):
        frames = got[(peer, str(path))]
        if isinstance(frames, str):
            return False
        n, steps, box, _ = BOTH_WAYS[name]
        assert [f[0] for f in frames] == steps, (peer, path)
        for f, (_, x, cell) in enumerate(frames):
            np.testing.assert_allclose(x, written[name][f], rtol=0, atol=0.0051)  # GROMACS's 0.001 nm
            if peer == "chemfiles":  # a zero box reads as none: an infinite cell of zero lengths
                np.testing.assert_allclose(cell, [box or 0.0] * 3, rtol=1e-6)
            else:
                np.testing.assert_allclose(cell, [box] * 3, rtol=1e-6)
        return True

    seen = {}
    for name, (ours, theirs) in files.items():
        seen[name] = {peer: (reads(peer, ours, name), reads(peer, theirs, name))
                      if name != "250 atoms on a line" else (got[(peer, str(ours))], got[(peer, str(theirs))])
                      for peer in ("chemfiles", "pytng")}
    # chemfiles reads ours wherever it reads GROMACS's; of trjconv's, the single frame only.
    assert {name: r["chemfiles"] for name, r in seen.items()} == {
        "box": (True, False), "no box": (True, False), "single frame, no box": (True, True),
        "one step apart": (False, False), "compressed, no box": (True, False),
        "250 atoms on a line": ("SIGSEGV", "SIGSEGV")}
    # pytng reads no file without a box, ours or GROMACS's; of trjconv's, the
    # frames one step apart only.
    assert {name: r["pytng"] for name, r in seen.items()} == {
        "box": (True, False), "no box": (False, False), "single frame, no box": (False, False),
        "one step apart": (True, True), "compressed, no box": (False, False),
        "250 atoms on a line": ("SIGSEGV", "SIGSEGV")}
    for name in ("no box", "compressed, no box"):
        for path in files[name]:
            assert got[("pytng", str(path))] == "TypeError: 'NoneType' object is not subscriptable", (name, path)
    # chemfiles reads our boxless files as no box in every run, as in the first.
    boxless = [files[name][0] for name in ("no box", "single frame, no box", "compressed, no box")]
    again = peer_reads(boxless)
    for path in boxless:
        first, second = got[("chemfiles", str(path))], again[("chemfiles", str(path))]
        assert [(f[0], f[2].tolist()) for f in first] == [(f[0], f[2].tolist()) for f in second], path
        assert all(f[2].tolist() == [0.0] * 3 for f in second), path
    readme = " ".join((Path(__file__).resolve().parents[2] / "sylo-py/docs/conventions/tng.md").read_text().split())
    assert ("chemfiles reads ours wherever it reads GROMACS's, with the same numbers (GROMACS's to its 0.001 nm "
            "compression), and of `trjconv`'s files it read the single-frame ones only; of `trjconv`'s files pytng "
            "read only that of frames one step apart. pytng reads no file without a box") in readme
    assert ("chemfiles 0.10.4 reads our boxless files, of one frame or many, as no box (an infinite cell of "
            "zero lengths), the same in every run") in readme


def test_compressed_frame_sets_read_alike_by_every_route(tmp_path):
    """Frame sets of TNG-compressed positions of one size and a shorter last
    one (100, 100, 37 frames) read as written by read_chunk at its default
    chunk, one frame a call, read_chunk_into of one and of 7 frames and a
    selection, and again after the file's other kind of set: each route
    decodes every frame set once, in place, over the buffers of the last."""
    tng_or_skip()
    n, frames = 2003, 237
    rng = np.random.default_rng(21)
    coords = (rng.random((frames, n, 3)) * 60.0).astype(np.float32)
    path = tmp_path / "sets.tng"
    with s.PyTrajectoryWriter.open(str(path), "tng", n) as w:
        for f in range(frames):
            w.write_frame(coords[f], box_lengths=np.full(3, 61.0, np.float32), step=10 * f, time_ps=0.02 * f)
    system = s.PySystem.from_arrays({"name": ["C"] * n})

    def chunks(**kw):
        traj = s.PyTrajectory.open_tng(str(path), system)
        parts = []
        while (c := traj.read_chunk(**kw)) is not None:
            parts.append(c["coords"].copy())
        return np.concatenate(parts)

    whole = chunks()
    assert whole.shape == (frames, n, 3)
    assert np.abs(whole - coords).max() < 0.01  # the writer's precision, 0.001 nm
    assert np.array_equal(chunks(max_frames=1), whole)
    picks = [n - 1, 0, 1000, 0]
    assert np.array_equal(chunks(atom_indices=picks, max_frames=5), whole[:, picks])
    for size in (1, 7):
        traj = s.PyTrajectory.open_tng(str(path), system)
        out = np.full((size, n, 3), np.nan, np.float32)
        got = []
        while (k := traj.read_chunk_into(out)) > 0:
            got.append(out[:k].copy())
        assert np.array_equal(np.concatenate(got), whole), size
    # Backwards and across sets: a frame set read again after another.
    traj = s.PyTrajectory.open_tng(str(path), system)
    back = traj.read_frames([236, 5, 150, 99, 100])["coords"]
    assert np.array_equal(back, whole[[236, 5, 150, 99, 100]])

"""Trajectory files at hostile paths and on failing disks. Writers write
through a link at their path to the file it names, never block on a FIFO,
refuse devices, and report every failure to write, with the path, to the
caller of write_frame or flush, or as one warning when a writer is
dropped unclosed. Readers refuse special files at once, never buffer a line without
limit, and name the file and the frame of every error."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import sylo_py as s

WRITERS = ["xtc", "trr", "dcd", "gro", "g96", "h5md", "tng", "cpt"]
# Written strictly forward, so a FIFO with a reader will do.
STREAMED = {"xtc", "trr", "gro", "g96", "cpt"}
READERS = ["xtc", "trr", "dcd", "pdb", "gro", "g96", "cpt", "h5md", "tng"]
TEXT = {"pdb", "gro", "g96"}

N = 10
COORDS = (np.arange(3 * N, dtype=np.float32).reshape(N, 3) * 0.7 + 1.0)
BOX = np.array([30.0, 30.0, 30.0], np.float32)


def box_of(fmt):
    # XYZ holds no box, and says so of a frame given one.
    return {} if fmt == "xyz" else {"box_lengths": BOX}


def frames_of(fmt):
    return 1 if fmt == "cpt" else 3


def write_frames(path, fmt):
    w = s.PyTrajectoryWriter.open(str(path), fmt, N)
    for i in range(frames_of(fmt)):
        w.write_frame(COORDS + i, box_lengths=BOX, time_ps=float(i))
    w.flush()
    del w


def tng_or_skip():
    try:
        s.PyTrajectoryWriter.open(os.devnull + ".absent/x.tng", "tng", 1)
    except RuntimeError as e:
        if str(e).startswith("unsupported: "):
            pytest.skip(f"TNG library unavailable here: {e}")


# Runs `code` in a child interpreter with P, D and the rest of argv set; it
# prints one JSON line. The timeout turns a hang into a failure.
PRELUDE = textwrap.dedent("""
    import json, os, resource, signal, sys, time
    import numpy as np
    import sylo_py
    P, D, FMT = sys.argv[1], sys.argv[2], sys.argv[3]
    N = 10
    COORDS = (np.arange(3 * N, dtype=np.float32).reshape(N, 3) * 0.7 + 1.0)
    BOX = np.array([30.0, 30.0, 30.0], np.float32)
    FRAMES = 1 if FMT == "cpt" else 3

    def hwm():
        for line in open('/proc/self/status'):
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) // 1024

    def outcome(call):
        t0, before = time.process_time(), hwm()  # CPU seconds, not the machine's load
        try:
            got = repr(call())
        except Exception as e:
            got = type(e).__name__ + ': ' + str(e)
        return {'seconds': time.process_time() - t0, 'grew_mb': hwm() - before, 'got': got}
""")


def run_child(code, *args, timeout=30):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, timeout=timeout, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("fmt", WRITERS)
def test_writer_through_a_link_writes_the_file_it_names(tmp_path, fmt):
    if fmt == "tng":
        tng_or_skip()
    target = tmp_path / "kept" / f"run.{fmt}"
    target.parent.mkdir()
    target.write_bytes(b"the run before")
    out = tmp_path / f"out.{fmt}"
    out.symlink_to(os.path.relpath(target, tmp_path))
    write_frames(out, fmt)
    assert out.is_symlink() and not any(p.name.startswith(".") for p in target.parent.iterdir())
    plain = tmp_path / f"plain.{fmt}"
    write_frames(plain, fmt)
    system = s.PySystem.from_arrays({"name": ["X"] * N})
    assert s.open_trajectory_auto(str(target), system).count_frames() == frames_of(fmt)
    if fmt not in ("h5md", "tng"):  # those stamp creation times into the file
        assert target.read_bytes() == plain.read_bytes()


@pytest.mark.parametrize("fmt", WRITERS + ["xyz", "pdb"])
@pytest.mark.parametrize("before", [None, b"the file that was there"])
def test_a_writer_whose_first_frames_are_refused_leaves_the_path_as_it_was(tmp_path, fmt, before):
    if fmt == "tng":
        tng_or_skip()
    path = tmp_path / f"out.{fmt}"
    if before is not None:
        path.write_bytes(before)
    system = s.PySystem.from_arrays({"name": ["X"] * N})
    kw = {"system": system} if fmt in ("xyz", "pdb") else {}
    w = s.PyTrajectoryWriter.open(str(path), fmt, N, **kw)
    bad = COORDS.copy()
    bad[3, 1] = np.nan
    at0 = {**box_of(fmt), "time_ps": 0.0}
    for _ in range(2):
        with pytest.raises(RuntimeError) as refused:
            w.write_frame(bad, **at0)
        assert "nan" in str(refused.value) and ".tmp" not in str(refused.value)
    if fmt != "tng":  # a TNG flush closes the file
        w.flush()
    del w
    assert (path.read_bytes() if path.exists() else None) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ([path.name] if before else [])
    # A frame after the refusals is the file's first; a writer given no frame
    # leaves the empty file its format writes, as it always has.
    w = s.PyTrajectoryWriter.open(str(path), fmt, N, **kw)
    with pytest.raises(RuntimeError):
        w.write_frame(bad, **at0)
    w.write_frame(COORDS, **at0)
    del w
    assert s.open_trajectory_auto(str(path), system).count_frames() == 1
    empty = tmp_path / f"empty.{fmt}"
    del_writer = s.PyTrajectoryWriter.open(str(empty), fmt, N, **kw)
    del del_writer
    assert empty.is_file()


def _cell(*rows):
    return {"box_matrix": np.array(rows, np.float32)}


# Every way a frame is refused, by the binding's own checks or the format
# writer: (name, write_frame keywords, exception). Velocities go only to the
# formats that hold them, so the others refuse them for their count or kind.
REFUSALS = [
    ("singular cell", _cell([20, 0, 0], [40, 0, 0], [0, 0, 20]), RuntimeError),
    ("flat cell", _cell([20, 0, 0], [0, 20, 0], [10, 10, 0]), RuntimeError),
    ("left-handed cell", _cell([20, 0, 0], [0, 20, 0], [0, 0, -20]), RuntimeError),
    ("negative edge", {"box_lengths": np.array([30, -30, 30], np.float32)}, RuntimeError),
    ("zero edge", {"box_lengths": np.array([30, 0, 30], np.float32)}, RuntimeError),
    ("1e-6 edge", {"box_lengths": np.array([30, 1e-6, 30], np.float32)}, RuntimeError),
    ("atoms short", {"coords": COORDS[:-1]}, RuntimeError),
    ("box of 4 values", {"box_lengths": np.full(4, 30, np.float32)}, RuntimeError),
    ("velocities of one atom more", {"velocities": np.zeros((N + 1, 3), np.float32)}, RuntimeError),
    ("step -1", {"step": -1}, OverflowError),
    ("float64 coords", {"coords": COORDS.astype(np.float64)}, TypeError),
    ("nan coords", {"coords": np.where(np.arange(N)[:, None] == 3, np.nan, COORDS).astype(np.float32)},
     RuntimeError),
]
ALL_WRITERS = WRITERS + ["xyz", "pdb", "netcdf"]


def _open(path, fmt):
    kw = {"system": s.PySystem.from_arrays({"name": ["X"] * N})} if fmt in ("xyz", "pdb") else {}
    return s.PyTrajectoryWriter.open(str(path), fmt, N, **kw)


def _refuse(w, kw, error, fmt, k):
    frame = {"coords": COORDS, **box_of(fmt), "time_ps": float(k), **kw}
    try:
        w.write_frame(frame.pop("coords"), **frame)
    except error as e:  # no traceback kept: it would hold the writer past `del`
        assert ".tmp" not in str(e)
    else:
        raise AssertionError(f"frame with {kw} written")


def _good(w, k, fmt):
    w.write_frame(COORDS + k, **box_of(fmt), time_ps=float(k))


@pytest.mark.parametrize("fmt", ALL_WRITERS)
def test_every_refusal_keeps_the_file_at_the_path_or_the_frames_before_it(tmp_path, fmt):
    if fmt == "tng":
        tng_or_skip()
    before = b"the file that was there"
    good = 1 if fmt == "cpt" else 2
    # The frames written before a refusal, as a writer given only them leaves them.
    ref = tmp_path / f"ref.{fmt}"
    w = _open(ref, fmt)
    for k in range(good):
        _good(w, k, fmt)
    w.close()
    system = s.PySystem.from_arrays({"name": ["X"] * N})
    want = s.open_trajectory_auto(str(ref), system).read_chunk()["coords"]
    for name, kw, error in REFUSALS:
        for ending in ("close", "with", "del"):
            for written in (0, good):
                case = f"{name}, {written} frames before, ended by {ending}"
                path = tmp_path / name.replace(" ", "_") / f"{ending}{written}.{fmt}"
                path.parent.mkdir(exist_ok=True)
                path.write_bytes(before)
                w = _open(path, fmt)
                if ending == "with":
                    with w:
                        for k in range(written):
                            _good(w, k, fmt)
                        _refuse(w, kw, error, fmt, written)
                else:
                    for k in range(written):
                        _good(w, k, fmt)
                    _refuse(w, kw, error, fmt, written)
                    if ending == "close":
                        w.close()
                del w
                if not written:
                    assert path.read_bytes() == before, case
                elif fmt in ("h5md", "tng"):  # those stamp creation times into the file
                    got = s.open_trajectory_auto(str(path), system).read_chunk()["coords"]
                    assert np.array_equal(got, want), case
                else:
                    assert path.read_bytes() == ref.read_bytes(), case
        assert sorted(p.name for p in path.parent.iterdir()) == sorted(
            f"{e}{k}.{fmt}" for e in ("close", "with", "del") for k in (0, good)), name


# A frame lacking a time (or, for XYZ, given a box) and then refused: the
# frames written before and after it carry times and no box.
@pytest.mark.parametrize("fmt,bad", [(f, "nan") for f in ("xtc", "trr", "h5md", "tng", "dcd", "xyz")]
                         + [(f, "step") for f in ("xtc", "tng", "h5md")])
def test_a_refused_frame_draws_no_warning_of_what_it_lacks(tmp_path, fmt, bad):
    if fmt == "tng":
        tng_or_skip()
    path = tmp_path / f"t.{fmt}"
    w = _open(path, fmt)
    _good(w, 0, fmt)
    coords = COORDS.copy()
    if bad == "nan":
        coords[3, 1] = np.nan
    kw = {"step": 2**63 if fmt == "h5md" else 2**31} if bad == "step" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="nan|step"):
            w.write_frame(coords, **({"box_lengths": BOX} if fmt == "xyz" else {}), **kw)
    _good(w, 1, fmt)
    w.close()
    got = s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["X"] * N})).read_chunk()
    assert got["frames"] == 2 and (fmt == "xyz" or list(got["time_ps"]) == [0.0, 1.0])


def test_a_notice_spent_on_a_frame_refused_late_comes_again(tmp_path):
    # A TNG frame set rule, known only to the file as written, refuses the
    # third frame: the notice of a time made from the step then goes to the
    # frame written after it.
    tng_or_skip()
    w = s.PyTrajectoryWriter.open(str(tmp_path / "t.tng"), "tng", N)
    w.write_frame(COORDS, step=0, time_ps=0.0)
    w.write_frame(COORDS, step=1, time_ps=1.0)
    with pytest.warns(UserWarning) as got:
        with pytest.raises(RuntimeError, match="follows step 1 by 4 steps"):
            w.write_frame(COORDS, step=5)
        w.write_frame(COORDS, step=2)
    w.close()
    assert any(re.search(r"frame 2 was given no time: .* \(2 ps\)", str(x.message)) for x in got), got


@pytest.mark.parametrize("fmt", WRITERS)
def test_writer_refuses_devices_folders_and_fifos_without_reader(tmp_path, fmt):
    if fmt == "tng":
        tng_or_skip()
    fifo = tmp_path / f"pipe.{fmt}"
    os.mkfifo(fifo)
    r = run_child("""
        print(json.dumps([outcome(lambda: sylo_py.PyTrajectoryWriter.open(p, FMT, N))
                          for p in (P, '/dev/full', D)]))
    """, fifo, tmp_path, fmt)
    # A folder is the OSError of its cause, as open() raises it.
    for (path, error, reason), got in zip([(fifo, "RuntimeError", "FIFO has no reader"),
                                           ("/dev/full", "RuntimeError", "not a regular file"),
                                           (tmp_path, "IsADirectoryError", "Is a directory")], r):
        assert got["seconds"] < 1.0, got
        assert got["got"].startswith(f"{error}: ") and f"{path}: {reason}" in got["got"], got
    assert os.path.exists("/dev/full") and not os.path.isfile("/dev/full")


@pytest.mark.parametrize("fmt", WRITERS)
def test_writer_into_a_fifo_with_a_reader(tmp_path, fmt):
    if fmt == "tng":
        tng_or_skip()
    fifo, got = tmp_path / f"pipe.{fmt}", tmp_path / "received"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["sh", "-c", f'exec cat "{fifo}" > "{got}"'])
    try:
        deadline = time.monotonic() + 30  # a bound on a hang: left once cat has the FIFO open
        while True:  # until the reader is waiting at the other end
            try:
                w = s.PyTrajectoryWriter.open(str(fifo), fmt, N)
                break
            except RuntimeError as e:
                if "FIFO has no reader" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        for i in range(frames_of(fmt)):
            w.write_frame(COORDS + i, box_lengths=BOX, time_ps=float(i))
        w.flush()
        del w
        reader.wait(timeout=10)
    except RuntimeError as e:
        # Formats that settle their file in place need one that can seek.
        assert fmt not in STREAMED, e
        assert str(e).endswith(f"{fifo}: not a regular file"), e
        reader.wait(timeout=10)
        return
    finally:
        if reader.poll() is None:
            reader.kill()
    assert fmt in STREAMED
    plain = tmp_path / f"plain.{fmt}"
    write_frames(plain, fmt)
    assert got.read_bytes() == plain.read_bytes()


@pytest.mark.parametrize("fmt", WRITERS)
def test_writer_on_a_file_that_cannot_grow_reports_with_the_path(tmp_path, fmt):
    if fmt == "tng":
        tng_or_skip()
    # Writes fail with EFBIG as on a full disk: the flush or a write raises;
    # a TNG file, written whole when finished, fails when a writer dropped
    # without a flush finishes it, which gives one warning naming it.
    r = run_child("""
        import warnings
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (300, 300))
        hooked, warned = [], []
        sys.unraisablehook = lambda u: hooked.append(f'{u.exc_type.__name__}: {u.exc_value}')
        warnings.showwarning = lambda message, category, *rest: warned.append(f'{category.__name__}: {message}')

        def write(path):
            w = sylo_py.PyTrajectoryWriter.open(path, FMT, N)
            for i in range(FRAMES):
                w.write_frame(COORDS + i, box_lengths=BOX, time_ps=float(i))
            return w

        def flushed():
            write(P + '/flushed.' + FMT).flush()

        def dropped():
            w = write(P + '/dropped.' + FMT)
            w = None  # dropped here

        raised = outcome(flushed)
        dropped = outcome(dropped)
        print(json.dumps({'raised': raised['got'], 'dropped': dropped['got'], 'hooked': hooked,
                          'warned': warned}))
    """, tmp_path, tmp_path, fmt)
    assert r["raised"].startswith("RuntimeError: ") and f"{tmp_path}/flushed.{fmt}: " in r["raised"], r
    if fmt != "tng":
        assert r["dropped"].startswith("RuntimeError: ") and f"{tmp_path}/dropped.{fmt}: " in r["dropped"]
        return
    let_go = [w for w in r["warned"] if f"/dropped.{fmt}' was let go" in w]
    assert r["hooked"] == [] and len(let_go) == 1, r
    assert let_go[0].startswith(f"UserWarning: PyTrajectoryWriter '{tmp_path}/dropped.{fmt}' was let go "
                                "without close(), and closing it then failed: "), r


def test_dropped_writer_that_fails_keeps_the_exception_being_raised(tmp_path):
    tng_or_skip()  # a TNG file is written when it is finished: here, as the writer is dropped
    r = run_child("""
        import warnings
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        hooked, warned = [], []
        sys.unraisablehook = lambda u: hooked.append(str(u.exc_value))
        warnings.showwarning = lambda message, *rest: warned.append(str(message))

        def fails():
            w = sylo_py.PyTrajectoryWriter.open(P, 'tng', N)
            w.write_frame(COORDS, box_lengths=BOX)
            raise KeyError('mine')  # the writer is dropped while this unwinds

        print(json.dumps({'got': outcome(fails)['got'], 'hooked': hooked, 'warned': warned}))
    """, tmp_path / "t.tng", tmp_path, "tng")
    assert r["got"] == "KeyError: 'mine'"
    let_go = [w for w in r["warned"] if "was let go without close()" in w]
    assert r["hooked"] == [] and len(let_go) == 1 and f"{tmp_path}/t.tng: " in let_go[0], r


# ---------------------------------------------------------------- readers

def make_special(kind, folder, name):
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "fifo_link":
        os.mkfifo(folder / ("real_" + name))
        os.symlink(folder / ("real_" + name), path)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        path.mkdir()
    else:  # 2 GiB without a line end, sparse: no disk space used
        with open(path, "wb") as f:
            f.truncate(2 << 30)
    return path


READER_CASES = [(fmt, kind) for fmt in READERS
                for kind in ["fifo", "fifo_link", "dev_zero", "directory", "sparse_2gib"]
                if kind != "sparse_2gib" or fmt in TEXT]


@pytest.mark.parametrize("fmt,kind", READER_CASES)
def test_reader_refuses_special_files_at_once(tmp_path, fmt, kind):
    if fmt == "tng":
        tng_or_skip()
    path = make_special(kind, tmp_path, f"in.{fmt}")
    r = run_child("""
        system = sylo_py.PySystem.from_arrays({'name': ['X']})
        opener = getattr(sylo_py.PyTrajectory, 'open_' + FMT)
        print(json.dumps([outcome(lambda: opener(P, system)),
                          outcome(lambda: sylo_py.open_trajectory_auto(P, system))]))
    """, path, tmp_path, fmt)
    reason = {"fifo": "FIFO has no writer", "fifo_link": "FIFO has no writer",
              "dev_zero": "not a regular file", "directory": "Is a directory",
              "sparse_2gib": "line 1 is longer than 64 KiB"}[kind]
    for got in r:
        assert got["seconds"] < 2.0, got
        assert got["grew_mb"] < 200, got
        if kind == "directory":  # the OSError of its cause, as open() raises it
            assert got["got"] == f"IsADirectoryError: io error: {path}: Is a directory", got
            continue
        assert got["got"].startswith("RuntimeError: ") and f"{fmt} error: {path}: " in got["got"], got
        assert reason in got["got"], got


def test_cg_agent_run_refuses_a_trajectory_fifo(tmp_path):
    fifo = tmp_path / "t.gro"
    os.mkfifo(fifo)
    (tmp_path / "beads.ndx").write_text("[ B1 ]\n1\n[ B2 ]\n2\n")
    (tmp_path / "cg.itp").write_text("[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n"
                                     "[ bonds ]\n1 2 1 0.5 1000\n")
    r = run_child("""
        req = {'schema_version': 'kelm-cg.agent.v1', 'name': 'x',
               'trajectory_source': {'kind': 'external', 'path': P},
               'mapping': {'mode': 'ndx', 'ndx': D + '/beads.ndx'},
               'reference_source': {'kind': 'external', 'bonded_terms': {
                   'kind': 'gromacs_itp', 'path': D + '/cg.itp', 'molecule_type': 'CG'}},
               'output': {'out_dir': D + '/out'}}
        print(json.dumps(outcome(lambda: sylo_py.cg_agent_run(json.dumps(req)))))
    """, fifo, tmp_path, "gro")
    assert r["seconds"] < 2.0, r
    assert f"gro error: {fifo}: FIFO has no writer" in r["got"], r


def test_gro_is_still_read_from_a_fifo_with_a_writer(tmp_path):
    text = "".join(f"t t={i}.5\n    1\n    1SOL     OW    1   0.{i}00   0.100   0.100\n   2.0   2.0   2.0\n"
                   for i in range(1, 4))
    fifo = tmp_path / "in.gro"
    os.mkfifo(fifo)
    # The writer holds the FIFO open (read-write, so its open does not wait)
    # until told to let go; then the reader meets the end of the data.
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        fd = os.open(sys.argv[1], os.O_RDWR)
        os.write(fd, sys.argv[2].encode())
        print('ready', flush=True)
        sys.stdin.readline()
        os.close(fd)
    """), str(fifo), text], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as writer:
        try:
            assert writer.stdout.readline() == "ready\n"
            system = s.PySystem.from_arrays({"name": ["OW"]})
            traj = s.PyTrajectory.open_gro(str(fifo), system)
            first = traj.read_chunk(max_frames=2)
            writer.stdin.write("\n")
            writer.stdin.flush()
            rest = traj.read_chunk(max_frames=5)
            assert first["time_ps"].tolist() == [1.5, 2.5] and rest["time_ps"].tolist() == [3.5]
            assert traj.read_chunk() is None
        finally:
            writer.kill()  # the with closes its pipes and waits for it


# ---------------------------------------------------------------- damaged files

def xtc_frame_offsets(data):
    """Byte offsets of each frame of an XTC file (more than nine atoms)."""
    offsets, at = [], 0
    while at < len(data):
        offsets.append(at)
        nbytes = struct.unpack(">i", data[at + 88:at + 92])[0]
        at += 92 + (nbytes + 3) // 4 * 4
    return offsets


@pytest.mark.parametrize("precision,why", [
    (0.0, "precision 0 is not finite and positive"),
    (float("nan"), "precision nan is not finite and positive"),
    (-1.0, "precision -1 is not finite and positive"),
    (float("inf"), "precision inf is not finite and positive"),
    # So small that 32-bit integers times 1 / precision nm pass a float in Å.
    (1e-30, "precision 1e-30 is too small: positions of its 32-bit integers pass the range of a "
            "32-bit float in Å"),
    (3e-31, "precision 3e-31 is too small: positions of its 32-bit integers pass the range of a "
            "32-bit float in Å"),
    (1e-45, "precision 1e-45 is too small: positions of its 32-bit integers pass the range of a "
            "32-bit float in Å"),
])
def test_xtc_frame_with_impossible_precision_is_corrupt(tmp_path, precision, why):
    path = tmp_path / "p.xtc"
    write_frames(path, "xtc")
    data = bytearray(path.read_bytes())
    at = xtc_frame_offsets(data)[1] + 56  # header (52 bytes), atom count, then the precision
    assert struct.unpack(">f", data[at:at + 4])[0] == 1000.0
    data[at:at + 4] = struct.pack(">f", precision)
    path.write_bytes(bytes(data))
    system = s.PySystem.from_arrays({"name": ["X"] * N})
    want = (f"^parse error: xtc error: {re.escape(str(path))}: frame 1: Error while reading trajectory: "
            rf"C API returned error code Exdr3dx \({re.escape(why)}\); {re.escape(WHOLE_BEFORE[1])}$")
    traj = s.open_trajectory_auto(str(path), system)
    with pytest.raises(RuntimeError, match=want):
        traj.read_chunk(max_frames=3)
    # The indexed and fast-path reads of the frame say the same.
    for read in (lambda t: t.read_frames([1, 2]), lambda t: t.read_frame_range(1, 3, 1),
                 lambda t: t.read_chunk_into(np.zeros((3, N, 3), np.float32))):
        with pytest.raises(RuntimeError, match=want):
            read(s.open_trajectory_auto(str(path), system))
    # A count passes frames as a skip does, and finds the precision the
    # header shows. A precision just large enough reads.
    with pytest.raises(RuntimeError, match=want):
        s.open_trajectory_auto(str(path), system).count_frames()
    data[at:at + 4] = struct.pack(">f", 6.4e-29)
    path.write_bytes(bytes(data))
    assert s.open_trajectory_auto(str(path), system).count_frames() == frames_of("xtc")


# What a message about frame k adds: the frames before it are whole, and how to read them.
WHOLE_BEFORE = {
    1: "frame 0 before it is whole: read it with read_frames(range(1)) or stream it with "
       "read_chunk(max_frames=1)",
    2: "frames 0 to 1 before it are whole: read them with read_frames(range(2)) or stream them "
       "with read_chunk(max_frames=1)",
}


def cut(path, keep):
    data = path.read_bytes()
    path.write_bytes(data[:keep(len(data))])


def flip(path, at, to):
    data = bytearray(path.read_bytes())
    data[at] = to
    path.write_bytes(bytes(data))


# format, damage, the error: its kind, then the frame (None at open) and the detail
DAMAGED = [
    ("xtc", lambda p: flip(p, 3, 0), "parse error: ", None,
     "Error while reading atom number from trajectory: C API returned error code ExdrMagic"),
    # Damage in a frame before the last (a cut last frame reads its whole
    # frames: test_a_trajectory_cut_inside_its_last_frame_reads_its_whole_frames).
    ("xtc", lambda p: flip(p, xtc_frame_offsets(p.read_bytes())[1] + 3, 0), "parse error: ", 1,
     "Error while reading trajectory: C API returned error code ExdrMagic"),
    ("trr", lambda p: flip(p, len(p.read_bytes()) // 3 + 3, 0), "parse error: ", 1,
     "Error while reading trajectory: C API returned error code ExdrMagic"),
    ("dcd", lambda p: flip(p, 0, 7), "unsupported: ", None, "unsupported DCD record marker"),
    ("dcd", lambda p: flip(p, len(p.read_bytes()) - 2 * (56 + 3 * (4 * N + 8)), 7), "parse error: ", 1,
     "unexpected DCD coordinate record length"),
    ("cpt", lambda p: flip(p, 3, 0), "parse error: ", None,
     "invalid checkpoint header magic 171776; expected 171817"),
    ("cpt", lambda p: cut(p, lambda n: n - 4), "parse error: ", 0,
     "failed to read checkpoint footer magic as i32"),
]


@pytest.mark.parametrize("fmt,damage,kind,frame,detail", DAMAGED,
                         ids=[f"{d[0]}-{'open' if d[3] is None else 'frame'}" for d in DAMAGED])
def test_damaged_files_name_the_file_and_frame(tmp_path, fmt, damage, kind, frame, detail):
    if fmt == "tng":
        tng_or_skip()
    path = tmp_path / f"d.{fmt}"
    write_frames(path, fmt)
    damage(path)
    system = s.PySystem.from_arrays({"name": ["X"] * N})
    at = "" if frame is None else f"frame {frame}: "
    if "{last_block}" in detail:  # the block the cut runs through
        data = path.read_bytes()
        last, pos = 0, 0
        while pos + 16 <= len(data):
            last = pos
            pos += sum(struct.unpack_from("<qq", data, pos))
        detail = detail.format(last_block=last)
    want = f"^{kind}{fmt} error: {re.escape(str(path))}: {at}{re.escape(detail)}"
    if frame:
        want += f"; {re.escape(WHOLE_BEFORE[frame])}$"
    whole = 0
    with pytest.raises(RuntimeError, match=want):
        traj = s.open_trajectory_auto(str(path), system)
        while traj.read_chunk(max_frames=1) is not None:
            whole += 1
    if frame:  # the frames the message calls whole are read, streamed or by index
        assert whole == frame
        got = s.open_trajectory_auto(str(path), system).read_frames(list(range(frame)))
        assert list(got["source_indices"]) == list(range(frame))


@pytest.mark.parametrize("fmt", ["gro", "g96", "xyz"])
def test_text_trajectory_cut_in_its_last_frame_reads_the_frames_before_it(tmp_path, fmt):
    # As a writer killed mid-frame leaves it: cut at every byte of the last frame.
    system = s.PySystem.from_arrays({"name": ["C"] * N})

    def written(name, frames):
        path = tmp_path / f"{name}.{fmt}"
        w = s.PyTrajectoryWriter.open(str(path), fmt, N, system=system)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # xyz holds no box
            for i in range(frames):
                w.write_frame(COORDS + i, box_lengths=BOX, time_ps=float(i),
                              velocities=None if fmt == "xyz" else COORDS * 0.1)
        w.flush()
        del w
        return path.read_bytes()

    data, start = written("w", 3), len(written("two", 2))
    assert data.startswith(written("two", 2))
    before = s.open_trajectory_auto(str(tmp_path / f"two.{fmt}"), system).read_frames([0, 1])
    cut = tmp_path / f"c.{fmt}"

    def told(call):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            out = call()
        return out, [str(m.message) for m in got]

    after_end = 0
    for at in range(start + 1, len(data)):
        cut.write_bytes(data[:at])
        n, counted = told(lambda: s.open_trajectory_auto(str(cut), system).count_frames())

        def stream():
            t = s.open_trajectory_auto(str(cut), system)
            return list(iter(lambda: t.read_chunk(max_frames=1), None))
        chunks, streamed = told(stream)
        # Without its last line feed the file is whole; a G96 frame that
        # ends before a block every frame before it holds is cut.
        if at == len(data) - 1:
            assert (n, counted, len(chunks), streamed) == (3, [], 3, []), at
            after_end += 1
            continue
        # A GRO box line of white space alone is blank, whole or not: no box, told.
        if fmt == "gro" and data[:at].count(b"\n") == data.count(b"\n") - 1 and data[:at].rsplit(b"\n", 1)[1].isspace():
            assert n == len(chunks) == 3 and chunks[2]["box"] is None, at
            assert len(counted) == 1 and "frame 2: its box line is blank" in counted[0], counted
            continue
        assert n == len(chunks) == 2, at
        # One warning a reader, naming the file and the frame.
        assert len(counted) == 1 and streamed == counted, (at, counted, streamed)
        assert counted[0].startswith(f"{cut}: frame 2 is cut (the file ends "), counted
        assert counted[0].endswith("): read as its 2 whole frames, frame 2 dropped"), counted
        np.testing.assert_array_equal(chunks[1]["coords"][0], before["coords"][1])
    assert after_end == 1
    # Lines missing inside an earlier frame stay an error naming the frame
    # it shows in (the next frame's lines are read in their place).
    lines = data.splitlines(True)
    per = len(lines) // 3
    cut.write_bytes(b"".join(lines[:per + 8] + lines[2 * per:]))
    with pytest.raises(RuntimeError, match=rf"{fmt} error: {re.escape(str(cut))}: frame [12]: "):
        t = s.open_trajectory_auto(str(cut), system)
        t.count_frames()
        t.read_chunk(max_frames=3)


def test_frame_editor_output_through_a_link_and_on_a_full_disk(fixtures, tmp_path):
    engine = fixtures / "engine"
    target = tmp_path / "target.xtc"
    target.write_bytes(b"the run before")
    out = tmp_path / "sub.xtc"
    out.symlink_to(target)
    res = s.PyFrameEditor.run(str(engine / "box.gro"), str(engine / "md.xtc"), str(out), end=3)
    assert res["written_frames"] == 3 and out.is_symlink()
    assert s.PyTrajectory.open_xtc(str(target), s.PySystem.from_file(str(engine / "box.gro"))).count_frames() == 3
    # The finished file is flushed and closed by the editor: a failure then is its error.
    r = run_child("""
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))
        print(json.dumps(outcome(lambda: sylo_py.PyFrameEditor.run(D + '/box.gro', D + '/md.xtc', P))))
    """, tmp_path / "full.trr", engine, "trr")
    assert r["got"].startswith("RuntimeError: ") and f"trr error: {tmp_path}/full.trr: " in r["got"], r


# --- a trajectory cut inside its last frame -------------------------------------------------------

def needed_program(name):
    """The path of an engine's program; missing, a failure where make test installs it."""
    import shutil
    path = shutil.which(name)
    if path is None:
        if os.environ.get("SYLO_REQUIRE_PEERS") or os.environ.get("CI"):
            pytest.fail(f"{name} is not installed, though make test installs it")
        pytest.skip(f"{name} is not installed")
    return path


def ours(fmt):
    def write(path, frames):
        w = s.PyTrajectoryWriter.open(str(path), fmt, N, system=s.PySystem.from_arrays({"name": ["C"] * N}))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # XYZ and PDB hold no time
            for i in range(frames):
                w.write_frame(COORDS + i, box_lengths=BOX, time_ps=float(i))
        w.close()
    return write


def mdanalysis(fmt):
    def write(path, frames):
        mda = pytest.importorskip("MDAnalysis")
        u = mda.Universe.empty(N, trajectory=True)
        u.add_TopologyAttr("name", ["C"] * N)
        u.add_TopologyAttr("resname", ["X"])
        u.dimensions = [*BOX, 90, 90, 90]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kw = {"multiframe": True} if fmt == "pdb" else {}
            with mda.Writer(str(path), N, **kw) as w:
                for i in range(frames):
                    u.atoms.positions = COORDS + i
                    w.write(u.atoms)
    return write


def parmed_mdcrd(path, frames):
    pmd = pytest.importorskip("parmed")
    t = pmd.amber.AmberMdcrd(str(path), N, True, mode="w")
    for i in range(frames):
        t.add_coordinates(COORDS + i)
        t.add_box(BOX)
    t.close()


def trjconv(fmt):
    def write(path, frames):
        gmx = needed_program("gmx")
        src, conf = path.with_name(f"src{frames}.trr"), path.with_name("conf.gro")
        ours("trr")(src, frames)
        ours("gro")(conf, 1)
        subprocess.run([gmx, "-quiet", "trjconv", "-f", str(src), "-s", str(conf), "-o", str(path)],
                       input="0\n", capture_output=True, text=True, check=True)
    return write


def lammps_dump(path, frames):
    lmp = needed_program("lmp")
    path.with_suffix(".in").write_text(
        "units lj\natom_style atomic\nlattice fcc 0.8442\nregion box block 0 1 0 1 0 1\ncreate_box 1 box\n"
        "create_atoms 1 box\nmass 1 1.0\nvelocity all create 1.0 87287\npair_style lj/cut 2.5\n"
        f"pair_coeff 1 1 1.0 1.0 2.5\nfix 1 all nve\ndump d all custom 5 {path.name} id type x y z\n"
        f"run {5 * (frames - 1)}\n")
    subprocess.run([lmp, "-in", path.with_suffix(".in").name, "-log", "none", "-screen", "none"],
                   cwd=path.parent, check=True)


# (name, writer, extension, atoms): every trajectory format, as we write it
# and as a peer or engine does.
CUT_WRITERS = [(f"ours-{f}", ours(f), {"netcdf": "nc"}.get(f, f), N)
               for f in ("xtc", "trr", "dcd", "netcdf", "gro", "g96", "xyz", "pdb")] + \
    [(f"mdanalysis-{f}", mdanalysis(f), f, N) for f in ("xtc", "trr", "dcd", "ncdf", "pdb", "xyz")] + \
    [(f"trjconv-{f}", trjconv(f), f, N) for f in ("xtc", "trr", "gro", "g96")] + \
    [("parmed-mdcrd", parmed_mdcrd, "mdcrd", N), ("lmp-lammpstrj", lammps_dump, "lammpstrj", 4)]
TEXT = ("gro", "g96", "xyz", "pdb", "mdcrd", "lammpstrj")


def last_frame_span(full, ext):
    """Where the 4-frame file's last frame begins, and the end of the bytes a
    cut falls in: a text frame up to its last line (a last line without its
    line feed may be whole: the text test covers those bytes), a Gromos96
    frame up to its POSITIONRED block's END."""
    if ext in ("xtc", "trr", "dcd", "nc", "ncdf"):
        return None, len(full)
    key = {"gro": b"\n", "xyz": b"\n", "g96": b"TITLE", "pdb": b"MODEL", "lammpstrj": b"ITEM: TIMESTEP"}.get(ext)
    if ext == "mdcrd":  # the title line, then 3 lines of 10 values and a box line a frame
        lines = full.splitlines(keepends=True)
        start = len(b"".join(lines[:1 + 3 * 4]))
    elif ext in ("gro", "xyz"):  # 3 header and box lines, or 2, around N atom lines
        per = N + (3 if ext == "gro" else 2)
        start = len(b"".join(full.splitlines(keepends=True)[:3 * per]))
    else:
        at = -1
        for _ in range(4):
            at = full.index(key, at + 1)
        start = at
    end = full.index(b"END", full.index(b"POSITIONRED", start)) if ext == "g96" else \
        full.rstrip().rindex(b"\n") + 1
    if ext == "pdb":
        end = full.rindex(b"\nATOM", 0, len(full)) + 1
    return start, end


@pytest.mark.parametrize("name,write,ext,atoms", CUT_WRITERS, ids=[w[0] for w in CUT_WRITERS])
def test_a_trajectory_cut_inside_its_last_frame_reads_its_whole_frames(tmp_path, name, write, ext, atoms):
    full_path = tmp_path / f"full.{ext}"
    write(full_path, 4)
    full = full_path.read_bytes()
    system = s.PySystem.from_arrays({"name": ["C"] * atoms})
    opened = {"mdcrd": {"has_box": True}}.get(ext, {})
    want = s.open_trajectory_auto(str(full_path), system, **opened).read_chunk(max_frames=9)
    assert want["frames"] == 4
    start, end = last_frame_span(full, ext)
    if start is None:  # binary: the 3-frame file's size, the header's count aside
        three = tmp_path / f"three.{ext}"
        write(three, 3)
        start = len(three.read_bytes())
    # Into the header, a field or two, the middle and the last bytes of the frame.
    span = end - start
    offsets = sorted({start + k for k in (1, 2, 3, 4, 5, 8, 13, 52, 57, 92, span // 3, span // 2, span - 2, span - 1)
                      if 0 < k < span})
    cut = tmp_path / f"cut.{ext}"
    for at in offsets:
        cut.write_bytes(full[:at])
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            t = s.open_trajectory_auto(str(cut), system, **opened)  # an XYZ file is scanned here
            n = t.count_frames()
            assert (n, len(t)) == (3, 3), (name, at - start)
            last = t.read_frames([-1])
            t.reset()
            chunks = list(iter(lambda: t.read_chunk(max_frames=1), None))
        told = [str(w.message) for w in said]
        assert len(told) == 1 and told[0].startswith(f"{cut}: frame 3 is cut (the file ends "), (name, at - start, told)
        assert told[0].endswith("): read as its 3 whole frames, frame 3 dropped"), told
        assert last["source_indices"] == [2] and len(chunks) == 3
        np.testing.assert_array_equal(last["coords"][0], want["coords"][2])
        np.testing.assert_array_equal(np.concatenate([c["coords"] for c in chunks]), want["coords"][:3])
        # As gmx check counts them ("WARNING: Incomplete frame"); it refuses a cut GRO
        # file and counts a G96 frame cut in its positions whole.
        if ext in ("xtc", "trr") and at in offsets[::5]:
            check = subprocess.run([needed_program("gmx"), "-quiet", "check", "-f", str(cut)],
                                   capture_output=True, text=True)
            said = check.stdout + check.stderr
            assert re.search(r"^Coords\s+3\s", said, re.M), (name, at - start, said[-800:])
    # The writer finishes the frame: the same object, reset, reads it, without a word.
    with open(cut, "ab") as f:
        f.write(full[offsets[-1]:])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.reset()
        assert t.count_frames() == 4 and t.read_chunk(max_frames=9)["frames"] == 4

"""The reader knows where it stands: after a failed call every frame-numbered
call and count gives what a fresh reader gives, counts equal what reading
delivers, FIFOs stream but refuse what needs a rewind, H5MD groups appear
only for data that was written, and failed writes are io errors."""
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sylo_py as s

N_ATOMS, N_FRAMES = 3, 8
FORMATS = ["xtc", "trr", "dcd", "h5md", "gro", "g96"]
OPENERS = {"xtc": "open_xtc", "trr": "open_trr", "dcd": "open_dcd", "h5md": "open_h5md",
           "gro": "open_gro", "g96": "open_g96"}


def system():
    return s.PySystem.from_arrays({"name": ["C"] * N_ATOMS}, np.zeros((N_ATOMS, 3), np.float32))


def frame(f):
    # x is the frame number, so every frame read names itself.
    c = np.zeros((N_ATOMS, 3), np.float32)
    c[:, 0] = f
    c[:, 1] = np.arange(N_ATOMS)
    return c


def write(path, fmt, frames, box=True, **per_frame):
    w = s.PyTrajectoryWriter.open(str(path), fmt, N_ATOMS)
    for f in range(frames):
        kw = {k: v(f) for k, v in per_frame.items() if v(f) is not None}
        if box:
            kw["box_lengths"] = np.array([30.0, 31.0, 32.0], np.float32)
        if fmt in ("xtc", "trr", "h5md"):
            kw.setdefault("time_ps", float(f))  # the step x 1 ps they hold for a frame given none
        w.write_frame(frame(f), **kw)
    del w
    return pathlib.Path(path).read_bytes()


def damaged_files(tmp_path, fmt):
    """(name, path) of the damaged files of one format."""
    sizes = [len(write(tmp_path / f"n{k}.{fmt}", fmt, k)) for k in (1, 5, 6)]
    whole = write(tmp_path / f"whole.{fmt}", fmt, N_FRAMES)
    out = []

    def put(name, data):
        p = tmp_path / f"{name}.{fmt}"
        p.write_bytes(data)
        out.append((name, p))

    # Inside frame 5 (between the ends of a 5- and a 6-frame file): a file
    # cut inside its last frame reads the frames before it.
    put("cut", whole[:(sizes[1] + sizes[2]) // 2])
    if fmt in ("gro", "g96", "xtc", "trr"):
        # Ten bytes taken out of frame 3 damage a frame before the last.
        ends = [len(write(tmp_path / f"n{k}.{fmt}", fmt, k)) for k in (3, 4)]
        mid = (ends[0] + ends[1]) // 2
        put("bytes taken out", whole[:mid] + whole[mid + 10:])
    if fmt == "dcd":
        put("trailing byte", whole + b"\0")
        more = bytearray(whole)
        assert struct.unpack_from("<i4s", more, 0) == (84, b"CORD")
        struct.pack_into("<i", more, 8, 12)
        put("header count", bytes(more))
        # A damaged record marker inside frame 3, the size unchanged.
        frame_bytes = (sizes[2] - sizes[1])
        bad = bytearray(whole)
        bad[sizes[1] - 2 * frame_bytes + 56] ^= 0xff  # the X record's leading marker
        put("marker", bytes(bad))
    if fmt == "trr":
        bad = bytearray(whole)
        bad[sizes[0]:sizes[0] + 4] = b"\xff\xff\xff\xff"
        put("frame-1 header", bytes(bad))
    return out


def outcome(call):
    try:
        return ("ok", call())
    except RuntimeError as exc:
        return ("error", str(exc))


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return isinstance(b, type(a)) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=True))
    return a == b


def full_read(t):
    n = 0
    while (c := t.read_chunk(max_frames=1)) is not None:
        n += c["frames"]
    return n


# Every read of the file cut inside frame 5 says so (asserted once below).
@pytest.mark.filterwarnings(r"ignore:.*cut\.\w+. frame 5 is cut \(:UserWarning")
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_failed_call_leaves_the_reader_as_a_fresh_one(tmp_path, fmt):
    sy = system()
    plan = s.PyCenterOfGeometryPlan(sy.select("all"))
    failing = {
        "read_chunk_into": lambda t: t.read_chunk_into(np.zeros((N_FRAMES, N_ATOMS, 3), np.float32)),
        "read_chunk": lambda t: t.read_chunk(),
        "read_frames": lambda t: t.read_frames(list(range(N_FRAMES))),
        "read_frame_range": lambda t: t.read_frame_range(0, N_FRAMES, 1),
        "indexed run": lambda t: plan.run(t, sy, frame_indices=list(range(N_FRAMES))),
    }
    probes = {
        "read_frames([0, 1])": lambda t: t.read_frames([0, 1]),
        "read_chunk(2)": lambda t: t.read_chunk(max_frames=2),
        "count_frames": lambda t: t.count_frames(),
        "read_frames([-1])": lambda t: t.read_frames([-1]),
        "indexed run [0, 2]": lambda t: plan.run(t, sy, frame_indices=[0, 2]),
    }
    failed_calls = 0
    for name, path in damaged_files(tmp_path, fmt):
        def open_traj():
            return getattr(s.PyTrajectory, OPENERS[fmt])(str(path), sy)
        opened = outcome(open_traj)
        if opened[0] == "error":
            assert str(path) in opened[1], (name, opened)
            continue
        if name == "cut":
            with pytest.warns(UserWarning, match=rf"{re.escape(str(path))}: frame 5 is cut \(the file ends "):
                open_traj().count_frames()
        # The count is what a full read delivers, or a full read's error;
        # DCD frames are counted by their size, so damage inside a whole
        # frame fails its read, not the count.
        delivered = outcome(lambda: full_read(open_traj()))
        counted = outcome(lambda: open_traj().count_frames())
        if (fmt, name) == ("dcd", "marker"):
            assert counted == ("ok", N_FRAMES) and delivered[0] == "error", (name, counted, delivered)
        elif (fmt, name) == ("gro", "bytes taken out"):
            # GRO frames are counted by their lines, not their numbers: the
            # lines left count as whole frames (the last one cut), which the
            # read of frame 3 finds damaged.
            assert counted[0] == "ok" and delivered[0] == "error" and "frame 3: " in delivered[1], (
                name, counted, delivered)
        elif name == "bytes taken out":
            # Frames are passed by their headers' sizes: the count meets the
            # damage at the frame those sizes reach, a read where it decodes.
            assert counted[0] == delivered[0] == "error", (name, counted, delivered)
        else:
            assert counted == delivered, (name, counted, delivered)
        if delivered[0] == "error":
            assert str(path) in delivered[1] and "frame " in delivered[1], (name, delivered)
        fresh = {p: outcome(lambda: probe(open_traj())) for p, probe in probes.items()}
        for what, fail in failing.items():
            for p, probe in probes.items():
                t = open_traj()
                if outcome(lambda: fail(t))[0] != "error":
                    continue
                failed_calls += 1
                got = outcome(lambda: probe(t))
                assert same(got, fresh[p]), (name, what, p, got, fresh[p])
        # A streaming read after a failed one goes on from where it stood.
        t = open_traj()
        first = outcome(lambda: t.read_chunk(max_frames=2))
        if first[0] == "ok":
            assert first[1]["coords"][1, 0, 0] == 1.0
            into = np.zeros((N_FRAMES, N_ATOMS, 3), np.float32)
            if outcome(lambda: t.read_chunk_into(into))[0] == "error":
                assert t.read_chunk(max_frames=1)["coords"][0, 0, 0] == 2.0, name
    # HDF5 files cut short may not open at all.
    assert failed_calls > 0 or fmt == "h5md"


def test_damaged_dcd_and_trr_counts(tmp_path):
    sy = system()
    files = dict(damaged_files(tmp_path, "dcd"))
    # A header promising 12 frames: the 8 the file holds are counted and read.
    t = s.PyTrajectory.open_dcd(str(files["header count"]), sy)
    assert t.count_frames() == N_FRAMES
    assert t.read_frames([-1])["coords"][0, 0, 0] == N_FRAMES - 1
    # A byte after the last frame that begins none is damage; a cut frame is told.
    t = s.PyTrajectory.open_dcd(str(files["trailing byte"]), sy)
    with pytest.raises(RuntimeError, match=r"^io error: dcd error: .*trailing.*: frame \d: "):
        t.count_frames()
    t = s.PyTrajectory.open_dcd(str(files["cut"]), sy)
    with pytest.warns(UserWarning, match=r"cut\.dcd: frame 5 is cut \(the file ends "):
        assert t.count_frames() == 5
    files = dict(damaged_files(tmp_path, "trr"))
    t = s.PyTrajectory.open_trr(str(files["frame-1 header"]), sy)
    with pytest.raises(RuntimeError, match="frame 1: "):
        t.count_frames()
    with pytest.raises(RuntimeError, match="frame 1: "):
        t.read_frames([-1])


# --- FIFOs ------------------------------------------------------------------

FEEDER = textwrap.dedent("""
    import os, sys
    fd = os.open(sys.argv[1], os.O_RDWR)
    data = open(sys.argv[2], "rb").read()
    os.write(fd, data)
    print("ready", flush=True)
    sys.stdin.readline()
    os.close(fd)
""")


@pytest.mark.parametrize("fmt", ["gro", "g96"])
def test_fifo_streams_and_refuses_what_needs_a_rewind(tmp_path, fmt):
    sy = system()
    src = tmp_path / f"src.{fmt}"
    write(src, fmt, N_FRAMES)
    assert len(src.read_bytes()) < 60000  # fits the pipe's buffer
    fifo = tmp_path / f"pipe.{fmt}"
    os.mkfifo(fifo)
    feeder = subprocess.Popen([sys.executable, "-c", FEEDER, str(fifo), str(src)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert feeder.stdout.readline().strip() == "ready"
        t = getattr(s.PyTrajectory, OPENERS[fmt])(str(fifo), sy)
        feeder.stdin.write("go\n")
        feeder.stdin.flush()
        assert feeder.wait(timeout=30) == 0
    finally:
        if feeder.poll() is None:
            feeder.kill()
    got = list(t.read_chunk(max_frames=2)["coords"][:, 0, 0])
    plan = s.PyCenterOfGeometryPlan(sy.select("all"))
    refused = [
        lambda: t.reset(),
        lambda: t.count_frames(),
        lambda: t.read_frames([0]),
        lambda: t.read_frame_range(0, 2, 1),
        lambda: plan.run(t, sy, frame_indices=[0]),
    ]
    want = (f"^io error: {fmt} error: {fifo}: a FIFO cannot be rewound: "
            "frame numbers and counts need a regular file$")
    for call in refused:
        with pytest.raises(RuntimeError, match=want):
            call()
        got.append(t.read_chunk(max_frames=1)["coords"][0, 0, 0])
    rest = t.read_chunk()
    got += list(rest["coords"][:, 0, 0])
    assert got == list(range(N_FRAMES))
    assert t.read_chunk() is None


@pytest.mark.parametrize("fmt", ["gro", "g96"])
def test_rewind_reads_the_file_that_was_opened(tmp_path, fmt):
    sy = system()
    path = tmp_path / f"a.{fmt}"
    write(path, fmt, 3)
    t = getattr(s.PyTrajectory, OPENERS[fmt])(str(path), sy)
    assert t.read_chunk(max_frames=2)["frames"] == 2
    other = tmp_path / f"b.{fmt}"
    w = s.PyTrajectoryWriter.open(str(other), fmt, N_ATOMS)
    w.write_frame(frame(50))
    del w
    os.replace(other, path)
    t.reset()
    assert t.read_chunk(max_frames=1)["coords"][0, 0, 0] == 0.0
    assert t.read_frames([0, 2])["coords"][:, 0, 0].tolist() == [0.0, 2.0]
    assert t.count_frames() == 3


# --- H5MD groups ----------------------------------------------------------

def nan_or(v):
    return lambda f: None if v(f) is None else np.full((N_ATOMS, 3), v(f), np.float32)


H5MD_CASES = {
    "positions only": dict(box=False, groups=set(), vel=lambda f: None),
    "positions and boxes": dict(box=True, groups={"box/edges"}, vel=lambda f: None),
    "velocities from frame 2": dict(box=True, groups={"box/edges", "velocity"},
                                    vel=lambda f: f + 0.5 if f >= 2 else None),
    "velocities on frames 0-2": dict(box=False, groups={"velocity"},
                                     vel=lambda f: f + 0.5 if f <= 2 else None),
}


@pytest.mark.parametrize("case", list(H5MD_CASES))
# MDAnalysis's note on the masses it cannot guess for the GRO's X1, X2 ... names
@pytest.mark.filterwarnings("ignore:Unknown masses are set to 0.0:PendingDeprecationWarning")
def test_h5md_groups_made_for_what_was_written(tmp_path, case):
    import h5py
    import MDAnalysis as mda
    c = H5MD_CASES[case]
    path = tmp_path / "t.h5md"
    write(path, "h5md", 5, box=c["box"], velocities=nan_or(c["vel"]))
    with h5py.File(path, "r") as h:
        ps = h["particles/system"]
        present = {g for g in ("box/edges", "velocity", "force") if g in ps}
        assert present == c["groups"]
        assert ps["position/step"].shape == (5,)
        if "velocity" in present:  # at the steps of the frames given them
            given = [f for f in range(5) if c["vel"](f) is not None]
            assert ps["velocity/value"].shape == (len(given), N_ATOMS, 3)
            assert list(ps["velocity/step"][:]) == [ps["position/step"][f] for f in given]
    gro = tmp_path / "top.gro"
    w = s.PyTrajectoryWriter.open(str(gro), "gro", N_ATOMS)
    w.write_frame(frame(0), box_lengths=np.array([30.0, 31.0, 32.0], np.float32))
    del w
    u = mda.Universe(str(gro), str(path))
    assert len(u.trajectory) == 5
    ours = s.PyTrajectory.open_h5md(str(path), system()).read_chunk(include_velocities=True)
    # MDAnalysis takes a series' rows by frame number, so it reads files
    # whose velocities lie at the steps of some frames only with other rows
    # (test_h5md_files); here it reads the files without such series.
    if "velocity" not in c["groups"]:
        for f, ts in enumerate(u.trajectory):
            np.testing.assert_allclose(ts.positions, frame(f), atol=1e-5)
    for f in range(5):
        np.testing.assert_allclose(ours["coords"][f], frame(f), atol=1e-5)
        if "velocity" in c["groups"]:
            v = c["vel"](f)
            want = np.full((N_ATOMS, 3), np.nan if v is None else v, np.float32)
            np.testing.assert_allclose(ours["velocities"][f], want, atol=1e-5)


# --- failed writes and opens ---------------------------------------------

WRITER_KINDS = ["dcd", "xtc", "gro", "g96", "h5md", "tng", "cpt", "trr"]

GROWER = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    import sylo_py as s
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        w = s.PyTrajectoryWriter.open(sys.argv[1], sys.argv[2], 1000)
        frames = 1 if sys.argv[2] == "cpt" else 100
        for f in range(frames):
            w.write_frame(np.full((1000, 3), f, np.float32), box_lengths=np.ones(3, np.float32))
        w.flush()
        del w
    except RuntimeError as exc:
        print(exc)
""")


def writer_or_skip(path, fmt):
    try:
        return s.PyTrajectoryWriter.open(str(path), fmt, N_ATOMS)
    except RuntimeError as exc:
        if str(exc).startswith("unsupported: "):
            pytest.skip(f"{fmt} writer unavailable here: {exc}")
        raise


@pytest.mark.parametrize("fmt", WRITER_KINDS)
def test_failed_writes_and_opens_are_io_errors_with_the_reason(tmp_path, fmt):
    writer_or_skip(tmp_path / f"probe.{fmt}", fmt)
    denied_dir = pathlib.Path("/sys") if os.geteuid() == 0 else tmp_path / "locked"
    if os.geteuid() != 0:
        denied_dir.mkdir()
        denied_dir.chmod(0o500)
    cases = [
        (tmp_path / "missing" / f"x.{fmt}", "No such file or directory"),
        (denied_dir / f"sylo_denied.{fmt}", "Permission denied"),
    ]
    for path, reason in cases:
        with pytest.raises(RuntimeError) as exc:
            s.PyTrajectoryWriter.open(str(path), fmt, N_ATOMS)
        text = str(exc.value)
        assert text.startswith("io error: ") and str(path) in text and reason in text, text
    big = tmp_path / f"big.{fmt}"
    out = subprocess.run([sys.executable, "-c", GROWER, str(big), fmt], capture_output=True,
                         text=True, timeout=120, env=os.environ)
    text = out.stdout.strip()
    assert text.startswith("io error: ") and str(big) in text, (text, out.stderr[-2000:])
    # The TNG library keeps the system's reason to itself.
    assert fmt == "tng" or "File too large" in text, text


@pytest.mark.parametrize("fmt", ["xtc", "trr", "cpt", "tng"])
def test_failed_reader_opens_keep_kind_and_add_the_reason(tmp_path, fmt):
    path = tmp_path / f"missing.{fmt}"
    opener = getattr(s.PyTrajectory, f"open_{fmt}")
    with pytest.raises(RuntimeError) as exc:
        opener(str(path), system())
    text = str(exc.value)
    if text.startswith("unsupported: "):
        pytest.skip(text)
    assert str(path) in text and "No such file or directory" in text, text
    # Before any reader: the OSError of its cause, as open() raises it.
    assert isinstance(exc.value, FileNotFoundError) and exc.value.filename == str(path)
    assert text == f"io error: {path}: No such file or directory"

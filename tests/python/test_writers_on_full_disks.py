"""Trajectory writers on a full disk and under a file size limit, and what
their staged path keeps: a first frame that does not fit leaves the old
file byte for byte; every frame whose call returned is read back; a write
that fails is raised by the call that meets it, and it and close() give
the frames the file holds; a link at the path is written through; a file
keeps its mode; a second writer on a live path is refused; a warning
raised as an error never writes a frame twice."""
import json
import os
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import sylo_py as s

WRITERS = ["xtc", "trr", "dcd", "tng", "h5md", "cpt", "netcdf", "gro", "g96", "xyz", "pdb"]
NAMED = {"xyz", "pdb"}  # need a system

# The child: writes an old file of the format, then frames under the given
# file system or limit, and prints what happened as one JSON line.
CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import numpy as np
    import sylo_py as s
    folder, fmt, n, frames, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    system = s.PySystem.from_arrays({"name": ["C"] * n, "element": ["C"] * n})
    kw = {"system": system} if fmt in ("xyz", "pdb") else {}
    box = np.array([40.0, 41.0, 42.0], np.float32)

    def coords(k):
        return (np.random.default_rng(k).random((n, 3)) * 40).astype(np.float32)

    three = s.PySystem.from_arrays({"name": ["C"] * 3, "element": ["C"] * 3})

    def count(p):
        try:
            return s.open_trajectory_auto(p, system if not kept() else three).count_frames()
        except Exception as e:
            return 'unreadable: ' + str(e)

    path = os.path.join(folder, "run." + fmt)
    # The old file: one frame of three atoms.
    w = s.PyTrajectoryWriter.open(path, fmt, 3, **({"system": three} if kw else {}))
    w.write_frame(np.eye(3, dtype=np.float32), box_lengths=box, time_ps=0.0)
    w.close()
    kept = lambda: open(path, "rb").read() == old
    old = open(path, "rb").read()
    if limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    w = s.PyTrajectoryWriter.open(path, fmt, n, **kw)
    returned, error = 0, None
    for k in range(frames):
        try:
            w.write_frame(coords(k), box_lengths=box, time_ps=float(k))
            returned += 1
            if fmt != "tng" and k % 3 == 2:
                w.flush()
        except RuntimeError as e:
            error = str(e)
            break
    if fmt == "tng" and error is None:  # its flush finishes the file
        try:
            w.flush()
        except RuntimeError as e:
            error = str(e)
    try:
        w.close()
        closed = None
    except RuntimeError as e:
        closed = str(e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps({"returned": returned, "error": error, "closed": closed, "read": count(path),
                      "old_kept": kept(),
                      "beside": sorted(f for f in os.listdir(folder) if f != "run." + fmt)}))
""")


def run_child(folder, fmt, n, frames, limit=0):
    done = subprocess.run([sys.executable, "-c", CHILD, str(folder), fmt, str(n), str(frames), str(limit)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def tng_or_skip(fmt):
    if fmt != "tng":
        return
    try:
        s.PyTrajectoryWriter.open(os.devnull + ".absent/x.tng", "tng", 1)
    except RuntimeError as e:
        if str(e).startswith("unsupported: "):
            pytest.skip(f"TNG library unavailable here: {e}")


@pytest.fixture
def small_disk(tmp_path):
    """Mounts tmpfs file systems of a given size under tmp_path."""
    mounted = []

    def mount(kib):
        where = tmp_path / f"disk{len(mounted)}"
        where.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={kib}k", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here for a full disk: {done.stderr.strip()}")
        mounted.append(where)
        return where

    yield mount
    for where in mounted:
        subprocess.run(["umount", str(where)], capture_output=True)


def check_first_frame_refused(r):
    # Raised by write_frame (or, for TNG, by the flush that finishes the
    # file); what stood at the path is left byte for byte, nothing beside it.
    assert r["error"] and "left as it was" in r["error"], r
    assert r["old_kept"] and r["read"] == 1 and r["beside"] == [], r


def check_frames_kept(fmt, r):
    assert r["error"], r  # the disk filled before the frames ran out
    assert r["beside"] == [], r
    if fmt == "tng":  # written whole when finished: the finish failed, the old file stays
        assert "left as it was" in r["error"] and r["old_kept"] and r["read"] == 1, r
        return
    # Every frame whose call returned is in the file; both messages say how many.
    held = re.search(r"the file holds (no frame|its first frame|its first (\d+) frames)$", r["error"])
    assert held, r
    count = {"no frame": 0, "its first frame": 1}.get(held.group(1)) or int(held.group(2))
    assert count == r["returned"] == r["read"] and count > 0, r
    assert r["closed"] == r["error"], r


# Frames of 211 atoms on a 160 KiB disk (a few frames for text formats, tens
# for binary ones); a first frame of 12,000 atoms on a 40 KiB disk.
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_full_disk_keeps_the_old_file_and_every_frame_returned(small_disk, fmt):
    tng_or_skip(fmt)
    check_first_frame_refused(run_child(small_disk(40), fmt, 12000, 2))
    if fmt != "cpt":  # a checkpoint holds one frame
        check_frames_kept(fmt, run_child(small_disk(160), fmt, 211, 400))


# Under RLIMIT_FSIZE (SIGXFSZ ignored, so writes fail with EFBIG): frames of
# 173 atoms under 90,000 bytes; a first frame of 6,000 atoms under 16,000.
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_file_size_limit_keeps_the_old_file_and_every_frame_returned(tmp_path, fmt):
    tng_or_skip(fmt)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = run_child(tmp_path / "a", fmt, 6000, 2, limit=16000)
    check_first_frame_refused(first)
    assert "File too large" in first["error"], first
    if fmt != "cpt":
        check_frames_kept(fmt, run_child(tmp_path / "b", fmt, 173, 400, limit=90000))


def open_writer(path, fmt, n=3):
    kw = {"system": s.PySystem.from_arrays({"name": ["C"] * n})} if fmt in NAMED else {}
    return s.PyTrajectoryWriter.open(str(path), fmt, n, **kw)


def read_count(path, n=3):
    return s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["C"] * n})).count_frames()


X = np.arange(9, dtype=np.float32).reshape(3, 3)


@pytest.mark.parametrize("fmt", WRITERS)
def test_the_staged_path_keeps_links_modes_and_one_writer(tmp_path, fmt):
    tng_or_skip(fmt)
    # Through a relative link to a 0600 file in another folder: that file
    # is written, keeps its mode, and nothing is left beside either.
    real = tmp_path / "real"
    real.mkdir()
    target = real / f"run.{fmt}"
    target.write_bytes(b"before")
    target.chmod(0o600)
    link = tmp_path / f"link.{fmt}"
    link.symlink_to(os.path.join("real", target.name))
    w = open_writer(link, fmt)
    with pytest.raises(RuntimeError, match=rf"^invalid: {re.escape(str(target))} is being written by "
                                           "another open writer of this process"):
        open_writer(target, fmt)  # the same file by another name
    w.write_frame(X, box_lengths=np.full(3, 20.0, np.float32), time_ps=1.0)
    w.close()
    assert link.is_symlink() and target.stat().st_mode & 0o777 == 0o600
    assert read_count(target) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link." + fmt, "real"]
    assert [p.name for p in real.iterdir()] == [target.name]
    # Closed, the path is free again; a new file takes the umask's mode.
    old = os.umask(0o027)
    try:
        fresh = tmp_path / f"new.{fmt}"
        w = open_writer(fresh, fmt)
        w.write_frame(X, box_lengths=np.full(3, 20.0, np.float32), time_ps=1.0)
        w.close()
        assert fresh.stat().st_mode & 0o777 == 0o640
        open_writer(target, fmt).close()
    finally:
        os.umask(old)


@pytest.mark.parametrize("fmt", WRITERS)
def test_a_process_killed_before_its_first_frame_leaves_nothing_beside_the_path(tmp_path, fmt):
    tng_or_skip(fmt)
    (tmp_path / f"run.{fmt}").write_bytes(b"before")
    code = textwrap.dedent(f"""
        import os, signal, sylo_py as s
        kw = {{"system": s.PySystem.from_arrays({{"name": ["C"] * 3}})}} if {fmt!r} in ("xyz", "pdb") else {{}}
        w = s.PyTrajectoryWriter.open({str(tmp_path / f"run.{fmt}")!r}, {fmt!r}, 3, **kw)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert done.returncode == -9, done.stderr
    assert [p.name for p in tmp_path.iterdir()] == [f"run.{fmt}"]
    assert (tmp_path / f"run.{fmt}").read_bytes() == b"before"


# Each warning a writer gives, raised as an error: the call raises before
# its frame reaches the file, no frame is written twice, and close() still
# finishes the file. A warning given once a file (every one here) is given
# then, and the call made again writes the frame.
BOX20 = {"box_lengths": np.full(3, 20.0, np.float32)}
WARNED = [("xtc", {}, "was given no time", True), ("trr", {}, "was given no time", True),
          ("tng", {}, "was given no time", True), ("h5md", {}, "was given no time", True),
          ("xyz", BOX20, "holds no box", True)]


@pytest.mark.parametrize("fmt,kw,said,once", WARNED, ids=[w[0] for w in WARNED])
def test_a_warning_raised_as_an_error_never_writes_a_frame_twice(tmp_path, fmt, kw, said, once):
    tng_or_skip(fmt)
    path = tmp_path / f"w.{fmt}"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        w = open_writer(path, fmt)
        with pytest.raises(UserWarning, match=said):
            w.write_frame(X, **kw)
        if once:
            w.write_frame(X, **kw)
        else:
            with pytest.raises(UserWarning, match=said):
                w.write_frame(X, **kw)
        w.write_frame(X + 1)
        assert re.search(r"(\d+) frames? written", repr(w)).group(1) == ("2" if once else "1")
        w.close()
    assert read_count(path) == (2 if once else 1)

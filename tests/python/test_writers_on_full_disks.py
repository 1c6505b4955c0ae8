"""Trajectory and structure writers on a full disk and under a file size
limit, and what the staged path they share keeps: a first frame that does
not fit leaves the old file byte for byte, and the writer refuses every
later frame; every frame whose call returned is read back; a write that
fails is raised by the call that meets it, and it and close() give the
frames the file holds; a link at the path is written through, one that
cannot be is refused; a file keeps its mode; where no temporary can be
made, or the file may not be written, the writer refuses and the file
stays; a second writer on a live file (by any name, or in another
process) is refused or told; a warning raised as an error never writes a
frame twice."""
import errno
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
    returned, error, later = 0, None, None
    for k in range(frames):
        try:
            w.write_frame(coords(k), box_lengths=box, time_ps=float(k))
            returned += 1
            if fmt != "tng" and k % 3 == 2:
                w.flush()
        except RuntimeError as e:
            error = str(e)
            break
    if error is not None:
        try:
            w.write_frame(coords(0), box_lengths=box, time_ps=0.0)
        except RuntimeError as e:
            later = str(e)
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
    print(json.dumps({"returned": returned, "error": error, "later": later, "closed": closed,
                      "read": count(path),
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
    # The writer stops there: a later frame does not replace the old file.
    assert r["later"] == r["error"].replace(": ", ": writing stopped at an earlier failure: ", 1), r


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


def boxed(fmt):
    """A frame's box where the format holds one (an xyz writer warns that it holds none)."""
    return {} if fmt == "xyz" else {"box_lengths": np.full(3, 20.0, np.float32)}


def linked_0600(folder, name, ext):
    """A relative link folder/link.ext to a 0600 file folder/real/name.ext."""
    real = folder / "real"
    real.mkdir()
    target = real / f"{name}.{ext}"
    target.write_bytes(b"before")
    target.chmod(0o600)
    link = folder / f"link.{ext}"
    link.symlink_to(os.path.join("real", target.name))
    return real, target, link


@pytest.mark.parametrize("fmt", WRITERS)
def test_the_staged_path_keeps_links_modes_and_one_writer(tmp_path, fmt):
    tng_or_skip(fmt)
    # Through a relative link to a 0600 file in another folder: that file
    # is written, keeps its mode, and nothing is left beside either.
    real, target, link = linked_0600(tmp_path, "run", fmt)
    w = open_writer(link, fmt)
    with pytest.raises(RuntimeError, match=rf"^invalid: {re.escape(str(target))} is being written by "
                                           "another open writer of this process"):
        open_writer(target, fmt)  # the same file by another name
    w.write_frame(X, **boxed(fmt), time_ps=0.0)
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
        w.write_frame(X, **boxed(fmt), time_ps=0.0)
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


# Structure writers: every format pack_write_output writes, PyStructureWriter
# and the frame editor, each writing a structure of n atoms to a path.
PACKED = {"pdb": "pdb", "cif": "cif", "pqr": "pqr", "xyz": "xyz", "mol2": "mol2", "lammps": "data",
          "crd": "crd", "rst7": "rst7", "gro": "gro", "g96": "g96"}


def packed(n):
    """A packed-structure dict of n carbons in a 30 Å box."""
    return {"coords": (np.random.default_rng(n).random((n, 3)) * 30).astype(np.float32),
            "box": [30.0] * 3, "name": ["C1"] * n, "element": ["C"] * n, "resname": ["MOL"] * n,
            "resid": [i // 10 + 1 for i in range(n)], "chain": ["A"] * n, "segid": [""] * n,
            "charge": [0.0] * n, "mol_id": [i // 10 for i in range(n)], "bonds": [],
            "record_kind": ["ATOM"] * n, "ter_after": [], "insertion_code": [""] * n,
            "occupancy": [1.0] * n, "b_factor": [0.0] * n, "radius": [1.5] * n, "atom_type": [],
            "bond_type": [], "angles": [], "dihedrals": [], "impropers": [], "coeffs": {}}


def structure_template(folder, n):
    t = os.path.join(str(folder), f"template{n}.pdb")
    if not os.path.exists(t):
        s.pack_write_output(packed(n), "pdb", t, 1.0, False, 0.0, False, False)
    return t


def structure_routes(folder):
    """name -> (extension, write(path, n)); templates are made in `folder`."""
    def template(n):
        return structure_template(folder, n)

    def pack(fmt):
        scale = 0.1 if fmt in ("gro", "g96") else 1.0
        return lambda p, n: s.pack_write_output(packed(n), fmt, str(p), scale, False, 0.0, False, False)

    def structure_writer(p, n):
        s.PyStructureWriter.open(template(n), n).write_structure(str(p), packed(n)["coords"])

    routes = {f"pack {fmt}": (ext, pack(fmt)) for fmt, ext in PACKED.items()}
    routes["structure writer pdb"] = ("pdb", structure_writer)
    routes["structure writer gro"] = ("gro", structure_writer)
    routes["frame editor"] = ("pdb", lambda p, n: s.PyFrameEditor.run(template(n), template(n), str(p)))
    return routes


ROUTES = list(structure_routes(None))


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


@pytest.mark.parametrize("route", ROUTES)
def test_structure_writers_publish_as_trajectory_writers_do(tmp_path, route):
    ext, write = structure_routes(tmp_path)[route]
    out = tmp_path / "out"
    out.mkdir()
    # Through a link to a 0600 file in another folder: that file is
    # written, keeps its mode, and nothing is left beside either.
    real, target, link = linked_0600(out, "s", ext)
    quietly(lambda: write(link, 3))
    assert link.is_symlink() and target.stat().st_mode & 0o777 == 0o600
    assert target.read_bytes() not in (b"", b"before")
    # A dangling link makes the file it names, with the umask's mode.
    dangling = out / f"dangling.{ext}"
    dangling.symlink_to(os.path.join("real", f"new.{ext}"))
    old = os.umask(0o027)
    try:
        quietly(lambda: write(dangling, 3))
    finally:
        os.umask(old)
    assert dangling.is_symlink() and (real / f"new.{ext}").stat().st_mode & 0o777 == 0o640
    # A link to a folder and a link loop are refused naming them.
    (out / f"folder.{ext}").symlink_to("real")
    (out / f"loop.{ext}").symlink_to(f"loop.{ext}")
    for name, why in ((f"folder.{ext}", "a link to the folder"), (f"loop.{ext}", "a loop of links")):
        with pytest.raises(RuntimeError, match=re.escape(f"{out / name}: {why}")):
            quietly(lambda: write(out / name, 3))
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [f"link.{ext}", f"dangling.{ext}", f"folder.{ext}", f"loop.{ext}", "real"])
    assert sorted(p.name for p in real.iterdir()) == sorted([target.name, f"new.{ext}"])


@pytest.mark.parametrize("route", ROUTES)
def test_a_full_disk_keeps_the_old_structure_file(small_disk, tmp_path, route):
    ext, write = structure_routes(tmp_path)[route]
    disk = small_disk(40)
    path = disk / f"s.{ext}"
    quietly(lambda: write(path, 3))
    old = path.read_bytes()
    with pytest.raises(RuntimeError, match="No space left on device"):
        quietly(lambda: write(path, 12000))
    assert path.read_bytes() == old
    assert [p.name for p in disk.iterdir()] == [path.name]


# A structure file is published once, its header lines with it: a file size
# limit at every byte of its writing, or a full disk at every page of it,
# leaves the old file byte for byte or the whole new one, and nothing beside
# it. The child runs every case of one route and prints the tally.
EVERY_BYTE = textwrap.dedent("""
    import json, os, resource, signal, sys
    sys.path.insert(0, sys.argv[4])
    import test_writers_on_full_disks as t
    folder, route, disk = sys.argv[1], sys.argv[2], sys.argv[3]
    ext, write = t.structure_byte_routes(folder)[route]
    where = disk or os.path.join(folder, "out")
    os.makedirs(where, exist_ok=True)
    path = os.path.join(where, "s." + ext)
    t.quietly(lambda: write(os.path.join(folder, "new." + ext), 50))
    new = open(os.path.join(folder, "new." + ext), "rb").read()
    t.quietly(lambda: write(path, 3))
    old = open(path, "rb").read()
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    tally = {"old": 0, "new": 0, "other": [], "beside": []}

    def attempt(case):
        try:
            t.quietly(lambda: write(path, 50))
        except RuntimeError as e:
            if "File too large" not in str(e) and "No space left on device" not in str(e):
                tally["other"].append([case, str(e)])
        got = open(path, "rb").read()
        kind = "old" if got == old else "new" if got == new else None
        if kind is None:
            tally["other"].append([case, len(got)])
        else:
            tally[kind] += 1
        if sorted(os.listdir(where)) != sorted(["s." + ext] + (["filler"] if disk else [])):
            tally["beside"].append([case, sorted(os.listdir(where))])
        if kind == "new":  # the old file again, for the next case
            t.quietly(lambda: write(path, 3))

    if not disk:
        for limit in range(len(new) + 2):
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            attempt(limit)
            resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    else:
        filler = os.path.join(disk, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:  # every page the disk has left
            while os.write(fd, b"x" * 4096):
                pass
        except OSError:
            pass
        os.close(fd)
        full = os.path.getsize(filler)
        for pages in range(len(new) // 4096 + 3):
            os.truncate(filler, max(full - pages * 4096, 0))
            attempt(pages)
    print(json.dumps(tally))
""")


def structure_byte_routes(folder):
    """The structure writer's and the frame editor's routes, PDB and GRO."""
    routes = structure_routes(folder)
    template = lambda n: structure_template(folder, n)
    return {"structure writer pdb": routes["structure writer pdb"],
            "structure writer gro": routes["structure writer gro"],
            "frame editor pdb": routes["frame editor"],
            "frame editor gro": ("gro", lambda p, n: s.PyFrameEditor.run(template(n), template(n), str(p)))}


@pytest.mark.parametrize("route", ["structure writer pdb", "structure writer gro", "frame editor pdb",
                                   "frame editor gro"])
@pytest.mark.parametrize("where", ["limit", "disk"])
def test_a_structure_file_is_published_once_whatever_byte_fails(small_disk, tmp_path, route, where):
    disk = str(small_disk(64)) if where == "disk" else ""
    done = subprocess.run([sys.executable, "-c", EVERY_BYTE, str(tmp_path), route, disk,
                           os.path.dirname(__file__)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    tally = json.loads(done.stdout.splitlines()[-1])
    assert tally["other"] == [] and tally["beside"] == [], tally
    # Some cases fail and the last ones write the whole file.
    assert tally["old"] > 0 and tally["new"] > 0, tally


@pytest.fixture
def no_free_inode(tmp_path):
    """A tmpfs of a few inodes, all taken once its files are made."""
    where = tmp_path / "full"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=64", "tmpfs", str(where)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {done.stderr.strip()}")

    def fill():
        for k in range(200):
            try:
                (where / f"filler{k}").touch()
            except OSError:
                return
        pytest.fail("the tmpfs took every file")

    yield where, fill
    subprocess.run(["umount", str(where)], capture_output=True)


def test_where_no_temporary_can_be_made_every_writer_refuses_and_the_file_stays(no_free_inode, tmp_path):
    where, fill = no_free_inode
    kinds = [f for f in WRITERS if f != "tng" or not tng_unavailable()]
    for fmt in kinds:
        (where / f"run.{fmt}").write_bytes(b"before " + fmt.encode())
    routes = structure_routes(tmp_path)
    for name, (ext, _) in routes.items():
        (where / f"{name.replace(' ', '_')}.{ext}").write_bytes(b"before " + name.encode())
    fill()
    listed = sorted(p.name for p in where.iterdir())
    why = "no temporary file can be made beside it in {} (No space left on device)"
    for fmt in kinds:
        path = where / f"run.{fmt}"
        with pytest.raises(RuntimeError, match=re.escape(f"{path}: " + why.format(where))):
            open_writer(path, fmt)
        assert path.read_bytes() == b"before " + fmt.encode()
    for name, (ext, write) in routes.items():
        path = where / f"{name.replace(' ', '_')}.{ext}"
        with pytest.raises(RuntimeError, match=re.escape(f"{path}: " + why.format(where))):
            quietly(lambda: write(path, 3))
        assert path.read_bytes() == b"before " + name.encode()
    assert sorted(p.name for p in where.iterdir()) == listed


def tng_unavailable():
    try:
        s.PyTrajectoryWriter.open(os.devnull + ".absent/x.tng", "tng", 1)
    except RuntimeError as e:
        return str(e).startswith("unsupported: ")
    return False


# Run as root, the tests see what an unprivileged user meets in a child that
# drops to uid 65534 once sylo_py is loaded: a 0444 file of its own and
# another owner's 0644 file, in a folder it may write, are refused as
# opening them for writing is, by every writer, and left as they were; its
# own 0644 file in a folder it may not write is refused for the folder,
# named directly or through a link.
UNPRIVILEGED = textwrap.dedent("""
    import json, os, sys, warnings
    sys.path.insert(0, sys.argv[2])
    import test_writers_on_full_disks as t
    folder = sys.argv[1]
    routes = t.structure_routes(folder)
    for name, (ext, w) in routes.items():  # templates made, modules loaded, as root
        t.quietly(lambda: w(os.path.join(folder, "warm.pdb"), 3))
    os.remove(os.path.join(folder, "warm.pdb"))
    os.setgid(65534)
    os.setuid(65534)
    kinds = [f for f in t.WRITERS if f != "tng" or not t.tng_unavailable()]
    calls = {t.unwritable(f"{fmt}_{who}", who): (lambda p, fmt=fmt: t.open_writer(p, fmt))
             for fmt in kinds for who in t.WHO}
    calls.update({t.unwritable(f"{name.replace(' ', '_')}_{who}.{ext}", who): (lambda p, w=w: t.quietly(lambda: w(p, 3)))
                  for name, (ext, w) in routes.items() for who in t.WHO})
    out = {}
    for key, call in calls.items():
        path = os.path.join(folder, key)
        before = open(path, "rb").read()
        try:
            call(path)
            got = raised = None
        except RuntimeError as e:
            got, raised = str(e), [type(e).__name__, isinstance(e, PermissionError), e.errno, e.filename]
        out[key] = {"error": got, "raised": raised, "kept": open(path, "rb").read() == before}
    print(json.dumps(out))
""")


WHO = ("ro", "theirs", "locked", "linked")


def unwritable(name, who):
    return os.path.join("locked", name) if who == "locked" else name


def in_locked(name):
    return "_locked" in name or "_linked" in name


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another user needs root")
def test_a_file_the_user_may_not_write_is_refused_by_every_writer(tmp_path):
    import shutil
    import tempfile
    folder = tempfile.mkdtemp(dir="/tmp")  # where uid 65534 reaches, unlike tmp_path
    try:
        os.chmod(folder, 0o755)
        routes = structure_routes(folder)
        locked = os.path.join(folder, "locked")
        os.mkdir(locked, 0o755)  # root's
        names = [unwritable(f"{fmt}_{who}", who) for fmt in WRITERS for who in WHO]
        names += [unwritable(f"{name.replace(' ', '_')}_{who}.{ext}", who) for name, (ext, _) in routes.items()
                  for who in WHO]
        for name in names:
            p = os.path.join(folder, name)
            if "_linked" in name:
                p = os.path.join(locked, name)
                os.symlink(os.path.join("locked", name), os.path.join(folder, name))
            with open(p, "wb") as f:
                f.write(b"before")
            os.chmod(p, 0o444 if "_ro" in name else 0o644)
            if "_theirs" not in name:
                os.chown(p, 65534, 65534)
        os.chown(folder, 65534, 65534)
        done = subprocess.run([sys.executable, "-c", UNPRIVILEGED, folder, os.path.dirname(__file__)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        got = json.loads(done.stdout.splitlines()[-1])
        assert got, done.stdout
        assert set(got) <= set(names) and len(got) >= len(names) - 2, sorted(got)
        for key, r in got.items():
            path = os.path.join(folder, key)
            why = (f"no temporary file can be made beside it in {locked} (Permission denied), and the file is "
                   "never written in place, so it is left as it was" if in_locked(key) else "Permission denied")
            assert r["kept"] and r["error"] and r["error"].endswith(f"{path}: {why}"), (key, r)
            assert r["raised"] == ["PermissionError", True, errno.EACCES, path], (key, r)
        assert sorted(os.listdir(folder)) == sorted([n for n in names if "/" not in n] + ["locked", "template3.pdb"])
        assert sorted(os.listdir(locked)) == sorted(os.path.basename(n) for n in names if in_locked(n))
        assert all(os.path.islink(os.path.join(folder, n)) for n in names if "_linked" in n)
    finally:
        shutil.rmtree(folder)


# A second writer of one file: by a hard link in this process, refused at
# open; in another process, which replaces the file this one is writing,
# told by this one's close (or, for TNG, the flush that would publish it).
SECOND = textwrap.dedent("""
    import sys, numpy as np
    sys.path.insert(0, sys.argv[3])
    import test_writers_on_full_disks as t
    w = t.open_writer(sys.argv[1], sys.argv[2])
    for k in range(1 if sys.argv[2] == "cpt" else 5):
        w.write_frame(t.X + k, box_lengths=np.full(3, 20.0, np.float32), time_ps=float(k))
    w.close()
""")


@pytest.mark.parametrize("fmt", WRITERS)
def test_a_second_writer_of_a_live_file_is_refused_or_told(tmp_path, fmt):
    tng_or_skip(fmt)
    path = tmp_path / f"run.{fmt}"
    path.write_bytes(b"before")
    os.link(path, tmp_path / f"hard.{fmt}")
    box = {**boxed(fmt), "time_ps": 0.0}
    w = open_writer(path, fmt)
    with pytest.raises(RuntimeError, match=rf"^invalid: {re.escape(str(tmp_path / f'hard.{fmt}'))} is being "
                                           "written by another open writer of this process"):
        open_writer(tmp_path / f"hard.{fmt}", fmt)
    w.write_frame(X, **box)
    done = subprocess.run([sys.executable, "-c", SECOND, str(path), fmt, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with pytest.raises(RuntimeError, match=re.escape(f"{path}: ") + "(the file this writer put there was "
                       "replaced|another file was put there)"):
        if fmt != "cpt":  # a checkpoint holds one frame
            w.write_frame(X, **{**box, "time_ps": 1.0})
        w.close()
    assert read_count(path) == (1 if fmt == "cpt" else 5)  # the other process's file stands
    # Publishing by rename leaves another hard-linked name with the old bytes.
    assert (tmp_path / f"hard.{fmt}").read_bytes() == b"before"


@pytest.mark.parametrize("fmt", WRITERS)
def test_a_link_no_writer_can_write_through_is_refused_and_stays(tmp_path, fmt):
    tng_or_skip(fmt)
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "fifo")
    cases = {"to-folder": ("folder", "a link to the folder"), "loop": ("loop", "a loop of links"),
             "to-fifo": ("fifo", "")}  # a FIFO is written through: here it has no reader
    for name, (to, why) in cases.items():
        (tmp_path / name).symlink_to(to)
        with pytest.raises(RuntimeError, match=re.escape(f"{tmp_path / name}: {why}")):
            open_writer(tmp_path / name, fmt)
        assert os.readlink(tmp_path / name) == to
    # A chain of 41 links is more than the system follows, and no loop; one
    # of 40 is written through.
    for k in range(41):
        (tmp_path / f"c{k}").symlink_to(f"c{k + 1}" if k < 40 else f"end.{fmt}")
    with pytest.raises(RuntimeError, match=re.escape(f"{tmp_path / 'c0'}: a chain of more than 40 links, "
                                                     "more levels of links than the system follows")):
        open_writer(tmp_path / "c0", fmt)
    w = open_writer(tmp_path / "c1", fmt)
    w.write_frame(X, **boxed(fmt), time_ps=0.0)
    w.close()
    assert read_count(tmp_path / f"end.{fmt}") == 1
    # (The NetCDF library removes a FIFO it fails to create a file on, as
    # it does one named directly.)
    kept = ["folder", *cases] + ([] if fmt == "netcdf" else ["fifo"]) + [f"c{k}" for k in range(41)] + [f"end.{fmt}"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(kept)


# A writer holds the folder it opened in: the process changing its working
# folder before or after the first frame changes nothing.
@pytest.mark.parametrize("first", ["frame before", "frame after"])
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_writer_keeps_its_folder_when_the_process_changes_its_own(tmp_path, monkeypatch, fmt, first):
    tng_or_skip(fmt)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    box = boxed(fmt)
    monkeypatch.chdir(tmp_path / "a")
    w = open_writer(f"out.{fmt}", fmt)
    frames = 1 if fmt == "cpt" else 3  # a checkpoint holds one frame
    if first == "frame before":
        w.write_frame(X, time_ps=0.0, **box)
    monkeypatch.chdir(tmp_path / "b")
    for k in range(frames - (first == "frame before")):
        w.write_frame(X + k, time_ps=float(k + (first == "frame before")), **box)
    w.close()
    assert read_count(tmp_path / "a" / f"out.{fmt}") == frames
    assert [p.name for p in (tmp_path / "a").iterdir()] == [f"out.{fmt}"]
    assert list((tmp_path / "b").iterdir()) == []


# The writer's folder renamed, replaced by another or removed after open,
# before the first frame or between frames: the frames are in the file in
# the folder open found, or the writer raises (close() too) saying the
# folder went; never a success over lost frames.
@pytest.mark.parametrize("when", ["before", "between"])
@pytest.mark.parametrize("change", ["renamed", "replaced", "removed"])
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_writer_keeps_its_folder_when_the_folder_moves(tmp_path, fmt, change, when):
    tng_or_skip(fmt)
    a = tmp_path / "a"
    a.mkdir()
    box = {} if fmt == "xyz" else {"box_lengths": np.full(3, 20.0, np.float32)}
    frames = 1 if fmt == "cpt" else 3  # a checkpoint holds one frame
    w = open_writer(a / f"out.{fmt}", fmt)

    def move():
        if change == "removed":
            import shutil
            shutil.rmtree(a)
        else:
            a.rename(tmp_path / "a.old")
            if change == "replaced":
                a.mkdir()

    def write_all():
        for k in range(frames):
            if k == (0 if when == "before" else 1):
                move()
            w.write_frame(X + k, time_ps=float(k), **box)
        if when == "between" and frames == 1:
            move()
        w.close()

    if change == "removed":
        with pytest.raises(RuntimeError, match=re.escape(f"the folder {a}/ ") + ".*removed"):
            write_all()
        if when == "before":  # raised by the first frame, and by close()
            with pytest.raises(RuntimeError, match="removed"):
                w.close()
        assert sorted(p.name for p in tmp_path.iterdir()) == []
        return
    write_all()
    old = tmp_path / "a.old"
    assert [p.name for p in old.iterdir()] == [f"out.{fmt}"]
    assert read_count(old / f"out.{fmt}") == frames
    assert list(a.iterdir()) == [] if change == "replaced" else not a.exists()


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


# Every descriptor a writer opens is closed by close() or by letting the
# writer go, after a write failed on a full disk too (frames flushed every
# 1, 3 or 7, or only at close).
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_writer_on_a_full_disk_leaves_no_descriptor_open(small_disk, fmt):
    tng_or_skip(fmt)
    rng = np.random.default_rng(7)
    for every in (1, 3, 7, 0):
        for end in ("close", "del"):
            disk = small_disk(8)
            before = descriptors()
            w = open_writer(disk / f"run.{fmt}", fmt, 500)
            failed = False
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for k in range(1 if fmt == "cpt" else 40):
                    try:
                        w.write_frame((rng.random((500, 3)) * 40).astype(np.float32), time_ps=float(k))
                        if every and fmt != "tng" and k % every == 0:
                            w.flush()
                    except RuntimeError:
                        failed = True
                        break
                if end == "close":
                    try:
                        w.close()
                    except RuntimeError:
                        failed = True
                    assert descriptors() == before, (every, end)
                del w
            assert descriptors() == before, (every, end)
            assert failed or fmt == "cpt", (every, end)


# A writer let go unclosed whose close then fails (another process put its
# own file at the path) gives one warning naming it; the release never
# raises, and where warnings are errors it goes to sys.unraisablehook.
@pytest.mark.parametrize("fmt", WRITERS)
def test_a_writer_let_go_unclosed_warns_once_when_its_close_fails(tmp_path, fmt):
    tng_or_skip(fmt)
    for k, action in enumerate(("always", "error")):
        path = tmp_path / f"run{k}.{fmt}"
        w = open_writer(path, fmt)
        w.write_frame(X, **boxed(fmt), time_ps=0.0)
        if path.exists():  # a TNG file reaches its path at close
            path.rename(tmp_path / f"moved{k}")
        path.write_bytes(b"another's")
        hooked, hook = [], sys.unraisablehook
        sys.unraisablehook = hooked.append
        try:
            with warnings.catch_warnings(record=True) as got:
                warnings.simplefilter(action)
                del w
        finally:
            sys.unraisablehook = hook
        said = [str(g.message) for g in got] + [str(h.exc_value) for h in hooked]
        assert len(said) == 1 and said[0].startswith(f"PyTrajectoryWriter '{path}' was let go without "
                                                     "close(), and closing it then failed: "), said
        assert (len(got), len(hooked)) == ((1, 0) if action == "always" else (0, 1))
        assert all(g.category is UserWarning for g in got)
        assert path.read_bytes() == b"another's"

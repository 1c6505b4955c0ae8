"""Objects on any thread, and what the module keeps after a run: readers and
writers made, used and dropped on threads other than their own, the kept
chunk storage given back by release_memory() (RSS in a child), a split
run that holds neither its client nor its system, and threads sharing one
object while warnings run Python."""
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import weakref

import numpy as np
import pytest

import sylo_py as s
from conftest import SANITIZED
from conftest import decoder_children as children

N = 5
XYZ = np.arange(N * 3, dtype=np.float32).reshape(N, 3)
BOX = np.array([40.0, 40.0, 40.0], np.float32)


def system():
    return s.PySystem.from_arrays({"name": ["A", "B", "C", "D", "E"]})


def write_xtc(path, frames=6):
    w = s.PyTrajectoryWriter.open(str(path), "xtc", N)
    for f in range(frames):
        w.write_frame(XYZ + f, box_lengths=BOX, time_ps=float(f))
    w.close()


def on_thread(fn):
    box = {}

    def body():
        try:
            box["value"] = fn()
        except BaseException as exc:  # reported on the calling thread
            box["error"] = exc

    th = threading.Thread(target=body)
    th.start()
    th.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    yield seen
    assert not seen, [str(u.exc_value) for u in seen]


def test_objects_made_on_one_thread_work_on_another(tmp_path, no_unraisable):
    path = tmp_path / "a.xtc"
    on_thread(lambda: write_xtc(path))  # a writer wholly on another thread
    sy = system()
    traj = on_thread(lambda: s.open_trajectory_auto(str(path), sy))
    first = traj.read_chunk(max_frames=2)
    assert first["frames"] == 2
    np.testing.assert_allclose(first["coords"][1], XYZ + 1, atol=1e-2)
    # the same reader goes on, and runs a plan, on a third thread
    rest = on_thread(lambda: traj.read_chunk())
    assert rest["frames"] == 4
    traj.reset()
    rg = on_thread(lambda: s.PyRgPlan(sy.select("all")).run(traj, sy))
    traj.reset()
    np.testing.assert_array_equal(rg, s.PyRgPlan(sy.select("all")).run(traj, sy))
    # writers made here and used, closed there
    w = s.PyTrajectoryWriter.open(str(tmp_path / "b.xtc"), "xtc", N)
    on_thread(lambda: (w.write_frame(XYZ, box_lengths=BOX, time_ps=0.0), w.close()))
    assert s.open_trajectory_auto(str(tmp_path / "b.xtc"), sy).count_frames() == 1
    template = tmp_path / "pep.pdb"
    s.pep_build(sequence="AAA", preset="alpha", output=str(template))
    pep = s.PySystem.from_file(str(template))
    pdb = s.PyStructureWriter.open(str(template), pep.n_atoms())
    xyz = np.asarray(pep.positions0(), np.float32) + 1
    on_thread(lambda: (pdb.write_structure(str(tmp_path / "b.pdb"), xyz), pdb.close()))
    back = s.PySystem.from_file(str(tmp_path / "b.pdb"))
    np.testing.assert_allclose(back.positions0(), xyz, atol=1e-3)


def test_dropped_on_other_threads_they_release_their_files(tmp_path, no_unraisable):
    path = tmp_path / "a.xtc"
    write_xtc(path)
    sy = system()
    gc.collect()
    before = open_fds()
    readers = [s.open_trajectory_auto(str(path), sy) for _ in range(100)]
    for r in readers[::7]:
        r.read_chunk(max_frames=1)  # some mid-file
    assert open_fds() >= before + 100
    batches = [readers[k::4] for k in range(4)]
    del readers, r
    threads = [threading.Thread(target=b.clear) for b in batches]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert open_fds() == before
    # a writer dropped unclosed on another thread still finishes its file
    holder = [s.PyTrajectoryWriter.open(str(tmp_path / "d.xtc"), "xtc", N)]
    for f in range(3):
        holder[0].write_frame(XYZ + f, box_lengths=BOX, time_ps=float(f))
    on_thread(holder.clear)
    assert open_fds() == before
    assert s.open_trajectory_auto(str(tmp_path / "d.xtc"), sy).count_frames() == 3


def test_compressed_tng_readers_dropped_on_other_threads_leave_their_decoders(fixtures, no_unraisable):
    path = str(fixtures / "peer" / "argon_npt_compressed.tng")
    argon = s.PySystem.from_arrays({"name": ["AR"] * 1000})
    gc.collect()
    kids, fds = children(), open_fds()
    readers = [s.PyTrajectory.open_tng(path, argon) for _ in range(5)]
    for r in readers:
        assert r.read_chunk(max_frames=1)["frames"] == 1  # each reads through a decoder child
    assert 1 <= children() <= 4  # the process's shared pool, not one child a reader
    del r
    on_thread(readers.clear)
    # as after close(): only the pool's idle decoders stay, three pipes each
    assert children() <= 4 and open_fds() <= fds + 3 * (children() - kids)


def test_system_takes_weak_references():
    sy = system()
    ref = weakref.ref(sy)
    assert ref() is sy
    del sy
    gc.collect()
    assert ref() is None
    with pytest.raises(TypeError):
        weakref.ref(s.PyRgPlan(system().select("all")))  # plans keep none


def test_release_memory_signature_and_refusals():
    assert s._core.__all__[-1] == "release_memory"
    assert s.release_memory.__text_signature__ == "(client=None)"
    assert isinstance(s.release_memory(), int)
    assert isinstance(s.release_memory(None), int)
    with pytest.raises(TypeError, match=r"^release_memory\(\) got an unexpected keyword argument 'x'$"):
        s.release_memory(x=1)


# One process: pool threads each keep their run's chunk storage (tens of
# MB here); release_memory() gives every idle thread's back.
RSS_CHILD = textwrap.dedent(
    """
    import concurrent.futures, gc, json, sys, threading
    import numpy as np
    import sylo_py as s

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    n, frames, path = 100_000, 24, sys.argv[1]
    sy = s.PySystem.from_arrays({"name": ["C"] * n})
    rng = np.random.default_rng(1)
    w = s.PyTrajectoryWriter.open(path, "xtc", n)
    for f in range(frames):
        w.write_frame(rng.uniform(0, 50, (n, 3)).astype(np.float32), box_lengths=np.full(3, 50, np.float32))
    w.close()
    del w
    gc.collect()
    s.release_memory()
    base = rss()
    sel = sy.select("all")
    barrier = threading.Barrier(4)

    def run(_):
        barrier.wait()  # one run on each of the four threads
        return s.PyRgPlan(sel).run(s.open_trajectory_auto(path, sy), sy, chunk_frames=frames).shape

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        shapes = list(pool.map(run, range(4)))
        gc.collect()
        ran = rss()
        freed = s.release_memory()
        released = rss()
        again = s.release_memory()
    print(json.dumps({"base": base, "ran": ran, "released": released, "freed": freed,
                      "again": again, "shapes": shapes}))
    """
)


def test_release_memory_gives_back_what_idle_threads_keep(tmp_path):
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, str(tmp_path / "big.xtc")],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    mb = 1 << 20
    assert r["shapes"] == [[24]] * 4
    # each thread kept its run's column of 24 frames x 100k atoms x 16 bytes
    assert r["freed"] >= 4 * 24 * 100_000 * 16 and r["again"] == 0
    assert r["ran"] - r["base"] > 100 * mb
    if not SANITIZED:  # the sanitizer's allocator keeps freed memory in quarantine
        assert r["released"] - r["base"] < 20 * mb, r


def test_split_run_holds_neither_client_nor_system(tmp_path):
    distributed = pytest.importorskip("distributed")
    path = tmp_path / "a.xtc"
    write_xtc(path, frames=12)
    sy = system()
    plan = s.PyRgPlan(sy.select("all"))
    one = plan.run(s.open_trajectory_auto(str(path), sy), sy)
    refs = sys.getrefcount(sy)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    try:
        run = lambda: plan.run(s.open_trajectory_auto(str(path), sy), sy, backend="dask",
                               client=client, n_blocks=3)
        np.testing.assert_array_equal(run(), one)
        assert s.release_memory(client) >= 0  # the workers drop the system they keep ...
        np.testing.assert_array_equal(run(), one)  # ... and are sent it again
        with pytest.raises(TypeError, match=r"^release_memory\(\): client must be a "
                                            r"dask.distributed.Client, not 'object'$"):
            s.release_memory(object())
    finally:
        client.close()
        cluster.close()
    with pytest.raises(ValueError, match=r"^release_memory\(\): the client is closed; pass a running Client$"):
        s.release_memory(client)
    gc.collect()
    assert sys.getrefcount(sy) == refs
    closed = weakref.ref(client)
    del client, run
    gc.collect()
    assert closed() is None
    kept = weakref.ref(sy)
    del sy, plan
    gc.collect()
    assert kept() is None


# ---------------------------------------------------------------- threads sharing one object

THREADS, CALLS = 8, 25


@pytest.fixture
def warnings_run_python(tmp_path):
    """Every warning shown by a handler that does I/O and sleeps, with the
    interpreter switching threads as often as it can: the handler lets
    another thread in wherever a warning is raised. Yields the texts shown."""
    shown, log = [], tmp_path / "warnings.log"

    def show(message, category, filename, lineno, file=None, line=None):
        with open(log, "a") as f:
            f.write(f"{message}\n")
        shown.append(str(message))
        time.sleep(0.0002)

    interval = sys.getswitchinterval()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        sys.setswitchinterval(1e-6)
        try:
            yield shown
        finally:
            sys.setswitchinterval(interval)


def on_threads(call):
    """`call(thread, k)` for k < CALLS on each of THREADS threads at once;
    what every call raised (none is expected)."""
    errors, start = [], threading.Barrier(THREADS)

    def body(i):
        start.wait()
        for k in range(CALLS):
            try:
                call(i, k)
            except BaseException as exc:
                errors.append(f"{type(exc).__name__}: {exc}")

    ths = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    return errors


CUT = s.PySystem.from_arrays({"name": ["A"] * N, "resname": ["CNALA"] * N, "resid": [1] * N})


# (format, write_frame keywords, system, warnings shown for the file)
WARNING_WRITERS = [
    ("xyz", {"box_lengths": BOX}, system(), 1),
    ("xtc", {}, None, 1),
    ("trr", {}, None, 1),
    ("tng", {}, None, 1),
    ("h5md", {}, None, 1),
    ("pdb", {"box_lengths": BOX}, CUT, 1),
]


@pytest.mark.parametrize("fmt, kw, sy, said", WARNING_WRITERS, ids=[w[0] for w in WARNING_WRITERS])
def test_threads_sharing_a_writer_that_warns_write_every_frame(tmp_path, warnings_run_python, fmt, kw, sy, said):
    path = tmp_path / f"shared.{fmt}"
    try:
        w = s.PyTrajectoryWriter.open(str(path), fmt, N, **({"system": sy} if sy else {}))
    except RuntimeError as e:
        if fmt == "tng" and str(e).startswith("unsupported: "):
            pytest.skip(f"TNG library unavailable here: {e}")
        raise
    assert on_threads(lambda i, k: w.write_frame(XYZ + i, **kw)) == []
    w.close()
    assert len(warnings_run_python) == said
    frames = s.open_trajectory_auto(str(path), sy or system()).read_chunk()["coords"]
    assert len(frames) == THREADS * CALLS
    # each thread's frames whole: the frames are XYZ shifted by a thread's number
    shift = frames - XYZ
    assert np.allclose(shift, np.round(shift[:, :1, :1]), atol=2e-3)
    assert sorted(np.bincount(np.round(shift[:, 0, 0]).astype(int))) == [CALLS] * THREADS


def test_threads_sharing_structure_writers_and_a_system_lose_no_work(tmp_path, warnings_run_python):
    # A PyStructureWriter whose PDB cuts the residue names, a PDB
    # trajectory writer opened on a system that another thread selects on
    # (the warning of its names comes while the system is in use), and
    # pack_write_output's CRD, which gives its warnings back.
    template = tmp_path / "cut.gro"
    atoms = "".join(f"    1CNALA    A{i + 1:5d}{0.1 * i:8.3f}   0.200   0.300\n" for i in range(N))
    template.write_text(f"cut\n{N:5d}\n{atoms}   4.00000   4.00000   4.00000\n")
    writer = s.PyStructureWriter.open(str(template), N)
    result = {"coords": XYZ, "name": ["A"] * N, "element": ["C"] * N, "resname": ["LONGRESNAME"] * N,
              "resid": list(range(N)), "chain": ["A"] * N}

    def call(i, k):
        if i < 2:
            writer.write_structure(str(tmp_path / f"s{i}_{k}.pdb"), XYZ + k)
        elif i < 4:
            s.PyTrajectoryWriter.open(str(tmp_path / f"t{i}_{k}.pdb"), "pdb", N, system=CUT).close()
        elif i < 6:
            assert len(CUT.select("name A").indices) == N
        else:
            out = s.pack_write_output(result, "crd", str(tmp_path / f"c{i}_{k}.crd"), 1.0, False, 0.0, False, False)
            assert "LONGRESN" in out["warnings"][0]

    assert on_threads(call) == []
    assert sum("'CNALA' to 'CNAL'" in w for w in warnings_run_python) == 4 * CALLS
    assert len(list(tmp_path.glob("s*_*"))) == 2 * CALLS and len(list(tmp_path.glob("t*.pdb"))) == 2 * CALLS


def test_threads_running_one_plan_that_warns_finish_every_run(warnings_run_python):
    # A mass-weighted radius of gyration over a massless atom, on one
    # trajectory and on a list of two; and a velocity autocorrelation that
    # falls back to positions, on one trajectory.
    sy = s.PySystem.from_arrays({"name": ["A", "B", "C", "D", "E"], "mass": [0.0, 12.0, 12.0, 16.0, 1.0]})
    xyz = np.random.default_rng(1).random((6, N, 3), dtype=np.float32) * 10
    boxes = np.full((6, 3), 30, np.float32)
    traj = s.PyTrajectory.from_numpy(xyz, boxes)
    pair = [s.PyTrajectory.from_numpy(xyz[:3], boxes[:3]), s.PyTrajectory.from_numpy(xyz[3:], boxes[3:])]
    rg = s.PyRgPlan(sy.select("all"), mass_weighted=True)
    vac = s.PyVelocityAutoCorrPlan(sy.select("all"))
    want_rg, want_vac = rg.run(traj, sy), vac.run(traj, sy)
    warnings_run_python.clear()
    got = {"rg": [], "pair": [], "vac": []}

    def call(i, k):
        if i % 3 == 0:
            got["rg"].append(rg.run(traj, sy))
        elif i % 3 == 1:
            got["pair"].append(rg.run(pair, sy))
        else:
            got["vac"].append(vac.run(traj, sy))

    assert on_threads(call) == []
    assert len(got["rg"]) + len(got["pair"]) + len(got["vac"]) == THREADS * CALLS
    assert all(np.array_equal(r, want_rg) for r in got["rg"] + got["pair"])
    assert all(np.array_equal(v[1], want_vac[1]) for v in got["vac"])
    assert sum("weigh" in w for w in warnings_run_python) == len(got["rg"]) + len(got["pair"])
    assert sum("holds no velocities" in w for w in warnings_run_python) == len(got["vac"])


def test_arguments_that_run_python_find_the_trajectories_of_a_list_free():
    # A run over a list converts its arguments before it takes the files:
    # frame numbers whose iteration reads one of them, or closes it.
    sy = system()
    xyz = np.random.default_rng(2).random((6, N, 3), dtype=np.float32)
    first, second = (s.PyTrajectory.from_numpy(xyz[a:b]) for a, b in ((0, 3), (3, 6)))
    rg = s.PyRgPlan(sy.select("all"))

    class Frames(list):
        def __init__(self, items, then):
            super().__init__(items)
            self.then = then

        def __iter__(self):
            self.then()
            return super().__iter__()

    want = rg.run(s.PyTrajectory.from_numpy(xyz[[1, 4]]), sy)
    got = rg.run([first, second], sy, frame_indices=Frames([1, 4], lambda: second.read_chunk(max_frames=1)))
    assert np.array_equal(got, want)
    with pytest.raises(ValueError, match=r"^PyTrajectory \(frames in memory\) is closed$"):
        rg.run([first, second], sy, frame_indices=Frames([1, 4], second.close))
    assert np.array_equal(rg.run([first], sy), rg.run(first, sy))  # the refusal left it as it was

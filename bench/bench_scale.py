"""Split runs on Dask workers against one process, and against MDAnalysis's
own Dask runs: CA RMSD with a fit (frame 0 as reference), SASA of the
protein over its first 100 frames and DSSP on the 47,681-atom x 500-frame
benchmark (make it with bench/make_bench_traj.py; DSSP reads the copy with
the protein made whole, benchlib.adk_whole), and the O-O g(r) of
bench/make_rdf_bench.py's 66,816-atom file over its 500 frames, the
README's RDF row.

Ours runs `plan.run(traj, system, backend="dask", client=client)` on a
`LocalCluster(n_workers=N, threads_per_worker=1, processes=True)` for
N = 1, 2, 4 and 8 (--workers), each worker pinned to a core of its own
(os.sched_setaffinity through client.run), this process on another; the
clusters start before the rounds, and the system, made once, travels to
the workers on the untimed warm-up round and stays there. One process is
the same call without a backend, in this process, on its core. Every
figure is wall time (the work is on the workers), the median of the
per-round ratios after an untimed warm-up round, with their range.

Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which
turns every large allocation into a fresh mapping of its own; the rounds
run twice, once with the workers as dask starts them and once without that
setting (--malloc both|dask|plain), so that what the setting costs shows.

MDAnalysis 2.11 splits rms.RMSD, rdf.InterRDF and dssp.DSSP over Dask with
`run(backend="dask", n_workers=N)`: a process pool of its own each call
(dask.compute(scheduler="processes")), the Universe pickled to it, its
processes on the same N cores (this process's cores while it runs), and
with dask's malloc setting too (a LocalCluster's nannies set it in this
process's environment, which the pool inherits). It has no SASA class. Its InterRDF takes about 2 s a frame here, so the g(r) set
against it covers the first --rdf-peer-frames frames (8), ours over the
same frames in the same rounds; its rounds run only with dask's setting
(the peer's pool does not use the nanny).

Results are checked on the warm-up round before any round is timed: every
split run equal to the one-process run (RMSD, SASA and DSSP bitwise, the
g(r) within 1e-12 of its largest value, counts equal), and ours against
MDAnalysis within 1e-3 A (RMSD), 1e-3 where its g(r) exceeds 0.05, and at
most 15 % of (frame, residue) classes that differ in H/E/- (DSSP, the
classes where the two implementations' helix and strand ends differ, as in
bench_dssp.py).

What a split run costs beyond its work (--only cost, run with the others by
default, with the workers as dask starts them): a one-frame Rg of the CA
atoms in one block (n_blocks=1) on a trajectory opened before the rounds,
the same run in this process, and Dask's
own round trip (`client.submit(lambda: 0).result()`) on the same client,
timed in the same rounds (--cost-rounds), and a two-frame run in 2 and 4
blocks on each cluster; each round's one-block wall time less the round
trip's and the one process's, and this process's CPU time (the scheduler of
a LocalCluster runs in it) less the round trip's, are the figures, medians
with their range. Then the first two-frame run on a fresh one-worker client
against the runs that follow it on that client, over --first-rounds fresh
clusters (their workers, spawned, run this script's imports as they start,
sylo_py among them, as a user's script's workers do); beside it Dask's own
first round trip on another fresh cluster and the import of sylo_py in a
process like a worker, which a worker started otherwise pays on its first
block.

The README's table comes from one invocation (bench/scale_table.py --run,
which passes --max-load 2) whose caller and 8 workers have 9 distinct
cores, started at a 1-minute load of at most 2; the script says before
its rounds whether the run fits that.

    PYTHONPATH=build/sylo-py python3 bench/bench_scale.py [--rounds 5] [--workers 1 2 4 8] [--malloc both] [--max-load 2]
    PYTHONPATH=build/sylo-py python3 bench/bench_scale.py --only cost --workers 1 --cores 10 9 --malloc dask
"""
import argparse
import logging
import os
import statistics
import time
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

GRO = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
XTC = benchlib.DATA / "adk_bench.xtc"
RDF_GRO, RDF_XTC = benchlib.DATA / "rdf_bench.gro", benchlib.DATA / "rdf_bench.xtc"
CA = "protein and name CA"
SASA_FRAMES = 100
BINS, R_MAX = 100, 10.0
TRIM = 65536
MODES = {"dask": f"workers as dask starts them (MALLOC_TRIM_THRESHOLD_={TRIM})",
         "plain": "workers without dask's malloc setting"}
SERIAL = "sylo_py, one process"
PEER_SERIAL = "MDAnalysis, one process"
# A run the README's table may be made from: this process and 8 workers on 9
# cores of their own, started at a 1-minute load of at most 2.
RECORD_CORES, RECORD_LOAD = 9, 2.0


def ours_dask(n):
    return f"sylo_py dask, {n} workers"


def peer_dask(n):
    return f"MDAnalysis dask, {n} workers"


def quiet_cores(count):
    """The `count` cores of this process idle longest over a short look."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        raise SystemExit(f"{count} cores wanted (one for this process, one per worker), "
                         f"{len(allowed)} allowed: {allowed}")

    def idle():
        out = {}
        for line in open("/proc/stat"):
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                out[int(name[3:])] = int(fields[3]) + int(fields[4])
        return out

    before = idle()
    time.sleep(1.0)
    after = idle()
    ranked = sorted(allowed, key=lambda c: (after.get(c, 0) - before.get(c, 0), c), reverse=True)
    return ranked[:count]


def start_cluster(n, cores, mode):
    """A LocalCluster of n one-thread worker processes, each pinned to its
    core, started with or without dask's malloc setting."""
    import dask
    from dask.distributed import Client, LocalCluster

    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    # None unsets a variable; the nannies of a LocalCluster run in this process
    # and set theirs in its environment, which the workers inherit.
    environ["MALLOC_TRIM_THRESHOLD_"] = TRIM if mode == "dask" else None
    if mode != "dask":
        os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                               silence_logs=logging.ERROR)
    client = Client(cluster)
    client.wait_for_workers(n)
    for address, core in zip(sorted(client.scheduler_info()["workers"]), cores):
        client.run(os.sched_setaffinity, 0, {core}, workers=[address])
    seen = set(client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_")).values())
    want = str(TRIM) if mode == "dask" else None
    if seen != {want}:
        raise SystemExit(f"workers' MALLOC_TRIM_THRESHOLD_ is {seen}, not {want}")
    return cluster, client


# --- the work: (ours(system, client) -> result, peer(universe, n) -> result) --

def rmsd_ours(system, traj_path):
    plan = sylo_py.PyRmsdPlan(system.select(CA), "frame0")
    return lambda client=None: plan.run(sylo_py.PyTrajectory.open_xtc(str(traj_path), system), system,
                                        **dask_args(client))


def sasa_ours(system, traj_path):
    plan = sylo_py.PyMolSurfPlan(system.select("protein"), n_sphere_points=960)
    return lambda client=None: plan.run(sylo_py.PyTrajectory.open_xtc(str(traj_path), system), system,
                                        frame_indices=range(SASA_FRAMES), **dask_args(client))


def dssp_ours(system, traj_path):
    plan = sylo_py.PyDsspPlan(system.select("protein"))
    return lambda client=None: plan.run(sylo_py.PyTrajectory.open_xtc(str(traj_path), system), system,
                                        **dask_args(client))[1]


def rdf_ours(system, traj_path, frames=None):
    ow = system.select("name OW")
    plan = sylo_py.PyRdfPlan(ow, ow, BINS, R_MAX, volume=True)
    indices = {} if frames is None else {"frame_indices": range(frames)}
    return lambda client=None: plan.run(sylo_py.PyTrajectory.open_xtc(str(traj_path), system), system,
                                        **indices, **dask_args(client))


def dask_args(client):
    return {} if client is None else {"backend": "dask", "client": client}


def peer_kwargs(n):
    return {} if n is None else {"backend": "dask", "n_workers": n}


def rmsd_peer(u):
    from MDAnalysis.analysis import rms
    return lambda n=None: rms.RMSD(u, select=CA, ref_frame=0).run(**peer_kwargs(n)).results.rmsd[:, 2]


def dssp_peer(u):
    from MDAnalysis.analysis import dssp
    protein = u.select_atoms("protein")
    return lambda n=None: dssp.DSSP(protein).run(**peer_kwargs(n)).results.dssp


def rdf_peer(u, frames):
    from MDAnalysis.analysis.rdf import InterRDF
    ow = u.select_atoms("name OW")

    def run(n=None):
        # exclusion_block=(1, 1): self pairs out of counts and normalisation, as ours.
        rdf = InterRDF(ow, ow, nbins=BINS, range=(0.0, R_MAX), exclusion_block=(1, 1)).run(
            stop=frames, **peer_kwargs(n))
        return rdf.results.rdf
    return run


# --- checks ---------------------------------------------------------------------

def same_as_serial(kind, serial, split):
    """(what, difference, tolerance) of a split run against one process."""
    if kind == "rdf":
        (r0, g0, c0), (r1, g1, c1) = serial, split
        if g0.shape != g1.shape or not np.array_equal(c0, c1) or not np.array_equal(r0, r1):
            return "g(r), counts equal", float("inf"), 0.0
        return ("largest g(r) difference over the largest g(r)", float(np.abs(g0 - g1).max() / np.abs(g0).max()),
                1e-12)
    a, b = np.asarray(serial), np.asarray(split)
    equal = a.shape == b.shape and np.array_equal(a, b)
    return "values differing bitwise", 0.0 if equal else float("inf"), 0.0


# Our DSSP codes in MDAnalysis's three classes: alpha helix H, strand E, the rest -.
THREE = np.array(["-", "E", "-", "-", "H", "-", "-", "-"])


def same_as_peer(kind, ours, peer):
    if kind == "rmsd":
        a, b = np.asarray(ours), np.asarray(peer)
        return "largest RMSD difference (A)", float(np.abs(a - b).max()) if a.shape == b.shape else float("inf"), 1e-3
    if kind == "dssp":
        mine = THREE[np.asarray(ours)]
        theirs = np.asarray(peer)
        differ = float(np.mean(mine != theirs)) if mine.shape == theirs.shape else float("inf")
        return "share of (frame, residue) H/E/- classes that differ", differ, 0.15
    g, gp = ours[1], np.asarray(peer)
    if g.shape != gp.shape:
        return "largest g(r) difference where MDAnalysis's exceeds 0.05", float("inf"), 1e-3
    where = gp > 0.05
    return "largest g(r) difference where MDAnalysis's exceeds 0.05", float(np.abs(g - gp)[where].max()), 1e-3


# --- rounds -----------------------------------------------------------------------

def kept(out, name, fn):
    """A round runner of fn that keeps its result in out[name] (for the
    equality check after the warm-up round)."""
    def run():
        out[name] = fn()
        return 1, 0.0
    return run


def run_task(kind, title, ours_fn, clients, rounds, peer_fn=None, peer_cores=None, caller=None):
    """One section: one process and every worker count of ours (and the
    peer's, where given), interleaved, checked on the warm-up round."""
    print(f"\n{title}")
    benchlib.section(title)
    out = {}
    contenders = {}

    contenders[SERIAL] = kept(out, SERIAL, ours_fn)
    for n, client in clients.items():
        contenders[ours_dask(n)] = kept(out, ours_dask(n), lambda c=client: ours_fn(c))
    if peer_fn:
        contenders[PEER_SERIAL] = kept(out, PEER_SERIAL, peer_fn)
        for n in clients:
            def peer_run(n=n):
                # The peer's pool processes inherit these cores.
                os.sched_setaffinity(0, set(peer_cores[:n]))
                try:
                    return peer_fn(n)
                finally:
                    os.sched_setaffinity(0, {caller})
            contenders[peer_dask(n)] = kept(out, peer_dask(n), peer_run)

    def check(_):
        equal = True
        for n in clients:
            what, diff, tol = same_as_serial(kind, out[SERIAL], out[ours_dask(n)])
            equal &= benchlib.agree(SERIAL, ours_dask(n), what, diff, tol)
        if peer_fn:
            for n in clients:
                what, diff, tol = same_as_peer(kind, out[ours_dask(n)], out[peer_dask(n)])
                equal &= benchlib.agree(peer_dask(n), ours_dask(n), what, diff, tol)
            what, diff, tol = same_as_peer(kind, out[SERIAL], out[PEER_SERIAL])
            benchlib.agree(PEER_SERIAL, SERIAL, what, diff, tol)
            for n in clients:  # the peer's own split against its one process
                a, b = np.asarray(out[PEER_SERIAL]), np.asarray(out[peer_dask(n)])
                differ = (float(np.mean(a != b)) if a.dtype.kind in "US" else float(np.abs(a - b).max())) \
                    if a.shape == b.shape else float("inf")
                benchlib.agree(PEER_SERIAL, peer_dask(n), "largest difference", differ, 1e-6)
        return equal

    times, _ = benchlib.run_rounds(contenders, rounds, clock="wall", check=check)
    if not times[SERIAL]:
        return
    for name in contenders:
        print(f"  {name:34s} wall {1e3 * statistics.median(times.wall[name]):10.1f} ms")
    for n in clients:
        print(f"  speed-up, {n} workers over one process: "
              f"{benchlib.ratio_text(times.wall[SERIAL], times.wall[ours_dask(n)]).strip()}")
        benchlib.record(SERIAL, ours_dask(n), ratios(times.cpu, SERIAL, ours_dask(n)), warmup=True,
                        wall=ratios(times.wall, SERIAL, ours_dask(n)),
                        sides={"ours": benchlib.side(times, ours_dask(n)), "peer": benchlib.side(times, SERIAL)})
    if peer_fn:
        for n in clients:
            print(f"  ours over MDAnalysis, {n} workers each: "
                  f"{benchlib.ratio_text(times.wall[peer_dask(n)], times.wall[ours_dask(n)]).strip()}"
                  f"; MDAnalysis's own speed-up "
                  f"{benchlib.ratio_text(times.wall[PEER_SERIAL], times.wall[peer_dask(n)]).strip()}")
            benchlib.record(peer_dask(n), ours_dask(n), ratios(times.cpu, peer_dask(n), ours_dask(n)),
                            warmup=True, wall=ratios(times.wall, peer_dask(n), ours_dask(n)),
                            sides={"ours": benchlib.side(times, ours_dask(n)), "peer": benchlib.side(times, peer_dask(n))})
            benchlib.record(PEER_SERIAL, peer_dask(n), ratios(times.cpu, PEER_SERIAL, peer_dask(n)),
                            warmup=True, wall=ratios(times.wall, PEER_SERIAL, peer_dask(n)),
                            sides={"ours": benchlib.side(times, peer_dask(n)),
                                   "peer": benchlib.side(times, PEER_SERIAL)})


# --- what a split run costs beyond its work -------------------------------------

COST = "split run's own cost"
ROUND_TRIP = "Dask's round trip"


def round_trip_name(n):
    return f"{ROUND_TRIP}, {n} workers"


def blocks_name(n, k):
    return f"sylo_py dask, {n} workers, 2 frames in {k} blocks"


def spread_ms(values):
    ms = [1e3 * v for v in values]
    return statistics.median(ms), min(ms), max(ms)


def run_cost(system, clients, rounds):
    """A one-frame Rg in one block on each client against the same run in
    this process and Dask's own round trip, in the same rounds; and a
    two-frame run in 2 and 4 blocks (what each block past the first costs)."""
    title = "split run's own cost: one-frame Rg, one block; dask"
    print(f"\n{title}")
    benchlib.section(title)
    plan = sylo_py.PyRgPlan(system.select(CA))
    # Opened once: what is timed is the run (a frame list reads its frames
    # wherever the stream stands; a split run reads the file afresh).
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)

    def run(frames, client=None, blocks=1):
        extra = {} if client is None else {"backend": "dask", "client": client, "n_blocks": blocks}
        return plan.run(traj, system, frame_indices=frames, **extra)

    contenders = {SERIAL: lambda: run([0])}
    for n, client in clients.items():
        contenders[ours_dask(n)] = lambda c=client: run([0], c)
        contenders[round_trip_name(n)] = lambda c=client: c.submit(lambda: 0, pure=False).result()
        for k in (2, 4):
            contenders[blocks_name(n, k)] = lambda c=client, k=k: run([0, 1], c, k)
    out = {}

    benchlib.describe({round_trip_name(n): "call: client.submit(lambda: 0, pure=False).result() on the client of "
                                           f"the {n}-worker cluster" for n in clients})
    two = run([0, 1])

    def check(_):
        equal = True
        for n in clients:
            what = "values differing bitwise"
            equal &= benchlib.agree(SERIAL, ours_dask(n), what, 0.0 if np.array_equal(out[SERIAL], out[ours_dask(n)])
                                    else float("inf"), 0.0)
            for k in (2, 4):
                equal &= benchlib.agree(SERIAL, blocks_name(n, k), what,
                                        0.0 if np.array_equal(two, out[blocks_name(n, k)]) else float("inf"), 0.0)
        return equal

    times, _ = benchlib.run_rounds({name: kept(out, name, fn) for name, fn in contenders.items()}, rounds,
                                   clock="wall", check=check)
    if not times[SERIAL]:
        return
    for name in contenders:
        print(f"  {name:48s} wall {1e3 * statistics.median(times.wall[name]):7.2f} ms, "
              f"this process's CPU {1e3 * statistics.median(times.cpu[name]):7.2f} ms")
    one_wall = times.wall[SERIAL]
    for n in clients:
        split_wall, split_cpu = times.wall[ours_dask(n)], times.cpu[ours_dask(n)]
        trip_wall, trip_cpu = times.wall[round_trip_name(n)], times.cpu[round_trip_name(n)]
        beyond = [s - t - o for s, t, o in zip(split_wall, trip_wall, one_wall)]
        share = [s - t for s, t in zip(split_cpu, trip_cpu)]
        print("  %d workers: a one-block run beyond the round trip and one process %.2f ms (%.2f to %.2f); "
              "this process's CPU beyond the round trip's %.2f ms (%.2f to %.2f)"
              % ((n,) + spread_ms(beyond) + spread_ms(share)))
        benchlib.figure(f"one-block run beyond Dask's round trip and one process, {n} workers, wall",
                        statistics.median(beyond))
        benchlib.figure(f"this process's CPU beyond Dask's round trip, one block, {n} workers",
                        statistics.median(share))
        fixed = [s - o for s, o in zip(split_wall, one_wall)]
        benchlib.figure(f"one-block run beyond one process, {n} workers, wall", statistics.median(fixed))
        for k in (2, 4):
            each = [(b - s) / (k - 1) for b, s in zip(times.wall[blocks_name(n, k)], split_wall)]
            print("  %d workers: each block past the first of a two-frame run in %d blocks %.2f ms (%.2f to %.2f)"
                  % ((n, k) + spread_ms(each)))
            benchlib.figure(f"each block past the first, {k} blocks, {n} workers, wall", statistics.median(each))
        benchlib.record(SERIAL, ours_dask(n), ratios(times.cpu, SERIAL, ours_dask(n)), warmup=True,
                        wall=ratios(times.wall, SERIAL, ours_dask(n)),
                        sides={"ours": benchlib.side(times, ours_dask(n)), "peer": benchlib.side(times, SERIAL)})


def first_run(system, core, rounds, later=5):
    """The first two-frame run on a fresh one-worker client (its worker just
    started, pinned to `core`) against the runs after it on that client;
    beside it, on another fresh cluster each round, what Dask's own first
    round trip costs beyond the later ones, and what importing sylo_py takes
    in a process like a fresh worker, on its core: costs no first run avoids."""
    from dask.distributed import Client, LocalCluster

    title = "split run's own cost: the first run on a fresh one-worker client; dask"
    print(f"\n{title}")
    benchlib.section(title)
    plan = sylo_py.PyRgPlan(system.select(CA))
    want = plan.run(sylo_py.PyTrajectory.open_xtc(str(XTC), system), system, frame_indices=[0, 1])
    extra, firsts, rests, dask_first, imports = [], [], [], [], []

    def on_fresh_client(timed, after=None):
        """Seconds of 1 + later calls of timed(client) on a fresh one-worker
        cluster, and what after(client) gives there."""
        cluster = LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                               silence_logs=logging.ERROR)
        try:
            with Client(cluster) as client:
                client.wait_for_workers(1)
                client.run(os.sched_setaffinity, 0, {core})
                seconds = []
                for _ in range(1 + later):
                    seconds.append(timed(client))
                return seconds, after(client) if after else None
        finally:
            cluster.close()

    def ours(client):
        traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
        t0 = time.perf_counter()
        got = plan.run(traj, system, frame_indices=[0, 1], backend="dask", client=client)
        took = time.perf_counter() - t0
        if not np.array_equal(got, want):
            raise SystemExit("the first run on a fresh client differs from one process")
        return took

    def timed_import():
        # In a process of its own on the workers' core, which has imported
        # what a worker has (a function sent to a worker would bring this
        # module, and sylo_py with it, before it is timed).
        import subprocess
        import sys
        code = ("import time, numpy, distributed; t0 = time.perf_counter(); import sylo_py._split; "
                "print(time.perf_counter() - t0)")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, {core}))
        return float(done.stdout)

    def round_trip(client):
        t0 = time.perf_counter()
        client.submit(lambda: 0, pure=False).result()
        return time.perf_counter() - t0

    for r in range(rounds):
        seconds, _ = on_fresh_client(ours)
        rest = statistics.median(seconds[1:])
        firsts.append(seconds[0])
        rests.append(rest)
        extra.append(seconds[0] - rest)
        trips, _ = on_fresh_client(round_trip)
        imported = timed_import()
        dask_first.append(trips[0] - statistics.median(trips[1:]))
        imports.append(imported)
        print(f"  round {r}: first {1e3 * seconds[0]:6.1f} ms, later {1e3 * rest:6.1f} ms; Dask's first round "
              f"trip {1e3 * dask_first[-1]:5.1f} ms beyond the later ones, import of sylo_py on a fresh worker "
              f"{1e3 * imported:5.1f} ms; load {os.getloadavg()[0]:.1f}")
    print("  the first run costs %.1f ms (%.1f to %.1f) more than the later ones" % spread_ms(extra))
    print("  Dask's own first round trip %.1f ms (%.1f to %.1f) beyond the later ones; importing sylo_py on a "
          "fresh worker %.1f ms (%.1f to %.1f)" % (spread_ms(dask_first) + spread_ms(imports)))
    benchlib.figure("Dask's first round trip on a fresh one-worker client beyond the later ones, wall",
                    statistics.median(dask_first))
    benchlib.figure("import of sylo_py on a fresh worker", statistics.median(imports))
    benchlib.figure("first run on a fresh one-worker client beyond the later ones, wall", statistics.median(extra))
    benchlib.figure("first run on a fresh one-worker client, wall", statistics.median(firsts))
    benchlib.figure("later runs on that client, wall", statistics.median(rests))


def ratios(clock, num, den):
    """Per-round ratios num/den on one clock ({name: [seconds]}). Wall time
    is this script's figure: the work is on the workers, whose CPU time
    this process does not see (its CPU ratios are the caller's alone)."""
    return [a / b for a, b in zip(clock[num], clock[den])]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--peer-rounds", type=int, default=3, help="rounds of the g(r) set against MDAnalysis")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--malloc", choices=["both", "dask", "plain"], default="both")
    ap.add_argument("--rdf-peer-frames", type=int, default=8)
    ap.add_argument("--skip-peer", action="store_true", help="no MDAnalysis runs")
    ap.add_argument("--only", nargs="+", choices=["rmsd", "sasa", "dssp", "rdf", "cost"], help="these tasks alone")
    ap.add_argument("--cores", type=int, nargs="+",
                    help="this process's core, then the workers' (default: the quietest allowed cores)")
    ap.add_argument("--cost-rounds", type=int, default=40, help="rounds of the split run's own cost")
    ap.add_argument("--first-rounds", type=int, default=5, help="fresh clusters of the first run's cost")
    ap.add_argument("--max-load", type=float,
                    help="refuse to start above this 1-minute load (the README's record: 2)")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    start_load = os.getloadavg()[0]
    if args.max_load is not None and start_load > args.max_load:
        raise SystemExit(f"1-minute load {start_load:.1f} above --max-load {args.max_load:g}: "
                         "the machine is not quiet enough for this run")
    needed = [XTC] + ([RDF_XTC] if args.only is None or "rdf" in args.only else [])
    for path in needed:
        if not path.exists():
            raise SystemExit(f"{path} missing: run bench/make_bench_traj.py and bench/make_rdf_bench.py first")
    cores = args.cores or quiet_cores(max(args.workers) + 1)
    if len(cores) < max(args.workers) + 1:
        raise SystemExit(f"--cores: {max(args.workers) + 1} cores wanted (this process's, then one a worker)")
    caller, workers = cores[0], cores[1:]
    os.sched_setaffinity(0, {caller})
    benchlib.print_header("Split runs on Dask workers against one process and MDAnalysis's Dask runs",
                          peers=("MDAnalysis", "dask", "distributed"))
    print(f"  this process on core {caller}; the k-th worker of a cluster on the k-th of cores {workers}")
    # What a record for the README needs, said before any round: the caller and
    # every worker on cores of their own, on a machine quiet at the start.
    distinct = len({caller, *workers})
    fits = distinct >= RECORD_CORES and start_load <= RECORD_LOAD
    print(f"  {distinct} distinct cores, 1-minute load {start_load:.1f} at the start: "
          + ("fit for" if fits else "not fit for") + f" the README's record (at least {RECORD_CORES} "
          f"cores, load at most {RECORD_LOAD:g})")
    wanted = set(args.only or ["rmsd", "sasa", "dssp", "rdf", "cost"])
    whole = benchlib.adk_whole() if "dssp" in wanted else None
    describe = {SERIAL: "call: trajectory opened from the file, the plan's run in this process, on its core "
                        "(system and plan made once before the rounds)",
                PEER_SERIAL: "call: the analysis's run() in this process, on its core (Universe made once "
                             "before the rounds)"}
    for n in args.workers:
        describe[ours_dask(n)] = (f"call: trajectory opened from the file, run(backend='dask', client=...) on a "
                                  f"LocalCluster of {n} one-thread worker processes, each pinned to its core, "
                                  "started before the rounds; the system travels on the warm-up round and stays")
        describe[peer_dask(n)] = (f"call: run(backend='dask', n_workers={n}): a process pool of its own each call "
                                  f"on {n} cores, the Universe pickled to it")
    benchlib.describe(describe)

    system = sylo_py.PySystem.from_file(str(GRO))
    water = sylo_py.PySystem.from_file(str(RDF_GRO)) if RDF_XTC.exists() else None
    peers = {}
    if not args.skip_peer:
        import MDAnalysis as mda
        u = mda.Universe(str(GRO), str(XTC))
        peers = {"rmsd": rmsd_peer(u)}
        # The DSSP peer's whole-molecule trajectory is made only where DSSP runs.
        if whole is not None:
            peers["dssp"] = dssp_peer(mda.Universe(str(GRO), str(whole)))
        if "rdf" in wanted:
            peers["rdf"] = rdf_peer(mda.Universe(str(RDF_GRO), str(RDF_XTC)), args.rdf_peer_frames)
    modes = ["dask", "plain"] if args.malloc == "both" else [args.malloc]
    for mode in modes:
        print(f"\n=== {MODES[mode]}")
        started = [start_cluster(n, workers[:n], mode) for n in args.workers]
        clients = {n: client for n, (_, client) in zip(args.workers, started)}
        with_peer = mode == "dask" and not args.skip_peer
        peer = {"peer_cores": workers, "caller": caller}
        try:
            if "rmsd" in wanted:
                run_task("rmsd", f"CA RMSD, fit, 500 frames; {mode}", rmsd_ours(system, XTC), clients,
                         args.rounds, peers.get("rmsd") if with_peer else None, **peer)
            if "sasa" in wanted:
                run_task("sasa", f"SASA, {SASA_FRAMES} frames; {mode}", sasa_ours(system, XTC), clients,
                         args.rounds)
            if "dssp" in wanted:
                run_task("dssp", f"DSSP, 500 frames; {mode}", dssp_ours(system, whole), clients, args.rounds,
                         peers.get("dssp") if with_peer else None, **peer)
            if "cost" in wanted and mode == "dask":
                run_cost(system, clients, args.cost_rounds)
                first_run(system, workers[0], args.first_rounds)
            if "rdf" in wanted:
                run_task("rdf", f"O-O g(r), 500 frames; {mode}", rdf_ours(water, RDF_XTC), clients, args.rounds)
                if with_peer:
                    run_task("rdf", f"O-O g(r), {args.rdf_peer_frames} frames; {mode}",
                             rdf_ours(water, RDF_XTC, args.rdf_peer_frames), clients, args.peer_rounds,
                             peers["rdf"], **peer)
        finally:
            for cluster, client in started:
                client.close()
                cluster.close()
    benchlib.print_load()


if __name__ == "__main__":
    # Dask's LocalCluster starts its worker processes by spawning: they import
    # this file again, and only the guard keeps them from running it.
    main()

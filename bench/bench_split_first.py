"""What the first split run on a new Dask client costs beyond the runs that
follow it: CA RMSD with a fit over the first --frames frames of the
benchmark trajectory (bench/make_bench_traj.py; 2 by default, a short run,
where a split run's fixed costs do not hide; 0 for all 500) on a
LocalCluster of --workers one-thread worker processes (1 by default), each
pinned to a core of its own, this process on another (--cores: this
process's core, then the workers').

Two kinds of cluster, one of each per round, in turns:
  fresh     workers just started: the first run sends them the system and
            they import the runner;
  imported  workers that imported sylo_py and its runner already (through
            another client, closed before), as a cluster serving many
            scripts would be.
A round starts its cluster and client untimed, then times the client's
first run and --later runs after it; the figure is first minus the median
of the later ones (what only the first run pays), the median over the
rounds with its range. Every run is checked bitwise against one process.

Its peer is the same module on the same data (no other program splits
this run); run it with another build on PYTHONPATH to compare builds.

    PYTHONPATH=build/sylo-py python3 bench/bench_split_first.py [--rounds 5] [--workers 1] [--frames 2] [--cores 10 9]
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


def _import_runner():
    import sylo_py._split  # noqa: F401


def one_round(kind, n, cores, plan, system, want, later, frames):
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                           silence_logs=logging.ERROR)
    try:
        with Client(cluster) as setup:
            setup.wait_for_workers(n)
            for address, core in zip(sorted(setup.scheduler_info()["workers"]), cores):
                setup.run(os.sched_setaffinity, 0, {core}, workers=[address])
            if kind == "imported":
                setup.run(_import_runner)
        with Client(cluster) as client:
            client.wait_for_workers(n)
            seconds = []
            for _ in range(1 + later):
                traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
                t0 = time.perf_counter()
                got = plan.run(traj, system, frame_indices=frames, backend="dask", client=client, n_blocks=n)
                seconds.append(time.perf_counter() - t0)
                if not np.array_equal(got, want):
                    raise SystemExit(f"{kind}: a split run differs from one process")
    finally:
        cluster.close()
    return seconds[0], statistics.median(seconds[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--frames", type=int, default=2, help="frames of the run (0: every frame)")
    ap.add_argument("--cores", type=int, nargs="+", help="this process's core, then the workers'")
    ap.add_argument("--later", type=int, default=5, help="runs timed after the first, per round")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < args.workers + 1:
        raise SystemExit(f"{args.workers + 1} cores wanted, {len(allowed)} allowed")
    caller, cores = allowed[0], allowed[-args.workers:]
    if args.cores:
        if len(args.cores) < args.workers + 1:
            raise SystemExit(f"--cores: {args.workers + 1} cores wanted")
        caller, cores = args.cores[0], args.cores[1:args.workers + 1]
    frames = range(args.frames) if args.frames else None
    os.sched_setaffinity(0, {caller})
    benchlib.print_header("The first split run on a new client against the runs after it",
                          peers=("dask", "distributed"))
    print(f"  this process on core {caller}, workers on cores {cores}; {args.rounds} rounds, "
          f"{args.workers} workers, {args.later} later runs a round, "
          + (f"{args.frames} frames" if args.frames else "every frame"))
    system = sylo_py.PySystem.from_file(str(GRO))
    plan = sylo_py.PyRmsdPlan(system.select("protein and name CA"), "frame0")
    want = plan.run(sylo_py.PyTrajectory.open_xtc(str(XTC), system), system, frame_indices=frames)
    # The calling process's own first-run costs (imports, signatures) are paid
    # on an untimed round, as a long-lived process pays them once.
    one_round("fresh", args.workers, cores, plan, system, want, 1, frames)
    kinds = ("fresh", "imported")
    extra = {k: [] for k in kinds}
    later = {k: [] for k in kinds}
    for r in range(args.rounds):
        for kind in kinds if r % 2 == 0 else kinds[::-1]:
            first, rest = one_round(kind, args.workers, cores, plan, system, want, args.later, frames)
            extra[kind].append(first - rest)
            later[kind].append(rest)
            print(f"  round {r} {kind:8s} first {1e3 * first:7.1f} ms, later {1e3 * rest:6.1f} ms, "
                  f"load {os.getloadavg()[0]:.1f}")
    for kind in kinds:
        e = [1e3 * x for x in extra[kind]]
        print(f"  {kind:8s} workers: the first run costs {statistics.median(e):6.1f} ms "
              f"({min(e):.1f}-{max(e):.1f}) more than the later ones "
              f"({1e3 * statistics.median(later[kind]):.1f} ms each)")
    system_bytes = len(__import__("pickle").dumps(system))
    print(f"  the system travels as {system_bytes / 1e6:.2f} MB")
    benchlib.print_load()


if __name__ == "__main__":
    main()

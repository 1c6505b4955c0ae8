"""The block count n_blocks=None takes, against one process and n_blocks
1, 2 and 4, side by side on a two-worker LocalCluster: CA RMSD (frame 0 as
reference, fitted) and LCPO SASA of the first 20 residues over 10, 100,
500, 1,000 and 5,000 frames of the 47,681-atom benchmark (made by
bench/make_bench_traj.py from the fixtures' adk_oplsaa.gro and .xtc; runs
past its 500 frames cycle them by frame_indices).

Warm: one cluster, every contender run once untimed, then --rounds rounds
with the contenders interleaved; each figure is the median wall time of
its rounds. Fresh: each contender's first run just after a cluster of its
own started (one process too, in this process, beside the cluster's
workers as they settle), --fresh-rounds rounds with the contenders in
turns; each figure is the median first run of its rounds. n_blocks=None
passes where its median is at most 1.2 x the fastest contender's + 4 ms
(warm), and its first run at most 1.3 x the fastest first run + 10 ms
(fresh). Each row gives the 1-minute load at its start: the machine may be
shared.

    PYTHONPATH=build/sylo-py python3 bench/bench_split_choice.py [--rounds 3] [--fresh] [--fresh-rounds 3]
                                                                [--frames 10 100 500 1000 5000]
"""
import argparse
import logging
import os
import statistics
import time
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py as s

GRO = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
XTC = benchlib.DATA / "adk_bench.xtc"
MODES = ("one process", 1, 2, 4, None)


def plans(system):
    return {"CA RMSD": s.PyRmsdPlan(system.select("protein and name CA")),
            "SASA resid 1-20": s.PySurfPlan(system.select("protein and resid 1-20"))}


def start(n=2):
    from dask.distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    client.wait_for_workers(n)
    return cluster, client


def run(plan, system, frames, mode, client):
    traj = s.PyTrajectory.open_xtc(str(XTC), system)
    start_at = time.perf_counter()
    if mode == "one process":
        out = plan.run(traj, system, frame_indices=frames)
    else:
        out = plan.run(traj, system, frame_indices=frames, backend="dask", client=client, n_blocks=mode)
    return time.perf_counter() - start_at, out


def blocks_taken(plan, system, frames, client):
    from dask.distributed import get_task_stream
    with get_task_stream(client) as stream:
        run(plan, system, frames, None, client)
    return sum("_split_task" in t["key"] for t in stream.data)


def verdict(times, slack, plus):
    best = min(times.values())
    got = times[None]
    return got, best, "ok" if got <= slack * best + plus else "SLOWER"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--frames", type=int, nargs="+", default=[10, 100, 500, 1000, 5000])
    ap.add_argument("--fresh", action="store_true", help="also each split contender's first run on a fresh cluster")
    ap.add_argument("--fresh-rounds", type=int, default=3, help="first runs of each contender, in turns")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    benchlib.print_header("n_blocks=None against one process and n_blocks 1, 2, 4 (two-worker LocalCluster)",
                          peers=("distributed",))
    system = s.PySystem.from_file(str(GRO))
    n_file = s.PyTrajectory.open_xtc(str(XTC), system).count_frames()
    runs = plans(system)
    sizes = {n: [f % n_file for f in range(n)] for n in args.frames}
    label = lambda m: m if m == "one process" else f"n_blocks={m}"

    cluster, client = start()
    try:
        print("\nwarm workers: median wall ms of", args.rounds, "rounds (blocks n_blocks=None sent to the workers)")
        for name, plan in runs.items():
            for n, frames in sizes.items():
                want = None
                for mode in MODES:  # untimed: the system on the workers, results checked
                    _, out = run(plan, system, frames, mode, client)
                    if want is None:
                        want = out
                    assert np.array_equal(np.asarray(out), np.asarray(want)), (name, n, mode)
                took = {m: [] for m in MODES}
                load = os.getloadavg()[0]
                for r in range(args.rounds):
                    order = MODES if r % 2 == 0 else MODES[::-1]
                    for mode in order:
                        took[mode].append(run(plan, system, frames, mode, client)[0])
                med = {m: statistics.median(v) for m, v in took.items()}
                got, best, ok = verdict(med, 1.2, 0.004)
                sent = blocks_taken(plan, system, frames, client)
                print(f"  {name:16s} {n:5d} frames: " + "  ".join(f"{label(m)} {1e3 * med[m]:8.1f}" for m in MODES)
                      + f"   None/best {got / best:5.2f}  blocks {sent}  {ok}  load {load:.1f}", flush=True)
    finally:
        client.close()
        cluster.close()

    if not args.fresh:
        benchlib.print_load()
        return
    print(f"\nfresh workers: the first run's wall ms, each split contender on a cluster of its own "
          f"(median of {args.fresh_rounds} rounds, contenders in turns)")
    for name, plan in runs.items():
        for n, frames in sizes.items():
            first = {m: [] for m in MODES}
            load = os.getloadavg()[0]
            for r in range(args.fresh_rounds):
                for mode in MODES if r % 2 == 0 else MODES[::-1]:
                    # One process too runs just after a cluster starts: its workers' start-up
                    # shares the machine with every contender's first run alike.
                    cluster, client = start()
                    try:
                        first[mode].append(run(plan, system, frames, mode, client)[0])
                    finally:
                        client.close()
                        cluster.close()
            med = {m: statistics.median(v) for m, v in first.items()}
            got, best, ok = verdict(med, 1.3, 0.010)
            span = f"{1e3 * min(first[None]):.1f}-{1e3 * max(first[None]):.1f}"
            print(f"  {name:16s} {n:5d} frames: " + "  ".join(f"{label(m)} {1e3 * med[m]:8.1f}" for m in MODES)
                  + f"   None/best {got / best:5.2f} (None {span})  {ok}  load {load:.1f}", flush=True)
    benchlib.print_load()


if __name__ == "__main__":
    main()

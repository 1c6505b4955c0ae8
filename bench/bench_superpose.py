"""Every frame of the benchmark XTC (make it first with
bench/make_bench_traj.py: adenylate kinase in water, 47,681 atoms, 500
frames) superposed onto frame 0 by its CA atoms, all coordinates handed
back: sylo_py PySuperposeTrajectoryPlan (trajectory dictionary) against
MDTraj (load + superpose) and MDAnalysis (AlignTraj in memory), whole
workflow from file, each a call from Python, in one run, rounds interleaved
after an untimed warm-up round, whose results are compared before any round
is timed (unequal results are not timed). Prints each contender's rate, the
largest coordinate difference against each peer (tolerance 1e-3 A: a peer
that differs more gets no ratio) and the ratio to the faster peer (median
of the rounds).

About 286 MB of coordinates come back per run: moving them through memory,
more than decoding, sets the floor. The run is repeated on a copy with the
protein last in every frame (benchlib.adk_protein_last), as in the other
analysis benchmarks; every atom comes back, so both decode whole frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_superpose.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

XTC = benchlib.DATA / "adk_bench.xtc"
# Coordinates up to 80 A from the centre, fitted in single precision.
TOLERANCE = 1e-3


def ours(out, gro, xtc):
    def run():
        system = sylo_py.PySystem.from_file(str(gro))
        traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
        ca = system.select("name CA")
        d = sylo_py.PySuperposeTrajectoryPlan(ca, "frame0").run(traj, system)
        out["ours"] = d["coords"]
        return d["coords"].shape[0], float(d["coords"][:, ::997].sum(dtype=np.float64))
    return run


def mdtraj_run(out, gro, xtc):
    def run():
        import mdtraj as md
        t = md.load(str(xtc), top=str(gro))
        ca = t.topology.select("name CA")
        t.superpose(t, 0, atom_indices=ca)
        xyz = t.xyz * 10.0
        out["MDTraj"] = xyz
        return xyz.shape[0], float(xyz[:, ::997].sum(dtype=np.float64))
    return run


def mdanalysis_run(out, gro, xtc):
    def run():
        import MDAnalysis as mda
        from MDAnalysis.analysis import align
        u = mda.Universe(str(gro), str(xtc))
        ref = mda.Universe(str(gro), str(xtc))
        align.AlignTraj(u, ref, select="name CA", in_memory=True).run()
        xyz = u.trajectory.coordinate_array
        out["MDAnalysis"] = xyz
        return xyz.shape[0], float(xyz[:, ::997].sum(dtype=np.float64))
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    benchlib.quiet_c_stdout()
    benchlib.print_header(f"superpose onto frame 0 by CA, all coordinates back: {XTC.name}",
                          peers=("mdtraj", "MDAnalysis"))
    print(f"  rounds {args.rounds}, clock {args.clock}")
    benchlib.describe({
        "sylo_py PySuperposeTrajectoryPlan": "call: system and trajectory from the GRO and XTC, "
                                             "PySuperposeTrajectoryPlan, every atom's coordinates as an array",
        "MDTraj load + superpose": "call: md.load of the GRO and XTC, superpose, every atom's coordinates as "
                                   "an array",
        "MDAnalysis AlignTraj (in memory)": "call: two Universes from the GRO and XTC, AlignTraj in memory, every "
                                            "atom's coordinates as an array"})
    for where, gro, xtc in benchlib.adk_both_orders():
        run_order(where, gro, xtc, args)
    benchlib.print_load()


def run_order(where, gro, xtc, args):
    print(f"\n=== {where} in the frame: {xtc.name}")
    benchlib.section(where)
    out = {}
    contenders = {
        "sylo_py PySuperposeTrajectoryPlan": ours(out, gro, xtc),
        "MDTraj load + superpose": mdtraj_run(out, gro, xtc),
        "MDAnalysis AlignTraj (in memory)": mdanalysis_run(out, gro, xtc),
    }

    def forget():
        out.clear()

    names = list(contenders)

    def check(_):
        equal = False
        for name, key in zip(names[1:], ("MDTraj", "MDAnalysis")):
            a, b = out["ours"], out[key]
            diff = float(np.abs(a - b).max()) if a.shape == b.shape else float("inf")
            equal |= benchlib.agree(name, names[0], "largest coordinate difference (A)", diff, TOLERANCE)
        return equal

    times, results = benchlib.run_rounds(contenders, args.rounds, before_round=forget, clock=args.clock, check=check)
    benchlib.print_rates(times, results)
    benchlib.print_ratio(times, names[0], names[1:])


if __name__ == "__main__":
    main()

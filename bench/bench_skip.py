"""Frame numbers at the speed of the file: the mass-weighted radius of
gyration of the 3,341 protein atoms over every 10th frame
(frame_indices=range(0, 500, 10)) and over the last frame alone
(frame_indices=[499]) of the benchmark trajectory (make it first with
bench/make_bench_traj.py): XTC with the protein first and last in the
frame (benchlib.adk_protein_last), TRR and DCD.

Ours opens a new trajectory object inside the timed call, so nothing of
the file is known yet: every frame before a wanted one is passed over
there. The peer is MDAnalysis iterating u.trajectory[::10] and reading
u.trajectory[-1] of a Universe made once, untimed, whose frame offsets are
therefore already built (the peer's best way: it then seeks straight to a
frame); radius_of_gyration() per frame. Both have read the structure
before timing. Each is also set against ours over every frame on a new
object: the frame-numbered calls should cost a fraction of that. For TRR,
a run over every atom is timed beside the protein's and both medians are
given as figures (a run over a selection should cost no more).

The results of the untimed warm-up round are compared before any round is
timed: ours against MDAnalysis within 1e-3 A (both weight by mass), and
ours on every 10th frame and on the last bit for bit against the same
frames of ours over every frame. Rounds are interleaved; each ratio is the
other's time over ours (above 1: ours is faster), the median of the
per-round ratios with their range, on CPU time with wall time beside it.

    PYTHONPATH=build/sylo-py python3 bench/bench_skip.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import statistics
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

FRAMES = 500
EVERY_10TH = list(range(0, FRAMES, 10))
LAST = [FRAMES - 1]

OURS_10, OURS_LAST, OURS_ALL = ("sylo_py every 10th frame", "sylo_py last frame",
                                "sylo_py every frame")
OURS_ALL_ATOMS = "sylo_py every frame, every atom"
PEER_10, PEER_LAST = ("MDAnalysis u.trajectory[::10], offsets built",
                      "MDAnalysis u.trajectory[-1], offsets built")
TOLERANCE = 1e-3  # A, as bench_rmsd_rg.py against MDAnalysis


def sections():
    """(section, gro, trajectory, opener): XTC both orders, TRR and DCD."""
    out = [(f"XTC, {where}", gro, xtc, "open_xtc") for where, gro, xtc in benchlib.adk_both_orders()]
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    for fmt in ("trr", "dcd"):
        out.append((fmt.upper(), gro, benchlib.DATA / f"adk_bench.{fmt}", f"open_{fmt}"))
    return out


def run_section(name, gro, path, opener, args):
    import MDAnalysis as mda

    print(f"\n=== {name}: {path.name}")
    benchlib.section(name)
    system = sylo_py.PySystem.from_file(str(gro))
    protein, everyone = system.select("protein"), system.select("all")
    u = mda.Universe(str(gro), str(path))  # builds (or loads) its frame offsets, untimed
    atoms = u.select_atoms("protein")
    out = {}

    def ours(key, selection, indices):
        def run():
            traj = getattr(sylo_py.PyTrajectory, opener)(str(path), system)
            out[key] = np.asarray(sylo_py.PyRgPlan(selection, mass_weighted=True).run(
                traj, system, frame_indices=indices), np.float64)
            return len(out[key]), float(out[key].sum())
        return run

    def peer(key, frames):
        def run():
            out[key] = np.array([atoms.radius_of_gyration() for _ in frames()])
            return len(out[key]), float(out[key].sum())
        return run

    contenders = {
        OURS_10: ours(OURS_10, protein, EVERY_10TH),
        OURS_LAST: ours(OURS_LAST, protein, LAST),
        OURS_ALL: ours(OURS_ALL, protein, None),
        PEER_10: peer(PEER_10, lambda: u.trajectory[::10]),
        PEER_LAST: peer(PEER_LAST, lambda: [u.trajectory[-1]]),
    }
    if opener == "open_trr":
        contenders[OURS_ALL_ATOMS] = ours(OURS_ALL_ATOMS, everyone, None)

    def difference(a, b):
        return float(np.abs(a - b).max()) if a.shape == b.shape and a.size else float("inf")

    def check(_):
        full = out[OURS_ALL]
        print(f"  frames: {len(full)} in all, {len(out[OURS_10])} every 10th; last Rg {full[-1]:.4f} A")
        agreed = [
            benchlib.agree(PEER_10, OURS_10, "largest difference of Rg (A)",
                           difference(out[OURS_10], out[PEER_10]), TOLERANCE),
            benchlib.agree(PEER_LAST, OURS_LAST, "difference of Rg (A)",
                           difference(out[OURS_LAST], out[PEER_LAST]), TOLERANCE),
            benchlib.agree(OURS_ALL, OURS_10, "largest difference of Rg from every frame's (A)",
                           difference(out[OURS_10], full[::10]), 0.0),
            benchlib.agree(OURS_ALL, OURS_LAST, "difference of Rg from every frame's (A)",
                           difference(out[OURS_LAST], full[-1:]), 0.0),
        ]
        return all(agreed)

    times, _ = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
    for key, ts in times.items():
        if ts:
            print(f"  {key:48s} {benchlib.median_both(times, key, 1e3, 'ms')}")
    for ours_key, others in ((OURS_10, [PEER_10]), (OURS_10, [OURS_ALL]), (OURS_LAST, [PEER_LAST]),
                             (OURS_LAST, [OURS_ALL])):
        benchlib.print_ratio(times, ours_key, others)
    if times.get(OURS_ALL_ATOMS):
        benchlib.figure(f"{name} protein run", statistics.median(times.cpu[OURS_ALL]))
        benchlib.figure(f"{name} every-atom run", statistics.median(times.cpu[OURS_ALL_ATOMS]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    for ext in ("xtc", "trr", "dcd"):
        if not (benchlib.DATA / f"adk_bench.{ext}").exists():
            raise SystemExit(f"{benchlib.DATA / f'adk_bench.{ext}'} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("frame-numbered runs: every 10th frame and the last, new object", ["MDAnalysis"])
    work = "call: opens a new trajectory object and runs PyRgPlan (mass-weighted) over the frames named"
    benchlib.describe({
        OURS_10: work, OURS_LAST: work, OURS_ALL: "call: opens a new trajectory object and runs PyRgPlan "
                                                   "(mass-weighted) over every frame",
        OURS_ALL_ATOMS: "call: as every frame, over every atom",
        PEER_10: "call: iterates u.trajectory[::10] of a Universe with its offsets built, "
                 "radius_of_gyration() per frame",
        PEER_LAST: "call: reads u.trajectory[-1] of a Universe with its offsets built, radius_of_gyration()",
    })
    for name, gro, path, opener in sections():
        run_section(name, gro, path, opener, args)
    benchlib.print_load()


if __name__ == "__main__":
    main()

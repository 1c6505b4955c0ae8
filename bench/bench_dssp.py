"""DSSP of adenylate kinase (214 residues) over the benchmark XTC with the
protein made whole (a copy made once with MDAnalysis unwrap, untimed, and
read by every contender; make the benchmark XTC first with
bench/make_bench_traj.py). Both run the whole workflow from file, each a
call from Python: ours the system, trajectory and PyDsspPlan; MDTraj the
topology, md.load of the protein atoms only (atom_indices, as its users
load a trajectory for DSSP) and compute_dssp. The share of (frame,
residue) pairs whose eight-class letters differ is taken on the untimed
warm-up round, before any timed round: above 0.15, the bound the test
suite sets against mkdssp and MDTraj, nothing is timed and there is no
ratio. Then interleaved rounds; prints per-frame times and the ratio
(MDTraj time over ours: above 1 is faster).

Ours decodes each XTC frame only up to the highest selected atom, so the
run is repeated on a copy with the protein last in every frame
(benchlib.adk_protein_last), which decodes whole frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_dssp.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import statistics
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

XTC = benchlib.DATA / "adk_bench.xtc"
# Our classes in MDTraj's letters (PPII and none are blank in both).
LETTER = np.array([" ", "E", "B", "G", "H", "I", "T", "S"])
OURS = "sylo_py PyDsspPlan (from file)"
PEER = "MDTraj load + compute_dssp (from file)"
# DSSP codes differ between implementations where a class begins and ends:
# here about a tenth of the letters, mostly turn against none, bend or 3-10
# helix at helix ends, and strands a residue longer. The test suite holds
# ours to at most 15 % of differing letters against mkdssp and MDTraj; so
# does this check.
TOLERANCE = 0.15


def run_order(where, gro, xtc, rounds, clock):
    import mdtraj as md

    print(f"\n=== {where} in the frame: {xtc.name}")
    benchlib.section(where)
    out = {}

    def ours():
        system = sylo_py.PySystem.from_file(str(gro))
        t = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
        out["ours"] = sylo_py.PyDsspPlan(system.select("protein")).run(t, system)[1]
        return out["ours"].shape[0], float(out["ours"].sum())

    def mdtraj_dssp():
        top = md.load_topology(str(gro))
        prot = md.load(str(xtc), top=top, atom_indices=top.select("protein"))
        out["mdtraj"] = md.compute_dssp(prot, simplified=False)
        return prot.n_frames, 0.0

    def check(results):
        peer = np.where(out["mdtraj"] == "NA", " ", out["mdtraj"])
        mine = LETTER[out["ours"]]
        differ = float(np.mean(mine != peer)) if mine.shape == peer.shape else float("inf")
        print(f"  frames {results[OURS][0]} ours, {results[PEER][0]} MDTraj")
        return benchlib.agree(PEER, OURS, "share of (frame, residue) letters that differ", differ, TOLERANCE)

    times, results = benchlib.run_rounds({OURS: ours, PEER: mdtraj_dssp}, rounds, clock=clock, check=check)
    frames = results[OURS][0]
    for name, ts in times.items():
        if ts:
            print(f"  {name:36s} {1e3 * statistics.median(ts) / frames:8.3f} ms/frame")
    benchlib.print_ratio(times, OURS, [PEER])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("DSSP of the protein, per frame", peers=("mdtraj",))
    benchlib.describe({OURS: "call: system and trajectory from the GRO and XTC, PyDsspPlan, per-residue classes as "
                             "arrays",
                       PEER: "call: topology from the GRO, md.load of the XTC with atom_indices of the protein, "
                             "compute_dssp, letters as an array"})
    for where, gro, xtc in benchlib.adk_both_orders(benchlib.adk_whole()):
        run_order(where, gro, xtc, args.rounds, args.clock)
    benchlib.print_load()


if __name__ == "__main__":
    main()

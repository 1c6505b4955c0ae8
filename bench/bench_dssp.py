"""DSSP of adenylate kinase (214 residues) over the benchmark XTC with the
protein made whole (a copy made once with MDAnalysis unwrap, untimed, and
read by every contender; make the benchmark XTC first with
bench/make_bench_traj.py). Ours runs the whole workflow from file
(system, trajectory, PyDsspPlan); MDTraj's compute_dssp runs on
coordinates already in memory (load and protein slice untimed). Rounds are
interleaved; prints per-frame times, the ratio (MDTraj time over ours:
above 1 is faster) and the share of residues whose eight-class letters
agree.

    PYTHONPATH=build/sylo-py python3 bench/bench_dssp.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import statistics
import warnings

from benchlib import DATA, add_clock_option, fixtures_dir, print_header, print_ratio, run_rounds  # noqa: I001
import numpy as np

import sylo_py

XTC = DATA / "adk_bench.xtc"
WHOLE = DATA / "adk_bench_whole.xtc"
GRO = fixtures_dir() / "peer" / "adk_oplsaa.gro"
# Our classes in MDTraj's letters (PPII and none are blank in both).
LETTER = np.array([" ", "E", "B", "G", "H", "I", "T", "S"])


def make_whole():
    import MDAnalysis as mda

    u = mda.Universe(str(GRO), str(XTC))
    prot = u.select_atoms("protein")
    prot.guess_bonds()
    with mda.Writer(str(WHOLE), n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            prot.unwrap(compound="fragments")
            w.write(u.atoms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    if not WHOLE.exists():
        make_whole()
    import mdtraj as md

    print_header("DSSP of the protein, per frame", peers=("mdtraj",))
    traj = md.load(str(WHOLE), top=str(GRO))
    prot = traj.atom_slice(traj.top.select("protein"))
    frames = prot.n_frames
    out = {}

    def ours():
        system = sylo_py.PySystem.from_file(str(GRO))
        t = sylo_py.PyTrajectory.open_xtc(str(WHOLE), system)
        out["ours"] = sylo_py.PyDsspPlan(system.select("protein")).run(t, system)[1]
        return frames, float(out["ours"].sum())

    def mdtraj_dssp():
        out["mdtraj"] = md.compute_dssp(prot, simplified=False)
        return frames, 0.0

    contenders = {"sylo_py PyDsspPlan (from file)": ours, "MDTraj compute_dssp (in memory)": mdtraj_dssp}
    times, _ = run_rounds(contenders, args.rounds, clock=args.clock)
    for name, ts in times.items():
        print(f"  {name:36s} {1e3 * statistics.median(ts) / frames:8.3f} ms/frame")
    print_ratio(times, "sylo_py PyDsspPlan (from file)", ["MDTraj compute_dssp (in memory)"])
    peer = np.where(out["mdtraj"] == "NA", " ", out["mdtraj"])
    ours_letters = LETTER[out["ours"]]
    print(f"  frames {frames}; letters agreeing with MDTraj: {np.mean(ours_letters == peer):.3f}")


if __name__ == "__main__":
    main()

"""O-O radial distribution function of water to 10 Angstrom in 100 bins, on
the tiled water benchmark (make it first with bench/make_rdf_bench.py):
sylo_py against GROMACS `gmx rdf`, MDAnalysis InterRDF and MDTraj
compute_rdf, ours and each peer over the same frames.

Each contender does the whole job inside the timer: read the structure,
open the trajectory, select the oxygens, compute g(r). `gmx rdf` is a whole
process, so ours is also timed as a whole process (interpreter start and
import included) for that comparison; the Python peers are set against
ours in the same process. MDTraj needs an explicit list of all O-O pairs
(about 250 million here): building it is timed and reported apart from the
g(r) computation over the frames, and the ratio is given both without and
with it. Peers run single-threaded (OMP_NUM_THREADS=1), as ours; gmx runs
with -nice 0. CPU time (user + system, children included) is the figure,
wall time is printed beside it. Ours writes its g(r) as the same kind of
two-column text table gmx writes. The g(r) of the last round are compared
before a ratio is printed: ours whole and in process must be equal, gmx
within 2e-3 where its g(r) exceeds 0.5 (on gmx's bins, which straddle
ours, from an untimed run of ours with half-width bins; gmx prints three
decimals), the
Python peers within 1e-3 where theirs exceeds 0.05; a pair that differs
more gets no ratio.

Fast contenders (ours, gmx) run --rounds interleaved rounds after an
untimed warm-up round; each slow
Python peer runs --slow-rounds rounds, each right after a run of ours over
the same frames (--slow-frames, by default all: MDTraj needs about 12 s a
frame here, so a full run takes hours), so every ratio is taken within a
round (median and range) over equal work. g(r) is compared where it
exceeds 0.05.

    PYTHONPATH=build/sylo-py python3 bench/bench_rdf.py [--frames N] [--slow-frames N] [--rounds 5]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np
import sylo_py

DATA = benchlib.DATA
GRO = DATA / "rdf_bench.gro"
XTC = DATA / "rdf_bench.xtc"
BINS, R_MAX = 100, 10.0

OURS_SCRIPT = """
import sys, numpy as np, sylo_py
gro, xtc, bins, r_max, frames = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
system = sylo_py.PySystem.from_file(gro)
traj = sylo_py.PyTrajectory.open_xtc(xtc, system)
ow = system.select("name OW")
plan = sylo_py.PyRdfPlan(ow, ow, bins, r_max, volume=True)
r, g, counts = plan.run(traj, system, frame_indices=list(range(frames)) if frames else None)
np.savetxt(sys.argv[6], np.column_stack([r / 10.0, g]), fmt="%.9g")  # r in nm and g(r), as gmx rdf -xvg none
"""


def ours_in_process(frames, out, bins=BINS, key="ours"):
    def run():
        system = sylo_py.PySystem.from_file(str(GRO))
        traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
        ow = system.select("name OW")
        plan = sylo_py.PyRdfPlan(ow, ow, bins, R_MAX, volume=True)
        r, g, _ = plan.run(traj, system, frame_indices=list(range(frames)))
        out[key] = (r, g)
        return frames, float(g.sum())
    return run


def merge_pairs(g_half, first):
    """g(r) of half-width bins merged two by two, starting at bin `first`,
    each pair weighted by its shell volume."""
    n = len(g_half)
    edges = np.arange(n + 1) * (R_MAX / n)
    vol = np.diff(edges ** 3)
    j = np.arange(first, n - 1, 2)
    return (g_half[j] * vol[j] + g_half[j + 1] * vol[j + 1]) / (vol[j] + vol[j + 1])


def ours_process(frames, tmp, out):
    script = pathlib.Path(tmp) / "ours_rdf.py"
    script.write_text(OURS_SCRIPT)
    g_path = pathlib.Path(tmp) / "rdf_ours.txt"

    def run():
        subprocess.run([sys.executable, str(script), str(GRO), str(XTC), str(BINS), str(R_MAX), str(frames),
                        str(g_path)], check=True, env=dict(os.environ))
        g = np.loadtxt(g_path)[:, 1]
        out["ours process"] = g
        return frames, float(g.sum())
    return run


def gmx_rdf(frames, tmp, out):
    exe = shutil.which("gmx")
    if exe is None:
        return None
    xvg = pathlib.Path(tmp) / "rdf.xvg"
    # -nice 0: gmx lowers its own priority otherwise, which stretches its wall time.
    cmd = [exe, "-quiet", "rdf", "-nice", "0", "-f", str(XTC), "-s", str(GRO), "-ref", "name OW", "-sel", "name OW",
           "-bin", str(R_MAX / BINS / 10.0), "-rmax", str(R_MAX / 10.0), "-o", str(xvg), "-xvg", "none",
           "-e", str(frames - 1)]  # the benchmark's frames are 1 ps apart from 0

    def run():
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = np.loadtxt(xvg)
        out["gmx"] = (data[:, 0] * 10.0, data[:, 1])
        return frames, float(data[:, 1].sum())
    return run


def mdanalysis(frames, out):
    def run():
        import MDAnalysis as mda
        from MDAnalysis.analysis.rdf import InterRDF

        u = mda.Universe(str(GRO), str(XTC))
        ow = u.select_atoms("name OW")
        # exclusion_block=(1, 1): self pairs out of counts and normalisation, as ours.
        rdf = InterRDF(ow, ow, nbins=BINS, range=(0.0, R_MAX), exclusion_block=(1, 1)).run(stop=frames)
        out["MDAnalysis"] = (rdf.results.bins, rdf.results.rdf)
        return frames, float(rdf.results.rdf.sum())
    return run


def mdtraj_rdf(frames, out, setup_times):
    def run():
        import time

        import mdtraj as md

        clock = benchlib.CLOCKS[out["clock"]]
        t0 = clock()
        top = md.load_topology(str(GRO))
        # MDTraj renames water atoms on load (OW becomes O): select by element.
        ow = np.array([a.index for a in top.atoms if a.element is not None and a.element.symbol == "O"])
        pairs = top.select_pairs(ow, ow)
        setup_times.append(clock() - t0)
        g_sum, n = None, 0
        for chunk in md.iterload(str(XTC), top=top, chunk=1):
            r, g = md.compute_rdf(chunk, pairs, r_range=(0.0, R_MAX / 10.0), n_bins=BINS)
            g_sum = g if g_sum is None else g_sum + g
            n += 1
            if n >= frames:
                break
        del pairs
        out["MDTraj"] = (r * 10.0, g_sum / n)
        return n, float((g_sum / n).sum())
    return run


def agreement(g_ours, g_peer):
    """Largest relative difference of g(r) where the peer's exceeds 0.05."""
    m = g_peer > 0.05
    if len(g_ours) != len(g_peer) or not m.any():
        return float("inf")
    return float((np.abs(g_ours[m] - g_peer[m]) / g_peer[m]).max())


def gmx_agreement(g, g_half, g_g):
    """Largest relative difference from gmx's g(r) where it exceeds 0.5.
    gmx centres its bins on multiples of the width, so bin k >= 1 spans the
    second half of our bin k-1 and the first half of our bin k: an untimed
    run of ours with half-width bins, merged two by two from bin 1, gives
    g(r) on gmx's bins. The same run merged from bin 0 must give back the
    timed g(r), which ties the two together."""
    back = merge_pairs(g_half, 0)
    if len(back) != len(g) or not np.allclose(back, g, rtol=1e-5, atol=1e-7):
        return float("inf")
    on_gmx = merge_pairs(g_half, 1)
    k = np.arange(1, min(len(on_gmx) + 1, len(g_g)))
    m = g_g[k] > 0.5
    if not m.any():
        return float("inf")
    return float((np.abs(on_gmx[k - 1][m] - g_g[k][m]) / g_g[k][m]).max())


# gmx prints g(r) with three decimals: up to 1e-3 of a g(r) of 0.5.
GMX_TOLERANCE = 2e-3
PEER_TOLERANCE = 1e-3


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=0, help="frames for every contender (0: all)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--slow-rounds", type=int, default=5, help="rounds for MDAnalysis and MDTraj")
    ap.add_argument("--slow-frames", type=int, default=0,
                    help="frames for MDAnalysis and MDTraj, and ours beside them (0: as --frames)")
    ap.add_argument("--skip", nargs="*", default=[], choices=["gmx", "MDAnalysis", "MDTraj"])
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_rdf_bench.py first")
    benchlib.print_header("O-O g(r), frames/s of the whole job", ["gmx", "MDAnalysis", "mdtraj"])
    system = sylo_py.PySystem.from_file(str(GRO))
    total = sylo_py.PyTrajectory.open_xtc(str(XTC), system).count_frames()
    frames = min(args.frames, total) if args.frames else total
    n_ow = len(system.select("name OW").indices)
    print(f"  {system.n_atoms()} atoms, {n_ow} oxygens, {frames} of {total} frames, --clock {args.clock}")
    out = {"clock": args.clock}

    benchlib.describe({
        "sylo_py, whole process": "whole process: python3 imports sylo_py and numpy, reads the GRO and XTC, "
                                  "writes r and g(r) as a two-column text table",
        "sylo_py, in process": "call: reads the GRO and XTC, g(r) as arrays",
        "gmx rdf, whole process": "whole process: gmx rdf reads the GRO and XTC, writes r and g(r) as a "
                                  "two-column text table (-xvg none)",
        "MDAnalysis InterRDF": "call: Universe from the GRO and XTC, InterRDF, g(r) as arrays",
        "MDTraj compute_rdf": "call: topology, O-O pair list, iterload and compute_rdf, g(r) as arrays"})
    with tempfile.TemporaryDirectory() as tmp:
        gmx = None if "gmx" in args.skip else gmx_rdf(frames, tmp, out)
        fast = {"sylo_py, whole process": ours_process(frames, tmp, out),
                "sylo_py, in process": ours_in_process(frames, out)}
        if gmx:
            fast["gmx rdf, whole process"] = gmx
        times, results = benchlib.run_rounds(fast, args.rounds, clock=args.clock)
    print("sylo_py and gmx rdf")
    benchlib.print_rates(times, results)
    for name in times:
        print(f"  {name:34s} {args.clock} {np.median(times[name]):8.3f} s, wall {np.median(times.wall[name]):8.3f} s")
    r, g = out["ours"]
    same = np.allclose(out["ours process"], g, rtol=1e-6, atol=1e-9)
    print(f"  whole-process g(r) {'equals' if same else 'DIFFERS FROM'} the in-process one")
    if gmx:
        ours_in_process(frames, out, 2 * BINS, "ours half")()
        diff = gmx_agreement(g, out["ours half"][1], out["gmx"][1]) if same else float("inf")
        benchlib.agree("gmx rdf, whole process", "sylo_py, whole process",
                       "largest relative difference of g(r) where gmx's exceeds 0.5", diff, GMX_TOLERANCE)
        benchlib.print_ratio(times, "sylo_py, whole process", ["gmx rdf, whole process"])
    elif "gmx" not in args.skip:
        print("  gmx: not installed")

    slow = {}
    frames = min(args.slow_frames, frames) if args.slow_frames else frames
    if "MDAnalysis" not in args.skip:
        slow["MDAnalysis InterRDF"] = mdanalysis(frames, out)
    setup = []
    if "MDTraj" not in args.skip:
        need_gb = n_ow * (n_ow - 1) / 2 * 20 / 1e9
        avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 1e9
        if need_gb > 0.6 * avail:
            print(f"MDTraj compute_rdf: skipped, its pair list needs about {need_gb:.0f} GB ({avail:.0f} GB free)")
        else:
            slow["MDTraj compute_rdf"] = mdtraj_rdf(frames, out, setup)
    for name, fn in slow.items():
        pair = {"sylo_py, in process": ours_in_process(frames, out), name: fn}
        times, results = benchlib.run_rounds(pair, args.slow_rounds, clock=args.clock)
        print(f"{name}, {frames} frames")
        benchlib.print_rates(times, results)
        peer_key = name.split()[0]
        benchlib.agree(name, "sylo_py, in process", "largest relative difference of g(r) where the peer's exceeds 0.05",
                       agreement(out["ours"][1], out[peer_key][1]), PEER_TOLERANCE)
        benchlib.print_ratio(times, "sylo_py, in process", [name])
        if name.startswith("MDTraj") and setup:
            print(f"  MDTraj pair-list setup: {np.median(setup):.1f} s of each run")
            without = [t - s for t, s in zip(times[name], setup[-len(times[name]):])]
            print(f"  ratio without the setup: {benchlib.ratio_text(without, times['sylo_py, in process'])}")
    one, five, fifteen = os.getloadavg()
    print(f"  load at the end: {one:.1f} {five:.1f} {fifteen:.1f} ({os.cpu_count()} cpus)")


if __name__ == "__main__":
    main()

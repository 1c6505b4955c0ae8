"""O-O radial distribution function of water to 10 Angstrom in 100 bins, on
the tiled water benchmark (make it first with bench/make_rdf_bench.py):
sylo_py against GROMACS `gmx rdf` (whole process), MDAnalysis InterRDF and
MDTraj compute_rdf, in one run.

Ours and gmx read every frame. The Python peers are far slower, so they run
on the first --peer-frames frames and their time is scaled to the whole
trajectory (marked "scaled"); MDTraj needs an explicit list of all O-O pairs
(about 250 million here) and runs on --mdtraj-frames frames only. g(r) is
compared where it exceeds 0.05, each peer against ours over the same frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_rdf.py [--peer-frames 20]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import warnings

import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
GRO = DATA / "rdf_bench.gro"
XTC = DATA / "rdf_bench.xtc"
BINS, R_MAX = 100, 10.0


def ours(frames=None):
    """Whole workflow from file: structure, trajectory, selection, run."""
    t0 = time.perf_counter()
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    ow = system.select("name OW")
    plan = sylo_py.PyRdfPlan(ow, ow, BINS, R_MAX, volume=True)
    idx = None if frames is None else list(range(frames))
    r, g, counts = plan.run(traj, system, frame_indices=idx)
    return time.perf_counter() - t0, r, g, int(counts.sum())


def gmx_rdf(last_time=None):
    exe = shutil.which("gmx")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "rdf.xvg"
        cmd = [exe, "-quiet", "rdf", "-f", str(XTC), "-s", str(GRO), "-ref", "name OW", "-sel", "name OW",
               "-bin", str(R_MAX / BINS / 10.0), "-rmax", str(R_MAX / 10.0), "-o", str(out), "-xvg", "none"]
        if last_time is not None:
            cmd += ["-e", str(last_time)]
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - t0
        data = np.loadtxt(out)
    return elapsed, data[:, 0] * 10.0, data[:, 1]


def mdanalysis(frames):
    import MDAnalysis as mda
    from MDAnalysis.analysis.rdf import InterRDF
    t0 = time.perf_counter()
    u = mda.Universe(str(GRO), str(XTC))
    ow = u.select_atoms("name OW")
    # exclusion_block=(1, 1): self pairs out of counts and normalisation, as ours.
    rdf = InterRDF(ow, ow, nbins=BINS, range=(0.0, R_MAX), exclusion_block=(1, 1)).run(stop=frames)
    return time.perf_counter() - t0, rdf.results.bins, rdf.results.rdf


def mdtraj_rdf(frames):
    import mdtraj as md
    t0 = time.perf_counter()
    top = md.load_topology(str(GRO))
    # MDTraj renames water atoms on load (OW becomes O): select by element.
    ow = np.array([a.index for a in top.atoms if a.element is not None and a.element.symbol == "O"])
    pairs = top.select_pairs(ow, ow)
    g_sum, n = None, 0
    for chunk in md.iterload(str(XTC), top=top, chunk=1):
        r, g = md.compute_rdf(chunk, pairs, r_range=(0.0, R_MAX / 10.0), n_bins=BINS)
        g_sum = g if g_sum is None else g_sum + g
        n += 1
        if n >= frames:
            break
    return time.perf_counter() - t0, r * 10.0, g_sum / n


def agreement(g_ours, g_peer):
    m = g_peer > 0.05
    if not m.any():
        return "peer g(r) never above 0.05"
    rel = np.abs(g_ours[m] - g_peer[m]) / g_peer[m]
    return f"max rel diff {rel.max():.4f}, peak bin {int(np.argmax(g_ours))} vs {int(np.argmax(g_peer))}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer-frames", type=int, default=20, help="frames for MDAnalysis (time scaled)")
    ap.add_argument("--mdtraj-frames", type=int, default=1, help="frames for MDTraj (0 skips it)")
    ap.add_argument("--skip-gmx", action="store_true")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_rdf_bench.py first")

    t_ours, r, g, pairs = ours()
    n_frames = sylo_py.PyTrajectory.open_xtc(str(XTC), sylo_py.PySystem.from_file(str(GRO))).count_frames()
    print(f"frames {n_frames}, O-O pairs counted below {R_MAX} A: {pairs}")
    print(f"{'sylo_py PyRdfPlan':28s} {t_ours:9.2f} s", flush=True)
    def report(name, t, scale, note):
        total = t * scale
        tag = "scaled" if scale != 1.0 else "      "
        print(f"{name:28s} {total:9.2f} s {tag}  ours is {total / t_ours:6.1f}x faster; {note}", flush=True)

    if not args.skip_gmx:
        got = gmx_rdf()
        if got is None:
            print("gmx rdf: not installed")
        else:
            t, r_g, g_g = got
            # gmx centres its bins on multiples of the width: bin k spans half of
            # our bins k-1 and k, so it is compared with their mean.
            k = np.arange(1, min(len(g), len(g_g)))
            m = g_g[k] > 0.5
            rel = np.abs(0.5 * (g[k - 1] + g[k])[m] - g_g[k][m]) / g_g[k][m]
            report("gmx rdf (whole process)", t, 1.0,
                   f"max rel diff {rel.max():.4f} where g > 0.5 (gmx bins straddle ours), "
                   f"peak at {r_g[np.argmax(g_g)]:.2f} vs {r[np.argmax(g)]:.2f} A")

    if args.peer_frames > 0:
        t_sub, _, g_sub, _ = ours(args.peer_frames)
        t, _, g_m = mdanalysis(args.peer_frames)
        report("MDAnalysis InterRDF", t, n_frames / args.peer_frames,
               agreement(g_sub, g_m) + f" (first {args.peer_frames} frames)")

    if args.mdtraj_frames > 0:
        n_ow = len(sylo_py.PySystem.from_file(str(GRO)).select("name OW").indices)
        need_gb = n_ow * (n_ow - 1) / 2 * 20 / 1e9
        avail = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 1e9
        if need_gb > 0.6 * avail:
            print(f"MDTraj compute_rdf: skipped, its pair list needs about {need_gb:.0f} GB ({avail:.0f} GB free)")
        else:
            t_sub, _, g_sub, _ = ours(args.mdtraj_frames)
            t, r_t, g_t = mdtraj_rdf(args.mdtraj_frames)
            report("MDTraj compute_rdf", t, n_frames / args.mdtraj_frames,
                   agreement(g_sub, g_t) + f" (first {args.mdtraj_frames} frames)")

if __name__ == "__main__":
    main()

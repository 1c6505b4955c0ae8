"""Solvent-accessible surface of adenylate kinase (3341 atoms), 960 points per
sphere, probe 1.4 Å, over the first 50 frames of the benchmark XTC with the
protein made whole (copies made once with MDAnalysis, untimed, read by all
contenders; make the benchmark XTC first with bench/make_bench_traj.py).

1. In process, against freesasa 2.2.1 (its Shrake-Rupley algorithm, 960
   points, one thread), the fastest peer measured for this work: freesasa
   is fed each frame's protein coordinates by MDAnalysis's reader (a
   Universe made before timing), ours opens the trajectory and runs
   PyMolSurfPlan. Both take the same radii (Bondi's, by element, given
   explicitly) and return the per-frame totals.
2. As a whole process, as one would from a shell: `gmx sasa -probe 0.14
   -ndots 960 -surface Protein` writes its XVG; ours starts python3,
   imports sylo_py and NumPy, builds the system, opens the trajectory, runs
   PyMolSurfPlan (its own radii) and writes time and total area as a
   two-column text table. Both are child processes whose CPU time is
   counted.

Rounds are interleaved after an untimed warm-up round, whose results are
compared before any round is timed (unequal results are not timed); prints
per-frame times, the largest relative difference of the per-frame totals
(tolerance 3e-3 against freesasa, 2e-3 against gmx, each explained below:
a larger one gets no ratio) and the ratio (the peer's time over ours: above
1 is faster).

Ours decodes each XTC frame only up to the highest selected atom, so the
runs are repeated on a copy with the protein last in every frame
(benchlib.adk_protein_last), which decodes whole frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_sasa.py [--rounds 5] [--frames 50] [--clock cpu|wall]
"""
import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np


XTC = benchlib.DATA / "adk_bench.xtc"
OURS = "sylo_py PyMolSurfPlan, whole process"
PEER = "gmx sasa (whole process)"
OURS_CALL = "sylo_py PyMolSurfPlan, in process"
FREESASA = "freesasa calcCoord (Shrake-Rupley), MDAnalysis reader"
# Bondi's van der Waals radii (A) by element, for both sides of the in-process run.
BONDI = {"C": 1.70, "N": 1.55, "O": 1.52, "S": 1.80, "H": 1.20}


def make_head(gro, xtc, frames):
    """The first frames of xtc, written once beside it."""
    path = xtc.with_name(f"{xtc.stem}_{frames}.xtc")
    if path.exists():
        return path
    import MDAnalysis as mda

    u = mda.Universe(str(gro), str(xtc))
    tmp = path.with_suffix(".part.xtc")
    with mda.Writer(str(tmp), n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory[:frames]:
            w.write(u.atoms)
    tmp.rename(path)
    return path


OURS_SCRIPT = """
import sys, numpy as np, sylo_py
gro, xtc, out = sys.argv[1:4]
system = sylo_py.PySystem.from_file(gro)
traj = sylo_py.PyTrajectory.open_xtc(xtc, system)
t = traj.read_chunk(max_frames=2)["time_ps"]  # the frames are evenly spaced
traj.reset()
area = sylo_py.PyMolSurfPlan(system.select("protein"), n_sphere_points=960).run(traj, system)
times = t[0] + np.arange(len(area)) * (t[-1] - t[0])
np.savetxt(out, np.column_stack([times, area / 100.0]), fmt="%.9g")  # ps and nm^2, as gmx writes them
"""

# Both place 960 points per sphere, each on its own pattern, which leaves
# the per-frame totals up to about 1.3e-3 apart.
TOLERANCE = 2e-3
# freesasa's pattern and ours err on opposite sides: on the first 10 frames
# each is within 1.3e-3 of freesasa's Lee-Richards area with 200 slices per
# atom, and the two are up to 2.4e-3 apart over the 50 frames.
FREESASA_TOLERANCE = 3e-3


def relative_difference(a, b):
    return float(np.abs(a / b - 1).max()) if a.shape == b.shape and a.size else float("inf")


def run_in_process(where, gro, head, args):
    """Ours as a call against freesasa fed by MDAnalysis, the same radii."""
    import freesasa
    import MDAnalysis as mda
    import sylo_py

    print(f"\n=== {where} in the frame, in process: {head.name}")
    benchlib.section(f"in process, {where}")
    system = sylo_py.PySystem.from_file(str(gro))
    u = mda.Universe(str(gro), str(head))
    protein = u.select_atoms("protein")
    radii = [BONDI[name.lstrip("0123456789")[0]] for name in protein.names]
    params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "n-points": 960, "probe-radius": 1.4,
                                  "n-threads": 1})
    selection = system.select("protein")
    out = {}

    def ours():
        traj = sylo_py.PyTrajectory.open_xtc(str(head), system)
        plan = sylo_py.PyMolSurfPlan(selection, n_sphere_points=960, radii=radii)
        out["ours"] = np.asarray(plan.run(traj, system), np.float64)
        return len(out["ours"]), float(out["ours"].sum())

    def peer():
        out["peer"] = np.array([freesasa.calcCoord(protein.positions.ravel(), radii, params).totalArea()
                                for _ in u.trajectory])
        return len(out["peer"]), float(out["peer"].sum())

    def check(_):
        a, b = out["ours"], out["peer"]
        print(f"  frames {len(a)}; mean total ours {a.mean():.1f} Å², freesasa {b.mean():.1f} Å²")
        return benchlib.agree(FREESASA, OURS_CALL, "largest relative difference of the per-frame totals",
                              relative_difference(a, b), FREESASA_TOLERANCE)

    times, _ = benchlib.run_rounds({OURS_CALL: ours, FREESASA: peer}, args.rounds, clock=args.clock,
                                   check=check)
    for name, ts in times.items():
        if ts:
            print(f"  {name:56s} {1e3 * statistics.median(ts) / args.frames:8.2f} ms/frame")
    benchlib.print_ratio(times, OURS_CALL, [FREESASA])


def run_order(where, gro, head, args):
    print(f"\n=== {where} in the frame: {head.name}")
    benchlib.section(where)
    tmp = tempfile.TemporaryDirectory()
    script = pathlib.Path(tmp.name) / "ours_sasa.py"
    script.write_text(OURS_SCRIPT)
    out = {}

    def ours():
        subprocess.run([sys.executable, str(script), str(gro), str(head), "area_ours.txt"], cwd=tmp.name,
                       check=True)
        out["ours"] = np.loadtxt(f"{tmp.name}/area_ours.txt", ndmin=2)[:, 1] * 100.0  # nm² -> Å²
        return len(out["ours"]), float(out["ours"].sum())

    def gmx():
        subprocess.run(["gmx", "-quiet", "sasa", "-nice", "0", "-f", str(head), "-s", str(gro), "-probe", "0.14",
                        "-ndots", "960", "-surface", "Protein", "-o", "area.xvg"],
                       cwd=tmp.name, check=True, capture_output=True)
        rows = [ln.split() for ln in open(f"{tmp.name}/area.xvg") if ln[:1] not in "#@"]
        out["gmx"] = np.array([float(r[1]) * 100.0 for r in rows])  # nm² -> Å²
        return len(rows), float(out["gmx"].sum())

    def check(_):
        a, b = out["ours"], out["gmx"]
        print(f"  frames {len(a)}; mean total ours {a.mean():.1f} Å², gmx {b.mean():.1f} Å²")
        return benchlib.agree(PEER, OURS, "largest relative difference of the per-frame totals",
                              relative_difference(a, b), TOLERANCE)

    times, _ = benchlib.run_rounds({OURS: ours, PEER: gmx}, args.rounds, clock=args.clock, check=check)
    for name, ts in times.items():
        if ts:
            print(f"  {name:36s} {1e3 * statistics.median(ts) / args.frames:8.2f} ms/frame")
    benchlib.print_ratio(times, OURS, [PEER])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--frames", type=int, default=50)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    if shutil.which("gmx") is None:
        raise SystemExit("gmx not found")
    benchlib.print_header(f"SASA of the protein, 960 points, {args.frames} frames",
                          peers=("gmx", "freesasa", "MDAnalysis"))
    benchlib.describe({OURS: "whole process: python3 imports sylo_py and numpy, reads the GRO and XTC, writes "
                             "time and total area as a two-column text table",
                       PEER: "whole process: gmx sasa reads the GRO and XTC, writes time and total area as XVG",
                       OURS_CALL: "call: opens the XTC and runs PyMolSurfPlan, per-frame totals as an array",
                       FREESASA: "call: iterates the frames of a Universe and calls freesasa.calcCoord on the "
                                 "protein's coordinates, per-frame totals as an array"})
    orders = [(where, gro, make_head(gro, xtc, args.frames))
              for where, gro, xtc in benchlib.adk_both_orders(benchlib.adk_whole())]
    for where, gro, head in orders:
        run_in_process(where, gro, head, args)
    for where, gro, head in orders:
        run_order(where, gro, head, args)
    benchlib.print_load()


if __name__ == "__main__":
    main()

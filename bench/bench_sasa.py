"""Solvent-accessible surface of adenylate kinase (3341 atoms), 960 points
per sphere, probe 1.4 Å, over the first 50 frames of the benchmark XTC with
the protein made whole (copies made once with MDAnalysis, untimed, read by
both contenders; make the benchmark XTC first with
bench/make_bench_traj.py). Both run the whole workflow from file as one
would from a shell: ours builds the system, opens the trajectory and runs
PyMolSurfPlan; `gmx sasa -probe 0.14 -ndots 960 -surface Protein` runs as a
child process (its CPU time is counted). Rounds are interleaved; prints
per-frame times, the ratio (gmx time over ours: above 1 is faster) and the
largest relative difference of the per-frame totals.

    PYTHONPATH=build/sylo-py python3 bench/bench_sasa.py [--rounds 3] [--frames 50] [--clock cpu|wall]
"""
import argparse
import shutil
import statistics
import subprocess
import tempfile
import warnings

from benchlib import DATA, add_clock_option, fixtures_dir, print_header, print_ratio, run_rounds  # noqa: I001
import numpy as np

import sylo_py

XTC = DATA / "adk_bench.xtc"
WHOLE = DATA / "adk_bench_whole.xtc"
GRO = fixtures_dir() / "peer" / "adk_oplsaa.gro"


def make_whole():
    import MDAnalysis as mda

    u = mda.Universe(str(GRO), str(XTC))
    prot = u.select_atoms("protein")
    prot.guess_bonds()
    with mda.Writer(str(WHOLE), n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            prot.unwrap(compound="fragments")
            w.write(u.atoms)


def make_head(path, frames):
    import MDAnalysis as mda

    u = mda.Universe(str(GRO), str(WHOLE))
    with mda.Writer(str(path), n_atoms=u.atoms.n_atoms) as w:
        for _ in u.trajectory[:frames]:
            w.write(u.atoms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--frames", type=int, default=50)
    add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    if shutil.which("gmx") is None:
        raise SystemExit("gmx not found")
    if not WHOLE.exists():
        make_whole()
    head = DATA / f"adk_bench_whole_{args.frames}.xtc"
    if not head.exists():
        make_head(head, args.frames)

    print_header(f"SASA of the protein, 960 points, {args.frames} frames", peers=())
    tmp = tempfile.TemporaryDirectory()
    out = {}

    def ours():
        system = sylo_py.PySystem.from_file(str(GRO))
        traj = sylo_py.PyTrajectory.open_xtc(str(head), system)
        out["ours"] = sylo_py.PyMolSurfPlan(system.select("protein"), n_sphere_points=960).run(traj, system)
        return len(out["ours"]), float(out["ours"].sum())

    def gmx():
        subprocess.run(["gmx", "-quiet", "sasa", "-nice", "0", "-f", str(head), "-s", str(GRO), "-probe", "0.14", "-ndots", "960",
                        "-surface", "Protein", "-o", "area.xvg"], cwd=tmp.name, check=True, capture_output=True)
        rows = [ln.split() for ln in open(f"{tmp.name}/area.xvg") if ln[:1] not in "#@"]
        out["gmx"] = np.array([float(r[1]) * 100.0 for r in rows])  # nm² -> Å²
        return len(rows), float(out["gmx"].sum())

    contenders = {"sylo_py PyMolSurfPlan (from file)": ours, "gmx sasa (whole process)": gmx}
    times, _ = run_rounds(contenders, args.rounds, clock=args.clock)
    for name, ts in times.items():
        print(f"  {name:36s} {1e3 * statistics.median(ts) / args.frames:8.2f} ms/frame")
    print_ratio(times, "sylo_py PyMolSurfPlan (from file)", ["gmx sasa (whole process)"])
    rel = np.abs(out["ours"] / out["gmx"] - 1)
    print(f"  frames {len(out['ours'])}; mean total ours {out['ours'].mean():.1f} Å², gmx {out['gmx'].mean():.1f} Å²;"
          f" largest relative difference {rel.max():.5f}")


if __name__ == "__main__":
    main()

"""Two whole workflows from file over the benchmark XTC (make it first with
bench/make_bench_traj.py), each contender starting from the file names:

1. CA RMSD with a fit, frame 0 as reference: sylo_py PyRmsdPlan against
   MDAnalysis rms.RMSD, MDTraj (load of the CA atoms + rmsd) and gmx rms.
2. Protein radius of gyration, mass-weighted: sylo_py PyRgPlan against
   MDAnalysis radius_of_gyration() per frame, MDTraj compute_rg with the
   atoms' masses and gmx gyrate. Skipped, with a message, when this build
   has no PyRgPlan. MDTraj measures the weighted distances from the
   unweighted centre, and gmx gyrate takes its own masses, so both differ
   from ours and MDAnalysis's by a few 1e-3 to 1e-2 A.

Rounds run every contender once, interleaved; the ratio is the fastest
peer's time over ours (above 1: ours is faster), median of the per-round
ratios with their range, on CPU time (children included) with wall time
beside it. Ours decodes each XTC frame only up to the highest selected
atom, so both workflows also run on a copy of the trajectory with the
protein last in every frame (benchlib.adk_protein_last).
gmx rms takes its reference from the structure file, so its numbers are
compared with our run against the structure's coordinates.

    PYTHONPATH=build/sylo-py python3 bench/bench_rmsd_rg.py [--rounds 3] [--clock cpu|wall]
"""
import argparse
import pathlib
import shutil
import subprocess
import tempfile
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

XTC = benchlib.DATA / "adk_bench.xtc"
GRO = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
CA = "protein and name CA"


def read_xvg(path):
    rows = [line.split() for line in pathlib.Path(path).read_text().splitlines()
            if line and line[0] not in "#@"]
    return np.array(rows, np.float64)


def gmx_run(tool, groups, out):
    exe = shutil.which("gmx")
    # -nice 0: gmx lowers its own priority by default, which inflates its wall time on a shared machine.
    subprocess.run([exe, "-quiet", tool, "-nice", "0", "-s", str(GRO), "-f", str(XTC), "-o", str(out)],
                   input=groups, text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read_xvg(out)


# --- CA RMSD -------------------------------------------------------------

def ours_rmsd(reference="frame0"):
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    return sylo_py.PyRmsdPlan(system.select(CA), reference).run(traj, system)


def mdanalysis_rmsd():
    import MDAnalysis as mda
    from MDAnalysis.analysis import rms
    u = mda.Universe(str(GRO), str(XTC))
    return rms.RMSD(u, select=CA, ref_frame=0).run().results.rmsd[:, 2]


def mdtraj_rmsd():
    import mdtraj as md
    ca = md.load_topology(str(GRO)).select("protein and name CA")
    t = md.load(str(XTC), top=str(GRO), atom_indices=ca)
    return 10.0 * md.rmsd(t, t, 0)


def gmx_rms(tmp):
    return 10.0 * gmx_run("rms", "C-alpha\nC-alpha\n", pathlib.Path(tmp) / "rmsd.xvg")[:, 1]


# --- protein Rg ----------------------------------------------------------

def ours_rg():
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    return sylo_py.PyRgPlan(system.select("protein"), mass_weighted=True).run(traj, system)


def mdanalysis_rg():
    import MDAnalysis as mda
    u = mda.Universe(str(GRO), str(XTC))
    protein = u.select_atoms("protein")
    return np.array([protein.radius_of_gyration() for _ in u.trajectory])


def mdtraj_rg():
    import mdtraj as md
    top = md.load_topology(str(GRO))
    protein = top.select("protein")
    t = md.load(str(XTC), top=str(GRO), atom_indices=protein)
    masses = np.array([a.element.mass for a in t.topology.atoms])
    return 10.0 * md.compute_rg(t, masses=masses)


def gmx_gyrate(tmp):
    return 10.0 * gmx_run("gyrate", "Protein\n", pathlib.Path(tmp) / "gyrate.xvg")[:, 1]


def workflow(title, contenders, rounds, clock, check=None):
    print(f"\n{title}")
    values = {}

    def keep(name, fn):
        def run():
            v = fn()
            values[name] = np.asarray(v, np.float64)
            return len(v), float(np.sum(v))
        return run

    wrapped = {name: keep(name, fn) for name, fn in contenders.items()}
    times, results = benchlib.run_rounds(wrapped, rounds, clock=clock)
    benchlib.print_rates(times, results)
    ours = next(iter(contenders))
    for name in list(contenders)[1:]:
        ref = check.get(name, values[ours]) if check else values[ours]
        print(f"  max |ours - {name}| {np.abs(values[name] - ref).max():.2e} A")
    benchlib.print_ratio(times, ours, list(contenders)[1:])
    for name in list(contenders)[1:]:
        print(f"    against {name}: {benchlib.ratio_both(times, name, ours)}")


def main():
    global GRO, XTC
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("CA RMSD and protein Rg, whole workflows from XTC", ["MDAnalysis", "mdtraj", "gmx"])
    for where, GRO, XTC in benchlib.adk_both_orders():
        print(f"\n=== {where} in the frame: {XTC.name}")
        benchlib.section(where)
        run_all(args)
    benchlib.print_load()


def run_all(args):
    with tempfile.TemporaryDirectory() as tmp:
        have_gmx = shutil.which("gmx") is not None
        rmsd = {"sylo_py PyRmsdPlan": ours_rmsd, "MDAnalysis rms.RMSD": mdanalysis_rmsd,
                "MDTraj load+rmsd": mdtraj_rmsd}
        check = {}
        if have_gmx:
            rmsd["gmx rms"] = lambda: gmx_rms(tmp)
            check["gmx rms"] = np.asarray(ours_rmsd("topology"), np.float64)  # gmx fits to the structure file
        workflow("CA RMSD, fit, frame 0", rmsd, args.rounds, args.clock, check)

        if not hasattr(sylo_py, "PyRgPlan"):
            print("\nprotein Rg: skipped, this build of sylo_py has no PyRgPlan")
            return
        rg = {"sylo_py PyRgPlan": ours_rg, "MDAnalysis radius_of_gyration": mdanalysis_rg,
              "MDTraj load+compute_rg": mdtraj_rg}
        if have_gmx:
            rg["gmx gyrate"] = lambda: gmx_gyrate(tmp)
        workflow("protein Rg, mass-weighted", rg, args.rounds, args.clock)


if __name__ == "__main__":
    main()

"""Two whole workflows from file over the benchmark XTC (make it first with
bench/make_bench_traj.py), each contender starting from the file names:

1. CA RMSD with a fit: sylo_py PyRmsdPlan against MDAnalysis rms.RMSD and
   MDTraj (load of the CA atoms + rmsd), frame 0 as reference, and against
   gmx rms, which fits to the structure file's coordinates.
2. Protein radius of gyration, mass-weighted: sylo_py PyRgPlan against
   MDAnalysis radius_of_gyration() per frame, MDTraj compute_rg with the
   atoms' masses and gmx gyrate. Skipped, with a message, when this build
   has no PyRgPlan.

Like is set against like. The Python peers are libraries: ours is timed
as a call in this process beside them. gmx is a program: ours is then
timed as a whole process too (python3 starts, imports sylo_py and NumPy,
runs the plan and writes time and value as a two-column text table, as
gmx writes its XVG), against the structure's coordinates as gmx's
reference.

The values of the untimed warm-up round are compared before any timed
round; a peer that differs more than its tolerance gets no ratio (when
none agrees, nothing is timed). RMSD: 1e-3 A
against MDAnalysis, 5e-3 A against MDTraj (single precision in nm), 2e-3 A
against gmx (its XVG has 1e-4 nm). Rg (about 22.6 A): 1e-3 A against
MDAnalysis; MDTraj measures the weighted distances from the unweighted
centre and gmx gyrate takes its masses from its own table, so both
differ from ours by up to 3e-2 A: 0.05 A.

Rounds run every contender once, interleaved, after an untimed warm-up
round; each ratio is the peer's time over ours (above 1: ours is faster),
median of the per-round ratios with their range, on CPU time (children
included) with wall time beside it. Ours decodes each XTC frame only up to
the highest selected atom, so both workflows also run on a copy of the
trajectory with the protein last in every frame
(benchlib.adk_protein_last).

    PYTHONPATH=build/sylo-py python3 bench/bench_rmsd_rg.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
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


OURS_SCRIPT = """
import sys, numpy as np, sylo_py
kind, gro, xtc, out = sys.argv[1:5]
system = sylo_py.PySystem.from_file(gro)
traj = sylo_py.PyTrajectory.open_xtc(xtc, system)
t = traj.read_chunk(max_frames=2)["time_ps"]  # the frames are evenly spaced
traj.reset()
if kind == "rmsd":
    values = sylo_py.PyRmsdPlan(system.select("protein and name CA"), "topology").run(traj, system)
else:
    values = sylo_py.PyRgPlan(system.select("protein"), mass_weighted=True).run(traj, system)
times = t[0] + np.arange(len(values)) * (t[-1] - t[0])
np.savetxt(out, np.column_stack([times, values / 10.0]), fmt="%.9g")  # ps and nm, as gmx writes them
"""


def ours_process(kind, tmp):
    script = pathlib.Path(tmp) / "ours.py"
    script.write_text(OURS_SCRIPT)
    out = pathlib.Path(tmp) / f"{kind}_ours.txt"

    def run():
        subprocess.run([sys.executable, str(script), kind, str(GRO), str(XTC), str(out)], check=True)
        return 10.0 * np.loadtxt(out)[:, 1]
    return run


def workflow(title, contenders, pairs, rounds, clock):
    """pairs: [(ours, peer, tolerance in A)], checked on the warm-up round
    before anything is timed."""
    print(f"\n{title}")
    values = {}

    def keep(name, fn):
        def run():
            v = fn()
            values[name] = np.asarray(v, np.float64)
            return len(v), float(np.sum(v))
        return run

    wrapped = {name: keep(name, fn) for name, fn in contenders.items()}

    def check(_):
        equal = False
        for ours, peer, tolerance in pairs:
            a, b = values[ours], values[peer]
            diff = float(np.abs(a - b).max()) if a.shape == b.shape else float("inf")
            equal |= benchlib.agree(peer, ours, "largest difference (A)", diff, tolerance)
        return equal

    times, results = benchlib.run_rounds(wrapped, rounds, clock=clock, check=check)
    benchlib.print_rates(times, results)
    for ours, peer, _ in pairs:
        benchlib.print_ratio(times, ours, [peer])


def main():
    global GRO, XTC
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("CA RMSD and protein Rg, whole workflows from XTC", ["MDAnalysis", "mdtraj", "gmx"])
    benchlib.describe({
        "sylo_py PyRmsdPlan": "call: system and trajectory from the GRO and XTC, PyRmsdPlan, values as an array",
        "sylo_py PyRmsdPlan, whole process": "whole process: python3 imports sylo_py and numpy, reads the GRO and "
                                             "XTC, writes time and RMSD as a two-column text table",
        "MDAnalysis rms.RMSD": "call: Universe from the GRO and XTC, rms.RMSD, values as an array",
        "MDTraj load+rmsd": "call: md.load of the CA atoms from the GRO and XTC, md.rmsd, values as an array",
        "gmx rms": "whole process: gmx rms reads the GRO and XTC, writes time and RMSD as XVG",
        "sylo_py PyRgPlan": "call: system and trajectory from the GRO and XTC, PyRgPlan, values as an array",
        "sylo_py PyRgPlan, whole process": "whole process: python3 imports sylo_py and numpy, reads the GRO and "
                                           "XTC, writes time and Rg as a two-column text table",
        "MDAnalysis radius_of_gyration": "call: Universe from the GRO and XTC, radius_of_gyration() per frame, "
                                         "values as an array",
        "MDTraj load+compute_rg": "call: md.load of the protein from the GRO and XTC, compute_rg with the atoms' "
                                  "masses, values as an array",
        "gmx gyrate": "whole process: gmx gyrate reads the GRO and XTC, writes time and Rg as XVG"})
    for where, GRO, XTC in benchlib.adk_both_orders():
        print(f"\n=== {where} in the frame: {XTC.name}")
        benchlib.section(where)
        run_all(args)
    benchlib.print_load()


def run_all(args):
    with tempfile.TemporaryDirectory() as tmp:
        have_gmx = shutil.which("gmx") is not None
        call = "sylo_py PyRmsdPlan"
        process = "sylo_py PyRmsdPlan, whole process"
        rmsd = {call: ours_rmsd, "MDAnalysis rms.RMSD": mdanalysis_rmsd, "MDTraj load+rmsd": mdtraj_rmsd}
        pairs = [(call, "MDAnalysis rms.RMSD", 1e-3), (call, "MDTraj load+rmsd", 5e-3)]
        if have_gmx:
            rmsd[process] = ours_process("rmsd", tmp)
            rmsd["gmx rms"] = lambda: gmx_rms(tmp)
            pairs.append((process, "gmx rms", 2e-3))
        workflow("CA RMSD, fit", rmsd, pairs, args.rounds, args.clock)

        if not hasattr(sylo_py, "PyRgPlan"):
            print("\nprotein Rg: skipped, this build of sylo_py has no PyRgPlan")
            return
        call = "sylo_py PyRgPlan"
        process = "sylo_py PyRgPlan, whole process"
        rg = {call: ours_rg, "MDAnalysis radius_of_gyration": mdanalysis_rg, "MDTraj load+compute_rg": mdtraj_rg}
        pairs = [(call, "MDAnalysis radius_of_gyration", 1e-3), (call, "MDTraj load+compute_rg", 0.05)]
        if have_gmx:
            rg[process] = ours_process("rg", tmp)
            rg["gmx gyrate"] = lambda: gmx_gyrate(tmp)
            pairs.append((process, "gmx gyrate", 0.05))
        workflow("protein Rg, mass-weighted", rg, pairs, args.rounds, args.clock)

if __name__ == "__main__":
    main()

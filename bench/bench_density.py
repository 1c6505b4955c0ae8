"""OW number density along z on the tiled water benchmark (make it first with
bench/make_rdf_bench.py: 66,816 atoms, 500 frames): the whole job from file
with sylo_py PyLinearDensityPlan against GROMACS `gmx density` (OW index
group) and MDAnalysis LinearDensity.

Profiles are checked equal before anything is timed. `gmx density` is a
whole process, so ours is also timed as a whole process (interpreter start
and import included) for that comparison; gmx runs with -nice 0. CPU time
(user + system, children included) is the figure, wall time is printed
beside it. Rounds are interleaved and each ratio is the median of the
per-round ratios with its range. MDAnalysis runs on the first --peer-frames
frames, each round beside a run of ours in process over the same frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_density.py [--rounds 5] [--peer-frames 50]
"""
import argparse
import os
import pathlib
import shutil
import statistics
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
SLICES = 100

OURS_SCRIPT = """
import sys, numpy as np, sylo_py
gro, xtc, slices = sys.argv[1], sys.argv[2], int(sys.argv[3])
system = sylo_py.PySystem.from_file(gro)
traj = sylo_py.PyTrajectory.open_xtc(xtc, system)
ow = system.select("name OW")
lz = float(traj.read_chunk(max_frames=1)["box"][0][2])
traj.reset()
plan = sylo_py.PyLinearDensityPlan(ow, bin=lz * 0.1 / slices, norm="density", length_scale=0.1)
np.save(sys.argv[4], plan.run(traj, system)[:, 1])
"""


def ours(frames=None):
    """Structure, trajectory, selection and run; number density per nm^3."""
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    ow = system.select("name OW")
    first_box = traj.read_chunk(max_frames=1)["box"][0]
    traj.reset()
    plan = sylo_py.PyLinearDensityPlan(ow, bin=float(first_box[2]) * 0.1 / SLICES, norm="density", length_scale=0.1)
    out = plan.run(traj, system, frame_indices=None if frames is None else list(range(frames)))
    return out[:, 1]


def decode_only():
    """The same file read through a plan that does no work: the XTC decode floor."""
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    none = system.select_indices([])
    sylo_py.PyCountInVoxelPlan(none, none, (1.0, 1.0, 1.0), (1.0, 1.0, 1.0)).run(traj, system)


def gmx_tpr(exe, tmp):
    """Run input for gmx density: SPC/E waters as in the fixture's topology."""
    n_sol = sum(1 for line in GRO.read_text().splitlines()[2:-1] if line[10:15].strip() == "OW")
    top = pathlib.Path(tmp) / "topol.top"
    top.write_text('#include "oplsaa.ff/forcefield.itp"\n#include "oplsaa.ff/spce.itp"\n'
                   f"[ system ]\nwater\n[ molecules ]\nSOL {n_sol}\n")
    # Reaction field: the tiled frame splits some waters across the box, which
    # grompp refuses only for lattice sums; density needs masses, not forces.
    mdp = pathlib.Path(tmp) / "bench.mdp"
    mdp.write_text("integrator = md\nnsteps = 0\ncutoff-scheme = Verlet\ncoulombtype = Reaction-field\n"
                   "rcoulomb = 0.9\nrvdw = 0.9\n")
    tpr = pathlib.Path(tmp) / "bench.tpr"
    subprocess.run([exe, "-quiet", "grompp", "-f", str(mdp), "-c", str(GRO), "-p", str(top),
                    "-o", str(tpr), "-po", str(pathlib.Path(tmp) / "mdout.mdp"), "-maxwarn", "5"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp)
    return tpr


def gmx_command(exe, tmp, tpr):
    ow = [i + 1 for i, line in enumerate(GRO.read_text().splitlines()[2:-1]) if line[10:15].strip() == "OW"]
    ndx = pathlib.Path(tmp) / "ow.ndx"
    ndx.write_text("[ OW ]\n" + "\n".join(" ".join(map(str, ow[i:i + 15])) for i in range(0, len(ow), 15)) + "\n")
    out = pathlib.Path(tmp) / "density.xvg"
    # -nice 0: gmx lowers its own priority otherwise, which stretches its wall time.
    cmd = [exe, "-quiet", "density", "-nice", "0", "-f", str(XTC), "-s", str(tpr), "-n", str(ndx),
           "-dens", "number", "-sl", str(SLICES), "-d", "Z", "-o", str(out), "-xvg", "none"]
    return cmd, out


def mdanalysis(frames):
    import MDAnalysis as mda
    from MDAnalysis.analysis.lineardensity import LinearDensity
    u = mda.Universe(str(GRO), str(XTC))
    u.add_TopologyAttr("charges", np.zeros(len(u.atoms)))  # LinearDensity asks for them
    ow = u.select_atoms("name OW")
    # SLICES bins over the first box (MDAnalysis floors length / binsize).
    binsize = float(u.dimensions[2]) / SLICES * (1.0 - 1e-9)
    ld = LinearDensity(ow, grouping="atoms", binsize=binsize).run(stop=frames)
    # MDAnalysis reports g/cm^3: back to molecules per nm^3 with the OW mass.
    return ld.results.z.mass_density / ow.masses[0] * 6.02214076e23 * 1e-21


def rel(a, b):
    n = min(len(a), len(b))
    return float(np.max(np.abs(np.asarray(a[:n], float) - b[:n])) / np.max(np.abs(b[:n])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--peer-frames", type=int, default=50, help="frames for MDAnalysis (0: skip it)")
    ap.add_argument("--tolerance", type=float, default=1e-2,
                    help="largest relative difference from the gmx profile accepted (gmx sums its slabs its own way)")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_rdf_bench.py first")
    benchlib.print_header("OW number density along z, whole job", ["gmx", "MDAnalysis"])
    n_frames = sylo_py.PyTrajectory.open_xtc(str(XTC), sylo_py.PySystem.from_file(str(GRO))).count_frames()
    print(f"  {n_frames} frames, {SLICES} slices, {args.rounds} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        script = pathlib.Path(tmp) / "ours_density.py"
        script.write_text(OURS_SCRIPT)
        prof_path = pathlib.Path(tmp) / "prof.npy"

        def ours_process():
            subprocess.run([sys.executable, str(script), str(GRO), str(XTC), str(SLICES), str(prof_path)],
                           check=True, env=dict(os.environ))
            prof = np.load(prof_path)
            return n_frames, float(prof.sum())

        def decode_floor():
            decode_only()
            return n_frames, 0.0

        contenders = {"sylo_py, whole process": ours_process,
                      "sylo_py, in process": lambda: (n_frames, float(ours().sum())),
                      "XTC decode floor, in process": decode_floor}
        exe = shutil.which("gmx")
        if exe:
            cmd, xvg = gmx_command(exe, tmp, gmx_tpr(exe, tmp))

            def gmx():
                subprocess.run(cmd, input="OW\n", text=True, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return n_frames, float(np.loadtxt(xvg)[:, 1].sum())

            contenders["gmx density, whole process"] = gmx
        # Results first: every contender's profile against ours.
        prof = ours()
        ours_process()
        d = rel(np.load(prof_path), prof)
        print(f"  check: whole-process profile vs in-process max rel diff {d:.1e}")
        if exe:
            contenders["gmx density, whole process"]()
            d = rel(prof, np.loadtxt(xvg)[:, 1])
            print(f"  check: gmx density max rel diff {d:.1e}")
            if d > args.tolerance:
                raise SystemExit("profiles differ: no timing")
        times, results = benchlib.run_rounds(contenders, args.rounds)
    for name in times:
        print(f"  {name:34s} CPU {statistics.median(times[name]):7.3f} s, wall {statistics.median(times.wall[name]):7.3f} s")
    if exe:
        benchlib.print_ratio(times, "sylo_py, whole process", ["gmx density, whole process"])
    else:
        print("  gmx: not installed")

    if args.peer_frames > 0:
        frames = min(args.peer_frames, n_frames)
        d = rel(ours(frames), mdanalysis(frames))
        print(f"MDAnalysis LinearDensity, {frames} frames; check: max rel diff {d:.1e}")
        pair = {"sylo_py, in process": lambda: (frames, float(ours(frames).sum())),
                "MDAnalysis": lambda: (frames, float(mdanalysis(frames).sum()))}
        times, _ = benchlib.run_rounds(pair, args.rounds)
        benchlib.print_ratio(times, "sylo_py, in process", ["MDAnalysis"])
    one, five, fifteen = os.getloadavg()
    print(f"  load at the end: {one:.1f} {five:.1f} {fifteen:.1f} ({os.cpu_count()} cpus)")


if __name__ == "__main__":
    main()

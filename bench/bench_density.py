"""OW number density along z on the tiled water benchmark (make it first with
bench/make_rdf_bench.py: 66,816 atoms, 500 frames): the whole job from file
with sylo_py PyLinearDensityPlan against GROMACS `gmx density` (OW index
group) and MDAnalysis LinearDensity.

`gmx density` is a whole process, so ours is also timed as a whole process
(interpreter start and import included) that writes its profile as the
same kind of two-column text table; gmx runs with -nice 0. MDAnalysis is
a library: it runs on the first --peer-frames frames of the fixed box
below, each round beside a call of ours in this process over the same
frames. CPU time (user +
system, children included) is the figure, wall time is printed beside
it. Rounds are interleaved after an untimed warm-up round and each ratio
is the median of the per-round ratios with its range.

The box of this trajectory grows from 88 to 90 A along z over the frames,
and the peers bin such a trajectory differently. gmx density, like ours,
cuts each frame's own box into the slices (atoms wrapped into it), so the
profiles agree; gmx divides by each frame's slab volume where ours divides
by the first frame's slab thickness, which leaves them up to 1 % apart.
MDAnalysis's LinearDensity wraps atoms into each frame's box but bins them
over the first frame's box length (atoms wrapped beyond it are dropped)
and divides by that box's slab volume: on this trajectory its profile is
5 % off ours and gmx's. Against MDAnalysis both therefore run on a box
that keeps its size, the same 22,272 waters on the MSD benchmark's walk
(bench/make_msd_bench.py), in 97 slices (100 would put every bin edge on
XTC's 0.01 A grid, where the two codes round ties apart): there the
definitions coincide and the profiles agree to 1e-5. The results of the last round are compared before a ratio
is printed; a pair that differs more than its tolerance gets no ratio.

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
# The same waters in a box that keeps its size (the MSD benchmark's walk).
FIXED_GRO = DATA / "msd_bench.gro"
FIXED_XTC = DATA / "msd_bench.xtc"
# 100 slices of 88 A put every bin edge on XTC's 0.01 A grid, where many
# atoms sit, and the two codes round such ties to different sides: against
# MDAnalysis the bins are cut off the grid.
PEER_SLICES = 97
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
np.savetxt(sys.argv[4], plan.run(traj, system)[:, :2], fmt="%.9g")  # z (nm) and density, as gmx -xvg none
"""


def ours(frames=None, gro=GRO, xtc=XTC, slices=SLICES):
    """Structure, trajectory, selection and run; number density per nm^3."""
    system = sylo_py.PySystem.from_file(str(gro))
    traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
    ow = system.select("name OW")
    first_box = traj.read_chunk(max_frames=1)["box"][0]
    traj.reset()
    plan = sylo_py.PyLinearDensityPlan(ow, bin=float(first_box[2]) * 0.1 / slices, norm="density", length_scale=0.1)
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


def mdanalysis(frames, gro=FIXED_GRO, xtc=FIXED_XTC, slices=PEER_SLICES):
    import MDAnalysis as mda
    from MDAnalysis.analysis.lineardensity import LinearDensity
    u = mda.Universe(str(gro), str(xtc))
    u.add_TopologyAttr("charges", np.zeros(len(u.atoms)))  # LinearDensity asks for them
    ow = u.select_atoms("name OW")
    # `slices` bins over the first box (MDAnalysis floors length / binsize).
    binsize = float(u.dimensions[2]) / slices * (1.0 - 1e-9)
    ld = LinearDensity(ow, grouping="atoms", binsize=binsize).run(stop=frames)
    # MDAnalysis reports g/cm^3: back to molecules per nm^3 with the OW mass.
    return ld.results.z.mass_density / ow.masses[0] * 6.02214076e23 * 1e-21


def rel(a, b):
    """Largest difference over the largest value of b; infinite when the
    profiles have different lengths."""
    if len(a) != len(b):
        return float("inf")
    return float(np.max(np.abs(np.asarray(a, float) - b)) / np.max(np.abs(b)))


# gmx divides each frame's count by that frame's slab volume, ours by the
# first frame's slab thickness (the box changes by 2.5 % here), and gmx
# prints four significant figures.
GMX_TOLERANCE = 1e-2
PEER_TOLERANCE = 1e-5


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--peer-frames", type=int, default=50, help="frames for MDAnalysis (0: skip it)")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_rdf_bench.py first")
    benchlib.print_header("OW number density along z, whole job", ["gmx", "MDAnalysis"])
    n_frames = sylo_py.PyTrajectory.open_xtc(str(XTC), sylo_py.PySystem.from_file(str(GRO))).count_frames()
    print(f"  {n_frames} frames, {SLICES} slices, {args.rounds} rounds")
    benchlib.describe({
        "sylo_py, whole process": "whole process: python3 imports sylo_py and numpy, reads the GRO and XTC, "
                                  "writes z and the density as a two-column text table",
        "gmx density, whole process": "whole process: gmx density reads the run input, index and XTC, writes z "
                                      "and the density as a two-column text table (-xvg none)",
        "sylo_py, in process": "call: reads the GRO and XTC, the profile as an array",
        "MDAnalysis": "call: Universe from the GRO and XTC, LinearDensity, the profile as an array"})
    with tempfile.TemporaryDirectory() as tmp:
        script = pathlib.Path(tmp) / "ours_density.py"
        script.write_text(OURS_SCRIPT)
        prof_path = pathlib.Path(tmp) / "density_ours.txt"
        profiles = {}

        def ours_process():
            subprocess.run([sys.executable, str(script), str(GRO), str(XTC), str(SLICES), str(prof_path)],
                           check=True, env=dict(os.environ))
            profiles["ours"] = np.loadtxt(prof_path)[:, 1]
            return n_frames, float(profiles["ours"].sum())

        def decode_floor():
            decode_only()
            return n_frames, 0.0

        def ours_in_process():
            profiles["ours in process"] = ours()
            return n_frames, float(profiles["ours in process"].sum())

        contenders = {"sylo_py, whole process": ours_process,
                      "sylo_py, in process (each frame's box)": ours_in_process,
                      "XTC decode floor, in process": decode_floor}
        exe = shutil.which("gmx")
        if exe:
            cmd, xvg = gmx_command(exe, tmp, gmx_tpr(exe, tmp))

            def gmx():
                subprocess.run(cmd, input="OW\n", text=True, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                profiles["gmx"] = np.loadtxt(xvg)[:, 1]
                return n_frames, float(profiles["gmx"].sum())

            contenders["gmx density, whole process"] = gmx
        times, results = benchlib.run_rounds(contenders, args.rounds)
    for name in times:
        print(f"  {name:38s} CPU {statistics.median(times[name]):7.3f} s, wall {statistics.median(times.wall[name]):7.3f} s")
    # Where our process's time goes, for the text under the README's table.
    benchlib.section("")
    benchlib.figure("sylo_py whole process", statistics.median(times["sylo_py, whole process"]))
    benchlib.figure("sylo_py in process", statistics.median(times["sylo_py, in process (each frame's box)"]))
    benchlib.figure("XTC decode floor", statistics.median(times["XTC decode floor, in process"]))
    d = rel(profiles["ours"], profiles["ours in process"])
    print(f"  whole-process profile against the in-process one: max rel diff {d:.1e}")
    if exe:
        diff = rel(profiles["ours"], profiles["gmx"]) if d < 1e-6 else float("inf")
        benchlib.agree("gmx density, whole process", "sylo_py, whole process",
                       "largest difference of the profiles over their largest value", diff, GMX_TOLERANCE)
        benchlib.print_ratio(times, "sylo_py, whole process", ["gmx density, whole process"])
    else:
        print("  gmx: not installed")

    if args.peer_frames > 0:
        frames = min(args.peer_frames, n_frames)
        benchlib.section(f"{frames} frames")
        print(f"MDAnalysis LinearDensity, first {frames} frames of {FIXED_XTC.name} (a box of fixed size)")
        if not FIXED_XTC.exists():
            raise SystemExit(f"{FIXED_XTC} missing: run bench/make_msd_bench.py first")
        pair = {"sylo_py, in process": lambda: (frames, float(profiles.__setitem__(
                    "ours", ours(frames, FIXED_GRO, FIXED_XTC, PEER_SLICES)) or profiles["ours"].sum())),
                "MDAnalysis": lambda: (frames, float(profiles.__setitem__("peer", mdanalysis(frames))
                                                     or profiles["peer"].sum()))}
        times, _ = benchlib.run_rounds(pair, args.rounds)
        grown = rel(ours(frames, slices=PEER_SLICES), mdanalysis(frames, GRO, XTC))
        print(f"  on {XTC.name}, whose box grows, the two profiles differ by {grown:.1e} (the two binnings)")
        benchlib.agree("MDAnalysis", "sylo_py, in process",
                       "largest difference of the profiles over their largest value",
                       rel(profiles["ours"], profiles["peer"]), PEER_TOLERANCE)
        benchlib.print_ratio(times, "sylo_py, in process", ["MDAnalysis"])
    one, five, fifteen = os.getloadavg()
    print(f"  load at the end: {one:.1f} {five:.1f} {fifteen:.1f} ({os.cpu_count()} cpus)")

if __name__ == "__main__":
    main()

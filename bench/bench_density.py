"""OW number density along z on the tiled water benchmark (make it first with
bench/make_rdf_bench.py: 66,816 atoms, 500 frames): the whole workflow from
file with sylo_py PyLinearDensityPlan against GROMACS `gmx density` (whole
process, OW index group) and MDAnalysis LinearDensity, in one run, rounds
interleaved; the ratio printed is the median over rounds.

MDAnalysis runs on the first --peer-frames frames and its time is scaled to
the whole trajectory. Profiles are compared over the same frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_density.py [--rounds 3] [--peer-frames 50]
"""
import argparse
import pathlib
import shutil
import statistics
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
SLICES = 100


def ours(frames=None):
    """Structure, trajectory, selection and run; number density per nm^3."""
    t0 = time.perf_counter()
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    ow = system.select("name OW")
    first_box = traj.read_chunk(max_frames=1)["box"][0]
    traj.reset()
    plan = sylo_py.PyLinearDensityPlan(ow, bin=float(first_box[2]) * 0.1 / SLICES, norm="density", length_scale=0.1)
    out = plan.run(traj, system, frame_indices=None if frames is None else list(range(frames)))
    return time.perf_counter() - t0, out[:, 1]


def decode_only():
    """The same file read through a plan that does no work: the XTC decode floor."""
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    none = system.select_indices([])
    t0 = time.perf_counter()
    sylo_py.PyCountInVoxelPlan(none, none, (1.0, 1.0, 1.0), (1.0, 1.0, 1.0)).run(traj, system)
    return time.perf_counter() - t0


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


def gmx_density(tmp, tpr):
    exe = shutil.which("gmx")
    ow = [i + 1 for i, line in enumerate(GRO.read_text().splitlines()[2:-1]) if line[10:15].strip() == "OW"]
    ndx = pathlib.Path(tmp) / "ow.ndx"
    ndx.write_text("[ OW ]\n" + "\n".join(" ".join(map(str, ow[i:i + 15])) for i in range(0, len(ow), 15)) + "\n")
    out = pathlib.Path(tmp) / "density.xvg"
    cmd = [exe, "-quiet", "density", "-f", str(XTC), "-s", str(tpr), "-n", str(ndx), "-dens", "number",
           "-sl", str(SLICES), "-d", "Z", "-o", str(out), "-xvg", "none"]
    t0 = time.perf_counter()
    subprocess.run(cmd, input="OW\n", text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t0, np.loadtxt(out)[:, 1]


def mdanalysis(frames):
    import MDAnalysis as mda
    from MDAnalysis.analysis.lineardensity import LinearDensity
    t0 = time.perf_counter()
    u = mda.Universe(str(GRO), str(XTC))
    u.add_TopologyAttr("charges", np.zeros(len(u.atoms)))  # LinearDensity asks for them
    ow = u.select_atoms("name OW")
    # SLICES bins over the first box (MDAnalysis floors length / binsize).
    binsize = float(u.dimensions[2]) / SLICES * (1.0 - 1e-9)
    ld = LinearDensity(ow, grouping="atoms", binsize=binsize).run(stop=frames)
    # MDAnalysis reports g/cm^3: back to molecules per nm^3 with the OW mass.
    dens = ld.results.z.mass_density / ow.masses[0] * 6.02214076e23 * 1e-21
    return time.perf_counter() - t0, dens


def rel(a, b):
    n = min(len(a), len(b))
    return np.max(np.abs(np.asarray(a[:n], float) - b[:n])) / np.max(np.abs(b[:n]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peer-frames", type=int, default=50, help="frames for MDAnalysis (time scaled)")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_rdf_bench.py first")
    n_frames = sylo_py.PyTrajectory.open_xtc(str(XTC), sylo_py.PySystem.from_file(str(GRO))).count_frames()
    ratios_gmx, ratios_mda = [], []
    with tempfile.TemporaryDirectory() as tmp:
        exe = shutil.which("gmx")
        tpr = gmx_tpr(exe, tmp) if exe else None
        for rnd in range(args.rounds):
            t_ours, prof = ours()
            line = f"round {rnd + 1}: sylo_py {t_ours:7.2f} s (decode alone {decode_only():5.2f} s)"
            got = gmx_density(tmp, tpr) if tpr else None
            if got is not None:
                t_g, prof_g = got
                ratios_gmx.append(t_g / t_ours)
                line += f" | gmx density {t_g:7.2f} s ({t_g / t_ours:5.1f}x), max rel diff {rel(prof, prof_g):.1e}"
            if args.peer_frames > 0:
                t_sub, prof_sub = ours(args.peer_frames)
                t_m, prof_m = mdanalysis(args.peer_frames)
                scaled = t_m * n_frames / args.peer_frames
                ratios_mda.append(scaled / t_ours)
                line += (f" | MDAnalysis {scaled:7.2f} s scaled ({scaled / t_ours:5.1f}x), "
                         f"max rel diff {rel(prof_sub, prof_m):.1e})")
            print(line, flush=True)
    print(f"frames {n_frames}, {SLICES} slices")
    if ratios_gmx:
        print(f"ours vs gmx density: median {statistics.median(ratios_gmx):.1f}x faster")
    if ratios_mda:
        print(f"ours vs MDAnalysis LinearDensity: median {statistics.median(ratios_mda):.1f}x faster")


if __name__ == "__main__":
    main()

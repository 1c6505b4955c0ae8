"""A first run of sylo_py on data it makes itself: a peptide is built, solvated
by the pack agent, given a short jittered trajectory, and analysed (Rg, RMSD,
DSSP, the water's O-O g(r)). Each step prints one line: what it did and a
number to judge it by, beside what that number should be.

    python3 examples/demo.py [--keep DIR]

With --keep the files it makes are written to DIR and left there; otherwise
they go to a temporary folder that is removed at the end."""
import argparse
import json
import os
import shutil
import sys
import tempfile

import numpy as np

import sylo_py

SEQUENCE = "AAAAKAAAAKAA"  # an alanine-rich peptide that folds as an alpha helix
FRAMES = 20
JITTER = 0.25              # Å, per coordinate and frame: a rough thermal wobble
AVOGADRO = 6.02214076e23
BINS, R_MAX = 80, 8.0      # the g(r)'s bins, to 8 Å


def step(title, text):
    print(f"{title:<10} {text}")


def build_peptide():
    sylo_py.pep_build(sequence=SEQUENCE, preset="alpha", output="peptide.pdb")
    peptide = sylo_py.PySystem.from_file("peptide.pdb")
    ca = peptide.positions0()[peptide.select("name CA").indices]
    rise = np.linalg.norm(ca[-1] - ca[0]) / (len(ca) - 1)
    step("build", f"{SEQUENCE} as an alpha helix: {peptide.n_atoms()} atoms, {len(ca)} residues, "
         f"{rise:.2f} Å rise per residue (an ideal helix: 1.5)")


def solvate():
    request = sylo_py.pack_agent_example()
    request["run_id"] = "demo"
    request["solute"] = {"kind": "polymer_chain", "path": "peptide.pdb"}
    request["environment"]["box"] = {"mode": "padding", "padding_angstrom": 8.0, "shape": "cubic"}
    request["environment"]["ions"] = {"neutralize": {"enabled": False}}
    request["outputs"] = {"coordinates": "packed/system.pdb", "manifest": "packed/manifest.json",
                          "format": "pdb-strict"}
    code, result = sylo_py.pack_agent_run(json.dumps(request))
    if code != 0:
        sys.exit(f"the pack agent refused the request: {result['error']['message']}")
    system = sylo_py.PySystem.from_file(result["artifacts"]["coordinates"])
    side = json.load(open(result["manifest_path"]))["final_box_size_angstrom"]
    grams = sum(system.atom_table()["mass"]) / AVOGADRO
    density = grams / (np.prod(side) * 1e-24)
    step("pack", f"{result['summary']['water_count']} TIP3P waters around the peptide in a "
         f"{side[0]:.1f} Å cube: {system.n_atoms()} atoms, {density:.2f} g/cm³ (the agent fills "
         f"to 80 % of liquid water's density, leaving room to pack)")
    return system, np.array(side, np.float32)


def write_trajectory(system, box):
    rng = np.random.default_rng(1)
    xyz0 = system.positions0()
    writer = sylo_py.PyTrajectoryWriter.open("run.xtc", "xtc", system.n_atoms())
    for i in range(FRAMES):  # frame 0 is the packed structure itself
        frame = (xyz0 + rng.normal(0, JITTER if i else 0.0, xyz0.shape)).astype(np.float32)
        writer.write_frame(frame, box_lengths=box, step=500 * i, time_ps=1.0 * i)
    writer.flush()
    del writer  # closes the file
    traj = sylo_py.open_trajectory_auto("run.xtc", system)
    times = traj.read_chunk()["time_ps"]
    step("write", f"{traj.count_frames()} XTC frames of {traj.n_atoms()} atoms, "
         f"{os.path.getsize('run.xtc') / 1e6:.2f} MB, {times[0]:.0f} to {times[-1]:.0f} ps, "
         f"{JITTER} Å of jitter per coordinate")


def analyse(system):
    ca = system.select("protein and name CA")
    protein = system.select("protein")
    oxygens = system.select("resname HOH and name OW")

    def traj():
        return sylo_py.open_trajectory_auto("run.xtc", system)

    rg = sylo_py.PyRgPlan(ca).run(traj(), system)
    step("Rg", f"{rg.mean():.2f} ± {rg.std():.2f} Å over the CA atoms "
         f"(the packed helix, frame 0: {rg[0]:.2f})")
    rmsd = sylo_py.PyRmsdPlan(ca, "frame0").run(traj(), system)
    # Three axes of jitter, less the six degrees of freedom the fit takes away.
    n = len(ca.indices)
    expect = JITTER * np.sqrt(3.0 - 6.0 / n)
    step("RMSD", f"{rmsd[1:].mean():.2f} Å from frame 0 after fitting the CA atoms "
         f"(the jitter alone gives about {expect:.2f})")
    _, _, letters, n_frames, n_res, fractions = sylo_py.PyDsspPlan(protein).run(traj(), system)
    helix = fractions["alpha_avg"][1:-1].mean()
    step("DSSP", f"frame 0 reads {''.join(letters[:n_res])} (H: alpha helix, 0: none, the two end "
         f"residues, which no hydrogen bond of the helix reaches); the inner residues are alpha "
         f"helix in {100 * helix:.0f} % of {n_frames} frames")
    # volume=True: the density is the box's own, not liquid water's default.
    rdf = sylo_py.PyRdfPlan(oxygens, oxygens, BINS, R_MAX, volume=True)
    r, g, _ = rdf.run(traj(), system)
    r0, g0, _ = rdf.run(traj(), system, frame_indices=[0])
    closest = r0[np.nonzero(g0)[0][0]] - 0.05  # the lower edge of the first filled bin
    chunk = traj().read_chunk()
    g_np = counted_rdf(chunk["coords"][:, oxygens.indices, :3], chunk["box"][:, :3])
    step("g(r)", f"water O-O over {len(oxygens.indices)} oxygens: first peak {g.max():.2f} at "
         f"{r[np.argmax(g)]:.1f} Å (the same pairs counted in NumPy: {g_np.max():.2f} at "
         f"{r[np.argmax(g_np)]:.1f} Å; liquid water at 25 °C by X-ray diffraction, Skinner et "
         f"al. 2013: 2.57 at 2.80 Å, a hydrogen-bonded shell that waters placed at random 2 Å "
         f"apart lack); in the packed frame no pair is closer than {closest:.1f} Å (the "
         f"packer's tolerance: 2.0)")


def counted_rdf(xyz, sides):
    """The O-O g(r) of frames of one set of atoms in a cubic box, every
    pair counted: the histogram of minimum-image distances over the ideal
    gas's count at the box's density, n (n - 1) / V pairs a unit volume."""
    edges = np.linspace(0.0, R_MAX, BINS + 1)
    shell = 4.0 / 3.0 * np.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    n = xyz.shape[1]
    upper = np.triu_indices(n, 1)
    g = np.zeros(BINS)
    for x, side in zip(xyz.astype(np.float64), sides.astype(np.float64)):
        d = x[:, None, :] - x[None, :, :]
        d -= side * np.round(d / side)
        r = np.sqrt((d ** 2).sum(axis=-1))[upper]
        g += 2 * np.histogram(r, bins=edges)[0] / (n * (n - 1) / np.prod(side) * shell)
    return g / len(xyz)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", metavar="DIR", help="write the files to DIR and keep them")
    args = parser.parse_args()
    print(f"sylo_py {sylo_py.__build_profile__} build, CUDA: {sylo_py.__cuda_enabled__}")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        workdir = args.keep
    else:
        workdir = tempfile.mkdtemp(prefix="sylo_demo_")
    here = os.getcwd()
    os.chdir(workdir)
    try:
        build_peptide()
        system, box = solvate()
        write_trajectory(system, box)
        analyse(system)
    finally:
        os.chdir(here)
        if not args.keep:
            shutil.rmtree(workdir)


if __name__ == "__main__":
    main()

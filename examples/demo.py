"""Demo of sylo_py: builds a small water box, writes it as a trajectory,
reads it back and prints a summary and the O-O radial distribution function."""
import os
import shutil
import tempfile

import numpy as np

import sylo_py


def water_box(n_side=6, spacing=3.1, frames=10, seed=7):
    """SPC-like waters on a jittered lattice; returns the system and coordinates."""
    rng = np.random.default_rng(seed)
    n_mol = n_side ** 3
    box = n_side * spacing
    grid = np.stack(np.meshgrid(*[np.arange(n_side)] * 3, indexing="ij"), -1).reshape(-1, 3)
    names, resnames, resids, elements, masses = [], [], [], [], []
    for i in range(n_mol):
        names += ["OW", "HW1", "HW2"]
        resnames += ["SOL"] * 3
        resids += [i + 1] * 3
        elements += ["O", "H", "H"]
        masses += [15.999, 1.008, 1.008]
    bonds = [(3 * i, 3 * i + k) for i in range(n_mol) for k in (1, 2)]
    system = sylo_py.PySystem.from_arrays(
        {"name": names, "resname": resnames, "resid": resids, "element": elements,
         "mass": masses, "bonds": bonds})
    coords = np.empty((frames, 3 * n_mol, 3), np.float32)
    h1 = np.array([0.816, 0.577, 0.0])
    h2 = np.array([-0.816, 0.577, 0.0])
    for f in range(frames):
        oxygens = (grid + 0.5) * spacing + rng.normal(0, 0.25, (n_mol, 3))
        coords[f, 0::3] = oxygens
        coords[f, 1::3] = oxygens + h1
        coords[f, 2::3] = oxygens + h2
    return system, coords % box, np.array([box] * 3, np.float32)


def main():
    print(f"sylo_py {sylo_py.__build_profile__} build, CUDA: {sylo_py.__cuda_enabled__}")
    system, coords, box = water_box()
    workdir = tempfile.mkdtemp(prefix="sylo_demo_")
    path = os.path.join(workdir, "water.xtc")
    writer = sylo_py.PyTrajectoryWriter.open(path, "xtc", system.n_atoms())
    for i, frame in enumerate(coords):
        writer.write_frame(frame, box_lengths=box, step=i * 500, time_ps=float(i))
    writer.flush()
    del writer  # closes the file
    print(f"wrote {len(coords)} frames to {path}")
    traj = sylo_py.PyTrajectory.open_xtc(path, system)
    table = system.atom_table()
    print(f"system: {system.n_atoms()} atoms, {len(set(table['resid']))} residues, "
          f"{len(table['bonds'])} bonds")
    print(f"trajectory: {traj.count_frames()} frames of {traj.n_atoms()} atoms")
    chunk = traj.read_chunk()
    print(f"box (A): {chunk['box'][0].tolist()}, times (ps): {chunk['time_ps'].tolist()}")
    oxygens = system.select("name OW")
    print(f"selection 'name OW': {len(oxygens.indices)} atoms")

    traj.reset()
    r, g, counts = sylo_py.PyRdfPlan(oxygens, oxygens, 40, 8.0).run(traj, system)
    print("O-O radial distribution function (r in A, g(r)):")
    for ri, gi, ci in zip(r, g, counts):
        bar = "#" * int(round(min(gi, 6.0) * 8))
        print(f"  {ri:5.2f}  {gi:6.3f}  {int(ci):7d}  {bar}")
    del traj
    shutil.rmtree(workdir)


if __name__ == "__main__":
    main()

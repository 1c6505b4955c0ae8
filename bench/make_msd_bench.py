"""Makes the MSD benchmark trajectory: the tiled water box of
make_rdf_bench.py (22,272 SPC/E waters, 66,816 atoms) where each molecule
takes fixed-seed Gaussian random steps as a rigid body, unwrapped (never
put back into the box), 1,000 frames 1 ps apart, as XTC under bench/data/.

    python3 bench/make_msd_bench.py [--frames 1000] [--step 0.3]

Needs MDAnalysis (pip). The files are not committed.
"""
import argparse
import warnings

import numpy as np

from make_rdf_bench import DATA, fixtures_dir, tile, write_gro


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=4, help="copies along each axis")
    ap.add_argument("--step", type=float, default=0.3, help="step sigma per axis in Angstrom")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda

    u = mda.Universe(str(fixtures_dir() / "engine" / "box.gro"))
    reps = args.reps
    copies = reps ** 3
    n_res = len(u.residues)
    names = list(u.atoms.names) * copies
    resnames = list(u.atoms.resnames) * copies
    resids = np.concatenate([u.atoms.resindices + 1 + c * n_res for c in range(copies)])
    mol = np.concatenate([u.atoms.resindices + c * n_res for c in range(copies)])
    box0 = u.dimensions[:3].astype(np.float32)
    start = tile(u.atoms.positions, box0, reps)

    DATA.mkdir(exist_ok=True)
    gro = DATA / "msd_bench.gro"
    xtc = DATA / "msd_bench.xtc"
    write_gro(gro, names, resnames, resids, start, box0 * reps, f"{copies} copies of engine/box.gro, random walk")
    big = mda.Universe(str(gro))
    rng = np.random.default_rng(20261217)
    shift = np.zeros((n_res * copies, 3), np.float64)
    with mda.Writer(str(xtc), n_atoms=big.atoms.n_atoms) as w:
        for i in range(args.frames):
            if i:
                shift += rng.normal(0.0, args.step, shift.shape)
            big.trajectory.ts.positions = (start + shift[mol]).astype(np.float32)
            big.trajectory.ts.dimensions = np.concatenate([box0 * reps, [90.0, 90.0, 90.0]])
            big.trajectory.ts.time = float(i)
            big.trajectory.ts.data["step"] = i
            w.write(big.atoms)
    for path in (gro, xtc):
        print(f"{path}: {path.stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()

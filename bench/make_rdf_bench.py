"""Makes the RDF benchmark system: the 348-water box of engine/box.gro tiled
4 x 4 x 4 (22,272 SPC/E waters, 66,816 atoms, an 88 Angstrom cube), and 500
frames made from the 21 frames of engine/md.xtc, cycled, each tiled the
same way with small fixed-seed noise, written as XTC under bench/data/.

    python3 bench/make_rdf_bench.py [--frames 500] [--reps 4]

Needs MDAnalysis (pip). The files are not committed.
"""
import argparse
import warnings

from benchlib import DATA, fixtures_dir  # noqa: I001 (first: thread counts before numpy)
import numpy as np


def tile(pos, lengths, reps):
    """Copies of pos shifted by whole box lengths, copy-major (x fastest)."""
    shifts = np.array([(i, j, k) for k in range(reps) for j in range(reps) for i in range(reps)], np.float32)
    return (pos[None, :, :] + shifts[:, None, :] * lengths[None, None, :]).reshape(-1, 3)


def write_gro(path, names, resnames, resids, pos_a, box_a, title):
    with open(path, "w") as f:
        f.write(f"{title}\n{len(names)}\n")
        for i, (n, rn, ri, p) in enumerate(zip(names, resnames, resids, pos_a / 10.0)):
            f.write("%5d%-5s%5s%5d%8.3f%8.3f%8.3f\n" % (ri % 100000, rn, n, (i + 1) % 100000, *p))
        f.write("%10.5f%10.5f%10.5f\n" % tuple(box_a / 10.0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=500)
    ap.add_argument("--reps", type=int, default=4, help="copies along each axis")
    ap.add_argument("--noise", type=float, default=0.02, help="Gaussian noise sigma in Angstrom")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda

    eng = fixtures_dir() / "engine"
    u = mda.Universe(str(eng / "box.gro"), str(eng / "md.xtc"))
    reps = args.reps
    copies = reps ** 3
    n_res = len(u.residues)
    names = list(u.atoms.names) * copies
    resnames = list(u.atoms.resnames) * copies
    resids = np.concatenate([u.atoms.resindices + 1 + c * n_res for c in range(copies)])

    DATA.mkdir(exist_ok=True)
    gro = DATA / "rdf_bench.gro"
    xtc = DATA / "rdf_bench.xtc"
    box0 = u.dimensions[:3].astype(np.float32)
    u.trajectory[0]
    write_gro(gro, names, resnames, resids, tile(u.atoms.positions, box0, reps), box0 * reps,
              f"{copies} copies of engine/box.gro")

    frames = [(ts.positions.copy(), ts.dimensions.copy()) for ts in u.trajectory]
    big = mda.Universe(str(gro))
    rng = np.random.default_rng(20261216)
    with mda.Writer(str(xtc), n_atoms=big.atoms.n_atoms) as w:
        for i in range(args.frames):
            pos, dims = frames[i % len(frames)]
            lengths = dims[:3].astype(np.float32)
            tiled = tile(pos, lengths, reps)
            big.trajectory.ts.positions = tiled + rng.normal(0.0, args.noise, tiled.shape).astype(np.float32)
            big.trajectory.ts.dimensions = np.concatenate([lengths * reps, [90.0, 90.0, 90.0]])
            big.trajectory.ts.time = float(i)
            big.trajectory.ts.data["step"] = i
            w.write(big.atoms)
    for path in (gro, xtc):
        print(f"{path}: {path.stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()

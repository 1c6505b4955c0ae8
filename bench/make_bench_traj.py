"""Makes the benchmark trajectory: adenylate kinase in water (47,681 atoms),
500 frames made by cycling the 10 real frames of peer/adk_oplsaa.xtc with
small fixed-seed noise, written as XTC, TRR and DCD under bench/data/.

    python3 bench/make_bench_traj.py [--frames 500]

Needs MDAnalysis (pip). The files are not committed.
"""
import argparse
import warnings

from benchlib import DATA, fixtures_dir  # noqa: I001 (first: thread counts before numpy)
import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=500)
    ap.add_argument("--noise", type=float, default=0.02, help="Gaussian noise sigma in Angstrom")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda

    peer = fixtures_dir() / "peer"
    u = mda.Universe(str(peer / "adk_oplsaa.gro"), str(peer / "adk_oplsaa.xtc"))
    frames = [(ts.positions.copy(), ts.dimensions.copy()) for ts in u.trajectory]
    rng = np.random.default_rng(20261216)
    DATA.mkdir(exist_ok=True)
    outs = {ext: DATA / f"adk_bench.{ext}" for ext in ("xtc", "trr", "dcd")}
    writers = {ext: mda.Writer(str(path), n_atoms=u.atoms.n_atoms) for ext, path in outs.items()}
    for i in range(args.frames):
        pos, dims = frames[i % len(frames)]
        u.trajectory.ts.positions = pos + rng.normal(0.0, args.noise, pos.shape).astype(np.float32)
        u.trajectory.ts.dimensions = dims
        u.trajectory.ts.time = float(i)
        u.trajectory.ts.data["step"] = i
        for w in writers.values():
            w.write(u.atoms)
    for w in writers.values():
        w.close()
    for ext, path in outs.items():
        print(f"{path}: {path.stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()

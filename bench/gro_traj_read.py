"""GRO trajectory reading: sylo_py against MDAnalysis on the same frames.

The trajectory is engine/md_traj.gro (1044 atoms, 6 frames written by
GROMACS) cycled to --frames frames. MDAnalysis reads only the first frame of
a GRO file, so it is given the same frames as single-frame files, one file
per frame; sylo_py reads the multi-frame file. Prints both timings (best of
--repeats), their ratio and the largest coordinate difference between the two.

    PYTHONPATH=build/sylo-py python3 bench/gro_traj_read.py
"""

import argparse
import os
import pathlib
import tempfile
import time
import warnings

import numpy as np


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    if env:
        return pathlib.Path(env)
    return pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "fixtures"


def split_frames(text):
    lines = text.splitlines(keepends=True)
    frames, i = [], 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        n = int(lines[i + 1])
        frames.append("".join(lines[i:i + n + 3]))
        i += n + 3
    return frames


def best_of(repeats, fn):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    import MDAnalysis
    from MDAnalysis.coordinates.GRO import GROReader
    import sylo_py

    fx = fixtures_dir()
    frames = split_frames((fx / "engine" / "md_traj.gro").read_text())
    cycle = [frames[k % len(frames)] for k in range(args.frames)]

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        traj = tmp / "traj.gro"
        traj.write_text("".join(cycle))
        singles = []
        for k, f in enumerate(cycle):
            p = tmp / f"frame{k:05d}.gro"
            p.write_text(f)
            singles.append(str(p))

        system = sylo_py.PySystem.from_file(str(fx / "engine" / "box.gro"))

        def ours():
            t = sylo_py.PyTrajectory.open_gro(str(traj), system)
            out = []
            while (chunk := t.read_chunk(max_frames=64)) is not None:
                out.append(np.array(chunk["coords"]))
            return np.concatenate(out)

        def peer():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return np.stack([GROReader(p).ts.positions.copy() for p in singles])

        t_ours, xyz_ours = best_of(args.repeats, ours)
        t_peer, xyz_peer = best_of(args.repeats, peer)

    n_frames, n_atoms = xyz_ours.shape[:2]
    diff = float(np.max(np.abs(xyz_ours - xyz_peer))) if xyz_peer.shape == xyz_ours.shape else float("nan")
    print(f"GRO read: {n_frames} frames x {n_atoms} atoms")
    print(f"  sylo_py     {t_ours * 1e3:9.2f} ms")
    print(f"  MDAnalysis  {t_peer * 1e3:9.2f} ms  (version {MDAnalysis.__version__})")
    print(f"  ratio (MDAnalysis / sylo_py): {t_peer / t_ours:.2f}x")
    print(f"  max |coordinate difference|: {diff:.3g} A")


if __name__ == "__main__":
    main()

"""XTC and TRR reading: sylo_py against MDAnalysis on the benchmark trajectory.

Reads every frame's positions of bench/data/adk_bench.{xtc,trr} (made by
bench/make_bench_traj.py, run first when missing) with both libraries, best of
--repeats, and prints frames per second and the ratio; a separate untimed pass
collects all positions of both and prints their largest difference. Both the
chunk read (a new dictionary of arrays per chunk) and the read into a
caller's array (read_chunk_into, XTC's fast path) are timed.

    PYTHONPATH=build/sylo-py python3 bench/bench_xtc_trr.py
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    if env:
        return pathlib.Path(env)
    return HERE.parent.parent / "shared" / "fixtures"


def best_of(repeats, fn):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=str(HERE / "data"), help="folder of adk_bench.xtc and adk_bench.trr")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--chunk", type=int, default=64)
    args = ap.parse_args()

    data = pathlib.Path(args.data)
    if not (data / "adk_bench.xtc").exists() or not (data / "adk_bench.trr").exists():
        subprocess.run([sys.executable, str(HERE / "make_bench_traj.py")], check=True)

    import MDAnalysis
    import sylo_py

    gro = str(fixtures_dir() / "peer" / "adk_oplsaa.gro")
    system = sylo_py.PySystem.from_file(gro)

    # Each reader visits every frame's positions; with keep=True the positions
    # are also collected (untimed pass) to compare the two libraries.
    def peer(path, keep=False):
        def run():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                u = MDAnalysis.Universe(gro, path)
            out, frames = [], 0
            for ts in u.trajectory:
                frames += 1
                if keep:
                    out.append(ts.positions.copy())
            return np.stack(out) if keep else frames
        return run

    def ours_chunks(opener, path, keep=False):
        def run():
            t = opener(path, system)
            out, frames = [], 0
            while (c := t.read_chunk(max_frames=args.chunk, include_box=False, include_time=False)) is not None:
                frames += c["frames"]
                if keep:
                    out.append(np.asarray(c["coords"]))
            return np.concatenate(out) if keep else frames
        return run

    def ours_into(opener, path, keep=False):
        def run():
            t = opener(path, system)
            out, frames = [], 0
            buf = np.empty((args.chunk, t.n_atoms(), 3), dtype=np.float32)
            while (k := t.read_chunk_into(buf, max_frames=args.chunk)):
                frames += k
                if keep:
                    out.append(buf[:k].copy())
            return np.concatenate(out) if keep else frames
        return run

    rows = []
    for fmt, opener in (("xtc", sylo_py.PyTrajectory.open_xtc), ("trr", sylo_py.PyTrajectory.open_trr)):
        path = str(data / f"adk_bench.{fmt}")
        t_peer, _ = best_of(args.repeats, peer(path))
        xyz_peer = peer(path, keep=True)()
        cases = [("read_chunk", lambda keep=False: ours_chunks(opener, path, keep)),
                 ("read_chunk_into", lambda keep=False: ours_into(opener, path, keep))]
        for name, make in cases:
            t_ours, frames = best_of(args.repeats, make())
            xyz = make(keep=True)()
            diff = float(np.max(np.abs(xyz - xyz_peer))) if xyz.shape == xyz_peer.shape else float("nan")
            rows.append((fmt, name, frames, t_ours, t_peer, diff))
            del xyz
        del xyz_peer

    print(f"{'format':6} {'sylo_py path':16} {'frames':>6} {'sylo_py f/s':>12} {'MDAnalysis f/s':>15} {'ratio':>7} {'max |dx| A':>11}")
    for fmt, name, n, t_ours, t_peer, diff in rows:
        print(f"{fmt:6} {name:16} {n:6d} {n / t_ours:12.1f} {n / t_peer:15.1f} {t_peer / t_ours:6.2f}x {diff:11.3g}")
    print(f"(MDAnalysis {MDAnalysis.__version__})")


if __name__ == "__main__":
    main()

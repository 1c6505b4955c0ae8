"""DCD and H5MD reading: our readers against MDAnalysis (and MDTraj for DCD).

Reads every frame of bench/data/adk_bench.dcd (made by bench/make_bench_traj.py,
run first when missing) and of bench/data/adk_bench.h5md (written here from
the DCD with MDAnalysis's H5MD writer when missing), best of --repeats, and
prints frames per second, the ratios (DCD: the median over --rounds rounds,
each timing every reader back to back), and a checksum (the sum over frames of
atom 0's x) from each library to show that they read the same numbers.

Ours is timed by the C++ program bench/dcd_h5md_read.cpp (build with
-DSYLO_BUILD_BENCH=ON): the chunk read fills frame chunks (four lanes per
atom), the flat read copies x, y, z straight into one caller array. The
module's PyTrajectory.read_chunk_into (x, y, z into a reused NumPy array) is
timed too when sylo_py imports (put the build's sylo-py folder on PYTHONPATH).

The DCD's cached pages are dropped and read back once before timing, so that
every reader finds the file as a sequential read from disk leaves it. A file
cached by the small writes that made it is held in single pages, and mapping
those costs a memory-mapped reader about 30 us per frame here (our reader
then falls to about DCDFile's speed); --keep-cache times the file as found.

    PYTHONPATH=build/sylo-py python3 bench/bench_dcd_h5md.py --bin build/bench/dcd_h5md_read
"""

import argparse
import os
import pathlib
import subprocess
import sys
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent


def best_of(repeats, fn):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def ours(binary, path, repeats, chunk, flat=False):
    cmd = [str(binary), str(path), str(repeats), str(chunk)] + (["--flat"] if flat else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    fields = dict(zip(out[::2], out[1::2]))
    return int(fields["frames"]), float(fields["seconds"]), float(fields["checksum"])


def refresh_cache(path):
    """Drops the file's cached pages and reads it once, front to back."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 24):
            pass
    finally:
        os.close(fd)


def ours_python(path, repeats, chunk):
    """Frames read with PyTrajectory.read_chunk_into, or None without sylo_py."""
    try:
        import numpy as np
        import sylo_py
    except ImportError:
        return None
    gro = HERE.parent.parent / "shared" / "fixtures" / "peer" / "adk_oplsaa.gro"
    system = sylo_py.PySystem.from_file(str(gro))
    buf = np.empty((chunk, system.n_atoms(), 3), np.float32)

    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system, format="dcd")
        n, s = 0, 0.0
        while (k := traj.read_chunk_into(buf)) > 0:
            for j in range(k):  # the same per-frame work as the DCDFile loop
                s += float(buf[j, 0, 0])
            n += k
        return n, s

    t, (n, s) = best_of(repeats, run)
    return n, t, s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=str(HERE.parent / "build" / "bench" / "dcd_h5md_read"))
    ap.add_argument("--data", default=str(HERE / "data"))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--chunk", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5, help="DCD timing rounds (ratios are medians)")
    ap.add_argument("--keep-cache", action="store_true", help="time the DCD as it is cached now")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")

    data = pathlib.Path(args.data)
    dcd = data / "adk_bench.dcd"
    h5md = data / "adk_bench.h5md"
    if not dcd.exists():
        subprocess.run([sys.executable, str(HERE / "make_bench_traj.py")], check=True)

    import MDAnalysis
    from MDAnalysis.lib.formats.libdcd import DCDFile

    if not h5md.exists():
        u = MDAnalysis.Universe(str(dcd.with_suffix(".gro")) if dcd.with_suffix(".gro").exists() else str(
            HERE.parent.parent / "shared" / "fixtures" / "peer" / "adk_oplsaa.gro"), str(dcd))
        with MDAnalysis.Writer(str(h5md), n_atoms=u.atoms.n_atoms, positions=True) as w:
            for _ in u.trajectory:
                w.write(u.atoms)
        # The DCD's time unit (AKMA) is carried over; state the times in ps.
        import h5py

        with h5py.File(str(h5md), "r+") as f:
            t = f["particles/trajectory/position/time"]
            t[...] = t[...] * 0.04888821
            t.attrs["unit"] = "ps"

    if not args.keep_cache:
        refresh_cache(dcd)

    def mda_dcd():
        n, s = 0, 0.0
        with DCDFile(str(dcd)) as f:
            for frame in f:
                s += float(frame.xyz[0, 0])
                n += 1
        return n, s

    try:
        import mdtraj

        def mdtraj_dcd():
            with mdtraj.formats.DCDTrajectoryFile(str(dcd)) as f:
                xyz, _, _ = f.read()
            return xyz.shape[0], float(xyz[:, 0, 0].sum())
    except ImportError:
        mdtraj_dcd = None

    # Memory bandwidth on a shared machine drifts by tens of percent within
    # minutes; each round times every reader back to back, and the ratios are
    # taken within a round.
    rounds = []
    for _ in range(max(1, args.rounds)):
        rows = []
        t_mda, (n, s_mda) = best_of(args.repeats, mda_dcd)
        rows.append(("DCD MDAnalysis libdcd", n, t_mda, s_mda))
        t_mdt = None
        if mdtraj_dcd:
            t_mdt, (n_mdt, s_mdt) = best_of(args.repeats, mdtraj_dcd)
            rows.append(("DCD MDTraj", n_mdt, t_mdt, s_mdt))
        n_c, t_chunk, s_chunk = ours(args.bin, dcd, args.repeats, args.chunk)
        rows.append((f"DCD ours, chunks of {args.chunk}", n_c, t_chunk, s_chunk))
        n_f, t_flat, s_flat = ours(args.bin, dcd, args.repeats, args.chunk, flat=True)
        rows.append((f"DCD ours, flat, {args.chunk} per call", n_f, t_flat, s_flat))
        py = ours_python(dcd, args.repeats, args.chunk)
        t_py = None
        if py:
            n_p, t_py, s_py = py
            rows.append((f"DCD sylo_py read_chunk_into, {args.chunk}", n_p, t_py, s_py))
        rounds.append((rows, t_mda, t_mdt, t_flat, t_chunk, t_py))

    def mda_h5md():
        from MDAnalysis.coordinates.H5MD import H5MDReader

        r = H5MDReader(str(h5md))
        n, s = 0, 0.0
        for ts in r:
            s += float(ts.positions[0, 0])
            n += 1
        r.close()
        return n, s

    t_mh, (n_mh, s_mh) = best_of(max(1, args.repeats // 2), mda_h5md)
    n_h, t_h, s_h = ours(args.bin, h5md, args.repeats, 64)

    def ratios(label, num, den):
        vals = sorted(r[num] / r[den] for r in rounds if r[num] and r[den])
        if vals:
            lo, mid, hi = vals[0], vals[len(vals) // 2], vals[-1]
            print(f"{label}: {mid:.2f}x (median of {len(vals)} rounds; {lo:.2f}-{hi:.2f})")

    for i, (rows, *_rest) in enumerate(rounds, 1):
        print(f"round {i}")
        for name, frames, secs, chk in rows:
            print(f"  {name:36s} {frames:5d} frames {frames / secs:10.1f} frames/s  checksum {chk:.3f}")
    print(f"H5MD MDAnalysis {n_mh / t_mh:.1f} frames/s, ours (chunks of 64) {n_h / t_h:.1f} frames/s"
          f"  checksums {s_mh:.3f} {s_h:.3f}")
    ratios("DCD flat / MDAnalysis", 1, 3)
    ratios("DCD chunks / MDAnalysis", 1, 4)
    ratios("DCD sylo_py read_chunk_into / MDAnalysis DCDFile", 1, 5)
    ratios("DCD flat / MDTraj", 2, 3)
    ratios("DCD sylo_py read_chunk_into / MDTraj", 2, 5)
    print(f"H5MD ours / MDAnalysis: {t_mh / t_h:.2f}x")


if __name__ == "__main__":
    main()

"""XTC and TRR read speed: sylo_py against MDAnalysis and MDTraj on the
benchmark trajectory (make it first with bench/make_bench_traj.py); DCD and
H5MD have bench/bench_dcd_h5md.py.

Every frame of every atom is read into float32 arrays. Prints frames/s of
each reader, the ratio of ours to the faster peer, and the largest
coordinate difference between ours and MDAnalysis on the first and last frame.

    PYTHONPATH=build/sylo-py python3 bench/bench_read.py [--formats xtc trr]
"""
import argparse
import pathlib
import time
import warnings

import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
GRO = HERE.parent.parent / "shared" / "fixtures" / "peer" / "adk_oplsaa.gro"


def best_of(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def ours_chunks(path, system, fmt):
    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system, format=fmt)
        n, first, last = 0, None, None
        while (c := traj.read_chunk(include_time=False)) is not None:
            if first is None:
                first = np.array(c["coords"][0])
            last = c["coords"][-1]
            n += c["frames"]
        return n, first, np.array(last)
    return run


def ours_into(path, system, fmt, n_atoms):
    buf = np.empty((16, n_atoms, 3), np.float32)

    def run():
        traj = sylo_py.open_trajectory_auto(str(path), system, format=fmt)
        n = 0
        while (k := traj.read_chunk_into(buf)) > 0:
            n += k
        return n, None, None
    return run


def mda_reader(path):
    import MDAnalysis as mda

    def run():
        u = mda.Universe(str(GRO), str(path))
        total = u.trajectory.n_frames
        n, first, last = 0, None, None
        for ts in u.trajectory:
            pos = ts.positions
            if n == 0:
                first = pos.copy()
            n += 1
            if n == total:  # the reader rewinds after the loop
                last = pos.copy()
        return n, first, last
    return run


def mdtraj_reader(path):
    import mdtraj

    top = mdtraj.load_topology(str(GRO))

    def run():
        n = 0
        for chunk in mdtraj.iterload(str(path), top=top, chunk=100):
            n += chunk.n_frames
        return n, None, None
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--formats", nargs="+", default=["xtc", "trr"])
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    system = sylo_py.PySystem.from_file(str(GRO))
    n_atoms = system.n_atoms()
    for fmt in args.formats:
        path = DATA / f"adk_bench.{fmt}"
        if not path.exists():
            raise SystemExit(f"{path} missing: run bench/make_bench_traj.py first")
        rows = []
        t, (n, o_first, o_last) = best_of(ours_chunks(path, system, fmt), args.repeats)
        rows.append(("sylo_py read_chunk", n / t))
        t, (n2, _, _) = best_of(ours_into(path, system, fmt, n_atoms), args.repeats)
        rows.append(("sylo_py read_chunk_into", n2 / t))
        t, (nm, m_first, m_last) = best_of(mda_reader(path), args.repeats)
        peers = [("MDAnalysis", nm / t)]
        try:
            t, (nt, _, _) = best_of(mdtraj_reader(path), args.repeats)
            peers.append(("MDTraj", nt / t))
        except Exception as exc:  # a peer that cannot read the file is reported, not fatal
            print(f"  MDTraj failed: {exc}")
        fastest_peer = max(r for _, r in peers)
        print(f"{fmt.upper()} ({n} frames, {n_atoms} atoms)")
        for name, rate in rows + peers:
            print(f"  {name:26s} {rate:9.1f} frames/s")
        for name, rate in rows:
            print(f"  ratio {name} / fastest peer: {rate / fastest_peer:.2f}")
        diff = max(np.abs(o_first - m_first).max(), np.abs(o_last - m_last).max())
        print(f"  max |ours - MDAnalysis| on first/last frame: {diff:.2e} A")


if __name__ == "__main__":
    main()

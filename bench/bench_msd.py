"""MSD of the 22,272 water oxygens of the random-walk benchmark (make it
first with bench/make_msd_bench.py): sylo_py PyMsdPlan (group_by "atom",
FFT) against MDAnalysis EinsteinMSD(msd_type="xyz", fft=True), whole
workflow from file (structure, trajectory, selection, run), in interleaved
rounds. Prints each round's times, the median ratio, and the largest
relative difference of the two MSD curves.

XTC files carry no frame count, so lag_mode "auto" would stream multi-tau
here; the FFT strategy is asked for by name.

    PYTHONPATH=build/sylo-py python3 bench/bench_msd.py [--rounds 3]
"""
import argparse
import pathlib
import statistics
import time
import warnings

import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
GRO = HERE / "data" / "msd_bench.gro"
XTC = HERE / "data" / "msd_bench.xtc"


def ours():
    t0 = time.perf_counter()
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    ow = system.select("name OW")
    _, data = sylo_py.PyMsdPlan(ow, group_by="atom", lag_mode="fft").run(traj, system)
    return time.perf_counter() - t0, data[:, 7].astype(np.float64)


def peer():
    import MDAnalysis as mda
    from MDAnalysis.analysis.msd import EinsteinMSD

    t0 = time.perf_counter()
    u = mda.Universe(str(GRO), str(XTC))
    msd = EinsteinMSD(u, select="name OW", msd_type="xyz", fft=True).run()
    return time.perf_counter() - t0, msd.results.timeseries[1:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import tidynamics

    print(f"sylo_py vs MDAnalysis {mda.__version__} (tidynamics {tidynamics.__version__}), {XTC.name}")
    ratios = []
    for r in range(args.rounds):
        t_ours, m_ours = ours()
        t_peer, m_peer = peer()
        ratios.append(t_peer / t_ours)
        print(f"round {r + 1}: ours {t_ours:.2f} s, MDAnalysis {t_peer:.2f} s, ratio {ratios[-1]:.2f}")
    n = min(len(m_ours), len(m_peer))
    rel = np.max(np.abs(m_ours[:n] - m_peer[:n]) / np.abs(m_peer[:n]))
    print(f"median ratio (MDAnalysis / ours): {statistics.median(ratios):.2f}")
    print(f"MSD lag 1: ours {m_ours[0]:.6g}, MDAnalysis {m_peer[0]:.6g}; lag {n}: ours {m_ours[n - 1]:.6g}, "
          f"MDAnalysis {m_peer[n - 1]:.6g}; max relative difference {rel:.2e}")


if __name__ == "__main__":
    main()

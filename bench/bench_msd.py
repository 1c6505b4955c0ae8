"""MSD of the 22,272 water oxygens of the random-walk benchmark (make it first
with bench/make_msd_bench.py): sylo_py PyMsdPlan (group_by "atom", FFT)
against MDAnalysis EinsteinMSD(msd_type="xyz", fft=True), whole workflow
from file (structure, trajectory, selection, run), each a call from Python,
in interleaved rounds (the order alternating) after an untimed warm-up
round, whose results are compared before any round is timed (unequal
results are not timed). Prints the median CPU and wall times, the largest
relative difference of the two MSD curves (above 1e-5: no ratio) and the
median of the per-round ratios with their range (CPU time the figure, wall
time beside it).

XTC files carry no frame count, so lag_mode "auto" would stream multi-tau
here; the FFT strategy is asked for by name.

    PYTHONPATH=build/sylo-py python3 bench/bench_msd.py [--rounds 5]
"""
import argparse
import pathlib
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
GRO = HERE / "data" / "msd_bench.gro"
XTC = HERE / "data" / "msd_bench.xtc"
# Both sum the same displacements through FFTs in double precision.
TOLERANCE = 1e-5


def ours():
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    ow = system.select("name OW")
    _, data = sylo_py.PyMsdPlan(ow, group_by="atom", lag_mode="fft").run(traj, system)
    return data[:, 7].astype(np.float64)


def peer():
    import MDAnalysis as mda
    from MDAnalysis.analysis.msd import EinsteinMSD

    u = mda.Universe(str(GRO), str(XTC))
    msd = EinsteinMSD(u, select="name OW", msd_type="xyz", fft=True).run()
    return msd.results.timeseries[1:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import tidynamics

    print(f"sylo_py vs MDAnalysis {mda.__version__} (tidynamics {tidynamics.__version__}), {XTC.name}")
    curves = {}

    def keep(name, fn):
        def run():
            curves[name] = fn()
            return len(curves[name]), float(curves[name][-1])
        return run

    benchlib.describe({"ours": "call: system and trajectory from the GRO and XTC, PyMsdPlan (FFT), the curves as an "
                               "array",
                       "MDAnalysis": "call: Universe from the GRO and XTC, EinsteinMSD (FFT), the curve as an array"})
    def check(_):
        m_ours, m_peer = curves["ours"], curves["MDAnalysis"]
        n = min(len(m_ours), len(m_peer))
        rel = float(np.max(np.abs(m_ours[:n] - m_peer[:n]) / np.abs(m_peer[:n]))) if len(m_ours) == len(m_peer) \
            else float("inf")
        print(f"MSD lag 1: ours {m_ours[0]:.6g}, MDAnalysis {m_peer[0]:.6g}; lag {n}: ours {m_ours[n - 1]:.6g}, "
              f"MDAnalysis {m_peer[n - 1]:.6g}")
        return benchlib.agree("MDAnalysis", "ours", "largest relative difference of the MSD curves", rel, TOLERANCE)

    times, _ = benchlib.run_rounds({"ours": keep("ours", ours), "MDAnalysis": keep("MDAnalysis", peer)}, args.rounds,
                                   check=check)
    for name in times:
        if times[name]:
            print(f"{name:10s} {benchlib.median_both(times, name)}")
    benchlib.print_ratio(times, "ours", ["MDAnalysis"])
    benchlib.print_load()


if __name__ == "__main__":
    main()

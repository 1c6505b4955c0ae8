"""Leaflet assignment then area per lipid of the head beads, whole workflow
from file: sylo_py (PyLipidLeafletPlan + PyLipidAreaPlan) against
lipyphilic (AssignLeaflets + AreaPerLipid through MDAnalysis), each a call
from Python, rounds interleaved (the order alternating) after an untimed
warm-up round, whose results are compared before any round is timed
(unequal results are not timed); CPU time is the figure, wall time beside
it, each ratio the median of the per-round ratios with their range. The
leaflets must be identical and the areas per lipid equal within 1e-4
(relative), else no ratio.

The data: a bilayer of 2 x 1,024 twelve-bead lipids and 12,000 water beads,
200 frames as XTC (written with our writer) and a GRO topology; made on the
first run into bench/data/.

    PYTHONPATH=build/sylo-py python3 bench/bench_lipid.py [--rounds 5]
"""
import argparse
import pathlib
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
GRO = DATA / "lipid_bench.gro"
XTC = DATA / "lipid_bench.xtc"
SIDE, BEADS, WATER, FRAMES = 32, 12, 12000, 200
BOX = np.array([SIDE * 8.0, SIDE * 8.0, 100.0], np.float32)
HEADS = "name PO4"
# Both build the same Voronoi cells of the head beads; the areas differ by
# float rounding only.
TOLERANCE = 1e-4


def bead_names():
    return ["PO4", "GL1", "GL2"] + [f"C{i}" for i in range(1, BEADS - 2)]


def make_data():
    rng = np.random.default_rng(1)
    names = bead_names()
    base = []
    for head_z, step in ((70.0, -1.8), (30.0, 1.8)):
        for i in range(SIDE):
            for j in range(SIDE):
                x, y = (i + 0.5) * 8.0 + rng.normal(0, 1.0), (j + 0.5) * 8.0 + rng.normal(0, 1.0)
                for b in range(BEADS):
                    base.append((x + rng.normal(0, 0.5), y + rng.normal(0, 0.5), head_z + b * step))
    n_lipid_atoms = len(base)
    water = np.column_stack([rng.uniform(0, BOX[0], WATER), rng.uniform(0, BOX[1], WATER),
                             np.where(rng.random(WATER) < 0.5, rng.uniform(0, 26, WATER),
                                      rng.uniform(74, 100, WATER))])
    base = np.vstack([np.array(base), water]).astype(np.float32)
    n = base.shape[0]
    DATA.mkdir(exist_ok=True)
    lines = ["lipid benchmark bilayer", f"{n:5d}"]
    for a in range(n):
        if a < n_lipid_atoms:
            res, resname, name = a // BEADS + 1, "POPC", names[a % BEADS]
        else:
            res, resname, name = 2 * SIDE * SIDE + (a - n_lipid_atoms) + 1, "W", "W"
        x, y, z = base[a] / 10.0
        lines.append(f"{res % 100000:5d}{resname:<5s}{name:>5s}{(a + 1) % 100000:5d}{x:8.3f}{y:8.3f}{z:8.3f}")
    lines.append(f"{BOX[0] / 10:10.5f}{BOX[1] / 10:10.5f}{BOX[2] / 10:10.5f}")
    GRO.write_text("\n".join(lines) + "\n")
    w = sylo_py.PyTrajectoryWriter.open(str(XTC), "xtc", n)
    lipid_drift = np.zeros((2 * SIDE * SIDE, 1, 3), np.float32)
    for f in range(FRAMES):
        lipid_drift[..., :2] += rng.normal(0, 0.3, (2 * SIDE * SIDE, 1, 2)).astype(np.float32)
        frame = base.copy()
        frame[:n_lipid_atoms] = (base[:n_lipid_atoms].reshape(-1, BEADS, 3) + lipid_drift).reshape(-1, 3)
        frame[:n_lipid_atoms] += rng.normal(0, 0.2, (n_lipid_atoms, 3)).astype(np.float32)
        frame[n_lipid_atoms:] = (base[n_lipid_atoms:] + rng.normal(0, 1.0, (WATER, 3))) % BOX
        w.write_frame(np.ascontiguousarray(frame), box_lengths=BOX, time_ps=float(f))
    w.flush()
    del w


def ours():
    system = sylo_py.PySystem.from_file(str(GRO))
    heads = system.select(HEADS)
    leaflets = sylo_py.PyLipidLeafletPlan(heads).run(sylo_py.PyTrajectory.open_xtc(str(XTC), system), system)
    labels = leaflets["values"].astype(np.int8)
    areas = sylo_py.PyLipidAreaPlan(heads, labels).run(sylo_py.PyTrajectory.open_xtc(str(XTC), system), system)
    return labels, areas["values"]


def lipyphilic():
    import MDAnalysis as mda
    from lipyphilic import AssignLeaflets
    from lipyphilic.analysis import AreaPerLipid
    u = mda.Universe(str(GRO), str(XTC))
    leaflets = AssignLeaflets(u, HEADS)
    leaflets.run()
    areas = AreaPerLipid(u, HEADS, leaflets=leaflets.leaflets)
    areas.run()
    return leaflets.leaflets, areas.areas


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        print("writing the benchmark bilayer ...", flush=True)
        make_data()
    out = {}

    def keep(name, fn):
        def run():
            out[name] = fn()
            return out[name][0].shape[1], 0.0
        return run

    benchlib.print_header("leaflets and area per lipid, 2,048 lipids, 200 frames", ["lipyphilic", "MDAnalysis"])
    benchlib.describe({"sylo_py": "call: system and two trajectory passes from the GRO and XTC, PyLipidLeafletPlan "
                                  "and PyLipidAreaPlan, leaflets and areas as arrays",
                       "lipyphilic": "call: Universe from the GRO and XTC, AssignLeaflets and AreaPerLipid, "
                                     "leaflets and areas as arrays"})
    def check(_):
        (lab_o, area_o), (lab_p, area_p) = out["sylo_py"], out["lipyphilic"]
        same = lab_o.shape == lab_p.shape and np.array_equal(lab_o, lab_p)
        rel = float(np.nanmax(np.abs(area_o - area_p) / np.abs(area_p))) if area_o.shape == area_p.shape else np.inf
        print(f"lipids {lab_o.shape[0]}, frames {lab_o.shape[1]}; leaflets identical: {same}; "
              f"area max rel diff {rel:.2e}")
        return benchlib.agree("lipyphilic", "sylo_py", "largest relative difference of the areas per lipid "
                              "(infinite when a leaflet differs)", rel if same else float("inf"), TOLERANCE)

    times, _ = benchlib.run_rounds({"sylo_py": keep("sylo_py", ours), "lipyphilic": keep("lipyphilic", lipyphilic)},
                                   args.rounds, check=check)
    for name in times:
        if times[name]:
            print(f"{name:10s} {benchlib.median_both(times, name)}")
    benchlib.print_ratio(times, "sylo_py", ["lipyphilic"])
    benchlib.print_load()


if __name__ == "__main__":
    main()

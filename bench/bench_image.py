"""Distances at the nearest image in a cube and in a rhombic dodecahedron:
sylo_py against MDAnalysis's `distance_array(box=...)` on the same frames,
each cell's frames the same coordinates under the other cell's label.

- Hausdorff: water oxygens 1,500 against 1,500 (every 14th water, and the
  7th after each, so that both sets span the cell), 20 frames of the water
  benchmark (bench/make_rdf_bench.py; an 88 Angstrom cube), and the same
  frames relabelled as the rhombic dodecahedron of that edge (60, 60, 90
  degrees). Ours: PyHausdorffPlan with the image; MDAnalysis: one
  distance_array a frame and the larger of the two directed maxima.
- Residue distance matrix: the first 40 residues of adenylate kinase (all
  their atoms), the fixture's 10 frames five times over (50), in its
  rhombic dodecahedron and relabelled as the 80 Angstrom cube. Ours:
  PyMdmatPlan; MDAnalysis: one distance_array of the residues' atoms a
  frame, its minimum per residue pair, averaged over the frames.

Each contender does the whole job from file (structure, trajectory,
selection, run). Both cells of both contenders run in the same interleaved
rounds; the per-round ratios printed are MDAnalysis's time over ours in
each cell and each side's dodecahedron time over its cube time. Results
are compared before any round is timed (1e-3 Angstrom: MDAnalysis
computes in single precision). The files relabelled are written under
bench/data/ once.

    PYTHONPATH=build/sylo-py python3 bench/bench_image.py [--rounds 5]
"""
import argparse
import statistics
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

DATA = benchlib.DATA
WATER_GRO, WATER_XTC = DATA / "rdf_bench.gro", DATA / "rdf_bench.xtc"
ADK_GRO = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
ADK_XTC = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.xtc"
WATER_FRAMES, ADK_REPEATS = 20, 5
TOLERANCE = 1e-3


def dodecahedron(edge):
    return np.array([[edge, 0, 0], [0, edge, 0], [edge / 2, edge / 2, edge / np.sqrt(2)]], np.float32)


def relabelled(gro, xtc, name, cell_of, repeats=1, frames=None):
    """The trajectory's frames (the first `frames`, `repeats` times over)
    with every box replaced by cell_of(box), written once as XTC."""
    out = DATA / f"{name}.xtc"
    if out.exists():
        return out
    system = sylo_py.PySystem.from_file(str(gro))
    chunk = sylo_py.PyTrajectory.open_xtc(str(xtc), system).read_chunk(max_frames=frames or 100000)
    tmp = out.with_suffix(".part.xtc")
    w = sylo_py.PyTrajectoryWriter.open(str(tmp), "xtc", system.n_atoms())
    for r in range(repeats):
        for k, (x, box) in enumerate(zip(chunk["coords"], chunk["box_matrix"])):
            w.write_frame(x, box_matrix=cell_of(box), time_ps=float(r * len(chunk["coords"]) + k))
    w.close()
    tmp.rename(out)
    return out


def water_sets(n_atoms):
    waters = np.arange(0, n_atoms, 3)
    return waters[0:14 * 1500:14], waters[7:14 * 1500:14]


def ours_hausdorff(xtc, out, key):
    def run():
        system = sylo_py.PySystem.from_file(str(WATER_GRO))
        a, b = water_sets(system.n_atoms())
        traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
        plan = sylo_py.PyHausdorffPlan(system.select_indices(a.tolist()), system.select_indices(b.tolist()),
                                       "orthorhombic")
        out[key] = np.asarray(plan.run(traj, system, frame_indices=list(range(WATER_FRAMES))), np.float64)
        return WATER_FRAMES, float(out[key].sum())
    return run


def mda_hausdorff(xtc, out, key):
    def run():
        import MDAnalysis as mda
        from MDAnalysis.lib.distances import distance_array

        u = mda.Universe(str(WATER_GRO), str(xtc))
        a, b = water_sets(u.atoms.n_atoms)
        ga, gb = u.atoms[a], u.atoms[b]
        vals = []
        for ts in u.trajectory[:WATER_FRAMES]:
            m = distance_array(ga.positions, gb.positions, box=ts.dimensions)
            vals.append(max(m.min(axis=1).max(), m.min(axis=0).max()))
        out[key] = np.asarray(vals, np.float64)
        return WATER_FRAMES, float(out[key].sum())
    return run


def ours_mdmat(xtc, out, key):
    def run():
        system = sylo_py.PySystem.from_file(str(ADK_GRO))
        traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
        out[key] = np.asarray(sylo_py.PyMdmatPlan(system.select("resid 1-40")).run(traj, system)["mean_matrix"],
                              np.float64)
        return 10 * ADK_REPEATS, float(out[key].sum())
    return run


def mda_mdmat(xtc, out, key):
    def run():
        import MDAnalysis as mda
        from MDAnalysis.lib.distances import distance_array

        u = mda.Universe(str(ADK_GRO), str(xtc))
        sel = u.select_atoms("resid 1-40")
        starts = np.flatnonzero(np.r_[True, np.diff(sel.resindices) != 0])
        total = np.zeros((len(starts), len(starts)))
        for ts in u.trajectory:
            m = distance_array(sel.positions, sel.positions, box=ts.dimensions)
            total += np.minimum.reduceat(np.minimum.reduceat(m, starts, axis=0), starts, axis=1)
        np.fill_diagonal(total, 0.0)
        out[key] = total / len(u.trajectory)
        return len(u.trajectory), float(out[key].sum())
    return run


def compare(out, what, pairs):
    def check(_):
        ok = True
        for cell in ("cube", "dodecahedron"):
            diff = float(np.max(np.abs(out[f"ours {cell}"] - out[f"MDAnalysis {cell}"])))
            benchlib.section(f"{what}, {cell}")
            ok = benchlib.agree(f"MDAnalysis {cell}", f"ours {cell}", f"largest difference ({pairs}, Angstrom)",
                                diff, TOLERANCE) and ok
        return ok
    return check


def report(times, what):
    for name in times:
        print(f"  {name:24s} {benchlib.median_both(times, name, 1e3, 'ms')}")
    for cell in ("cube", "dodecahedron"):
        benchlib.section(f"{what}, {cell}")
        benchlib.print_ratio(times, f"ours {cell}", [f"MDAnalysis {cell}"])
    for side in ("ours", "MDAnalysis"):
        per_round = [d / c for d, c in zip(times.cpu[f"{side} dodecahedron"], times.cpu[f"{side} cube"])]
        print(f"  {side} dodecahedron / cube: {statistics.median(per_round):.2f}x "
              f"({min(per_round):.2f}-{max(per_round):.2f}), CPU")


def both_cells(what, cells, ours, peer, ours_work, peer_work, pairs, rounds):
    """Ours and MDAnalysis in both cells ({cell: xtc}), in the same rounds."""
    out = {}
    contenders = {}
    for cell, xtc in cells.items():
        contenders[f"ours {cell}"] = ours(xtc, out, f"ours {cell}")
        contenders[f"MDAnalysis {cell}"] = peer(xtc, out, f"MDAnalysis {cell}")
    print(what)
    benchlib.describe({k: "call: system and trajectory from the GRO and XTC, "
                          + (ours_work if k.startswith("ours") else peer_work) for k in contenders})
    times, _ = benchlib.run_rounds(contenders, rounds, check=compare(out, what, pairs))
    if all(times.values()):
        report(times, what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", choices=("hausdorff", "mdmat"))
    args = ap.parse_args()
    warnings.filterwarnings("ignore")

    benchlib.print_header("nearest image: cube and rhombic dodecahedron", ["MDAnalysis"])
    if args.only != "mdmat":
        dodec = relabelled(WATER_GRO, WATER_XTC, "image_bench_water_dodecahedron", lambda box: dodecahedron(box[0][0]),
                           frames=WATER_FRAMES)
        both_cells("Hausdorff, 1,500 x 1,500 water oxygens, 20 frames", {"cube": WATER_XTC, "dodecahedron": dodec},
                   ours_hausdorff, mda_hausdorff, "the two oxygen sets, PyHausdorffPlan at the nearest image",
                   "the two oxygen sets, distance_array(box=...) a frame and the larger directed maximum",
                   "per-frame distances", args.rounds)
    if args.only != "hausdorff":
        dodec = relabelled(ADK_GRO, ADK_XTC, "image_bench_adk_dodecahedron", lambda box: box, repeats=ADK_REPEATS)
        cube = relabelled(ADK_GRO, ADK_XTC, "image_bench_adk_cube",
                          lambda box: np.diag([box[0][0]] * 3).astype(np.float32), repeats=ADK_REPEATS)
        both_cells("residue distance matrix, adenylate kinase residues 1-40, 50 frames",
                   {"cube": cube, "dodecahedron": dodec}, ours_mdmat, mda_mdmat,
                   "the residues, PyMdmatPlan at the nearest image",
                   "the residues, distance_array(box=...) a frame, minima per residue pair, their mean",
                   "mean matrix", args.rounds)
    benchlib.print_load()


if __name__ == "__main__":
    main()

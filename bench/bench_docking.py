"""Protein-water hydrogen bonds over 50 frames of the benchmark trajectory
with the protein made whole: sylo_py PyDockingPlan (receptor protein,
ligand water, clash_cutoff 0) against MDAnalysis HydrogenBondAnalysis with
the same criteria (N, O and S donors and acceptors both ways, hydrogens
within 1.25 A of the donor, donor-acceptor up to 3.5 A, donor-H-acceptor
angle of at least 120 degrees, no periodic box; update_selections=False,
as its users run static selections, which are then parsed once instead
of every frame), whole workflow from file (structure, trajectory,
selections, run), each a call from Python. The (frame, protein atom,
water oxygen) sets of the untimed warm-up round are compared first; if
they differ, nothing is timed and there is no ratio. Then interleaved
rounds; prints the rates and the median ratio.

The whole-protein copy (bench/data/adk_bench_whole50.xtc) is made once,
untimed, from bench/data/adk_bench.xtc (make that first with
bench/make_bench_traj.py): each protein atom is placed at the minimum image
of its bond-chain predecessor in atom order.

    PYTHONPATH=build/sylo-py python3 bench/bench_docking.py [--rounds 5]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

GRO = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
SOURCE = benchlib.DATA / "adk_bench.xtc"
WHOLE = benchlib.DATA / "adk_bench_whole50.xtc"
FRAMES = 50

PROTEIN_POLAR = "protein and (name N* O* S*)"
PROTEIN_H = "protein and (name H* or name 1H* or name 2H* or name 3H*)"
WATER_O = "resname SOL and name OW"
WATER_H = "resname SOL and name HW*"


def make_whole_copy():
    import MDAnalysis as mda
    from MDAnalysis.lib.distances import minimize_vectors

    u = mda.Universe(str(GRO), str(SOURCE))
    protein = u.select_atoms("protein")
    assert protein.indices[-1] == len(protein) - 1, "protein atoms are expected first"
    with mda.Writer(str(WHOLE), n_atoms=u.atoms.n_atoms) as w:
        for ts in u.trajectory[:FRAMES]:
            pos = ts.positions.copy()
            p = pos[: len(protein)].astype(np.float64)
            steps = minimize_vectors(np.diff(p, axis=0).astype(np.float32), ts.dimensions).astype(np.float64)
            pos[1: len(protein)] = (p[0] + np.cumsum(steps, axis=0)).astype(np.float32)
            ts.positions = pos
            w.write(u.atoms)


def ours():
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(WHOLE), system)
    plan = sylo_py.PyDockingPlan(system.select("protein"), system.select("resname SOL"), clash_cutoff=0.0,
                                 hydrogen_bond_cutoff=3.5, hbond_min_angle_deg=120.0, donor_hydrogen_cutoff=1.25,
                                 max_events_per_frame=10**6)
    rows = plan.run(traj, system)
    hb = rows[rows[:, 3] == 1][:, :3].astype(np.int64)
    return FRAMES, set(map(tuple, hb.tolist()))


def peer():
    import MDAnalysis as mda
    from MDAnalysis.analysis.hydrogenbonds.hbond_analysis import HydrogenBondAnalysis

    def no_box(ts):
        ts.dimensions = None
        return ts

    u = mda.Universe(str(GRO), str(WHOLE))
    u.trajectory.add_transformations(no_box)
    found = set()
    for donors, hydrogens, acceptors, protein_donates in ((PROTEIN_POLAR, PROTEIN_H, WATER_O, True),
                                                         (WATER_O, WATER_H, PROTEIN_POLAR, False)):
        h = HydrogenBondAnalysis(u, donors_sel=donors, hydrogens_sel=hydrogens, acceptors_sel=acceptors,
                                 d_h_cutoff=1.25, d_a_cutoff=3.5, d_h_a_angle_cutoff=120.0,
                                 update_selections=False).run()
        rows = h.results.hbonds.astype(np.int64)
        for f, d, a in zip(rows[:, 0], rows[:, 1], rows[:, 3]):
            found.add((f, d, a) if protein_donates else (f, a, d))
    return u.trajectory.n_frames, found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not SOURCE.exists():
        raise SystemExit(f"{SOURCE} is missing: run bench/make_bench_traj.py first")
    if not WHOLE.exists():
        make_whole_copy()
    benchlib.print_header(f"protein-water hydrogen bonds, {FRAMES} frames of {WHOLE.name}", ["MDAnalysis"])
    contenders = {"sylo_py PyDockingPlan": ours, "MDAnalysis HydrogenBondAnalysis": peer}
    benchlib.describe({"sylo_py PyDockingPlan": "call: system and trajectory from the GRO and XTC, PyDockingPlan, "
                                                "the events as an array",
                       "MDAnalysis HydrogenBondAnalysis": "call: Universe from the GRO and XTC, two "
                                                          "HydrogenBondAnalysis runs (protein donors, water "
                                                          "donors; update_selections=False), the bonds as "
                                                          "arrays"})

    def check(results):
        a, b = results["sylo_py PyDockingPlan"][1], results["MDAnalysis HydrogenBondAnalysis"][1]
        print(f"  pair sets: {len(a)} ours, {len(b)} MDAnalysis, {len(a - b)} only ours, {len(b - a)} only "
              "MDAnalysis")
        return benchlib.agree("MDAnalysis HydrogenBondAnalysis", "sylo_py PyDockingPlan",
                              "(frame, protein atom, water oxygen) triples found by one side only", len(a ^ b), 0)

    times, results = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
    checked = {name: (n, float(len(pairs))) for name, (n, pairs) in results.items()}
    benchlib.print_rates(times, checked)
    benchlib.print_ratio(times, "sylo_py PyDockingPlan", ["MDAnalysis HydrogenBondAnalysis"])


if __name__ == "__main__":
    main()

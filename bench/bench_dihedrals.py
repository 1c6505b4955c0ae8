"""Backbone phi/psi of adenylate kinase over the benchmark XTC (make it first
with bench/make_bench_traj.py), whole workflow from file, rounds interleaved
(CPU time the figure, wall time beside it; median of per-round ratios with
their range):

1. With imaging: sylo_py PyRamaPlan against MDTraj (topology, load of the
   backbone N, CA and C atoms only with atom_indices, as its users load a
   trajectory for these angles, + compute_phi/psi with periodic=True). The protein is split across the box near residues
   124-157, so imaging matters; both image each bond vector.
2. Without imaging: sylo_py PyMultiDihedralPlan (pbc="none") over the same quadruples
   against MDTraj (the same backbone load + compute_phi/psi,
   periodic=False). MDAnalysis's
   Dihedral is no peer here: it images the bond vectors in the frame's box,
   so at the wrapped residues its angles differ from unimaged ones by up to
   180 degrees.

Every contender is a call from Python that starts from the file names and
returns the angles as arrays. The angles of the untimed warm-up round are
compared before any timed round (largest difference, wrapped to +-180
degrees; tolerance 0.01 degree); a peer that differs more is not timed
and gets no ratio.

Ours decodes each XTC frame only up to the highest selected atom, so both
are run twice: on the file as it is (protein first in every frame) and on a
copy with the protein last (benchlib.adk_protein_last), which decodes whole
frames.

    PYTHONPATH=build/sylo-py python3 bench/bench_dihedrals.py [--rounds 5]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np

import sylo_py

XTC = benchlib.DATA / "adk_bench.xtc"


def backbone_quads(n, ca, c):
    """Atom quadruples of phi (residues 1..) then psi (residues ..n-2), in residue order."""
    phi = [(c[i - 1], n[i], ca[i], c[i]) for i in range(1, len(n))]
    psi = [(n[i], ca[i], c[i], n[i + 1]) for i in range(len(n) - 1)]
    return phi, psi


def ours_multi(gro, xtc):
    system = sylo_py.PySystem.from_file(str(gro))
    traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
    n, ca, c = (system.select(f"protein and name {a}").indices for a in ("N", "CA", "C"))
    phi, psi = backbone_quads(n, ca, c)
    one = {}

    def s(i):
        if i not in one:
            one[i] = system.select_indices([i])
        return one[i]

    groups = [tuple(s(i) for i in q) for q in phi + psi]
    out = sylo_py.PyMultiDihedralPlan(groups, pbc="none").run(traj, system)
    return out[:, : len(phi)], out[:, len(phi):]


def ours_rama(gro, xtc):
    system = sylo_py.PySystem.from_file(str(gro))
    traj = sylo_py.PyTrajectory.open_xtc(str(xtc), system)
    out = sylo_py.PyRamaPlan(system.select("protein")).run(traj, system)
    # Drop the undefined ends: phi of the first residue, psi of the last.
    return out["phi"][:, 1:], out["psi"][:, :-1]


def mdtraj_run(gro, xtc, periodic):
    """MDTraj as its users run it: only the backbone N, CA and C atoms the
    angles need are loaded (atom_indices), not the 47,681 of every frame."""
    import mdtraj as md
    top = md.load_topology(str(gro))
    backbone = top.select("protein and (name N or name CA or name C)")
    t = md.load(str(xtc), top=top, atom_indices=backbone)
    _, phi = md.compute_phi(t, periodic=periodic)
    _, psi = md.compute_psi(t, periodic=periodic)
    return np.degrees(phi), np.degrees(psi)


TOLERANCE = 0.01  # degrees; both work in single precision


def angle_diff(a, b):
    d = np.abs((np.asarray(a, np.float64) - np.asarray(b, np.float64) + 180.0) % 360.0 - 180.0)
    return float(d.max())


def compare(title, contenders, rounds):
    print(f"\n{title}")
    benchlib.section(title)
    values = {}

    def keep(name, fn):
        def run():
            values[name] = fn()
            return values[name][0].shape[0], float(np.nansum(values[name][0]))
        return run

    ours = next(iter(contenders))

    def check(_):
        equal = True
        for name in list(contenders)[1:]:
            a, b = values[ours], values[name]
            diff = max(angle_diff(a[0], b[0]), angle_diff(a[1], b[1])) \
                if a[0].shape == b[0].shape and a[1].shape == b[1].shape else float("inf")
            equal &= benchlib.agree(name, ours, "largest difference of phi and psi (degrees)", diff, TOLERANCE)
        return equal

    times, results = benchlib.run_rounds({k: keep(k, f) for k, f in contenders.items()}, rounds, check=check)
    benchlib.print_rates(times, results)
    benchlib.print_ratio(times, ours, list(contenders)[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    benchlib.print_header("backbone phi/psi of adk, 500 frames, whole workflow from XTC", ["mdtraj"])
    benchlib.describe({
        "sylo_py PyRamaPlan": "call: system and trajectory from the GRO and XTC, PyRamaPlan, angles as arrays",
        "MDTraj compute_phi/psi(periodic=True)": "call: topology from the GRO, md.load of the XTC with atom_indices "
                                                 "of the backbone N, CA and C, compute_phi and compute_psi with "
                                                 "periodic=True, angles as arrays",
        "sylo_py PyMultiDihedralPlan": "call: system and trajectory from the GRO and XTC, PyMultiDihedralPlan "
                                       "over the phi and psi quadruples, angles as arrays",
        "MDTraj compute_phi/psi(periodic=False)": "call: topology from the GRO, md.load of the XTC with "
                                                  "atom_indices of the backbone N, CA and C, compute_phi and "
                                                  "compute_psi with periodic=False, angles as arrays"})
    for where, gro, xtc in benchlib.adk_both_orders():
        where += " in the frame"
        compare(f"imaged, {where}",
                {"sylo_py PyRamaPlan": lambda g=gro, x=xtc: ours_rama(g, x),
                 "MDTraj compute_phi/psi(periodic=True)": lambda g=gro, x=xtc: mdtraj_run(g, x, True)},
                args.rounds)
        compare(f"unimaged, {where}",
                {"sylo_py PyMultiDihedralPlan": lambda g=gro, x=xtc: ours_multi(g, x),
                 "MDTraj compute_phi/psi(periodic=False)": lambda g=gro, x=xtc: mdtraj_run(g, x, False)},
                args.rounds)
    benchlib.print_load()


if __name__ == "__main__":
    main()

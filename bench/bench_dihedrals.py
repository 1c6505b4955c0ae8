"""All backbone phi/psi dihedrals of adenylate kinase over the benchmark
XTC (make it first with bench/make_bench_traj.py), whole workflow from file:
sylo_py PyMultiDihedralPlan against MDTraj (load + compute_phi/psi,
unimaged) and MDAnalysis (Dihedral analysis), in one run, rounds
interleaved; prints the median time of each, the ratio to the faster peer
and the largest angle difference (mod 360) against each peer. MDAnalysis's
Dihedral images bond vectors in the frame's box while ours and MDTraj's run
unimaged; the protein is split across the box near residues 124-157, so
that comparison shows the wrapped residues (the stored-reference test
compares MDAnalysis's calc_dihedrals without a box instead).

    PYTHONPATH=build/sylo-py python3 bench/bench_dihedrals.py [--rounds 3]
"""
import argparse
import os
import pathlib
import statistics
import time
import warnings

import numpy as np

import sylo_py

HERE = pathlib.Path(__file__).resolve().parent
XTC = HERE / "data" / "adk_bench.xtc"


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parent.parent / "shared" / "fixtures"


GRO = fixtures_dir() / "peer" / "adk_oplsaa.gro"


def backbone_quads(n, ca, c):
    """Atom quadruples of phi (residues 1..) then psi (residues ..n-2), in residue order."""
    phi = [(c[i - 1], n[i], ca[i], c[i]) for i in range(1, len(n))]
    psi = [(n[i], ca[i], c[i], n[i + 1]) for i in range(len(n) - 1)]
    return phi, psi


def ours():
    t0 = time.perf_counter()
    system = sylo_py.PySystem.from_file(str(GRO))
    traj = sylo_py.PyTrajectory.open_xtc(str(XTC), system)
    n, ca, c = (system.select(f"protein and name {a}").indices for a in ("N", "CA", "C"))
    phi, psi = backbone_quads(n, ca, c)
    one = {}

    def s(i):
        if i not in one:
            one[i] = system.select_indices([i])
        return one[i]

    groups = [tuple(s(i) for i in q) for q in phi + psi]
    out = sylo_py.PyMultiDihedralPlan(groups).run(traj, system)
    return time.perf_counter() - t0, out[:, : len(phi)], out[:, len(phi):]


def mdtraj_run():
    import mdtraj as md
    t0 = time.perf_counter()
    t = md.load(str(XTC), top=str(GRO))
    _, phi = md.compute_phi(t, periodic=False)
    _, psi = md.compute_psi(t, periodic=False)
    return time.perf_counter() - t0, np.degrees(phi), np.degrees(psi)


def mdanalysis_run():
    import MDAnalysis as mda
    from MDAnalysis.analysis.dihedrals import Dihedral
    t0 = time.perf_counter()
    u = mda.Universe(str(GRO), str(XTC))
    prot = u.select_atoms("protein")
    n, ca, c = (prot.select_atoms(f"name {a}").indices for a in ("N", "CA", "C"))
    phi, psi = backbone_quads(n, ca, c)
    groups = [u.atoms[list(q)] for q in phi + psi]
    res = Dihedral(groups).run().results.angles
    return time.perf_counter() - t0, res[:, : len(phi)], res[:, len(phi):]


def angle_diff(a, b):
    d = np.abs((np.asarray(a, np.float64) - np.asarray(b, np.float64) + 180.0) % 360.0 - 180.0)
    return float(d.max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    times = {"sylo_py PyMultiDihedralPlan": [], "MDTraj compute_phi/psi": [], "MDAnalysis Dihedral": []}
    results = {}
    for _ in range(args.rounds):
        for name, fn in zip(times, (ours, mdtraj_run, mdanalysis_run)):
            t, phi, psi = fn()
            times[name].append(t)
            results[name] = (phi, psi)
    med = {k: statistics.median(v) for k, v in times.items()}
    ours_name = "sylo_py PyMultiDihedralPlan"
    phi0, psi0 = results[ours_name]
    print(f"frames {phi0.shape[0]}, dihedrals {phi0.shape[1] + psi0.shape[1]}, rounds {args.rounds} (median)")
    print(f"{ours_name:30s} {med[ours_name]:8.3f} s")
    for name in list(times)[1:]:
        phi, psi = results[name]
        diff = max(angle_diff(phi0, phi), angle_diff(psi0, psi))
        print(f"{name:30s} {med[name]:8.3f} s  ours is {med[name] / med[ours_name]:6.1f}x faster; "
              f"max |diff| {diff:.2e} deg")
    faster = min(med[k] for k in list(times)[1:])
    print(f"ratio to the faster peer: {faster / med[ours_name]:.1f}x")


if __name__ == "__main__":
    main()

"""Mapped trajectory of adenylate kinase: the 500-frame benchmark XTC
(bench/make_bench_traj.py) mapped onto two beads per residue (backbone and
side chain, from an NDX file written here), mass-weighted, and written as a
CG XTC; surface off. Ours runs the whole workflow from file in
build/bench/cg_map_bench (child process, its CPU time counted); the peer is
MDAnalysis its own best way: per frame two vectorised calls,
center_of_mass(compound="residues") over the backbone atoms and over the
side-chain atoms (one bead each per residue), then its XTC writer. Rounds
are interleaved; prints CPU and wall times, the ratio (peer time over ours:
above 1 is faster; median of the per-round ratios with their range, CPU the
figure, wall beside it) after an untimed warm-up round, whose results are
compared before any round is timed (unequal results are not timed), and the
largest difference between the two mapped trajectories (above 0.011 A, one
XTC rounding step, no ratio). Ours is a whole process and pays its start-
up, which the peer's call does not: the ratio errs against ours.

    PYTHONPATH=build/sylo-py python3 bench/bench_cg_map.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile
import warnings

from benchlib import (DATA, add_clock_option, agree, describe, fixtures_dir, median_both, print_header,  # noqa: I001
                      print_load, print_ratio, run_rounds)
import numpy as np

XTC = DATA / "adk_bench.xtc"
GRO = fixtures_dir() / "peer" / "adk_oplsaa.gro"
DRIVER = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench" / "cg_map_bench"


def bead_groups(u):
    groups = []
    for res in u.select_atoms("protein").residues:
        for sel in ("name N CA C O", "not name N CA C O"):
            g = res.atoms.select_atoms(sel)
            if len(g):
                groups.append(g)
    return groups


def write_ndx(path, groups):
    with open(path, "w") as f:
        for k, g in enumerate(groups):
            f.write(f"[ B{k} ]\n")
            ids = [str(i + 1) for i in g.indices]
            for s in range(0, len(ids), 15):
                f.write(" ".join(ids[s:s + 15]) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    if not XTC.exists():
        raise SystemExit(f"{XTC} missing: run bench/make_bench_traj.py first")
    if not DRIVER.exists():
        raise SystemExit(f"{DRIVER} missing: run make build first")
    import MDAnalysis as mda
    import sylo_py

    tmp = pathlib.Path(tempfile.mkdtemp())
    u0 = mda.Universe(str(GRO))
    groups = bead_groups(u0)
    ndx = tmp / "beads.ndx"
    write_ndx(ndx, groups)
    masses = sylo_py.PySystem.from_file(str(GRO)).atom_table()["mass"]
    ours_out, peer_out = tmp / "ours.xtc", tmp / "peer.xtc"

    def ours():
        subprocess.run([str(DRIVER), str(XTC), str(ndx), str(ours_out), str(GRO)], check=True,
                       stdout=subprocess.DEVNULL)
        return 500, 0.0

    # Bead k is the backbone or the side chain of one residue: two grouped
    # centre calls per frame give every bead, scattered into bead order.
    bb_rows, sc_rows, k = {}, {}, 0
    for res in u0.select_atoms("protein").residues:
        for rows, sel in ((bb_rows, "name N CA C O"), (sc_rows, "not name N CA C O")):
            if len(res.atoms.select_atoms(sel)):
                rows[res.ix] = k
                k += 1

    def peer():
        u = mda.Universe(str(GRO), str(XTC))
        u.atoms.masses = masses
        prot = u.select_atoms("protein")
        bb, sc = prot.select_atoms("name N CA C O"), prot.select_atoms("not name N CA C O")
        bb_at = np.array([bb_rows[ix] for ix in bb.residues.ix])
        sc_at = np.array([sc_rows[ix] for ix in sc.residues.ix])
        pos = np.empty((len(groups), 3), dtype=np.float32)
        with mda.Writer(str(peer_out), n_atoms=len(groups)) as w:
            cg = mda.Universe.empty(len(groups), trajectory=True)
            for ts in u.trajectory:
                pos[bb_at] = bb.center_of_mass(compound="residues")
                pos[sc_at] = sc.center_of_mass(compound="residues")
                cg.atoms.positions = pos
                cg.dimensions = ts.dimensions
                w.write(cg.atoms)
        return 500, 0.0

    print_header("CG mapped trajectory, adk 500 frames, 2 beads per residue, mass-weighted, XTC out",
                 peers=("MDAnalysis",))
    describe({"ours": "whole process: the C++ program (start-up included) reads the GRO, NDX and XTC, writes the "
                      "bead trajectory as XTC",
              "MDAnalysis": "call: Universe from the GRO and XTC, two grouped center_of_mass calls per frame, writes "
                            "the bead trajectory as XTC"})
    def check(_):
        ra = mda.coordinates.XTC.XTCReader(str(ours_out))
        rb = mda.coordinates.XTC.XTCReader(str(peer_out))
        worst = max(float(np.abs(x.positions - y.positions).max()) for x, y in zip(ra, rb)) \
            if ra.n_frames == rb.n_frames and ra.n_atoms == rb.n_atoms else float("inf")
        print(f"  frames {ra.n_frames} / {rb.n_frames}")
        ra.close()
        rb.close()
        # Both write XTC at 1e-3 nm: a centre on a rounding edge can land 0.01 A apart.
        return agree("MDAnalysis", "ours", "largest bead position difference (A)", worst, 0.011)

    times, _ = run_rounds({"ours": ours, "MDAnalysis": peer}, args.rounds, clock=args.clock, check=check)
    for name in times:
        if times[name]:
            print(f"  {name:12s} {median_both(times, name)}")
    print_ratio(times, "ours", ["MDAnalysis"])
    print_load()


if __name__ == "__main__":
    main()

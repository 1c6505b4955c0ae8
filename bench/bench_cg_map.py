"""Mapped trajectory of adenylate kinase: the 500-frame benchmark XTC
(bench/make_bench_traj.py) mapped onto two beads per residue (backbone and
side chain, from an NDX file written here), mass-weighted, and written as a
CG XTC; surface off. Ours runs the whole workflow from file in
build/bench/cg_map_bench (child process, its CPU time counted); the peer is
MDAnalysis: a per-bead center_of_mass() loop and its XTC writer. Rounds are
interleaved; prints times, the ratio (peer time over ours: above 1 is faster)
and the largest difference between the two mapped trajectories.

    PYTHONPATH=build/sylo-py python3 bench/bench_cg_map.py [--rounds 3] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile
import warnings

from benchlib import DATA, add_clock_option, fixtures_dir, print_header, print_ratio, run_rounds  # noqa: I001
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
    ap.add_argument("--rounds", type=int, default=3)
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

    def peer():
        u = mda.Universe(str(GRO), str(XTC))
        u.atoms.masses = masses
        gs = [u.atoms[g.indices] for g in groups]
        pos = np.empty((len(gs), 3), dtype=np.float32)
        with mda.Writer(str(peer_out), n_atoms=len(gs)) as w:
            cg = mda.Universe.empty(len(gs), trajectory=True)
            for ts in u.trajectory:
                for k, g in enumerate(gs):
                    pos[k] = g.center_of_mass()
                cg.atoms.positions = pos
                cg.dimensions = ts.dimensions
                w.write(cg.atoms)
        return 500, 0.0

    print_header("CG mapped trajectory, adk 500 frames, 2 beads per residue, mass-weighted, XTC out",
                 peers=("MDAnalysis",))
    times, _ = run_rounds({"ours": ours, "MDAnalysis": peer}, args.rounds, clock=args.clock)
    for name, ts in times.items():
        print(f"  {name:12s} {np.median(ts):8.3f} s")
    print_ratio(times, "ours", ["MDAnalysis"])
    a = mda.Universe.empty(len(groups), trajectory=True)
    ra = mda.coordinates.XTC.XTCReader(str(ours_out))
    rb = mda.coordinates.XTC.XTCReader(str(peer_out))
    worst = max(float(np.abs(x.positions - y.positions).max()) for x, y in zip(ra, rb))
    print(f"  frames {ra.n_frames} / {rb.n_frames}, largest position difference {worst:.2e} A")


if __name__ == "__main__":
    main()

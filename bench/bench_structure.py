"""Structure reading: PySystem.from_file against MDAnalysis's Universe and
MDTraj's load (topology and coordinates, as ours) on peer/adk_oplsaa.gro
(47,681 atoms) and on a 10x larger GRO made by replicating it along x
(written to bench/data/, not committed), each a call from Python. The
coordinates each returns are compared with ours (1e-4 A). Rounds are
interleaved after an untimed warm-up round, whose results are compared
before any round is timed (unequal results are not timed); ratios are
medians of per-round ratios with their range (above 1: ours faster).

    PYTHONPATH=build/sylo-py python3 bench/bench_structure.py [--rounds 7]
"""
import argparse
import warnings

import benchlib  # noqa: I001 (first: it fixes the thread counts before numpy loads)
import numpy as np
import sylo_py


def replicate_gro(src, dst, copies):
    lines = src.read_text().splitlines()
    title, n, atoms, box = lines[0], int(lines[1]), lines[2:-1], lines[-1]
    lx = float(box.split()[0])
    out = [title, str(n * copies)]
    serial = 0
    for c in range(copies):
        for line in atoms:
            serial += 1
            x = float(line[20:28]) + c * lx
            out.append(f"{line[:15]}{serial % 100000:5d}{x:8.3f}{line[28:]}")
    parts = box.split()
    parts[0] = f"{lx * copies:.5f}"
    out.append("   " + "   ".join(parts))
    dst.write_text("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    benchlib.add_clock_option(ap)
    args = ap.parse_args()
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj

    benchlib.print_header("structure reading, files/s", ["MDAnalysis", "mdtraj"])
    gro = benchlib.fixtures_dir() / "peer" / "adk_oplsaa.gro"
    big = benchlib.DATA / "adk_x10.gro"
    big.parent.mkdir(exist_ok=True)
    if not big.exists():
        replicate_gro(gro, big, 10)
    for path in (gro, big):
        benchlib.section(path.name)
        coords = {}

        def ours():
            s = sylo_py.PySystem.from_file(str(path))
            coords["sylo_py PySystem.from_file"] = s.positions0()
            return 1, s.n_atoms()

        def mdanalysis():
            u = mda.Universe(str(path))
            coords["MDAnalysis Universe"] = u.atoms.positions
            return 1, u.atoms.n_atoms

        def md_load():
            t = mdtraj.load(str(path))
            coords["MDTraj load"] = t.xyz[0] * 10.0
            return 1, t.n_atoms

        contenders = {"sylo_py PySystem.from_file": ours, "MDAnalysis Universe": mdanalysis, "MDTraj load": md_load}
        benchlib.describe({"sylo_py PySystem.from_file": "call: parse the GRO into atoms, residues and coordinates",
                           "MDAnalysis Universe": "call: Universe(gro), its topology and coordinates",
                           "MDTraj load": "call: mdtraj.load(gro), its topology and coordinates"})
        def check(_):
            ref, equal = coords["sylo_py PySystem.from_file"], False
            for peer in ("MDAnalysis Universe", "MDTraj load"):
                other = coords[peer]
                diff = float(np.abs(ref - other).max()) if other.shape == ref.shape else float("inf")
                # GRO holds 1e-3 nm; the two sides scale nm to Angstrom in float32.
                equal |= benchlib.agree(peer, "sylo_py PySystem.from_file", "largest coordinate difference (A)", diff,
                                        1e-4)
            return equal

        times, results = benchlib.run_rounds(contenders, args.rounds, clock=args.clock, check=check)
        print(f"{path.name} ({results['sylo_py PySystem.from_file'][1]} atoms; the checksum is the atom count)")
        benchlib.print_rates(times, results, unit="files")
        benchlib.print_ratio(times, "sylo_py PySystem.from_file", ["MDAnalysis Universe", "MDTraj load"])

if __name__ == "__main__":
    main()

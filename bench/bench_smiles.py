"""SMILES to molecular graphs: the SMILES of the RDKit reference
(tests/python/reference/smiles_rdkit.txt, 440 molecules) 25 times over.
Ours reads them from a file and builds each graph with hydrogens and ring
flags in build/bench/smiles_bench, a C++ driver run as a child process (its
whole CPU time counted, start-up included). The module has no Python entry
for the parser alone, and RDKit's C++ cannot be timed here on its own, so
the peer is RDKit driven from Python: Chem.MolFromSmiles, then Chem.AddHs
and a ring-flag query per atom, each a call from the Python loop. The
ratio therefore sets a C++ driver against RDKit from Python, and the
output says so. Rounds are interleaved; prints CPU and wall times per
molecule, the ratio (peer time over ours: above 1 is faster; median of the
per-round ratios with their range) and both atom totals.

    cmake -S . -B build -DSYLO_BUILD_BENCH=ON && cmake --build build --target smiles_bench
    PYTHONPATH=build/sylo-py python3 bench/bench_smiles.py [--rounds 3] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile

from benchlib import add_clock_option, print_header, print_load, run_against  # noqa: I001

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE = ROOT / "tests" / "python" / "reference" / "smiles_rdkit.txt"
DRIVER = ROOT / "build" / "bench" / "smiles_bench"
REPEAT = 25


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    add_clock_option(ap)
    args = ap.parse_args()
    if not DRIVER.exists():
        raise SystemExit(f"{DRIVER} missing: build with -DSYLO_BUILD_BENCH=ON")
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    smiles = [ln.split("\t")[1] for ln in REFERENCE.read_text().splitlines() if ln.startswith("smiles\t")]
    tmp = pathlib.Path(tempfile.mkdtemp()) / "smiles.txt"
    tmp.write_text("\n".join(smiles) + "\n")
    n = len(smiles) * REPEAT
    counts = {}

    def ours():
        out = subprocess.run([str(DRIVER), str(tmp), str(REPEAT)], check=True, capture_output=True, text=True)
        counts["ours"] = out.stdout.strip()
        return n, 0.0

    def peer():
        atoms = rings = 0
        for _ in range(REPEAT):
            for s in smiles:
                m = Chem.AddHs(Chem.MolFromSmiles(s))
                atoms += m.GetNumAtoms()
                rings += sum(a.IsInRingSize(5) or a.IsInRingSize(6) for a in m.GetAtoms())
        counts["RDKit from Python"] = f"{n} molecules, {atoms} atoms, {rings} ring atoms"
        return n, 0.0

    print_header(f"SMILES to graphs with hydrogens and ring flags, {len(smiles)} molecules x {REPEAT}",
                 peers=("rdkit",))
    print("  ours: the C++ driver build/bench/smiles_bench (child process); "
          "peer: RDKit called from Python (not RDKit's C++ alone)")
    name = "RDKit from Python"
    run_against(ours, name, peer, args.rounds, args.clock, 1e6 / n, "us per molecule", label="ours (C++ driver)")
    for k, text in counts.items():
        print(f"  {k:18s} {text}")
    print_load()


if __name__ == "__main__":
    main()

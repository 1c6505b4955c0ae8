"""SMILES to molecular graphs: the SMILES of the RDKit reference
(tests/python/reference/smiles_rdkit.txt, 440 molecules) 25 times over.
Ours reads them from a file and builds each graph with hydrogens and ring
flags in build/bench/smiles_bench (child process, its CPU time counted); the
peer is RDKit's Chem.MolFromSmiles followed by Chem.AddHs and a ring-flag
query per atom. Rounds are interleaved; prints times per molecule, the ratio
(peer time over ours: above 1 is faster) and both atom totals.

    cmake -S . -B build -DSYLO_BUILD_BENCH=ON && cmake --build build --target smiles_bench
    PYTHONPATH=build/sylo-py python3 bench/bench_smiles.py [--rounds 3] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile

from benchlib import add_clock_option, print_header, print_ratio, run_rounds  # noqa: I001
import numpy as np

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
        counts["RDKit"] = f"{n} molecules, {atoms} atoms, {rings} ring atoms"
        return n, 0.0

    print_header(f"SMILES to graphs with hydrogens and ring flags, {len(smiles)} molecules x {REPEAT}",
                 peers=("rdkit",))
    times, _ = run_rounds({"ours": ours, "RDKit": peer}, args.rounds, clock=args.clock)
    for name, ts in times.items():
        print(f"  {name:8s} {np.median(ts):8.3f} s   {1e6 * np.median(ts) / n:8.2f} us per molecule")
    print_ratio(times, "ours", ["RDKit"])
    for name, text in counts.items():
        print(f"  {name:8s} {text}")


if __name__ == "__main__":
    main()

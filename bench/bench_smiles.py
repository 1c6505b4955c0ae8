"""SMILES to molecular graphs: the SMILES of the RDKit reference
(tests/python/reference/smiles_rdkit.txt, 440 molecules) 25 times over.
Ours reads them from a file and builds each graph, with its hydrogens and
ring flags, in build/bench/smiles_bench, a C++ driver run as a child
process (its whole CPU time counted, start-up included). The module has
no Python entry for the parser alone, and RDKit's C++ cannot be timed here
on its own, so the peer is RDKit driven from Python doing the same
chemistry work: Chem.MolFromSmiles, which parses, sanitises (implicit
hydrogen counts, aromaticity) and finds the rings, one call per SMILES
from a Python loop. The ratio therefore sets a C++ driver against RDKit
from Python, and the output says so.

Before the ratio, one untimed pass compares every molecule: atoms with
hydrogens and atoms in 5- or 6-membered rings must match RDKit's (ours
keeps the largest fragment of a dotted SMILES, hydrogens counted, so
RDKit's largest fragment is taken there); a difference gets no ratio. Rounds are interleaved after
an untimed warm-up round; prints CPU and wall times per molecule and the
ratio (peer time over ours: above 1 is faster; median of the per-round
ratios with their range).

    cmake -S . -B build -DSYLO_BUILD_BENCH=ON && cmake --build build --target smiles_bench
    PYTHONPATH=build/sylo-py python3 bench/bench_smiles.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile

from benchlib import add_clock_option, agree, describe, print_header, print_load, run_against  # noqa: I001

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE = ROOT / "tests" / "python" / "reference" / "smiles_rdkit.txt"
DRIVER = ROOT / "build" / "bench" / "smiles_bench"
REPEAT = 25
PEER = "RDKit MolFromSmiles from Python"


def rdkit_counts(smiles):
    """(atoms with hydrogens, atoms in 5- or 6-membered rings) of each
    molecule's largest fragment, hydrogens counted."""
    from rdkit import Chem

    out = []
    for s in smiles:
        counts = []
        for frag in Chem.GetMolFrags(Chem.MolFromSmiles(s), asMols=True):
            atoms = frag.GetNumAtoms() + sum(a.GetTotalNumHs() for a in frag.GetAtoms())
            counts.append((atoms, sum(a.IsInRingSize(5) or a.IsInRingSize(6) for a in frag.GetAtoms())))
        out.append(max(counts, key=lambda c: c[0]))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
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

    def ours():
        subprocess.run([str(DRIVER), str(tmp), str(REPEAT)], check=True, capture_output=True, text=True)
        return n, 0.0

    def peer():
        for _ in range(REPEAT):
            for s in smiles:
                Chem.MolFromSmiles(s)
        return n, 0.0

    def check():
        out = subprocess.run([str(DRIVER), str(tmp), "1", "counts"], check=True, capture_output=True, text=True)
        mine = [tuple(int(v) for v in line.split()) for line in out.stdout.splitlines()]
        theirs = rdkit_counts(smiles)
        differ = sum(a != b for a, b in zip(mine, theirs)) if len(mine) == len(theirs) else len(smiles)
        print(f"  atoms with hydrogens: ours {sum(a for a, _ in mine)}, RDKit {sum(a for a, _ in theirs)}; "
              f"ring atoms: ours {sum(r for _, r in mine)}, RDKit {sum(r for _, r in theirs)}")
        agree(PEER, "ours", "molecules whose atom or ring-atom counts differ", differ, 0)

    print_header(f"SMILES to molecular graphs, {len(smiles)} molecules x {REPEAT}", peers=("rdkit",))
    print("  ours: the C++ driver build/bench/smiles_bench (child process); "
          "peer: RDKit's MolFromSmiles called from Python (not RDKit's C++ alone)")
    describe({"ours": "whole process: the C++ program (start-up included) reads the SMILES file, builds each "
                      "graph with hydrogens and ring flags, prints the counts",
              PEER: "call: Chem.MolFromSmiles per SMILES from a Python loop (parse, sanitise, rings)"})
    run_against(ours, PEER, peer, args.rounds, args.clock, 1e6 / n, "us per molecule", label="ours (C++ driver)",
                check=check)
    print_load()


if __name__ == "__main__":
    main()

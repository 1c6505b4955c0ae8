"""SMILES to molecular graphs: the SMILES of the RDKit reference
(tests/python/reference/smiles_rdkit.txt, 440 molecules) 25 times over.
Ours reads them from a file and builds each graph, with its hydrogens and
ring flags, in build/bench/smiles_bench, a C++ driver run as a child
process (its whole CPU time counted, start-up included). The module has
no Python entry for the parser alone, and RDKit's C++ cannot be timed here
on its own, so the figure is a C++-level one set against RDKit driven
from Python, and the README gives it below its table, not in it.

The peer does our work, no more: Chem.MolFromSmiles(s, sanitize=False),
UpdatePropertyCache(strict=False) for the implicit hydrogens,
FastFindRings for the ring flags, and SanitizeMol with only the kekulize
and properties steps (the kekulization and valence checks our parser
makes on impossible SMILES), one SMILES at a time from a Python loop; no
aromaticity perception, no stereo.

Before any timed round, the warm-up round's molecules are compared: atoms
with hydrogens and atoms in 5- or 6-membered rings must match RDKit's
(ours keeps the largest fragment of a dotted SMILES, hydrogens counted, so
RDKit's largest fragment is taken there); a difference gets no timed
rounds and no ratio. Rounds are interleaved; prints CPU and wall times
per molecule and the ratio (peer time over ours: above 1 is faster;
median of the per-round ratios with their range).

    cmake -S . -B build -DSYLO_BUILD_BENCH=ON && cmake --build build --target smiles_bench
    PYTHONPATH=build/sylo-py python3 bench/bench_smiles.py [--rounds 5] [--clock cpu|wall]
"""
import argparse
import pathlib
import subprocess
import tempfile

from benchlib import add_clock_option, agree, describe, print_header, print_load, run_against  # noqa: I001
from rdkit import Chem

ROOT = pathlib.Path(__file__).resolve().parent.parent
REFERENCE = ROOT / "tests" / "python" / "reference" / "smiles_rdkit.txt"
DRIVER = ROOT / "build" / "bench" / "smiles_bench"
REPEAT = 25
PEER = "RDKit MolFromSmiles(sanitize=False) + rings + kekulize/valence, from Python"


def rdkit_graph(smiles):
    """RDKit doing what our parser does: graph, implicit hydrogens, ring
    flags, kekulization and the valence check; nothing more."""
    mol = Chem.MolFromSmiles(smiles, sanitize=False)
    if mol is None:
        return None
    mol.UpdatePropertyCache(strict=False)
    Chem.FastFindRings(mol)
    Chem.SanitizeMol(mol, Chem.SanitizeFlags.SANITIZE_KEKULIZE | Chem.SanitizeFlags.SANITIZE_PROPERTIES)
    return mol


def rdkit_counts(mols):
    """(atoms with hydrogens, atoms in 5- or 6-membered rings) of each
    molecule's largest fragment, hydrogens counted."""
    from rdkit import Chem

    out = []
    for mol in mols:
        counts = []
        for frag in Chem.GetMolFrags(mol, asMols=True, sanitizeFrags=False):
            frag.UpdatePropertyCache(strict=False)
            Chem.FastFindRings(frag)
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
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")
    smiles = [ln.split("\t")[1] for ln in REFERENCE.read_text().splitlines() if ln.startswith("smiles\t")]
    tmp = pathlib.Path(tempfile.mkdtemp()) / "smiles.txt"
    tmp.write_text("\n".join(smiles) + "\n")
    n = len(smiles) * REPEAT

    def ours():
        subprocess.run([str(DRIVER), str(tmp), str(REPEAT)], check=True, capture_output=True, text=True)
        return n, 0.0

    last = []

    def peer():
        for _ in range(REPEAT):
            last[:] = [rdkit_graph(s) for s in smiles]
        return n, 0.0

    def check(_):
        out = subprocess.run([str(DRIVER), str(tmp), "1", "counts"], check=True, capture_output=True, text=True)
        mine = [tuple(int(v) for v in line.split()) for line in out.stdout.splitlines()]
        theirs = rdkit_counts(last)
        differ = sum(a != b for a, b in zip(mine, theirs)) if len(mine) == len(theirs) else len(smiles)
        print(f"  atoms with hydrogens: ours {sum(a for a, _ in mine)}, RDKit {sum(a for a, _ in theirs)}; "
              f"ring atoms: ours {sum(r for _, r in mine)}, RDKit {sum(r for _, r in theirs)}")
        return agree(PEER, "ours", "molecules whose atom or ring-atom counts differ", differ, 0)

    print_header(f"SMILES to molecular graphs, {len(smiles)} molecules x {REPEAT}", peers=("rdkit",))
    print("  ours: the C++ driver build/bench/smiles_bench (child process), a C++-level figure; "
          "peer: RDKit called from Python doing the same work (not RDKit's C++ alone)")
    describe({"ours": "whole process: the C++ program (start-up included) reads the SMILES file, builds each "
                      "graph with hydrogens and ring flags, prints the counts",
              PEER: "call: per SMILES from a Python loop, MolFromSmiles(sanitize=False), "
                    "UpdatePropertyCache(strict=False), FastFindRings, SanitizeMol(KEKULIZE | PROPERTIES)"})
    run_against(ours, PEER, peer, args.rounds, args.clock, 1e6 / n, "us per molecule", label="ours (C++ driver)",
                check=check)
    print_load()


if __name__ == "__main__":
    main()

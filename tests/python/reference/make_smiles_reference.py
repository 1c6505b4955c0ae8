"""Writes smiles_rdkit.txt: RDKit's reading of SMILES, for the molecular
graph test of kelm-cg.

    pip install rdkit networkx
    python3 tests/python/reference/make_smiles_reference.py

Inputs: the 200 molecules of peer/mol2/Molecules.mol2 (SYLO_FIXTURES, or
../shared/fixtures next to the repository), each written by RDKit without
its hydrogen atoms as its aromatic and its Kekulé SMILES, and the SMILES
listed below.

Each SMILES is read back with Chem.MolFromSmiles and Chem.AddHs; of several
fragments the one with the most atoms (hydrogens counted) is kept, the
later one on a tie. Lines (tab separated):
"peer <name> <version>";
"smiles <text> <aromatic input 0|1> <atoms> <aromatic bonds> <rings>", where
atoms are "z,charge,hydrogens,ring" per kept atom in graph order (ring: 1
when IsInRingSize(5) or IsInRingSize(6)), aromatic bonds "a-b" (a < b) in
kept numbering, rings the atom sets of networkx simple_cycles with
length_bound=6, sorted, as "a b c ...", both lists ";" separated;
"mol2 <molecule> <ring atoms> <aromatic 0|1>" for every all-carbon six-ring
of the mol2 bond graph (0-based atom numbers as in the file), aromatic when
RDKit perceives all six ring bonds as aromatic.
"""

import os
import sys
from pathlib import Path

import networkx as nx
import rdkit
from rdkit import Chem, RDLogger

RDLogger.DisableLog("rdApp.*")

HERE = Path(__file__).resolve().parent
FIXTURES = Path(os.environ.get("SYLO_FIXTURES", HERE.parents[2].parent / "shared" / "fixtures"))

EXTRA = [
    "[Na+].[Cl-]", "C.O", "O.C", "[NH4+]", "CC(=O)[O-].[Na+]", "C[N+](C)(C)C", "[O-][N+](=O)c1ccccc1",
    "c1cc[nH]c1", "c1ccc2[nH]ccc2c1", "O=c1cccc[nH]1", "Oc1ccccn1", "c1ccn2ccccc12", "Cn1cnc2c1c(=O)n(C)c(=O)n2C",
    "CS(C)=O", "CS(=O)(=O)C", "OS(=O)(=O)O", "CP(C)C", "OP(=O)(O)O", "C[P+](C)(C)C", "FS(F)(F)(F)(F)F",
    "[13CH3]O", "[2H]C([2H])([2H])O", "C[C@H](N)C(=O)O", "C/C=C/C", "F/C=C\\F", "N[C@@H](Cc1ccccc1)C(=O)O",
    "c1ccsc1", "c1ccoc1", "c1cnc[nH]1", "B(O)(O)c1ccccc1", "ClCCBr", "ICI", "C#N", "C=C=C", "c1ccc(-c2ccccc2)cc1",
    "C1CC1", "C1CCCCCC1", "C12CCC(CC1)CC2", "C1CC2CCC1C2", "[Fe+3].[Cl-].[Cl-].[Cl-]",
]


def mol2_blocks(path):
    text = path.read_text()
    parts = text.split("@<TRIPOS>MOLECULE")
    return ["@<TRIPOS>MOLECULE" + p for p in parts[1:]]


def mol2_graph(block):
    atoms, bonds, section = [], [], None
    for line in block.splitlines():
        if line.startswith("@<TRIPOS>"):
            section = line.strip()
            continue
        f = line.split()
        if not f:
            continue
        if section == "@<TRIPOS>ATOM":
            atoms.append(f[5].split(".")[0])
        elif section == "@<TRIPOS>BOND":
            bonds.append((int(f[1]) - 1, int(f[2]) - 1))
    return atoms, bonds


def kept_fragment(mol):
    frags = Chem.GetMolFrags(mol)
    best = None
    for frag in sorted(frags, key=min):
        if best is None or len(frag) >= len(best):
            best = frag
    return sorted(best)


def smiles_line(smiles):
    mol = Chem.MolFromSmiles(smiles)
    assert mol is not None, smiles
    aromatic_input = any(ch in "bcnops" for ch in smiles.replace("Cl", "").replace("Br", ""))
    molh = Chem.AddHs(mol)
    keep = kept_fragment(molh)
    index = {a: i for i, a in enumerate(keep)}
    atoms = []
    for a in keep:
        at = molh.GetAtomWithIdx(a)
        ring = at.IsInRingSize(5) or at.IsInRingSize(6)
        hs = sum(1 for n in at.GetNeighbors() if n.GetAtomicNum() == 1)
        atoms.append(f"{at.GetAtomicNum()},{at.GetFormalCharge()},{hs},{int(ring)}")
    arom = []
    g = nx.Graph()
    g.add_nodes_from(range(len(keep)))
    for b in molh.GetBonds():
        i, j = b.GetBeginAtomIdx(), b.GetEndAtomIdx()
        if i not in index:
            continue
        a, c = sorted((index[i], index[j]))
        g.add_edge(a, c)
        if b.GetIsAromatic():
            arom.append((a, c))
    rings = sorted(tuple(sorted(c)) for c in nx.simple_cycles(g, length_bound=6))
    return "\t".join([
        "smiles", smiles, str(int(aromatic_input)), ";".join(atoms),
        ";".join(f"{a}-{c}" for a, c in sorted(arom)), ";".join(" ".join(map(str, r)) for r in rings),
    ])


def main():
    out = [f"peer\trdkit\t{rdkit.__version__}", f"peer\tnetworkx\t{nx.__version__}"]
    blocks = mol2_blocks(FIXTURES / "peer" / "mol2" / "Molecules.mol2")
    smiles = []
    for k, block in enumerate(blocks):
        mol = Chem.MolFromMol2Block(block, removeHs=False)
        assert mol is not None, k
        heavy = Chem.RemoveHs(mol)
        smiles.append(Chem.MolToSmiles(heavy))
        kek = Chem.Mol(heavy)
        Chem.Kekulize(kek, clearAromaticFlags=True)
        smiles.append(Chem.MolToSmiles(kek, kekuleSmiles=True))
        elements, bonds = mol2_graph(block)
        assert len(elements) == mol.GetNumAtoms()
        g = nx.Graph()
        g.add_edges_from(bonds)
        for cyc in nx.simple_cycles(g, length_bound=6):
            if len(cyc) != 6 or any(elements[a] != "C" for a in cyc):
                continue
            ring_bonds = [mol.GetBondBetweenAtoms(cyc[i], cyc[(i + 1) % 6]) for i in range(6)]
            aromatic = all(b is not None and b.GetIsAromatic() for b in ring_bonds)
            out.append(f"mol2\t{k}\t{' '.join(map(str, sorted(cyc)))}\t{int(aromatic)}")
    for s in smiles + EXTRA:
        out.append(smiles_line(s))
    (HERE / "smiles_rdkit.txt").write_text("\n".join(out) + "\n")
    print(f"{len(smiles) + len(EXTRA)} SMILES, {sum(l.startswith('mol2') for l in out)} mol2 rings", file=sys.stderr)


if __name__ == "__main__":
    main()

"""Writes smiles_verdicts_rdkit.txt: RDKit's verdict on SMILES that may or may
not name a molecule, for the SMILES checks of kelm-cg's molecular graph.

    pip install rdkit
    python3 tests/python/reference/make_smiles_verdicts.py

Each SMILES is read with Chem.MolFromSmiles(sanitize=False) and then
Chem.SanitizeMol. RDKit's verdict is "parse" when it cannot read the text,
"valence" when an atom holds more than its valence model allows, "kekulize"
when an aromatic part has no Kekulé form (an aromatic atom outside a ring
included), "error" when one of its internal checks stops it, else "ok". Our verdict is "accept" for "ok" and "refuse" for the
rest, except for the few rows of DIFFERENT, where our rule and RDKit's part
on purpose (the reason is written beside each).

Lines (tab separated): "peer rdkit <version>";
"verdict <smiles> <rdkit verdict> <our verdict: accept|refuse>".
"""

import sys
from pathlib import Path

import rdkit
from rdkit import Chem, RDLogger

RDLogger.DisableLog("rdApp.*")

HERE = Path(__file__).resolve().parent

# Molecules as chemists write them: neutral and charged, aromatic and Kekulé,
# hypervalent forms RDKit reads charge-separated, wildcards.
NAMED = [
    "C", "CC", "CCO", "CCCCCC", "c1ccccc1", "Cc1ccccc1", "C1=CC=CC=C1", "C%12CCCCC%12", "C1CCCCC1",
    "c1ccc2ccccc2c1", "c1ccc2cc3ccccc3cc2c1", "c1ccc2c(c1)ccc1ccccc12", "c1ccc2cccc2cc1",
    "C1=CC2=CC=CC=CC2=C1", "c1ccncc1", "c1ccnnc1", "c1cncnc1", "c1ncncn1", "c1cc[nH]c1", "[nH]1cccc1",
    "c1ccn(C)c1", "c1ccoc1", "o1cccc1", "c1ccsc1", "c1cscc1", "c1cscn1", "c1cocn1", "c1cnc[nH]1",
    "c1c[nH]nc1", "c1nn[nH]n1", "Cn1ccnc1", "C[n+]1ccn(C)c1", "c1cc[nH+]cc1", "C[n+]1ccccc1",
    "[O-][n+]1ccccc1", "O=n1ccccc1", "c1ccc2[nH]ccc2c1", "c1ccc2[nH]c3ccccc3c2c1",
    "c1ccc2c(c1)oc1ccccc12", "c1ccc2ncccc2c1", "c1ccc2cnccc2c1", "c1ccn2ccccc12",
    "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CN1C=NC2=C1C(=O)N(C)C(=O)N2C", "O=c1cc[nH]c(=O)[nH]1",
    "O=c1[nH]c(=O)c2[nH]cnc2[nH]1", "O=c1cccc[nH]1", "Oc1ccccn1", "Nc1ncnc2[nH]cnc12",
    "c1cc2cc3ccc(cc4ccc(cc5ccc(cc1n2)[nH]5)n4)[nH]3", "[cH+]1cccccc1", "[cH-]1cccc1", "c1cc[se]c1",
    "c1ccc2[se]ccc2c1", "c1cc[te]c1", "c1cc[as]cc1", "c1ccp(C)c1", "b1ccccc1", "B1=CC=CC=C1",
    "c1cc[b-]cc1", "c1cc[o+]cc1", "c1cc[s+]cc1", "c1ccc2c(c1)OCO2", "c1ccccc1-c1ccccc1",
    "c1ccc(cc1)-c1ccccc1", "c1ccc(cc1)P(c1ccccc1)c1ccccc1", "CC(=O)Oc1ccccc1C(=O)O",
    "CC(C)Cc1ccc(cc1)C(C)C(=O)O", "CC(=O)Nc1ccc(O)cc1", "OC[C@H]1OC(O)[C@H](O)[C@@H](O)[C@@H]1O",
    "N[C@@H](C)C(=O)O", "N[C@@H](Cc1ccccc1)C(=O)O", "C/C=C\\C", "F/C=C/F", "Brc1ccccc1", "Clc1ccccc1Cl",
    "Ic1ccccc1", "CC(=O)O", "CC(=O)[O-]", "[O-]C(=O)C", "CC(=O)[O-].[Na+]", "[NH3+]CC([O-])=O",
    "C[N+](C)(C)CCO", "C[N+](C)(C)C", "[NH4+]", "[OH-]", "[OH3+]", "[H][H]", "[H]", "[H+]", "[H-]",
    "[2H]OC", "[2H]C([2H])([2H])O", "[13CH3]O", "[13C]", "[999C]", "CN(=O)=O", "C[N+](=O)[O-]",
    "O=[N+]([O-])c1ccccc1", "[O-][N+](=O)c1ccccc1", "O=N(=O)c1ccccc1", "CN(C)(C)=O", "C=N#N",
    "CN=N#N", "CN=[N+]=[N-]", "[N-]=[N+]=NC", "N(=O)(=O)O", "CS(C)=O", "CS(=O)(=O)C", "O=S1(=O)CCCC1",
    "CS(=O)(=O)O", "OS(=O)(=O)O", "[O-]S(=O)(=O)[O-]", "Cc1ccc(cc1)S(=O)(=O)N", "FS(F)(F)(F)(F)F",
    "CP(C)C", "OP(=O)(O)O", "OP(=O)([O-])[O-]", "C[P+](C)(C)C", "[PH4+]", "F[P-](F)(F)(F)(F)F",
    "F[B-](F)(F)F", "[BH4-]", "B(O)(O)c1ccccc1", "B(O)O", "[SiH4]", "C[Si](C)(C)C",
    "F[Si-2](F)(F)(F)(F)F", "OCl(=O)(=O)=O", "OCl(=O)=O", "OCl=O", "[O-]Cl(=O)(=O)=O", "O=I(=O)(=O)O",
    "FI(F)F", "IC(I)I", "CI(C)(C)(C)C", "ClCCBr", "ICI", "C#N", "C=C=C", "C#CC#C", "O=C=O",
    "O=C1C=CC(=O)C=C1", "C1CC1", "C1CCCCCC1", "C12CCC(CC1)CC2", "C1CC2CCC1C2", "C[S+](C)C",
    "C[S-](C)(C)(C)C", "[S-2]", "[Cl-]", "[Na+].[Cl-]", "[Fe+2]", "[Fe+3].[Cl-].[Cl-].[Cl-]", "[Cu+]",
    "[Zn++]", "[C++](C)C", "[CH3+]", "[CH3-]", "[N-](C)C", "[O+](C)(C)C", "[C+4]", "[C-4]", "[N-3]",
    "[O--]", "[C+15]", "[C:1]CC", "[C:2147483647]", "[CH4]", "[C@@H](F)(Cl)Br", "[SiH4]", "[Fe+++]",
    "*", "[*]", "**", "*C", "*CC*", "*c1ccccc1", "c1cc*cc1", "[*H5]", "*CC(*)c1ccccc1",
    "O=S(=O)(c1ccc(Oc2ccc(*)cc2)cc1)", "C(C(=O)O)", "cc",
]

# Texts that name no molecule.
UNSOUND = [
    "[CH999]", "[C++++++++++]", "[C:99999999999]", "c1cccc1", "[CH5]", "[CH4+]", "[NH5]", "[OH3]",
    "C(C)(C)(C)(C)C", "[N+](C)(C)(C)(C)C", "CN(C)(C)(C)C", "CN(C)(C)C", "CN(=C)=C", "CN(C)=O",
    "ClCl(Cl)Cl", "Cl=O", "CCl(=O)=O", "O=Cl(=O)(=O)Cl", "FCl(F)F", "FBr(F)F", "O=O=O", "O=C=O=O",
    "[Si](C)(C)(C)(C)C", "P(C)(C)(C)(C)(C)C", "S(=O)(=O)(=O)=O", "CI(C)(C)(C)(C)C", "c1ccccc1=O",
    "C=c1ccccc1", "n1cccc1", "c1cc1", "c1ccccc1c", "c1ccccc1c1cccc1", "C1=CC=CC=C1c", "c",
    "[C+4]C", "[C-4]C", "[C-2](C)(C)C", "[CH12]", "[CH9]", "[C:2147483648]", "[1234C]", "[12345C]",
    "[C+5]", "[C+10]", "[H+2]", "[C+++]",
]

# Where our verdict and RDKit's part on purpose.
DIFFERENT = {
    "cc": ("accept", "an aromatic atom outside a ring is read as written when it has a Kekule form"),
    "[Fe+++]": ("accept", "a charge written as repeated signs is read whatever their number"),
    "[C+++]": ("accept", "a charge written as repeated signs is read whatever their number"),
    "[C:2147483647]": ("accept", "atom-map numbers go up to 2^31-1"),
    "[1234C]": ("refuse", "an isotope has at most three digits"),
    "[12345C]": ("refuse", "an isotope has at most three digits"),
    "[C+5]": ("refuse", "no atom gives up more electrons than its valence shell holds"),
    "[C+10]": ("refuse", "no atom gives up more electrons than its valence shell holds"),
    "[C+15]": ("refuse", "no atom gives up more electrons than its valence shell holds"),
    "[H+2]": ("refuse", "no atom gives up more electrons than its valence shell holds"),
}


def verdict(smiles):
    mol = Chem.MolFromSmiles(smiles, sanitize=False)
    if mol is None:
        return "parse"
    try:
        Chem.SanitizeMol(mol)
    except Chem.AtomValenceException:
        return "valence"
    except (Chem.KekulizeException, Chem.AtomKekulizeException):
        return "kekulize"
    except RuntimeError:  # an internal check of RDKit's (a count it cannot hold)
        return "error"
    return "ok"


def main():
    out = [f"peer\trdkit\t{rdkit.__version__}"]
    seen = set()
    for s in NAMED + UNSOUND:
        if s in seen:
            continue
        seen.add(s)
        rd = verdict(s)
        ours = DIFFERENT[s][0] if s in DIFFERENT else ("accept" if rd == "ok" else "refuse")
        out.append(f"verdict\t{s}\t{rd}\t{ours}")
    (HERE / "smiles_verdicts_rdkit.txt").write_text("\n".join(out) + "\n")
    print(f"{len(seen)} SMILES", file=sys.stderr)


if __name__ == "__main__":
    main()

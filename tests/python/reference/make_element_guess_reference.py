"""Stores the elements MDAnalysis gives for the atoms of element_rows.py, read
from the same files through its GRO, PDB, PDBQT and MOL2 readers (elements
from the file where the reader takes them, guessed from names otherwise),
with the rows where we decide otherwise on purpose marked.

Run: python3 make_element_guess_reference.py
"""
import pathlib
import sys
import tempfile
import warnings

import MDAnalysis as mda

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here.parent))
import element_rows  # noqa: E402

# Where we differ from MDAnalysis on purpose, and why.
DELIBERATE = {
    ("NA", "HEM"): "heme pyrrole nitrogen, not sodium",
    ("CA", "CA"): "a calcium ion alone in its residue, not carbon",
    ("MN", "MN"): "manganese, not nitrogen",
    ("NI", "NI"): "nickel, not nitrogen",
}
GAFF = {"ca", "ha", "os", "cl"}

warnings.simplefilter("ignore")
out = [f"# MDAnalysis {mda.__version__}: reader resid resname name type_or_column ours mdanalysis deliberate"]
with tempfile.TemporaryDirectory() as tmp:
    all_rows = element_rows.rows()
    for reader in ("gro", "pdb", "pdbcol", "pdbqt", "mol2"):
        mine = [r for r in all_rows if r[0] == reader]
        ext = {"pdbcol": "pdb"}.get(reader, reader)
        path = pathlib.Path(tmp) / f"atoms.{ext}"
        element_rows.write(reader, mine, path)
        u = mda.Universe(str(path))
        if not hasattr(u.atoms, "elements") or reader in ("gro", "pdb", "pdbqt"):
            u = mda.Universe(str(path), to_guess=["elements"])
        for row, el in zip(mine, u.atoms.elements):
            el = str(el).capitalize() or "-"
            _, resid, resname, name, col, ours = row
            why = ""
            if reader != "pdbcol" and (name, resname) in DELIBERATE:
                why = DELIBERATE[(name, resname)]
            elif reader == "mol2" and col in GAFF:
                why = "GAFF type names the element"
            out.append(f"{reader} {resid} {resname} {name} {col or '-'} {ours} {el} {why.replace(' ', '_') or '-'}")
(here / "element_guess_peers.txt").write_text("\n".join(out) + "\n")

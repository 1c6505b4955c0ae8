"""Writes protein_selection_peers.json: MDAnalysis's protein residue names
(ProteinSelection.prot_res, read here as data) and, on the AMBER topologies
of the shared fixtures, the atoms of MDAnalysis's `protein`, of `backbone or
(protein and name OXT)` and of its protein atoms that are neither N, CA, C,
O, OXT nor hydrogen.
Run: python3 tests/python/reference/make_protein_reference.py [fixtures-dir]"""
import json
import os
import pathlib
import sys
import warnings

import MDAnalysis
from MDAnalysis.core.selection import ProteinSelection

TOPOLOGIES = ["peer/Amber/ace_mbondi3.parm7", "peer/Amber/parmed_ala2_solv.parm7"]
SELECTIONS = {"protein": "protein",
              "backbone": "backbone or (protein and name OXT)",
              "protein and sidechain": "protein and not name N CA C O OXT and not element H"}

here = pathlib.Path(__file__).resolve().parent
fixtures = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        os.environ.get("SYLO_FIXTURES", here.parents[3].parent / "shared" / "fixtures"))
doc = {"peer": "MDAnalysis " + MDAnalysis.__version__,
       "protein_residues": sorted(ProteinSelection.prot_res), "topologies": {}}
for rel in TOPOLOGIES:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = MDAnalysis.Universe(str(fixtures / rel), format="PRMTOP")
    doc["topologies"][rel] = {ours: u.select_atoms(theirs).indices.tolist()
                              for ours, theirs in SELECTIONS.items()}
(here / "protein_selection_peers.json").write_text(json.dumps(doc, indent=1) + "\n")

"""Writes selection_counts.json: MDAnalysis's select_atoms counts on
adk_open.pdb for expressions that its selection language and ours share.
Run: python3 tests/python/reference/make_selection_counts.py [fixtures-dir]"""
import json
import os
import pathlib
import sys
import warnings

import MDAnalysis

EXPRESSIONS = ["name CA", "resname ALA", "protein and name CA", "backbone", "resid 1:10", "not protein",
               "name CA or name CB", "name CA CB", "resname LYS ARG and not backbone",
               "(resid 5 or resid 7) and name N", "not (protein or resname SOL)", "all"]

here = pathlib.Path(__file__).resolve().parent
fixtures = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        os.environ.get("SYLO_FIXTURES", here.parents[3].parent / "shared" / "fixtures"))
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    u = MDAnalysis.Universe(str(fixtures / "peer" / "adk_open.pdb"))
doc = {"peer": "MDAnalysis " + MDAnalysis.__version__, "structure": "peer/adk_open.pdb",
       "total_atoms": len(u.atoms), "counts": {e: len(u.select_atoms(e)) for e in EXPRESSIONS}}
(here / "selection_counts.json").write_text(json.dumps(doc, indent=1) + "\n")

"""Stores imaged backbone phi/psi of peer/adk_oplsaa.xtc (protein split
across a triclinic box) from MDAnalysis (calc_dihedrals with the box, as its
Ramachandran analysis does) and MDTraj (compute_dihedrals, periodic=True),
over the quadruplets kept in geometry_peers.npz; and MDAnalysis's
Ramachandran analysis itself over the protein, with the atoms of its
residues (C of the residue before, N, CA, C, N of the residue after).

Run: python3 make_structure_reference.py FIXTURES_DIR
"""
import pathlib
import sys

import warnings

import MDAnalysis as mda
import mdtraj
import numpy as np
from MDAnalysis.analysis.dihedrals import Ramachandran
from MDAnalysis.lib.distances import calc_dihedrals

here = pathlib.Path(__file__).parent
peer = pathlib.Path(sys.argv[1]) / "peer"
ref = np.load(here / "geometry_peers.npz")
u = mda.Universe(str(peer / "adk_oplsaa.gro"), str(peer / "adk_oplsaa.xtc"))
t = mdtraj.load(str(peer / "adk_oplsaa.xtc"), top=str(peer / "adk_oplsaa.gro"))
out = {"peers": np.array([f"MDAnalysis {mda.__version__}", f"MDTraj {mdtraj.__version__}"])}
for kind in ("phi", "psi"):
    q = ref[f"adk_{kind}_idx"]
    rows = []
    for ts in u.trajectory:
        p = u.atoms.positions
        rows.append(np.degrees(calc_dihedrals(p[q[:, 0]], p[q[:, 1]], p[q[:, 2]], p[q[:, 3]], box=ts.dimensions)))
    out[f"adk_{kind}_mdanalysis"] = np.array(rows, np.float64)
    out[f"adk_{kind}_mdtraj"] = np.degrees(mdtraj.compute_dihedrals(t, q, periodic=True)).astype(np.float64)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # no phi/psi for the end residues
    rama = Ramachandran(u.select_atoms("protein")).run()
out["adk_rama_idx"] = np.column_stack([g.indices for g in (rama.ag1, rama.ag2, rama.ag3, rama.ag4, rama.ag5)])
out["adk_rama_mdanalysis"] = np.asarray(rama.results.angles, np.float64)
np.savez_compressed(here / "structure_peers.npz", **out)

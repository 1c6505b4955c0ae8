"""Stores MDTraj's solvent-accessible surface of adenylate kinase
(peer/adk_open.pdb) for the surface-area tests: per-atom areas in Å² from
mdtraj.shrake_rupley(n_sphere_points=960, mode="atom") with its default
probe of 0.14 nm. The file has no element column and MDTraj reads names
such as CA, HG2 or ND2 as calcium, mercury or neodymium; every element is
set from the name's first letter first, as GROMACS and we read them, so
that the radii (Bondi's, by element) are the same on both sides. The
MDTraj version is stored beside the numbers.

Run: python3 make_surf_reference.py FIXTURES_DIR
"""
import pathlib
import sys

import mdtraj
import numpy as np

here = pathlib.Path(__file__).parent
pdb = pathlib.Path(sys.argv[1]) / "peer" / "adk_open.pdb"
traj = mdtraj.load(str(pdb))
for atom in traj.top.atoms:
    atom.element = mdtraj.element.get_by_symbol(atom.name[0])
areas = mdtraj.shrake_rupley(traj, n_sphere_points=960, mode="atom")[0] * 100.0  # nm² -> Å²
np.savez_compressed(here / "surf_peers.npz", mdtraj_atom_area=areas.astype(np.float32),
                    mdtraj_version=np.array(mdtraj.__version__))
print(f"MDTraj {mdtraj.__version__}: {traj.n_atoms} atoms, total {areas.sum():.1f} Å²")

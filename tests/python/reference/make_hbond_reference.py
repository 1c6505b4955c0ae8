"""Writes hbond_peers.npz: backbone N-H...O hydrogen-bond counts per frame
from MDAnalysis HydrogenBondAnalysis (donor-acceptor 3.5 A, D-H-A angle
150 degrees) on the shared fixture adk_oplsaa.{gro,xtc} (SYLO_FIXTURES, or
../shared/fixtures next to the repository). The peer and its version are
stored under "peers".

    python3 tests/python/reference/make_hbond_reference.py

Only residues 1-123 and 159-214 take part: the protein is split across the
periodic box near residues 124-158, and the plan measures raw distances
while the peer uses the minimum image. The file also holds the donor,
hydrogen and acceptor atom indices (each donor N with the H of its residue).
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
RESIDUES = "(resid 1-123 or resid 159-214)"


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

    fx = fixtures_dir()
    u = mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))
    hb = HydrogenBondAnalysis(u, donors_sel=f"protein and name N and {RESIDUES}",
                              hydrogens_sel=f"protein and name H and {RESIDUES}",
                              acceptors_sel=f"protein and name O and {RESIDUES}",
                              d_a_cutoff=3.5, d_h_a_angle_cutoff=150).run()
    donors, hydrogens = [], []
    for res in u.select_atoms(f"protein and {RESIDUES}").residues:
        n, h = res.atoms.select_atoms("name N"), res.atoms.select_atoms("name H")
        if len(n) == 1 and len(h) == 1:
            donors.append(n[0].index)
            hydrogens.append(h[0].index)
    acceptors = u.select_atoms(f"protein and name O and {RESIDUES}").indices
    np.savez_compressed(HERE / "hbond_peers.npz", peers=np.array([f"MDAnalysis {mda.__version__}"]),
                        donors=np.array(donors, np.int64), hydrogens=np.array(hydrogens, np.int64),
                        acceptors=acceptors.astype(np.int64), counts=hb.count_by_time().astype(np.int64))


if __name__ == "__main__":
    main()

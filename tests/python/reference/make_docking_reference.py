"""Writes docking_peers.npz: protein-water hydrogen bonds that MDAnalysis
HydrogenBondAnalysis finds in the first model of peer/cobrotoxin.pdb
(SYLO_FIXTURES, or ../shared/fixtures next to the repository), as the
sorted (protein atom, water oxygen) index pairs. The peer and its version
are stored under "peers".

    python3 tests/python/reference/make_docking_reference.py

Criteria: N, O and S atoms as donors and acceptors both ways, hydrogens
within 1.25 A of a donor, donor-acceptor distance up to 3.5 A, donor-H-acceptor
angle of at least 120 degrees, no periodic box.
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent

PROTEIN_POLAR = "protein and (name N* O* S*)"
PROTEIN_H = "protein and (name H* or name 1H* or name 2H* or name 3H*)"
WATER_O = "resname SOL and name OW"
WATER_H = "resname SOL and name HW*"


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def hbond_pairs(u, donors, hydrogens, acceptors):
    from MDAnalysis.analysis.hydrogenbonds.hbond_analysis import HydrogenBondAnalysis

    h = HydrogenBondAnalysis(u, donors_sel=donors, hydrogens_sel=hydrogens, acceptors_sel=acceptors,
                             d_h_cutoff=1.25, d_a_cutoff=3.5, d_h_a_angle_cutoff=120.0, update_selections=False)
    h.run(stop=1)
    rows = h.results.hbonds
    return rows[:, 1].astype(np.int64), rows[:, 3].astype(np.int64)


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda

    u = mda.Universe(str(fixtures_dir() / "peer" / "cobrotoxin.pdb"))
    u.dimensions = None
    donor, acceptor = hbond_pairs(u, PROTEIN_POLAR, PROTEIN_H, WATER_O)
    pairs = set(zip(donor.tolist(), acceptor.tolist()))
    donor, acceptor = hbond_pairs(u, WATER_O, WATER_H, PROTEIN_POLAR)
    pairs |= set(zip(acceptor.tolist(), donor.tolist()))
    out = {"peers": np.array([f"MDAnalysis {mda.__version__}"]),
           "cobrotoxin_hbond_pairs": np.array(sorted(pairs), dtype=np.int64).reshape(-1, 2)}
    np.savez_compressed(HERE / "docking_peers.npz", **out)
    print(f"{len(pairs)} protein-water pairs")


if __name__ == "__main__":
    main()

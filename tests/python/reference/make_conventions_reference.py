"""Writes conventions_peers.json: MDAnalysis numbers for the conventions in
which ours differs from it, as the README states them.

- "pca_variance": PCA(select="protein and name CA", align=False) variances
  (the N - 1 covariance) of peer/adk_oplsaa.{gro,xtc}, and the frame count;
- "selections": counts of select_atoms on peer/adk_open.pdb for the
  MDAnalysis spelling of each row of the README's selection table;
- "hbonds": HydrogenBondAnalysis counts per frame, water O-H...O (donor
  OW with its HW1 and HW2, acceptor OW, 3.0 A, 150 degrees, minimum image)
  on engine/md.xtc and on tests/python/data/water_dodecahedron.xtc;
- "trr_forces": the forces of the first three atoms of frame 0 of
  engine/md.trr as MDAnalysis gives them (kJ/mol/A).

    python3 tests/python/reference/make_conventions_reference.py [fixtures-dir]
"""
import json
import os
import pathlib
import sys
import warnings

import MDAnalysis as mda
from MDAnalysis.analysis import pca
from MDAnalysis.analysis.hydrogenbonds import HydrogenBondAnalysis

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"

# The README's table: our spelling, MDAnalysis's spelling of the same atoms.
SELECTIONS = [
    ("name CA CB", "name CA CB"),
    ("resname LYS ARG", "resname LYS ARG"),
    ("resid 1-10", "resid 1-10"),
    ("backbone", "backbone"),
    ("protein and element H", "protein and name H*"),
    ("protein and not element H", "protein and not name H*"),
    ("protein and sidechain", "protein and not backbone and not name H*"),
    ("(resid 5 or resid 7) and name N", "(resid 5 or resid 7) and name N"),
    ("not protein", "not protein"),
]


def fixtures_dir():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1])
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def water_hbonds(gro, xtc):
    u = mda.Universe(str(gro), str(xtc))
    run = HydrogenBondAnalysis(u, donors_sel="name OW", hydrogens_sel="name HW1 HW2", acceptors_sel="name OW",
                               d_a_cutoff=3.0, d_h_a_angle_cutoff=150.0, update_selections=False).run()
    return [int(c) for c in run.count_by_time()]


def main():
    warnings.filterwarnings("ignore")
    fx = fixtures_dir()
    u = mda.Universe(str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc"))
    p = pca.PCA(u, select="protein and name CA", align=False).run()
    adk = mda.Universe(str(fx / "peer" / "adk_open.pdb"))
    doc = {
        "peer": "MDAnalysis " + mda.__version__,
        "pca_variance": {"frames": int(p.n_frames), "values": [float(v) for v in p.results.variance[:6]]},
        "selections": [{"ours": ours, "mdanalysis": theirs, "count": len(adk.select_atoms(theirs))}
                       for ours, theirs in SELECTIONS],
        "hbonds": {"engine/md.xtc": water_hbonds(fx / "engine" / "md.gro", fx / "engine" / "md.xtc"),
                   "water_dodecahedron.xtc": water_hbonds(DATA / "water_dodecahedron.gro",
                                                          DATA / "water_dodecahedron.xtc")},
        "trr_forces": mda.Universe(str(fx / "engine" / "box.gro"),
                                   str(fx / "engine" / "md.trr")).atoms.forces[:3].astype(float).tolist(),
    }
    (HERE / "conventions_peers.json").write_text(json.dumps(doc, indent=1) + "\n")


if __name__ == "__main__":
    main()

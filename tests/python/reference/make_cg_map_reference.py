"""Writes cg_map_adk.txt: bead centres from MDAnalysis for the mapped
trajectory test of kelm-cg, on adk_oplsaa.{gro,xtc} (SYLO_FIXTURES, or
../shared/fixtures next to the repository).

    PYTHONPATH=build/sylo-py python3 tests/python/reference/make_cg_map_reference.py

Beads: for residues 1-12, the backbone (N, CA, C, O) and the rest of the
residue, in that order. The atom masses are ours (sylo_py System of the GRO
file), handed to MDAnalysis so both sides weigh alike. For every frame and
bead the file holds MDAnalysis center_of_geometry() and center_of_mass().

Lines: "peer <name> <version>", "bead <k> <atom indices...>",
"cog <frame> <bead> x y z", "com <frame> <bead> x y z" (Å). On the
mass-weighted bead positions (bead mass = the sum of its atoms' masses),
per frame (centres written as the 32-bit values the peer measured on):
"rg <frame> value" from radius_of_gyration() of a bead universe,
and along the bead chain "bond|angle|dihedral <frame> <k> value" from
calc_bonds, calc_angles and calc_dihedrals (Å, degrees) of beads k, k+1, ...;
"sasa <frame> value" (nm²) from freesasa calcCoord, Shrake-Rupley with 960
points, every bead radius 0.3 nm, probe 0.26 nm, positions in nm.

It also writes cg_map_water.txt: engine/box.gro + engine/md.xtc, the first
30 waters as beads, "water <frame> <k> x y z" from MDAnalysis
center_of_mass(compound="residues", unwrap=True) with O-H bonds and our
masses.
"""
import importlib.metadata
import os
import pathlib

import freesasa
import MDAnalysis as mda
import numpy as np
import sylo_py
from MDAnalysis.lib.distances import calc_angles, calc_bonds, calc_dihedrals

HERE = pathlib.Path(__file__).resolve().parent
RESIDUES = range(1, 13)


def fixtures():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[2].parent / "shared" / "fixtures"


def main():
    peer = fixtures() / "peer"
    gro, xtc = str(peer / "adk_oplsaa.gro"), str(peer / "adk_oplsaa.xtc")
    u = mda.Universe(gro, xtc)
    u.atoms.masses = sylo_py.PySystem.from_file(gro).atom_table()["mass"]
    groups = []
    for resid in RESIDUES:
        res = u.select_atoms(f"resid {resid}")
        groups.append(res.select_atoms("name N CA C O"))
        groups.append(res.select_atoms("not name N CA C O"))
    lines = [f"peer MDAnalysis {mda.__version__}", f"peer freesasa {importlib.metadata.version('freesasa')}"]
    sasa_params = freesasa.Parameters({"algorithm": freesasa.ShrakeRupley, "probe-radius": 0.26, "n-points": 960})
    for k, g in enumerate(groups):
        lines.append(f"bead {k} " + " ".join(str(i) for i in g.indices))
    beads = mda.Universe.empty(len(groups), trajectory=True)
    beads.add_TopologyAttr("masses", [float(g.masses.sum()) for g in groups])
    for ts in u.trajectory:
        com = []
        for k, g in enumerate(groups):
            for kind, c in (("cog", g.center_of_geometry()), ("com", g.center_of_mass())):
                c = c.astype(np.float32)
                lines.append(f"{kind} {ts.frame} {k} {c[0]:.9g} {c[1]:.9g} {c[2]:.9g}")
            com.append(g.center_of_mass())
        p = np.array(com, dtype=np.float32)
        beads.atoms.positions = p
        lines.append(f"rg {ts.frame} {beads.atoms.radius_of_gyration():.9g}")
        nm = (p.astype(np.float64) / 10.0).ravel().tolist()
        area = freesasa.calcCoord(nm, [0.3] * len(p), sasa_params).totalArea()
        lines.append(f"sasa {ts.frame} {area:.9g}")
        for kind, values in (("bond", calc_bonds(p[:-1], p[1:])),
                             ("angle", np.degrees(calc_angles(p[:-2], p[1:-1], p[2:]))),
                             ("dihedral", np.degrees(calc_dihedrals(p[:-3], p[1:-2], p[2:-1], p[3:])))):
            for k, v in enumerate(values):
                lines.append(f"{kind} {ts.frame} {k} {v:.9g}")
    (HERE / "cg_map_adk.txt").write_text("\n".join(lines) + "\n")

    engine = fixtures() / "engine"
    box = str(engine / "box.gro")
    w = mda.Universe(box, str(engine / "md.xtc"))
    w.atoms.masses = sylo_py.PySystem.from_file(box).atom_table()["mass"]
    w.add_TopologyAttr("bonds", [(3 * i, 3 * i + k) for i in range(w.atoms.n_atoms // 3) for k in (1, 2)])
    waters = w.residues[:30].atoms
    out = [f"peer MDAnalysis {mda.__version__}"]
    for ts in w.trajectory:
        for k, c in enumerate(waters.center_of_mass(compound="residues", unwrap=True)):
            out.append(f"water {ts.frame} {k} {c[0]:.6f} {c[1]:.6f} {c[2]:.6f}")
    (HERE / "cg_map_water.txt").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

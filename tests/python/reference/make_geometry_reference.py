"""Writes geometry_peers.npz: reference numbers from MDTraj and MDAnalysis
for the geometry plans, on the shared fixtures (SYLO_FIXTURES, or
../shared/fixtures next to the repository). The peers and their versions
are stored in the file under "peers".

    python3 tests/python/reference/make_geometry_reference.py

Contents:
- adk_oplsaa.{gro,xtc}, all frames, unimaged: backbone phi and psi in
  degrees from MDTraj compute_phi/compute_psi(periodic=False) and from
  MDAnalysis calc_dihedrals without a box; the fraction of native contacts
  from MDAnalysis contacts.Contacts (radius_cut, 7 A, pbc=False) between the
  CA atoms of residues 1-107 and 108-214, reference frame 0.
- engine/md.xtc + box.gro, frames 0, 5, 10, 15, 20, with the frame's box:
  MDAnalysis distance_array between OW groups (pairwise, and their minimum),
  distances of OW atoms to a point, and capped_distance pairs (water shell
  and neighbour lists) of the first three waters against every OW at 3.5 A.
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
FRAMES = [0, 5, 10, 15, 20]
POINT = np.array([[1.0, 2.0, 3.0]])
CUTOFF = 3.5


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md
    from MDAnalysis.analysis import contacts
    from MDAnalysis.lib.distances import calc_dihedrals, capped_distance, distance_array

    fx = fixtures_dir()
    out = {"peers": np.array([f"MDAnalysis {mda.__version__}", f"MDTraj {md.__version__}"])}

    gro, xtc = str(fx / "peer" / "adk_oplsaa.gro"), str(fx / "peer" / "adk_oplsaa.xtc")
    t = md.load(xtc, top=gro)
    phi_idx, phi = md.compute_phi(t, periodic=False)
    psi_idx, psi = md.compute_psi(t, periodic=False)
    out["adk_phi_idx"], out["adk_psi_idx"] = phi_idx.astype(np.int64), psi_idx.astype(np.int64)
    out["adk_phi_mdtraj"], out["adk_psi_mdtraj"] = np.degrees(phi), np.degrees(psi)
    u = mda.Universe(gro, xtc)
    mphi, mpsi = [], []
    for ts in u.trajectory:
        p = u.atoms.positions.astype(np.float64)
        mphi.append(np.degrees(calc_dihedrals(*(p[phi_idx[:, k]] for k in range(4)))))
        mpsi.append(np.degrees(calc_dihedrals(*(p[psi_idx[:, k]] for k in range(4)))))
    out["adk_phi_mdanalysis"], out["adk_psi_mdanalysis"] = np.array(mphi), np.array(mpsi)
    sel_a, sel_b = "protein and name CA and resid 1-107", "protein and name CA and resid 108-214"
    a, b = u.select_atoms(sel_a), u.select_atoms(sel_b)
    u.trajectory[0]
    nc = contacts.Contacts(u, select=(sel_a, sel_b), refgroup=(a, b), radius=7.0, method="radius_cut",
                           pbc=False).run()
    out["adk_q_a"], out["adk_q_b"] = a.indices.astype(np.int64), b.indices.astype(np.int64)
    out["adk_q_mdanalysis"] = nc.results.timeseries[:, 1]

    w = mda.Universe(str(fx / "engine" / "box.gro"), str(fx / "engine" / "md.xtc"))
    ow = w.select_atoms("name OW")
    ga, gb = ow[:20], ow[20:60]
    shell = w.atoms[:9]
    out["water_frames"] = np.array(FRAMES)
    out["water_a"], out["water_b"] = ga.indices.astype(np.int64), gb.indices.astype(np.int64)
    out["water_shell"], out["water_probe"] = shell.indices.astype(np.int64), ow.indices.astype(np.int64)
    pw, mind, pt, nb_pairs, nb_d = [], [], [], [], []
    for f in FRAMES:
        w.trajectory[f]
        box = w.dimensions
        d = distance_array(ga.positions, gb.positions, box=box)
        pw.append(d)
        mind.append(d.min())
        pt.append(distance_array(POINT, ga.positions, box=box)[0])
        pairs, dist = capped_distance(shell.positions, ow.positions, CUTOFF, box=box)
        nb_pairs.append(np.c_[np.full(len(pairs), f), pairs])
        nb_d.append(dist)
    out["water_pairwise"], out["water_mindist"], out["water_point"] = np.array(pw), np.array(mind), np.array(pt)
    out["water_point_xyz"], out["water_cutoff"] = POINT[0], np.array(CUTOFF)
    out["water_capped_pairs"], out["water_capped_d"] = np.concatenate(nb_pairs), np.concatenate(nb_d)
    np.savez_compressed(HERE / "geometry_peers.npz", **out)


if __name__ == "__main__":
    main()

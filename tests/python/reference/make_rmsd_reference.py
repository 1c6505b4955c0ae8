"""Writes rmsd_peers.npz: reference numbers for the RMSD and clustering
classes on the shared fixtures peer/adk_oplsaa.{gro,xtc} (SYLO_FIXTURES, or
../shared/fixtures next to the repository). The peers and their versions are
stored in the file under "peers".

    PYTHONPATH=build/sylo-py python3 tests/python/reference/make_rmsd_reference.py

Contents:
- "ca": the CA atom indices (MDAnalysis "protein and name CA").
- "rmsd_mdanalysis": MDAnalysis rms.RMSD of the CA atoms, fitted, frame 0 as
  reference (column 2 of results.rmsd, in Angstrom).
- "rmsd_mdtraj": MDTraj rmsd(t, t, 0, atom_indices=ca) in Angstrom;
  "pairwise_mdtraj": row i is rmsd(t, t, i, atom_indices=ca), in Angstrom.
- "dbscan_matrix": sylo_py's PyPairwiseRmsdPlan matrix of the CA atoms, and
  for each (eps, min_samples) in "dbscan_params" the scikit-learn
  DBSCAN(metric="precomputed") labels on that matrix ("dbscan_labels", one
  row per parameter pair). scikit-learn is needed by this script only.
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
DBSCAN_PARAMS = [(7.0, 2), (8.0, 2), (9.0, 3), (3.0, 1), (17.0, 4)]


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md
    import sklearn
    from MDAnalysis.analysis import rms
    from sklearn.cluster import DBSCAN

    import sylo_py

    fx = fixtures_dir() / "peer"
    gro, xtc = str(fx / "adk_oplsaa.gro"), str(fx / "adk_oplsaa.xtc")
    out = {"peers": np.array([f"MDAnalysis {mda.__version__}", f"MDTraj {md.__version__}",
                              f"scikit-learn {sklearn.__version__}"])}
    u = mda.Universe(gro, xtc)
    ca = u.select_atoms("protein and name CA").indices
    out["ca"] = ca.astype(np.int64)
    r = rms.RMSD(u, select="protein and name CA", ref_frame=0).run()
    out["rmsd_mdanalysis"] = r.results.rmsd[:, 2]

    t = md.load(xtc, top=gro)
    out["rmsd_mdtraj"] = 10.0 * md.rmsd(t, t, 0, atom_indices=ca).astype(np.float64)
    out["pairwise_mdtraj"] = np.array([10.0 * md.rmsd(t, t, i, atom_indices=ca) for i in range(t.n_frames)])

    system = sylo_py.PySystem.from_file(gro)
    traj = sylo_py.PyTrajectory.open_xtc(xtc, system)
    matrix = sylo_py.PyPairwiseRmsdPlan(system.select_indices(ca.tolist())).run(traj, system)
    out["dbscan_matrix"] = matrix
    out["dbscan_params"] = np.array(DBSCAN_PARAMS)
    out["dbscan_labels"] = np.array([DBSCAN(eps=eps, min_samples=k, metric="precomputed").fit(matrix).labels_
                                     for eps, k in DBSCAN_PARAMS])
    np.savez_compressed(HERE / "rmsd_peers.npz", **out)


if __name__ == "__main__":
    main()

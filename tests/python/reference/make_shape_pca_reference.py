"""Writes shape_pca_peers.npz: reference numbers for the radius-of-gyration
and PCA classes on the shared fixtures peer/adk_oplsaa.{gro,xtc}
(SYLO_FIXTURES, or ../shared/fixtures next to the repository). The peers
and their versions are stored in the file under "peers".

    PYTHONPATH=build/sylo-py python3 tests/python/reference/make_shape_pca_reference.py

Contents:
- "masses": sylo_py's atom masses, which both peers are given.
- "<name>_idx", "<name>_rg_mdanalysis", "<name>_rg_mdtraj" for name
  "protein" and "ca" ("protein and name CA"): the atom indices, MDAnalysis
  radius_of_gyration() per frame, mass-weighted with our masses, and MDTraj
  compute_rg without masses (in Angstrom). MDTraj weights the squared
  distances by mass but measures them from the unweighted centre, so its
  mass-weighted values are a different quantity.
- "pca_values", "pca_vectors": the largest eigenvalues of the population
  (ddof=0) covariance of the CA coordinates read by MDAnalysis, and their
  eigenvectors as rows, from NumPy's eigh.
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
N_COMPONENTS = 6


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md

    import sylo_py

    fx = fixtures_dir() / "peer"
    gro, xtc = str(fx / "adk_oplsaa.gro"), str(fx / "adk_oplsaa.xtc")
    out = {"peers": np.array([f"MDAnalysis {mda.__version__}", f"MDTraj {md.__version__}",
                              f"NumPy {np.__version__}"])}
    system = sylo_py.PySystem.from_file(gro)
    masses = np.asarray(system.atom_table()["mass"], np.float64)
    out["masses"] = masses
    u = mda.Universe(gro, xtc)
    u.atoms.masses = masses
    t = md.load(xtc, top=gro)
    for name, expr in (("protein", "protein"), ("ca", "protein and name CA")):
        group = u.select_atoms(expr)
        idx = group.indices
        out[f"{name}_idx"] = idx.astype(np.int64)
        out[f"{name}_rg_mdanalysis"] = np.array([group.radius_of_gyration() for _ in u.trajectory])
        out[f"{name}_rg_mdtraj"] = 10.0 * md.compute_rg(t.atom_slice(idx)).astype(np.float64)

    ca = u.select_atoms("protein and name CA")
    x = np.array([ca.positions.astype(np.float64).ravel() for _ in u.trajectory])
    values, vectors = np.linalg.eigh(np.cov(x.T, ddof=0))
    out["pca_values"] = values[::-1][:N_COMPONENTS]
    out["pca_vectors"] = vectors[:, ::-1][:, :N_COMPONENTS].T
    np.savez_compressed(HERE / "shape_pca_peers.npz", **out)


if __name__ == "__main__":
    main()

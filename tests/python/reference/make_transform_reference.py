"""Writes transform_peers.npz: centred frames from MDAnalysis on the shared
fixture engine/box.gro + engine/md.xtc (orthorhombic box; SYLO_FIXTURES, or
../shared/fixtures next to the repository). The peer and its version are
stored under "peers".

    python3 tests/python/reference/make_transform_reference.py

Contents, all frames:
- "center_sel": the atoms whose geometric centre is placed (the first ten
  water molecules); "probe": every 7th atom;
- "center_in_box": the probe atoms after MDAnalysis
  transformations.center_in_box(center="geometry") of the selection, in
  Angstrom.
"""
import pathlib
import warnings

import numpy as np

from make_align_reference import fixtures_dir

HERE = pathlib.Path(__file__).resolve().parent


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    from MDAnalysis import transformations

    engine = fixtures_dir() / "engine"
    u = mda.Universe(str(engine / "box.gro"), str(engine / "md.xtc"))
    center_sel = np.arange(30)
    probe = np.arange(0, u.atoms.n_atoms, 7)
    u.trajectory.add_transformations(transformations.center_in_box(u.atoms[center_sel], center="geometry"))
    centred = np.array([u.atoms[probe].positions.copy() for _ in u.trajectory], np.float32)
    np.savez_compressed(
        HERE / "transform_peers.npz",
        peers=np.array([f"MDAnalysis {mda.__version__}"]),
        center_sel=center_sel, probe=probe, center_in_box=centred)


if __name__ == "__main__":
    main()

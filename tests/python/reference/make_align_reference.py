"""Writes align_peers.npz: superposition, rotation and principal-axis numbers
from MDTraj and MDAnalysis on the shared fixture adk_oplsaa.{gro,xtc}
(SYLO_FIXTURES, or ../shared/fixtures next to the repository). The peers and
their versions are stored under "peers".

    python3 tests/python/reference/make_align_reference.py

Contents, all frames, CA atoms fitted onto frame 0's CA atoms, unweighted:
- "ca": the CA indices; "probe": every 997th atom (whole-system check);
- "mdtraj_probe", "mdanalysis_probe": the probe atoms after MDTraj superpose
  and MDAnalysis AlignTraj (in memory), in Angstrom;
- "rotation": MDAnalysis align.rotation_matrix of each frame's centred CA set
  onto frame 0's (rows as returned);
- "moments", "axes": eigenvalues (ascending) of MDAnalysis moment_of_inertia
  of the CA atoms with unit masses, and principal_axes() rows.
engine/md.xtc + box.gro (orthorhombic), all frames, every 7th atom:
- "wrap_probe", "wrap": the atoms and their positions after MDAnalysis
  AtomGroup.wrap(compound="atoms") of every atom.
"""
import os
import pathlib
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def fixtures_dir():
    env = os.environ.get("SYLO_FIXTURES")
    return pathlib.Path(env) if env else HERE.parents[3] / "shared" / "fixtures"


def main():
    warnings.filterwarnings("ignore")
    import MDAnalysis as mda
    import mdtraj as md
    from MDAnalysis.analysis import align

    gro = str(fixtures_dir() / "peer" / "adk_oplsaa.gro")
    xtc = str(fixtures_dir() / "peer" / "adk_oplsaa.xtc")
    t = md.load(xtc, top=gro)
    ca = t.topology.select("name CA")
    probe = np.arange(0, t.n_atoms, 997)
    t.superpose(t, 0, atom_indices=ca)
    mdtraj_probe = t.xyz[:, probe] * 10.0

    u = mda.Universe(gro, xtc, in_memory=True)
    ref = mda.Universe(gro, xtc)
    ref.trajectory[0]
    assert np.array_equal(u.select_atoms("name CA").indices, ca)
    ref_ca = ref.atoms[ca].positions.astype(np.float64)
    ref_ca -= ref_ca.mean(axis=0)
    rot, moments, axes = [], [], []
    masses = u.atoms.masses.copy()
    for ts in u.trajectory:
        mob = u.atoms[ca].positions.astype(np.float64)
        mob -= mob.mean(axis=0)
        r, _ = align.rotation_matrix(mob, ref_ca)
        rot.append(r)
        g = u.atoms[ca]
        g.masses = np.ones(len(ca))
        moments.append(np.sort(np.linalg.eigvalsh(g.moment_of_inertia())))
        axes.append(g.principal_axes())
    u.atoms.masses = masses
    u.trajectory[0]
    align.AlignTraj(u, ref, select="name CA", in_memory=True).run()
    mda_probe = np.array([u.atoms[probe].positions.copy() for _ in u.trajectory])
    w = mda.Universe(str(fixtures_dir() / "engine" / "box.gro"), str(fixtures_dir() / "engine" / "md.xtc"))
    wrap_probe = np.arange(0, w.atoms.n_atoms, 7)
    wrapped = []
    for ts in w.trajectory:
        w.atoms.wrap(compound="atoms")
        wrapped.append(w.atoms[wrap_probe].positions.copy())
    np.savez_compressed(
        HERE / "align_peers.npz",
        peers=np.array([f"mdtraj {md.__version__}", f"MDAnalysis {mda.__version__}"]),
        ca=ca, probe=probe, mdtraj_probe=mdtraj_probe.astype(np.float32),
        mdanalysis_probe=mda_probe.astype(np.float32), rotation=np.array(rot),
        moments=np.array(moments), axes=np.array(axes),
        wrap_probe=wrap_probe, wrap=np.array(wrapped, np.float32))


if __name__ == "__main__":
    main()

"""Group dipoles about each group's centre, residues told apart by segment
(or chain), against MDAnalysis's dipole_vector(compound="residues") on a
two-segment PSF and a two-chain PDB whose residues share their numbers."""

import warnings

import numpy as np
import pytest

import sylo_py as s
from test_psf import write_psf

mda = pytest.importorskip("MDAnalysis")

# Two segments (PSF) or chains (PDB) of the same three residues: +1, -1, 0.
RESIDUES = [("LYS", [("N", -0.3, 14.007, "N"), ("CA", 0.4, 12.011, "C"), ("NZ", 0.9, 14.007, "N")]),
            ("ASP", [("N", -0.2, 14.007, "N"), ("CG", 0.1, 12.011, "C"), ("OD1", -0.9, 15.999, "O")]),
            ("SER", [("CB", 0.25, 12.011, "C"), ("OG", -0.65, 15.999, "O"), ("HG", 0.4, 1.008, "H")])]
SEGMENTS = ("A", "B")


def psf_atoms():
    return [(seg, str(r + 1), rn, name, name[:2], 1, q, m, el)
            for seg in SEGMENTS for r, (rn, atoms) in enumerate(RESIDUES) for name, q, m, el in atoms]


def coordinates(frames=3, seed=5):
    n = len(SEGMENTS) * sum(len(a) for _, a in RESIDUES)
    rng = np.random.default_rng(seed)
    return (rng.uniform(5, 25, (frames, n, 3))).astype(np.float32)


def write_dcd(path, coords):
    w = s.PyTrajectoryWriter.open(str(path), "dcd", coords.shape[1])
    for f in coords:
        w.write_frame(f, box_lengths=np.full(3, 60.0, np.float32))
    w.flush()
    return str(path)


def mda_dipoles(u):
    return np.array([u.atoms.dipole_vector(compound="residues") for _ in u.trajectory])


def geometric_dipoles(coords, q, sizes):
    # MDAnalysis takes the centre of mass only: about each residue's mean position.
    out, a = [], 0
    for n in sizes:
        r = coords[:, a:a + n].astype(np.float64)
        out.append(np.einsum("a,fak->fk", q[a:a + n], r - r.mean(axis=1, keepdims=True)))
        a += n
    return np.stack(out, axis=1)


def test_psf_residue_dipoles_equal_mdanalysis_and_ignore_a_translation(tmp_path):
    psf = tmp_path / "two.psf"
    write_psf(psf, "xplor", psf_atoms(), [])
    coords = coordinates()
    dcd = write_dcd(tmp_path / "two.dcd", coords)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(psf), dcd)
    sysm = s.PySystem.from_file(str(psf))
    assert sysm.atom_table()["chain"] == [a[0] for a in psf_atoms()]  # the segments name the chains
    sel = sysm.select_indices(list(range(sysm.n_atoms())))
    q = np.array([a[6] for a in psf_atoms()])
    sizes = [len(a) for _, a in RESIDUES] * 2
    for center in ("mass", "geometry"):
        want = mda_dipoles(u) if center == "mass" else geometric_dipoles(coords, q, sizes)
        assert want.shape == (3, 6, 3)  # six residues, not three
        t, d = s.PyDipoleMomentPlan(sel, center=center).run(s.PyTrajectory.open_dcd(dcd, sysm), sysm)
        np.testing.assert_allclose(d.reshape(want.shape), want, atol=1e-5)
        moved = write_dcd(tmp_path / "moved.dcd", coords + np.float32(10.0))
        t, d = s.PyDipoleMomentPlan(sel, center=center).run(s.PyTrajectory.open_dcd(moved, sysm), sysm)
        np.testing.assert_allclose(d.reshape(want.shape), want, atol=1e-5)
    # Per atom: q·r about the origin, as before.
    t, d = s.PyDipoleMomentPlan(sel, group_by="atom").run(s.PyTrajectory.open_dcd(dcd, sysm), sysm)
    np.testing.assert_allclose(d.reshape(3, -1, 3), coords * q[None, :, None], rtol=1e-6)
    # Segments as groups: the charges of each sum to 0, so about any centre.
    t, d = s.PyDipoleMomentPlan(sel, group_by="segid").run(s.PyTrajectory.open_dcd(dcd, sysm), sysm)
    want = np.array([u.atoms.dipole_vector(compound="segments") for _ in u.trajectory])
    np.testing.assert_allclose(d.reshape(want.shape), want, atol=1e-5)
    # The alignment plan takes the same dipoles: its mean unit vector.
    t, a = s.PyDipoleAlignmentPlan(sel).run(s.PyTrajectory.open_dcd(moved, sysm), sysm)
    m = mda_dipoles(u)
    unit = m / np.linalg.norm(m, axis=2, keepdims=True)
    np.testing.assert_allclose(a[:, 0:3], unit.mean(axis=1), atol=1e-5)


def test_pdb_chains_split_residues_of_the_same_number(tmp_path):
    lines, k = [], 0
    for chain in SEGMENTS:
        for r, (rn, atoms) in enumerate(RESIDUES):
            for name, q, m, el in atoms:
                x, y, z = coordinates(1)[0][k]
                k += 1
                lines.append(f"ATOM  {k:5d} {name:<4} {rn:>3} {chain}{r + 1:4d}    {x:8.3f}{y:8.3f}{z:8.3f}"
                             f"  1.00  0.00          {el:>2}")
    pdb = tmp_path / "two.pdb"
    pdb.write_text("\n".join(lines + ["END"]) + "\n")
    sysm = s.PySystem.from_file(str(pdb))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb))
    charges = [q for _, atoms in RESIDUES for _, q, _, _ in atoms] * 2
    u.add_TopologyAttr("charges", charges)
    u.atoms.masses = sysm.atom_table()["mass"]  # the same masses on both sides
    sel = sysm.select_indices(list(range(sysm.n_atoms())))
    want = u.atoms.dipole_vector(compound="residues")
    assert want.shape == (6, 3)
    t, d = s.PyDipoleMomentPlan(sel, charges).run(s.PyTrajectory.open_pdb(str(pdb), sysm), sysm)
    np.testing.assert_allclose(d.reshape(want.shape), want, atol=1e-5)
    # Every plan grouping by residue sees six groups: a type per group is taken.
    for plan in (s.PyMsdPlan(sel, group_types=list(range(6))),
                 s.PyConductivityPlan(sel, charges, group_types=list(range(6))),
                 s.PyRotAcfPlan(sel, orientation=[1, 2], group_types=list(range(6))),
                 s.PyIonPairCorrelationPlan(sel, 3.0, 3.0, group_types=[0, 1, 2] * 2)):
        plan.run(s.PyTrajectory.open_pdb(str(pdb), sysm), sysm)
    with pytest.raises(RuntimeError, match="group_types length does not match group count"):
        s.PyMsdPlan(sel, group_types=list(range(3))).run(s.PyTrajectory.open_pdb(str(pdb), sysm), sysm)
    with pytest.raises(ValueError, match=r"^center must be 'mass' or 'geometry', not 'origin'$"):
        s.PyDipoleMomentPlan(sel, charges, center="origin")

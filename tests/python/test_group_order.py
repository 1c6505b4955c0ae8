"""Plans that group atoms give their groups in the order of the groups'
first atoms (MDAnalysis's residue order) and name them with `groups`: a PSF
whose segment ids are interned out of file order, and a PDB whose residues
are numbered out of order, against MDAnalysis's residues and dipoles."""

import warnings

import numpy as np
import pytest

import sylo_py as s
from test_dipole_groups import mda_dipoles, write_dcd
from test_psf import write_psf

mda = pytest.importorskip("MDAnalysis")

# SIN's text is interned before WT1's and POT's before ION's, so an order by
# interned ids would read SIN, POT, WT1, ION.
SEGMENTS = [("SIN", "SIN", "SI"), ("WT1", "TIP3", "OH2"), ("ION", "SOD", "SOD"), ("POT", "POT", "POT")]


def universe(*paths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths))


def residues(u):
    return [(r.segment.segid, int(r.resid), r.resname) for r in u.residues]


def labels(plan, sysm):
    return [(g["segid"], g["resid"], g["resname"]) for g in plan.groups(sysm)]


def test_psf_segments_and_residues_in_file_order(tmp_path):
    atoms = [(seg, str(res), rn, name + tag, "X", 1, q, m, "")
             for seg, rn, name in SEGMENTS for res in (2, 1)
             for tag, q, m in (("", 0.5, 12.0), ("B", -0.5, 16.0))]
    psf = tmp_path / "segments.psf"
    write_psf(psf, "xplor", atoms, [])
    coords = np.random.default_rng(3).uniform(2, 18, (2, len(atoms), 3)).astype(np.float32)
    dcd = write_dcd(tmp_path / "segments.dcd", coords)
    u = universe(psf, dcd)
    sysm = s.PySystem.from_file(str(psf))
    sel = sysm.select("all")
    plan = s.PyDipoleMomentPlan(sel)
    assert labels(plan, sysm) == residues(u)
    _, d = plan.run(s.PyTrajectory.open_dcd(dcd, sysm), sysm)
    np.testing.assert_allclose(d.reshape(2, -1, 3), mda_dipoles(u), atol=1e-5)
    by_segment = s.PyMsdPlan(sel, group_by="segid").groups(sysm)
    # In the order of the residues (MDAnalysis's u.segments sorts by name).
    assert [g["segid"] for g in by_segment] == list(dict.fromkeys(u.residues.segids))
    # A segment spans residues 2 and 1: the residue fields are None.
    assert by_segment[0] == {"segid": "SIN", "chain": "A", "resid": None, "resname": "SIN",
                             "insertion_code": ""}
    assert s.PyConductivityPlan(sel, group_by="atom").groups(sysm)[3] == {
        "segid": "SIN", "chain": "A", "resid": 1, "resname": "SIN", "insertion_code": "", "atom": 3}


def test_pdb_residues_numbered_out_of_order(tmp_path):
    lines, q = [], []
    for k, (resid, rn) in enumerate([(5, "LYS"), (3, "ASP"), (7, "SER")]):
        for j, name in enumerate(("CA", "CB")):
            i = 2 * k + j + 1
            lines.append(f"ATOM  {i:5d}  {name:<3} {rn} A{resid:4d}    {i:8.3f}{j:8.3f}{k:8.3f}"
                         f"  1.00  0.00           C")
            q.append(0.3 if j else -0.3)
    pdb = tmp_path / "order.pdb"
    pdb.write_text("\n".join(lines + ["END"]) + "\n")
    u = universe(pdb)
    sysm = s.PySystem.from_file(str(pdb))
    sel = sysm.select("all")
    want = [("", 5, "LYS"), ("", 3, "ASP"), ("", 7, "SER")]
    assert [(r[1], r[2]) for r in residues(u)] == [(w[1], w[2]) for w in want]
    for cls in (s.PyDipoleMomentPlan, s.PyDielectricPlan, s.PyCurrentPlan):
        plan = cls(sel, charges=q)
        assert labels(plan, sysm) == want
        assert [g["chain"] for g in plan.groups(sysm)] == ["A"] * 3
    u.add_TopologyAttr("charges", q)
    traj = s.PyTrajectory.from_numpy(sysm.positions0()[None].astype(np.float32))
    _, d = s.PyDipoleMomentPlan(sel, charges=q).run(traj, sysm)
    np.testing.assert_allclose(d.reshape(-1, 3), u.atoms.dipole_vector(compound="residues"), atol=1e-4)
    for cls in (s.PyRotAcfPlan, s.PyIonPairCorrelationPlan, s.PyEquipartitionPlan, s.PySaltBridgePlan):
        assert hasattr(cls, "groups"), cls

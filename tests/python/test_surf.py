"""Surface-area classes: adenylate kinase against gmx sasa (run live) and
MDTraj's shrake_rupley (stored by reference/make_surf_reference.py), LCPO
with and without the probe offset, the detailed result tuple and the
constructor's checks."""
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "surf_peers.npz")


def atoms_system(names, resids=None, chains=None):
    n = len(names)
    cols = {"name": names, "resname": ["RES"] * n, "resid": list(resids or [1] * n)}
    if chains:
        cols["chain"] = chains
    return s.PySystem.from_arrays(cols)


def traj_of(*frames):
    return s.PyTrajectory.from_numpy(np.array(frames, np.float32), None)


def adk(fixtures):
    path = fixtures / "peer" / "adk_open.pdb"
    sysm = s.PySystem.from_file(str(path))
    return path, sysm, s.PyTrajectory.open_pdb(str(path), sysm)


@pytest.fixture
def pair():
    sysm = atoms_system(["C1", "O1"], resids=[1, 2])
    return sysm, lambda: traj_of([[0, 0, 0], [2.5, 0, 0]], [[0, 0, 0], [20, 0, 0]])


def test_adk_sasa_matches_mdtraj_and_gmx(fixtures, tmp_path):
    path, sysm, traj = adk(fixtures)
    total, atoms, _, _, _, frames, n_atoms = s.PyMolSurfPlan(
        sysm.select("protein"), n_sphere_points=960, atom_area=True).run(traj, sysm)
    peer = REF["mdtraj_atom_area"]
    assert (frames, n_atoms) == (1, peer.size) and atoms.shape == (1, peer.size)
    assert abs(total[0] / peer.sum() - 1) < 2e-3
    assert np.sqrt(np.mean((atoms[0] - peer) ** 2)) <= 0.3
    np.testing.assert_allclose(atoms.sum(), total[0], rtol=1e-5)
    if shutil.which("gmx") is None:
        pytest.skip("gmx not installed")
    subprocess.run(["gmx", "-quiet", "sasa", "-s", str(path), "-probe", "0.14", "-ndots", "960", "-surface",
                    "Protein", "-o", "area.xvg"], cwd=tmp_path, check=True, capture_output=True)
    rows = [ln.split() for ln in (tmp_path / "area.xvg").read_text().splitlines() if ln[:1] not in "#@"]
    gmx_total = float(rows[0][1]) * 100.0  # nm² -> Å²
    assert abs(total[0] / gmx_total - 1) < 2e-3


def test_lcpo_offset_follows_the_conformation(fixtures):
    _, sysm, traj = adk(fixtures)
    xyz = traj.read_frames([0])["coords"][0].astype(np.float64)
    rng = np.random.default_rng(3)
    frames = [xyz, xyz + rng.normal(0, 0.05, xyz.shape), 1.01 * xyz]
    prot = sysm.select("protein")
    plain = s.PySurfPlan(prot).run(traj_of(*frames), sysm)
    assert plain.dtype == np.float32 and plain.shape == (3,) and len(set(plain.tolist())) == 1
    lcpo = s.PySurfPlan(prot, offset=1.4).run(traj_of(*frames), sysm)
    sasa = s.PyMolSurfPlan(prot, n_sphere_points=960).run(traj_of(*frames), sysm)
    assert len(set(lcpo.tolist())) == 3
    assert np.all(np.abs(lcpo / sasa - 1) < 0.1)


def test_lcpo_neighbours_are_the_selection(tmp_path):
    """LCPO of a solvated peptide's selection is that of the peptide alone:
    without a solute selection its water buries none of it."""
    path = s.example_file("solvated.pdb")
    sysm = s.PySystem.from_file(path)
    pep = sysm.select("protein")
    traj = lambda: s.open_trajectory_auto(path, sysm)
    in_water = s.PySurfPlan(pep, offset=1.4).run(traj(), sysm)[0]
    lines = [line for line in open(path) if line.startswith(("ATOM", "HETATM"))]
    alone_pdb = tmp_path / "alone.pdb"
    alone_pdb.write_text("".join(lines[i] for i in pep.indices) + "END\n")
    alone_sys = s.PySystem.from_file(str(alone_pdb))
    alone = s.PySurfPlan(alone_sys.select("all"), offset=1.4).run(s.open_trajectory_auto(str(alone_pdb), alone_sys),
                                                                 alone_sys)[0]
    assert in_water == alone
    assert s.PySurfPlan(pep, offset=1.4, solute_selection=pep).run(traj(), sysm)[0] == in_water
    # Named as the solute, the water buries most of it.
    assert s.PySurfPlan(pep, offset=1.4, solute_selection=sysm.select("all")).run(traj(), sysm)[0] < 0.5 * in_water
    sasa = s.PySurfPlan(pep, algorithm="sasa").run(traj(), sysm)[0]
    assert abs(in_water / sasa - 1) < 0.05


LEAP = """source leaprc.protein.ff14SB
source leaprc.water.tip3p
p = sequence { ACE ALA GLY SER PHE LEU TRP NME }
saveamberparm p alone.prmtop alone.inpcrd
solvatebox p TIP3PBOX 8.0
saveamberparm p solvated.prmtop solvated.inpcrd
quit
"""


@pytest.mark.skipif(not (shutil.which("tleap") and shutil.which("cpptraj")), reason="AmberTools is installed by make test")
def test_lcpo_equals_cpptraj_surf_of_a_solvated_peptide(tmp_path):
    """A capped, uncharged peptide in TIP3P from tleap: cpptraj's surf of the
    peptide's mask takes the solute (the peptide) as the neighbours, and with
    solutemask * the water too; ours gives both, and the first alone."""
    (tmp_path / "leap.in").write_text(LEAP)
    subprocess.run(["tleap", "-f", "leap.in"], cwd=tmp_path, check=True, capture_output=True, timeout=300)
    (tmp_path / "surf.in").write_text("parm solvated.prmtop\ntrajin solvated.inpcrd\nsurf S :1-8 out surf.dat\n"
                                      "surf W :1-8 solutemask * out surf.dat\nrun\n")
    subprocess.run(["cpptraj", "-i", "surf.in"], cwd=tmp_path, check=True, capture_output=True, timeout=300)
    peer, peer_water = np.loadtxt(tmp_path / "surf.dat")[1:]

    def lcpo(name, mask, solute=None):
        sysm = s.PySystem.from_file(str(tmp_path / f"{name}.prmtop"))
        traj = s.open_trajectory_auto(str(tmp_path / f"{name}.inpcrd"), sysm)
        return s.PySurfPlan(sysm.select(mask), offset=1.4,
                            solute_selection=solute and sysm.select(solute)).run(traj, sysm)[0]

    ours = lcpo("solvated", "resid 1-8")
    assert ours == pytest.approx(peer, abs=1e-3)
    assert lcpo("solvated", "resid 1-8", "all") == pytest.approx(peer_water, abs=1e-3)
    assert peer_water < 0.6 * peer
    # solvatebox moves the peptide: its area stays at float precision.
    assert lcpo("alone", "all") == pytest.approx(ours, rel=1e-5)


def test_detail_tuple(pair):
    sysm, traj = pair
    both = sysm.select("all")
    total, atoms, volume, residues, ids, frames, n = s.PySurfPlan(
        both, algorithm="sasa", atom_area=True, volume=True).run(traj(), sysm)
    assert total.dtype == np.float32 and atoms.shape == (2, 2) and volume.shape == (2,)
    assert residues is None and ids is None and (frames, n) == (2, 2)
    np.testing.assert_allclose(atoms.sum(1), total, rtol=1e-6)
    assert total[0] < total[1]  # overlapping in frame 0, apart in frame 1
    r = 1.7 + 1.4
    np.testing.assert_allclose(atoms[1, 0], 4 * np.pi * r * r, rtol=1e-6)
    out = s.PySurfPlan(both, algorithm="sasa", residue_area=True).run(traj(), sysm)
    assert out[1] is None and out[2] is None and out[3].shape == (2, 2) and out[4].tolist() == [1, 2]
    assert out[4].dtype == np.int32
    empty = s.PyMolSurfPlan(both, residue_area=True, volume=True).run(traj(), sysm, frame_indices=[])
    assert empty[0].dtype == np.float32 and empty[0].size == 0
    assert empty[1:4] == (None, None, None) and empty[4].tolist() == [1, 2] and empty[5:] == (0, 2)


def test_algorithms_and_point_counts(pair):
    sysm, traj = pair
    both = sysm.select("all")
    box = s.PySurfPlan(both, algorithm="bbox", radii=[1.0]).run(traj(), sysm)
    np.testing.assert_array_equal(box, [0.0, 0.0])
    nothing = s.PyMolSurfPlan(sysm.select("name X9"), volume=True).run(traj(), sysm)
    np.testing.assert_array_equal(nothing[0], [0, 0])
    np.testing.assert_array_equal(nothing[2], [0, 0])
    run = lambda n: s.PyMolSurfPlan(both, n_sphere_points=n).run(traj(), sysm)[0]
    assert run(0) == run(1) == run(8) != run(9)
    assert run(9) == run(9)
    custom = s.PyMolSurfPlan(both, radii=[1.0, 1.0], probe_radius=0.0).run(traj(), sysm)
    np.testing.assert_allclose(custom[1], 8 * np.pi, rtol=1e-6)
    vdw = s.PyMolSurfPlan(both, radii_mode=" VDW ")
    with pytest.raises(RuntimeError, match="^parse error: vdw radii requested but system does not carry nonbonded vdW radii$"):
        vdw.run(traj(), sysm)


@pytest.mark.parametrize("cls, kwargs, exc, message", [
    (s.PySurfPlan, {"algorithm": "LCPO"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PySurfPlan, {"algorithm": " sasa"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PySurfPlan, {"algorithm": "x", "radii_mode": "y"}, RuntimeError, "algorithm must be 'bbox', 'lcpo', or 'sasa'"),
    (s.PyMolSurfPlan, {"algorithm": "lcpo"}, RuntimeError, "algorithm must be 'bbox' or 'sasa'"),
    (s.PySurfPlan, {"radii_mode": ""}, RuntimeError, "radii_mode must be 'gb', 'parse', or 'vdw'"),
    (s.PyMolSurfPlan, {"radii_mode": "born"}, RuntimeError, "radii_mode must be 'gb', 'parse', or 'vdw'"),
    (s.PySurfPlan, {"radii": "1.5"}, TypeError, "argument 'radii': Can't extract `str` to `Vec`"),
    (s.PySurfPlan, {"algorithm": None}, TypeError, "argument 'algorithm': .*"),
    (s.PyMolSurfPlan, {"offset": None}, TypeError, "argument 'offset': .*"),
    (s.PySurfPlan, {"atom_area": None}, TypeError, "argument 'atom_area': .*"),
    (s.PyMolSurfPlan, {"nbrcut": 3.0}, TypeError, ".*nbrcut.*"),
    (s.PySurfPlan, {"n_sphere_points": -1}, OverflowError, "(?!argument).*"),
])
def test_constructor_refusals(pair, cls, kwargs, exc, message):
    sysm, _ = pair
    with pytest.raises(exc, match=f"^{message}$"):
        cls(sysm.select("all"), **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"atom_area": True}, "parse error: surface detail output requires the sasa algorithm"),
    ({"algorithm": "bbox", "volume": True}, "parse error: surface detail output requires the sasa algorithm"),
    ({"radii": [1.5, 1.7]}, "parse error: lcpo surface uses LCPO atom parameters; custom radii are only supported for sasa"),
    ({"algorithm": "sasa", "radii": [1.5]}, "parse error: surf radii length must match selected atom count"),
])
def test_run_refusals_leave_plan_usable(pair, kwargs, message):
    sysm, traj = pair
    plan = s.PySurfPlan(sysm.select("all"), **kwargs)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            plan.run(traj(), sysm)


def test_solute_selection_must_hold_the_surface(pair):
    sysm, traj = pair
    plan = s.PyMolSurfPlan(sysm.select("all"), solute_selection=sysm.select("name C1"))
    with pytest.raises(RuntimeError, match="^mismatch: surface selection must be contained in solutemask$"):
        plan.run(traj(), sysm)
    inner = s.PyMolSurfPlan(sysm.select("name C1"), solute_selection=sysm.select("all")).run(traj(), sysm)
    alone = s.PyMolSurfPlan(sysm.select("name C1")).run(traj(), sysm)
    assert inner[0] < alone[0] and inner[1] == alone[1]


def test_lcpo_docstring_names_the_probe_rule():
    assert s.PySurfPlan.__text_signature__.startswith("(selection, algorithm=\"lcpo\"")
    doc = s.PySurfPlan.__doc__
    assert "offset=1.4" in doc and "probe radius takes no part" in doc

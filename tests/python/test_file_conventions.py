"""Files in the conventions of CHARMM, NAMD, VMD and the PDB archive, read on
every route (PySystem.from_file, open_trajectory_auto, the format's own opener,
the structure registry behind PyStructureWriter) and checked against what
MDAnalysis reads from the same bytes (reference/convention_peers.json, made by
reference/make_convention_reference.py)."""
import json
import pathlib

import numpy as np
import pytest

import sylo_py as s

import convention_files as cf

PEERS = json.loads((pathlib.Path(__file__).parent / "reference" / "convention_peers.json").read_text())


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return cf.write_all(tmp_path_factory.mktemp("conventions"))


def cell(matrix):
    """Lengths and angles (degrees) of a 3x3 box matrix whose rows are the vectors."""
    a, b, c = (np.asarray(v, np.float64) for v in matrix)
    la, lb, lc = (np.linalg.norm(v) for v in (a, b, c))
    ang = lambda u, v, lu, lv: np.degrees(np.arccos(np.clip(u @ v / (lu * lv), -1, 1)))
    return [la, lb, lc, ang(b, c, lb, lc), ang(a, c, la, lc), ang(a, b, la, lb)]


def boxes(traj):
    out = []
    while (chunk := traj.read_chunk()) is not None:
        mats = chunk["box_matrix"]
        out += [None] * chunk["frames"] if mats is None else [cell(m) for m in mats]
    return out


def expected_atoms(name):
    """The peer's atoms; of alternate locations we keep one per atom."""
    peer = PEERS["files"][name]
    rows = list(zip(peer["names"], peer["resnames"], peer["resids"], peer["altlocs"] or [""] * peer["n_atoms"]))
    if name == "altloc.pdb":
        # CA at A (B dropped), OG only at B and C: kept at B.
        rows = [r for r in rows if r[3] in ("", "A") or (r[0] == "OG" and r[3] == "B")]
    return [r[:3] for r in rows]


@pytest.mark.parametrize("name", sorted(cf.files()))
def test_routes_agree_with_peer(files, name):
    path = str(files / name)
    system = s.PySystem.from_file(path)
    table = system.atom_table()
    got = list(zip(table["name"], table["resname"], table["resid"]))
    assert got == expected_atoms(name)

    # The structure registry reads the same atoms, of the first model (it
    # refuses another count).
    peer_boxes = PEERS["files"][name]["boxes"]
    s.PyStructureWriter.open(path, system.n_atoms())

    own = s.PyTrajectory.open_gro if name.endswith(".gro") else s.PyTrajectory.open_pdb
    for traj in (s.open_trajectory_auto(path, system), own(path, system)):
        assert traj.n_atoms() == system.n_atoms()
        got_boxes = boxes(traj)
        assert len(got_boxes) == len(peer_boxes)
        for g, p in zip(got_boxes, peer_boxes):
            assert (g is None) == (p is None), (name, g, p)
            if p is not None:
                np.testing.assert_allclose(g, p, atol=1e-3)


def test_four_character_residue_names_select_and_round_trip(files, tmp_path):
    system = s.PySystem.from_file(str(files / "charmm.pdb"))
    for resname, count in [("POPC", 3), ("POPE", 2), ("TIP3", 3), ("CHL1", 1), ("ALA", 1), ("POP", 0)]:
        assert len(system.select(f"resname {resname}").indices) == count, resname
    out = tmp_path / "back.pdb"
    s.PyStructureWriter.open(str(files / "charmm.pdb"), system.n_atoms()).write_structure(
        str(out), system.positions0())
    atoms = [l for l in out.read_text().splitlines() if l.startswith("ATOM")]
    assert [l[17:21] for l in atoms[:4]] == ["POPC", "POPC", "POPC", "POPE"]
    assert atoms[-1][17:22] == "ALA A"  # three-character names as before
    back = s.PySystem.from_file(str(out)).atom_table()
    assert back["resname"] == system.atom_table()["resname"]


@pytest.mark.parametrize("name", ["wrapped0.pdb", "wrapped1.pdb", "wrapped.gro"])
def test_wrapped_residue_numbers(files, tmp_path, name):
    system = s.PySystem.from_file(str(files / name))
    assert len(system.select("resid 1").indices) == 2  # the MET only
    resids = system.atom_table()["resid"]
    out = tmp_path / ("back" + name[-4:])
    column = "GRO output wrote 2 residue numbers as the last five" if name.endswith(".gro") else \
        "PDB output wrote 3 residue numbers as the last four"
    with pytest.warns(UserWarning, match=f"^{column} digits its column holds"):
        s.PyStructureWriter.open(str(files / name), system.n_atoms()).write_structure(
            str(out), system.positions0(), box_lengths=np.array([30, 30, 30], np.float32))
    assert s.PySystem.from_file(str(out)).atom_table()["resid"] == resids


def test_charmm_shape_matrix_dcd(files):
    system = s.PySystem.from_file(str(files / "shape_top.pdb"))
    dcd = str(files / "shape.dcd")
    peer = PEERS["shape.dcd"]["boxes"]
    for traj in (s.open_trajectory_auto(dcd, system), s.PyTrajectory.open_dcd(dcd, system)):
        got = boxes(traj)
        assert len(got) == len(peer) and all(g is not None for g in got)
        for g, p in zip(got, peer):
            np.testing.assert_allclose(g[:3], p[:3], atol=1e-3)
            np.testing.assert_allclose(g[3:], p[3:], atol=1e-3)


def test_trr_without_forces_and_sparse_velocities(tmp_path):
    path = str(cf.partial_trr(tmp_path / "partial.trr"))
    (tmp_path / "top.pdb").write_text(cf.dcd_topology_pdb())
    system = s.PySystem.from_file(str(tmp_path / "top.pdb"))
    peer = PEERS["partial.trr"]
    assert not any(peer["has_forces"])
    assert peer["has_velocities"] == list(cf.TRR_VELOCITY_FRAMES)
    traj = s.PyTrajectory.open_trr(path, system)
    chunk = traj.read_chunk(include_velocities=True, include_forces=True)
    assert chunk["forces"] is None
    vel = chunk["velocities"]
    for f, want in enumerate(peer["velocities"]):
        if want is None:
            assert np.isnan(vel[f]).all()
        else:
            np.testing.assert_allclose(vel[f], want, rtol=1e-6)
    frames = traj.read_frames([0, 1, 2], include_velocities=True, include_forces=True)
    assert frames["forces"] is None
    np.testing.assert_array_equal(frames["velocities"], vel)
    # Without any velocities in the chunk the column is None, not zeros.
    assert traj.read_frames([1], include_velocities=True)["velocities"] is None

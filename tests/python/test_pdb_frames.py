"""PDB files as other programs write them, on every route: frames closed by
END or by ENDMDL without MODEL (VMD) are frames, the structure is the first;
a damaged frame fails the reads that reach it; a PDBQT ligand's torsion tree
is one frame; residue numbers written as asterisks or left blank go on as
OpenMM numbers them; EP and LP sites weigh nothing; PQR insertion codes.
OpenMM 8.6 and gemmi 0.7.5 read the same files in the tests."""
import json
import warnings

import numpy as np
import pytest

import sylo_py as s

N_FRAMES = 3


def atom(serial, name, resname, resid, xyz, element, chain="W", record="ATOM  "):
    x, y, z = xyz
    return (f"{record}{serial:5d} {name:<4s} {resname:<4s}{chain}{resid:>4}    "
            f"{x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00          {element:>2s}\n")


def water(f, k):
    """Water k of frame f: its coordinates name both."""
    base = np.array([3.0 * k + 0.25 * f, 0.5 * f, -0.125 * f])
    return [base, base + [0.957, 0, 0], base + [-0.24, 0.927, 0]]


def vmd_frames(separator, waters=2):
    text = "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1\n"
    for f in range(N_FRAMES):
        for k in range(waters):
            for j, (name, el) in enumerate([("OH2", "O"), ("H1", "H"), ("H2", "H")]):
                text += atom(3 * k + j + 1, name, "TIP3", k + 1, water(f, k)[j], el)
        text += separator
    return text + "CONECT    1    2    3\nCONECT    4    5    6\n"


def registry(path):
    out = s.pack_from_json(json.dumps({"box": {"size": [80, 80, 80]}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
    return out


def openmm_pdb(path):
    from openmm import app
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return app.PDBFile(str(path))


@pytest.mark.parametrize("separator", ["END\n", "ENDMDL\n"])
def test_frames_closed_by_end_or_a_lone_endmdl(tmp_path, separator):
    import gemmi
    path = tmp_path / "vmd.pdb"
    path.write_text(vmd_frames(separator))
    want = np.array([np.concatenate([water(f, k) for k in range(2)]) for f in range(N_FRAMES)],
                    np.float32)
    system = s.PySystem.from_file(str(path))
    t = system.atom_table()
    assert system.n_atoms() == 6
    np.testing.assert_array_equal(system.positions0(), want[0])
    assert sorted(t["bonds"]) == [(0, 1), (0, 2), (3, 4), (3, 5)]
    assert len(registry(path)["name"]) == 6
    # gemmi reads the first frame as the structure too.
    assert gemmi.read_structure(str(path))[0].count_atom_sites() == 6
    for traj in (s.PyTrajectory.open_pdb(str(path), system), s.open_trajectory_auto(str(path), system)):
        chunk = traj.read_chunk()
        assert chunk["frames"] == N_FRAMES
        np.testing.assert_allclose(chunk["coords"], want, atol=5e-4)
        assert traj.read_chunk() is None
    # A DCD of the same atoms opens against the structure.
    dcd = tmp_path / "vmd.dcd"
    w = s.PyTrajectoryWriter.open(str(dcd), "dcd", 6)
    w.write_frame(want[1])
    del w
    assert s.PyTrajectory.open_dcd(str(dcd), system).read_chunk()["frames"] == 1


def test_a_damaged_frame_fails_where_it_stands(tmp_path):
    text = "".join(f"MODEL {f + 1}\n" + "".join(atom(j + 1, n, "TIP3", 1, water(f, 0)[j], e)
                                                 for j, (n, e) in enumerate([("OH2", "O"), ("H1", "H"),
                                                                             ("H2", "H")]))
                   + "ENDMDL\n" for f in range(8))
    lines = text.splitlines(keepends=True)
    bad = 6 * 5 + 2  # frame 6's second atom
    lines[bad] = lines[bad][:30] + "   x.xxx" + lines[bad][38:]
    path = tmp_path / "damaged.pdb"
    path.write_text("".join(lines))
    system = s.PySystem.from_file(str(path))
    traj = s.PyTrajectory.open_pdb(str(path), system)
    assert traj.read_frames(range(6))["coords"].shape == (6, 3, 3)
    traj.reset()
    for f in range(6):
        assert traj.read_chunk(max_frames=1)["coords"][0, 0, 0] == pytest.approx(0.25 * f)
    hint = ("; frames 0 to 5 before it are whole: read them with read_frames(range(6)) "
            "or stream them with read_chunk(max_frames=1)")
    want = f"parse error: pdb error: {path}: frame 6: line {bad + 1}: invalid x coordinate: x.xxx{hint}"
    for call in (lambda: traj.read_chunk(max_frames=1), lambda: traj.read_chunk(),
                 lambda: s.open_trajectory_auto(str(path), system).read_frames(range(8))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == want


def test_a_pdbqt_ligand_is_one_frame(tmp_path):
    rows = [atom(k + 1, n, "LIG", 1, (1.5 * k, 0, 0), "", chain="A") for k, n in enumerate(["C1", "C2", "O1", "C3"])]
    text = ("REMARK  2 active torsions:\nROOT\n" + rows[0] + rows[1] + "ENDROOT\nBRANCH   2   3\n" + rows[2]
            + "BRANCH   3   4\n" + rows[3] + "ENDBRANCH   3   4\nENDBRANCH   2   3\nTORSDOF 2\n")
    path = tmp_path / "lig.pdbqt"
    path.write_text(text)
    system = s.PySystem.from_file(str(path))
    assert system.n_atoms() == 4
    chunk = s.PyTrajectory.open_pdbqt(str(path), system).read_chunk()
    assert chunk["frames"] == 1 and chunk["coords"][0, 3, 0] == pytest.approx(4.5)


def numbered(rows):
    """Rows (name, resname, chain, columns 23-26)."""
    text = ""
    for k, (name, resname, chain, resid) in enumerate(rows):
        line = atom(k + 1, name, resname, 1, (1.0 * k, 0, 0), "", chain=chain)
        text += line[:22] + f"{resid:>4} " + line[27:]
    return text + "END\n"


RESIDUE_ROWS = {
    "vmd waters": [("O", "HOH", "W", "9998"), ("O", "HOH", "W", "9999"), ("O", "HOH", "W", "****"),
                   ("O", "HOH", "W", "****"), ("O", "HOH", "W", "")],
    "vmd solvent": [(n, "SOL", "W", r) for r in ("9999", "****", "****") for n in ("OW", "HW1", "HW2")],
    "blank numbers": [("N", "ALA", "A", ""), ("CA", "ALA", "A", ""), ("N", "GLY", "A", ""), ("CA", "GLY", "A", ""),
                      ("N", "GLY", "B", ""), ("O", "HOH", "B", ""), ("O", "HOH", "B", "")],
    "hybrid-36": [("N", "ALA", "A", "9999"), ("N", "GLY", "A", "A000"), ("N", "SER", "A", "****"),
                  ("CA", "SER", "A", "****")],
}


@pytest.mark.parametrize("case", sorted(RESIDUE_ROWS))
def test_residue_numbers_written_as_asterisks_or_blank(tmp_path, case):
    path = tmp_path / "resid.pdb"
    path.write_text(numbered(RESIDUE_ROWS[case]))
    omm = [int(a.residue.id) for a in openmm_pdb(path).topology.atoms()]
    assert s.PySystem.from_file(str(path)).atom_table()["resid"] == omm
    assert registry(path)["resid"] == omm
    if case == "vmd waters":
        assert omm == [9998, 9999, 10000, 10001, 10002]
    if case == "vmd solvent":
        assert omm == [9999] * 3 + [10000] * 3 + [10001] * 3


def test_extra_points_and_lone_pairs_weigh_nothing(tmp_path):
    rows = [("OW", "O"), ("HW1", "H"), ("HW2", "H"), ("OM", "EP"), ("LP1", "lp"), ("LP2", "Lp")]
    path = tmp_path / "swm4.pdb"
    path.write_text("".join(atom(k + 1, n, "SWM4", 1, (0.4 * k, 0, 0), e) for k, (n, e) in enumerate(rows)) + "END\n")
    t = s.PySystem.from_file(str(path)).atom_table()
    assert t["element"] == ["O", "H", "H", "", "", ""]
    np.testing.assert_array_equal(np.asarray(t["mass"], np.float32)[3:], 0.0)
    assert registry(path)["element"][3:] == ["", "", ""]
    # Written back, the sites carry EP, which OpenMM reads as no element.
    out = tmp_path / "out.pdb"
    s.PyStructureWriter.open(str(path), len(rows)).write_structure(str(out), np.zeros((len(rows), 3), np.float32))
    assert [ln[76:78] for ln in out.read_text().splitlines() if ln.startswith("ATOM")][3:] == ["EP"] * 3
    assert [a.element is None for a in openmm_pdb(out).topology.atoms()] == [False] * 3 + [True] * 3
    assert s.PySystem.from_file(str(out)).atom_table()["element"] == t["element"]


def test_pqr_insertion_codes_keep_residues_apart(tmp_path):
    import gemmi
    import MDAnalysis as mda
    path = tmp_path / "ins.pqr"
    rows = [("N", "GLY", "36"), ("CA", "GLY", "36"), ("N", "ALA", "36A"), ("CA", "ALA", "36A"), ("N", "SER", "37")]
    path.write_text("".join(f"ATOM  {k + 1:5d}  {n:<3s} {r} A {i:>4s}    {k:8.3f}   0.000   0.000 -0.3000 1.8240\n"
                            for k, (n, r, i) in enumerate(rows)) + "END\n")
    assert registry(path)["resid"] == [36, 36, 36, 36, 37]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    assert [(int(r.resid), r.icode) for r in u.residues] == [(36, ""), (36, "A"), (37, "")]
    # The structure writer takes the codes over into the PDB it writes.
    out = tmp_path / "ins.pdb"
    s.PyStructureWriter.open(str(path), len(rows)).write_structure(str(out), np.zeros((len(rows), 3), np.float32))
    st = gemmi.read_structure(str(out))
    assert [(r.seqid.num, r.seqid.icode) for r in st[0]["A"]] == [(36, " "), (36, "A"), (37, " ")]

"""PDB files as other programs write them, on every route: frames closed by
END or by ENDMDL without MODEL (VMD) are frames, the structure is the first;
blocks up to the end of the first model that do not all repeat the first's
atoms are files joined with `cat`, one structure; atoms after the last ENDMDL are a frame; a damaged or cut frame
fails the reads and counts that reach it; a PDBQT ligand's torsion tree is
one frame; residue numbers written as asterisks or left blank go on as
OpenMM numbers them, VMD's hexadecimal ones as MDTraj reads them; EP and LP
sites weigh nothing; PQR insertion codes. OpenMM 8.6, gemmi 0.7.5, ParmEd,
MDTraj 1.11 and MDAnalysis 2.11 read the same files in the tests."""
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


def block(n, x0, resname="ALA", record="ATOM  ", conect=""):
    """n atoms C1.. of one file, serials from 1, then its CONECT records and END."""
    return ("".join(atom(k + 1, f"C{k + 1}", resname, 1, (x0 + 1.5 * k, 0, 0), "C", chain="A", record=record)
                    for k in range(n)) + conect + "END\n")


def mdtraj_load(path):
    import mdtraj
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mdtraj.load(str(path))


JOINED = {
    "receptor and ligand": [block(4, 0, conect="CONECT    1    2\n"),
                            block(3, 20, "LIG", "HETATM", conect="CONECT    1    3\n")],
    "three frames": [block(3, 10 * k) for k in range(3)],
}


@pytest.mark.parametrize("case", sorted(JOINED))
def test_files_joined_with_cat_are_one_structure(tmp_path, case):
    """`cat receptor.pdb ligand.pdb`: blocks closed by END of differing counts
    are one structure (OpenMM and ParmEd read 7 atoms; MDTraj refuses); of one
    count they are frames (MDTraj reads 3)."""
    import parmed
    path = tmp_path / "complex.pdb"
    path.write_text("".join(JOINED[case]))
    system = s.PySystem.from_file(str(path))
    traj = s.PyTrajectory.open_pdb(str(path), system)
    chunk = traj.read_chunk()
    if case == "receptor and ligand":
        xs = [0, 1.5, 3, 4.5, 20, 21.5, 23]
        np.testing.assert_allclose(system.positions0()[:, 0], xs, atol=1e-6)
        # Each file's CONECT records bond its own atoms (serials start again at 1).
        assert sorted(system.atom_table()["bonds"]) == [(0, 1), (4, 6)]
        assert len(registry(path)["name"]) == 7
        omm = openmm_pdb(path)
        assert omm.topology.getNumAtoms() == 7 and omm.getNumFrames() == 1
        np.testing.assert_allclose([10 * p.x for p in omm.positions], xs, atol=1e-5)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            np.testing.assert_allclose(parmed.load_file(str(path)).coordinates[:, 0], xs, atol=1e-5)
        with pytest.raises(ValueError, match="All MODELs must contain the same number of ATOMs"):
            mdtraj_load(path)
        # The trajectory routes read the structure it is: one frame of 7 atoms.
        assert chunk["frames"] == 1 and traj.count_frames() == 1
        np.testing.assert_allclose(chunk["coords"][0, :, 0], xs, atol=1e-5)
        assert s.open_trajectory_auto(str(path), system).read_chunk()["coords"].shape == (1, 7, 3)
    else:
        assert system.n_atoms() == 3
        t = mdtraj_load(path)
        assert (t.n_frames, t.n_atoms) == (3, 3)
        assert chunk["frames"] == 3 and traj.count_frames() == 3
        np.testing.assert_allclose(chunk["coords"], 10 * t.xyz, atol=1e-4)


VMD_RESIDUES = {
    # columns 23-26, the residue numbers read, and the peer that reads them so
    "vmd hexadecimal": (["9998", "9999", "2710", "2711", "2af8"], [9998, 9999, 10000, 10001, 11000], "mdtraj"),
    "upper case": (["9999", "2710", "2AF8"], [9999, 10000, 11000], "mdtraj"),
    "past ffff": (["9999", "2710", "ffff", "****"], [9999, 10000, 65535, 65536], "mdtraj"),
    "2710 after another": (["9997", "2710", "2711"], [9997, 2710, 2711], "mdtraj"),
    "decimal wrap": (["9998", "9999", "0", "1", "2710"], [9998, 9999, 10000, 10001, 12710], "mdanalysis"),
    "hybrid-36": (["9999", "A000", "A001"], [9999, 10000, 10001], "mdtraj"),
}


@pytest.mark.parametrize("case", sorted(VMD_RESIDUES))
def test_vmd_hexadecimal_residue_numbers(tmp_path, case):
    import MDAnalysis as mda
    fields, want, peer = VMD_RESIDUES[case]
    path = tmp_path / "vmd.pdb"
    path.write_text(numbered([("C", "ALA", "A", r) for r in fields]))
    assert s.PySystem.from_file(str(path)).atom_table()["resid"] == want
    assert registry(path)["resid"] == want
    if peer == "mdtraj":
        got = [r.resSeq for r in mdtraj_load(path).topology.residues]
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            got = [int(r) for r in mda.Universe(str(path)).atoms.resids]
    assert got == want


# Hybrid-36 residue fields that do not go on from the numbers before them:
# after a number below 9999 (no writer turns to hybrid-36 there: XXXX and
# ZZZZ written for "unknown") the field goes on from the residue before, as
# OpenMM reads it; after 9999, or first, it is kept as written. Either is
# told once, naming the first such record.
HYBRID36 = {
    # rows (name, resname, columns 23-26), the numbers read, the warning, OpenMM's numbers equal
    "run": ([("CA", "ALA", "9998"), ("CA", "GLY", "9999"), ("CA", "SER", "A000"), ("CA", "THR", "A001")],
            [9998, 9999, 10000, 10001], None, True),
    "XXXX after 2": ([("CA", "ALA", "1"), ("CA", "GLY", "2"), ("CA", "SER", "XXXX"), ("CA", "SER", "XXXX"),
                      ("CA", "THR", "3")], [1, 2, 3, 4, 3],
                     "the residue field 'XXXX' of ATOM 3 (SER, chain A) reads in hybrid-36 as 1127077, which does "
                     "not go on from residue 2 before it (a writer turns to hybrid-36 past 9999): read as residue 3, "
                     "going on from the residue before as a field that does not read does (and 1 more record so)",
                     True),
    "ZZZZ after 9998": ([("CA", "ALA", "9998"), ("N", "GLY", "ZZZZ"), ("CA", "GLY", "ZZZZ"), ("N", "SER", "ZZZZ")],
                        [9998, 9999, 9999, 10000], "reads in hybrid-36 as 1223055, which does not go on from residue "
                        "9998 before it", True),
    "a gap after 9999": ([("CA", "ALA", "9999"), ("CA", "GLY", "A005"), ("CA", "SER", "A006")],
                         [9999, 10005, 10006], "the residue field 'A005' of ATOM 2 (GLY, chain A) reads in hybrid-36 "
                         "as 10005, neither residue 9999 before it nor the one after: kept as written", True),
    "XXXX first": ([("CA", "ALA", "XXXX"), ("CA", "GLY", "XXXX")], [1127077, 1127077],
                   "the residue field 'XXXX' of ATOM 1 (ALA, chain A) reads in hybrid-36 as 1127077, the first residue "
                   "of its model, chain or TER, where a run of hybrid-36 numbers starts at A000 (10000): kept as "
                   "written", False),
    "A000 first": ([("CA", "ALA", "A000"), ("CA", "GLY", "A001")], [10000, 10001], None, True),
}


@pytest.mark.parametrize("case", sorted(HYBRID36))
def test_hybrid36_residue_fields_that_leave_the_run_are_told(tmp_path, case):
    rows, want, told, as_openmm = HYBRID36[case]
    path = tmp_path / "h36.pdb"
    path.write_text(numbered([(n, r, "A", f) for n, r, f in rows]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = s.PySystem.from_file(str(path)).atom_table()["resid"]
    assert got == want
    texts = [str(w.message) for w in caught]
    assert texts == ([] if told is None else [texts[0]]), texts
    if told:
        assert texts[0].startswith(f"{path}: the residue field ") and told in texts[0], texts[0]
    omm = [int(a.residue.id) for a in openmm_pdb(path).topology.atoms()]
    assert (omm == want) == as_openmm, omm


def models_of_nine(n_models, tail="", tail_atoms=0):
    text = "".join(f"MODEL {m + 1}\n" + "".join(atom(k + 1, "C", "ALA", 1, (m + k, 0, 0), "C")
                                                  for k in range(9)) + "ENDMDL\n" for m in range(n_models))
    return text + "".join(atom(k + 1, "C", "ALA", 1, (50 + k, 0, 0), "C") for k in range(tail_atoms)) + tail


def mismatch(path, frame, atoms, first):
    whole = ("frame 0 before it is whole: read it with read_frames(range(1)) or stream it with read_chunk(max_frames=1)"
             if frame == 1 else
             f"frames 0 to {frame - 1} before it are whole: read them with read_frames(range({frame})) "
             f"or stream them with read_chunk(max_frames=1)")
    return (f"parse error: pdb error: {path}: frame {frame}: frame {frame} atom count mismatch in PDB/PDBQT: "
            f"{atoms} atoms where frame 0 has {first}; {whole}")


@pytest.mark.parametrize("case", ["9 + 9", "9 + 9 closed by END", "9 + 892", "cut inside frame 3"])
def test_atoms_after_the_last_model_and_frames_cut_short(tmp_path, case):
    """Atoms after the last ENDMDL that no record closes are a frame (MDTraj
    and gemmi read 9 + 9 as 2 frames; MDTraj refuses 9 + 892, and we refuse
    it naming both counts), and a file cut inside its last frame reads its
    whole frames, told once."""
    import gemmi
    path = tmp_path / "models.pdb"
    if case == "cut inside frame 3":
        lines = models_of_nine(5).splitlines(keepends=True)
        path.write_text("".join(lines[:3 * 11 + 1 + 5]))
    else:
        path.write_text(models_of_nine(1, "END\n" if "END" in case else "", int(case.split()[2])))
    system = s.PySystem.from_file(str(path))
    assert system.n_atoms() == 9
    traj = s.PyTrajectory.open_pdb(str(path), system)
    if case.startswith("9 + 9"):
        assert traj.count_frames() == 2
        chunk = traj.read_chunk()
        np.testing.assert_allclose(chunk["coords"][:, 0, 0], [0, 50])
        t = mdtraj_load(path)
        assert (t.n_frames, t.n_atoms) == (2, 9)
        np.testing.assert_allclose(chunk["coords"], 10 * t.xyz, atol=1e-4)
        assert len(gemmi.read_structure(str(path))) == 2
        return
    if case == "cut inside frame 3":
        told = f"{path}: frame 3 is cut (the file ends in its atom lines): read as its 3 whole frames, frame 3 dropped"
        with pytest.warns(UserWarning) as said:
            assert traj.count_frames() == len(traj) == 3
            assert traj.read_frames([-1])["source_indices"] == [2]
            traj.reset()
            assert traj.read_chunk()["frames"] == 3
        assert [str(w.message) for w in said] == [told]
        return
    frame, atoms = 1, 892
    want = mismatch(path, frame, atoms, 9)
    for call in (traj.count_frames, lambda: traj.read_frames([-1]), traj.read_chunk,
                 lambda: s.open_trajectory_auto(str(path), system).read_frames(range(frame + 1))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == want
    assert traj.read_frames(range(frame))["frames"] == frame
    if case == "9 + 892":
        with pytest.raises(ValueError, match="All MODELs must contain the same number of ATOMs"):
            mdtraj_load(path)


def ligand(resname, x0, end="END\n", names=("C1", "C2", "O1")):
    return "".join(atom(k + 1, n, resname, 1, (x0 + 1.5 * k, 0, 0), n[0], chain="L", record="HETATM")
                   for k, n in enumerate(names)) + end


CAT_BY_NAMES = {
    # text (or a fixture and the text after it), atoms of the structure, frames of the trajectory routes
    "one count, other molecules": (ligand("LIG", 0) + ligand("XYZ", 10), 6, 1),
    "one molecule twice": (ligand("LIG", 0) + ligand("LIG", 10), 3, 2),
    "second file without END": (("adk_open.pdb", ligand("LIG", 50, "", ("C1", "C2", "N1", "O1"))), 3345, 1),
    "second file beginning with MODEL": (ligand("LIG", 0) + "MODEL        1\n" + ligand("XYZ", 10, "ENDMDL\n")
                                         + "END\n", 6, 1),
    "one molecule in a MODEL": (ligand("LIG", 0) + "MODEL        1\n" + ligand("LIG", 10, "ENDMDL\n") + "END\n", 3, 2),
}


@pytest.mark.parametrize("case", sorted(CAT_BY_NAMES))
def test_files_joined_with_cat_are_told_from_frames_by_their_atoms(tmp_path, fixtures, case):
    """Blocks are frames only where they repeat the first block's atoms (count,
    names, residue names); otherwise one structure of all their atoms, as
    OpenMM reads the END cases. A second file beginning with MODEL follows the
    same rule, where OpenMM reads its atoms as a second frame of the first
    file's; frames of one molecule read as MDTraj reads them."""
    text, n_atoms, n_frames = CAT_BY_NAMES[case]
    if isinstance(text, tuple):
        text = (fixtures / "peer" / text[0]).read_text() + text[1]
    path = tmp_path / "cat.pdb"
    path.write_text(text)
    system = s.PySystem.from_file(str(path))
    assert system.n_atoms() == n_atoms and len(registry(path)["name"]) == n_atoms
    for traj in (s.PyTrajectory.open_pdb(str(path), system), s.open_trajectory_auto(str(path), system)):
        chunk = traj.read_chunk()
        assert chunk["coords"].shape == (n_frames, n_atoms, 3)
        np.testing.assert_allclose(chunk["coords"][0], system.positions0(), atol=1e-6)
    omm = openmm_pdb(path)
    if "MODEL" in case and n_frames == 1:
        assert (omm.topology.getNumAtoms(), omm.getNumFrames()) == (3, 2)
        np.testing.assert_allclose(system.positions0()[:, 0], [0, 1.5, 3, 10, 11.5, 13], atol=1e-6)
        return
    assert omm.topology.getNumAtoms() == n_atoms
    if n_frames == 1:
        np.testing.assert_allclose(10 * np.array([[p.x, p.y, p.z] for p in omm.positions]), system.positions0(),
                                   atol=1e-4)
        return
    # Frames of one molecule, as MDTraj reads them (OpenMM keeps the last END block's positions).
    t = mdtraj_load(path)
    assert (t.n_frames, t.n_atoms) == (2, 3)
    np.testing.assert_allclose(chunk["coords"], 10 * t.xyz, atol=1e-4)

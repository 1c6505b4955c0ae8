"""Structure files of several frames or molecules read as their first one
on every route (packing from .inp and JSON, the structure registry), Tinker
cells and bonded partners, and the author columns of the mmCIF we write:
checked against Packmol, MDAnalysis, gemmi and OpenMM's PDBxFile."""
import contextlib
import json
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

FRAME0 = np.array([[0.0, 0.0, 0.0], [1.1, 0.0, 0.0], [-0.4, 1.0, 0.0], [-0.4, -0.5, 0.9], [-0.4, -0.5, -0.9]])
NAMES = ["C", "H", "H", "H", "Cl"]


def xyz_frames(path, n_frames=2):
    with open(path, "w") as f:
        for k in range(n_frames):
            f.write(f"5\nframe {k}\n")
            for name, (x, y, z) in zip(NAMES, FRAME0 * (1 + 0.5 * k)):
                f.write(f"{name} {x:.4f} {y:.4f} {z:.4f}\n")


def mol2_library(path):
    """Two molecules: a 5-atom one with 4 bonds, then a 2-atom one."""
    atoms = "".join(f"{i + 1} {n}{i + 1} {x:.4f} {y:.4f} {z:.4f} {n}\n" for i, (n, (x, y, z)) in
                    enumerate(zip(NAMES, FRAME0)))
    first = ("@<TRIPOS>MOLECULE\nm1\n5 4 0 0 0\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n" + atoms +
             "@<TRIPOS>BOND\n1 1 2 1\n2 1 3 1\n3 1 4 1\n4 1 5 1\n")
    second = "@<TRIPOS>MOLECULE\nm2\n2 1 0 0 0\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n" \
             "1 O1 9.0 9.0 9.0 O.3\n2 H2 9.9 9.0 9.0 H\n@<TRIPOS>BOND\n1 1 2 1\n"
    path.write_text(first + second)


def centred(xyz):
    xyz = np.asarray(xyz, np.float64)
    return xyz - xyz.mean(axis=0)


def packed_once(path, fmt=None):
    """The structure as the packer reads it, placed once without rotation."""
    spec = {"path": str(path), "count": 1, "fixed": True, "positions": [[20.0, 20.0, 20.0]],
            "fixed_eulers": [[0.0, 0.0, 0.0]]}
    if fmt:
        spec["format"] = fmt
    return s.pack_from_json(json.dumps({"box": {"size": [40, 40, 40]}, "structures": [spec], "seed": 1}))


def inp_text(path, out, filetype):
    return (f"tolerance 2.0\nseed 3\nfiletype {filetype}\noutput {out}\nstructure {path}\n  number 2\n"
            "  inside box 0. 0. 0. 20. 20. 20.\nend structure\n")


def first_molecule_only(kind):
    """The mol2 reader's word on the molecule after the first it leaves out."""
    if kind != "mol2":
        return contextlib.nullcontext()
    return pytest.warns(UserWarning, match=r"x\.mol2 holds 2 molecules: the structure is the first of them, and the "
                                           r"1 after it are left out$")


@pytest.mark.parametrize("kind", ["xyz", "mol2"])
def test_a_file_of_several_frames_or_molecules_is_its_first_one(kind, tmp_path):
    path = tmp_path / f"x.{kind}"
    xyz_frames(path) if kind == "xyz" else mol2_library(path)
    with first_molecule_only(kind):
        once = packed_once(path)
    assert once["name"] == (NAMES if kind == "xyz" else [f"{n}{i + 1}" for i, n in enumerate(NAMES)])
    np.testing.assert_allclose(centred(once["coords"]), centred(FRAME0), atol=1e-4)
    assert once["bonds"] == ([] if kind == "xyz" else [(0, 1), (0, 2), (0, 3), (0, 4)])

    # A Packmol input asking for two copies packs two of the first frame.
    inp = tmp_path / "two.inp"
    inp.write_text(inp_text(path, tmp_path / "out.xyz", kind))
    with first_molecule_only(kind):
        d = s.pack_from_inp(str(inp))
    assert len(d["name"]) == 10 and d["name"] == once["name"] * 2
    for k in range(2):
        got = centred(d["coords"][5 * k:5 * k + 5])
        # Each copy is the first frame, rotated: the same distances.
        dist = lambda x: np.linalg.norm(x[:, None] - x[None], axis=-1)
        np.testing.assert_allclose(dist(got), dist(FRAME0), atol=1e-3)

    # The structure registry reads the first frame's atoms, and refuses both frames' count.
    with first_molecule_only(kind):
        s.PyStructureWriter.open(str(path), 5)
    with pytest.raises(RuntimeError, match="count"), first_molecule_only(kind):
        s.PyStructureWriter.open(str(path), 10)


def test_packmol_packs_the_first_frame_of_a_multi_frame_xyz(tmp_path):
    path = tmp_path / "x.xyz"
    xyz_frames(path, n_frames=5)
    inp = tmp_path / "two.inp"
    inp.write_text(inp_text(path, tmp_path / "packmol.xyz", "xyz"))
    with open(inp) as stdin:
        subprocess.run([shutil.which("packmol") or "packmol"], stdin=stdin, cwd=tmp_path, check=True,
                       capture_output=True, timeout=120)
    peer = (tmp_path / "packmol.xyz").read_text().split("\n")
    assert int(peer[0]) == 10
    assert len(s.pack_from_inp(str(inp))["name"]) == 10


def test_a_mol2_library_reads_as_the_first_of_the_molecules_mdanalysis_gives(fixtures):
    import MDAnalysis as mda

    path = fixtures / "peer" / "mol2" / "Molecules.mol2"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    assert u.trajectory.n_frames == 200 and len(u.atoms) == 49
    with pytest.warns(UserWarning, match=r"Molecules\.mol2 holds 200 molecules: the structure is the first of them"):
        once = packed_once(path)
    assert once["name"] == list(u.atoms.names)
    np.testing.assert_allclose(centred(once["coords"]), centred(u.atoms.positions), atol=1e-3)
    assert sorted(once["bonds"]) == sorted(tuple(sorted(map(int, b.indices))) for b in u.bonds)


WATER = " 1 OW 0.0 0.0 0.0 1 2 3\n 2 HW 0.9572 0.0 0.0 2 1\n 3 HW -0.24 0.927 0.0 2 1\n"


@pytest.mark.parametrize("name, text, fmt", [
    ("plain.txyz", "3 water\n" + WATER, "TXYZ"),
    ("boxed.txyz", "3 water\n 18.643 18.643 20.0 90.0 90.0 120.0\n" + WATER, "TXYZ"),
    ("test.txyz", None, "TXYZ"),
    ("test.arc", None, "ARC"),
])
def test_tinker_files_read_as_mdanalysis_reads_them(name, text, fmt, fixtures, tmp_path):
    import MDAnalysis as mda

    path = fixtures / "peer" / "coordinates" / name if text is None else tmp_path / name
    if text is not None:
        path.write_text(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path), format=fmt)
    once = packed_once(path, "txyz")
    assert once["name"] == list(u.atoms.names)  # no atom shifted by a box line
    np.testing.assert_allclose(centred(once["coords"]), centred(u.atoms.positions), atol=1e-4)
    assert sorted(once["bonds"]) == sorted(tuple(sorted(map(int, b.indices))) for b in u.bonds)
    assert len(once["bonds"]) == len(set(once["bonds"])) > 0

    # The box and bonds reach a PDB written from the registry's template.
    n = len(u.atoms)
    out = tmp_path / "out.pdb"
    s.PyStructureWriter.open(str(path), n, "txyz").write_structure(str(out), np.zeros((n, 3), np.float32))
    lines = out.read_text().splitlines()
    cryst1 = next(l for l in lines if l.startswith("CRYST1"))
    if u.dimensions is None:
        assert "Unit cell missing; CRYST1 set to unitary values" in out.read_text()
    else:
        cell = [float(cryst1[6:15]), float(cryst1[15:24]), float(cryst1[24:33]),
                float(cryst1[33:40]), float(cryst1[40:47]), float(cryst1[47:54])]
        np.testing.assert_allclose(cell, u.dimensions, atol=2e-3)
    conect = {(int(l[6:11]) - 1, int(l[11 + 5 * k:16 + 5 * k]) - 1) for l in lines if l.startswith("CONECT")
              for k in range((len(l) - 11) // 5)}
    assert {tuple(sorted(b)) for b in conect} == {tuple(sorted(map(int, b.indices))) for b in u.bonds}


@pytest.mark.parametrize("text, message", [
    ("2 t\n1 C 0 0 0 1 3\n2 O 1 0 0 5 1\n", "line 2: tinker bonded partner 3 outside atoms 1 to 2"),
    ("1 t\n 10 10 10 90 90\n1 C 0 0 0 1\n", "line 2: tinker xyz box line needs six numbers"),
])
def test_a_bad_tinker_line_is_named(text, message, tmp_path):
    path = tmp_path / "bad.txyz"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=message):
        packed_once(path, "txyz")


def pdb_line(serial, name, resname, chain, resid, icode, xyz, occ, b, element):
    return (f"ATOM  {serial:5d} {name:<4} {resname:>3} {chain}{resid:4d}{icode}   "
            f"{xyz[0]:8.3f}{xyz[1]:8.3f}{xyz[2]:8.3f}{occ:6.2f}{b:6.2f}          {element:>2}\n")


# GLY 56 and ALA 56A of chain A (as in a PDB entry's insertions), SER 57 of chain B.
ROWS = [(" N", "GLY", "A", 56, " ", 1.00, 10.00, "N"), (" CA", "GLY", "A", 56, " ", 1.00, 11.50, "C"),
        (" N", "ALA", "A", 56, "A", 0.50, 12.25, "N"), (" CA", "ALA", "A", 56, "A", 0.50, 13.00, "C"),
        (" N", "SER", "B", 57, " ", 0.75, 20.00, "N")]


@pytest.fixture
def inserted(tmp_path):
    pdb = tmp_path / "ins.pdb"
    pdb.write_text("".join(pdb_line(i + 1, n, r, c, q, ic, (1.5 * i, 0.3 * i, 1.0), o, b, e)
                           for i, (n, r, c, q, ic, o, b, e) in enumerate(ROWS)) + "END\n")
    return packed_once(pdb)


def residues_of(rows):
    return [(c, q, ic.strip(), r) for _, r, c, q, ic, *_ in rows]


def test_the_packed_dict_carries_insertion_codes_occupancies_and_b_factors(inserted, tmp_path):
    d = inserted
    assert list(d)[13:16] == ["insertion_code", "occupancy", "b_factor"]
    assert d["insertion_code"] == ["", "", "A", "A", ""]
    assert d["occupancy"] == [r[5] for r in ROWS] and d["b_factor"] == [r[6] for r in ROWS]
    s.pack_write_output(d, "pdb", str(tmp_path / "o.pdb"), 1.0, False, 0.0, False, False)
    atoms = [l for l in (tmp_path / "o.pdb").read_text().splitlines() if l.startswith("ATOM")]
    assert [l[26] for l in atoms] == [" ", " ", "A", "A", " "]
    assert [(float(l[54:60]), float(l[60:66])) for l in atoms] == [(r[5], r[6]) for r in ROWS]
    # Without the keys (a dict made by hand) the writers' defaults stand.
    bare = {k: v for k, v in d.items() if k not in ("insertion_code", "occupancy", "b_factor")}
    s.pack_write_output(bare, "pdb", str(tmp_path / "bare.pdb"), 1.0, False, 0.0, False, False)
    atoms = [l for l in (tmp_path / "bare.pdb").read_text().splitlines() if l.startswith("ATOM")]
    assert {(l[26], l[54:66]) for l in atoms} == {(" ", "  1.00  0.00")}


@pytest.mark.parametrize("fmt, far", [("mmcif", False), ("pdb", True)])  # written, or the PDB fallback
def test_mmcif_written_reads_back_in_gemmi_openmm_and_ours(fmt, far, inserted, tmp_path):
    import gemmi
    from openmm.app import PDBxFile

    d = inserted
    if far:
        d["coords"][4, 0] = 12000.0  # past the PDB's columns
    out = s.pack_write_output(d, fmt, str(tmp_path / ("o.cif" if fmt == "mmcif" else "o.pdb")),
                              1.0, True, 0.0, False, False)
    assert (out["format"], out["fallback_applied"]) == ("mmcif", far)
    path = out["path"]

    st = gemmi.read_structure(path)
    got = [(ch.name, r.seqid.num, r.seqid.icode.strip(), r.name) for ch in st[0] for r in ch]
    assert got == list(dict.fromkeys(residues_of(ROWS)))
    atoms = [(a.name, a.occ, a.b_iso) for ch in st[0] for r in ch for a in r]
    assert atoms == [(n.strip(), o, b) for n, _, _, _, _, o, b, _ in ROWS]
    st.remove_alternative_conformations()
    assert st[0].count_atom_sites() == len(ROWS)

    cif = PDBxFile(path)
    got = [(r.chain.id, int(r.id), r.insertionCode.strip(), r.name) for r in cif.topology.residues()]
    assert got == list(dict.fromkeys(residues_of(ROWS)))
    assert [a.name for a in cif.topology.atoms()] == [r[0].strip() for r in ROWS]

    back = packed_once(path)
    assert list(zip(back["chain"], back["resid"], back["insertion_code"], back["resname"])) == \
        residues_of(ROWS)


def test_a_peptide_written_as_mmcif_reads_in_openmm(tmp_path):
    import gemmi
    from openmm.app import PDBxFile

    path = tmp_path / "pep.cif"
    s.pep_build(sequence="ACDG", output=str(path))
    # Built without a box: no cell, which OpenMM would turn into box vectors.
    assert "_cell." not in path.read_text()
    assert [r.name for r in PDBxFile(str(path)).topology.residues()] == ["ALA", "CYS", "ASP", "GLY"]
    assert [r.seqid.num for r in gemmi.read_structure(str(path))[0][0]] == [1, 2, 3, 4]


# Primes inside names, quoted or not, and turn ids 'A'"' in a loop before the
# atoms (as the PDB writes nucleic acids and Biopython's 1MOM holds them).
PRIMED_CIF = """data_1MOM
loop_
_struct_conf.conf_type_id
_struct_conf.id
_struct_conf.pdbx_PDB_helix_id
TURN_P TURN_P1 'A'"'
TURN_P TURN_P2 'B'"'
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
ATOM 1 O O5' DA A 1 0.0 0.0 0.0
ATOM 2 C C5' DA A 1 1.0 0.0 0.0
ATOM 3 C "C4'" DA A 1 2.0 0.0 0.0
ATOM 4 O 'O4'' DA A 1 3.0 0.0 0.0
ATOM 5 C C1' DA A 1 4.0 0.0 0.0
ATOM 6 N N9 DA A 1 5.0 0.0 0.0
"""


def test_cif_values_with_quotes_inside_read_as_gemmi_reads_them(tmp_path):
    import gemmi

    path = tmp_path / "primed.cif"
    path.write_text(PRIMED_CIF)
    block = gemmi.cif.read(str(path))[0]
    want = [gemmi.cif.as_string(v) for v in block.find_values("_atom_site.label_atom_id")]
    assert want == ["O5'", "C5'", "C4'", "O4'", "C1'", "N9"]
    assert s.PySystem.from_file(str(path)).atom_table()["name"] == want
    assert packed_once(path)["name"] == want
    # A file of no atom_site loop holds no atoms, whatever its loops hold.
    bare = tmp_path / "bare.cif"
    bare.write_text("data_x\nloop_\n_x.a\n_x.b\n1 2 3\n")
    with pytest.raises(RuntimeError, match=f"^parse error: {bare}: no atoms found in pdbx$"):
        s.PySystem.from_file(str(bare))


def test_names_with_quotes_inside_written_as_mmcif_read_back_here_and_in_gemmi(inserted, tmp_path):
    import gemmi

    names = ["O5'", "C' B", "X\" Y' Z", "'A'\"'", "AB'"]
    d = dict(inserted)
    d["name"] = names
    d["resname"] = ["DA", "DA", "DA", "DA", "DA"]
    out = s.pack_write_output(d, "mmcif", str(tmp_path / "q.cif"), 1.0, False, 0.0, False, False)
    block = gemmi.cif.read(out["path"])[0]
    # A quote of each kind before a blank takes a text field, whose value
    # gemmi gives from the line break after its opening ";".
    got = [gemmi.cif.as_string(v) for v in block.find_values("_atom_site.label_atom_id")]
    assert got == names[:2] + ["\n" + names[2]] + names[3:]
    assert s.PySystem.from_file(out["path"]).atom_table()["name"] == names

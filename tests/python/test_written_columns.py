"""What the fixed-column writers do with a packed box and with values wider
than their columns: a given box is written as CRYST1 by PDB and PQR as by
the other formats (add_box_sides only widens it); a chain of more than one
character, a residue number past its digits and an insertion code a format
cannot hold are written as the columns allow and said, naming each and the
mmCIF route, which keeps them whole; no insertion code reads back as digits
of a residue number. Checked by MDAnalysis reading the files back."""
import json
import warnings

import numpy as np
import pytest

import sylo_py as s


def cell_read(path):
    """The cell as a peer reads it: MDAnalysis a PDB's, ParmEd a PQR's (MDAnalysis reads none there)."""
    if str(path).endswith(".pqr"):
        import parmed
        box = parmed.load_file(str(path)).box
        return None if box is None else list(box)
    return mda(path).dimensions


def mda(path):
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def write(d, fmt, path, add_box_sides=False, fix=0.0):
    scale = 0.1 if fmt == "gro" else 1.0
    return s.pack_write_output(d, fmt, str(path), scale, add_box_sides, fix, False, False)


def four_atoms(**over):
    d = {"coords": np.arange(12, dtype=np.float32).reshape(4, 3), "box": [20.0, 20.0, 20.0],
         "name": ["N", "CA", "C", "O"], "element": ["N", "C", "C", "O"], "resname": ["ALA"] * 4,
         "resid": [1, 1, 2, 2], "chain": ["A"] * 4}
    d.update(over)
    return d


@pytest.mark.parametrize("fmt", ["pdb", "pqr"])
@pytest.mark.parametrize("box,add,fix,cell", [
    ([20.0, 20.0, 20.0], False, 0.0, [20, 20, 20, 90, 90, 90]),
    ([20.0, 20.0, 20.0], True, 2.0, [22, 22, 22, 90, 90, 90]),
    ([20.0, 25.0, 30.0, 90.0, 90.0, 60.0], False, 0.0, [20, 25, 30, 90, 90, 60]),
    (None, False, 0.0, None),
    (None, True, 3.0, [3, 3, 3, 90, 90, 90]),
])
def test_a_given_box_is_written_as_cryst1(tmp_path, fmt, box, add, fix, cell):
    out = tmp_path / f"b.{fmt}"
    assert write(four_atoms(box=box), fmt, out, add, fix)["warnings"] == []
    first = out.read_text().splitlines()[0]
    if cell is None:
        assert not first.startswith("CRYST1") and cell_read(out) is None
    else:
        assert first.startswith("CRYST1")
        np.testing.assert_allclose(cell_read(out), cell, atol=2e-3)


def test_the_readme_packing_box_reaches_pdb(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "water.pdb").write_text(
        "HETATM    1  OW  SOL A   1       0.000   0.000   0.000  1.00  0.00           O\n"
        "HETATM    2  HW1 SOL A   1       0.816   0.577   0.000  1.00  0.00           H\n"
        "HETATM    3  HW2 SOL A   1      -0.816   0.577   0.000  1.00  0.00           H\nEND\n")
    packed = s.pack_from_json(json.dumps({"box": {"size": [20, 20, 20]}, "seed": 1,
                                          "structures": [{"path": "water.pdb", "count": 20}]}))
    for fmt in ("pdb", "pqr"):
        write(packed, fmt, tmp_path / f"box.{fmt}")
        np.testing.assert_allclose(cell_read(tmp_path / f"box.{fmt}"), [20] * 3 + [90] * 3, atol=1e-3)


# Chains of three characters and a blank one, residue numbers past 9999
# and 99999, insertion codes: a digit after a number of four digits and a
# letter after one of six.
WIDE = four_atoms(chain=["ABC", "ABC", "B", " "], resid=[1000, 1000, 100000, 100000],
                  insertion_code=["0", "0", "B", ""])


@pytest.mark.parametrize("fmt,warning,resids,codes", [
    ("pdb", "PDB output wrote 1 chain as the one character its column holds: 'ABC' as 'A' (2 atoms from atom 0); "
            "wrote 1 residue number as the last four digits its column holds: 100000 as 0 (2 atoms from atom 2); "
            "write mmcif to keep every chain and residue number whole",
     [1000, 1000, 0, 0], ["0", "0", "B", ""]),
    ("pqr", "PQR output wrote 1 chain as the one character its column holds: 'ABC' as 'A' (2 atoms from atom 0); "
            "wrote 1 atom without a chain in chain 'A' (first atom 3), as readers take every line of a PQR file to "
            "have a chain once one has; left out 1 insertion code (a PQR line keeps a letter after the number, where "
            "a digit would read back as one of the number's): '0' of residue 1000 (2 atoms from atom 0); write mmcif "
            "to keep every chain and insertion code whole",
     [1000, 1000, 100000, 100000], ["", "", "B", ""]),
    ("crd", "CRD output left out 2 insertion codes (MDAnalysis reads the residue-id column as a number, and a digit "
            "code would read back as one of its digits): '0' of residue 1000 (2 atoms from atom 0), 'B' of residue "
            "100000 (atom 2); write mmcif to keep every insertion code whole",
     [1000, 1000, 100000, 100000], None),
    ("gro", "GRO output wrote 1 residue number as the last five digits its column holds, as GROMACS writes them: "
            "100000 as 0 (2 atoms from atom 2); left out 2 insertion codes (the format has no column for them): '0' of "
            "residue 1000 (2 atoms from atom 0), 'B' of residue 100000 (atom 2); write mmcif to keep every residue "
            "number and insertion code whole",
     [1000, 1000, 0, 0], None),  # MDAnalysis reads a GRO's wrapped numbers on, as 100000
])
def test_what_its_columns_cannot_hold_is_said_and_never_read_as_digits(tmp_path, fmt, warning, resids, codes):
    out = tmp_path / f"w.{fmt}"
    assert write(WIDE, fmt, out)["warnings"] == [warning]
    u = mda(out)
    assert list(u.atoms.resids) == (WIDE["resid"] if fmt == "gro" else resids)
    if codes is not None:
        assert list(u.atoms.icodes) == codes
    back = s.PySystem.from_file(str(out)).atom_table()
    assert back["resid"] == resids
    # mmCIF keeps every one of them whole, and says nothing.
    assert write(WIDE, "cif", tmp_path / "w.cif")["warnings"] == []
    cif = s.PySystem.from_file(str(tmp_path / "w.cif")).atom_table()
    assert cif["resid"] == WIDE["resid"] and cif["insertion_code"] == WIDE["insertion_code"]
    text = (tmp_path / "w.cif").read_text()
    assert " ALA ABC 1000 " in text and " ALA ABC N 1 1\n" in text


def test_a_pqr_without_chains_leaves_the_column_blank(tmp_path):
    out = tmp_path / "n.pqr"
    assert write(four_atoms(chain=[" "] * 4), "pqr", out)["warnings"] == []
    atoms = [line.split() for line in out.read_text().splitlines() if line.startswith("ATOM")]
    assert {len(t) for t in atoms} == {10}
    assert list(mda(out).atoms.resids) == [1, 1, 2, 2]


def test_long_names_in_crd_and_many_numbers_are_said_in_short(tmp_path):
    n = 20
    d = {"coords": np.zeros((n, 3), np.float32), "box": [20.0] * 3, "name": ["CARBONYL10"] + ["C"] * (n - 1),
         "element": ["C"] * n, "resname": ["LIGANDNAME"] * n, "resid": list(range(10001, 10001 + n)),
         "chain": ["A"] * n}
    [crd] = write(d, "crd", tmp_path / "l.crd")["warnings"]
    assert crd == ("CRD output cut 2 names to the 8 characters its columns hold: residue name 'LIGANDNAME' to "
                   "'LIGANDNA' (20 atoms from atom 0), atom name 'CARBONYL10' to 'CARBONYL' (atom 0); write mmcif to "
                   "keep every name whole")
    [pdb] = write(d, "pdb", tmp_path / "l.pdb")["warnings"]
    assert pdb.endswith("wrote 20 residue numbers as the last four digits its column holds: 10001 as 1 (atom 0), "
                        "10002 as 2 (atom 1), 10003 as 3 (atom 2), 10004 as 4 (atom 3), 10005 as 5 (atom 4), "
                        "10006 as 6 (atom 5), 10007 as 7 (atom 6), 10008 as 8 (atom 7) and 12 more; write mmcif to "
                        "keep every name and residue number whole")
    # Hexadecimal residue numbers are no cut.
    hexed = s.pack_write_output(d, "pdb", str(tmp_path / "h.pdb"), 1.0, False, 0.0, False, True)["warnings"]
    assert len(hexed) == 1 and "residue number" not in hexed[0]


def test_every_route_says_a_long_chain_and_a_wrapped_number(tmp_path):
    gro = tmp_path / "t.gro"
    gro.write_text("t\n    3\n" + "".join(f"{r:5d}ALA  {n:>5}{i + 1:5d}{0.1 * i:8.3f}   0.000   0.000\n"
                                            for i, (r, n) in enumerate([(7, "N"), (12345, "CA"), (12345, "C")]))
                   + "   2.0 2.0 2.0\n")
    number = ("wrote 1 residue number as the last four digits its column holds: 12345 as 2345 (2 atoms from "
              "atom 1)")
    # The PDB trajectory writer, of a system whose chain has two characters.
    table = s.PySystem.from_file(str(gro)).atom_table()
    system = s.PySystem.from_arrays({**table, "chain": ["AB"] * 3})
    with pytest.warns(UserWarning) as seen:
        w = s.PyTrajectoryWriter.open(str(tmp_path / "t.pdb"), "pdb", 3, system=system)
    assert [str(x.message) for x in seen] == [
        "PDB output wrote 1 chain as the one character its column holds: 'AB' as 'A' (3 atoms from atom 0); "
        + number + "; write mmcif to keep every chain and residue number whole"]
    w.write_frame(np.zeros((3, 3), np.float32))
    del w
    assert list(mda(tmp_path / "t.pdb").atoms.chainIDs) == ["A"] * 3
    # The structure writer and the frame editor, on the GRO template.
    said = f"PDB output {number}; write mmcif to keep every residue number whole"
    with pytest.warns(UserWarning) as seen:
        s.PyStructureWriter.open(str(gro), 3).write_structure(str(tmp_path / "one.pdb"), np.zeros((3, 3), np.float32))
    assert [str(x.message) for x in seen] == [said]
    xtc = tmp_path / "t.xtc"
    w = s.PyTrajectoryWriter.open(str(xtc), "xtc", 3)
    w.write_frame(np.zeros((3, 3), np.float32), time_ps=0.0)
    del w
    assert s.PyFrameEditor.run(str(gro), str(xtc), str(tmp_path / "f.pdb"))["warnings"] == [said]

"""mmCIF read by CIF 1.1's grammar, against gemmi: reserved words and tags in
any case, comments after white space, text fields that hold the rest of
their opening line and close only at a ';' in column 1, the cell as items
or a one-row loop, and integer columns whose values are no integer refused
naming the row and the tag where gemmi refuses them, as are atoms in two
data blocks and a tag given twice in a block; and every value our
writer gives (UTF-8, control characters) read back by gemmi as written."""
import random

import numpy as np
import pytest

import sylo_py as s

gemmi = pytest.importorskip("gemmi")

TAGS = ["group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id", "label_asym_id",
        "label_seq_id", "Cartn_x", "Cartn_y", "Cartn_z", "pdbx_PDB_model_num"]
HEAD = "data_x\nloop_\n" + "".join(f"_atom_site.{t}\n" for t in TAGS)
ROWS = ("ATOM 1 C C1' . DA A 1 0 0 0 1\n"
        "ATOM 2 O O5' . DA A 1 1.5 0 0 1\n"
        "ATOM 3 N N . DA A 1 3 0 0 1\n")
# Loops of other categories before the atoms, in the forms the atom loop takes.
STRUCT_CONF = ("data_x\nloop_\n_struct_conf.conf_type_id\n_struct_conf.id\n_struct_conf.beg_label_asym_id\n"
               "_struct_conf.details\nHELX_P HELX_P1 A 'one helix'\nTURN_P TURN_P1 A ?\n")

# name: file text (forms gemmi reads whole)
READ = {
    "LOOP_": HEAD.replace("loop_", "LOOP_") + ROWS,
    "tags upper-cased": HEAD.replace("_atom_site.", "_ATOM_SITE.").upper().replace("DATA_X", "data_x") + ROWS,
    "tags mixed case": HEAD.replace("label_atom_id", "Label_Atom_ID").replace("Cartn_x", "CARTN_X") + ROWS,
    "comment after a row": HEAD + ROWS.replace("0 0 0 1\n", "0 0 0 1 # the first atom\n"),
    "comment ending the file": HEAD + ROWS[:-1] + " # the third atom\n",
    "comment between values": HEAD + ROWS.replace("1.5 0 0 1", "1.5 # x\n0 0 1"),
    "# inside values": HEAD + ROWS.replace("O5'", "O#5").replace("C1'", "'#C1'"),
    "text field on its opening line": HEAD + ROWS.replace("O5'", "\n;O5'\n;\n"),
    "text field after an empty opening line": HEAD + ROWS.replace("O5'", "\n;\nO5'\n;\n"),
    "text field with a blank before a ;": HEAD + ROWS.replace("O5'", "\n;O5'\n ;\n;\n"),
    "; after a blank is a bare value": HEAD + ROWS.replace("O5'", "\n ;O5'"),
    "a model number written 01": HEAD + ROWS.replace("0 0 1\nATOM 3", "0 0 01\nATOM 3"),
    "a heading after the rows": HEAD + ROWS + "data_y\n",
    "struct_conf in every form": (STRUCT_CONF.replace("loop_", "Loop_").replace("_struct_conf.id", "_STRUCT_CONF.ID")
                                  .replace("'one helix'", "\n;one\nhelix\n;")
                                  .replace("A ?", "A ? # a turn")) + HEAD[7:] + ROWS,
    "struct_conf text field on its opening line": STRUCT_CONF.replace("'one helix'", "\n;one helix\n;") + HEAD[7:] + ROWS,
    "a second block without atoms": HEAD + ROWS + "data_y\n_cell.length_a 5\n",
    "one tag in two blocks": HEAD.replace("data_x\n", "data_x\n_struct.title a\n") + ROWS + "data_y\n_struct.title b\n",
    "one tag in two save frames and the block": HEAD.replace(
        "data_x\n", "data_x\nsave_a\n_struct.title a\nsave_\nsave_b\n_struct.title b\nsave_\n_struct.title c\n") + ROWS,
}

# name: (file text, what our refusal says); gemmi refuses each.
REFUSED = {
    "a model number 1#c": (HEAD + ROWS[:-2] + "1#c\n",
                           "line 17: _atom_site row 3: _atom_site.pdbx_PDB_model_num '1#c' is not an integer"),
    "a residue number 2.5": (HEAD + ROWS.replace(" 1 1.5", " 2.5 1.5"),
                             "line 16: _atom_site row 2: _atom_site.label_seq_id '2.5' is not an integer"),
    "an author residue number 1#c": (
        HEAD.replace("_atom_site.pdbx", "_atom_site.auth_seq_id\n_atom_site.pdbx")
        + ROWS.replace(" 0 0 1\n", " 0 0 1#c 1\n", 1).replace(" 0 0 1\n", " 0 0 1 1\n"),
        "line 16: _atom_site row 1: _atom_site.auth_seq_id '1#c' is not an integer"),
    "a text field closed by ;x": (HEAD + ROWS.replace("O5'", "\n;O5'\n;x\n"),
                                  "line 2: the _atom_site loop holds 37 values for its 12 tags"),
    "a struct_conf text field closed by ;x": (
        STRUCT_CONF.replace("'one helix'", "\n;one\n;helix") + HEAD[7:] + ROWS,
        "line 2: the _struct_conf loop holds 9 values for its 4 tags"),
    "a quote left open": (HEAD + ROWS.replace("O5'", "'O5"),
                          "line 16: a quoted value is not closed on its line"),
    "a text field left open": (HEAD + ROWS + ";a note\n", "line 18: a text field (';') is not closed before the "
                                                         "file's end"),
    "atoms in two blocks": (HEAD + ROWS + HEAD.replace("data_x", "data_y") + ROWS,
                            "line 18: atoms stand in two data blocks, data_x (line 1) and data_y: one structure is "
                            "read from one block"),
    "an item given twice": (HEAD.replace("data_x\n", "data_x\n_cell.length_a 30.0\n_cell.length_a 99\n") + ROWS,
                            "line 3: _cell.length_a is given twice in data block data_x (first at line 2), letter "
                            "case apart"),
    "an item given twice in another case": (
        HEAD.replace("data_x\n", "data_x\n_cell.length_b 30.0\n_CELL.LENGTH_B 99\n") + ROWS,
        "line 3: _CELL.LENGTH_B is given twice in data block data_x (first at line 2)"),
    "an item a later loop lists": (HEAD.replace("data_x\n", "data_x\n_atom_site.id 5\n") + ROWS,
                                   "line 5: _atom_site.id is given twice in data block data_x (first at line 2)"),
    "an item after a loop that lists it": (HEAD + ROWS + "_atom_site.ID 7\n",
                                           "line 18: _atom_site.ID is given twice in data block data_x (first at "
                                           "line 4)"),
    "two loops of one tag": (HEAD + ROWS + "loop_\n_atom_site.id\n_atom_site.foo\n1 2\n",
                             "line 19: _atom_site.id is given twice in data block data_x (first at line 4)"),
}


def gemmi_atoms(path):
    """gemmi's atoms; a text field's name without the line feed of its empty
    opening line, which gemmi keeps and CIF 1.1 leaves out of the value."""
    st = gemmi.read_structure(str(path), format=gemmi.CoorFormat.Mmcif)
    return [(a.name.removeprefix("\n"), r.name, r.seqid.num, a.element.name, round(a.pos.x, 3))
            for r in st[0][0] for a in r]


def our_atoms(path):
    system = s.PySystem.from_file(str(path))
    t = system.atom_table()
    x = np.asarray(system.positions0())[:, 0]
    return list(zip(t["name"], t["resname"], t["resid"], t["element"], [round(float(v), 3) for v in x]))


@pytest.mark.parametrize("form", list(READ), ids=list(READ))
def test_cif_forms_read_as_gemmi_reads_them(form, tmp_path):
    path = tmp_path / "f.cif"
    path.write_text(READ[form])
    want = gemmi_atoms(path)
    assert [a[0] for a in want] == ["C1'", "O5'", "N"] or form.startswith(("# inside", "; after", "text field with")), \
        want
    assert our_atoms(path) == want


@pytest.mark.parametrize("form", list(REFUSED), ids=list(REFUSED))
def test_cif_forms_gemmi_refuses_are_refused_naming_the_line(form, tmp_path):
    text, told = REFUSED[form]
    path = tmp_path / "f.cif"
    path.write_text(text)
    with pytest.raises((RuntimeError, ValueError)):
        gemmi.read_structure(str(path), format=gemmi.CoorFormat.Mmcif)
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(path))
    assert str(e.value).startswith(f"parse error: {path}: {told}"), str(e.value)


CELL = (50.0, 60.0, 70.0, 90.0, 100.0, 90.0)
ITEMS = "".join(f"_cell.{k} {v:g}\n" for k, v in zip(
    ("length_a", "length_b", "length_c", "angle_alpha", "angle_beta", "angle_gamma"), CELL))
CELL_LOOP = "loop_\n" + "".join(l.split()[0] + "\n" for l in ITEMS.splitlines()) + \
    " ".join(l.split()[1] for l in ITEMS.splitlines()) + "\n"
CELLS = {
    "items": ITEMS,
    "items upper-cased": ITEMS.upper(),
    "items mixed case": ITEMS.replace("_cell.", "_Cell.").replace("length_a", "LENGTH_A"),
    "values on the next line": ITEMS.replace(" ", "\n"),
    "a one-row loop": CELL_LOOP,
    "a one-row loop upper-cased": CELL_LOOP.upper(),
    "a one-row loop after the atoms": None,
}


@pytest.mark.parametrize("form", list(CELLS), ids=list(CELLS))
def test_the_cell_in_every_form_reads_as_gemmis(form, tmp_path):
    path = tmp_path / "c.cif"
    cell = CELLS[form]
    path.write_text(HEAD + ROWS + CELL_LOOP if cell is None else HEAD.replace("data_x\n", "data_x\n" + cell) + ROWS)
    assert gemmi.read_structure(str(path)).cell.parameters == pytest.approx(CELL)
    w = s.PyStructureWriter.open(str(path), 3)
    w.write_structure(str(tmp_path / "y.pdb"), np.zeros((3, 3), np.float32))
    [cryst] = [l for l in (tmp_path / "y.pdb").read_text().splitlines() if l.startswith("CRYST1")]
    assert cryst.startswith("CRYST1   50.000   60.000   70.000  90.00 100.00  90.00"), cryst


def test_a_cell_loop_of_two_rows_is_refused_as_gemmi_refuses_it(tmp_path):
    path = tmp_path / "c.cif"
    path.write_text(HEAD.replace("data_x\n", "data_x\n" + CELL_LOOP + "1 2 3 90 90 90\n") + ROWS)
    with pytest.raises(RuntimeError):
        gemmi.read_structure(str(path))
    with pytest.raises(RuntimeError, match=r"c\.cif: line 10: the _cell loop \(line 2\) holds a second row: a "
                                           r"structure has one cell$"):
        s.PySystem.from_file(str(path))


def test_an_entry_in_other_cases_with_comments_reads_as_the_entry(fixtures, tmp_path):
    src = fixtures / "peer" / "4x8u.pdbx"
    lines = []
    for line in src.read_text().splitlines():
        if line == "loop_":
            line = "LOOP_"
        elif line.startswith("_atom_site."):
            line = line.upper()
        elif line.startswith(("ATOM", "HETATM")):
            line += " # a comment"
        lines.append(line)
    path = tmp_path / "4x8u.cif"
    path.write_text("\n".join(lines) + "\n")
    want = s.PySystem.from_file(str(src)).atom_table()
    assert s.PySystem.from_file(str(path)).atom_table() == want
    assert len(gemmi_atoms(path)) == len(gemmi_atoms(src)) > 0


def test_every_value_written_reads_back_in_gemmi(tmp_path):
    """Bare values are printable ASCII; UTF-8, blanks of any kind and control
    characters are quoted, where gemmi reads them whole."""
    names = ["Ωx", "Né", "C\u00a0A", "Ç'", "水", "A\x07", "H\tX", "é", "N\u2003"]
    n = len(names)
    d = {"coords": [[1.5 * i, 0, 0] for i in range(n)], "box": [0.0] * 3, "name": names, "element": ["C"] * n,
         "resname": ["GLÿ"] * n, "resid": list(range(1, n + 1)), "chain": ["Ä"] * n}
    out = s.pack_write_output(d, "mmcif", str(tmp_path / "w.cif"), 1.0, False, 0.0, False, False)
    st = gemmi.read_structure(out["path"])
    assert [(a.name, r.name, c.name) for c in st[0] for r in c for a in r] == [(x, "GLÿ", "Ä") for x in names]
    assert len(s.PySystem.from_file(out["path"]).atom_table()["name"]) == n


def test_names_of_any_characters_written_read_back_in_gemmi(tmp_path):
    """Names and residue names drawn from printable ASCII (quotes, #, ;, _
    and $ included), blanks of every kind, UTF-8 and control characters."""
    rng = random.Random(3)
    chars = [chr(c) for c in range(33, 127)] + [" ", "\t", "é", "Ω", "水", "\u00a0", "\u2003", "\x07", "\x7f"]
    word = lambda longest: "".join(rng.choice(chars) for _ in range(rng.randint(1, longest)))  # noqa: E731
    path = tmp_path / "w.cif"
    for _ in range(40):
        names, resnames = [word(5) for _ in range(6)], [word(4) for _ in range(6)]
        d = {"coords": [[1.5 * i, 0, 0] for i in range(6)], "box": [0.0] * 3, "name": names, "element": ["C"] * 6,
             "resname": resnames, "resid": list(range(1, 7)), "chain": ["A"] * 6}
        s.pack_write_output(d, "mmcif", str(path), 1.0, False, 0.0, False, False)
        st = gemmi.read_structure(str(path), format=gemmi.CoorFormat.Mmcif)
        got = [(a.name.removeprefix("\n"), r.name.removeprefix("\n")) for c in st[0] for r in c for a in r]
        assert got == list(zip(names, resnames)), path.read_text()
        assert s.PySystem.from_file(str(path)).n_atoms() == 6

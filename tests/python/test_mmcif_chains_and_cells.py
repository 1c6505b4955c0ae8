"""mmCIF chains as the file names them (whole, in their case), occupancies
and B-factors, and the cells of mmCIF and PDB structure files, each entry
written here by gemmi and read back against gemmi's chains, residues,
atoms and cells."""
import json
import warnings

import numpy as np
import pytest

import sylo_py as s

gemmi = pytest.importorskip("gemmi")

# Chains that share a first letter, a digit after it and a lower-case twin.
CHAIN_SETS = [
    [("AA", 2), ("AB", 1), ("B", 2), ("A1", 1)],
    [("a", 1), ("A", 2), ("BZ", 1), ("x9", 2), ("AAA", 1)],
]


def gemmi_entry(path, chains, cell=None):
    st = gemmi.Structure()
    if cell:
        st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    k = 0
    for name, residues in chains:
        ch = gemmi.Chain(name)
        for r in range(residues):
            res = gemmi.Residue()
            res.name, res.seqid = "GLY", gemmi.SeqId(r + 1, " ")
            for atom in ("N", "CA"):
                at = gemmi.Atom()
                at.name, at.element = atom, gemmi.Element(atom[0])
                at.pos = gemmi.Position(1.5 * k, 0.5 * (k % 3), 0.25 * k)
                at.occ, at.b_iso = 0.2 + 0.05 * (k % 17), 10.5 + k
                res.add_atom(at)
                k += 1
            ch.add_residue(res)
        model.add_chain(ch)
    st.add_model(model)
    st.setup_entities()
    st.make_mmcif_document().write_file(str(path))
    return path


def gemmi_chains(path):
    st = gemmi.read_structure(str(path))
    chains = [ch.name for ch in st[0] for r in ch for a in r]
    residues = [(ch.name, r.seqid.num) for ch in st[0] for r in ch]
    return chains, residues


def gemmi_atoms(path):
    """(chain, residue, occupancy, B) of every atom, as gemmi reads the file."""
    st = gemmi.read_structure(str(path), format=gemmi.CoorFormat.Detect)
    return [(c.name, (r.name, r.seqid.num), round(a.occ, 2), round(a.b_iso, 2)) for c in st[0] for r in c for a in r]


def packed(system):
    t = system.atom_table()
    return {"coords": np.asarray(system.positions0(), np.float32)[:, :3], "box": [0.0, 0.0, 0.0],
            **{k: t[k] for k in ("name", "element", "resname", "resid", "chain")}}


@pytest.mark.parametrize("chains", CHAIN_SETS, ids=["AA-AB-B-A1", "a-A-BZ-x9-AAA"])
def test_chains_read_whole_as_gemmi_reads_them(chains, tmp_path):
    path = gemmi_entry(tmp_path / "e.cif", chains)
    want_chains, want_residues = gemmi_chains(path)
    system = s.PySystem.from_file(str(path))
    table = system.atom_table()
    assert table["chain"] == want_chains
    assert list(zip(table["chain"], table["resid"]))[::2] == [r for r in want_residues]
    names = {c for c, _ in chains}
    assert repr(system).endswith(f"{len(want_residues)} residues, {len(names)} chains from '{path}'>")
    for name in names:
        picked = list(system.select(f"chain {name}").indices)
        assert picked == [i for i, c in enumerate(want_chains) if c == name], name
    # Residue runs keep the chains apart; groups name them whole.
    plan = s.PyConductivityPlan(system.select("all"), group_by="chain")
    assert [g["chain"] for g in plan.groups(system)] == [c for c, _ in chains]

    # Written back: mmCIF keeps each chain, PDB cuts them and says which.
    d = packed(system)
    out = s.pack_write_output(d, "cif", str(tmp_path / "o.cif"), 1.0, False, 0.0, False, False)
    assert out["warnings"] == []
    assert gemmi_chains(tmp_path / "o.cif")[0] == want_chains
    assert s.PySystem.from_file(str(tmp_path / "o.cif")).atom_table()["chain"] == want_chains
    out = s.pack_write_output(d, "pdb", str(tmp_path / "o.pdb"), 1.0, False, 0.0, False, False)
    long = sorted(c for c in names if len(c) > 1)
    told = " ".join(out["warnings"])
    for name in long:
        assert f"'{name}' as '{name[0]}'" in told, told


def pack_fixed(path, **given):
    """The pack dict of a request that fixes the file where it stands."""
    spec = {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]], **given}
    return s.pack_from_json(json.dumps({"box": {"size": [200] * 3}, "seed": 1, "structures": [spec]}))


@pytest.mark.parametrize("chains", CHAIN_SETS, ids=["AA-AB-B-A1", "a-A-BZ-x9-AAA"])
def test_a_pack_request_keeps_chains_whole_and_pdb_and_pqr_name_those_cut(chains, tmp_path):
    path = gemmi_entry(tmp_path / "e.cif", chains)
    d = pack_fixed(path)
    assert d["chain"] == gemmi_chains(path)[0]
    write = lambda d, fmt: s.pack_write_output(d, fmt, str(tmp_path / f"o.{fmt}"), 1.0, False, 0.0, False, False)
    assert write(d, "cif")["warnings"] == []
    assert gemmi_atoms(tmp_path / "o.cif") == gemmi_atoms(path)
    long = {c for c, _ in chains if len(c) > 1}
    for fmt in ("pdb", "pqr"):
        [cut] = write(d, fmt)["warnings"]
        assert f"wrote {len(long)} chains as the one character" in cut, cut
        assert all(f"'{c}' as '{c[0]}'" in cut for c in long) and not any(f"'{c}' as" in cut for c, _ in chains
                                                                         if c not in long), cut
    # A chain the request gives, or changechains, stands in for the file's
    # long ones too (the residues it joins that repeat a number are its
    # later segments: W2, W3).
    for given, chain in (({"chain": "W"}, "W"), ({"changechains": True}, "A")):
        d = pack_fixed(path, **given)
        assert set(d["chain"]) == {chain}
        write(d, "cif")
        assert {c.rstrip("0123456789") for c, *_ in gemmi_atoms(tmp_path / "o.cif")} == {chain}


def test_a_system_read_with_occupancy_and_b_reaches_mmcif_with_them(fixtures, tmp_path):
    """PDB, PDBQT and mmCIF give atom_table() occupancy and B columns, which
    pack_write_output writes; gemmi reads what it reads in the source."""
    pdbqt = tmp_path / "lig.pdbqt"
    pdbqt.write_text("".join(f"ATOM  {i + 1:5d}  {n:<3s} LIG A   1    {i * 1.5:8.3f}   0.000   0.000{o:6.2f}{b:6.2f}"
                             f"    {q:6.3f} {t:<2s}\n" for i, (n, o, b, q, t) in enumerate(
                                 [("C1", 0.5, 12.25, 0.1, "C"), ("O1", 0.75, 30.5, -0.4, "OA"), ("N1", 1.0, 7.0, 0.3, "N")])))
    # gemmi reads a PDBQT as the PDB whose columns it shares.
    (tmp_path / "lig.pdb").write_text(pdbqt.read_text())
    sources = {fixtures / "peer" / "adk_open.pdb": None, fixtures / "peer" / "4x8u.pdbx": None,
               gemmi_entry(tmp_path / "e.cif", CHAIN_SETS[0]): None, pdbqt: tmp_path / "lig.pdb"}
    for src, peer in sources.items():
        system = s.PySystem.from_file(str(src))
        table = system.atom_table()
        assert len(table["occupancy"]) == len(table["b_factor"]) == system.n_atoms()
        d = {k: v for k, v in table.items() if v != []}
        s.pack_write_output({**d, "coords": system.positions0()}, "cif", str(tmp_path / "o.cif"), 1.0, False, 0.0,
                            False, False)
        # (adk's blank chain is written as chain A.)
        want = [a[1:] for a in gemmi_atoms(peer or src)]
        assert [a[1:] for a in gemmi_atoms(tmp_path / "o.cif")] == want, src.name
        assert len({b for *_, b in want}) > 2, src.name
    # Files without those columns give none.
    assert s.PySystem.from_file(str(fixtures / "engine" / "box.gro")).atom_table()["b_factor"] == []


def test_chain_selection_compares_as_written():
    system = s.PySystem.from_arrays({"name": ["C"] * 4, "chain": ["A", "a", "AA", "A"]})
    assert system.atom_table()["chain"] == ["A", "a", "AA", "A"]
    assert [list(system.select(q).indices) for q in ("chain A", "chain a", "chain AA", "chain A a")] == \
        [[0, 3], [1], [2], [0, 1, 3]]
    with pytest.warns(UserWarning, match=r"^chain 'aa' matches no atom: chain ids compare as written \(case counts\), "
                                         r"and the system's chains are A, AA, a$"):
        assert list(system.select("chain aa").indices) == []


TRICLINIC = (30.0, 40.0, 50.0, 80.0, 95.0, 110.0)


def cell_matrix(a, b, c, alpha, beta, gamma):
    """Box vectors of a cell: a along x, b in the xy plane."""
    ca, cb, cg, sg = (np.cos(np.radians(alpha)), np.cos(np.radians(beta)), np.cos(np.radians(gamma)),
                      np.sin(np.radians(gamma)))
    cx, cy = c * cb, c * (ca - cb * cg) / sg
    return np.array([[a, 0, 0], [b * cg, b * sg, 0], [cx, cy, np.sqrt(c * c - cx * cx - cy * cy)]])


def gro_box(path):
    v = [float(x) * 10 for x in open(path).read().splitlines()[-1].split()]
    v += [0.0] * (9 - len(v))
    return np.array([[v[0], v[3], v[4]], [v[5], v[1], v[6]], [v[7], v[8], v[2]]])


def cell_sources(tmp_path):
    """A triclinic cell in our mmCIF, gemmi's mmCIF and gemmi's PDB."""
    ours_from = gemmi_entry(tmp_path / "g.cif", [("A", 2), ("B", 1)], TRICLINIC)
    d = packed(s.PySystem.from_file(str(ours_from)))
    d["box"] = list(TRICLINIC)
    s.pack_write_output(d, "cif", str(tmp_path / "ours.cif"), 1.0, False, 0.0, False, False)
    st = gemmi.read_structure(str(ours_from))
    st.write_pdb(str(tmp_path / "g.pdb"))
    return {"ours.cif": tmp_path / "ours.cif", "gemmi.cif": ours_from, "gemmi.pdb": tmp_path / "g.pdb"}


def test_cells_of_mmcif_and_pdb_structures_reach_the_files_written(tmp_path):
    want = cell_matrix(*TRICLINIC)
    for label, path in cell_sources(tmp_path).items():
        n = s.PySystem.from_file(str(path)).n_atoms()
        xyz = np.zeros((n, 3), np.float32)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            w = s.PyStructureWriter.open(str(path), n)
            w.write_structure(str(tmp_path / "y.pdb"), xyz)
            w.write_structure(str(tmp_path / "y.gro"), xyz)
        cell = gemmi.read_structure(str(tmp_path / "y.pdb")).cell
        got = [cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma]
        assert np.allclose(got[:3], TRICLINIC[:3], atol=1e-3) and \
            np.allclose(got[3:], TRICLINIC[3:], atol=0.01), (label, got)
        assert np.allclose(gro_box(tmp_path / "y.gro"), want, atol=1e-4 + 1e-6), label


NO_CELL = {
    "zeros": "_cell.length_a 0\n_cell.length_b 0\n_cell.length_c 0\n"
             "_cell.angle_alpha 90\n_cell.angle_beta 90\n_cell.angle_gamma 90\n",
    "placeholder": "_cell.length_a 1.000\n_cell.length_b 1.000\n_cell.length_c 1.000\n"
                   "_cell.angle_alpha 90.00\n_cell.angle_beta 90.00\n_cell.angle_gamma 90.00\n",
    "lacking gamma": "_cell.length_a 30\n_cell.length_b 30\n_cell.length_c 30\n"
                     "_cell.angle_alpha 90\n_cell.angle_beta 90\n",
    "unknown": "_cell.length_a 30\n_cell.length_b ?\n_cell.length_c 30\n"
               "_cell.angle_alpha 90\n_cell.angle_beta .\n_cell.angle_gamma 90\n",
    "none": "",
}
ATOMS = ("loop_\n_atom_site.group_PDB\n_atom_site.type_symbol\n_atom_site.label_atom_id\n"
         "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\nATOM C C1 1 2 3\nATOM C C2 2 3 4\n")


def written_cell(tmp_path, path):
    w = s.PyStructureWriter.open(str(path), 2)
    w.write_structure(str(tmp_path / "y.pdb"), np.zeros((2, 3), np.float32))
    return [l for l in (tmp_path / "y.pdb").read_text().splitlines() if l.startswith("CRYST1")]


@pytest.mark.parametrize("cell", list(NO_CELL), ids=list(NO_CELL))
def test_a_cell_that_is_none_reads_as_no_box_in_silence(cell, tmp_path):
    path = tmp_path / "n.cif"
    path.write_text("data_n\n" + NO_CELL[cell] + ATOMS)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert written_cell(tmp_path, path) == [
            "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1"]


OPEN_AXIS = [("cif", "_cell.length_a 30\n_cell.length_b 30\n_cell.length_c 0\n_cell.angle_alpha 90\n"
                     "_cell.angle_beta 90\n_cell.angle_gamma 90\n", "_cell lengths 30, 30 and 0"),
             ("pdb", "CRYST1   30.000    0.000   30.000  90.00  90.00  90.00 P 1           1\n",
              "CRYST1 cell lengths 30, 0 and 30"),
             ("pqr", "CRYST1   30.000    0.000   30.000  90.00  90.00  90.00 P 1           1\n",
              "CRYST1 cell lengths 30, 0 and 30")]
PDB_ATOMS = ("ATOM      1  C1  MOL A   1       1.000   2.000   3.000  1.00  0.00           C\n"
             "ATOM      2  C2  MOL A   1       2.000   3.000   4.000  1.00  0.00           C\nEND\n")
PQR_ATOMS = ("ATOM      1  C1  MOL A   1       1.000   2.000   3.000  0.0000 1.7000\n"
             "ATOM      2  C2  MOL A   1       2.000   3.000   4.000  0.0000 1.7000\nEND\n")


@pytest.mark.parametrize("fmt,cell,told", OPEN_AXIS, ids=[c[0] for c in OPEN_AXIS])
def test_an_open_axis_reads_as_no_box_with_one_warning(fmt, cell, told, tmp_path):
    path = tmp_path / f"o.{fmt}"
    body = {"cif": "data_o\n" + cell + ATOMS, "pdb": cell + PDB_ATOMS, "pqr": cell + PQR_ATOMS}[fmt]
    path.write_text(body)
    with pytest.warns(UserWarning) as caught:
        system = s.PySystem.from_file(str(path))
    texts = [str(w.message) for w in caught if "open axis" in str(w.message)]
    assert len(texts) == 1 and texts[0].startswith(f"{path}: {told} Å"), texts
    assert system.n_atoms() == 2
    with pytest.warns(UserWarning, match="open axis"):
        assert written_cell(tmp_path, path)[0].startswith("CRYST1    1.000    1.000    1.000")
    # A negative edge stays refused.
    path.write_text(body.replace("length_a 30", "length_a -30").replace("   30.000    0.000", "  -30.000    0.000"))
    with pytest.raises(RuntimeError, match="make no cell"):
        s.PySystem.from_file(str(path))


@pytest.mark.parametrize("value", ["?", ".", "abc", "1.0.0", "--1"])
def test_a_row_without_a_coordinate_is_refused_naming_row_and_column(value, tmp_path):
    path = gemmi_entry(tmp_path / "e.cif", [("A", 2)])
    lines = path.read_text().splitlines()
    tags = [l.split()[0] for l in lines if l.startswith("_atom_site.")]
    rows = [i for i, l in enumerate(lines) if l.startswith("ATOM")]
    parts = lines[rows[2]].split()
    parts[tags.index("_atom_site.Cartn_y")] = value
    lines[rows[2]] = " ".join(parts)
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(RuntimeError) as refused:
        s.PySystem.from_file(str(path))
    assert str(refused.value) == (
        f"parse error: {path}: line {rows[2] + 1}: _atom_site row 3: _atom_site.Cartn_y '{value}' is not a "
        "number: an atom without coordinates cannot be placed")


GRO_BOXES = {  # GROMACS's box lines, nm: a dodecahedron, an octahedron, a skewed cell of large edges
    "dodecahedron": "   7.12345   7.12345   5.03703   0.00000   0.00000   0.00000   0.00000   3.56173   3.56173",
    "octahedron": "   9.87654   9.31174   8.06421   0.00000   0.00000   3.29218  -0.00000  -3.29218   4.65585",
    "skewed": "  81.23457  95.43219  77.77771   0.00000   0.00000 -30.11113   0.00000  12.34567 -41.98765",
}


@pytest.mark.parametrize("box", list(GRO_BOXES))
def test_a_gro_box_comes_back_from_our_mmcif_cell_within_1e4(box, tmp_path):
    gro = tmp_path / "b.gro"
    gro.write_text("box\n    2\n    1SOL     OW    1   1.000   1.000   1.000\n"
                   "    1SOL    HW1    2   1.100   1.000   1.000\n" + GRO_BOXES[box] + "\n")
    want = gro_box(gro)
    d = packed(s.PySystem.from_file(str(gro)))
    d["box"] = want.tolist()
    s.pack_write_output(d, "cif", str(tmp_path / "b.cif"), 1.0, False, 0.0, False, False)
    cell_lines = [l for l in open(tmp_path / "b.cif").read().splitlines() if l.startswith("_cell.")]
    assert len(cell_lines) == 6 and all(len(l.split()[1].split(".")[1]) == 6 for l in cell_lines)
    cell = gemmi.read_structure(str(tmp_path / "b.cif")).cell
    got = cell_matrix(cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma)
    np.testing.assert_allclose(got, want, atol=1e-4)

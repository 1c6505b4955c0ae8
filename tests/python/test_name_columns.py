"""Residue and atom names longer than a format's columns hold: PDB and PQR
keep four characters, GRO and Gromos96 five. Every route that writes them
(pack_write_output, the pack agent, the PDB trajectory writer, the
structure writer, the frame editor) writes the kept part and warns,
naming every name cut and the atoms bearing it; mmCIF keeps them whole.
A four-character residue name fills PDB columns 18-21, which MDAnalysis
reads whole and gemmi splits into a name and a two-character chain."""
import contextlib
import json
import warnings

import numpy as np
import pytest

import sylo_py as s

NAMES = {"name": ["N", "C1LONG", "OW", "HW1", "HW2"], "resname": ["CNALAXY", "CNALAXY", "TIP3", "TIP3", "TIP3"],
         "resid": [1, 1, 2, 2, 2], "chain": ["A"] * 5, "element": ["N", "C", "O", "H", "H"],
         "coords": np.arange(15, dtype=np.float32).reshape(5, 3), "box": [20.0] * 3}


def cut_warning(label, width, cuts):
    named = ", ".join(cuts)
    n = len(cuts)
    return (f"{label} output cut {n} name{'' if n == 1 else 's'} to the {width} characters its columns hold: "
            f"{named}; write mmcif to keep every name whole")


PDB_CUTS = ["residue name 'CNALAXY' to 'CNAL' (2 atoms from atom 0)", "atom name 'C1LONG' to 'C1LO' (atom 1)"]
GRO_CUTS = ["residue name 'CNALAXY' to 'CNALA' (2 atoms from atom 0)", "atom name 'C1LONG' to 'C1LON' (atom 1)"]


def mda_names(path):
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    return list(u.atoms.resnames), list(u.atoms.names)


@pytest.mark.parametrize("fmt,scale,warning,resnames,names", [
    ("pdb", 1.0, cut_warning("PDB", 4, PDB_CUTS), ["CNAL"] * 2, ["N", "C1LO"]),
    ("pqr", 1.0, cut_warning("PQR", 4, PDB_CUTS), ["CNAL"] * 2, ["N", "C1LO"]),
    ("gro", 0.1, cut_warning("GRO", 5, GRO_CUTS), ["CNALA"] * 2, ["N", "C1LON"]),
    ("g96", 0.1, cut_warning("Gromos96", 5, GRO_CUTS), ["CNALA"] * 2, ["N", "C1LON"]),
    ("cif", 1.0, None, ["CNALAXY"] * 2, ["N", "C1LONG"]),
])
def test_a_name_its_columns_cut_is_written_cut_with_a_warning(tmp_path, fmt, scale, warning, resnames, names):
    out = tmp_path / f"o.{fmt}"
    res = s.pack_write_output(NAMES, fmt, str(out), scale, False, 0.0, False, False)
    assert res["warnings"] == ([warning] if warning else [])
    # The ligand's carbon weighs its name's element, as the PDB and mmCIF readers say.
    with pytest.warns(UserWarning, match=rf"o\.{fmt} carries no masses, so each atom weighs the element its name "
                                         r"reads as.*: C1LO\w* of CNAL\w* as C \(12\.011 u\)"):
        back = s.PySystem.from_file(str(out)).atom_table()
    assert back["resname"] == resnames + ["TIP3"] * 3 and back["name"][:2] == names
    if fmt in ("pdb", "pqr", "gro"):
        assert mda_names(out) == (resnames + ["TIP3"] * 3, names + ["OW", "HW1", "HW2"])
    # Names that fit: no warning.
    fits = {**NAMES, "name": ["N", "C1", "OW", "HW1", "HW2"], "resname": ["ALA", "ALA", "TIP3", "TIP3", "TIP3"]}
    assert s.pack_write_output(fits, fmt, str(out), scale, False, 0.0, False, False)["warnings"] == []


def test_gemmi_reads_a_four_character_residue_name_with_its_chain(tmp_path):
    # A CHARMM name in columns 18-21: MDAnalysis and ours read TIP3 in chain A;
    # gemmi takes columns 18-20 for the name and 21-22 for the chain.
    gemmi = pytest.importorskip("gemmi")
    out = tmp_path / "w.pdb"
    s.pack_write_output(NAMES, "pdb", str(out), 1.0, False, 0.0, False, False)
    atoms = [line for line in out.read_text().splitlines() if line.startswith("ATOM")]
    assert atoms[2][17:22] == "TIP3A"
    model = gemmi.read_structure(str(out))[0]
    assert [(c.name, r.name) for c in model for r in c] == [("LA", "CNA"), ("3A", "TIP")]
    assert mda_names(out)[0][2:] == ["TIP3"] * 3


def gro_topology(path):
    rows = [(1, "CNALAXY", "N"), (1, "CNALAXY", "C1LONG"), (2, "SOL", "OW")]
    path.write_text("names\n    3\n" + "".join(f"{r:5d}{rn[:5]:<5}{n[:5]:>5}{i + 1:5d}{0.1 * i:8.3f}{0:8.3f}{0:8.3f}\n"
                                             for i, (r, rn, n) in enumerate(rows)) + "   2.0 2.0 2.0\n")
    return path


def test_every_route_warns_of_the_names_it_cuts(tmp_path):
    top = gro_topology(tmp_path / "t.gro")
    cut = cut_warning("PDB", 4, ["residue name 'CNALA' to 'CNAL' (2 atoms from atom 0)",
                                 "atom name 'C1LON' to 'C1LO' (atom 1)"])
    with pytest.warns(UserWarning, match="t.gro carries no masses"):
        system = s.PySystem.from_file(str(top))
    with pytest.warns(UserWarning) as seen:
        w = s.PyTrajectoryWriter.open(str(tmp_path / "t.pdb"), "pdb", 3, system=system)
    assert [str(x.message) for x in seen] == [cut]
    w.write_frame(np.zeros((3, 3), np.float32))
    w.flush()
    del w
    with pytest.warns(UserWarning) as seen:
        s.PyStructureWriter.open(str(top), 3).write_structure(str(tmp_path / "one.pdb"), np.zeros((3, 3), np.float32))
    assert [str(x.message) for x in seen] == [cut]
    xtc = tmp_path / "t.xtc"
    w = s.PyTrajectoryWriter.open(str(xtc), "xtc", 3)
    for k in range(2):
        w.write_frame(np.full((3, 3), k, np.float32), time_ps=float(k))
    w.flush()
    del w
    res = s.PyFrameEditor.run(str(top), str(xtc), str(tmp_path / "f.pdb"))
    assert res["written_frames"] == 2 and res["warnings"] == [cut]
    # GRO holds them: nothing to say.
    assert "warnings" not in s.PyFrameEditor.run(str(top), str(xtc), str(tmp_path / "f.gro"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s.PyStructureWriter.open(str(top), 3).write_structure(str(tmp_path / "one.gro"), np.zeros((3, 3), np.float32))


def test_the_pack_agent_reports_the_names_it_cuts(tmp_path):
    mol = tmp_path / "mol.gro"
    mol.write_text("ligand\n    2\n    1LIGAN   C1    1   0.000   0.000   0.000\n"
                   "    1LIGAN   C2    2   0.150   0.000   0.000\n   1.0 1.0 1.0\n")
    with pytest.warns(UserWarning, match=r"mol\.gro carries no masses, so each atom weighs the element its name reads as"):
        assert s.PySystem.from_file(str(mol)).atom_table()["resname"] == ["LIGAN"] * 2
    request = {"schema_version": "kelm-pack.agent.v1", "run_id": "names",
               "components": [{"name": "lig", "count": 3, "source": {"kind": "artifact", "artifact": {"path": str(mol)}}}],
               "environment": {"box": {"mode": "fixed_size", "shape": "cubic", "size_angstrom": [15] * 3},
                               "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                               "morphology": {"mode": "amorphous_bulk"}},
               "outputs": {"coordinates": str(tmp_path / "o" / "box.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(request))
    assert code == 0, env
    [w] = [w for w in env["warnings"] if w["code"] == "W_OUTPUT_NAMES_CUT"]
    assert w["message"] == cut_warning("PDB", 4, ["residue name 'LIGAN' to 'LIGA' (6 atoms from atom 0)"])
    assert w in json.loads((tmp_path / "o" / "m.json").read_text())["warnings"]


def test_a_pdb_atom_name_is_one_name_on_every_route(tmp_path):
    """A GRO's mixed-case names (Argon, a five-character one, and Cl) as
    every PDB route writes them: as the file gives them, cut to four columns."""
    top = tmp_path / "a.gro"
    atoms = "".join(f"{k + 1:5d}{'Ar':<5}{n:>5}{k + 1:5d}{0.1 * k:8.3f}{0.2:8.3f}{0.3:8.3f}\n"
                    for k, n in enumerate(["Argon", "Cl"]))
    top.write_text(f"argon\n    2\n{atoms}   2.00000   2.00000   2.00000\n")
    xyz = np.zeros((2, 3), np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        system = s.PySystem.from_file(str(top))
        table = system.atom_table()
        w = s.PyTrajectoryWriter.open(str(tmp_path / "t.pdb"), "pdb", 2, system=system)
        w.write_frame(xyz)
        w.close()
        s.PyStructureWriter.open(str(top), 2).write_structure(str(tmp_path / "s.pdb"), xyz)
        x = s.PyTrajectoryWriter.open(str(tmp_path / "t.xtc"), "xtc", 2)
        x.write_frame(xyz, time_ps=0.0)
        x.close()
        s.PyFrameEditor.run(str(top), str(tmp_path / "t.xtc"), str(tmp_path / "f.pdb"))
        given = {"coords": xyz, "box": [20.0] * 3, "name": ["Argon", "Cl"], "resname": ["Ar"] * 2,
                 "resid": [1, 2], "chain": ["A"] * 2, "element": ["Ar", "Cl"]}
        read = {**{k: v for k, v in table.items() if v != []}, "coords": xyz, "box": [20.0] * 3}
        for d, out in ((given, "p.pdb"), (read, "r.pdb")):
            s.pack_write_output(d, "pdb", str(tmp_path / out), 1.0, False, 0.0, False, False)
    assert table["name"] == ["Argon", "Cl"] and table["resname"] == ["Ar"] * 2
    for out in ("t.pdb", "s.pdb", "f.pdb", "p.pdb", "r.pdb"):
        lines = [l for l in (tmp_path / out).read_text().splitlines() if l.startswith(("ATOM", "HETATM"))]
        assert [l[12:16].strip() for l in lines] == ["Argo", "Cl"], out
        assert [l[17:20].strip() for l in lines] == ["Ar"] * 2, out

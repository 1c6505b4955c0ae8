"""One element table and one element guesser on every route: masses of every
element, the element each reader gives for names and type columns (against
MDAnalysis 2.11 where we agree), box sizes of the pack agent at a target
density, and one reading of a structure file on every route."""
import contextlib
import json
import re
import pathlib
import sys

import numpy as np
import pytest

import sylo_py as s

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))
import element_rows  # noqa: E402

REF = HERE / "reference"
AMU_G_CM3 = 1.6605390666  # u/Å³ in g/cm³


def weights():
    rows = [line.split() for line in (REF / "atomic_weights.txt").read_text().splitlines()
            if not line.startswith("#")]
    return [(int(z), sym, float(m)) for z, sym, m in rows]


def test_every_element_weighs_its_standard_weight(tmp_path):
    table = weights()
    assert [z for z, _, _ in table] == list(range(1, 119))
    # One atom per element, alone in a residue named like it, the element
    # column in upper case as PDB files carry it.
    path = tmp_path / "all.pdb"
    lines = [element_rows.pdb_line(z, sym.upper(), sym.upper(), z, (3.0 * z, 0.0, 0.0),
                                   f"          {sym.upper():>2s}")
             for z, sym, _ in table]
    path.write_text("".join(lines) + "END\n")
    with pytest.warns(UserWarning, match=r"all\.pdb carries no masses, so each atom weighs the element its name "):
        t = s.PySystem.from_file(str(path)).atom_table()
    assert t["element"] == [sym.upper() for _, sym, _ in table]
    np.testing.assert_array_equal(np.asarray(t["mass"], np.float32),
                                  np.array([m for _, _, m in table], np.float32))


def peer_rows():
    out = []
    for line in (REF / "element_guess_peers.txt").read_text().splitlines():
        if line.startswith("#"):
            continue
        reader, resid, resname, name, col, ours, peer, why = line.split()
        out.append((reader, int(resid), resname, name, "" if col == "-" else col, ours, peer, why))
    return out


def elements_read(reader, rows, tmp_path):
    """The elements our reader gives for the rows, as PySystem.from_file sees
    them; mol2 goes through the structure writer, whose PDB carries them."""
    ext = {"pdbcol": "pdb", "mol2": "mol2"}.get(reader, reader)
    path = tmp_path / f"{reader}.{ext}"
    element_rows.write(reader, rows, path)
    if reader == "mol2":
        w = s.PyStructureWriter.open(str(path), len(rows))
        out = tmp_path / "mol2.pdb"
        w.write_structure(str(out), np.zeros((len(rows), 3), np.float32))
        path = out
    # Files of names without masses: each atom weighs its element, as their readers say.
    with (pytest.warns(UserWarning, match="carries no masses, so each atom weighs the element its name reads as")
          if reader in ("gro", "pdb", "pdbcol") else contextlib.nullcontext()):
        return s.PySystem.from_file(str(path)).atom_table()["element"]


@pytest.mark.parametrize("reader", ["gro", "pdb", "pdbcol", "pdbqt", "mol2"])
def test_readers_give_the_element_of_names_and_types(reader, tmp_path):
    mine = [r for r in element_rows.rows() if r[0] == reader]
    stored = [r for r in peer_rows() if r[0] == reader]
    assert [r[:6] for r in stored] == mine  # the stored table is of these rows
    got = elements_read(reader, [r[:6] for r in stored], tmp_path)
    assert got == [r[5].upper() for r in stored]
    # MDAnalysis 2.11 agrees except where the table says why we differ.
    differ = [(r[3], r[2]) for r in stored if r[5] != r[6]]
    assert differ == [(r[3], r[2]) for r in stored if r[7] != "-"]


def test_no_mass_is_made_up_for_a_virtual_site(tmp_path):
    # A TIP4P water: MW names no element and weighs 0 on the analysis side.
    gro = tmp_path / "tip4p.gro"
    gro.write_text("tip4p\n    4\n"
                   "    1SOL     OW    1   0.000   0.000   0.000\n"
                   "    1SOL    HW1    2   0.096   0.000   0.000\n"
                   "    1SOL    HW2    3  -0.024   0.093   0.000\n"
                   "    1SOL     MW    4   0.001   0.001   0.000\n"
                   "   1.00000   1.00000   1.00000\n")
    t = s.PySystem.from_file(str(gro)).atom_table()
    assert t["element"] == ["O", "H", "H", ""]
    np.testing.assert_array_equal(np.asarray(t["mass"], np.float32),
                                  np.array([15.999, 1.008, 1.008, 0.0], np.float32))


# --- pack agent at a target density --------------------------------------------------------

def ring(n_c, r, extra):
    """Ring atoms of a benzene-like molecule: carbons on a circle of radius
    r, substituents `extra[k]` = (name, element, bond) outwards, or none."""
    atoms = []
    for k in range(n_c):
        a = 2 * np.pi * k / n_c
        u = np.array([np.cos(a), np.sin(a), 0.0])
        atoms.append((f"C{k + 1}", "C", r * u))
        name, el, d = extra[k]
        atoms.append((name, el, (r + d) * u))
    return atoms


BROMOBENZENE = ring(6, 1.39, [("BR1", "Br", 1.90)] + [(f"H{k}", "H", 1.08) for k in range(2, 7)])
BENZENE = ring(6, 1.39, [(f"H{k}", "H", 1.08) for k in range(1, 7)])
METHYL_IODIDE = [("C1", "C", np.zeros(3)), ("I1", "I", np.array([0, 0, 2.14])),
                 ("H1", "H", np.array([1.03, 0, -0.36])), ("H2", "H", np.array([-0.51, 0.89, -0.36])),
                 ("H3", "H", np.array([-0.51, -0.89, -0.36]))]
TIP4P = [("OW", "O", np.zeros(3)), ("HW1", "H", np.array([0.9572, 0, 0])),
         ("HW2", "H", np.array([-0.24, 0.927, 0])), ("MW", "", np.array([0.013, 0.012, 0]))]
MASS = {"C": 12.011, "H": 1.008, "Br": 79.904, "I": 126.904, "O": 15.999, "": 0.0}


def write_template(atoms, path, form):
    if form == "pdb":  # element columns
        path.write_text("".join(element_rows.pdb_line(k + 1, n, "LIG", 1, x, f"          {e.upper():>2s}")
                                for k, (n, e, x) in enumerate(atoms)) + "END\n")
    elif form == "gro":  # names only
        lines = ["template\n", f"{len(atoms):5d}\n"]
        lines += [f"{1:5d}{'SOL':<5s}{n:>5s}{k + 1:5d}" + "".join(f"{v / 10:8.3f}" for v in x) + "\n"
                  for k, (n, e, x) in enumerate(atoms)]
        path.write_text("".join(lines) + "   1.00000   1.00000   1.00000\n")
    else:  # GAFF-typed mol2, as antechamber writes it
        types = {"C": "ca", "H": "ha"}
        lines = ["@<TRIPOS>MOLECULE\nBNZ\n", f" {len(atoms)} 0 1 0 0\nSMALL\nbcc\n\n@<TRIPOS>ATOM\n"]
        lines += [f"{k + 1:7d} {n:<4s} " + " ".join(f"{v:10.4f}" for v in x) + f" {types[e]:<5s} 1 BNZ 0.0000\n"
                  for k, (n, e, x) in enumerate(atoms)]
        path.write_text("".join(lines))


def find_key(node, key):
    if isinstance(node, dict):
        if key in node:
            yield node[key]
        for v in node.values():
            yield from find_key(v, key)
    elif isinstance(node, list):
        for v in node:
            yield from find_key(v, key)


@pytest.mark.parametrize("atoms,form,massless", [
    (BROMOBENZENE, "pdb", None), (METHYL_IODIDE, "gro", None), (BENZENE, "mol2", None),
    (TIP4P, "gro", ["MW"]),
])
def test_pack_agent_box_holds_the_density_asked_for(atoms, form, massless, tmp_path):
    template = tmp_path / f"mol.{form}"
    write_template(atoms, template, form)
    count = 8
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "density",
           "components": [{"name": "mol", "count": count,
                           "source": {"kind": "artifact", "artifact": {"path": str(template)}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [30.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"},
                           "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}},
           "outputs": {"coordinates": str(tmp_path / "o" / "box.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    manifest = json.loads((tmp_path / "o" / "m.json").read_text())
    box = next(find_key(manifest, "resolved_box_size_angstrom"))
    mass = count * sum(MASS[e] for _, e, _ in atoms)
    # Components alone fill the box: their mass over its volume is the target.
    assert mass * AMU_G_CM3 / np.prod(box) == pytest.approx(1.0, rel=1e-5)
    records = [c for c in find_key(manifest, "components") if isinstance(c, list)][0]
    assert records[0].get("massless_atoms") == massless
    assert records[0]["mass_source"] == "element_masses"


# Fe, Br, CH2, CH3, Ar and Si: masses no element of the mass table names, or names wrongly.
LAMMPS_MASSES = [55.845, 79.904, 14.027, 15.035, 39.948, 28.0855]


def density_request(template, tmp_path, size=None, count=8):
    box = {"mode": "fixed_size", "shape": "cubic"}
    if size is not None:
        box["size_angstrom"] = size
    return {"schema_version": "kelm-pack.agent.v1", "run_id": "density",
            "components": [{"name": "mol", "count": count,
                            "source": {"kind": "artifact", "artifact": {"path": str(template)}}}],
            "environment": {"box": box, "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                            "morphology": {"mode": "amorphous_bulk", "target_density_g_cm3": 1.0}},
            "outputs": {"coordinates": str(tmp_path / "o" / "box.pdb"), "manifest": str(tmp_path / "o" / "m.json")}}


LAMMPS_LABELS = ["Fe", "Br", "CH2", "CH3", "Ar", "Si"]


def lammps_template(path, masses=LAMMPS_MASSES, labels=None, masses_last=False):
    """One atom per type; `labels` become the Masses lines' comments."""
    n = len(masses)
    section = "Masses\n\n" + "".join(f"{t + 1} {m}" + (f" # {labels[t]}" if labels else "") + "\n"
                                     for t, m in enumerate(masses)) + "\n"
    atoms = "Atoms # full\n\n" + "".join(f"{t + 1} 1 {t + 1} 0.0 {1.6 * t:.3f} 0.0 0.0\n" for t in range(n)) + "\n"
    path.write_text(f"LAMMPS data\n\n{n} atoms\n{n} atom types\n\n"
                    + (atoms + section if masses_last else section + atoms))
    return path


def test_pack_agent_weighs_lammps_atoms_by_the_files_masses(tmp_path):
    template = lammps_template(tmp_path / "mol.lmp")
    code, env = s.pack_agent_run(json.dumps(density_request(template, tmp_path)))
    assert code == 0 and env["warnings"] == [], env
    manifest = json.loads((tmp_path / "o" / "m.json").read_text())
    box = next(find_key(manifest, "resolved_box_size_angstrom"))
    assert 8 * sum(LAMMPS_MASSES) * AMU_G_CM3 / np.prod(box) == pytest.approx(1.0, rel=0.01)
    assert manifest["component_inventory"][0]["mass_source"] == "file_masses"


@pytest.mark.parametrize("masses, labels, masses_last, elements", [
    (LAMMPS_MASSES, LAMMPS_LABELS, False, ["FE", "BR", "C", "C", "AR", "SI"]),
    (LAMMPS_MASSES, LAMMPS_LABELS, True, ["FE", "BR", "C", "C", "AR", "SI"]),
    (LAMMPS_MASSES, None, False, ["FE", "BR", "", "", "AR", "SI"]),
    (LAMMPS_MASSES, None, True, ["FE", "BR", "", "", "AR", "SI"]),
    # An OPLS hydroxyl H, an amide N and an aromatic C, not holmium, sodium and calcium.
    ([1.008, 14.007, 12.011], ["HO", "NA", "CA"], False, ["H", "N", "C"]),
])
def test_a_packed_lammps_template_is_written_with_its_own_masses(masses, labels, masses_last, elements,
                                                                  tmp_path):
    import MDAnalysis as mda
    template = lammps_template(tmp_path / "mol.lmp", masses, labels, masses_last)
    out = {}
    for ext in ("lmp", "pdb"):
        req = density_request(template, tmp_path)
        req["outputs"] = {"coordinates": str(tmp_path / f"box.{ext}"), "manifest": str(tmp_path / f"{ext}.json")}
        code, env = s.pack_agent_run(json.dumps(req))
        assert code == 0 and env["warnings"] == [], env
        out[ext] = tmp_path / f"box.{ext}"
    u = mda.Universe(str(out["lmp"]), format="DATA", atom_style="id resid type charge x y z")
    np.testing.assert_allclose(u.atoms.masses, np.tile(masses, 8), atol=1e-3)
    # The file's own masses fill its box at the density asked for.
    assert u.atoms.masses.sum() * AMU_G_CM3 / np.prod(u.dimensions[:3]) == pytest.approx(1.0, rel=1e-3)
    rows = [line for line in out["pdb"].read_text().splitlines() if line.startswith(("ATOM", "HETATM"))]
    assert [r[76:78].strip().upper() for r in rows] == elements * 8


def test_a_size_beside_a_density_is_a_warning_of_validate_and_run(tmp_path):
    """The density sizes the box and the requested size gives only its
    proportions: both checks say so, naming both fields and values."""
    req = density_request(lammps_template(tmp_path / "mol.lmp"), tmp_path, size=[40.0] * 3)
    code, report = s.pack_agent_validate(json.dumps(req))
    assert code == 0, report
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    box = next(find_key(json.loads((tmp_path / "o" / "m.json").read_text()), "resolved_box_size_angstrom"))
    for warnings in (report["warnings"], env["warnings"]):
        [w] = warnings
        assert (w["code"], w["path"]) == ("W_BOX_SIZE_OVERRIDDEN", "/environment/box/size_angstrom")
        edges = " x ".join(str(np.float32(e)) for e in box)
        assert w["message"] == (f"size_angstrom 40 x 40 x 40 A and target_density_g_cm3 1 cannot both hold: the "
                                f"box is sized to the density at {edges} A, size_angstrom setting only its "
                                "proportions")


@pytest.mark.parametrize("shape, size, density, box, message", [
    ("cubic", [30, 40, 50], None, [50] * 3,
     'size_angstrom 30 x 40 x 50 A has unequal sides and shape is cubic: every edge is 50 A; give shape '
     '"orthorhombic" to keep the sides'),
    (None, [30, 40, 50], None, [50] * 3,
     'size_angstrom 30 x 40 x 50 A has unequal sides and shape is cubic: every edge is 50 A; give shape '
     '"orthorhombic" to keep the sides'),
    ("orthorhombic", [30, 40, 50], None, [30, 40, 50], None),
    ("cubic", [40, 40, 40], None, [40] * 3, None),
    ("cubic", [30, 40, 50], 1.0, None, "size_angstrom 30 x 40 x 50 A and target_density_g_cm3 1 cannot both "
     "hold: the box is sized to the density at {edges} A, shape cubic making its edges equal"),
])
def test_a_cubic_box_from_unequal_sides_is_a_warning(tmp_path, shape, size, density, box, message):
    req = density_request(lammps_template(tmp_path / "mol.lmp"), tmp_path, size=size)
    if shape is None:
        del req["environment"]["box"]["shape"]
    else:
        req["environment"]["box"]["shape"] = shape
    if density is None:
        del req["environment"]["morphology"]["target_density_g_cm3"]
    code, report = s.pack_agent_validate(json.dumps(req))
    assert code == 0, report
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    got = next(find_key(json.loads((tmp_path / "o" / "m.json").read_text()), "resolved_box_size_angstrom"))
    if box is not None:
        assert got == box
    for warnings in (report["warnings"], env["warnings"]):
        if message is None:
            assert warnings == []
            continue
        [w] = warnings
        edges = " x ".join(str(np.float32(e)) for e in got)
        assert (w["code"], w["path"], w["message"]) == (
            "W_BOX_SIZE_OVERRIDDEN", "/environment/box/size_angstrom", message.format(edges=edges))


# --- one reading of a structure file on every route ----------------------------------------

def three_models(path):
    model = "".join(element_rows.pdb_line(k + 1, n, "LIG", 1, (1.5 * k, 0.0, 0.0), "           C")
                    for k, n in enumerate(["C1", "C2", "C3", "C4"]))
    path.write_text("".join(f"MODEL     {m}\n{model}ENDMDL\n" for m in (1, 2, 3)) + "END\n")


def truncated_gro(path):
    path.write_text("cut\n    4\n"
                    "    1LIG     C1    1   0.000   0.000   0.000\n"
                    "    1LIG     C2    2   0.150   0.000   0.000\n")


def test_multi_model_pdb_is_its_first_model_everywhere(tmp_path):
    pdb = tmp_path / "models.pdb"
    three_models(pdb)
    assert len(s.PySystem.from_file(str(pdb)).atom_table()["name"]) == 4
    w = s.PyStructureWriter.open(str(pdb), 4)  # the template holds 4 atoms, not 12
    w.write_structure(str(tmp_path / "one.gro"), np.zeros((4, 3), np.float32))
    assert (tmp_path / "one.gro").read_text().splitlines()[1].strip() == "4"
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "models",
           "components": [{"name": "m", "count": 2, "source": {"kind": "artifact", "artifact": {"path": str(pdb)}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [30.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk"}},
           "outputs": {"coordinates": str(tmp_path / "p" / "box.pdb"), "manifest": str(tmp_path / "p" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    packed = [ln for ln in (tmp_path / "p" / "box.pdb").read_text().splitlines() if ln.startswith(("ATOM", "HETATM"))]
    assert len(packed) == 8


def test_truncated_gro_is_refused_everywhere(tmp_path):
    gro = tmp_path / "cut.gro"
    truncated_gro(gro)
    with pytest.raises(RuntimeError) as a:
        s.PySystem.from_file(str(gro))
    with pytest.raises(RuntimeError) as b:
        s.PyStructureWriter.open(str(gro), 4)
    assert str(a.value) == str(b.value)
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "cut",
           "components": [{"name": "m", "count": 1, "source": {"kind": "artifact", "artifact": {"path": str(gro)}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [30.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk"}},
           "outputs": {"coordinates": str(tmp_path / "p" / "box.pdb"), "manifest": str(tmp_path / "p" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 2 and not (tmp_path / "p" / "box.pdb").exists()


@pytest.mark.parametrize("name,first", [
    ("out.pdbx", "data_"), ("out.cif", "data_"), ("out", "ATOM"), ("out.data", "LAMMPS"),
    ("out.gromos96", "TITLE"),
])
def test_peptide_builder_writes_the_format_its_extension_names(name, first, tmp_path):
    path = tmp_path / name
    if first == "LAMMPS":  # LAMMPS data needs the box a peptide has not
        with pytest.raises(RuntimeError, match="lammps data: the structure has no box"):
            s.pep_build(sequence="AG", output=str(path))
        assert not path.exists()
        return
    s.pep_build(sequence="AG", output=str(path))
    text = path.read_text()
    assert any(line.startswith(first) for line in text.splitlines()[:3]), text[:200]
    if first == "data_":  # read back through the mmCIF reader
        again = tmp_path / "again.pdb"
        s.pep_mutate(input_path=str(path), mutations=["A1G"], output=str(again))
        residues = {(ln[17:20], ln[22:26].strip()) for ln in again.read_text().splitlines() if ln.startswith("ATOM")}
        assert residues == {("GLY", "1"), ("GLY", "2")}

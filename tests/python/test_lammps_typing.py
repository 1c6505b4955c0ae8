"""A LAMMPS data file written from LAMMPS templates is one LAMMPS runs as
written: each template's atom types (numbered per template), masses, bonds,
angles, dihedrals, impropers and coefficient sections, on every route (the
packed-structure dict and pack_write_output, the pack agent). LAMMPS itself
writes the templates and measures the bonded energies: the packed box's are
the copies' count times each template's own."""
import json
import re
import shutil
import subprocess

import numpy as np
import pytest

import sylo_py as s


def lmp_or_skip():
    lmp = shutil.which("lmp")
    if lmp is None:
        pytest.skip("LAMMPS (lmp, Debian package lammps) is not installed")
    return lmp


BUTANE = """butane, united atoms (TraPPE)

4 atoms
3 bonds
2 angles
1 dihedrals
2 atom types
1 bond types
1 angle types
1 dihedral types

-20 20 xlo xhi
-20 20 ylo yhi
-20 20 zlo zhi

Masses

1 15.035
2 14.027

Pair Coeffs # lj/cut/coul/cut

1 0.195 3.75
2 0.0914 3.95

Bond Coeffs # harmonic

1 260.0 1.54

Angle Coeffs # harmonic

1 62.1 114.0

Dihedral Coeffs # opls

1 1.411 -0.271 3.145 0.0

Atoms # full

1 1 1 0.0 -1.9 0.55 0.05
2 1 2 0.0 -0.62 -0.3 0.0
3 1 2 0.0 0.66 0.5 0.1
4 1 1 0.0 1.95 -0.32 -0.4

Bonds

1 1 1 2
2 1 2 3
3 1 3 4

Angles

1 1 1 2 3
2 1 2 3 4

Dihedrals

1 1 1 2 3 4
"""

SPCE = """SPC/E water

3 atoms
2 bonds
1 angles
2 atom types
1 bond types
1 angle types

-20 20 xlo xhi
-20 20 ylo yhi
-20 20 zlo zhi

Masses

1 15.9994
2 1.008

Pair Coeffs # lj/cut/coul/cut

1 0.1553 3.166
2 0.0 0.0

Bond Coeffs # harmonic

1 1000.0 1.0

Angle Coeffs # harmonic

1 100.0 109.47

Atoms # full

1 1 1 -0.8476 0.0 0.0 0.0
2 1 2 0.4238 0.82 0.58 0.0
3 1 2 0.4238 -0.8 0.6 0.05

Bonds

1 1 1 2
2 1 1 3

Angles

1 1 2 1 3
"""

# All-atom OPLS methanol: HC and HO both weigh 1.008 u with other pair
# coefficients; an improper on the carbon stands for the impropers.
METHANOL = """methanol, all atoms (OPLS)

6 atoms
5 bonds
7 angles
3 dihedrals
1 impropers
4 atom types
3 bond types
3 angle types
1 dihedral types
1 improper types

-20 20 xlo xhi
-20 20 ylo yhi
-20 20 zlo zhi

Masses

1 12.011
2 1.008
3 15.999
4 1.008

Pair Coeffs # lj/cut/coul/cut

1 0.066 3.5
2 0.03 2.5
3 0.17 3.12
4 0.0 0.0

Bond Coeffs # harmonic

1 340.0 1.09
2 320.0 1.41
3 553.0 0.945

Angle Coeffs # harmonic

1 33.0 107.8
2 35.0 109.5
3 55.0 108.5

Dihedral Coeffs # opls

1 0.0 0.0 0.352 0.0

Improper Coeffs # harmonic

1 5.0 0.0

Atoms # full

1 1 1 0.145 0.0 0.0 0.0
2 1 2 0.04 -0.36 1.05 0.02
3 1 2 0.04 -0.38 -0.5 0.9
4 1 2 0.04 -0.35 -0.53 -0.87
5 1 3 -0.683 1.44 0.02 0.0
6 1 4 0.418 1.74 0.93 0.05

Bonds

1 1 1 2
2 1 1 3
3 1 1 4
4 2 1 5
5 3 5 6

Angles

1 1 2 1 3
2 1 2 1 4
3 1 3 1 4
4 2 2 1 5
5 2 3 1 5
6 2 4 1 5
7 3 1 5 6

Dihedrals

1 1 2 1 5 6
2 1 3 1 5 6
3 1 4 1 5 6

Impropers

1 1 1 2 3 4
"""

STYLE_WORDS = {"Pair": "pair_style", "Bond": "bond_style", "Angle": "angle_style",
               "Dihedral": "dihedral_style", "Improper": "improper_style"}


def styles_of(text):
    """The style commands the Coeffs section comments of a data file name."""
    lines = []
    for kind, style in re.findall(r"^(Pair|Bond|Angle|Dihedral|Improper) Coeffs # (\S+)$", text, re.M):
        lines.append(f"{STYLE_WORDS[kind]} {style}" + (" 8.0" if kind == "Pair" else ""))
    return "\n".join(lines)


def lammps(tmp_path, data, then="", name="run"):
    """Runs LAMMPS on a data file: read_data, run 0, the bonded energies."""
    lmp = lmp_or_skip()
    script = tmp_path / f"{name}.in"
    out = tmp_path / f"{name}.energies"
    script.write_text(f"units real\natom_style full\nboundary p p p\n{styles_of(data.read_text())}\n"
                      f"read_data {data}\n{then}\nrun 0\n"
                      f'print "$(ebond:%.10g) $(eangle:%.10g) $(edihed:%.10g) $(eimp:%.10g)" '
                      f"file {out.name}\n")
    done = subprocess.run([lmp, "-in", script.name, "-log", "none", "-screen", "none"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and out.exists(), done.stdout + done.stderr
    return np.array([float(x) for x in out.read_text().split()])


def template(tmp_path, name, text):
    """The template as LAMMPS's own write_data writes it."""
    given = tmp_path / f"{name}_in.data"
    given.write_text(text)
    written = tmp_path / f"{name}.data"
    lammps(tmp_path, given, then=f"write_data {written.name}", name=f"write_{name}")
    return written


def sections(text):
    """Header counts and the section headers of a data file."""
    counts = {m[1]: int(m[0]) for m in re.findall(r"^(\d+) (\w+(?: types)?)$", text, re.M)}
    heads = re.findall(r"^([A-Z][A-Za-z]*(?: Coeffs)?)(?: # \S+)?$", text, re.M)
    return counts, heads


def packmol_input(tmp_path, pieces, box=30.0):
    body = "".join(f"structure {p}\n  number {n}\n  inside box 0. 0. 0. {box} {box} {box}\nend structure\n"
                   for p, n in pieces)
    inp = tmp_path / "pack.inp"
    inp.write_text(f"tolerance 2.0\nseed 7\noutput {tmp_path / 'packed.data'}\n{body}")
    return inp


def test_a_two_template_pack_runs_with_every_bonded_term_kept(tmp_path):
    butane, water = template(tmp_path, "butane", BUTANE), template(tmp_path, "water", SPCE)
    one = {"butane": lammps(tmp_path, butane, name="e_butane"), "water": lammps(tmp_path, water, name="e_water")}
    d = s.pack_from_inp(str(packmol_input(tmp_path, [(butane, 20), (water, 60)])))
    # The dict carries the typing, the water's types after the butane's.
    assert d["atom_type"][:7] == [1, 2, 2, 1, 1, 2, 2]
    assert d["atom_type"][-3:] == [3, 4, 4]
    assert len(d["angles"]) == 100 and len(d["dihedrals"]) == 20 and d["impropers"] == []
    assert d["angles"][-1] == (2, 258, 257, 259)  # the last water's H-O-H, 0-based
    assert d["bond_type"] == [1] * 60 + [2] * 120
    assert d["coeffs"]["Pair Coeffs"] == {"style": "lj/cut/coul/cut", "lines": [
        (1, "0.195 3.75"), (2, "0.0914 3.95"), (3, "0.1553 3.166"), (4, "0 0")]}
    out = tmp_path / "box.data"
    assert s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"] == []
    counts, heads = sections(out.read_text())
    assert counts == {"atoms": 260, "bonds": 180, "angles": 100, "dihedrals": 20, "atom types": 4,
                      "bond types": 2, "angle types": 2, "dihedral types": 1}
    assert heads == ["Masses", "Pair Coeffs", "Bond Coeffs", "Angle Coeffs", "Dihedral Coeffs", "Atoms",
                     "Bonds", "Angles", "Dihedrals"]
    got = lammps(tmp_path, out)
    want = 20 * one["butane"] + 60 * one["water"]
    assert np.all(want[:3] > 0)
    np.testing.assert_allclose(got, want, rtol=1e-3)


def test_the_pack_agent_writes_the_same_file_lammps_runs(tmp_path):
    butane, water = template(tmp_path, "butane", BUTANE), template(tmp_path, "water", SPCE)
    want = 8 * lammps(tmp_path, butane, name="e_butane") + 24 * lammps(tmp_path, water, name="e_water")
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "lmp",
           "components": [{"name": n, "count": c, "source": {"kind": "artifact", "artifact": {"path": str(p)}}}
                          for n, c, p in (("butane", 8, butane), ("water", 24, water))],
           "environment": {"box": {"mode": "fixed_size", "shape": "cubic", "size_angstrom": [24, 24, 24]},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False},
                           "morphology": {"mode": "amorphous_bulk"}},
           "outputs": {"coordinates": str(tmp_path / "o" / "box.lmp"), "manifest": str(tmp_path / "o" / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    out = tmp_path / "o" / "box.lmp"
    counts, heads = sections(out.read_text())
    assert (counts["angles"], counts["dihedrals"], counts["atom types"]) == (8 * 2 + 24, 8, 4)
    assert "Dihedral Coeffs" in heads
    np.testing.assert_allclose(lammps(tmp_path, out), want, rtol=1e-3)


def test_types_of_one_mass_stay_apart_and_impropers_are_kept(tmp_path):
    methanol = template(tmp_path, "methanol", METHANOL)
    want = 10 * lammps(tmp_path, methanol, name="e_methanol")
    d = s.pack_from_inp(str(packmol_input(tmp_path, [(methanol, 10)], box=24.0)))
    # HC and HO both weigh 1.008 u and keep their own types.
    assert d["atom_type"][:6] == [1, 2, 2, 2, 3, 4]
    assert len(d["impropers"]) == 10 and d["impropers"][1] == (1, 6, 7, 8, 9)
    out = tmp_path / "box.data"
    s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    text = out.read_text()
    assert "Improper Coeffs # harmonic" in text and "\n4 atom types\n" in text
    got = lammps(tmp_path, out)
    assert want[3] > 0
    np.testing.assert_allclose(got, want, rtol=1e-3)
    # The dict read back from our own file is the one written.
    again = s.pack_from_json(json.dumps({"box": {"size": [40, 40, 40]}, "seed": 1, "structures": [
        {"path": str(out), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
    assert again["atom_type"] == d["atom_type"] and again["impropers"] == d["impropers"]
    assert again["coeffs"]["Masses"] == d["coeffs"]["Masses"]


@pytest.mark.parametrize("other", ["style", "pdb"])
def test_templates_that_cannot_share_types_are_written_by_their_elements(tmp_path, other):
    butane = template(tmp_path, "butane", BUTANE)
    if other == "style":
        second = tmp_path / "water_long.data"
        second.write_text(SPCE.replace("# lj/cut/coul/cut", "# lj/cut/coul/long"))
    else:
        second = tmp_path / "water.pdb"
        second.write_text("HETATM    1  OW  SOL A   1       0.000   0.000   0.000  1.00  0.00           O\n"
                          "HETATM    2  HW1 SOL A   1       0.816   0.577   0.000  1.00  0.00           H\n"
                          "HETATM    3  HW2 SOL A   1      -0.816   0.577   0.000  1.00  0.00           H\nEND\n")
    d = s.pack_from_inp(str(packmol_input(tmp_path, [(butane, 4), (second, 6)])))
    assert d["atom_type"] == [] and d["angles"] == [] and d["coeffs"] == {}
    out = tmp_path / "box.data"
    if other == "pdb":  # the PDB's waters come with masses of 0: their elements' weights, said
        with pytest.warns(UserWarning, match=r"2 atom types given a mass of 0 written with their element's "
                                             r"standard weight, as LAMMPS takes no mass of 0: type 3 \(atom 16, OW\)"):
            s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    else:
        s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)
    counts, heads = sections(out.read_text())
    assert heads == ["Masses", "Atoms", "Bonds"] and counts["bonds"] == 4 * 3 + 6 * (2 if other == "style" else 0)


def test_the_typing_keys_of_a_dict_are_checked(tmp_path):
    methanol = template(tmp_path, "methanol", METHANOL)
    d = s.pack_from_inp(str(packmol_input(tmp_path, [(methanol, 2)], box=20.0)))
    out = str(tmp_path / "o.data")
    cases = [
        ({"atom_type": [1]}, "atom_type length mismatch"),
        ({"bond_type": [1]}, "bond_type length mismatch"),
        ({"angles": [(1, 0, 1)]}, "angle entries must have a type and 3 atom indices"),
        ({"dihedrals": [(1, 0, 1, 2, 12)]}, "dihedral index 12 out of range for 12 atoms"),
        ({"coeffs": {"Pair Coefs": {"style": "", "lines": []}}}, "coeffs section 'Pair Coefs' is not a LAMMPS"),
        ({"coeffs": {"Masses": {"lines": [(1,)]}}}, "coeffs must map LAMMPS section names"),
        ({"atom_type": [], "coeffs": {"Masses": {"lines": [(1, "12.011")]}}}, "need atom_type, one type per atom"),
        ({"atom_type": [0] + d["atom_type"][1:]}, "lammps atom type 0 of atom 0 is not 1 or more"),
        ({"charge": [float("nan")] + d["charge"][1:]}, "lammps data charge nan of atom 0 is not a finite number"),
    ]
    for edit, message in cases:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            s.pack_write_output({**d, **edit}, "lammps", out, 1.0, False, 0.0, False, False)
    # Without atom types the other formats take the dict as before.
    bare = {k: v for k, v in d.items() if k not in ("atom_type", "bond_type", "angles", "dihedrals",
                                                     "impropers", "coeffs")}
    s.pack_write_output(bare, "lammps", out, 1.0, False, 0.0, False, False)
    assert "Angles" not in open(out).read()


def agent_request(tmp_path, components, solvent, size=18):
    return {"schema_version": "kelm-pack.agent.v1", "run_id": "lmp",
            "components": [{"name": n, "count": c, "source": {"kind": "artifact", "artifact": {"path": str(p)}}}
                           for n, c, p in components],
            "environment": {"box": {"mode": "fixed_size", "shape": "cubic", "size_angstrom": [size] * 3},
                            "solvent": solvent, "ions": {"neutralize": False},
                            "morphology": {"mode": "amorphous_bulk"}},
            "outputs": {"coordinates": str(tmp_path / "o" / "box.lmp"), "manifest": str(tmp_path / "o" / "m.json")}}


@pytest.mark.parametrize("model,charges,pair,bond,angle", [
    ("spce", ("-0.8476", "0.4238"), "0.1553 3.166", "1000.0 1.0", "100.0 109.47"),
    ("tip3p", ("-0.834", "0.417"), "0.1521 3.1507", "450.0 0.9572", "55.0 104.52")])
def test_the_agents_own_water_is_a_lammps_template_lammps_runs(tmp_path, model, charges, pair, bond, angle):
    butane = template(tmp_path, "butane", BUTANE)
    one = lammps(tmp_path, butane, name="e_butane")
    code, env = s.pack_agent_run(json.dumps(agent_request(
        tmp_path, [("butane", 4, butane)], {"mode": "explicit", "model": model})))
    assert code == 0, env
    assert env["warnings"] == []
    out = tmp_path / "o" / "box.lmp"
    text = out.read_text()
    counts, heads = sections(text)
    waters = (counts["atoms"] - 4 * 4) // 3
    assert waters > 50 and counts["atom types"] == 4
    assert (counts["bonds"], counts["angles"]) == (4 * 3 + 2 * waters, 4 * 2 + waters)
    # The water's types after the butane's, with the butane's pair style.
    assert "Pair Coeffs # lj/cut/coul/cut" in text and f"\n3 {pair}\n" in text
    assert f"\n2 {bond}\n" in text and f"\n2 {angle}\n" in text
    atoms = text.split("Atoms # full\n\n")[1].split("\n\n")[0].splitlines()
    assert {line.split()[3] for line in atoms[16:]} == {f"{float(q):.4f}" for q in charges}
    # The waters' bonds and angles sit at their rest values: only the butanes'
    # bonded energy is left.
    np.testing.assert_allclose(lammps(tmp_path, out)[:3], 4 * one[:3], rtol=1e-3, atol=1e-4)


def test_a_solvent_without_lammps_parameters_is_refused_and_virtual_sites_are_left_out(tmp_path):
    butane = template(tmp_path, "butane", BUTANE)
    code, env = s.pack_agent_run(json.dumps(agent_request(
        tmp_path, [("butane", 4, butane)], {"mode": "explicit", "model": "tip4pew"})))
    assert code != 0
    assert "solvent.model 'tip4pew' has no LAMMPS parameters" in json.dumps(env)
    assert "Pair, Bond and Angle Coeffs" in json.dumps(env)
    # A TIP4P water of a PDB file: its M site, without element or mass, has no
    # place in a LAMMPS data file (LAMMPS takes no mass of 0); its O-H bonds
    # and H-O-H angle, which the TIP4P pair styles need, are written.
    tip4p = tmp_path / "tip4p.pdb"
    tip4p.write_text("HETATM    1  OW  SOL A   1       0.000   0.000   0.000  1.00  0.00           O\n"
                     "HETATM    2  HW1 SOL A   1       0.757   0.586   0.000  1.00  0.00           H\n"
                     "HETATM    3  HW2 SOL A   1      -0.757   0.586   0.000  1.00  0.00           H\n"
                     "HETATM    4  MW  SOL A   1       0.000   0.125   0.000  1.00  0.00            \nEND\n")
    code, env = s.pack_agent_run(json.dumps(agent_request(tmp_path, [("water", 5, tip4p)], {"mode": "none"})))
    assert code == 0, env
    [warning] = [w for w in env["warnings"] if w["code"] == "W_OUTPUT_ATOMS_OMITTED"]
    assert "5 massless water sites (MW) left out" in warning["message"]
    assert "pair_style lj/cut/tip4p/long (or lj/cut/tip4p/cut) with types 1 2 1 1" in warning["message"]
    manifest = json.loads((tmp_path / "o" / "m.json").read_text())
    assert warning in manifest["warnings"]
    counts, _ = sections((tmp_path / "o" / "box.lmp").read_text())
    assert (counts["atoms"], counts["bonds"], counts["angles"]) == (15, 10, 5)
    # Beside a solute with an oxygen of its own, which must not be taken for
    # a water's: LAMMPS runs the waters with the TIP4P pair style and solver.
    ligand = tmp_path / "lig.pdb"
    ligand.write_text("HETATM    1  C1  LIG A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                      "HETATM    2  O1  LIG A   1       1.200   0.000   0.000  1.00  0.00           O\nEND\n")
    d = s.pack_from_inp(str(packmol_input(tmp_path, [(ligand, 2), (tip4p, 5)], box=20.0)))
    charge = {"C1": 0.25, "O1": -0.25, "OW": 0.0, "HW1": 0.52, "HW2": 0.52, "MW": -1.04}
    d["charge"] = [charge[n] for n in d["name"]]
    out = tmp_path / "w.data"
    [text] = s.pack_write_output(d, "lammps", str(out), 1.0, False, 0.0, False, False)["warnings"]
    assert text.startswith("lammps data: 5 massless water sites (MW) left out")
    o, h, bond, angle = re.search(r"with types (\d+) (\d+) (\d+) (\d+)", text).groups()
    atoms = out.read_text().split("Atoms # full\n\n")[1].split("\n\n")[0].splitlines()
    kept = [n for n in d["name"] if n != "MW"]
    types = {name: {line.split()[2] for line, n in zip(atoms, kept) if n == name} for name in ("OW", "O1")}
    assert types["OW"] == {o} and len(types["O1"]) == 1 and types["O1"] != {o}
    script = tmp_path / "tip4p.in"
    script.write_text(f"units real\natom_style full\nboundary p p p\nbond_style zero\nangle_style zero\n"
                      f"pair_style lj/cut/tip4p/long {o} {h} {bond} {angle} 0.1546 8.0\n"
                      f"kspace_style pppm/tip4p 1.0e-4\nread_data {out}\nbond_coeff * 0.9572\n"
                      f"angle_coeff * 104.52\npair_coeff * * 0.0 1.0\npair_coeff {o} {o} 0.16275 3.16435\n"
                      "run 0\n")
    done = subprocess.run([lmp_or_skip(), "-in", script.name, "-log", "none"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_agents_water_with_a_solute_of_no_lammps_types_is_written_by_elements_and_says_so(tmp_path):
    solute = tmp_path / "lig.pdb"
    solute.write_text("HETATM    1  C1  LIG A   1       0.000   0.000   0.000  1.00  0.00           C\n"
                      "HETATM    2  O1  LIG A   1       1.200   0.000   0.000  1.00  0.00           O\nEND\n")
    code, env = s.pack_agent_run(json.dumps(agent_request(
        tmp_path, [("lig", 2, solute)], {"mode": "explicit", "model": "spce"}, size=14)))
    assert code == 0, env
    [lost] = [w for w in env["warnings"] if w["code"] == "W_LAMMPS_TYPES_LOST"]
    assert "solvent.model 'spce'" in lost["message"]
    text = (tmp_path / "o" / "box.lmp").read_text()
    _, heads = sections(text)
    assert heads == ["Masses", "Atoms", "Bonds"]
    # The waters keep their charges.
    assert " -0.8476 " in text and " 0.4238 " in text

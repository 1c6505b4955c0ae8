"""A LAMMPS data file written without LAMMPS types keeps every atom at the
mass it has (its own, else its element's weight) and invents none: an atom
of neither, other than a water model's massless site, refuses the write, as
do a structure of no atoms and a box of no size. MDAnalysis reads the file
back with every atom and mass."""
import json
import re
import warnings

import numpy as np
import pytest

import sylo_py as s


def martini_gro(path):
    """A Martini DPPC head: its beads read no element, NC3 and PO4 no more
    than GL1 and GL2."""
    rows = [("NC3", 1.0), ("PO4", 1.47), ("GL1", 1.94), ("GL2", 2.41)]
    lines = ["Martini DPPC", f"{len(rows):5d}"]
    lines += [f"{1:5d}{'DPPC':<5s}{n:>5s}{i + 1:5d}{1.0:8.3f}{1.0:8.3f}{z:8.3f}" for i, (n, z) in enumerate(rows)]
    path.write_text("\n".join(lines + ["   5.00000   5.00000   5.00000", ""]))
    return path


def structure_dict(path):
    return s.pack_from_json(json.dumps({"box": {"size": [50.0] * 3}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))


def atoms(names, elements, resnames, box=(20.0, 20.0, 20.0), **more):
    n = len(names)
    d = {"coords": [[float(i), 1.0, 2.0] for i in range(n)], "name": names, "element": elements,
         "resname": resnames, "resid": list(range(1, n + 1)), "chain": ["A"] * n, **more}
    if box is not None:
        d["box"] = list(box)
    return d


def write(d, path, **kw):
    return s.pack_write_output(d, "lammps", str(path), 1.0, kw.get("add_box_sides", False),
                               kw.get("margin", 0.0), False, False)


WHO = "LAMMPS needs the mass of every atom type, so give {} a mass (a \"mass\" column) or an element"


@pytest.mark.parametrize("make, message", [
    (lambda tmp: structure_dict(martini_gro(tmp / "m.gro")),
     "4 atoms have no mass and no element that gives one (NC3, PO4, GL1, GL2; first atom 0): "
     + WHO.format("them")),
    # A random walk's element X, a site name outside water, an element text EP.
    (lambda tmp: atoms(["C", "MW", "EP"], ["X", "", "EP"], ["RW", "LIG", "LIG"]),
     "3 atoms have no mass and no element that gives one (C of element 'X', MW, EP of element 'EP'; "
     "first atom 0): " + WHO.format("them")),
    (lambda tmp: atoms(["C"], [""], ["RW"], mass=[0.0]), "1 atom has no mass"),
    (lambda tmp: atoms([], [], []), "lammps data: no atoms to write"),
    (lambda tmp: atoms(["MW"], [""], ["SOL"]),
     "no atoms to write: the 1 atom is a massless water site, left out"),
    (lambda tmp: atoms(["C"], ["C"], ["RW"], box=None),
     "lammps data: the structure has no box (0 x 0 x 0), which LAMMPS refuses: give the structure a "
     "box (its \"box\") or a margin (add_box_sides)"),
    (lambda tmp: atoms(["C"], ["C"], ["RW"], box=(20.0, 0.0, 20.0)), "box edge lengths 20, 0 and 20 Å make no cell"),
], ids=["martini", "no-element", "mass-0", "no-atoms", "only-sites", "no-box", "flat-box"])
def test_what_lammps_cannot_weigh_or_hold_is_refused_and_nothing_is_lost(tmp_path, make, message):
    out = tmp_path / "o.data"
    out.write_text("kept\n")
    with pytest.raises(RuntimeError) as e:
        write(make(tmp_path), out)
    assert message in str(e.value)
    assert out.read_text() == "kept\n"


def test_every_atom_is_written_at_its_own_mass_and_read_back_so(tmp_path):
    import MDAnalysis as mda
    # Martini's masses given as a column: 72 u for every bead, whatever the
    # element its name spells; an ion of no given mass at its element's weight.
    d = atoms(["NC3", "PO4", "GL1", "GL2", "NA"], ["N", "P", "", "", "Na"], ["DPPC"] * 4 + ["NA"],
              box=(50.0, 50.0, 50.0), mass=[72.0] * 4 + [0.0])
    out = tmp_path / "m.data"
    said = ("lammps data: 1 atom type given a mass of 0 written with its element's standard weight, as LAMMPS "
            "takes no mass of 0: type 5 (atom 4, NA) 22.99")  # GL1 and GL2 beads: a type each
    with pytest.warns(UserWarning) as told:
        assert write(d, out)["warnings"] == [said]
    assert [str(w.message) for w in told] == [said]
    want = [72.0] * 4 + [22.99]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(out), format="DATA")
    assert len(u.atoms) == 5
    np.testing.assert_allclose(u.atoms.masses, want, atol=1e-3)
    np.testing.assert_allclose(structure_dict(out)["mass"], want, atol=1e-3)
    np.testing.assert_allclose(u.dimensions[:3], [50.0] * 3)
    # A margin gives a structure without a box the box LAMMPS needs.
    bare = atoms(["C"], ["C"], ["RW"], box=None)
    write(bare, out, add_box_sides=True, margin=5.0)
    assert "0.0 5.000000 xlo xhi" in out.read_text()


def data_file(path, masses="1 12.011\n2 1.008", types="2 atom types", after=""):
    path.write_text(f"t\n\n2 atoms\n{types}\n\n0 10 xlo xhi\n0 10 ylo yhi\n0 10 zlo zhi\n\n"
                    f"Masses\n\n{masses}\n{after}\nAtoms # atomic\n\n1 1 1.0 1.0 1.0\n2 2 2.0 1.0 1.0\n")
    return path


@pytest.mark.parametrize("masses, types, line, why", [
    ("x 12.011\n2 1.008", "2 atom types", 12, "Masses line 'x 12.011' gives no type number"),
    ("1 abc\n2 1.008", "2 atom types", 12, "Masses line '1 abc' gives no mass"),
    ("1 12.011\n2", "2 atom types", 13, "Masses line '2' gives no mass"),
    ("1 -1\n2 1.008", "2 atom types", 12, "mass -1 of type 1 is negative"),
    ("1 12.011\n2 -0.001", "2 atom types", 13, "mass -0.001 of type 2 is negative"),
    ("1 nan\n2 1.008", "2 atom types", 12, "mass 'nan' is not a finite number"),
    ("1 1e39\n2 1.008", "2 atom types", 12, "mass '1e39' is not a finite number"),
    ("1 12.011\n2 1.008", "nan atom types", 4, "atom type count 'nan' is not a positive integer"),
    ("1 12.011\n2 1.008", "-1 atom types", 4, "atom type count '-1' is not a positive integer"),
    ("1 12.011\n2 1.008", "2.5 atom types", 4, "atom type count '2.5' is not a positive integer"),
    ("1 12.011\n2 1.008", "0 atom types", 4, "atom type count '0' is not a positive integer"),
])
def test_masses_the_reader_cannot_take_are_refused_naming_file_and_line(tmp_path, masses, types, line, why):
    path = data_file(tmp_path / "m.data", masses, types)
    with pytest.raises(Exception) as e:
        s.PySystem.from_file(str(path))
    assert str(path) in str(e.value) and f"line {line}:" in str(e.value) and why in str(e.value), str(e.value)


def test_a_heading_ends_the_masses_and_a_label_names_a_type(tmp_path):
    # Coefficient sections after Masses, as MDAnalysis's chain_initial.data has them.
    path = data_file(tmp_path / "c.data", after="\nPair Coeffs # lj/cut\n\n1 1.0 1.0\n2 1.0 1.0\n\n"
                                               "Bond Coeffs # fene\n\n1 30.0 1.5 1.0 1.0\n")
    np.testing.assert_allclose(s.PySystem.from_file(str(path)).atom_table()["mass"], [12.011, 1.008], atol=1e-4)
    labelled = tmp_path / "l.data"
    labelled.write_text(data_file(labelled).read_text().replace(
        "Masses\n\n1 12.011\n2 1.008", "Atom Type Labels\n\n1 CT\n2 HC\n\nMasses\n\nCT 12.011\nHC 1.008"))
    np.testing.assert_allclose(s.PySystem.from_file(str(labelled)).atom_table()["mass"], [12.011, 1.008], atol=1e-4)


@pytest.mark.parametrize("mass, why", [
    (1e39, "mass 1e+39 of atom 1 is beyond the 3.4028235e+38 u a 32-bit float holds"),
    (3.5e38, "mass 3.5e+38 of atom 1 is beyond the 3.4028235e+38 u a 32-bit float holds"),
    (-1.0, "mass -1 of atom 1 is not a finite number of 0 or more"),
    (float("inf"), "mass inf of atom 1 is not a finite number of 0 or more"),
])
def test_the_writer_refuses_a_mass_it_cannot_write_as_given(tmp_path, mass, why):
    out = tmp_path / "o.data"
    out.write_text("kept\n")
    with pytest.raises(RuntimeError, match=re.escape(why)):
        write(atoms(["C1", "C2"], ["C", "C"], ["RW", "RW"], mass=[12.011, mass]), out)
    assert out.read_text() == "kept\n"
    # A positive mass is written as given, 0 as the element's weight (each
    # such type named), and a massless water site stays left out, named
    # once, by the warning of the sites left out.
    with pytest.warns(UserWarning, match="given a mass of 0"):
        got = write(atoms(["C1", "C2", "OW", "HW1", "HW2", "MW"], ["C", "C", "O", "H", "H", ""],
                          ["RW", "RW"] + ["SOL"] * 4, mass=[14.027, 0.0, 0.0, 0.0, 0.0, 0.0]), out)
    assert "Masses\n\n1 14.027 # C\n2 12.011 # C\n" in out.read_text() and "5 atoms" in out.read_text()
    zero = [w for w in got["warnings"] if "given a mass of 0" in w]
    assert zero == ["lammps data: 3 atom types given a mass of 0 written with their element's standard weight, as "
                    "LAMMPS takes no mass of 0: type 2 (atom 1, C2) 12.011, type 3 (atom 2, OW) 15.999, "
                    "type 4 (atom 3, HW1) 1.008"]
    assert sum("MW" in w for w in got["warnings"]) == 1

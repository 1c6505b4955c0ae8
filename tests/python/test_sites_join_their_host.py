"""A massless site or Drude particle is never a molecule of its own: it
joins the water or atom it sits on on every route (a reader, from_arrays
with a full or partial bond list, our own mol2 read back), whatever element
a column gives a water's site name; two ions in contact form no molecule;
a D-name is a Drude particle only where it sits on its host."""
import pathlib
import warnings

import numpy as np
import pytest

import sylo_py as s


def openmm_box(name):
    app = pytest.importorskip("openmm.app", reason="OpenMM's water boxes come with the openmm package")
    path = pathlib.Path(app.__file__).parent / "data" / f"{name}.pdb"
    if not path.exists():
        pytest.skip(f"{path} is not installed")
    return path


def quiet(f, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*a, **kw)


def molecules(system):
    return len(set(system.atom_table()["molecule_id"]))


def water_box(tmp_path, model):
    """OpenMM's box of the model as a table of the file's atoms, with its
    coordinates; OPC as the TIP4P-Ew box renamed (AMBER's names)."""
    src = openmm_box({"opc": "tip4pew"}.get(model, model))
    system = quiet(s.PySystem.from_file, str(src))
    t = system.atom_table()
    if model == "opc":
        t["resname"] = ["OPC"] * len(t["name"])
        t["name"] = ["EPW" if n == "M" else n for n in t["name"]]
    t["coords"] = system.positions0()
    return t, sum(n == "O" for n in t["name"])


def o_h_bonds(names):
    """The O-H bonds of each water alone, as GROMACS, OpenMM and CHARMM
    topologies list them (no bond to a site)."""
    bonds, o = [], None
    for k, n in enumerate(names):
        if n == "O":
            o = k
        elif n in ("H1", "H2"):
            bonds.append((o, k))
    return bonds


KEEP = ("name", "resname", "resid", "chain", "element", "mass", "charge")


@pytest.mark.parametrize("model", ["tip4pew", "tip5p", "opc", "swm4ndp"])
def test_water_sites_join_their_water_on_every_route(tmp_path, model):
    t, waters = water_box(tmp_path, model)
    assert molecules(quiet(s.PySystem.from_file, str(openmm_box({"opc": "tip4pew"}.get(model, model))))) == waters
    d = {k: t[k] for k in KEEP if t.get(k)}
    d["bonds"] = o_h_bonds(t["name"])
    for partial in (False, True):
        if partial:
            d["bonds_partial"] = [True] * len(t["name"])
        system = quiet(s.PySystem.from_arrays, d, t["coords"])
        assert molecules(system) == waters, partial
    # Our mol2 of it holds the O-H bonds alone, the reader takes them as
    # every bond: the sites still go with their waters.
    table = system.atom_table()
    table["coords"] = t["coords"]
    out = quiet(s.pack_write_output, table, "mol2", str(tmp_path / "w.mol2"), 1.0, False, 0.0, False, False)
    assert molecules(quiet(s.PySystem.from_file, out["path"])) == waters


def tip4p_pdb(path, site_element):
    """Two TIP4P/2005 waters whose M site's element column says what the
    writer put there."""
    half = np.radians(104.52 / 2)
    at = [("O", (0.0, 0.0, 0.0), "O"), ("H1", (0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0), "H"),
          ("H2", (-0.9572 * np.sin(half), 0.9572 * np.cos(half), 0.0), "H"), ("MW", (0.0, 0.1546, 0.0), site_element)]
    lines = []
    for w, shift in enumerate((0.0, 3.1)):
        for k, (n, (x, y, z), e) in enumerate(at):
            lines.append(f"HETATM{4 * w + k + 1:5d}  {n:<3} HOH A{w + 1:4d}    {x + shift:8.3f}{y:8.3f}{z:8.3f}"
                         f"  1.00  0.00          {e:>2}\n")
    path.write_text("".join(lines) + "END\n")
    return path


@pytest.mark.parametrize("site_element", ["O", "", "EP"])
def test_a_water_site_name_is_a_site_whatever_its_element_column(tmp_path, site_element):
    system = quiet(s.PySystem.from_file, str(tip4p_pdb(tmp_path / "w.pdb", site_element)))
    t = system.atom_table()
    assert t["molecule_id"] == [1] * 4 + [2] * 4
    assert [t["mass"][k] for k in (3, 7)] == [0.0, 0.0] and t["element"][3] == ""
    # The same atoms through from_arrays, the site's column O, O-H bonds listed.
    d = {"name": ["O", "H1", "H2", "MW"] * 2, "resname": ["HOH"] * 8, "resid": [1] * 4 + [2] * 4,
         "element": ["O", "H", "H", site_element] * 2, "bonds": [(0, 1), (0, 2), (4, 5), (4, 6)]}
    back = quiet(s.PySystem.from_arrays, d, system.positions0()).atom_table()
    assert back["molecule_id"] == [1] * 4 + [2] * 4
    assert [back["mass"][k] for k in (3, 7)] == [0.0, 0.0]


def test_ions_with_dummy_atoms_stay_apart(tmp_path):
    # Ion residues with dummy atoms (element column H, as OpenMM's
    # nacl-water.pdb gives them): a Na+ Cl- pair in contact, 2.8 A apart,
    # and a third ion by them, are three molecules.
    rows = [("NA", "NA", 0.0, "Na"), ("Du1", "NA", 0.9, "H"), ("Du2", "NA", -0.9, "H"),
            ("CL", "CL", 2.8, "Cl"), ("Du1", "CL", 3.7, "H"), ("Du2", "CL", 1.9, "H"),
            ("NA", "NA", 5.6, "Na"), ("Du1", "NA", 6.5, "H"), ("Du2", "NA", 4.7, "H")]
    pdb = tmp_path / "ions.pdb"
    pdb.write_text("CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1           1\n" + "".join(
        f"HETATM{k + 1:5d} {n:<4} {r:>3} A{k // 3 + 1:4d}    {x:8.3f}{(0.6 if n.startswith('Du') else 0.0):8.3f}"
        f"{0.0:8.3f}  1.00  0.00          {e:>2}\n" for k, (n, r, x, e) in enumerate(rows)) + "END\n")
    t = quiet(s.PySystem.from_file, str(pdb)).atom_table()
    assert t["molecule_id"] == [1] * 3 + [2] * 3 + [3] * 3


@pytest.mark.parametrize("distance, drude", [(1.0, False), (0.55, False), (0.45, True), (0.1, True)])
@pytest.mark.parametrize("fmt", ["pdb", "gro"])
def test_a_d_name_is_a_drude_particle_only_on_its_host(tmp_path, distance, drude, fmt):
    # A ligand's DCA without an element column: deuterium a bond from its
    # CA, a Drude particle sitting on it.
    atoms = [("CA", 0.0), ("CB", 1.53), ("DCA", -distance)]
    if fmt == "pdb":
        path = tmp_path / "lig.pdb"
        path.write_text("".join(f"HETATM{k + 1:5d} {n:<4} LIG A   1    {x:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00\n"
                                for k, (n, x) in enumerate(atoms)) + "END\n")
    else:
        path = tmp_path / "lig.gro"
        path.write_text("lig\n3\n" + "".join(f"{1:5d}{'LIG':<5}{n:>5}{k + 1:5d}{x / 10:8.3f}{0.0:8.3f}{0.0:8.3f}\n"
                                             for k, (n, x) in enumerate(atoms)) + "   3.00000   3.00000   3.00000\n")
    t = quiet(s.PySystem.from_file, str(path)).atom_table()
    if drude:
        assert (t["element"][2], t["mass"][2]) == ("", 0.0)
    else:
        assert t["element"][2] == "D" and t["mass"][2] == pytest.approx(2.014, abs=1e-3)
    # Either way one molecule: the Drude particle with its host, the deuterium bonded.
    assert len(set(t["molecule_id"])) == 1

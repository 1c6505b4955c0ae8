"""Atom and residue names are held and written as the file gives them
(AMBER's Na+ and Cl-, GROMACS's Argon and MeOH), as cpptraj, ParmEd,
MDAnalysis and gemmi keep them; what compares names (selections, the
implied bonds, LCPO typing, the element guesser, water and ion lists)
ignores ASCII case, so it selects, links and types as before. tleap builds
our PDB of an AMBER system with ions."""
import pickle
import warnings

import numpy as np
import pytest

import sylo_py as s
from tleap_systems import tleap_builds, tleap_system

# (resid, resname, name): mixed case where GROMACS and AMBER write it so.
ROWS = [(1, "Argon", "Ar"), (2, "MeOH", "C"), (2, "MeOH", "Ca"), (3, "Na+", "Na+"), (4, "ALA", "CA")]
NAMES = [n for _, _, n in ROWS]
RESNAMES = [r for _, r, _ in ROWS]


def quiet(f, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*a, **kw)


def gro(path):
    atoms = "".join(f"{r:5d}{rn:<5}{n:>5}{i + 1:5d}{0.3 * i:8.3f}{0.2:8.3f}{0.3:8.3f}\n"
                    for i, (r, rn, n) in enumerate(ROWS))
    path.write_text(f"names\n{len(ROWS):5d}\n{atoms}   2.00000   2.00000   2.00000\n")
    return path


def names_of(path):
    t = quiet(s.PySystem.from_file, str(path)).atom_table()
    return t["name"], t["resname"]


def test_names_as_given_on_every_reader_and_writer_route(tmp_path):
    system = quiet(s.PySystem.from_file, str(gro(tmp_path / "a.gro")))
    table = system.atom_table()
    assert (table["name"], table["resname"]) == (NAMES, RESNAMES)
    xyz = system.positions0()
    routes = {"from_arrays": s.PySystem.from_arrays(table, xyz),
              "pickle": pickle.loads(pickle.dumps(system))}
    for route, again in routes.items():
        assert (again.atom_table()["name"], again.atom_table()["resname"]) == (NAMES, RESNAMES), route
    given = {**{k: v for k, v in table.items() if v != []}, "coords": xyz}
    # PDB and PQR hold four columns of a residue name: Argon is cut (and told).
    cut = ["Argo" if r == "Argon" else r for r in RESNAMES]
    for fmt, ext in (("pdb", "pdb"), ("gro", "gro"), ("cif", "cif"), ("mol2", "mol2"), ("pqr", "pqr"),
                     ("g96", "g96")):
        path = tmp_path / f"pack.{ext}"
        quiet(s.pack_write_output, given, fmt, str(path), 1.0, False, 0.0, False, False)
        assert names_of(path) == (NAMES, cut if ext in ("pdb", "pqr") else RESNAMES), fmt
    for fmt in ("pdb", "gro"):
        path = tmp_path / f"writer.{fmt}"
        with quiet(s.PyTrajectoryWriter.open, str(path), fmt, len(ROWS), system=system) as w:
            w.write_frame(xyz)
        assert names_of(path) == (NAMES, cut if fmt == "pdb" else RESNAMES), fmt
        path = tmp_path / f"structure.{fmt}"
        quiet(s.PyStructureWriter.open(str(tmp_path / "a.gro"), len(ROWS)).write_structure, str(path), xyz)
        assert names_of(path) == (NAMES, cut if fmt == "pdb" else RESNAMES), fmt
    # Lookups ignore case, as before: CA is the alpha carbon of ALA and MeOH's Ca.
    for query, want in (("name CA", [2, 4]), ("name ca", [2, 4]), ("resname ARGON", [0]),
                        ("resname meoh", [1, 2]), ("name NA+", [3]), ("protein", [4])):
        for route, sy in (("file", system), *routes.items()):
            assert list(sy.select(query).indices) == want, (query, route)
    # Elements as before: argon, MeOH's carbons, sodium.
    assert table["element"] == ["AR", "C", "C", "NA", "C"]


def test_a_pickle_of_an_earlier_system_loads_with_its_names(tmp_path):
    system = quiet(s.PySystem.from_file, str(gro(tmp_path / "a.gro")))
    restore, (what, n, cols, pos, texts) = system.__reduce__()
    earlier = {k: v for k, v in cols.items() if k not in ("name_given", "resname_given")}
    old = restore(what, n, earlier, pos, texts)
    assert old.atom_table()["name"] == [x.upper() for x in NAMES]
    assert list(old.select("resname MeOH").indices) == [1, 2]


def pdb_without_elements(src, dst, lower=False):
    """The file with its element columns blank (the names decide them), and
    its atom and residue names (columns 13-20) in lower case if `lower`."""
    out = []
    for line in src.read_text().splitlines(keepends=True):
        if line.startswith(("ATOM", "HETATM")):
            line = line[:12] + (line[12:20].lower() if lower else line[12:20]) + line[20:76] + "\n"
        out.append(line)
    dst.write_text("".join(out))
    return dst


def test_names_in_lower_case_link_and_type_as_in_upper_case(fixtures, tmp_path):
    """Cobrotoxin in water and ions without its element columns, with every
    name lower-cased: the same implied bonds, molecules, guessed elements
    and LCPO area."""
    src = fixtures / "peer" / "cobrotoxin.pdb"
    upper = quiet(s.PySystem.from_file, str(pdb_without_elements(src, tmp_path / "upper.pdb")))
    lower = quiet(s.PySystem.from_file, str(pdb_without_elements(src, tmp_path / "lower.pdb", lower=True)))
    a, b = upper.atom_table(), lower.atom_table()
    assert b["name"] == [x.lower() for x in a["name"]]
    for key in ("molecule_id", "element", "mass", "bonds"):
        assert a[key] == b[key], key
    protein = upper.select("protein")
    assert list(lower.select("protein").indices) == []  # lower-case residue names are no protein, as before
    assert list(lower.select("name CA").indices) == list(upper.select("name CA").indices)

    def lcpo(system, indices):
        sel = system.select_indices(indices)
        plan = s.PySurfPlan(sel, solute_selection=sel)
        traj = s.PyTrajectory.from_numpy(np.asarray(system.positions0(), np.float32)[None])
        return float(np.asarray(plan.run(traj, system)[0]).ravel()[0])

    assert a["element"][:4] == ["N", "H", "H", "H"] and {"NA", "CL"} <= set(a["element"])
    assert lcpo(lower, protein.indices) == pytest.approx(lcpo(upper, protein.indices), abs=1e-3)


@pytest.fixture(scope="module")
def amber_ions(tmp_path_factory):
    """A tleap peptide with Na+, Cl- and K+ ions in TIP3P water, as prmtop and rst7."""
    d = tmp_path_factory.mktemp("ions")
    return d, tleap_system(d, "m = sequence { NLYS ALA ASP CGLU }\naddions m Na+ 2\naddions m Cl- 1\n"
                              "addions m K+ 1\nsolvatebox m TIP3PBOX 3.0\n", "ions")


def test_tleap_builds_our_pdb_of_an_amber_system_with_ions(amber_ions):
    d, system = amber_ions
    table = system.atom_table()
    assert {"Na+", "Cl-", "K+"} <= set(table["resname"]) and {"Na+", "Cl-", "K+"} <= set(table["name"])
    assert len(system.select("resname NA+ CL- K+").indices) == 4
    # As ParmEd reads the prmtop.
    parmed = pytest.importorskip("parmed")
    peer = parmed.load_file(str(d / "ions.prmtop"))
    assert table["name"] == [a.name for a in peer.atoms]
    assert table["resname"] == [a.residue.name for a in peer.atoms]
    for route in ("pack", "writer"):
        pdb = d / f"{route}.pdb"
        if route == "pack":
            s.pack_write_output({**table, "coords": system.positions0()}, "pdb", str(pdb), 1.0, False, 0.0,
                                False, False)
        else:
            with s.PyTrajectoryWriter.open(str(pdb), "pdb", system.n_atoms(), system=system) as w:
                w.write_frame(system.positions0())
        back = tleap_builds(d, pdb.name).atom_table()
        # gemmi reads the PDB's names as we wrote them.
        gemmi = pytest.importorskip("gemmi")
        st = gemmi.read_structure(str(pdb))
        assert [(r.name, a.name) for ch in st[0] for r in ch for a in r] == \
            list(zip(table["resname"], table["name"])), route
        assert (back["name"], back["resname"]) == (table["name"], table["resname"]), route

"""Elements and masses where the file's columns, a mass or a name's placement
decide, against the peers that read those files: element X and unknown type
symbols weigh nothing through our readers and writers (MDAnalysis, OpenMM's
polarisable water), prmtop ions and Drude PSF atoms take ParmEd's elements,
names placed by column take gemmi's, mol2 files typed `opls_` their names',
and PDBQT charges are MDAnalysis's."""
import contextlib
import json
import pathlib
import warnings

import numpy as np
import pytest

import sylo_py as s

HERE = pathlib.Path(__file__).parent


# What a reader says of a file whose atoms weigh nothing.
MASSLESS = "carries no masses, and these atoms read as no element, so they weigh 0"


def table(path, warns=None, **kw):
    """The atom table of a file, asserting the warning `warns` matches."""
    with pytest.warns(UserWarning, match=warns) if warns else contextlib.nullcontext():
        return s.PySystem.from_file(str(path), **kw).atom_table()


def pdb_line(serial, name_field, resname, resid, element="", record="HETATM"):
    """A PDB atom line with the name field (columns 13-16) as given."""
    return (f"{record:<6}{serial:5d} {name_field:4s} {resname:>3s} A{resid:4d}    "
            f"{1.5 * serial:8.3f}{0.0:8.3f}{0.0:8.3f}  1.00  0.00          {element:>2s}\n")


def write_as(fmt, path, template):
    """Our writer's file of a structure (the pack registry's route)."""
    spec = {"path": str(template), "count": 1, "fixed": True, "positions": [[20.0, 20.0, 20.0]],
            "fixed_eulers": [[0.0, 0.0, 0.0]]}
    d = s.pack_from_json(json.dumps({"box": {"size": [60, 60, 60]}, "structures": [spec], "seed": 1}))
    return s.pack_write_output(d, fmt, str(path), 1.0, False, 0.0, False, False)["path"]


def write_pdb(path, template, n, warns=None):
    with pytest.warns(UserWarning, match=warns) if warns else contextlib.nullcontext():
        coords = np.asarray(s.PySystem.from_file(str(template)).positions0(), np.float32)
    s.PyStructureWriter.open(str(template), n).write_structure(str(path), coords)


# --- no element, no mass ---------------------------------------------------------------------

def test_element_x_weighs_nothing_whatever_the_name(tmp_path):
    # Unknown atoms: the element column's X is no element whatever the name
    # (UNK is no uranium), as MDAnalysis reads it.
    import MDAnalysis as mda
    atoms = [("UNK", "UNK", 1), ("UNL", "UNL", 2), ("UNX", "UNX", 3), ("C1", "LIG", 4), ("N", "LIG", 4)]
    pdb = tmp_path / "x.pdb"
    pdb.write_text("".join(pdb_line(k + 1, f" {n:<3s}", r, i, "X") for k, (n, r, i) in enumerate(atoms))
                   + "END\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb))
    assert list(u.atoms.elements) == [""] * 5 and not u.atoms.masses.any()
    t = table(pdb, MASSLESS)
    assert t["element"] == [""] * 5 and t["mass"] == [0.0] * 5
    # Through our mmCIF writer (type symbol ?) and a PDB of that.
    cif = write_as("mmcif", tmp_path / "x.cif", pdb)
    back = tmp_path / "back.pdb"
    write_pdb(back, cif, 5, MASSLESS)
    for path in (cif, back):
        t = table(path, MASSLESS)
        assert t["element"] == [""] * 5 and t["mass"] == [0.0] * 5, path


def test_unknown_type_symbols_are_no_element(tmp_path):
    # `?` and `.` name no element and `X` none either; a loop without the
    # column leaves the element to the name, but for DOH2, D and the name
    # of an atom of its residue that it sits on: a Drude particle, of no element.
    rows = [("?", "DOH2"), (".", "OM"), ("X", "C1"), ("O", "OH2")]
    xs = [4.4, 1.5, 3.0, 4.5]
    head = "data_t\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
    cols = "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n" \
           "_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
    with_col = tmp_path / "typed.cif"
    with_col.write_text(head + "_atom_site.type_symbol\n" + cols + "".join(
        f"HETATM {k + 1} {e} {n} SWM A 1 {xs[k]} 0 0\n" for k, (e, n) in enumerate(rows)))
    t = table(with_col, MASSLESS)
    assert t["element"] == ["", "", "X", "O"]
    np.testing.assert_array_equal(np.asarray(t["mass"], np.float32), np.float32([0, 0, 0, 15.999]))
    # Our PDB of it (element columns EP, EP, X) keeps them massless.
    pdb = tmp_path / "typed.pdb"
    write_pdb(pdb, with_col, 4, MASSLESS)
    back = table(pdb, MASSLESS)
    assert back["element"] == ["", "", "", "O"] and back["mass"] == t["mass"]
    without = tmp_path / "untyped.cif"
    without.write_text(head + cols + "".join(
        f"HETATM {k + 1} {n} SWM A 1 {xs[k]} 0 0\n" for k, (_, n) in enumerate(rows)))
    assert table(without, MASSLESS)["element"] == ["", "O", "C", "O"]


def test_polarisable_water_keeps_every_atom_through_mmcif(tmp_path):
    # OpenMM's SWM4-NDP water: Drude particles (DOH2) and M sites (OM) with
    # element column EP weigh nothing, through our mmCIF writer and back.
    app = pytest.importorskip("openmm.app")
    src = pathlib.Path(app.__file__).parent / "data" / "swm4ndp.pdb"
    sites = sum(a.element is None for a in app.PDBFile(str(src)).topology.atoms())
    first = table(src)
    assert first["element"].count("") == sites == 1790 and len(first["element"]) == 4475
    # OpenMM's own mmCIF of it (type symbol ?) reads so too.
    pdbx = tmp_path / "openmm.cif"
    f = app.PDBFile(str(src))
    with open(pdbx, "w") as out:
        app.PDBxFile.writeFile(f.topology, f.positions, out)
    for path in (write_as("mmcif", tmp_path / "swm4ndp.cif", src), pdbx):
        again = table(path)
        assert again["element"] == first["element"] and again["mass"] == first["mass"], path


# --- the mass decides ------------------------------------------------------------------------

# name, AMBER type, mass, ours where ParmEd (the element of the nearest weight) differs
PRMTOP_ATOMS = [
    ("Na+", "Na+", 22.99, None), ("ZIN", "Zn", 65.4, None), ("K+", "K+", 39.10, None),
    ("Cl-", "Cl-", 35.45, None), ("CA", "C0", 40.08, None), ("CL", "Cl", 35.45, None),
    ("MG", "MG", 24.305, None), ("SOD", "SOD", 22.99, None), ("Cs+", "Cs+", 132.91, None),
    ("IP", "IP", 22.99, None), ("IM", "IM", 35.45, None), ("Li+", "Li+", 6.94, None),
    ("CA", "CA", 12.01, None), ("HO", "HO", 1.008, None), ("NA", "NA", 14.01, None),
    ("SE", "Se", 78.96, None), ("O", "O", 16.0, None), ("N1", "N", 14.5, None),
    # united atoms: the first letter's element up to 4.1 u above its weight
    ("C1", "CT", 15.035, "C"), ("CH2", "C2", 14.027, "C"),
]


def test_prmtop_without_atomic_numbers_takes_the_element_its_mass_agrees_with(fixtures, tmp_path):
    parmed = pytest.importorskip("parmed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p = parmed.amber.AmberFormat(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"))
        for k, (name, typ, mass, _) in enumerate(PRMTOP_ATOMS):
            p.parm_data["ATOM_NAME"][k] = name
            p.parm_data["AMBER_ATOM_TYPE"][k] = typ
            p.parm_data["MASS"][k] = mass
        p.delete_flag("ATOMIC_NUMBER")
        path = tmp_path / "noz.parm7"
        p.write_parm(str(path))
        peer = [a.element_name for a in parmed.load_file(str(path)).atoms[:len(PRMTOP_ATOMS)]]
        original = [a.element_name for a in parmed.load_file(
            str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7")).atoms]
    t = table(path, warns="no %FLAG ATOMIC_NUMBER section")
    n = len(PRMTOP_ATOMS)
    assert t["element"][:n] == [(ours or e).upper() for (*_, ours), e in zip(PRMTOP_ATOMS, peer)]
    assert [e for (*_, ours), e in zip(PRMTOP_ATOMS, peer) if ours] == ["O", "N"]  # ParmEd's
    np.testing.assert_allclose(t["mass"][:n], [m for _, _, m, _ in PRMTOP_ATOMS], rtol=1e-6)
    # The peptide and water after them: the elements their atomic numbers gave.
    assert t["element"][n:] == [e.upper() for e in original[n:]]


DRUDE_ATOMS = [  # segid, resid, resname, name, type, charge, mass
    ("W", 1, "SWM4", "OH2", "ODW", 0.0, 15.5994), ("W", 1, "SWM4", "OM", "DUM", -1.1, 0.0),
    ("W", 1, "SWM4", "H1", "HDW", 0.55, 1.008), ("W", 1, "SWM4", "H2", "HDW", 0.55, 1.008),
    ("W", 1, "SWM4", "DOH2", "DRUD", -1.7, 0.4),
    ("M", 2, "LIG", "CB", "CD33A", -0.1, 11.611), ("M", 2, "LIG", "DCB", "DRUD", -0.3, 0.4),
    ("M", 2, "LIG", "OG", "OD31A", 0.1, 15.5994), ("M", 2, "LIG", "DOG", "DRUD", -0.3, 0.4),
    ("M", 2, "LIG", "NX", "ND2A", 0.1, 13.607), ("M", 2, "LIG", "DNX", "DRUD", -0.3, 0.4),
    ("M", 2, "LIG", "HG1", "HDP1A", 0.4, 1.008), ("M", 2, "LIG", "LPA", "LPD", -0.2, 0.0),
    ("M", 2, "LIG", "SX", "SD", -0.2, 31.66), ("M", 2, "LIG", "DSX", "DRUD", -0.2, 0.4),
    ("M", 2, "LIG", "CL", "CLD", -0.2, 35.05), ("M", 2, "LIG", "DCL", "DRUD", -0.2, 0.4),
]


def drude_psf(path, numbered_types):
    """A CHARMM Drude PSF: heavy atoms 0.4 u lighter, their Drude particles
    (D and the heavy atom's name) and a lone pair; bonds without the Drude
    springs."""
    lines = ["PSF EXT CMAP CHEQ DRUDE XPLOR", "", "         1 !NTITLE", "* DRUDE", "",
             f"{len(DRUDE_ATOMS):10d} !NATOM"]
    for i, (seg, res, rn, n, t, q, m) in enumerate(DRUDE_ATOMS, 1):
        typ = f"{i:<6d}" if numbered_types else f"{t:<6}"
        lines.append(f"{i:10d} {seg:<8} {res:<8} {rn:<8} {n:<8} {typ} {q:14.6f}{m:14.6f}{0:8d}"
                     f"{0.0:14.6f}{0.0:14.6f}{-1.0 if m > 1 else 0.0:14.6f}{1.3:14.6f}")
    lines += ["", f"{2:10d} !NBOND: bonds", f"{1:10d}{3:10d}{1:10d}{4:10d}"]
    for sec in ("!NTHETA: angles", "!NPHI: dihedrals", "!NIMPHI: impropers", "!NDON: donors",
                "!NACC: acceptors", "!NNB"):
        lines += ["", f"{0:10d} {sec}"]
    lines += ["", f"{0:10d}{0:10d} !NGRP NST2", "", f"{0:10d} !MOLNT", "", f"{0:10d}{0:10d} !NUMLP NUMLPH",
              "", f"{0:10d} !NUMANISO", "", f"{0:10d} !NCRTERM: cross-terms", ""]
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("numbered_types", [False, True])
def test_drude_psf_atoms_weigh_with_their_drude_particles(numbered_types, tmp_path):
    parmed = pytest.importorskip("parmed")
    path = tmp_path / "drude.psf"
    drude_psf(path, numbered_types)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = [a.element_name for a in parmed.load_file(str(path)).atoms]
    t = table(path)
    # ParmEd names the massless sites and Drude particles EP.
    assert t["element"] == ["" if e == "EP" else e.upper() for e in peer]
    assert t["element"][:8] == ["O", "", "H", "H", "", "C", "", "O"]
    # Each atom keeps the file's mass.
    np.testing.assert_allclose(t["mass"], [a[6] for a in DRUDE_ATOMS], rtol=1e-6)


def test_mol2_typed_opls_takes_the_names_elements(tmp_path):
    # cpptraj writes GROMACS-typed systems with their opls_ types: no SYBYL
    # or GAFF types, so the names decide (ParmEd reads them so too).
    parmed = pytest.importorskip("parmed")
    atoms = [("OW", "opls_116", "SOL", 1), ("HW1", "opls_117", "SOL", 1), ("HW2", "opls_117", "SOL", 1),
             ("C1", "opls_135", "ETH", 2), ("H11", "opls_140", "ETH", 2), ("C2", "opls_157", "ETH", 2),
             ("O1", "opls_154", "ETH", 2), ("H1", "opls_155", "ETH", 2), ("N3", "opls_", "ETH", 2)]
    path = tmp_path / "opls.mol2"
    path.write_text("@<TRIPOS>MOLECULE\nopls\n" f" {len(atoms)} 0 2 0 0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n"
                    + "".join(f"{k + 1:7d} {n:<4s} {1.5 * k:10.4f} {0.0:10.4f} {0.0:10.4f} {t:<9s} {r} {rn} 0.0000\n"
                              for k, (n, t, rn, r) in enumerate(atoms)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = [a.element_name for a in parmed.load_file(str(path), structure=True).atoms]
    t = table(path)
    assert t["element"] == [e.upper() for e in peer] == ["O", "H", "H", "C", "H", "C", "O", "H", "N"]
    np.testing.assert_allclose(sum(t["mass"]), 2 * 15.999 + 2 * 12.011 + 4 * 1.008 + 14.007, rtol=1e-6)


def glycam_mol2(path, atoms, bonds):
    path.write_text("@<TRIPOS>MOLECULE\nglycam\n" f" {len(atoms)} {len(bonds)} 1 0 0\nSMALL\nUSER_CHARGES\n\n"
                    "@<TRIPOS>ATOM\n" + "".join(
                        f"{k + 1:7d} {n:<4s} {1.5 * k:10.4f} {0.0:10.4f} {0.0:10.4f} {t:<5s} {r} {rn} {q:.4f}\n"
                        for k, (n, t, rn, r, q) in enumerate(atoms))
                    + "@<TRIPOS>BOND\n" + "".join(f"{k + 1} {a} {b} 1\n" for k, (a, b) in enumerate(bonds)))
    return path


def test_glycam_ho_and_os_types_are_hydrogen_and_oxygen_as_parmed_reads_them(tmp_path):
    # GLYCAM's hydroxyl hydrogen type Ho and ether oxygen type Os spell
    # holmium and osmium; bonded as H and O are, they are H and O, as
    # ParmEd reads a residue of them. Holmium and osmium as our writer
    # types them (ions, no bonds) stay.
    parmed = pytest.importorskip("parmed")
    atoms = [("HO1", "Ho", "0GA", 1, 0.445), ("O1", "Oh", "0GA", 1, -0.639), ("C1", "Cg", "0GA", 1, 0.2),
             ("H1", "H2", "0GA", 1, 0.1), ("O5", "Os", "0GA", 1, -0.4), ("OS1", "Os", "0GA", 1, -0.4),
             ("C5", "Cg", "0GA", 1, 0.2)]
    path = glycam_mol2(tmp_path / "glycam.mol2", atoms, [(1, 2), (2, 3), (3, 4), (3, 5), (5, 7), (6, 7), (6, 3)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = [a.element_name for a in parmed.load_file(str(path)).atoms]
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        t = table(path)
    assert t["element"] == [e.upper() for e in peer] == ["H", "O", "C", "H", "O", "O", "C"]
    np.testing.assert_allclose(t["mass"][0], 1.008, rtol=1e-6)
    assert not [x for x in w if "carries no masses" in str(x.message)]
    ions = glycam_mol2(tmp_path / "ions.mol2", [("HO", "Ho", "HO", 1, 3.0), ("OS", "Os", "OS", 2, 2.0)], [])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # typed so: no word
        assert table(ions)["element"] == ["HO", "OS"]
    # A name alone in its residue still reads as the element it spells where
    # the type leaves it to the name (GAFF's ho): the notice names it.
    lone = glycam_mol2(tmp_path / "lone.mol2", [("HO", "ho", "ROH", 1, 0.4), ("C1", "c3", "LIG", 2, 0.0)], [])
    with pytest.warns(UserWarning, match=r"carries no masses.*HO of ROH as Ho \(164.93 u\)"):
        assert table(lone)["element"] == ["HO", "C"]


# --- names placed by column ------------------------------------------------------------------

# name field (columns 13-16), residue name, residue number, ours, why gemmi differs ("-": it does not)
PLACED = [
    ("CA  ", "ADE", 1, "Ca", "-"), (" N9 ", "ADE", 1, "N", "-"), (" C1'", "ADE", 1, "C", "-"),
    ("FE  ", "HEM", 2, "Fe", "-"), (" NA ", "HEM", 2, "N", "-"), (" NB ", "HEM", 2, "N", "-"),
    (" NA ", "HEM", 3, "N", "-"),  # alone in its residue
    (" CA ", "ALA", 4, "C", "-"), ("HD21", "ASN", 5, "H", "-"), ("1HB ", "ALA", 4, "H", "-"),
    ("CA  ", "CA", 6, "Ca", "-"), ("CL  ", "CL", 7, "Cl", "-"), ("SE  ", "MSE", 8, "Se", "-"),
    (" SD ", "MET", 9, "S", "-"), (" HG ", "SER", 10, "H", "-"), ("CD1 ", "CD", 11, "Cd", "-"),
    # ions named like their residue, as GROMACS and VMD write them from column 14
    (" NA ", "NA", 12, "Na", "ion"), (" SOD", "SOD", 13, "Na", "ion"), (" MG ", "MG", 14, "Mg", "ion"),
    # metal and halogen names keep their element in any column
    (" FE ", "FE2", 15, "Fe", "prefix"), (" CL1", "LIG", 16, "Cl", "prefix"), (" ZN ", "LIG", 16, "Zn", "prefix"),
    # an amino acid's C-alpha from column 13 (C-alpha traces written so)
    ("CA  ", "GLY", 17, "C", "c-alpha"),
    (" OW ", "HOH", 18, "O", "-"), (" HW1", "HOH", 18, "H", "-"), (" MW ", "HOH", 18, "", "-"),
]


def placed_pdb(path, rows):
    path.write_text("".join(pdb_line(k + 1, f, r, i) for k, (f, r, i, *_) in enumerate(rows)) + "END\n")


def test_names_placed_by_column_give_gemmis_elements(tmp_path):
    gemmi = pytest.importorskip("gemmi")
    path = tmp_path / "placed.pdb"
    placed_pdb(path, PLACED)
    st = gemmi.read_structure(str(path))
    peer = [a.element.name for ch in st[0] for r in ch for a in r]
    ours = table(path)["element"]
    assert ours == [row[3].upper() for row in PLACED]
    differ = [row[0] for row, e in zip(PLACED, peer) if ("" if e == "X" else e) != row[3]]
    assert differ == [row[0] for row in PLACED if row[4] != "-"]


def test_names_written_from_column_13_throughout_say_nothing_of_the_element(fixtures, tmp_path):
    # CHARMM writes every name from column 13: a short name there that is no
    # two-letter element (N, CB, OH2) shows it, and the names' own rule holds
    # (gemmi reads CHARMM's adenylate kinase as Ca, Hg, Cd, He ...).
    gemmi = pytest.importorskip("gemmi")
    adk = table(fixtures / "peer" / "adk_open.pdb")
    assert set(adk["element"]) == {"C", "H", "N", "O", "S"}
    st = gemmi.read_structure(str(fixtures / "peer" / "adk_open.pdb"))
    assert {"Ca", "Hg", "Cd", "He"} <= {a.element.name for ch in st[0] for r in ch for a in r}
    rows = [("N", "ALA", 1), ("CA", "ALA", 1), ("CD1", "LEU", 2), ("NA", "HEM", 3), ("HG", "SER", 4)]
    path = tmp_path / "names.pdb"
    placed_pdb(path, [(f"{n:<4s}", r, i) for n, r, i in rows])
    assert table(path)["element"] == ["N", "C", "C", "NA", "H"]
    # GROMACS writes every short name from column 14: one-letter elements.
    placed_pdb(path, [(f" {n:<3s}", r, i) for n, r, i in rows])
    assert table(path)["element"] == ["N", "C", "C", "N", "H"]
    # A C-alpha trace from column 13 keeps its carbons; a lone CA of a
    # nucleotide is calcium, as gemmi reads it.
    placed_pdb(path, [("CA  ", r, i) for i, r in enumerate(("ALA", "GLY", "HSD"), 1)])
    assert table(path)["element"] == ["C", "C", "C"]
    placed_pdb(path, [("CA  ", "ADE", 1)])
    assert table(path)["element"] == ["CA"]


# --- PDBQT charges ---------------------------------------------------------------------------

def test_pdbqt_charges_are_read_as_mdanalysis_reads_them(fixtures):
    import MDAnalysis as mda
    path = fixtures / "peer" / "pdbqt_inputpdbqt.pdbqt"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    t = table(path)
    np.testing.assert_allclose(t["charge"][:3], [-0.062, 0.278, 0.278], atol=1e-6)
    np.testing.assert_allclose(t["charge"], u.atoms.charges, atol=1e-6)
    assert t["segid"] == []  # columns 73-76 hold the charge, no segment id


# --- one guesser: readers, implied bonds, surface typing -------------------------------------

# name, residue, ours; atoms of eight residues, 2.5 Å apart
GUESSED = [("SE", "MSE", "SE"), ("CE", "MSE", "C"), ("SI1", "LIG", "SI"), ("AS1", "LIG", "AS"),
           ("AL1", "LIG", "AL"), ("AU", "LIG", "AU"), ("CAA", "LIG", "C"), ("NAB", "LIG", "N"),
           ("OAC", "LIG", "O"), ("C1A", "LIG", "C"), ("PB", "ATP", "P"), ("PA", "ATP", "P"),
           ("CA", "ALA", "C"), ("CD", "LYS", "C"), ("HG", "SER", "H"), ("NA", "HEM", "N"),
           ("NB", "HEM", "N"), ("foo", "FOO", "X")]
GUESSED_MASS = {"SE": 78.971, "C": 12.011, "SI": 28.085, "AS": 74.922, "AL": 26.982, "AU": 196.97,
                "N": 14.007, "O": 15.999, "P": 30.974, "H": 1.008, "X": 0.0}


def guessed_files(tmp_path):
    """The rows as a GRO and as a PDB without element columns (names from
    column 14, as GROMACS writes them), with their positions in Å."""
    xyz = np.array([[2.0 + 2.5 * k, 3.0, 4.0] for k in range(len(GUESSED))])
    resid = {r: i + 1 for i, r in enumerate(dict.fromkeys(r for _, r, _ in GUESSED))}
    gro = tmp_path / "guess.gro"
    gro.write_text("guess\n" f"{len(GUESSED):5d}\n" + "".join(
        f"{resid[r]:5d}{r:<5s}{n:>5s}{k + 1:5d}{x / 10:8.3f}{y / 10:8.3f}{z / 10:8.3f}\n"
        for k, ((n, r, _), (x, y, z)) in enumerate(zip(GUESSED, xyz))) + "   5.00000   5.00000   5.00000\n")
    pdb = tmp_path / "guess.pdb"
    pdb.write_text("".join(
        f"HETATM{k + 1:5d}  {n:<3s} {r:>3s} A{resid[r]:4d}    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00\n"
        for k, ((n, r, _), (x, y, z)) in enumerate(zip(GUESSED, xyz))) + "END\n")
    return gro, pdb, xyz


def test_one_guesser_on_every_route(tmp_path):
    """GRO, an element-less PDB and from_arrays without an element column
    read selenomethionine's SE as selenium and SI1, AS1, AL1, AU as their
    elements with their masses; chemical-component names keep C, N, O; a
    name no table knows is no element, weighs 0 with a warning naming it
    and is no site: it takes area and bonds by distance. gemmi reads the
    two-letter names from column 13 and gives no element for `foo`;
    MDAnalysis's guesser differs where named."""
    gro, pdb, xyz = guessed_files(tmp_path)
    want = [e for *_, e in GUESSED]
    tables = {}
    for path in (gro, pdb):
        with pytest.warns(UserWarning, match=r"read as no element, so they weigh 0.*FOO of FOO"):
            system = s.PySystem.from_file(str(path))
        t = system.atom_table()
        assert t["element"] == want, path
        np.testing.assert_allclose(t["mass"], [GUESSED_MASS[e] for e in want], rtol=1e-5)
        tables[path.suffix] = system
    # gemmi, the same names from column 13 (its two-letter reading) and `foo`.
    gemmi = pytest.importorskip("gemmi")
    col13 = tmp_path / "col13.pdb"
    col13.write_text("".join(pdb_line(k + 1, f"{n:<4s}", r, 1) for k, (n, r) in enumerate(
        [("SE", "MSE"), ("SI1", "LIG"), ("AS1", "LIG"), ("AL1", "LIG"), ("AU", "LIG")])) + "END\n")
    st = gemmi.read_structure(str(col13))
    assert [a.element.name.upper() for ch in st[0] for r in ch for a in r] == ["SE", "SI", "AS", "AL", "AU"]
    assert table(col13)["element"] == ["SE", "SI", "AS", "AL", "AU"]
    st = gemmi.read_structure(str(pdb))
    peer = [a.element.name.upper() for ch in st[0] for r in ch for a in r]
    assert peer[-1] == "X"  # foo: no element there either
    # gemmi reads column 14 as one letter: S for MSE's SE, X for AS1, AL1, AU.
    assert [n for (n, _, e), g in zip(GUESSED, peer) if g != e] == ["SE", "SI1", "AS1", "AL1", "AU"]
    from MDAnalysis.guesser.default_guesser import DefaultGuesser
    mda = [DefaultGuesser(None).guess_atom_element(n) for n, _, _ in GUESSED]
    assert [n for (n, _, e), g in zip(GUESSED, mda) if g.upper() != e] == ["SE", "AS1", "AU", "NAB", "NA", "foo"]
    # from_arrays without an element column: the implied bonds and LCPO
    # typing take the same elements, so LCPO equals the GRO's.
    names = [n for n, _, _ in GUESSED]
    cols = {"name": names, "resname": [r for _, r, _ in GUESSED],
            "resid": tables[".gro"].atom_table()["resid"]}
    bare = s.PySystem.from_arrays(cols, positions0=xyz.astype(np.float32))
    assert set(bare.atom_table()["element"]) == {""}
    coords = xyz[None].astype(np.float32)

    def lcpo(system, sel="all"):
        plan = s.PySurfPlan(system.select(sel), solute_selection=system.select("all"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # atoms with no bonded neighbour, named
            return float(np.ravel(plan.run(s.PyTrajectory.from_numpy(coords, None), system)[0])[0])

    ours = lcpo(tables[".gro"])
    assert lcpo(bare) == pytest.approx(ours, abs=1e-3)
    assert lcpo(tables[".pdb"]) == pytest.approx(ours, abs=1e-3)
    # `foo` has area (the default radius) and bonds by distance: next to
    # NA at 1.4 Å it is NA's molecule.
    assert lcpo(tables[".gro"], "name FOO") > 0
    near = xyz.copy()
    near[-1] = near[-2] + [1.4, 0.0, 0.0]
    for where, joined in ((xyz, False), (near, True)):
        moved = s.PySystem.from_arrays({**cols, "element": want, "bonds_partial": [True] * len(want)},
                                       positions0=where.astype(np.float32))
        mol = moved.atom_table()["molecule_id"]
        assert (mol[-1] == mol[-2]) == joined


def test_unknown_name_is_written_without_an_element(tmp_path):
    # Our PDB writer gives `foo` a blank element column (not EP, a site), so
    # that it reads back no element, weighing 0, and no site.
    gro, _, _ = guessed_files(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = tmp_path / "back.pdb"
        write_pdb(out, gro, len(GUESSED))
        back = s.PySystem.from_file(str(out)).atom_table()
    line = [ln for ln in out.read_text().splitlines() if ln.startswith(("ATOM", "HETATM"))][-1]
    assert line[12:16].strip().upper() == "FOO" and line[76:78].strip() == ""
    assert back["element"] == [e for *_, e in GUESSED] and back["mass"][-1] == 0.0


def test_drude_particles_under_other_force_fields_names(fixtures, tmp_path):
    """CHARMM's Drude particles beside atoms OpenMM writes under PDB names
    (DOT1 beside O, DOT2 beside OXT; DOH2 beside a water's O or CHARMM's
    OH2) and beside every heavy atom of the last residues, in a PDB without
    element columns: no element, mass 0, and LCPO and sasa equal the
    system without them; a deuterated ligand's D1, D2 and DA stay
    deuterium."""
    src = fixtures / "peer" / "adk_open.pdb"
    lines = [ln for ln in src.read_text().splitlines() if ln.startswith("ATOM")]
    plain, drude, particles = [], [], []
    rename = {"OT1": "O", "OT2": "OXT"}
    for ln in lines:
        name = ln[12:16].strip()
        ln = f"{ln[:12]} {rename.get(name, name):<3s}{ln[16:]}" if name in rename else ln
        plain.append(ln)
        drude.append(ln)
        if int(ln[22:26]) >= 212 and not name.startswith("H"):
            x = float(ln[30:38])
            particles.append(len(drude))
            drude.append(f"{ln[:12]}D{name:<3s}{ln[16:30]}{x + 0.05:8.3f}{ln[38:]}")

    def het(serial, name, resname, resid, x):
        return f"HETATM{serial:5d} {name:<4s} {resname:<4s}B{resid:4d}    {x:8.3f}{200.0:8.3f}{200.0:8.3f}  1.00  0.00"

    waters = [("O", "H1", "H2", "DOH2", "OM"), ("OH2", "H1", "H2", "DOH2", "OM")]
    extra = []
    for w, names in enumerate(waters):
        for k, n in enumerate(names):
            extra.append(het(9000 + len(extra), n, "SWM4", 300 + w, 20.0 * w + [0, 0.96, -0.24, 0.05, 0.16][k]))
    ligand = [("C1", 0.0), ("C2", 1.5), ("D1", -0.7), ("D2", 2.2), ("DA", 0.7)]
    extra += [het(9100 + k, n, "DLG", 400, 40.0 + x) for k, (n, x) in enumerate(ligand)]
    (tmp_path / "plain.pdb").write_text("\n".join(plain) + "\nEND\n")
    (tmp_path / "drude.pdb").write_text("\n".join(drude + extra) + "\nEND\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        without = s.PySystem.from_file(str(tmp_path / "plain.pdb"))
        with_d = s.PySystem.from_file(str(tmp_path / "drude.pdb"))
    t = with_d.atom_table()
    named = {t["name"][i] for i in particles}
    assert {"DOT1", "DOT2", "DCA", "DO"} <= named
    assert all(t["element"][i] == "" and t["mass"][i] == 0 for i in particles)
    water = t["name"][-15:-5]
    assert [t["element"][-15 + k] for k, n in enumerate(water) if n == "DOH2"] == ["", ""]
    assert t["element"][-5:] == ["C", "C", "D", "D", "D"]
    np.testing.assert_allclose(t["mass"][-3:], [2.014] * 3, rtol=1e-6)
    xyz = s.open_trajectory_auto(str(tmp_path / "drude.pdb"), with_d).read_chunk()["coords"]
    real = np.setdiff1d(np.arange(len(drude)), particles)
    for make in (lambda m: s.PySurfPlan(m), lambda m: s.PyMolSurfPlan(m, n_sphere_points=240)):
        want = make(without.select("protein")).run(s.PyTrajectory.from_numpy(xyz[:, real], None), without)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the particles left out are named
            got = make(with_d.select("protein")).run(s.PyTrajectory.from_numpy(xyz, None), with_d)
        pick = lambda r: float(np.ravel(r[0] if isinstance(r, tuple) else r)[0])
        assert pick(got) == pytest.approx(pick(want), abs=1e-3)


def test_polarisable_water_sites_are_no_oxygen(tmp_path):
    # OpenMM's SWM4-NDP water, with and without its element columns: the
    # M site OM of a water reads as a site, not a second oxygen, so that
    # each water is one molecule (OpenMM's residues).
    app = pytest.importorskip("openmm.app")
    src = pathlib.Path(app.__file__).parent / "data" / "swm4ndp.pdb"
    bare = tmp_path / "bare.pdb"
    bare.write_text("\n".join(ln[:76] if ln.startswith(("ATOM", "HETATM")) else ln
                              for ln in src.read_text().splitlines()) + "\n")
    waters = app.PDBFile(str(src)).topology.getNumResidues()
    for path in (src, bare):
        t = table(path)  # a water's sites weigh 0 without a word
        sites = [e for n, e in zip(t["name"], t["element"]) if n in ("OM", "DOH2")]
        assert sites == [""] * 2 * waters and len(set(t["molecule_id"])) == waters, path

"""CHARMM, NAMD and X-PLOR PSF topologies through PySystem.from_file, in the
layouts those programs write, against MDAnalysis's PSF parser on the same
file; a PSF beside a DCD opened and analysed as MDAnalysis does."""

import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")

# segid, residue field, resname, name, X-PLOR type, CHARMM type number, charge, mass, element
ATOMS = [
    ("PROA", "1", "ALA", "N", "NH3", 32, -0.30, 14.007, "N"),
    ("PROA", "1", "ALA", "HT1", "HC", 3, 0.33, 1.008, "H"),
    ("PROA", "1", "ALA", "CA", "CT1", 22, 0.21, 12.011, "C"),
    ("PROA", "1", "ALA", "CB", "CT3", 24, -0.27, 12.011, "C"),
    ("PROA", "1", "ALA", "C", "C", 20, 0.51, 12.011, "C"),
    ("PROA", "1", "ALA", "O", "O", 70, -0.51, 15.9994, "O"),
    ("PROA", "1H", "GLY", "N", "NH1", 31, -0.47, 14.007, "N"),   # residue 1, insertion code H
    ("PROA", "1H", "GLY", "CA", "CT2", 23, -0.02, 12.011, "C"),
    ("PROA", "2", "SER", "OG", "OH1", 73, -0.66, 15.999, "O"),
    ("SOLV", "7", "TIP3", "OH2", "OT", 75, -0.834, 15.9994, "O"),
    ("SOLV", "7", "TIP3", "H1", "HT", 4, 0.417, 1.008, "H"),
    ("SOLV", "7", "TIP3", "H2", "HT", 4, 0.417, 1.008, "H"),
    ("", "8", "SOD", "SOD", "SOD", 90, 1.0, 22.98977, "Na"),      # blank segment id (below)
    ("", "9", "CLA", "CLA", "CLA", 93, -1.0, 35.45, "Cl"),
    ("SOLV", "7", "TIP3", "LP", "LP", 99, 0.0, 0.0, ""),          # a massless site: no element
]
BONDS = [(1, 2), (1, 3), (3, 4), (3, 5), (5, 6), (5, 7), (7, 8), (10, 11), (10, 12)]


def atom_line(layout, i, a):
    seg, res, rname, name, xtype, ntype, q, m, _ = a
    if layout == "standard":  # CHARMM: (I8,1X,A4,1X,A4,1X,A4,1X,A4,1X,I4,1X,2G14.6,I8)
        return f"{i:8d} {seg:<4} {res:<4} {rname:<4} {name:<4} {ntype:4d} {q:14.6f}{m:14.6f}{0:8d}"
    if layout == "xplor":  # NAMD psfgen
        return f"{i:8d} {seg:<4} {res:<4} {rname:<4} {name:<4} {xtype:<4} {q:10.6f} {m:13.4f} {0:11d}"
    line = f"{i:10d} {seg:<8} {res:<8} {rname:<8} {name:<8} {xtype:<4} {q:14.6f}{m:14.6f}{0:8d}"
    if layout in ("cheq", "drude"):  # electronegativity and hardness after IMOVE
        line += f"{0.0:14.6f}{0.0:14.6f}"
    if layout == "drude":  # polarisability and Thole factor
        line += f"{-1.1:14.6f}{1.3:14.6f}"
    return line


HEADERS = {"standard": "PSF", "xplor": "PSF NAMD", "ext": "PSF EXT CMAP XPLOR", "cheq": "PSF EXT CHEQ XPLOR",
           "drude": "PSF EXT CMAP CHEQ DRUDE XPLOR"}


def write_psf(path, layout, atoms=ATOMS, bonds=BONDS):
    if layout != "standard":
        # MDAnalysis reads these layouts by words, where a blank field cannot stand.
        atoms = [(a[0] or "IONS",) + a[1:] for a in atoms]
    wide = layout in ("ext", "cheq", "drude")
    w = 10 if wide else 8
    lines = [HEADERS[layout], "", f"{2:{w}d} !NTITLE", "* A TEST SYSTEM", "* OF EVERY KIND OF ATOM", "",
             f"{len(atoms):{w}d} !NATOM"]
    lines += [atom_line(layout, i, a) for i, a in enumerate(atoms, 1)]
    lines += ["", f"{len(bonds):{w}d} !NBOND: bonds"]
    flat = [x for b in bonds for x in b]
    for k in range(0, len(flat), 8):
        lines.append("".join(f"{x:{w}d}" for x in flat[k:k + 8]))
    lines += ["", f"{0:{w}d} !NTHETA: angles", "", f"{0:{w}d} !NPHI: dihedrals", ""]
    path.write_text("\n".join(lines) + "\n")


def mda_universe(*paths):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*map(str, paths))


@pytest.mark.parametrize("layout", sorted(HEADERS))
def test_psf_layouts_read_as_mdanalysis_reads_them(layout, tmp_path):
    path = tmp_path / f"{layout}.psf"
    write_psf(path, layout)
    u = mda_universe(path)
    sysm = s.PySystem.from_file(str(path))
    t = sysm.atom_table()
    assert sysm.n_atoms() == len(u.atoms) and sysm.positions0() is None
    assert t["name"] == list(u.atoms.names)
    assert t["resname"] == list(u.atoms.resnames)
    assert t["resid"] == u.atoms.resids.tolist()
    # MDAnalysis names a blank segment SYSTEM; it stays blank here.
    assert [seg or "SYSTEM" for seg in t["segid"]] == list(u.atoms.segids)
    assert ("" in t["segid"]) == (layout == "standard")
    np.testing.assert_allclose(t["charge"], u.atoms.charges, atol=1e-6)
    np.testing.assert_allclose(t["mass"], u.atoms.masses, rtol=1e-6)
    assert t["bonds"] == sorted(tuple(sorted(b)) for b in u.bonds.indices.tolist())
    # What MDAnalysis does not read: insertion codes and elements.
    assert t["insertion_code"] == ["H" if a[1] == "1H" else "" for a in ATOMS]
    assert t["element"] == [a[8].upper() for a in ATOMS]
    assert t["molecule_id"] == [1] * 8 + [2, 3, 3, 3, 4, 5, 6]


def test_wide_types_and_long_fields_keep_their_columns(tmp_path):
    # CHARMM's EXT layout with six-character types, a NAMD file whose segment
    # ids outgrow their columns: the same atoms as the standard file.
    write_psf(tmp_path / "standard.psf", "standard")
    want = s.PySystem.from_file(str(tmp_path / "standard.psf")).atom_table()
    wide = tmp_path / "wide.psf"
    write_psf(wide, "ext")
    text = wide.read_text().splitlines()
    at = text.index(next(l for l in text if l.endswith("!NATOM")))
    for k, a in enumerate(ATOMS):
        seg = a[0] or "IONS"
        text[at + 1 + k] = (f"{k + 1:10d} {seg:<8} {a[1]:<8} {a[2]:<8} {a[3]:<8} {a[4]:<6} {a[6]:14.6f}"
                            f"{a[7]:14.6f}{0:8d}")
    wide.write_text("\n".join(text) + "\n")
    long = tmp_path / "long.psf"
    write_psf(long, "xplor", [(a[0] + "LONG",) + a[1:] for a in ATOMS])
    for path, segids in ((wide, [a[0] or "IONS" for a in ATOMS]), (long, [a[0] + "LONG" for a in ATOMS])):
        got = s.PySystem.from_file(str(path)).atom_table()
        assert got["segid"] == segids
        np.testing.assert_allclose(got["mass"], want["mass"], rtol=1e-5)  # NAMD writes four decimals
        skip = ("segid", "chain_id", "mass", "type")  # the standard file writes type numbers
        assert {k: v for k, v in got.items() if k not in skip} == {
            k: v for k, v in want.items() if k not in skip}, path.name


def test_psf_beside_a_dcd_runs_as_mdanalysis_does(fixtures, tmp_path):
    # Adenylate kinase's atoms as a PSF; five frames about its structure as a DCD.
    crd = mda_universe(fixtures / "peer" / "adk_open.crd")
    atoms = [(a.segid, str(a.resid), a.resname, a.name, a.name[:1], 0, 0.0, float(a.mass), "")
             for a in crd.atoms]
    psf = tmp_path / "adk.psf"
    write_psf(psf, "xplor", atoms, bonds=[])
    rng = np.random.default_rng(7)
    frames = [crd.atoms.positions + rng.normal(0, 0.5, crd.atoms.positions.shape) * k for k in range(5)]
    with mda.Writer(str(tmp_path / "adk.dcd"), len(crd.atoms)) as w, warnings.catch_warnings():
        # its DCD writer's word on the CRD's frames, which have no cell
        warnings.filterwarnings("ignore", "No dimensions set for current frame", UserWarning)
        for f in frames:
            crd.atoms.positions = f
            w.write(crd.atoms)
    u = mda_universe(psf, tmp_path / "adk.dcd")
    want = [u.select_atoms("segid 4AKE and name CA").radius_of_gyration() for _ in u.trajectory]

    sysm = s.PySystem.from_file(str(psf))
    traj = s.open_trajectory_auto(str(tmp_path / "adk.dcd"), sysm)
    got = s.PyRgPlan(sysm.select("segid 4AKE and name CA")).run(traj, sysm)
    np.testing.assert_allclose(got, want, rtol=1e-5)


@pytest.mark.parametrize("text, message", [
    ("", "empty psf file"),
    ("not a psf\n", "line 1: not a PSF file: the first line does not begin with PSF"),
    ("PSF\n\n       2 !NTITLE\n* one\n", "line 4: psf file ends inside its title"),
    ("PSF\n\n       0 !NTITLE\n\n       3 !NATOM\n" + atom_line("xplor", 1, ATOMS[0]) + "\n",
     "line 6: psf !NATOM section ends after 1 of 3 atoms"),
    ("PSF\n\n       1 !NATOM\n       1 PROA 1    ALA  N    NH3  -0.3x 14.0 0\n", "line 4: bad psf atom line"),
    ("PSF\n\n       1 !NATOM\n       1 PROA 1X2  ALA  N    NH3  -0.3 14.0 0\n",
     "line 4: bad psf residue id '1X2'"),
    ("PSF\n\n       1 !NATOM\n" + atom_line("xplor", 1, ATOMS[0]) + "\n\n       1 !NBOND\n       1       2\n",
     "line 7: psf bond atom 2 outside 1..1"),
    ("PSF\n\n       1 !NATOM\n" + atom_line("xplor", 1, ATOMS[0]) + "\n\n       2 !NBOND\n       1       1\n",
     "line 7: psf !NBOND section ends after 1 of 2 bonds"),
    ("PSF\n\n       0 !NATOM\n", "psf file holds no atoms"),
    ("PSF\n\n       1 !NATOM\n" + atom_line("xplor", 1, ATOMS[0]) + "\n\n18446744073709551615 !NBOND\n",
     "line 6: psf !NBOND section ends after 0 of 18446744073709551615 bonds"),
])
def test_bad_psf_files_say_what_is_wrong_and_where(text, message, tmp_path):
    path = tmp_path / "bad.psf"
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(path))
    assert str(e.value) == f"parse error: {path}: {message}"


def test_a_selection_made_on_a_psf_runs_on_the_pdb_mdanalysis_writes_of_it(tmp_path):
    # The PDB cuts the PSF's 8-character name to 4: the same atoms; another name is another system.
    from MDAnalysis.coordinates.memory import MemoryReader
    atoms = [a[:3] + ("HT1LONGX",) + a[4:] if a[3] == "HT1" else a for a in ATOMS]
    write_psf(tmp_path / "t.psf", "ext", atoms)
    u = mda_universe(tmp_path / "t.psf")
    u.load_new(np.random.default_rng(1).uniform(0, 9, (2, len(atoms), 3)).astype(np.float32), format=MemoryReader)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(tmp_path / "t.pdb"), frames="all")
        u.atoms[1].name = "HT2"
        u.atoms.write(str(tmp_path / "other.pdb"), frames="all")
    psf, pdb, other = (s.PySystem.from_file(str(tmp_path / f)) for f in ("t.psf", "t.pdb", "other.pdb"))
    assert psf.atom_table()["name"][1] == "HT1LONGX" and pdb.atom_table()["name"][1] == "HT1L"
    plan = s.PyRgPlan(psf.select("all"))
    got = plan.run(s.PyTrajectory.open_pdb(str(tmp_path / "t.pdb"), pdb), pdb)
    assert np.array_equal(got, s.PyRgPlan(pdb.select("all")).run(s.PyTrajectory.open_pdb(str(tmp_path / "t.pdb"), pdb),
                                                                 pdb))
    with pytest.raises(ValueError, match=r"whose atom 1 is 'HT1LONGX', not on the run's system of 15 atoms from "
                                         r"'.*other.pdb', whose atom 1 is 'HT2'"):
        plan.run(s.PyTrajectory.open_pdb(str(tmp_path / "other.pdb"), other), other)

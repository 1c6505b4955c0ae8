"""PySystem.from_file on every structure format it reads, each on a file the
test writes and on one a peer program writes, against the peer's own read of
the same file (MDAnalysis, gemmi; GROMACS for Gromos96)."""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")
gemmi = pytest.importorskip("gemmi")

# An alanine and a glycine (chain A), a water (B), a sodium and a chloride (C).
ATOMS = [  # name, resname, resid, chain, element, x, y, z, charge
    ("N", "ALA", 1, "A", "N", -0.677, -1.230, -0.491, -0.30),
    ("CA", "ALA", 1, "A", "C", -0.001, 0.064, -0.491, 0.10),
    ("C", "ALA", 1, "A", "C", 1.499, -0.110, -0.491, 0.50),
    ("O", "ALA", 1, "A", "O", 2.030, -1.227, -0.502, -0.50),
    ("CB", "ALA", 1, "A", "C", -0.509, 0.856, 0.727, 0.00),
    ("N", "GLY", 2, "A", "N", 2.250, 0.992, -0.479, -0.40),
    ("CA", "GLY", 2, "A", "C", 3.700, 0.964, -0.479, 0.10),
    ("OW", "HOH", 3, "B", "O", 6.000, 6.000, 6.000, -0.80),
    ("HW1", "HOH", 3, "B", "H", 6.957, 6.000, 6.000, 0.40),
    ("HW2", "HOH", 3, "B", "H", 5.760, 6.927, 6.000, 0.40),
    ("NA", "NA", 4, "C", "Na", 9.000, 0.000, 0.000, 1.00),
    ("CL", "CL", 5, "C", "Cl", 0.000, 9.000, 0.000, -1.00),
]
BONDS = [(0, 1), (1, 2), (1, 4), (2, 3), (2, 5), (5, 6), (7, 8), (7, 9)]
SYBYL = {"N": "N.am", "C": "C.3", "O": "O.2", "H": "H", "Na": "Na", "Cl": "Cl"}
TINKER_TYPE = {"N": 180, "C": 1, "O": 5, "H": 6, "Na": 349, "Cl": 350}


def write_pdb(path):
    lines = []
    for i, (name, res, resid, chain, el, x, y, z, _) in enumerate(ATOMS, 1):
        rec = "ATOM  " if res in ("ALA", "GLY") else "HETATM"
        pad = f" {name:<3}" if len(name) < 4 and len(el) == 1 else f"{name:<4}"
        lines.append(f"{rec}{i:5d} {pad} {res:>3} {chain}{resid:4d}    {x:8.3f}{y:8.3f}{z:8.3f}"
                     f"  1.00  0.00          {el.upper():>2}")
    partners = {i: sorted({j for b in BONDS for j in b if i in b} - {i}) for i in range(len(ATOMS))}
    lines += [f"CONECT{i + 1:5d}" + "".join(f"{j + 1:5d}" for j in p) for i, p in partners.items() if p]
    path.write_text("\n".join(lines) + "\nEND\n")


AUTODOCK = {"N": "NA", "C": "C", "O": "OA", "H": "HD", "Na": "Na", "Cl": "Cl"}


def write_pdbqt(path):
    path.write_text("".join(
        f"{'ATOM  ' if a[1] in ('ALA', 'GLY') else 'HETATM'}{i:5d} {a[0]:<4} {a[1]:>3} {a[3]}{a[2]:4d}    "
        f"{a[5]:8.3f}{a[6]:8.3f}{a[7]:8.3f}  1.00  0.00    {a[8]:+6.3f} {AUTODOCK[a[4]]:<2}\n"
        for i, a in enumerate(ATOMS, 1)))


def write_cif(path):
    rows = [f"{'ATOM' if a[1] in ('ALA', 'GLY') else 'HETATM'} {i} {a[4]} {a[0]} . {a[1]} {a[3]} {a[2]} "
            f"{a[5]} {a[6]} {a[7]} 1.0 0.0" for i, a in enumerate(ATOMS, 1)]
    path.write_text("data_test\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                    "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
                    "_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                    "_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n" + "\n".join(rows) + "\n")


def write_mol2(path):
    atoms = [f"{i:6d} {a[0]:<4} {a[5]:9.4f} {a[6]:9.4f} {a[7]:9.4f} {SYBYL[a[4]]:<5} {a[2]} {a[1]} {a[8]:.4f}"
             for i, a in enumerate(ATOMS, 1)]
    bonds = [f"{k:6d} {i + 1:5d} {j + 1:5d} 1" for k, (i, j) in enumerate(BONDS, 1)]
    path.write_text(f"@<TRIPOS>MOLECULE\ntest\n{len(ATOMS)} {len(BONDS)} 5 0 0\nSMALL\nUSER_CHARGES\n\n"
                    "@<TRIPOS>ATOM\n" + "\n".join(atoms) + "\n@<TRIPOS>BOND\n" + "\n".join(bonds) + "\n")


def write_xyz(path):
    path.write_text(f"{len(ATOMS)}\ntest\n" + "".join(f"{a[4]} {a[5]} {a[6]} {a[7]}\n" for a in ATOMS))


def write_txyz(path):
    partners = {i: sorted({j for b in BONDS for j in b if i in b} - {i}) for i in range(len(ATOMS))}
    path.write_text(f"{len(ATOMS):6d}  test\n" + "".join(
        f"{i + 1:6d}  {a[0]:<3} {a[5]:11.6f} {a[6]:11.6f} {a[7]:11.6f} {TINKER_TYPE[a[4]]:5d}"
        + "".join(f"{j + 1:6d}" for j in partners[i]) + "\n" for i, a in enumerate(ATOMS)))


def write_pqr(path):
    path.write_text("".join(f"ATOM  {i:5d} {a[0]:<4} {a[1]:<3} {a[3]} {a[2]:4d}    {a[5]:8.3f}{a[6]:8.3f}"
                            f"{a[7]:8.3f} {a[8]:7.4f} 1.5000\n" for i, a in enumerate(ATOMS, 1)) + "END\n")


def write_crd(path):
    # The running residue number (column 2) is no residue id (column 9).
    path.write_text("* test\n*\n" + f"{len(ATOMS):5d}\n" + "".join(
        f"{i:5d}{a[2]:5d} {a[1]:<4} {a[0]:<4}{a[5]:10.5f}{a[6]:10.5f}{a[7]:10.5f} {a[3]:<4} {a[2] * 10:<4}"
        f"{0:10.5f}\n" for i, a in enumerate(ATOMS, 1)))


def write_gro(path):
    path.write_text(f"test\n{len(ATOMS)}\n" + "".join(
        f"{a[2]:5d}{a[1]:<5}{a[0]:>5}{i:5d}{a[5] / 10:8.3f}{a[6] / 10:8.3f}{a[7] / 10:8.3f}\n"
        for i, a in enumerate(ATOMS, 1)) + "   2.00000   2.00000   2.00000\n")


def write_g96(path):
    path.write_text("TITLE\ntest\nEND\nPOSITION\n" + "".join(
        f"{a[2]:5d} {a[1]:<5} {a[0]:<5}{i:7d}{a[5] / 10:15.9f}{a[6] / 10:15.9f}{a[7] / 10:15.9f}\n"
        for i, a in enumerate(ATOMS, 1)) + "END\nBOX\n   2.000000000   2.000000000   2.000000000\nEND\n")


LAMMPS_TYPES = {"N": 1, "C": 2, "O": 3, "H": 4, "Na": 5, "Cl": 6}
LAMMPS_MASSES = {"N": 14.007, "C": 12.011, "O": 15.999, "H": 1.008, "Na": 22.99, "Cl": 35.45}
LAMMPS_LABELS = {"N": "NH1", "C": "CT", "O": "OW", "H": "HW", "Na": "SOD", "Cl": "CLA"}


def write_lammps(path):
    masses = "".join(f"{t} {LAMMPS_MASSES[e]} # {LAMMPS_LABELS[e]}\n" for e, t in LAMMPS_TYPES.items())
    atoms = "".join(f"{i} {a[2]} {LAMMPS_TYPES[a[4]]} {a[8]} {a[5]} {a[6]} {a[7]}\n"
                    for i, a in enumerate(ATOMS, 1))
    bonds = "".join(f"{k} 1 {i + 1} {j + 1}\n" for k, (i, j) in enumerate(BONDS, 1))
    path.write_text(f"test\n\n{len(ATOMS)} atoms\n{len(BONDS)} bonds\n6 atom types\n1 bond types\n\n"
                    "0 20 xlo xhi\n0 20 ylo yhi\n0 20 zlo zhi\n\nMasses\n\n" + masses
                    + "\nAtoms # full\n\n" + atoms + "\nBonds\n\n" + bonds)


def base_universe(tmp_path):
    write_pdb(tmp_path / "base.pdb")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(tmp_path / "base.pdb"))
    u.add_TopologyAttr("charges", [a[8] for a in ATOMS])
    u.add_TopologyAttr("radii", [1.5] * len(ATOMS))
    return u


def quiet_write(group, path, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        group.write(str(path), **kw)


def mda_writes(path, tmp_path):
    # MDAnalysis picks its writer by the extension.
    quiet_write(base_universe(tmp_path).atoms, path)


def mda_writes_mol2(path, tmp_path):
    # MDAnalysis writes mol2 only from a mol2 it read.
    write_mol2(tmp_path / "src.mol2")
    quiet_write(read_mda(tmp_path / "src.mol2").atoms, path)


def mda_writes_lammps(path, tmp_path):
    u = base_universe(tmp_path)
    u.delete_bonds(u.bonds)  # its writer wants numbered bond types
    for attr in ("bonds", "angles", "dihedrals", "impropers"):
        u.add_TopologyAttr(attr, [])
    u.atoms.types = [str(LAMMPS_TYPES[e]) for e in u.atoms.elements]
    u.dimensions = [20, 20, 20, 90, 90, 90]
    quiet_write(u.atoms, path)


def gemmi_writes_cif(path, tmp_path):
    write_pdb(tmp_path / "src.pdb")
    st = gemmi.read_structure(str(tmp_path / "src.pdb"))
    st.setup_entities()
    st.make_mmcif_document().write_file(str(path))


def chemfiles_writes_tinker(path, tmp_path):
    chemfiles = pytest.importorskip("chemfiles")
    write_pdb(tmp_path / "src.pdb")
    with chemfiles.Trajectory(str(tmp_path / "src.pdb")) as t, warnings.catch_warnings():
        # chemfiles names each atom of its residue table the file's GLY lacks
        warnings.filterwarnings("ignore", "PDB reader: found unexpected, non-standard atom",
                                chemfiles.misc.ChemfilesWarning)
        frame = t.read()
    with chemfiles.Trajectory(str(path), "w", "Tinker") as o:
        o.write(frame)


def gmx_writes_g96(path, tmp_path):
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) is not installed")
    quiet_write(base_universe(tmp_path).atoms, tmp_path / "src.gro")
    subprocess.run(["gmx", "-quiet", "editconf", "-f", str(tmp_path / "src.gro"), "-o", str(path)],
                   check=True, capture_output=True)


def read_mda(path, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path), **kw)


def mda_view(u, elements=True, masses=True, names=True):
    a = u.atoms
    view = {"n": len(a), "resids": a.resids.tolist(), "positions": a.positions}
    if names:
        view["names"] = a.names.tolist()  # names as the file gives them, as ours
    if elements and hasattr(a, "elements"):
        view["elements"] = [e.upper() for e in a.elements]
    if masses and a.masses.any():  # all 0.0: MDAnalysis could guess none
        view["masses"] = a.masses.tolist()
    if hasattr(a, "charges"):
        view["charges"] = a.charges.tolist()
    try:
        view["bonds"] = sorted(tuple(sorted(b)) for b in u.bonds.indices.tolist())
    except Exception:  # the format holds no bonds
        pass
    return view


def gemmi_view(path):
    st = gemmi.read_structure(str(path))
    atoms = [(res, at) for ch in st[0] for res in ch for at in res]
    return {"n": len(atoms), "names": [at.name for _, at in atoms],
            "resids": [res.seqid.num for res, _ in atoms],
            "elements": [at.element.name.upper() for _, at in atoms],
            "masses": [at.element.weight for _, at in atoms],
            "positions": np.array([[at.pos.x, at.pos.y, at.pos.z] for _, at in atoms]), "bonds": []}


def gmx_view(path, tmp_path):
    # GROMACS reads Gromos96; the PDB it writes of it (to 0.001 Å) is what MDAnalysis reads.
    if shutil.which("gmx") is None:
        pytest.skip("GROMACS (gmx) is not installed")
    pdb = tmp_path / "gmx_read.pdb"
    subprocess.run(["gmx", "-quiet", "editconf", "-f", str(path), "-o", str(pdb)], check=True,
                   capture_output=True)
    return mda_view(read_mda(pdb), elements=False, masses=False)


PEER = {
    "pdb": lambda p, t: mda_view(read_mda(p)),
    # AutoDock types are no elements (NA is an acceptor nitrogen).
    "pdbqt": lambda p, t: mda_view(read_mda(p), elements=False, masses=False),
    "gro": lambda p, t: mda_view(read_mda(p)),
    "cif": lambda p, t: gemmi_view(p),
    "mol2": lambda p, t: mda_view(read_mda(p)),
    "xyz": lambda p, t: mda_view(read_mda(p)),
    "txyz": lambda p, t: mda_view(read_mda(p, format="TXYZ")),
    "arc": lambda p, t: mda_view(read_mda(p)),
    "pqr": lambda p, t: mda_view(read_mda(p)),
    "crd": lambda p, t: mda_view(read_mda(p)),
    "g96": gmx_view,
    # MDAnalysis gives LAMMPS atoms no names and no elements.
    "data": lambda p, t: mda_view(read_mda(p, atom_style="id resid type charge x y z"), names=False),
}

# format, the test's own writer, the peer's writer
FORMATS = [
    ("pdb", write_pdb, mda_writes),
    ("pdbqt", write_pdbqt, mda_writes),
    ("gro", write_gro, mda_writes),
    ("cif", write_cif, gemmi_writes_cif),
    ("mol2", write_mol2, mda_writes_mol2),
    ("xyz", write_xyz, mda_writes),
    ("txyz", write_txyz, None),
    ("arc", None, chemfiles_writes_tinker),
    ("pqr", write_pqr, mda_writes),
    ("crd", write_crd, mda_writes),
    ("g96", write_g96, gmx_writes_g96),
    ("data", write_lammps, mda_writes_lammps),
]
def own(write):
    return lambda path, tmp_path: write(path)


CASES = [pytest.param(fmt, w, id=f"{fmt}-{who}")
         for fmt, ours, peer in FORMATS for w, who in ((ours and own(ours), "ours"), (peer, "peer")) if w]


def ours_view(sysm):
    t = sysm.atom_table()
    return {"n": sysm.n_atoms(), "names": t["name"], "resids": t["resid"], "elements": t["element"],
            "masses": t["mass"], "charges": t["charge"], "bonds": [tuple(b) for b in t["bonds"]],
            "positions": sysm.positions0()}


# The LAMMPS data file's residues are its molecule ids, which its peptide bond crosses.
@pytest.mark.filterwarnings("ignore:LAMMPS data file .*its bonds join atoms of different molecule ids:UserWarning")
@pytest.mark.parametrize("fmt, writer", CASES)
def test_from_file_reads_each_format_as_its_peer_does(fmt, writer, tmp_path):
    path = tmp_path / f"x.{fmt}"
    writer(path, tmp_path)
    peer = PEER[fmt](path, tmp_path)
    ours = ours_view(s.PySystem.from_file(str(path)))
    assert ours["n"] == peer["n"]
    for key in ("names", "resids", "elements"):
        if key in peer:
            assert ours[key] == peer[key], key
    if "masses" in peer:
        np.testing.assert_allclose(ours["masses"], peer["masses"], rtol=2e-4, err_msg="masses")
    if "charges" in peer:
        np.testing.assert_allclose(ours["charges"], peer["charges"], atol=1e-6, err_msg="charges")
    else:
        assert ours["charges"] == [], "a format without charges gives none"
    if "bonds" in peer:
        assert ours["bonds"] == peer["bonds"]
    np.testing.assert_allclose(ours["positions"], peer["positions"], atol=1e-3, err_msg="positions")


ALIASES = {"pdb": ["ent", "brk"], "cif": ["pdbx", "mmcif"], "txyz": ["tinker", "arc"], "g96": ["gromos96"],
           "data": ["lmp", "lammps", "lammps-data"]}
WRITERS = {"pdb": write_pdb, "cif": write_cif, "txyz": write_txyz, "g96": write_g96, "data": write_lammps}


# The LAMMPS data file's residues are its molecule ids, which its peptide bond crosses.
@pytest.mark.filterwarnings("ignore:LAMMPS data file .*its bonds join atoms of different molecule ids:UserWarning")
@pytest.mark.parametrize("fmt", sorted(ALIASES))
def test_every_name_of_a_format_reads_it_by_extension_and_by_format(fmt, tmp_path):
    WRITERS[fmt](tmp_path / f"x.{fmt}")
    want = s.PySystem.from_file(str(tmp_path / f"x.{fmt}")).atom_table()
    for alias in ALIASES[fmt]:
        shutil.copy(tmp_path / f"x.{fmt}", tmp_path / f"x.{alias}")
        assert s.PySystem.from_file(str(tmp_path / f"x.{alias}")).atom_table() == want, alias
        shutil.copy(tmp_path / f"x.{fmt}", tmp_path / "plain.txt")
        assert s.PySystem.from_file(str(tmp_path / "plain.txt"), format=f" {alias.upper()} ").atom_table() == want


def test_a_format_named_with_blanks_takes_the_masses_its_file_gives(tmp_path):
    write_lammps(tmp_path / "plain.txt")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Its residues are its molecule ids, which its peptide bond crosses.
        warnings.filterwarnings("ignore", message=".*its bonds join atoms of different molecule ids")
        s.PySystem.from_file(str(tmp_path / "plain.txt"), format=" LAMMPS ")


def test_refusals_name_every_format_and_amber_coordinates_point_to_the_topology(tmp_path):
    listed = ("pdb, ent, brk, pdbqt, gro, cif, pdbx, mmcif, mol2, xyz, txyz, tinker, arc, pqr, crd, cor, g96, "
              "gromos96, lmp, lammps, lammps-data, data, prmtop, parm7, top, topo, psf, xpsf, vpsf, h5")
    (tmp_path / "run.mdp").write_text("nsteps = 10\n")
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(tmp_path / "run.mdp"))
    assert str(e.value) == (f"parse error: unsupported structure or topology format 'mdp' for {tmp_path / 'run.mdp'}: "
                            "it holds text whose first lines name no format: if it is one of pdb, pdbqt, gro, cif, "
                            f"xyz, txyz, pqr, g96, lammps-data, give format=; expected one of: {listed}")
    restart = "ACE\n    2  0.1000000E+01\n   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n"
    for name, fmt in (("a.inpcrd", None), ("a.rst7", None), ("a.rst", None), ("amber.crd", None),
                      ("a.txt", "amber"), ("b.txt", "RST7")):
        (tmp_path / name).write_text(restart)
        with pytest.raises(RuntimeError) as e:
            s.PySystem.from_file(str(tmp_path / name), format=fmt)
        assert str(e.value) == (f"parse error: {tmp_path / name}: AMBER coordinates hold no topology: give "
                                "from_file the .prmtop, and open this file as a trajectory beside its system "
                                "(open_trajectory_auto(path, system) or PyTrajectory.open_inpcrd)"), name
    # A compressed file under any of the names is refused as compressed.
    import gzip
    write_cif(tmp_path / "x.cif")
    (tmp_path / "x.cif.gz").write_bytes(gzip.compress((tmp_path / "x.cif").read_bytes()))
    with pytest.raises(RuntimeError, match=r"^parse error: compressed input is not read: .*x\.cif\.gz is gzip"):
        s.PySystem.from_file(str(tmp_path / "x.cif.gz"))


def test_charges_only_where_the_file_gives_them(tmp_path):
    write_mol2(tmp_path / "q.mol2")
    text = (tmp_path / "q.mol2").read_text()
    (tmp_path / "none.mol2").write_text(text.replace("USER_CHARGES", "NO_CHARGES"))
    assert s.PySystem.from_file(str(tmp_path / "q.mol2")).atom_table()["charge"] == pytest.approx(
        [a[8] for a in ATOMS], abs=1e-6)
    assert s.PySystem.from_file(str(tmp_path / "none.mol2")).atom_table()["charge"] == []
    head = "t\n\n2 atoms\n1 atom types\n\n0 9 xlo xhi\n0 9 ylo yhi\n0 9 zlo zhi\n\nMasses\n\n1 39.948 # Ar\n\n"
    for style, rows, charges in (("atomic", "1 1 0 0 0\n2 1 3 0 0\n", []),
                                 ("charge", "1 1 0.5 0 0 0\n2 1 -0.5 3 0 0\n", [0.5, -0.5])):
        path = tmp_path / f"{style}.data"
        path.write_text(head + f"Atoms # {style}\n\n" + rows)
        t = s.PySystem.from_file(str(path)).atom_table()
        assert t["charge"] == charges and t["element"] == ["AR", "AR"], style
    # A CHARMM crd's last column is a weighting.
    write_crd(tmp_path / "w.crd")
    assert s.PySystem.from_file(str(tmp_path / "w.crd")).atom_table()["charge"] == []


# A LAMMPS type's element: a symbol in any case only within 1 u of its weight
# (or without a mass: 1.0 is LAMMPS lj units' placeholder), the first letter
# of H, C, N, O, P or S except in numbered types, else the mass alone.
TYPE_ELEMENTS = [("Na", 72.0, ""), ("Nd", 72.0, ""), ("Ca", 72.0, ""), ("Sc", 12.011, "C"),
                 ("opls_135", 12.011, "C"), ("opls_140", 1.008, "H"), ("opls_164", 18.998, "F"),
                 ("opls_066", 16.043, ""), ("CT", 12.011, "C"), ("HO", 1.008, "H"), ("NA", 14.007, "N"),
                 ("CA", 12.011, "C"), ("Fe", 55.845, "Fe"), ("FE", 55.845, "Fe"), ("Ho", 1.008, "H"),
                 ("Ar", 1.0, "Ar"), ("CT", 1.0, "")]


def test_lammps_type_labels_name_elements_by_their_masses(tmp_path):
    n = len(TYPE_ELEMENTS)
    masses = "".join(f"{t} {m} # {label}\n" for t, (label, m, _) in enumerate(TYPE_ELEMENTS, 1))
    atoms = "".join(f"{t} {t} 0.0 {t} 0 0\n" for t in range(1, n + 1))
    path = tmp_path / "types.data"
    path.write_text(f"types\n\n{n} atoms\n{n} atom types\n\n0 40 xlo xhi\n0 40 ylo yhi\n0 40 zlo zhi\n\n"
                    f"Masses\n\n{masses}\nAtoms # charge\n\n{atoms}")
    t = s.PySystem.from_file(str(path)).atom_table()
    assert t["element"] == [e.upper() for _, _, e in TYPE_ELEMENTS]
    assert t["name"] == [label for label, _, _ in TYPE_ELEMENTS]
    np.testing.assert_allclose(t["mass"], [m for _, m, _ in TYPE_ELEMENTS], rtol=1e-6)

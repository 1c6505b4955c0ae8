"""Structure files as their writers mean them: CHARMM residue ids by segment,
virtual sites without an element, files named for one format that hold
another, LAMMPS atoms in ID order, prmtop chains and Tinker elements, and
every reader's errors naming the file; checked against MDAnalysis, ParmEd,
gemmi and OpenMM reading the same files."""
import json
import shutil
import warnings

import numpy as np
import pytest

import sylo_py as s


def read(path, fmt=None, topology=None):
    """The structure as the packer reads it through the structure registry,
    placed once without rotation."""
    spec = {"path": str(path), "count": 1, "fixed": True, "positions": [[50.0, 50.0, 50.0]],
            "fixed_eulers": [[0.0, 0.0, 0.0]]}
    if fmt:
        spec["format"] = fmt
    if topology:
        spec["topology"] = str(topology)
    return s.pack_from_json(json.dumps({"box": {"size": [100, 100, 100]}, "structures": [spec], "seed": 1}))


def write(result, path, fmt):
    s.pack_write_output(result, fmt, str(path), 1.0, False, 0.0, False, False)


def centred(xyz):
    xyz = np.asarray(xyz, np.float64)
    return xyz - xyz.mean(axis=0)


def universe(*args, **kw):
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(*[str(a) for a in args], **kw)


def bond_set(pairs):
    return sorted(tuple(sorted(map(int, b))) for b in pairs)


# --- CHARMM coordinates: residue ids by segment ----------------------------------------------

# (running number, residue, atom, segment, residue id within the segment)
CRD_ROWS = [(1, "ALA", "CA", "PROA", 26), (2, "GLY", "N", "PROA", 27), (2, "GLY", "CA", "PROA", 27),
            (3, "TIP3", "OH2", "WAT", 1), (3, "TIP3", "H1", "WAT", 1), (4, "TIP3", "OH2", "WAT", 2)]


def charmm_crd(rows):
    """An extended CHARMM coordinate file, columns as CHARMM writes them."""
    text = f"* two segments\n*\n{len(rows):>10}  EXT\n"
    for i, (resno, resname, name, seg, resid) in enumerate(rows):
        text += (f"{i + 1:>10}{resno:>10}  {resname:<8}  {name:<8}{1.5 * i:>20.10f}{-2.0:>20.10f}"
                 f"{0.5 * i:>20.10f}  {seg:<8}  {str(resid):<8}{0.0:>20.10f}\n")
    return text


def test_crd_residue_ids_are_the_segments_own_as_peers_read_them(tmp_path):
    import parmed

    path = tmp_path / "two.crd"
    path.write_text(charmm_crd(CRD_ROWS))
    ours = read(path)
    u = universe(path)
    crd = parmed.charmm.CharmmCrdFile(str(path))
    want = [r[4] for r in CRD_ROWS]
    assert ours["resid"] == list(u.atoms.resids) == [int(r) for r in crd.resid] == want
    assert ours["segid"] == list(u.atoms.segids) == crd.segid
    assert ours["name"] == list(u.atoms.names)
    np.testing.assert_allclose(centred(ours["coords"]), centred(u.atoms.positions), atol=1e-4)

    # Written back: the peers read the same residues, and column 2 runs
    # through the file as CHARMM numbers it.
    out = tmp_path / "back.crd"
    write(ours, out, "crd")
    back = universe(out)
    again = parmed.charmm.CharmmCrdFile(str(out))
    assert list(back.atoms.resids) == [int(r) for r in again.resid] == want
    assert list(back.atoms.resnums) == again.resno == [r[0] for r in CRD_ROWS]
    assert list(back.atoms.segids) == again.segid == ours["segid"]
    assert read(out)["resid"] == want

    # A residue id with an insertion code: its number and the code read;
    # written back, the number alone, which MDAnalysis reads (it refuses
    # 27A), the code said to be left out, the running number in column 2
    # keeping the two residues apart.
    path.write_text(charmm_crd([(1, "GLY", "CA", "PROA", 27), (2, "GLY", "CA", "PROA", "27A")]))
    coded = read(path)
    assert coded["resid"] == [27, 27] and coded["insertion_code"] == ["", "A"]
    [said] = s.pack_write_output(coded, "crd", str(out), 1.0, False, 0.0, False, False)["warnings"]
    assert "left out 1 insertion code" in said and "'A' of residue 27 (atom 1)" in said
    assert [line.split()[1:9:7] for line in out.read_text().splitlines()[4:]] == [["1", "27"], ["2", "27"]]
    assert list(universe(out).atoms.resids) == [27, 27]


# --- Virtual sites ---------------------------------------------------------------------------

TIP4P_PDB = "".join(
    f"ATOM  {i + 1:>5} {name:<4} SOL     1    {x:8.3f}{y:8.3f}{0.0:8.3f}  1.00  0.00\n"
    for i, (name, x, y) in enumerate([("OW", 0.0, 0.0), ("HW1", 0.957, 0.0), ("HW2", -0.24, 0.927),
                                      ("MW", 0.013, 0.012)])) + "END\n"


def test_a_virtual_site_has_no_element_and_no_mass(tmp_path):
    pdb = tmp_path / "tip4p.pdb"
    pdb.write_text(TIP4P_PDB)
    table = s.PySystem.from_file(str(pdb)).atom_table()
    assert table["element"] == ["O", "H", "H", ""]
    assert table["mass"][3] == 0.0

    # The mmCIF written from it names no element, as gemmi and OpenMM read it.
    import gemmi
    from openmm.app import PDBxFile

    ours = read(pdb)
    assert ours["element"] == ["O", "H", "H", ""]
    cif = tmp_path / "tip4p.cif"
    write(ours, cif, "cif")
    assert "ATOM 4 ? MW SOL" in cif.read_text()
    assert [a.element.name for a in gemmi.read_structure(str(cif))[0][0][0]] == ["O", "H", "H", "X"]
    assert [a.element for a in PDBxFile(str(cif)).topology.atoms()][3] is None
    assert read(cif)["element"] == ["O", "H", "H", ""]

    # A prmtop without ATOMIC_NUMBER: the massless atom has no element.
    top = tmp_path / "tip4p.prmtop"
    top.write_text("%FLAG POINTERS\n%FORMAT(10I8)\n       4\n"
                   "%FLAG ATOM_NAME\n%FORMAT(20a4)\nOW  HW1 HW2 MW  \n%FLAG MASS\n%FORMAT(5E16.8)\n"
                   "  1.59990000E+01  1.00800000E+00  1.00800000E+00  0.00000000E+00\n"
                   "%FLAG CHARGE\n%FORMAT(5E16.8)\n" + "  0.00000000E+00" * 4 + "\n"
                   "%FLAG RESIDUE_LABEL\n%FORMAT(20a4)\nWAT \n%FLAG RESIDUE_POINTER\n%FORMAT(10I8)\n       1\n")
    with pytest.warns(UserWarning, match="no %FLAG ATOMIC_NUMBER section .* taken from the masses"):
        t = s.PySystem.from_file(str(top)).atom_table()
    assert t["element"] == ["O", "H", "H", ""] and t["mass"][3] == 0.0


# --- Files named for one format that hold another --------------------------------------------

TINKER_PEPTIDE = """    12  alanine dipeptide and two ions, AMOEBA names
     1  C      2.000   1.000   0.000   127     2     3     4     5
     2  H      2.500   1.900   0.000   128     1
     3  H      2.500   0.100   0.000   128     1
     4  H      1.000   1.000   0.900   128     1
     5  C      1.000   1.000  -1.100   125     1     6     7
     6  O      1.200   1.000  -2.300   126     5
     7  N      0.000   1.000  -0.600     7     5     8     9
     8  HN    -0.800   1.000  -1.200    10     7
     9  CA     0.000   1.000   0.900     8     7    10
    10  CH3   -1.400   1.000   1.400    13     9
    11  NA     8.000   8.000   8.000   352
    12  CL    -8.000  -8.000  -8.000   354
"""
TINKER_HEXANE = """     6  hexane, united atoms
     1  CH3    0.0000   0.0000   0.0000     1     2
     2  CH2    1.3000   0.8000   0.0000     2     1     3
     3  CH2    2.6000   0.0000   0.0000     2     2     4
     4  CH2    3.9000   0.8000   0.0000     2     3     5
     5  CH2    5.2000   0.0000   0.0000     2     4     6
     6  CH3    6.5000   0.8000   0.0000     1     5
"""


@pytest.mark.parametrize("name, text, elements", [
    ("peptide.xyz", TINKER_PEPTIDE, ["C", "H", "H", "H", "C", "O", "N", "H", "C", "C", "Na", "Cl"]),
    ("hexane.xyz", TINKER_HEXANE, ["C"] * 6),
    ("hexane.arc", TINKER_HEXANE, ["C"] * 6),
])
def test_tinker_files_read_as_mdanalysis_reads_them_with_elements_from_names(name, text, elements, tmp_path):
    path = tmp_path / name
    path.write_text(text)
    u = universe(path, format="TXYZ" if name.endswith(".xyz") else "ARC")
    ours = read(path)
    assert ours["name"] == list(u.atoms.names)
    np.testing.assert_allclose(centred(ours["coords"]), centred(u.atoms.positions), atol=1e-4)
    assert bond_set(ours["bonds"]) == bond_set(b.indices for b in u.bonds)
    assert ours["element"] == elements
    # The PDB written from it spells those elements, not CH or calcium.
    pdb = tmp_path / "out.pdb"
    write(ours, pdb, "pdb")
    assert [line[76:78].strip() for line in pdb.read_text().splitlines()
            if line.startswith(("ATOM", "HETATM"))] == elements


def test_an_amber_restart_named_crd_reads_as_one(tmp_path, fixtures):
    import parmed

    amber = fixtures / "peer" / "Amber"
    crd = tmp_path / "ala2.crd"
    shutil.copy(amber / "parmed_ala2_solv.rst7", crd)
    top = amber / "parmed_ala2_solv.parm7"
    ours = read(crd, topology=top)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = parmed.load_file(str(top), xyz=str(crd))
    assert ours["name"] == [a.name for a in peer.atoms]
    np.testing.assert_allclose(centred(ours["coords"]), centred(peer.coordinates), atol=1e-3)

    # One ParmEd writes, without a topology: the coordinates alone.
    restart = parmed.amber.Rst7(natom=3)
    restart.coordinates = np.array([[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [-7.5, 8.0, 9.0]]])
    restart.write(str(crd))
    np.testing.assert_allclose(centred(read(crd)["coords"]), centred(restart.coordinates[0]), atol=1e-6)


def test_a_pqr_with_an_element_column_reads_as_mdanalysis_reads_it(tmp_path):
    path = tmp_path / "el.pqr"
    rows = [("N", "MET", 1, -5.019, -0.30, 1.824, "N"), ("CA", "MET", 1, -4.019, 0.10, 1.908, "C"),
            ("CA", "CA", 2, 3.0, 2.0, 1.7, "CA"), ("MW", "SOL", 3, 1.0, 0.0, 0.0, "X")]
    path.write_text("".join(f"ATOM  {i + 1:>5}  {n:<3} {r:<4}{k:>5}    {x:8.3f}  10.000   2.000 {q:7.4f} {rad:6.4f}"
                            f"{e:>8}\n" for i, (n, r, k, x, q, rad, e) in enumerate(rows)) + "END\n")
    u = universe(path)
    ours = read(path)
    assert ours["name"] == list(u.atoms.names) and ours["resid"] == list(u.atoms.resids)
    np.testing.assert_allclose(ours["charge"], u.atoms.charges, atol=1e-6)
    np.testing.assert_allclose(centred(ours["coords"]), centred(u.atoms.positions), atol=1e-4)
    # The column decides (calcium, not a C-alpha); X names none, so the name does.
    assert ours["element"] == ["N", "C", "Ca", ""]


def test_netcdf_and_mdcrd_files_are_refused_naming_the_format_and_read_as_trajectories(tmp_path):
    import parmed

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        nc = parmed.amber.NetCDFRestart.open_new(str(tmp_path / "r.rst7"), natom=2, box=False, vels=False)
        nc.coordinates = np.zeros((2, 3))
        nc.close()
    mdcrd = parmed.amber.AmberMdcrd(str(tmp_path / "t.crd"), natom=4, hasbox=False, mode="w")
    for k in range(2):
        mdcrd.add_coordinates(np.arange(12.0).reshape(4, 3) + k)
    mdcrd.close()
    for name, words in [("r.rst7", "a NetCDF file"), ("t.crd", "an AMBER mdcrd trajectory")]:
        path = tmp_path / name
        for route in (lambda: read(path), lambda: s.PyStructureWriter.open(str(path), 4)):
            with pytest.raises(Exception) as err:
                route()
            assert f"{path}: {words}" in str(err.value), str(err.value)
            assert "open this file as a trajectory beside it (open_trajectory_auto(path, system)" in str(err.value)
    # The route they name reads them.
    two, four = (s.PySystem.from_arrays({"name": ["C"] * n}) for n in (2, 4))
    assert s.open_trajectory_auto(str(tmp_path / "r.rst7"), two).count_frames() == 1
    frames = s.open_trajectory_auto(str(tmp_path / "t.crd"), four).read_chunk()
    assert frames["frames"] == 2 and np.allclose(frames["coords"][1], np.arange(12.0).reshape(4, 3) + 1)


BAD_FILES = [
    ("b.pdb", "REMARK nothing\n"), ("b.gro", "t\n2\n"), ("b.g96", "TITLE\nt\nEND\n"),
    ("b.pqr", "ATOM 1 N\n"), ("b.xyz", "8\nc\nC 0 0 0\n"), ("b.txyz", "3 t\n1 C 0 0 0 1\n"),
    ("b.cif", "data_x\n"), ("b.mol2", "@<TRIPOS>ATOM\n1 C 0 y 0 C\n"), ("b.crd", "* t\n 1\n1 1 A B 0 0 z\n"),
    ("b.data", "t\n\nAtoms # full\n\n1 1 1 0.0 1 2\n"), ("b.rst7", "t\n2\n1 2 3\n"),
]


@pytest.mark.parametrize("name, text", BAD_FILES)
def test_every_structure_reader_error_names_its_file(name, text, tmp_path):
    path = tmp_path / name
    path.write_text(text)
    for route in (lambda: read(path), lambda: s.PyStructureWriter.open(str(path), 1)):
        with pytest.raises(Exception) as err:
            route()
        assert str(path) in str(err.value), str(err.value)


def test_a_prmtop_error_names_its_file(tmp_path):
    path = tmp_path / "b.prmtop"
    path.write_text("%FLAG CHARGE\nx\n")
    with pytest.raises(Exception, match=f"{path}: amber prmtop invalid CHARGE value 'x'"):
        s.PySystem.from_file(str(path))


# --- Atom order and chains the topology gives -------------------------------------------------

LAMMPS_OUT_OF_ORDER = """out of order

4 atoms
2 atom types
2 bonds
1 bond types

0 20 xlo xhi
0 20 ylo yhi
0 20 zlo zhi

Masses

1 15.999 # OW
2 1.008 # HW

Atoms # full

12 2 2 0.417 5.0 5.9 5.0
10 2 1 -0.834 5.0 5.0 5.0
11 2 2 0.417 5.9 5.0 5.0
3 1 1 0.0 1.0 1.0 1.0

Bonds

1 1 10 11
2 1 12 10
"""


def test_lammps_atoms_in_id_order_as_mdanalysis_orders_them(tmp_path):
    path = tmp_path / "ooo.data"
    path.write_text(LAMMPS_OUT_OF_ORDER)
    u = universe(path)
    ours = read(path)
    assert list(u.atoms.ids) == [3, 10, 11, 12]
    np.testing.assert_allclose(centred(ours["coords"]), centred(u.atoms.positions), atol=1e-5)
    assert bond_set(ours["bonds"]) == bond_set(b.indices for b in u.bonds)
    assert ours["name"] == ["OW", "OW", "HW", "HW"] and ours["resid"] == [1, 2, 2, 2]


def test_prmtop_chains_as_mdanalysis_reads_them(tmp_path, fixtures):
    import parmed

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p = parmed.load_file(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"))
    chains = ["A" if i < 2 else "B" if i < 10 else "C" for i in range(len(p.residues))]
    p.add_flag("RESIDUE_CHAINID", "20a4", data=chains)
    for residue, chain in zip(p.residues, chains):
        residue.chain = chain
    path = tmp_path / "chains.parm7"
    p.write_parm(str(path))
    u = universe(path)
    system = s.PySystem.from_file(str(path))
    assert system.atom_table()["chain"] == list(u.atoms.chainIDs)
    for chain in "ABC":
        assert len(system.select(f"chain {chain}").indices) == len(u.select_atoms(f"chainID {chain}")) > 0

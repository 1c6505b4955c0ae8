"""Variants of AMBER, CHARMM and CIF files other programs write: the prmtop
layout before %FLAG sections read as ParmEd reads it, a prmtop's own residue
numbers, and the files no reader here takes (AMOEBA topologies and restarts,
CHARMM restarts, small-molecule and chemical-component CIFs) refused saying
what they are and what reads them, each checked against that program."""

import pickle
import re
import shutil
import warnings

import numpy as np
import parmed
import pytest

import sylo_py as s
from test_amber_text_edges import parmed_mdcrd, prmtop as argon_prmtop


def write_old_prmtop(parm, path):
    """ParmEd's reading of a %FLAG topology in the layout before %FLAG
    sections: a title, 30 pointers, then the sections in their fixed order
    (12I6, 5E16.8, 20a4), a section of no values as a blank line."""
    d = parm.parm_data
    out = ["old-layout topology written by the test"]

    def put(values, per_line, fmt):
        values = list(values)
        if not values:
            out.append("")
        for k in range(0, len(values), per_line):
            out.append("".join(fmt(v) for v in values[k:k + per_line]))

    def ints(v):
        put(v, 12, lambda x: f"{int(x):6d}")

    def reals(v):
        put(v, 5, lambda x: f"{float(x):16.8E}")

    def names(v):
        put(v, 20, lambda x: f"{x:<4.4s}")

    ints(d["POINTERS"][:30])
    names(d["ATOM_NAME"])
    reals([q * 18.2223 for q in d["CHARGE"]])
    reals(d["MASS"])
    for key in ("ATOM_TYPE_INDEX", "NUMBER_EXCLUDED_ATOMS", "NONBONDED_PARM_INDEX"):
        ints(d[key])
    names(d["RESIDUE_LABEL"])
    ints(d["RESIDUE_POINTER"])
    for key in ("BOND_FORCE_CONSTANT", "BOND_EQUIL_VALUE", "ANGLE_FORCE_CONSTANT", "ANGLE_EQUIL_VALUE",
                "DIHEDRAL_FORCE_CONSTANT", "DIHEDRAL_PERIODICITY", "DIHEDRAL_PHASE", "SOLTY",
                "LENNARD_JONES_ACOEF", "LENNARD_JONES_BCOEF"):
        reals(d[key])
    for key in ("BONDS_INC_HYDROGEN", "BONDS_WITHOUT_HYDROGEN", "ANGLES_INC_HYDROGEN", "ANGLES_WITHOUT_HYDROGEN",
                "DIHEDRALS_INC_HYDROGEN", "DIHEDRALS_WITHOUT_HYDROGEN", "EXCLUDED_ATOMS_LIST"):
        ints(d[key])
    for key in ("HBOND_ACOEF", "HBOND_BCOEF", "HBCUT"):
        reals(d[key])
    names(d["AMBER_ATOM_TYPE"])
    names(d["TREE_CHAIN_CLASSIFICATION"])
    ints(d["JOIN_ARRAY"])
    ints(d["IROTAT"])
    if d["POINTERS"][27]:
        ints(d["SOLVENT_POINTERS"])
        ints(d["ATOMS_PER_MOLECULE"])
        reals(d["BOX_DIMENSIONS"])
    path.write_text("\n".join(out) + "\n")


def assert_equals_parmed(table, peer):
    assert list(table["name"]) == [a.name.strip() for a in peer.atoms]
    assert list(table["resname"]) == [a.residue.name.strip() for a in peer.atoms]
    # ParmEd numbers residues by their order where the file gives no numbers.
    assert list(table["resid"]) == [a.residue.idx + 1 for a in peer.atoms]
    assert list(table["type"]) == [a.type.strip() for a in peer.atoms]
    np.testing.assert_allclose(table["charge"], [a.charge for a in peer.atoms], atol=1e-6)
    np.testing.assert_allclose(table["mass"], [a.mass for a in peer.atoms], rtol=1e-6)
    assert sorted(table["bonds"]) == sorted(tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in peer.bonds)


@pytest.mark.parametrize("fixture", ["ace_mbondi3.parm7", "parmed_ala2_solv.parm7"])
def test_layout_before_flag_sections_equals_parmed(fixtures, tmp_path, fixture):
    old = tmp_path / "old.prmtop"
    write_old_prmtop(parmed.load_file(str(fixtures / "peer" / "Amber" / fixture)), old)
    assert "%FLAG" not in old.read_text()
    peer = parmed.load_file(str(old))
    assert type(peer).__name__ == "AmberParm"
    table = s.PySystem.from_file(str(old)).atom_table()
    assert_equals_parmed(table, peer)
    # By its content under a name that tells nothing.
    shutil.copy(old, tmp_path / "old.000")
    assert s.PySystem.from_file(str(tmp_path / "old.000")).atom_table() == table
    # Its box is that of the %FLAG original, as ParmEd reads both.
    if peer.box is not None:
        np.testing.assert_allclose(peer.box, parmed.load_file(str(fixtures / "peer" / "Amber" / fixture)).box)


def test_residue_numbers_of_the_file_equal_parmed(fixtures, tmp_path):
    src = (fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7").read_text()
    nres = src.split("%FLAG RESIDUE_LABEL")[1].split("%FLAG")[0].split("\n", 2)[2].split()
    numbers = [270 + 2 * k for k in range(len(nres))]
    rows = "".join(f"{n:4d}" + ("\n" if (k + 1) % 20 == 0 else "") for k, n in enumerate(numbers))
    at = src.index("%FLAG RESIDUE_POINTER")
    path = tmp_path / "numbered.parm7"
    path.write_text(src[:at] + "%FLAG RESIDUE_NUMBER\n%FORMAT(20I4)\n" + rows.rstrip("\n") + "\n" + src[at:])
    peer = parmed.load_file(str(path))
    assert peer.residues[0].number == 270
    table = s.PySystem.from_file(str(path)).atom_table()
    assert list(table["resid"]) == [a.residue.number for a in peer.atoms]
    assert table["resid"][-1] == numbers[-1]


def cell_of(chunk, f=0):
    """Lengths and angles (degrees) of frame f's box, None without one."""
    if chunk["box_matrix"] is None:
        return None
    m = chunk["box_matrix"][f].astype(float)
    n = np.linalg.norm(m, axis=1)
    ang = [np.degrees(np.arccos(m[j] @ m[k] / (n[j] * n[k]))) for j, k in ((1, 2), (0, 2), (0, 1))]
    return np.r_[n, ang]


TOPOLOGY_BOX_NOTICE = r"holds no box: its frames take the topology's box \(.*\), as ParmEd gives it"


@pytest.mark.parametrize("beta", [90.0, 109.4712206], ids=["rectangular", "truncated octahedron"])
@pytest.mark.parametrize("layout", ["old", "flag"])
def test_restart_and_mdcrd_without_a_box_take_the_topology_box_as_parmed_gives_it(fixtures, tmp_path, layout, beta):
    parm = parmed.load_file(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"))
    parm.parm_data["BOX_DIMENSIONS"] = [beta, 37.25, 35.5, 34.75]
    top = tmp_path / f"{layout}.prmtop"
    if layout == "old":
        write_old_prmtop(parm, top)
    else:
        parm.write_parm(str(top))
    xyz = parmed.amber.Rst7.open(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.rst7")).coordinates.reshape(-1, 3)
    rst = parmed.amber.Rst7(natom=len(parm.atoms))
    rst.coordinates = xyz
    rst.write(str(tmp_path / "nobox.rst7"))
    crd = parmed.amber.AmberMdcrd(str(tmp_path / "nobox.mdcrd"), len(parm.atoms), False, mode="w")
    for f in range(3):
        crd.add_coordinates(xyz + f)
    crd.close()
    # ParmEd gives the structure the topology's box where the coordinates hold none.
    peer = parmed.load_file(str(top), xyz=str(tmp_path / "nobox.rst7"))
    np.testing.assert_allclose(peer.box, [37.25, 35.5, 34.75, beta, beta, beta], rtol=1e-6)
    system = s.PySystem.from_file(str(top))
    for name, frames in (("nobox.rst7", 1), ("nobox.mdcrd", 3)):
        for again in (system, pickle.loads(pickle.dumps(system))):
            with pytest.warns(UserWarning, match=f"^{re.escape(str(tmp_path / name))} .*{TOPOLOGY_BOX_NOTICE}"):
                got = s.open_trajectory_auto(str(tmp_path / name), again).read_chunk(max_frames=9)
            assert got["frames"] == frames
            for f in range(frames):
                np.testing.assert_allclose(cell_of(got, f), peer.box, atol=2e-3, err_msg=name)
    # A file with a box of its own keeps it.
    rst.box = [30.0, 31.0, 32.0, 90.0, 90.0, 90.0]
    rst.write(str(tmp_path / "box.rst7"))
    got = s.open_trajectory_auto(str(tmp_path / "box.rst7"), system).read_chunk()
    np.testing.assert_allclose(cell_of(got), rst.box, atol=1e-3)


def test_a_topology_box_that_makes_no_cell_is_told_and_given_to_no_frame(fixtures, tmp_path):
    parm = parmed.load_file(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"))
    xyz = parmed.amber.Rst7.open(str(fixtures / "peer" / "Amber" / "parmed_ala2_solv.rst7")).coordinates.reshape(-1, 3)
    rst = parmed.amber.Rst7(natom=len(parm.atoms))
    rst.coordinates = xyz
    rst.write(str(tmp_path / "nobox.rst7"))
    top = tmp_path / "bad.prmtop"
    for dims, why in [([180.0, 37.25, 35.5, 34.75], "angles 180, 180 and 180 degrees make no cell"),
                      ([90.0, -37.25, 35.5, 34.75], "lengths -37.25, 35.5 and 34.75 Å make no cell"),
                      ([0.0] * 4, None)]:
        parm.parm_data["BOX_DIMENSIONS"] = dims
        parm.write_parm(str(top))
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            system = s.PySystem.from_file(str(top))
            got = s.open_trajectory_auto(str(tmp_path / "nobox.rst7"), system).read_chunk()
        texts = [str(w.message) for w in told if "box" in str(w.message)]
        assert got["box"] is None and got["box_matrix"] is None, dims
        if why is None:  # zeros: no box, without a word
            assert texts == [], texts
            continue
        assert texts == [f"{top}: its BOX_DIMENSIONS cell {why}" + texts[0].split(why, 1)[1]], texts
        assert texts[0].endswith(": the topology gives no box, so an AMBER restart or mdcrd without one of its "
                                 "own reads without a box"), texts


def test_tiny_files_beside_an_old_layout_topology_read_by_its_box(tmp_path):
    # Two atoms: a box line and the next frame, or velocities and a box, are six values alike.
    rng = np.random.default_rng(7)
    xyz, box = rng.uniform(-9, 9, (3, 2, 3)).round(3), rng.uniform(20, 30, (3, 3)).round(3)
    tops = {}
    for boxed in (True, False):
        parm = parmed.load_file(argon_prmtop(tmp_path / "flag.prmtop", 2, boxed))
        if boxed:
            parm.parm_data["BOX_DIMENSIONS"] = [109.4712206, 33.5, 33.5, 33.5]
        write_old_prmtop(parm, tmp_path / f"{boxed}.prmtop")
        tops[boxed] = s.PySystem.from_file(str(tmp_path / f"{boxed}.prmtop"))
    path = tmp_path / "two.mdcrd"
    parmed_mdcrd(path, xyz, box)
    text = path.read_text().splitlines()
    path.write_text("\n".join(line + ("  90.000  90.000  90.000" if k % 2 == 0 and k else "")
                              for k, line in enumerate(text)) + "\n")
    got = s.open_trajectory_auto(str(path), tops[True]).read_chunk(max_frames=9)
    assert got["frames"] == 3 and np.allclose(got["coords"], xyz, atol=1e-3) and np.allclose(got["box"], box)
    assert s.open_trajectory_auto(str(path), tops[False]).read_chunk(max_frames=9)["frames"] == 6
    rst = parmed.amber.Rst7(natom=2)
    # Velocities whose six stored values make a cell (read as a box beside the boxed topology).
    rst.coordinates, rst.vels = xyz[0], np.array([[20.0, 21, 22], [80, 90, 100]]) * 20.455
    rst.write(str(tmp_path / "two.rst7"))
    stored = np.array((tmp_path / "two.rst7").read_text().splitlines()[3].split(), float)
    got = s.open_trajectory_auto(str(tmp_path / "two.rst7"), tops[True]).read_chunk(include_velocities=True)
    assert got["velocities"] is None and np.allclose(np.linalg.norm(got["box_matrix"][0], axis=1), stored[:3], rtol=1e-4)
    got = s.open_trajectory_auto(str(tmp_path / "two.rst7"), tops[False]).read_chunk(include_velocities=True)
    assert got["box"] is None and np.allclose(got["velocities"][0], stored.reshape(2, 3) * 20.455, atol=1e-3)
    # Its positions alone: the old topology's truncated octahedron, as ParmEd reads that file.
    rst = parmed.amber.Rst7(natom=2)
    rst.coordinates = xyz[0]
    rst.write(str(tmp_path / "bare.rst7"))
    peer = parmed.load_file(str(tmp_path / "True.prmtop"), xyz=str(tmp_path / "bare.rst7"))
    with pytest.warns(UserWarning, match=TOPOLOGY_BOX_NOTICE):
        got = s.open_trajectory_auto(str(tmp_path / "bare.rst7"), tops[True]).read_chunk()
    np.testing.assert_allclose(cell_of(got), peer.box, atol=2e-3)


def amoeba_restart(path, xyz, vel, box):
    rows = lambda a: "".join(f"{x:20.12E}" + ("\n" if (k + 1) % 3 == 0 else "") for k, x in enumerate(np.ravel(a)))
    path.write_text(
        "%VERSION  VERSION_STAMP = V0001.000  DATE = 01/01/26  00:00:00\n"
        "%FLAG TITLE\n%FORMAT(a)\nwritten by the test\n"
        f"%FLAG ATOMIC_COORDS_NUM_LIST\n%FORMAT(i8)\n{len(xyz):8d}\n"
        "%FLAG ATOMIC_COORDS_LIST\n%FORMAT(3e20.12)\n" + rows(xyz) +
        "%FLAG ATOMIC_VELOCITIES_LIST\n%FORMAT(3e20.12)\n" + rows(vel) +
        "%FLAG UNIT_CELL_PARAMETERS\n%FORMAT(3e20.12)\n" + rows(box))


def charmm_restart(path, xyz, vel):
    rows = lambda a: "".join("".join(f"{x:22.15E}".replace("E", "D") for x in r) + "\n" for r in a)
    path.write_text(
        "REST    37     1\n\n       1 !NTITLE\n* written by the test\n\n"
        " !NATOM,NPRIV,NSTEP,NSAVC,NSAVV,JHSTRT,NDEGF,SEED,NSAVL\n"
        f"{len(xyz):12d}           0         100          10          10         100 3 314159 0\n\n"
        " !ENERGIES\n\n !XOLD, YOLD, ZOLD\n" + rows(xyz) + "\n !VX, VY, VZ\n" + rows(vel) +
        "\n !X, Y, Z\n" + rows(xyz))


def test_files_no_reader_takes_say_what_they_are_and_what_reads_them(fixtures, tmp_path):
    xyz = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    vel = xyz / 10
    amoeba_restart(tmp_path / "nma.rst", xyz, vel, [30.0, 30.0, 30.0, 90.0, 90.0, 90.0])
    charmm_restart(tmp_path / "sample-charmm.rst", xyz, vel)
    # The programs named read them.
    np.testing.assert_allclose(parmed.load_file(str(tmp_path / "nma.rst")).coordinates.reshape(-1, 3), xyz)
    np.testing.assert_allclose(parmed.charmm.CharmmRstFile(str(tmp_path / "sample-charmm.rst")).coords[0], xyz)
    system = s.PySystem.from_arrays({"name": ["C", "C"]})
    for src, what in (("nma.rst", "an AMOEBA restart (%FLAG ATOMIC_COORDS_LIST sections), which is not read: "
                       "ParmEd reads it (parmed.load_file(path)"),
                      ("sample-charmm.rst", "a CHARMM restart, which is not read: ParmEd reads it "
                       "(parmed.charmm.CharmmRstFile(path)")):
        for name in (src, src + "7", src + ".001"):
            if name != src:
                shutil.copy(tmp_path / src, tmp_path / name)
            path = str(tmp_path / name)
            for call in (lambda: s.open_trajectory_auto(path, system), lambda: s.PySystem.from_file(path)):
                with pytest.raises((RuntimeError, ValueError)) as e:
                    call()
                assert f"{path} is {what}" in str(e.value), str(e.value)
    # An AMOEBA topology: its AMOEBA sections are named, not a pointer count.
    src = (fixtures / "peer" / "Amber" / "ace_mbondi3.parm7").read_text()
    amoeba = tmp_path / "nma.parm7"
    amoeba.write_text(src + "%FLAG AMOEBA_FORCEFIELD\n%FORMAT(i8)\n       1\n")
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(amoeba))
    assert str(e.value) == (f"parse error: {amoeba}: an AMOEBA topology (AMOEBA_ sections), which is not read: "
                            "ParmEd reads it (parmed.load_file(path, xyz=restart)); save its atoms there as a PDB "
                            "or PSF (.save('system.pdb')) and read that")
    # An empty topology is no old-layout one either.
    (tmp_path / "empty.prmtop").write_text("")
    with pytest.raises(RuntimeError, match="no %FLAG sections"):
        s.PySystem.from_file(str(tmp_path / "empty.prmtop"))


SMALL_CIF = """data_nacl
_cell_length_a 5.64
_cell_length_b 5.64
_cell_length_c 5.64
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 90
_symmetry_space_group_name_H-M 'P 1'
loop_
_symmetry_equiv_pos_as_xyz
'x, y, z'
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
Na1 Na 0.0 0.0 0.0
Cl1 Cl 0.5 0.5 0.5
"""

COMPONENT_CIF = """data_HOH
_chem_comp.id HOH
_chem_comp.type NON-POLYMER
loop_
_chem_comp_atom.comp_id
_chem_comp_atom.atom_id
_chem_comp_atom.type_symbol
_chem_comp_atom.model_Cartn_x
_chem_comp_atom.model_Cartn_y
_chem_comp_atom.model_Cartn_z
_chem_comp_atom.pdbx_model_Cartn_x_ideal
_chem_comp_atom.pdbx_model_Cartn_y_ideal
_chem_comp_atom.pdbx_model_Cartn_z_ideal
HOH O  O 0.000 0.000 0.000 0.000 0.000 0.000
HOH H1 H 0.957 0.000 0.000 0.957 0.000 0.000
HOH H2 H -0.240 0.927 0.000 -0.240 0.927 0.000
"""


# Primed labels and atom ids (COD's O7', a component's C1'), bare.
@pytest.mark.parametrize("primed", [False, True])
def test_cifs_without_a_model_say_what_they_are(primed, tmp_path):
    gemmi = pytest.importorskip("gemmi")
    chemfiles = pytest.importorskip("chemfiles")
    small, comp = tmp_path / "1544173.cif", tmp_path / "CRO.cif"
    small.write_text(SMALL_CIF.replace("Cl1 Cl", "Cl1' Cl") if primed else SMALL_CIF)
    comp.write_text(COMPONENT_CIF.replace("HOH H1 H", "HOH H1' H") if primed else COMPONENT_CIF)
    # The ways out named work: gemmi and chemfiles read the small molecule,
    # and the PDB chemfiles writes from it reads here.
    assert len(gemmi.read_small_structure(str(small)).sites) == 2
    frame = chemfiles.Trajectory(str(small)).read()
    chemfiles.Trajectory(str(tmp_path / "nacl.pdb"), "w").write(frame)
    assert s.PySystem.from_file(str(tmp_path / "nacl.pdb")).n_atoms() == 2
    st = gemmi.make_structure_from_chemcomp_block(gemmi.cif.read(str(comp))[0])
    st.write_pdb(str(tmp_path / "hoh.pdb"))
    assert s.PySystem.from_file(str(tmp_path / "hoh.pdb")).n_atoms() == 3
    for path, what in ((small, "a small-molecule CIF (a unit cell and its atom sites, no atom_site model), which "
                        "is not read: gemmi (gemmi.read_small_structure) and chemfiles read it"),
                       (comp, "a chemical-component CIF (a chem_comp_atom table, no atom_site model), which is not "
                        "read: gemmi reads it")):
        with pytest.raises(RuntimeError) as e:
            s.PySystem.from_file(str(path))
        assert str(e.value).startswith(f"parse error: {path}: {what}"), str(e.value)

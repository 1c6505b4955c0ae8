"""Layouts a file declares and does not hold: an mmCIF loop whose values
fill no whole rows or that names a column twice, a LAMMPS data file whose
header counts, atom ids or masses read_data refuses, and an AMBER topology
cut inside a section or missing its residue sections. Each is refused naming
the file and where (the loop, the line, the section), as the peers refuse it;
the files the peers write read as before."""
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import sylo_py as s


def peer(program):
    """The peer's path; a missing one fails where make test installs it."""
    path = shutil.which(program)
    if path is None:
        why = f"{program} is not installed (make test installs it)"
        if os.environ.get("SYLO_REQUIRE_PEERS") or os.environ.get("CI"):
            pytest.fail(why)
        pytest.skip(why)
    return path


def read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return s.PySystem.from_file(str(path))


def refused(path, *words):
    with pytest.raises(RuntimeError) as e:
        read(path)
    text = str(e.value)
    assert str(path) in text and all(w in text for w in words), text
    return text


# ---------------------------------------------------------------- mmCIF

def test_gemmi_s_mmcif_reads_and_each_damaged_loop_is_refused_as_gemmi_refuses_it(fixtures, tmp_path):
    gemmi = pytest.importorskip("gemmi")
    st = gemmi.read_structure(str(fixtures / "peer" / "adk_open.pdb"))
    st.setup_entities()
    path = tmp_path / "adk.cif"
    st.make_mmcif_document().write_file(str(path))
    text = path.read_text()
    system = read(path)
    st = gemmi.read_structure(str(path))
    assert system.n_atoms() == st[0].count_atom_sites() == 3341
    np.testing.assert_allclose(system.positions0()[-1], [c.atom.pos.tolist() for c in st[0].all()][-1], atol=1e-3)
    tags = [ln for ln in text.splitlines() if ln.startswith("_atom_site.")]
    n = len(tags)
    cases = {
        # One column name short: rows one value longer than the tags.
        "short": (text.replace(tags[5] + "\n", "", 1),
                  f"the _atom_site loop holds {3341 * n} values for its {n - 1} tags, no whole number of rows"),
        # A column named twice, in place of another or beside it.
        "twice": (text.replace(tags[-2] + "\n", "_atom_site.Cartn_x\n", 1),
                  f"the _atom_site loop (line {text.splitlines().index(tags[0])}) names _atom_site.Cartn_x twice"),
        "added twice": (text.replace(tags[-1] + "\n", tags[-1] + "\n_atom_site.Cartn_y\n", 1),
                        "names _atom_site.Cartn_y twice"),
    }
    for name, (damaged, words) in cases.items():
        bad = tmp_path / f"{name.replace(' ', '_')}.cif"
        bad.write_text(damaged)
        with pytest.raises(Exception):
            gemmi.read_structure(str(bad))
        refused(bad, words)


# The PDB archive's layout: items and text fields (one holding a loop_
# line and a tag) beside loops, quoted values, a loop with a text field in
# its rows, items after the atom loop, and a loop after it.
ARCHIVE = """data_1ABC
#
_entry.id   1ABC
_struct.title
;Crystal structure of a thing
loop_
_atom_site.id is no tag here
;
_struct_keywords.text 'HYDROLASE, TRANSFERASE'
#
loop_
_struct_conn.id
_struct_conn.conn_type_id
_struct_conn.pdbx_leaving_atom_flag
disulf1 disulf ?
covale1 covale
;one
two
;
#
loop_
_atom_site.group_PDB
_atom_site.id
_atom_site.type_symbol
_atom_site.label_atom_id
_atom_site.label_alt_id
_atom_site.label_comp_id
_atom_site.label_asym_id
_atom_site.label_seq_id
_atom_site.Cartn_x
_atom_site.Cartn_y
_atom_site.Cartn_z
_atom_site.occupancy
_atom_site.B_iso_or_equiv
_atom_site.auth_seq_id
_atom_site.auth_asym_id
_atom_site.pdbx_PDB_model_num
ATOM   1 N N   . ALA A 1 1.000 2.000 3.000 1.00 10.00 1 A 1

ATOM   2 C CA  . ALA A 1 2.000 2.000 3.000 1.00 10.00 1 A 1
ATOM   3 O "O5'" . ALA A 1
3.000 2.000 3.000 1.00 10.00 1 A 1
HETATM 4 O O   . HOH B . 9.000 9.000 9.000 1.00 20.00 101 B 1
#
_atom_sites.entry_id   1ABC
_atom_sites.fract_transf_matrix[1][1]   0.01
#
loop_
_atom_type.symbol
C
N
O
"""


def test_an_archive_layout_reads_as_gemmi_reads_it_and_4x8u_as_before(tmp_path, fixtures):
    gemmi = pytest.importorskip("gemmi")
    path = tmp_path / "1abc.cif"
    path.write_text(ARCHIVE)
    table = read(path).atom_table()
    assert table["name"] == ["N", "CA", "O5'", "O"]
    assert table["name"] == [c.atom.name for c in gemmi.read_structure(str(path))[0].all()]
    pdbx = fixtures / "peer" / "4x8u.pdbx"
    assert read(pdbx).n_atoms() == gemmi.read_structure(str(pdbx), format=gemmi.CoorFormat.Mmcif)[0]\
        .count_atom_sites() == 60
    # Rows of the struct_conn loop one value short, twelve atoms of which
    # the model column would pass over eleven.
    bad = tmp_path / "bad.cif"
    bad.write_text(ARCHIVE.replace("covale1 covale\n", "covale1\n"))
    refused(bad, "line 11: the _struct_conn loop holds 5 values for its 3 tags")
    twelve = ARCHIVE.split("ATOM   1")[0].replace("_atom_site.label_alt_id\n", "") + "".join(
        f"ATOM {i} C C{i} . ALA A 1 {i}.0 0.0 0.0 1.00 0.00 1 A 1\n" for i in range(1, 13))
    bad.write_text(twelve)
    refused(bad, "the _atom_site loop holds 192 values for its 15 tags, no whole number of rows (12 rows and 12 "
                 "values over)")


# ---------------------------------------------------------------- LAMMPS data

def lammps_text(natoms=9, counts=None, masses="1 15.999\n2 1.008", ids=None, bonds=None, angles=None,
                velocities=None, bonds_last=False, velocity_ids=None):
    """Three waters in atom style full; `counts` the header's term counts."""
    counts = {"bonds": 8, "angles": 3} if counts is None else counts
    ids = ids or list(range(1, natoms + 1))
    bonds = bonds if bonds is not None else [(1, 2), (1, 3), (4, 5), (4, 6), (7, 8), (7, 9), (2, 3), (5, 6)]
    angles = angles if angles is not None else [(2, 1, 3), (5, 4, 6), (8, 7, 9)]
    head = "".join(f"{n} {k}\n" for k, n in counts.items())
    atoms = "".join(f"{i} {1 + k // 3} {1 if k % 3 == 0 else 2} {-0.8 if k % 3 == 0 else 0.4} "
                    f"{k + 0.5} 1.0 1.0\n" for k, i in enumerate(ids))
    sections = {"Bonds": "".join(f"{k + 1} 1 {' '.join(map(str, b))}\n" for k, b in enumerate(bonds)),
                "Angles": "".join(f"{k + 1} 1 {' '.join(map(str, a))}\n" for k, a in enumerate(angles))}
    if velocities is not None or velocity_ids:
        velocity_ids = velocity_ids or range(1, velocities + 1)
        sections["Velocities"] = "".join(f"{i} 0.1 0.2 0.3\n" for i in velocity_ids)
    order = ["Velocities", "Angles", "Bonds"] if bonds_last else ["Velocities", "Bonds", "Angles"]
    body = "".join(f"\n{name}\n\n{sections[name]}" for name in order if name in sections and sections[name])
    return (f"LAMMPS data\n\n{natoms} atoms\n{head}2 atom types\n1 bond types\n1 angle types\n\n"
            f"0 20 xlo xhi\n0 20 ylo yhi\n0 20 zlo zhi\n\nMasses\n\n{masses}\n\nAtoms # full\n\n{atoms}{body}")


def lmp_refuses(tmp_path, path):
    """LAMMPS's read_data on the file: its ERROR line, or its exit status."""
    script = tmp_path / "in.read"
    script.write_text(f"units real\natom_style full\nread_data {path.name}\n")
    run = subprocess.run([peer("lmp"), "-in", script.name, "-log", "none", "-echo", "none"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    errors = [ln for ln in (run.stdout + run.stderr).splitlines() if ln.startswith("ERROR")]
    return errors[0] if errors else (f"exit status {run.returncode}" if run.returncode else None)


WATER_BONDS = [(1, 2), (1, 3), (4, 5), (4, 6), (7, 8), (7, 9), (2, 3), (5, 6)]

# (what, the file's text, what ours says: the line and the words)
LAMMPS_CASES = [
    ("9 bonds over 8", dict(counts={"bonds": 9, "angles": 3}),
     "line 4: lammps data header declares 9 bonds but its Bonds section (line 31) holds only 8"),
    ("5 bonds over 4, the last section", dict(counts={"bonds": 5, "angles": 3}, bonds=WATER_BONDS[:4],
                                              bonds_last=True),
     "line 4: lammps data header declares 5 bonds but its Bonds section (line 37) holds only 4"),
    ("7 bonds over 8", dict(counts={"bonds": 7, "angles": 3}),
     "line 4: lammps data header declares 7 bonds but its Bonds section (line 31) holds 8"),
    ("4 angles over 3", dict(counts={"bonds": 8, "angles": 4}),
     "line 5: lammps data header declares 4 angles but its Angles section (line 42) holds only 3"),
    ("bonds without their section", dict(bonds=[]),
     "line 4: lammps data header declares 8 bonds but the file has no Bonds section"),
    ("a Bonds section of no count", dict(counts={"angles": 3}),
     "line 30: lammps data Bonds section holds 8 bonds but the header declares none"),
    ("a duplicate atom id", dict(ids=[1, 2, 3, 4, 5, 6, 7, 8, 8], bonds=WATER_BONDS[:6] + [(2, 3), (5, 6)]),
     "line 29: lammps data atom id 8 is given twice (lines 28 and 29)"),
    ("atom id 0", dict(ids=[0] + list(range(2, 10))), "line 21: lammps data atom id 0 is not positive"),
    ("atom id -5", dict(ids=[-5] + list(range(2, 10))), "line 21: lammps data atom id -5 is not positive"),
    ("a mass of 0", dict(masses="1 0\n2 1.008"), "line 16: lammps data mass 0 of type 1 is zero"),
    ("8 velocities for 9 atoms", dict(velocities=8),
     "line 31: lammps data Velocities section holds 8 lines for the 9 atoms"),
    ("a bond line of one atom", dict(bonds=WATER_BONDS[:7] + [(5,)]),
     "line 40: lammps data Bonds line '8 1 5' gives no 2 atom ids"),
    # Velocities and terms of atoms the file does not hold.
    *((f"a velocity of atom {i}", dict(velocity_ids=[i] + list(range(2, 10))), f"line 33: lammps data {told}")
      for i, told in ((0, "Velocities atom id 0 is not positive"), (-1, "Velocities atom id -1 is not positive"),
                      (999999999999, "Velocities line names atom id 999999999999, which no Atoms line gives"),
                      (10, "Velocities line names atom id 10, which no Atoms line gives"))),
    ("a bond to atom 10", dict(bonds=WATER_BONDS[:7] + [(5, 10)]),
     "line 40: lammps data Bonds line names atom id 10, which no Atoms line gives"),
    ("an angle of atom 0", dict(angles=[(2, 1, 3), (5, 4, 6), (8, 7, 0)]),
     "line 46: lammps data Angles line names atom id 0, which no Atoms line gives"),
]


@pytest.mark.parametrize("what, kw, words", LAMMPS_CASES, ids=[c[0] for c in LAMMPS_CASES])
def test_lammps_data_read_data_refuses_is_refused_naming_file_and_line(tmp_path, what, kw, words):
    path = tmp_path / "w.data"
    path.write_text(lammps_text(**kw))
    assert lmp_refuses(tmp_path, path), what
    refused(path, words)


def test_lammps_data_read_data_takes_reads_with_its_terms(tmp_path):
    path = tmp_path / "w.data"
    for kw in ({}, {"velocities": 9}, {"bonds_last": True}):
        path.write_text(lammps_text(**kw))
        assert lmp_refuses(tmp_path, path) is None, kw
        table = read(path).atom_table()
        assert len(table["name"]) == 9 and len(table["bonds"]) == 8, kw


# ---------------------------------------------------------------- AMBER topologies

@pytest.fixture(scope="module")
def tleap_peptides(tmp_path_factory):
    """name -> topology: tleap's alanine peptides (bala: ACE, 11 ALA, NME;
    capped-ala: ACE ALA NME; mbondi3 radii)."""
    d = tmp_path_factory.mktemp("amber")
    (d / "leap.in").write_text(
        "source leaprc.protein.ff14SB\nset default PBRadii mbondi3\n"
        "b = sequence { ACE " + "ALA " * 11 + "NME }\nsaveamberparm b bala.prmtop bala.inpcrd\n"
        "c = sequence { ACE ALA NME }\nsaveamberparm c capped-ala.prmtop capped-ala.inpcrd\nquit\n")
    subprocess.run([peer("tleap"), "-f", "leap.in"], cwd=d, check=True, capture_output=True, timeout=300)
    return {name: d / name for name in ("bala.prmtop", "capped-ala.prmtop")}


@pytest.fixture
def amber_topologies(tleap_peptides, fixtures):
    """tleap's peptides and the ace_mbondi3 fixture, by name."""
    return {**tleap_peptides, "ace_mbondi3.parm7": fixtures / "peer" / "Amber" / "ace_mbondi3.parm7"}


# ParmEd takes a file as a topology where it builds an AmberParm of atoms
# (else it gives the bare sections, or raises, or crashes: in a child).
PARMED = ("import sys, warnings\nwarnings.simplefilter('ignore')\nimport parmed\np = parmed.load_file(sys.argv[1])\n"
          "sys.exit(0 if isinstance(p, parmed.amber.AmberParm) and len(p.atoms) else 1)\n")


def peers_refuse(path):
    """Whether ParmEd and cpptraj refuse the file as a topology."""
    pm = subprocess.run([sys.executable, "-c", PARMED, str(path)], capture_output=True, text=True, timeout=120)
    cp = subprocess.run([peer("cpptraj"), "-p", str(path)], input="quit\n", capture_output=True, text=True,
                        timeout=120)
    return pm.returncode != 0, cp.returncode != 0


@pytest.mark.parametrize("name", ["ace_mbondi3.parm7", "bala.prmtop", "capped-ala.prmtop"])
def test_a_topology_cut_anywhere_is_refused_naming_its_section(amber_topologies, tmp_path, name):
    text = amber_topologies[name].read_text()
    assert read(amber_topologies[name]).n_atoms() > 0
    assert peers_refuse(amber_topologies[name]) == (False, False)
    for percent in range(75, 98, 2):
        cut = text[:len(text) * percent // 100]
        section = cut.rsplit("%FLAG ", 1)[1].split()[0]
        path = tmp_path / f"cut{percent}.prmtop"
        path.write_text(cut)
        # The section the file ends in, whether it is kept (RADII, SCREEN) or skipped.
        refused(path, f"%FLAG {section}")
        # ParmEd or cpptraj refuses it too (cpptraj reads a cut EXCLUDED_ATOMS_LIST,
        # ParmEd a file cut just after a %FLAG RADII line, losing the radii).
        assert any(peers_refuse(path)), percent


def test_a_cut_in_irotat_or_screen_is_refused_where_it_read_before(amber_topologies, tmp_path):
    text = amber_topologies["ace_mbondi3.parm7"].read_text()
    for section, told in (("IROTAT", "holds only 1 values, where POINTERS give 6 (NATOM)"),
                          ("SCREEN", "in part of a field: '  7.2000' is 8 of the 16 characters")):
        start = text.index(f"%FLAG {section}")
        at = text.index("\n", text.index("%FORMAT", start)) + 1 + (9 if section == "IROTAT" else 24)
        path = tmp_path / f"{section}.parm7"
        path.write_text(text[:at])
        refused(path, f"%FLAG {section}", told)
        assert all(peers_refuse(path)), section


def test_a_topology_without_pointers_or_with_pointer_flags_past_the_format_is_refused(amber_topologies, tmp_path):
    text = amber_topologies["ace_mbondi3.parm7"].read_text()
    head, rest = text.split("%FLAG POINTERS", 1)
    body, tail = rest.split("%FLAG", 1)
    path = tmp_path / "nopointers.parm7"
    path.write_text(head + "%FLAG" + tail)
    refused(path, "amber prmtop has no %FLAG POINTERS section")
    assert all(peers_refuse(path))
    # Values 21-31 of the section: flags, perturbed counts, NMXRS and NUMEXTRA.
    lines = body.split("\n")
    values = [int(v) for line in lines[2:] for v in line.split()]
    assert len(values) == 31 and values[0] == 6
    for k, v, told in ((20, 2, "IFPERT 2 (value 21), where the format gives 0 or 1"),
                       (23, 99999999, "NDPER 99999999 (value 24), where IFPERT 0 (no perturbation) gives 0"),
                       (27, 4, "IFBOX 4 (value 28), where the format gives 0 (no box)"),
                       (28, 99999999, "NMXRS 99999999 (value 29), where NATOM 6 bounds a residue's atoms"),
                       (29, 7, "IFCAP 7 (value 30), where the format gives 0 or 1"),
                       (30, 7, "NUMEXTRA 7 (value 31), where NATOM 6 bounds the extra points")):
        changed = values[:k] + [v] + values[k + 1:]
        section = "".join(f"{x:8d}" + ("\n" if i % 10 == 9 else "") for i, x in enumerate(changed))
        path.write_text(head + "%FLAG POINTERS" + "\n".join(lines[:2]) + "\n" + section + "\n%FLAG" + tail)
        refused(path, f"amber prmtop %FLAG POINTERS (line 5) gives {told}", "the section is damaged")


POINTER_NAMES = ["NATOM", "NTYPES", "NBONH", "MBONA", "NTHETH", "MTHETA", "NPHIH", "MPHIA", "NHPARM", "NPARM",
                 "NNB", "NRES", "NBONA", "NTHETA", "NPHIA", "NUMBND", "NUMANG", "NPTRA", "NATYP", "NPHB"]


def with_pointer(text, k, value):
    """The topology's text with POINTERS value k (from 0) set to `value`."""
    head, rest = text.split("%FLAG POINTERS", 1)
    body, tail = rest.split("%FLAG", 1)
    lines = body.split("\n")
    values = [int(v) for line in lines[2:] for v in line.split()]
    values[k] = value
    section = "".join(f"{x:8d}" + ("\n" if i % 10 == 9 else "") for i, x in enumerate(values))
    return head + "%FLAG POINTERS" + "\n".join(lines[:2]) + "\n" + section.rstrip("\n") + "\n%FLAG" + tail


@pytest.mark.parametrize("name", ["ace_mbondi3.parm7", "bala.prmtop", "parmed_ala2_solv.parm7"])
def test_a_count_of_0_or_far_past_its_section_is_refused_naming_section_and_count(amber_topologies, fixtures,
                                                                                  tmp_path, name):
    source = amber_topologies.get(name) or fixtures / "peer" / "Amber" / name
    text = source.read_text()
    values = [int(v) for v in text.split("%FLAG POINTERS", 1)[1].split("%FLAG", 1)[0].split("\n", 2)[2].split()]
    path = tmp_path / "zero.prmtop"
    # Every count that sizes a section (NHPARM, NPARM size none), each alone set to 0.
    counted = [k for k, v in enumerate(values[:20]) if v and k not in (8, 9)]
    assert len(counted) >= 12, counted
    for k in counted:
        path.write_text(with_pointer(text, k, 0))
        told = refused(path, "where POINTERS give 0 (", POINTER_NAMES[k], "the section or POINTERS is damaged")
        assert re.search(r"%FLAG \w+ \(line \d+\) holds \d+ values", told), told
    # A count far past its section, beside its pair's count that agrees.
    path.write_text(with_pointer(text, 5, 99999999))
    refused(path, "holds only", "where POINTERS give 399999996 (4 × MTHETA)", "the file is cut short or damaged")
    # A box flag without the box's section.
    if values[27]:
        head, rest = text.split("%FLAG BOX_DIMENSIONS", 1)
        path.write_text(head + "%FLAG" + rest.split("%FLAG", 1)[1])
        refused(path, f"gives IFBOX {values[27]} (value 28), a periodic box, where the file holds no "
                      "%FLAG BOX_DIMENSIONS section")
    else:
        for flag in (1, 2, 3):
            path.write_text(with_pointer(text, 27, flag))
            refused(path, f"gives IFBOX {flag} (value 28), a periodic box, where the file holds no "
                          "%FLAG BOX_DIMENSIONS section")
    assert read(source).n_atoms() == values[0]


def test_a_topology_without_residue_labels_has_the_residues_its_pointers_give(amber_topologies, tmp_path):
    text = amber_topologies["bala.prmtop"].read_text()

    def without(t, flag):
        head, rest = t.split(f"%FLAG {flag}", 1)
        return head + "%FLAG" + rest.split("%FLAG", 1)[1]

    path = tmp_path / "nolabel.prmtop"
    path.write_text(without(text, "RESIDUE_LABEL"))
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        table = s.PySystem.from_file(str(path)).atom_table()
    assert [str(w.message) for w in told] == [
        f"{path}: the topology has no %FLAG RESIDUE_LABEL section: its 13 residues (RESIDUE_POINTER) are read "
        "with the name MOL"]
    labelled = read(amber_topologies["bala.prmtop"]).atom_table()
    assert table["resid"] == labelled["resid"] and set(table["resname"]) == {"MOL"}
    run = subprocess.run([peer("cpptraj"), "-p", str(path)], input="parminfo\nquit\n", capture_output=True,
                         text=True, timeout=120)
    assert re.search(r"\b13 residues\.", run.stdout), run.stdout
    # Without the pointers the residues have no first atoms: refused, with no warning before it.
    for flags, words in ((["RESIDUE_POINTER"], "has no %FLAG RESIDUE_POINTER section: its 13 residues"),
                         (["RESIDUE_POINTER", "RESIDUE_LABEL"],
                          "has neither %FLAG RESIDUE_LABEL nor %FLAG RESIDUE_POINTER, where POINTERS give 13")):
        damaged = text
        for flag in flags:
            damaged = without(damaged, flag)
        path.write_text(damaged)
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            refused(path, words)
        assert told == []

"""What readers used to take in silence: values no file of the format holds,
declared counts the file does not hold, and keys a document skips. Each is
refused naming the file and what it holds, or read with one warning naming
what is left out."""
import json
import re
import warnings

import numpy as np
import pytest

import sylo_py as s

LAMMPS = """LAMMPS data

2 atoms
2 atom types

0 10 xlo xhi
0 10 ylo yhi
0 10 zlo zhi

Masses

{masses}

Atoms # atomic

1 1 1.0 1.0 1.0
2 2 2.0 2.0 2.0
"""


@pytest.mark.parametrize("masses, why", [
    ("1 12.011\n2 1.008\n3 15.999", "Masses line '3 15.999' gives type 3, outside the header's 2 atom types"),
    ("1 12.011\n2 1.008\n1 15.999", "Masses line '1 15.999' gives type 1 a second mass"),
    ("0 12.011\n2 1.008", "Masses line '0 12.011' gives type 0, outside the header's 2 atom types"),
])
def test_lammps_data_masses_of_no_type_or_twice(tmp_path, masses, why):
    path = tmp_path / "m.data"
    path.write_text(LAMMPS.format(masses=masses))
    with pytest.raises(RuntimeError, match=re.escape(str(path)) + ".*" + re.escape(why)):
        s.PySystem.from_file(str(path))
    path.write_text(LAMMPS.format(masses="1 12.011\n2 1.008"))
    assert list(s.PySystem.from_file(str(path)).atom_table()["mass"]) == pytest.approx([12.011, 1.008])


def test_lammps_dump_atom_id_not_positive(tmp_path):
    path = tmp_path / "d.lammpstrj"
    frame = ("ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS pp pp pp\n0 10\n0 10\n0 10\n"
             "ITEM: ATOMS id type x y z\n{a} 1 1 1 1\n2 1 2 2 2\n")
    system = s.PySystem.from_arrays({"name": ["X"] * 2})
    for bad in (-2, 0):
        path.write_text(frame.format(a=bad))
        with pytest.raises(RuntimeError, match=re.escape(str(path)) + rf".*atom id {bad} on atom line 1 is not positive"):
            s.open_trajectory_auto(str(path), system).read_chunk(max_frames=1)
    path.write_text(frame.format(a=1))
    assert s.open_trajectory_auto(str(path), system).count_frames() == 1


def test_pqr_negative_radius_reads_as_none_with_one_warning(tmp_path):
    path = tmp_path / "r.pqr"
    line = "ATOM      {i:>1}  N   ALA     1       1.000   2.000   3.000  0.1000 {r}\n"
    path.write_text(line.format(i=1, r="-1.0000") + line.format(i=2, r="-2.5000") + line.format(i=3, r="1.5000"))
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        system = s.PySystem.from_file(str(path))
    assert [str(w.message) for w in told] == [
        f"{path}: the radius of 2 atoms is negative, read as none (written as 0.0000) "
        "(a value beside the coordinates)"]
    assert system.n_atoms() == 3


MOL2 = """@<TRIPOS>MOLECULE
m
 3 {bonds} 0 0 0
SMALL
NO_CHARGES

@<TRIPOS>ATOM
      1 C1          0.0000    0.0000    0.0000 C.3     1  MOL
      2 C2          1.5000    0.0000    0.0000 C.3     1  MOL
      3 C3          3.0000    0.0000    0.0000 C.3     1  MOL
@<TRIPOS>BOND
     1     1     2    1
     2     2     3    1
"""


@pytest.mark.parametrize("bonds, why", [
    (99999999, "declares 99999999 bonds but its BOND section holds only 2"),
    (3, "declares 3 bonds but its BOND section holds only 2"),
    (1, "declares 1 bonds but its BOND section holds 2"),
])
def test_mol2_bond_count_is_held_both_ways(tmp_path, bonds, why):
    path = tmp_path / "b.mol2"
    path.write_text(MOL2.format(bonds=bonds))
    with pytest.raises(RuntimeError, match=re.escape(str(path)) + ".*" + re.escape(why)):
        s.PySystem.from_file(str(path))
    path.write_text(MOL2.format(bonds=2))
    assert s.PySystem.from_file(str(path)).n_atoms() == 3


def _prmtop(tmp_path, fixtures):
    return (fixtures / "peer" / "Amber" / "ace_mbondi3.parm7").read_text()


def _with_pointer(text, index, value):
    head, rest = text.split("%FLAG POINTERS", 1)
    fmt_line, rest = rest.split("\n", 2)[1], rest.split("\n", 2)[2]
    values = rest.split("%FLAG", 1)[0]
    numbers = values.split()
    numbers[index] = str(value)
    body = "".join(f"{int(v):8d}" + ("\n" if k % 10 == 9 else "") for k, v in enumerate(numbers))
    return head + "%FLAG POINTERS\n" + fmt_line + "\n" + body.rstrip("\n") + "\n%FLAG" + rest.split("%FLAG", 1)[1]


def test_prmtop_natom_zero_no_residue_labels_and_a_cut_file(tmp_path, fixtures):
    text = _prmtop(tmp_path, fixtures)
    n = s.PySystem.from_file(str(fixtures / "peer" / "Amber" / "ace_mbondi3.parm7")).n_atoms()
    path = tmp_path / "t.prmtop"
    for natom, why in ((0, f"%FLAG ATOM_NAME (line 11) holds {n} values, where POINTERS give 0 (NATOM)"),
                       (n - 1, f"%FLAG ATOM_NAME (line 11) holds {n} values, where POINTERS give {n - 1} (NATOM)"),
                       # A line of names may end in blank ones: the charges tell.
                       (n + 1, f"%FLAG CHARGE (line 14) holds only {n} values, where POINTERS give {n + 1} (NATOM)")):
        path.write_text(_with_pointer(text, 0, natom))
        with pytest.raises(RuntimeError, match=re.escape(str(path)) + ".*" + re.escape(why)):
            s.PySystem.from_file(str(path))
    # Without residue labels the residues RESIDUE_POINTER gives are named MOL, and told so.
    head, rest = text.split("%FLAG RESIDUE_LABEL", 1)
    path.write_text(head + "%FLAG" + rest.split("%FLAG", 1)[1])
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        table = s.PySystem.from_file(str(path)).atom_table()
    assert [str(w.message) for w in told] == [
        f"{path}: the topology has no %FLAG RESIDUE_LABEL section: its 1 residue (RESIDUE_POINTER) is read with "
        "the name MOL"]
    assert set(table["resname"]) == {"MOL"} and set(table["resid"]) == {1}
    # Cut at 80 %, inside a section or just after a header: refused naming the file and the section.
    at = int(len(text) * 0.8)
    section = text[:at].rsplit("%FLAG ", 1)[1].split()[0]
    for cut in (at, text.index("\n", text.index("%FORMAT", at)) + 1):
        path.write_text(text[:cut])
        with pytest.raises(RuntimeError, match=re.escape(str(path)) + ".*%FLAG " + (
                section if cut == at else text[:cut].rsplit("%FLAG ", 1)[1].split()[0])):
            s.PySystem.from_file(str(path))


# A factor of either sign is applied (test_netcdf_reading.py); one whose size is
# below the smallest normal float makes every value zero, as 0 does.
@pytest.mark.parametrize("scale", [0.0, 1e-300, -1e-40])
def test_netcdf_scale_factor_that_makes_no_positions(tmp_path, scale):
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path / "s.nc"
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions, d.ConventionVersion = "AMBER", "1.0"
    d.createDimension("frame", None), d.createDimension("atom", 2), d.createDimension("spatial", 3)
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    c.units = "angstrom"
    c[:] = np.ones((1, 2, 3), np.float32)
    c.set_auto_scale(False)
    c.scale_factor = scale
    d.close()
    system = s.PySystem.from_arrays({"name": ["X"] * 2})
    with pytest.raises(RuntimeError, match=re.escape(str(path)) +
                       f".*variable coordinates has scale_factor {scale:g}: a scale factor must be a number of "
                       "either sign whose size is at least 1.1754944e-38"):
        s.open_trajectory_auto(str(path), system).read_chunk(max_frames=1)


PACK = {"box": {"size": [20.0, 20.0, 20.0]}, "seed": 1, "tolerance": 2.0,
        "structures": [{"path": "{water}", "count": 2, "inside_bx": [0, 0, 0, 10, 10, 10],
                        "constraints": [{"mode": "inside", "shape": "box", "min": [0, 0, 0],
                                         "max": [15, 15, 15], "radius": 3}]}]}


def test_pack_from_json_names_every_key_it_skips(tmp_path):
    water = tmp_path / "w.pdb"
    water.write_text("ATOM      1  OW  HOH A   1       0.000   0.000   0.000  1.00  0.00           O\n"
                     "ATOM      2  HW1 HOH A   1       0.957   0.000   0.000  1.00  0.00           H\nEND\n")
    doc = json.dumps(PACK).replace("{water}", str(water))
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        out = s.pack_from_json(doc)
    keys = ["unknown key `tolerance`, ignored", "structures[0]: unknown key `inside_bx`, ignored",
            "structures[0].constraints[0]: unknown key `radius`, ignored"]
    assert out["warnings"] == keys
    assert [str(w.message) for w in told] == ["pack_from_json(): " + "; ".join(keys)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        doc = json.dumps({k: v for k, v in PACK.items() if k != "tolerance"} | {
            "structures": [{"path": str(water), "count": 2}]})
        assert s.pack_from_json(doc)["warnings"] == []


def test_a_number_beyond_a_double_is_an_issue_at_its_path():
    doc = '{"version": "v1", "system": "a.gro", "analyses": [{"name": "rdf", "sel_a": "all", ' \
          '"sel_b": "all", "bins": 10, "r_max": 1e400}], "chunk_frames": -1e999}'
    r = s.kelm_md_agent_validate_request(doc)
    assert not r["valid"]
    got = [(e["code"], e["path"], e["message"]) for e in r["errors"]][:2]
    assert got == [("E_FIELD_TYPE", "/analyses/0/r_max", "Expected a finite number, got Infinity"),
                   ("E_FIELD_TYPE", "/chunk_frames", "Expected a finite number, got -Infinity")]

"""PySystem.atom_table() goes where its keys are taken as it comes: a column
the system does not have is an empty list, and an empty list is a column
not given, to pack_write_output and PySystem.from_arrays alike; a column of
another length is refused naming the key, its length and the atom count."""
import warnings

import numpy as np
import pytest

import sylo_py as s

# Files of formats that each leave out other columns: a PDB without charges
# or molecule ids, a GRO with names and residues only, an mmCIF with
# insertion codes, a prmtop without coordinates, occupancies or segments, a
# mol2 without radii, LAMMPS data of atom style atomic (no molecule ids, no
# bonds) and full.
SOURCES = {"pdb": "peer/adk_open.pdb", "gro": "peer/two_water_gro_multiframe.gro", "mmcif": "peer/4x8u.pdbx",
           "prmtop": "peer/Amber/ace_mbondi3.parm7", "mol2": "peer/mol2/Molecule.mol2",
           "lammps atomic": "peer/lammps/mini.data", "lammps full": "peer/lammps/a_lot_of_bond_types.data"}
# pack_write_output's formats and the extension each is written with.
OUTPUTS = {"pdb": "pdb", "pdb-strict": "pdb", "pqr": "pqr", "xyz": "xyz", "mmcif": "cif", "mol2": "mol2",
           "gro": "gro", "gromos96": "g96", "lammps": "data", "crd": "crd", "rst7": "rst7"}


def read(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # what each format leaves out is not asked here
        return s.PySystem.from_file(str(path))


@pytest.mark.parametrize("source", SOURCES)
def test_the_atom_table_writes_in_every_format_as_it_comes(source, fixtures, tmp_path):
    system = read(fixtures / SOURCES[source])
    table = system.atom_table()
    n = system.n_atoms()
    assert any(v == [] for v in table.values())  # the columns this file does not hold
    coords = system.positions0()
    table["coords"] = coords if coords is not None else np.zeros((n, 3), np.float32)
    charges = np.asarray(table["charge"] or np.zeros(n), np.float64)
    assert s.PySystem.from_arrays(table).n_atoms() == n
    for fmt, ext in OUTPUTS.items():
        gromacs = fmt in ("gro", "gromos96")
        # LAMMPS data needs a box, which the table does not carry: a margin gives one.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            out = s.pack_write_output(table, fmt, str(tmp_path / f"out.{ext}"), 0.1 if gromacs else 1.0,
                                      fmt == "lammps", 2.0, False, False)
        if fmt == "rst7":  # coordinates alone
            back = s.open_trajectory_auto(out["path"], system).read_chunk()["coords"][0]
            np.testing.assert_allclose(back, table["coords"], atol=1e-3)
            continue
        written = read(out["path"])
        assert written.n_atoms() == n, fmt
        if fmt in ("pqr", "mol2", "lammps"):
            np.testing.assert_allclose(written.atom_table()["charge"], charges, atol=1e-4, err_msg=fmt)


def test_empty_columns_are_not_given_and_others_are_named_with_their_lengths(tmp_path):
    n = 3
    table = {"name": ["OW"] * n, "resname": ["SOL"] * n, "resid": [1, 2, 3], "chain": ["A"] * n,
             "element": ["O"] * n, "coords": np.zeros((n, 3), np.float32)}
    empty = {k: [] for k in ("charge", "mol_id", "molecule_id", "segid", "insertion_code", "occupancy",
                             "b_factor", "radius", "record_kind", "type", "bonds", "atom_type", "bond_type")}
    given = s.pack_write_output(table, "pdb", str(tmp_path / "given.pdb"), 1.0, False, 0.0, False, False)
    none = s.pack_write_output({**table, **empty, "mass": np.zeros(0)}, "pdb", str(tmp_path / "none.pdb"), 1.0,
                               False, 0.0, False, False)
    assert (tmp_path / "given.pdb").read_bytes() == (tmp_path / "none.pdb").read_bytes()
    assert given["warnings"] == none["warnings"]
    # from_arrays: an empty column falls back as a missing one does, an alias's too.
    system = s.PySystem.from_arrays({**table, "mass": [], "molecule_id": [], "mol_id": [4, 4, 5], "resid": []})
    got = system.atom_table()
    assert got["molecule_id"] == [4, 4, 5] and got["resid"] == [0, 0, 0]
    assert got["mass"] == pytest.approx([15.999] * 3)  # weighed by their elements
    for call in (lambda: s.pack_write_output({**table, "occupancy": [1.0] * 5}, "pdb", str(tmp_path / "x.pdb"),
                                             1.0, False, 0.0, False, False),
                 lambda: s.PySystem.from_arrays({**table, "occupancy": [1.0] * 5})):
        with pytest.raises(RuntimeError, match=r"occupancy .*: 5 values for 3 atoms \((coords|name) has 3\); "
                                               r"give one per atom, or an empty list for none$"):
            call()
    assert not (tmp_path / "x.pdb").exists()

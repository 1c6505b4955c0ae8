"""What the writers carry of the system's molecules: a PDB of a source
without TER records ends each polymer molecule with one (as cpptraj writes
them), so tleap builds two chains from a two-chain prmtop's PDB; a source's
own TER records stay."""
import subprocess

import numpy as np
import pytest

import sylo_py as s
from conftest import need_programs
from tleap_systems import tleap_builds, tleap_system


@pytest.fixture(scope="module")
def two_chains(tmp_path_factory):
    """Two tleap peptides with their termini and a few waters, as prmtop and rst7."""
    d = tmp_path_factory.mktemp("chains")
    return d, tleap_system(d, "a = sequence { NLEU ALA SER CGLN }\nb = sequence { NMET LYS GLY CGLN }\n"
                              "translate b { 0 18 0 }\nm = combine { a b }\nsolvatebox m TIP3PBOX 2.0\n", "two")


def ter_lines(path):
    lines = open(path).read().splitlines()
    return [k for k, line in enumerate(lines) if line.startswith("TER")], lines


def test_a_prmtop_system_written_as_pdb_ends_each_chain_with_ter(two_chains, tmp_path):
    d, system = two_chains
    table = system.atom_table()
    assert table["ter_after"] == []
    protein = [k for k, r in enumerate(table["resname"]) if r != "WAT"]
    chain_ends = [protein[k] for k in range(len(protein)) if k + 1 == len(protein)
                  or table["molecule_id"][protein[k + 1]] != table["molecule_id"][protein[k]]]
    assert len(chain_ends) == 2
    for route in ("pack", "writer"):
        pdb = d / f"{route}.pdb"
        if route == "pack":
            s.pack_write_output({**table, "coords": system.positions0()}, "pdb", str(pdb),
                                1.0, False, 0.0, False, False)
        else:
            with s.PyTrajectoryWriter.open(str(pdb), "pdb", system.n_atoms(), system=system) as w:
                w.write_frame(system.positions0())
        at, lines = ter_lines(pdb)
        # One TER after each peptide, none among the waters.
        atoms = [k for k, line in enumerate(lines) if line.startswith(("ATOM", "HETATM"))]
        assert [atoms.index(k - 1) for k in at] == chain_ends, route
        back = tleap_builds(d, pdb.name)
        assert back.n_atoms() == system.n_atoms()
        assert len(set(back.atom_table()["molecule_id"])) == len(set(table["molecule_id"]))
        # Read back: the same molecules, TER records where they were written.
        again = s.PySystem.from_file(str(pdb)).atom_table()
        assert again["ter_after"] == chain_ends
        assert again["molecule_id"] == table["molecule_id"]


def test_a_sources_own_ter_records_stay(two_chains, tmp_path):
    _, system = two_chains
    d = {**system.atom_table(), "coords": system.positions0()}
    for given in ([5], [5, 60]):
        write = tmp_path / "own.pdb"
        s.pack_write_output({**d, "ter_after": given}, "pdb", str(write), 1.0, False, 0.0, False, False)
        assert s.PySystem.from_file(str(write)).atom_table()["ter_after"] == given
    # One molecule (no ids to part it): no TER, as before.
    one = {k: v for k, v in d.items() if k not in ("molecule_id", "mol_id", "bonds")}
    protein = [k for k, r in enumerate(d["resname"]) if r != "WAT"][:20]
    sub = {k: [v[i] for i in protein] if isinstance(v, list) and len(v) == len(d["name"]) else v
           for k, v in one.items()}
    sub["coords"] = np.asarray(d["coords"])[protein]
    s.pack_write_output({**sub, "cell": None, "mol_id": [1] * 20}, "pdb", str(tmp_path / "one.pdb"),
                        1.0, False, 0.0, False, False)
    assert ter_lines(tmp_path / "one.pdb")[0] == []


def cpptraj_molecules(d, mol2):
    (d / "mol.in").write_text(f"parm {mol2}\nparminfo\nquit\n")
    done = subprocess.run(["cpptraj", "-i", "mol.in"], cwd=d, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    return [int(f[0]) for f in map(str.split, done.stdout.splitlines()) if f[1:] == ["molecules."]][0]


@pytest.mark.parametrize("source", ["pdb", "gro", "cif"])
def test_a_mol2_of_a_file_without_bonds_carries_the_implied_ones(two_chains, tmp_path, source):
    """GRO, mmCIF and a PDB without CONECT list no bond: their systems'
    bonds are partial, and a mol2 of one carries the bonds its residues
    imply, whose molecules cpptraj reads as ours."""
    need_programs("cpptraj")
    _, system = two_chains
    table = system.atom_table()
    path = tmp_path / f"two.{source}"
    s.pack_write_output({**table, "bonds": [], "coords": system.positions0()}, source, str(path),
                        0.1 if source == "gro" else 1.0, False, 0.0, False, False)
    read = s.PySystem.from_file(str(path))
    got = read.atom_table()
    assert got["bonds"] == [] and set(got["bonds_partial"]) == {True}
    assert got["molecule_id"] == table["molecule_id"]
    s.pack_write_output({**got, "coords": read.positions0()}, "mol2", str(tmp_path / "two.mol2"),
                        1.0, False, 0.0, False, False)
    mol2 = s.PySystem.from_file(str(tmp_path / "two.mol2")).atom_table()
    # The topology's bonds but the waters' H-H (a rigid-water restraint, no bond).
    want = {b for b in map(tuple, table["bonds"]) if not (table["name"][b[0]][0] == table["name"][b[1]][0] == "H")}
    assert set(map(tuple, mol2["bonds"])) == want
    assert mol2["molecule_id"] == table["molecule_id"]
    assert cpptraj_molecules(tmp_path, "two.mol2") == len(set(table["molecule_id"]))

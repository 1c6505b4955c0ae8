"""A LAMMPS data file's molecules: the components of its bonds where a bond
joins atoms of two molecule ids (VMD TopoTools gives each atom an id of its
own; a protein written residue by residue), told once naming that bond;
the Molecule-ID column as the file gives it where no bond crosses an id.
The files are MDAnalysis's DATAWriter's, of AMBER's solvated alanine
dipeptide, with the molecule tags of each case."""
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")


def first_seen(ids):
    """Ids renumbered from 1 in order of first appearance: the partition alone."""
    seen = {}
    return [seen.setdefault(i, len(seen) + 1) for i in ids]


@pytest.fixture
def universe(fixtures):
    """The solvated dipeptide with numbered types, as DATAWriter writes them."""
    amber = fixtures / "peer" / "Amber"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        top = mda.Universe(str(amber / "parmed_ala2_solv.parm7"), str(amber / "parmed_ala2_solv.rst7"),
                           format="INPCRD")
    u = mda.Universe.empty(top.atoms.n_atoms, len(top.residues), atom_resindex=top.atoms.resindices,
                           trajectory=True)
    kinds = {t: i + 1 for i, t in enumerate(dict.fromkeys(top.atoms.types))}
    u.add_TopologyAttr("type", [str(kinds[t]) for t in top.atoms.types])
    u.add_TopologyAttr("resid", top.residues.resids)
    u.add_TopologyAttr("mass", top.atoms.masses)
    u.add_TopologyAttr("charge", top.atoms.charges)
    u.add_bonds(top.bonds.indices, types=["1"] * len(top.bonds))
    for terms in ("angles", "dihedrals", "impropers"):
        u.add_TopologyAttr(terms, [])
    u.atoms.positions = top.atoms.positions
    u.dimensions = [float(v) for v in (amber / "parmed_ala2_solv.rst7").read_text().split("\n")[-2].split()]
    return u


def data_file(u, tags, path):
    u.trajectory.ts.data["molecule_tag"] = np.asarray(tags)  # what DATAWriter writes as the column
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u.atoms.write(str(path))
    return path


def read(path):
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        system = s.PySystem.from_file(str(path))
    return system, [str(w.message) for w in told if "molecule ids" in str(w.message)]


def test_bonds_across_molecule_ids_make_the_molecules(universe, tmp_path):
    u = universe
    fragments = first_seen(u.atoms.fragindices)
    assert max(fragments) == 1002  # the dipeptide and 1001 waters
    n = u.atoms.n_atoms
    for case, tags, first in (
            # The dipeptide residue by residue: the first ALA's C (11) bonds to the next one's N (13).
            ("residues", u.atoms.resids, "atoms 11 and 13, joins molecules 1 and 2"),
            # One id an atom: the first bond is the N-H1 of the first ALA.
            ("atoms", np.arange(1, n + 1), "atoms 1 and 2, joins molecules 1 and 2")):
        system, told = read(data_file(u, tags, tmp_path / f"{case}.data"))
        table = system.atom_table()
        assert table["molecule_id"] == fragments, case
        assert told == [f"LAMMPS data file {tmp_path / f'{case}.data'}: its bonds join atoms of different "
                        f"molecule ids (the first, {first}): the molecules are taken from the bonds, "
                        "1002 of them"], case
        # The residues stay the column's.
        assert table["resid"] == [int(t) for t in tags], case


@pytest.mark.parametrize("case", ["fragments", "coarser"])
def test_a_column_no_bond_crosses_is_kept_without_a_word(universe, tmp_path, case):
    u = universe
    fragments = np.asarray(first_seen(u.atoms.fragindices))
    # The fragments' own ids, or ids that hold two waters each (as MDAnalysis's
    # datatest.data: fewer ids than components, no bond across).
    tags = fragments if case == "fragments" else np.where(fragments > 1, fragments // 2 + 1, 1)
    system, told = read(data_file(u, tags, tmp_path / f"{case}.data"))
    assert told == []
    assert system.atom_table()["molecule_id"] == tags.tolist()

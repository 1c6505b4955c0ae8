import copy
import pickle
import warnings

import numpy as np
import pytest

import sylo_py as s


def test_from_arrays_defaults_and_interning():
    sysm = s.PySystem.from_arrays({"name": ["ca", "Cb"]})
    table = sysm.atom_table()
    assert list(table) == ["name", "resname", "resid", "chain", "chain_id", "element", "mass",
                           "gb_radius", "gb_radii", "radius", "radii", "parse_radius", "parse_radii",
                           "vdw_radius", "vdw_radii", "molecule_id", "mol_id", "bonds",
                           "charge", "segid", "insertion_code", "type", "occupancy", "b_factor",
                           "amber_types", "solvent", "bonds_partial", "ter_after", "cell"]
    # Names as given; lookups ignore ASCII case.
    assert table["name"] == ["ca", "Cb"] and table["cell"] is None
    assert list(sysm.select("name CA CB").indices) == [0, 1]
    assert table["resid"] == [0, 0] and table["mass"] == [1.0, 1.0]
    assert table["chain_id"] == [2, 2]
    assert table["molecule_id"] == [] and sysm.positions0() is None
    assert table["charge"] == table["segid"] == table["insertion_code"] == table["type"] == []
    assert table["occupancy"] == table["b_factor"] == table["solvent"] == table["amber_types"] == []
    assert table["bonds_partial"] == table["ter_after"] == []


def test_from_arrays_elements_naming_none_weigh_nothing(tmp_path):
    elements = ["C", "X", "", "Du", "Q", "O"]
    sysm = s.PySystem.from_arrays({"name": ["C1", "X1", "D1", "DU", "Q1", "O1"], "element": elements})
    masses = sysm.atom_table()["mass"]
    assert masses == [float(np.float32(12.011)), 0.0, 0.0, 0.0, 0.0, float(np.float32(15.999))]
    # The same atoms read from a file weigh the same.
    pdb = tmp_path / "x.pdb"
    pdb.write_text("".join(f"HETATM{i + 1:5d} {n:<4s} LIG A   1       0.000   0.000   0.000  1.00  0.00"
                           f"          {e:>2s}\n" for i, (n, e) in enumerate(zip(["C1", "X1", "D1", "DU", "Q1", "O1"],
                                                                                  elements)) if e in ("C", "X", "O")))
    with pytest.warns(UserWarning, match=r"x\.pdb carries no masses, and these atoms read as no element, so they weigh "
                                         r"0 .*: X1 of LIG;"):
        assert s.PySystem.from_file(str(pdb)).atom_table()["mass"] == [masses[0], 0.0, masses[5]]
    dummies = sysm.select_indices([1, 2, 3, 4])
    xyz = np.zeros((1, 6, 3), np.float32)
    with pytest.raises(RuntimeError, match=r"^invalid: center_of_mass: selection .* weighs 0; "):
        s.PyCenterOfMassPlan(dummies).run(s.PyTrajectory.from_numpy(xyz), sysm)
    assert s.PyRgPlan(dummies).run(s.PyTrajectory.from_numpy(xyz), sysm).tolist() == [0.0]
    # Without an element column every atom weighs 1.0.
    assert s.PySystem.from_arrays({"name": ["X1", "DU"]}).atom_table()["mass"] == [1.0, 1.0]


def test_from_arrays_columns_bonds_and_positions():
    pos = np.arange(12, dtype=np.float64).reshape(3, 4)
    sysm = s.PySystem.from_arrays(
        {"name": ["A", "B", "C"], "mass": [0.1, 2, 3], "chain_id": [1, -1, 2],
         "bonds": [(0, 1), (1, 0), (2, 2)]},
        positions0=pos,
    )
    table = sysm.atom_table()
    assert table["chain"] == ["1", "-1", "2"]
    assert table["mass"][0] == float(np.float32(0.1))
    assert table["bonds"] == [(0, 1)]
    assert table["molecule_id"] == [1, 1, 2]
    assert sysm.positions0().tolist() == [[0, 1, 2], [4, 5, 6], [8, 9, 10]]
    again = s.PySystem.from_arrays(table)
    assert again.atom_table() == table


@pytest.mark.parametrize(
    "table, positions0, message",
    [
        ({"name": ["A"], "chain_id": ["x", 1]}, None, "atom_table.chain_id must be strings or integers"),
        ({"name": ["A", "B", "C"], "bonds": [[0, 1, 2]]}, None,
         "atom_table.bonds entries must contain exactly two atom indices"),
        ({"name": ["A"], "bonds": 5}, None, "atom_table.bonds must be a sequence of index pairs"),
        ({"name": ["A", "B", "C"], "bonds": [(0, 5)]}, None, "mismatch: bond index outside system atom count"),
        ({"name": ["A"], "resid": [1, 2]}, None, "atom_table fields must all have the same length: resid has 2 values "
         "for 1 atom (name has 1); give one per atom, or an empty list for none"),
        ({"name": ["A"], "gb_radius": [-1.0]}, None,
         "mismatch: gb_radius values must be finite and non-negative"),
        ({"name": ["A"]}, [[0, 0, 0]], "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)"),
        ({"name": ["A"]}, np.zeros((1, 5), np.float32), "positions0 must match atom count and have 3 or 4 columns"),
        (None, None, "pack result missing 'name'"),
        ({"name": ["A", "B"], "b_factor": [1.0]}, None, "atom_table.b_factor must match atom count: 1 value for 2 "
         "atoms (name has 2); give one per atom, or an empty list for none"),
        ({"name": ["A", "B"], "solvent": [True]}, None, "atom_table.solvent must match atom count: 1 value for 2 "
         "atoms (name has 2); give one per atom, or an empty list for none"),
        ({"name": ["A", "B"], "molecule_id": [], "mol_id": [1, 2, 3]}, None, "atom_table.mol_id must match atom "
         "count: 3 values for 2 atoms (name has 2); give one per atom, or an empty list for none"),
    ],
)
def test_from_arrays_errors(table, positions0, message):
    with pytest.raises(RuntimeError) as info:
        s.PySystem.from_arrays(table, positions0)
    assert str(info.value) == message


def test_selections():
    sysm = s.PySystem.from_arrays({"name": ["CA", "CB", "CA"], "resname": ["ALA"] * 3, "resid": [1, 1, 2]})
    sel = sysm.select("name CA")
    assert sel.indices == [0, 2]
    assert sysm.select("name CA").indices == sel.indices
    with pytest.raises(RuntimeError, match="^invalid selection: "):
        sysm.select("name CA and (")
    assert sysm.select_indices([5, 1, 5]).indices == [5, 1, 5]
    assert sysm.select_indices(np.array([2, 0])).indices == [2, 0]
    with pytest.raises(OverflowError):
        sysm.select_indices([-1])
    with pytest.raises(TypeError, match="argument 'indices'"):
        sysm.select_indices("12")
    with pytest.raises(AttributeError):
        sel.indices = [1]
    with pytest.raises(TypeError, match="^No constructor defined$"):
        s.PySelection()


def test_from_file_formats(fixtures):
    box = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    assert box.n_atoms() == 1044
    masses = set(round(m, 3) for m in box.atom_table()["mass"])
    assert masses == {15.999, 1.008}
    assert s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test.xyz")).n_atoms() == 5
    with pytest.raises(RuntimeError, match=r"^parse error: unsupported structure or topology format 'mdp' for "
                                           r".*md\.mdp: it holds text whose first lines name no format: .* give "
                                           r"format=; expected one of: pdb, ent, brk, pdbqt, gro, cif, .*, vpsf, h5$"):
        s.PySystem.from_file(str(fixtures / "engine" / "md.mdp"))
    assert s.PySystem.from_file(str(fixtures / "engine" / "box.gro"), format=" GRO ").n_atoms() == 1044


def test_atom_table_carries_what_lcpo_and_mmcif_read(fixtures):
    """A prmtop's AMBER typing and solvent marks, and a PDB's occupancy and
    B, survive from_arrays(atom_table()), a pickle and a deep copy."""
    amber = fixtures / "peer" / "Amber"
    prm = s.PySystem.from_file(str(amber / "parmed_ala2_solv.parm7"))
    table = prm.atom_table()
    assert table["amber_types"] == [True] * prm.n_atoms() and len(table["solvent"]) == prm.n_atoms()
    # The dipeptide is no solvent; every water is.
    assert table["solvent"] == [r == "WAT" for r in table["resname"]] and any(table["solvent"])

    def lcpo(system, resname="ALA"):
        traj = s.open_trajectory_auto(str(amber / "parmed_ala2_solv.rst7"), system)
        return float(s.PySurfPlan(system.select(f"resname {resname}")).run(traj, system)[0])

    # (chain_id numbers the texts in the order each reader interns them.)
    columns = lambda system: {**system.atom_table(), "chain_id": None}
    made = s.PySystem.from_arrays(table)
    assert columns(made) == {**table, "chain_id": None}
    for system in (made, pickle.loads(pickle.dumps(made)), copy.deepcopy(made)):
        assert lcpo(system) == pytest.approx(240.788, abs=1e-3)
    # Without the marks a residue the names do not type (ALA renamed) is
    # typed by its bonds: its amine N (four neighbours) N3, its carboxylate
    # O2, as the AMBER types have them; an amide N the types call an amine
    # is typed so only with the marks.
    renamed = {**table, "resname": ["ALX" if r == "ALA" else r for r in table["resname"]],
               "type": ["N3" if t == "N" else t for t in table["type"]]}
    assert lcpo(s.PySystem.from_arrays(renamed), "ALX") == pytest.approx(243.377, abs=1e-3)
    for unmarked in ([], [False] * prm.n_atoms()):
        assert lcpo(s.PySystem.from_arrays({**renamed, "amber_types": unmarked, "solvent": []}), "ALX") == \
            pytest.approx(240.788, abs=1e-3)
    for bad, error, message in (([1] * prm.n_atoms(), TypeError, "amber_types"),
                                ([True] * 3, RuntimeError, "atom_table.amber_types must match atom count"),
                                ([True] + [False] * (prm.n_atoms() - 1), ValueError,
                                 r"atom_table.amber_types must be the same for every atom")):
        with pytest.raises(error, match=message):
            s.PySystem.from_arrays({**table, "amber_types": bad})

    pdb = s.PySystem.from_file(str(fixtures / "peer" / "adk_open.pdb"))
    table = pdb.atom_table()
    assert len(set(table["b_factor"])) > 100 and table["occupancy"][0] == 1.0
    # A PDB's bonds are a partial list, and it has its TER records.
    assert table["bonds_partial"] == [True] * pdb.n_atoms() and table["ter_after"] == []
    for system in (s.PySystem.from_arrays(table), pickle.loads(pickle.dumps(pdb)), copy.deepcopy(pdb)):
        assert columns(system) == columns(pdb)


def test_a_chain_matching_only_in_another_case_warns(fixtures):
    sysm = s.PySystem.from_arrays({"name": ["CA"] * 4, "resname": ["ALA"] * 4, "resid": [1, 2, 3, 4],
                                   "chain": ["A", "A", "b", "B"]})
    for text, indices, warned in (("chain a", [], "a"), ("chain a", [], "a"),  # the cached text warns again
                                  ("chain b", [2], None), ("chain A b", [0, 1, 2], None), ("chain c", [], None),
                                  ("name CA and not chain a", [0, 1, 2, 3], "a")):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            assert sysm.select(text).indices == indices, text
        want = [] if warned is None else [f"chain '{warned}' matches no atom: chain ids compare as written (case "
                                          "counts), and the system's chains are A, B, b"]
        assert [str(w.message) for w in got] == want, text
    pdb = s.PySystem.from_file(str(fixtures / "peer" / "cobrotoxin.pdb"))
    with pytest.warns(UserWarning, match=r"^chain 'a' matches no atom: .* the system's chains are A$"):
        assert pdb.select("chain a").indices == []

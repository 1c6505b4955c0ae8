"""mmCIF chains as the file names them (whole, in their case) and the cells
of mmCIF and PDB structure files, each entry written here by gemmi and
read back against gemmi's chains, residues and cells."""
import warnings

import numpy as np
import pytest

import sylo_py as s

gemmi = pytest.importorskip("gemmi")

# Chains that share a first letter, a digit after it and a lower-case twin.
CHAIN_SETS = [
    [("AA", 2), ("AB", 1), ("B", 2), ("A1", 1)],
    [("a", 1), ("A", 2), ("BZ", 1), ("x9", 2), ("AAA", 1)],
]


def gemmi_entry(path, chains, cell=None):
    st = gemmi.Structure()
    if cell:
        st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    k = 0
    for name, residues in chains:
        ch = gemmi.Chain(name)
        for r in range(residues):
            res = gemmi.Residue()
            res.name, res.seqid = "GLY", gemmi.SeqId(r + 1, " ")
            for atom in ("N", "CA"):
                at = gemmi.Atom()
                at.name, at.element = atom, gemmi.Element(atom[0])
                at.pos = gemmi.Position(1.5 * k, 0.5 * (k % 3), 0.25 * k)
                res.add_atom(at)
                k += 1
            ch.add_residue(res)
        model.add_chain(ch)
    st.add_model(model)
    st.setup_entities()
    st.make_mmcif_document().write_file(str(path))
    return path


def gemmi_chains(path):
    st = gemmi.read_structure(str(path))
    chains = [ch.name for ch in st[0] for r in ch for a in r]
    residues = [(ch.name, r.seqid.num) for ch in st[0] for r in ch]
    return chains, residues


def packed(system):
    t = system.atom_table()
    return {"coords": np.asarray(system.positions0(), np.float32)[:, :3], "box": [0.0, 0.0, 0.0],
            **{k: t[k] for k in ("name", "element", "resname", "resid", "chain")}}


@pytest.mark.parametrize("chains", CHAIN_SETS, ids=["AA-AB-B-A1", "a-A-BZ-x9-AAA"])
def test_chains_read_whole_as_gemmi_reads_them(chains, tmp_path):
    path = gemmi_entry(tmp_path / "e.cif", chains)
    want_chains, want_residues = gemmi_chains(path)
    system = s.PySystem.from_file(str(path))
    table = system.atom_table()
    assert table["chain"] == want_chains
    assert list(zip(table["chain"], table["resid"]))[::2] == [r for r in want_residues]
    names = {c for c, _ in chains}
    assert repr(system).endswith(f"{len(want_residues)} residues, {len(names)} chains from '{path}'>")
    for name in names:
        picked = list(system.select(f"chain {name}").indices)
        assert picked == [i for i, c in enumerate(want_chains) if c == name], name
    # Residue runs keep the chains apart; groups name them whole.
    plan = s.PyConductivityPlan(system.select("all"), group_by="chain")
    assert [g["chain"] for g in plan.groups(system)] == [c for c, _ in chains]

    # Written back: mmCIF keeps each chain, PDB cuts them and says which.
    d = packed(system)
    out = s.pack_write_output(d, "cif", str(tmp_path / "o.cif"), 1.0, False, 0.0, False, False)
    assert out["warnings"] == []
    assert gemmi_chains(tmp_path / "o.cif")[0] == want_chains
    assert s.PySystem.from_file(str(tmp_path / "o.cif")).atom_table()["chain"] == want_chains
    out = s.pack_write_output(d, "pdb", str(tmp_path / "o.pdb"), 1.0, False, 0.0, False, False)
    long = sorted(c for c in names if len(c) > 1)
    told = " ".join(out["warnings"])
    for name in long:
        assert f"'{name}' as '{name[0]}'" in told, told


def test_chain_selection_compares_as_written():
    system = s.PySystem.from_arrays({"name": ["C"] * 4, "chain": ["A", "a", "AA", "A"]})
    assert system.atom_table()["chain"] == ["A", "a", "AA", "A"]
    assert [list(system.select(q).indices) for q in ("chain A", "chain a", "chain AA", "chain A a")] == \
        [[0, 3], [1], [2], [0, 1, 3]]
    assert list(system.select("chain aa").indices) == []

"""mmCIF as the PDB archive writes it: the structure is the first model, an
atom given at alternate locations is one atom, and occupancies, B-factors
and locations are kept and written back; chain segments that share a chain
and residue numbers stay apart in the mmCIF we write. Each file is also
read by gemmi and OpenMM's PDBxFile."""
import json

import numpy as np
import pytest

import sylo_py as s

gemmi = pytest.importorskip("gemmi")
app = pytest.importorskip("openmm.app")

TAGS = ["group_PDB", "id", "type_symbol", "label_atom_id", "label_alt_id", "label_comp_id",
        "label_asym_id", "label_entity_id", "label_seq_id", "auth_asym_id", "auth_seq_id",
        "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y", "Cartn_z", "occupancy", "B_iso_or_equiv",
        "pdbx_PDB_model_num"]
# (name, location, residue, number, occupancy, B): A listed first, as the archive lists it.
LOCATED = [("N", ".", "LYS", 7, 1.0, 22.28), ("CA", "A", "LYS", 7, 0.6, 21.12),
           ("CA", "B", "LYS", 7, 0.4, 23.5), ("CB", "A", "LYS", 7, 0.6, 31.5),
           ("CB", "B", "LYS", 7, 0.4, 30.5), ("O", "A", "HOH", 8, 0.7, 40.0),
           ("O", "B", "HOH", 8, 0.3, 41.0)]
KEPT = [a for a in LOCATED if a[1] in ".A"]


def entry(path, models=(2, 3, 4)):
    """An NMR-like entry: the same atoms in each model, numbered from 2."""
    rows = []
    for m in models:
        for i, (name, alt, res, num, occ, b) in enumerate(LOCATED):
            water = res == "HOH"
            rows.append(f"{'HETATM' if water else 'ATOM'} {len(rows) + 1} {name[0]} {name} {alt} {res} "
                        f"{'B' if water else 'A'} {2 if water else 1} {'.' if water else num} A {num} ? "
                        f"{1.4 * i + 0.1 * m:.3f} {0.25 * i:.3f} {-0.5 * i:.3f} {occ} {b} {m}")
    path.write_text("data_t\nloop_\n" + "".join(f"_atom_site.{t}\n" for t in TAGS) + "\n".join(rows) + "\n")
    return path


def registry(path):
    """The structure registry's reading, placed once as it lies."""
    spec = {"path": str(path), "count": 1, "fixed": True, "positions": [[20.0, 20.0, 20.0]],
            "fixed_eulers": [[0.0, 0.0, 0.0]]}
    d = s.pack_from_json(json.dumps({"box": {"size": [40, 40, 40]}, "structures": [spec], "seed": 1}))
    d["coords"] = np.asarray(d["coords"], np.float64)
    d["coords"] -= d["coords"].mean(axis=0)
    return d


def centred(xyz):
    xyz = np.asarray(xyz, np.float64)
    return xyz - xyz.mean(axis=0)


def gemmi_atoms(path):
    st = gemmi.read_structure(str(path))
    st.remove_alternative_conformations()
    atoms = [a for ch in st[0] for r in ch for a in r]
    return ([(a.name, round(a.occ, 2), round(a.b_iso, 2)) for a in atoms],
            centred([a.pos.tolist() for a in atoms]))


def openmm_atoms(path):
    f = (app.PDBFile if str(path).endswith(".pdb") else app.PDBxFile)(str(path))
    return [a.name for a in f.topology.atoms()], centred(f.getPositions(asNumpy=True)._value * 10.0)


def ours(d):
    return list(zip(d["name"], [round(v, 2) for v in d["occupancy"]], [round(v, 2) for v in d["b_factor"]]))


def test_an_entry_is_its_first_model_with_one_copy_of_each_atom(tmp_path):
    path = entry(tmp_path / "nmr.cif")
    got = registry(path)
    want = [(n, o, b) for n, _, _, _, o, b in KEPT]
    assert ours(got) == want
    assert got["resid"] == [a[3] for a in KEPT]
    peer, peer_xyz = gemmi_atoms(path)
    assert peer == want
    np.testing.assert_allclose(got["coords"], peer_xyz, atol=1e-4)
    names, omm_xyz = openmm_atoms(path)
    assert names == [a[0] for a in KEPT]
    np.testing.assert_allclose(got["coords"], omm_xyz, atol=1e-4)
    # The entry as gemmi writes it in PDB format reads as the same structure.
    pdb = tmp_path / "nmr.pdb"
    gemmi.read_structure(str(path)).write_pdb(str(pdb))
    again = registry(pdb)
    assert ours(again) == want and again["resid"] == got["resid"]
    np.testing.assert_allclose(again["coords"], got["coords"], atol=1e-4)


@pytest.mark.parametrize("ext", ["cif", "pdb"])
def test_values_and_locations_are_written_back_as_read(ext, tmp_path):
    req = {"schema_version": "kelm-pack.agent.v1", "run_id": "back",
           "components": [{"name": "m", "count": 1,
                           "source": {"kind": "artifact", "artifact": {"path": str(entry(tmp_path / "in.cif"))}}}],
           "environment": {"box": {"mode": "fixed_size", "size_angstrom": [30.0] * 3, "shape": "cubic"},
                           "solvent": {"mode": "none"}, "ions": {"neutralize": False}},
           "outputs": {"coordinates": str(tmp_path / f"out.{ext}"), "manifest": str(tmp_path / "m.json")}}
    code, env = s.pack_agent_run(json.dumps(req))
    assert code == 0, env
    out = tmp_path / f"out.{ext}"
    st = gemmi.read_structure(str(out))
    assert [(a.name, a.altloc.strip("\0"), round(a.occ, 2), round(a.b_iso, 2))
            for ch in st[0] for r in ch for a in r] == [(n, alt.strip("."), o, b) for n, alt, _, _, o, b in KEPT]
    names, omm_xyz = openmm_atoms(out)
    peer, peer_xyz = gemmi_atoms(out)
    assert names == [n for n, _, _ in peer] == [a[0] for a in KEPT]
    np.testing.assert_allclose(omm_xyz, peer_xyz, atol=1e-3)
    assert ours(registry(out)) == [(n, o, b) for n, _, _, _, o, b in KEPT]


def charmm_pdb(path):
    """Two CHARMM segments in chain X, both numbered 1-3 (segment ids in
    columns 73-76), then a water segment numbered from 1 again."""
    atoms = [(n, res, r, seg) for seg, res in (("PROA", "ALA"), ("PROB", "GLY")) for r in (1, 2, 3)
             for n in ("N", "CA", "C")] + [("OH2", "TIP3", r, "SOLV") for r in (1, 2)]
    path.write_text("".join(
        f"ATOM  {i + 1:5d} {n:<4} {res:<4}X{r:4d}    {1.5 * i:8.3f}{0.5 * (i % 3):8.3f}{0.0:8.3f}"
        f"  1.00  0.00      {seg:<4}{n[0]:>2}\n" for i, (n, res, r, seg) in enumerate(atoms)) + "END\n")
    return atoms


def test_segments_of_one_chain_are_written_apart(tmp_path):
    atoms = charmm_pdb(tmp_path / "seg.pdb")
    d = registry(tmp_path / "seg.pdb")
    out = s.pack_write_output(d, "mmcif", str(tmp_path / "seg.cif"), 1.0, False, 0.0, False, False)
    path = out["path"]
    residues = list(dict.fromkeys((seg, r, res) for _, res, r, seg in atoms))
    st = gemmi.read_structure(path)
    assert [(ch.name, len(ch)) for ch in st[0]] == [("X", 3), ("X2", 3), ("X3", 2)]
    assert len({r.entity_id for ch in st[0] for r in ch}) == 3
    st.remove_alternative_conformations()
    assert st[0].count_atom_sites() == len(atoms)
    f = app.PDBxFile(path)
    assert f.topology.getNumAtoms() == len(atoms)
    # (OpenMM names the TIP3 waters HOH.)
    assert [(int(r.id), r.name.replace("HOH", "TIP3")) for r in f.topology.residues()] == \
        [(r, res) for _, r, res in residues]
    back = registry(path)
    # Its chains whole, as gemmi reads them.
    assert [(c, back["chain"].count(c)) for c in dict.fromkeys(back["chain"])] == \
        [(ch.name, sum(len(r) for r in ch)) for ch in st[0]]
    assert list(zip(back["name"], back["resid"], back["resname"])) == [(n, r, res) for n, res, r, _ in atoms]

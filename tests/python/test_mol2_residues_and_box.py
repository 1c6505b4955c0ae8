"""mol2 as the next program reads it: every residue of the structure stays
one residue with its own name in MDAnalysis, ParmEd, chemfiles and ours
(subst_id numbers them in order; ours reads each residue's number, code and
chain back from SUBSTRUCTURE), and a box written as CRYSIN survives in all
of them, ours through open_trajectory_auto."""
import contextlib
import json
import warnings

import chemfiles
import numpy as np
import parmed
import pytest
from parmed.formats.mol2 import Mol2File

import sylo_py as s


def quiet(fn, *args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn(*args, **kw)


def mda_universe(path):
    import MDAnalysis as mda
    return quiet(mda.Universe, str(path))


def from_file_dict(path):
    """A file's atoms as the packed-structure dict holds them, where they stand."""
    return s.pack_from_json(json.dumps({"box": {"size": [200.0] * 3}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))


def residues_dict(tmp_path, residues, box=(30.0, 40.0, 50.0)):
    """A packed-structure dict of two atoms (N, CA) in each residue given as
    (chain, number, insertion code, name, segment)."""
    n = 2 * len(residues)
    lines = [f"ATOM  {i + 1:5d}  {'N ' if i % 2 == 0 else 'CA'}  MOL A   1    {i:8.3f}{1.0:8.3f}{2.0:8.3f}"
             f"  1.00  0.00           {'N' if i % 2 == 0 else 'C'}" for i in range(n)]
    src = tmp_path / "src.pdb"
    src.write_text("\n".join(lines) + "\nEND\n")
    d = from_file_dict(src)
    each = [r for r in residues for _ in range(2)]
    for k, key in enumerate(["chain", "resid", "insertion_code", "resname", "segid"]):
        d[key] = [r[k] for r in each]
    d["box"] = list(box)
    return d


CASES = {
    # Two chains numbered alike (MDAnalysis's 4E43.pdb, 6msm).
    "two chains": [("A", 1, "", "MET", ""), ("A", 2, "", "LYS", ""), ("B", 1, "", "MET", ""),
                   ("B", 2, "", "LYS", "")],
    # Insertion codes (1A2C.pqr, 4x8u).
    "insertion codes": [("H", 16, "", "ILE", ""), ("H", 16, "A", "ILE", ""), ("H", 16, "B", "GLY", ""),
                        ("H", 17, "", "VAL", "")],
    # One number, two names (sameresid_diffresname.gro), and two segments.
    "names and segments": [("A", 1, "", "ALA", ""), ("A", 1, "", "GLY", ""), ("W", 5, "", "SOL", "W1"),
                           ("W", 5, "", "SOL", "W2")],
}


@pytest.mark.parametrize("case", CASES)
def test_every_residue_stays_apart_with_its_name_in_every_reader(tmp_path, case):
    residues = CASES[case]
    d = residues_dict(tmp_path, residues)
    out = tmp_path / "o.mol2"
    assert s.pack_write_output(d, "mol2", str(out), 1.0, False, 0.0, False, False)["warnings"] == []
    names, ordinals = [r[3] for r in residues], list(range(1, len(residues) + 1))
    box = [30.0, 40.0, 50.0, 90.0, 90.0, 90.0]

    u = mda_universe(out)
    assert list(u.residues.resnames) == names
    assert list(u.residues.resids) == ordinals  # MDAnalysis numbers residues by subst_id
    assert [len(r.atoms) for r in u.residues] == [2] * len(residues)
    np.testing.assert_allclose(u.dimensions, box, atol=1e-4)

    p = Mol2File.parse(str(out), structure=True)
    assert [(r.name, r.chain, len(r)) for r in p.residues] == [(r[3], r[0], 2) for r in residues]
    assert [r.number for r in p.residues] == ordinals  # ParmEd's number is the subst_id too
    np.testing.assert_allclose(p.box, box, atol=1e-4)

    frame = chemfiles.Trajectory(str(out)).read()
    assert sorted((r.id, r.name, len(r.atoms)) for r in frame.topology.residues) == [
        (i, name, 2) for i, name in zip(ordinals, names)]
    np.testing.assert_allclose(list(frame.cell.lengths) + list(frame.cell.angles), box, atol=1e-4)

    back = from_file_dict(out)
    assert list(zip(back["chain"], back["resid"], back["insertion_code"], back["resname"])) == [
        (r[0], r[1], r[2], r[3]) for r in residues for _ in range(2)]
    # A protein's atom names in a water residue: weighed by their elements, as told.
    with (pytest.warns(UserWarning, match=r"o\.mol2 carries no masses, so each atom weighs the element its name reads "
                                          r"as.*: N of SOL as N \(14\.007 u\), CA of SOL as C \(12\.011 u\);")
          if case == "names and segments" else contextlib.nullcontext()):
        system = s.PySystem.from_file(str(out))
    traj = s.open_trajectory_auto(str(out), system)
    chunk = traj.read_chunk(include_box_matrix=True)
    assert chunk["frames"] == 1 and traj.read_chunk() is None
    np.testing.assert_allclose(chunk["coords"][0], np.array(d["coords"]), atol=1e-4)
    np.testing.assert_allclose(chunk["box_matrix"][0], np.diag(box[:3]), atol=1e-4)


def test_a_structure_without_bonds_or_box_reads_in_chemfiles_and_has_no_box(tmp_path):
    d = residues_dict(tmp_path, CASES["two chains"], box=(0.0, 0.0, 0.0))
    out = tmp_path / "o.mol2"
    s.pack_write_output(d, "mol2", str(out), 1.0, False, 0.0, False, False)
    assert "CRYSIN" not in out.read_text()
    # No bond listed: those the residues imply (N-CA of each), as a GRO's.
    assert s.PySystem.from_file(str(out)).atom_table()["bonds"] == [(0, 1), (2, 3), (4, 5), (6, 7)]
    frame = chemfiles.Trajectory(str(out)).read()
    assert len(frame.atoms) == 8 and len(frame.topology.residues) == 4
    assert frame.cell.shape == chemfiles.CellShape.Infinite
    traj = s.open_trajectory_auto(str(out), s.PySystem.from_file(str(out)))
    assert traj.read_chunk(include_box_matrix=True)["box_matrix"] is None


def test_a_triclinic_box_and_chains_parmed_writes_read_back_by_ours(tmp_path):
    st = parmed.Structure()
    for i, (name, number, chain) in enumerate([("ALA", 4, "A"), ("GLY", 4, "B"), ("HOH", 9, "C")]):
        atom = parmed.Atom(name="CA", type="C.3", charge=0.1)
        atom.xx, atom.xy, atom.xz = i, 0.5, 0.25
        st.add_atom(atom, name, number, chain=chain)
    st.box = [30.0, 40.0, 50.0, 80.0, 95.0, 110.0]
    path = tmp_path / "pm.mol2"
    st.save(str(path), overwrite=True)
    back = from_file_dict(path)
    # ParmEd writes its residues' numbers as subst_id 1, 2, 3 and their chains.
    assert list(zip(back["resname"], back["resid"], back["chain"])) == [
        ("ALA", 1, "A"), ("GLY", 2, "B"), ("HOH", 3, "C")]
    with pytest.warns(UserWarning, match=r"pm\.mol2 carries no masses, so each atom weighs the element its name reads "
                                         r"as.*: CA of HOH as C \(12\.011 u\);"):
        traj = s.open_trajectory_auto(str(path), s.PySystem.from_file(str(path)))
    m = traj.read_chunk(include_box_matrix=True)["box_matrix"][0]
    lengths = np.linalg.norm(m, axis=1)
    angle = lambda u, v: np.degrees(np.arccos(u @ v / np.linalg.norm(u) / np.linalg.norm(v)))
    np.testing.assert_allclose(list(lengths) + [angle(m[1], m[2]), angle(m[0], m[2]), angle(m[0], m[1])],
                               st.box, atol=1e-3)
    assert m[0, 1] == m[0, 2] == m[1, 2] == 0.0  # a along x, b in the xy plane


@pytest.mark.parametrize("box, message", [
    ([10.0, -5.0, 10.0], "box edge lengths 10, -5 and 10 Å make no cell"),
    ([10.0, 0.0, 10.0], "box edge lengths 10, 0 and 10 Å make no cell"),
    ([10.0, float("inf"), 10.0], "box value inf is not a finite number"),
])
def test_a_box_no_reader_takes_as_a_cell_is_refused_before_writing(tmp_path, box, message):
    d = residues_dict(tmp_path, CASES["two chains"], box=box)
    out = tmp_path / "o.mol2"
    out.write_text("kept\n")
    with pytest.raises(RuntimeError) as err:
        s.pack_write_output(d, "mol2", str(out), 1.0, False, 0.0, False, False)
    assert message in str(err.value)
    assert out.read_text() == "kept\n"


def test_open_trajectory_auto_reads_a_mol2_as_one_frame(tmp_path):
    assert s.resolve_trajectory_format("a/b.MOL2") == "mol2"
    d = residues_dict(tmp_path, CASES["two chains"])
    out = tmp_path / "o.mol2"
    s.pack_write_output(d, "mol2", str(out), 1.0, False, 0.0, False, False)
    system = s.PySystem.from_file(str(out))
    traj = s.open_trajectory_auto(str(out), system)
    assert traj.count_frames() == 1 and repr(traj).startswith(f"<PyTrajectory mol2 '{out}' with 8 atoms")
    with pytest.raises(RuntimeError, match="^trajectory atom count 8 does not match system atom count 1: "):
        s.open_trajectory_auto(str(out), s.PySystem.from_arrays({"name": ["A"]}))
    bad = tmp_path / "bad.mol2"
    bad.write_text("@<TRIPOS>CRYSIN\n10 20 x 90 90 90\n@<TRIPOS>ATOM\n1 C 0 0 0 C.3\n")
    with pytest.raises(RuntimeError, match=f"^parse error: mol2 error: {bad}: bad mol2 CRYSIN: it needs six numbers"):
        s.open_trajectory_auto(str(bad), s.PySystem.from_arrays({"name": ["C"]}))

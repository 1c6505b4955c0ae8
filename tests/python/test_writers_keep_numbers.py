"""What the structure writers write of residue numbers, chains and elements
reads back unchanged, by us and by the peers that read the format
(MDAnalysis, chemfiles, gemmi, GROMACS): numbers as they are within each
format's columns (PDB -999 ... 9999, GRO and Gromos96 -9999 ... 99999 with
larger ones wrapped as GROMACS wraps them, the others any; mol2's peers see
subst_id, which numbers the residues in order), chains where the format has
them, elements a reader maps back."""
import json
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")
chemfiles = pytest.importorskip("chemfiles")
gemmi = pytest.importorskip("gemmi")

NAMES = ["C1", "N", "O", "CA", "FE", "CL", "ZN"]
RESNAMES = ["LIG", "ALA", "HOH", "CA", "HEM", "CL", "ZN"]
ELEMENTS = ["C", "N", "O", "CA", "FE", "CL", "ZN"]  # as a PDB's columns spell them
READ_AS = ["C", "N", "O", "Ca", "Fe", "Cl", "Zn"]
CHAINS = ["A", "B", "C", "D", "E", "F", "G"]
ANY = [-12345, -999, -4, 0, 9999, 11302, 123456]
# (format, scale, residue numbers written, chains kept, elements kept)
TABLE = [("pdb", 1.0, [-999, -4, 0, 1, 17, 9998, 9999], True, True),
         ("gro", 0.1, [-9999, -4, 7, 9999, 11302, 99998, 99999], False, False),
         ("g96", 0.1, [-9999, -4, 7, 9999, 11302, 99998, 99999], False, False),
         ("pqr", 1.0, ANY, True, False),
         ("mol2", 1.0, ANY, True, True),
         ("cif", 1.0, ANY, True, True),
         ("crd", 1.0, ANY, False, False)]


def structure(resids):
    n = len(resids)
    return {"coords": np.array([[1.5 * i, 0.5 * (i % 3), 0.25 * i] for i in range(n)], np.float32),
            "box": [30.0, 30.0, 30.0], "name": list(NAMES), "element": list(ELEMENTS),
            "resname": list(RESNAMES), "resid": list(resids), "chain": list(CHAINS)}


def ours(path):
    """The structure registry's reading of a file, as the packers read it."""
    spec = {"path": str(path), "count": 1, "fixed": True, "positions": [[15.0, 15.0, 15.0]],
            "fixed_eulers": [[0.0, 0.0, 0.0]]}
    return s.pack_from_json(json.dumps({"box": {"size": [30, 30, 30]}, "structures": [spec], "seed": 1}))


def peer_readings(fmt, path):
    """(peer, residue numbers, chains or None, elements or None) per peer that reads the format."""
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if fmt != "g96":
            u = mda.Universe(str(path), format="MMCIF" if fmt == "cif" else None)
            chains = list(u.atoms.chainIDs) if fmt in ("pdb", "cif") else (
                list(u.atoms.segids) if fmt == "pqr" else None)
            elements = list(u.atoms.elements) if fmt in ("pdb", "mol2", "cif") else None
            out.append(("MDAnalysis", [int(r) for r in u.atoms.resids], chains, elements))
    if fmt in ("pdb", "gro", "mol2", "cif"):
        with warnings.catch_warnings():
            # chemfiles names each atom its residue table holds that a residue here lacks
            warnings.filterwarnings("ignore", "PDB reader: found unexpected, non-standard atom",
                                    chemfiles.misc.ChemfilesWarning)
            top = chemfiles.Trajectory(str(path)).read().topology
        res = [top.residue_for_atom(i) for i in range(len(top.atoms))]
        chains = [r["chainname"] for r in res] if fmt in ("pdb", "cif") else None
        # chemfiles keeps mmCIF's type symbols as written (CA): the mass says which.
        elements = [a.type.capitalize() for a in top.atoms] if fmt != "gro" else None
        out.append(("chemfiles", [r.id for r in res], chains, elements))
    if fmt in ("pdb", "cif"):
        st = gemmi.read_structure(str(path))
        atoms = [(ch.name, r.seqid.num, a.element.name) for ch in st[0] for r in ch for a in r]
        out.append(("gemmi", [a[1] for a in atoms], [a[0] for a in atoms], [a[2] for a in atoms]))
    return out


@pytest.mark.parametrize("fmt,scale,resids,chained,typed", TABLE, ids=[row[0] for row in TABLE])
def test_numbers_chains_and_elements_read_back_as_written(tmp_path, fmt, scale, resids, chained, typed):
    path = tmp_path / f"t.{fmt}"
    out = s.pack_write_output(structure(resids), fmt, str(path), scale, False, 0.0, False, False)
    assert out["format"] == fmt and not out["fallback_applied"]
    back = ours(path)
    assert back["resid"] == resids
    if chained:
        assert back["chain"] == CHAINS
    if typed:
        # Our mmCIF reader takes a type symbol as written (CA).
        assert [e.capitalize() for e in back["element"]] == READ_AS
    if fmt in ("gro", "g96"):
        assert gmx_resids(tmp_path, path) == resids
    # mol2's subst_id numbers the residues in order, which peers take as
    # the number; the number itself stands in SUBSTRUCTURE, read by us.
    numbered = list(range(1, len(resids) + 1)) if fmt == "mol2" else resids
    for peer, got_resids, chains, elements in peer_readings(fmt, path):
        assert got_resids == numbered, peer
        if chained and chains is not None:
            assert chains == CHAINS, peer
        if typed and elements is not None:
            assert elements == READ_AS, peer


def gmx_resids(tmp_path, path):
    """GROMACS's reading: the residue numbers of the file it writes back."""
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("GROMACS (gmx) is not installed")
    back = tmp_path / "gmx.gro"
    done = subprocess.run([gmx, "editconf", "-f", str(path), "-o", str(back)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [int(line[:5]) for line in back.read_text().splitlines()[2:-1]]


@pytest.mark.parametrize("fmt", ["gro", "g96"])
def test_gromacs_columns_wrap_large_numbers_and_refuse_low_ones(tmp_path, fmt):
    written = [-9999, -4, 99999, 100001, 123456]
    path = tmp_path / f"w.{fmt}"
    s.pack_write_output(structure(written + [1, 2]), fmt, str(path), 0.1, False, 0.0, False, False)
    wrapped = [-9999, -4, 99999, 1, 23456, 1, 2]
    assert ours(path)["resid"] == wrapped
    assert gmx_resids(tmp_path, path) == wrapped
    if fmt == "gro":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert list(mda.Universe(str(path)).atoms.resids) == wrapped
    label = "GRO" if fmt == "gro" else "Gromos96"
    with pytest.raises(RuntimeError, match=f"{label} residue number -10000 of atom 3 is outside the range "
                                           f"{label} holds, -9999 to 99999"):
        s.pack_write_output(structure([1, 2, 3, -10000, 4, 5, 6]), fmt, str(tmp_path / f"x.{fmt}"), 0.1,
                            False, 0.0, False, False)
    assert not (tmp_path / f"x.{fmt}").exists()


def test_pdb_ter_records_take_serials_and_chemfiles_reads_a_protein_ligand_file(fixtures, tmp_path):
    """A protein chain, its TER, then a ligand bonded by CONECT: the serials
    after the TER are shifted and CONECT names them so."""
    adk = ours(fixtures / "peer" / "adk_open.pdb")
    n = 20
    d = {k: (v[:n] if isinstance(v, list) and len(v) == len(adk["name"]) else v) for k, v in adk.items()}
    d["coords"] = np.asarray(adk["coords"])[:n]
    lig = {"name": ["C1", "O1", "N1"], "element": ["C", "O", "N"], "resname": ["LIG"] * 3,
           "resid": [301] * 3, "chain": ["B"] * 3}
    for k, v in lig.items():
        d[k] = list(d[k]) + v
    d["coords"] = np.vstack([d["coords"], [[40.0, 40.0, 40.0], [41.2, 40.0, 40.0], [39.3, 41.0, 40.0]]])
    for k in ("segid", "record_kind", "insertion_code"):
        d[k] = list(d[k]) + ([""] * 3 if k != "record_kind" else ["HETATM"] * 3)
    for k, v in (("charge", 0.0), ("mol_id", 2), ("occupancy", 1.0), ("b_factor", 0.0), ("radius", 0.0)):
        d[k] = list(d[k]) + [v] * 3
    d["insertion_code"][n - 1] = "J"
    d["ter_after"] = [n - 1]
    d["bonds"] = [(n, n + 1), (n, n + 2)]
    path = tmp_path / "pl.pdb"
    s.pack_write_output(d, "pdb", str(path), 1.0, False, 0.0, True, False)
    lines = path.read_text().splitlines()
    ter = next(i for i, line in enumerate(lines) if line.startswith("TER"))
    assert lines[ter][6:11].strip() == str(n + 1) and lines[ter][26] == "J"
    assert lines[ter + 1][6:11].strip() == str(n + 2)
    assert f"CONECT{n + 2:5d}{n + 3:5d}{n + 4:5d}" in lines
    # Names by their element: a one-letter element's from column 14.
    atom_names = [line[12:16] for line in lines if line.startswith(("ATOM", "HETATM"))]
    assert atom_names[0] == " N  " and " CA " in atom_names and "HT1 " not in atom_names
    with warnings.catch_warnings():
        # the residue cut after its N: chemfiles names each atom of its table it lacks
        warnings.filterwarnings("ignore", "PDB reader: found unexpected, non-standard atom",
                                chemfiles.misc.ChemfilesWarning)
        top = chemfiles.Trajectory(str(path)).read().topology
    assert len(top.atoms) == n + 3
    assert sorted(tuple(b) for b in top.bonds if min(b) >= n) == [(n, n + 1), (n, n + 2)]
    back = ours(path)
    assert back["bonds"][-2:] == [(n, n + 1), (n, n + 2)]


def test_mmcif_author_chain_is_the_chain_unless_a_segment_repeats_a_residue(tmp_path):
    """A chain A protein with its waters after it, as the PDB archive's 1gdu
    has them: one author chain of two entities. A later segment of chain A
    numbered again from 1 keeps an author chain of its own (A3)."""
    resids = [1, 2, 3, 201, 202, 1, 2]
    d = structure(resids)
    d["chain"] = ["A"] * 7
    d["segid"] = ["PROA"] * 3 + ["WATA"] * 2 + ["PROB"] * 2
    d["name"] = ["N", "CA", "C", "O", "O", "N", "CA"]
    d["element"] = ["N", "C", "C", "O", "O", "N", "C"]
    d["resname"] = ["ALA", "GLY", "SER", "HOH", "HOH", "ALA", "GLY"]
    path = tmp_path / "seg.cif"
    s.pack_write_output(d, "mmcif", str(path), 1.0, False, 0.0, False, False)
    st = gemmi.read_structure(str(path))
    assert [(ch.name, [r.seqid.num for r in ch]) for ch in st[0]] == [
        ("A", [1, 2, 3, 201, 202]), ("A3", [1, 2])]
    assert [r.subchain for r in st[0]["A"]] == ["A", "A", "A", "A2", "A2"]
    assert len({r.entity_id for ch in st[0] for r in ch}) == 3
    # Read back whole, as gemmi reads it.
    assert ours(path)["chain"] == ["A"] * 5 + ["A3"] * 2


def test_pdb_occupancies_and_b_factors_keep_their_columns(tmp_path):
    d = structure([1, 2, 3, 4, 5, 6, 7])
    d["occupancy"] = [1.0] * 7
    d["b_factor"] = [0.0] * 6 + [1234.5]
    # Too wide for six columns: written as mmCIF beside the path, as coordinates are.
    out = s.pack_write_output(d, "pdb", str(tmp_path / "w.pdb"), 1.0, False, 0.0, False, False)
    assert out["fallback_applied"] and out["format"] == "mmcif" and not (tmp_path / "w.pdb").exists()
    assert gemmi.read_structure(out["path"])[0].count_atom_sites() == 7
    # Not a number: no format holds it.
    d["b_factor"][6] = float("nan")
    with pytest.raises(RuntimeError, match="pdb B-factor nan of atom 6 is not a finite number"):
        s.pack_write_output(d, "pdb", str(tmp_path / "n.pdb"), 1.0, False, 0.0, False, False)

"""Force-field atom types in the atom table and the selection language: as
ParmEd reads them from prmtops and PSFs, as the mol2, LAMMPS data and Tinker
files write them, none from GRO and PDB; from_arrays, pickles and the
packer's result carry them."""
import json
import pickle
import warnings

import numpy as np
import parmed
import pytest

import sylo_py as s
from test_psf import ATOMS, write_psf

TYPE_AT = 21  # after the 21 keys the table had before


def types(path, **kw):
    t = s.PySystem.from_file(str(path), **kw).atom_table()
    assert list(t)[TYPE_AT] == "type"
    return t["type"]


def parmed_types(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [str(a.type) for a in parmed.load_file(str(path)).atoms]


@pytest.mark.parametrize("name", ["ace_mbondi3.parm7", "parmed_ala2_solv.parm7"])
def test_prmtop_types_are_parmeds(fixtures, name):
    path = fixtures / "peer" / "Amber" / name
    want = parmed_types(path)
    assert types(path) == want
    system = s.PySystem.from_file(str(path))
    for t in sorted(set(want))[:4]:
        got = system.select(f"type {t}").indices
        assert list(got) == [i for i, w in enumerate(want) if w == t]


@pytest.mark.parametrize("layout", ["standard", "xplor", "ext"])
def test_psf_types_are_parmeds(tmp_path, layout):
    """CHARMM's own layout writes type numbers, which stay the text written
    (ParmEd's str of them); the others write type names."""
    path = tmp_path / f"{layout}.psf"
    write_psf(path, layout, [(a[0] or "IONS",) + a[1:] for a in ATOMS])  # ParmEd needs a segment
    got = types(path)
    assert got == parmed_types(path)
    assert got[:3] == (["32", "3", "22"] if layout == "standard" else ["NH3", "HC", "CT1"])
    system = s.PySystem.from_file(str(path))
    want = "4" if layout == "standard" else "HT"
    assert list(system.select(f"type {want}").indices) == [i for i, a in enumerate(ATOMS) if a[4] == "HT"]


def test_structure_files_give_the_types_they_write(fixtures, tmp_path):
    # mol2: the type column as written.
    mol2 = fixtures / "peer" / "mol2" / "Molecule.mol2"
    written, section = [], None
    for line in mol2.read_text().splitlines():
        if line.startswith("@<TRIPOS>"):
            section = line.strip()
            if written and section != "@<TRIPOS>ATOM":
                break
            continue
        if section == "@<TRIPOS>ATOM" and line.split():
            written.append(line.split()[5])
    assert types(mol2) == written
    # An AMBER mol2 holds AMBER types, case kept.
    amber = tmp_path / "lig.mol2"
    amber.write_text("@<TRIPOS>MOLECULE\nLIG\n3 0 1 0 0\nSMALL\nUSER_CHARGES\n\n@<TRIPOS>ATOM\n"
                     "1 C1 0.0 0.0 0.0 CT 1 LIG 0.1\n2 H1 1.0 0.0 0.0 HC 1 LIG 0.0\n"
                     "3 C2 0.0 1.5 0.0 ca 1 LIG -0.1\n")
    assert types(amber) == ["CT", "HC", "ca"]
    assert list(s.PySystem.from_file(str(amber)).select("type ca").indices) == [2]
    # LAMMPS data without type labels: the type number as text, as MDAnalysis gives it.
    mda = pytest.importorskip("MDAnalysis")
    data = fixtures / "peer" / "lammps" / "mini.data"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(data), format="DATA")
    assert types(data) == list(u.atoms.types)
    labelled = tmp_path / "labels.data"
    labelled.write_text("labels\n\n2 atoms\n2 atom types\n\n0 10 xlo xhi\n0 10 ylo yhi\n0 10 zlo zhi\n\n"
                        "Atom Type Labels\n\n1 c3\n2 hc\n\nBond Type Labels\n\n1 c3-hc\n\n"
                        "Masses\n\n1 12.011\n2 1.008\n\nAtoms # atomic\n\n1 1 1.0 1.0 1.0\n2 2 2.0 1.0 1.0\n")
    assert types(labelled) == ["c3", "hc"]
    # Tinker: the type column.
    txyz = fixtures / "peer" / "coordinates" / "test.txyz"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(txyz), format="TXYZ")
    assert types(txyz) == list(u.atoms.types)
    # GRO and PDB name no types.
    assert types(fixtures / "peer" / "coordinates" / "test.gro") == []
    assert types(fixtures / "peer" / "adk_open.pdb") == []
    assert s.PySystem.from_file(str(fixtures / "peer" / "adk_open.pdb")).select("type C").indices == []


def test_from_arrays_and_pickles_keep_types():
    table = {"name": ["C1", "C2", "H"], "type": ["CT", "ct", "HC"]}
    system = s.PySystem.from_arrays(table)
    assert system.atom_table()["type"] == ["CT", "ct", "HC"]
    assert list(system.select("type ct").indices) == [1]
    back = pickle.loads(pickle.dumps(system))
    assert back.atom_table()["type"] == ["CT", "ct", "HC"]
    assert s.PySystem.from_arrays(system.atom_table()).atom_table() == system.atom_table()
    assert s.PySystem.from_arrays({"name": ["C"]}).atom_table()["type"] == []
    with pytest.raises(RuntimeError, match="atom_table.type must match atom count"):
        s.PySystem.from_arrays({"name": ["C", "H"], "type": ["CT"]})


def test_packed_topology_gives_its_types(fixtures, tmp_path):
    amber = fixtures / "peer" / "Amber"
    top = amber / "parmed_ala2_solv.parm7"
    packed = s.pack_from_json(json_request(amber / "parmed_ala2_solv.rst7", top, tmp_path))
    assert packed["atom_type"] == parmed_types(top)
    # A LAMMPS structure keeps its numbered typing.
    data = fixtures / "peer" / "lammps" / "mini.data"
    lam = s.pack_from_json(json_request(data, None, tmp_path))
    assert all(isinstance(t, int) for t in lam["atom_type"]) and lam["atom_type"]


def json_request(path, topology, tmp_path):
    structure = {"path": str(path), "count": 1}
    if topology:
        structure["topology"] = str(topology)
    return json.dumps({"box": {"size": [200, 200, 200]}, "seed": 1, "structures": [structure]})

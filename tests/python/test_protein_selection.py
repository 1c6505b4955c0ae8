"""`protein`, `backbone` and `protein and sidechain` over the residue names
force fields give (protonation and disulfide states, termini, caps), against
MDAnalysis: live on a PSF made here with every name, and against its stored
selections on the AMBER topologies of the fixtures."""

import json
import pathlib
import warnings

import pytest

import sylo_py as s
from test_psf import write_psf

mda = pytest.importorskip("MDAnalysis")

REFERENCE = json.loads((pathlib.Path(__file__).resolve().parent / "reference" /
                        "protein_selection_peers.json").read_text())
# (name, mass): a residue's backbone with its terminal oxygen, a side chain
# atom and hydrogens on both.
ATOMS = [("N", 14.007), ("HN", 1.008), ("CA", 12.011), ("HA", 1.008), ("CB", 12.011),
         ("HB1", 1.008), ("C", 12.011), ("O", 15.999), ("OXT", 15.999)]
# Names that are not protein residues: water, ions, a ligand, near misses.
OTHERS = ["TIP3", "WAT", "SOD", "LIG", "HSDX", "NALAX", "AL", "NAC"]
MDA = {"protein": "protein",
       "backbone": "backbone or (protein and name OXT)",
       "protein and sidechain": "protein and not name N CA C O OXT and not name H*"}


def test_every_force_field_name_selects_as_mdanalysis(tmp_path):
    names = REFERENCE["protein_residues"] + OTHERS
    atoms = [("PROA", str(r), rn, a, "X", 1, 0.0, m, "")
             for r, rn in enumerate(names, 1) for a, m in ATOMS]
    path = tmp_path / "names.psf"
    write_psf(path, "ext", atoms, [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(path))
    sysm = s.PySystem.from_file(str(path))
    # The stored list is the installed MDAnalysis's own.
    assert sorted(set(u.select_atoms("protein").resnames)) == REFERENCE["protein_residues"]
    for ours, theirs in MDA.items():
        assert sysm.select(ours).indices == u.select_atoms(theirs).indices.tolist(), ours
    per = len(ATOMS)
    assert len(sysm.select("protein").indices) == per * len(REFERENCE["protein_residues"])
    # Every residue's CB, waters' and ions' included: the residue name is not consulted.
    assert len(sysm.select("sidechain").indices) == len(names)


def test_amber_topologies_select_as_mdanalysis(fixtures):
    for rel, want in REFERENCE["topologies"].items():
        sysm = s.PySystem.from_file(str(fixtures / rel))
        for expr, indices in want.items():
            assert sysm.select(expr).indices == indices, (rel, expr)

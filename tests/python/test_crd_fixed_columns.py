"""CHARMM coordinate lines read at CHARMM's own columns where a split at
blanks cannot hold them: numbers that fill their columns run together (atom
42482 of residue 10000 is "4248210000"), and a blank field shifts the
fields after it. Files made here by MDAnalysis's writer, read as MDAnalysis
reads them."""
import json
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")


def read(path):
    return s.pack_from_json(json.dumps({"box": {"size": [50.0] * 3}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))


def universe(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mda.Universe(str(path))


def assert_read_as_mdanalysis_reads(path):
    ours, atoms = read(path), universe(path).atoms
    assert ours["name"] == list(atoms.names)
    assert ours["resname"] == list(atoms.resnames)
    assert ours["resid"] == list(atoms.resids)
    assert ours["segid"] == list(atoms.segids)
    np.testing.assert_allclose(ours["coords"], atoms.positions, rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(ours["charge"], atoms.tempfactors, rtol=1e-6)
    return ours


EXT = (f"{1234567890:>10}{2000000000:>10}  {'LONGRES1':<8}  {'LONGNAME':<8}{-123.125:>20.10f}"
       f"{-234.25:>20.10f}{999.5:>20.10f}  {'SEGMENTA':<8}  {'12345678':<8}"
       f"{-12345678.5:>20.10f}")


@pytest.mark.parametrize("layout, line", [
    # atom number and residue number fused
    ("", "4248210000 SOL  OW    78.63000  20.59000  28.45000 SYST 0      0.00000"),
    # residue and atom names filling their four columns, the atom name fused with x
    ("", "    1    1 POPC C2101023.45670  20.00000  99.98999 MEMB 1      0.00000"),
    # the residue id fused with the weighting
    ("", "1234510000 TIP3 OH2   23.45670  20.00000  99.98999 SOLV 1000-100.00000"),
    # a blank segment: the residue id is not the segment, the weighting not the residue id
    ("", "    1    1 MET  N    -11.92100  26.30700  10.41000      1     38.38000"),
    # blank names: the coordinates are not the names
    ("", "    2    2             0.00000   0.00000   2.50000      2      0.00000"),
    # extended: ten-digit numbers fused, eight-character names, the residue id fused with a
    # twenty-column weighting; a blank segment
    (" EXT", EXT),
    (" EXT", f"{7:>10}{8:>10}  {'POPC':<8}  {'P':<8}{1.0:>20.10f}{2.0:>20.10f}{3.0:>20.10f}  "
             f"{'':<8}  {'27':<8}{0.5:>20.10f}"),
])
def test_lines_whose_fields_fill_their_columns_read_as_mdanalysis_reads_them(tmp_path, layout, line):
    path = tmp_path / "one.crd"
    path.write_text(f"* one atom\n*\n{1:>10}{layout}\n{line}\n")
    assert_read_as_mdanalysis_reads(path)


def water_universe(n_res, per, rng, low, high):
    n = n_res * per
    u = mda.Universe.empty(n, n_residues=n_res, n_segments=1,
                           atom_resindex=np.repeat(np.arange(n_res), per), trajectory=True)
    u.add_TopologyAttr("names", np.tile(["OW", "HW1", "HW2", "MW", "C210"][:per], n_res))
    u.add_TopologyAttr("resnames", ["SOL"] * (n_res - 1) + ["POPC"])
    u.add_TopologyAttr("resids", np.arange(1, n_res + 1))
    u.add_TopologyAttr("segids", ["SYST"])
    u.add_TopologyAttr("tempfactors", np.zeros(n))  # the weighting column, as its writer's default
    u.atoms.positions = rng.uniform(low, high, (n, 3))
    return u


@pytest.mark.parametrize("n_res, per, extended", [(10_004, 4, False), (20_001, 5, True)])
def test_mdanalysis_files_of_ten_thousand_residues_read_as_it_reads_them(tmp_path, n_res, per,
                                                                        extended):
    # MDAnalysis picks the extended layout past 99,999 atoms.
    u = water_universe(n_res, per, np.random.default_rng(7), 0.0, 999.0)
    path = tmp_path / "big.crd"
    u.atoms.write(str(path))
    with open(path) as f:
        assert ("EXT" in [next(f) for _ in range(3)][2]) == extended
    ours = assert_read_as_mdanalysis_reads(path)
    assert len(ours["name"]) == n_res * per and ours["resname"][-1] == "POPC"


def test_coordinates_that_fill_their_columns_read_as_written(tmp_path):
    # Below -99.99999 an F10.5 coordinate fills its ten columns: MDAnalysis
    # refuses such lines, CHARMM reads them at the columns.
    u = water_universe(10_001, 1, np.random.default_rng(3), -999.0, 999.0)
    path = tmp_path / "negative.crd"
    u.atoms.write(str(path))
    assert sum(len(line.split()) < 10 for line in path.read_text().splitlines()[3:]) > 5000
    ours = read(path)
    np.testing.assert_allclose(ours["coords"], u.atoms.positions, atol=6e-6)
    assert ours["name"] == list(u.atoms.names) and set(ours["segid"]) == {"SYST"}
    assert ours["resid"][:9999] == list(range(1, 10_000))

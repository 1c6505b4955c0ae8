"""Counts a file declares are counts: a count that is not a non-negative
integer is refused naming the file and the line, and a section holding more
records than its count is refused naming both; a mol2 library's first
molecule is the structure, the others told."""
import re
import warnings

import pytest

import sylo_py as s

MOL2 = ("@<TRIPOS>MOLECULE\nm\n{atoms} {bonds} 0 0 0\nSMALL\nUSER_CHARGES\n@<TRIPOS>ATOM\n"
        "1 C1 0.0 0.0 0.0 C.3 1 MOL 0.0\n2 C2 1.5 0.0 0.0 C.3 1 MOL 0.0\n@<TRIPOS>BOND\n1 1 2 1\n")


def refused(path, why):
    with pytest.raises(RuntimeError, match=re.escape(f"{path}: {why}")):
        s.PySystem.from_file(str(path))


@pytest.mark.parametrize("atoms, bonds, why", [
    (text, 1, f"line 3: mol2 MOLECULE counts line: atom count '{text}' is not a non-negative integer")
    for text in ("-1", "-6", "2.5", "x", "inf", "nan")
] + [(2, "nan", "line 3: mol2 MOLECULE counts line: bond count 'nan' is not a non-negative integer"),
     (2, 0, "mol2 MOLECULE section declares 0 bonds but its BOND section holds 1")])
def test_mol2_counts_that_are_no_counts_are_refused(tmp_path, atoms, bonds, why):
    path = tmp_path / "m.mol2"
    path.write_text(MOL2.format(atoms=atoms, bonds=bonds))
    refused(path, why)


def test_mol2_true_counts_read_and_a_library_tells_what_it_leaves_out(tmp_path):
    path = tmp_path / "m.mol2"
    path.write_text(MOL2.format(atoms=2, bonds=1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert s.PySystem.from_file(str(path)).n_atoms() == 2
    path.write_text(MOL2.format(atoms=2, bonds=1) * 3)
    with pytest.warns(UserWarning) as told:
        system = s.PySystem.from_file(str(path))
    assert [str(w.message) for w in told if "molecule" in str(w.message)] == [
        f"mol2 file {path} holds 3 molecules: the structure is the first of them, and the 2 after it are left out"]
    assert system.n_atoms() == 2

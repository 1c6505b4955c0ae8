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


CRD_ATOMS = ("    1    1 ALA  N      1.00000   2.00000   3.00000 A    1      0.00000\n"
             "    2    1 ALA  CA     2.00000   2.00000   3.00000 A    1      0.00000\n")


@pytest.mark.parametrize("count, why", [
    ("    1\n", "crd declares 1 atoms but holds 2"),
    ("    3\n", "crd declares 3 atoms but holds only 2"),
    ("", "line 3: crd count line is an atom line, not an atom count: '1    1 ALA  N"),
] + [(f"   {text}\n", f"line 3: crd count line holds no atom count: '{text}'") for text in ("-1", "nan", "x", "2.5")])
def test_charmm_crd_counts_that_do_not_hold_the_atoms_are_refused(tmp_path, count, why):
    path = tmp_path / "c.crd"
    path.write_text("* title\n*\n" + count + CRD_ATOMS)
    refused(path, why)
    path.write_text("* title\n*\n    2\n" + CRD_ATOMS)
    assert s.PySystem.from_file(str(path)).n_atoms() == 2


def psf_text(natom="3", nbond="2", ntheta="1", nphi="0", extra_atom="", extra_bond="", extra_theta=""):
    atoms = "".join(f"{i + 1:8d} A    1        WAT  {n:<4} {t:<4}  {q:10.6f}  {m:12.4f}           0\n"
                    for i, (n, t, q, m) in enumerate([("OH2", "OT", -0.834, 15.999), ("H1", "HT", 0.417, 1.008),
                                                      ("H2", "HT", 0.417, 1.008)]))
    return ("PSF\n\n       1 !NTITLE\n REMARKS t\n\n"
            f"{natom:>8} !NATOM\n{atoms}{extra_atom}\n"
            f"{nbond:>8} !NBOND: bonds\n       1       2       1       3{extra_bond}\n\n"
            f"{ntheta:>8} !NTHETA: angles\n       2       1       3{extra_theta}\n\n"
            f"{nphi:>8} !NPHI: dihedrals\n\n\n       0 !NIMPHI: impropers\n\n\n       0 !NDON: donors\n\n\n"
            "       0 !NACC: acceptors\n\n\n       0 !NNB\n\n       0       0 !NGRP\n\n")


@pytest.mark.parametrize("kw, why", [
    (dict(natom="nan"), "line 6: psf !NATOM count 'nan' is not a non-negative integer"),
    (dict(nbond="nan"), "line 11: psf !NBOND count 'nan' is not a non-negative integer"),
    (dict(nbond="-1"), "line 11: psf !NBOND count '-1' is not a non-negative integer"),
    (dict(nbond="x"), "line 11: psf !NBOND count 'x' is not a non-negative integer"),
    (dict(ntheta="nan"), "line 14: psf !NTHETA count 'nan' is not a non-negative integer"),
    (dict(nphi="x"), "line 17: psf !NPHI count 'x' is not a non-negative integer"),
    (dict(natom="2"), "psf !NATOM section declares 2 atoms but holds 3"),
    (dict(extra_bond="\n       2       3"), "psf !NBOND section declares 2 bonds but holds 3"),
    (dict(extra_theta="\n       1       2       3"), "psf !NTHETA section declares 1 angles but holds 2"),
    (dict(ntheta="2"), "psf !NTHETA section ends after 1 of 2 angles"),
])
def test_psf_counts_that_are_no_counts_or_hold_more_are_refused(tmp_path, kw, why):
    path = tmp_path / "w.psf"
    path.write_text(psf_text(**kw))
    with pytest.raises(RuntimeError, match=re.escape(why)) as e:
        s.PySystem.from_file(str(path))
    assert str(path) in str(e.value)


def test_a_psf_of_true_counts_reads(tmp_path):
    path = tmp_path / "w.psf"
    path.write_text(psf_text())
    system = s.PySystem.from_file(str(path))
    assert system.n_atoms() == 3

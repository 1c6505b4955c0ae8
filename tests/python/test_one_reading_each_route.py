"""A damaged structure file gets one reading on every route that takes it:
PySystem.from_file and the trajectory opener (and, for a molecule, the QM
validator) refuse it naming its line, or read the same atoms and say what
was missing."""
import json
import re

import numpy as np
import pytest

import sylo_py as s


def bare(n):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def both_routes(path, n):
    """What from_file and open_trajectory_auto make of a file: ("refused",
    message) or ("read", coordinates), one pair a route."""
    out = []
    for read in (lambda: s.PySystem.from_file(str(path)).positions0(),
                 lambda: s.open_trajectory_auto(str(path), bare(n)).read_chunk()["coords"][0]):
        try:
            out.append(("read", np.asarray(read())))
        except RuntimeError as e:
            out.append(("refused", str(e)))
    return out


GRO_ATOM = "    1SOL     OW    1   0.126   1.624   1.679\n"
# The name column left out, as MDAnalysis's missing_atomname.gro has it: the
# line is a column short of the white-space form's six fields.
SHORT_GRO = ["    1SOL        1   0.000   0.000   0.000\n", "    1SOL     1   0.126   1.624   1.679\n",
             "    1SOL     OW    1   0.126   1.624\n"]


@pytest.mark.parametrize("line", SHORT_GRO)
def test_a_gro_atom_line_a_column_short_is_refused_on_both_routes(tmp_path, line):
    path = tmp_path / "missing_atomname.gro"
    for atoms in ([line], [GRO_ATOM, line.replace("    1", "    2", 1)]):
        path.write_text("short\n" + f"{len(atoms):5d}\n" + "".join(atoms) + "  10.00000  10.00000  10.00000\n")
        at = f"line {2 + len(atoms)}"
        for how, what in both_routes(path, len(atoms)):
            assert how == "refused" and what.endswith(f"{at}: GRO atom line too short"), what
    # A whole line reads, the same on both routes.
    path.write_text("ok\n    1\n" + GRO_ATOM + "   1.0 1.0 1.0\n")
    (_, ff), (_, traj) = both_routes(path, 1)
    np.testing.assert_allclose(ff, [[1.26, 16.24, 16.79]], atol=1e-4)
    np.testing.assert_allclose(traj, ff)


# The second atom line of a two-atom file, and what both routes make of it:
# the end of the refusal, or the second atom's position (Å). Line lengths
# count the line feed.
GRO_SECOND_LINE = [
    ("  2SOL\n", "line 4: GRO atom line too short"),
    (" 1.0 2.0 3.0\n", "line 4: GRO atom line too short"),  # three numbers, under 20 bytes
    ("2 S H 0.1 0.2 0.30\n", "line 4: GRO atom line too short"),  # six words in 19 bytes
    ("    2SOL  HW1 2 1.\r\n", "line 4: GRO atom line too short"),  # 20 bytes with its CR
    ("\n", "line 4: GRO atom line 2 of 2 is blank: a GRO file holds one atom on each line its atom count names"),
    ("2 S H 0.1 0.2 0.301\n", [1.0, 2.0, 3.01]),  # 20 bytes: the white-space form
    ("1 A B 0.1 0.2 0.3 0.1 0.2 0.3\n", [1.0, 2.0, 3.0]),  # its numbers after the first three words
    ("    2SOL     OW    2   0.1   1.6   1.7\n", [1.0, 16.0, 17.0]),  # one decimal: 39 bytes
    ("    2SOL     OW    2   0.126   1.624   1.679   0.1   0.2   0.3\n", [1.26, 16.24, 16.79]),
]


@pytest.mark.parametrize("line,want", GRO_SECOND_LINE, ids=range(len(GRO_SECOND_LINE)))
@pytest.mark.filterwarnings("ignore:.*carries no masses")
def test_a_gro_atom_line_gets_one_reading_on_both_routes(tmp_path, line, want):
    path = tmp_path / "two.gro"
    path.write_bytes(("t\n    2\n" + GRO_ATOM + line + "   1.00000   1.00000   1.00000\n").encode())
    (ff_how, ff), (traj_how, traj) = both_routes(path, 2)
    if isinstance(want, str):
        assert ff == f"parse error: {path}: {want}"
        assert traj == f"parse error: gro error: {path}: frame 0: {want}"
    else:
        assert ff_how == traj_how == "read", (ff, traj)
        np.testing.assert_allclose(ff[1], want, atol=1e-4)
        np.testing.assert_allclose(traj, ff)


@pytest.mark.parametrize("tail", [
    GRO_ATOM.replace("    1", "    2", 1)[:34],  # the last atom line cut, no line feed
    GRO_ATOM.replace("    1", "    2", 1)[:42],  # cut inside its last number
    GRO_ATOM.replace("    1", "    2", 1),  # no box line
    GRO_ATOM.replace("    1", "    2", 1) + "   1.00000   1.00000\n",  # a box line of two values
])
@pytest.mark.filterwarnings("ignore:.*carries no masses")
def test_a_gro_cut_at_its_end_is_refused_on_both_routes(tmp_path, tail):
    path = tmp_path / "cut.gro"
    path.write_text("t\n    2\n" + GRO_ATOM + tail)
    assert [how for how, _ in both_routes(path, 2)] == ["refused", "refused"]


@pytest.mark.filterwarnings("ignore:.*carries no masses")
def test_an_xyz_count_that_disagrees_with_its_atom_lines_is_refused_on_every_route(tmp_path, capfd):
    atoms = "".join(f"C {k}.0 0.0 0.0\n" for k in range(5))
    path = tmp_path / "m.xyz"
    for count, line in ((3, 6), (4, 7)):
        path.write_text(f"{count}\ncomment\n{atoms}")
        ff, traj = both_routes(path, count)
        assert ff == ("refused", f"parse error: {path}: line {line}: xyz count line gives {count} atoms, but more atom "
                                 f"lines follow them ('C {count}.0 0.0 0.0'): the count disagrees with the atom lines")
        assert traj[0] == "refused" and f"invalid atom count in XYZ: C {count}.0 0.0 0.0" in traj[1]
        # The QM validator reads the molecule as from_file does.
        req = tmp_path / "r.json"
        req.write_text(json.dumps({"schema_version": "kelm-qm.agent.v1", "engine": {"name": "psi4"},
                                   "molecule": {"source": {"kind": "file", "path": str(path)}, "charge": 0,
                                                "multiplicity": 1},
                                   "task": {"kind": "single_point", "method": "hf"}}))
        capfd.readouterr()
        assert s.qm_cli(["kelm-qm", "validate", str(req), "--deep"]) == 2
        report = json.loads(capfd.readouterr().out)
        assert any(e["code"] == "E_MOLECULE_SOURCE_PARSE" and f"line {line}: xyz count line gives" in e["message"]
                   for e in report["errors"]), report
    # Too high a count is refused on both routes; frames, blank lines and a
    # final count line still read.
    path.write_text(f"2000000\ncomment\n{atoms}")
    assert [h for h, _ in both_routes(path, 5)] == ["refused", "refused"]
    two = "3\nfirst\nC 0 0 0\nC 1 0 0\nC 2 0 0\n\n3\nsecond\nC 0 0 1\nC 1 0 1\nC 2 0 1\n"
    path.write_text(two)
    assert [h for h, _ in both_routes(path, 3)] == ["read", "read"]


PSF = """PSF

       1 !NTITLE
 REMARKS cut

       2 !NATOM
       1 A    1    WAT  OH2  OT    -0.834000       15.9994           0
       2 A    1    WAT  H1   HT     0.417000        1.0080           0
"""


def test_a_psf_cut_before_its_bonds_reads_its_atoms_and_says_so(tmp_path):
    path = tmp_path / "cut.psf"
    path.write_text(PSF)
    with pytest.warns(UserWarning, match=re.escape(f"PSF file {path} ends after its !NATOM section, without its "
                                                   "!NBOND section: it may be cut, and it is read without bonds")):
        table = s.PySystem.from_file(str(path)).atom_table()
    assert table["name"] == ["OH2", "H1"] and table["bonds"] == []
    # With the section, none said.
    path.write_text(PSF + "\n       1 !NBOND: bonds\n       1       2\n")
    assert s.PySystem.from_file(str(path)).atom_table()["bonds"] == [(0, 1)]


def _section(text, name, body=None, fmt=None):
    """The prmtop text with %FLAG `name` dropped (body None) or its data
    lines (and %FORMAT) replaced."""
    i = text.index(f"%FLAG {name} ")
    j = text.index("%FLAG", i + 5)
    if body is None:
        return text[:i] + text[j:]
    head = text[i:j].split("\n")
    return text[:i] + head[0] + "\n" + (fmt or head[1]) + "\n" + body + text[j:]


def _pointers(text, **values):
    i = text.index("%FLAG POINTERS")
    j = text.index("%FLAG", i + 5)
    numbers = text[i:j].split("\n", 2)[2].split()
    names = {"IFBOX": 27, "NMXRS": 28}
    for k, v in values.items():
        numbers[names[k]] = str(v)
    body = "".join(f"{int(v):8d}" + ("\n" if k % 10 == 9 else "") for k, v in enumerate(numbers)).rstrip("\n") + "\n"
    return _section(text, "POINTERS", body)


def test_prmtop_sections_every_topology_holds_and_pointers_that_disagree(tmp_path, fixtures):
    amber = fixtures / "peer" / "Amber"
    small = (amber / "ace_mbondi3.parm7").read_text()
    solvated = (amber / "parmed_ala2_solv.parm7").read_text()
    path = tmp_path / "t.parm7"

    def read(text):
        path.write_text(text)
        return s.PySystem.from_file(str(path))

    # Without masses or charges, and it is said.
    for name, column, value in (("MASS", "mass", {0.0}), ("CHARGE", "charge", set())):
        plural = {"mass": "masses", "charge": "charges"}[column]
        with pytest.warns(UserWarning, match=re.escape(
                f"{path}: the topology has no %FLAG {name} section, which every topology holds: its atoms are "
                f"read without {plural} (ParmEd reads no topology without it)")):
            assert set(read(_section(small, name)).atom_table()[column]) == value
    # Without atomic numbers (files before AMBER 12) the elements come from the masses, and it is said.
    with pytest.warns(UserWarning, match=re.escape(f"{path}: the topology has no %FLAG ATOMIC_NUMBER section")):
        assert read(_section(small, "ATOMIC_NUMBER")).atom_table()["element"][:2] == ["H", "C"]
    # IFBOX 0 beside a BOX_DIMENSIONS section: no box, as ParmEd reads it; said.
    n = read(solvated).n_atoms()
    with pytest.warns(UserWarning, match=re.escape("POINTERS give IFBOX 0 (no box) beside a %FLAG BOX_DIMENSIONS "
                                                   "section: the topology is read without a box")):
        assert read(_pointers(solvated, IFBOX=0)).n_atoms() == n
    parmed = pytest.importorskip("parmed")
    assert parmed.load_file(str(path)).box is None
    # NMXRS below the largest residue (of 12 atoms in that file).
    with pytest.raises(RuntimeError, match=re.escape("gives NMXRS 11 (value 29), where the largest residue "
                                                     "(RESIDUE_POINTER) holds 12 atoms: the section is damaged")):
        read(_pointers(solvated, NMXRS=11))
    assert read(_pointers(solvated, NMXRS=12)).n_atoms() == n
    # A %FORMAT that gives no field is refused naming its line; ParmEd's
    # parenthesised field reads as the plain one.
    i = small.index("%FLAG CHARGE")
    line = small[:i].count("\n") + 2
    for garbage in ("%FORMAT(garbage)", "%FORMAT(5Q16.8)", "%FORMAT()", "%FORMAT 5E16.8"):
        with pytest.raises(RuntimeError, match=re.escape(
                f"amber prmtop %FORMAT line {line} of %FLAG CHARGE states no field of a kind and width "
                f"('{garbage}'")):
            read(small[:i] + small[i:].replace("%FORMAT(5E16.8)", garbage, 1))
    same = read(small[:i] + small[i:].replace("%FORMAT(5E16.8)", "%FORMAT(5(E16.8))", 1)).atom_table()
    assert same["charge"] == s.PySystem.from_file(str(amber / "ace_mbondi3.parm7")).atom_table()["charge"]

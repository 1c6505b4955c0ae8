"""What the openers say on the routes a user meets first: a compressed file
named as such whatever its name holds before the suffix, a structure file
under another format's name named by what its bytes show (with the format=
that reads it), a GRO of blank atom lines refused as a GRO, and a path of no
file told by its state before any format."""
import bz2
import gzip
import shutil
import warnings

import numpy as np
import pytest

import sylo_py as s

AMBER_CRD = ("title\n     3\n   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n"
             "   7.0000000   8.0000000   9.0000000\n")


def water(n=3):
    return s.PySystem.from_arrays({"name": ["C"] * n, "resname": ["MOL"] * n})


@pytest.mark.parametrize("name", ["rem.crd.000.gz", "rep.crd.12.gz", "prod_003.gz", "x.trj.5.bz2", "x.mdcrd.gz",
                                  "noext.gz"])
def test_a_compressed_file_is_named_so_on_every_route(name, tmp_path):
    path = tmp_path / name
    tool, how = ("bunzip2", "bzip2") if name.endswith(".bz2") else ("gunzip", "gzip")
    path.write_bytes((bz2 if how == "bzip2" else gzip).compress(AMBER_CRD.encode()))
    want = f"parse error: compressed input is not read: {path} is {how}-compressed; decompress it first ({tool} {path})"
    for route in (lambda: s.PySystem.from_file(str(path)), lambda: s.open_trajectory_auto(str(path), water()),
                  lambda: s.PyFrameEditor.run(str(tmp_path / "t.pdb"), str(path), str(tmp_path / "o.xtc"))):
        with pytest.raises(RuntimeError) as e:
            route()
        assert str(e.value) == want


# name, fixture, what its bytes show, the format= that reads it, the opener that streams it (None: none)
NAMED_OTHERWISE = [
    ("gro.pdb", "engine/box.gro", "a GRO file", "gro", "open_gro"),
    ("gro.ent", "engine/box.gro", "a GRO file", "gro", "open_gro"),
    ("gro.xyz", "engine/box.gro", "a GRO file", "gro", "open_gro"),
    ("gro.mol2", "engine/box.gro", "a GRO file", "gro", "open_gro"),
    ("g96.pdb", "engine/md.g96", "a Gromos96 file", "g96", "open_g96"),
    ("g96.gro", "engine/md.g96", "a Gromos96 file", "g96", "open_g96"),
    ("xyz.pdb", "peer/coordinates/test.xyz", "an XYZ file", "xyz", "open_xyz"),
    ("data.pdb", "peer/lammps/mini.data", "a LAMMPS data file", "lammps", None),
]
READERS = {"pdb": "a PDB", "ent": "a PDB", "xyz": "an XYZ", "mol2": "a mol2", "gro": "a GRO"}
STREAMS = {"pdb": "PDB", "ent": "PDB", "xyz": "XYZ", "mol2": "mol2", "gro": "GRO"}


@pytest.mark.parametrize("name,src,what,fmt,opener", NAMED_OTHERWISE, ids=[c[0] for c in NAMED_OTHERWISE])
def test_a_structure_under_another_name_is_refused_naming_what_it_holds(name, src, what, fmt, opener, fixtures,
                                                                        tmp_path):
    path = tmp_path / name
    shutil.copy(fixtures / src, path)
    ext = name.rsplit(".", 1)[1]
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(path))
    assert str(e.value).startswith(
        f"parse error: {path} holds {what} by its first bytes, not {READERS[ext]} file: read it with "
        f"PySystem.from_file(path, format=\"{fmt}\") (the "), str(e.value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # (its masses guessed)
        system = s.PySystem.from_file(str(path), format=fmt)  # the format it names reads it
    with pytest.raises(RuntimeError) as e:
        s.open_trajectory_auto(str(path), system).read_chunk()
    told = f"parse error: {path} holds {what} by its first bytes, not {STREAMS[ext]}"
    if opener:
        told += f": open it with PyTrajectory.{opener}(path, system) or open_trajectory_auto(path, system, format=\"{fmt}\")"
    else:
        told += ", and no frames to stream: read it with PySystem.from_file"
    assert str(e.value).startswith(told), str(e.value)
    if opener:
        assert s.open_trajectory_auto(str(path), system, format=fmt).count_frames() >= 1


@pytest.mark.parametrize("blank", [[1], [0, 1, 2]], ids=["one", "all"])
def test_a_gro_of_blank_atom_lines_is_refused_as_a_gro_naming_the_line(blank, fixtures, tmp_path):
    lines = (fixtures / "engine" / "box.gro").read_text().splitlines()
    lines = lines[:2] + [lines[2 + k] for k in range(3)] + [lines[-1]]
    lines[1] = "    3"
    for k in blank:
        lines[2 + k] = ""
    path = tmp_path / "b.gro"
    path.write_text("\n".join(lines) + "\n")
    line = 3 + blank[0]
    with pytest.raises(RuntimeError, match=f"^parse error: {path}: line {line}: GRO atom line {blank[0] + 1} of 3 "
                                           "is blank: a GRO file holds one atom on each line its atom count names$"):
        s.PySystem.from_file(str(path))
    with pytest.raises(RuntimeError, match=f"^parse error: gro error: {path}: frame 0: line {line}: GRO atom line "
                                           f"{blank[0] + 1} of 3 is blank: a GRO file holds one atom on each line its "
                                           "atom count names$"):
        s.open_trajectory_auto(str(path), water()).read_chunk()


def test_a_path_of_no_file_is_told_by_its_state_first(fixtures, tmp_path):
    (tmp_path / "folder").mkdir()
    top = fixtures / "engine" / "box.gro"
    system = s.PySystem.from_file(str(top))
    for name, error in (("missing", FileNotFoundError), ("folder", IsADirectoryError),
                        ("missing.002", FileNotFoundError)):
        path = str(tmp_path / name)
        for route in (lambda: s.PySystem.from_file(path), lambda: s.open_trajectory_auto(path, system),
                      lambda: s.PyFrameEditor.run(str(top), path, str(tmp_path / "o.xtc")),
                      lambda: s.PyStructureWriter.open(path, 3)):
            with pytest.raises(error, match=f"^io error: {path}: "):
                route()
        # By its name alone, with no file to open.
        with pytest.raises(ValueError, match="no file is there to tell its format"):
            s.resolve_trajectory_format(path)
    for topology in ("missing", "missing.002", "folder"):
        with pytest.raises(OSError, match=f"^io error: {tmp_path / topology}: "):
            s.PyFrameEditor.run(str(tmp_path / topology), str(fixtures / "engine" / "md.xtc"), str(tmp_path / "o.xtc"))


def test_a_template_or_stream_of_another_kind_is_named(fixtures, tmp_path):
    junk = tmp_path / "junk.abc"
    junk.write_text("hello\n")
    with pytest.raises(ValueError, match=r"^parse error: unsupported input format: abc for .*junk\.abc; a template "
                                         "is a structure file of one of: pdb"):
        s.PyStructureWriter.open(str(junk), 648)
    xtc = tmp_path / "x.pdb"
    shutil.copy(fixtures / "engine" / "md.xtc", xtc)
    with pytest.raises(RuntimeError, match=rf"^parse error: {xtc} holds an XTC trajectory by its first bytes, not the "
                                           r"pdb structure its name or format gives, and no structure to write frames "
                                           r"on: open it with open_trajectory_auto\(path, system\)"):
        s.PyStructureWriter.open(str(xtc), 1044)
    text = tmp_path / "t.xtc"
    text.write_text("hello there\n")
    empty = tmp_path / "e.trr"
    empty.write_bytes(b"")
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    for open_it, path, told in ((s.PyTrajectory.open_xtc, text, "holds text of no format its first lines tell, not XTC"),
                                (s.PyTrajectory.open_trr, empty, "is empty, not TRR")):
        with pytest.raises(RuntimeError, match=f"^parse error: {path} {told} "):
            open_it(str(path), system)
    assert np.asarray(s.PySystem.from_file(str(fixtures / "engine" / "box.gro")).positions0()).shape[0] == 1044

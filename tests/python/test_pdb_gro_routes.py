"""PDB and GRO files read on every route that takes them (PySystem.from_file,
the structure registry behind the packer, open_trajectory_auto and the
format's own opener) give the same atoms, coordinates, bonds and boxes, and
these agree with MDAnalysis, ParmEd or gemmi (reference/pdb_gro_routes_peers.json,
made by reference/make_pdb_gro_routes_reference.py). Values no coordinate
can hold are refused alike on every route, naming the file, line and field."""
import contextlib
import json
import pathlib
import re

import numpy as np
import pytest

import sylo_py as s

import pdb_gro_routes as rf
from test_file_conventions import cell

PEERS = json.loads((pathlib.Path(__file__).parent / "reference" / "pdb_gro_routes_peers.json").read_text())


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return rf.write_all(tmp_path_factory.mktemp("routes"))


def from_file(path):
    system = s.PySystem.from_file(path)
    t = system.atom_table()
    return {"names": t["name"], "resnames": t["resname"], "resids": t["resid"],
            "elements": t["element"], "coords": system.positions0(), "bonds": sorted(t["bonds"])}


def registry(path):
    """The registry's record, as the packer takes a fixed molecule where it stands."""
    d = s.pack_from_json(json.dumps({"box": {"size": [60, 60, 60]}, "seed": 1, "structures": [
        {"path": path, "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
    return {"names": d["name"], "resnames": d["resname"], "resids": d["resid"],
            "elements": [e.upper() for e in d["element"]], "coords": d["coords"],
            "bonds": sorted(d["bonds"])}


def trajectory(traj):
    frames, boxes, velocities = [], [], []
    while (chunk := traj.read_chunk(include_velocities=True)) is not None:
        frames += list(chunk["coords"])
        mats = chunk["box_matrix"]
        boxes += [None] * chunk["frames"] if mats is None else [cell(m) for m in mats]
        vel = chunk["velocities"]
        velocities += [None] * chunk["frames"] if vel is None else list(vel)
    return frames, boxes, velocities


def notice(name):
    """The readers' word on a file's residue numbers out of order: the hybrid-36
    field A00Z (10035) after A001 (10001)."""
    if name != "hybrid36.pdb":
        return contextlib.nullcontext()
    return pytest.warns(UserWarning, match=r"hybrid36\.pdb: the residue field 'A00Z' of HETATM 5 \(HOH, chain A\) "
                                           r"reads in hybrid-36 as 10035, neither residue 10001 before it")


@pytest.mark.parametrize("name", sorted(rf.files()))
def test_routes_agree_with_peer(files, name):
    peer = PEERS["files"][name]
    path = str(files / name)
    for route in (from_file, registry):
        with notice(name):
            got = route(path)
        for key in ("names", "resnames", "resids", "elements", "bonds"):
            want = [tuple(b) for b in peer[key]] if key == "bonds" else peer[key]
            assert got[key] == want, (route.__name__, key)
        # Structures are the first model.
        np.testing.assert_allclose(got["coords"], peer["frames"][0], atol=2e-5, err_msg=route.__name__)

    with notice(name):
        system = s.PySystem.from_file(path)
    own = s.PyTrajectory.open_gro if name.endswith(".gro") else s.PyTrajectory.open_pdb
    for traj in (s.open_trajectory_auto(path, system), own(path, system)):
        frames, boxes, velocities = trajectory(traj)
        assert len(frames) == len(peer["frames"])
        np.testing.assert_allclose(frames, peer["frames"], atol=2e-5)
        for got, want in zip(boxes, peer["boxes"]):
            assert (got is None) == (want is None), (got, want)
            if want is not None:
                np.testing.assert_allclose(got, want, atol=1e-3)
        for got, want in zip(velocities, peer.get("velocities") or [None] * len(frames)):
            assert (got is None) == (want is None)
            if want is not None:
                np.testing.assert_allclose(got, want, atol=1e-5)
    if name == "conect_after.pdb":
        assert peer["parmed_bonds"] == peer["bonds"]


def gro_atoms(fields):
    return "t\n    2\n    1SOL     OW    1   0.100   0.200   0.300\n" \
        f"    1SOL    HW1    2{fields}\n   3.00000   3.00000   3.00000\n"


def pdb_atoms(fields):
    ok = "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
    return "REMARK made here\n" + ok + f"ATOM      2  CA  ALA A   1    {fields}  1.00  0.00           C\nEND\n"


# File text, the line at fault and the message's end.
NOT_FINITE = [
    ("nan.pdb", pdb_atoms("     nan   2.000   3.000"), 3, "x coordinate 'nan' is not a finite number"),
    ("inf.pdb", pdb_atoms("   1.000    -inf   3.000"), 3, "y coordinate '-inf' is not a finite number"),
    ("over.pdb", pdb_atoms("   1.000   2.000 1.0e999"), 3, "z coordinate '1.0e999' is not a finite number"),
    ("nan.gro", gro_atoms("     nan   0.200   0.300"), 4, "x coordinate 'nan' is not a finite number"),
    ("inf.gro", gro_atoms("   0.100     inf   0.300"), 4, "y coordinate 'inf' is not a finite number"),
    ("over.gro", gro_atoms("   0.100   0.200   1e999"), 4, "z coordinate '1e999' is not a finite number"),
]


CIF_HEAD = "data_x\nloop_\n" + "".join(f"_atom_site.{t}\n" for t in (
    "group_PDB", "id", "type_symbol", "label_atom_id", "label_comp_id", "label_seq_id",
    "Cartn_x", "Cartn_y", "Cartn_z"))
CRD_HEAD = "* title\n*\n    2\n    1    1 ALA  N      0.00000   0.00000   0.00000 A    1      0.00000\n"
# Files of the other text formats whose coordinates read as numbers that are
# not finite: the line at fault and the message's end; whether
# open_trajectory_auto reads the format (it then names the atom line of the frame).
OTHER_NOT_FINITE = [
    ("nan.xyz", "2\nc\nC 0 0 0\nO nan 1 2\n", 4, "x coordinate 'nan' is not a finite number", True),
    ("inf.arc", "2 t\n 1 C 0.0 0.0 0.0 1 2\n 2 O 1.0 -inf 0.0 2 1\n", 3,
     "y coordinate '-inf' is not a finite number", True),
    ("nan.crd", CRD_HEAD + "    2    1 ALA  CA     1.00000   0.00000   NaN A    1      0.00000\n", 5,
     "z coordinate 'NaN' is not a finite number", False),
    ("nan.cif", CIF_HEAD + "ATOM 1 N N ALA 1 0.0 0.0 0.0\nATOM 2 C CA ALA 1 nan 0.0 0.0\n", 13,
     "x coordinate 'nan' is not a finite number", False),
]


@pytest.mark.parametrize("name,text,line,message,trajectory", OTHER_NOT_FINITE, ids=[r[0] for r in OTHER_NOT_FINITE])
def test_non_finite_coordinates_of_other_text_formats_are_refused(tmp_path, name, text, line, message, trajectory):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(str(path))
    assert str(e.value) == f"parse error: {path}: line {line}: {message}"
    if trajectory:
        with pytest.raises(RuntimeError) as e:
            s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["X", "Y"]}))
        assert str(e.value).endswith(f"{path}: frame 0: atom line 2: {message}"), str(e.value)
    # The same file with finite numbers reads (an xyz or arc file's atoms
    # weighing their names' elements, as their readers say).
    path.write_text(text.replace("-inf", "1.0").replace("nan", "1.0").replace("NaN", "1.0"))
    with (pytest.warns(UserWarning, match="carries no masses, so each atom weighs the element its name reads as")
          if name in ("nan.xyz", "inf.arc") else contextlib.nullcontext()):
        assert s.PySystem.from_file(str(path)).n_atoms() == 2


def refusals(path):
    """The message of each route's refusal of the file."""
    out = []
    for call in (lambda: s.PySystem.from_file(path), lambda: registry(path),
                 lambda: s.open_trajectory_auto(path, s.PySystem.from_arrays({"name": ["X", "Y"]})),
                 lambda: (s.PyTrajectory.open_gro if path.endswith(".gro") else s.PyTrajectory.open_pdb)(
                     path, s.PySystem.from_arrays({"name": ["X", "Y"]}))):
        with pytest.raises(RuntimeError) as e:
            call()
        out.append(str(e.value))
    return out


@pytest.mark.parametrize("name,text,line,message", NOT_FINITE, ids=[r[0] for r in NOT_FINITE])
def test_non_finite_coordinates_are_refused_on_every_route(tmp_path, name, text, line, message):
    path = tmp_path / name
    path.write_text(text)
    for got in refusals(str(path)):
        assert got.startswith("parse error: ") and got.endswith(f"line {line}: {message}"), got
        assert got.count(str(path)) == 1 and "parse error: parse error" not in got, got


def test_garbled_serials_and_residue_numbers_read_alike(tmp_path):
    path = tmp_path / "garbled.pdb"
    path.write_text("ATOM    3$8  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n"
                    "ATOM      2  CA  ALA A  x2       2.000   2.000   3.000  1.00  0.00           C\n"
                    "ATOM         C   ALA A           3.000   2.000   3.000  1.00  0.00           C\nEND\n")
    for route in (from_file, registry):
        got = route(str(path))
        assert got["names"] == ["N", "CA", "C"] and got["resids"] == [1, 1, 1], route.__name__
    system = s.PySystem.from_file(str(path))
    assert s.open_trajectory_auto(str(path), system).n_atoms() == 3


# A blank residue name reads as blank on both formats and every route, as
# MDAnalysis reads it.
def test_a_blank_residue_name_reads_blank_in_gro_and_pdb(tmp_path):
    import MDAnalysis as mda
    gro, pdb = tmp_path / "blank.gro", tmp_path / "blank.pdb"
    gro.write_text("t\n    2\n" + "".join(f"{1:5d}{rn:<5}{n:>5}{i + 1:5d}{0.1 * i:8.3f}{0.2:8.3f}{0.3:8.3f}\n"
                                        for i, (rn, n) in enumerate([("", "OW"), ("SOL", "HW1")])) + "   1.0 1.0 1.0\n")
    pdb.write_text("".join(f"ATOM  {i + 1:5d} {n:<4} {rn:>3} A   1    {i:8.3f}{2.0:8.3f}{3.0:8.3f}  1.00  0.00"
                           f"          {n[0]:>2}\n" for i, (rn, n) in enumerate([("", "OW"), ("SOL", "HW1")]))
                   + "END\n")
    for path in (gro, pdb):
        assert list(mda.Universe(str(path)).atoms.resnames) == ["", "SOL"]
        for route in (from_file, registry):
            assert route(str(path))["resnames"] == ["", "SOL"], (path.name, route.__name__)


def test_long_values_are_quoted_cut(tmp_path):
    # PDB fields are cut by their columns: no PDB value is long.
    long = "q" * 5000
    cases = {
        "a.gro": (gro_atoms(f"   0.100   0.200 {long}"), "from_file"),
        "c.g96": (f"TITLE\nt\nEND\nPOSITIONRED\n{long}\nEND\n", "registry"),
        "d.pqr": (f"ATOM 1 N MET 1 0 0 0 {long} 1.5\n", "registry"),
        "e.gro": (gro_atoms("   0.100   0.200   0.300") + "t\n    2\n" + f"{long}\n" * 2, "trajectory"),
        "f.g96": (f"TITLE\nt\nEND\nPOSITIONRED\n0 0 0\n0 0 0\nEND\nBOX\n{long}\nEND\n", "trajectory"),
    }
    two = s.PySystem.from_arrays({"name": ["X", "Y"]})
    for name, (text, route) in cases.items():
        path = tmp_path / name
        path.write_text(text)
        with pytest.raises(RuntimeError) as e:
            if route == "from_file":
                s.PySystem.from_file(str(path))
            elif route == "registry":
                registry(str(path))
            else:
                traj = s.open_trajectory_auto(str(path), two)
                while traj.read_chunk() is not None:
                    pass
        msg = str(e.value)
        assert "q" * 200 + "\u2026 (" in msg and "q" * 201 not in msg, (name, msg[:400])
        # Beside the path and the note on the whole frames before a damaged one.
        body = re.sub(r"; frames? 0 .* with read_chunk\(max_frames=1\)$", "", msg)
        assert len(body) - body.count(str(path)) * len(str(path)) < 300, (name, msg[:400])


RUN_TOGETHER = {  # %10.5f fields with no blank between them once a value passes 9999.99999 nm
    "three": "40000.0000040000.0000040000.00000",
    "nine": "12345.6789012345.6789012345.67890   0.00000   0.00000   1.00000   0.00000   1.00000   1.00000",
}


@pytest.mark.parametrize("case", sorted(RUN_TOGETHER))
def test_gro_box_fields_that_run_together_read_as_mdanalysis_reads_them(tmp_path, case):
    import warnings
    import MDAnalysis as mda
    path = tmp_path / "wide.gro"
    path.write_text("t\n    1\n    1SOL     OW    1   0.100   0.200   0.300\n" + RUN_TOGETHER[case] + "\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = mda.Universe(str(path)).trajectory.ts.triclinic_dimensions  # Å, through lengths and angles
    system = s.PySystem.from_file(str(path))
    for traj in (s.PyTrajectory.open_gro(str(path), system), s.open_trajectory_auto(str(path), system)):
        np.testing.assert_allclose(traj.read_chunk()["box_matrix"][0], want, rtol=1e-6, atol=0.01)
    # The structure writer holds its box line to the trajectory writer's columns:
    # a first value past 9999.99999 nm is refused, before a byte.
    out = tmp_path / "out.gro"
    with pytest.raises(RuntimeError, match=r"GRO box a\.x \S+ nm is outside the range GRO holds"):
        s.PyStructureWriter.open(str(path), 1).write_structure(str(out), system.positions0())
    assert not out.exists()

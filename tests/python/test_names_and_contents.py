"""A file whose name says nothing, or says another format than its records
show: read by its records, or refused naming what it holds and the format=
that reads it; a format no reader or writer takes is an UnknownFormatError
(a ValueError, and a RuntimeError as before) on every route."""
import re
import shutil

import numpy as np
import pytest

import sylo_py as s
from sylo_py import _errors

TINKER_BOXED = ("     3  water\n   20.000000   20.000000   20.000000   90.000000   90.000000   90.000000\n"
                "     1  O      0.000000    0.000000    0.000000    1     2     3\n"
                "     2  H      0.957000    0.000000    0.000000    2     1\n"
                "     3  H     -0.240000    0.927000    0.000000    2     1\n")


def test_records_that_show_their_format_under_another_name(tmp_path, fixtures):
    pdb = fixtures / "peer" / "adk_open.pdb"
    n = s.PySystem.from_file(str(pdb)).n_atoms()
    # cpptraj's trajout multi (frame.pdb.1) and its tests' *.pdb.save: read as what they hold.
    for name in ("frame.pdb.1", "ref.pdb.save"):
        shutil.copy(pdb, tmp_path / name)
        path = str(tmp_path / name)
        assert s.PySystem.from_file(path).n_atoms() == n
        assert s.open_trajectory_auto(path, s.PySystem.from_file(str(pdb))).read_chunk()["frames"] == 1
    # Named for one format, holding another: what it holds, and the format= to give.
    prmtop = tmp_path / "top.psf"
    shutil.copy(fixtures / "peer" / "Amber" / "ace_mbondi3.parm7", prmtop)
    tinker = tmp_path / "water.pdb"
    tinker.write_text(TINKER_BOXED)
    for path, what, fmt in ((prmtop, "an AMBER topology (prmtop)", "prmtop"), (tinker, "a Tinker XYZ file", "txyz")):
        with pytest.raises(_errors.UnknownFormatError, match=re.escape(f"{path} holds {what} by its first bytes, not a ")
                           + ".* file: " + re.escape(f'read it with PySystem.from_file(path, format="{fmt}")')):
            s.PySystem.from_file(str(path))
    assert s.PySystem.from_file(str(tinker), format="txyz").n_atoms() == 3
    with pytest.raises(_errors.UnknownFormatError, match='holds a Tinker XYZ file by its first bytes, not PDB: open it '
                                                         'with open_trajectory_auto\\(path, system, format="arc"\\)'):
        s.open_trajectory_auto(str(tinker), s.PySystem.from_arrays({"name": ["C"] * 3}))
    # A GROMACS include file is named as one, with the topology's way out.
    itp = tmp_path / "ala10.itp"
    shutil.copy(fixtures / "peer" / "gromacs_ala10.itp", itp)
    with pytest.raises(_errors.UnknownFormatError, match=r"is a GROMACS include file .* convert the topology that "
                                                         r"includes it with ParmEd"):
        s.PySystem.from_file(str(itp))
    # A template of PDB records named .gro: what it holds, and topology_format=.
    gro = tmp_path / "pep.gro"
    shutil.copy(pdb, gro)
    with pytest.raises(_errors.UnknownFormatError, match=f'{gro} holds a PDB file by its first bytes, not the gro '
                                                         f'structure its name or format gives: give topology_format="pdb"'):
        s.PyStructureWriter.open(str(gro), n)
    assert s.PyStructureWriter.open(str(gro), n, topology_format="pdb") is not None


def test_formats_no_reader_or_writer_takes_are_one_error_everywhere(tmp_path, fixtures):
    gro = str(fixtures / "peer" / "adk_oplsaa.gro")
    system = s.PySystem.from_file(gro)
    n = system.n_atoms()
    (tmp_path / "x.abc").write_text("nothing\n")
    (tmp_path / "w.xtc.gz").write_bytes(b"\x1f\x8b\x08\x00")
    (tmp_path / "folder").mkdir()
    w = s.PyStructureWriter.open(gro, n)
    xyz = np.zeros((n, 3), np.float32)
    table = {**system.atom_table(), "coords": system.positions0()}
    xtc = str(fixtures / "peer" / "adk_oplsaa.xtc")
    pack = lambda fmt, name: s.pack_write_output(table, fmt, str(tmp_path / name), 1.0, False, 0.0, False, False)
    calls = [lambda: s.PySystem.from_file(str(tmp_path / "x.abc")),
             lambda: s.open_trajectory_auto(str(tmp_path / "x.abc"), system),
             lambda: s.open_trajectory_auto(str(tmp_path / "w.xtc.gz"), system),
             lambda: s.PyStructureWriter.open(str(tmp_path / "x.abc"), n),
             lambda: w.write_structure(str(tmp_path / "o.abc"), xyz),
             lambda: w.write_structure(str(tmp_path / "noext"), xyz),
             lambda: w.write_structure(str(tmp_path / "o.pdb.gz"), xyz),
             lambda: s.PyTrajectoryWriter.open(str(tmp_path / "o.foo"), "foo", 3),
             lambda: s.PyFrameEditor.run(str(tmp_path / "x.abc"), xtc, str(tmp_path / "o.xtc"), index=0),
             lambda: s.PyFrameEditor.run(gro, xtc, str(tmp_path / "o.abc"), index=0),
             lambda: s.PyFrameEditor.run(gro, xtc, str(tmp_path / "o.xtc.gz"), index=0),
             lambda: pack("abc", "o.abc"),
             lambda: pack("pdb", "o.pdb.gz")]
    told = []
    for call in calls:
        with pytest.raises(_errors.UnknownFormatError) as e:
            call()
        assert isinstance(e.value, ValueError) and isinstance(e.value, RuntimeError)
        told.append(str(e.value))
    # The frame editor's output and pack_write_output's format: named, nothing written.
    assert "pdb, ent, pdbqt, or gro, not 'abc'" in told[-5]
    assert "unsupported output extension: .abc" in told[-4] and "gzip" in told[-3]
    assert "unsupported output format: abc" in told[-2] and "gzip" in told[-1]
    assert not (tmp_path / "o.abc").exists() and not (tmp_path / "o.xtc").exists()
    # A folder given as the file is that, whatever its name says.
    for name in ("folder", "folder/"):
        with pytest.raises(_errors.IsADirectoryError):
            w.write_structure(str(tmp_path / name), xyz)


def test_a_qm_molecule_path_that_loops_is_named_so(tmp_path, capfd):
    import json
    loop = tmp_path / "m.xyz"
    loop.symlink_to(tmp_path / "m.xyz")
    req = tmp_path / "r.json"
    req.write_text(json.dumps({"schema_version": "kelm-qm.agent.v1", "engine": {"name": "psi4"},
                               "molecule": {"source": {"kind": "file", "path": str(loop)}, "charge": 0,
                                            "multiplicity": 1},
                               "task": {"kind": "single_point", "method": "hf"}}))
    capfd.readouterr()
    assert s.qm_cli(["kelm-qm", "validate", str(req)]) == 2
    errors = json.loads(capfd.readouterr().out)["errors"]
    assert {"code": "E_MOLECULE_SOURCE_MISSING", "path": "/molecule/source/path",
            "message": f"molecule source path is a loop of symbolic links, which leads to no file: {loop}"} in errors


def test_a_netcdf_file_of_no_amber_frames_is_named_for_what_it_is(tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    data = tmp_path / "d1.nc"  # cpptraj's data sets
    with netCDF4.Dataset(str(data), "w", format="NETCDF3_64BIT_OFFSET") as d:
        d.Conventions = "CPPTRAJ_DATA"
        d.createDimension("index", 3)
        d.createVariable("v", "f8", ("index",))[:] = [1.0, 2.0, 3.0]
    vel = tmp_path / "short.vel"  # AMBER's companion of velocities alone
    with netCDF4.Dataset(str(vel), "w", format="NETCDF3_64BIT_OFFSET") as d:
        d.Conventions, d.ConventionVersion = "AMBER", "1.0"
        d.createDimension("frame", None)
        d.createDimension("atom", 2)
        d.createDimension("spatial", 3)
        d.createVariable("velocities", "f4", ("frame", "atom", "spatial"))[0] = np.ones((2, 3))
    system = s.PySystem.from_arrays({"name": ["C"] * 2})
    for path in (data, vel):
        with pytest.raises(RuntimeError) as traj:
            s.open_trajectory_auto(str(path), system, format="nc")
        with pytest.raises(_errors.UnknownFormatError) as ff:
            s.PySystem.from_file(str(path))
        assert "open_trajectory_auto(path, system)" not in str(ff.value)
        assert "holds no system, and no AMBER trajectory or restart that open_trajectory_auto reads" in str(ff.value)

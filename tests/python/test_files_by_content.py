"""Files under the names the run gave them: a replica's numbered suffix or an
extension no reader knows is read by what the file holds, the other names of
PSF, prmtop, CHARMM and AMBER files read as those formats, and every refusal
names the file, what it holds and the format= to give."""

import shutil

import MDAnalysis as mda
import numpy as np
import parmed
import pytest

import sylo_py as s


def system_of(n):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def ncdf_by_mdanalysis(path, n_atoms=4, n_frames=3):
    """A NetCDF trajectory as MDAnalysis writes it, with its positions."""
    from MDAnalysis.coordinates.TRJ import NCDFWriter
    u = mda.Universe.empty(n_atoms, trajectory=True)
    xyz = np.arange(n_frames * n_atoms * 3, dtype=np.float32).reshape(n_frames, n_atoms, 3) / 7
    with NCDFWriter(str(path), n_atoms) as w:
        for f in xyz:
            u.atoms.positions = f
            u.dimensions = [20, 21, 22, 90, 90, 90]
            w.write(u)
    return xyz


def table_of(system):
    t = system.atom_table()
    return {k: t[k] for k in ("name", "resname", "resid", "mass", "bonds") if k in t}


def test_replica_files_read_by_their_content_equal_mdanalysis(tmp_path):
    src = tmp_path / "rem.nc"
    xyz = ncdf_by_mdanalysis(src)
    for name in ("rem.nc.000", "rem.crd.001", "rGACC.nowat.008", "noext"):
        shutil.copy(src, tmp_path / name)
        path = str(tmp_path / name)
        assert s.resolve_trajectory_format(path) == "nc"
        traj = s.open_trajectory_auto(path, system_of(4))
        chunk = traj.read_chunk(max_frames=10)
        u = mda.Universe.empty(4, trajectory=False)
        u.load_new(path, format="NCDF")
        assert chunk["frames"] == len(u.trajectory) == 3
        np.testing.assert_allclose(chunk["coords"][:, :, :3], [ts.positions.copy() for ts in u.trajectory],
                                   atol=1e-5)
        np.testing.assert_allclose(chunk["coords"][:, :, :3], xyz, atol=1e-5)
        # from_file names the file, the format its content is and the trajectory route.
        with pytest.raises(RuntimeError) as e:
            s.PySystem.from_file(path)
        assert f"{path} is a NetCDF file" in str(e.value) and "open_trajectory_auto(path, system)" in str(e.value)
    # A replica mdcrd, its frames after REMD lines, is an mdcrd by content.
    remd = tmp_path / "rem.crd.000"
    remd.write_text("title\nREMD  0 1 1 300.000\n   1.000   2.000   3.000   4.000   5.000   6.000\n")
    assert s.resolve_trajectory_format(str(remd)) == "mdcrd"


@pytest.mark.parametrize("src,name,magic", [
    ("engine/md.xtc", "md.xtc.001", "an XTC trajectory"),
    ("engine/md.trr", "md.trr.002", "a TRR trajectory"),
    ("peer/coordinates/test.dcd", "test.dcd.003", "a DCD trajectory"),
    ("engine/tngrun_full.tng", "tng.bak", "a TNG trajectory"),
])
def test_binary_trajectories_by_their_magic(fixtures, tmp_path, src, name, magic):
    shutil.copy(fixtures / src, tmp_path / name)
    path = str(tmp_path / name)
    system = s.PySystem.from_file(str(fixtures / ("peer/coordinates/test.gro" if "test" in src else "engine/box.gro")))
    want = s.open_trajectory_auto(str(fixtures / src), system).read_chunk(max_frames=100)
    got = s.open_trajectory_auto(path, system).read_chunk(max_frames=100)
    np.testing.assert_array_equal(got["coords"], want["coords"])
    with pytest.raises(RuntimeError) as e:
        s.PySystem.from_file(path)
    assert f"{path} is {magic}, which holds no topology" in str(e.value)
    assert "open_trajectory_auto(path, system)" in str(e.value)


def test_other_names_of_psf_prmtop_charmm_and_amber_files(fixtures, tmp_path):
    prmtop = fixtures / "peer" / "Amber" / "parmed_ala2_solv.parm7"
    # A PSF as ParmEd writes it, under VMD's and OpenMM's names and an unknown one.
    parmed.load_file(str(prmtop)).save(str(tmp_path / "x.psf"))
    peer = parmed.load_file(str(tmp_path / "x.psf"))
    want = s.PySystem.from_file(str(tmp_path / "x.psf")).atom_table()
    assert list(want["name"]) == [a.name for a in peer.atoms]
    assert list(want["resid"]) == [a.residue.number for a in peer.atoms]
    np.testing.assert_allclose(want["charge"], [a.charge for a in peer.atoms], atol=1e-5)
    assert sorted(want["bonds"]) == sorted(tuple(sorted((b.atom1.idx, b.atom2.idx))) for b in peer.bonds)
    for name in ("x.xpsf", "x.vpsf", "x.psf.1"):
        shutil.copy(tmp_path / "x.psf", tmp_path / name)
        assert s.PySystem.from_file(str(tmp_path / name)).atom_table() == want, name
    # A prmtop as .topo and by content.
    want = s.PySystem.from_file(str(prmtop)).atom_table()
    for name in ("x.topo", "x.parm7.bak"):
        shutil.copy(prmtop, tmp_path / name)
        assert s.PySystem.from_file(str(tmp_path / name)).atom_table() == want, name
    # CHARMM coordinates as .cor and by content, equal to ParmEd's reading.
    crd = fixtures / "peer" / "adk_open.crd"
    want = s.PySystem.from_file(str(crd)).atom_table()
    peer = parmed.load_file(str(crd))
    assert list(want["name"]) == peer.atname and list(want["resname"]) == peer.resname
    np.testing.assert_allclose(s.PySystem.from_file(str(crd)).positions0(), np.reshape(peer.coords, (-1, 3)), atol=1e-4)
    for name in ("adk.cor", "adk.crd.2"):
        shutil.copy(crd, tmp_path / name)
        assert s.PySystem.from_file(str(tmp_path / name)).atom_table() == want, name
    # An AMBER restart as .crds (and by content) opens as the .rst7 does.
    system = s.PySystem.from_file(str(prmtop))
    rst = fixtures / "peer" / "Amber" / "parmed_ala2_solv.rst7"
    want = s.open_trajectory_auto(str(rst), system).read_chunk(max_frames=2)
    for name in ("x.crds", "x.rst7.5"):
        shutil.copy(rst, tmp_path / name)
        got = s.open_trajectory_auto(str(tmp_path / name), system).read_chunk(max_frames=2)
        np.testing.assert_array_equal(got["coords"], want["coords"])
        np.testing.assert_array_equal(got["box"], want["box"])
        with pytest.raises(RuntimeError, match="AMBER coordinates hold no topology"):
            s.PySystem.from_file(str(tmp_path / name))
    np.testing.assert_allclose(want["coords"][0, :, :3], parmed.load_file(str(rst)).coordinates[0], atol=1e-4)


def test_mol2_by_content_on_both_routes(fixtures, tmp_path):
    mol2 = fixtures / "peer" / "mol2" / "Molecule.mol2"
    shutil.copy(mol2, tmp_path / "lig.001")
    path = str(tmp_path / "lig.001")
    want = s.PySystem.from_file(str(mol2))
    assert s.PySystem.from_file(path).atom_table() == want.atom_table()
    assert s.resolve_trajectory_format(path) == "mol2"
    got = s.open_trajectory_auto(path, want).read_chunk(max_frames=2)
    base = s.open_trajectory_auto(str(mol2), want).read_chunk(max_frames=2)
    np.testing.assert_array_equal(got["coords"], base["coords"])


def test_structures_given_to_the_trajectory_route_go_to_from_file(fixtures, tmp_path):
    for src, name, what in (("peer/Amber/ace_mbondi3.parm7", "ace.001", "an AMBER topology (prmtop)"),
                            ("peer/adk_open.crd", "adk.001", "CHARMM coordinates")):
        shutil.copy(fixtures / src, tmp_path / name)
        path = str(tmp_path / name)
        with pytest.raises(ValueError) as e:
            s.open_trajectory_auto(path, system_of(6))
        assert str(e.value).startswith(f"unsupported trajectory format '001' for {path}: {path} holds {what}, "
                                       "which holds no frames to stream: read it with PySystem.from_file")


# name, content, the words of the trajectory refusal, the words of from_file's
REFUSED = [
    ("x.mdp", "nsteps = 10\n", "it holds text whose first lines name no format: if it is one of pdb, pdbqt, gro, "
     "g96, xyz, arc, mdcrd, lammpstrj, give format=",
     "it holds text whose first lines name no format: if it is one of pdb, pdbqt, gro, cif, xyz, txyz, pqr, g96, "
     "lammps-data, give format="),
    ("x.000", b"\x00\x01\x02\x03binary", "it holds binary data whose first bytes name no format: if it is one of dcd, "
     "xtc, trr, tng, cpt, h5, h5md, nc, give format=", "it holds binary data whose first bytes name no format"),
    ("x.001", "", "it is empty", "it is empty"),
    ("noext", None, "no extension names its format, and no file is there to tell its format by its content: "
     "give format=", "no extension names its format, and no file is there"),
    ("gone.002", None, "no reader takes that name, and no file is there to tell its format by its content",
     "no reader takes that name, and no file is there"),
]


@pytest.mark.parametrize("name,content,traj_why,file_why", REFUSED)
def test_refusals_name_the_file_what_it_holds_and_the_format_to_give(tmp_path, name, content, traj_why, file_why):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    ext = name.rsplit(".", 1)[1] if "." in name else ""
    # A path with no file there resolves by its name alone; an open tells
    # the path's state first, as for any name.
    opens = (lambda: s.open_trajectory_auto(str(path), system_of(1)), lambda: s.PySystem.from_file(str(path)))
    if content is None:
        for call in opens:
            with pytest.raises(FileNotFoundError, match=f"^io error: {path}: No such file or directory$"):
                call()
    for call in (lambda: s.resolve_trajectory_format(str(path)),) + (() if content is None else opens[:1]):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(f"unsupported trajectory format '{ext}' for {path}: {traj_why}"), str(e.value)
        assert "; expected one of: dcd, xtc" in str(e.value)
    if content is not None:
        with pytest.raises(RuntimeError) as e:
            s.PySystem.from_file(str(path))
        assert str(e.value).startswith(f"parse error: unsupported structure or topology format '{ext}' for {path}: "
                                       f"{file_why}"), str(e.value)
    # A format given wins: the content is not looked at.
    with pytest.raises(ValueError, match=r"^unsupported trajectory format 'zzz' for .*; expected one of"):
        s.resolve_trajectory_format(str(path), "zzz")


# A trajectory under another format's name: the opener of the name keeps to
# its name, and its refusal names what the file holds and how to open it.
CONTENTS = {"xtc": ("an XTC trajectory", "open_xtc"), "trr": ("a TRR trajectory", "open_trr"),
            "dcd": ("a DCD trajectory", "open_dcd"), "nc": ("a NetCDF file", "open_netcdf"),
            "h5md": ("an H5MD trajectory", "open_h5md"), "tng": ("a TNG trajectory", "open_tng")}
OPENERS = {"xtc": "open_xtc", "trr": "open_trr", "dcd": "open_dcd", "nc": "open_netcdf", "h5md": "open_h5md",
           "tng": "open_tng", "mdcrd": "open_mdcrd", "gro": "open_gro", "pdb": "open_pdb"}


def test_a_trajectory_named_as_another_format_is_refused_naming_what_it_holds(fixtures, tmp_path):
    coordinates = fixtures / "peer" / "coordinates"
    system = s.PySystem.from_file(str(coordinates / "test_topology.pdb"))
    sources = {fmt: coordinates / f"test.{fmt}" for fmt in ("xtc", "trr", "dcd", "h5md", "tng")}
    sources["nc"] = tmp_path / "made.nc"
    ncdf_by_mdanalysis(sources["nc"], n_atoms=system.n_atoms())
    for real, src in sources.items():
        what, way = CONTENTS[real]
        want = getattr(s.PyTrajectory, way)(str(src), system).read_chunk(max_frames=50)["coords"]
        for ext, opener in OPENERS.items():
            if ext == real:
                continue
            path = str(tmp_path / f"{real}_as.{ext}")
            shutil.copy(src, path)
            for call in (lambda: getattr(s.PyTrajectory, opener)(path, system),
                         lambda: s.open_trajectory_auto(path, system)):
                with pytest.raises(RuntimeError) as e:
                    call()
                text = str(e.value)
                assert text.startswith(f"parse error: {path} holds {what}"), text
                assert f"PyTrajectory.{way}(path, system)" in text and f'format="{real}"' in text, text
            # Both ways read it as its own name does.
            got = getattr(s.PyTrajectory, way)(path, system).read_chunk(max_frames=50)["coords"]
            np.testing.assert_array_equal(got, want)
            np.testing.assert_array_equal(s.open_trajectory_auto(path, system, format=real)
                                          .read_chunk(max_frames=50)["coords"], want)
    # A damaged file of the name's own format keeps its reader's words alone,
    # and a topology under a trajectory's name goes to from_file.
    cut = tmp_path / "cut.xtc"
    cut.write_bytes((coordinates / "test.xtc").read_bytes()[:30])
    with pytest.raises(RuntimeError) as e:
        s.PyTrajectory.open_xtc(str(cut), system)
    assert "holds" not in str(e.value) and "xtc error" in str(e.value)
    shutil.copy(fixtures / "peer" / "Amber" / "ace_mbondi3.parm7", tmp_path / "top.dcd")
    with pytest.raises(RuntimeError, match=r"top\.dcd holds an AMBER topology \(prmtop\), not DCD, and no frames to "
                                           r"stream: read it with PySystem\.from_file"):
        s.PyTrajectory.open_dcd(str(tmp_path / "top.dcd"), system)


# A structure or topology named .pdb (a PDB named as a trajectory) names what
# its first bytes show and the format= that reads it, before the reader's own
# words; given that format= it reads.
def test_a_file_named_pdb_that_holds_another_format_names_it(fixtures, tmp_path):
    import warnings
    import mdtraj
    peer = fixtures / "peer"
    made = {"mol2": peer / "mol2" / "Molecule.mol2", "prmtop": peer / "Amber" / "ace_mbondi3.parm7",
            "crd": peer / "adk_open.crd", "cif": peer / "4x8u.pdbx"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mdtraj.load(str(peer / "adk_open.pdb"))[:1].save_hdf5(str(tmp_path / "adk.h5"))
        parmed.load_file(str(made["prmtop"])).save(str(tmp_path / "ace.psf"))
    made.update({"h5": tmp_path / "adk.h5", "psf": tmp_path / "ace.psf"})
    what = {"mol2": "a mol2 file", "prmtop": r"an AMBER topology \(prmtop\)", "crd": "CHARMM coordinates",
            "cif": "an mmCIF file", "h5": "an MDTraj HDF5 trajectory", "psf": "a PSF topology"}
    for fmt, src in made.items():
        path = tmp_path / f"{fmt}_as.pdb"
        shutil.copy(src, path)
        with pytest.raises(RuntimeError, match=rf"^parse error: {path} holds {what[fmt]} by its first bytes, not a "
                                               rf'PDB file: read it with PySystem\.from_file\(path, format="{fmt}"\) '
                                               r"\(the PDB reader: "):
            s.PySystem.from_file(str(path))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert s.PySystem.from_file(str(path), format=fmt).n_atoms() == \
                s.PySystem.from_file(str(src), format=fmt).n_atoms()
    system = s.PySystem.from_file(str(peer / "adk_open.pdb"))
    shutil.copy(peer / "adk_open.pdb", tmp_path / "adk.xtc")
    for call in (lambda p: s.PyTrajectory.open_xtc(p, system), lambda p: s.open_trajectory_auto(p, system)):
        with pytest.raises(RuntimeError, match=r"adk\.xtc holds a PDB file by its first bytes, not XTC: open it with "
                                               r'PyTrajectory\.open_pdb\(path, system\) or open_trajectory_auto\(path, '
                                               r'system, format="pdb"\) \(the XTC reader: '):
            call(str(tmp_path / "adk.xtc"))
    assert s.open_trajectory_auto(str(tmp_path / "adk.xtc"), system, format="pdb").count_frames() == 1

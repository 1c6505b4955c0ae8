"""AMBER's coordinate files as trajectories beside a topology: ASCII and
NetCDF restarts, NetCDF trajectories (read and written) and mdcrd, checked
against the files ParmEd, MDAnalysis, MDTraj and netCDF4 write and read."""
import shutil
import subprocess
import tomllib
import warnings
from pathlib import Path

import numpy as np
import pytest

import sylo_py as s

pmd = pytest.importorskip("parmed")
netCDF4 = pytest.importorskip("netCDF4")


def system_of(n):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def cell_of(chunk, f=0):
    """Lengths and angles (degrees) of frame f's box, None without one."""
    if chunk["box_matrix"] is None or not np.any(chunk["box_matrix"][f]):
        return None
    m = chunk["box_matrix"][f].astype(float)
    lengths = np.linalg.norm(m, axis=1)

    def angle(i, j):
        return np.degrees(np.arccos(np.dot(m[i], m[j]) / (lengths[i] * lengths[j])))

    return np.concatenate([lengths, [angle(1, 2), angle(0, 2), angle(0, 1)]])


def every(traj):
    return traj.read_chunk(max_frames=1000, include_time=True, include_velocities=True, include_forces=True)


# --- restarts ---------------------------------------------------------------------------------

RESTARTS = {  # atoms, box, velocities
    "positions": (4, None, False),
    "odd atom count, velocities": (5, None, True),
    "box": (6, [31.2, 32.5, 33.75, 90, 90, 90], False),
    "truncated octahedron, velocities": (7, [40.0] * 3 + [109.4712206] * 3, True),
    "triclinic": (3, [25.0, 27.0, 29.0, 80.0, 95.0, 110.0], True),
}


def parmed_restart(path, atoms, box, vels, netcdf=False):
    rng = np.random.default_rng(atoms)
    rst = pmd.amber.Rst7(natom=atoms)
    rst.coordinates = rng.uniform(-120, 120, (atoms, 3))  # values that fill their columns
    if vels:
        rst.vels = rng.normal(0, 5, (atoms, 3))
    if box is not None:
        rst.box = box
    rst.time = 125.5
    rst.write(str(path), netcdf=netcdf)
    return pmd.amber.Rst7.open(str(path))


@pytest.mark.parametrize("case", RESTARTS)
def test_restarts_read_as_parmed_reads_them_under_every_name(case, tmp_path):
    atoms, box, vels = RESTARTS[case]
    system = system_of(atoms)
    names = ["x.rst7", "x.inpcrd", "x.rst", "x.restrt", "x.crd", "nc.ncrst", "nc.rst7"]
    for name in names:
        ref = parmed_restart(tmp_path / name, atoms, box, vels, netcdf=name.startswith("nc"))
        with pytest.raises(RuntimeError, match="AMBER coordinates hold no topology: give from_file the .prmtop, "
                                               r"and open this file as a trajectory beside its system"):
            s.PySystem.from_file(str(tmp_path / name))
        for open_ in (lambda p: s.open_trajectory_auto(p, system), lambda p: s.PyTrajectory.open_inpcrd(p, system)):
            traj = open_(str(tmp_path / name))
            assert traj.count_frames() == 1, name
            got = every(traj)
            assert got["frames"] == 1 and traj.read_chunk() is None
            assert np.allclose(got["coords"][0], ref.coordinates.reshape(-1, 3), atol=1e-4), name
            assert np.allclose(got["time_ps"], [125.5]), name
            if vels:
                assert np.allclose(got["velocities"][0], ref.velocities.reshape(-1, 3), atol=1e-4), name
            else:
                assert got["velocities"] is None, name
            if box is None:
                assert got["box_matrix"] is None, name
            else:
                assert np.allclose(cell_of(got), ref.box, atol=1e-3), name
    # The NetCDF restart opens as such too.
    assert s.PyTrajectory.open_netcdf(str(tmp_path / "nc.ncrst"), system).count_frames() == 1


def test_restart_without_time_and_its_refusals(tmp_path):
    path = tmp_path / "two.inpcrd"
    path.write_text("two atoms\n    2\n   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n")
    got = every(s.open_trajectory_auto(str(path), system_of(2)))
    assert got["time_ps"] is None and np.array_equal(got["coords"][0], [[1, 2, 3], [4, 5, 6]])
    # The atom count is the system's: both counts and the file are named.
    with pytest.raises(RuntimeError, match=f"^trajectory atom count 2 does not match system atom count 3: {path}$"):
        s.open_trajectory_auto(str(path), system_of(3))
    for count, values, why in [("3", 3, "too few for its positions"),
                               ("99999999999999999999", 3, "invalid AMBER restart atom count line"),
                               ("1", 5, r"expected 3 \(positions\), 9 \(and a box\), 6"),
                               ("x", 3, "invalid AMBER restart atom count line")]:
        path.write_text(f"bad\n    {count}\n" + "   1.0000000" * values + "\n")
        with pytest.raises(RuntimeError, match=why):
            s.PyTrajectory.open_inpcrd(str(path), system_of(3))
    # A .crd of CHARMM coordinates is a structure, not a trajectory.
    crd = tmp_path / "charmm.crd"
    crd.write_text("* title\n*\n    1\n    1    1 ALA  N      1.00000   2.00000   3.00000 A    1      0.00000\n")
    with pytest.raises(ValueError, match="read it with PySystem.from_file"):
        s.open_trajectory_auto(str(crd), system_of(1))


# --- NetCDF read --------------------------------------------------------------------------------

N, FRAMES = 5, 4


def reference_frames(boxed=True, extras=True):
    rng = np.random.default_rng(11)
    return {
        "coords": rng.uniform(-30, 30, (FRAMES, N, 3)).astype(np.float32),
        "cell": np.array([[30 + f, 31 + f, 32 + f, 90, 90 - f, 90] for f in range(FRAMES)], float) if boxed else None,
        "time": np.arange(FRAMES) * 2.0 + 1.0,
        "vel": rng.normal(0, 5, (FRAMES, N, 3)).astype(np.float32) if extras else None,
        "frc": rng.normal(0, 5, (FRAMES, N, 3)).astype(np.float32) if extras else None,  # kcal/mol/Å
    }


def netcdf4_file(path, form, ref, scale=1.0, time_unit="picosecond"):
    """An AMBER trajectory written by netCDF4 in the given form; stored
    coordinates, lengths and velocities divided by `scale` (its scale_factor)."""
    d = netCDF4.Dataset(str(path), "w", format=form)
    d.Conventions = "AMBER"
    d.ConventionVersion = "1.0"
    d.createDimension("frame", None)
    d.createDimension("atom", N)
    d.createDimension("spatial", 3)
    d.createDimension("cell_spatial", 3)
    d.createDimension("cell_angular", 3)
    d.createDimension("label", 5)
    t = d.createVariable("time", "f4", ("frame",))
    t.units = time_unit
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    c.units = "angstrom"
    lengths = d.createVariable("cell_lengths", "f8", ("frame", "cell_spatial"))
    angles = d.createVariable("cell_angles", "f8", ("frame", "cell_angular"))
    angles.units = "degree"
    v = d.createVariable("velocities", "f4", ("frame", "atom", "spatial"))
    v.units = "angstrom/picosecond"
    fr = d.createVariable("forces", "f4", ("frame", "atom", "spatial"))
    fr.units = "kilocalorie/mole/angstrom"
    for var in (c, lengths, v):
        var.set_auto_scale(False)
        if scale != 1.0:
            var.scale_factor = scale
    factor = 1000.0 if time_unit == "femtosecond" else 1.0
    t[:] = ref["time"] * factor
    c[:] = ref["coords"] / scale
    lengths[:] = ref["cell"][:, :3] / scale
    angles[:] = ref["cell"][:, 3:]
    v[:] = ref["vel"] / scale
    fr[:] = ref["frc"]
    d.close()


def mdanalysis_file(path, ref):
    mda = pytest.importorskip("MDAnalysis")
    from MDAnalysis.coordinates.TRJ import NCDFWriter
    u = mda.Universe.empty(N, trajectory=True, velocities=True, forces=True)
    with NCDFWriter(str(path), N, velocities=True, forces=True) as w:
        for f in range(FRAMES):
            u.atoms.positions = ref["coords"][f]
            u.atoms.velocities = ref["vel"][f]
            u.atoms.forces = ref["frc"][f] * 4.184  # MDAnalysis holds kJ/(mol·Å)
            u.dimensions = ref["cell"][f]
            u.trajectory.ts.time = ref["time"][f]
            w.write(u.atoms)


def parmed_file(path, ref):
    t = pmd.amber.NetCDFTraj.open_new(str(path), N, True, crds=True, vels=True, frcs=True)
    for f in range(FRAMES):
        t.add_coordinates(ref["coords"][f])
        t.add_box(ref["cell"][f])
        t.add_velocities(ref["vel"][f])
        t.add_forces(ref["frc"][f])
        t.add_time(ref["time"][f])
    t.close()


NETCDF_WRITERS = {
    "MDAnalysis NCDFWriter": lambda p, r: mdanalysis_file(p, r),
    "ParmEd NetCDFTraj": lambda p, r: parmed_file(p, r),
    "netCDF4 classic": lambda p, r: netcdf4_file(p, "NETCDF3_CLASSIC", r),
    "netCDF4 64-bit offset, scale factors, fs": lambda p, r: netcdf4_file(p, "NETCDF3_64BIT_OFFSET", r, 0.5,
                                                                            "femtosecond"),
}


@pytest.mark.parametrize("writer", NETCDF_WRITERS)
def test_netcdf_written_by_the_peers_reads_frame_for_frame(writer, tmp_path):
    ref = reference_frames()
    path = tmp_path / "traj.nc"
    NETCDF_WRITERS[writer](path, ref)
    system = system_of(N)
    for traj in (s.open_trajectory_auto(str(path), system), s.PyTrajectory.open_netcdf(str(path), system)):
        assert traj.count_frames() == FRAMES
        got = every(traj)
        assert got["frames"] == FRAMES
        assert np.allclose(got["coords"], ref["coords"], atol=1e-4)
        assert np.allclose(got["time_ps"], ref["time"], atol=1e-4)
        assert np.allclose([cell_of(got, f) for f in range(FRAMES)], ref["cell"], atol=1e-3)
        assert np.allclose(got["velocities"], ref["vel"], atol=1e-3)
        assert np.allclose(got["forces"], ref["frc"] * 41.84, atol=1e-2)  # kJ/(mol·nm)
    sel = s.PyTrajectory.open_netcdf(str(path), system).read_chunk(
        max_frames=9, atom_indices=[4, 1], include_velocities=True, include_forces=True)
    assert np.allclose(sel["coords"], ref["coords"][:, [4, 1]], atol=1e-4)
    assert np.allclose(sel["velocities"], ref["vel"][:, [4, 1]], atol=1e-3)
    assert np.allclose(sel["forces"], ref["frc"][:, [4, 1]] * 41.84, atol=1e-2)
    picked = s.PyTrajectory.open_netcdf(str(path), system).read_frames([3, 1, -4])
    assert picked["source_indices"] == [3, 1, 0]
    assert np.allclose(picked["coords"], ref["coords"][[3, 1, 0]], atol=1e-4)


def test_netcdf_files_that_are_not_read_say_why(tmp_path):
    ref = reference_frames()
    cdf5 = tmp_path / "cdf5.nc"
    netcdf4_file(cdf5, "NETCDF3_64BIT_DATA", ref)
    with pytest.raises(RuntimeError, match=r"CDF-5 .*nccopy -k 2"):
        s.open_trajectory_auto(str(cdf5), system_of(N))
    # NetCDF-4 is HDF5 underneath, whose library a damaged file can bring down.
    nc4 = tmp_path / "nc4.nc"
    netcdf4_file(nc4, "NETCDF4", ref, 2.0)
    with pytest.raises(RuntimeError, match=r"NetCDF-4 \(HDF5-based\) file.*nccopy -k 2"):
        s.open_trajectory_auto(str(nc4), system_of(N))
    other = tmp_path / "other.nc"
    d = netCDF4.Dataset(str(other), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "CF-1.6"
    d.close()
    with pytest.raises(RuntimeError, match=r"not an AMBER NetCDF file: its Conventions attribute is 'CF-1.6'"):
        s.PyTrajectory.open_netcdf(str(other), system_of(N))


def test_netcdf_that_grows_is_read_as_it_now_is(tmp_path):
    ref = reference_frames()
    path = tmp_path / "grow.nc"
    netcdf4_file(path, "NETCDF3_64BIT_OFFSET", ref)
    traj = s.open_trajectory_auto(str(path), system_of(N))
    assert traj.read_chunk(max_frames=2)["frames"] == 2
    d = netCDF4.Dataset(str(path), "a")
    d.variables["coordinates"][FRAMES] = ref["coords"][0] + 1
    d.variables["time"][FRAMES] = 99.0
    d.close()
    rest = traj.read_chunk(max_frames=10, include_time=True)
    assert rest["frames"] == FRAMES - 1 and rest["time_ps"][-1] == 99.0
    assert traj.count_frames() == FRAMES + 1
    # Another atom count is refused, by every call while it stays so.
    shutil.copy(path, tmp_path / "keep.nc")
    small = tmp_path / "small.nc"
    d = netCDF4.Dataset(str(small), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "AMBER"
    d.createDimension("frame", None)
    d.createDimension("atom", 2)
    d.createDimension("spatial", 3)
    d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))[0] = np.zeros((2, 3))
    d.close()
    shutil.copy(small, path)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="NetCDF trajectory .*: 2 atoms, expected 5"):
            traj.read_chunk()


# --- NetCDF written ---------------------------------------------------------------------------


def write_ours(path, ref, boxed=True, extras=True, triclinic=False):
    w = s.PyTrajectoryWriter.open(str(path), "netcdf", N)
    for f in range(FRAMES):
        kw = {"time_ps": float(ref["time"][f])}
        if boxed:
            if triclinic:
                kw["box_matrix"] = np.array([[30, 0, 0], [5, 31, 0], [-4, 3, 32]], np.float32)
            else:
                kw["box_lengths"] = ref["cell"][f, :3].astype(np.float32)
        if extras:
            kw["velocities"] = ref["vel"][f]
            kw["forces"] = ref["frc"][f] * 41.84
        w.write_frame(ref["coords"][f], **kw)
    del w


def test_our_netcdf_reads_in_mdanalysis_mdtraj_and_parmed(tmp_path):
    mda = pytest.importorskip("MDAnalysis")
    md = pytest.importorskip("mdtraj")
    from MDAnalysis.coordinates.TRJ import NCDFReader
    ref = reference_frames()
    ref["cell"][:, 3:] = 90
    path = tmp_path / "ours.nc"
    write_ours(path, ref)
    d = netCDF4.Dataset(str(path))
    assert d.file_format == "NETCDF3_64BIT_OFFSET" and d.Conventions == "AMBER" and d.ConventionVersion == "1.0"
    pyproject = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text())
    assert d.program == "sylo_py" and d.programVersion == pyproject["project"]["version"]
    # Velocities are stored in AMBER's unit, as sander stores them.
    v = d.variables["velocities"]
    v.set_auto_scale(False)
    assert v.units == "angstrom/picosecond"
    assert v.scale_factor.dtype == np.float32 and v.scale_factor == np.float32(20.455)
    np.testing.assert_allclose(v[:], ref["vel"] / 20.455, rtol=1e-6)
    d.close()
    with NCDFReader(str(path)) as r:
        assert r.n_frames == FRAMES
        for f, ts in enumerate(r):
            assert np.allclose(ts.positions, ref["coords"][f], atol=1e-4)
            assert np.allclose(ts.dimensions, ref["cell"][f], atol=1e-3)
            assert np.isclose(ts.time, ref["time"][f])
            assert np.allclose(ts.velocities, ref["vel"][f], atol=1e-4)
            assert np.allclose(ts.forces, ref["frc"][f] * 4.184, atol=1e-3)  # kJ/(mol·Å)
    with md.formats.NetCDFTrajectoryFile(str(path)) as f:
        xyz, time, lengths, angles = f.read()
    assert np.allclose(xyz, ref["coords"], atol=1e-4) and np.allclose(time, ref["time"])
    assert np.allclose(lengths, ref["cell"][:, :3]) and np.allclose(angles, 90)
    t = pmd.amber.NetCDFTraj.open_old(str(path))
    assert np.allclose(t.coordinates, ref["coords"], atol=1e-4)
    assert np.allclose(t.velocities, ref["vel"], atol=1e-4) and np.allclose(t.forces, ref["frc"], atol=1e-3)
    assert np.allclose(t.box, ref["cell"], atol=1e-3) and np.allclose(t.time, ref["time"])
    # And by us, frame for frame.
    got = every(s.open_trajectory_auto(str(path), system_of(N)))
    assert np.allclose(got["forces"], ref["frc"] * 41.84, rtol=1e-5)
    np.testing.assert_allclose(got["velocities"], ref["vel"], rtol=1e-6)


WATERS = 4


def sander_style_file(path, coords, vel):
    """A trajectory as sander writes one: velocities in AMBER's unit under
    scale_factor 20.455, times in ps."""
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions, d.ConventionVersion, d.program = "AMBER", "1.0", "sander"
    d.createDimension("frame", None)
    d.createDimension("spatial", 3)
    d.createDimension("atom", coords.shape[1])
    t = d.createVariable("time", "f4", ("frame",))
    t.units = "picosecond"
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    c.units = "angstrom"
    v = d.createVariable("velocities", "f4", ("frame", "atom", "spatial"))
    v.units = "angstrom/picosecond"
    v.scale_factor = np.float32(20.455)
    v.set_auto_scale(False)
    t[:] = np.arange(len(coords)) * 0.5
    c[:] = coords
    v[:] = vel / 20.455
    d.close()


def cpptraj_temperatures(tmp_path, trajectory):
    pdb = tmp_path / "waters.pdb"
    if not pdb.exists():
        rows = [f"ATOM  {3 * w + k + 1:5d}  {name:<3s} HOH  {w + 1:4d}       0.000   0.000   0.000  1.00  0.00"
                f"          {name[0]:>2s}" for w in range(WATERS) for k, name in enumerate(("O", "H1", "H2"))]
        pdb.write_text("\n".join(rows) + "\nEND\n")
    out = tmp_path / f"{trajectory.stem}.dat"
    script = tmp_path / f"{trajectory.stem}.in"
    script.write_text(f"parm {pdb}\ntrajin {trajectory}\ntemperature T out {out}\nrun\n")
    subprocess.run(["cpptraj", "-i", str(script)], check=True, capture_output=True, timeout=120)
    return np.loadtxt(out, comments="#")[:, 1]


def test_cpptraj_reads_our_netcdf_velocities_as_the_source_s(tmp_path):
    if not shutil.which("cpptraj"):
        pytest.skip("AmberTools' cpptraj is not installed")
    rng = np.random.default_rng(5)
    coords = rng.uniform(0, 20, (3, 3 * WATERS, 3)).astype(np.float32)
    vel = rng.normal(0, 4, (3, 3 * WATERS, 3)).astype(np.float32)  # Å/ps, about room temperature
    source = tmp_path / "sander.nc"
    sander_style_file(source, coords, vel)
    frames = every(s.PyTrajectory.open_netcdf(str(source), system_of(3 * WATERS)))
    np.testing.assert_allclose(frames["velocities"], vel, rtol=1e-6)
    copy = tmp_path / "ours.nc"
    with s.PyTrajectoryWriter.open(str(copy), "netcdf", 3 * WATERS) as w:
        for f in range(3):
            w.write_frame(frames["coords"][f], time_ps=float(frames["time_ps"][f]), velocities=frames["velocities"][f])
    want = cpptraj_temperatures(tmp_path, source)
    # cpptraj's kinetic temperature of the Å/ps given (3N degrees of freedom).
    mass = np.tile([15.999, 1.008, 1.008], WATERS)
    kinetic = 0.5 * (mass[:, None] * vel.astype(float) ** 2).sum(axis=(1, 2)) * 10  # J/mol
    np.testing.assert_allclose(want, 2 * kinetic / (9 * WATERS * 8.314462618), rtol=1e-4)
    np.testing.assert_allclose(cpptraj_temperatures(tmp_path, copy), want, rtol=1e-5)


def test_our_netcdf_holds_times_only_as_given(tmp_path):
    from MDAnalysis.coordinates.TRJ import NCDFReader
    ref = reference_frames(extras=False)
    bare = tmp_path / "untimed.nc"
    with s.PyTrajectoryWriter.open(str(bare), "netcdf", N) as w:
        for f in range(FRAMES):
            w.write_frame(ref["coords"][f])
    d = netCDF4.Dataset(str(bare))
    assert "time" not in d.variables
    d.close()
    got = every(s.open_trajectory_auto(str(bare), system_of(N)))
    assert got["time_ps"] is None and np.array_equal(got["coords"], ref["coords"])
    with warnings.catch_warnings():
        # MDAnalysis's words on a file without times and a reader without a dt
        warnings.filterwarnings("ignore", "NCDF trajectory does not contain `time` information", UserWarning)
        warnings.filterwarnings("ignore", "Reader has no dt information, set to 1.0 ps", UserWarning)
        with NCDFReader(str(bare)) as r:  # MDAnalysis's default dt of 1 ps
            assert [ts.time for ts in r] == [0.0, 1.0, 2.0, 3.0]
    with pytest.raises(KeyError):  # ParmEd has no times to give
        pmd.amber.NetCDFTraj.open_old(str(bare)).time
    # A time given to some frames only is refused at the first frame that
    # differs, the frames before it kept.
    for first, then, why in [(2.5, None, "NetCDF frame 2 has no time, the first frame had:"),
                             (None, 2.5, "NetCDF frame 2 has time, the first frame had none:")]:
        path = tmp_path / "mixed.nc"
        w = s.PyTrajectoryWriter.open(str(path), "netcdf", N)
        for f in range(2):
            w.write_frame(ref["coords"][f], time_ps=first if first is None else first + f)
        with pytest.raises(RuntimeError, match=why + " a NetCDF file keeps the first frame's variables"):
            w.write_frame(ref["coords"][2], time_ps=then)
        w.write_frame(ref["coords"][3], time_ps=first)
        w.close()
        back = every(s.open_trajectory_auto(str(path), system_of(N)))
        assert np.array_equal(back["coords"], ref["coords"][[0, 1, 3]])
        assert (back["time_ps"] is None) == (first is None)


def test_our_netcdf_without_box_and_with_a_triclinic_one(tmp_path):
    from MDAnalysis.coordinates.TRJ import NCDFReader
    ref = reference_frames(extras=False)
    bare = tmp_path / "bare.nc"
    write_ours(bare, ref, boxed=False, extras=False)
    d = netCDF4.Dataset(str(bare))
    assert "cell_lengths" not in d.variables and "velocities" not in d.variables
    d.close()
    got = every(s.open_trajectory_auto(str(bare), system_of(N)))
    assert got["box_matrix"] is None and got["velocities"] is None
    tri = tmp_path / "tri.nc"
    write_ours(tri, ref, triclinic=True, extras=False)
    m = np.array([[30, 0, 0], [5, 31, 0], [-4, 3, 32]], float)
    got = every(s.open_trajectory_auto(str(tri), system_of(N)))
    with NCDFReader(str(tri)) as r:
        assert np.allclose(r.ts.dimensions, cell_of(got), atol=1e-3)
    assert np.allclose(got["box_matrix"][0], m, atol=1e-3)
    # A frame without a box after boxed ones holds the zero cell, read as
    # none (as cpptraj reads it); a box where the first frame had none, which
    # the file has no variable for, is refused, and the frames before it stay.
    w = s.PyTrajectoryWriter.open(str(tmp_path / "mixed.nc"), "netcdf", N)
    w.write_frame(ref["coords"][0], box_lengths=np.full(3, 20, np.float32))
    w.write_frame(ref["coords"][1])
    w.close()
    got = every(s.open_trajectory_auto(str(tmp_path / "mixed.nc"), system_of(N)))
    assert got["frames"] == 2 and np.allclose(got["box"][0], 20) and np.isnan(got["box"][1]).all()
    w = s.PyTrajectoryWriter.open(str(tmp_path / "mixed.nc"), "netcdf", N)
    w.write_frame(ref["coords"][0])
    with pytest.raises(RuntimeError, match="NetCDF frame 1 has box, the first frame had none"):
        w.write_frame(ref["coords"][1], box_lengths=np.full(3, 20, np.float32))
    del w
    assert s.open_trajectory_auto(str(tmp_path / "mixed.nc"), system_of(N)).count_frames() == 1


# --- mdcrd --------------------------------------------------------------------------------------


def mdcrd_frames(n, frames, seed=3):
    rng = np.random.default_rng(seed)
    return rng.uniform(-99, 999, (frames, n, 3)).round(3), rng.uniform(20, 60, (frames, 3)).round(3)


@pytest.mark.parametrize("boxed", [False, True], ids=["no box", "box"])
@pytest.mark.parametrize("peer", ["ParmEd", "MDTraj"])
def test_mdcrd_written_by_the_peers_reads_frame_for_frame(peer, boxed, tmp_path):
    n, frames = 7, 3
    xyz, box = mdcrd_frames(n, frames)
    path = tmp_path / "run.mdcrd"
    if peer == "ParmEd":
        t = pmd.amber.AmberMdcrd(str(path), n, boxed, mode="w")
        for f in range(frames):
            t.add_coordinates(xyz[f])
            if boxed:
                t.add_box(box[f])
        t.close()
    else:
        md = pytest.importorskip("mdtraj")
        with md.formats.MDCRDTrajectoryFile(str(path), n_atoms=n, mode="w") as t:
            t.write(xyz, box if boxed else None)
    for name in ("run.mdcrd", "run.crd", "run.trj"):
        if name != "run.mdcrd":
            shutil.copy(path, tmp_path / name)
        for traj in (s.open_trajectory_auto(str(tmp_path / name), system_of(n)),
                     s.PyTrajectory.open_mdcrd(str(tmp_path / name), system_of(n))):
            assert traj.count_frames() == frames
            got = traj.read_chunk(max_frames=10)
            assert np.allclose(got["coords"], xyz, atol=1e-3), name
            if boxed:
                assert np.allclose(got["box"], box, atol=1e-3), name
            else:
                assert got["box"] is None and got["box_matrix"] is None, name


def test_mdcrd_box_is_told_by_the_first_frame_and_a_cut_frame_is_told_once(tmp_path):
    # 2 atoms in 2 boxed frames and in 3 unboxed ones both make 18 values.
    xyz, box = mdcrd_frames(2, 3)
    boxed = tmp_path / "boxed.mdcrd"
    t = pmd.amber.AmberMdcrd(str(boxed), 2, True, mode="w")
    for f in range(2):
        t.add_coordinates(xyz[f])
        t.add_box(box[f])
    t.close()
    bare = tmp_path / "bare.mdcrd"
    t = pmd.amber.AmberMdcrd(str(bare), 2, False, mode="w")
    for f in range(3):
        t.add_coordinates(xyz[f])
    t.close()
    got = s.open_trajectory_auto(str(boxed), system_of(2)).read_chunk(max_frames=9)
    assert got["frames"] == 2 and np.allclose(got["box"], box[:2])
    # Two atoms' lines of six values could be six-value box lines: the caller says.
    got = s.open_trajectory_auto(str(bare), system_of(2), has_box=False).read_chunk(max_frames=9)
    assert got["frames"] == 3 and got["box"] is None and np.allclose(got["coords"], xyz)
    # A last frame cut short: the whole frames before it read, told once.
    lines = (tmp_path / "bare.mdcrd").read_text().splitlines()
    n, frames = 7, 3
    xyz, _ = mdcrd_frames(n, frames)
    cut = tmp_path / "cut.mdcrd"
    t = pmd.amber.AmberMdcrd(str(cut), n, False, mode="w")
    for f in range(frames):
        t.add_coordinates(xyz[f])
    t.close()
    lines = cut.read_text().splitlines(keepends=True)
    cut.write_text("".join(lines[:-1]))
    traj = s.open_trajectory_auto(str(cut), system_of(n))
    with pytest.warns(UserWarning) as told:
        assert np.allclose(traj.read_frame_range(0, 2)["coords"], xyz[:2], atol=1e-3)
        traj.reset()
        assert traj.read_chunk(max_frames=10)["frames"] == 2
        assert traj.count_frames() == len(traj) == 2
        assert traj.read_frames([-1])["source_indices"] == [1]
    assert [str(w.message) for w in told] == [
        f"{cut}: frame 2 is cut (the file ends in line 2 of its 3): read as its 2 whole frames, frame 2 dropped"]
    # A system of another size does not fit the file's lines.
    with pytest.raises(RuntimeError, match="mdcrd holds 3 coordinate lines where a frame of 90 atoms takes 27"):
        s.open_trajectory_auto(str(bare), system_of(90))


# --- refusals name the file, what it holds and the way out --------------------------------------

NOT_READ = {  # extension: words of the from_file refusal, words of the trajectory refusal
    "nc": ("is a trajectory, which holds no topology", None),
    "mdcrd": ("is a trajectory, which holds no topology", None),
    "tpr": ("gmx editconf -f topol.tpr -o conf.gro", "gmx trjconv -s topol.tpr"),
    "dms": ("OpenMM's DesmondDMSFile", "OpenMM's DesmondDMSFile"),
    "mmtf": ("convert it with chemfiles", "convert it with chemfiles"),
    "prmtop": (None, "read it with PySystem.from_file and open the trajectory beside it"),
}


@pytest.mark.parametrize("ext", NOT_READ)
def test_refusals_name_the_file_its_format_and_the_way_out(ext, tmp_path):
    structure, trajectory = NOT_READ[ext]
    path = str(tmp_path / f"x.{ext}")
    with open(path, "w") as f:
        f.write("x\n")
    if structure:
        for call in (lambda: s.PySystem.from_file(path), lambda: s.PyStructureWriter.open(path, 2)):
            with pytest.raises(RuntimeError) as e:
                call()
            assert f"'{ext}'" in str(e.value) or f"format: {ext}" in str(e.value)
            assert f"{path} is " in str(e.value) and structure in str(e.value), str(e.value)
    if trajectory:
        with pytest.raises(ValueError) as e:
            s.open_trajectory_auto(path, system_of(2))
        assert str(e.value).startswith(f"unsupported trajectory format '{ext}' for {path}: ")
        assert trajectory in str(e.value), str(e.value)

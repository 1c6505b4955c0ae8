"""AMBER NetCDF files read by the module's own classic-format reader: packed
values (scale_factor, add_offset), the Conventions words, unwritten times,
values that are not finite, and damaged files (mutated real files, headers
declaring more than the file holds), each read or refused with the process
alive, in bounded time and memory."""
import os
import re
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import sylo_py as s
from conftest import SANITIZED, read_every_way

netCDF4 = pytest.importorskip("netCDF4")

N, FRAMES = 4, 3


def system_of(n=N):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def amber_file(path, conventions="AMBER", form="NETCDF3_64BIT_OFFSET", coords=None, time=True, box=True,
               packed=None):
    """An AMBER trajectory written by netCDF4; `packed` gives (scale_factor,
    add_offset) for coordinates and cell_lengths, stored packed."""
    rng = np.random.default_rng(5)
    ref = rng.uniform(-20, 20, (FRAMES, N, 3)).astype(np.float32) if coords is None else coords
    d = netCDF4.Dataset(str(path), "w", format=form)
    d.Conventions = conventions
    d.createDimension("frame", None)
    d.createDimension("atom", N)
    d.createDimension("spatial", 3)
    d.createDimension("cell_spatial", 3)
    d.createDimension("cell_angular", 3)
    if time:
        d.createVariable("time", "f4", ("frame",)).units = "picosecond"
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    c.units = "angstrom"
    if box:
        lengths = d.createVariable("cell_lengths", "f8", ("frame", "cell_spatial"))
        angles = d.createVariable("cell_angles", "f8", ("frame", "cell_angular"))
        angles.units = "degree"
    if packed:
        for v in (c, lengths):
            v.scale_factor, v.add_offset = packed
    c[:] = ref  # netCDF4 packs on writing: stored = (value - add_offset) / scale_factor
    if box:
        lengths[:] = np.tile([30.0, 31.0, 32.0], (FRAMES, 1))
        angles[:] = np.tile([90.0, 90.0, 90.0], (FRAMES, 1))
    if time:
        d.variables["time"][:] = np.arange(FRAMES) + 1.0
    d.close()
    return ref


def read_all(path):
    return s.open_trajectory_auto(str(path), system_of()).read_chunk(max_frames=100, include_time=True)


@pytest.mark.parametrize("variables, held", [(("velocities",), "velocities"), (("forces",), "forces"),
                                             (("velocities", "forces"), "velocities and forces"), ((), None)])
def test_velocity_and_force_companions_are_named_as_such(tmp_path, variables, held):
    """A run's velocities or forces written apart, which cpptraj reads as
    mdvel/mdfrc beside the coordinates, are refused saying what they are."""
    path = tmp_path / "companion.nc"
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "AMBER"
    d.createDimension("frame", None)
    d.createDimension("atom", N)
    d.createDimension("spatial", 3)
    for name in variables:
        d.createVariable(name, "f4", ("frame", "atom", "spatial"))[:] = np.ones((FRAMES, N, 3), np.float32)
    d.close()
    said = (f"AMBER NetCDF file holds {held} and no coordinates: a companion of a run's trajectory, which is "
            "not read (read the run's coordinates file)" if held else "AMBER NetCDF file has no coordinates variable")
    with pytest.raises(RuntimeError, match=re.escape(said)):
        read_all(path)


def test_packed_values_unpack_as_netcdf4_reads_them(tmp_path):
    path = tmp_path / "packed.nc"
    ref = amber_file(path, packed=(0.5, 100.0))
    d = netCDF4.Dataset(str(path))
    d.set_auto_maskandscale(False)
    stored = d.variables["coordinates"][:]
    d.close()
    assert np.abs(stored - ref).max() > 50  # the file really holds them packed
    got = read_all(path)
    assert np.allclose(got["coords"], ref, atol=1e-4)
    assert np.allclose(np.diagonal(got["box_matrix"], axis1=1, axis2=2), [30.0, 31.0, 32.0])


# Factors of either sign, as LAMMPS (a trajectory) and cpptraj (a restart)
# write them: -0.856 on velocities beside positive ones elsewhere.
SIGNED_FACTORS = {"coordinates": (-0.455, 3.0), "velocities": (-0.856, 0.0), "forces": (-1.25, 0.5),
                  "cell_lengths": (1.765, 0.0), "cell_angles": (-0.5, 0.0), "time": (-0.005, 1.0)}


@pytest.mark.parametrize("restart", [False, True], ids=["trajectory", "restart"])
def test_scale_factors_of_either_sign_unpack_as_netcdf4_reads_them(tmp_path, restart):
    path = tmp_path / ("signed.ncrst" if restart else "signed.nc")
    rng = np.random.default_rng(11)
    frames = 1 if restart else FRAMES
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions, d.ConventionVersion = ("AMBERRESTART" if restart else "AMBER"), "1.0"
    if not restart:
        d.createDimension("frame", None)
    for name, length in (("atom", N), ("spatial", 3), ("cell_spatial", 3), ("cell_angular", 3)):
        d.createDimension(name, length)
    lead = () if restart else ("frame",)
    shapes = {"coordinates": ("atom", "spatial"), "velocities": ("atom", "spatial"),
              "forces": ("atom", "spatial"), "cell_lengths": ("cell_spatial",),
              "cell_angles": ("cell_angular",), "time": ()}
    stored = {"coordinates": rng.uniform(-40, 0, (frames, N, 3)), "velocities": rng.normal(0, 5, (frames, N, 3)),
              "forces": rng.normal(0, 5, (frames, N, 3)), "cell_lengths": np.full((frames, 3), 17.0),
              "cell_angles": np.full((frames, 3), -180.0), "time": -200.0 * np.arange(1, frames + 1)}
    units = {"coordinates": "angstrom", "forces": "kilocalorie/mole/angstrom", "cell_lengths": "angstrom",
             "cell_angles": "degree", "time": "picosecond"}  # velocities without units, as LAMMPS writes them
    for name, dims in shapes.items():
        v = d.createVariable(name, "f8" if name.startswith("cell") or name == "time" else "f4", lead + dims)
        v.set_auto_scale(False)
        v.scale_factor, v.add_offset = SIGNED_FACTORS[name]
        if name in units:
            v.units = units[name]
        v[:] = stored[name][0] if restart else stored[name]
    d.close()
    d = netCDF4.Dataset(str(path))  # netCDF4 unpacks: stored × scale_factor + add_offset
    want = {name: np.asarray(d.variables[name][:], np.float64).reshape(stored[name].shape) for name in shapes}
    d.close()
    assert (want["coordinates"] > 0).all() and (want["velocities"] * stored["velocities"] < 0).all()
    got = s.PyTrajectory.open_netcdf(str(path), system_of()).read_chunk(
        max_frames=10, include_time=True, include_velocities=True, include_forces=True)
    assert got["frames"] == frames
    np.testing.assert_allclose(got["coords"], want["coordinates"], rtol=1e-6)
    np.testing.assert_allclose(got["velocities"], want["velocities"], rtol=1e-6)
    np.testing.assert_allclose(got["forces"], want["forces"] * 41.84, rtol=1e-6)  # kcal/(mol Å) as kJ/(mol nm)
    np.testing.assert_allclose(got["time_ps"], want["time"], rtol=1e-6)
    lengths = np.linalg.norm(got["box_matrix"], axis=2)
    np.testing.assert_allclose(lengths, want["cell_lengths"], rtol=1e-6)
    assert (want["cell_angles"] == 90.0).all() and np.count_nonzero(got["box_matrix"] - np.diag(
        lengths[0])) == 0


@pytest.mark.parametrize("conventions, read", [
    ("AMBER", True), ("AMBER,CF-1.6", True), ("CF-1.6 AMBER", True), ("CF-1.6, AMBER", True),
    ("AMBERX", False), ("XAMBER", False), ("NOT_AMBER", False), ("AMBER-like", False),
])
def test_conventions_hold_the_word_amber(tmp_path, conventions, read):
    path = tmp_path / "conv.nc"
    amber_file(path, conventions=conventions)
    if read:
        assert read_all(path)["frames"] == FRAMES
    else:
        with pytest.raises(RuntimeError, match=f"not an AMBER NetCDF file: its Conventions attribute is "
                                               f"'{conventions}'"):
            read_all(path)


def test_times_left_unwritten_are_none(tmp_path):
    # A time variable never written holds its fill value: no time.
    path = tmp_path / "untimed.nc"
    amber_file(path, time=False)
    d = netCDF4.Dataset(str(path), "a")
    d.createVariable("time", "f4", ("frame",))
    d.close()
    assert read_all(path)["time_ps"] is None
    # Written for one frame of three: the others have none.
    d = netCDF4.Dataset(str(path), "a")
    d.variables["time"][1] = 7.5
    d.close()
    traj = s.open_trajectory_auto(str(path), system_of())
    times = [traj.read_chunk(max_frames=1, include_time=True)["time_ps"] for _ in range(FRAMES)]
    assert times[0] is None and times[2] is None and list(times[1]) == [7.5]
    # A _FillValue of the file's own stands for unwritten too.
    own = tmp_path / "own_fill.nc"
    amber_file(own, time=False)
    d = netCDF4.Dataset(str(own), "a")
    t = d.createVariable("time", "f4", ("frame",), fill_value=-1.0)
    t[0] = 2.0
    d.close()
    traj = s.open_trajectory_auto(str(own), system_of())
    assert list(traj.read_chunk(max_frames=1, include_time=True)["time_ps"]) == [2.0]
    assert traj.read_chunk(max_frames=1, include_time=True)["time_ps"] is None


@pytest.mark.parametrize("var, index, value", [
    ("coordinates", (2, 3, 1), np.nan), ("coordinates", (0, 0, 0), np.inf),
    ("velocities", (1, 2, 2), -np.inf), ("cell_lengths", (2, 1), np.nan), ("cell_angles", (0, 2), np.inf),
])
def test_values_not_finite_are_refused_naming_variable_and_index(tmp_path, var, index, value):
    path = tmp_path / "nonfinite.nc"
    amber_file(path)
    d = netCDF4.Dataset(str(path), "a")
    if var == "velocities":
        d.createVariable("velocities", "f4", ("frame", "atom", "spatial"))[:] = np.zeros((FRAMES, N, 3))
    d.variables[var][index] = value
    d.close()
    traj = s.open_trajectory_auto(str(path), system_of())
    idx = ", ".join(map(str, index))
    with pytest.raises(RuntimeError, match=rf"frame {index[0]}: AMBER NetCDF variable {var} holds "
                                           rf"-?(nan|inf) at index \[{idx}\], not a finite number"):
        traj.read_chunk(max_frames=100, include_velocities=True)
    # The frames before it read, into an array too.
    traj = s.open_trajectory_auto(str(path), system_of())
    if index[0] > 0:
        assert traj.read_chunk(max_frames=index[0])["frames"] == index[0]
    if var == "coordinates":
        with pytest.raises(RuntimeError, match=f"variable {var} holds"):
            traj.read_chunk_into(np.empty((FRAMES, N, 3), np.float32))


@pytest.mark.parametrize("packed", [None, (0.37, 0.0), (0.37, -12.5)])
def test_chunks_too_large_for_the_caches_read_as_single_frames(tmp_path, packed):
    # 16 frames of 30,001 atoms pass the size past which a chunk is written
    # around the caches: the same floats as frame by frame, in every packing.
    n, frames = 30_001, 16
    path = tmp_path / "large.nc"
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "AMBER"
    d.createDimension("frame", None), d.createDimension("atom", n), d.createDimension("spatial", 3)
    c = d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))
    if packed:
        c.scale_factor, c.add_offset = packed
    c[:] = np.random.default_rng(3).uniform(-90, 90, (frames, n, 3)).astype(np.float32)
    d.close()
    system = system_of(n)
    read_every_way(path, system, frames)
    # A value not finite deep in the chunk is found and named there.
    d = netCDF4.Dataset(str(path), "a")
    d.set_auto_maskandscale(False)
    d.variables["coordinates"][11, 29_999, 2] = np.float32(np.inf)
    d.close()
    with pytest.raises(RuntimeError, match=r"frame 11: .*coordinates holds inf at index \[11, 29999, 2\]"):
        s.open_trajectory_auto(str(path), system).read_chunk(max_frames=frames)
    # Frame by frame into one array, which is turned where it lies.
    traj, one = s.open_trajectory_auto(str(path), system), np.empty((1, n, 3), np.float32)
    assert [traj.read_chunk_into(one) for _ in range(11)] == [1] * 11
    with pytest.raises(RuntimeError, match=r"frame 11: .*coordinates holds inf at index \[11, 29999, 2\]"):
        traj.read_chunk_into(one)


def test_a_large_file_cut_while_open_is_read_to_its_cut(tmp_path):
    # Large files are read through a mapping of their pages: frames a cut
    # took away after the open are told as cut, never touched.
    n, frames = 30_001, 8
    path = tmp_path / "large.nc"
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "AMBER"
    d.createDimension("frame", None), d.createDimension("atom", n), d.createDimension("spatial", 3)
    ref = np.random.default_rng(4).uniform(-90, 90, (frames, n, 3)).astype(np.float32)
    d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))[:] = ref
    d.close()
    traj = s.open_trajectory_auto(str(path), system_of(n))
    got = traj.read_chunk(max_frames=2)
    assert np.array_equal(got["coords"], ref[:2])
    os.truncate(path, path.stat().st_size - 12 * n * 5 - 100)  # inside frame 2
    with pytest.warns(UserWarning, match=f"{path}: frame 2 is cut .*read as its 2 whole frames"):
        assert traj.read_chunk(max_frames=1) is None


# --- damaged files -------------------------------------------------------------------------------

CHILD = textwrap.dedent("""
    import resource, sys
    import sylo_py as s
    if sys.argv[2] == "limit":
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    system = s.PySystem.from_arrays({"name": ["C"] * min(int(sys.argv[3]), 1000)})
    try:
        t = s.open_trajectory_auto(sys.argv[1], system, format="netcdf")
        n = 0
        while (c := t.read_chunk(max_frames=4, include_velocities=True, include_forces=True)) is not None:
            n += c["frames"]
        print("read", n)
    except (RuntimeError, ValueError, MemoryError) as e:
        print("refused", e)
""")


def classic_header(numrecs, atoms, version=2, begin=None, extra_fixed=0):
    """A CDF-1/CDF-2 header of an AMBER trajectory: frame (record), atom and
    spatial dimensions and one float coordinates variable; no data after it."""
    def name(t):
        b = t.encode()
        return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)

    def text_att(key, value):
        v = value.encode()
        return name(key) + struct.pack(">II", 2, len(v)) + v + b"\0" * (-len(v) % 4)

    off = ">I" if version == 1 else ">Q"
    dims = struct.pack(">II", 0x0A, 3) + name("frame") + struct.pack(">I", 0) + name("atom") + \
        struct.pack(">I", atoms) + name("spatial") + struct.pack(">I", 3)
    gatts = struct.pack(">II", 0x0C, 1) + text_att("Conventions", "AMBER")
    var = name("coordinates") + struct.pack(">I", 3) + struct.pack(">III", 0, 1, 2) + struct.pack(">II", 0, 0) + \
        struct.pack(">II", 5, min(12 * atoms, 0xFFFFFFFF))
    head_len = 8 + len(dims) + len(gatts) + 8 + len(var) + (4 if version == 1 else 8)
    var += struct.pack(off, begin if begin is not None else head_len)
    return b"CDF" + bytes([version]) + struct.pack(">I", numrecs) + dims + gatts + struct.pack(">II", 0x0B, 1) + var


@pytest.mark.parametrize("version", [1, 2])
def test_data_placed_inside_the_header_is_refused_naming_the_variable(tmp_path, version):
    """A variable's data lies after the header: a begin of 0, or one inside
    the header's own bytes, would read the header as coordinates."""
    head = len(classic_header(2, N, version))
    system = system_of()
    for begin in (0, head // 2, head - 1):
        path = tmp_path / f"begin{begin}.nc"
        path.write_bytes(classic_header(2, N, version, begin=begin) + b"\x3f" * (2 * 12 * N))
        with pytest.raises(RuntimeError, match=re.escape(
                f"{path}: AMBER NetCDF variable coordinates begins at byte {begin}, inside the file's header of "
                f"{head} bytes: the header is damaged")):
            s.open_trajectory_auto(str(path), system)
    # Right after the header, the same bytes read.
    path = tmp_path / "after.nc"
    path.write_bytes(classic_header(2, N, version) + b"\x3f\x80\0\0" * (2 * 3 * N))
    got = s.open_trajectory_auto(str(path), system).read_chunk(max_frames=9)
    assert got["frames"] == 2 and (got["coords"] == 1.0).all()


def damaged_files(tmp):
    """(name, path, atoms) of each damaged file."""
    out = []
    # Classic headers that declare 4-17 GiB of data, a few bytes long.
    for gib in (4, 8, 16, 17):
        p = tmp / f"declares_{gib}GiB.nc"  # by its record count
        p.write_bytes(classic_header((gib << 30) // (12 * N), N) + b"\0" * 64)
        out.append((f"classic header declaring {gib} GiB", p, N))
        atoms = (gib << 30) // 12 // 4
        p = tmp / f"declares_{gib}GiB_of_atoms.nc"
        p.write_bytes(classic_header(4, atoms) + b"\0" * 64)
        out.append((f"classic header declaring {gib} GiB of atoms", p, atoms))
    p = tmp / "huge_begin.nc"
    p.write_bytes(classic_header(1, N, begin=(1 << 63) + 5) + b"\0" * 64)
    out.append(("coordinates begin past 2^63", p, N))
    # A real file whose record count is raised to 0x7fffffff, and one whose
    # records end inside the last frame.
    real = tmp / "real.nc"
    amber_file(real)
    data = bytearray(real.read_bytes())
    data[4:8] = struct.pack(">I", 0x7FFFFFFF)
    p = tmp / "records_raised.nc"
    p.write_bytes(bytes(data))
    out.append(("record count raised to 0x7fffffff", p, N))
    p = tmp / "cut.nc"
    p.write_bytes(real.read_bytes()[:-60])
    out.append(("file cut inside its last frame", p, N))
    for cut in (4, 12, 40, 100):
        p = tmp / f"header_cut_{cut}.nc"
        p.write_bytes(real.read_bytes()[:cut])
        out.append((f"header cut at byte {cut}", p, N))
    # Bytes flipped in the headers of real classic and NetCDF-4 files.
    nc4 = tmp / "real4.nc"
    amber_file(nc4, form="NETCDF4")
    rng = np.random.default_rng(126)
    for src, label, reach, count in ((real, "classic", 400, 30), (nc4, "NetCDF-4", 2048, 10)):
        base = src.read_bytes()
        for k in range(count // 2 if SANITIZED else count):
            data = bytearray(base)
            for at in rng.integers(0, min(reach, len(base)), 1 + k % 4):
                data[at] ^= int(rng.integers(1, 256))
            p = tmp / f"{label}_{k}.nc"
            p.write_bytes(bytes(data))
            out.append((f"{label} header mutation {k}", p, N))
    return out


def test_damaged_files_are_read_or_refused_with_the_process_alive(tmp_path):
    limit = "none" if SANITIZED else "limit"  # a sanitizer's shadow memory needs the address space

    def run(case):
        label, path, atoms = case
        return case, subprocess.run([sys.executable, "-c", CHILD, str(path), limit, str(atoms)],
                                    capture_output=True, text=True, timeout=60, env=os.environ)

    with ThreadPoolExecutor(2) as pool:
        for (label, path, atoms), done in pool.map(run, damaged_files(tmp_path)):
            assert done.returncode == 0, f"{label}: ended with {done.returncode}: {done.stderr[-2000:]}"
            assert done.stdout.startswith(("read", "refused")), f"{label}: {done.stdout} {done.stderr[-500:]}"
            if "GiB of atoms" in label or "2^63" in label or "header cut" in label:
                assert done.stdout.startswith("refused"), f"{label}: {done.stdout}"
            elif "GiB" in label:  # a record count past the file's end: its one whole frame, the cut told
                assert done.stdout == "read 1\n" and "frame 1 is cut" in done.stderr, f"{label}: {done.stdout}"
            if "HDF5-based" in done.stdout:
                assert "nccopy -k 2" in done.stdout


def test_damaged_classic_files_keep_their_whole_frames(tmp_path):
    real = tmp_path / "real.nc"
    ref = amber_file(real)
    data = bytearray(real.read_bytes())
    data[4:8] = struct.pack(">I", 0x7FFFFFFF)
    raised = tmp_path / "raised.nc"
    raised.write_bytes(bytes(data))
    cut = tmp_path / "cut.nc"
    cut.write_bytes(real.read_bytes()[:-60])  # inside the last frame's coordinates
    # A record count raised past frames none of whose bytes are there is
    # damage: refused at that frame. A file that ends inside its last frame
    # is its whole frames, told once.
    for path, whole in ((raised, FRAMES), (cut, FRAMES - 1)):
        traj = s.open_trajectory_auto(str(path), system_of())
        got = traj.read_chunk(max_frames=whole)
        assert got["frames"] == whole and np.array_equal(got["coords"], ref[:whole])
        if path == raised:
            with pytest.raises(RuntimeError, match=f"frame {whole}: the NetCDF header counts"):
                traj.read_chunk()
        else:
            with pytest.warns(UserWarning, match=f"{cut}: frame {whole} is cut"):
                assert traj.read_chunk() is None


BIG_HEADERS = textwrap.dedent("""
    import resource, sys
    import sylo_py as s
    if sys.argv[3] == "limit":
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    system = s.PySystem.from_arrays({"name": ["C"] * 4})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def outcome(call):
        try:
            return f"read {call()}"
        except (RuntimeError, MemoryError) as e:
            return f"refused {type(e).__name__}: {e}"
    print(outcome(lambda: s.open_trajectory_auto(sys.argv[1], system)))
    t = s.open_trajectory_auto(sys.argv[2], system)
    print(outcome(lambda: t.read_frames([0])["frames"]))
    print(outcome(lambda: t.count_frames()))
    t.reset()
    print(outcome(lambda: t.read_chunk()["frames"]))
    print("grew", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
""")


@pytest.mark.parametrize("version", [1, 2])
def test_a_header_declaring_16_gib_takes_nothing_for_it(tmp_path, version):
    # In a child under an address-space limit: memory reserved for what the
    # header declares fails there even where it is never written.
    atoms = tmp_path / "atoms.nc"
    atoms.write_bytes(classic_header(4, (16 << 30) // 48, version) + b"\0" * 64)
    frames = tmp_path / "frames.nc"
    frames.write_bytes(classic_header((16 << 30) // (12 * N), N, version) + b"\0" * 64)
    done = subprocess.run([sys.executable, "-c", BIG_HEADERS, str(atoms), str(frames),
                           "none" if SANITIZED else "limit"],
                          capture_output=True, text=True, timeout=60, env=os.environ)
    assert done.returncode == 0, done.stderr[-2000:]
    opened, first, counted, streamed, grew = done.stdout.splitlines()
    assert opened.startswith("refused RuntimeError: trajectory atom count 357913941 does not match"), opened
    # The one whole frame the file holds reads, and the cut after it is told.
    assert (first, counted, streamed) == ("read 1",) * 3, (first, counted, streamed)
    assert "frame 1 is cut (the file ends in its coordinates (" in done.stderr and \
        "where the header counts 357913941 frames" in done.stderr
    assert int(grew.split()[1]) < 200_000, grew  # KiB written

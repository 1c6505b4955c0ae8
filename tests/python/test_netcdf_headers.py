"""AMBER NetCDF headers whose layout does not add up. Files of each writer
at hand (ours, cpptraj, MDAnalysis, ParmEd, netCDF4), trajectories and
restarts, have one header field each changed at random (a type, a shape, a
vsize, a begin, a dimension's length, the record count, a fixed variable
made a record one): each frame ours reads equals netCDF4's reading of the
same file or, where netCDF4 refuses it, the unchanged file's. Run as a
script for more rounds: python3 test_netcdf_headers.py ROUNDS."""
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import sylo_py as s

netCDF4 = pytest.importorskip("netCDF4")

N = 5
SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8}


def header_fields(b):
    """(label, offset, size) of the numbers of a classic header that place
    data: the record count, dimension lengths, each variable's dimension
    ids, type, vsize and begin."""
    pos, out = 4, []

    def u32(label=None):
        nonlocal pos
        v = struct.unpack(">I", b[pos:pos + 4])[0]
        if label:
            out.append((label, pos, 4))
        pos += 4
        return v

    def name():
        nonlocal pos
        n = u32()
        text = b[pos:pos + n].decode()
        pos += (n + 3) & ~3
        return text

    def attributes():
        nonlocal pos
        u32()
        for _ in range(u32()):
            name()
            t, k = u32(), u32()
            pos += (SIZES[t] * k + 3) & ~3

    u32("numrecs")
    u32()
    for _ in range(u32()):
        u32(f"length of dimension {name()}")
    attributes()
    u32()
    for _ in range(u32()):
        v = name()
        for k in range(u32()):
            u32(f"{v} dimension {k}")
        attributes()
        u32(f"{v} type")
        u32(f"{v} vsize")
        if b[3] == 1:
            u32(f"{v} begin")
        else:
            out.append((f"{v} begin", pos, 8))
            pos += 8
    return out


def write_files(folder):
    """(name, path) of a trajectory and a restart from each writer."""
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 20, (3, N, 3)).astype(np.float32)
    pdb = folder / "t.pdb"
    with open(pdb, "w") as f:
        f.write("CRYST1   30.000   31.000   32.000  80.00  90.00  70.00 P 1           1\n")
        for m in range(3):
            f.write(f"MODEL     {m + 1:4d}\n")
            for i in range(N):
                f.write("ATOM  %5d  C   ALA A   1    %8.3f%8.3f%8.3f  1.00  0.00           C\n" % (
                    (i + 1,) + tuple(xyz[m, i])))
            f.write("ENDMDL\n")
    files = []
    subprocess.run(["cpptraj"], input=f"parm {pdb}\ntrajin {pdb}\ntrajout {folder}/cpptraj.nc netcdf\n"
                   f"trajout {folder}/cpptraj.ncrst ncrestart onlyframes 2\nrun\n", text=True,
                   capture_output=True, check=True, timeout=120)
    files += [("cpptraj trajectory", folder / "cpptraj.nc"), ("cpptraj restart", folder / "cpptraj.ncrst")]
    import MDAnalysis as mda
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(pdb))
        with mda.Writer(str(folder / "mda.nc"), N) as w:
            for _ in u.trajectory:
                w.write(u)
    files.append(("MDAnalysis trajectory", folder / "mda.nc"))
    from parmed.amber import NetCDFRestart, NetCDFTraj
    t = NetCDFTraj.open_new(str(folder / "parmed.nc"), N, box=True, crds=True, vels=True, frcs=True)
    for m in range(3):
        t.add_coordinates(xyz[m])
        t.add_velocities(xyz[m] * 0.1)
        t.add_forces(xyz[m] * 0.2)
        t.add_box([30, 31, 32, 80, 90, 70])
        t.add_time(m + 1.0)
    t.close()
    r = NetCDFRestart.open_new(str(folder / "parmed.ncrst"), N, box=True, vels=True, title="x")
    r.coordinates, r.velocities, r.box, r.time = xyz[0], xyz[0] * 0.1, [30, 31, 32, 80, 90, 70], 4.0
    r.close()
    files += [("ParmEd trajectory", folder / "parmed.nc"), ("ParmEd restart", folder / "parmed.ncrst")]
    w = s.PyTrajectoryWriter.open(str(folder / "ours.nc"), "netcdf", N)
    for m in range(3):
        w.write_frame(xyz[m], box_lengths=np.array([30, 31, 32], np.float32), time_ps=m + 1.0,
                      velocities=xyz[m] * 0.1)
    w.close()
    files.append(("our trajectory", folder / "ours.nc"))
    # netCDF4's classic form: a lone record variable of 2-byte numbers, unpadded.
    d = netCDF4.Dataset(str(folder / "short.nc"), "w", format="NETCDF3_CLASSIC")
    d.Conventions = "AMBER"
    d.createDimension("frame", None)
    d.createDimension("atom", N)
    d.createDimension("spatial", 3)
    c = d.createVariable("coordinates", "i2", ("frame", "atom", "spatial"))
    c.set_auto_scale(False)
    c.scale_factor = 0.01
    c[:] = np.round(xyz * 100).astype(np.int16)
    d.close()
    files.append(("netCDF4 short record", folder / "short.nc"))
    return files


def cell_matrix(lengths, angles):
    a, b, c = lengths
    al, be, ga = np.radians(angles)
    cx = c * np.cos(be)
    cy = c * (np.cos(al) - np.cos(be) * np.cos(ga)) / np.sin(ga)
    return np.array([[a, 0, 0], [b * np.cos(ga), b * np.sin(ga), 0], [cx, cy, np.sqrt(max(c * c - cx * cx - cy * cy, 0))]])


def ours(path):
    """The frames ours reads, each a dict, and the refusal that ended them."""
    frames, error = [], None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a cut last frame is told, and checked here by its values
        try:
            t = s.open_trajectory_auto(str(path), s.PySystem.from_arrays({"name": ["C"] * N}))
            while (c := t.read_chunk(max_frames=1, include_velocities=True)) is not None:
                f = {"coordinates": c["coords"][0].copy()}
                if c["time_ps"] is not None:
                    f["time"] = c["time_ps"][0]
                if c["velocities"] is not None:
                    f["velocities"] = c["velocities"][0].copy()
                if c["box"] is not None and not np.isnan(c["box"][0]).all():
                    f["box"] = c["box_matrix"][0].copy()
                frames.append(f)
        except (RuntimeError, ValueError, OSError) as e:
            error = str(e)
    return frames, error


def netcdf4_frame(d, f, restart):
    """Frame f of the variables ours reads, as netCDF4 reads them; None
    where netCDF4 cannot give it."""
    out = {}
    for name in ("coordinates", "time", "velocities"):
        if name not in d.variables:
            continue
        v = d.variables[name]
        try:
            x = np.asarray(v[:] if restart else v[f], dtype=np.float64)
        except (IndexError, ValueError, OSError, RuntimeError):
            return None
        if name == "time" and x.size == 1:
            out[name] = x.reshape(())
        else:
            out[name] = x.reshape(N, 3) if x.size == 3 * N else x
    if "cell_lengths" in d.variables and "cell_angles" in d.variables:
        try:
            lengths = np.asarray(d.variables["cell_lengths"][:] if restart else d.variables["cell_lengths"][f], float)
            angles = np.asarray(d.variables["cell_angles"][:] if restart else d.variables["cell_angles"][f], float)
            out["box"] = cell_matrix(lengths.reshape(3), angles.reshape(3))
        except (IndexError, ValueError, OSError, RuntimeError):
            return None
    return out


def same(mine, theirs):
    for k, x in mine.items():
        if k not in theirs or np.shape(theirs[k]) != np.shape(x):
            return False
        tol = 1e-3 if k == "box" else 0
        y = theirs[k]
        if not np.allclose(np.asarray(x, np.float64), np.asarray(y, np.float32).astype(np.float64),
                           rtol=tol or 1e-6, atol=tol or 1e-6, equal_nan=True):
            return False
    return True


def check_mutations(path, rounds, seed, tmp):
    """Counts of the outcomes, and the wrong readings found."""
    base = path.read_bytes()
    restart = path.suffix == ".ncrst"
    want, error = ours(path)
    assert error is None and want, error
    fields = header_fields(base)
    rng = np.random.default_rng(seed)
    counts = {"read": 0, "refused": 0}
    wrong = []
    for k in range(rounds):
        label, at, size = fields[int(rng.integers(len(fields)))]
        old = int.from_bytes(base[at:at + size], "big")
        kind = rng.integers(6)
        if kind == 0:
            new = old + int(rng.choice([-8, -4, -1, 1, 4, 8, 12, 24]))
        elif kind == 1:
            new = int(rng.integers(0, 7))  # a type, a dimension id, a small count
        elif kind == 2:
            new = 0
        elif kind == 3:
            new = 0xFFFFFFFF
        elif kind == 4:  # another field's value
            _, a2, s2 = fields[int(rng.integers(len(fields)))]
            new = int.from_bytes(base[a2:a2 + s2], "big")
        else:
            new = old * 2
        new %= 1 << (8 * size)
        if new == old:
            continue
        data = bytearray(base)
        data[at:at + size] = new.to_bytes(size, "big")
        mutated = tmp / f"m{seed}{path.suffix}"
        mutated.write_bytes(bytes(data))
        got, error = ours(mutated)
        counts["read" if error is None else "refused"] += 1
        if not got:
            continue
        try:
            d = netCDF4.Dataset(str(mutated))
        except OSError:
            d = None
        try:
            for f, frame in enumerate(got):
                theirs = netcdf4_frame(d, f, restart) if d is not None else None
                if theirs is None or not same(frame, theirs):
                    if not (f < len(want) and same(frame, want[f])):
                        wrong.append(f"{path.name}: {label} {old} -> {new}: frame {f} reads neither netCDF4's "
                                     f"values nor the unchanged file's")
                        break
        finally:
            if d is not None:
                d.close()
    return counts, wrong


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    return write_files(tmp_path_factory.mktemp("writers"))


def test_each_writers_files_read_as_netcdf4_reads_them(written):
    for name, path in written:
        frames, error = ours(path)
        assert error is None, (name, error)
        d = netCDF4.Dataset(str(path))
        try:
            for f, frame in enumerate(frames):
                assert same(frame, netcdf4_frame(d, f, path.suffix == ".ncrst")), (name, f)
        finally:
            d.close()


def test_header_mutations_never_read_a_wrong_value(written, tmp_path):
    wrong = []
    for k, (name, path) in enumerate(written):
        counts, found = check_mutations(path, 120, k, tmp_path)
        assert counts["refused"] > 0 and counts["read"] > 0, (name, counts)
        wrong += found
    assert not wrong, wrong[:10]


def layout_cases():
    # (label, field, new value, the refusal's words): each on ParmEd's file.
    return [
        ("time made double", "time type", 6, "variable time has a vsize of 4 bytes where its type and shape take 8"),
        ("coordinates moved 4 bytes on", "coordinates begin", +4,
         "variable velocities begins at byte"),
        ("coordinates moved 1 byte back", "coordinates begin", -1, "variable coordinates begins at byte"),
        ("a record dimension with a length", "length of dimension frame", 3,
         "variable time has a vsize of 4 bytes where its type and shape take 12"),
        ("a fixed variable made a record one", "spatial dimension 0", 0, "variable"),
        ("a fixed variable past the record", "cell_angular begin", +40, "variable cell_angular"),
        ("the last variable past its record", "cell_angles begin", +4,
         "variable cell_angles ends past the first record"),
    ]


@pytest.mark.parametrize("label, field, change, words", layout_cases(), ids=[c[0] for c in layout_cases()])
def test_a_header_whose_layout_does_not_add_up_is_refused_naming_the_variable(written, tmp_path, label, field,
                                                                              change, words):
    path = dict(written)["ParmEd trajectory"]
    base = bytearray(path.read_bytes())
    at, size = {f: (a, n) for f, a, n in header_fields(bytes(base))}[field]
    old = int.from_bytes(base[at:at + size], "big")
    new = old + change if field.endswith("begin") else change
    base[at:at + size] = new.to_bytes(size, "big")
    mutated = tmp_path / "m.nc"
    mutated.write_bytes(bytes(base))
    frames, error = ours(mutated)
    assert error is not None and f"{mutated}: AMBER NetCDF variable" in error and words in error, (label, error)
    assert error.endswith("the header is damaged"), error
    if label == "coordinates moved 1 byte back":
        assert f"byte {new}, inside variable time (which ends at byte {new + 1})" in error, error


def test_vsize_marks_the_library_and_scipy_write_are_taken(tmp_path):
    # 0xFFFFFFFF (a variable past 4 GiB), scipy's unpadded lone record
    # variable and its vsize 0 where no record was written: read as the
    # sizes their shapes give.
    from scipy.io import netcdf_file
    for name, frames, typ in (("empty.nc", 0, "f4"), ("bytes.nc", 3, "i1"), ("shorts.nc", 3, "i2")):
        path = tmp_path / name
        f = netcdf_file(str(path), "w")
        f.Conventions = "AMBER"
        f.createDimension("frame", None)
        f.createDimension("atom", N)
        f.createDimension("spatial", 3)
        v = f.createVariable("coordinates", typ, ("frame", "atom", "spatial"))
        if frames:
            v[:frames] = np.arange(frames * N * 3).reshape(frames, N, 3) % 100
        f.close()
        got, error = ours(path)
        assert error is None and len(got) == frames, (name, error)
        if frames:
            assert np.array_equal(got[2]["coordinates"], (np.arange(2 * 15, 3 * 15) % 100).reshape(N, 3))
    data = bytearray((tmp_path / "shorts.nc").read_bytes())
    at = {f: a for f, a, _ in header_fields(bytes(data))}["coordinates vsize"]
    data[at:at + 4] = b"\xff\xff\xff\xff"
    (tmp_path / "marked.nc").write_bytes(bytes(data))
    got, error = ours(tmp_path / "marked.nc")
    assert error is None and len(got) == 3


if __name__ == "__main__":
    import pathlib
    import tempfile
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        total, bad = {"read": 0, "refused": 0}, []
        for k, (name, path) in enumerate(write_files(tmp)):
            counts, found = check_mutations(path, rounds, 1000 + k, tmp)
            print(name, counts, len(found))
            for key in total:
                total[key] += counts[key]
            bad += found
        print("total", total, "wrong", len(bad))
        for line in bad[:40]:
            print(" ", line)

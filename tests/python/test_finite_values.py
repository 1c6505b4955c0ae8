"""Every value a reader hands out is a finite 32-bit float, or the file is
refused naming the file, the frame (or line) and the field: a NaN, an
infinity and a value that passes the float range (as stored, or once taken
to Å) in each field of the binary formats (XTC, TRR in both precisions, CPT,
H5MD, NetCDF), the text trajectories and the structure files. The files are
written here by our writers, ParmEd or netCDF4 and then edited; the NaN rows
that stand for frames without velocities or a box stay. No writer writes
`nan` or `inf` text: a scale or a box that would put one into the file is
refused naming the field."""
import re
import struct

import numpy as np
import pytest

import sylo_py as s

h5py = pytest.importorskip("h5py")
netCDF4 = pytest.importorskip("netCDF4")

NAN, INF = float("nan"), float("inf")
# Stored in nm (or as a double), finite, but past a 32-bit float in Å.
PAST = 1e38
# What each value reads as once handed out.
SHOWN = {"nan": "nan", "inf": "inf", "past": "inf"}


def system(n):
    return s.PySystem.from_arrays({"name": ["C"] * n})


def f32(x):
    return np.float32(x)


def nm(angstrom):
    """A value as our writers store it in nm: Å times the float 0.1."""
    return f32(f32(angstrom) * f32(0.1))


def patch(path, old, new, fmt=">f"):
    """The last occurrence of `old` packed as `fmt` replaced by `new`."""
    data = bytearray(path.read_bytes())
    at = bytes(data).rindex(struct.pack(fmt, old))
    data[at:at + struct.calcsize(fmt)] = struct.pack(fmt, new)
    path.write_bytes(bytes(data))


def frames(n, count):
    rng = np.random.default_rng(137)
    return rng.uniform(1.0, 30.0, (count, n, 3)).astype(np.float32)


BOX = np.array([31.0, 32.0, 33.0], np.float32)
# Two frames of two atoms, every value 1.5 Å in the first and 2.5 Å in the second.
TWO_FRAMES = (np.full((2, 2, 3), 1.5) + [[[0.0]], [[1.0]]]).astype(np.float32)


def write(path, fmt, xyz, velocities=None, forces=None, lam=None):
    """Frames of distinct values: time 2.25 + frame, box BOX, velocities and
    forces the positions' halves and quarters."""
    w = s.PyTrajectoryWriter.open(str(path), fmt, xyz.shape[1])
    for k, f in enumerate(xyz):
        kw = {}
        if velocities:
            kw["velocities"] = f / 2
        if forces:
            kw["forces"] = f / 4
        if lam:
            kw["lambda_value"] = 0.375
        w.write_frame(f, box_lengths=BOX, time_ps=2.25 + k, step=k, **kw)
    w.close()


def refusal(fmt, path, frame, what, shown):
    return (rf"{fmt} error: {re.escape(str(path))}: frame {frame}: {what} is -?{shown}, "
            r"not a finite number")


def check_refused(path, n, frame, text, **include):
    """Refused where frame `frame` is read, by every route that takes the
    field; the frames before it read, and the reader stays at the frame."""
    sy = system(n)
    opened = lambda: s.open_trajectory_auto(str(path), sy)
    t = opened()
    if frame:
        assert t.read_chunk(max_frames=frame, **include)["frames"] == frame
    for _ in range(2):
        with pytest.raises(RuntimeError, match=text):
            t.read_chunk(max_frames=100, **include)
    with pytest.raises(RuntimeError, match=text):
        opened().read_frames([frame], **include)


# (field, value written where, message) for each binary file: `where`
# edits the file given the positions, the value and the path.
def xtc_case(n, field):
    def make(path, value):
        xyz = frames(n, 2)
        write(path, "xtc", xyz)
        if field == "time":
            patch(path, 3.25, value)
        elif field == "box":
            patch(path, nm(31.0), value)
        else:
            patch(path, nm(xyz[1, 1, 1]), value)
        return xyz
    return make


XDR_CASES = {
    # Frames of nine atoms or fewer hold plain floats; others compressed
    # integers (their header values are the same floats).
    "xtc raw time": (3, xtc_case(3, "time"), "XTC time"),
    "xtc raw box": (3, xtc_case(3, "box"), "XTC box a.x"),
    "xtc raw coordinate": (3, xtc_case(3, "coordinate"), "XTC y coordinate of atom 1"),
    "xtc compressed time": (12, xtc_case(12, "time"), "XTC time"),
    "xtc compressed box": (12, xtc_case(12, "box"), "XTC box a.x"),
}


def trr_case(field):
    def make(path, value):
        xyz = frames(5, 2)
        write(path, "trr", xyz, velocities=True, forces=True, lam=True)
        old = {"time": f32(3.25), "box": nm(31.0), "coordinate": nm(xyz[1, 2, 0]),
               "velocity": nm(xyz[1, 3, 2] / 2), "force": f32(xyz[1, 4, 1] / 4)}[field]
        patch(path, old, value)
        return xyz
    return make


TRR_CASES = {
    "trr time": (5, trr_case("time"), "TRR time"),
    "trr box": (5, trr_case("box"), "TRR box a.x"),
    "trr coordinate": (5, trr_case("coordinate"), "TRR x coordinate of atom 2"),
    "trr velocity": (5, trr_case("velocity"), "TRR z velocity of atom 3"),
    "trr force": (5, trr_case("force"), "TRR y force of atom 4"),
}


# A single-precision value kept in its unit (times, forces) cannot pass the
# float range: the double-precision TRR test holds those.
KEPT_IN_UNIT = ("XTC time", "TRR time", "TRR y force of atom 4")


@pytest.mark.parametrize("case, value", [
    (case, value) for case, (_, _, what) in {**XDR_CASES, **TRR_CASES}.items()
    for value in ("nan", "inf", "past") if value != "past" or what not in KEPT_IN_UNIT])
def test_xtc_and_trr_values_not_finite_are_refused(tmp_path, case, value):
    n, make, what = {**XDR_CASES, **TRR_CASES}[case]
    path = tmp_path / ("bad." + case.split()[0])
    make(path, {"nan": NAN, "inf": INF, "past": PAST}[value])
    fmt = case.split()[0]
    text = refusal(fmt, path, 1, what, SHOWN[value])
    check_refused(path, n, 1, text, include_velocities=True, include_forces=True)
    if "coordinate" in what:
        with pytest.raises(RuntimeError, match=text):
            s.open_trajectory_auto(str(path), system(n)).read_chunk_into(np.empty((2, n, 3), np.float32))


def trr_double(path, xyz, time=2.0, lam=0.5, force=None):
    """A double-precision TRR (GROMACS's mdrun -double layout) of positions,
    each frame with a box and, where given, forces."""
    out = b""
    n = xyz.shape[1]
    for k, f in enumerate(xyz):
        vec = n * 3 * 8
        version = b"GMX_trn_file"
        head = struct.pack(">iii", 1993, len(version) + 1, len(version)) + version + b"\0" * (-len(version) % 4)
        sizes = [0, 0, 72, 0, 0, 0, 0, vec, 0, vec if force is not None else 0, n, k, 0]
        out += head + struct.pack(">13i", *sizes) + struct.pack(">dd", time + k, lam)
        out += struct.pack(">9d", 3.1, 0, 0, 0, 3.2, 0, 0, 0, 3.3) + struct.pack(f">{3 * n}d", *(f / 10).ravel())
        if force is not None:
            out += struct.pack(f">{3 * n}d", *force[k].ravel())
    path.write_bytes(out)


@pytest.mark.parametrize("field, what", [("time", "TRR time"), ("lambda", "TRR lambda"),
                                         ("force", "TRR y force of atom 2"), ("coordinate", "TRR x coordinate of atom 0")])
@pytest.mark.parametrize("value", [NAN, INF, 1e39])
def test_double_precision_trr_values_past_a_float_are_refused(tmp_path, field, what, value):
    path = tmp_path / "double.trr"
    xyz = frames(3, 2).astype(np.float64)
    force = np.ones_like(xyz)
    t, lam = 2.0, 0.5
    trr_double(path, xyz, force=force)
    old = {"time": 3.0, "lambda": lam, "force": None, "coordinate": xyz[1, 0, 0] / 10}[field]
    if field == "force":
        data = bytearray(path.read_bytes())
        # Frame 1's forces close the file: atom 2, y is the second value from the end.
        data[-16:-8] = struct.pack(">d", value)
        path.write_bytes(bytes(data))
    else:
        patch(path, old, value, ">d")
    check_refused(path, 3, 1, refusal("trr", path, 1, what, "nan" if value != value else "inf"),
                  include_forces=True, include_lambda=True)
    # A frame of finite doubles reads as the floats they round to.
    good = tmp_path / "good.trr"
    trr_double(good, xyz, force=force)
    got = s.open_trajectory_auto(str(good), system(3)).read_chunk(include_time=True, include_lambda=True)
    np.testing.assert_array_equal(got["coords"], (xyz / 10).astype(np.float32) * np.float32(10))
    assert list(got["time_ps"]) == [2.0, 3.0] and list(got["lambda_value"]) == [0.5, 0.5]


@pytest.mark.parametrize("field, what", [("time", "CPT time"), ("box", "CPT box b.y"),
                                         ("coordinate", "CPT z coordinate of atom 3"),
                                         ("velocity", "CPT x velocity of atom 1")])
@pytest.mark.parametrize("value", ["nan", "inf", "past"])
def test_checkpoint_values_not_finite_are_refused(tmp_path, field, what, value):
    path = tmp_path / "state.cpt"
    xyz = frames(4, 1)
    write(path, "cpt", xyz, velocities=True)
    v = {"nan": NAN, "inf": INF, "past": PAST if field != "time" else 1e39}[value]
    if field == "time":
        patch(path, 2.25, v, ">d")  # the header's time is a double
    else:
        old = {"box": nm(32.0), "coordinate": nm(xyz[0, 3, 2]), "velocity": nm(xyz[0, 1, 0] / 2)}[field]
        patch(path, old, v)
    # The checkpoint is read whole as it opens: its one frame is refused there.
    with pytest.raises(RuntimeError, match=refusal("cpt", path, 0, what, SHOWN[value])):
        s.PyTrajectory.open_cpt(str(path), system(4))


H5 = "particles/system/"


H5MD_FIELDS = [("position/value", (2, 1, 0), "H5MD x position of atom 1"),
               ("velocity/value", (2, 3, 2), "H5MD z velocity of atom 3"),
               ("force/value", (2, 0, 1), "H5MD y force of atom 0"),
               ("box/edges/value", (2, 1, 1), "H5MD box b.y"),
               ("position/time", (2,), "H5MD time")]


# Forces are stored in their unit: a float of them cannot pass the range.
@pytest.mark.parametrize("dataset, index, what, value", [
    (*field, value) for field in H5MD_FIELDS for value in ("nan", "inf", "past")
    if value != "past" or field[0] != "force/value"])
def test_h5md_values_not_finite_are_refused(tmp_path, dataset, index, what, value):
    path = tmp_path / "bad.h5md"
    write(path, "h5md", frames(5, 3), velocities=True, forces=True)
    with h5py.File(path, "a") as f:
        d = f[H5 + dataset]
        a = d[...]
        # Times are doubles: past the float range is past its own range there.
        big = 1e39 if dataset.endswith("time") else PAST
        if dataset.startswith("box") and a.ndim == 3:
            a[index[0], index[1], index[1]] = {"nan": NAN, "inf": INF, "past": big}[value]
        else:
            a[index] = {"nan": NAN, "inf": INF, "past": big}[value]
        d[...] = a
    if dataset.endswith("time") and value != "past":
        # Times are told at open: they order the frames.
        with pytest.raises(RuntimeError, match="holds a time that is not a number at entry 2"):
            s.open_trajectory_auto(str(path), system(5))
        return
    check_refused(path, 5, 2, refusal("h5md", path, 2, what, SHOWN[value]), include_velocities=True,
                  include_forces=True, include_time=True)


def test_h5md_rows_that_mark_frames_without_values_stay(tmp_path):
    # Our writer gives a frame without a box a NaN row; other writers give
    # one without velocities a NaN row too. Those frames read as having
    # none; a row only part NaN is refused.
    path = tmp_path / "gaps.h5md"
    xyz = frames(4, 3)
    w = s.PyTrajectoryWriter.open(str(path), "h5md", 4)
    for k, f in enumerate(xyz):
        kw = {"box_lengths": BOX} if k != 1 else {}
        w.write_frame(f, time_ps=float(k), velocities=f / 2, **kw)
    w.close()
    with h5py.File(path, "a") as f:
        v = f[H5 + "velocity/value"]
        rows = v[...]
        rows[2] = np.nan
        v[...] = rows
    c = s.open_trajectory_auto(str(path), system(4)).read_chunk(include_velocities=True)
    assert np.isnan(c["velocities"][2]).all() and np.isfinite(c["velocities"][:2]).all()
    assert np.isnan(c["box"][1]).all() and np.isfinite(c["box"][[0, 2]]).all()
    with h5py.File(path, "a") as f:
        b = f[H5 + "box/edges/value"]
        rows = b[...]
        rows[1, 0, 0] = 31.0  # frame 1's box row now holds a number among its NaN
        b[...] = rows
    check_refused(path, 4, 1, refusal("h5md", path, 1, "H5MD box a.y", "nan"))


@pytest.mark.parametrize("value", [NAN, INF, 1e39])
def test_netcdf_time_not_finite_is_refused(tmp_path, value):
    path = tmp_path / "time.nc"
    d = netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET")
    d.Conventions = "AMBER"
    d.createDimension("frame", None)
    d.createDimension("atom", 3)
    d.createDimension("spatial", 3)
    d.createVariable("time", "f8", ("frame",)).units = "picosecond"
    d.createVariable("coordinates", "f4", ("frame", "atom", "spatial"))[:] = frames(3, 3)
    d.variables["time"][:] = [1.0, 2.0, value]
    d.close()
    check_refused(path, 3, 2, rf"netcdf error: {re.escape(str(path))}: frame 2: AMBER NetCDF variable time holds "
                              rf"-?{'nan' if value != value else 'inf' if value == INF else '1e[+]39'} at index \[2\], "
                              "not a finite number", include_time=True)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("node, index, what", [
    ("coordinates", (3, 6, 1), "MDTraj y coordinate of atom 6"),
    ("velocities", (3, 0, 2), "MDTraj z velocity of atom 0"),
    ("cell_lengths", (3, 1), "MDTraj cell length b"),
    ("time", (3,), "MDTraj time"),
])
@pytest.mark.parametrize("value", [NAN, INF, "past"])
def test_mdtraj_values_not_finite_are_refused(tmp_path, node, index, what, value):
    pytest.importorskip("mdtraj")
    from test_mdtraj_h5 import write_h5
    path = tmp_path / "t.h5"
    write_h5(path)
    # Coordinates, velocities and cells are nm (× 10 in Å); times doubles.
    big = 1e39 if node == "time" else PAST
    with h5py.File(path, "a") as f:
        a = f[node][...]
        a[index] = big if value == "past" else value
        f[node][...] = a
    shown = "nan" if value != value else "inf"
    check_refused(path, 7, 3, refusal("h5", path, 3, what, shown), include_velocities=True,
                  include_time=True)


def test_tinker_cells_not_finite_are_refused(tmp_path):
    atoms = "     1  C      1.000000    2.000000    3.000000     1\n     2  C      1.000000    2.000000    4.000000     1\n"
    arc = tmp_path / "run.arc"
    arc.write_text("     2  t\n    10.000000    nan    10.000000   90.000000   90.000000   90.000000\n" + atoms)
    with pytest.raises(RuntimeError, match=r"Tinker cell b 'nan' is not a finite number"):
        s.open_trajectory_auto(str(arc), system(2)).read_chunk()
    txyz = tmp_path / "one.txyz"
    txyz.write_text("     2  t\n    10.000000    10.000000    inf   90.000000   90.000000   90.000000\n" + atoms)
    with pytest.raises(RuntimeError, match=r"line 2: tinker xyz cell c 'inf' is not a finite number"):
        s.PySystem.from_file(str(txyz))


# ---------------------------------------------------------------- text trajectories

def edit_last(path, old, new):
    text = path.read_text()
    at = text.rindex(old)
    path.write_text(text[:at] + new + text[at + len(old):])


@pytest.mark.parametrize("value", ["nan", "inf", "3.5e38"])
@pytest.mark.parametrize("field", ["box", "velocity", "title time", "coordinate in Å"])
def test_gro_trajectory_values_not_finite_are_refused(tmp_path, field, value):
    path = tmp_path / "traj.gro"
    write(path, "gro", TWO_FRAMES, velocities=True)
    if field == "box":
        edit_last(path, "   3.10000", f"{value:>10}")
        what = "GRO box a.x"
    elif field == "velocity":
        edit_last(path, "  0.1250  0.1250", f"  0.1250{value:>8}")
        what = "line 9: z velocity"
    elif field == "title time":
        edit_last(path, "t=   3.25000", f"t= {value}")
        what = "line 6: GRO title time"
    else:
        # Finite in nm, past a float in Å.
        edit_last(path, "   0.250   0.250", "   0.250    1e38")
        what, value = "line 9: z coordinate", "1e+38"
    shown = re.escape({"3.5e38": "inf"}.get(value, value))
    with pytest.raises(RuntimeError, match=rf"gro error: {re.escape(str(path))}: frame 1: {what} '{shown}' is not a finite number"):
        t = s.open_trajectory_auto(str(path), system(2))
        t.read_chunk(max_frames=5, include_velocities=True)


# 1e38 nm is past a float in Å; times are not scaled.
@pytest.mark.parametrize("field, value", [
    (field, value) for field in ("time", "position", "velocity", "box")
    for value in ("nan", "inf", "3.5e38", "1e38") if field != "time" or value != "1e38"])
def test_gromos96_trajectory_values_not_finite_are_refused(tmp_path, field, value):
    path = tmp_path / "traj.g96"
    write(path, "g96", TWO_FRAMES, velocities=True)
    old, what = {"time": ("      3.250000", "Gromos96 time"),
                 "position": ("0.250000000\n", "Gromos96 POSITIONRED z value"),
                 "velocity": ("0.125000000\n", "Gromos96 VELOCITYRED z value"),
                 "box": ("    3.100000143", "Gromos96 box a.x value")}[field]
    edit_last(path, old, f" {value}" + ("\n" if old.endswith("\n") else ""))
    with pytest.raises(RuntimeError, match=rf"g96 error: {re.escape(str(path))}: frame 1: {what} '{value}' is not a finite number"):
        s.open_trajectory_auto(str(path), system(2)).read_chunk(max_frames=5, include_velocities=True)


def test_amber_restart_time_and_velocities_past_a_float_are_refused(tmp_path):
    body = ("   1.0000000   2.0000000   3.0000000   4.0000000   5.0000000   6.0000000\n"
            "   0.1000000   0.2000000   0.3000000   0.4000000   0.5000000   {}\n"
            "  20.0000000  21.0000000  22.0000000  90.0000000  90.0000000  90.0000000\n")
    sy = system(2)
    for count_line, velocity, where in [
        ("     2  nan", "0.6000000", "line 2: time value 'nan' is not a finite number"),
        ("     2  1.0E+39", "0.6000000", "line 2: time value '1.0E+39' is not a finite number"),
        # Finite as stored, past a float in Å/ps (times AMBER's 20.455).
        ("     2  1.0", "3.0E+37", "line 4: velocity value 3e+37 is not a finite number in Å/ps"),
    ]:
        path = tmp_path / "state.rst7"
        path.write_text(f"title\n{count_line}\n" + body.format(velocity))
        with pytest.raises(RuntimeError, match=re.escape(f"{path}: frame 0: {where}")):
            s.open_trajectory_auto(str(path), sy)
    # A velocity just within the range reads.
    path.write_text("title\n     2  1.0\n" + body.format("1.0E+37"))
    v = s.open_trajectory_auto(str(path), sy).read_chunk(include_velocities=True)["velocities"]
    assert v[0, 1, 2] == np.float32(np.float32(1e37) * np.float32(20.455))


@pytest.mark.parametrize("bounds, what", [
    ("0 10\n0 3.5e38\n0 10\n", r"BOX BOUNDS line 2 gives an edge length of 3.5e\+38"),
    ("-3e38 3e38\n0 10\n0 10\n", "BOX BOUNDS line 1 gives an edge length of 6e[+]38"),
])
def test_lammps_dump_box_past_a_float_is_refused(tmp_path, bounds, what):
    from test_lammps_dump import dump
    path = tmp_path / "box.lammpstrj"
    path.write_text(dump([(0, [(1, 1, 1.0, 2.0, 3.0)])], bounds="ITEM: BOX BOUNDS pp pp pp\n" + bounds))
    with pytest.raises(RuntimeError, match=rf"frame 0: .*{what}, which is no finite 32-bit number"):
        s.open_trajectory_auto(str(path), system(1)).read_chunk()


# ---------------------------------------------------------------- structures

MOLECULE = {"coords": np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), "name": ["C1", "O1"],
            "element": ["C", "O"], "resname": ["MOL", "MOL"], "resid": [1, 1], "chain": ["A", "A"],
            "charge": [0.25, -0.25], "box": [20.0, 21.0, 22.0]}


def written(tmp_path, fmt, scale=1.0):
    path = tmp_path / f"mol.{fmt}"
    s.pack_write_output(dict(MOLECULE), fmt, str(path), scale, False, 0.0, False, False)
    return path


def column(line, start, end, value):
    return line[:start] + f"{value:>{end - start}}" + line[end:]


def edit_atom_line(path, prefix, edit, which=0):
    """The `which`-th line starting with `prefix` passed through `edit`."""
    lines = path.read_text().split("\n")
    hits = [i for i, l in enumerate(lines) if l.startswith(prefix)]
    lines[hits[which]] = edit(lines[hits[which]])
    path.write_text("\n".join(lines))
    return hits[which] + 1


def word(k, value):
    """Replace the k-th white-space word of a line."""
    def edit(line):
        parts = line.split()
        parts[k] = value
        return " ".join(parts)
    return edit


STRUCTURE_CASES = {
    # format: (file made, atom lines' prefix, edit, field named)
    "pdb position": ("pdb", "ATOM", lambda v: lambda l: column(l, 38, 46, v), "y coordinate"),
    "pqr charge": ("pqr", "ATOM", lambda v: word(-2, v), "charge"),
    "mol2 charge": ("mol2", "      1 C1", lambda v: word(8, v), "charge"),
    "lammps position": ("lammps", "1 1 1", lambda v: word(5, v), "y coordinate"),
    "lammps charge": ("lammps", "1 1 1", lambda v: word(3, v), "charge"),
    "lammps mass": ("lammps", "1 12.0", lambda v: word(1, v), "mass"),
    "lammps box": ("lammps", "0", lambda v: word(1, v), "box bound xhi"),
    "gromos96 position": ("g96", "    1 MOL", lambda v: word(5, v), "y coordinate"),
    "gromos96 box": ("g96", "    2.", lambda v: word(1, v), "gromos96 box value"),
    "crd weighting": ("crd", "         1         1", lambda v: word(9, v), "weighting"),
}


@pytest.mark.filterwarnings("ignore:.*carries no masses")
@pytest.mark.parametrize("case", list(STRUCTURE_CASES))
@pytest.mark.parametrize("value", ["nan", "inf", "3.5e38"])
def test_structure_values_not_finite_are_refused_naming_line_and_field(tmp_path, case, value):
    fmt, prefix, edit, what = STRUCTURE_CASES[case]
    path = written(tmp_path, fmt, 0.1 if fmt == "g96" else 1.0)
    s.PySystem.from_file(str(path))  # reads as written
    line = edit_atom_line(path, prefix, edit(value))
    with pytest.raises(RuntimeError, match=rf"{re.escape(str(path))}: line {line}: {what} '{value}' is not a finite number"):
        s.PySystem.from_file(str(path))


# Values beside the coordinates: (format, atom lines' prefix, edit, field, default).
BESIDE = {
    "pdb occupancy": ("pdb", "ATOM", lambda v: lambda l: column(l, 54, 60, v), "occupancy", "read as 1"),
    "pdb B-factor": ("pdb", "ATOM", lambda v: lambda l: column(l, 60, 66, v), "B-factor", "read as 0"),
    "pdbqt occupancy": ("pdbqt", "ATOM", lambda v: lambda l: column(l, 54, 60, v), "occupancy", "read as 1"),
    "cif occupancy": ("cif", "ATOM", lambda v: word(12, v), "occupancy", "read as 1"),
    "cif B": ("cif", "ATOM", lambda v: word(13, v), "B-factor", "read as 0"),
    "pqr radius": ("pqr", "ATOM", lambda v: word(-1, v), "radius", "read as none"),
}


@pytest.mark.filterwarnings("ignore:.*carries no masses")
@pytest.mark.parametrize("case", list(BESIDE))
@pytest.mark.parametrize("value", ["nan", "inf", "3.5e38"])
def test_values_beside_coordinates_not_finite_read_as_their_default(tmp_path, case, value):
    fmt, prefix, edit, what, told = BESIDE[case]
    path = written(tmp_path, "pdb" if fmt == "pdbqt" else fmt)
    if fmt == "pdbqt":
        path = path.rename(path.with_suffix(".pdbqt"))
    for k in range(2):
        edit_atom_line(path, prefix, edit(value), which=k)
    with pytest.warns(UserWarning) as caught:
        system = s.PySystem.from_file(str(path))
    texts = [str(w.message) for w in caught if "not finite" in str(w.message)]
    assert texts == [f"{path}: the {what} of 2 atoms is not finite, {told}"
                     f"{' (written as 0.0000)' if fmt == 'pqr' else ''} (a value beside the coordinates)"]
    assert system.n_atoms() == len(MOLECULE["name"])
    if fmt in ("pdb", "cif"):
        # The default is what is written back.
        with pytest.warns(UserWarning, match="not finite"):
            w = s.PyStructureWriter.open(str(path), system.n_atoms())
        w.write_structure(str(tmp_path / "back.pdb"), np.zeros((2, 3), np.float32))
        atoms = [l for l in open(tmp_path / "back.pdb") if l.startswith(("ATOM", "HETATM"))]
        assert {(l[54:60], l[60:66]) for l in atoms} == {("  1.00", "  0.00")}


def test_mmcif_and_gro_values_not_finite_are_refused(tmp_path):
    gro = written(tmp_path, "gro", 0.1)
    # Finite in nm, past a float in Å.
    line = edit_atom_line(gro, "    1MOL", lambda l: l[:28] + "  1.0e38" + l[36:])
    with pytest.raises(RuntimeError, match=rf"line {line}: y coordinate '1e\+38' is not a finite number"):
        s.PySystem.from_file(str(gro))
    gro = written(tmp_path, "gro", 0.1)
    edit_last(gro, " 2.10000", " nan")
    with pytest.raises(RuntimeError, match=r"line 5: GRO box b.y 'nan' is not a finite number"):
        s.PySystem.from_file(str(gro))


pmd = pytest.importorskip("parmed")


@pytest.mark.parametrize("value", ["nan", "inf", "1e39"])
def test_psf_and_prmtop_charges_and_masses_not_finite_are_refused(tmp_path, fixtures, value):
    parm = pmd.load_file(str(fixtures / "peer" / "Amber" / "ace_mbondi3.parm7"))
    psf = tmp_path / "ace.psf"
    parm.save(str(psf))
    lines = psf.read_text().split("\n")
    at = next(i for i, l in enumerate(lines) if "!NATOM" in l) + 1
    parts = lines[at].split()
    for k, what in ((6, "charge"), (7, "mass")):
        edited = list(parts)
        edited[k] = value
        bad = tmp_path / f"{what}.psf"
        bad.write_text("\n".join(lines[:at] + ["  " + "  ".join(edited)] + lines[at + 1:]))
        with pytest.raises(RuntimeError, match=rf"line {at + 1}: {what} '{value}' is not a finite number"):
            s.PySystem.from_file(str(bad))
    top = tmp_path / "ace.parm7"
    parm.save(str(top), format="amber")
    text = top.read_text()
    flag = text.index("%FLAG MASS")
    first = re.search(r"\S+", text[text.index("\n", text.index("%FORMAT", flag)) + 1:])
    start = text.index("\n", text.index("%FORMAT", flag)) + 1 + first.start()
    top.write_text(text[:start] + f"{value:>{len(first.group())}}" + text[start + len(first.group()):])
    with pytest.raises(RuntimeError, match=rf"amber prmtop MASS value '{value}' is not a finite number"):
        s.PySystem.from_file(str(top))


# ---------------------------------------------------------------- writers

@pytest.mark.parametrize("fmt", ["pdb", "cif", "pqr", "xyz", "mol2", "lammps", "crd", "rst7", "gro", "g96"])
def test_no_structure_writer_writes_nan_or_inf(tmp_path, fmt):
    path = tmp_path / f"out.{fmt}"
    for scale in (INF, 1e38):
        with pytest.raises(RuntimeError):
            s.pack_write_output(dict(MOLECULE), fmt, str(path), scale, False, 0.0, False, False)
        assert not list(tmp_path.iterdir())  # nothing written, no mmCIF beside a PDB either
    # A box of 1e30 Å: lengths whose squares pass the float range. Written
    # (as a number) where the format holds it, refused where not, never inf.
    for box in ([1e30, 1e30, 1e30], [3e38, 10.0, 10.0]):
        try:
            out = s.pack_write_output(dict(MOLECULE, box=box), fmt, str(path), 1.0, False, 0.0, False, False)
        except RuntimeError:
            continue
        text = open(out["path"]).read().lower()
        assert not re.search(r"\b(nan|inf)\b", text), text


@pytest.mark.parametrize("fmt, why", [
    ("cif", r"atom 0 x coordinate 1 Å times the output scale inf is not a finite number"),
    ("xyz", r"atom 1 x coordinate 4 Å times the output scale 1e\+38 is not a finite number"),
])
def test_a_scale_past_the_float_range_is_named(tmp_path, fmt, why):
    scale = INF if "inf" in why else 1e38
    with pytest.raises(RuntimeError, match=why):
        s.pack_write_output(dict(MOLECULE), fmt, str(tmp_path / f"o.{fmt}"), scale, False, 0.0, False, False)


def test_mmcif_cell_of_a_box_past_the_float_squares_reads_back(tmp_path):
    out = s.pack_write_output(dict(MOLECULE, box=[1e30, 1e30, 1e30]), "cif", str(tmp_path / "big.cif"), 1.0,
                              False, 0.0, False, False)
    text = open(out["path"]).read()
    lengths = [float(m) for m in re.findall(r"_cell\.length_[abc] (\S+)", text)]
    assert lengths == pytest.approx([1e30] * 3, rel=1e-6)
    assert re.findall(r"_cell\.angle_\w+ (\S+)", text) == ["90.000000"] * 3

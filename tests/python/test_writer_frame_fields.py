"""A frame's time, step and values reach a file only when the file can hold
them: every writer refuses a time that is not finite and a step beyond its
format's range, and every writer refuses a coordinate, box value, velocity or
force that is not finite, naming the field, and writes nothing of that
frame."""
import contextlib
import os
import struct

import numpy as np
import pytest

import sylo_py as s
from test_writers import open_or_skip

N = 3
COORDS = np.arange(3 * N, dtype=np.float32).reshape(N, 3)
BOX = np.full(3, 20.0, np.float32)
NOT_FINITE = [float("nan"), float("inf"), -float("inf"), 1e39]  # 1e39 is inf as float32
# The step each format stores: 32-bit in XTC and TRR, 64-bit elsewhere; DCD keeps none.
# GROMACS loses TNG frames beyond step 2^31 - 1.
STEP_REFUSED = {"xtc": 2**31, "trr": 2**31, "gro": 2**63, "g96": 2**63, "h5md": 2**63,
                "tng": 2**31, "cpt": 2**63}
STEP_TEXT = {"xtc": "^invalid: XTC step 2147483648 exceeds 2147483647, the largest step the XTC format holds$",
             "trr": "^invalid: TRR step 2147483648 exceeds 2147483647, the largest step the TRR format holds$",
             "gro": "^invalid: GRO step does not fit in i64$", "g96": "^invalid: Gromos96 step does not fit in i64$",
             "h5md": "^invalid: H5MD step does not fit in i64$", "tng": "^invalid: TNG frame 0 at step 2147483648 exceeds 2147483647, the largest step GROMACS "
                     "reads from a TNG file$",
             "cpt": "^invalid: CPT step does not fit in i64$"}


def frames_in(path, fmt):
    system = s.PySystem.from_arrays({"name": ["A"] * N})
    return s.open_trajectory_auto(str(path), system).read_chunk(include_time=True)


@pytest.mark.parametrize("fmt", sorted(STEP_REFUSED))
def test_writers_refuse_times_and_steps_their_file_cannot_hold(tmp_path, fmt):
    path = tmp_path / f"t.{fmt}"
    w = open_or_skip(path, fmt, n_atoms=N)
    for t in NOT_FINITE:
        with pytest.raises(RuntimeError, match=r"^invalid: frame time_ps -?(nan|inf) is not a finite number$"):
            w.write_frame(COORDS, box_lengths=BOX, time_ps=t)
    # The largest step the format holds is written; without a time it is the
    # time, told once a file.
    with (pytest.warns(UserWarning, match=rf"t\.{fmt}: frame 0 was given no time: the {fmt} file holds its step x 1 ps")
          if fmt in ("xtc", "trr", "h5md", "tng") else contextlib.nullcontext()):
        with pytest.raises(RuntimeError, match=STEP_TEXT[fmt]):
            w.write_frame(COORDS, box_lengths=BOX, step=STEP_REFUSED[fmt])
        w.write_frame(COORDS, box_lengths=BOX, step=STEP_REFUSED[fmt] - 1)
    w.flush()
    del w
    got = frames_in(path, fmt)
    assert got["frames"] == 1
    assert got["time_ps"][0] == np.float32(STEP_REFUSED[fmt] - 1)


def test_dcd_refuses_a_time_that_is_not_finite_and_takes_any_step(tmp_path):
    # Steps and times reach only the header, whose start step holds 32 bits:
    # a larger step leaves its words as a writer given no time leaves them.
    w = s.PyTrajectoryWriter.open(str(tmp_path / "t.dcd"), "dcd", N)
    with pytest.warns(UserWarning, match=r"t\.dcd: frame 0: the dcd file keeps none of the times given, as "):
        with pytest.raises(RuntimeError, match=r"^invalid: frame time_ps nan is not a finite number$"):
            w.write_frame(COORDS, box_lengths=BOX, time_ps=float("nan"))
        w.write_frame(COORDS, box_lengths=BOX, time_ps=1.0, step=2**64 - 1)
    del w
    assert frames_in(tmp_path / "t.dcd", "dcd")["frames"] == 1
    assert struct.unpack("<iii", (tmp_path / "t.dcd").read_bytes()[8:20]) == (1, 0, 1)


def test_structure_writer_and_frame_editor_refuse_a_time_that_is_not_finite(tmp_path, fixtures):
    top = tmp_path / "top.gro"
    top.write_text("t\n 3\n" + "".join(f"    1SOL     OW{i}   {i}   0.100   0.200   0.300\n" for i in range(1, 4))
                   + "   2.00000   2.00000   2.00000\n")
    sw = s.PyStructureWriter.open(str(top), N)
    for ext in ("gro", "pdb"):
        with pytest.raises(RuntimeError, match=r"^invalid: frame time_ps nan is not a finite number$"):
            sw.write_structure(str(tmp_path / f"f.{ext}"), COORDS, time_ps=float("nan"))
        assert not (tmp_path / f"f.{ext}").exists()
    # An input frame whose time is NaN (time field of the XTC frame header):
    # its reader refuses it, and nothing is written.
    engine = fixtures / "engine"
    xtc = tmp_path / "nan_time.xtc"
    data = bytearray((engine / "md.xtc").read_bytes())
    data[12:16] = struct.pack(">f", float("nan"))
    xtc.write_bytes(bytes(data))
    for out in ("o.gro", "o.xtc"):
        with pytest.raises(RuntimeError, match=r"nan_time\.xtc: frame 0: XTC time is nan, not a finite number$"):
            s.PyFrameEditor.run(str(engine / "box.gro"), str(xtc), str(tmp_path / out), end=1)
        assert not os.path.exists(tmp_path / out)


# (keyword, value at atom 1) per field; each writer refuses the fields it stores.
BAD = np.zeros((N, 3), np.float32)
BAD[1, 2] = np.nan
FIELDS = {"coords": ({}, "coords value nan of atom 1"),
          "box_lengths": ({"box_lengths": np.array([20.0, np.inf, 20.0], np.float32)}, "box value inf"),
          "box_matrix": ({"box_matrix": np.diag([20.0, 20.0, -np.inf]).astype(np.float32)}, "box value -inf"),
          "velocities": ({"velocities": BAD}, "velocities value nan of atom 1"),
          "forces": ({"forces": BAD}, "forces value nan of atom 1"),
          "lambda_value": ({"lambda_value": float("nan")}, "lambda_value nan"),
          "lambda_inf": ({"lambda_value": float("-inf")}, "lambda_value -inf")}
STORED = {"xtc": ("coords", "box_lengths", "box_matrix"), "dcd": ("coords", "box_lengths", "box_matrix"),
          "trr": tuple(FIELDS), "h5md": tuple(FIELDS)[:5], "tng": ("box_lengths", "box_matrix", "forces"),
          "cpt": ("coords", "box_lengths", "box_matrix", "velocities", "lambda_value", "lambda_inf"),
          "gro": ("coords", "box_lengths", "box_matrix", "velocities"),
          "g96": ("coords", "box_lengths", "box_matrix", "velocities")}


@pytest.mark.parametrize("fmt", sorted(STORED))
def test_writers_refuse_values_that_are_not_finite(tmp_path, fmt):
    path = tmp_path / f"t.{fmt}"
    w = open_or_skip(path, fmt, n_atoms=N)
    for field in STORED[fmt]:
        kwargs, text = FIELDS[field]
        coords = BAD if field == "coords" else COORDS
        with pytest.raises(RuntimeError, match=rf"^invalid: frame {text} is not a finite number$"):
            w.write_frame(coords, **{"box_lengths": BOX, "time_ps": 0.0, **kwargs})
    w.write_frame(COORDS, box_lengths=BOX, time_ps=0.0)
    w.flush()
    del w
    assert frames_in(path, fmt)["frames"] == 1


def test_structure_writers_refuse_values_that_are_not_finite(tmp_path):
    top = tmp_path / "top.gro"
    top.write_text("t\n 3\n" + "".join(f"    1SOL     OW{i}   {i}   0.100   0.200   0.300\n" for i in range(1, 4))
                   + "   2.00000   2.00000   2.00000\n")
    sw = s.PyStructureWriter.open(str(top), N)
    for ext in ("gro", "pdb"):
        out = tmp_path / f"f.{ext}"
        with pytest.raises(RuntimeError, match=r"^invalid: atom 1 z coordinate nan is not a finite number$"):
            sw.write_structure(str(out), BAD)
        with pytest.raises(RuntimeError, match=r"^invalid: box value inf is not a finite number$"):
            sw.write_structure(str(out), COORDS, box_lengths=np.array([20.0, np.inf, 20.0], np.float32))
        assert not out.exists()
        sw.write_structure(str(out), COORDS, box_lengths=BOX)
        assert s.PySystem.from_file(str(out)).n_atoms() == N


def test_a_chunk_with_frames_without_velocities_writes_back(tmp_path):
    """read_chunk gives a frame without velocities (forces) NaN rows; handed
    back, TRR and H5MD write that frame without them, and NetCDF, which holds
    them in every frame or none, refuses naming what works."""
    src = tmp_path / "src.trr"
    with s.PyTrajectoryWriter.open(str(src), "trr", N) as w:
        for f in range(5):
            extra = {"velocities": COORDS + f} if f % 2 == 0 else {}
            extra |= {"forces": -COORDS - f} if f != 1 else {}
            w.write_frame(COORDS + f, box_lengths=BOX, step=10 * f, time_ps=float(f), **extra)
    system = s.PySystem.from_arrays({"name": ["A"] * N})
    chunk = s.open_trajectory_auto(str(src), system).read_chunk(include_velocities=True, include_forces=True)
    assert np.isnan(chunk["velocities"][[1, 3]]).all() and np.isnan(chunk["forces"][1]).all()
    for fmt in ("trr", "h5md"):
        out = tmp_path / f"back.{fmt}"
        with s.PyTrajectoryWriter.open(str(out), fmt, N) as w:
            for f in range(5):
                w.write_frame(chunk["coords"][f], box_lengths=BOX, step=10 * f, time_ps=float(f),
                              velocities=chunk["velocities"][f], forces=chunk["forces"][f])
        back = s.open_trajectory_auto(str(out), system).read_chunk(include_velocities=True, include_forces=True)
        for key in ("coords", "velocities", "forces"):
            np.testing.assert_array_equal(back[key], chunk[key], err_msg=f"{fmt} {key}")
    with s.PyTrajectoryWriter.open(str(tmp_path / "back.nc"), "netcdf", N) as w:
        w.write_frame(chunk["coords"][0], box_lengths=BOX, time_ps=0.0, velocities=chunk["velocities"][0])
        with pytest.raises(RuntimeError, match=r"NetCDF frame 1 velocities are NaN only \(a frame without velocities, "
                                               r"as a read gives it\): a NetCDF file holds velocities in every frame "
                                               r"or in none, so give them in every frame, or velocities=None in every "
                                               r"frame$"):
            w.write_frame(chunk["coords"][1], box_lengths=BOX, time_ps=1.0, velocities=chunk["velocities"][1])
    # A row only partly NaN is no absent row: refused as not finite.
    part = chunk["velocities"][0].copy()
    part[1, 0] = np.nan
    with s.PyTrajectoryWriter.open(str(tmp_path / "part.trr"), "trr", N) as w:
        with pytest.raises(RuntimeError, match="velocities value nan of atom 1 is not a finite number"):
            w.write_frame(COORDS, box_lengths=BOX, time_ps=0.0, velocities=part)

"""What each writer's format holds: the farthest value of a field is written
and read back (by us, and by MDAnalysis where it reads the format), the next
32-bit float beyond is refused before anything is written, naming the
format, the field, the atom and the range. DCD headers give peers the time."""
import contextlib
import json
import struct
import warnings

import numpy as np
import pytest

import sylo_py as s
from test_trajectory_files import tng_or_skip

F32 = np.float32
MAX = np.finfo(F32).max
N = 12  # XTC compresses frames of more than nine atoms


def edge(room, decimals, scale=1.0, sign=1):
    """The float32 farthest from zero on `sign`'s side whose value times
    `scale` (32-bit) prints in `room` characters, and the next one beyond."""
    fits = lambda v: len(f"{float(F32(v) * F32(scale)):.{decimals}f}") <= room
    toward = F32(sign * np.inf)
    v = F32(sign * 10.0 ** (room - decimals - (1 if sign > 0 else 2)) / scale)
    while not fits(v):
        v = np.nextafter(v, F32(0))
    while fits(np.nextafter(v, toward)):
        v = np.nextafter(v, toward)
    return v, np.nextafter(v, toward)


def xtc_grid(v):
    """The integer XTC stores v (Å) as, by the compressor's rounding."""
    scaled = F32(F32(F32(v) * F32(0.1)) * F32(1000))
    return F32(float(scaled) + (0.5 if v >= 0 else -0.5))


def xtc_edge(limit):
    """The largest float32 (Å) whose grid integer lies below `limit`, and the next."""
    below = lambda v: abs(float(xtc_grid(v))) < limit
    v = F32(limit / 100)
    while not below(v):
        v = np.nextafter(v, F32(0))
    while below(np.nextafter(v, F32(np.inf))):
        v = np.nextafter(v, F32(np.inf))
    return v, np.nextafter(v, F32(np.inf))


def tolerance(decimals, scale, v):
    return 0.5 * 10.0 ** -decimals / scale * 1.001 + abs(float(v)) * 2.0 ** -22


def rng(lo, hi, unit):
    return rf"-?\S+ {unit} of atom 1 is outside the range .* holds, {lo} to {hi} {unit}$"


def peer_positions(path, fmt=None):
    """MDAnalysis's first frame of a file, read by the reader of its format."""
    from MDAnalysis.coordinates.core import get_reader_for
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return get_reader_for(str(path), format=fmt)(str(path)).ts.positions.copy()


# ------------------------------------------------------------- trajectories

def coords_with(value, atom=1, axis=1):
    x = (np.arange(3 * N, dtype=F32).reshape(N, 3) % 7) * F32(0.5)
    x[atom, axis] = value
    return x


# (format, field, farthest value and the next, the file's decimals at its
#  0.1 scale (None: binary), message of the next, MDAnalysis reads it)
TRAJECTORY = [
    ("gro", "y", edge(8, 3, 0.1), 3, r"GRO y coordinate " + rng(r"-999\.999", r"9999\.999", "nm"), True),
    ("gro", "y", edge(8, 3, 0.1, -1), 3, r"GRO y coordinate " + rng(r"-999\.999", r"9999\.999", "nm"), True),
    ("gro", "vy", edge(8, 4, 0.1), 4, r"GRO y velocity " + rng(r"-99\.9999", r"999\.9999", "nm/ps"), False),
    ("gro", "box_a", edge(10, 5, 0.1), 5,
     r"GRO box a\.x \S+ nm is outside the range GRO holds, -999\.99999 to 9999\.99999 nm$", False),
    ("gro", "box_b", edge(9, 5, 0.1), 5,
     r"GRO box b\.y \S+ nm is outside the range GRO holds, -99\.99999 to 999\.99999 nm$", False),
    ("g96", "x", edge(15, 9, 0.1), 9,
     r"Gromos96 x coordinate " + rng(r"-9999\.999999999", r"99999\.999999999", "nm"), False),
    ("g96", "y", edge(14, 9, 0.1, -1), 9,
     r"Gromos96 y coordinate " + rng(r"-999\.999999999", r"9999\.999999999", "nm"), False),
    ("g96", "vy", edge(14, 9, 0.1), 9,
     r"Gromos96 y velocity " + rng(r"-999\.999999999", r"9999\.999999999", "nm/ps"), False),
    ("g96", "box_b", edge(14, 9, 0.1), 9, r"Gromos96 box b\.y \S+ nm is outside the range Gromos96 holds, "
     r"-999\.999999999 to 9999\.999999999 nm$", False),
    ("xtc", "y", xtc_edge(2147483520.5), None,
     r"XTC y coordinate " + rng(r"-2147483\.52", r"2147483\.52", "nm"), True),
    ("xtc", "spread", xtc_edge(2.0 ** 30), None, r"XTC y coordinates -\S+ nm of atom 2 and \S+ nm of atom 1 "
     r"lie farther apart than the 2147483\.648 nm XTC holds within a frame$", True),
    ("tng", "y", (F32(5e6), np.nextafter(F32(5e6), F32(np.inf))), None,
     r"TNG y coordinate \S+ Å of atom 1 is outside the range TNG holds, -5000000 to 5000000 Å$", False),
] + [(fmt, "y", (MAX, F32(np.inf)), None, r"frame coords value inf of atom 1 is not a finite number$",
      fmt != "cpt") for fmt in ("trr", "dcd", "h5md", "cpt")]


def trajectory_frame(field, v):
    """Coordinates and write_frame keywords with v in the field."""
    coords = coords_with(v, axis=0) if field == "x" else coords_with(v if field in ("y", "spread") else 1.0)
    if field == "spread":
        coords[2, 1] = -v
    kw = {"box_lengths": np.array([v if field == "box_a" else 30, v if field == "box_b" else 30, 30], F32),
          "time_ps": 0.0}
    if field == "vy":
        kw["velocities"] = coords_with(v)
    return coords, kw


@pytest.mark.parametrize("fmt,field,values,decimals,refused,peer", TRAJECTORY,
                         ids=[f"{r[0]}-{r[1]}-{i}" for i, r in enumerate(TRAJECTORY)])
def test_trajectory_writers_hold_their_range(tmp_path, fmt, field, values, decimals, refused, peer):
    if fmt == "tng":
        tng_or_skip()
    far, beyond = values
    path = tmp_path / f"r.{fmt}"
    w = s.PyTrajectoryWriter.open(str(path), fmt, N)
    bad, bad_kw = trajectory_frame(field, beyond)
    with pytest.raises(RuntimeError, match=rf"^invalid: {refused}"):
        w.write_frame(bad, **bad_kw)
    coords, kw = trajectory_frame(field, far)
    w.write_frame(coords, **kw)  # the writer goes on after a refusal
    w.flush()
    del w
    system = s.PySystem.from_arrays({"name": [f"A{i}" for i in range(N)]})
    chunk = s.open_trajectory_auto(str(path), system).read_chunk(include_velocities=True)
    assert chunk["frames"] == 1  # the refused frame left nothing behind
    got, want = chunk["coords"][0][:, :3], coords
    if field == "vy":
        got, want = chunk["velocities"][0][:, :3], kw["velocities"]
    elif field.startswith("box"):
        got, want = chunk["box"][0], kw["box_lengths"]
    if decimals is not None:
        atol = tolerance(decimals, 0.1, far)
    else:
        atol = 0.01 + abs(float(far)) * 2.0 ** -22 if fmt in ("xtc", "tng") else 0
    np.testing.assert_allclose(got, want, rtol=0, atol=atol)
    if peer:
        np.testing.assert_allclose(peer_positions(path), coords, rtol=0, atol=atol)


# --------------------------------------------------------------- structures

def result(coords, box=(30.0, 30.0, 30.0), charge=None):
    n = len(coords)
    r = {"coords": np.asarray(coords, F32), "box": list(box), "name": ["C1"] * n, "element": ["C"] * n,
         "resname": ["MOL"] * n, "resid": list(range(1, n + 1)), "chain": ["A"] * n}
    if charge is not None:
        r["charge"] = charge
    return r


def read_back(path):
    """Our structure registry's record of a file, its atoms where they stand."""
    return s.pack_from_json(json.dumps({"box": {"size": [60, 60, 60]}, "seed": 1, "structures": [
        {"path": str(path), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))


def three(v):
    return [[1.0, 2.0, 3.0], [4.0, v, 6.0], [7.0, 8.0, 9.0]]


# (format, scale, field, farthest value and the next, decimals or None,
#  message of the next, MDAnalysis format name or None)
STRUCTURE = [
    ("gro", 0.1, "coords", edge(8, 3, 0.1), 3, r"GRO y coordinate " + rng(r"-999\.999", r"9999\.999", "nm"),
     "GRO"),
    ("gro", 0.1, "coords", edge(8, 3, 0.1, -1), 3, r"GRO y coordinate " + rng(r"-999\.999", r"9999\.999", "nm"),
     "GRO"),
    ("g96", 0.1, "coords", edge(14, 9, 0.1), 9,
     r"Gromos96 y coordinate " + rng(r"-999\.999999999", r"9999\.999999999", "nm"), None),
    ("g96", 0.1, "box_a", edge(15, 9, 0.1), 9, r"Gromos96 box a\.x \S+ nm is outside the range Gromos96 "
     r"holds, -9999\.999999999 to 99999\.999999999 nm$", None),
    ("g96", 0.1, "box_b", edge(14, 9, 0.1), 9, r"Gromos96 box b\.y \S+ nm is outside the range Gromos96 "
     r"holds, -999\.999999999 to 9999\.999999999 nm$", None),
    ("crd", 1.0, "coords", edge(19, 10), 10, r"CHARMM crd y coordinate "
     + rng(r"-9999999\.9999999999", r"99999999\.9999999999", "Å"), "CRD"),
    ("crd", 1.0, "charge", edge(19, 10, sign=-1), 10, r"CHARMM crd weighting -\S+ of atom 1 is outside the "
     r"range CHARMM crd holds, -9999999\.9999999999 to 99999999\.9999999999$", None),
    ("inpcrd", 1.0, "coords", edge(12, 1), 1, r"amber inpcrd y coordinate "
     + rng(r"-999999999\.9", r"9999999999\.9", "Å"), "INPCRD"),
    ("pqr", 1.0, "cryst1", edge(9, 3), 3, r"PQR CRYST1 b \S+ Å is outside the range PQR holds, "
     r"-9999\.999 to 99999\.999 Å$", None),
    ("pdb", 1.0, "coords", edge(8, 3), 3, "mmcif", "PDB"),
    ("pdb", 1.0, "coords", edge(8, 3, sign=-1), 3, "mmcif", "PDB"),
    ("pdb", 1.0, "cryst1", edge(9, 3), 3, "mmcif", None),
] + [(fmt, 1.0, "coords", (MAX, F32(np.inf)), None, r"atom 1 y coordinate inf is not a finite number$", peer)
     for fmt, peer in (("pqr", "PQR"), ("xyz", "XYZ"), ("mol2", "MOL2"), ("cif", None), ("lmp", None))]


@pytest.mark.parametrize("fmt,scale,field,values,decimals,refused,peer", STRUCTURE,
                         ids=[f"{r[0]}-{r[2]}-{i}" for i, r in enumerate(STRUCTURE)])
def test_structure_writers_hold_their_range(tmp_path, fmt, scale, field, values, decimals, refused, peer):
    def made(v):
        if field == "charge":
            return result(three(5.0), charge=[0.0, float(v), 0.0])
        if field in ("box_a", "box_b", "cryst1"):
            return result(three(5.0), box=[float(v), 30.0, 30.0] if field == "box_a" else [30.0, float(v), 30.0])
        return result(three(v))

    far, beyond = values
    path = tmp_path / f"r.{fmt}"
    sides = field == "cryst1"
    out = s.pack_write_output(made(far), fmt, str(path), scale, sides, 0.0, False, False)
    assert out["fallback_applied"] is False
    if refused == "mmcif":
        # The PDB writers widen no column: the packer's output falls back to
        # mmCIF, the structure writer refuses (both on the PDB's own message).
        fell = s.pack_write_output(made(beyond), fmt, str(tmp_path / "f.pdb"), scale, sides, 0.0, False, False)
        assert fell["fallback_applied"] is True and not (tmp_path / "f.pdb").exists()
        sw = s.PyStructureWriter.open(str(path), 3)
        kw = {"box_lengths": np.array(made(beyond)["box"], F32)} if sides else {}
        label = "CRYST1 b" if sides else "y coordinate"
        where = "" if sides else " of atom 1"
        with pytest.raises(RuntimeError, match=rf"\(pdb {label} '\S+'{where}, outside -9+\.999 to 9+\.999 Å, "
                                               r"exceeds fixed-column width\); write the frame as \.gro$"):
            sw.write_structure(str(tmp_path / "w.pdb"), made(beyond)["coords"], **kw)
        assert not (tmp_path / "w.pdb").exists()
    else:
        with pytest.raises(RuntimeError, match=rf"^invalid structure data: {refused}"):
            s.pack_write_output(made(beyond), fmt, str(tmp_path / f"n.{fmt}"), scale, sides, 0.0, False, False)
        assert not (tmp_path / f"n.{fmt}").exists()
    atol = 0 if decimals is None else tolerance(decimals, scale, far)
    if field == "charge":
        np.testing.assert_allclose(read_back(path)["charge"], [0.0, far, 0.0], rtol=0, atol=atol)
    elif field == "coords":
        np.testing.assert_allclose(read_back(path)["coords"], made(far)["coords"], rtol=0, atol=atol)
        if peer:
            np.testing.assert_allclose(peer_positions(path, peer), made(far)["coords"], rtol=2e-7, atol=atol)
    elif field == "cryst1":
        line = next(l for l in path.read_text().splitlines() if l.startswith("CRYST1"))
        assert float(line[15:24]) == pytest.approx(float(far), abs=atol)
    else:  # a Gromos96 box, read as the file's one frame
        system = s.PySystem.from_arrays({"name": ["A", "B", "C"]})
        box = s.open_trajectory_auto(str(path), system).read_chunk()["box"][0]
        np.testing.assert_allclose(box, made(far)["box"], rtol=0, atol=atol)


# ---------------------------------------------------------------------- DCD

def dcd_header(path):
    """Frame count, ISTART, NSAVC and DELTA of a DCD we wrote."""
    raw = path.read_bytes()
    return struct.unpack("<iii", raw[8:20]) + struct.unpack("<f", raw[44:48])


@pytest.mark.parametrize("frames,times", [
    ([(0, 0.0), (10, 0.02), (20, 0.04)], [0.0, 0.02, 0.04]),
    ([(500, 1.0), (750, 1.5), (1000, 2.0), (1250, 2.5)], [1.0, 1.5, 2.0, 2.5]),
    ([(7, 0.014)], [0.014]),
    # Uneven steps, times off their steps, a frame without a time: no clock.
    ([(0, 0.0), (10, 0.02), (25, 0.05)], None),
    ([(0, 1.0), (10, 1.02)], None),
    ([(0, 0.0), (10, None)], None),
])
def test_dcd_header_gives_peers_the_frames_times(tmp_path, frames, times):
    import MDAnalysis as mda
    import MDAnalysis.coordinates.DCD  # noqa: F401
    path = tmp_path / "t.dcd"
    w = s.PyTrajectoryWriter.open(str(path), "dcd", 3)
    x = np.arange(9, dtype=F32).reshape(3, 3)
    with (pytest.warns(UserWarning, match=r"t\.dcd: frame \d: the dcd file keeps none of the times given, as ")
          if times is None else contextlib.nullcontext()):
        for step, t in frames:
            w.write_frame(x, step=step, **({} if t is None else {"time_ps": t}))
    del w
    count, istart, nsavc, delta = dcd_header(path)
    assert count == len(frames)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = [ts.time for ts in mda.coordinates.DCD.DCDReader(str(path))]
    if times is None:
        assert (istart, nsavc, delta) == (0, 1, 0.0)
    else:
        assert istart == frames[0][0] and nsavc == (frames[1][0] - frames[0][0] if len(frames) > 1 else 1)
        np.testing.assert_allclose(peer, times, rtol=0, atol=1e-4)
    # Our reader gives DCD frames the header's times, as MDAnalysis does, and
    # none where the header holds no timestep.
    system = s.PySystem.from_arrays({"name": ["A", "B", "C"]})
    ours = s.open_trajectory_auto(str(path), system).read_chunk()["time_ps"]
    if times is None:
        assert ours is None
    else:
        np.testing.assert_allclose(ours, peer, rtol=0, atol=1e-5)


def test_dcd_header_follows_the_frames_at_every_flush(tmp_path):
    path = tmp_path / "t.dcd"
    w = s.PyTrajectoryWriter.open(str(path), "dcd", 3)
    x = np.zeros((3, 3), F32)
    w.write_frame(x, step=0, time_ps=0.0)
    w.write_frame(x, step=100, time_ps=0.2)
    w.flush()
    assert dcd_header(path)[:3] == (2, 0, 100)
    with pytest.warns(UserWarning, match=r"frame 2: the dcd file keeps none of the times given, as the steps are "
                                         r"not evenly spaced \(frame 2 step 150 after 100, 100 apart before\)"):
        w.write_frame(x, step=150, time_ps=0.3)  # the interval breaks
    w.flush()
    assert dcd_header(path) == (3, 0, 1, 0.0)
    del w

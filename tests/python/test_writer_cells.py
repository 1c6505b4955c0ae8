"""Every writer takes a box only when its readers take it back as the same
cell: singular, flat and negative cells are refused naming the frame, before
any of that frame reaches the file; no box and the all-zero box write as no
box; every other cell reads back as written."""
from contextlib import nullcontext

import numpy as np
import pytest

import sylo_py as s
from test_writers import open_or_skip

N = 3
COORDS = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.float32)
GOOD = np.array([20.0, 22.0, 24.0], np.float32)
TRI = np.array([[30, 0, 0], [10, 28, 0], [5, 6, 27]], np.float32)
m32 = lambda rows: np.array(rows, np.float32)  # noqa: E731
# name -> (write_frame box keywords, what happens: "refused", "none" or "same")
CELLS = {
    "singular": ({"box_matrix": m32([[20, 0, 0], [40, 0, 0], [0, 0, 20]])}, "refused"),
    "rank-1": ({"box_matrix": m32([[10, 10, 10]] * 3)}, "refused"),
    "flat": ({"box_lengths": m32([20, 20, 0])}, "refused"),
    "flat matrix": ({"box_matrix": m32([[20, 0, 0], [0, 20, 0], [0, 0, 0]])}, "refused"),
    "negative edge": ({"box_lengths": m32([20, -10, 20])}, "refused"),
    "left-handed": ({"box_matrix": m32([[20, 0, 0], [0, -20, 0], [0, 0, 20]])}, "refused"),
    "nan": ({"box_lengths": m32([np.nan, 20, 20])}, "refused"),
    "inf": ({"box_matrix": m32([[np.inf, 0, 0], [0, 20, 0], [0, 0, 20]])}, "refused"),
    "huge": ({"box_lengths": m32([1e6, 1e6, 1e6])}, "same"),
    "all-zero": ({"box_lengths": m32([0, 0, 0])}, "none"),
    "all-zero matrix": ({"box_matrix": np.zeros((3, 3), np.float32)}, "none"),
    "triclinic": ({"box_matrix": TRI}, "same"),
    "orthorhombic": ({"box_lengths": m32([25, 27, 29])}, "same"),
}
# Formats whose fixed columns cannot hold the huge cell refuse it by their width.
NARROW = {"gro", "g96", "pdb"}
FORMATS = ["xtc", "trr", "dcd", "tng", "h5md", "netcdf", "gro", "g96", "pdb", "cpt"]
# Formats that keep a time per frame warn of a frame given none; each frame
# here is given the step x 1 ps they would hold for it anyway.
TIMED = {"xtc", "trr", "tng", "h5md"}


def at(fmt, step):
    return {"time_ps": float(step)} if fmt in TIMED else {}


def system():
    return s.PySystem.from_arrays({"name": ["C"] * N, "resname": ["MOL"] * N})


def cell_of(frame, k):
    """Lengths and angles of frame k's box, or None for no box."""
    if frame.get("box_matrix") is None:
        return None
    m = np.asarray(frame["box_matrix"][k], np.float64)
    if not np.all(np.isfinite(m)) or not np.any(m):
        return None
    return lengths_angles({"box_matrix": m})


def lengths_angles(kw):
    if "box_lengths" in kw:
        return np.r_[kw["box_lengths"], 90, 90, 90].astype(np.float64)
    m = np.asarray(kw["box_matrix"], np.float64)
    ln = np.linalg.norm(m, axis=1)
    ang = lambda i, j: np.degrees(np.arccos(m[i] @ m[j] / (ln[i] * ln[j])))  # noqa: E731
    return np.r_[ln, ang(1, 2), ang(0, 2), ang(0, 1)]


@pytest.mark.parametrize("fmt", FORMATS)
def test_writers_refuse_cells_their_readers_refuse_and_keep_the_rest(tmp_path, fmt):
    frames = 1 if fmt == "cpt" else 3
    for name, (kw, outcome) in CELLS.items():
        path = tmp_path / f"{name}.{fmt}"
        w = open_or_skip(path, fmt, n_atoms=N, system=system()) if fmt == "pdb" else open_or_skip(path, fmt, n_atoms=N)
        if fmt != "cpt":
            w.write_frame(COORDS, box_lengths=GOOD, **at(fmt, 0))
        if outcome == "same" and name == "huge" and fmt in NARROW:
            outcome = "refused width"
        if outcome.startswith("refused"):
            with pytest.raises(RuntimeError) as e:
                w.write_frame(COORDS, **kw, **at(fmt, 1))
            text = str(e.value)
            assert text.startswith("invalid: "), (name, text)
            if outcome == "refused" and name not in ("nan", "inf"):
                assert f"frame {0 if fmt == 'cpt' else 1} box" in text, (name, text)
            if fmt == "cpt":
                w.close()
                continue
            w.write_frame(COORDS, box_lengths=GOOD, **at(fmt, 1))
            w.close()
            got = s.open_trajectory_auto(str(path), system()).read_chunk()
            assert got["frames"] == 2, name
            for k in range(2):
                np.testing.assert_allclose(cell_of(got, k), np.r_[GOOD, 90, 90, 90], atol=1e-3, err_msg=name)
            continue
        w.write_frame(COORDS, **kw, **at(fmt, 1))
        w.close()
        got = s.open_trajectory_auto(str(path), system()).read_chunk()
        k = 0 if fmt == "cpt" else 1
        assert got["frames"] == k + 1, name
        if outcome == "none":
            assert cell_of(got, k) is None, (name, got["box"][k])
        else:
            want = lengths_angles(kw)
            np.testing.assert_allclose(cell_of(got, k)[:3], want[:3], rtol=1e-5, atol=2e-3, err_msg=name)
            np.testing.assert_allclose(cell_of(got, k)[3:], want[3:], atol=1e-2, err_msg=name)


def test_xyz_writer_says_it_leaves_a_box_out(tmp_path):
    path = tmp_path / "t.xyz"
    w = s.PyTrajectoryWriter.open(str(path), "xyz", N, system=system())
    w.write_frame(COORDS)
    with pytest.warns(UserWarning, match=r"^the xyz format holds no box: the box of frame 1 is left out, as is every "
                      r"later frame's") as said:
        for kw in ({"box_lengths": GOOD}, {"box_matrix": TRI}):
            w.write_frame(COORDS, **kw)
    assert len(said) == 1  # once a file
    # The all-zero box is no box, and a cell the other writers refuse is refused here too.
    w.write_frame(COORDS, box_lengths=np.zeros(3, np.float32))
    with pytest.raises(RuntimeError, match=r"^invalid: frame 4 box vectors .* are singular"):
        w.write_frame(COORDS, **CELLS["singular"][0])
    # One cell test for every writer: a box not finite is refused as the XTC writer refuses it;
    # a row of NaN only is a frame without a box, as read_chunk gives one.
    for kw in ({"box_lengths": np.array([np.nan, 1, 1], np.float32)}, {"box_matrix": np.full((3, 3), np.inf, np.float32)}):
        with pytest.raises(RuntimeError, match=r"^invalid: frame box value (nan|inf) is not a finite number$"):
            w.write_frame(COORDS, **kw)
    w.write_frame(COORDS, box_lengths=np.full(3, np.nan, np.float32))
    w.close()
    assert s.open_trajectory_auto(str(path), system()).read_chunk()["frames"] == 5
    # pack_write_output's XYZ says so in its warnings, in the same words; no box, or zeros, none.
    for box, said in (([25, 27, 29], True), (TRI.tolist(), True), ([0, 0, 0], False), (None, False)):
        d = {"coords": COORDS, "name": ["C"] * N, "element": ["C"] * N, "resname": ["MOL"] * N,
             "resid": [1] * N, "chain": ["A"] * N, **({} if box is None else {"box": box})}
        out = s.pack_write_output(d, "xyz", str(tmp_path / "p.xyz"), 1.0, False, 0.0, False, False)
        assert out["warnings"] == (["the xyz format holds no box: the box of frame 0 is left out (write pdb, gro, "
                                    "xtc, dcd ... to keep it)"] if said else []), box


# The structure writers of pack_write_output: the box of the structure
# dictionary, checked as the trajectory writers check a frame's.
STRUCT_CELLS = {
    "singular": ([[20, 0, 0], [40, 0, 0], [0, 0, 20]], "are singular: they span no volume"),
    "rank-1": ([[10, 10, 10]] * 3, "are singular: they span no volume"),
    "flat": ([20, 20, 0], "make no cell"),
    "negative edge": ([20, -10, 20], "make no cell"),
    "left-handed": ([[20, 0, 0], [0, -20, 0], [1, 0, 20]], "are left-handed"),
    "nan": ([np.nan, 20, 20], "box value nan is not a finite number"),
    "all-zero": ([0, 0, 0], None),
    "triclinic": (TRI.tolist(), None),
    "orthorhombic": ([25, 27, 29], None),
}
STRUCT_FORMATS = {"pdb": "pdb", "cif": "mmcif", "gro": "gro", "g96": "gromos96", "pqr": "pqr",
                  "data": "lammps"}


def structure(box):
    d = {"coords": COORDS, "name": ["C"] * N, "element": ["C"] * N, "resname": ["MOL"] * N,
         "resid": [1] * N, "chain": ["A"] * N, "charge": [0.0] * N}
    if box is not None:
        d["box"] = box
    return d


@pytest.mark.parametrize("ext", sorted(STRUCT_FORMATS))
def test_structure_writers_refuse_boxes_that_are_no_cell(tmp_path, ext):
    path = tmp_path / f"o.{ext}"
    for name, (box, refusal) in STRUCT_CELLS.items():
        path.write_text("kept\n")
        scale = 0.1 if ext in ("gro", "g96") else 1.0  # Å to the file's nm
        call = lambda: s.pack_write_output(structure(box), STRUCT_FORMATS[ext], str(path), scale,  # noqa: E731
                                           True, 0.0, False, False)
        if ext == "data" and name == "all-zero":
            refusal = "lammps data: "  # LAMMPS refuses a box of no size
        if refusal is None:
            if ext == "data" and name == "triclinic":
                continue
            call()
            if ext in ("pdb", "gro", "g96") and name != "all-zero":
                got = s.open_trajectory_auto(str(path), system()).read_chunk()
                want = lengths_angles({"box_matrix": box} if name == "triclinic" else {"box_lengths": box})
                np.testing.assert_allclose(cell_of(got, 0), want, atol=1e-2, err_msg=name)
            continue
        with pytest.raises(RuntimeError) as e:
            call()
        assert refusal in str(e.value), (name, str(e.value))
        assert path.read_text() == "kept\n", name


def test_dcd_shape_matrix_of_rank_one_is_refused_naming_the_frame(tmp_path):
    # A CHARMM version-31 file (the shape-matrix cell) made from one of ours.
    import struct
    w = s.PyTrajectoryWriter.open(str(tmp_path / "a.dcd"), "dcd", N)
    w.write_frame(COORDS, box_lengths=GOOD)
    w.close()
    data = bytearray((tmp_path / "a.dcd").read_bytes())
    data[84:88] = struct.pack("<i", 31)
    cell_at = 4 + 84 + 4 + 4 + 84 + 4 + 4 + 4 + 4 + 4
    for name, h, want in [("rank-1", [10.0] * 6, None),  # three equal rows
                          ("cell", [20.0, 0, 22.0, 0, 0, 24.0], GOOD),
                          ("none", [0.0] * 6, "none")]:
        data[cell_at:cell_at + 48] = struct.pack("<6d", *h)
        path = tmp_path / f"{name}.dcd"
        path.write_bytes(bytes(data))
        reader = s.open_trajectory_auto(str(path), system())
        if want is None:
            with pytest.raises(RuntimeError, match=r"frame 0: DCD unit cell shape matrix .* is singular"):
                reader.read_chunk()
        elif isinstance(want, str):
            assert reader.read_chunk()["box_matrix"] is None
        else:
            np.testing.assert_allclose(reader.read_chunk()["box"][0], want)


def test_dcd_refuses_a_thin_cell_its_cosines_cannot_hold(tmp_path):
    # gamma of 5e-5 rad: its cosine as DCD stores it (from 32 bits) is 1, no cell.
    thin = m32([[20, 0, 0], [20, 1e-3, 0], [0, 0, 20]])
    w = s.PyTrajectoryWriter.open(str(tmp_path / "t.dcd"), "dcd", N)
    w.write_frame(COORDS, box_lengths=GOOD)
    with pytest.raises(RuntimeError, match=r"^invalid: DCD frame 1 box \(a 20, .*\) is no cell a DCD reader takes back"):
        w.write_frame(COORDS, box_matrix=thin)
    w.close()
    assert s.open_trajectory_auto(str(tmp_path / "t.dcd"), system()).read_chunk()["frames"] == 1
    # XTC holds the vectors themselves and takes it back.
    w = s.PyTrajectoryWriter.open(str(tmp_path / "t.xtc"), "xtc", N)
    w.write_frame(COORDS, box_matrix=thin, time_ps=0.0)
    w.close()
    got = s.open_trajectory_auto(str(tmp_path / "t.xtc"), system()).read_chunk()
    np.testing.assert_allclose(got["box_matrix"][0], thin, atol=1e-5)


# What read_chunk gives a frame without a box (a row of NaN) is a frame
# without a box on every writer: chemfiles's trajectories of a box, a
# triclinic cell and none (its cell_shapes test files) copy frame by frame.
WRITERS = FORMATS + ["xyz"]


@pytest.mark.parametrize("source", ["trr", "xtc"])
def test_frames_of_box_cell_and_none_copy_through_every_writer(tmp_path, source):
    cf = pytest.importorskip("chemfiles")
    src = tmp_path / f"cells.{source}"
    cells = [cf.UnitCell([20, 22, 24]), cf.UnitCell([30, 28, 27], [80, 85, 75]), cf.UnitCell([0, 0, 0])]
    with cf.Trajectory(str(src), "w") as t:
        for k, cell in enumerate(cells):
            f = cf.Frame()
            for i in range(N):
                f.add_atom(cf.Atom("C"), COORDS[i] + k)
            f.cell = cell
            t.write(f)
    got = s.open_trajectory_auto(str(src), system()).read_chunk()
    assert np.isnan(got["box_matrix"][2]).all() and not np.isnan(got["box_matrix"][:2]).any()
    # Lengths where the cell has them: the diagonal, and the NaN row.
    lengths = [np.diag(got["box_matrix"][0]), None, np.full(3, np.nan, np.float32)]
    want = [np.r_[20, 22, 24, 90, 90, 90], np.r_[30, 28, 27, 80, 85, 75], None]
    for fmt in WRITERS:
        frames = 1 if fmt == "cpt" else 3
        for key in ("box_matrix", "box_lengths"):
            out = tmp_path / f"copy_{key}.{fmt}"
            w = open_or_skip(out, fmt, n_atoms=N, system=system())
            said = pytest.warns(UserWarning, match="the xyz format holds no box") if fmt == "xyz" else nullcontext()
            with said:
                for k in range(frames):
                    box = ({"box_matrix": got["box_matrix"][k]} if key == "box_matrix" or k == 1
                           else {"box_lengths": np.ascontiguousarray(lengths[k])})
                    w.write_frame(got["coords"][k], **box, **at(fmt, k))
            w.close()
            back = s.open_trajectory_auto(str(out), system()).read_chunk()
            assert back["frames"] == frames, (fmt, key)
            np.testing.assert_allclose(back["coords"], got["coords"][:frames], atol=2e-2, err_msg=fmt)
            for k in range(frames):
                if fmt == "xyz" or want[k] is None:
                    assert cell_of(back, k) is None, (fmt, key, k)
                else:
                    np.testing.assert_allclose(cell_of(back, k), want[k], atol=2e-2, err_msg=f"{fmt} {key} {k}")


def test_a_structure_written_with_a_row_of_nan_has_no_box(tmp_path):
    """write_structure takes a frame's NaN row as no box, not as the template's."""
    tmpl = tmp_path / "t.gro"
    tmpl.write_text("t\n    3\n" + "".join(f"    1MOL      C{i + 1:5d}{0.1 * i:8.3f}{0.0:8.3f}{0.0:8.3f}\n" for i in range(N))
                    + "   3.00000   3.00000   3.00000\n")
    w = s.PyStructureWriter.open(str(tmpl), N)
    for ext in ("gro", "pdb"):
        kept, bare = tmp_path / f"kept.{ext}", tmp_path / f"bare.{ext}"
        w.write_structure(str(kept), COORDS)
        w.write_structure(str(bare), COORDS, box_matrix=np.full((3, 3), np.nan, np.float32))
        w.write_structure(str(tmp_path / f"bare2.{ext}"), COORDS, box_lengths=np.full(3, np.nan, np.float32))
        cell = lambda path: cell_of(s.open_trajectory_auto(str(path), system()).read_chunk(), 0)  # noqa: E731
        np.testing.assert_allclose(cell(kept), [30, 30, 30, 90, 90, 90], atol=1e-3)
        for path in (bare, tmp_path / f"bare2.{ext}"):
            assert cell(path) is None, (ext, path.read_text()[:300])
        with pytest.raises(RuntimeError, match="not a finite number"):
            w.write_structure(str(bare), COORDS, box_lengths=np.array([np.nan, 30, 30], np.float32))

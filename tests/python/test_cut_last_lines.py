"""A text file's last line without its line feed: whole where it holds the
fields the whole lines hold, each a complete number, with their decimals
where they all write one number of them (fixed-width writers), else cut. A
cut first frame is refused naming the file; a cut later frame leaves the
whole frames before it and one warning naming it. Files whose numbers vary
in width (repr, %g, LAMMPS's default) read whole, on every route, as the
peers read them; and no structure reader takes a number from a cut field."""
import warnings

import numpy as np
import pytest

import sylo_py as s

N = 3


def system(n=N):
    return s.PySystem.from_arrays({"name": ["O"] * n, "resname": ["HOH"] * n})


def outcome(path, n=N):
    """("read", frames, warnings) or ("refused", message, warnings)."""
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        try:
            t = s.open_trajectory_auto(str(path), system(n))
            got = ("read", t.read_chunk(max_frames=99)["frames"])
        except RuntimeError as e:
            got = ("refused", str(e))
    return got + ([str(w.message) for w in told],)


def xyz_frame(k):
    return f"{N}\nframe {k}\n" + "".join(
        f"He {1.5 * a + k:10.6f} {-2.25 * a:10.6f} {13.109159 + a:10.6f}\n" for a in range(N))


def gro_frame(k):
    atoms = "".join(f"{1:5d}{'HOH':<5}{'OW':>5}{a + 1:5d}{0.1 * a + k:8.3f}{0.2:8.3f}{0.3:8.3f}\n"
                    for a in range(N))
    return f"t= {k}.0\n{N:5d}\n{atoms}   3.00000   3.10000   3.20000\n"


def pdb_frame(k):
    return "".join(f"ATOM  {a + 1:5d}  OW  HOH A{a + 1:4d}    {1.0 + a + k:8.3f}{2.0:8.3f}{13.109:8.3f}"
                   "  1.00  0.00           O\n" for a in range(N))


def dump_frame(k):
    atoms = "".join(f"{a + 1} 1 {11.6818 + a} {12.5 + k} 13.1092\n" for a in range(N))
    return (f"ITEM: TIMESTEP\n{k}\nITEM: NUMBER OF ATOMS\n{N}\nITEM: BOX BOUNDS pp pp pp\n"
            f"0 30\n0 31\n0 32\nITEM: ATOMS id type x y z\n{atoms}")


def mdcrd_text(frames):
    pmd = pytest.importorskip("parmed")
    import tempfile, os
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.mdcrd")
        t = pmd.amber.AmberMdcrd(path, N, True, mode="w")
        for k in range(frames):
            t.add_coordinates(np.arange(3 * N, dtype=float).reshape(N, 3) + 1.109 + k)
            t.add_box([30, 31, 32])
        t.close()
        return open(path).read()


# Each format's frames, and the column from which a last line without its
# line feed is whole (0: only in full).
FILES = {
    "xyz": (xyz_frame, 0),
    "gro": (gro_frame, 0),
    "pdb": (pdb_frame, 54),  # its z field's end
    "lammpstrj": (dump_frame, 0),
    "mdcrd": (None, 0),
}


def texts(fmt, frames):
    make = FILES[fmt][0]
    if fmt == "mdcrd":
        return mdcrd_text(frames)
    return ("END\n" if fmt == "pdb" else "").join(make(k) for k in range(frames))


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_a_one_frame_file_cut_in_its_last_line_is_refused_naming_the_file(tmp_path, fmt):
    text = texts(fmt, 1)
    last = text[:-1].rsplit("\n", 1)[1]
    whole_from = FILES[fmt][1]
    path = tmp_path / f"c.{fmt}"
    for keep in range(1, len(last) + 1):
        path.write_text(text[: len(text) - 1 - len(last) + keep])
        got = outcome(path)
        if whole_from is not None and keep >= (whole_from or len(last)):
            assert got == ("read", 1, []), (keep, got)
        elif fmt == "gro" and not last[:keep].strip():
            # Its leading blanks alone: a blank box line, no box, told.
            assert got[:2] == ("read", 1) and "its box line is blank" in got[2][0], (keep, got)
        else:
            assert got[0] == "refused" and str(path) in got[1] and got[2] == [], (keep, got)
    path.write_text(text)
    assert outcome(path) == ("read", 1, [])


@pytest.mark.parametrize("fmt,short", [("xyz", 2), ("pdb", 80 - 53)])
def test_from_file_holds_a_last_atom_line_to_the_same_rule(tmp_path, fmt, short):
    text = texts(fmt, 1)
    path = tmp_path / f"c.{fmt}"
    path.write_text(text[:-short])  # a z field short of its digits
    with pytest.raises(RuntimeError, match=f"{path}: .*the file ends in its atom lines: its first frame is cut"):
        s.PySystem.from_file(str(path))
    path.write_text(text[:-1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # masses from the element names
        assert s.PySystem.from_file(str(path)).n_atoms() == N


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_a_last_line_without_its_line_feed_is_whole_only_as_the_file_writes_it(tmp_path, fmt):
    text = texts(fmt, 2)
    path = tmp_path / f"c.{fmt}"
    # One column short of a whole line: a number that reads as another value.
    last = text[:-1].rsplit("\n", 1)[1]
    path.write_text(text[: len(text) - 1 - len(last) + (FILES[fmt][1] or len(last)) - 1])
    got = outcome(path)
    assert got[:2] == ("read", 1) and len(got[2]) == 1, got
    assert got[2][0].startswith(f"{path}: frame 1 is cut (the file ends in "), got
    assert got[2][0].endswith("read as its 1 whole frame, frame 1 dropped"), got
    path.write_text(text[:-1])
    assert outcome(path) == ("read", 2, [])


def test_a_helium_like_xyz_without_a_final_line_feed_reads_every_frame_as_the_peers_do(tmp_path):
    # As chemfiles's xyz/helium.xyz: fixed decimals, widths that vary with sign and size.
    rng = np.random.default_rng(7)
    frames = [rng.uniform(-20, 120, (125, 3)) for _ in range(40)]
    text = "".join("125\nHelium\n" + "".join(f"He {x:.5f} {y:.5f} {z:.5f}\n" for x, y, z in f) for f in frames)
    path = tmp_path / "helium.xyz"
    path.write_text(text.rstrip("\n"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = s.open_trajectory_auto(str(path), system(125)).read_chunk(max_frames=99)
    assert got["frames"] == 40
    np.testing.assert_allclose(got["coords"][-1], frames[-1], atol=1e-5)
    mda = pytest.importorskip("MDAnalysis")
    assert len(mda.Universe(str(path)).trajectory) == 40
    chemfiles = pytest.importorskip("chemfiles")
    assert chemfiles.Trajectory(str(path)).nsteps == 40


def test_end_separated_pdb_frames_cut_anywhere_in_the_last_one_name_it(tmp_path):
    # As chemfiles's pdb/water.pdb: frames each a CRYST1, its atoms and END.
    cryst = "CRYST1   30.000   31.000   32.000  90.00  90.00  90.00 P 1           1\n"
    text = "".join(cryst + pdb_frame(k) + "END\n" for k in range(5))
    start = text.rindex(cryst)
    path = tmp_path / "w.pdb"
    for at in range(start - 4, len(text) - 1):
        path.write_text(text[:at])
        got = outcome(path)
        if at <= start:  # frame 3's END, or nothing of frame 4
            assert got[:2] == ("read", 4) and len(got[2]) <= 1, (at, got)
        elif text[start:at].count("ATOM") == N and (
                len(text[start:at].rsplit("\n", 1)[1]) >= 54 or "END".startswith(text[start:at].rsplit("\n", 1)[1])):
            assert got == ("read", 5, []), (at, got)
        else:
            assert got[:2] == ("read", 4) and len(got[2]) == 1, (at, got)
            assert got[2][0].startswith(f"{path}: frame 4 is cut (the file ends "), (at, got)


def test_a_pdb_cut_in_its_last_models_cryst1_reads_the_models_before_it(tmp_path):
    cryst = "CRYST1   30.000   31.000   32.000  90.00  90.00  90.00 P 1           1\n"
    models = [f"MODEL     {k + 1:4d}\n" + cryst + pdb_frame(k) + "ENDMDL\n" for k in range(3)]
    text = "".join(models)
    path = tmp_path / "m.pdb"
    at_cryst = len("".join(models[:2])) + len("MODEL        3\n")
    for keep in (1, 6, 30, 53, 54, len(cryst) - 1, len(cryst)):
        path.write_text(text[: at_cryst + keep])
        got = outcome(path)
        assert got[:2] == ("read", 2) and len(got[2]) == 1, (keep, got)
        assert got[2][0].startswith(f"{path}: frame 2 is cut (the file ends "), (keep, got)


def test_a_g96_frame_lacks_a_block_only_where_every_frame_before_it_holds_it(tmp_path):
    def frame(k, box=True):
        text = f"TIMESTEP\n{k:15d}{float(k):15.6f}\nEND\nPOSITIONRED\n" + "".join(
            f"{0.1 * a:15.9f}{0.2:15.9f}{0.3 + k:15.9f}\n" for a in range(N)) + "END\n"
        return text + ("BOX\n    3.000000000    3.100000000    3.200000000\nEND\n" if box else "")
    path = tmp_path / "b.g96"
    # Every frame before the last has a BOX: the last one ending without it is cut.
    path.write_text("TITLE\nt\nEND\n" + frame(0) + frame(1) + frame(2, box=False))
    got = outcome(path)
    assert got[:2] == ("read", 2) and got[2] == [
        f"{path}: frame 2 is cut (the file ends before its BOX block): read as its 2 whole frames, frame 2 dropped"]
    # A frame before it without one too: the file's frames vary, the last is whole, on every route.
    path.write_text("TITLE\nt\nEND\n" + frame(0) + frame(1, box=False) + frame(2, box=False))
    assert outcome(path) == ("read", 3, [])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t = s.open_trajectory_auto(str(path), system())
        assert t.read_frames([-1])["frames"] == 1 and t.count_frames() == 3
    # Our writer gives a boxless frame after boxed ones a BOX of zeros: read back as no box.
    w = s.PyTrajectoryWriter.open(str(path), "g96", N, system=system())
    for k in range(3):
        w.write_frame(np.ones((N, 3), np.float32) * k, **({} if k == 2 else {"box_lengths": np.full(3, 30, np.float32)}))
    w.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = s.open_trajectory_auto(str(path), system()).read_chunk(max_frames=9)
    assert got["frames"] == 3 and np.isnan(got["box"][2]).all() and np.allclose(got["box"][1], 30)

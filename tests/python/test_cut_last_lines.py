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


UNSURE = ("{}: its last line has no line feed and may be cut: the lines before it write their numbers with varying "
          "decimals, so a number cut short cannot be told from a shorter one; it is read whole")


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


def arc_frame(k):
    # As Tinker writes an archive frame: fixed columns, the atom type last.
    return f"{N:6d}  water\n" + "".join(
        f"{a + 1:6d}  OW  {1.5 * a + k:12.6f}{-2.25 * a:12.6f}{13.109159 + a:12.6f}     1\n" for a in range(N))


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
    "arc": (arc_frame, 0),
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


@pytest.mark.parametrize("fmt,short", [("xyz", 2), ("arc", 8), ("pdb", 80 - 53)])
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


# Files whose numbers vary in width, as Python's repr and %g and hand-written
# files give them, each ending without its line feed.
def tinker_frames(zs):
    return "".join(f"3 water\n1 O 0.0 0.0 {z} 1 2 3\n2 H 0.0 0.7572 -0.47 1 1\n3 H 0.0 -0.75 -0.4692 1 1\n"
                   for z in zs)


def gro_text(boxes):
    atoms = "".join(f"{1:5d}{'HOH':<5}{'OW':>5}{a + 1:5d}{0.1 * a:8.3f}{0.2:8.3f}{0.3:8.3f}\n" for a in range(N))
    return "".join(f"t\n{N:5d}\n{atoms}{b}\n" for b in boxes)


def dump_text(frames, cols="id type element x y z", row=lambda k, a: f"{a + 1} 1 O {0.5 * a + k} {1.25 + a} 2"):
    return "".join(f"ITEM: TIMESTEP\n{k}\nITEM: NUMBER OF ATOMS\n{N}\nITEM: BOX BOUNDS xy xz yz pp pp pp\n"
                   f"0 30 0.5\n0 31 0\n0 32 0\nITEM: ATOMS {cols}\n" + "".join(row(k, a) + "\n" for a in range(N))
                   for k in range(frames))


GRO_BOXES = ["5 5 5.5", "5.0 5.0 5.25", "4.9 5.12 6", "4.98000 4.98000 5.0"]
VARIED = {
    "repr.xyz": "2\nwater\nO 0.0 0.1 1.25\nH -0.7 0.58 0.25\n2\nwater\nO 0.01 0.1 1.3\nH -0.71 0.5 0.2\n",
    "g.xyz": "".join(f"{N}\n%g\n" + "".join(f"C {1.5 * a + k:g} {-0.25 * k:g} {10.0 / (a + 1):g}\n" for a in range(N))
                     for k in range(3)),
    "one.xyz": "1\nH2\nH 0.0 0.0 0.74\n",
    "water.arc": tinker_frames([0.1173, 0.12, 0.1]),
    "one.arc": tinker_frames([0.1173]),
    **{f"box{i}.gro": gro_text([b] * 3) for i, b in enumerate(GRO_BOXES)},
    "boxes.gro": gro_text(GRO_BOXES[:3]),
    **{f"one{i}.gro": gro_text([b]) for i, b in enumerate(GRO_BOXES)},
    "elements.lammpstrj": dump_text(1),
    "mass_q.lammpstrj": dump_text(1, "id type mass q element x y z",
                                  lambda k, a: f"{a + 1} {a + 1} 15.999 -0.8{a} O {a}.5 {2 * a} 3.25"),
    "frames.lammpstrj": dump_text(4),
}


def chemfiles_frames(path):
    chemfiles = pytest.importorskip("chemfiles")
    t = chemfiles.Trajectory(str(path))
    out = []
    for k in range(t.nsteps):
        frame = t.read_step(k)  # its positions are a view into it
        out.append(np.array(frame.positions, np.float32))
    return out


def mda_frames(path):
    """Each frame's positions as MDAnalysis reads them (chemfiles for GRO,
    whose frames after the first MDAnalysis does not read)."""
    if path.suffix == ".gro":
        return chemfiles_frames(path)
    mda = pytest.importorskip("MDAnalysis")
    fmt = {".arc": "ARC", ".txyz": "TXYZ", ".lammpstrj": "LAMMPSDUMP"}.get(path.suffix)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # masses guessed, a dump's dt assumed
        u = mda.Universe(str(path), format=fmt, **({"dt": 1.0} if fmt == "LAMMPSDUMP" else {}))
        return [ts.positions.copy() for ts in u.trajectory]


@pytest.mark.parametrize("name", sorted(VARIED))
def test_a_file_whose_numbers_vary_in_width_reads_every_frame_without_its_final_line_feed(tmp_path, name):
    path = tmp_path / name
    path.write_text(VARIED[name].rstrip("\n"))
    want = mda_frames(path)
    n = len(want[0])
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        got = s.open_trajectory_auto(str(path), system(n)).read_chunk(max_frames=99)
        # Counted and skipped to, as a read reaches it.
        t = s.open_trajectory_auto(str(path), system(n))
        assert t.count_frames() == len(want)
        last = t.read_frames([-1])["coords"][0]
    # Where the decimals vary down a column the last line may be cut: said
    # once an opening, and read whole.
    assert {str(w.message) for w in told} <= {UNSURE.format(path)}, [str(w.message) for w in told]
    assert len(told) <= 2
    assert got["frames"] == len(want)
    np.testing.assert_allclose(got["coords"], np.stack(want), atol=1e-4)
    np.testing.assert_allclose(last, want[-1], atol=1e-4)
    if path.suffix == ".xyz":
        np.testing.assert_allclose(np.stack(chemfiles_frames(path)), np.stack(want), atol=1e-4)
    if path.suffix != ".lammpstrj":
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            one = s.PySystem.from_file(str(path))
        assert not [w for w in told if "is cut" in str(w.message)]
        np.testing.assert_allclose(one.positions0(), want[0], atol=1e-4)


def test_a_gro_box_line_is_held_to_the_box_lines_before_it_and_to_gromacs_layout_alone(tmp_path):
    path = tmp_path / "b.gro"
    nine = "   3.00000   3.10000   3.20000   0.00000   0.00000   0.50000   0.00000   0.40000   0.30000"
    plain = "   3.00000   3.10000   3.20000"
    cases = [
        # (box lines, whole): the last of them ends the file without its line feed.
        ([nine, nine, nine[:30]], False),  # nine fields before, three now: cut after its third
        ([nine, nine, nine[:-1]], False),
        ([nine, nine, nine], True),
        ([plain, plain, plain[:-1]], False),
        ([plain, "5 5 5.5", "5 5 5"], True),  # the decimals disagree before it: any complete number
        ([plain, plain, "3 3.1 3.2"], False),
        ([nine[:30]], True),  # one frame: three fields laid out as GROMACS writes them
        ([nine[:-1]], False),
        ([plain[:-2]], False),
        (["   3.00000   3.10000   3.2"], False),
        (["3.00000 3.10000 3.2"], True),  # not GROMACS's layout: three complete numbers
        (["3.00000 3.10000 3."], True),
        (["3.00000 3.10000 3.2e"], False),
        (["3.00000 3.10000"], False),
    ]
    for boxes, whole in cases:
        path.write_text(gro_text(boxes).rstrip("\n"))
        got = outcome(path)
        n = len(boxes)
        if whole:
            assert got == ("read", n, []), (boxes, got)
        elif n == 1:
            assert got[0] == "refused" and str(path) in got[1], (boxes, got)
            with pytest.raises(RuntimeError, match="the file ends in its GRO box line"):
                s.PySystem.from_file(str(path))
        else:
            assert got[:2] == ("read", n - 1) and got[2] == [
                f"{path}: frame {n - 1} is cut (the file ends in its GRO box line): read as its {n - 1} whole "
                f"frames, frame {n - 1} dropped"], (boxes, got)


LMP_INPUT = """units lj
atom_style atomic
lattice fcc 0.8442
region box block 0 2 0 2 0 2
create_box 1 box
create_atoms 1 box
mass 1 1.0
velocity all create 1.0 87287
pair_style lj/cut 2.5
pair_coeff 1 1 1.0 1.0 2.5
fix 1 all nve
dump d1 all custom 5 custom.lammpstrj id type x y z
dump d2 all atom 5 atom.lammpstrj
dump d3 all custom 5 fixed_custom.lammpstrj id type x y z vx
dump_modify d3 format float %12.5f
dump d4 all atom 5 fixed_atom.lammpstrj
dump_modify d4 format line "%d %d %12.5f %12.5f %12.5f"
run 10
write_dump all custom written.lammpstrj id type x y z
write_dump all atom written_atom.lammpstrj
write_dump all custom fixed_written.lammpstrj id type x y z modify format float %12.5f
"""


@pytest.fixture(scope="module")
def lammps_dumps(tmp_path_factory):
    import shutil
    import subprocess
    lmp = shutil.which("lmp")
    if lmp is None:
        pytest.skip("lmp (Debian's lammps package, installed by make deps) is not installed")
    d = tmp_path_factory.mktemp("lmp")
    (d / "in.dumps").write_text(LMP_INPUT)
    subprocess.run([lmp, "-in", "in.dumps", "-log", "none", "-screen", "none"], cwd=d, check=True, timeout=120)
    return d


@pytest.mark.parametrize("name", ["custom", "atom", "fixed_custom", "fixed_atom", "written", "written_atom",
                                  "fixed_written"])
def test_lammps_dumps_lammps_writes_read_whole_without_their_final_line_feed_and_cut_when_cut(
        tmp_path, lammps_dumps, name):
    text = (lammps_dumps / f"{name}.lammpstrj").read_text()
    path = tmp_path / f"{name}.lammpstrj"
    path.write_text(text.rstrip("\n"))
    want = mda_frames(path)
    n = len(want[0])
    for route in ("open", "read_frames"):
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            t = s.open_trajectory_auto(str(path), system(n))
            got = t.read_chunk(max_frames=99) if route == "open" else t.read_frames(list(range(len(want))))
        # %g (LAMMPS's default): the last line may be cut, and it is said; a
        # format float fixes the width: nothing to say.
        assert [str(w.message) for w in told] == ([] if name.startswith("fixed") else [UNSURE.format(path)]), route
        assert got["frames"] == len(want), route
        np.testing.assert_allclose(got["coords"], np.stack(want), atol=1e-4)
    if not name.startswith("fixed"):
        return  # %g: a number cut short is not told from a shorter one
    # Cut at every byte of the last line: the whole frames and one warning,
    # or for one frame a refusal naming the file.
    last = text.rstrip("\n").rsplit("\n", 1)[1]
    start = len(text.rstrip("\n")) - len(last)
    frames = len(want)
    for keep in range(len(last)):
        path.write_text(text[:start + keep])
        got = outcome(path, n)
        if frames == 1:
            assert got[0] == "refused" and str(path) in got[1], (keep, got)
            assert keep == 0 or "its first frame is cut" in got[1], (keep, got)
        else:
            assert got[:2] == ("read", frames - 1) and len(got[2]) == 1, (keep, got)
            assert got[2][0].startswith(f"{path}: frame {frames - 1} is cut"), (keep, got)


def g96_from_gmx(fixtures, tmp_path):
    import shutil
    import subprocess
    gmx = shutil.which("gmx")
    if gmx is None:
        pytest.skip("gmx (GROMACS, installed by make test) is not on PATH")
    out = tmp_path / "position.g96"
    subprocess.run([gmx, "-quiet", "editconf", "-f", str(fixtures / "engine" / "md.gro"), "-o", str(out)],
                   check=True, capture_output=True, timeout=120)
    return out.read_text()


def line_before(lines, after, marker):
    """The index of the line before the first `marker` line after line `after`."""
    return next(i for i in range(after + 1, len(lines)) if lines[i].strip() == marker) - 1


# Files other programs wrote at fixed width, and which of their lines to cut:
# (source, the index of that line in the file's lines).
CUT_FILES = {
    "positionred.g96": ("engine/md.g96", lambda ls: line_before(ls, ls.index("POSITIONRED\n"), "END")),
    "position.g96": (g96_from_gmx, lambda ls: line_before(ls, ls.index("POSITION\n"), "END")),
    "box.g96": (g96_from_gmx, lambda ls: ls.index("BOX\n") + 1),
    "test.txyz": ("peer/coordinates/test.txyz", lambda ls: len(ls) - 1),
    "test.xyz": ("peer/coordinates/test.xyz", lambda ls: 1 + int(ls[0])),
    "md.gro": ("engine/md.gro", lambda ls: len(ls) - 1),
    "atoms.gro": ("engine/md.gro", lambda ls: len(ls) - 2),
    "adk_open.pdb": ("peer/adk_open.pdb", lambda ls: max(i for i, l in enumerate(ls) if l.startswith("ATOM"))),
    "adk_open.crd": ("peer/adk_open.crd", lambda ls: len(ls) - 1),
}


@pytest.mark.parametrize("name", sorted(CUT_FILES))
def test_from_file_takes_no_number_from_a_cut_last_line(fixtures, tmp_path, name):
    source, which = CUT_FILES[name]
    text = (fixtures / source).read_text() if isinstance(source, str) else source(fixtures, tmp_path)
    path = tmp_path / name
    path.write_text(text)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # masses from the names
        whole = s.PySystem.from_file(str(path)).positions0()
    lines = text.splitlines(keepends=True)
    k = which(lines)
    start = len("".join(lines[:k]))
    line = lines[k].rstrip("\n")
    # A PDB holds no count: ended after a whole atom line, it is whole.
    for keep in range(name.endswith(".pdb"), len(line) + 1):
        path.write_text(text[:start + keep])
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            try:
                got = s.PySystem.from_file(str(path)).positions0()
            except RuntimeError as e:
                assert str(path) in str(e), (keep, str(e))
                continue
        named = [str(w.message) for w in told if str(path) in str(w.message) and "masses" not in str(w.message)]
        # The whole values, or the line left out with a warning naming it.
        assert len(got) in (len(whole), len(whole) - 1), keep
        assert len(got) == len(whole) or named, (keep, named)
        np.testing.assert_allclose(got, whole[:len(got)], atol=1e-3, err_msg=f"cut at {keep}")
        if named:
            assert keep < 4 and name.endswith(".gro"), (keep, named)  # a blank box line: no box, told


def test_a_number_cut_in_a_file_of_varying_decimals_is_never_read_in_silence(tmp_path):
    """repr and %g files cut at every byte of their last line: the frame
    dropped as cut, or read with the warning that it may be; a number ending
    in its point where its column's lines hold digits after it is cut."""
    rng = np.random.default_rng(3)
    frames = [rng.uniform(-30, 30, (6, 3)) for _ in range(2)]
    text = "".join("6\nrepr\n" + "".join(f"C {float(x)!r} {y:g} {z:.{1 + k % 4}f}\n" for k, (x, y, z) in enumerate(f))
                   for f in frames).rstrip("\n")
    last = text.rsplit("\n", 1)[1]
    path = tmp_path / "cut.xyz"
    for cut in range(1, len(last) + 1):
        path.write_text(text[: len(text) - len(last) + cut])
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            got = s.open_trajectory_auto(str(path), system(6)).read_chunk(max_frames=9)
        said = [str(w.message) for w in told]
        if got["frames"] == 2:
            whole = np.allclose(got["coords"][1], frames[1], atol=1e-4)
            assert whole or said == [UNSURE.format(path)], (cut, said)
        else:
            assert got["frames"] == 1 and len(said) == 1 and "frame 1 is cut" in said[0], (cut, said)
        if text[: len(text) - len(last) + cut].endswith("."):
            assert got["frames"] == 1, cut


def test_amber_restarts_cut_at_every_byte_of_their_last_line(tmp_path, fixtures):
    """ParmEd's, cpptraj's and our restarts (F12.7 fields) cut inside their
    last line: the whole values, or a refusal naming the file and the line,
    on the trajectory route and the structure registry's."""
    import json
    import shutil
    import subprocess
    parmed = pytest.importorskip("parmed")
    amber = fixtures / "peer" / "Amber"
    xyz = np.random.default_rng(5).uniform(-30, 30, (23, 3)).round(4)
    r = parmed.amber.Rst7(natom=23)
    r.coordinates = xyz
    r.box = [31.0, 32.5, 33.25, 90.0, 90.0, 90.0]
    r.write(str(tmp_path / "parmed.rst7"))
    s.pack_write_output({"coords": xyz.astype(np.float32), "name": ["C"] * 23, "element": ["C"] * 23,
                         "resname": ["MOL"] * 23, "resid": [1] * 23, "chain": ["A"] * 23, "box": [31.0, 32.5, 33.25]},
                        "inpcrd", str(tmp_path / "ours.rst7"), 1.0, False, 0.0, False, False)
    names = ["parmed", "ours"]
    if shutil.which("cpptraj"):
        subprocess.run(["cpptraj"], input=f"parm {amber / 'parmed_ala2_solv.parm7'}\ntrajin "
                       f"{amber / 'parmed_ala2_solv.rst7'}\ntrajout {tmp_path / 'cpptraj.rst7'} restart\nrun\n",
                       text=True, capture_output=True, check=True, timeout=120)
        names.append("cpptraj")
    path = tmp_path / "cut.rst7"
    for name in names:
        text = (tmp_path / f"{name}.rst7").read_text().rstrip("\n")
        n = int(text.split("\n")[1].split()[0])
        whole = s.open_trajectory_auto(str(tmp_path / f"{name}.rst7"), system(n)).read_chunk()
        line = text.count("\n") + 1
        start = text.rfind("\n") + 1
        for cut in range(start + 1, len(text)):
            path.write_text(text[:cut])
            for route in ("trajectory", "registry"):
                try:
                    if route == "trajectory":
                        got = s.open_trajectory_auto(str(path), system(n)).read_chunk()["coords"][0]
                    else:
                        got = np.asarray(s.pack_from_json(json.dumps({
                            "box": {"size": [400] * 3}, "seed": 1,
                            "structures": [{"path": str(path), "fixed": True, "positions": [[0, 0, 0]]}]}))["coords"])
                        got = got - got.mean(0) + whole["coords"][0].mean(0)
                    np.testing.assert_allclose(got, whole["coords"][0], atol=1e-3, err_msg=f"{name} {cut}")
                    raise AssertionError(f"{name} cut at {cut - start} of its last line read ({route})")
                except RuntimeError as e:
                    assert str(path) in str(e) and f"line {line}" in str(e), (name, route, cut, str(e))

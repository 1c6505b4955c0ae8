"""Trajectories as mdrun writes them when velocities and forces come at
other intervals than positions: a frame is a frame with positions in TRR,
TNG and XTC alike, with its own velocities and forces; every frame carries
the step the file gives it, as GROMACS's tools print it; the frame editor
keeps velocities, forces and steps in every output that holds them; and
the refusals of item counts and steps name what they refuse."""
import re
import struct

import h5py
import numpy as np
import pytest

import sylo_py as s
from test_tng_files import gmx, gmx_check, needs_gmx, system_of, water_box_run
from test_trajectory_files import tng_or_skip

POSITION_STEPS = [0, 20, 40, 60]  # nstxout 20 over 60 steps; velocities every 10, forces every 30


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """The water box of test_tng_files run once: full.tng and full.xtc from
    mdrun, full.trr converted from the TNG by trjconv, and mdrun.trr from
    the same run written by mdrun itself."""
    folder = tmp_path_factory.mktemp("run")
    water_box_run(folder, compressed=20)
    gmx("mdrun", "-nt", "1", "-s", "run.tpr", "-o", "mdrun.trr", "-x", "again.xtc", "-c", "again.gro",
        "-cpo", "again.cpt", cwd=folder)
    return folder, s.PySystem.from_file(str(folder / "box.gro"))


BLOCKS = {"x": "x", "v": "v", "f": "f", "POSITIONS": "x", "VELOCITIES": "v", "FORCES": "f"}


def gmx_records(path):
    """Every record `gmx dump` prints of a TRR, TNG or XTC file: its step and
    the blocks it holds (nm, nm/ps, kJ/mol/nm)."""
    records = []
    for line in gmx("dump", "-f", path, cwd=path.parent).splitlines():
        if re.match(r"^\S+ frame \d+:$", line):
            records.append({"step": None, "x": [], "v": [], "f": []})
        elif m := re.match(r"^\s+natoms=\s*\d+\s+step=\s*(-?\d+)", line):
            records[-1]["step"] = int(m.group(1))
        elif m := re.match(r"^\s*(x|v|f|POSITIONS|VELOCITIES|FORCES)\[\s*\d+\]=\{(.*)\}$", line):
            records[-1][BLOCKS[m.group(1)]].append([float(v) for v in m.group(2).split(",")])
    for r in records:
        for k in "xvf":
            r[k] = np.array(r[k]) if r[k] else None
    return records


def position_records(path):
    return [r for r in gmx_records(path) if r["x"] is not None]


def missing(rows):
    """Per frame: whether its rows are the missing-row marker."""
    return np.isnan(rows[:, 0, 0]).tolist()


# --- one run, three files -----------------------------------------------------

@needs_gmx
def test_one_run_gives_the_same_position_frames_in_trr_tng_and_xtc(run):
    tng_or_skip()
    folder, system = run
    all_atoms = system.select("all")
    ow = system.select("name OW")
    rg, msd = {}, {}
    for name in ("mdrun.trr", "full.trr", "full.tng", "full.xtc"):
        path = folder / name
        t = s.open_trajectory_auto(str(path), system)
        assert t.count_frames() == 4, name
        got = t.read_chunk(include_velocities=True, include_forces=True, include_time=True)
        assert got["step"].tolist() == POSITION_STEPS, name
        np.testing.assert_allclose(got["time_ps"], [0.0, 0.04, 0.08, 0.12], atol=1e-6)
        records = position_records(path)
        assert [r["step"] for r in records] == POSITION_STEPS, name
        for f, r in enumerate(records):
            np.testing.assert_allclose(got["coords"][f], r["x"] * 10, atol=1e-4, err_msg=name)
            if name.endswith("xtc"):
                continue
            # Velocities and forces of the frame's own record: velocities in every one, forces at 0
            # and 60 (trjconv writes none).
            np.testing.assert_allclose(got["velocities"][f], r["v"] * 10, rtol=1e-5, atol=1e-4, err_msg=name)
            if r["f"] is not None:
                np.testing.assert_allclose(got["forces"][f], r["f"], rtol=1e-5, err_msg=name)
        if name != "full.trr" and not name.endswith("xtc"):
            assert missing(got["forces"]) == [False, True, True, False], name
        assert t.read_frames([3, 1])["step"].tolist() == [60, 20]
        assert t.read_frame_range(1, None, 2)["step"].tolist() == [20, 60]
        t.reset()
        rg[name] = s.PyRgPlan(all_atoms).run(t, system)
        t.reset()
        msd[name] = s.PyMsdPlan(ow).run(t, system)
    for name in rg:
        np.testing.assert_allclose(rg[name], rg["mdrun.trr"], atol=5e-4, err_msg=name)
        np.testing.assert_allclose(msd[name][0], [0.04, 0.08, 0.12], atol=1e-6, err_msg=name)  # lags
        np.testing.assert_allclose(msd[name][1], msd["mdrun.trr"][1], atol=5e-3, err_msg=name)
    # gmx gyrate's frames are the same four (its values make molecules whole first).
    out = gmx("gyrate", "-f", "mdrun.trr", "-s", "run.tpr", "-o", "rg.xvg", cwd=folder, stdin="0\n")
    times = [float(line.split()[0]) for line in (folder / "rg.xvg").read_text().splitlines()
             if line and line[0] not in "#@"]
    assert times == pytest.approx([0.0, 0.04, 0.08, 0.12]) and out


# --- the frame editor -----------------------------------------------------------

def h5md_series(path, name):
    with h5py.File(path) as f:
        g = f["particles/system"]
        if name not in g:
            return None, None
        return g[name]["step"][()].tolist(), g[name]["value"][()]


def output_series(path):
    """Steps, positions (nm), velocities (nm/ps) and forces per frame of an
    output as GROMACS (TRR, TNG) or h5py (H5MD) reads it; None for a block
    the frame lacks."""
    if path.suffix == ".h5md":
        steps, x = h5md_series(path, "position")
        out = {"step": steps, "x": list(x)}
        for key, name in (("v", "velocity"), ("f", "force")):
            s_, v = h5md_series(path, name)
            rows = dict(zip(s_, v)) if s_ is not None else {}
            out[key] = [None if k not in rows or np.isnan(rows[k]).all() else rows[k] for k in steps]
        return out
    records = position_records(path)  # the frames; records without positions are tested below
    return {k: [r[k] for r in records] for k in ("step", "x", "v", "f")}


# (begin, step): the frames' steps, the steps a TNG output stores (the
# same), and the frames with forces in the source.
EDITS = [
    ((0, 3), [0, 60], [0, 60], [True, True]),
    ((1, 2), [20, 60], [20, 60], [False, True]),
    ((0, 1), [0, 20, 40, 60], [0, 20, 40, 60], [True, False, False, True]),
]


@needs_gmx
@pytest.mark.parametrize("source", ["mdrun.trr", "full.tng"])
@pytest.mark.parametrize("edit,steps,tng_steps,with_forces", EDITS, ids=["0::3", "1::2", "0::1"])
def test_frame_editor_keeps_velocities_forces_and_steps(run, tmp_path, source, edit, steps, tng_steps,
                                                        with_forces):
    tng_or_skip()
    folder, _ = run
    begin, step = edit
    want = position_records(folder / "mdrun.trr")[begin::step]
    for ext in ("trr", "tng", "h5md"):
        out = tmp_path / f"cut.{ext}"
        res = s.PyFrameEditor.run(str(folder / "box.gro"), str(folder / source), str(out), begin=begin, step=step)
        assert res["written_frames"] == len(steps)
        got = output_series(out)
        assert got["step"] == (tng_steps if ext == "tng" else steps), ext
        tol = 1.5e-3 if ext == "tng" else 1e-5  # TNG compresses 100 atoms and more at 0.001
        for k, r in enumerate(want):
            np.testing.assert_allclose(got["x"][k], r["x"], atol=tol, err_msg=ext)
            np.testing.assert_allclose(got["v"][k], r["v"], atol=tol, rtol=1e-5, err_msg=ext)
        # Each output keeps each frame's forces; a TNG file holds the blocks of its first frame.
        tng_forces = [f and with_forces[0] for f in with_forces]
        kept = [g is not None for g in got["f"]]
        assert kept == (tng_forces if ext == "tng" else with_forces), ext
        for g, r in zip(got["f"], want):
            if g is not None:
                np.testing.assert_allclose(g, r["f"], rtol=1e-5, atol=0.05, err_msg=ext)
        if ext == "h5md":  # each series at the steps that have it
            assert h5md_series(out, "force")[0] == [st for st, f in zip(steps, with_forces) if f]
            assert h5md_series(out, "velocity")[0] == steps
        if ext == "tng":  # as gmx check counts them, and as ours reads them
            assert gmx_check(out)["Forces"] == sum(tng_forces)
            back = s.PyTrajectory.open_tng(str(out), system_of(len(want[0]["x"]))).read_chunk(include_forces=True)
            assert (back["forces"] is not None and (~np.isnan(back["forces"][:, 0, 0])).tolist()) == \
                   (any(tng_forces) and tng_forces)
        # The whole of mdrun.trr holds 3 records without positions, which only a TRR output keeps.
        alone = (["%s output holds no records without positions: the 3 records of velocities or forces alone "
                  "(3 with velocities, 1 with forces) were left out" % ext.upper()]
                 if source == "mdrun.trr" and edit == (0, 1) and ext != "trr" else [])
        if ext != "tng" or tng_forces == with_forces:
            assert res.get("warnings", []) == alone, ext
        else:
            assert res["warnings"] == [f"TNG output holds no forces: the first frame written, frame {begin} "
                                       f"(step {steps[0]}), has none, and a TNG file holds the blocks of its "
                                       "first frame; the forces of 1 later frame were left out"] + alone


@needs_gmx
def test_frame_editor_gro_output_keeps_velocities(run, tmp_path):
    tng_or_skip()
    folder, system = run
    out = tmp_path / "at40.gro"
    s.PyFrameEditor.run(str(folder / "box.gro"), str(folder / "full.tng"), str(out), index=2)
    lines = out.read_text().splitlines()
    want = position_records(folder / "mdrun.trr")[2]["v"]
    vel = np.array([[float(line[44 + 8 * k:52 + 8 * k]) for k in range(3)] for line in lines[2:-1]])
    np.testing.assert_allclose(vel, want, atol=5e-5)
    # GROMACS reads them back; so do we.
    gmx("trjconv", "-f", out, "-o", tmp_path / "back.trr", cwd=tmp_path, stdin="0\n")
    np.testing.assert_allclose(gmx_records(tmp_path / "back.trr")[0]["v"], vel, atol=1e-6)
    back = s.PyTrajectory.open_gro(str(out), system).read_chunk(include_velocities=True)
    np.testing.assert_allclose(back["velocities"][0], vel * 10, atol=1e-4)
    # A PDB output has no place for them.
    s.PyFrameEditor.run(str(folder / "box.gro"), str(folder / "full.tng"), str(tmp_path / "at40.pdb"), index=2)


# --- steps of every format --------------------------------------------------------

def gro_title_steps(path):
    return [int(m) for m in re.findall(r"step=\s*(-?\d+)", path.read_text())]


def g96_timestep_steps(path):
    return [int(m) for m in re.findall(r"^TIMESTEP\n\s*(-?\d+)\s", path.read_text(), re.M)]


def cpt_step(path):
    return [int(re.search(r"^step = (\d+)$", gmx("dump", "-cp", path, cwd=path.parent), re.M).group(1))]


def h5py_steps(path):
    with h5py.File(path) as f:
        (group,) = f["particles"].values()
        return group["position/step"][()].tolist()


def dcd_header_steps(path):
    """ISTART + k * NSAVC for each frame: header words 1 and 2, after the
    record marker and "CORD"."""
    head = path.read_bytes()[:100]
    nset, istart, nsavc = struct.unpack_from("<3i", head, 8)
    return [istart + k * nsavc for k in range(nset)]


def mda_xyz(top, traj, out):
    """An XYZ trajectory as MDAnalysis writes it (no step on its comment lines)."""
    mda = pytest.importorskip("MDAnalysis")
    u = mda.Universe(str(top), str(traj))
    with mda.Writer(str(out), u.atoms.n_atoms) as w:
        for _ in u.trajectory:
            w.write(u.atoms)


def step_cases(folder, fixtures):
    """(label, path, opener, steps as the peer reads them, or None)."""
    gmx("trjconv", "-f", "full.xtc", "-s", "run.tpr", "-o", "conv.gro", cwd=folder, stdin="0\n")
    gmx("trjconv", "-f", "full.xtc", "-s", "run.tpr", "-o", "conv.g96", cwd=folder, stdin="0\n")
    gmx("trjconv", "-f", "full.xtc", "-s", "run.tpr", "-o", "conv.pdb", cwd=folder, stdin="0\n")
    s.PyFrameEditor.run(str(folder / "box.gro"), str(folder / "mdrun.trr"), str(folder / "ours.h5md"))
    s.PyFrameEditor.run(str(folder / "box.gro"), str(folder / "mdrun.trr"), str(folder / "ours.dcd"))
    mda_xyz(folder / "box.gro", folder / "full.xtc", folder / "mda.xyz")
    peer = fixtures / "peer"
    yield "xtc", folder / "full.xtc", None, [r["step"] for r in gmx_records(folder / "full.xtc")]
    yield "trr", folder / "mdrun.trr", None, [r["step"] for r in position_records(folder / "mdrun.trr")]
    yield "tng", folder / "full.tng", None, [r["step"] for r in position_records(folder / "full.tng")]
    yield "gro", folder / "conv.gro", None, gro_title_steps(folder / "conv.gro")
    yield "g96", folder / "conv.g96", None, g96_timestep_steps(folder / "conv.g96")
    yield "cpt", folder / "again.cpt", "open_cpt", cpt_step(folder / "again.cpt")
    yield "h5md ours", folder / "ours.h5md", None, h5py_steps(folder / "ours.h5md")
    yield "h5md fixture", peer / "coordinates" / "test.h5md", None, h5py_steps(peer / "coordinates" / "test.h5md")
    yield "h5md cobrotoxin", peer / "cobrotoxin.h5md", None, h5py_steps(peer / "cobrotoxin.h5md")
    yield "dcd ours", folder / "ours.dcd", None, dcd_header_steps(folder / "ours.dcd")
    yield "pdb", folder / "conv.pdb", None, None
    yield "xyz MDAnalysis", folder / "mda.xyz", None, None
    yield "pdb fixture", fixtures / "engine" / "md_traj.pdb", None, None


@needs_gmx
def test_every_read_carries_the_steps_the_file_gives(run, fixtures):
    tng_or_skip()
    folder, system = run
    systems = {"test.h5md": s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test_topology.pdb")),
               "cobrotoxin.h5md": s.PySystem.from_file(str(fixtures / "peer" / "cobrotoxin.pdb")),
               "md_traj.pdb": s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))}
    seen = []
    for label, path, opener, want in step_cases(folder, fixtures):
        sy = systems.get(path.name, system)
        t = getattr(s.PyTrajectory, opener)(str(path), sy) if opener else s.open_trajectory_auto(str(path), sy)
        whole = t.read_chunk(max_frames=1000)
        n = whole["frames"]
        last = [n - 1, 0]
        picked = t.read_frames(last)
        ranged = t.read_frame_range(1 if n > 1 else 0, None, 2)
        t.reset()
        into = np.full(n, -7, np.int64)
        t.read_chunk_into(np.zeros((n, sy.n_atoms(), 3), np.float32), step_out=into)
        if want is None:
            assert whole["step"] is None and picked["step"] is None and ranged["step"] is None, label
            assert into.tolist() == [0] * n, label  # filled as time_out is: 0 where there is none
        else:
            assert len(want) == n and whole["step"].dtype == np.int64, label
            assert whole["step"].tolist() == want, label
            assert picked["step"].tolist() == [want[i] for i in last], label
            assert ranged["step"].tolist() == want[ranged["source_indices"][0]::2], label
            assert into.tolist() == want, label
        seen.append(label)
    assert len(seen) == 13


@pytest.mark.parametrize("fmt,steps,stored", [
    ("xtc", [5, 15, 2**31 - 1], None), ("trr", [5, 15], None), ("gro", [5, -3 + 2**63], None),
    ("g96", [5, 15], None), ("h5md", [5, 15], None), ("cpt", [7], None),
    ("tng", [1000, 1100], None),
])
def test_our_writers_keep_the_steps_given(tmp_path, fmt, steps, stored):
    from test_writers import open_or_skip
    path = tmp_path / f"s.{fmt}"
    w = open_or_skip(path, fmt, n_atoms=3)
    for k, step in enumerate(steps):
        w.write_frame(np.full((3, 3), k, np.float32), box_lengths=np.full(3, 9, np.float32), step=step,
                      time_ps=0.5 * k)
    w.flush()
    del w
    t = s.open_trajectory_auto(str(path), system_of(3))
    assert t.read_chunk()["step"].tolist() == (stored or steps)


# --- messages ---------------------------------------------------------------------

def test_refusals_name_counts_files_and_steps(fixtures, tmp_path):
    engine = fixtures / "engine"
    water = s.PySystem.from_file(str(engine / "box.gro"))
    three = system_of(3)
    md = engine / "md.xtc"
    mismatch = f"trajectory atom count 1044 does not match system atom count 3: {re.escape(str(md))}$"
    cases = [
        (lambda: s.PyTrajectory.open_xtc(str(md), three), "^" + mismatch),
        (lambda: s.open_trajectory_auto(str(md), three), "^" + mismatch),
        (lambda: s.PyTrajectory.open_trr(str(engine / "md.trr"), three),
         "^trajectory atom count 1044 does not match system atom count 3: .*md.trr$"),
        # A plan run against another system than the trajectory's.
        (lambda: s.PyRgPlan(three.select("all")).run(s.PyTrajectory.open_xtc(str(md), water), three),
         "^mismatch: " + mismatch),
    ]
    topology = tmp_path / "three.gro"
    topology.write_text("t\n    3\n" + "".join(f"    1SOL     OW{i:>5}   0.000   0.000   0.000\n" for i in (1, 2, 3))
                        + "   1.0   1.0   1.0\n")
    cases.append((lambda: s.PyFrameEditor.run(str(topology), str(md), str(tmp_path / "o.xtc")), "^" + mismatch))
    # A step that XTC and TRR cannot hold, from a file that holds it.
    big = tmp_path / "big.h5md"
    w = s.PyTrajectoryWriter.open(str(big), "h5md", 3)
    w.write_frame(np.zeros((3, 3), np.float32), step=2**31, time_ps=2.0**31)
    w.flush()
    del w
    for fmt in ("xtc", "trr"):
        cases.append((lambda fmt=fmt: s.PyFrameEditor.run(str(topology), str(big), str(tmp_path / f"o.{fmt}")),
                      f"^invalid: {fmt.upper()} step 2147483648 exceeds 2147483647, the largest step the "
                      f"{fmt.upper()} format holds$"))
    for call, text in cases:
        with pytest.raises(RuntimeError, match=text):
            call()


# (steps, frames with velocities, frames with forces, the block the TNG output leaves out, its warning)
LEFT_OUT = [
    # Forces at frames 0, 1 and 3 of five: a TNG file cannot hold frame 2 without them after two frames
    # with them.
    ([0, 10, 20, 30, 40], [1] * 5, [1, 1, 0, 1, 0], "forces",
     "TNG output holds no forces: at frame 2 (step 20) the frames without forces cannot be laid out as GROMACS "
     "reads a TNG file (frames without forces lie within runs of frames at one step, after a frame with them)"),
    # Velocities every 20 steps from step 0, then at 30 with every block: GROMACS would find them next at 40.
    ([0, 10, 20, 30, 31, 32], [1, 0, 1, 1, 1, 1], [1, 0, 0, 1, 1, 1], "velocities",
     "TNG output holds no velocities: at frame 3 (step 30) the frames with velocities cannot be laid out as "
     "GROMACS reads a TNG file (a run's frames with velocities come at one stride up to its next frame with "
     "every block)"),
]


@pytest.mark.parametrize("steps,with_velocities,with_forces,dropped,warning", LEFT_OUT)
def test_frame_editor_tng_output_leaves_out_what_it_cannot_lay_out(tmp_path, steps, with_velocities, with_forces,
                                                                    dropped, warning):
    # The TNG output is made again without the block it cannot lay out and says so; the other block is
    # kept at the frames that have it. The TRR output keeps each frame's blocks.
    tng_or_skip()
    n = 5
    (tmp_path / "s.gro").write_text("atoms\n    5\n" + "".join(
        f"{i + 1:5d}ATM      A{i + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}\n" for i in range(n)) + "   3.0 3.0 3.0\n")
    w = s.PyTrajectoryWriter.open(str(tmp_path / "src.trr"), "trr", n)
    for k, (step, v, f) in enumerate(zip(steps, with_velocities, with_forces)):
        x = np.full((n, 3), k + 1, np.float32)
        w.write_frame(x, box_lengths=np.full(3, 30, np.float32), step=step, time_ps=0.02 * step,
                      **({"velocities": x} if v else {}), **({"forces": x * 10} if f else {}))
    w.flush()
    del w
    res = s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / "src.trr"), str(tmp_path / "out.tng"))
    assert res["written_frames"] == len(steps)
    assert res["warnings"] == [warning]
    got = s.PyTrajectory.open_tng(str(tmp_path / "out.tng"), system_of(n)).read_chunk(include_velocities=True,
                                                                                       include_forces=True)
    assert got["step"].tolist() == steps and got[dropped] is None
    for key, has, scale in (("velocities", with_velocities, 1), ("forces", with_forces, 10)):
        if key != dropped:
            rows = got[key][:, 0, 0]
            assert (~np.isnan(rows)).tolist() == [bool(h) for h in has], key
            np.testing.assert_allclose(rows[np.array(has, bool)], scale * (1 + np.flatnonzero(has)), rtol=1e-5)
    res = s.PyFrameEditor.run(str(tmp_path / "s.gro"), str(tmp_path / "src.trr"), str(tmp_path / "out.trr"))
    assert "warnings" not in res
    back = s.PyTrajectory.open_trr(str(tmp_path / "out.trr"), system_of(n)).read_chunk(include_velocities=True,
                                                                                       include_forces=True)
    for key, has in (("velocities", with_velocities), ("forces", with_forces)):
        assert (~np.isnan(back[key][:, 0, 0])).tolist() == [bool(h) for h in has], key


# (selection, the steps of the records a TRR copy keeps): the whole file;
# frames 1-2 and every record between; frames 1 and 3; frame 2.
RECORD_COPIES = [({}, [0, 10, 20, 30, 40, 50, 60]), ({"begin": 1, "end": 3}, [20, 30, 40]),
                 ({"begin": 1, "step": 2}, [20, 60]), ({"index": 2}, [40])]


@needs_gmx
@pytest.mark.parametrize("kw,steps", RECORD_COPIES, ids=["whole", "1:3", "1::2", "index 2"])
def test_frame_editor_trr_copy_keeps_every_record(run, tmp_path, kw, steps):
    # mdrun.trr holds 7 records: positions at 0, 20, 40, 60, velocities in
    # every one, forces at 0, 30, 60. A TRR copy keeps the records without
    # positions that go with the frames chosen, as they are; other outputs
    # say how many they leave out.
    folder, _ = run
    src, out = folder / "mdrun.trr", tmp_path / "copy.trr"
    res = s.PyFrameEditor.run(str(folder / "box.gro"), str(src), str(out), **kw)
    assert "warnings" not in res
    want = [r for r in gmx_records(src) if r["step"] in steps]
    got = gmx_records(out)
    assert [r["step"] for r in got] == steps
    for g, w in zip(got, want):
        for k in "xvf":
            assert (g[k] is None) == (w[k] is None), (g["step"], k)
            if g[k] is not None:
                np.testing.assert_allclose(g[k], w[k], rtol=1e-5, atol=1e-5)
    if not kw:
        assert gmx_check(out) == gmx_check(src) == {"Step": 7, "Time": 7, "Coords": 4, "Velocities": 7,
                                                    "Forces": 3, "Box": 7}
    # Ours reads the copy's frames as the source's.
    system = system_of(len(want[0]["v"]))
    frames = s.PyTrajectory.open_trr(str(out), system).read_chunk(include_velocities=True, include_time=True)
    assert frames["step"].tolist() == [st for st in steps if st % 20 == 0]
    alone = [w for w in want if w["x"] is None]
    res = s.PyFrameEditor.run(str(folder / "box.gro"), str(src), str(tmp_path / "copy.xtc"), **kw)
    note = [w for w in res["warnings"] if "records without positions" in w]
    if alone:
        n, v, f = len(alone), sum(w["v"] is not None for w in alone), sum(w["f"] is not None for w in alone)
        assert note == [f"XTC output holds no records without positions: the {n} record{'s' if n > 1 else ''} of "
                        f"velocities or forces alone ({v} with velocities, {f} with forces) "
                        f"{'were' if n > 1 else 'was'} left out"]
    else:
        assert note == []


@needs_gmx
def test_frame_editor_trr_copy_keeps_records_after_the_last_frame(run, tmp_path):
    # trjconv's cut of mdrun.trr to 0.1 ps: positions at 0, 20, 40, velocities
    # every 10 steps, the last record (step 50) after the last frame. The
    # whole file keeps it; frames 0-2 keep what lies between them.
    folder, _ = run
    gmx("trjconv", "-f", folder / "mdrun.trr", "-e", "0.1", "-o", "cut.trr", cwd=tmp_path, stdin="0\n")
    src = tmp_path / "cut.trr"
    for kw, steps in (({}, [0, 10, 20, 30, 40, 50]), ({"end": 3}, [0, 10, 20, 30, 40])):
        out = tmp_path / "copy.trr"
        s.PyFrameEditor.run(str(folder / "box.gro"), str(src), str(out), **kw)
        assert [r["step"] for r in gmx_records(out)] == steps
    s.PyFrameEditor.run(str(folder / "box.gro"), str(src), str(out))
    assert gmx_check(out) == gmx_check(src) == {"Step": 6, "Time": 6, "Coords": 3, "Velocities": 6, "Forces": 0,
                                                "Box": 6}

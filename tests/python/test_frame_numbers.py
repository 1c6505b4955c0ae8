"""Frame numbers name frames of the file whatever was read before; runs
without them read every frame from the first wherever the reader stands, and
a run that gets no frame says why."""
import contextlib
import pathlib
import tempfile

import numpy as np
import pytest

import sylo_py as s
from test_plan_bounds import PLANS as BOUNDS_PLANS, plan_maker
from test_trajectory import READER_FIXTURES
from test_trajectory_files import tng_or_skip

REF = pathlib.Path(__file__).parent / "reference"

# The readers of several frames (opener, topology, trajectory, frames), and
# the in-memory one.
KINDS = [k for k in READER_FIXTURES if k[3] >= 5] + [
    ("open_h5md", "peer/coordinates/test_topology.pdb", "peer/coordinates/test.h5md", 5),
    ("memory", None, None, 7),
    ("netcdf", None, None, 7),
]


def opener(fixtures, kind):
    name, topology, path, frames = kind
    if name == "memory":
        rng = np.random.default_rng(7)
        coords = rng.normal(0, 3, (frames, 5, 3)).astype(np.float32)
        box = np.abs(rng.normal(20, 1, (frames, 3))).astype(np.float32)
        system = s.PySystem.from_arrays({"name": ["C"] * 5}, coords[0])
        return system, lambda: s.PyTrajectory.from_numpy(coords, box, np.arange(frames, dtype=np.float32))
    if name == "netcdf":  # written by us: an AMBER NetCDF trajectory
        rng = np.random.default_rng(8)
        path = str(pathlib.Path(tempfile.mkdtemp()) / "t.nc")
        writer = s.PyTrajectoryWriter.open(path, "netcdf", 5)
        for f in range(frames):
            writer.write_frame(rng.normal(0, 3, (5, 3)).astype(np.float32), box_lengths=np.full(3, 20, np.float32),
                               time_ps=float(f))
        del writer
        system = s.PySystem.from_arrays({"name": ["C"] * 5})
        return system, lambda: s.PyTrajectory.open_netcdf(path, system)
    system = s.PySystem.from_file(str(fixtures / topology))
    return system, lambda: getattr(s.PyTrajectory, name)(str(fixtures / path), system)


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.shape == b.shape and a.dtype == b.dtype
                and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    return a == b or (a != a and b != b)  # NaN is NaN


@pytest.mark.parametrize("kind", KINDS, ids=[k[0] for k in KINDS])
def test_frame_numbers_are_the_files_on_every_reader(fixtures, kind):
    system, open_traj = opener(fixtures, kind)
    frames = kind[3]
    plan = s.PyCenterOfGeometryPlan(system.select("all"))
    calls = [
        lambda t: plan.run(t, system, frame_indices=[2, 5, -1]),
        lambda t: t.read_frames([2, 5, -1], include_time=True),
        lambda t: t.read_frame_range(1, 6, 2, include_time=True),
    ]
    fresh = [call(open_traj()) for call in calls]
    assert len(fresh[0]) == (3 if frames > 5 else 2)  # index 5 of a 5-frame file yields nothing
    assert fresh[1]["source_indices"] == ([2, 5, frames - 1] if frames > 5 else [2, 4])
    before = {
        "full run": lambda t: plan.run(t, system),
        "read_chunk": lambda t: t.read_chunk(max_frames=3),
        "indexed run": lambda t: plan.run(t, system, frame_indices=[2, 5]),
    }
    for what, first in before.items():
        for k, call in enumerate(calls):
            t = open_traj()
            first(t)
            assert same(call(t), fresh[k]), (what, k)
    # Counting gives the file's count and keeps the reader where it stood.
    t = open_traj()
    t.read_chunk(max_frames=3)
    assert t.count_frames() == frames
    frame3 = open_traj().read_frame_range(3, 4, 1)["coords"]
    assert np.array_equal(t.read_chunk(max_frames=1)["coords"], frame3)


# One plan per output kind: series, time series, histogram, RDF, matrix, trajectory.
PLANS = {
    "rg": lambda ow: s.PyRgPlan(ow),
    "msd": lambda ow: s.PyMsdPlan(ow),
    "pair histogram": lambda ow: s.PyPairDistPlan(ow, ow, 20, 10.0),
    "rdf": lambda ow: s.PyRdfPlan(ow, ow, 20, 10.0),
    "pairwise rmsd": lambda ow: s.PyPairwiseRmsdPlan(ow),
    "trajectory": lambda ow: s.PyTransformTrajectoryPlan((1, 0, 0, 0, 1, 0, 0, 0, 1), (0, 0, 0)),
}


@pytest.mark.parametrize("name", list(PLANS))
def test_a_second_run_reads_every_frame_again(fixtures, name):
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), system)
    plan = PLANS[name](system.select("name OW"))
    first = plan.run(traj, system)
    assert repr(traj).endswith("at frame 21>")
    assert same(plan.run(traj, system), first)
    traj.reset()
    traj.read_chunk(max_frames=3)
    assert same(plan.run(traj, system), first)


def test_every_run_reads_every_frame_from_the_first_wherever_the_reader_stands(tmp_path):
    """The rule every run's docstring states, held for every plan class and
    every run method: a second run, and a run after a partial read, give what
    the first run on a fresh reader gives."""
    n = 24
    rng = np.random.default_rng(3)
    first = (rng.normal(0, 2, (n, 3)) + 10).astype(np.float32)
    # Six residues of N, CA, C and O: the secondary-structure plans find backbones.
    system = s.PySystem.from_arrays({"name": ["N", "CA", "C", "O"] * 6, "resname": ["ALA"] * n,
                                     "resid": [i // 4 + 1 for i in range(n)],
                                     "charge": [0.1, -0.2, 0.05, 0.05] * 6, "cell": None}, first)
    path = str(tmp_path / "run.dcd")
    with s.PyTrajectoryWriter.open(path, "dcd", n) as writer:
        for _ in range(6):
            writer.write_frame(first + rng.normal(0, 0.2, (n, 3)).astype(np.float32),
                               box_lengths=np.full(3, 20.0, np.float32))
    one = system.select_indices
    construct = plan_maker(one(list(range(8))), one, 5, n, 2,
                           PyHelixOrientationPlan=lambda: s.PyHelixOrientationPlan(system.select("name CA")),
                           # a DCD holds no velocities: said so, "auto" differentiates positions
                           PyVelocityAutoCorrPlan=lambda: s.PyVelocityAutoCorrPlan(system.select("all"),
                                                                                   velocities="positions"),
                           PyIonPairCorrelationPlan=lambda: s.PyIonPairCorrelationPlan(
                               system.select("all"), 3.0, 3.0, group_types=[0, 1] * 3),
                           PyLipidRegistrationPlan=lambda: s.PyLipidRegistrationPlan(
                               system.select("resid 1 2 and name CA"), system.select("resid 1 2 and name C"),
                               np.array([[1], [-1]], np.int8)))
    methods = ("run", "run_partial", "run_full", "run_full_with_states")
    checked, wrong = 0, []
    for name in BOUNDS_PLANS:
        plan = construct(name)
        for method in (m for m in methods if hasattr(plan, m)):
            doc = getattr(plan, method).__doc__
            assert "every frame from the first, wherever the trajectory" in " ".join(doc.split()), name
            run = getattr(plan, method)
            traj = s.PyTrajectory.open_dcd(path, system)
            fresh = run(traj, system)
            again = run(traj, system)
            part_read = s.PyTrajectory.open_dcd(path, system)
            part_read.read_chunk(max_frames=2)
            after = run(part_read, system)
            # A partial's id digests where it was made; its sums are compared.
            if method == "run_partial":
                fresh, again, after = ({k: v for k, v in r.items() if k != "id"} for r in (fresh, again, after))
            if not (same(again, fresh) and same(after, fresh)):
                wrong.append(f"{name}.{method}")
            checked += 1
    assert checked >= 192 and wrong == []


def test_streaming_empty_lists_and_frames_past_the_end(fixtures, tmp_path):
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    ow = system.select("name OW")
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), system)
    full = s.PyRgPlan(ow).run(traj, system)
    # A run reads from the first frame wherever the reader stands, alone or in a list.
    traj.reset()
    traj.read_chunk(max_frames=3)
    assert np.array_equal(s.PyRgPlan(ow).run(traj, system), full)
    traj.reset()
    traj.read_chunk(max_frames=3)
    assert np.array_equal(s.PyRgPlan(ow).run([traj], system), full)
    traj.read_chunk(max_frames=3)
    # The caller asked for no frames: the plan's empty result, at the end or not.
    assert s.PyRgPlan(ow).run(traj, system, frame_indices=[]).shape == (0,)
    traj.reset()
    assert s.PyRgPlan(ow).run(traj, system, frame_indices=[]).shape == (0,)
    # A list naming no frame of the file is dropped whole, as an empty one.
    for indices in ([21, 40], [-22], range(30, 40)):
        assert s.PyRgPlan(ow).run(traj, system, frame_indices=indices).shape == (0,)
    # Bools are a mask, not frame numbers: refused as a list and as an array.
    for mask in ([True, False], np.array([True, False]), [0, np.bool_(True)]):
        with pytest.raises(TypeError, match=r"^argument 'frame_indices': frame numbers are wanted, "
                                            r"not a mask of bools: pass np\.flatnonzero\(mask\)"):
            s.PyRgPlan(ow).run(traj, system, frame_indices=mask)
        with pytest.raises(TypeError, match="not a mask of bools"):
            traj.read_frames(mask)
    assert np.array_equal(s.PyRgPlan(ow).run(traj, system, frame_indices=[20, 99, 0]), full[[20, 0]])
    # A trajectory without frames.
    path = tmp_path / "none.dcd"
    writer = s.PyTrajectoryWriter.open(str(path), "dcd", system.n_atoms())
    del writer
    empty = s.PyTrajectory.open_dcd(str(path), system)
    with pytest.raises(RuntimeError, match="^no frames to analyse: the trajectory holds no frames$"):
        s.PyRgPlan(ow).run(empty, system)
    assert s.PyRgPlan(ow).run(empty, system, frame_indices=[0]).shape == (0,)


def test_indexed_rg_and_rmsd_match_mdanalysis_after_another_run(fixtures):
    shape_ref = np.load(REF / "shape_pca_peers.npz")
    rmsd_ref = np.load(REF / "rmsd_peers.npz")
    system = s.PySystem.from_file(str(fixtures / "peer" / "adk_oplsaa.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), system)
    ca = system.select("protein and name CA")
    s.PyRgPlan(system.select("protein")).run(traj, system)  # an unrelated run to the end
    rg = s.PyRgPlan(ca, True).run(traj, system, frame_indices=[2, 5, 7])
    assert np.abs(rg - shape_ref["ca_rg_mdanalysis"][[2, 5, 7]]).max() < 1e-4
    # The first frame the run delivers is the reference.
    rmsd = s.PyRmsdPlan(ca, "frame0").run(traj, system, frame_indices=[0, 7, 3])
    assert np.abs(rmsd - rmsd_ref["rmsd_mdanalysis"][[0, 7, 3]]).max() < 1e-4
    from_one = s.PyRmsdPlan(ca, "frame0").run(traj, system, frame_indices=[1, 3])
    assert from_one[0] < 1e-4 and abs(from_one[1] - rmsd_ref["pairwise_mdtraj"][1][3]) < 5e-4


def test_frame_numbers_after_a_failed_read(fixtures, tmp_path):
    # The failed read stopped inside the file: frame 0 is still frame 0.
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    whole = fixtures / "engine" / "md.xtc"
    cut = tmp_path / "cut.xtc"  # ten bytes taken out inside a frame: the next one's header is damaged
    data = whole.read_bytes()
    cut.write_bytes(data[:50000] + data[50010:60000])
    traj = s.PyTrajectory.open_xtc(str(cut), system)
    with pytest.raises(RuntimeError, match="xtc error"):
        traj.read_chunk(max_frames=21)
    first = s.PyTrajectory.open_xtc(str(whole), system).read_frames([0, 1])
    assert same(traj.read_frames([0, 1]), first)
    # A count that meets the damage puts the stream back where it stood.
    traj.reset()
    traj.read_chunk(max_frames=3)
    with pytest.raises(RuntimeError, match="xtc error"):
        traj.count_frames()
    third = s.PyTrajectory.open_xtc(str(whole), system).read_frames([3])["coords"]
    assert np.array_equal(traj.read_chunk(max_frames=1)["coords"], third)


def test_long_dcd_runs_every_frame_after_the_chunk_size_trial(tmp_path):
    # Long DCD files time trial reads to choose the chunk size; the run still
    # reads from the first frame.
    system = s.PySystem.from_arrays({"name": ["C"] * 2}, np.zeros((2, 3), np.float32))
    path = tmp_path / "long.dcd"
    writer = s.PyTrajectoryWriter.open(str(path), "dcd", 2)
    for i in range(2100):
        writer.write_frame(np.full((2, 3), i, np.float32))
    del writer
    traj = s.PyTrajectory.open_dcd(str(path), system)
    traj.read_chunk(max_frames=3)
    cog = s.PyCenterOfGeometryPlan(system.select("all")).run(traj, system)
    assert cog.shape == (2100, 3) and cog[3, 0] == 3.0 and cog[-1, 0] == 2099.0
    assert np.array_equal(s.PyCenterOfGeometryPlan(system.select("all")).run(traj, system), cog)


# Files written here, with and without times, velocities and forces: (name,
# extension, frames, what the writer is given or a text maker, what the file
# then holds: t times, v velocities, f forces).
EXTRA_KEYS = ("time_ps", "velocities", "forces", "lambda_value")
N_ATOMS = 3


def gro_text(coords, velocities=None, times=None):
    """A multi-frame GRO (nm), with a title time and velocities when given."""
    lines = []
    for f, xyz in enumerate(coords):
        lines += ["frame" + (f" t= {times[f]:.3f}" if times is not None else ""), f"{N_ATOMS:5d}"]
        for a, (x, y, z) in enumerate(xyz / 10):
            row = f"{1:5d}{'SOL':<5s}{'OW':>5s}{a + 1:5d}{x:8.3f}{y:8.3f}{z:8.3f}"
            if velocities is not None:
                row += "".join(f"{v:8.4f}" for v in velocities[f][a])
            lines.append(row)
        lines.append("   2.00000   2.00000   2.00000")
    return "\n".join(lines) + "\n"


def pdb_models(coords):
    out = []
    for f, xyz in enumerate(coords):
        out.append(f"MODEL     {f + 1:4d}")
        for a, (x, y, z) in enumerate(xyz):
            out.append(f"ATOM  {a + 1:5d}  OW  SOL A   1    {x:8.3f}{y:8.3f}{z:8.3f}  1.00  0.00           O")
        out.append("ENDMDL")
    return "\n".join(out + ["END"]) + "\n"


def lammps_dump(coords, velocities=None):
    """A LAMMPS text dump, the atoms of each frame in another order."""
    out = []
    for f, xyz in enumerate(coords):
        out += [f"ITEM: TIMESTEP\n{100 * f}\nITEM: NUMBER OF ATOMS\n{N_ATOMS}",
                "ITEM: BOX BOUNDS pp pp pp\n0 20\n0 20\n0 20",
                "ITEM: ATOMS id type x y z" + (" vx vy vz fx fy fz" if velocities is not None else "")]
        for a in np.roll(np.arange(N_ATOMS), f):
            row = f"{a + 1} 1 " + " ".join(f"{x:.6f}" for x in xyz[a])
            if velocities is not None:
                row += " " + " ".join(f"{v:.6f}" for v in np.concatenate([velocities[f][a], -velocities[f][a]]))
            out.append(row)
    return "\n".join(out) + "\n"


GATHER_CASES = [
    ("dcd", "dcd", 5, {"time": True}, ""),  # DCD holds none of them (and its writer refuses velocities)
    ("xtc", "xtc", 5, {"time": True}, "t"),
    ("trr", "trr", 5, {"time": True, "vel": True, "frc": True}, "tvf"),
    ("trr sparse velocities", "trr", 5, {"time": True, "vel": "even"}, "tv"),
    ("h5md", "h5md", 5, {"time": True, "vel": True, "frc": True}, "tvf"),
    ("h5md positions only", "h5md", 5, {}, "t"),
    ("tng", "tng", 5, {"time": True, "vel": True, "frc": True}, "tvf"),
    ("tng positions only", "tng", 5, {}, "t"),
    ("gro", "gro", 5, {"time": True, "vel": True}, "tv"),
    ("gro without times", "gro", 5, {"text": lambda c, v: gro_text(c)}, ""),
    ("gro velocities without times", "gro", 5, {"text": lambda c, v: gro_text(c, v)}, "v"),
    ("g96", "g96", 5, {"time": True, "vel": True}, "tv"),
    ("g96 positions only", "g96", 5, {}, "t"),
    ("cpt", "cpt", 1, {"time": True, "vel": True, "lam": True}, "tv"),
    ("pdb models", "pdb", 5, {"text": lambda c, v: pdb_models(c)}, ""),
    ("lammps dump", "lammpstrj", 5, {"text": lammps_dump}, "vf"),
    ("lammps dump positions only", "dump", 5, {"text": lambda c, v: lammps_dump(c)}, ""),
    ("netcdf", "netcdf", 5, {"time": True, "vel": True, "frc": True}, "tvf"),
    ("netcdf positions only", "netcdf", 5, {}, ""),
]


def writer_notice(ext, how):
    """What the writer says, at frame 0, of a case's frames it cannot hold as given."""
    if ext == "dcd":
        return "frame 0: the dcd file keeps none of the times given, as frame 0 at 0.5 ps has step 0"
    if ext == "netcdf":
        return "frame 0 was given step 0: the netcdf file holds no steps, so the steps given are left out"
    if ext in ("h5md", "tng") and not how.get("time"):
        return rf"frame 0 was given no time: the {ext} file holds its step x 1 ps \(0 ps\)"
    return None


def written_trajectory(tmp_path, ext, frames, how):
    rng = np.random.default_rng(len(ext) + frames)
    coords = rng.uniform(1, 15, (frames, N_ATOMS, 3)).astype(np.float32)
    vel = rng.normal(0, 1, (frames, N_ATOMS, 3)).astype(np.float32)
    path = tmp_path / f"t.{ext}"
    if "text" in how:
        path.write_text(how["text"](coords, vel))
        return path
    writer = s.PyTrajectoryWriter.open(str(path), ext, N_ATOMS)
    for f in range(frames):
        kw = {"box_lengths": np.full(3, 20, np.float32), "step": 10 * f}
        if how.get("time"):
            kw["time_ps"] = 0.5 + f
        if how.get("vel") is True or (how.get("vel") == "even" and f % 2 == 0):
            kw["velocities"] = vel[f]
        if how.get("frc"):
            kw["forces"] = -vel[f]
        if how.get("lam"):
            kw["lambda_value"] = 0.25
        said = writer_notice(ext, how) if f == 0 else None
        with pytest.warns(UserWarning, match=said) if said else contextlib.nullcontext():
            writer.write_frame(coords[f], **kw)
    del writer
    return path


def same_nan(a, b):
    if a is None or b is None:
        return a is None and b is None
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("name, ext, frames, how, holds", GATHER_CASES, ids=[c[0] for c in GATHER_CASES])
def test_frame_numbered_reads_give_what_read_chunk_gives(tmp_path, name, ext, frames, how, holds):
    if ext == "tng":
        tng_or_skip()
    path = str(written_trajectory(tmp_path, ext, frames, how))
    system = s.PySystem.from_arrays({"name": ["OW"] * N_ATOMS})
    fresh = lambda: s.open_trajectory_auto(path, system)  # noqa: E731
    every = dict(include_time=True, include_velocities=True, include_forces=True, include_lambda=True)
    whole = fresh().read_chunk(max_frames=64, **every)
    assert whole["frames"] == frames
    one = fresh()
    single = [one.read_chunk(max_frames=1, **every) for _ in range(frames)]
    n = frames
    reads = {
        "[3, 1, 3]": ([3, 1, 3], lambda t, **kw: t.read_frames([3, 1, 3], **kw)),
        "[-1, 0]": ([n - 1, 0], lambda t, **kw: t.read_frames([-1, 0], **kw)),
        "every frame": (list(range(n)), lambda t, **kw: t.read_frames(range(n), **kw)),
        "[1::2]": (list(range(n))[1::2], lambda t, **kw: t.read_frame_range(1, None, 2, **kw)),
        "[-2:]": (list(range(n))[-2:], lambda t, **kw: t.read_frame_range(-2, **kw)),
        "[0:n]": (list(range(n)), lambda t, **kw: t.read_frame_range(0, n, 1, **kw)),
    }
    for what, (picks, read) in reads.items():
        picks = [p for p in picks if p < n]
        got = read(fresh(), **every)
        if not picks:
            assert got is None, what
            continue
        assert list(got) == list(whole) + ["source_indices"], what
        assert got["source_indices"] == picks and got["frames"] == len(picks), what
        assert np.array_equal(got["coords"], whole["coords"][picks]), what
        for key in EXTRA_KEYS:
            # read_chunk over the same frames: None unless one of them holds it.
            want = None if all(single[p][key] is None for p in picks) else whole[key][picks]
            assert same_nan(got[key], want), (what, key, got[key], want)
        plain = read(fresh())
        assert all(plain[key] is None for key in EXTRA_KEYS), what
        assert same_nan(plain["box"], whole["box"][picks] if whole["box"] is not None else None)
    held = "".join(k for k, key in zip("tvf", EXTRA_KEYS) if whole[key] is not None)
    assert held == holds


def test_read_frame_range_is_a_slice(tmp_path):
    n = 5
    path = str(written_trajectory(tmp_path, "xtc", n, {"time": True}))
    system = s.PySystem.from_arrays({"name": ["OW"] * N_ATOMS})
    traj = s.PyTrajectory.open_xtc(path, system)
    bounds = [None] + list(range(-n - 1, n + 2))

    def resolved(v):  # a negative bound counts from the end, never before frame 0
        return max(v + n, 0) if v < 0 else v

    for begin in bounds:
        for end in bounds:
            for step in (1, 2):
                want = list(range(n))[begin:end:step]
                args = (begin, end, step) if step != 1 else (begin, end)
                if want:
                    got = traj.read_frame_range(*args)
                    assert got["source_indices"] == want, (begin, end, step)
                elif end is not None and resolved(begin or 0) >= resolved(end):
                    with pytest.raises(ValueError, match=f"^begin frame {resolved(begin or 0)} is greater "
                                       f"than or equal to end frame {resolved(end)} "
                                       rf"\(begin={begin}, end={end}"):
                        traj.read_frame_range(*args)
                else:  # beyond the last frame
                    assert traj.read_frame_range(*args) is None, (begin, end, step)
    assert traj.read_frame_range(None)["source_indices"] == list(range(n))
    assert traj.read_frame_range(2, step=None)["source_indices"] == [2, 3, 4]
    for step in (0, -1):
        with pytest.raises(ValueError, match=rf"^step must be >= 1 \(step={step}\)$"):
            traj.read_frame_range(0, 3, step)
    with pytest.raises(ValueError, match=r"^begin frame 0 is greater than or equal to end frame 0 "
                                         r"\(begin=0, end=-100 in a trajectory of 5 frames\)$"):
        traj.read_frame_range(0, -100)
    with pytest.raises(ValueError, match=r"^begin frame 3 is greater than or equal to end frame 3 "
                                         r"\(begin=3, end=3\)$"):
        traj.read_frame_range(3, 3, 0 + 1)
    with pytest.raises(TypeError, match="end"):
        traj.read_frame_range(0, "3")

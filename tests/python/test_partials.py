"""Partials given to finish out of order, twice, edited or relabelled: blocks
of frames combine in reading order whatever order they come in, the same
frames of one file twice are refused naming both partials, and a partial
whose contents no longer match its 'id' is refused, over every class with
partials; the blocks of one split run, which may hold the same frames, are
told apart by their run's mark, and such a run over Dask equals one process."""
import inspect
import uuid

import numpy as np
import pytest

import sylo_py as s

N_WATERS, N_FRAMES = 8, 9
N = 3 * N_WATERS
NAMES = ["OW", "HW1", "HW2"] * N_WATERS
CHARGES = [-0.834 if n == "OW" else 0.417 for n in NAMES]
BOX = np.array([20.0] * 3, np.float32)
BLOCKS = [range(0, 3), range(3, 6), range(6, N_FRAMES)]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("partials")
    system = s.PySystem.from_arrays({
        "name": NAMES, "resname": ["HOH"] * N, "resid": [1 + i // 3 for i in range(N)],
        "element": ["O" if n == "OW" else "H" for n in NAMES], "charge": CHARGES,
        "mass": [15.999 if n == "OW" else 1.008 for n in NAMES]})
    rng = np.random.default_rng(7)
    oxygens = rng.uniform(2.0, 18.0, (N_WATERS, 3))
    base = np.repeat(oxygens, 3, axis=0) + np.tile([[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], (N_WATERS, 1))
    path = str(d / "run.trr")
    w = s.PyTrajectoryWriter.open(path, "trr", N)
    for i in range(N_FRAMES):
        xyz = (base + rng.normal(0, 0.3, base.shape)).astype(np.float32)
        w.write_frame(xyz, box_lengths=BOX, time_ps=0.5 * i, step=i,
                      velocities=rng.normal(0, 1, base.shape).astype(np.float32))
    w.flush()
    del w
    return {"system": system, "path": path}


def plans(system, half):
    """Each class with partials, on atoms 0-11 (half 0) or 12-23 (half 1)."""
    lo = 12 * half
    a = system.select_indices(list(range(lo, lo + 12)))
    other = system.select_indices(list(range(12 - lo, 24 - lo)))
    ox = list(range(lo, lo + 12, 3))
    h1, h2 = [o + 1 for o in ox], [o + 2 for o in ox]
    waters = system.select_indices(ox)
    cube, region = (1.0, 1.0, 1.0), (10.0, 10.0, 10.0)
    zeros = [0.0] * N
    sig = [0.3166 if n == "OW" else 0.0 for n in NAMES]
    eps = [0.65 if n == "OW" else 0.0 for n in NAMES]
    solute = [12 - lo]
    return {
        "PyAnalyzeModesPlan": lambda: s.PyAnalyzeModesPlan(a, 2),
        "PyAtomicAdpPlan": lambda: s.PyAtomicAdpPlan(a),
        "PyAtomicCorrelationPlan": lambda: s.PyAtomicCorrelationPlan(a, "frame0"),
        "PyAtomicFluctPlan": lambda: s.PyAtomicFluctPlan(a),
        "PyAverageFramePlan": lambda: s.PyAverageFramePlan(a),
        "PyBfactorsPlan": lambda: s.PyBfactorsPlan(a),
        "PyCountInVoxelPlan": lambda: s.PyCountInVoxelPlan(a, other, cube, region),
        "PyDensityMapPlan": lambda: s.PyDensityMapPlan(a, bin=1.0),
        "PyDensityPlan": lambda: s.PyDensityPlan(a, other, cube, region),
        "PyFreeVolumePlan": lambda: s.PyFreeVolumePlan(a, other, cube, (20.0, 20.0, 20.0), probe_radius=1.5),
        "PyGistDirectPlan": lambda: s.PyGistDirectPlan(
            ox, h1, h2, [True] * 4, list(range(0, 13, 3)), [x for o in ox for x in (o, o + 1, o + 2)], solute,
            CHARGES, sig, eps, [], 1.0, 5.0, True),
        "PyGistGridPlan": lambda: s.PyGistGridPlan(ox, h1, h2, [True] * 4, system.select_indices(solute), 1.0),
        "PyHydrationOrderPlan": lambda: s.PyHydrationOrderPlan(a, bin=4.0),
        "PyLinearDensityPlan": lambda: s.PyLinearDensityPlan(a, bin=1.0),
        "PyMakeStructurePlan": lambda: s.PyMakeStructurePlan(a),
        "PyMdmatPlan": lambda: s.PyMdmatPlan(a),
        "PyMeanStructurePlan": lambda: s.PyMeanStructurePlan(a),
        "PyMsdPlan": lambda: s.PyMsdPlan(a),
        "PyPairDistDynamicPlan": lambda: s.PyPairDistDynamicPlan(a, a, 0.5),
        "PyPairDistPlan": lambda: s.PyPairDistPlan(a, a, 20, 10.0),
        "PyPcaPlan": lambda: s.PyPcaPlan(a, 2),
        "PyPotentialPlan": lambda: s.PyPotentialPlan(a, CHARGES, bin=1.0),
        "PyProjectionPlan": lambda: s.PyProjectionPlan(a, np.eye(2, 36).ravel().tolist(), 2, 36),
        "PyRdfPlan": lambda: s.PyRdfPlan(a, a, 20, 10.0),
        "PyRmsfPlan": lambda: s.PyRmsfPlan(a),
        "PyVelocityAutoCorrPlan": lambda: s.PyVelocityAutoCorrPlan(a),
        "PyVolmapPlan": lambda: s.PyVolmapPlan(a, other, cube, region),
        "PyWaterCountPlan": lambda: s.PyWaterCountPlan(waters, other, cube, region),
        "PyWaterOrderPlan": lambda: s.PyWaterOrderPlan(ox, h1, h2, zeros, bin=1.0),
    }


CLASSES = sorted(n for n in s.__all__ if hasattr(getattr(s, n), "run_partial"))


def test_the_table_covers_every_class_with_partials():
    assert len(CLASSES) == 29
    assert sorted(plans(s.PySystem.from_arrays({"name": NAMES}), 0)) == CLASSES


def same(a, b, path="result", exact=True):
    """Equal; or, not exact (sums of frames added in another order), floats
    within 4 ulp of the largest value of their array."""
    assert type(a) is type(b), path
    if isinstance(a, (list, tuple)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]", exact)
    elif isinstance(a, dict):
        assert a.keys() == b.keys(), path
        for k in a:
            same(a[k], b[k], f"{path}[{k!r}]", exact)
    elif isinstance(a, np.ndarray):
        assert a.shape == b.shape, path
        if exact or a.dtype.kind not in "fc":
            assert np.array_equal(a, b, equal_nan=True), path
        else:
            near = np.abs(a - b) <= 4 * np.spacing(np.nanmax(np.abs(a), initial=0.0).astype(a.dtype))
            assert np.all(near | (np.isnan(a) & np.isnan(b))), path
    elif isinstance(a, float):
        assert a == b or (a != a and b != b) or (not exact and abs(a - b) <= 1e-12 * abs(a)), path
    else:
        assert a == b, path


def run_part(data, plan, **kw):
    traj = s.open_trajectory_auto(data["path"], data["system"])
    if "first_frame" in inspect.signature(plan.run_partial).parameters:
        first = s.open_trajectory_auto(data["path"], data["system"]).read_frames([0], include_box_matrix=True)
        kw["first_frame"] = {k: first[k] for k in ("coords", "box", "box_matrix")}
    return plan.run_partial(traj, data["system"], **kw)


def sums_of(partial):
    """The first sum a partial holds: an array, else a number."""
    keys = [k for k in partial if k not in ("plan", "params", "id", "part", "files")]
    arrays = [k for k in keys if isinstance(partial[k], np.ndarray) and partial[k].size]
    return (arrays or keys)[0]


@pytest.mark.parametrize("name", CLASSES)
def test_partials_out_of_order_twice_or_edited(data, name):
    system = data["system"]
    plan = plans(system, 0)[name]()
    by_atoms = plan.split == "atoms"
    if by_atoms:
        parts = [run_part(data, plan, part=(i, 3)) for i in range(3)]
    else:
        parts = [run_part(data, plan, frame_indices=b) for b in BLOCKS]
    a, b, c = parts
    # Each names the frames it read, of which file.
    assert a["files"] == ([(data["path"], ((0, N_FRAMES),))] if by_atoms else [(data["path"], ((0, 3),))])
    in_order = plan.finish(system, [a, b, c])
    for order in ([b, a, c], [c, a, b], [c, b, a]):
        same(in_order, plan.finish(system, order))
    if by_atoms:
        twice, named = [a, b, dict(a), c], f"{name}.finish(): share (0, 3) of the atoms is given twice (partials 0 and 2)"
    else:
        twice, named = [a, b, c, dict(b)], f"{name}.finish(): partials 1 and 3 are one partial given twice"
    key = sums_of(a)
    edited = a[key] + 1
    stranger = run_part(data, plans(system, 1)[name](), **({"part": (0, 3)} if by_atoms else {"frame_indices": BLOCKS[0]}))
    relabelled = dict(stranger, params=a["params"], id=uuid.uuid4().hex)
    changed = f"{name}.finish(): partial 0 does not match its 'id': it was changed after run_partial gave it, " \
              "or made by an older build of sylo_py; run that part again"
    cases = [
        (twice, named),
        ([dict(a, id=uuid.uuid4().hex), b, c, a], changed),
        ([dict(a, **{key: edited}), b, c], changed),
        ([relabelled, b, c], changed),
        ([{k: v for k, v in a.items() if k != "files"}, b, c],
         f"{name}.finish(): partial 0 names no files and frames ('files'), which run_partial gives: a partial "
         "of an older build of sylo_py names none; run that part again"),
        ([dict(a, files=[(data["path"], ((3, 3),))]), b, c],
         f"{name}.finish(): partial 0's 'files' is not what run_partial gives: a list of (path, ((first, stop), ...))"),
    ]
    if not by_atoms:
        # The same frames of the file read again in another block.
        overlap = run_part(data, plan, frame_indices=range(2, 5))
        cases.append(([a, overlap, c], f"{name}.finish(): partials 0 and 1 both hold frame 2 of {data['path']}"))
    else:
        fewer = run_part(data, plan, part=(1, 3), frame_indices=range(0, 6))
        cases.append(([a, fewer, c], f"{name}.finish(): partials 0 and 1 read other frames: the shares of the "
                                     "atoms of one run read the same frames"))
    for given, text in cases:
        with pytest.raises(ValueError) as e:
            plan.finish(system, given)
        assert str(e.value) == text
    # A refusal leaves the plan as it was.
    same(in_order, plan.finish(system, parts))


def test_blocks_across_files_read_as_one(data, tmp_path):
    """A list of trajectories numbers frames on through its files: each
    partial names its share of each file, and blocks put back in order."""
    system = data["system"]
    src = s.open_trajectory_auto(data["path"], system).read_frames(list(range(N_FRAMES)))
    paths = []
    for k, idx in enumerate((range(0, 4), range(4, N_FRAMES))):
        paths.append(str(tmp_path / f"piece{k}.xtc"))
        w = s.PyTrajectoryWriter.open(paths[-1], "xtc", N)
        for i in idx:
            w.write_frame(src["coords"][i], box_lengths=BOX, time_ps=0.5 * i)
        w.flush()
        del w
    plan = s.PyDensityPlan(system.select_indices(list(range(12))), system.select_indices(list(range(12, 24))),
                           (1.0, 1.0, 1.0), (10.0, 10.0, 10.0))

    def part(frames):
        return plan.run_partial([s.open_trajectory_auto(p, system) for p in paths], system, frame_indices=frames)

    x, y, z = part(range(0, 3)), part(range(3, 6)), part(range(6, N_FRAMES))
    assert x["files"] == [(paths[0], ((0, 3),))]
    assert y["files"] == [(paths[0], ((3, 4),)), (paths[1], ((0, 2),))]
    assert z["files"] == [(paths[1], ((2, 5),))]
    assert part(None)["files"] == [(paths[0], ((0, 4),)), (paths[1], ((0, 5),))]
    same(plan.finish(system, [x, y, z]), plan.finish(system, [z, y, x]))
    same(plan.run([s.open_trajectory_auto(p, system) for p in paths], system), plan.finish(system, [z, x, y]))
    with pytest.raises(ValueError, match=f"^PyDensityPlan.finish\\(\\): partials 0 and 1 both hold frame 1 of {paths[1]}$"):
        plan.finish(system, [y, part([5, 8, 7]), x])


@pytest.mark.parametrize("name", [n for n in CLASSES if getattr(s, n).split == "sums"])
def test_blocks_of_one_split_run_may_hold_frames_again(data, name):
    """A split run's blocks of frames, made as its workers make them, carry
    the run's token and their index in their 'block': finish takes them from
    their run though they hold the same frames (an ensemble of one file
    listed twice) and equals one process; given by hand, out of their order, one twice, or
    under another run's token, they are refused."""
    from sylo_py import _split as runner
    system = data["system"]
    plan = plans(system, 0)[name]()
    options = {}
    if "first_frame" in inspect.signature(plan.run_partial).parameters:
        first = s.open_trajectory_auto(data["path"], system).read_frames([0], include_box_matrix=True)
        options["first_frame"] = {k: first[k] for k in ("coords", "box", "box_matrix")}
    files = [(data["path"], "trr", 1.0, None)]
    token = uuid.uuid4().hex
    blocks = [runner.work("partial", plan, files, system, range(N_FRAMES), options, (token, i, 2)).value
              for i in range(2)]

    def run_order(parts, run=token):
        order = runner._RunOrder(parts)
        order.token = run
        return order

    one = plan.run([s.open_trajectory_auto(data["path"], system) for _ in range(2)], system)
    same(one, plan.finish(system, run_order(blocks)), exact=False)
    not_block = f"{name}.finish(): partial {{}} is not block {{}} of {{}} of this split run"
    relabelled = dict(blocks[0], block=(token, 1, 2))
    for given, text in [
        (blocks, f"{name}.finish(): partial 0 is a block of a split run ('block'), which only that run finishes"),
        ([blocks[0], run_part(data, plan, frame_indices=range(N_FRAMES))],
         f"{name}.finish(): partial 0 is a block of a split run ('block'), which only that run finishes"),
        (run_order(blocks[::-1]), not_block.format(0, 0, 2)),
        (run_order([blocks[0], blocks[0]]), not_block.format(1, 1, 2)),
        (run_order(blocks[:1]), not_block.format(0, 0, 1)),
        (run_order(blocks, uuid.uuid4().hex), not_block.format(0, 0, 2)),
        (run_order([blocks[0], relabelled]), f"{name}.finish(): partial 1 does not match its 'id': it was changed "
                                             "after run_partial gave it, or made by an older build of sylo_py; "
                                             "run that part again"),
    ]:
        with pytest.raises(ValueError) as e:
            plan.finish(system, given)
        assert str(e.value) == text


@pytest.mark.parametrize("name", [n for n in CLASSES if getattr(s, n).split == "sums"])
def test_split_runs_that_read_frames_again_equal_one_process(data, client, name, monkeypatch):
    """Every class that sums, split over Dask where its blocks hold the same
    frames (a frame list that repeats, a bootstrap draw, one file listed two
    and three times), with n_blocks 2, 3 and None: the one-process result."""
    from sylo_py import _split as runner
    monkeypatch.setattr(runner, "_block_costs", lambda client, fixed, ask, sends=False: (0.0, 0.0))  # None: a block a worker
    system = data["system"]
    plan = plans(system, 0)[name]()
    cases = [(2, None), (3, None)]  # (files, frame_indices)
    if "frame_indices" in inspect.signature(plan.run).parameters:  # GIST runs every frame
        draw = np.random.default_rng(5).integers(0, N_FRAMES, 2 * N_FRAMES).tolist()
        cases += [(1, list(range(N_FRAMES)) * 2), (1, list(range(N_FRAMES)) + [3]), (1, draw)]
    for files, frames in cases:
        kw = {} if frames is None else {"frame_indices": frames}

        def traj():
            return [s.open_trajectory_auto(data["path"], system) for _ in range(files)]

        one = plan.run(traj(), system, **kw)
        for n_blocks in (2, 3, None):
            many = plan.run(traj(), system, backend="dask", client=client, n_blocks=n_blocks, **kw)
            same(one, many, f"{files} files, frames {frames}, n_blocks {n_blocks}", exact=False)

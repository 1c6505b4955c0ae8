"""Frame numbers name frames of the file whatever was read before; runs
without them stream on from where the reader stands, and a run that gets no
frame says why."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_trajectory import READER_FIXTURES

REF = pathlib.Path(__file__).parent / "reference"

# The readers of several frames (opener, topology, trajectory, frames), and
# the in-memory one.
KINDS = [k for k in READER_FIXTURES if k[3] >= 5] + [
    ("open_h5md", "peer/coordinates/test_topology.pdb", "peer/coordinates/test.h5md", 5),
    ("memory", None, None, 7),
]


def opener(fixtures, kind):
    name, topology, path, frames = kind
    if name == "memory":
        rng = np.random.default_rng(7)
        coords = rng.normal(0, 3, (frames, 5, 3)).astype(np.float32)
        box = np.abs(rng.normal(20, 1, (frames, 3))).astype(np.float32)
        system = s.PySystem.from_arrays({"name": ["C"] * 5}, coords[0])
        return system, lambda: s.PyTrajectory.from_numpy(coords, box, np.arange(frames, dtype=np.float32))
    system = s.PySystem.from_file(str(fixtures / topology))
    return system, lambda: getattr(s.PyTrajectory, name)(str(fixtures / path), system)


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and np.array_equal(a, b)
    return a == b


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
def test_second_run_without_reset_raises(fixtures, name):
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), system)
    plan = PLANS[name](system.select("name OW"))
    first = plan.run(traj, system)
    with pytest.raises(RuntimeError, match=r"^no frames to analyse: the trajectory is at its end "
                                           r"\(call reset\(\) to read it again\)$"):
        plan.run(traj, system)
    traj.reset()
    assert same(plan.run(traj, system), first)


def test_streaming_empty_lists_and_frames_past_the_end(fixtures, tmp_path):
    system = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    ow = system.select("name OW")
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), system)
    full = s.PyRgPlan(ow).run(traj, system)
    traj.reset()
    traj.read_chunk(max_frames=3)
    assert np.array_equal(s.PyRgPlan(ow).run(traj, system), full[3:])  # streams on from frame 3
    # The caller asked for no frames: the plan's empty result, at the end or not.
    assert s.PyRgPlan(ow).run(traj, system, frame_indices=[]).shape == (0,)
    traj.reset()
    assert s.PyRgPlan(ow).run(traj, system, frame_indices=[]).shape == (0,)
    for indices in ([21, 40], [-22]):
        with pytest.raises(RuntimeError, match="^no frames to analyse: none of the frame indices lies "
                                               "within the trajectory's 21 frames$"):
            s.PyRgPlan(ow).run(traj, system, frame_indices=indices)
    assert np.array_equal(s.PyRgPlan(ow).run(traj, system, frame_indices=[20, 99, 0]), full[[20, 0]])
    # A trajectory without frames.
    path = tmp_path / "none.dcd"
    writer = s.PyTrajectoryWriter.open(str(path), "dcd", system.n_atoms())
    del writer
    empty = s.PyTrajectory.open_dcd(str(path), system)
    with pytest.raises(RuntimeError, match="^no frames to analyse: the trajectory holds no frames$"):
        s.PyRgPlan(ow).run(empty, system)
    with pytest.raises(RuntimeError, match="^no frames to analyse: the trajectory holds no frames$"):
        s.PyRgPlan(ow).run(empty, system, frame_indices=[0])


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
    cut = tmp_path / "cut.xtc"
    cut.write_bytes(whole.read_bytes()[:60000])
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


def test_long_dcd_streams_on_after_the_chunk_size_trial(tmp_path):
    # Long DCD files time trial reads to choose the chunk size; the run still
    # starts where the reader stood.
    system = s.PySystem.from_arrays({"name": ["C"] * 2}, np.zeros((2, 3), np.float32))
    path = tmp_path / "long.dcd"
    writer = s.PyTrajectoryWriter.open(str(path), "dcd", 2)
    for i in range(2100):
        writer.write_frame(np.full((2, 3), i, np.float32))
    del writer
    traj = s.PyTrajectory.open_dcd(str(path), system)
    traj.read_chunk(max_frames=3)
    cog = s.PyCenterOfGeometryPlan(system.select("all")).run(traj, system)
    assert cog.shape == (2097, 3) and cog[0, 0] == 3.0
    with pytest.raises(RuntimeError, match=r"reset\(\)"):
        s.PyCenterOfGeometryPlan(system.select("all")).run(traj, system)

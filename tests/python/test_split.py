"""Runs split over Dask workers against the one-process run: a table of plans
of every split kind on XTC, TRR and DCD and on an ensemble of three files,
cut into three blocks on a two-process LocalCluster; refusals, worker
failures, pickling, references given as coordinates or frame numbers, runs
over lists of trajectories, the partials of the plans that sum, frame_indices
read alike on both routes and the runner's own pieces (sylo_py._split). The
block counts n_blocks=None chooses are tested on fake clocks; runs on real
clocks assert only what holds at any speed."""
import contextlib
import json
import pickle
import subprocess
import sys
import textwrap
import time
import traceback
import types
from pathlib import Path

import numpy as np
import pytest

import sylo_py as s

distributed = pytest.importorskip("distributed")

OW = "resname HOH and name OW"
N_FRAMES = 13  # not the peptide's 12 residues: frames and residues never share an axis length
BOX = np.array([26.959] * 3, np.float32)
RUNNER_FILE = str(Path("sylo_py", "_split.py"))


# --- data: a solvated peptide, a bilayer and their trajectories -------------

@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("split")
    s.pep_build(sequence="AAAAKAAAAKAA", preset="alpha", output=str(d / "peptide.pdb"))
    request = s.pack_agent_example()
    request["run_id"] = "split"
    request["solute"] = {"kind": "polymer_chain", "path": str(d / "peptide.pdb")}
    request["environment"]["box"] = {"mode": "padding", "padding_angstrom": 6.0, "shape": "cubic"}
    request["environment"]["ions"] = {"neutralize": {"enabled": False}}
    request["outputs"] = {"coordinates": str(d / "system.pdb"), "manifest": str(d / "manifest.json"),
                          "format": "pdb-strict"}
    code, result = s.pack_agent_run(json.dumps(request))
    assert code == 0, result
    system = s.PySystem.from_file(result["artifacts"]["coordinates"])
    rng = np.random.default_rng(3)
    xyz0 = system.positions0()
    frames = [(xyz0 + rng.normal(0, 0.2 if i else 0.0, xyz0.shape)).astype(np.float32) for i in range(N_FRAMES)]
    velocities = [rng.normal(0, 1, xyz0.shape).astype(np.float32) for _ in range(N_FRAMES)]

    def write(name, fmt, idx, box=BOX):
        w = s.PyTrajectoryWriter.open(str(d / name), fmt, system.n_atoms())
        for i in idx:
            extra = {"velocities": velocities[i]} if fmt == "trr" else {}
            # Written without times, a DCD's header holds no timestep: its frames carry none.
            if fmt != "dcd":
                extra["time_ps"] = 0.5 * i
            w.write_frame(frames[i], box_lengths=box, step=10 * i, **extra)
        w.flush()

    for fmt in ("xtc", "trr", "dcd"):
        write(f"run.{fmt}", fmt, range(N_FRAMES))
    parts = [range(0, 5), range(5, 9), range(9, N_FRAMES)]
    for k, idx in enumerate(parts):
        write(f"part{k}.xtc", "xtc", idx)
    # An ensemble of formats: the DCD's frames carry no time, the others do.
    for k, (idx, fmt) in enumerate(zip(parts, ("dcd", "xtc", "trr"))):
        write(f"mixed{k}.{fmt}", fmt, idx)
    write("nobox.trr", "trr", range(4), box=None)
    # A box that breathes: grids laid on a frame's box differ from block to block.
    w = s.PyTrajectoryWriter.open(str(d / "npt.trr"), "trr", system.n_atoms())
    for i in range(7):
        w.write_frame(frames[i] * (1 + 0.01 * i), box_lengths=BOX * (1 + 0.01 * i), time_ps=0.5 * i)
    w.flush()
    return {"dir": d, "system": system, "frames": frames}


def open_traj(data, name):
    return s.open_trajectory_auto(str(data["dir"] / name), data["system"])


MIXED = ("mixed0.dcd", "mixed1.xtc", "mixed2.trr")


def trajectories(data, kind):
    if kind == "ensemble":
        return [open_traj(data, f"part{k}.xtc") for k in range(3)]
    if kind == "mixed":
        return [open_traj(data, name) for name in MIXED]
    return open_traj(data, f"run.{kind}")


# --- the table -----------------------------------------------------------------

def peptide_plans(system):
    sel = system.select
    ca, prot = sel("protein and name CA"), sel("protein")
    ow, water = sel("resname HOH and name OW"), sel("resname HOH")
    r1, r6, r12 = sel("resid 1 and name CA"), sel("resid 6 and name CA"), sel("resid 12 and name CA")
    cai = ca.indices
    one = system.select_indices
    groups = [tuple(one([c]) for c in cai[0:4]), tuple(one([c]) for c in cai[4:8])]
    names = system.atom_table()["name"]
    charges = [-0.834 if n == "OW" else 0.417 if n.startswith("HW") else 0.0 for n in names]
    oxygens = np.asarray(ow.indices)
    return {
        # by frames, subsystem 5
        "PyRgPlan": lambda: s.PyRgPlan(ca),
        "PyShapeDescriptorsPlan": lambda: s.PyShapeDescriptorsPlan(prot),
        "PyRmsdPlan": lambda: s.PyRmsdPlan(ca, "frame0"),
        "PySymmRmsdPlan": lambda: s.PySymmRmsdPlan(ca, "frame0", align=False),
        "PyRmsdPerResPlan": lambda: s.PyRmsdPerResPlan(prot, "frame0"),
        "PyDistancePlan": lambda: s.PyDistancePlan(r1, r12),
        "PyDistanceCenterToReferencePlan": lambda: s.PyDistanceCenterToReferencePlan(ca),
        "PyAnglePlan": lambda: s.PyAnglePlan(r1, r6, r12),
        "PyMultiDihedralPlan": lambda: s.PyMultiDihedralPlan(groups),
        "PyDihedralRmsPlan": lambda: s.PyDihedralRmsPlan(groups, "frame0"),
        "PyNativeContactsPlan": lambda: s.PyNativeContactsPlan(ca),
        "PySuperposeTrajectoryPlan": lambda: s.PySuperposeTrajectoryPlan(ca, "frame0"),
        "PyRotationMatrixPlan": lambda: s.PyRotationMatrixPlan(ca, "frame0"),
        "PySearchNeighborListPlan": lambda: s.PySearchNeighborListPlan(ca, ow, 5.0),
        "PyCenterOfMassPlan": lambda: s.PyCenterOfMassPlan(prot),
        # by frames, subsystem 6
        "PyDsspPlan": lambda: s.PyDsspPlan(prot),
        "PyRamaPlan": lambda: s.PyRamaPlan(prot),
        "PyMolSurfPlan": lambda: s.PyMolSurfPlan(prot),
        "PyKabschSanderPlan": lambda: s.PyKabschSanderPlan(prot),
        # by frames, subsystems 7 and 8
        "PyHbondPlan": lambda: s.PyHbondPlan(ow, ow, 3.0),
        "PyDipoleMomentPlan": lambda: s.PyDipoleMomentPlan(water, charges),
        # bins up to a given distance split; up to the run's largest, one block
        "PyMultiPuckerPlan histogram": lambda: s.PyMultiPuckerPlan(prot, 5, "histogram", normalize=False),
        "PyMultiPuckerPlan histogram, range_max": lambda: s.PyMultiPuckerPlan(prot, 5, "histogram", 30.0),
        # partial sums
        "PyRdfPlan": lambda: s.PyRdfPlan(ow, ow, 20, 10.0),
        "PyRdfPlan volume": lambda: s.PyRdfPlan(ow, ow, 20, 10.0, volume=True),
        "PyPairDistPlan": lambda: s.PyPairDistPlan(ow, ow, 20, 10.0, output_distribution=True),
        "PyPairDistDynamicPlan": lambda: s.PyPairDistDynamicPlan(ow, ow, 0.5),
        # two select() calls of one text: one index list, the same selection
        "PyPairDistPlan two selects": lambda: s.PyPairDistPlan(sel(OW), sel(OW), 20, 10.0),
        "PyPairDistDynamicPlan two selects": lambda: s.PyPairDistDynamicPlan(sel(OW), sel(OW), 0.5),
        "PyPairDistanceExtremaPlan two selects": lambda: s.PyPairDistanceExtremaPlan(sel(OW), sel(OW), pbc="orthorhombic"),
        "PyRmsfPlan": lambda: s.PyRmsfPlan(ca),
        "PyAtomicAdpPlan": lambda: s.PyAtomicAdpPlan(ca),
        "PyMeanStructurePlan": lambda: s.PyMeanStructurePlan(prot),
        "PyPcaPlan": lambda: s.PyPcaPlan(ca, 3),
        "PyProjectionPlan": lambda: s.PyProjectionPlan(ca, np.eye(2, 36).ravel().tolist(), 2, 36),
        "PyMdmatPlan": lambda: s.PyMdmatPlan(prot, include_contacts=True, include_frames=True),
        "PyDensityPlan": lambda: s.PyDensityPlan(ow, prot, (1.0, 1.0, 1.0), (10.0, 10.0, 10.0)),
        # density profiles and grids, laid on the run's first frame
        "PyLinearDensityPlan": lambda: s.PyLinearDensityPlan(ow, bin=0.5),
        "PyLinearDensityPlan charge, density": lambda: s.PyLinearDensityPlan(water, axis="x", weight="charge", norm="density", charges=charges),
        "PyDensityMapPlan": lambda: s.PyDensityMapPlan(ow, bin=1.0),
        "PyPotentialPlan": lambda: s.PyPotentialPlan(water, charges, center_selection=prot),
        "PyWaterOrderPlan": lambda: s.PyWaterOrderPlan(oxygens, oxygens + 1, oxygens + 2, charges),
        "PyHydrationOrderPlan": lambda: s.PyHydrationOrderPlan(ow, bin=6.0, tblock=2, sgang1=0.2, sgang2=0.6),
        # a trajectory with its times
        "PyCenterTrajectoryOutputPlan": lambda: s.PyCenterTrajectoryOutputPlan(prot),
        # shares of the atoms
        "PyMsdPlan": lambda: s.PyMsdPlan(water),
        "PyMsdPlan atoms, multi-tau": lambda: s.PyMsdPlan(ow, group_by="atom", lag_mode="multi-tau"),
        "PyVelocityAutoCorrPlan": lambda: s.PyVelocityAutoCorrPlan(ow),
        "PyAtomicCorrelationPlan": lambda: s.PyAtomicCorrelationPlan(ow, "frame0"),
        "PyAtomicCorrelationPlan fft": lambda: s.PyAtomicCorrelationPlan(ow, "frame0", lag_mode="fft"),
    }


def velocity_notice(name, kind):
    """The velocity plan's notice of frames without velocities (every kind's but the TRR's)."""
    if name == "PyVelocityAutoCorrPlan" and kind != "trr":
        return pytest.warns(UserWarning, match=r"^velocity autocorr: frame 0 holds no velocities, so the "
                                               r"velocities are differences of positions")
    return contextlib.nullcontext()


def same(a, b, exact, path="result"):
    """Equal as the split run promises: per-frame results bitwise; sums with
    integers equal, float64 within 1e-12 of the array's largest |value| and
    float32 within 2 units in the last place."""
    assert type(a) is type(b), path
    if isinstance(a, (tuple, list)) and not (a and isinstance(a[0], str)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, exact, f"{path}[{i}]")
    elif isinstance(a, dict):
        assert a.keys() == b.keys(), path
        for k in a:
            same(a[k], b[k], exact, f"{path}[{k!r}]")
    elif isinstance(a, np.ndarray):
        assert a.shape == b.shape and a.dtype == b.dtype, path
        if exact or a.dtype.kind not in "fc":
            assert np.array_equal(a, b, equal_nan=True), path
        elif a.dtype == np.float32:
            ulp = np.spacing(np.maximum(np.abs(a), np.abs(b)))
            assert np.all((np.abs(a - b) <= 2 * ulp) | (np.isnan(a) & np.isnan(b))), path
        else:
            assert np.all(np.abs(a - b) <= 1e-12 * np.abs(a).max(initial=0.0)), path
    elif isinstance(a, float) and not exact:
        assert abs(a - b) <= 1e-12 * abs(a), path
    else:
        assert a == b, path


@pytest.mark.parametrize("kind", ["xtc", "trr", "dcd", "ensemble", "mixed"])
def test_split_runs_equal_one_process(data, client, kind):
    system = data["system"]
    plans = peptide_plans(system)
    by_kind = {"frames": 0, "sums": 0, "atoms": 0}
    for name, make in plans.items():
        plan = make()
        split = type(plan).split
        by_kind[split] += 1
        try:
            with velocity_notice(name, kind):
                one = plan.run(trajectories(data, kind), system)
        except RuntimeError as e:
            # Lags over a mix of run positions and times are uneven: the split says so too.
            assert kind == "mixed" and "uniform frame spacing" in str(e), name
            with pytest.raises(RuntimeError, match="uniform frame spacing"):
                plan.run(trajectories(data, kind), system, backend="dask", client=client, n_blocks=3)
            continue
        many = plan.run(trajectories(data, kind), system, backend="dask", client=client, n_blocks=3)
        same_run(name, split, one, many)
    assert len(plans) >= 25 and min(by_kind.values()) >= 2


def same_run(name, split, one, many):
    """A split run's result against one process's, as `same` takes them but
    for PCA's eigenvectors (up to their sign) and profiles of charges of both
    signs, which near their zeros are within 2 ulp of their largest value
    (the blocks' float64 sums add in another order)."""
    if name == "PyPcaPlan":
        same(one["eigenvalues"], many["eigenvalues"], False)
        sign = np.sign(np.sum(one["eigenvectors"] * many["eigenvectors"], axis=1))[:, None]
        same(one["eigenvectors"], (many["eigenvectors"] * sign).astype(np.float32), False)
    elif name == "PyPotentialPlan":
        one, many = dict(one), dict(many)
        for key in ("charge_density", "field", "potential"):
            a, b = one.pop(key), many.pop(key)
            assert np.all(np.abs(a - b) <= 2 * np.spacing(np.abs(a).max())), key
        same(one, many, False, name)
    elif name.endswith(" fft"):  # each share's transform rounds apart, to its largest value
        same(one[0], many[0], True, name)
        assert one[1].shape == many[1].shape
        assert np.all(np.abs(one[1] - many[1]) <= 1e-6 * np.abs(one[1]).max()), name
    elif name == "PyLinearDensityPlan charge, density":  # columns: bin centre, mean density, mean charge
        assert one.shape == many.shape and one.dtype == many.dtype
        assert np.all(np.abs(one - many) <= 2 * np.spacing(np.abs(one).max(axis=0))), name
    else:
        same(one, many, split == "frames", name)


# Frame lists that repeat frames, and ensembles of one file listed again.
REPEATS = {
    "the list twice": ("xtc", list(range(N_FRAMES)) * 2),
    "one frame again": ("xtc", list(range(N_FRAMES)) + [3]),
    "a bootstrap draw": ("xtc", np.random.default_rng(11).integers(0, N_FRAMES, N_FRAMES).tolist()),
    "one file twice": (2, None),
    "one file three times": (3, None),
}


@pytest.mark.parametrize("case", list(REPEATS))
def test_repeated_frames_split_as_one_process(data, client, case, monkeypatch):
    """Frames a run reads twice (a frame list that repeats, an ensemble of
    one file listed again) fall into several blocks, which finish takes as
    one run's: every plan that splits by frames equals one process."""
    from sylo_py import _split as runner
    system = data["system"]
    kind, frames = REPEATS[case]
    assert frames is None or len(set(frames)) < len(frames)

    def traj():
        if isinstance(kind, int):
            return [open_traj(data, "run.xtc") for _ in range(kind)]
        return trajectories(data, kind)

    # n_blocks=None on a client whose blocks cost nothing: a block a worker process.
    monkeypatch.setattr(runner, "_block_costs", lambda client, fixed, ask, sends=False: (0.0, 0.0))
    for name, make in peptide_plans(system).items():
        plan = make()
        if plan.split == "atoms":
            continue
        one = plan.run(traj(), system, frame_indices=frames)
        for n_blocks in (2, 3, None):
            many = plan.run(traj(), system, frame_indices=frames, backend="dask", client=client,
                            n_blocks=n_blocks)
            same_run(name, plan.split, one, many)


def test_lipid_plans_split_by_frames(tmp_path, client):
    grid = np.array([(x, y) for x in range(4) for y in range(4)], float) * 8.0 + 4.0
    coords = [(x, y, z + k * step) for z, step in ((40.0, -5.0), (20.0, 5.0)) for x, y in grid for k in range(3)]
    n = len(coords)
    bilayer = s.PySystem.from_arrays({"name": ["PO4", "C1", "C2"] * (n // 3), "resname": ["POPC"] * n,
                                      "resid": [i // 3 + 1 for i in range(n)]})
    rng = np.random.default_rng(5)
    w = s.PyTrajectoryWriter.open(str(tmp_path / "bilayer.xtc"), "xtc", n)
    for i in range(7):
        w.write_frame((np.array(coords) + rng.normal(0, 0.3, (n, 3))).astype(np.float32),
                      box_lengths=np.array([32, 32, 60], np.float32), time_ps=10.0 * i)
    w.flush()
    del w
    heads = bilayer.select("name PO4")
    traj = s.open_trajectory_auto(str(tmp_path / "bilayer.xtc"), bilayer)
    leaflets = s.PyLipidLeafletPlan(heads).run(traj, bilayer)["values"].astype(np.int8)
    for plan in (s.PyLipidLeafletPlan(heads), s.PyLipidAreaPlan(heads, leaflets),
                 s.PyLipidMembraneThicknessPlan(heads, leaflets), s.PyLipidZAnglePlan(heads, bilayer.select("name C2"))):
        traj.reset()
        one = plan.run(traj, bilayer)
        same(one, plan.run(traj, bilayer, backend="dask", client=client, n_blocks=3), True)


def test_first_frame_of_the_whole_run_in_every_block(data, client):
    system = data["system"]
    ca = system.select("protein and name CA")
    plan = s.PyRmsdPlan(ca, "frame0")
    for traj, frames in ((trajectories(data, "xtc"), range(4, N_FRAMES)), (trajectories(data, "ensemble"), [7, 2, 11, 3])):
        one = plan.run(traj, system, frame_indices=frames)
        assert one[0] < 1e-3  # frame 4 (or 7) is its own reference
        same(one, plan.run(traj, system, frame_indices=frames, backend="dask", client=client, n_blocks=3), True)
    # A list of files read as one equals the file holding all their frames.
    whole = plan.run(trajectories(data, "xtc"), system, frame_indices=range(4, N_FRAMES))
    same(whole, plan.run(trajectories(data, "ensemble"), system, frame_indices=range(4, N_FRAMES)), True)


def test_frames_without_times_take_their_run_positions(data, client):
    system = data["system"]
    ow = system.select(OW)
    # The DCD's frames have no time (position in the run); the XTC's and TRR's have 0.5 ps a frame.
    frames = [3, 9, 2, 12, 6]
    want = np.array([0, 4.5, 2, 6, 3], np.float32)
    hbond, center = s.PyHbondPlan(ow, ow, 3.0), s.PyCenterTrajectoryOutputPlan(system.select("protein"))
    for chunk in (1, 2, None):  # chunks within one file and across two
        assert np.array_equal(hbond.run(trajectories(data, "mixed"), system, chunk_frames=chunk,
                                        frame_indices=frames)[0], want), chunk
        assert np.array_equal(center.run(trajectories(data, "mixed"), system, chunk_frames=chunk,
                                         frame_indices=frames)["time_ps"], want), chunk
    for blocks in (2, 5):  # blocks of one file, and blocks mixing files
        split = hbond.run(trajectories(data, "mixed"), system, frame_indices=frames, backend="dask",
                          client=client, n_blocks=blocks)
        assert np.array_equal(split[0], want)
        split = center.run(trajectories(data, "mixed"), system, frame_indices=frames, backend="dask",
                           client=client, n_blocks=blocks)
        assert np.array_equal(split["time_ps"], want)
    # No frame of the run has a time: positions, and no time_ps at all.
    assert np.array_equal(hbond.run(trajectories(data, "dcd"), system, frame_indices=[5, 1])[0], [0, 1])
    assert center.run(trajectories(data, "dcd"), system, backend="dask", client=client)["time_ps"] is None


def test_grids_laid_on_the_first_frame_of_the_run(data, client):
    system = data["system"]
    ow, water = system.select(OW), system.select("resname HOH")
    plans = [s.PyDensityMapPlan(ow, bin=1.0), s.PyLinearDensityPlan(ow, bin=0.5),
             s.PyHydrationOrderPlan(ow, bin=6.0, tblock=2, sgang1=0.2, sgang2=0.6)]
    # No box (bounds from the atoms) and a box that changes: each block's own first frame would lay another grid.
    for name, frames in (("nobox.trr", None), ("npt.trr", None), ("npt.trr", [6, 2, 3, 5, 1])):
        for plan in plans:
            one = plan.run(open_traj(data, name), system, frame_indices=frames)
            same(one, plan.run(open_traj(data, name), system, frame_indices=frames, backend="dask",
                               client=client, n_blocks=3), False, f"{name} {type(plan).__name__}")
    # By hand: blocks given the run's first frame combine; blocks left to their own are refused.
    plan = plans[1]
    first = open_traj(data, "npt.trr").read_frames([0])
    parts = [plan.run_partial(open_traj(data, "npt.trr"), system, frame_indices=range(a, b), first_frame=first)
             for a, b in ((0, 3), (3, 7))]
    same(plan.run(open_traj(data, "npt.trr"), system), plan.finish(system, parts), False)
    parts[1] = plan.run_partial(open_traj(data, "npt.trr"), system, frame_indices=range(3, 7))
    with pytest.raises(RuntimeError, match="its grid was laid on another frame"):
        plan.finish(system, parts)
    # Hydration interfaces come in blocks of tblock frames: a part ending inside one ends the run.
    hyd = plans[2]
    parts = [hyd.run_partial(open_traj(data, "npt.trr"), system, frame_indices=range(a, b), first_frame=first)
             for a, b in ((0, 3), (3, 7))]
    with pytest.raises(RuntimeError, match="ends inside a block of 2 frames"):
        hyd.finish(system, parts)
    # GIST grids: given by origin and dims, or padded around the solute of the run's first frame.
    oxygens = np.asarray(ow.indices)
    waters = (oxygens, oxygens + 1, oxygens + 2, [True] * len(oxygens), system.select("protein"))
    few = oxygens[:40]  # direct energies: the first 40 waters, their frames' records in run order
    n = system.n_atoms()
    q = [-0.834 if i in set(few) else 0.417 if i - 1 in set(few) or i - 2 in set(few) else 0.0 for i in range(n)]
    direct = s.PyGistDirectPlan(few, few + 1, few + 2, [True] * len(few), list(range(0, 3 * len(few) + 1, 3)),
                                [a for w in few for a in (w, w + 1, w + 2)], system.select("protein").indices,
                                q, [3.15] * n, [0.6] * n, [], 2.0, 9.0, True, padding=4.0,
                                record_frame_energies=True, record_pme_frame_totals=True)
    for plan, exact in ((s.PyGistGridPlan(*waters, 2.0, origin=(0.0, 0.0, 0.0), dims=(14, 14, 14)), True),
                        (s.PyGistGridPlan(*waters, 2.0, padding=4.0), True), (direct, False)):
        same(plan.run(open_traj(data, "npt.trr"), system),
             plan.run(open_traj(data, "npt.trr"), system, backend="dask", client=client, n_blocks=3), exact)
    # Its own frame choice counts frames from the start of its run, which a block's run is not.
    with pytest.raises(RuntimeError, match="does not run in parts"):
        s.PyGistGridPlan(*waters, 2.0, max_frames=3).run(open_traj(data, "npt.trr"), system,
                                                         backend="dask", client=client)
    with pytest.raises(ValueError, match="'coords' must have shape"):
        plan.run_partial(open_traj(data, "npt.trr"), system, first_frame={"coords": np.zeros((3, 3), np.float32)})


def test_blocks_and_defaults(data, client):
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    one = plan.run(trajectories(data, "xtc"), system)
    # n_blocks defaults to a block a worker process at most; more blocks than frames are fewer blocks.
    for blocks in (None, 1, 40):
        same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=blocks), True)
    # Frame numbers past the end are dropped, repeats kept, as in one process.
    frames = [12, 0, 0, -1, 99]
    same(plan.run(trajectories(data, "xtc"), system, frame_indices=frames),
         plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask", client=client), True)
    # An empty list asks for no frames: the plan's empty result.
    same(plan.run(trajectories(data, "xtc"), system, frame_indices=[]),
         plan.run(trajectories(data, "xtc"), system, frame_indices=[], backend="dask", client=client), True)
    # The trajectory given is not read by a split run.
    traj = trajectories(data, "xtc")
    traj.read_chunk(max_frames=3)
    plan.run(traj, system, backend="dask", client=client)
    assert traj.read_chunk(max_frames=1)["time_ps"][0] == pytest.approx(1.5)


def test_a_file_is_counted_once_as_it_stands(tmp_path, data, client):
    """An XTC, which states no frame count, is counted through once for the
    split runs that follow; written to in place or replaced since, it is
    counted again: each run equals one process."""
    from sylo_py import _split as runner
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    path = tmp_path / "grows.xtc"
    whole = (data["dir"] / "run.xtc").read_bytes()
    path.write_bytes(whole)

    def split_equals_one_process(frames):
        one = plan.run(s.open_trajectory_auto(str(path), system), system)
        assert len(one) == frames
        same(one, plan.run(s.open_trajectory_auto(str(path), system), system, backend="dask", client=client,
                           n_blocks=2), True)

    split_equals_one_process(N_FRAMES)
    assert [n for key, n in runner._counted.items() if key[0][0] == str(path)] == [N_FRAMES]
    split_equals_one_process(N_FRAMES)
    with open(path, "ab") as f:  # the same file, grown: its frames twice
        f.write(whole)
    split_equals_one_process(2 * N_FRAMES)
    w = s.PyTrajectoryWriter.open(str(path), "xtc", system.n_atoms())  # another file at the path
    for i in range(5):
        w.write_frame(data["frames"][i], box_lengths=BOX, time_ps=0.5 * i)
    w.close()
    split_equals_one_process(5)


class FakeClocks:
    """The runner's two clocks, moved only by the fakes below."""

    def __init__(self):
        self.cpu = self.wall = 0.0


class FakeFuture:
    status = "finished"

    def done(self):
        return True


class FakeClient:
    """A client whose round trip is `trip` seconds of wall time (its first
    `cold` more: fresh workers), and each task past the first sent at once
    `each` more."""

    def __init__(self, clocks, trip, each, cold=0.0):
        self.clocks, self.trip, self.each, self.cold, self.tasks, self.trips = clocks, trip, each, cold, 0, 0

    def map(self, fn, *args, pure=True):
        assert args[0] == ["ping"] * len(args[0]) and not pure
        self.tasks += len(args[0])
        self.trips += 1
        return [FakeFuture() for _ in args[0]]

    def wait(self, futures, first):
        # The first result after a round trip, the last `each` a task later.
        self.clocks.wall += (self.trip + (self.cold if self.trips == 1 else 0.0)) if first else \
            self.each * (len(futures) - 1)
        return True

    def nthreads(self):
        return {"a": 1}

    def cancel(self, futures):
        pass


class FakePlan:
    """A plan whose run costs `fixed` seconds of CPU time (its first `cold`
    more: caches to fill), `frame(f)` more a frame, `read` more each frame
    it reads (once a run, however often named), and `stretch` times as
    much on the wall clock (a loaded machine); it keeps the frames it ran."""

    def __init__(self, clocks, frame, fixed=0.0, stretch=1.0, cold=0.0, read=0.0):
        self.clocks, self.frame, self.fixed, self.stretch, self.cold = clocks, frame, fixed, stretch, cold
        self.read, self.runs, self.frames = read, 0, []

    def run(self, traj, system, frame_indices=None, **options):
        cost = self.fixed + (self.cold if not self.runs else 0.0) + sum(self.frame(f) for f in frame_indices)
        cost += self.read * len(set(frame_indices))
        self.runs += 1
        self.frames += list(frame_indices)
        self.clocks.cpu += cost
        self.clocks.wall += cost * self.stretch
        return list(frame_indices)


def test_block_count_follows_the_measured_costs(monkeypatch):
    """n_blocks=None on fake clocks: the run's first frames run here and time
    the plan (their results kept as the run's first blocks); the client's
    round trip and each further block's cost come from the second of two
    round trips (the first warms fresh workers), once a client, and a
    block's cost from what the client's split runs showed, once there are
    some; a run whose rest is not clearly sooner split is finished here (no
    block on the workers) however the wall clock stretches, a long one takes
    a block a worker process, and the same run on a client of slower round
    trips fewer."""
    from sylo_py import _split as runner
    clocks = FakeClocks()
    monkeypatch.setattr(runner, "_cpu_clock", lambda: clocks.cpu)
    monkeypatch.setattr(runner, "_wall_clock", lambda: clocks.wall)
    clients = []
    monkeypatch.setattr(runner, "_wait", lambda futures, first: clients[-1].wait(futures, first))

    class Done:
        def __init__(self, value):
            self.value = value

    monkeypatch.setattr(s, "_split_task", lambda mode, plan, files, system, frames, options, part:
                        Done(plan.run(None, None, frame_indices=frames)))

    def measured(client):
        clients.append(client)
        return runner._client_cost(client)

    def blocks(client, plan, frames, workers=2, checked=False):
        # As a split run weighs: the argument check's run of no frames, the
        # frames timed here (`checked`: that run taken as the start-up cost),
        # then the blocks of the rest.
        clients.append(client)
        cpu = clocks.cpu
        plan.run(None, None, frame_indices=[])
        fixed = clocks.cpu - cpu
        files = [("a.xtc", "xtc", 1.0, None)]
        try:
            here, cost = runner._timed_here(plan, "run", files, [0, frames], None, range(frames), {}, 1,
                                            lambda: (plan, {}), lambda work: runner._stays_here(work, client, workers),
                                            empty=fixed if checked else None)
        except ZeroDivisionError:
            return workers  # the plan does not run on its first frames: a block a worker
        done = sum(n for _, _, n in here)
        assert [f for out, _, _ in here for f in out] == list(range(done))  # kept, in run order
        return runner._remote_blocks(cost * (frames - done), frames - done, workers, fixed, client)[0]

    ms = 1e-3
    local, hosts, tight = (FakeClient(clocks, 20 * ms, 4 * ms, cold=30 * ms), FakeClient(clocks, 0.4, 0.06),
                           FakeClient(clocks, 20 * ms, 0.0))
    assert measured(local) == pytest.approx((0.02, 0.004))  # not the fresh workers' 50 ms
    assert measured(hosts) == pytest.approx((0.4, 0.06))
    # Both workers on one core: each further task seems to cost nothing, and is taken at an eighth of the trip.
    assert measured(tight) == pytest.approx((0.02, 0.02 * runner._EACH_AT_LEAST))
    sent = local.tasks
    assert local.trips == 2 and sent == 2 * runner._TRIP_TASKS  # two round trips measure a client
    cases = [  # (client, cost a frame, frames, fixed, wall stretch, workers), blocks on the workers
        ((local, 0.1 * ms, 100, 0.0, 1.0, 2), 0),  # 10 ms of work: under the round trip, finished here
        ((local, 0.1 * ms, 100, 0.0, 100.0, 2), 0),  # the same on a wall clock 100 times slower
        ((local, 0.1 * ms, 100, 5 * ms, 1.0, 2), 0),  # a run's fixed cost is not a frame's
        ((local, 1 * ms, 1000, 0.0, 1.0, 2), 2),  # 1 s of work: a block a worker process
        ((local, 1 * ms, 1000, 0.0, 1.0, 8), 8),
        ((local, 1 * ms, 300, 0.0, 1.0, 2), 2),  # 0.3 s splits on a local client ...
        ((local, 0.1 * ms, 450, 0.0, 1.0, 2), 0),  # ... 45 ms does not: two blocks would take 46 ms
        ((hosts, 1 * ms, 300, 0.0, 1.0, 2), 0),  # ... not where a round trip takes 0.4 s
        ((hosts, 1 * ms, 1000, 0.0, 1.0, 8), 4),  # 1 s: fewer blocks than workers there
        ((local, 1 * ms, 4, 0.0, 1.0, 8), 0),  # every frame timed here: nothing left
        ((local, 50 * ms, 5, 0.0, 1.0, 8), 2),  # never more blocks than frames left
    ]
    for (client, cost, frames, fixed, stretch, workers), want in cases:
        plan = FakePlan(clocks, lambda f, c=cost: c, fixed, stretch)
        assert blocks(client, plan, frames, workers) == want, (client.trip, cost, frames, fixed, stretch)
    assert local.tasks == sent  # the client's costs measured once
    # Five frames timed here, each once, beside a run of no frames; three where the first is dear.
    cheap, slow = FakePlan(clocks, lambda f: 0.1 * ms), FakePlan(clocks, lambda f: 1.0)
    assert blocks(local, cheap, 100) == 0 and cheap.runs == 1 + 3 and cheap.frames == list(range(5))
    assert blocks(local, slow, 10) == 2 and slow.runs == 1 + 3 and slow.frames == list(range(3))
    # A first frame 500 times a later one's (caches filled): the later ones' cost is the frame's.
    warm = FakePlan(clocks, lambda f: 50 * ms if f == 0 else 0.1 * ms)
    assert blocks(local, warm, 100) == 0
    # 1 s of 0.1 ms frames after a first run (the argument check) cold by more than a frame: split.
    cold = FakePlan(clocks, lambda f: 0.1 * ms, cold=0.2 * ms)
    assert blocks(local, cold, 10_000) == 2
    # The argument check as the start-up cost, where it is the plan's first call (10 ms of tables built,
    # above a 2.5 ms frame): taken again warm, not read as frames that cost nothing.
    first_call = FakePlan(clocks, lambda f: 2.5 * ms, cold=10 * ms)
    assert blocks(local, first_call, 5000, checked=True) == 2 and first_call.runs == 4
    # A plan that fails on its first frame: a block a worker; the client's round trip unknown: the same, asked again.
    failing = FakePlan(clocks, lambda f: 1 / 0)
    assert blocks(local, failing, 100, 3) == 3
    # A block's cost as split runs showed it end to end, less their own fixed cost: 0.1 s of work then
    # stays here, where the round trip alone would split it.
    assert runner._remote_blocks(0.1, 100, 2, 0.0, local) == (2, True)
    # Workers that lack the run's system are sent it first, a round trip more: 0.1 s then stays here.
    assert runner._remote_blocks(0.1, 100, 2, 0.0, local, sends=True) == (0, True)
    for seen in (50 * ms, 60 * ms, 55 * ms):
        runner._saw_block_cost(local, seen + 5 * ms, 5 * ms)
    assert runner._block_costs(local, 1 * ms, False) == pytest.approx((56 * ms, 4 * ms))
    assert runner._remote_blocks(0.1, 100, 2, 0.0, local) == (0, True)
    assert local.tasks == sent
    # A client whose costs are unknown is not asked about work a round trip on fresh workers outweighs
    # (the choice kept: such work stays here however the client is measured later), and a run whose
    # first frame alone says so times no second block.
    fresh = FakeClient(clocks, 20 * ms, 4 * ms)
    assert runner._remote_blocks(30 * ms, 100, 2, 0.0, fresh) == (0, True) and fresh.trips == 0
    short = FakePlan(clocks, lambda f: 0.1 * ms)
    assert blocks(fresh, short, 100) == 0 and short.runs == 1 + 2 and fresh.trips == 0
    # Workers that lack the run's system are asked about only where the blocks could save more than a
    # first split on fresh workers costs beyond them: 0.25 s saves 125 ms in 2 blocks (stays here),
    # 219 ms in 8 (asked, and split); workers that keep it are asked about 0.25 s in 2.
    unasked, warm = FakeClient(clocks, 20 * ms, 4 * ms), FakeClient(clocks, 20 * ms, 4 * ms)
    clients.append(unasked)
    assert runner._remote_blocks(0.25, 100, 2, 0.0, unasked, sends=True) == (0, True) and unasked.trips == 0
    assert runner._remote_blocks(0.25, 100, 8, 0.0, unasked, sends=True)[0] > 1 and unasked.trips == 2
    clients.append(warm)
    assert runner._remote_blocks(0.25, 100, 2, 0.0, warm) == (2, True) and warm.trips == 2
    # A run that names frames again reads each once; blocks each read their own. Reads that outweigh the
    # rest stay here (every block would read every frame), on a measured client and without asking a
    # fresh one; work that outweighs the reads splits.
    def weighed(client, plan, frames, workers=2):
        here, per = runner._timed_here(plan, "run", files, [0, 50], None, frames, {}, 1, lambda: (plan, {}))
        done = sum(n for _, _, n in here)
        return runner._weigh_rest(plan, "run", files, [0, 50], None, frames, done, per, {},
                                  lambda: (plan, {}), 1, workers, 0.0, client)[0]

    files = [("a.xtc", "xtc", 1.0, None)]
    cycles = list(range(50)) * 100  # 5,000 frames, 50 of them
    reads = FakePlan(clocks, lambda f: 3e-6, read=40e-6)  # 17 ms in one run; 215 ms as frames alone
    assert weighed(local, reads, cycles) == 0 and weighed(fresh, reads, cycles) == 0 and fresh.trips == 0
    assert weighed(local, FakePlan(clocks, lambda f: 3e-6, read=40e-6), list(range(5000))) == 2
    assert weighed(local, FakePlan(clocks, lambda f: 1 * ms, read=0.1 * ms), list(range(50)) * 20) == 2
    assert local.tasks == sent
    monkeypatch.setattr(runner, "_client_cost", lambda client: None)
    assert runner._remote_blocks(1.0, 100, 3, 0.0, local) == (3, False)
    # A kept count becomes the faster of the counts the run took: split the first time, the run asked
    # again runs here once, then takes whichever was faster. It is for the workers the client had:
    # other workers make another run.
    rg = s.PyRgPlan(s.PySystem.from_arrays({"name": ["CA"], "resname": ["ALA"], "resid": [1]}).select("all"))
    key = runner._run_key(rg, {"name": "PyRgPlan"}, [("a.xtc", "xtc", 1.0)], range(9), {}, {"a": 1, "b": 1})
    runner._keep_choice(local, key, (2, 1 * ms, {}))
    runner._ran(local, key, 2, 12 * ms)
    runner._ran(local, key, 0, 9 * ms)
    assert runner._kept_choice(local, key) == (0, 1 * ms, {"2": 12 * ms, "0": 9 * ms})
    runner._ran(local, key, 0, 15 * ms)
    assert runner._kept_choice(local, key)[0] == 2
    assert key != runner._run_key(rg, {"name": "PyRgPlan"}, [("a.xtc", "xtc", 1.0)], range(9), {}, {"a": 1})
    # Nothing timed where nothing is to choose: n_blocks given, one worker process, one frame.
    for n_blocks, workers, frames, want in ((3, 2, 100, 3), (None, 1, 10**6, 1), (None, 4, 1, 1), (None, 4, 100, None)):
        assert runner._block_count(n_blocks, workers, frames, False) == want


class Finished:
    """A block's future, run to its end when it was sent."""
    status = "finished"

    def __init__(self, value, frames):
        self.value, self.frames = value, frames

    def done(self):
        return True

    def result(self):
        return self.value

    def exception(self):
        return None


class InProcessClient(distributed.Client):
    """A client whose workers are this process: a block runs when it is
    sent, and the fake wall clock moves as blocks on workers would take it:
    `trip` for a round trip, `each` more a task past the first and the
    largest block's frames at `per` a frame (the workers' speed)."""
    status = "running"
    cluster = None
    _scheduler_identity: dict = {}

    def __init__(self, clocks, task, per, trip=0.02, each=0.004, workers=2):
        self.clocks, self.task, self.per, self.trip, self.each = clocks, task, per, trip, each
        self.workers = {f"tcp://worker-{i}:1": 1 for i in range(workers)}
        self.sent, self.pings = [], 0  # the frames of each block sent, the tasks that do nothing

    def __del__(self):
        pass

    def __repr__(self):
        return f"<InProcessClient of {len(self.workers)} workers>"

    def nthreads(self):
        return dict(self.workers)

    def map(self, fn, *columns, pure=True):
        futures = []
        for args in zip(*columns):
            if args[0] == "ping":
                self.pings += 1
                futures.append(Finished(None, []))
            else:
                self.sent.append(list(args[4]))
                futures.append(Finished(self.task(*args), args[4]))
        return futures

    def wait(self, futures, first):  # the round trips that measure the client
        self.clocks.wall += self.trip if first else self.each * (len(futures) - 1)
        return True

    def gather(self, futures, errors="raise"):
        self.clocks.wall += (self.trip + self.per * max(len(f.frames) for f in futures)
                             + self.each * (len(futures) - 1))
        return [f.value for f in futures]

    def run(self, fn, *args, workers=None, on_error="raise"):
        out = self.task(*args)
        return {w: out for w in workers or self.workers}

    def scatter(self, data, **kwargs):
        return data

    def cancel(self, futures, **kwargs):
        pass


def test_blocks_weighed_by_the_run_s_work(data, monkeypatch):
    """n_blocks=None through the whole run on fake clocks, the blocks run in
    this process: a short run finished here without asking the client, a
    long one in a block a worker process, n_blocks given kept; the long run
    asked again runs here once, then takes the faster of the two without
    timing its frames again (splits where the workers ran it sooner, stays
    where they did not); other workers weigh it again. Each result is the
    one-process run's."""
    from sylo_py import _split as runner
    clocks = FakeClocks()
    monkeypatch.setattr(runner, "_cpu_clock", lambda: clocks.cpu)
    monkeypatch.setattr(runner, "_wall_clock", lambda: clocks.wall)
    clients = []
    monkeypatch.setattr(runner, "_wait", lambda futures, first: clients[-1].wait(futures, first))
    # A frame run here costs `per` of CPU time, as much on the wall clock.
    task, cost = s._split_task, {"per": 0.0}

    ran = []  # the frames of each run here

    def costed(mode, plan, files, system, frames, options, part):
        out = task(mode, plan, files, system, frames, options, part)
        if mode in ("run", "partial"):
            ran.append(len(frames) if frames is not None else None)
            clocks.cpu += cost["per"] * len(frames)
            clocks.wall += cost["per"] * len(frames)
        return out

    monkeypatch.setattr(s, "_split_task", costed)
    timed = []
    real = runner._timed_here
    monkeypatch.setattr(runner, "_timed_here", lambda *a, **k: timed.append(1) or real(*a, **k))
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    ms = 1e-3

    def blocks(client, frames, per, **kw):
        """The blocks the run sent to the workers, its result checked."""
        cost["per"] = per
        clients.append(client)
        sent = len(client.sent)
        same(plan.run(trajectories(data, "xtc"), system, frame_indices=frames),
             plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask",
                      client=client, **kw), True)
        return len(client.sent) - sent

    short, middle, long = list(range(N_FRAMES)), list(range(N_FRAMES)) * 50, list(range(N_FRAMES)) * 100
    fast = InProcessClient(clocks, task, per=0.5 * ms)
    # 0.13 ms and 26 ms of work stay here without asking a client not yet measured, and keep that
    # choice: asked again, they are not timed again. The longer is run whole, its timed frames again
    # (a run's rest alone, from a later frame, can cost more than the whole).
    assert blocks(fast, short, 0.01 * ms) == 0 and blocks(fast, middle, 0.04 * ms) == 0 and fast.pings == 0
    assert ran[-1] == len(middle)
    timed.clear()
    assert blocks(fast, short, 0.01 * ms) == 0 and blocks(fast, middle, 0.04 * ms) == 0 and timed == []
    # 0.65 s: the client measured (two round trips), and a block a worker process for the frames
    # left after the five timed here; n_blocks given is kept.
    assert blocks(fast, long, 0.5 * ms) == 2 and fast.pings == 2 * runner._TRIP_TASKS
    assert [len(b) for b in fast.sent] == [647, 648]
    assert blocks(fast, long, 0.5 * ms, n_blocks=3) == 3
    # Asked again: here once (0.65 s against the blocks' 0.35), then the faster, untimed.
    timed.clear()
    assert [blocks(fast, long, 0.5 * ms) for _ in range(3)] == [0, 2, 2] and timed == []
    # Workers three times slower than this process: the split took 1.0 s, here 0.65; it stays here.
    slow = InProcessClient(clocks, task, per=1.5 * ms)
    assert blocks(slow, long, 0.5 * ms) == 2
    timed.clear()
    assert [blocks(slow, long, 0.5 * ms) for _ in range(3)] == [0, 0, 0] and timed == []
    # A worker added: the same run is weighed again, on a client measured again.
    fast.workers["tcp://worker-2:1"] = 1
    pings = fast.pings
    assert blocks(fast, long, 0.5 * ms) == 3 and timed and fast.pings == pings + 2 * runner._TRIP_TASKS
    # Workers known from the client's counts, which lag a scale by up to 2 s: a count kept for three
    # workers is not taken on the two left, which are asked for before the run is weighed again.
    scaled = InProcessClient(clocks, task, per=0.5 * ms, workers=3)
    scaled._scheduler_identity = {"id": "scheduler", "n_workers": 3, "total_threads": 3}
    assert blocks(scaled, long, 0.5 * ms) == 3
    del scaled.workers["tcp://worker-2:1"]
    assert blocks(scaled, long, 0.5 * ms) == 2


def test_a_kept_count_follows_a_real_cluster_scaled_down_and_up(data, monkeypatch):
    """A LocalCluster of three worker processes scaled to two and back, runs
    weighed as a user's are (nothing of the runner set): the first run after
    each change, and every run after it, takes at most a block a worker it
    has, whatever the client's own copy of the counts says, and gives the
    one-process result; a long run and a short one after each change."""
    from sylo_py import _split as runner
    system = data["system"]
    ow = system.select(OW)
    runs = [(plan, frames, plan.run(trajectories(data, "xtc"), system, frame_indices=frames))
            for plan, frames in ((s.PySurfPlan(system.select("protein")), list(range(N_FRAMES)) * 200),
                                 (s.PyMindistPlan(ow, ow), list(range(N_FRAMES)) * 20))]
    # The block count each run takes, as the runner records it (watched, not set).
    taken = []
    ran = runner._ran
    monkeypatch.setattr(runner, "_ran", lambda c, key, n, took: taken.append(n) or ran(c, key, n, took))

    def scheduler_workers(client):
        return len(client.scheduler_info(n_workers=-1)["workers"])

    def wait_for(client, n):
        deadline = time.monotonic() + 120
        while scheduler_workers(client) != n or len(client.nthreads()) != n:
            assert time.monotonic() < deadline, f"the cluster did not reach {n} workers"
            time.sleep(0.05)

    def blocks(client, plan, frames, one):
        taken.clear()
        same(one, plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask",
                           client=client), True)
        [n] = taken
        return n

    def each_run(client, most):
        for plan, frames, one in runs:
            for _ in range(2):  # the first run after the change, and one that may take a kept count
                assert blocks(client, plan, frames, one) <= most

    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address="127.0.0.1:0")
    try:
        with distributed.Client(cluster) as client:
            wait_for(client, 3)
            each_run(client, 3)
            three = dict(cluster.scheduler_info["workers"])
            cluster.scale(2)
            wait_for(client, 2)
            # The cluster's copy of the workers, as a loaded machine leaves it a
            # while after the scheduler has seen one go.
            with monkeypatch.context() as m:
                m.setattr(client, "cluster", types.SimpleNamespace(scheduler_info={"workers": three}))
                each_run(client, 2)
            each_run(client, 2)
            cluster.scale(3)
            wait_for(client, 3)
            each_run(client, 3)
    finally:
        cluster.close()


def test_weighed_runs_equal_one_process_at_any_speed(data, client, monkeypatch):
    """On real clocks, whatever the machine's speed: n_blocks=None sends at
    most a block a worker process and gives the one-process result; a run
    asked again takes the count kept for it, the faster of those it ran,
    without timing its frames again; n_blocks given is kept."""
    from sylo_py import _split as runner
    system = data["system"]
    ow = system.select(OW)
    short, long = s.PyRgPlan(system.select("protein and name CA")), s.PyMindistPlan(ow, ow)
    workers = len(runner._workers_of(client))
    trips = []  # the round trips that measure the client send tasks too
    trip = runner._trip
    monkeypatch.setattr(runner, "_trip", lambda c: trips.append(1) or trip(c))

    def blocks(plan, frames=None, **kw):
        one = plan.run(trajectories(data, "xtc"), system, frame_indices=frames)
        trips.clear()
        with distributed.get_task_stream(client) as stream:
            same(one, plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask",
                               client=client, **kw), True)
        return sum("_split_task" in task["key"] for task in stream.data) - runner._TRIP_TASKS * len(trips)

    frames = list(range(N_FRAMES)) * 100
    assert blocks(short, n_blocks=3) == 3 and blocks(long, frames, n_blocks=2) == 2
    for plan, given in ((short, None), (long, frames)):
        assert blocks(plan, given) <= workers
    timed = []
    real = runner._timed_here
    monkeypatch.setattr(runner, "_timed_here", lambda *a, **k: timed.append(1) or real(*a, **k))
    key = next(k for k in reversed(list(runner._client_entry(client)[2])) if k[0] == "PyMindistPlan")
    for _ in range(3):
        got = blocks(long, frames)
        kept, _, times = runner._kept_choice(client, key)
        assert got <= workers and kept == int(min(times, key=times.get)), (got, kept, times)
    assert timed == []


def test_frame_indices_read_alike_on_both_routes(data, client):
    # Every form is taken or refused as one process takes or refuses it, with its message.
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    forms = {
        "tuple": lambda: (3, 1, -2), "range": lambda: range(2, 9, 3), "array": lambda: np.array([5, -1, 0]),
        "numpy ints": lambda: [np.int32(4), np.uint8(2)], "out of the run": lambda: [-40, 40, 1],
        "generator": lambda: (f for f in [1, 2]), "set": lambda: {1, 2}, "dict": lambda: {1: 0},
        "floats": lambda: [1.0, 2.5], "str": lambda: "12", "None inside": lambda: [1, None], "int": lambda: 3,
    }
    for kind in ("xtc", "ensemble"):
        for name, given in forms.items():
            outcomes = []
            for route in ({}, {"backend": "dask", "client": client, "n_blocks": 2}):
                try:
                    outcomes.append(plan.run(trajectories(data, kind), system, frame_indices=given(), **route))
                except Exception as exc:
                    outcomes.append((type(exc), str(exc)))
            one, split = outcomes
            assert isinstance(one, tuple) == isinstance(split, tuple), (kind, name, one, split)
            if isinstance(one, tuple):
                assert one == split, (kind, name)
            else:
                same(one, split, True, f"{kind} {name}")
        assert isinstance(outcomes[0], tuple)  # the last form is refused


def test_runner_pieces(data):
    from sylo_py import _split as runner
    rule, end = runner._parse("t(a,d{x:n,y:o},i)")
    assert end == 17 and rule == ("t", [(None, "a"), (None, ("d", [("x", "n"), ("y", "o")])), (None, "i")])
    ctx = {"name": "PyTestPlan", "blocks": [(0, 2), (2, 1)]}
    a, b = np.array([[1.0], [2.0]]), np.array([[3.0]])
    joined = [
        ("a", [a, b], np.array([[1.0], [2.0], [3.0]])),
        ("a1", [a, a], np.array([[1.0, 1.0], [2.0, 2.0]])),
        ("l", [[1, 2], [3]], [1, 2, 3]),
        ("i", [np.array([0, 1], np.int64), np.array([1], np.int64)], np.array([0, 1, 3], np.int64)),
        ("t", [np.array([0.0, 1.0]), np.array([2.0])], np.array([0.0, 1.0, 2.0])),  # blocks count positions on
        ("p", [None, np.array([5.0], np.float32)], np.array([0.0, 1.0, 5.0], np.float32)),  # untimed: positions
        ("o", [np.array([0, 2, 3]), np.array([0, 1])], np.array([0, 2, 3, 4])),
        ("n", [np.uint64(2), np.uint64(5)], np.uint64(7)),
        ("=", [4, 4], 4),
        ("a", [None, None], None),
        (("d", [("x", "n")]), [{"x": 1, "y": "A"}, {"x": 2, "y": "A"}], {"x": 3, "y": "A"}),
    ]
    for rule, values, want in joined:
        got = runner._join(rule, values, "the result", ctx)
        assert type(got) is type(want) and np.array_equal(got, want), rule
    for rule, values, text in [("=", [4, 5], "PyTestPlan: the blocks' results differ in the result, which the plan"),
                               ("a", [None, a], "PyTestPlan: some blocks' results hold the result and some do not")]:
        with pytest.raises(RuntimeError, match=text):
            runner._join(rule, values, "the result", ctx)
    starts = [0, 5, 9, 13]
    files = [("a.xtc", "xtc", 1.0), ("b.trr", "trr", 1.0), ("c.dcd", "dcd", 1.0)]
    assert [runner._file_of(f, starts) for f in (0, 4, 5, 8, 9, 12)] == [0, 0, 1, 1, 2, 2]
    assert runner._block([3, 4, 5, 6], starts, files) == (files[:2], range(3, 7), "a.xtc frames 3-4; b.trr frames 0-1")
    assert runner._block([9, 11], [0, 13], files[:1]) == (files[:1], [9, 11], "a.xtc frames 9-11")


def test_system_kept_on_the_workers_and_sent_again_when_dropped(data, client):
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    one = plan.run(trajectories(data, "xtc"), system)
    same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2), True)
    # Four other systems kept by every worker push this run's out of their keep:
    # the next run finds it missing, sends it again and runs its blocks again.
    payload = pickle.dumps(system)
    for k in range(4):
        client.run(s._split_task, "keep", f"another-{k}", payload, None, None, None, None)
    same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2), True)


def test_a_plan_of_another_system_is_refused_before_any_block(data, client):
    system = data["system"]
    table = system.atom_table()
    table["name"] = ["X" + n for n in table["name"]]
    plan = s.PyRgPlan(s.PySystem.from_arrays(table).select("all"))
    with distributed.get_task_stream(client) as stream, pytest.raises(ValueError, match=r"^PyRgPlan: the selection 'all' was made on a "
                                                                      r"system of \d+ atoms, whose atom 0 is 'X"):
        plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2)
    assert not stream.data


def test_refusals(data, client):
    system = data["system"]
    ca = system.select("protein and name CA")
    traj = trajectories(data, "xtc")
    cases = [
        (lambda: s.PyRunningAveragePlan(ca, 2).run(traj, system, backend="dask", client=client), ValueError,
         "PyRunningAveragePlan does not split over workers: its state runs from frame to frame"),
        (lambda: s.PyRgPlan(ca).run(traj, system, backend="dask"), ValueError, "pass client=Client(...)"),
        (lambda: s.PyRgPlan(ca).run(traj, system, backend="threads", client=client), ValueError,
         "backend must be 'serial' or 'dask', not 'threads'"),
        (lambda: s.PyRgPlan(ca).run(traj, system, client=client), ValueError, "a serial run takes neither"),
        (lambda: s.PyRgPlan(ca).run(traj, system, backend="dask", client=object()), TypeError,
         "client must be a dask.distributed.Client, not 'object'"),
        (lambda: s.PyRgPlan(ca).run(traj, system, backend="dask", client=client, n_blocks=0), ValueError,
         "n_blocks must be a positive int, not 0"),
        (lambda: s.PyRgPlan(ca).run(s.PyTrajectory.from_numpy(np.stack(data["frames"][:2])), system,
                                    backend="dask", client=client), ValueError, "opened from files"),
        (lambda: s.PyRgPlan(ca).run(traj, system, chunk_frames="x", backend="dask", client=client), TypeError,
         "argument 'chunk_frames'"),
        (lambda: s.PyRgPlan(ca).run(traj, system, frame_indices="0", backend="dask", client=client), TypeError,
         "argument 'frame_indices'"),
        (lambda: s.PyRgPlan(ca).run(traj, system, 4, "auto", None, 7, backend="dask", client=client), TypeError,
         "takes from 2 to 5 positional arguments"),
        (lambda: s.PyRgPlan(ca).run([], system), ValueError, "an empty list holds no trajectory"),
        (lambda: s.PyRgPlan(ca).run([traj, traj], system), ValueError, "is listed again"),
        (lambda: s.PyRgPlan(ca).run([traj, 3], system), TypeError, "argument 'traj'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as e:
            call()
        assert text in str(e.value), str(e.value)
    # Every plan says how it splits; one that does not says why.
    kinds = {}
    for name in s.__all__:
        cls = getattr(s, name)
        if isinstance(cls, type) and hasattr(cls, "run") and name != "PyFrameEditor":
            kinds.setdefault(cls.split, []).append(name)
            assert hasattr(cls, "run_partial") == (cls.split in ("sums", "atoms")), name
    assert set(kinds) == {"frames", "sums", "atoms", None} and sum(map(len, kinds.values())) == 161


def test_worker_failure_names_the_block(data, client):
    system = data["system"]
    ow = system.select("resname HOH and name OW")
    trajs = [open_traj(data, "part0.xtc"), open_traj(data, "part1.xtc"), open_traj(data, "nobox.trr")]
    with pytest.raises(RuntimeError) as e:
        s.PyRdfPlan(ow, ow, 10, 5.0).run(trajs, system, backend="dask", client=client, n_blocks=3)
    text = str(e.value)
    assert text.startswith("PyRdfPlan: block 2 of 3 (frames 8-12 of the run: ") and "nobox.trr frames 0-3" in text
    assert "failed on its worker: RuntimeError: mismatch: RDF requires orthorhombic box" in text
    assert isinstance(e.value.__cause__, Exception)
    # Both tracebacks show the runner's own lines: the caller's and the worker's.
    for exc, function in ((e.value, "split_run"), (e.value.__cause__, "work")):
        shown = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename.endswith(RUNNER_FILE)]
        assert any(f.name == function and f.line for f in shown), (function, shown)
    # The worker's exception, which the client keeps with its future, holds no frame
    # of the calling side (its trajectories would be dropped on the client's thread).
    assert all(f.name != "split_run" for f in traceback.extract_tb(e.value.__cause__.__traceback__))


def about_a_second_of(plan, data, system):
    """The run's frames repeated to about a second of the plan's work in one
    process, as this build runs it (CPU time, which a loaded machine does not
    shorten: the blocks then last longer, not shorter, on the wall clock)."""
    import time
    frames = list(range(N_FRAMES)) * 10
    start = time.thread_time()
    plan.run(trajectories(data, "xtc"), system, frame_indices=frames)
    return frames * max(1, round(1.0 / max(time.thread_time() - start, 1e-3)))


def blocks_running(client):
    """Waits for a block to run on a worker (60 s at most: a bound on a hang)."""
    import time
    deadline = time.monotonic() + 60
    while not any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.01)


def test_every_worker_killed_at_once(data):
    """Both workers die together mid-run: the nanny's new workers take the
    blocks up (no block waits for an address gone) and the run equals one
    process, or it raises RuntimeError naming a block; never a hang."""
    import os
    import signal
    import threading
    import time
    system = data["system"]
    plan = s.PySurfPlan(system.select("protein"))
    frames = about_a_second_of(plan, data, system)
    one = plan.run(trajectories(data, "xtc"), system, frame_indices=frames)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    try:
        client.wait_for_workers(2)
        pids = list(client.run(os.getpid).values())
        same(one, plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask", client=client), True)
        out = {}

        def run():
            try:
                out["split"] = plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask",
                                        client=client, n_blocks=4)
            except RuntimeError as e:
                out["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        blocks_running(client)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        thread.join(300)  # a bound on a hang: new workers start and run the blocks again
        assert not thread.is_alive()
        if "error" in out:
            assert "block" in str(out["error"]), str(out["error"])
        else:
            same(one, out["split"], True)
    finally:
        client.close()
        cluster.close()
    with pytest.raises(ValueError, match=r"^PySurfPlan.run\(\): the client is closed; pass a running Client$"):
        plan.run(trajectories(data, "xtc"), system, backend="dask", client=client)


def test_a_restart_of_the_cluster_mid_run_runs_the_blocks_again(data):
    """client.restart() while the blocks run cancels them: the run sends the
    system to the new workers and runs the blocks again, to the one-process
    result (it raised Dask's FuturesCancelledError)."""
    import threading
    system = data["system"]
    plan = s.PySurfPlan(system.select("protein"))
    frames = about_a_second_of(plan, data, system)
    one = plan.run(trajectories(data, "xtc"), system, frame_indices=frames)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    try:
        client.wait_for_workers(2)
        out = {}

        def run():
            try:
                out["split"] = plan.run(trajectories(data, "xtc"), system, frame_indices=frames, backend="dask",
                                        client=client, n_blocks=2)
            except BaseException as e:  # noqa: BLE001 - what it raised is the finding
                out["error"] = e

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        blocks_running(client)
        client.restart()
        thread.join(300)  # a bound on a hang
        assert not thread.is_alive()
        assert "error" not in out, repr(out.get("error"))
        same(one, out["split"], True)
    finally:
        client.close()
        cluster.close()


def test_results_lost_with_their_workers_are_run_again(data):
    """Every worker dies after its block ended and before the results are
    gathered: Dask runs the blocks again on the nanny's new workers, which are
    sent the system, and the run equals one process."""
    import os
    import signal
    system = data["system"]
    plan = s.PyRgPlan(system.select("name CA"))
    one = plan.run(trajectories(data, "xtc"), system)
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    gather, killed = client.gather, []

    def gather_after_a_kill(futures, *args, **kwargs):
        if not killed:
            distributed.wait(futures)
            pids = list(client.run(os.getpid).values())
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            killed.extend(pids)
            client.wait_for_workers(2, timeout=300)  # a bound on a hang
        return gather(futures, *args, **kwargs)

    try:
        client.wait_for_workers(2)
        client.gather = gather_after_a_kill
        same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2), True)
        assert len(killed) == 2 and not set(killed) & set(client.run(os.getpid).values())
    finally:
        client.close()
        cluster.close()


def test_no_worker_names_the_blocks(data, monkeypatch):
    import time
    from sylo_py import _split as runner
    system = data["system"]
    # The runner's wait for a worker (30 s) made short; the message gives the wait it had.
    monkeypatch.setattr(runner, "_NO_WORKER_WAIT", 2.0)
    cluster = distributed.LocalCluster(n_workers=0, processes=True, dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster)
    try:
        start = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            s.PyRgPlan(system.select("name CA")).run(trajectories(data, "xtc"), system, backend="dask",
                                                    client=client, n_blocks=2)
        # This bounds a hang only.
        assert time.monotonic() - start < 150
    finally:
        client.close()
        cluster.close()
    assert str(e.value) == (f"PyRgPlan: blocks 0, 1 of 2 (frames 0-5 of the run: {data['dir'] / 'run.xtc'} frames 0-5; "
                            f"frames 6-12 of the run: {data['dir'] / 'run.xtc'} frames 6-12) found no worker: "
                            "the cluster has had none for 2 s")


def test_pickling(data):
    system = data["system"]
    back = pickle.loads(pickle.dumps(system))
    assert back.atom_table() == system.atom_table()
    assert np.array_equal(back.positions0(), system.positions0())
    assert back.select("protein and name CA").indices == system.select("protein and name CA").indices
    sel = system.select("resname HOH and name OW")
    assert pickle.loads(pickle.dumps(sel)).indices == sel.indices
    ref = data["frames"][5]
    for plan in (s.PyRmsdPlan(system.select("name CA"), reference=ref, align=False),
                 s.PyRdfPlan(sel, sel, 10, 5.0, volume=True), s.PyVelocityAutoCorrPlan(sel, normalize=True)):
        again = pickle.loads(pickle.dumps(plan))
        same(plan.run(trajectories(data, "trr"), system), again.run(trajectories(data, "trr"), system), True)
    # Two select() calls of one text share one index list, the same selection,
    # whose self pairs are left out; two lists of the same atoms count them.
    # A pickled plan keeps which is which.
    n_ow = len(sel.indices)
    for make, self_pairs in (
            (lambda a, b: s.PyPairDistPlan(a, b, 60, 11.0), lambda r: r[1][0]),
            (lambda a, b: s.PyPairDistDynamicPlan(a, b, 0.5), lambda r: r[1][0]),
            (lambda a, b: s.PyPairDistanceExtremaPlan(a, b), lambda r: np.sum(r == 0.0))):
        shared = make(system.select(OW), system.select(OW))
        apart = make(system.select_indices(sel.indices), system.select_indices(sel.indices))
        ones = [plan.run(trajectories(data, "trr"), system) for plan in (shared, apart)]
        for plan, one in zip((shared, apart), ones):
            same(one, pickle.loads(pickle.dumps(plan)).run(trajectories(data, "trr"), system), True)
        assert self_pairs(ones[1]) - self_pairs(ones[0]) >= (N_FRAMES if make(sel, sel).split == "frames" else n_ow * N_FRAMES)
    with pytest.raises(TypeError):
        pickle.dumps(trajectories(data, "xtc"))  # a stream stays in its process: its file travels


def test_reference_as_coordinates_or_frame_number(data):
    system = data["system"]
    ca = system.select("protein and name CA")
    traj = trajectories(data, "dcd")
    first = s.PyRmsdPlan(ca, "frame0").run(traj, system, frame_indices=range(4, N_FRAMES))
    traj.reset()
    coords = traj.read_frames([4])["coords"][0]
    traj.reset()
    by_number = s.PyRmsdPlan(ca, 4).run(traj, system)
    traj.reset()
    by_coords = s.PyRmsdPlan(ca, reference=coords).run(traj, system)
    same(by_number, by_coords, True)
    same(first, by_number[4:], True)
    traj.reset()
    traj.read_chunk(max_frames=2)
    assert s.PyRmsdPlan(ca, -1).run(traj, system).shape == (N_FRAMES,)  # from the first frame, wherever it stood
    assert s.PyDistanceCenterToReferencePlan(ca, reference=coords).run(traj, system, frame_indices=[4])[0] < 1e-4
    with pytest.raises(RuntimeError, match="^PyRmsdPlan: the reference holds 2 atoms, the system 1430$"):
        s.PyRmsdPlan(ca, reference=coords[:2]).run(traj, system)
    with pytest.raises(RuntimeError, match="^reference frame 99 lies beyond the trajectory's end$"):
        s.PyRmsdPlan(ca, 99).run(traj, system)
    with pytest.raises(ValueError, match="an \\(atoms, 3\\) array of coordinates"):
        s.PyRmsdPlan(ca, reference=np.zeros((4, 2)))
    with pytest.raises(RuntimeError, match="^reference must be 'topology' or 'frame0'$"):
        s.PyRmsdPlan(ca, "first")


def test_partials_finish_into_the_whole_run(data):
    system = data["system"]
    ow = system.select("resname HOH and name OW")
    plan = s.PyRdfPlan(ow, ow, 20, 10.0, volume=True)
    whole = plan.run(trajectories(data, "trr"), system)
    parts = [plan.run_partial(trajectories(data, "trr"), system, frame_indices=range(a, b))
             for a, b in ((0, 6), (6, N_FRAMES))]
    assert [p["frames"] for p in parts] == [6, N_FRAMES - 6]
    assert parts[0]["volume_sum"] == pytest.approx(6 * float(np.prod(BOX.astype(np.float64))), rel=1e-6)
    same(whole, plan.finish(system, parts), False)
    vacf = s.PyVelocityAutoCorrPlan(ow)
    shares = [vacf.run_partial(trajectories(data, "trr"), system, part=(i, 3)) for i in range(3)]
    assert sum(p["atoms"] for p in shares) == len(ow.indices)
    same(vacf.run(trajectories(data, "trr"), system), vacf.finish(system, shares), False)
    from sylo_py import _split as runner

    def forged(p):  # an edited partial given the digest of its new contents
        return dict(p, id=runner._partial_id(p))

    for bad, exc, text in [
        (s.PyPairDistPlan(ow, ow, 20, 10.0).run_partial(trajectories(data, "trr"), system), ValueError,
         "not a partial of PyRdfPlan: its 'plan' entry names another plan"),
        (forged(dict(parts[0], counts=np.zeros(3, np.uint64))), RuntimeError,
         "rdf partial does not match the plan: 'counts' holds 3 values where the plan has 20"),
        (forged(dict(parts[0], frames=-1)), OverflowError, "can't convert negative int to unsigned"),
        (7, ValueError, "a 'int' object, where run_partial gives a dict"),
    ]:
        with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)").replace("'", "'")):
            plan.finish(system, [bad])
    with pytest.raises(ValueError, match=r"part must be \(index, count\)"):
        vacf.run_partial(trajectories(data, "trr"), system, part=(3, 3))
    # The same parameters given otherwise take the partials; replicas (other
    # trajectories) add as blocks of frames do.
    same(whole, s.PyRdfPlan(ow, ow, bins=20, r_max=10, volume=True, pbc="orthorhombic").finish(system, parts), False)
    replica = plan.run_partial(trajectories(data, "dcd"), system)
    same(plan.run([trajectories(data, "trr"), trajectories(data, "dcd")], system),
         plan.finish(system, parts + [replica]), False)
    # Partials no run of this plan gave are refused, naming why.
    half = system.select_indices(ow.indices[:20])
    others = [(s.PyRdfPlan(half, half, 20, 10.0, volume=True), "sel_a, sel_b"),
              (s.PyRdfPlan(ow, half, 20, 10.0, volume=True), "sel_b"),
              (s.PyRdfPlan(ow, ow, 20, 9.0, volume=True), "r_max"),
              (s.PyRdfPlan(ow, ow, 20, 10.0), "volume"),
              (s.PyRdfPlan(ow, ow, 20, 10.0, volume=True, pbc="none"), "pbc"),
              (s.PyRdfPlan(ow, system.select_indices(ow.indices), 20, 10.0, volume=True), "sel_b")]
    for other, named in others:
        with pytest.raises(ValueError, match=f"^PyRdfPlan.finish\\(\\): partial 0 was made by a plan of other parameters than this one: {named}$"):
            other.finish(system, parts[:1])
    msd = s.PyMsdPlan(ow, group_by="atom")
    halves = [msd.run_partial(trajectories(data, "trr"), system, part=(i, 2)) for i in range(2)]
    thirds = [msd.run_partial(trajectories(data, "trr"), system, part=(i, 3)) for i in range(3)]
    same(msd.run(trajectories(data, "trr"), system), msd.finish(system, halves[::-1]), False)
    assert halves[1]["part"] == (1, 2) and msd.run_partial(trajectories(data, "trr"), system)["part"] == (0, 1)
    for bad, named in [
        ([], "PyRdfPlan.finish(): no partials: give the partials of every part of the run"),
        ([parts[0], parts[1], parts[0]], "PyRdfPlan.finish(): partials 0 and 2 are one partial given twice"),
        (halves[:1], "PyMsdPlan.finish(): shares of the atoms missing: (1, 2)"),
        (halves + thirds[2:], "PyMsdPlan.finish(): the partials cut the atoms two ways: into 2 shares (partial 0) and into 3 (partial 2)"),
        ([halves[0], msd.run_partial(trajectories(data, "trr"), system, part=(0, 2))],
         "PyMsdPlan.finish(): share (0, 2) of the atoms is given twice (partials 0 and 1)"),
        ([dict(halves[0], part=None), halves[1]], "PyMsdPlan.finish(): partial 0 names no share of the atoms ('part': (index, count))"),
        ([{k: v for k, v in parts[0].items() if k != "params"}], "PyRdfPlan.finish(): partial 0 carries no 'params' entry, which run_partial gives"),
    ]:
        with pytest.raises(ValueError) as e:
            (msd if "Msd" in named else plan).finish(system, bad)
        assert str(e.value) == named


def test_import_needs_no_dask(data):
    code = textwrap.dedent("""
        import sys
        sys.modules["distributed"] = None  # not installed
        import sylo_py
        assert "dask" not in sys.modules and sys.modules["distributed"] is None
        assert "sylo_py._split" not in sys.modules  # the runner comes with the first split
        system = sylo_py.PySystem.from_file(sys.argv[1])
        traj = sylo_py.open_trajectory_auto(sys.argv[2], system)
        plan = sylo_py.PyRgPlan(system.select("resid 1 and name CA"))
        print(plan.run(traj, system, frame_indices=[0, 1]).tolist())
        try:
            plan.run(traj, system, backend="dask", client=object())
        except Exception as e:
            print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(data["dir"] / "system.pdb"), str(data["dir"] / "run.xtc")],
                         capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert lines[0] == "[0.0, 0.0]"
    assert lines[1] == "ImportError backend='dask' needs dask.distributed: pip install 'dask[distributed]'"


def test_readme_split_table_follows_the_classes():
    import pathlib
    import re
    text = (pathlib.Path(__file__).resolve().parents[2] / "sylo-py/docs/guide/split.md").read_text()
    table = text[text.index("| `split` | how the blocks combine | plans |"):]
    table = table[:table.index("\n\n")]
    listed = {}
    for row in table.splitlines()[2:]:
        kind = row.split("|")[1].strip()
        listed[None if kind == "None" else kind.strip('"')] = set(re.findall(r"`(Py\w+Plan)`", row.split("|")[3]))
    actual = {}
    for name in s.__all__:
        cls = getattr(s, name)
        if isinstance(cls, type) and hasattr(cls, "split"):
            actual.setdefault(cls.split, set()).add(name)
    assert listed == actual


# --- one block, the client's workers, files reopened as opened ---------------

def test_one_block_is_the_one_process_run_on_a_worker(data, client):
    # A run in one block reads its frames as one process does (no count, no
    # reference or grid taken from the run's first frame beforehand).
    system = data["system"]
    for name, make in peptide_plans(system).items():
        plan = make()
        for kind in ("xtc", "mixed"):
            try:
                with velocity_notice(name, kind):
                    one = plan.run(trajectories(data, kind), system)
            except RuntimeError as e:
                assert kind == "mixed" and "uniform frame spacing" in str(e), name
                continue
            many = plan.run(trajectories(data, kind), system, backend="dask", client=client, n_blocks=1)
            same(one, many, type(plan).split == "frames" or name == "PyPcaPlan", f"{name} {kind}")
    plan = s.PyRmsdPlan(system.select("protein and name CA"), "frame0")
    for frames in ([12, 0, 0, -1, 99], range(3, 11, 2), np.array([-2, 5]), (4, 1), [40, 41]):
        same(plan.run(trajectories(data, "ensemble"), system, frame_indices=frames),
             plan.run(trajectories(data, "ensemble"), system, frame_indices=frames, backend="dask", client=client,
                      n_blocks=1), True, repr(frames))


def test_the_workers_are_known_without_asking_each_run(data):
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    one = plan.run(trajectories(data, "xtc"), system)
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                   dashboard_address="127.0.0.1:0")
    clients = (distributed.Client(cluster), distributed.Client(cluster.scheduler_address))
    by_address = clients[1]
    try:
        from sylo_py import _split as runner
        asked = {}
        for client in clients:
            calls = asked[client.cluster is None] = []
            real = client.nthreads
            client.nthreads = lambda calls=calls, real=real: calls.append(1) or real()
            for _ in range(3):
                same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client), True)
        # A client made from its cluster reads the cluster's copy of the workers;
        # one made from an address asks once.
        assert [len(asked[False]), len(asked[True])] == [0, 1]
        # A worker added: seen by the next run (the address's client once its counts
        # are refreshed, which it does every 2 s by itself).
        import time
        cluster.scale(2)
        by_address.wait_for_workers(2)
        by_address.scheduler_info()
        deadline = time.monotonic() + 300  # bounds a hang: the cluster's copy follows the scheduler's pushes
        while len(cluster.scheduler_info["workers"]) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        for client in clients:
            assert len(runner._workers_of(client)) == 2
        assert [len(asked[False]), len(asked[True])] == [0, 2]
    finally:
        for client in clients:
            client.close()
        cluster.close()


def test_a_system_dropped_by_every_worker_is_sent_again(data, client):
    # Both workers keep the system after a run in two blocks; both drop it; the
    # next run's blocks find it missing and run again carrying it.
    system = data["system"]
    plan = s.PyRgPlan(system.select("protein and name CA"))
    one = plan.run(trajectories(data, "xtc"), system)
    for _ in range(2):
        same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2), True)
    payload = pickle.dumps(system)
    for k in range(4):
        client.run(s._split_task, "keep", f"dropped-{k}", payload, None, None, None, None)
    with distributed.get_task_stream(client) as stream:
        same(one, plan.run(trajectories(data, "xtc"), system, backend="dask", client=client, n_blocks=2), True)
    assert sum("_split_task" in t["key"] for t in stream.data) == 4  # two blocks, each run twice


def test_has_box_travels_with_the_file(tmp_path, client):
    """A one-atom mdcrd with box lines, which its counts cannot tell from
    frames, opened with has_box= beside a system without a topology: the
    workers reopen it as it was opened (they refused it), and trajectories
    described as older builds did (path, format, scale) still open."""
    pmd = pytest.importorskip("parmed")
    rng = np.random.default_rng(4)
    xyz, box = rng.uniform(-20, 20, (5, 1, 3)).round(3), rng.uniform(20, 40, (5, 3)).round(3)
    path = str(tmp_path / "one.mdcrd")
    mdcrd = pmd.amber.AmberMdcrd(path, 1, True, mode="w")
    for f in range(5):
        mdcrd.add_coordinates(xyz[f])
        mdcrd.add_box(box[f])
    mdcrd.close()
    system = s.PySystem.from_arrays({"name": ["AR"]})
    plan = s.PyCenterOfMassPlan(system.select("all"))
    for has_box, frames in ((True, 5), (False, 10)):
        one = plan.run(s.open_trajectory_auto(path, system, has_box=has_box), system)
        assert one.shape[0] == frames
        for blocks in (1, 2):
            same(one, plan.run(s.open_trajectory_auto(path, system, has_box=has_box), system, backend="dask",
                               client=client, n_blocks=blocks), True, (has_box, blocks))
    with pytest.raises(RuntimeError, match="cannot tell"):
        s.open_trajectory_auto(path, system)
    token = "older-origin"
    s._split_task("keep", token, pickle.dumps(system), None, None, None, None)
    xtc = tmp_path / "one.xtc"
    w = s.PyTrajectoryWriter.open(str(xtc), "xtc", 1)
    for f in range(3):
        w.write_frame(xyz[f].astype(np.float32), box_lengths=box[f].astype(np.float32), time_ps=float(f))
    w.flush()
    del w
    got = s._split_task("run", pickle.dumps(plan), [(str(xtc), "xtc", 1.0)], token, None, {}, 0)
    same(plan.run(s.open_trajectory_auto(str(xtc), system), system), got.value, True)


def test_frame_cost_of_plans_and_files_that_fail(data, tmp_path):
    """RDF with volume=True, whose run of no frames raises (no box to
    normalise by), is timed by its partials, as its blocks run; a plan that
    raises, files that do not open and frames that do not read give no cost
    (the run then takes a block a worker, whose blocks say what failed)."""
    from sylo_py import _split as runner
    system = data["system"]
    ow = system.select(OW)
    files = [(str(data["dir"] / "run.xtc"), "xtc", 1.0, None)]
    rdf = s.PyRdfPlan(ow, ow, 20, 10.0, volume=True)
    with pytest.raises(RuntimeError, match="box"):
        rdf.run(trajectories(data, "xtc"), system, frame_indices=[])
    cost = runner._frame_cost(rdf, files, system, range(N_FRAMES), {}, True)
    assert isinstance(cost, float) and cost >= 0.0
    nobox = [(str(data["dir"] / "nobox.trr"), "trr", 1.0, None)]
    assert runner._frame_cost(s.PyRdfPlan(ow, ow, 20, 10.0), nobox, system, range(4), {}, True) is None
    # An XTC whose second frame is damaged (frames start with the magic
    # number 1995, here zeroed): frame 0 alone is timed; from frame 1, nothing.
    whole = (data["dir"] / "run.xtc").read_bytes()
    magic = (1995).to_bytes(4, "big")
    second = whole.index(magic, 1)
    cut = tmp_path / "damaged.xtc"
    cut.write_bytes(whole[:second] + bytes(4) + whole[second + 4:])
    rg = s.PyRgPlan(system.select("protein and name CA"))
    for frames, timed in (([0, 1, 2], True), ([1, 2], False)):
        got = runner._frame_cost(rg, [(str(cut), "xtc", 1.0, None)], system, frames, {})
        assert (got is not None) == timed, frames
    assert runner._frame_cost(rg, [(str(tmp_path / "none.xtc"), "xtc", 1.0, None)], system, [0], {}) is None

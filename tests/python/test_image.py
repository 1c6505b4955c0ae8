"""Periodic imaging classes."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_geometry import make

REF_PATH = pathlib.Path(__file__).parent / "reference" / "align_peers.npz"
SERIES = (s.PyImagePlan, s.PyAutoImagePlan, s.PyFixImageBondsPlan)
TRAJ = (s.PyImageTrajectoryPlan, s.PyAutoImageTrajectoryPlan, s.PyFixImageBondsTrajectoryPlan)


def test_orthorhombic_cases_and_identical_classes():
    pts = [[10, -0.1, 25], [3.25, -7.5, 1e-3], [11, 12, 13]]
    sysm, traj = make([pts], box=[[10, 10, 0]])
    beyond = sysm.select_indices([0, 1, 3])
    for cls in SERIES + TRAJ:
        traj.reset()
        with pytest.raises(RuntimeError, match="^mismatch: selection index 3 out of bounds for trajectory with 3 atoms$"):
            cls(beyond).run(traj, sysm)
    sel = sysm.select_indices([0, 1])
    outs = []
    for cls in SERIES:
        traj.reset()
        outs.append(cls(sel).run(traj, sysm))
    assert all(np.array_equal(outs[0], o) for o in outs)
    got = outs[0].reshape(3, 3)
    np.testing.assert_allclose(got[0], [0, 9.9, 25], atol=1e-6)  # Lx -> 0, -0.1 -> 9.9, zero-length axis kept
    np.testing.assert_allclose(got[1], [3.25, 2.5, 1e-3], atol=1e-6)
    assert np.array_equal(got[2], np.float32(pts[2]))  # unselected: bit-identical
    dicts = []
    for cls in TRAJ:
        traj.reset()
        dicts.append(cls(sel).run(traj, sysm))
    for d in dicts:
        assert np.array_equal(d["coords"].ravel(), outs[0])
        np.testing.assert_allclose(d["box"], [[10, 10, 0]])
        assert d["time_ps"] is None


def test_errors_and_empty_selection():
    nobox_sys, nobox = make([[1, 2, 3]])
    with pytest.raises(RuntimeError, match="^mismatch: image requires box vectors$"):
        s.PyImageTrajectoryPlan(nobox_sys.select_indices([0])).run(nobox, nobox_sys)
    boxed_sys, boxed = make([[-1, 2, 30]], box=[[10, 10, 10]])
    assert np.array_equal(s.PyImagePlan(boxed_sys.select_indices([])).run(boxed, boxed_sys), [-1, 2, 30])
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'frame_indices'"):
        nobox.reset()
        s.PyImagePlan(nobox_sys.select_indices([0])).run(nobox, nobox_sys, frame_indices=[0])


def test_image_trajectory_matches_mdanalysis_wrap(fixtures):
    ref = np.load(REF_PATH)
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    d = s.PyImageTrajectoryPlan(sysm.select_indices(list(range(sysm.n_atoms())))).run(traj, sysm)
    ours = d["coords"][:, ref["wrap_probe"]]
    diff = np.abs(ours - ref["wrap"])
    lengths = d["box"][:, None, :]
    diff = np.minimum(diff, np.abs(diff - lengths))  # equal modulo L
    assert diff.max() < 1e-4

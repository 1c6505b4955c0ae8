"""Superposition, rotation-matrix, principal-axis and alignment classes."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_geometry import make
from test_geometry_peers import adk  # noqa: F401 (fixture)

REF_PATH = pathlib.Path(__file__).parent / "reference" / "align_peers.npz"

POINTS = np.array([[1, 0, 0], [0, 2, 0], [0, 0, 3], [1, 1, 1], [-2, 0.5, 1]], np.float32)
Q = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], np.float32)
SHIFT = np.array([5, -1, 2], np.float32)


def moved():
    return POINTS @ Q.T + SHIFT


def test_fits_and_trajectory_dictionary():
    sysm, traj = make([moved(), POINTS], box=[[10, 11, 12], [10, 11, 12]], positions0=POINTS)
    sel = sysm.select_indices([0, 1, 2, 3])
    rows = s.PyAlignPlan(sel).run(traj, sysm)
    assert rows.shape == (2, 12)
    np.testing.assert_allclose(rows[0, :9].reshape(3, 3), Q.T, atol=1e-5)
    np.testing.assert_allclose(rows[0, 9:], -Q.T @ SHIFT, atol=1e-5)
    np.testing.assert_allclose(rows[1], [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0], atol=1e-5)
    traj.reset()
    rot = s.PyRotationMatrixPlan(sel).run(traj, sysm)
    assert rot.shape == (2, 9) and np.array_equal(rot, rows[:, :9])
    traj.reset()
    flat = s.PySuperposePlan(sel, reference="frame0").run(traj, sysm)
    assert flat.shape == (30,)
    np.testing.assert_allclose(flat.reshape(2, 5, 3)[1], moved(), atol=1e-5)
    traj.reset()
    d = s.PySuperposeTrajectoryPlan(sel).run(traj, sysm)
    assert list(d) == ["coords", "box", "time_ps"]
    assert d["coords"].shape == (2, 5, 3) and d["coords"].dtype == np.float32
    np.testing.assert_allclose(d["coords"][0], POINTS, atol=1e-5)
    np.testing.assert_allclose(d["box"], [[10, 11, 12]] * 2)
    traj.reset()
    # Principal axes of a rectangle longer along x, centred on the origin.
    rect = np.array([[2, 1, 0], [-2, 1, 0], [2, -1, 0], [-2, -1, 0]], np.float32)
    sysr, trr = make(rect)
    all4 = sysr.select_indices([0, 1, 2, 3])
    pa = s.PyAlignPrincipalAxisPlan(all4).run(trr, sysr)
    np.testing.assert_allclose(np.abs(pa[0, :9]), [1, 0, 0, 0, 1, 0, 0, 0, 1], atol=1e-6)
    np.testing.assert_allclose(pa[0, 9:], 0, atol=1e-6)
    trr.reset()
    axes, moments = s.PyPrincipalAxesPlan(all4, mass_weighted=np.False_).run(trr, sysr)
    assert axes.shape == (1, 9)
    np.testing.assert_allclose(moments[0], [4, 16, 20], rtol=1e-6)


def exhausted(n_atoms):
    """A system and a trajectory already read to its end."""
    sysm, traj = make(np.zeros((1, n_atoms, 3), np.float32))
    s.PyCenterOfGeometryPlan(sysm.select_indices([0])).run(traj, sysm)
    return sysm, traj


def test_empty_runs_and_missing_reference():
    # No frames asked for: the empty result. A stream at its end is read again from the first frame.
    sysm, traj = exhausted(3)
    sel = sysm.select_indices([0, 1, 2])
    assert s.PySuperposePlan(sel, "frame0").run(traj, sysm, frame_indices=[]).shape == (0,)
    assert s.PyRotationMatrixPlan(sel, "frame0").run(traj, sysm, frame_indices=[]).shape == (0, 9)
    d = s.PySuperposeTrajectoryPlan(sel, "frame0").run(traj, sysm, frame_indices=[])
    assert d["coords"].shape == (0, 3, 3) and d["box"] is None and d["time_ps"].shape == (0,)
    for plan in (s.PyAlignPrincipalAxisPlan(sel), s.PyPrincipalAxesPlan(sel)):
        out = plan.run(traj, sysm)
        assert np.asarray(out[0] if isinstance(out, tuple) else out).shape[0] == 1


def test_refusals():
    sysm, traj = make(POINTS)
    sel = sysm.select_indices([0, 1, 2])
    far = sysm.select_indices([0, 7])
    cases = [
        (lambda: s.PySuperposePlan(sel, reference="Topology"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: s.PySuperposePlan(sel, reference="frame1"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: s.PyRotationMatrixPlan(sel, reference=""), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: s.PyAlignPlan(sel, "x"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: s.PySuperposeTrajectoryPlan(sel, "x"), RuntimeError, "reference must be 'topology' or 'frame0'"),
        (lambda: s.PySuperposePlan(sel, reference="x", mass=1), TypeError,
         "argument 'mass': 'int' object cannot be converted to 'PyBool'"),
        (lambda: s.PySuperposePlan(sel, reference=None), TypeError,
         "argument 'reference': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: s.PyAlignPrincipalAxisPlan(sel, mass="yes"), TypeError,
         "argument 'mass': 'str' object cannot be converted to 'PyBool'"),
        (lambda: s.PyAlignPlan(sel, norotate=0), TypeError,
         "argument 'norotate': 'int' object cannot be converted to 'bool'"),
        (lambda: s.PyAlignPlan(sel).run(traj, sysm), RuntimeError, "mismatch: no topology reference coords"),
        (lambda: s.PySuperposeTrajectoryPlan(sel).run(traj, sysm), RuntimeError,
         "mismatch: no topology reference coords"),
        (lambda: s.PySuperposePlan(far, "frame0").run(traj, sysm), RuntimeError,
         "mismatch: selection index 7 out of bounds for trajectory with 5 atoms"),
        (lambda: s.PyPrincipalAxesPlan(far).run(traj, sysm), RuntimeError,
         "mismatch: selection index 7 out of bounds for trajectory with 5 atoms"),
        (lambda: s.PyAlignPrincipalAxisPlan(sel).run(traj, sysm, frame_indices=[0]), TypeError,
         "PyAlignPrincipalAxisPlan.run() got an unexpected keyword argument 'frame_indices'"),
        (lambda: s.PyAlignPlan(sel).run(traj, sysm, frame_indices=[0]), TypeError,
         "PyAlignPlan.run() got an unexpected keyword argument 'frame_indices'"),
    ]
    for call, exc, message in cases:
        traj.reset()
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message


def test_names_in_order():
    names = list(s.__all__)
    assert names.index("PyPrincipalAxesPlan") + 1 == names.index("PyAlignPlan")
    assert names.index("PyAlignPlan") + 1 == names.index("PySuperposeTrajectoryPlan")
    assert names.index("PySuperposePlan") + 1 == names.index("PyRotationMatrixPlan")
    assert names.index("PyRotationMatrixPlan") + 1 == names.index("PyAlignPrincipalAxisPlan")
    assert s.PySuperposePlan.__text_signature__ == '(selection, reference="topology", mass=False, norotate=False)'


def test_superpose_rotation_and_axes_match_peers(adk):
    ref = np.load(REF_PATH)
    sysm, traj = adk
    ca = sysm.select_indices(ref["ca"].tolist())
    d = s.PySuperposeTrajectoryPlan(ca, "frame0").run(traj, sysm)
    ours = d["coords"][:, ref["probe"]]
    for peer in ("mdtraj_probe", "mdanalysis_probe"):
        assert np.abs(ours - ref[peer]).max() < 1e-3, peer
    traj.reset()
    rot = s.PyRotationMatrixPlan(ca, "frame0").run(traj, sysm)
    np.testing.assert_allclose(rot.reshape(-1, 3, 3), ref["rotation"], atol=1e-5)
    traj.reset()
    axes, moments = s.PyPrincipalAxesPlan(ca, mass_weighted=False).run(traj, sysm)
    np.testing.assert_allclose(moments, ref["moments"], rtol=1e-4)
    for f in range(len(axes)):
        cols = axes[f].reshape(3, 3).T  # our axes as rows
        overlap = np.abs(cols @ ref["axes"][f].T)
        np.testing.assert_allclose(np.sort(overlap.max(axis=1)), 1, atol=1e-4)

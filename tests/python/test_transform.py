"""Fixed-transform and centring classes."""
import pathlib

import numpy as np
import pytest

import sylo_py as s
from test_geometry import make

REF_PATH = pathlib.Path(__file__).parent / "reference" / "transform_peers.npz"

PTS = np.array([[1, 0, 0], [0.1, -2.5, 3.25], [-7, 1e-3, 2]], np.float32)
FRAMES = np.stack([PTS, PTS * 2 + 1])
IDENTITY = (1, 0, 0, 0, 1, 0, 0, 0, 1)
QUARTER_Z = (0, -1, 0, 1, 0, 0, 0, 0, 1)


def run(plan, **kw):
    sysm, traj = make(FRAMES, box=[[10, 20, 30]] * 2)
    return plan.run(traj, sysm, **kw)


def test_fixed_transforms_worked_cases():
    flat = FRAMES.ravel()
    cases = [
        (s.PyTransformPlan(IDENTITY, (0, 0, 0)), flat),
        (s.PyRotatePlan(IDENTITY), flat),
        (s.PyTranslatePlan((0, 0, 0)), flat),
        (s.PyScalePlan(1), flat),
        (s.PyScalePlan(2), flat * 2),  # an int scale
        (s.PyTransformPlan((2, 0, 0, 0, 2, 0, 0, 0, 2), (0, 0, 0)), flat * 2),  # any linear map
        (s.PyTranslatePlan((1, -2, 0.5)), (FRAMES + np.float32([1, -2, 0.5])).ravel()),
        (s.PyRotatePlan(QUARTER_Z), (FRAMES @ np.float32(QUARTER_Z).reshape(3, 3).T).ravel()),
        (s.PyTransformPlan(QUARTER_Z, (0, 0, 0)), (FRAMES @ np.float32(QUARTER_Z).reshape(3, 3).T).ravel()),
    ]
    for plan, want in cases:
        got = run(plan)
        assert got.dtype == np.float32 and got.shape == (18,)
        np.testing.assert_array_equal(got, np.float32(want))
    assert run(s.PyRotatePlan(QUARTER_Z))[:3].tolist() == [0, 1, 0]  # (1, 0, 0) turns to (0, 1, 0)
    # Three values per atom per frame, whatever frames and chunk size.
    assert run(s.PyScalePlan(3), frame_indices=[1, 1, 0], chunk_frames=1).shape == (27,)
    np.testing.assert_array_equal(run(s.PyTranslatePlan((1, 1, 1)), frame_indices=[-1]), (FRAMES[1] + 1).ravel())


def test_transform_trajectory_dictionary():
    sysm, traj = make(FRAMES, box=[[10, 20, 30], [11, 21, 31]])
    d = s.PyTransformTrajectoryPlan(QUARTER_Z, (1, 2, 3)).run(traj, sysm)
    assert list(d) == ["coords", "box", "time_ps"]
    assert d["coords"].shape == (2, 3, 3)
    np.testing.assert_array_equal(d["coords"], FRAMES @ np.float32(QUARTER_Z).reshape(3, 3).T + np.float32([1, 2, 3]))
    np.testing.assert_array_equal(d["box"], [[10, 20, 30], [11, 21, 31]])  # boxes neither turned nor shifted
    assert d["time_ps"] is None
    timed = s.PyTrajectory.from_numpy(FRAMES, None, time_ps=np.float32([0.5, 1.5]))
    d = s.PyTransformTrajectoryPlan(IDENTITY, (0, 0, 0)).run(timed, sysm)
    np.testing.assert_array_equal(d["coords"], FRAMES)
    assert d["box"] is None and d["time_ps"].tolist() == [0.5, 1.5]
    e = s.PyTransformTrajectoryPlan(IDENTITY, (0, 0, 0)).run(timed, sysm, frame_indices=[])
    assert e["coords"].shape == (0, 3, 3) and e["box"] is None and e["time_ps"].shape == (0,)


def centres(coords, atoms, masses=None):
    c = coords.reshape(-1, 3, 3)[:, atoms].astype(np.float64)
    w = np.ones(len(atoms)) if masses is None else np.asarray(masses, np.float64)[atoms]
    return (c * w[None, :, None]).sum(axis=1) / w.sum()


def test_centring_targets():
    masses = [16, 1, 2]
    sysm, traj = make(FRAMES, box=[[10, 20, 30], [12, 20, 30]], masses=masses)
    sel = sysm.select_indices([0, 2])
    cases = [
        (dict(mode="origin"), None, [[0, 0, 0]] * 2),
        (dict(mode="Origin", mass_weighted=True), masses, [[0, 0, 0]] * 2),
        (dict(mode="POINT", point=(1, 2, 3)), None, [[1, 2, 3]] * 2),
        (dict(point=(1, 2, 3)), None, [[5, 10, 15], [6, 10, 15]]),  # box mode ignores the point
        (dict(mode="BOX", mass_weighted=True), masses, [[5, 10, 15], [6, 10, 15]]),
    ]
    for kw, w, want in cases:
        traj.reset()
        out = s.PyCenterTrajectoryPlan(sel, **kw).run(traj, sysm)
        assert out.dtype == np.float32 and out.shape == (18,)
        np.testing.assert_allclose(centres(out, [0, 2], w), want, atol=1e-5)
        # A rigid shift per frame: differences between atoms are kept.
        got = out.reshape(2, 3, 3)
        np.testing.assert_allclose(got - got[:, :1], FRAMES - FRAMES[:, :1], atol=1e-5)
        traj.reset()
        d = s.PyCenterTrajectoryOutputPlan(sel, **kw).run(traj, sysm)
        np.testing.assert_array_equal(d["coords"].ravel(), out)
        np.testing.assert_array_equal(d["box"], [[10, 20, 30], [12, 20, 30]])
    # Weights summing to zero give no centre: refused when the run starts.
    zero_sys, zero_traj = make(FRAMES, masses=[0, 0, 0])
    plan = s.PyCenterTrajectoryPlan(zero_sys.select_indices([0, 1]), "point", (1, 2, 3), True)
    with pytest.raises(RuntimeError, match=r"^invalid: center_trajectory: selection '__indices__' weighs 0; "
                                           r"pass mass_weighted=False$"):
        plan.run(zero_traj, zero_sys)


def test_refusals_and_run_errors():
    sysm, traj = make(PTS)
    nobox_sys, nobox = sysm, traj  # no box at all
    sel = sysm.select_indices([0])
    far = sysm.select_indices([0, 5])
    mode_error = "mode must be one of: 'box', 'origin', 'point'"
    cases = [
        (lambda: s.PyCenterTrajectoryPlan(sel, " box"), RuntimeError, mode_error),
        (lambda: s.PyCenterTrajectoryPlan(sel, "center"), RuntimeError, mode_error),
        (lambda: s.PyCenterTrajectoryOutputPlan(sel, ""), RuntimeError, mode_error),
        (lambda: s.PyCenterTrajectoryPlan(sel, "point"), RuntimeError, "point required for mode=point"),
        (lambda: s.PyCenterTrajectoryOutputPlan(sel, "Point", None), RuntimeError, "point required for mode=point"),
        (lambda: s.PyCenterTrajectoryPlan(sel, "point", [1, 2, 3]), TypeError,
         "argument 'point': 'list' object cannot be converted to 'tuple'"),
        (lambda: s.PyCenterTrajectoryPlan(sel, "point", (1, 2)), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        (lambda: s.PyCenterTrajectoryPlan(sel, "bad", mass_weighted=1), TypeError,
         "argument 'mass_weighted': 'int' object cannot be converted to 'bool'"),
        (lambda: s.PyCenterTrajectoryPlan(sel, None), TypeError,
         "argument 'mode': 'NoneType' object cannot be converted to 'str'"),
        (lambda: s.PyCenterTrajectoryPlan(None), TypeError,
         "argument 'selection': 'NoneType' object cannot be converted to 'PySelection'"),
        (lambda: s.PyRotatePlan(list(IDENTITY)), TypeError,
         "argument 'rotation': 'list' object cannot be converted to 'tuple'"),
        (lambda: s.PyRotatePlan(((1, 0, 0), (0, 1, 0), (0, 0, 1))), ValueError,
         "expected tuple of length 9, but got tuple of length 3"),
        (lambda: s.PyTransformPlan(IDENTITY[:8], (1, 2)), ValueError,
         "expected tuple of length 9, but got tuple of length 8"),
        (lambda: s.PyTransformTrajectoryPlan(IDENTITY[:8], [0, 0, 0]), ValueError,
         "expected tuple of length 9, but got tuple of length 8"),
        (lambda: s.PyTransformPlan(IDENTITY, (1, 2)), ValueError,
         "expected tuple of length 3, but got tuple of length 2"),
        (lambda: s.PyTranslatePlan((1, 2)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda: s.PyTranslatePlan(("a", 2, 3)), TypeError, "argument 'delta': must be real number, not str"),
        (lambda: s.PyScalePlan(None), TypeError, "argument 'scale': must be real number, not NoneType"),
        (lambda: s.PyScalePlan(), TypeError, "PyScalePlan.__new__() missing 1 required positional argument: 'scale'"),
        (lambda: s.PyCenterTrajectoryPlan(sel).run(nobox, nobox_sys), RuntimeError,
         "mismatch: orthorhombic box required for PBC"),
        (lambda: s.PyCenterTrajectoryOutputPlan(sel, "box").run(nobox, nobox_sys), RuntimeError,
         "mismatch: orthorhombic box required for PBC"),
        (lambda: s.PyCenterTrajectoryPlan(far, "origin").run(traj, sysm), RuntimeError,
         "mismatch: selection index 5 out of bounds for trajectory with 3 atoms"),
    ]
    for call, exc, message in cases:
        traj.reset()
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message


def test_names_and_signatures():
    names = list(s.__all__)
    mine = ["PyCenterTrajectoryPlan", "PyCenterTrajectoryOutputPlan", "PyTranslatePlan", "PyTransformPlan",
            "PyTransformTrajectoryPlan", "PyRotatePlan", "PyScalePlan", "PyImagePlan"]
    start = names.index(mine[0])
    assert names[start:start + len(mine)] == mine
    signatures = {
        "PyCenterTrajectoryPlan": '(selection, mode="box", point=None, mass_weighted=False)',
        "PyCenterTrajectoryOutputPlan": '(selection, mode="box", point=None, mass_weighted=False)',
        "PyTranslatePlan": "(delta)",
        "PyTransformPlan": "(rotation, translation)",
        "PyTransformTrajectoryPlan": "(rotation, translation)",
        "PyRotatePlan": "(rotation)",
        "PyScalePlan": "(scale)",
    }
    for name, sig in signatures.items():
        cls = getattr(s, name)
        assert cls.__text_signature__ == sig, name
        assert "frame_indices" in cls.run.__text_signature__


def test_center_in_box_matches_mdanalysis(fixtures):
    ref = np.load(REF_PATH)
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    sel = sysm.select_indices(ref["center_sel"].tolist())
    out = s.PyCenterTrajectoryPlan(sel).run(traj, sysm).reshape(-1, sysm.n_atoms(), 3)
    assert np.abs(out[:, ref["probe"]] - ref["center_in_box"]).max() < 1e-4

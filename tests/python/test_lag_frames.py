"""Lag plans given frame numbers: a list whose sorted frames are evenly
spaced is run as that sorted list (its lags are steps of the frames' own
time), any other list is refused naming the first pair that breaks the
spacing, on the engine's water run (md.trr, 11 frames 0.04 ps apart)."""

import numpy as np
import pytest

import sylo_py as s

# Each lag plan over the water run: sel is every water atom, ow the oxygens.
PLANS = {
    "PyMsdPlan": lambda m, sel, ow: s.PyMsdPlan(ow, group_by="atom"),
    "PyVelocityAutoCorrPlan": lambda m, sel, ow: s.PyVelocityAutoCorrPlan(ow),
    "PyCurrentPlan": lambda m, sel, ow: s.PyCurrentPlan(sel, [-0.8476, 0.4238, 0.4238] * 348),
    "PyRotAcfPlan": lambda m, sel, ow: s.PyRotAcfPlan(sel, orientation=[1, 2]),
    "PyVanHovePlan": lambda m, sel, ow: s.PyVanHovePlan(ow, r_max=3.0),
    "PyAtomicCorrelationPlan": lambda m, sel, ow: s.PyAtomicCorrelationPlan(ow, reference="frame0"),
    "PyLipidMsdPlan": lambda m, sel, ow: s.PyLipidMsdPlan(ow),
    "PyToroidalDiffusionPlan": lambda m, sel, ow: s.PyToroidalDiffusionPlan(
        m.select_indices([0, 1, 2, 3]), transition_lag=2),
    "PyNmrIredPlan": lambda m, sel, ow: s.PyNmrIredPlan([(0, 1), (3, 4)], corr_mode="timecorr"),
}


@pytest.fixture
def water(fixtures):
    m = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    open_trr = lambda: s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), m)
    return m, m.select("resname SOL"), m.select("name OW"), open_trr


def flat(out):
    if isinstance(out, dict):
        return [x for k in sorted(out) for x in flat(out[k])]
    if isinstance(out, (tuple, list)):
        return [x for v in out for x in flat(v)]
    return [np.asarray(out)]


def same(a, b):
    fa, fb = flat(a), flat(b)
    return len(fa) == len(fb) and all(
        x.shape == y.shape and np.array_equal(x, y, equal_nan=x.dtype.kind == "f") for x, y in zip(fa, fb))


@pytest.mark.parametrize("name", PLANS)
def test_lag_plan_frame_lists_run_sorted_or_are_refused(name, water):
    m, sel, ow, open_trr = water
    run = lambda frames: PLANS[name](m, sel, ow).run(open_trr(), m, frame_indices=frames)
    want = run([0, 2, 4, 6, 8, 10])
    for given in ([10, 8, 6, 4, 2, 0], [4, 0, 10, 2, 8, 6], [-1, -3, -5, -7, -9, -11]):
        assert same(run(given), want), given
    assert same(run([2, 1, 0]), run([0, 1, 2]))
    refused = (([0, 1, 3], "1 and 3 are 2 frames apart where 0 and 1 are 1"),
               ([10, 0, 4], "4 and 10 are 6 frames apart where 0 and 4 are 4"),
               ([-1, -2, -4], "-2 (frame 9) and -1 (frame 10) are 1 frame apart where -4 (frame 7) and "
                              "-2 (frame 9) are 2"),
               ([0, 2, 2, 4], "2 and 2 name the same frame"))
    for given, text in refused:
        with pytest.raises(ValueError, match=r"frame_indices " + text.replace("(", r"\(").replace(")", r"\)")):
            run(given)
    # After a refusal the plan runs as a fresh one.
    assert same(PLANS[name](m, sel, ow).run(open_trr(), m, frame_indices=[0, 2, 4, 6, 8, 10]), want)


def test_lag_times_are_the_frames_own(water):
    m, sel, ow, open_trr = water
    lag_ps = lambda frames: s.PyMsdPlan(ow, group_by="atom").run(open_trr(), m, frame_indices=frames)[0]
    np.testing.assert_allclose(lag_ps([10, 8, 6, 4, 2, 0]), [0.08, 0.16, 0.24, 0.32, 0.40], rtol=1e-5)
    np.testing.assert_allclose(lag_ps([10, 0, 5]), [0.2, 0.4], rtol=1e-5)
    # Velocities from positions divide by the frames' own step (0.08 ps).
    vacf = lambda frames: s.PyVelocityAutoCorrPlan(ow, velocities="positions", include_zero=True).run(
        open_trr(), m, frame_indices=frames)
    assert all(np.array_equal(a, b) for a, b in zip(vacf([4, 2, 0]), vacf([0, 2, 4])))
    every = vacf([0, 1, 2, 3, 4])[1][0, 0]
    assert 0.2 * every < vacf([4, 2, 0])[1][0, 0] < every  # not multiplied by 1 / 0.08² over 1 / 0.04²


def test_other_plans_keep_the_callers_order(water):
    m, sel, ow, open_trr = water
    rg = s.PyRgPlan(ow).run(open_trr(), m, frame_indices=[3, 0, 7])
    assert np.array_equal(rg, s.PyRgPlan(ow).run(open_trr(), m, frame_indices=[3, 0, 7]))
    assert np.array_equal(rg[[1, 0, 2]], s.PyRgPlan(ow).run(open_trr(), m, frame_indices=[0, 3, 7]))

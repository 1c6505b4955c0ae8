import inspect

import numpy as np
import pytest

import sylo_py as s

E2 = 2.5669697465567227e-38
SIX_KB = 8.283892878000001e-23


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    names = sysm.atom_table()["name"]
    charges = [-0.8476 if n == "OW" else 0.4238 for n in names]
    return sysm, charges


def open_md(fixtures, sysm):
    return s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)


def numpy_reference(chunk, charges, temperature, length_scale):
    xyz = chunk["coords"].astype(np.float64)
    box = chunk["box"].astype(np.float64)
    unwrapped = xyz.copy()
    for f in range(1, len(xyz)):
        d = xyz[f] - xyz[f - 1]
        d -= box[f] * np.round(d / box[f])
        unwrapped[f] = unwrapped[f - 1] + d
    m = np.einsum("i,fik->fk", np.asarray(charges), unwrapped * length_scale)
    n = len(m)
    msd = np.array([np.mean(np.sum((m[lag:] - m[:-lag]) ** 2, axis=1)) for lag in range(1, n)])
    volume = np.mean(np.prod(box * length_scale, axis=1)) * 1e-27 * (0.1 / length_scale) ** 3
    return msd * E2 / (temperature * SIX_KB * volume)


def test_conductivity_matches_numpy(fixtures, water):
    sysm, charges = water
    everything = sysm.select("all")
    chunk = open_md(fixtures, sysm).read_chunk(max_frames=100)
    for length_scale in (1.0, 0.1):
        want = numpy_reference(chunk, charges, 300.0, length_scale)
        for mode in ("ring", "fft", "multi_tau"):
            t, d = s.PyConductivityPlan(everything, charges, 300.0, group_by="atom", lag_mode=mode,
                                        max_lag=20, length_scale=length_scale).run(open_md(fixtures, sysm), sysm)
            assert d.shape[1] == 1
            k = 15 if mode == "multi_tau" else 20
            np.testing.assert_allclose(d[:k, 0], want[:k], rtol=2e-4)
            assert t[0] == pytest.approx(0.02, rel=1e-5)
    # Whole, neutral molecules carry no current.
    t, d = s.PyConductivityPlan(everything, charges, 300.0, lag_mode="ring", max_lag=5).run(open_md(fixtures, sysm), sysm)
    assert np.all(d == 0)


def test_conductivity_options_and_errors(fixtures, water):
    sysm, charges = water
    ow = sysm.select("name OW")
    assert "slope over the lag time" in s.PyConductivityPlan.__doc__
    assert str(inspect.signature(s.PyConductivityPlan)).startswith(
        "(selection, charges=None, temperature=300.0, group_by='resid'")
    t, d = s.PyConductivityPlan(ow, charges, 300.0, "atom", True, group_types=[0, 1, 2] * 116,
                                lag_mode="ring", max_lag=3).run(open_md(fixtures, sysm), sysm)
    assert d.shape == (3, 10)
    np.testing.assert_allclose(d[:, 9], d[:, :9].sum(axis=1), rtol=1e-4)
    cases = [
        (lambda: s.PyConductivityPlan(ow).run(open_md(fixtures, sysm), sysm), ValueError,  # none to take
         r"^PyConductivityPlan: charges=None and the system holds no charges: pass charges"),
        (lambda: s.PyConductivityPlan(ow, "0.5", 300.0), TypeError, r"^argument 'charges': Can't extract `str` to `Vec`$"),
        (lambda: s.PyConductivityPlan(ow, charges, None), TypeError, r"^argument 'temperature': "),
        (lambda: s.PyConductivityPlan(ow, charges, 300.0).run(open_md(fixtures, sysm), sysm, frame_indices=[0]),
         TypeError, None),
        (lambda: s.PyConductivityPlan(ow, charges[:3], 300.0).run(open_md(fixtures, sysm), sysm), RuntimeError,
         r"^mismatch: charges length does not match atom count$"),
    ]
    for temperature in (0.0, -3.0, float("inf"), float("nan")):
        cases.append((lambda temperature=temperature: s.PyConductivityPlan(ow, charges, temperature).run(
            open_md(fixtures, sysm), sysm), RuntimeError, r"^mismatch: conductivity requires a positive temperature$"))
    for call, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            call()

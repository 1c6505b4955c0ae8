import numpy as np
import pytest

import sylo_py as s


def f32(x):
    return np.asarray(x, dtype=np.float32)


def test_scalar_and_cross_correlation():
    np.testing.assert_allclose(s.array_autocorrelation(f32([1, 2, 3]), False), [14 / 3, 4, 3], rtol=1e-6)
    np.testing.assert_allclose(s.array_autocorrelation(f32([1, 2, 3]), True), [1, 6 / 7, 9 / 14], rtol=1e-6)
    assert s.array_autocorrelation(f32([]), True).shape == (0,)
    assert s.array_autocorrelation(f32([0, 0, 0]), True).tolist() == [0, 0, 0]

    rng = np.random.default_rng(5)
    a, b = f32(rng.normal(size=(30, 4))), f32(rng.normal(size=(30, 4)))
    want = [np.mean(np.sum(a[k:].astype(np.float64) * b[:30 - k], axis=1)) / 4 for k in range(30)]
    np.testing.assert_allclose(s.array_cross_correlation(a, b, False), want, rtol=1e-5)
    np.testing.assert_array_equal(s.array_cross_correlation(a, a, True), s.array_autocorrelation(a, True))
    strided = a[::2, 1]  # read through strides
    np.testing.assert_array_equal(s.array_autocorrelation(strided, False),
                                  s.array_autocorrelation(np.ascontiguousarray(strided), False))
    x = f32([1, 2, 3])
    assert s.array_cross_correlation(x, x.reshape(3, 1), False).shape == (3,)


def test_time_correlation_and_transitions():
    v = np.tile(f32([1, 2, 2]), (5, 1))
    for order in (1, 2):
        np.testing.assert_allclose(s.array_time_correlation(v, order, False), 1, rtol=1e-6)
    v3 = f32(np.zeros((3, 2, 3)))
    v3[:, 0] = [0, 0, 1]
    # item 1 is a zero vector: adds 0 (order 1) or -0.5 (order 2)
    np.testing.assert_allclose(s.array_time_correlation(v3, 1, False), 0.5, rtol=1e-6)
    np.testing.assert_allclose(s.array_time_correlation(v3, 2, False), 0.25, rtol=1e-6)

    counts, probs = s.transition_stats_array(np.array([[0], [1], [1], [2]], dtype=np.int64), 1)
    assert counts.dtype == np.float64 and counts.shape == (4, 4)
    assert counts[0, 1] == counts[1, 1] == counts[1, 2] == 1 and counts.sum() == 3
    assert probs[0].tolist() == [0, 1, 0, 0] and probs[1].tolist() == [0, 0.5, 0.5, 0] and probs[2:].sum() == 0
    codes = np.array([[0, 7], [1, -1], [1, 2], [2, 3]], dtype=np.int64)
    assert np.array_equal(s.transition_stats_array(codes, 0)[0], s.transition_stats_array(codes, 1)[0])
    assert s.transition_stats_array(codes, 4)[0].sum() == 0


def test_velocity_differences():
    c = np.cumsum(np.ones((4, 2, 3)), axis=0)
    out = s.velocity_differences_array(c, np.array([2.0, 0.0, np.nan, 9.0]), 0.5)
    assert out.shape == (3, 2, 3)
    assert out[:, 0, 0].tolist() == [0.5, 2.0, 2.0]
    assert s.velocity_differences_array(c[:1], np.zeros(0), 1.0).shape == (0, 2, 3)
    assert s.velocity_differences_array(c, np.zeros(0), 5e-324)[0, 0, 0] == np.inf


def test_array_function_errors():
    cases = [
        (lambda: s.array_autocorrelation(np.zeros(3), False), TypeError,
         r"^argument 'series': 'ndarray' object cannot be converted to 'PyArray<f32, IxDyn>'$"),
        (lambda: s.array_autocorrelation([1.0], False), TypeError, r"'list' object cannot be converted"),
        (lambda: s.array_autocorrelation(f32(np.zeros((2, 2, 2))), False), ValueError,
         r"^series_a must be a 1D or 2D array$"),
        (lambda: s.array_cross_correlation(f32([1]), f32(np.zeros((1, 1, 1))), False), ValueError,
         r"^series_b must be a 1D or 2D array$"),
        (lambda: s.array_cross_correlation(f32([1, 2]), f32([1, 2, 3]), False), ValueError,
         r"^input shapes must match$"),
        (lambda: s.array_time_correlation(f32(np.zeros((2, 4))), 3, False), ValueError, r"^order must be 1 or 2$"),
        (lambda: s.array_time_correlation(f32(np.zeros((2, 4))), 1, False), ValueError,
         r"^vectors must have shape \(n_frames, 3\) or \(n_frames, n_items, 3\)$"),
        (lambda: s.array_time_correlation(f32(np.zeros((2, 3))), -1, False), OverflowError, None),
        (lambda: s.transition_stats_array(np.zeros(3, dtype=np.int64), 1), TypeError,
         r"^argument 'codes': 'ndarray' object cannot be converted to 'PyArray<i64, Ix2>'$"),
        (lambda: s.velocity_differences_array(np.zeros((2, 3)), np.zeros(1), 1.0), TypeError, r"^argument 'coords'"),
        (lambda: s.velocity_differences_array(np.zeros((2, 1, 2)), np.zeros(1), 1.0), ValueError,
         r"^coords must have shape \(n_frames, n_atoms, 3\)$"),
        (lambda: s.velocity_differences_array(np.zeros((2, 1, 3)), np.zeros(1), float("nan")), ValueError,
         r"^fallback_dt must be positive$"),
        (lambda: s.array_autocorrelation(f32([1]), 1), TypeError, r"^argument 'normalize': "),
    ]
    for call, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            call()
    import inspect
    assert str(inspect.signature(s.velocity_differences_array)) == "(coords, dt_steps, fallback_dt)"
    assert s.__all__.index("array_autocorrelation") < s.__all__.index("PyMsdPlan")

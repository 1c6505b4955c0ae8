"""The reference of every plan that takes one, in the forms users pass: an
(atoms, 3) array of any real dtype and memory order, a Python or NumPy
integer frame number; non-finite coordinates are refused naming the atom."""
import numpy as np
import pytest

import sylo_py as s

N, F = 8, 5
system = s.PySystem.from_arrays({"name": ["CA"] * N, "resid": [1, 1, 2, 2, 3, 3, 4, 4]})
rng = np.random.default_rng(7)
# Whole-number coordinates, so an integer array holds the same reference.
FRAMES = rng.integers(-6, 7, size=(F, N, 3)).astype(np.float32)
sel = system.select_indices(list(range(N)))
half = system.select_indices([0, 1, 2, 3])
other = system.select_indices([4, 5, 6, 7])
one = system.select_indices
groups = [(one([0]), one([1]), one([2]), one([3])), (one([4]), one([5]), one([6]), one([7]))]

PLANS = {
    "PyRmsdPlan": (sel,), "PyNativeContactsPlan": (half,), "PySuperposePlan": (sel,),
    "PySuperposeTrajectoryPlan": (sel,), "PyDihedralRmsPlan": (groups,), "PyRotationMatrixPlan": (sel,),
    "PySymmRmsdPlan": (sel,), "PyRmsdPerResPlan": (sel,), "PyDistanceRmsdPlan": (sel,), "PyAlignPlan": (sel,),
    "PyAtomicCorrelationPlan": (sel,), "PyCrossCorrelationPlan": (half, other),
    "PyDistanceToReferencePlan": (sel,), "PyDistanceCenterToReferencePlan": (sel,),
}


def run(name, reference):
    plan = getattr(s, name)(*PLANS[name], reference=reference)
    return plan.run(s.PyTrajectory.from_numpy(FRAMES.copy()), system)


def flat(out):
    if isinstance(out, dict):
        return [x for k in sorted(out) for x in flat(out[k])]
    if isinstance(out, (tuple, list)):
        return [x for v in out for x in flat(v)]
    return [np.asarray(out)]


def same(a, b):
    fa, fb = flat(a), flat(b)
    return len(fa) == len(fb) and all(np.array_equal(x, y, equal_nan=x.dtype.kind == "f") for x, y in zip(fa, fb))


def test_fourteen_plans_take_a_reference():
    takes = sorted(n for n in s.__all__ if isinstance(getattr(s, n), type) and hasattr(getattr(s, n), "split")
                   and ", reference=" in (getattr(s, n).__text_signature__ or ""))
    assert takes == sorted(PLANS)


@pytest.mark.parametrize("name", sorted(PLANS))
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # 1e39 narrowed
def test_reference_forms(name):
    ref = FRAMES[2]
    want = run(name, np.ascontiguousarray(ref, np.float32))
    arrays = [ref.astype(np.float64), np.asfortranarray(ref.astype(np.float64)), ref.astype(np.int16),
              ref.astype(np.float64)[::-1][::-1], np.repeat(ref.astype(np.float64), 2, axis=1)[:, ::2]]
    for a in arrays:
        given = a.copy()
        assert same(run(name, a), want), a.dtype
        assert np.array_equal(a, given)  # the caller's array is left as it was
    # Lists and tuples of rows are the array they spell.
    rows = ref.astype(int).tolist()
    for given in (ref.tolist(), rows, tuple(map(tuple, rows)), [tuple(r) for r in ref.tolist()]):
        assert same(run(name, given), want), type(given)
    with pytest.raises(TypeError, match="^reference must be 'topology', 'frame0', a frame number or an"):
        getattr(s, name)(*PLANS[name], reference=[[0.0, 0.0, 0.0], [1.0, 2.0]])
    for k in (2, np.int64(2), np.int32(2), np.uint8(2), -3, np.int64(-3)):
        assert same(run(name, k), want), repr(k)
    for bad, where in ((np.nan, "coordinate y of atom 5 is not finite"),
                       (np.inf, "coordinate y of atom 5 is not finite (or beyond float32)"),
                       (1e39, "coordinate y of atom 5 is not finite (or beyond float32)")):
        a = ref.astype(np.float64)
        a[5, 1] = bad
        with pytest.raises(ValueError, match=rf"^{name}: reference {where.replace('(', '[(]').replace(')', '[)]')}$"):
            getattr(s, name)(*PLANS[name], reference=a)
    for bad, exc in ((ref.astype(bool), TypeError), (ref.astype(complex), TypeError), (ref[:, :2], ValueError)):
        with pytest.raises(exc, match="^reference must be 'topology', 'frame0', a frame number or an"):
            getattr(s, name)(*PLANS[name], reference=bad)
    with pytest.raises(RuntimeError, match=rf"^{name}: the reference holds 4 atoms, the system {N}$"):
        run(name, ref[:4])

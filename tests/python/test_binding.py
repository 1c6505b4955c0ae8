"""The binding layer through the test-only extension `_sylo_testext`."""
import inspect
import threading
import weakref

import numpy as np
import pytest

import _sylo_testext as t


def test_class_objects():
    plan = t.PyTestPlan(3)
    assert t.PyTestPlan.__module__ == "_sylo_testext"
    assert t.PyTestPlan.__name__ == "PyTestPlan"
    assert type(plan) is t.PyTestPlan
    assert t.PyTestPlan.__doc__ == ""
    assert str(inspect.signature(t.PyTestPlan)) == "(count, flag=True, label='x', point=None, pbc='none')"
    assert t.PyTestPlan.__text_signature__ == '(count, flag=True, label="x", point=None, pbc="none")'
    params = list(inspect.signature(t.PyTestPlan.run).parameters)
    assert params == ["self", "traj", "system", "chunk_frames", "device", "frame_indices"]
    assert t.PyTestTraj.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined$"):
        t.PyTestTraj()
    with pytest.raises(TypeError):
        class Sub(t.PyTestPlan):
            pass
    with pytest.raises(TypeError):
        weakref.ref(plan)
    with pytest.raises(AttributeError):
        plan.extra = 1
    with pytest.raises(TypeError):
        t.PyTestTraj.make().value(1)


def test_module_functions_are_bound():
    assert t.f32_array.__module__ == "_sylo_testext"
    assert t.f32_array.__self__ is t
    assert t.f32_array.__text_signature__ == "(n)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.PyTestPlan(), "PyTestPlan.__new__() missing 1 required positional argument: 'count'"),
        (lambda: t.all_args(), "all_args() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: t.all_args(1), "all_args() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: t.f32_array(1, 2), "f32_array() takes 1 positional arguments but 2 were given"),
        (lambda: t.all_args(1, 2, 3, 4, 5), "all_args() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: t.PyTestPlan(1, bogus=2), "PyTestPlan.__new__() got an unexpected keyword argument 'bogus'"),
        (lambda: t.PyTestPlan(1, count=2), "PyTestPlan.__new__() got multiple values for argument 'count'"),
        (lambda: t.PyTestPlan(1, flag=None), "argument 'flag': 'NoneType' object cannot be converted to 'bool'"),
        (lambda: t.PyTestPlan(1, flag=1), "argument 'flag': 'int' object cannot be converted to 'bool'"),
        (lambda: t.PyTestPlan(1, label=None), "argument 'label': 'NoneType' object cannot be converted to 'str'"),
        (lambda: t.PyTestPlan(1, point=[1, 2, 3]), "argument 'point': 'list' object cannot be converted to 'tuple'"),
        (lambda: t.PyTestPlan("1"), "argument 'count': "),
    ],
)
def test_binder_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(message)


def test_conversions_and_refusals():
    traj = t.PyTestTraj.make(7)
    plan = t.PyTestPlan(2, flag=np.bool_(False), point=(1, 2.5, 3))
    out = plan.run(traj, None, chunk_frames=0, device="CPU", frame_indices=range(3))
    assert out["flag"] is False and out["chunk_frames"] == 0 and out["traj"] == 7
    assert out["frame_indices"].tolist() == [0, 1, 2]
    assert plan.run(traj, None, frame_indices=(0, -1))["frame_indices"].tolist() == [0, -1]
    with pytest.raises(OverflowError):
        t.PyTestPlan(-1)
    with pytest.raises(OverflowError):
        plan.run(traj, None, chunk_frames=-1)
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        t.PyTestPlan(1, point=(1, 2))
    with pytest.raises(TypeError, match=r"^argument 'frame_indices': a str cannot"):
        plan.run(traj, None, frame_indices="0")
    with pytest.raises(TypeError, match=r"^argument 'frame_indices': 'int' object cannot be converted to 'Sequence'$"):
        plan.run(traj, None, frame_indices=5)
    with pytest.raises(TypeError, match=r"^argument 'traj': 'str' object cannot be converted to 'PyTestTraj'$"):
        plan.run("x", None)
    with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
        t.PyTestPlan(1, pbc="Orthorhombic")


def test_instances_used_and_dropped_on_any_thread():
    import sys

    traj = t.PyTestTraj.make(4)
    plan = t.PyTestPlan(1)
    seen, out = [], []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        th = threading.Thread(target=lambda: out.append(plan.run(traj, None)["traj"]))
        th.start()
        th.join()
        holder = [t.PyTestTraj.make(1)]
        th = threading.Thread(target=holder.clear)
        th.start()
        th.join()
    finally:
        sys.unraisablehook = old
    assert out == [4] and plan.run(traj, None)["traj"] == 4
    assert not seen and not holder


def test_panic_is_a_runtime_error_named_after_its_module():
    with pytest.raises(RuntimeError, match="deliberate fault") as info:
        t.panic()
    assert type(info.value) is t.PanicException
    assert t.PanicException.__module__ == "_sylo_testext" and t.PanicException.__qualname__ == "PanicException"


def test_bad_class_doc_fails_registration():
    with pytest.raises(RuntimeError, match="^An error occurred while initializing class PyBadDoc$") as info:
        t.register_bad()
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "class doc cannot contain nul bytes"


def test_zero_copy_arrays():
    a = t.f32_array(4)
    assert a.dtype == np.float32 and a.base is not None and not a.flags.owndata
    assert a.flags.writeable and a.flags.c_contiguous
    a[0] = 9
    assert a.tolist() == [9, 0.5, 1, 1.5]
    m = t.matrix(0, 5, 0)
    assert m.shape == (0, 5)
    assert t.matrix(2, 3, 6)[1, 2] == 5
    with pytest.raises(RuntimeError, match="^matrix shape mismatch$"):
        t.matrix(3, 2, 5)
    # 2**63 * 2 wraps to 0 == len, but the shape cannot be laid out
    with pytest.raises(RuntimeError, match="^invalid matrix shape$"):
        t.matrix(2**63, 2, 0)


def test_rama_split():
    phi, psi, n = t.rama(2, 6, 12)
    assert phi.tolist() == [0, 2, 4, 6, 8, 10] and psi.tolist() == [1, 3, 5, 7, 9, 11] and n == 3
    with pytest.raises(RuntimeError, match="^rama output must have even column count$"):
        t.rama(2, 5, 10)
    with pytest.raises(RuntimeError, match="^rama output shape mismatch$"):
        t.rama(2, 5, 9)


def test_pca_converter():
    d = t.pca(2, 3, 6)
    assert list(d) == ["eigenvalues", "eigenvectors"] and d["eigenvalues"].dtype == np.float32
    assert d["eigenvectors"].shape == (2, 3) and d["eigenvectors"][1, 0] == 3
    assert t.pca(0, 5, 0)["eigenvectors"].shape == (0, 5)
    for rows, cols, n in [(2, 3, 5), (3, 0, 1)]:
        with pytest.raises(RuntimeError, match="^invalid pca eigenvector shape$"):
            t.pca(rows, cols, n)


def test_output_converters():
    s = t.samples()
    time, data = s["timeseries"]
    assert time.shape == (4,) and data.shape == (3, 2)
    centers, counts = s["histogram"]
    assert centers.dtype == np.float32 and counts.dtype == np.uint64
    grid = s["grid"]
    assert list(grid) == ["dims", "mean", "std", "first", "last", "min", "max"]
    assert grid["dims"] == [2, 3, 4] and grid["mean"].shape == (24,) and grid["first"].dtype == np.uint32
    cluster = s["cluster"]
    assert list(cluster) == ["labels", "centroids", "sizes", "method", "n_frames"]
    assert cluster["labels"].dtype == np.int32 and cluster["n_frames"] == 3
    diel = s["dielectric"]
    assert diel["dielectric_rot"] == float(np.float32(0.1))
    current = s["current"]
    assert list(current)[-1] == "conductivity_static" and current["conductivity_static"] is None
    assert current["conductivity"].shape == (2, 2)


@pytest.mark.parametrize(
    "kind, text, value",
    [("axis", " Z ", 2), ("axis", "x", 0), ("group_by", "chain_resid", 3), ("lag_mode", "multi-tau", 1),
     ("matrix_mode", "mwcovar", 2), ("rmsd_metric", "dme", 2), ("reference", "frame0", 1)],
)
def test_option_parsers_accept(kind, text, value):
    assert t.parse_option(kind, text) == value


@pytest.mark.parametrize(
    "kind, text, exc, message",
    [
        ("axis", "xy", ValueError, "axis must be one of x, y, or z"),
        ("axis", "", ValueError, "axis must be one of x, y, or z"),
        ("group_by", "Resid", RuntimeError,
         "parse error: invalid group_by 'Resid' (use atom, resid, chain, resid_chain, segid)"),
        ("lag_mode", "FFT", RuntimeError, "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"),
        ("lag_mode", " auto", RuntimeError, "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'"),
        ("matrix_mode", "covariance", RuntimeError, "mode must be 'dist', 'covar', 'mwcovar', or 'correl'"),
        ("rmsd_metric", "RMS", RuntimeError, "metric must be 'rms', 'nofit', or 'dme'"),
        ("reference", "Topology", RuntimeError, "reference must be 'topology' or 'frame0'"),
    ],
)
def test_option_parsers_refuse(kind, text, exc, message):
    with pytest.raises(exc) as info:
        t.parse_option(kind, text)
    assert str(info.value) == message


def test_json_bridge():
    doc = t.json_sample()
    assert list(doc) == ["C", "a", "b", "empty", "list", "nan"]
    assert doc["a"] == 2.0 and isinstance(doc["a"], float)
    assert doc["b"] == 2 and isinstance(doc["b"], int) and doc["C"] == -5
    assert doc["nan"] == [None, None] and doc["empty"] == {} and doc["list"] == []


def test_field_readers():
    class WithAttr:
        coords = 1

        @property
        def broken(self):
            raise ValueError("boom")

    assert t.get_field({"coords": 2}, "coords") == 2
    assert t.get_field(WithAttr(), "coords") == 1
    assert callable(t.get_field({"items": 3}, "items"))  # the attribute wins
    with pytest.raises(RuntimeError, match="^pack result missing 'broken'$"):
        t.get_field(WithAttr(), "broken")
    assert t.get_field({"x": None}, "x", required=False) is None
    assert t.get_field({}, "x", required=False) is None


def test_title_case_words():
    assert t.title_words("  lag  time_ps xYz pH ") == ["Lag", "Time_ps", "XYz", "PH"]
    assert t.title_words("ßeta") == ["SSeta"]


def test_collection_helpers():
    view = np.arange(6, dtype=np.float64).reshape(2, 3).T  # non-contiguous, logical order
    out = t.collections_sample(view)
    assert out["pairs"] == 2 and out["pair_text"] == "__indices__"
    assert out["pair_indices"] == [5, 5, 1]
    assert out["pair_class"] == ["plus_min", "plus_plus", "unknown"]
    assert out["fractions"] == [0.25, 0.75]
    assert out["missing"] == ["x", "z"]
    assert out["selection_fields"] == ["a", "c"]
    assert out["svg"] == ["250.00,20.00", "250.00,320.00"]
    assert out["svg_flat"] == ["250.00,170.00"]
    assert out["scaled"] == [0, 6, 2, 8, 4, 10]

"""Sizes taken straight from arguments: a writer's atom count, a surface
plan's sphere points, a ranked solvent count. Each request that can never be
met is refused before anything is allocated or created, with the value and
the limit, in an exception `except Exception` catches (the child process
catches only that, so a panic would fail it). Each case runs in a child
process with no memory limit, as the plan-size refusals do."""
import os

import pytest

import sylo_py as s
from test_plan_sizes import in_child

WRITER_KINDS = ["xtc", "trr", "dcd", "gro", "g96", "h5md", "tng", "cpt"]
ATOM_LIMIT = "2147483647"


def _writer_cases():
    for kind in WRITER_KINDS:
        for n in (2**31, 2**40, 2**63):
            # The checkpoint format holds 3 n in a 32-bit count: its own, lower ceiling.
            limit = "715827882" if kind == "cpt" else ATOM_LIMIT
            yield kind, n, limit
    # One frame of an H5MD vector dataset is one chunk, below HDF5's 4 GiB.
    yield "h5md", 357_913_942, "357913941"


@pytest.mark.parametrize("kind, n, limit", list(_writer_cases()))
def test_writer_refuses_atom_counts_it_cannot_store(tmp_path, kind, n, limit):
    path = tmp_path / f"w.{kind}"
    out = in_child(f"s.PyTrajectoryWriter.open({str(path)!r}, {kind!r}, {n})")
    assert out["kind"] == "RuntimeError", out
    assert str(n) in out["text"] and limit in out["text"], out
    assert out["seconds"] < 1.0 and out["growth"] < 100 * 2**20, out
    assert not path.exists()


def test_writer_allocates_nothing_for_atoms_before_the_first_frame(tmp_path):
    # The largest count every format takes opens at no cost; a frame then
    # has to match it.
    out = in_child(f"""
import os
for kind in ("xtc", "trr", "dcd", "gro", "g96"):
    path = os.path.join({str(tmp_path)!r}, "big." + kind)
    w = s.PyTrajectoryWriter.open(path, kind, 2**31 - 1)
    try:
        w.write_frame(np.zeros((2, 3), np.float32))
    except RuntimeError as e:
        assert "coords must have shape (2147483647, 3)" in str(e), e
    del w
w = s.PyTrajectoryWriter.open(os.path.join({str(tmp_path)!r}, "big.h5md"), "h5md", 357_913_941)
del w
""")
    assert out["kind"] is None, out
    assert out["seconds"] < 5.0 and out["growth"] < 100 * 2**20, out


ALL5 = "ALL5"
REFUSED = [
    (f"s.PyMolSurfPlan({ALL5}, n_sphere_points=2**31)", ["molsurf n_sphere_points = 2147483648", "1000000"]),
    (f"s.PyMolSurfPlan({ALL5}, n_sphere_points=2**63)", ["9223372036854775808", "1000000"]),
    (f"s.PyMolSurfPlan({ALL5}, n_sphere_points=10**6 + 1)", ["1000001", "1000000"]),
    (f"s.PySurfPlan({ALL5}, algorithm='sasa', n_sphere_points=2**31)", ["surf n_sphere_points", "1000000"]),
    (f"s.PyClosestPlan({ALL5}, {ALL5}, 2**31)", ["closest n_solvents = 2147483648", "10000000"]),
    (f"s.PyClosestCoordsPlan({ALL5}, {ALL5}, 2**31)", ["closest_coords n_solvents = 2147483648", "10000000"]),
    (f"s.PyClosestPlan({ALL5}, {ALL5}, 10**7 + 1)", ["10000001", "10000000"]),
]


@pytest.mark.parametrize("body, words", REFUSED, ids=[b for b, _ in REFUSED])
def test_plan_counts_beyond_their_ceiling_are_refused(body, words):
    out = in_child(body)
    assert out["kind"] == "ValueError", out
    for w in words:
        assert w in out["text"], out
    assert out["seconds"] < 1.0 and out["growth"] < 100 * 2**20, out


def test_counts_at_the_ceiling_still_construct():
    sysm = s.PySystem.from_arrays({"name": ["OW"] * 5})
    a = sysm.select_indices([0, 1, 2, 3, 4])
    s.PyMolSurfPlan(a, n_sphere_points=10**6)
    s.PyClosestPlan(a, a, 10**7)
    s.PyClosestCoordsPlan(a, a, 10**7)


def test_length_errors_reach_python_as_memory_error():
    import _sylo_testext as t
    with pytest.raises(MemoryError):
        t.oversized()

import inspect

import numpy as np
import pytest

import sylo_py as s


def brute_counts(coords, box, bins, r_max):
    """Ordered OW-OW pair tally (self pairs excluded) with minimum images."""
    d = coords[:, None, :] - coords[None, :, :]
    d -= box * np.round(d / box)
    r = np.sqrt((d.astype(np.float64) ** 2).sum(-1))
    np.fill_diagonal(r, np.inf)
    h, _ = np.histogram(r[r < r_max], bins=bins, range=(0, r_max))
    return h


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    return sysm, sysm.select("name OW")


def test_rdf_counts_match_brute_force(fixtures, water):
    sysm, ow = water
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    r, g, counts = s.PyRdfPlan(ow, ow, 50, 10.0, volume=True).run(traj, sysm, frame_indices=[0, 1, 2])
    assert r.dtype == np.float32 and counts.dtype == np.uint64 and r.shape == (50,)
    assert np.allclose(r[:2], [0.1, 0.3])
    traj.reset()
    chunk = traj.read_chunk(max_frames=3)
    expected = sum(brute_counts(chunk["coords"][f][ow.indices], chunk["box"][f], 50, 10.0) for f in range(3))
    assert counts.tolist() == expected.tolist()
    peak = int(np.argmax(g))
    assert 2.6 < r[peak] < 3.0  # first O-O shell of water
    assert np.all(np.isfinite(g))


def test_rdf_options_and_errors(fixtures, water):
    sysm, ow = water
    assert str(inspect.signature(s.PyRdfPlan)).startswith("(sel_a, sel_b, bins, r_max, pbc='orthorhombic'")
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    out = s.PyRdfPlan(ow, ow, 10, 5.0, intrdf=True, dimension="XY").run(traj, sysm, frame_indices=[0])
    assert len(out) == 4
    with pytest.raises(ValueError, match=r"^rdf dimension must be '3d' or 'xy'$"):
        s.PyRdfPlan(ow, ow, 10, 5.0, dimension="2d")
    with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
        s.PyRdfPlan(ow, ow, 10, 5.0, pbc="Orthorhombic")
    with pytest.raises(TypeError, match=r"^argument 'sel_a': 'str' object cannot be converted to 'PySelection'$"):
        s.PyRdfPlan("name OW", ow, 10, 5.0)
    with pytest.raises(TypeError, match=r"^argument 'center1': 'int' object cannot be converted to 'bool'$"):
        s.PyRdfPlan(ow, ow, 10, 5.0, center1=1)
    traj.reset()
    with pytest.raises(RuntimeError, match=r"^parse error: rdf density must be finite and positive$"):
        s.PyRdfPlan(ow, ow, 10, 5.0, density=0.0).run(traj, sysm)
    with pytest.raises(RuntimeError, match=r"^unsupported: unknown device spec 'gpu'$"):
        s.PyRdfPlan(ow, ow, 10, 5.0).run(traj, sysm, device="gpu")


def test_rdf_triclinic_box_is_refused():
    sysm = s.PySystem.from_arrays({"name": ["O", "O"]})
    traj = s.PyTrajectory.from_numpy(np.zeros((1, 2, 3), np.float32))
    sel = sysm.select_indices([0, 1])
    with pytest.raises(RuntimeError, match="^mismatch: "):
        s.PyRdfPlan(sel, sel, 10, 5.0).run(traj, sysm)


def test_selection_from_larger_system_is_checked(fixtures, water):
    sysm, _ = water
    big = sysm.select_indices([0, 5000])
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    with pytest.raises(RuntimeError, match="^mismatch: "):
        s.PyRdfPlan(big, big, 10, 5.0).run(traj, sysm)


def test_pair_distance_classes(fixtures, water):
    sysm, ow = water
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    centres, counts = s.PyPairDistPlan(ow, ow, 50, 10.0).run(traj, sysm, frame_indices=[0, 1, 2])
    assert centres.dtype == np.float32 and counts.dtype == np.uint64 and counts.shape == (50,)
    traj.reset()
    chunk = traj.read_chunk(max_frames=3)
    expected = sum(brute_counts(chunk["coords"][f][ow.indices], chunk["box"][f], 50, 10.0) for f in range(3))
    # ordered pairs of one selection with itself: each unordered pair counted twice
    assert counts.sum() in (expected.sum(), expected.sum() // 2)
    traj.reset()
    r, mean, std, tot, frames = s.PyPairDistPlan(ow, ow, 50, 10.0, output_distribution=True,
                                                 compact_output=True).run(traj, sysm, frame_indices=[0, 1])
    assert frames == 2 and len(r) == len(mean) == len(std) == len(tot) and np.all(tot > 0)
    traj.reset()
    dyn_c, dyn_n = s.PyPairDistDynamicPlan(ow, ow, 0.2).run(traj, sysm, frame_indices=[0])
    assert len(dyn_c) == len(dyn_n) and dyn_n.sum() > 0
    traj.reset()
    mins = s.PyPairDistanceExtremaPlan(ow, ow, mode="MINIMUM", pbc="orthorhombic", unique_pairs=True).run(
        traj, sysm, frame_indices=[0, 1])
    x = chunk["coords"][0][ow.indices].astype(np.float64)
    d = x[:, None] - x[None]
    d -= chunk["box"][0] * np.round(d / chunk["box"][0])
    dist = np.sqrt((d ** 2).sum(-1))
    np.fill_diagonal(dist, np.inf)
    assert mins.shape == (2,) and abs(mins[0] - dist.min()) < 1e-4
    traj.reset()
    none = s.PyPairDistanceExtremaPlan(ow, ow, cutoff=0.5, empty_value=-1.0, unique_pairs=True).run(
        traj, sysm, frame_indices=[0])
    assert none.tolist() == [-1.0]


@pytest.mark.parametrize(
    "make, exc, message",
    [
        (lambda sel: s.PyPairDistDynamicPlan(sel, sel, 1e-50, pbc="bad"), ValueError,
         "pairdist delta must be finite and positive"),
        (lambda sel: s.PyPairDistDynamicPlan(sel, sel, 1e39), ValueError, "pairdist delta must be finite and positive"),
        (lambda sel: s.PyPairDistanceExtremaPlan(sel, sel, mode="mean"), ValueError,
         "pairdist mode must be 'min' or 'max'"),
        (lambda sel: s.PyPairDistanceExtremaPlan(sel, sel, cutoff=0.0), ValueError,
         "pairdist cutoff must be finite and positive"),
        (lambda sel: s.PyPairDistanceExtremaPlan(sel, sel, empty_value=float("inf")), ValueError,
         "pairdist empty value must be finite"),
        (lambda sel: s.PyPairDistPlan(sel, sel, 10, 5.0, pbc=" none"), RuntimeError,
         "pbc must be 'orthorhombic' or 'none'"),
    ],
)
def test_pair_distance_option_errors(make, exc, message):
    sel = s.PySystem.from_arrays({"name": ["A", "B"]}).select_indices([0, 1])
    with pytest.raises(exc) as info:
        make(sel)
    assert str(info.value) == message

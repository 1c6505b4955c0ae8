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


DATA = __import__("pathlib").Path(__file__).resolve().parent / "data"
SHIFTS = np.array([(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1)], np.float64)


def nearest_vectors(d, cell):
    """Nearest image of rows d in the cell whose box vectors are the rows of cell."""
    d = d - np.round(d @ np.linalg.inv(cell)) @ cell
    cands = d[:, None, :] + (SHIFTS @ cell)[None]
    return cands[np.arange(len(d)), np.argmin((cands ** 2).sum(2), axis=1)]


def einstein_series(centres, cells, q, temperature, max_lag):
    """e² ⟨|ΔM|²⟩ / (6 k_B T V) per lag: centres unwrapped by the nearest image
    of each step in the later frame's cell, V the mean |det H|."""
    u = centres.copy()
    for f in range(1, len(u)):
        u[f] = u[f - 1] + nearest_vectors(centres[f] - centres[f - 1], cells[f])
    m = np.einsum("g,fgk->fk", q, u)
    msd = np.array([np.mean(np.sum((m[lag:] - m[:-lag]) ** 2, axis=1)) for lag in range(1, max_lag + 1)])
    volume = np.mean([abs(np.linalg.det(c)) for c in cells]) * 1e-30
    return msd * E2 / (temperature * SIX_KB * volume)


def test_conductivity_and_current_in_a_dodecahedron_match_numpy():
    # Two waters of a dodecahedral run charged +1 and -1, grouped by residue:
    # each made whole, its centre of mass unwrapped across the cell's faces.
    sysm = s.PySystem.from_file(str(DATA / "water_dodecahedron.gro"))
    opened = lambda: s.PyTrajectory.open_xtc(str(DATA / "water_dodecahedron.xtc"), sysm)  # noqa: E731
    chunk = opened().read_chunk(max_frames=100)
    xyz, cells = chunk["coords"].astype(np.float64), chunk["box_matrix"].astype(np.float64)
    mass = np.asarray(sysm.atom_table()["mass"], np.float64)
    charges = np.zeros(sysm.n_atoms())
    waters = (5, 140)
    centres = []
    for w, qw in zip(waters, (1.0, -1.0)):
        atoms = np.arange(3 * w, 3 * w + 3)
        charges[atoms] = qw / 3
        whole = xyz[:, atoms].copy()
        for f in range(len(xyz)):
            for k in (1, 2):
                whole[f, k] = whole[f, k - 1] + nearest_vectors((xyz[f, atoms[k]] - whole[f, k - 1])[None], cells[f])[0]
        centres.append(np.einsum("a,fak->fk", mass[atoms], whole) / mass[atoms].sum())
    centres = np.stack(centres, axis=1)
    want = einstein_series(centres, cells, np.array([1.0, -1.0]), 300.0, 10)
    sel = sysm.select_indices([a for w in waters for a in range(3 * w, 3 * w + 3)])
    for mode in ("ring", "fft"):
        _, got = s.PyConductivityPlan(sel, list(charges), lag_mode=mode, max_lag=10).run(opened(), sysm)
        np.testing.assert_allclose(got[:10, 0], want, rtol=0, atol=1e-6 * want.max())
    out = s.PyCurrentPlan(sel, list(charges), lag_mode="ring", max_lag=10).run(opened(), sysm)
    np.testing.assert_allclose(out["conductivity"][:10, 0], want, rtol=0, atol=1e-6 * want.max())


def test_conductivity_over_orthorhombic_and_triclinic_frames(tmp_path):
    # Four ions on known paths, stored wrapped into alternately a cube and a
    # dodecahedron: the unwrapped paths come back, V is the mean |det H|.
    rng = np.random.default_rng(5)
    path = np.cumsum(rng.normal(0, 1.5, (30, 4, 3)), axis=0) + 15.0
    cube, dodec = np.diag([30.0, 30.0, 30.0]), np.array([[32.0, 0, 0], [0, 32, 0], [16, 16, 16 * np.sqrt(2)]])
    w = s.PyTrajectoryWriter.open(str(tmp_path / "mixed.trr"), "trr", 4)
    for f, x in enumerate(path):
        cell = (cube if f % 3 else dodec).astype(np.float32)
        h = cell.astype(np.float64)
        frac = x @ np.linalg.inv(h)
        w.write_frame(((frac - np.floor(frac)) @ h).astype(np.float32), box_matrix=cell, time_ps=float(f))
    w.close()
    sysm = s.PySystem.from_arrays({"name": ["NA", "CL", "NA", "CL"], "resid": [1, 2, 3, 4]})
    opened = lambda: s.PyTrajectory.open_trr(str(tmp_path / "mixed.trr"), sysm)  # noqa: E731
    chunk = opened().read_chunk(max_frames=100)
    q = np.array([1.0, -1.0, 1.0, -1.0])
    want = einstein_series(chunk["coords"].astype(np.float64), chunk["box_matrix"].astype(np.float64), q, 300.0, 8)
    assert want[0] > 0
    _, got = s.PyConductivityPlan(sysm.select("all"), list(q), group_by="atom", lag_mode="ring", max_lag=8).run(
        opened(), sysm)
    np.testing.assert_allclose(got[:8, 0], want, rtol=0, atol=1e-6 * want.max())
    # A box with a zero edge is no cell: refused, naming the frame.
    flat = s.PyTrajectory.from_numpy(np.zeros((3, 4, 3), np.float32), box=np.array([[30, 30, 30], [30, 30, 30],
                                                                                    [30, 0, 30]], np.float32))
    with pytest.raises(RuntimeError, match=r"^mismatch: conductivity: frame 2's box edge lengths 30, 0 and 30 Å "
                                           r"make no cell: each must exceed 1e-06 Å$"):
        s.PyConductivityPlan(sysm.select("all"), list(q), group_by="atom").run(flat, sysm)

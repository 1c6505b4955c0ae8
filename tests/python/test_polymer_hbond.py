import inspect
import math
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = pathlib.Path(__file__).resolve().parent / "reference"


def chain_system(chains, resids=None):
    n = len(chains)
    return s.PySystem.from_arrays({"name": ["C"] * n, "chain": chains,
                                   "resid": resids if resids is not None else list(range(1, n + 1))})


def traj(coords, **kw):
    return s.PyTrajectory.from_numpy(np.asarray(coords, np.float32), **kw)


def test_chain_measures_per_chain():
    # Chain "B" enters the system first, so it is column 0 whatever the names'
    # alphabetical order; within a chain atoms go by residue id.
    sysm = chain_system(["B", "B", "B", "A"], resids=[3, 1, 2, 1])
    coords = [[[3, 4, 0], [0, 0, 0], [3, 0, 0], [5, 5, 5]],
              [[2, 0, 0], [0, 0, 0], [1, 0, 0], [1, 1, 1]]]
    sel = sysm.select("all")
    e2e = s.PyEndToEndPlan(sel).run(traj(coords), sysm)
    assert e2e.dtype == np.float32 and e2e.tolist() == [[5.0, 0.0], [2.0, 0.0]]
    assert s.PyContourLengthPlan(sel).run(traj(coords), sysm, chunk_frames=1).tolist() == [[7.0, 0.0], [2.0, 0.0]]
    rg = s.PyChainRgPlan(sel).run(traj(coords), sysm)
    assert rg[1, 0] == pytest.approx(math.sqrt(2 / 3), abs=1e-6) and rg[1, 1] == 0.0
    t = traj(coords)
    s.PyChainRgPlan(sel).run(t, sysm)
    assert np.array_equal(s.PyChainRgPlan(sel).run(t, sysm), rg)  # read again from the first frame
    with pytest.raises(TypeError, match="frame_indices"):
        s.PyChainRgPlan(sel).run(traj(coords), sysm, frame_indices=[0])


def test_bond_histograms():
    sysm = chain_system(["A"] * 4)
    sel = sysm.select("all")
    coords = [[[0, 0, 0], [0.5, 0, 0], [0.5, 1, 0], [0.5, 3, 0]]]  # bonds 0.5, 1, 2; angles 90, 180
    plan = s.PyBondLengthDistributionPlan(sel, 4, 2.0)
    for _ in range(2):  # a second run gives the same histogram, not a doubled one
        centers, counts = plan.run(traj(coords), sysm)
        assert centers.dtype == np.float32 and counts.dtype == np.uint64
        assert centers.tolist() == [0.25, 0.75, 1.25, 1.75] and counts.tolist() == [0, 1, 1, 0]
    centers, counts = s.PyBondAngleDistributionPlan(sel, 2).run(traj(coords), sysm)
    assert centers.tolist() == [45.0, 135.0] and counts.tolist() == [0, 1]  # 180 is not counted
    assert s.PyBondAngleDistributionPlan(sel, 1).run(traj(coords), sysm)[0].tolist() == [90.0]
    centers, _ = s.PyBondAngleDistributionPlan(sel, 1, degrees=False).run(traj(coords), sysm)
    assert centers[0] == np.float32(np.pi / 2)
    centers, _ = s.PyBondAngleDistributionPlan(sel, 2, np.bool_(False)).run(traj(coords), sysm)
    assert centers.tolist() == [np.float32(np.pi / 4), np.float32(3 * np.pi / 4)]


def test_persistence_length():
    sysm = chain_system(["A"] * 4 + ["B"] * 4)
    coords = [[[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0], [0, 5, 0], [0, 5, 2], [0, 5, 4], [0, 5, 6]]] * 2
    plan = s.PyPersistenceLengthPlan(sysm.select("all"))
    t = traj(coords)
    r = plan.run(t, sysm, chunk_frames=0)
    assert list(r) == ["bond_autocorrelation", "lb", "lp", "fit", "kuhn_length"]
    assert r["bond_autocorrelation"].tolist() == [1.0, 1.0, 1.0] and r["lb"] == 1.5
    assert r["lp"] == 0.0 and r["kuhn_length"] == 0.0 and r["fit"].tolist() == [0.0, 0.0, 0.0]
    # Run again without a reset: every frame again.
    assert plan.run(t, sysm)["bond_autocorrelation"].tolist() == [1.0, 1.0, 1.0]
    c, h = 0.5, math.sqrt(3) / 2
    bent = [[[0, 0, 0], [1, 0, 0], [1 + c, h, 0], [1, 2 * h, 0], [0, 9, 0], [1, 9, 0], [1 + c, 9 + h, 0],
             [1, 9 + 2 * h, 0]]]
    r = plan.run(traj(bent), sysm, device=" CPU ")
    assert r["lp"] == pytest.approx(1 / math.log(2), rel=1e-5) and r["kuhn_length"] == pytest.approx(2 * r["lp"])
    assert inspect.signature(s.PyPersistenceLengthPlan.run).parameters.keys() == {
        "self", "traj", "system", "chunk_frames", "device", "backend", "client", "n_blocks"}


def hbond_geometry():
    """Donor 0, hydrogen 1 on +x; acceptor 2 in line beyond H (180 degrees),
    3 at 20 degrees from the H->D direction, 4 behind the donor (0 degrees)."""
    t = math.radians(160)
    return [[[0, 0, 0], [1, 0, 0], [3, 0, 0], [1 + math.cos(t), math.sin(t), 0], [-2, 0, 0]]]


def test_hbond_angle_and_distance():
    sysm = s.PySystem.from_arrays({"name": list("NHOOO")})
    d, h, acc = sysm.select_indices([0]), sysm.select_indices([1]), sysm.select_indices([2, 3, 4])
    coords = hbond_geometry() * 3
    times = np.array([5.0, 6.0, 7.0], np.float32)
    time, counts = s.PyHbondPlan(d, acc, 3.0).run(traj(coords, time_ps=times), sysm)
    assert time.tolist() == [5.0, 6.0, 7.0] and counts.shape == (3, 1) and counts.dtype == np.float32
    assert counts[:, 0].tolist() == [3, 3, 3]  # 3.0 exactly is within the cutoff
    # The straight bond counts, acceptors at 20 and 0 degrees do not.
    assert s.PyHbondPlan(d, acc, 3.0, h, 150.0).run(traj(coords), sysm)[1][:, 0].tolist() == [1, 1, 1]
    assert s.PyHbondPlan(d, acc, 3.0, h, 10.0).run(traj(coords), sysm)[1][:, 0].tolist() == [2, 2, 2]
    # angle_cutoff alone is ignored; None stands for omission.
    assert s.PyHbondPlan(d, acc, 3.0, None, 150.0).run(traj(coords), sysm)[1][:, 0].tolist() == [3, 3, 3]
    assert s.PyHbondPlan(d, acc, 3.0, hydrogens=None, angle_cutoff=None).run(traj(coords), sysm)[1][0, 0] == 3
    # Without times the axis counts the frames of the run, also for picked frames.
    time, counts = s.PyHbondPlan(d, acc, 3.0).run(traj(coords), sysm, frame_indices=[2, 1])
    assert time.tolist() == [0.0, 1.0] and counts.shape == (2, 1)
    time, counts = s.PyHbondPlan(d, acc, 3.0).run(traj(coords), sysm, frame_indices=[])
    assert time.shape == (0,) and counts.shape == (0, 0)


def test_hbond_counts_match_mdanalysis(fixtures):
    ref = np.load(REF / "hbond_peers.npz")
    sysm = s.PySystem.from_file(str(fixtures / "peer" / "adk_oplsaa.gro"))
    t = s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), sysm)
    pick = lambda k: sysm.select_indices(ref[k].tolist())
    _, counts = s.PyHbondPlan(pick("donors"), pick("acceptors"), 3.5, pick("hydrogens"), 150.0).run(t, sysm)
    assert counts[:, 0].astype(np.int64).tolist() == ref["counts"].tolist()


def test_equipartition():
    # One atom of 12 amu moving at v m/s: T = m v^2 / (3 k_B).
    sysm = s.PySystem.from_arrays({"name": ["C", "C"], "resid": [1, 2], "mass": [12.0, 12.0]})
    v = 500.0
    coords = [[[v, 0, 0], [0, v, 0]]]
    time, data = s.PyEquipartitionPlan(sysm.select("all")).run(traj(coords), sysm)
    expected = 12.0 * 1.66053906660e-27 * v * v / (3 * 1.380649e-23)
    assert data.shape == (1, 2) and data[0, 1] == pytest.approx(expected, rel=1e-5)
    _, data = s.PyEquipartitionPlan(sysm.select("all"), "chain_resid", 2.0, 0.5, [0, 1]).run(traj(coords), sysm)
    assert data.shape == (1, 3) and data[0].tolist() == pytest.approx([expected] * 3, rel=1e-5)


def test_rotdif_fit():
    t = np.linspace(0.0, 5.0, 11)
    D = 0.2
    data = np.stack([np.exp(-2 * D * t), np.exp(-6 * D * t)], axis=1)
    d, tau, slope, intercept, n = s.rotdif_fit(t, data)
    assert n == 10 and d == pytest.approx(D) and tau == pytest.approx(1 / (6 * D)) and intercept == pytest.approx(0)
    assert s.rotdif_fit(t, data, "p1")[0] == pytest.approx(D)
    assert s.rotdif_fit(t, data, fit_window=(2.0, 1.0))[4] == 3  # 1.0, 1.5 and 2.0, bounds included
    bad = data.copy()
    bad[2:, 1] = [0, -1, np.nan, np.inf, 0, 0, 0, 0, 0]
    assert s.rotdif_fit(t, bad) == (0.0, math.inf, 0.0, 0.0, 1)
    assert s.rotdif_fit(np.array([1.0, 1.0]), np.ones((2, 2)) * 0.5) == (0.0, math.inf, 0.0, 0.0, 2)
    rising = s.rotdif_fit(t, np.exp(np.stack([t, t], axis=1)))
    assert rising[:2] == (0.0, math.inf) and rising[2] > 0
    # Strided views are read in place.
    wide = np.zeros((11, 4))
    wide[:, ::2] = data
    assert s.rotdif_fit(t, wide[:, ::2]) == s.rotdif_fit(t, data)


def test_crank_delta():
    a = np.array([170.0, -170.0, 0.0, 10.0])
    b = np.array([-170.0, 170.0, 180.0, np.inf])
    out = s.crank_delta(a, b, " Angle ")
    assert out[:3].tolist() == [20.0, -20.0, -180.0] and math.isnan(out[3])
    assert s.crank_delta(a[:3], b[:3]).tolist() == [-340.0, 340.0, 180.0]
    m = np.arange(6.0).reshape(2, 3)
    assert s.crank_delta(m.T, np.zeros((3, 2))).tolist() == (-m.T).tolist()
    assert s.crank_delta(np.zeros((0, 2)), np.zeros((0, 2))).shape == (0, 2)
    z = s.crank_delta(np.array(1.0), np.array(3.0))
    assert z.shape == () and float(z) == 2.0


def test_error_texts():
    sysm = chain_system(["A", "A", "B", "B", "B"])
    one = s.PySystem.from_arrays({"name": ["C"]})
    sel, pair = sysm.select("all"), sysm.select_indices([0, 1])
    far = s.PySystem.from_arrays({"name": ["C"] * 9}).select_indices([8])
    frames = traj(np.zeros((1, 5, 3)))
    t1 = lambda: traj(np.zeros((1, 1, 3)))
    a = sysm.select_indices([0])
    x = np.ones(3)
    cases = [
        (lambda: s.PyPersistenceLengthPlan(sel).run(frames, sysm), RuntimeError,
         "mismatch: all polymer chains must have same length"),
        (lambda: s.PyPersistenceLengthPlan(one.select("all")).run(t1(), one), RuntimeError,
         "mismatch: polymer chain must have at least 2 atoms"),
        (lambda: s.PyPersistenceLengthPlan(sel).run(frames, sysm, device="cuda:0"), RuntimeError,
         "unsupported: cuda feature disabled; rebuild with --features cuda"),
        (lambda: s.PyPersistenceLengthPlan(sel).run(frames, sysm, device=""), RuntimeError,
         "unsupported: unknown device spec ''"),
        (lambda: s.PyEndToEndPlan(sysm.select_indices([])).run(frames, sysm), RuntimeError,
         "mismatch: empty selection for polymer analysis"),
        (lambda: s.PyChainRgPlan(far).run(frames, sysm), RuntimeError,
         "mismatch: selection index 8 out of bounds for trajectory with 5 atoms"),
        (lambda: s.PyBondLengthDistributionPlan(sysm.select_indices([0, 2]), 2, 1.0).run(frames, sysm), RuntimeError,
         "mismatch: no bonds in selection"),
        (lambda: s.PyBondAngleDistributionPlan(pair, 2).run(frames, sysm), RuntimeError,
         "mismatch: no angles in selection"),
        (lambda: s.PyBondLengthDistributionPlan(sel, -1, 1.0), OverflowError, None),
        (lambda: s.PyBondAngleDistributionPlan(sel, 2, 1), TypeError, "argument 'degrees': "),
        (lambda: s.PyEndToEndPlan("all"), TypeError,
         "argument 'selection': 'str' object cannot be converted to 'PySelection'"),
        (lambda: s.PyHbondPlan(a, a, 3.0, a), RuntimeError, "angle_cutoff required when hydrogens are provided"),
        (lambda: s.PyHbondPlan(a, a, 3.0, pair, 30.0).run(frames, sysm), RuntimeError,
         "mismatch: hydrogen selection must match donor selection length"),
        (lambda: s.PyHbondPlan(a, far, 3.0).run(frames, sysm), RuntimeError,
         "mismatch: selection index 8 out of bounds for trajectory with 5 atoms"),
        (lambda: s.PyEquipartitionPlan(sel, "Resid"), RuntimeError,
         "parse error: invalid group_by 'Resid' (use atom, resid, chain, resid_chain, segid)"),
        (lambda: s.PyEquipartitionPlan(sel, group_types="0,1"), TypeError, "argument 'group_types': "),
        (lambda: s.PyEquipartitionPlan(sel, None), TypeError, "argument 'group_by': "),
        (lambda: s.PyEquipartitionPlan(sel, group_types=[0, 1, 1]).run(frames, sysm), RuntimeError, "mismatch: "),
        (lambda: s.rotdif_fit(x.reshape(3, 1), np.ones((3, 2))), RuntimeError, "time must be a 1D array"),
        (lambda: s.rotdif_fit(x, x), RuntimeError, "data must be a 2D array"),
        (lambda: s.rotdif_fit(x, np.ones((2, 2))), RuntimeError, "time and data row counts must match"),
        (lambda: s.rotdif_fit(x, np.ones((3, 2)), "P2"), RuntimeError, "fit_component must be 'p1' or 'p2'"),
        (lambda: s.rotdif_fit(x, np.ones((3, 1))), RuntimeError, "data must have at least 2 columns"),
        (lambda: s.rotdif_fit(x.astype(np.float32), np.ones((3, 2))), TypeError, "argument 'time': "),
        (lambda: s.rotdif_fit(x, np.ones((3, 2)), fit_window=[1.0, 2.0]), TypeError, "argument 'fit_window': "),
        (lambda: s.rotdif_fit(x, np.ones((3, 2)), None), TypeError, "argument 'fit_component': "),
        (lambda: s.crank_delta(x, x.reshape(3, 1), "bogus"), RuntimeError,
         "crank requires data0 and data1 with the same shape"),
        (lambda: s.crank_delta(x, x, "angles"), RuntimeError, "crank mode must be 'distance' or 'angle'"),
        (lambda: s.crank_delta([1.0], x), TypeError, "argument 'data0': "),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value).startswith(text) and (text.endswith(" ") or str(info.value) == text), text


def test_names_signatures_and_docstrings():
    names = s.__all__
    analysis = ["PyFreeVolumePlan", "PyEquipartitionPlan", "PyHbondPlan", "PyRdfPlan", "PyPairDistanceExtremaPlan",
                "PyEndToEndPlan", "PyContourLengthPlan", "PyChainRgPlan", "PyBondLengthDistributionPlan",
                "PyBondAngleDistributionPlan", "PyPersistenceLengthPlan", "pack_from_json"]
    assert [n for n in names if n in analysis] == analysis
    pos = names.index
    assert pos("PyEquipartitionPlan") + 1 == pos("PyHbondPlan")
    assert pos("PyBondAngleDistributionPlan") + 1 == pos("PyPersistenceLengthPlan") == pos("pack_from_json") - 1
    assert pos("crank_delta") + 1 == pos("rotdif_fit") == pos("gist_apply_pme_scaling") - 1
    signatures = {
        "PyEndToEndPlan": "(selection)", "PyContourLengthPlan": "(selection)", "PyChainRgPlan": "(selection)",
        "PyBondLengthDistributionPlan": "(selection, bins, r_max)",
        "PyBondAngleDistributionPlan": "(selection, bins, degrees=True)",
        "PyEquipartitionPlan": '(selection, group_by="resid", velocity_scale=None, length_scale=None, '
                               'group_types=None)',
        "PyHbondPlan": "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)",
        "PyPersistenceLengthPlan": "(selection)",
    }
    for name, sig in signatures.items():
        cls = getattr(s, name)
        assert cls.__name__ == name and cls.__text_signature__ == sig
        tail = ", frame_indices=None" if name == "PyHbondPlan" else ""
        assert cls.run.__text_signature__ == ('($self, traj, system, chunk_frames=None, device="auto"' + tail
                                              + ', *, backend="serial", client=None, n_blocks=None)')
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert s.crank_delta.__text_signature__ == '(data0, data1, mode="distance")'
    assert s.rotdif_fit.__text_signature__ == '(time, data, fit_component="p2", fit_window=None)'

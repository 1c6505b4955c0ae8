import numpy as np
import pytest

import sylo_py as s

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
KEYS = ["time", "total_volume_a3", "total_volume_nm3", "vdw_volume_a3", "vdw_volume_nm3", "raw_free_volume_a3",
        "raw_free_volume_fraction", "raw_free_volume_percent", "fractional_free_volume",
        "fractional_free_volume_percent", "density_g_cm3", "bondi_scale", "molar_mass_dalton", "probe_radius",
        "ninsert_per_nm3", "seed", "reference"]


def insertion_points(seed, frame, n, box):
    """The plan's SplitMix64 points of one frame, written out with NumPy."""
    def mix(z):
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))

    start = np.uint64(((frame * GAMMA) ^ (seed & M64)) & M64)
    k = np.arange(n, dtype=np.uint64)
    with np.errstate(over="ignore"):
        base = start + k * np.uint64(3 * GAMMA & M64)
        cols = [(mix(base + np.uint64(j * GAMMA & M64)) >> np.uint64(11)).astype(np.float64) * 2.0**-53
                for j in (1, 2, 3)]
    return np.stack(cols, axis=1) * np.asarray(box, np.float64)


def test_water_box_matches_direct_insertion(fixtures):
    # Every water atom against every point of frame 0, minimum image per axis.
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    chunk = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm).read_chunk(max_frames=2)
    d = s.PyBondiFfvPlan(sysm.select("all"), seed=-3, ninsert_per_nm3=300, probe_radius=0.2).run(
        s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm), sysm, chunk_frames=1)
    assert list(d) == KEYS
    box = chunk["box"][0].astype(np.float64)
    volume = box.prod()
    n = int(np.floor(300 * volume / 1000 + 0.5))
    pts = insertion_points(-3, 0, n, box)
    atoms = chunk["coords"][0][:, :3].astype(np.float64)
    names = sysm.atom_table()["name"]
    reach = np.where([nm.startswith("H") for nm in names], 1.2, 1.52) + 0.2
    free = 0
    for block in np.array_split(pts, 20):
        d2 = 0.0
        for ax in range(3):
            dd = np.fmod(np.abs(atoms[None, :, ax] - block[:, None, ax]), box[ax])
            dd = np.minimum(dd, box[ax] - dd)
            d2 = d2 + dd * dd
        free += int((~np.any(reach * reach > d2, axis=1)).sum())
    f = free / n
    assert d["raw_free_volume_fraction"][0] == np.float32(f)
    assert d["total_volume_a3"][0] == np.float32(volume)
    assert d["fractional_free_volume"][0] == np.float32(1 - (1 - f) * 1.3)
    assert np.allclose(d["density_g_cm3"], d["molar_mass_dalton"] * 1.6605390666 / d["total_volume_a3"], rtol=1e-6)
    assert 0.95 < d["density_g_cm3"][0] < 1.05  # liquid water
    assert np.array_equal(d["time"][:2], chunk["time_ps"]) and len(d["time"]) > 2
    assert (d["seed"], d["ninsert_per_nm3"], d["probe_radius"]) == (-3, 300, 0.2)


def test_construction_rules_and_run_errors():
    sysm = s.PySystem.from_arrays({"name": ["C", "O"], "mass": [12.0, 16.0]})
    coords = np.array([[[1, 1, 1], [3, 3, 3]]] * 2, np.float32)
    boxed = lambda: s.PyTrajectory.from_numpy(coords, np.array([5, 5, 5], np.float32))  # noqa: E731
    plan = s.PyBondiFfvPlan(sysm.select("all"), probe_radius=0.0, ninsert_per_nm3=1, seed=-(2**63))
    a, b = plan.run(boxed(), sysm), plan.run(boxed(), sysm)
    assert all(np.array_equal(a[k], b[k]) for k in KEYS)
    assert (a["probe_radius"], a["ninsert_per_nm3"], a["seed"], a["molar_mass_dalton"]) == (0.0, 1, -(2**63), 28.0)
    assert a["bondi_scale"] == 1.3 and a["reference"] == "Bondi 1964; Lourenco et al. 2013"
    assert set(a["raw_free_volume_fraction"]) <= {0.0, 1.0}  # one point per frame
    assert np.array_equal(a["time"], [0, 1])
    cases = [
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), probe_radius=-2.0), ValueError,
         "probe_radius must be finite and >= 0, got -2"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), probe_radius=float("nan")), ValueError,
         "probe_radius must be finite and >= 0, got nan"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), ninsert_per_nm3=0), ValueError,
         "ninsert_per_nm3 must be >= 1, got 0"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), bondi_scale=0.0).run(boxed(), sysm), RuntimeError,
         "mismatch: bondi_ffv requires a positive bondi_scale"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), length_scale=float("inf")).run(boxed(), sysm), RuntimeError,
         "mismatch: bondi_ffv requires a positive length_scale"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all")).run(s.PyTrajectory.from_numpy(coords), sysm), RuntimeError,
         "mismatch: bondi_ffv requires box metadata"),
        (lambda: s.PyBondiFfvPlan(sysm.select("all")).run(boxed(), sysm, frame_indices=[0]), TypeError, None),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), ninsert_per_nm3=-1), OverflowError, None),
        (lambda: s.PyBondiFfvPlan(sysm.select("all"), seed=2**63), OverflowError, None),
        (lambda: s.PyBondiFfvPlan([0, 1]), TypeError, "argument 'selection': "),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        if text is not None:
            assert str(info.value).startswith(text), str(info.value)


def test_registration_and_signatures():
    names = s.__all__
    assert names.index("PyFreeVolumePlan") + 1 == names.index("PyBondiFfvPlan") == names.index("PyEquipartitionPlan") - 1
    cls = s.PyBondiFfvPlan
    assert cls.__text_signature__ == ("(selection, bondi_scale=None, probe_radius=None, seed=None, "
                                      "ninsert_per_nm3=None, length_scale=None)")
    assert cls.run.__text_signature__ == ('($self, traj, system, chunk_frames=None, device="auto", *, '
                                          'backend="serial", client=None, n_blocks=None)')


def test_dict_converter_shapes():
    t = pytest.importorskip("_sylo_testext")
    d = t.bondi_ffv(2, 6, 12, 3)
    assert list(d) == KEYS and len(d["time"]) == 3
    assert d["total_volume_a3"].tolist() == [1500, 1501] and d["total_volume_nm3"].tolist() == [1.5, np.float32(1.501)]
    assert d["raw_free_volume_percent"].tolist() == [25.0, 25.0] and d["seed"] == -5
    assert d["fractional_free_volume_percent"].tolist() == [4000.0, np.float32(4100.0)]
    assert all(d[k].dtype == np.float32 for k in KEYS[:11])
    empty = t.bondi_ffv(0, 6, 0, 0)
    assert all(empty[k].shape == (0,) for k in KEYS[:11])
    for rows, cols, n in [(2, 5, 10), (2, 6, 11), (1, 6, 12)]:
        with pytest.raises(RuntimeError, match="^invalid bondi_ffv shape$"):
            t.bondi_ffv(rows, cols, n, 0)

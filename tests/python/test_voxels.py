import inspect

import numpy as np
import pytest

import sylo_py as s


def setup(frames):
    coords = np.asarray(frames, np.float32)
    sysm = s.PySystem.from_arrays({"name": ["C"] + ["OW"] * (coords.shape[1] - 1)})
    return sysm, s.PyTrajectory.from_numpy(coords), sysm.select_indices([0]), \
        sysm.select_indices(list(range(1, coords.shape[1])))


def test_voxel_classes_agree_and_scale(fixtures):
    # Water oxygens of the engine box counted around the first water, cross-checked with NumPy.
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    ow, center = sysm.select("name OW"), sysm.select_indices([0])
    args = (ow, center, (2.0, 2.0, 2.0), (10.0, 10.0, 10.0))
    kw = dict(shift=(5.0, 5.0, 5.0))
    out = {}
    for cls in (s.PyVolmapPlan, s.PyDensityPlan, s.PyCountInVoxelPlan):
        traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
        out[cls.__name__] = cls(*args, **kw).run(traj, sysm, frame_indices=[0, 3])
    wc = s.PyWaterCountPlan(*args, **kw).run(s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm),
                                             sysm, chunk_frames=2)
    cv, vm, dn = out["PyCountInVoxelPlan"], out["PyVolmapPlan"], out["PyDensityPlan"]
    assert list(cv) == ["dims", "mean", "std", "first", "last", "min", "max"] and cv["dims"] == [5, 5, 5]
    assert all(np.array_equal(vm[k], dn[k]) for k in vm)
    assert np.allclose(vm["mean"] * 8.0, cv["mean"], rtol=1e-6) and np.array_equal(vm["first"], cv["first"])
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    x = traj.read_chunk(max_frames=1)["coords"][0][:, :3].astype(np.float64)
    off = x[ow.indices] - (x[0] - 5.0)
    keep = np.all((off >= 0) & (off <= 10.0), axis=1)
    cell = np.floor(off[keep] / 2.0).astype(int)
    cell = cell[np.all(cell < 5, axis=1)]
    expected = np.bincount(cell[:, 0] + 5 * (cell[:, 1] + 5 * cell[:, 2]), minlength=125)
    assert cv["first"].tolist() == expected.tolist() == wc["first"].tolist()


def test_free_volume_and_construction_rules():
    sysm, traj, center, waters = setup([[[0, 0, 0], [0.0, 0.0, 0.0]], [[0, 0, 0], [1.0, 1.0, 1.0]]])
    for bad in (-2.0, float("nan")):
        with pytest.raises(ValueError, match="^probe_radius must be finite and >= 0, got "):
            s.PyFreeVolumePlan(waters, center, region_size=(4.0, 4.0, 4.0), probe_radius=bad)
    d = s.PyFreeVolumePlan(waters, center, region_size=(4.0, 4.0, 4.0), probe_radius=0.0).run(traj, sysm)
    assert d["dims"] == [4, 4, 4]
    mean = d["mean"].reshape(4, 4, 4)  # z, y, x
    assert mean[2, 2, 2] == 0.5 and mean[3, 3, 3] == 0.5 and mean.sum() == 63.0
    assert "frame_indices" in s.PyFreeVolumePlan.run.__text_signature__
    assert str(inspect.signature(s.PyWaterCountPlan)).startswith("(water_selection, center_selection")
    with pytest.raises(RuntimeError, match="^mismatch: free_volume could not auto-detect region_size"):
        s.PyFreeVolumePlan(waters, center).run(traj, sysm)
    with pytest.raises(RuntimeError, match="^mismatch: volmap requires positive voxel volume$"):
        s.PyVolmapPlan(waters, center, (-1.0, -1.0, 1.0), (4.0, 4.0, 4.0)).run(traj, sysm)
    with pytest.raises(RuntimeError, match="^mismatch: no frames processed$"):
        s.PyCountInVoxelPlan(waters, center, (1.0, 1.0, 1.0), (4.0, 4.0, 4.0)).run(traj, sysm, frame_indices=[])
    for bad in ((0.0, 1.0, 1.0), (1.0, float("nan"), 1.0), (1.0, 1.0, float("inf"))):
        for make in (lambda: s.PyDensityPlan(waters, center, bad, (4.0, 4.0, 4.0)),
                     lambda: s.PyWaterCountPlan(waters, center, bad, (4.0, 4.0, 4.0)),
                     lambda: s.PyFreeVolumePlan(waters, center, box_unit=bad)):
            with pytest.raises(ValueError, match="^box_unit components must be non-zero and finite$"):
                make()
    with pytest.raises(TypeError, match="^argument 'box_unit': 'list' object cannot be converted to 'tuple'$"):
        s.PyVolmapPlan(waters, center, [1.0, 1.0, 1.0], (4.0, 4.0, 4.0))
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        s.PyVolmapPlan(waters, center, (1.0, 1.0), (4.0, 4.0, 4.0))
    with pytest.raises(RuntimeError, match="voxel grid of 100000 x 100000 x 100000 .* exceeds the limit"):
        s.PyCountInVoxelPlan(waters, center, (1e-4, 1e-4, 1e-4), (10.0, 10.0, 10.0))

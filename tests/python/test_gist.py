import numpy as np
import pytest

import sylo_py as s


def one_water():
    sysm = s.PySystem.from_arrays({"name": ["C", "OW", "HW1", "HW2"]})
    coords = np.array([[[0, 0, 0], [1.5, 0.5, 0.5], [2.5, 0.5, 0.5], [2.5, 1.5, 0.5]]] * 4, np.float32)
    return sysm, coords


def test_gist_grid_voxels_frames_and_errors():
    sysm, coords = one_water()
    solute = sysm.select_indices([0])
    plan = s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, origin=(0.0, 0.0, 0.0), dims=(2, 3, 4),
                            frame_indices=[3, 1, 1])
    counts, orient, origin, frames = plan.run(s.PyTrajectory.from_numpy(coords), sysm)
    assert counts.shape == (2, 3, 4) and orient.shape == (2, 3, 4, 12) and frames == 2
    assert counts[1, 0, 0] == 2.0 and counts.sum() == 2.0  # element [ix, iy, iz] is voxel (ix, iy, iz)
    assert orient[1, 0, 0].sum() == 2.0 and origin == (0.0, 0.0, 0.0)
    auto = s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, orientation_bins=0, max_frames=0)
    c, o, origin, frames = auto.run(s.PyTrajectory.from_numpy(coords), sysm)
    assert c.shape == (0, 0, 0) and o.shape == (0, 0, 0, 1) and origin == (0.0, 0.0, 0.0) and frames == 0
    with pytest.raises(RuntimeError, match="^gist grid requires both origin\\+dims or neither$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 0.0, origin=(0.0, 0.0, 0.0))
    with pytest.raises(RuntimeError, match="^parse error: gist dims must be positive$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, origin=(0.0, 0.0, 0.0), dims=(2, 0, 4))
    with pytest.raises(RuntimeError, match="^parse error: gist spacing must be > 0$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 0.0, frame_indices=[-1])
    with pytest.raises(RuntimeError, match="^gist frame_indices must be non-negative$"):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, frame_indices=[-1])
    with pytest.raises(OverflowError):
        s.PyGistGridPlan([2 ** 32], [2], [3], [True], solute, 1.0)
    with pytest.raises(TypeError):
        s.PyGistGridPlan([1], [2], [3], [True], solute, 1.0, length_scale=None)

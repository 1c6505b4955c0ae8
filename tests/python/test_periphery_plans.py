import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = pathlib.Path(__file__).resolve().parent / "reference"


def test_wavelet_matches_pywavelets(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    chunk = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm).read_chunk(max_frames=16)
    traj = s.PyTrajectory.from_numpy(chunk["coords"])
    ref = np.loadtxt(REF / "wavelet_md_xtc_res12.txt")
    m = s.PyWaveletPlan(sysm.select("resid 1"), sysm.select("resid 2")).run(traj, sysm)
    assert m.shape == (4, 8) and m.dtype == np.float32
    for level in range(4):
        np.testing.assert_allclose(m[level], ref[level] / np.sqrt(2.0) ** (level + 1), atol=2e-6)


def test_wavelet_edges_and_errors():
    sysm = s.PySystem.from_arrays({"name": ["A", "B"]})
    a, b = sysm.select_indices([0]), sysm.select_indices([1])
    coords = np.zeros((5, 2, 3), np.float32)
    coords[:, 1, 0] = [3, 1, 4, 4, 9]
    m = s.PyWaveletPlan(a, b).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert m.tolist() == [[1.0, 0.0], [-1.0, 0.0]]
    assert s.PyWaveletPlan(a, b).run(s.PyTrajectory.from_numpy(coords[:1]), sysm).shape == (0, 0)
    with pytest.raises(RuntimeError, match=r"^pbc must be 'orthorhombic' or 'none'$"):
        s.PyWaveletPlan(a, b, pbc="Orthorhombic")
    boxed = s.PyTrajectory.from_numpy(coords, box=np.array([5.0, 5.0, 5.0], np.float32))
    m = s.PyWaveletPlan(a, b, pbc="orthorhombic").run(boxed, sysm)
    assert m[0].tolist() == [0.5, 0.0]  # distances 2, 1, 1, 1 (3 and 4 imaged in a box of 5)
    with pytest.raises(TypeError):
        s.PyWaveletPlan(a, b).run(boxed, sysm, frame_indices=[0])


def test_check_chirality():
    sysm = s.PySystem.from_arrays({"name": list("ABCD")})
    coords = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]], np.float32)
    a, b, c, d = (sysm.select_indices([i]) for i in range(4))
    m = s.PyCheckChiralityPlan([(a, b, c, d), (a, c, b, d)]).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert m.tolist() == [[1.0, -1.0]]
    m = s.PyCheckChiralityPlan([]).run(s.PyTrajectory.from_numpy(np.repeat(coords, 3, axis=0)), sysm)
    assert m.shape == (3, 0)
    cases = [
        ([(a, b, c, d)], None),
        ([[a, b, c, d]], (TypeError, r"^argument 'groups': 'list' object cannot be converted to 'PyTuple'$")),
        ([(a, b, c)], (ValueError, r"^expected tuple of length 4, but got tuple of length 3$")),
        ([(a, b, c, "x")], (TypeError, r"^argument 'groups': 'str' object cannot be converted to 'PySelection'$")),
    ]
    for groups, err in cases:
        if err is None:
            s.PyCheckChiralityPlan(groups)
        else:
            with pytest.raises(err[0], match=err[1]):
                s.PyCheckChiralityPlan(groups)
    far = s.PySystem.from_arrays({"name": list("ABCDEFGHIJ")}).select_indices([9])
    with pytest.raises(RuntimeError, match=r"^mismatch: selection index 9 out of bounds for trajectory with 4 atoms$"):
        s.PyCheckChiralityPlan([(a, b, c, far)]).run(s.PyTrajectory.from_numpy(coords), sysm)
    assert s.__all__.index("PyCheckChiralityPlan") < s.__all__.index("PyMsdPlan")

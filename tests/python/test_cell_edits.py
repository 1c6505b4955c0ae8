"""Ion randomisation, cell volume and replication, crystal symmetry, dihedral
edits, the non-finite coordinate check and stripping."""
import math

import numpy as np
import pytest

import sylo_py as s
from test_geometry import cell_trajectory, make

ABCD = [[1, 0, 0], [0, 0, 0], [0, 0, 1], [0, 1, 1]]  # dihedral +90


def ion_system(resids, frames, box=(40, 40, 40)):
    sysm = s.PySystem.from_arrays({"name": ["X"] * len(resids), "resid": resids})
    coords = np.asarray(frames, np.float32)
    traj = s.PyTrajectory.from_numpy(coords, np.asarray(box, np.float32))
    return sysm, traj


@pytest.mark.parametrize("cls, args, d", [
    (s.PySetDihedralPlan, (180,), [-1, 0, 1]),
    (s.PySetDihedralPlan, (math.pi, False, "none", False), [-1, 0, 1]),
    (s.PyRotateDihedralPlan, (90,), [-1, 0, 1]),
    (s.PyRotateDihedralPlan, (-90,), [1, 0, 1]),
    (s.PyRotateDihedralPlan, (360,), [0, 1, 1]),
])
def test_dihedral_edit_worked_examples(cls, args, d):
    sysm, traj = make([ABCD])
    groups = [sysm.select_indices([i]) for i in range(4)]
    with pytest.raises(RuntimeError, match="^mismatch: selection index 7 out of bounds for trajectory with 4 atoms$"):
        cls(*groups, sysm.select_indices([3, 7]), *args).run(traj, sysm)  # 7: beyond the atoms
    traj.reset()
    out = cls(*groups, sysm.select_indices([3]), *args).run(traj, sysm)
    assert out.dtype == np.float32 and out.shape == (12,)
    np.testing.assert_allclose(out[9:], d, atol=1e-6)
    assert out[:9].tolist() == [1, 0, 0, 0, 0, 0, 0, 0, 1]


def test_set_dihedral_takes_the_short_way_and_trajectory_form():
    t = math.radians(-170)
    pts = np.array([[1, 0, 0], [0, 0, 0], [0, 0, 1], [math.cos(t), math.sin(t), 1]])
    sysm, traj = make([pts, pts], box=[[10, 10, 10], [10, 10, 10]])
    groups = [sysm.select_indices([i]) for i in range(4)]
    assert s.PyDihedralPlan(*groups).run(traj, sysm) == pytest.approx([-170, -170])
    traj.reset()
    turned = sysm.select_indices([3])
    d = s.PySetDihedralTrajectoryPlan(*groups, turned, 170, pbc="orthorhombic").run(traj, sysm)
    assert set(d) == {"coords", "box", "time_ps"} and d["coords"].shape == (2, 4, 3)
    assert d["time_ps"] is None and d["box"].tolist() == [[10, 10, 10]] * 2
    t = math.radians(170)  # -170 turned by -20 degrees
    np.testing.assert_allclose(d["coords"][0, 3], [math.cos(t), math.sin(t), 1], atol=1e-6)
    edited = s.PyTrajectory.from_numpy(d["coords"])
    assert s.PyDihedralPlan(*groups).run(edited, sysm) == pytest.approx([170, 170], abs=1e-4)
    traj.reset()
    same = s.PySetDihedralPlan(*groups, turned, -190).run(traj, sysm)
    assert np.array_equal(same, d["coords"].ravel())
    traj.reset()
    r = s.PyRotateDihedralTrajectoryPlan(*groups, turned, 0.0).run(traj, sysm, frame_indices=[1])
    assert r["coords"].shape == (1, 4, 3) and np.array_equal(r["coords"][0], np.float32(pts))


def test_set_dihedral_turns_a_molecule_split_by_the_cell(tmp_path):
    # B and D of the +90 dihedral moved by whole cell vectors: the turn to 180
    # goes about the imaged axis and D stays in its own cell.
    cell = np.array([[10.0, 0, 0], [3, 9, 0], [2, 3, 8]])
    abcd = np.array(ABCD, float)
    split = abcd + [0 * cell[0], cell[0], 0 * cell[0], cell[1]]
    sysm, traj = cell_trajectory(tmp_path / "split.trr", [split, abcd], cell)
    g = [sysm.select_indices([i]) for i in range(4)]
    turned = s.PySetDihedralTrajectoryPlan(*g, g[3], 180).run(traj(), sysm)["coords"]
    np.testing.assert_allclose(turned[0, 3], np.array([-1, 0, 1]) + cell[1], atol=1e-5)
    np.testing.assert_allclose(turned[1, 3], [-1, 0, 1], atol=1e-6)
    assert np.array_equal(turned[:, :3], np.float32([split, abcd])[:, :3])
    # A whole molecule turns bit for bit as without the image.
    plain = s.PySetDihedralPlan(*g, g[3], 180, pbc="none").run(traj(), sysm, frame_indices=[1])
    assert np.array_equal(plain, turned[1].ravel())
    with pytest.raises(RuntimeError, match="^mismatch: orthorhombic box required for PBC$"):
        s.PySetDihedralPlan(*g, g[3], 180, pbc="orthorhombic").run(traj(), sysm)
    # In an orthorhombic box the same holds for pbc "orthorhombic".
    box_split = abcd + [[0, 0, 0], [10, 0, 0], [0, 0, 0], [0, 10, 0]]
    sysm, traj = make([box_split], box=[[10, 10, 10]])
    g = [sysm.select_indices([i]) for i in range(4)]
    for pbc in ("auto", "orthorhombic"):
        traj.reset()
        out = s.PySetDihedralPlan(*g, g[3], 180, pbc=pbc).run(traj, sysm)
        np.testing.assert_allclose(out[9:], [-1, 10, 1], atol=1e-5)


def test_ions_seed_candidates_and_chunks():
    # Ion residues 1 and 2, solvent residues 3 and 4 (two atoms each).
    frames = [[[0, 0, 0], [1, 0, 0], [10, 0, 0], [11, 0, 0], [20, 0, 0], [21, 0, 0]]]
    sysm, traj = ion_system([1, 2, 3, 3, 4, 4], frames)
    ions = sysm.select_indices([0, 1])
    none_seed = s.PyRandomizeIonsPlan(ions).run(traj, sysm).reshape(6, 3)
    traj.reset()
    zero_seed = s.PyRandomizeIonsPlan(ions, 0).run(traj, sysm).reshape(6, 3)
    assert np.array_equal(none_seed, zero_seed)
    # Both candidates are used; the first draw from seed 0 takes the first.
    assert sorted(none_seed[:2, 0].tolist()) == [10, 20] and none_seed[0, 0] == 10
    traj.reset()
    with pytest.raises(RuntimeError, match="^mismatch: randomize_ions: failed to place ion within max_attempts$"):
        s.PyRandomizeIonsPlan(sysm.select_indices([0, 1, 2])).run(traj, sysm)

    rng = np.random.default_rng(5)
    many = rng.uniform(0, 30, (7, 12, 3)).astype(np.float32)
    sysm, _ = ion_system(list(range(1, 13)), many)
    plan = s.PyRandomizeIonsTrajectoryPlan(sysm.select_indices([0, 5]), 2**64 - 1, overlap=3.0, max_attempts=0)
    results = []
    for chunk in (1, 100, 1):
        traj = s.PyTrajectory.from_numpy(many, np.float32([30, 30, 30]), np.arange(7, dtype=np.float32))
        results.append(plan.run(traj, sysm, chunk_frames=chunk))
    assert all(np.array_equal(r["coords"], results[0]["coords"]) for r in results)
    assert results[0]["time_ps"].tolist() == list(range(7))


def test_volume_replication_and_symmetry():
    sysm, traj = make([[[1, 2, 3], [4, 5, 6]]], box=[[10, 20, 30]])
    assert s.PyVolumePlan().run(traj, sysm).tolist() == [6000]
    sel = sysm.select_indices([1, 0])
    cases = [
        (s.PyReplicateCellPlan(sel, (2, 1, 1)), [4, 5, 6, 1, 2, 3, 14, 5, 6, 11, 2, 3]),
        (s.PyReplicateCellPlan(sel, (1, 0, 1)), []),
        (s.PyXtalSymmPlan(sel, (2, 1, 1)), [4, 5, 6, 1, 2, 3, 14, 5, 6, 11, 2, 3]),
        (s.PyXtalSymmPlan(sel, (1, 1, 1), "none", [[1, 0, 0, 0, 1, 0, 0, 0, 1]]), [4, 5, 6, 1, 2, 3]),
        (s.PyXtalSymmPlan(sel, (0, 0, 0), symmetry_ops=np.array(
            [[1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1.0000000001]])), [5, 5, 6, 2, 2, 3]),
        (s.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=[list(range(12))]), [20, 84, 148, 11, 39, 67]),
    ]
    for plan, want in cases:
        traj.reset()
        out = plan.run(traj, sysm)
        assert out.dtype == np.float32 and out.tolist() == want


def test_check_structure_and_strip():
    nan, inf, big = float("nan"), float("inf"), float(np.finfo(np.float32).max)
    pts = [[[nan, 0, inf], [big, 0, 0], [0, 0, 0]], [[0, 0, 0], [1, 1, 1], [-inf, 2, 2]]]
    sysm, traj = make(pts, box=[[9, 9, 9], [9, 9, 9]])
    assert s.PyCheckStructurePlan(sysm.select_indices([0, 1, 2])).run(traj, sysm).tolist() == [1, 1]
    traj.reset()
    assert s.PyCheckStructurePlan(sysm.select_indices([])).run(traj, sysm).tolist() == [0, 0]
    traj.reset()
    d = s.PyStripTrajectoryPlan(sysm.select_indices([2, 1])).run(traj, sysm, frame_indices=[1])
    assert d["coords"].tolist() == [[[1, 1, 1], [-inf, 2, 2]]] and d["box"].tolist() == [[9, 9, 9]]
    traj.reset()
    empty = s.PyStripTrajectoryPlan(sysm.select_indices([])).run(traj, sysm)
    assert empty["coords"].shape == (2, 0, 3) and empty["box"].shape == (2, 3)
    traj.reset()
    assert s.PyStripPlan(sysm.select_indices([1])).run(traj, sysm).tolist() == [big, 0, 0, 1, 1, 1]
    traj.reset()
    zero = s.PyStripTrajectoryPlan(sysm.select_indices([0])).run(traj, sysm, frame_indices=[])
    assert zero["coords"].shape == (0, 1, 3) and zero["box"] is None and zero["time_ps"].shape == (0,)


def test_refusals_and_run_errors():
    sysm, traj = make([ABCD])
    sel = sysm.select_indices([0])
    far = s.PySystem.from_arrays({"name": ["X"] * 9}).select_indices([8])
    g = [sysm.select_indices([i]) for i in range(4)]
    bad_pbc = "pbc must be 'orthorhombic' or 'none'"
    oob = "mismatch: selection index 8 out of bounds for trajectory with 4 atoms"
    cases = [
        (lambda: s.PyReplicateCellPlan(sel, [1, 1, 1]), TypeError,
         "argument 'repeats': 'list' object cannot be converted to 'tuple'"),
        (lambda: s.PyReplicateCellPlan(sel, (1, 1)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda: s.PyReplicateCellPlan(sel, (-1, 1, 1)), OverflowError, "can't convert negative int to unsigned"),
        (lambda: s.PyReplicateCellPlan(sel, (1, 1, 1), "none"), RuntimeError, "replicate_cell requires pbc='orthorhombic'"),
        (lambda: s.PyReplicateCellPlan(sel, (1, 1, 1), "Orthorhombic"), RuntimeError, bad_pbc),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), "none"), RuntimeError, "xtalsymm requires pbc='orthorhombic'"),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), "x", []), RuntimeError,
         "symmetry_ops must contain at least one transform"),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), "x", [[1] * 9]), RuntimeError, bad_pbc),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=[[1] * 8]), RuntimeError,
         "each symmetry op must have 9 (3x3), 12 (3x4), or 16 (4x4) values"),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=[[0] * 14 + [0.001, 1]]), RuntimeError,
         "4x4 symmetry op must be affine with last row [0,0,0,1]"),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=["abc"]), TypeError,
         "argument 'symmetry_ops': a str cannot be extracted as a list"),
        (lambda: s.PyXtalSymmPlan(sel, (1, 1, 1), symmetry_ops=5), TypeError,
         "argument 'symmetry_ops': 'int' object cannot be converted to 'Sequence'"),
        (lambda: s.PyVolumePlan(sel), TypeError, "PyVolumePlan.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: s.PyRandomizeIonsPlan(sel, -1), OverflowError, "can't convert negative int to unsigned"),
        (lambda: s.PyRandomizeIonsPlan(sel, by=None), TypeError, "argument 'by': must be real number, not NoneType"),
        (lambda: s.PyRandomizeIonsPlan(sel, max_attempts=1.5), TypeError,
         "argument 'max_attempts': 'float' object cannot be interpreted as an integer"),
        (lambda: s.PySetDihedralPlan(*g, sel, 10, pbc="Orthorhombic"), RuntimeError,
         "pbc must be 'auto', 'orthorhombic' or 'none'"),
        (lambda: s.PySetDihedralPlan(*g, sel, None), TypeError, "argument 'target': must be real number, not NoneType"),
        (lambda: s.PyRotateDihedralPlan(*g, sel), TypeError,
         "PyRotateDihedralPlan.__new__() missing 1 required positional argument: 'angle'"),
        (lambda: s.PySetDihedralPlan(*g, sel, 10, pbc="orthorhombic").run(traj, sysm), RuntimeError,
         "mismatch: orthorhombic box required for PBC"),
        (lambda: s.PySetDihedralPlan(g[0], g[1], g[2], far, sel, 0).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyRotateDihedralTrajectoryPlan(g[0], far, g[2], g[3], sel, 0).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyRandomizeIonsPlan(far).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyRandomizeIonsPlan(sel, around=far).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyRandomizeIonsPlan(sel).run(traj, sysm), RuntimeError, "mismatch: box vectors required"),
        (lambda: s.PyReplicateCellPlan(far, (1, 1, 1)).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyReplicateCellPlan(sel, (1, 1, 1)).run(traj, sysm), RuntimeError,
         "mismatch: replicate_cell requires box vectors"),
        (lambda: s.PyReplicateCellPlan(sel, (2**62, 4, 1)).run(traj, sysm), RuntimeError,
         "invalid: replicate_cell output size overflows"),
        (lambda: s.PyXtalSymmPlan(far, (1, 1, 1), symmetry_ops=[[1] * 9]).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyVolumePlan().run(traj, sysm), RuntimeError,
         "mismatch: volume requires orthorhombic or triclinic box"),
        (lambda: s.PyStripPlan(far).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyStripTrajectoryPlan(far).run(traj, sysm), RuntimeError, oob),
        (lambda: s.PyCheckStructurePlan(far).run(traj, sysm), RuntimeError, oob),
    ]
    for call, exc, message in cases:
        traj.reset()
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message


def test_names_and_signatures():
    names = list(s.__all__)
    geometry = ["PyPuckerPlan", "PyRotateDihedralPlan", "PyRotateDihedralTrajectoryPlan", "PySetDihedralPlan",
                "PySetDihedralTrajectoryPlan", "PyCheckChiralityPlan"]
    assert [names.index(n) for n in geometry] == list(range(names.index("PyPuckerPlan"), names.index("PyPuckerPlan") + 6))
    assert names.index("PyHausdorffPlan") + 1 == names.index("PyCheckStructurePlan")
    transform = ["PyFixImageBondsTrajectoryPlan", "PyRandomizeIonsPlan", "PyRandomizeIonsTrajectoryPlan",
                 "PyClosestAtomPlan"]
    start = names.index(transform[0])
    assert [names.index(n) for n in transform] == list(range(start, start + 4))
    cell = ["PyAutoImageTrajectoryPlan", "PyReplicateCellPlan", "PyVolumePlan", "PyXtalSymmPlan", "PyStripPlan",
            "PyStripTrajectoryPlan", "PyMeanStructurePlan"]
    start = names.index(cell[0])
    assert [names.index(n) for n in cell] == list(range(start, start + 7))
    sigs = {
        "PyVolumePlan": "()",
        "PyXtalSymmPlan": '(selection, repeats, pbc="orthorhombic", symmetry_ops=None)',
        "PyReplicateCellPlan": '(selection, repeats, pbc="orthorhombic")',
        "PyRandomizeIonsTrajectoryPlan":
            "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, max_attempts=1000)",
        "PyRotateDihedralPlan": "(sel_a, sel_b, sel_c, sel_d, rotate_selection, angle, mass_weighted=False, "
                                "degrees=True)",
        "PySetDihedralTrajectoryPlan": '(sel_a, sel_b, sel_c, sel_d, rotate_selection, target, mass_weighted=False, '
                                       'pbc="auto", degrees=True, range360=False)',
        "PyStripTrajectoryPlan": "(selection)",
        "PyCheckStructurePlan": "(selection)",
    }
    for name, sig in sigs.items():
        cls = getattr(s, name)
        assert cls.__text_signature__ == sig
    assert "frame_indices" in s.PyXtalSymmPlan.run.__text_signature__
    for cls in (s.PyReplicateCellPlan, s.PyStripPlan, s.PyVolumePlan):
        assert "frame_indices" in cls.run.__text_signature__

"""Geometry plans against stored MDTraj and MDAnalysis numbers (made by
reference/make_geometry_reference.py, which names the peer versions)."""
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = np.load(pathlib.Path(__file__).parent / "reference" / "geometry_peers.npz")


def angle_diff(a, b):
    return np.abs((np.asarray(a, np.float64) - b + 180.0) % 360.0 - 180.0)


@pytest.fixture
def adk(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "peer" / "adk_oplsaa.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "peer" / "adk_oplsaa.xtc"), sysm)
    return sysm, traj


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    traj = s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)
    return sysm, traj


def test_backbone_dihedrals_match_peers(adk):
    sysm, traj = adk
    cache = {}

    def sel(i):
        return cache.setdefault(int(i), sysm.select_indices([int(i)]))

    # The stored peer numbers are taken without images: pbc "none" measures
    # the atoms as they lie (the default images, against the imaged numbers
    # of test_structure.py).
    quads = [tuple(sel(i) for i in q) for q in np.concatenate([REF["adk_phi_idx"], REF["adk_psi_idx"]])]
    ours = s.PyMultiDihedralPlan(quads, pbc="none").run(traj, sysm)
    n_phi = len(REF["adk_phi_idx"])
    for peer in ("mdtraj", "mdanalysis"):
        assert angle_diff(ours[:, :n_phi], REF[f"adk_phi_{peer}"]).max() < 1e-3
        assert angle_diff(ours[:, n_phi:], REF[f"adk_psi_{peer}"]).max() < 1e-3
    traj.reset()
    q = REF["adk_psi_idx"][100]
    single = s.PyDihedralPlan(*(sel(i) for i in q), pbc="none").run(traj, sysm)
    assert np.array_equal(single, ours[:, n_phi + 100])


def test_native_contacts_match_mdanalysis(adk):
    sysm, traj = adk
    a, b = sysm.select_indices(REF["adk_q_a"].tolist()), sysm.select_indices(REF["adk_q_b"].tolist())
    q = s.PyNativeContactsPlan(a, b, cutoff=7.0).run(traj, sysm)
    assert np.abs(q - REF["adk_q_mdanalysis"]).max() < 1e-6


def test_water_distances_match_mdanalysis(water):
    sysm, traj = water
    frames = REF["water_frames"].tolist()
    a, b = sysm.select_indices(REF["water_a"].tolist()), sysm.select_indices(REF["water_b"].tolist())
    pw = s.PyPairwiseDistancePlan(a, b, "orthorhombic").run(traj, sysm)
    assert pw.shape[1] == len(REF["water_a"]) * len(REF["water_b"])
    assert np.abs(pw[frames] - REF["water_pairwise"].reshape(len(frames), -1)).max() < 1e-4
    traj.reset()
    md = s.PyMindistPlan(a, b, "orthorhombic").run(traj, sysm, frame_indices=frames)
    assert np.abs(md - REF["water_mindist"]).max() < 1e-4
    traj.reset()
    point = tuple(REF["water_point_xyz"].tolist())
    pt = s.PyDistanceToPointPlan(a, point, "orthorhombic").run(traj, sysm)
    assert np.abs(pt[frames] - REF["water_point"]).max() < 1e-4


def test_water_shell_and_neighbour_lists_match_capped_distance(water):
    sysm, traj = water
    frames = REF["water_frames"].tolist()
    target = sysm.select_indices(REF["water_shell"].tolist())
    probe_idx = REF["water_probe"]
    probe = sysm.select_indices(probe_idx.tolist())
    cutoff = float(REF["water_cutoff"])
    nl = s.PySearchNeighborListPlan(target, probe, cutoff, "orthorhombic").run(traj, sysm, frame_indices=frames)
    traj.reset()
    shell = s.PyWatershellPlan(target, probe, cutoff, "orthorhombic").run(traj, sysm, frame_indices=frames)
    pairs, dist = REF["water_capped_pairs"], REF["water_capped_d"]
    for k, f in enumerate(frames):
        rows = pairs[:, 0] == f
        want = set(probe_idx[pairs[rows, 2]].tolist())
        near = set(probe_idx[pairs[rows & (np.abs(dist - cutoff) < 1e-5), 2]].tolist())
        got = set(nl["indices"][nl["offsets"][k]:nl["offsets"][k + 1]].tolist())
        assert got - near == want - near
        assert abs(shell[k] - len(want)) <= len(near)

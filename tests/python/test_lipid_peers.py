"""Our lipid plans against lipyphilic and MDAnalysis on the same files.

The peers' numbers were stored by make_lipid_reference.py (it names the peer
versions); the membranes are rebuilt here with the same seeds and writers.
"""

import pathlib

import numpy as np
import pytest

import make_lipid_reference as spec
import membrane
import sylo_py as s

REF = np.load(pathlib.Path(__file__).resolve().parent / "data" / "lipid_peer_reference.npz")
N = 2 * membrane.N_SIDE**2


@pytest.fixture(scope="module")
def bilayer(tmp_path_factory):
    _, xtc, _ = membrane.bilayer_files(tmp_path_factory.mktemp("peer_bilayer"))
    sysm = membrane.system_for(N, membrane.BEADS)
    return sysm, lambda: s.PyTrajectory.open_xtc(str(xtc), sysm)


def run(plan, bilayer):
    sysm, open_traj = bilayer
    return plan.run(open_traj(), sysm)


def test_reference_names_its_peers():
    assert any(p.startswith("lipyphilic ") for p in REF["peers"].tolist())


def test_leaflets_and_flip_flops(bilayer):
    sysm, _ = bilayer
    heads = sysm.select(spec.HEADS)
    for bins, key in ((1, "leaflets_bins1"), (4, "leaflets_bins4")):
        assert np.array_equal(run(s.PyLipidLeafletPlan(heads, bins=bins), bilayer)["values"], REF[key]), key
    mid = sysm.select(f"resid {membrane.FLIPPER + 1} and {spec.HEADS}")
    labels = run(s.PyLipidLeafletPlan(heads, midplane_selection=mid, midplane_cutoff=spec.MIDPLANE_CUTOFF),
                 bilayer)["values"]
    assert np.array_equal(labels, REF["leaflets_midplane"])
    assert (labels == 0).any()
    events = run(s.PyLipidFlipFlopPlan(labels.astype(np.int8), residue_ids=list(range(N)), frame_cutoff=2),
                 bilayer)
    done = [i for i, st in enumerate(events["success"]) if st != "Ongoing"]
    peer_done = [i for i, st in enumerate(REF["flip_flop_success"].tolist()) if st != "Ongoing"]
    assert events["events"][done].tolist() == REF["flip_flops"][peer_done].tolist()
    assert [events["success"][i] for i in done] == [REF["flip_flop_success"][i] for i in peer_done]
    assert done


def test_neighbours_and_largest_cluster(bilayer):
    sysm, _ = bilayer
    heads = sysm.select(spec.HEADS)
    counts = run(s.PyLipidNeighbourPlan(heads, cutoff=spec.NEIGHBOUR_CUTOFF), bilayer)["values"]
    assert np.array_equal(counts, REF["neighbour_counts"])
    largest = run(s.PyLipidLargestClusterPlan(heads, cutoff=spec.NEIGHBOUR_CUTOFF), bilayer)["values"][0]
    assert np.array_equal(largest, REF["largest_cluster"])


def test_heights_and_thickness(bilayer):
    sysm, _ = bilayer
    every, heads, tail = sysm.select(spec.ALL), sysm.select(spec.HEADS), sysm.select(spec.TAIL)
    for bins, key in ((1, "z_positions"), (4, "z_positions_bins4")):
        ours = run(s.PyLipidZPositionPlan(every, heads, bins=bins), bilayer)["values"]
        assert np.allclose(ours, REF[key], rtol=0, atol=1e-4), key
    assert np.allclose(run(s.PyLipidZThicknessPlan(tail), bilayer)["values"], REF["z_thickness"], rtol=0, atol=1e-4)
    leaflets = REF["leaflets_bins1"].astype(np.int8)
    thick = run(s.PyLipidMembraneThicknessPlan(heads, leaflets), bilayer)["values"][0]
    assert np.allclose(thick, REF["memb_thickness"], rtol=0, atol=1e-4)


def test_area_per_lipid(bilayer):
    sysm, _ = bilayer
    leaflets = REF["leaflets_bins1"].astype(np.int8)
    areas = run(s.PyLipidAreaPlan(sysm.select(spec.HEADS), leaflets), bilayer)["values"]
    assert np.allclose(areas, REF["areas"], rtol=1e-4, atol=0)
    for code in (1, -1):
        assert np.allclose(np.where(leaflets == code, areas, 0).sum(axis=0), 64.0 * 64.0, rtol=1e-5)


def test_order_tilt_msd_and_registration(bilayer):
    sysm, _ = bilayer
    scc = run(s.PyLipidSccPlan(sysm.select(spec.TAIL)), bilayer)["values"]
    assert np.allclose(scc, REF["scc"], rtol=0, atol=1e-5)
    tilt = run(s.PyLipidZAnglePlan(sysm.select("name PO4"), sysm.select("name GL")), bilayer)["values"]
    assert np.allclose(tilt, REF["z_angles"], rtol=0, atol=1e-3)
    msd = run(s.PyLipidMsdPlan(sysm.select(spec.HEADS), length_scale=0.1), bilayer)["values"]
    assert np.allclose(msd, REF["msd"], rtol=1e-4, atol=0)
    leaflets = REF["leaflets_bins1"].astype(np.int8)
    reg = run(s.PyLipidRegistrationPlan(sysm.select(spec.HEADS), sysm.select("name C2"), leaflets,
                                        bins=spec.REGISTRATION_BINS), bilayer)["values"][0]
    assert np.allclose(reg, REF["registration"], rtol=0, atol=1e-5, equal_nan=True)
    assert np.isfinite(reg).any()
    # Smoothed: the same periodic Gaussian, on 1 Å cells.
    for sd in spec.SMOOTHING_SD:
        reg = run(s.PyLipidRegistrationPlan(sysm.select(spec.HEADS), sysm.select("name C2"), leaflets,
                                            bins=spec.SMOOTHED_BINS, gaussian_sd=sd), bilayer)["values"][0]
        assert np.isfinite(reg).all()
        assert np.allclose(reg, REF[f"registration_sd{sd:g}"], rtol=0, atol=1e-5), sd


def test_vesicle_leaflets_match_leaflet_finder(tmp_path):
    _, xtc, _ = membrane.vesicle_files(tmp_path)
    n = REF["vesicle_group0"].size + REF["vesicle_group1"].size
    sysm = membrane.system_for(n, ("PO4", "C1"))
    out = s.PyLipidCurvedLeafletPlan(sysm.select(spec.HEADS), cutoff=spec.VESICLE_CUTOFF).run(
        s.PyTrajectory.open_xtc(str(xtc), sysm), sysm)
    labels = out["values"][:, 0]
    # The larger group is the outer shell here.
    assert np.flatnonzero(labels == 1).tolist() == sorted(REF["vesicle_group0"].tolist())
    assert np.flatnonzero(labels == -1).tolist() == sorted(REF["vesicle_group1"].tolist())

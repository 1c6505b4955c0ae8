import inspect

import numpy as np
import pytest

import membrane
import sylo_py as s

N_LIPIDS = 2 * membrane.N_SIDE**2


@pytest.fixture(scope="module")
def bilayer(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bilayer")
    _, xtc, frames = membrane.bilayer_files(folder)
    sysm = membrane.system_for(N_LIPIDS, membrane.BEADS)
    return sysm, xtc, frames


def open_traj(sysm, xtc):
    return s.PyTrajectory.open_xtc(str(xtc), sysm)


def leaflet_table(sysm, xtc, **kw):
    return s.PyLipidLeafletPlan(sysm.select("name PO4"), **kw).run(open_traj(sysm, xtc), sysm)


SIGNATURES = {
    "PyLipidLeafletPlan": "(selection, midplane_selection=None, midplane_cutoff=0.0, bins=1, length_scale=None)",
    "PyLipidAreaPlan": "(selection, leaflets, length_scale=None)",
    "PyLipidZPositionPlan": "(membrane_selection, height_selection, bins=1, length_scale=None)",
    "PyLipidZThicknessPlan": "(selection, length_scale=None)",
    "PyLipidZAnglePlan": "(atom_a, atom_b, degrees=True, length_scale=None)",
    "PyLipidMsdPlan": "(selection, com_removal_selection=None, length_scale=None)",
    "PyLipidSccPlan": "(selection, normals=None, length_scale=None)",
    "PyLipidFlipFlopPlan": "(leaflets, residue_ids=None, frame_cutoff=1)",
    "PyLipidNeighbourPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidRegistrationPlan":
        "(upper_selection, lower_selection, leaflets, bins=1, gaussian_sd=0.0, length_scale=None)",
    "PyLipidCurvedLeafletPlan":
        "(selection, cutoff=15.0, midplane_selection=None, midplane_cutoff=0.0, length_scale=None)",
    "PyLipidLargestClusterPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidNeighbourMatrixPlan": "(selection, cutoff=10.0, length_scale=None)",
    "PyLipidMembraneThicknessPlan": "(selection, leaflets, bins=1, length_scale=None)",
    "PyHydrophobicDefectPlan":
        "(lipid_selection, reference_selection, voxel_size=1.0, z_bounds=None, probe_radius=None, "
        "defect_radius=None, length_scale=None, grid_mode=\"voxel_centers\", leaflet=\"both\", "
        "midplane_selection=None, leaflet_bins=1)",
    "lipid_scd_chunk_array": "(coords, idx_a, idx_b, axis, pbc=\"none\", box_lengths=None)",
    "lipid_neighbour_composition_array": "(matrix, labels, label_values)",
    "binned_statistic_2d_array": "(x, y, values, x_edges, y_edges, statistic)",
    "nearest_fill_grid_array": "(grid, tile)",
    "haar_details_array": "(series)",
    "mode_corr_array": "(vecs, average_coords, pairs)",
    "mode_trajout_array": "(average_coords, mode_vec, pcmin, pcmax, nframes, factor)",
}


def test_text_signatures():
    for name, sig in SIGNATURES.items():
        obj = getattr(s, name)
        assert obj.__text_signature__ == sig, name
    assert "select one tail per plan" in s.PyLipidSccPlan.__doc__
    for name in ("PyLipidAreaPlan", "PyLipidZThicknessPlan", "PyLipidNeighbourPlan", "PyLipidMsdPlan"):
        assert "\u00c5" in getattr(s, name).__doc__ and "length_scale" in getattr(s, name).__doc__
    assert s.PyLipidFlipFlopPlan.run.__text_signature__ == (
        '($self, traj, system, chunk_frames=None, device="auto", *, backend="serial", client=None, n_blocks=None)')


def test_leaflets_flip_flop_and_layouts(bilayer):
    sysm, xtc, _ = bilayer
    out = leaflet_table(sysm, xtc, bins=0)
    assert list(out) == ["values", "residue_ids", "frames", "kind"]
    values = out["values"]
    assert values.dtype == np.float32 and values.shape == (N_LIPIDS, membrane.N_FRAMES)
    assert out["kind"] == "leaflets" and out["residue_ids"] == list(range(1, N_LIPIDS + 1))
    assert out["frames"] == list(range(membrane.N_FRAMES))
    half = N_LIPIDS // 2
    others = np.delete(np.arange(half), membrane.FLIPPER)
    assert np.all(values[others] == 1) and np.all(values[half:] == -1)
    flipper = values[membrane.FLIPPER]
    assert np.all(flipper[:4] == 1) and np.all(flipper[-3:] == -1)

    labels = values.astype(np.int8)
    events = s.PyLipidFlipFlopPlan(labels, residue_ids=out["residue_ids"], frame_cutoff=2).run(
        open_traj(sysm, xtc), sysm)
    assert list(events) == ["events", "success", "residue_ids"]
    assert events["events"].dtype == np.int32 and events["events"].shape == (1, 4)
    assert events["events"][0, 0] == membrane.FLIPPER + 1 and events["events"][0, 3] == -1
    assert events["success"] == ["Success"]
    # A Fortran-ordered copy and a reversed view are read in logical order.
    fortran = s.PyLipidFlipFlopPlan(np.asfortranarray(labels), frame_cutoff=2).run(open_traj(sysm, xtc), sysm)
    assert fortran["events"].tolist() == [[membrane.FLIPPER] + events["events"][0, 1:].tolist()]
    backwards = s.PyLipidFlipFlopPlan(labels[:, ::-1], frame_cutoff=2).run(open_traj(sysm, xtc), sysm)
    assert backwards["events"][0, 3] == 1
    with pytest.raises(TypeError, match=r"^argument 'leaflets': 'ndarray' object cannot be converted to "):
        s.PyLipidFlipFlopPlan(labels.astype(np.int64))
    with pytest.raises(TypeError, match=r"^argument 'leaflets'"):
        s.PyLipidAreaPlan(sysm.select("name PO4"), labels[:, 0])
    with pytest.raises(ValueError, match=r"^residue_ids length must match leaflets rows$"):
        s.PyLipidFlipFlopPlan(labels, residue_ids=[1, 2])
    with pytest.raises(TypeError, match=r"^argument 'residue_ids'"):
        s.PyLipidFlipFlopPlan(labels, residue_ids="ab")
    empty = s.PyLipidFlipFlopPlan(np.zeros((0, 3), np.int8)).run(open_traj(sysm, xtc), sysm)
    assert empty["events"].shape == (0, 4) and empty["success"] == [] and empty["residue_ids"] == []


@pytest.mark.parametrize("row, cutoff, expected", [
    ([1, 1, -1, 1], 1, [(1, 2, -1, "Success"), (2, 3, 1, "Success")]),
    ([1, -1, -1], 2, [(0, 1, -1, "Success")]),
    ([1, 0, 0, 1, 1], 2, [(0, 3, 1, "Fail")]),
    ([1, 0, 0], 2, [(0, 2, 0, "Ongoing")]),
    ([1, 1, -1], 2, []),
])
def test_flip_flop_rows(bilayer, row, cutoff, expected):
    sysm, xtc, _ = bilayer
    out = s.PyLipidFlipFlopPlan(np.array([row], np.int8), frame_cutoff=cutoff).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(ValueError, match="^frame_cutoff must be >= 1, got 0$"):  # an event lasts a frame or more
        s.PyLipidFlipFlopPlan(np.array([row], np.int8), frame_cutoff=0)
    assert [tuple(e[1:]) + (st,) for e, st in zip(out["events"].tolist(), out["success"])] == expected
    assert all(e[0] == 0 for e in out["events"].tolist())


def test_area_heights_and_thickness(bilayer):
    sysm, xtc, frames = bilayer
    heads = sysm.select("name PO4")
    labels = leaflet_table(sysm, xtc)["values"].astype(np.int8)
    area = s.PyLipidAreaPlan(heads, labels).run(open_traj(sysm, xtc), sysm)
    assert area["kind"] == "area_per_lipid"
    for code in (1, -1):
        sums = np.where(labels == code, area["values"], 0).sum(axis=0, dtype=np.float64)
        assert np.allclose(sums, 64.0 * 64.0, rtol=1e-5)
    one_column = labels[:, :1]
    single = s.PyLipidAreaPlan(heads, one_column).run(open_traj(sysm, xtc), sysm)
    assert single["values"].shape == area["values"].shape
    with pytest.raises(RuntimeError, match=r"^mismatch: lipid_area processed more frames than provided in leaflets$"):
        s.PyLipidAreaPlan(heads, labels[:, :3]).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(RuntimeError, match=r"^mismatch: lipid_area leaflets must have shape"):
        s.PyLipidAreaPlan(heads, labels[:5]).run(open_traj(sysm, xtc), sysm)

    everything = sysm.select("all")
    thick = s.PyLipidMembraneThicknessPlan(heads, labels, bins=0).run(open_traj(sysm, xtc), sysm)
    assert thick["values"].shape == (1, membrane.N_FRAMES) and thick["residue_ids"] == [0]
    assert np.all(np.abs(thick["values"] - 28.0) < 1.0)
    ext = s.PyLipidZThicknessPlan(everything).run(open_traj(sysm, xtc), sysm)
    assert np.all(np.abs(ext["values"][: N_LIPIDS // 2][:, 0] - 12.0) < 2.0)
    zpos = s.PyLipidZPositionPlan(everything, heads, bins=2).run(open_traj(sysm, xtc), sysm)
    assert zpos["kind"] == "z_positions" and np.all(np.abs(zpos["values"][N_LIPIDS // 2:, 0] + 14.0) < 2.0)
    # Lengths follow length_scale.
    nm = s.PyLipidZThicknessPlan(everything, length_scale=0.1).run(open_traj(sysm, xtc), sysm)
    assert np.allclose(nm["values"], ext["values"] * 0.1, rtol=1e-5)
    with pytest.raises(RuntimeError, match=r"^parse error: lipid_leaflets length_scale must be > 0$"):
        leaflet_table(sysm, xtc, length_scale=0.0)


def test_frames_count_processed_positions(bilayer, tmp_path):
    sysm, _, frames = bilayer
    long = np.concatenate([frames, frames, frames])
    path = tmp_path / "long.xtc"
    membrane.write_xtc(path, long, membrane.BILAYER_BOX)
    out = s.PyLipidZThicknessPlan(sysm.select("all")).run(open_traj(sysm, path), sysm, frame_indices=[10, 20, 30])
    assert out["frames"] == [0, 1, 2] and out["values"].shape == (N_LIPIDS, 3)


def test_neighbours_matrix_clusters_and_composition(bilayer):
    sysm, xtc, _ = bilayer
    heads = sysm.select("name PO4")
    counts = s.PyLipidNeighbourPlan(heads, cutoff=10.0).run(open_traj(sysm, xtc), sysm)["values"]
    matrix = s.PyLipidNeighbourMatrixPlan(heads, cutoff=10.0).run(open_traj(sysm, xtc), sysm)
    assert matrix["kind"] == "neighbour_matrix" and matrix["values"].shape == (N_LIPIDS**2, membrane.N_FRAMES)
    assert len(matrix["residue_ids"]) == N_LIPIDS
    per_frame = matrix["values"].T.reshape(membrane.N_FRAMES, N_LIPIDS, N_LIPIDS)
    assert np.array_equal(per_frame, per_frame.transpose(0, 2, 1))
    assert np.array_equal(per_frame.sum(axis=2).T, counts)
    labels = leaflet_table(sysm, xtc)["values"].astype(np.int64)
    comp = s.lipid_neighbour_composition_array(per_frame.astype(np.int64), labels, np.array([1, -1], np.int64))
    assert comp.dtype == np.int32 and comp.shape == (membrane.N_FRAMES, N_LIPIDS, 2)
    assert np.array_equal(comp.sum(axis=2).T, counts)
    assert comp[0, N_LIPIDS - 1, 0] == 0  # heads of the lower leaflet are far from the upper one
    largest = s.PyLipidLargestClusterPlan(heads, cutoff=10.0).run(open_traj(sysm, xtc), sysm)
    # The flipper joins the lower leaflet's cluster once it has crossed.
    assert largest["residue_ids"] == [0] and np.all(largest["values"][0, :4] == N_LIPIDS // 2)
    assert np.all(largest["values"][0, -3:] == N_LIPIDS // 2 + 1)
    with pytest.raises(RuntimeError, match=r"^parse error: lipid_neighbours cutoff must be > 0$"):
        s.PyLipidNeighbourPlan(heads, cutoff=0.0).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(RuntimeError, match=r"^parse error: lipid_largest_cluster cutoff must be > 0$"):
        s.PyLipidLargestClusterPlan(heads, cutoff=float("nan")).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(ValueError, match=r"^labels must have shape \(n_residues, n_frames\)$"):
        s.lipid_neighbour_composition_array(per_frame.astype(np.int64), labels.T.copy(), np.array([1], np.int64))


def test_order_tilt_and_msd(bilayer):
    sysm, xtc, _ = bilayer
    tails = sysm.select("name C1 or name C2")
    scc = s.PyLipidSccPlan(tails).run(open_traj(sysm, xtc), sysm)
    assert scc["kind"] == "scc" and np.all(scc["values"][N_LIPIDS // 2:] > 0.5)
    z = np.zeros((N_LIPIDS, 1, 3), np.float32)
    z[:, 0, 2] = 1
    with_normals = s.PyLipidSccPlan(tails, normals=z).run(open_traj(sysm, xtc), sysm)
    assert np.allclose(with_normals["values"], scc["values"])
    with pytest.raises(ValueError, match=r"^normals must have shape \(n_residues, n_frames, 3\)$"):
        s.PyLipidSccPlan(tails, normals=np.zeros((N_LIPIDS, 1, 4), np.float32))
    with pytest.raises(TypeError, match=r"^argument 'normals'"):
        s.PyLipidSccPlan(tails, normals=z.astype(np.float64))
    with pytest.raises(RuntimeError, match=r"^mismatch: lipid_scc normals must have shape"):
        s.PyLipidSccPlan(tails, normals=z[:3]).run(open_traj(sysm, xtc), sysm)

    heads, glyc = sysm.select("name PO4"), sysm.select("name GL")
    tilt = s.PyLipidZAnglePlan(heads, glyc).run(open_traj(sysm, xtc), sysm)
    assert tilt["residue_ids"] == list(range(1, N_LIPIDS + 1))
    assert np.all(tilt["values"][N_LIPIDS // 2:, 0] > 150)  # lower heads point down
    rad = s.PyLipidZAnglePlan(heads, glyc, degrees=False).run(open_traj(sysm, xtc), sysm)
    assert np.allclose(np.degrees(rad["values"]), tilt["values"], atol=1e-3)
    with pytest.raises(TypeError, match=r"^argument 'degrees'"):
        s.PyLipidZAnglePlan(heads, glyc, degrees=1)

    msd = s.PyLipidMsdPlan(heads).run(open_traj(sysm, xtc), sysm)
    assert msd["kind"] == "lateral_msd" and np.all(msd["values"][:, 0] == 0)
    assert msd["values"].shape == (N_LIPIDS, membrane.N_FRAMES)


def test_registration_curved_and_vesicle(bilayer, tmp_path):
    sysm, xtc, _ = bilayer
    heads = sysm.select("name PO4")
    labels = leaflet_table(sysm, xtc)["values"].astype(np.int8)
    reg = s.PyLipidRegistrationPlan(heads, heads, labels, bins=4, gaussian_sd=-2.0).run(open_traj(sysm, xtc), sysm)
    assert reg["kind"] == "registration" and reg["values"].shape == (1, membrane.N_FRAMES)
    # Two lipids in every cell of both leaflets while the lattices are whole:
    # no variance, no correlation.
    assert np.isnan(reg["values"][0, 0]) and np.all(np.abs(np.nan_to_num(reg["values"])) <= 1)
    with pytest.raises(RuntimeError, match=r"^mismatch: lipid_registration selections and leaflets must cover"):
        s.PyLipidRegistrationPlan(heads, heads, labels[:3]).run(open_traj(sysm, xtc), sysm)

    flat = s.PyLipidCurvedLeafletPlan(heads, cutoff=12.0).run(open_traj(sysm, xtc), sysm)
    # A flat bilayer splits into the two leaflets; which one is outer depends
    # on the mean distance from the box centre alone.
    flat_vals, ref = flat["values"][:, :3], leaflet_table(sysm, xtc)["values"][:, :3]
    assert np.array_equal(flat_vals, ref) or np.array_equal(flat_vals, -ref)

    _, vxtc, vframes = membrane.vesicle_files(tmp_path)
    n_out, n_in = 300, 160
    vsys = membrane.system_for(n_out + n_in, ("PO4", "C1"))
    curved = s.PyLipidCurvedLeafletPlan(vsys.select("name PO4"), cutoff=8.0).run(
        s.PyTrajectory.open_xtc(str(vxtc), vsys), vsys)
    assert np.all(curved["values"][:n_out] == 1) and np.all(curved["values"][n_out:] == -1)
    with pytest.raises(RuntimeError, match=r"^parse error: lipid_curved_leaflets cutoff must be > 0$"):
        s.PyLipidCurvedLeafletPlan(heads, cutoff=-1.0).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(RuntimeError, match=r"^mismatch: lipid_curved_leaflets static selection is empty$"):
        s.PyLipidCurvedLeafletPlan(heads, midplane_selection=heads).run(open_traj(sysm, xtc), sysm)


def test_selection_from_a_larger_system_is_refused(bilayer):
    sysm, xtc, _ = bilayer
    bigger = membrane.system_for(N_LIPIDS + 1, membrane.BEADS)
    sel = bigger.select(f"resid {N_LIPIDS + 1}")
    with pytest.raises(ValueError,
                       match=rf"^PyLipidZThicknessPlan: the selection 'resid {N_LIPIDS + 1}' was made on a system "
                             rf"of {4 * N_LIPIDS + 4} atoms, not on the run's system of {4 * N_LIPIDS} atoms: "):
        s.PyLipidZThicknessPlan(sel).run(open_traj(sysm, xtc), sysm)


def test_hydrophobic_defects(bilayer):
    sysm, xtc, _ = bilayer
    lipids, heads = sysm.select("all"), sysm.select("name PO4")
    plan = s.PyHydrophobicDefectPlan(lipids, heads, voxel_size=2.0, z_bounds=(36.0, 60.0), leaflet="upper",
                                     grid_mode="centers", leaflet_bins=0)
    out = plan.run(open_traj(sysm, xtc), sysm)
    assert list(out) == ["dims", "voxel_size", "z_bounds", "mean", "first", "last", "min", "max", "frame_counts",
                         "frame_area", "frame_volume", "frame_cluster_count", "frame_largest_cluster",
                         "max_lifetime"]
    assert out["dims"] == [32, 32, 12] and out["voxel_size"] == 2.0 and out["z_bounds"] == [36.0, 60.0]
    cells = 32 * 32 * 12
    for key in ("mean", "first", "last", "min", "max", "max_lifetime"):
        assert out[key].shape == (cells,)
    assert out["first"].dtype == np.uint32 and out["mean"].dtype == np.float32
    assert np.allclose(out["frame_area"], out["frame_counts"] * 4.0)
    assert np.allclose(out["frame_volume"], out["frame_counts"] * 8.0)
    assert out["frame_counts"].shape == (membrane.N_FRAMES,)
    with pytest.raises(ValueError, match=r"^unknown hydrophobic_defects grid_mode 'Centers'$"):
        s.PyHydrophobicDefectPlan(lipids, heads, grid_mode="Centers", leaflet="nope")
    with pytest.raises(ValueError, match=r"^unknown hydrophobic_defects leaflet 'Upper'$"):
        s.PyHydrophobicDefectPlan(lipids, heads, leaflet="Upper")
    with pytest.raises(TypeError, match=r"^argument 'z_bounds'"):
        s.PyHydrophobicDefectPlan(lipids, heads, z_bounds=[1.0, 2.0])
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        s.PyHydrophobicDefectPlan(lipids, heads, z_bounds=(1.0, 2.0, 3.0))
    with pytest.raises(RuntimeError,
                       match=r"^mismatch: hydrophobic_defects z_bounds must be finite and increasing$"):
        s.PyHydrophobicDefectPlan(lipids, heads, z_bounds=(5.0, 1.0)).run(open_traj(sysm, xtc), sysm)
    with pytest.raises(RuntimeError, match=r"^mismatch: hydrophobic_defects probe_radius must be finite and > 0$"):
        s.PyHydrophobicDefectPlan(lipids, heads, z_bounds=(1.0, 5.0), probe_radius=0.0).run(
            open_traj(sysm, xtc), sysm)
    nodes = s.PyHydrophobicDefectPlan(lipids, heads, voxel_size=2.0, z_bounds=(36.0, 60.0),
                                      grid_mode="lattice-nodes", leaflet="all").run(open_traj(sysm, xtc), sysm)
    assert nodes["dims"] == [33, 33, 13]


# ---- array functions ----

def test_scd_chunk_array():
    coords = np.array([[[0, 0, 0], [0, 0, 1], [1, 0, 0], [15, 0, 0]]], np.float64)
    ia = np.array([0, 0, 0, 0], np.int64)
    ib = np.array([1, 2, 0, 1], np.int64)
    res, mask = s.lipid_scd_chunk_array(coords, ia, ib, np.array([0, 0, 1.0]))
    assert res.dtype == np.float32 and mask.dtype == np.int64
    assert res.tolist() == [[1.0, -0.5, 0.0, 1.0]] and mask.tolist() == [[1, 1, 0, 1]]
    res2, _ = s.lipid_scd_chunk_array(coords, ia[:1], ib[:1], np.array([0, 0, 2.0]))
    assert res2.tolist() == [[5.5]]
    # dx 15 in a box of 10 becomes -5 (ties to even); along x gives S = 1.
    box = np.array([[10, 10, 10]], np.float64)
    res3, _ = s.lipid_scd_chunk_array(coords, np.array([0], np.int64), np.array([3], np.int64),
                                      np.array([1.0, 0, 0]), "orthorhombic", box)
    assert res3.tolist() == [[1.0]]
    fortran = np.asfortranarray(coords)
    assert s.lipid_scd_chunk_array(fortran, ia, ib, np.array([0, 0, 1.0]))[0].tolist() == res.tolist()
    cases = [
        ((coords[..., :2], ia, ib, np.array([0, 0, 1.0])), {}, "coords must have shape (n_frames, n_atoms, 3)"),
        ((coords, ia, ib[:2], np.array([0, 0, 1.0])), {}, "idx_a and idx_b must have the same length"),
        ((coords, ia, ib, np.array([0, 1.0])), {}, "axis must have length 3"),
        ((coords, ia, ib, np.array([0, 0, 1.0])), {"pbc": "None"}, "pbc must be 'none' or 'orthorhombic'"),
        ((coords, ia, ib, np.array([0, 0, 1.0])), {"pbc": "orthorhombic"}, "pbc='orthorhombic' requires box"),
        ((coords, ia, ib, np.array([0, 0, 1.0])), {"pbc": "orthorhombic", "box_lengths": np.ones((2, 3))},
         "box must have shape (n_frames, 3)"),
        ((coords, ia, ib, np.array([0, 0, 1.0])), {"pbc": "orthorhombic", "box_lengths": np.zeros((1, 3))},
         "box lengths must be non-zero for pbc"),
        ((coords, ia, np.array([0, 0, 0, 9], np.int64), np.array([0, 0, 1.0])), {},
         "bond index contains out-of-range atom index"),
    ]
    for args, kw, msg in cases:
        with pytest.raises(ValueError) as info:
            s.lipid_scd_chunk_array(*args, **kw)
        assert str(info.value) == msg
    with pytest.raises(TypeError, match=r"^argument 'idx_a'"):
        s.lipid_scd_chunk_array(coords, ia.astype(np.int32), ib, np.array([0, 0, 1.0]))
    with pytest.raises(TypeError, match=r"^argument 'box_lengths'"):
        s.lipid_scd_chunk_array(coords, ia, ib, np.array([0, 0, 1.0]), "none", np.ones((1, 3), np.float32))


def test_numeric_array_functions():
    assert s.haar_details_array(np.array([4, 2, 5, 5], np.float32)).tolist() == [[1, 0], [-1, 0]]
    assert s.haar_details_array(np.array([1, 3, 5], np.float32)).tolist() == [[-1]]
    assert s.haar_details_array(np.array([7], np.float32)).shape == (0, 0)
    nan = np.nan
    row = np.array([[nan, 1, nan, nan, 2]], np.float32)
    assert s.nearest_fill_grid_array(row, False).tolist() == [[1, 1, 1, 2, 2]]
    assert s.nearest_fill_grid_array(row, True).tolist() == [[2, 1, 1, 2, 2]]
    assert s.nearest_fill_grid_array(np.array([[1, nan, 2]], np.float32), False).tolist() == [[1, 1, 2]]
    assert np.isnan(s.nearest_fill_grid_array(np.full((2, 2), nan, np.float32), True)).all()

    avg = np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0]], np.float64)
    vecs = np.zeros((2, 9))
    vecs[0, 3] = 1.0  # atom 1 moves along +x
    vecs[1, 7] = -1.0  # atom 2 moves along -y
    pairs = np.array([[0, 1], [0, 2], [2, 2], [0, 5], [-1, 0]], np.int64)
    assert s.mode_corr_array(vecs, avg, pairs).tolist() == [[1, 0], [0, -1], [0, 0], [0, 0], [0, 0]]
    with pytest.raises(ValueError, match=r"^eigenvector feature size must match average_coords$"):
        s.mode_corr_array(np.zeros((2, 10)), avg, pairs)
    traj = s.mode_trajout_array(avg, np.ones(9), -1.0, 1.0, 0, 2.0)
    assert traj.shape == (2, 3, 3) and traj[0, 1].tolist() == [-1, -2, -2] and traj[1, 0].tolist() == [2, 2, 2]
    with pytest.raises(ValueError, match=r"^mode vector length must match average_coords$"):
        s.mode_trajout_array(avg, np.ones(8), -1.0, 1.0, 3, 1.0)
    with pytest.raises(ValueError, match=r"^mode_trajout_array output of .* exceeds the limit"):
        s.mode_trajout_array(avg, np.ones(9), -1.0, 1.0, 2**62, 1.0)


def test_binned_statistic_2d():
    import scipy.stats as scipy_stats
    rng = np.random.default_rng(4)
    x, y, v = rng.uniform(0, 10, 500), rng.uniform(-5, 5, 500), rng.normal(0, 1, 500)
    xe, ye = np.linspace(0, 10, 6), np.linspace(-5, 5, 4)
    for stat in ("mean", "std", "median", "count", "sum", "min", "max"):
        ours, counts = s.binned_statistic_2d_array(x, y, v, xe, ye, stat)
        ref = scipy_stats.binned_statistic_2d(x, y, v, statistic=stat, bins=[xe, ye]).statistic
        assert np.allclose(ours, ref.astype(np.float32), equal_nan=True, rtol=1e-6, atol=1e-6), stat
        assert counts.dtype == np.int64 and counts.sum() == 500
    one = s.binned_statistic_2d_array(np.array([0.5, 0.5, 0.5, 0.5]), np.zeros(4), np.array([1.0, 5, 2, 8]),
                                      np.array([0.0, 1.0]), np.array([-1.0, 1.0]), "median")[0]
    assert one.tolist() == [[3.5]]
    edge = s.binned_statistic_2d_array(np.array([1.0, 0.5, -1, nan_ := float("nan")]), np.zeros(4), np.ones(4),
                                       np.array([0.0, 0.5, 1.0]), np.array([-1.0, 1.0]), "sum")
    assert edge[1].tolist() == [[0], [2]] and edge[0].tolist() == [[0], [2]]
    for args, msg in [
        ((np.zeros(2), np.zeros(3), np.zeros(2), xe, ye, "Mean"), "x, y, and values must have the same shape"),
        ((x, y, v, xe[:1], ye, "mean"), "bins must define at least one bin per dimension"),
        ((x, y, v, xe[::2], ye, "mean"), "x_edges must be contiguous"),
        ((x, y, v, xe, ye[::-1], "mean"), "y_edges must be contiguous"),
        ((x, y, v, xe, ye, "Mean"), "statistic must be mean, std, median, count, sum, min, or max"),
    ]:
        with pytest.raises(ValueError) as info:
            s.binned_statistic_2d_array(*args)
        assert str(info.value) == msg

"""MDTraj's HDF5 trajectories (.h5), written by MDTraj in the test: frames and
the topology they carry read as md.load reads them; an H5MD file named .h5
reads as H5MD."""
import warnings

import numpy as np
import pytest

import sylo_py as s

md = pytest.importorskip("mdtraj")
pytest.importorskip("tables")  # MDTraj writes HDF5 through PyTables

FRAMES = 5


@pytest.fixture(autouse=True)
def _quiet_peers():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def topology():
    top = md.Topology()
    protein = top.add_chain()
    ala = top.add_residue("ALA", protein, resSeq=-2, segment_id="PROA")
    atoms = [top.add_atom(name, el, ala) for name, el in
             (("N", md.element.nitrogen), ("CA", md.element.carbon), ("C", md.element.carbon))]
    gly = top.add_residue("GLY", protein, resSeq=14, segment_id="PROA")
    atoms.append(top.add_atom("N", md.element.nitrogen, gly))
    water = top.add_chain()
    sol = top.add_residue("HOH", water, resSeq=1001)
    atoms += [top.add_atom("O", md.element.oxygen, sol), top.add_atom("MW", None, sol)]
    ion = top.add_residue("CL", water, resSeq=1002)
    atoms.append(top.add_atom("CL", md.element.chlorine, ion))
    for a, b in ((0, 1), (1, 2), (2, 3), (4, 5)):
        top.add_bond(atoms[a], atoms[b])
    return top


def write_h5(path, cell_angles=(90.0, 90.0, 90.0), velocities=True):
    top = topology()
    rng = np.random.default_rng(11)
    xyz = rng.random((FRAMES, top.n_atoms, 3), dtype=np.float32) * 3
    with md.formats.HDF5TrajectoryFile(str(path), "w") as f:
        f.topology = top
        f.write(coordinates=xyz, time=np.arange(FRAMES) * 2.5 + 10,
                cell_lengths=np.array([[3.0 + 0.1 * k, 3.1, 3.2] for k in range(FRAMES)]),
                cell_angles=np.array([cell_angles] * FRAMES),
                velocities=xyz[::-1] * 0.5 if velocities else None)
    return md.load(str(path))


@pytest.mark.parametrize("angles", [(90.0, 90.0, 90.0), (70.0, 80.0, 95.0)])
def test_frames_read_as_mdtraj_loads_them(tmp_path, angles):
    path = tmp_path / "t.h5"
    peer = write_h5(path, angles)
    system = s.PySystem.from_file(str(path))
    traj = s.open_trajectory_auto(str(path), system)
    assert s.resolve_trajectory_format(str(path)) == "h5"
    assert traj.count_frames() == peer.n_frames == FRAMES
    got = traj.read_frame_range(0, include_time=True, include_velocities=True)
    np.testing.assert_allclose(got["coords"], peer.xyz * 10, atol=1e-5)
    np.testing.assert_allclose(got["time_ps"], peer.time, atol=1e-5)
    np.testing.assert_allclose(got["box_matrix"], peer.unitcell_vectors * 10, atol=1e-4)
    with md.formats.HDF5TrajectoryFile(str(path)) as f:
        np.testing.assert_allclose(got["velocities"], f.root.velocities[:] * 10, atol=1e-5)
    assert got["step"] is None
    picked = traj.read_frames([-1, 1])
    np.testing.assert_allclose(picked["coords"], peer.xyz[[-1, 1]] * 10, atol=1e-5)
    traj.reset()
    chunk = traj.read_chunk(max_frames=2, atom_indices=[6, 0])
    np.testing.assert_allclose(chunk["coords"], peer.xyz[:2][:, [6, 0]] * 10, atol=1e-5)


def test_topology_read_as_mdtraj_loads_it(tmp_path):
    path = tmp_path / "t.h5"
    peer = write_h5(path, velocities=False)
    table = s.PySystem.from_file(str(path)).atom_table()
    top = peer.topology
    assert table["name"] == [a.name for a in top.atoms]
    assert table["resname"] == [a.residue.name for a in top.atoms]
    assert table["resid"] == [a.residue.resSeq for a in top.atoms]
    assert table["segid"] == [a.residue.segment_id for a in top.atoms]
    assert table["charge"] == []  # MDTraj stores none
    # Chains without an id are lettered in their order.
    assert table["chain"] == ["A"] * 4 + ["B"] * 3
    assert table["element"] == [a.element.symbol.upper() if a.element.symbol != "VS" else "" for a in top.atoms]
    # Standard weights of two tables: 35.45 and 35.4532 for chlorine.
    np.testing.assert_allclose(table["mass"], [a.element.mass if a.element.symbol != "VS" else 0 for a in top.atoms],
                               atol=5e-3)
    assert sorted(table["bonds"]) == sorted((b[0].index, b[1].index) for b in top.bonds)
    system = s.PySystem.from_file(str(path))
    first = s.open_trajectory_auto(str(path), system).read_chunk(max_frames=1)["coords"][0]
    rg = s.PyRgPlan(system.select("all")).run(s.open_trajectory_auto(str(path), system), system)
    assert np.isfinite(rg).all() and len(rg) == FRAMES
    np.testing.assert_allclose(first, peer.xyz[0] * 10, atol=1e-5)


def test_h5md_named_h5_reads_as_h5md_and_holds_no_topology(tmp_path):
    path = tmp_path / "ours.h5"
    coords = np.arange(12, dtype=np.float32).reshape(4, 3)
    w = s.PyTrajectoryWriter.open(str(path), "h5md", 4)
    for k in range(3):
        w.write_frame(coords + k, box_lengths=np.array([20, 20, 20], np.float32))
    del w
    system = s.PySystem.from_arrays({"name": ["A", "B", "C", "D"]})
    got = s.open_trajectory_auto(str(path), system).read_frame_range(0)
    np.testing.assert_allclose(got["coords"], [coords + k for k in range(3)], atol=1e-5)
    with pytest.raises(RuntimeError, match=r"is an H5MD trajectory, which holds no topology"):
        s.PySystem.from_file(str(path))


def test_files_that_are_not_mdtraj_trajectories_are_refused_clearly(tmp_path):
    system = s.PySystem.from_arrays({"name": ["A"]})
    h5py = pytest.importorskip("h5py")
    neither = tmp_path / "neither.h5"
    with h5py.File(neither, "w") as f:
        f["data"] = np.zeros(3)
    for call in (lambda p: s.open_trajectory_auto(p, system), s.PySystem.from_file):
        with pytest.raises(RuntimeError, match=r"holds neither an h5md group \(H5MD\) nor a topology dataset"):
            call(str(neither))
    junk = tmp_path / "junk.h5"
    junk.write_bytes(b"not an HDF5 file at all")
    with pytest.raises(RuntimeError, match=r"^parse error: .*junk\.h5 holds text of no format its first lines tell, "
                                           r"not H5MD \(the H5MD reader: h5 error: .*junk\.h5: HDF5 error: "):
        s.open_trajectory_auto(str(junk), system)
    # Cut anywhere, an MDTraj file opens and reads, or fails with an error.
    whole = tmp_path / "whole.h5"
    write_h5(whole)
    data = whole.read_bytes()
    cut = tmp_path / "cut.h5"
    for at in range(0, len(data), max(1, len(data) // 40)):
        cut.write_bytes(data[:at])
        try:
            sys_cut = s.PySystem.from_file(str(cut))
            s.open_trajectory_auto(str(cut), sys_cut).read_frame_range(0, include_velocities=True)
        except RuntimeError:
            pass


@pytest.mark.parametrize("dataset", ["time", "cell_lengths", "cell_angles", "velocities"])
def test_per_frame_datasets_shorter_than_the_coordinates_are_refused(tmp_path, dataset):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "short.h5"
    write_h5(path)
    system = s.PySystem.from_file(str(path))
    with h5py.File(path, "r+") as f:
        f[dataset].resize(FRAMES - 2, axis=0)
    if dataset != "velocities":  # MDTraj refuses these too (and reads short velocities as they are)
        with pytest.raises(Exception):
            md.load(str(path))
    message = rf"MDTraj /{dataset} holds {FRAMES - 2} rows where /coordinates holds {FRAMES} frames$"
    for call in (lambda: s.open_trajectory_auto(str(path), system), lambda: s.PySystem.from_file(str(path))):
        with pytest.raises(RuntimeError, match=message):
            call()

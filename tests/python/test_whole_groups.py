"""The plans that group atoms take each group's centre and dipole from its
atoms made whole, frame by frame: on the engine's water run (molecules split
by the box as GROMACS stores them) and on molecules wrapped atom by atom,
each plan equals the same plan on the frames made whole; the MSD of whole
molecules and their dipoles equal MDAnalysis's."""

import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")


def engine_run(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    chunk = s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), sysm).read_chunk()
    return sysm, chunk["coords"].astype(np.float64), chunk["box"].astype(np.float64), chunk["time_ps"]


def made_whole(xyz, box, size):
    """Each run of `size` atoms at the minimum image about its first atom."""
    f, n, _ = xyz.shape
    mol = xyz.reshape(f, n // size, size, 3)
    d = mol - mol[:, :, :1]
    L = box[:, None, None, :]
    return (mol - L * np.round(d / L)).reshape(f, n, 3)


def charges(n_mol, size, base):
    q = np.tile(base, n_mol).astype(np.float64)
    q[:size] += 1.0 / size    # a cation
    q[size:2 * size] -= 1.0 / size  # an anion
    return q.tolist()


def plans(sel, q, n_mol):
    types = [0] * 8 + [1] * 8 + [2] * (n_mol - 16)
    return {
        "msd": lambda: s.PyMsdPlan(sel, lag_mode="fft"),
        "msd multi-tau": lambda: s.PyMsdPlan(sel),
        "conductivity": lambda: s.PyConductivityPlan(sel, charges=q, lag_mode="fft"),
        "current": lambda: s.PyCurrentPlan(sel, charges=q),
        "dielectric": lambda: s.PyDielectricPlan(sel, charges=q),
        "dipole": lambda: s.PyDipoleMomentPlan(sel, charges=q),
        "alignment": lambda: s.PyDipoleAlignmentPlan(sel, charges=q),
        "ion pairs": lambda: s.PyIonPairCorrelationPlan(sel, 4.0, 4.0, group_types=types),
        "salt bridges": lambda: s.PySaltBridgePlan(sel, charges=q, group_by="resid"),
        "rotacf": lambda: s.PyRotAcfPlan(sel, orientation=(1, 2)),
    }


def numbers(result):
    """The numeric arrays of a plan's result, in order."""
    if isinstance(result, dict):
        return [a for k in sorted(result) for a in numbers(result[k])]
    if isinstance(result, (tuple, list)) and not (result and isinstance(result[0], str)):
        return [a for r in result for a in numbers(r)]
    if isinstance(result, (np.ndarray, float, int)):
        return [np.asarray(result, np.float64)]
    return []


def assert_plans_see_whole(sysm, stored, whole, box, time, q, n_mol):
    sel = sysm.select("all")
    for name, make in plans(sel, q, n_mol).items():
        def run(xyz):
            return make().run(s.PyTrajectory.from_numpy(xyz, box=box, time_ps=time), sysm)
        got, want = numbers(run(stored)), numbers(run(whole))
        assert len(got) == len(want), name
        for g, w in zip(got, want):
            assert g.shape == w.shape, name
            scale = np.max(np.abs(w)) if w.size else 0.0
            np.testing.assert_allclose(g, w, rtol=0, atol=1e-6 * scale, err_msg=name)


def test_engine_water_run_equals_its_molecules_made_whole(fixtures):
    sysm, xyz, box, time = engine_run(fixtures)
    whole = made_whole(xyz, box, 3)
    # The run as stored splits molecules: OW-HW1 up to about 21 A.
    assert np.max(np.abs(xyz[:, 1::3] - xyz[:, 0::3])) > 20
    q = charges(348, 3, [-0.8476, 0.4238, 0.4238])
    assert_plans_see_whole(sysm, xyz, whole, box, time, q, 348)
    # The MSD: the first lags of the molecules made whole.
    t, d = s.PyMsdPlan(sysm.select("all"), group_by="resid", lag_mode="fft").run(
        s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), sysm), sysm)
    np.testing.assert_allclose(d[:3, -1], [0.1643, 0.4972, 0.8834], atol=1e-4)


@pytest.mark.parametrize("bonded", [False, True])
def test_molecules_wrapped_atom_by_atom(bonded):
    # 48 four-atom molecules (a bent chain of 1.5 A bonds) moving in a
    # 20 A box for 12 frames, each atom wrapped into the box on its own.
    rng = np.random.default_rng(7)
    n_mol, size, frames, L = 48, 4, 12, 20.0
    shape = np.array([[0, 0, 0], [1.5, 0, 0], [1.5, 1.5, 0], [3.0, 1.5, 0.4]])
    start = rng.uniform(0, L, (n_mol, 3))
    steps = np.cumsum(rng.normal(0, 0.6, (frames, n_mol, 3)), axis=0)
    turn = rng.normal(0, 0.3, (frames, n_mol, size, 3))
    path = (start[None, :, None] + steps[:, :, None] + shape[None, None] + turn).reshape(frames, -1, 3)
    box = np.full((frames, 3), L)
    stored = path - L * np.floor(path / L)
    whole = made_whole(stored, box, size)
    assert np.sum(np.abs(whole - stored) > 1) > 100  # molecules split
    names = ["C1", "C2", "C3", "O4"]
    table = {"name": names * n_mol, "resname": ["MOL"] * (n_mol * size),
             "resid": [m + 1 for m in range(n_mol) for _ in range(size)],
             "element": ["C", "C", "C", "O"] * n_mol}
    if bonded:
        table["bonds"] = [(m * size + k, m * size + k + 1) for m in range(n_mol) for k in range(size - 1)]
    sysm = s.PySystem.from_arrays(table)
    q = charges(n_mol, size, [0.3, -0.1, 0.2, -0.4])
    time = np.arange(frames, dtype=np.float64)
    assert_plans_see_whole(sysm, stored, whole, box, time, q, n_mol)


def test_salt_bridge_groups_are_its_charged_groups(fixtures):
    sysm, xyz, box, time = engine_run(fixtures)
    q = charges(348, 3, [-0.8476, 0.4238, 0.4238])
    plan = s.PySaltBridgePlan(sysm.select("all"), charges=q, group_by="resid")
    groups = plan.groups(sysm)
    sb = plan.run(s.PyTrajectory.from_numpy(xyz, box=box, time_ps=time), sysm)
    assert [(g["resname"], g["resid"]) for g in groups] == [("SOL", 1), ("SOL", 2)]
    assert [f"{g['resname']}{g['resid']}" for g in groups] == sb["group_labels"]
    # With the system's charges, taken as a run takes them.
    table = sysm.atom_table()
    table["charge"] = q
    charged = s.PySystem.from_arrays(table)
    assert s.PySaltBridgePlan(charged.select("all"), group_by="resid").groups(charged) == groups
    with pytest.raises(RuntimeError, match="charges length does not match atom count"):
        s.PySaltBridgePlan(sysm.select("all"), charges=q[:-1], group_by="resid").groups(sysm)


def mda_universe(fixtures):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(fixtures / "engine" / "box.gro"), str(fixtures / "engine" / "md.trr"))
        u.atoms.guess_bonds()
    return u


def test_msd_and_dipoles_of_whole_molecules_equal_mdanalysis(fixtures):
    # MDAnalysis makes each water whole along its bonds and takes its centre
    # of mass (and its dipole about it); the centres' jumps between frames
    # are removed by the minimum image in the later frame's box.
    u = mda_universe(fixtures)
    q = charges(348, 3, [-0.8476, 0.4238, 0.4238])
    u.add_TopologyAttr("charges", q)
    centres, dipoles, boxes = [], [], []
    for ts in u.trajectory:
        centres.append(u.atoms.center_of_mass(compound="residues", unwrap=True))
        dipoles.append(u.atoms.dipole_vector(compound="residues", unwrap=True))
        boxes.append(ts.dimensions[:3].copy())
    centres, boxes = np.array(centres), np.array(boxes)
    step = np.diff(centres, axis=0)
    step -= boxes[1:, None] * np.round(step / boxes[1:, None])
    path = np.concatenate([centres[:1], centres[:1] + np.cumsum(step, axis=0)])
    n = len(path)
    msd = [np.mean(np.sum((path[k:] - path[:-k]) ** 2, axis=2)) for k in range(1, n)]

    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))

    def traj():
        return s.PyTrajectory.open_trr(str(fixtures / "engine" / "md.trr"), sysm)

    _, d = s.PyMsdPlan(sysm.select("all"), lag_mode="fft").run(traj(), sysm)
    np.testing.assert_allclose(d[:, -1], msd, rtol=1e-5)
    _, mu = s.PyDipoleMomentPlan(sysm.select("all"), charges=q).run(traj(), sysm)
    np.testing.assert_allclose(mu.reshape(n, -1, 3), np.array(dipoles), atol=1e-5)


def test_protein_chain_without_bonds_stays_whole(fixtures):
    # Adenylate kinase from a PDB (no bonds), 38-56 A across, in a box 24 A
    # wider: whole as stored, and wrapped atom by atom. Each atom is placed
    # from the one before it, so the chain's dipole about its centre of mass
    # is the one it has without a box (from its first atom alone, atoms
    # over half a box from it would be moved).
    path = str(fixtures / "peer" / "adk_open.pdb")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sysm = s.PySystem.from_file(path)
    assert not sysm.atom_table()["bonds"]
    xyz = s.open_trajectory_auto(path, sysm).read_chunk()["coords"][0].astype(np.float64)
    L = np.ptp(xyz, axis=0) + 24.0
    inside = xyz - xyz.min(axis=0) + 12.0
    q = np.random.default_rng(3).normal(0.0, 0.3, sysm.n_atoms()).tolist()
    sel = sysm.select("protein")

    def dipole(frame, box):
        traj = s.PyTrajectory.from_numpy(frame[None].astype(np.float32), box=box)
        return s.PyDipoleMomentPlan(sel, charges=q, group_by="chain").run(traj, sysm)[1][0]

    free = dipole(inside, None)
    for frame in (inside, (inside + L / 2) % L):
        np.testing.assert_allclose(dipole(frame, L[None]), free, atol=1e-4 * np.abs(free).max())


# Groups of many molecules: each molecule made whole on its own and followed
# through the run, so the group's centre moves as its molecules' unwrapped
# mean. References from MDAnalysis's NoJump (each atom unwrapped) on the
# same file.
WATER_SHAPE = np.array([[0.0, 0.0, 0.0], [0.9572, 0.0, 0.0], [-0.2400, 0.9266, 0.0]])
ORTHO = np.array([30.0, 30.0, 30.0, 90.0, 90.0, 90.0])
TRIC = np.array([30.0, 32.0, 31.0, 75.0, 85.0, 70.0])


def walkers(n_mol, shape, dims, frames=20, seed=11, step=0.35, lattice=False):
    """Molecules of `shape` on random walks (with a little shake), wrapped
    atom by atom into the cell: stored and unwrapped positions. With
    `lattice` they start on a grid, apart as a liquid's molecules are."""
    from MDAnalysis.lib.mdamath import triclinic_vectors
    rng = np.random.default_rng(seed)
    cell = triclinic_vectors(dims).astype(np.float64)
    if lattice:
        m = int(np.ceil(n_mol ** (1 / 3)))
        grid = (np.stack(np.meshgrid(*[np.arange(m)] * 3, indexing="ij"), -1).reshape(-1, 3) + 0.5) / m
        start = rng.permutation(grid)[:n_mol] @ cell
    else:
        start = rng.uniform(0, 1, (n_mol, 3)) @ cell
    walk = np.cumsum(rng.normal(0, step, (frames, n_mol, 3)), axis=0)
    shake = rng.normal(0, 0.02, (frames, n_mol, len(shape), 3))
    path = (start[None, :, None] + walk[:, :, None] + shape[None, None] + shake).reshape(frames, -1, 3)
    frac = path @ np.linalg.inv(cell)
    stored = (frac - np.floor(frac)) @ cell
    return stored.astype(np.float32), path


def write_dcd(path, stored, dims):
    u = mda.Universe.empty(stored.shape[1], trajectory=True)
    with mda.Writer(str(path), stored.shape[1]) as w:
        for frame in stored:
            u.atoms.positions = frame
            u.dimensions = dims
            w.write(u.atoms)


def nojump_centres(dcd, stored, masses, groups):
    """Each group's centre of mass per frame, from MDAnalysis's NoJump."""
    from MDAnalysis.transformations import NoJump
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe.empty(stored.shape[1], trajectory=False)
        u.load_new(str(dcd), format="DCD")
        u.trajectory.add_transformations(NoJump())
    m = np.asarray(masses, np.float64)
    out = []
    for _ in u.trajectory:
        x = u.atoms.positions.astype(np.float64)
        out.append([m[g] @ x[g] / m[g].sum() for g in groups])
    return np.array(out)


def msd_of(centres):
    n = len(centres)
    return np.array([np.mean(np.sum((centres[k:] - centres[:-k]) ** 2, axis=-1)) for k in range(1, n)])


def water_table(n, names=("OW", "HW1", "HW2"), resname="SOL", **columns):
    table = {"name": list(names) * n, "resname": [resname] * (3 * n),
             "resid": [r + 1 for r in range(n) for _ in range(3)], "element": ["O", "H", "H"] * n}
    table.update({k: v * (3 * n) if isinstance(v, list) and len(v) == 1 else v for k, v in columns.items()})
    return table


def pdb_waters(path, n):
    """A PDB whose n waters are all one residue, HOH A 0 (no bonds)."""
    lines = []
    for k in range(3 * n):
        name, el = [("O", "O"), ("H1", "H"), ("H2", "H")][k % 3]
        lines.append(f"HETATM{k + 1:5d}  {name:<3s} HOH A   0       0.000   0.000   0.000  1.00  0.00          {el:>2s}")
    path.write_text("\n".join(lines + ["END", ""]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return s.PySystem.from_file(str(path))


def group_cases(tmp_path):
    ion = np.zeros((1, 3))
    bonded = [(3 * m + a, 3 * m + b) for m in range(125) for a, b in ((0, 1), (0, 2), (1, 2))]
    return {
        # name: (system, molecule shape, molecules, cell, group_by)
        "200 ions, one segment": (s.PySystem.from_arrays(
            {"name": ["SOD"] * 200, "resname": ["SOD"] * 200, "resid": list(range(1, 201)),
             "segid": ["ION"] * 200, "mass": [22.99] * 200}), ion, 200, ORTHO, "segid"),
        "150 ions, one chain": (s.PySystem.from_arrays(
            {"name": ["CLA"] * 150, "resname": ["CLA"] * 150, "resid": list(range(1, 151)),
             "chain": ["I"] * 150, "mass": [35.45] * 150}), ion, 150, TRIC, "chain"),
        "100 waters as HOH A 0": (pdb_waters(tmp_path / "w100.pdb", 100), WATER_SHAPE, 100, ORTHO, "resid"),
        "64 waters as HOH A 0": (pdb_waters(tmp_path / "w64.pdb", 64), WATER_SHAPE, 64, TRIC, "resid"),
        "90 waters, one chain": (s.PySystem.from_arrays(water_table(90, chain=["W"], mass=[15.999, 1.008, 1.008] * 90)),
                                 WATER_SHAPE, 90, ORTHO, "chain"),
        "SOLV segment, bonded": (s.PySystem.from_arrays(water_table(
            125, ("OH2", "H1", "H2"), "TIP3", segid=["SOLV"], mass=[15.999, 1.008, 1.008] * 125, bonds=bonded)),
            WATER_SHAPE, 125, ORTHO, "segid"),
        "SOLV segment, bonded, triclinic": (s.PySystem.from_arrays(water_table(
            125, ("OH2", "H1", "H2"), "TIP3", segid=["SOLV"], mass=[15.999, 1.008, 1.008] * 125, bonds=bonded)),
            WATER_SHAPE, 125, TRIC, "segid"),
    }


def test_groups_of_many_molecules_follow_their_unwrapped_mean(tmp_path):
    for k, (name, (sysm, shape, n_mol, dims, by)) in enumerate(group_cases(tmp_path).items()):
        stored, path = walkers(n_mol, shape, dims, seed=k)
        dcd = tmp_path / f"g{k}.dcd"
        write_dcd(dcd, stored, dims)
        masses = sysm.atom_table()["mass"]
        want = msd_of(nojump_centres(dcd, stored, masses, [np.arange(sysm.n_atoms())]))
        # The true centre moves little: its MSD is the atoms' over their count.
        assert want[0] < 0.05, name
        _, d = s.PyMsdPlan(sysm.select("all"), group_by=by, lag_mode="fft").run(
            s.PyTrajectory.open_dcd(str(dcd), sysm), sysm)
        assert d.shape[0] == len(want), name
        np.testing.assert_allclose(d[:, -1], want, rtol=1e-4, atol=1e-6, err_msg=name)


def test_dipole_and_conductivity_of_a_segment(tmp_path):
    # The dipole of a segment of 100 waters is its waters' made whole; the
    # conductivity of a segment of ions follows its unwrapped centre.
    stored, path = walkers(100, WATER_SHAPE, ORTHO, frames=6, seed=5)
    sysm = s.PySystem.from_arrays(water_table(100, segid=["WAT"], mass=[15.999, 1.008, 1.008] * 100))
    q = [-0.834, 0.417, 0.417] * 100
    _, mu = s.PyDipoleMomentPlan(sysm.select("all"), charges=q, group_by="segid").run(
        s.PyTrajectory.from_numpy(stored, box=ORTHO[:3]), sysm)
    np.testing.assert_allclose(mu.reshape(6, 3), np.einsum("i,fik->fk", q, path), atol=2e-4)

    # (The plan takes orthorhombic cells only; the triclinic centres are the
    # MSD cases' above.)
    stored, path = walkers(120, np.zeros((1, 3)), ORTHO, frames=30, seed=20)
    dcd = tmp_path / "ions.dcd"
    write_dcd(dcd, stored, ORTHO)
    ions = s.PySystem.from_arrays({"name": ["K"] * 120, "resname": ["POT"] * 120,
                                   "resid": list(range(1, 121)), "segid": ["ION"] * 120, "mass": [39.1] * 120})
    centre = nojump_centres(dcd, stored, [39.1] * 120, [np.arange(120)])[:, 0]
    want = msd_of(120.0 * centre[:, None])  # the group's charge at its centre
    _, d = s.PyConductivityPlan(ions.select("all"), [1.0] * 120, 300.0, group_by="segid", lag_mode="fft").run(
        s.PyTrajectory.open_dcd(str(dcd), ions), ions)
    volume = np.prod(ORTHO[:3]) * 1e-30
    np.testing.assert_allclose(d[:, 0], want * E2 / (300.0 * SIX_KB * volume), rtol=1e-4)


E2 = 2.5669697465567227e-38
SIX_KB = 8.283892878000001e-23


# Thirty waters stored as one residue, in every order a file may list a
# water's atoms, with and without a site that weighs 0 (MW, read as no
# element): each water is one molecule, so the residue's centre moves as its
# waters' own mean.
WATER_ORDERS = {
    "OW HW1 HW2": [0, 1, 2], "HW1 HW2 OW": [1, 2, 0], "HW1 OW HW2": [1, 0, 2],
    "OW HW1 HW2 MW": [0, 1, 2, 3], "MW HW1 HW2 OW": [3, 1, 2, 0], "HW1 OW MW HW2": [1, 0, 3, 2],
}
TIP4P_SHAPE = np.vstack([WATER_SHAPE, [[0.06, 0.08, 0.0]]])


def one_residue_gro(path, order, n):
    names = order.split()
    lines = ["waters", f"{n * len(names):5d}"]
    for k in range(n * len(names)):
        lines.append(f"{1:5d}{'SOL':<5s}{names[k % len(names)]:>5s}{k + 1:5d}{0:8.3f}{0:8.3f}{0:8.3f}")
    path.write_text("\n".join(lines + ["   1.50000   1.50000   1.50000", ""]))
    return s.PySystem.from_file(str(path))


@pytest.mark.parametrize("order", WATER_ORDERS)
def test_waters_of_any_atom_order_in_one_residue(tmp_path, order):
    sysm = one_residue_gro(tmp_path / "w.gro", order, 30)
    shape = TIP4P_SHAPE[WATER_ORDERS[order]]
    dims = np.array([15.0, 15.0, 15.0, 90.0, 90.0, 90.0])
    stored, path = walkers(30, shape, dims, frames=12, seed=4)
    masses = np.asarray(sysm.atom_table()["mass"], np.float64)
    assert ("MW" in order) == (masses == 0).any()
    want = msd_of(np.einsum("a,fak->fk", masses, path)[:, None] / masses.sum())
    _, d = s.PyMsdPlan(sysm.select("all"), group_by="resid", lag_mode="fft").run(
        s.PyTrajectory.from_numpy(stored, box=dims[:3]), sysm)
    np.testing.assert_allclose(d[:, -1], want, rtol=1e-4, atol=1e-6)


def one_residue_system(names):
    """One SOL residue holding the atoms named, with neither bonds nor
    positions of its own."""
    table = {"name": list(names), "resname": ["SOL"] * len(names), "resid": [1] * len(names),
             "element": [{"O": "O", "H": "H"}.get(n[0], "") for n in names],
             "mass": [{"O": 15.999, "H": 1.008}.get(n[0], 0.0) for n in names]}
    return s.PySystem.from_arrays(table)


# Thirty waters (or more) in one residue laid out as files other programs
# write them: every O first and then the H atoms (and sites), or shuffled,
# the system with no bonds and no positions of its own.
@pytest.mark.parametrize("layout", ["O first", "by name", "shuffled"])
@pytest.mark.parametrize("order", ["OW HW1 HW2", "OW HW1 HW2 MW"])
@pytest.mark.parametrize("cell", ["cube", "triclinic"])
def test_waters_of_one_residue_in_any_layout(tmp_path, order, layout, cell):
    # (Shuffled: enough waters that their O are found by cells, not pairs.)
    n, names = 150 if layout == "shuffled" else 30, order.split()
    shape = TIP4P_SHAPE[: len(names)]
    dims = np.array([15.0, 15.0, 15.0, 90.0, 90.0, 90.0] if cell == "cube" else [15.0, 16.0, 15.5, 75.0, 85.0, 70.0])
    dims[:3] *= (n / 30) ** (1 / 3)
    stored, path = walkers(n, shape, dims, frames=12, seed=4, lattice=True)
    # atom k of the file is atom perm[k] of the walkers' water-by-water list
    per_water = np.arange(n * len(names)).reshape(n, len(names))
    perm = {"O first": per_water.T.ravel(),
            "by name": np.concatenate([per_water[:, 0], per_water[:, 1:].ravel()]),
            "shuffled": np.random.default_rng(3).permutation(n * len(names))}[layout]
    listed = [names[k % len(names)] for k in perm]
    sysm = one_residue_system(listed)
    masses = np.asarray(sysm.atom_table()["mass"], np.float64)
    dcd = tmp_path / "w.dcd"
    write_dcd(dcd, np.ascontiguousarray(stored[:, perm]), dims)
    traj = lambda: s.PyTrajectory.open_dcd(str(dcd), sysm)  # noqa: E731
    want = msd_of(np.einsum("a,fak->fk", masses, path[:, perm])[:, None] / masses.sum())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, d = s.PyMsdPlan(sysm.select("all"), group_by="resid", lag_mode="fft").run(traj(), sysm)
    np.testing.assert_allclose(d[:, -1], want, rtol=1e-4, atol=1e-6)
    # The residue's dipole is its waters' own, each made whole.
    charge = {"OW": 0.0, "HW1": 0.52, "HW2": 0.52, "MW": -1.04} if "MW" in order else \
        {"OW": -0.834, "HW1": 0.417, "HW2": 0.417}
    q = np.array([charge[nm] for nm in listed])
    _, mu = s.PyDipoleMomentPlan(sysm.select("all"), charges=list(q), group_by="resid").run(traj(), sysm)
    np.testing.assert_allclose(mu.reshape(-1, 3), np.einsum("i,fik->fk", q, path[:, perm]), atol=2e-3)


def test_waters_one_residue_cannot_cut_are_named():
    # An H out of every O's reach in the first frame: the residue is named,
    # once, and its atoms go up to the next O as before.
    names = ["OW", "OW", "HW1", "HW2", "HW1", "HW2"]
    sysm = one_residue_system(names)
    frame = np.array([[[1, 1, 1], [5, 5, 5], [1.9, 1, 1], [1, 1.9, 1], [7.5, 5, 5], [5, 5.9, 5]]],
                     np.float32).repeat(3, axis=0)
    with pytest.warns(UserWarning, match=r"^msd: the waters of residue SOL 1 could not be told apart") as got:
        s.PyMsdPlan(sysm.select("all"), group_by="resid", lag_mode="fft").run(
            s.PyTrajectory.from_numpy(frame, box=np.array([20.0, 20.0, 20.0])), sysm)
    assert len([w for w in got if "told apart" in str(w.message)]) == 1


def test_molecule_ids_part_unbonded_atoms_beside_bonded_ones():
    # Forty three-site molecules in one residue, no bond among them but one
    # elsewhere in the system: their molecule ids part them.
    n = 40
    shape = np.array([[0.0, 0.0, 0.0], [1.4, 0.0, 0.0], [1.4, 1.4, 0.0]])
    table = {"name": ["C1", "C2", "C3"] * n + ["N1", "N2"], "resname": ["MOL"] * (3 * n) + ["DIM"] * 2,
             "resid": [1] * (3 * n) + [2, 2], "element": ["C"] * (3 * n) + ["N", "N"],
             "mass": [12.0] * (3 * n) + [14.0, 14.0], "bonds": [(3 * n, 3 * n + 1)],
             "molecule_id": [m for m in range(n) for _ in range(3)] + [n, n]}
    sysm = s.PySystem.from_arrays(table)
    dims = np.array([14.0, 14.0, 14.0, 90.0, 90.0, 90.0])
    stored, path = walkers(n, shape, dims, frames=10, seed=9)
    tail = np.zeros((len(stored), 2, 3), np.float32) + np.array([[1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], np.float32)
    _, d = s.PyMsdPlan(sysm.select("resname MOL"), group_by="resid", lag_mode="fft").run(
        s.PyTrajectory.from_numpy(np.concatenate([stored, tail], axis=1), box=dims[:3]), sysm)
    np.testing.assert_allclose(d[:, -1], msd_of(path.mean(axis=1)[:, None]), rtol=1e-4, atol=1e-6)

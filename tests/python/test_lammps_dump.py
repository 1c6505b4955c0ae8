"""LAMMPS text dumps beside a system read from the run's data file: dumps
Debian's lmp writes here in four column layouts of a triclinic prism whose
atoms LAMMPS reorders as it runs, read as MDAnalysis's LAMMPSDUMP reader
reads them; and the rules a written dump shows (ids, bounds, column sets,
atom-count changes) on small files made here."""
import gzip
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

LMP = shutil.which("lmp")
mda = pytest.importorskip("MDAnalysis")
# A dump holds no time; MDAnalysis given no dt assumes 1 ps and warns of it
# at every frame.
MDA_DT = 1.0

INPUT = """units real
atom_style full
lattice fcc 5.0
region box prism {x0} {x1} 0 3 0 3 1.5 0.8 -0.6
create_box 2 box
create_atoms 1 box
mass 1 39.95
mass 2 20.18
set type 1 type/fraction 2 0.3 1234
velocity all create 300.0 87287
pair_style lj/cut 8.0
pair_coeff * * 0.238 3.405
atom_modify sort 5 2.0
fix 1 all nve
write_data system.data
dump d1 all custom 10 plain.lammpstrj id type x y z vx vy vz
dump d2 all custom 10 scaled.dump id type xs ys zs
dump d3 all custom 10 unwrapped.lammpstrj xu yu zu ix iy iz fx fy fz id
dump d4 all atom 10 atom.lammpstrj
dump d5 all custom 10 timed.lammpstrj id type x y z
dump_modify d5 units yes time yes
run 30
"""
LAYOUTS = ["plain.lammpstrj", "scaled.dump", "unwrapped.lammpstrj", "atom.lammpstrj"]


def run_lmp(directory, x0, x1):
    if LMP is None:
        pytest.skip("lmp (Debian's lammps package, installed by make deps) is not installed")
    (directory / "in.test").write_text(INPUT.format(x0=x0, x1=x1))
    subprocess.run([LMP, "-in", "in.test", "-log", "none", "-screen", "none"], cwd=directory, check=True,
                   timeout=120)
    return directory


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return run_lmp(tmp_path_factory.mktemp("lmp"), 0, 3)


def lengths_angles(m):
    m = np.asarray(m, np.float64)
    n = np.linalg.norm(m, axis=1)
    cos = [m[1] @ m[2] / (n[1] * n[2]), m[0] @ m[2] / (n[0] * n[2]), m[0] @ m[1] / (n[0] * n[1])]
    return np.concatenate([n, np.degrees(np.arccos(cos))])


def shuffled(run):
    """plain.lammpstrj with each frame's atom lines in another order, as a
    parallel run writes them."""
    rng = np.random.default_rng(5)
    out = []
    for block in (run / "plain.lammpstrj").read_text().split("ITEM: TIMESTEP")[1:]:
        head, atoms = block.split("ITEM: ATOMS")
        lines = atoms.splitlines()
        rows = lines[1:]
        rng.shuffle(rows)
        out.append("ITEM: TIMESTEP" + head + "ITEM: ATOMS" + "\n".join([lines[0]] + rows) + "\n")
    (run / "shuffled.dump").write_text("".join(out))
    return "shuffled.dump"


@pytest.mark.parametrize("name", LAYOUTS + ["shuffled"])
def test_dumps_lammps_writes_read_as_mdanalysis_reads_them(run, name):
    if name == "shuffled":
        name = shuffled(run)
    system = s.PySystem.from_file(str(run / "system.data"))
    traj = s.open_trajectory_auto(str(run / name), system)
    got = traj.read_chunk(include_box_matrix=True, include_velocities=True)
    u = mda.Universe(str(run / "system.data"), str(run / name), format="LAMMPSDUMP", dt=MDA_DT)
    assert got["coords"].shape[0] == len(u.trajectory) == 4
    assert got["time_ps"] is None
    for f, ts in enumerate(u.trajectory):
        np.testing.assert_allclose(got["coords"][f], ts.positions, atol=2e-4, err_msg=f"{name} frame {f}")
        np.testing.assert_allclose(lengths_angles(got["box_matrix"][f]), ts.dimensions, rtol=1e-5, atol=1e-4)
        assert got["step"][f] == ts.data["step"] == 10 * f
        if name in ("plain.lammpstrj", "shuffled.dump"):
            np.testing.assert_allclose(got["velocities"][f], ts.velocities, rtol=1e-5, atol=1e-9)
        else:
            assert got["velocities"] is None
    # Frames by number, a selection, and the forces as the file holds them.
    again = s.open_trajectory_auto(str(run / name), system)
    np.testing.assert_array_equal(again.read_frames([3, 1])["coords"], got["coords"][[3, 1]])
    if name == "unwrapped.lammpstrj":
        f = again.read_frames([2], include_forces=True)["forces"][0]
        u.trajectory[2]
        np.testing.assert_allclose(f, u.trajectory.ts.forces, rtol=1e-5, atol=1e-6)


def test_units_and_time_items_are_passed_over(run):
    """dump_modify units and time put UNITS and TIME items before TIMESTEP
    (MDAnalysis 2.11 refuses such a dump)."""
    system = s.PySystem.from_file(str(run / "system.data"))
    assert (run / "timed.lammpstrj").read_text().startswith("ITEM: UNITS\nreal\nITEM: TIME\n")
    timed = s.open_trajectory_auto(str(run / "timed.lammpstrj"), system).read_chunk()
    plain = s.open_trajectory_auto(str(run / "plain.lammpstrj"), system).read_chunk()
    np.testing.assert_array_equal(timed["coords"], plain["coords"])
    assert timed["step"].tolist() == plain["step"].tolist() == [0, 10, 20, 30] and timed["time_ps"] is None


def test_a_box_off_the_origin_keeps_the_files_coordinates(tmp_path):
    """Positions stay where LAMMPS puts them, as the data file's do; MDAnalysis
    moves them by the box's lower corner (and its scaled positions twice)."""
    run = run_lmp(tmp_path, -1, 2)  # xlo -5 Å
    system = s.PySystem.from_file(str(run / "system.data"))
    first = {n: s.open_trajectory_auto(str(run / n), system).read_chunk(max_frames=1)["coords"][0]
             for n in ("plain.lammpstrj", "scaled.dump")}
    np.testing.assert_allclose(first["plain.lammpstrj"], system.positions0(), atol=1e-5)
    np.testing.assert_allclose(first["scaled.dump"], system.positions0(), atol=2e-4)
    u = mda.Universe(str(run / "system.data"), str(run / "plain.lammpstrj"), format="LAMMPSDUMP", dt=MDA_DT)
    np.testing.assert_allclose(first["plain.lammpstrj"], u.trajectory[0].positions + [-5, 0, 0], atol=1e-5)


def dump(frames, columns="id type x y z", bounds="ITEM: BOX BOUNDS pp pp pp\n0 10\n0 10\n0 10\n"):
    out = ""
    for step, rows in frames:
        out += f"ITEM: TIMESTEP\n{step}\nITEM: NUMBER OF ATOMS\n{len(rows)}\n{bounds}ITEM: ATOMS {columns}\n"
        out += "".join(" ".join(str(v) for v in r) + "\n" for r in rows)
    return out


def test_dump_rules_on_written_files(tmp_path):
    system = s.PySystem.from_arrays({"name": ["A", "B", "C"]})
    path = tmp_path / "rules.lammpstrj"

    def read(text, **kw):
        path.write_text(text)
        return s.open_trajectory_auto(str(path), system, **kw).read_chunk(include_box_matrix=True)

    # Ids put the atoms in order; without ids the file's order stands.
    rows = [(3, 1, 3.0, 0, 0), (1, 1, 1.0, 0, 0), (2, 1, 2.0, 0, 0)]
    np.testing.assert_array_equal(read(dump([(5, rows)]))["coords"][0][:, 0], [1, 2, 3])
    np.testing.assert_array_equal(read(dump([(5, [r[1:] for r in rows])], "type x y z"))["coords"][0][:, 0],
                                  [3, 1, 2])
    # x wins over xs and xu; scaled positions go through the tilted cell.
    # Bounds of the tilted box: x from -1 to 12 - max(0, xy, xz, xy + xz) = 9.
    tilted = "ITEM: BOX BOUNDS xy xz yz pp pp pp\n-1 12 2\n0 10 1\n1 11 0\n"
    got = read(dump([(0, [(1, 1, 0.5, 0.5, 0.5, 7, 7, 7), (2, 1, 0, 0, 0, 7, 7, 7), (3, 1, 1, 1, 1, 7, 7, 7)])],
                    "id type xs ys zs xu yu zu", tilted))
    np.testing.assert_allclose(got["box_matrix"][0], [[10, 0, 0], [2, 10, 0], [1, 0, 10]])
    np.testing.assert_allclose(got["coords"][0], [[5.5, 5, 6], [-1, 0, 1], [12, 10, 11]], atol=1e-5)
    got = read(dump([(0, [(1, 1, 9, 9, 9, 0.5, 0.5, 0.5), (2, 1, 1, 1, 1, 0, 0, 0), (3, 1, 2, 2, 2, 0, 0, 0)])],
                    "id type xu yu zu x y z"))
    np.testing.assert_array_equal(got["coords"][0][0], [0.5, 0.5, 0.5])
    assert got["step"].tolist() == [0]
    # A frame of another atom count is refused naming it; the frames before it read.
    path.write_text(dump([(0, rows), (10, rows), (20, rows[:2])]))
    traj = s.open_trajectory_auto(str(path), system)
    assert traj.read_chunk(max_frames=2)["step"].tolist() == [0, 10]
    with pytest.raises(RuntimeError, match=r"frame 2: frame 2 holds 2 atoms where the frames before it hold 3"):
        traj.read_chunk()
    # Duplicate ids and a dump of no coordinates are refused.
    with pytest.raises(RuntimeError, match="atom id 1 appears twice"):
        read(dump([(0, [(1, 1, 0, 0, 0)] * 3)]))
    with pytest.raises(RuntimeError, match="names no x y z"):
        read(dump([(0, [(1, 1, 0)] * 3)], "id type q"))
    # UNITS and TIME items (dump_modify units, time) come before TIMESTEP.
    timed = dump([(3, rows), (6, rows)]).replace("ITEM: TIMESTEP", "ITEM: UNITS\nreal\nITEM: TIME\n1.5\nITEM: TIMESTEP")
    got = read(timed)
    assert got["step"].tolist() == [3, 6] and got["time_ps"] is None
    # By name or by format=.
    assert [s.resolve_trajectory_format(n) for n in ("a.lammpstrj", "a.DUMP")] == ["lammpstrj"] * 2
    other = tmp_path / "frames.txt"
    other.write_text(dump([(7, rows)]))
    assert s.open_trajectory_auto(str(other), system, format="lammpsdump").read_chunk()["step"].tolist() == [7]
    # Compressed dumps follow the rule every reader keeps.
    gz = tmp_path / "rules.lammpstrj.gz"
    gz.write_bytes(gzip.compress(dump([(0, rows)]).encode()))
    with pytest.raises(RuntimeError, match="compressed"):
        s.open_trajectory_auto(str(gz), system, format="lammpstrj")


HEADER = "ITEM: TIMESTEP\n0\nITEM: NUMBER OF ATOMS\n2\nITEM: BOX BOUNDS pp pp pp\n0 10\n0 10\n0 10\n"
ATOMS = "ITEM: ATOMS id type x y z\n1 1 1.0 2.0 3.0\n2 1 4.0 5.0 6.0\n"
# Damaged dumps as chemfiles' test files lay them out: each refused naming
# the frame and the line. "frame 1" where the damage follows frame 0's atoms
# (frame 0 stays readable).
DAMAGED = [
    ("dummy-box", HEADER.replace("BOX BOUNDS", "DUMMY") + ATOMS, r"frame 0: line 5: unknown item 'ITEM: DUMMY pp pp pp'"),
    ("no-box", HEADER.split("ITEM: BOX")[0] + ATOMS, r"frame 0: line 5: ATOMS item of a frame without a BOX BOUNDS item"),
    ("dummy-item", HEADER + "ITEM: DUMMY\n3\n" + ATOMS, r"frame 0: line 9: unknown item 'ITEM: DUMMY'"),
    ("too-many-fields", HEADER + ATOMS.replace("3.0\n", "3.0 7\n"), r"frame 0: atom line 1 has 6 values where the ATOMS item names 5"),
    ("too-few-fields", HEADER + ATOMS.replace("6.0\n", "\n"), r"frame 0: atom line 2 has 4 values where the ATOMS item names 5"),
    ("item-after-atoms", HEADER + ATOMS + "ITEM: DUMMY\n1\n", r"frame 1: line 12: expected 'ITEM: TIMESTEP', found 'ITEM: DUMMY'"),
    ("atoms-past-count", HEADER + ATOMS + "3 1 4.0 5.0 6.0\n", r"frame 1: line 12: expected 'ITEM: TIMESTEP', found '3 1 4.0"),
    ("stray-line", HEADER.replace("ITEM: BOX", "7\nITEM: BOX") + ATOMS, r"frame 0: line 5: '7' where an ITEM line was expected"),
    ("step-without-value", "ITEM: TIMESTEP\n" + HEADER[17:] + ATOMS, r"frame 0: line 2: the TIMESTEP item has no value line"),
    ("box-twice", HEADER + HEADER[HEADER.index("ITEM: BOX"):] + ATOMS, r"frame 0: line 9: a second 'BOX BOUNDS pp pp pp' item"),
]


@pytest.mark.parametrize("name,text,why", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_dumps_are_refused_naming_frame_and_line(tmp_path, name, text, why):
    path = tmp_path / f"{name}.lammpstrj"
    path.write_text(text)
    system = s.PySystem.from_arrays({"name": ["A", "B"]})
    with pytest.raises(RuntimeError, match=f"{path.name}: {why}"):
        t = s.open_trajectory_auto(str(path), system)
        t.read_chunk()
    if name.startswith("item-after") or name.startswith("atoms-past"):
        t = s.open_trajectory_auto(str(path), system)
        np.testing.assert_array_equal(t.read_chunk(max_frames=1)["coords"][0][:, 0], [1, 4])
    chemfiles = pytest.importorskip("chemfiles")
    with pytest.raises(BaseException), warnings.catch_warnings():  # chemfiles refuses each one too
        # and tells the reason as a warning before its error
        warnings.simplefilter("ignore", chemfiles.misc.ChemfilesWarning)
        traj = chemfiles.Trajectory(str(path), "r", "LAMMPS")
        for k in range(traj.nsteps):
            traj.read_step(k)


def test_declared_counts_and_values_the_file_cannot_hold(tmp_path):
    system = s.PySystem.from_arrays({"name": ["A", "B"]})
    # A count held against what follows it: refused before memory is taken.
    for n in (2**31, 10**12, 2**64 - 1):
        path = tmp_path / f"count{n}.lammpstrj"
        path.write_text(HEADER.replace("ATOMS\n2", f"ATOMS\n{n}") + ATOMS)
        with pytest.raises(RuntimeError, match=f"NUMBER OF ATOMS {n} is more than the 32 bytes after it hold"):
            s.open_trajectory_auto(str(path), system)
    # Values that are no finite 32-bit number, in every column read.
    for columns, row in [("id type x y z", "2 1 4 5 {}"), ("id type xs ys zs", "2 1 0.5 {} 0.5"),
                         ("id type xu yu zu", "2 1 {} 5 6"), ("id type x y z vx vy vz", "2 1 4 5 6 0 {} 0"),
                         ("id type x y z fx fy fz", "2 1 4 5 6 0 0 {}")]:
        name = {"x": "z", "xs": "ys", "xu": "xu", "vx": "vy", "fx": "fz"}[columns.split()[-3]]
        good = " ".join(["0"] * (len(columns.split()) - 2))
        for bad in ("nan", "inf", "-inf", "1e39"):
            path = tmp_path / "nonfinite.lammpstrj"
            path.write_text(dump([(0, [])], columns).replace("ATOMS\n0", "ATOMS\n2").replace(
                columns + "\n", f"{columns}\n1 1 {good}\n{row.format(bad)}\n"))
            with pytest.raises(RuntimeError, match=rf"frame 0: atom line 2: {name} value '{bad}' is not a finite number"):
                s.open_trajectory_auto(str(path), system)

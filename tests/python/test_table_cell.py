"""The reference cell travels with the atom table: atom_table()["cell"] (box
vectors as rows, Å, or None), from_arrays takes it, pack_write_output writes
it in every format that holds a cell and reads back equal, a format that
holds none leaves it out without a word; a frame-number reference's system
copy takes that frame's cell."""
import warnings

import numpy as np
import pytest

import sylo_py as s

FORMATS = [("pdb", "pdb", 1.0, 5e-4), ("pqr", "pqr", 1.0, 5e-4), ("cif", "cif", 1.0, 1e-4),
           ("gro", "gro", 0.1, 1e-4), ("g96", "g96", 0.1, 1e-4), ("rst7", "rst7", 1.0, 1e-4),
           ("lammps", "data", 1.0, 1e-4)]


def quiet(f, *a, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*a, **kw)


def write(d, fmt, path, scale=1.0):
    return s.pack_write_output(d, fmt, str(path), scale, False, 0.0, False, False)


def lcpo(system, positions):
    plan = s.PySurfPlan(system.select("all"), solute_selection=system.select("all"))
    traj = s.PyTrajectory.from_numpy(np.asarray(positions, np.float32)[None])
    return float(np.asarray(plan.run(traj, system)[0]).ravel()[0])


@pytest.fixture(params=["pdb", "gro", "cif", "prmtop+rst7"])
def boxed(request, fixtures, tmp_path):
    """A boxed system of each kind of source, triclinic where the file is."""
    if request.param == "pdb":
        return s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test_topology.pdb"))
    if request.param == "gro":
        return s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test.gro"))
    if request.param == "cif":
        gemmi = pytest.importorskip("gemmi")
        st = gemmi.read_structure(str(fixtures / "peer" / "adk_open.pdb"))
        st.setup_entities()
        st.make_mmcif_document().write_file(str(tmp_path / "adk.cif"))
        return quiet(s.PySystem.from_file, str(tmp_path / "adk.cif"))
    amber = fixtures / "peer" / "Amber"
    top = s.PySystem.from_file(str(amber / "parmed_ala2_solv.parm7"))
    rst = s.open_trajectory_auto(str(amber / "parmed_ala2_solv.rst7"), top).read_frames([0])
    return s.PySystem.from_arrays(top.atom_table(), rst["coords"][0])


def test_from_arrays_of_the_table_is_the_system(boxed):
    table = boxed.atom_table()
    cell = np.array(table["cell"])
    assert cell.shape == (3, 3) and np.linalg.det(cell) > 0
    again = s.PySystem.from_arrays(table, boxed.positions0())
    assert again.atom_table()["cell"] == table["cell"]
    assert again.atom_table()["molecule_id"] == table["molecule_id"]
    pos = boxed.positions0()
    assert lcpo(again, pos) == pytest.approx(lcpo(boxed, pos), abs=1e-3)


def test_the_table_cell_is_written_where_the_format_holds_one(boxed, tmp_path):
    table = boxed.atom_table()
    cell = np.array(table["cell"])
    # LAMMPS needs a mass for every atom type: the PDB's untyped atoms weigh 1.
    d = {**table, "coords": boxed.positions0(), "mass": [m or 1.0 for m in table["mass"]]}
    for fmt, ext, scale, tol in FORMATS:
        path = tmp_path / f"o.{ext}"
        said = [w for w in write(d, fmt, path, scale)["warnings"] if "charge" in w or "box" in w]
        assert said == [], fmt
        if fmt == "rst7":
            back = s.open_trajectory_auto(str(path), boxed, format="rst7").read_frames([0])["box_matrix"][0]
        else:
            back = quiet(s.PySystem.from_file, str(path)).atom_table()["cell"]
        np.testing.assert_allclose(back, cell, atol=tol * cell.max(), err_msg=fmt)
    for fmt in ("xyz", "crd"):
        said = [w for w in write(d, fmt, tmp_path / f"o.{fmt}")["warnings"] if "charge" in w or "box" in w]
        assert said == [], fmt
        assert quiet(s.PySystem.from_file, str(tmp_path / f"o.{fmt}")).atom_table()["cell"] is None


def test_box_beside_the_cell(tmp_path, fixtures):
    system = s.PySystem.from_file(str(fixtures / "peer" / "coordinates" / "test.gro"))
    d = {**system.atom_table(), "coords": system.positions0()}
    cell = np.array(d["cell"])
    lengths = np.linalg.norm(cell, axis=1)
    cosines = [cell[1] @ cell[2] / lengths[1] / lengths[2], cell[0] @ cell[2] / lengths[0] / lengths[2],
               cell[0] @ cell[1] / lengths[0] / lengths[1]]
    same = [*lengths, *np.degrees(np.arccos(cosines))]
    # The same cell in another form is taken; the cell is what is written.
    for box in (same, cell.tolist()):
        write({**d, "box": box}, "pdb", tmp_path / "same.pdb")
        np.testing.assert_allclose(s.PySystem.from_file(str(tmp_path / "same.pdb")).atom_table()["cell"],
                                   cell, atol=1e-2)
    for box in ([50.0] * 3, [*lengths[:2], lengths[2] + 0.1], [*same[:5], same[5] + 1.0]):
        path = tmp_path / "other.pdb"
        with pytest.raises(ValueError, match=r"^pack_write_output\(\): 'box' and 'cell' give different cells"):
            write({**d, "box": box}, "pdb", path)
        assert not path.exists()
    # Without the cell (None, or left out) the box is written as before.
    for without in ({**d, "cell": None}, {k: v for k, v in d.items() if k != "cell"}):
        write({**without, "box": [50.0] * 3}, "pdb", tmp_path / "box.pdb")
        np.testing.assert_allclose(s.PySystem.from_file(str(tmp_path / "box.pdb")).atom_table()["cell"],
                                   np.diag([50.0] * 3), atol=1e-3)


@pytest.mark.parametrize("cell, why", [
    ("30", "it is not three rows"),
    ([30.0, 30.0, 30.0], "row 0 is not three numbers"),
    ([[30, 0, 0], [0, 30, 0]], "it is not three rows"),
    ([[30, 0, 0], [0, 30, 0], [0, 0, "x"]], "row 2 is not three numbers"),
    ([[30, 0, 0], [0, float("nan"), 0], [0, 0, 30]], "row 1 holds nan, not a finite length"),
    ([[30, 0, 0], [60, 0, 0], [0, 0, 30]], "its three vectors lie in one plane (a cell of no volume)"),
])
def test_a_cell_that_is_none_is_refused(cell, why, tmp_path):
    table = {"name": ["O", "H"], "element": ["O", "H"], "resname": ["HOH"] * 2, "resid": [1, 1],
             "chain": ["A"] * 2, "cell": cell}
    for call in (lambda: s.PySystem.from_arrays(table),
                 lambda: write({**table, "coords": [[0, 0, 0], [1, 0, 0]]}, "pdb", tmp_path / "w.pdb")):
        with pytest.raises(ValueError, match="'cell' must be None or the box vectors a, b and c") as e:
            call()
        assert str(e.value).endswith(why)
    assert not (tmp_path / "w.pdb").exists()
    # Zeros are no cell, as engines write a frame without a box.
    assert s.PySystem.from_arrays({**table, "cell": np.zeros((3, 3))}).atom_table()["cell"] is None


def test_a_frame_number_reference_takes_that_frames_cell(tmp_path):
    frames = []
    for k, edge in enumerate((3.0, 3.2, 3.5)):
        frames.append(f"frame {k}\n2\n    1SOL     OW    1   1.000   1.000   1.000\n"
                      f"    1SOL    HW1    2   1.0{k}0   1.090   1.000\n   {edge:.5f}   {edge:.5f}   {edge:.5f}\n")
    (tmp_path / "t.gro").write_text("".join(frames))
    (tmp_path / "s.gro").write_text(frames[0])
    system = s.PySystem.from_file(str(tmp_path / "s.gro"))
    traj = s.open_trajectory_auto(str(tmp_path / "t.gro"), system)
    sel = system.select("all")
    for ref, edge in ((2, 35.0), (-2, 32.0), (0, 30.0)):
        copy = s._core._prepared_system(s.PyRmsdPlan(sel, reference=ref, align=False), traj, system)
        np.testing.assert_allclose(copy.atom_table()["cell"], np.diag([edge] * 3), atol=1e-4)
        np.testing.assert_allclose(copy.positions0()[1, 0], 10.0 + 0.1 * (ref % 3), atol=1e-4)
    # Coordinates given: the system's own cell; no reference: the system itself.
    copy = s._core._prepared_system(s.PyRmsdPlan(sel, reference=system.positions0() + 1.0), traj, system)
    np.testing.assert_allclose(copy.atom_table()["cell"], np.diag([30.0] * 3), atol=1e-4)
    assert s._core._prepared_system(s.PyRmsdPlan(sel), traj, system) is system
    # A trajectory without boxes gives a copy without a cell.
    xyz = tmp_path / "t.xyz"
    xyz.write_text("".join(f"2\nf\nO 10 10 10\nH 10.{k} 10.9 10\n" for k in range(3)))
    copy = s._core._prepared_system(s.PyRmsdPlan(sel, reference=1, align=False),
                              s.open_trajectory_auto(str(xyz), system), system)
    assert copy.atom_table()["cell"] is None


ZERO_CELLS = {
    "gro": "zero box\n 2\n    1BNZ     C1    1   0.100   0.100   0.100\n"
           "    1BNZ     C2    2   0.240   0.100   0.100\n   0.00000   0.00000   0.00000\n",
    "g96": "TITLE\nzero box\nEND\nPOSITION\n    1 BNZ   C1        1    0.100000000    0.100000000    0.100000000\n"
           "    1 BNZ   C2        2    0.240000000    0.100000000    0.100000000\nEND\n"
           "BOX\n    0.000000000    0.000000000    0.000000000\nEND\n",
    "mol2": "@<TRIPOS>MOLECULE\nBNZ\n2 0 1\nSMALL\nNO_CHARGES\n\n@<TRIPOS>ATOM\n"
            "1 C1 1.0 1.0 1.0 C.ar 1 BNZ 0.0\n2 C2 2.4 1.0 1.0 C.ar 1 BNZ 0.0\n"
            "@<TRIPOS>CRYSIN\n0.0 0.0 0.0 90.0 90.0 90.0 1 1\n",
}


@pytest.mark.parametrize("fmt", sorted(ZERO_CELLS))
def test_a_box_of_zeros_is_no_cell(fmt, tmp_path):
    """GROMACS's "no box" (ParmEd's bnz.gro) reads as no cell, as the trajectory readers take it."""
    path = tmp_path / f"z.{fmt}"
    path.write_text(ZERO_CELLS[fmt])
    system = quiet(s.PySystem.from_file, str(path))
    assert system.atom_table()["cell"] is None
    if fmt == "gro":
        assert s.open_trajectory_auto(str(path), system).read_frame_range(0, 1)["box_matrix"] is None


@pytest.mark.parametrize("angles", [(90.0, 90.0, 90.0), (70.0, 80.0, 95.0), None])
def test_an_mdtraj_h5_gives_its_first_cell(tmp_path, angles):
    md = pytest.importorskip("mdtraj")
    pytest.importorskip("tables")  # MDTraj writes HDF5 through PyTables
    top = md.Topology()
    res = top.add_residue("HOH", top.add_chain())
    for name, el in (("O", md.element.oxygen), ("H1", md.element.hydrogen)):
        top.add_atom(name, el, res)
    xyz = np.array([[[0.1, 0.1, 0.1], [0.19, 0.1, 0.1]]] * 2, np.float32)
    path = tmp_path / "frame0.h5"
    with md.formats.HDF5TrajectoryFile(str(path), "w") as f:
        f.topology = top
        cells = {} if angles is None else {"cell_lengths": np.array([[1.0, 1.1, 1.2], [2.0, 2.0, 2.0]]),
                                           "cell_angles": np.array([angles] * 2)}
        quiet(f.write, coordinates=xyz, **cells)
    system = quiet(s.PySystem.from_file, str(path))
    cell = system.atom_table()["cell"]
    box = s.open_trajectory_auto(str(path), system).read_frame_range(0, 1)["box_matrix"]
    if angles is None:
        assert cell is None and box is None
        return
    np.testing.assert_allclose(cell, box[0], atol=1e-5)
    np.testing.assert_allclose(cell, md.load(str(path)).unitcell_vectors[0] * 10, atol=1e-4)
    # The cell goes where the table goes.
    write({**system.atom_table(), "coords": system.positions0()}, "pdb", tmp_path / "w.pdb")
    np.testing.assert_allclose(s.PySystem.from_file(str(tmp_path / "w.pdb")).atom_table()["cell"], cell,
                               atol=2e-2)

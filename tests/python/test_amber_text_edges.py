"""AMBER's ASCII trajectories at their edges: a replica run's mdcrd with a
REMD line before each frame (written by cpptraj here, read against cpptraj
and MDAnalysis), the tiny files whose counts cannot tell a box from the
next frame or from velocities (decided by the topology's box, by has_box,
or refused), and values that are not finite."""
import pickle
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

pmd = pytest.importorskip("parmed")


def bare_system(n):
    return s.PySystem.from_arrays({"name": ["AR"] * n})


def prmtop(path, n, boxed):
    """A topology of n argon atoms written by ParmEd, with a box (IFBOX 1) or without."""
    st = pmd.Structure()
    for i in range(n):
        a = pmd.Atom(name="AR", type="AR", mass=39.948, charge=0.0, atomic_number=18)
        a.atom_type = pmd.AtomType("AR", 1, 39.948, 18)
        a.atom_type.set_lj_params(0.238, 1.91)
        st.add_atom(a, "AR", i + 1)
    if boxed:
        st.box = [30, 30, 30, 90, 90, 90]
    pmd.amber.AmberParm.from_structure(st).write_parm(str(path))
    return str(path)


def parmed_mdcrd(path, xyz, box=None):
    t = pmd.amber.AmberMdcrd(str(path), xyz.shape[1], box is not None, mode="w")
    for f in range(len(xyz)):
        t.add_coordinates(xyz[f])
        if box is not None:
            t.add_box(box[f])
    t.close()
    return str(path)


def frames(n, count, seed=5):
    rng = np.random.default_rng(seed)
    return rng.uniform(-60, 60, (count, n, 3)).round(3), rng.uniform(20, 60, (count, 3)).round(3)


def cpptraj(script, cwd):
    exe = shutil.which("cpptraj")
    if exe is None:
        pytest.skip("cpptraj (AmberTools) is not installed")
    done = subprocess.run([exe], input=script, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


# --- replica mdcrd ------------------------------------------------------------------------------


@pytest.mark.filterwarnings("ignore:Trajectory contains a single atom")
@pytest.mark.parametrize("n", [1, 5, 12])
def test_replica_mdcrd_from_cpptraj_reads_as_cpptraj_and_mdanalysis_read_it(n, tmp_path):
    xyz, _ = frames(n, 10)
    top = prmtop(tmp_path / "run.prmtop", n, False)
    parmed_mdcrd(tmp_path / "plain.mdcrd", xyz)
    cpptraj("parm run.prmtop\ntrajin plain.mdcrd\ntrajout rem.crd.000 mdcrd remdtraj\nrun\n", tmp_path)
    rem = tmp_path / "rem.crd.000"
    lines = rem.read_text().splitlines()
    assert sum(line.startswith("REMD") for line in lines) == 10, lines[:3]
    # cpptraj reads the replica file back; MDAnalysis reads it only without its REMD lines.
    cpptraj("parm run.prmtop\ntrajin rem.crd.000\ntrajout back.crd mdcrd\nrun\n", tmp_path)
    mda = pytest.importorskip("MDAnalysis")
    (tmp_path / "stripped.mdcrd").write_text("\n".join(l for l in lines if not l.startswith("REMD")) + "\n")
    peer = mda.Universe(top, str(tmp_path / "stripped.mdcrd"), format="TRJ")
    want = np.array([ts.positions.copy() for ts in peer.trajectory])
    system = s.PySystem.from_file(top)
    back = s.open_trajectory_auto(str(tmp_path / "back.crd"), system).read_chunk(max_frames=20)
    shutil.copy(rem, tmp_path / "rem.crd")
    for traj in (s.open_trajectory_auto(str(rem), system, format="mdcrd"),
                 s.open_trajectory_auto(str(tmp_path / "rem.crd"), system),
                 s.PyTrajectory.open_mdcrd(str(rem), bare_system(n))):
        assert traj.count_frames() == 10
        got = traj.read_chunk(max_frames=20)
        assert got["frames"] == 10 and got["box"] is None
        assert np.allclose(got["coords"], want, atol=1e-3)
        assert np.array_equal(got["coords"], back["coords"])


def test_replica_mdcrd_with_box_lines(tmp_path):
    # cpptraj 7 misplaces frames when it reads a replica mdcrd with box lines
    # back, and reads one atom's box lines as frames: the frames are checked
    # against ParmEd's, and the one-atom file is ParmEd's with REMD lines put in.
    for n in (1, 5):
        xyz, box = frames(n, 4, seed=n)
        prmtop(tmp_path / "box.prmtop", n, True)
        parmed_mdcrd(tmp_path / "plain.mdcrd", xyz, box)
        if n == 1:
            plain = (tmp_path / "plain.mdcrd").read_text().splitlines(keepends=True)
            text = plain[0] + "".join(f"REMD         0{f + 1:9d}{f + 1:9d}  300.000\n" + plain[1 + 2 * f] + plain[2 + 2 * f]
                                      for f in range(4))
            (tmp_path / "rem.crd").write_text(text)
        else:
            cpptraj("parm box.prmtop\ntrajin plain.mdcrd\ntrajout rem.crd mdcrd remdtraj\nrun\n", tmp_path)
            text = (tmp_path / "rem.crd").read_text()
        assert text.count("REMD") == 4
        got = s.open_trajectory_auto(str(tmp_path / "rem.crd"), bare_system(n)).read_chunk(max_frames=9)
        assert got["frames"] == 4
        assert np.allclose(got["coords"], xyz, atol=1e-3) and np.allclose(got["box"], box, atol=1e-3)
    # A frame that lacks its REMD line is named.
    lines = text.splitlines(keepends=True)
    (tmp_path / "broken.crd").write_text("".join(lines[:5] + lines[6:]))
    traj = s.open_trajectory_auto(str(tmp_path / "broken.crd"), bare_system(5))
    with pytest.raises(RuntimeError, match=r"frame 1: line 6 opens no frame of a replica mdcrd \(no REMD line\)"):
        traj.read_chunk(max_frames=9)


# --- tiny files ---------------------------------------------------------------------------------


def test_one_and_two_atom_mdcrds_take_the_box_from_the_topology_or_has_box(tmp_path):
    for n, with_angles in ((1, False), (2, True)):
        xyz, box = frames(n, 3, seed=n)
        path = parmed_mdcrd(tmp_path / f"boxed{n}.mdcrd", xyz, box)
        if with_angles:
            # cpptraj's box line of a triclinic cell: six values, as two atoms' positions are.
            text = (tmp_path / f"boxed{n}.mdcrd").read_text().splitlines()
            for k in range(2, len(text), 2):
                text[k] += "  90.000  90.000  90.000"
            (tmp_path / f"boxed{n}.mdcrd").write_text("\n".join(text) + "\n")
        with pytest.raises(RuntimeError, match=rf"{path}: mdcrd of {n} atoms?: line 3 "
                                               r"holds \d values, a box line or the next frame, which the file "
                                               r"cannot tell: open it beside the system of its prmtop, or give "
                                               "has_box=True or has_box=False"):
            s.open_trajectory_auto(path, bare_system(n))
        boxed_top = s.PySystem.from_file(prmtop(tmp_path / "box.prmtop", n, True))
        bare_top = s.PySystem.from_file(prmtop(tmp_path / "bare.prmtop", n, False))
        for traj in (s.open_trajectory_auto(path, boxed_top),
                     s.PyTrajectory.open_mdcrd(path, boxed_top),
                     s.open_trajectory_auto(path, pickle.loads(pickle.dumps(boxed_top))),
                     s.open_trajectory_auto(path, bare_system(n), has_box=True),
                     s.open_trajectory_auto(path, bare_top, has_box=True)):
            got = traj.read_chunk(max_frames=9)
            assert got["frames"] == 3 and np.allclose(got["coords"], xyz, atol=1e-3)
            assert np.allclose(got["box"], box, atol=1e-3)
        # Read as no box, every line is a frame (as MDAnalysis and cpptraj read it).
        for traj in (s.open_trajectory_auto(path, bare_top), s.open_trajectory_auto(path, bare_system(n), has_box=False)):
            assert traj.read_chunk(max_frames=9)["frames"] == 6
    with pytest.raises(TypeError, match="has_box"):
        s.open_trajectory_auto(path, bare_system(2), has_box="yes")


def test_two_atom_restart_with_six_more_values_is_velocities_or_a_box_as_the_topology_says(tmp_path):
    rst = pmd.amber.Rst7(natom=2)
    rst.coordinates = np.array([[1.0, 2, 3], [4, 5, 6]])
    # Velocities whose six stored values would make a cell, read as a box.
    rst.vels = np.array([[20.0, 21, 22], [80, 90, 100]]) * 20.455
    rst.time = 3.0
    path = str(tmp_path / "two.rst7")
    rst.write(path)
    with pytest.raises(RuntimeError, match=rf"{path}: AMBER restart of 2 atoms holds 6 values after its positions, "
                                           "velocities or a box, which the file cannot tell"):
        s.open_trajectory_auto(path, bare_system(2))
    stored = np.array((tmp_path / "two.rst7").read_text().splitlines()[3].split(), float).reshape(2, 3)
    bare_top = s.PySystem.from_file(prmtop(tmp_path / "bare.prmtop", 2, False))
    for traj in (s.open_trajectory_auto(path, bare_top), s.PyTrajectory.open_inpcrd(path, bare_top),
                 s.open_trajectory_auto(path, bare_system(2), has_box=False)):
        got = traj.read_chunk(include_velocities=True)
        assert got["box"] is None and np.allclose(got["velocities"][0], stored * 20.455, atol=1e-4)
    # With a box topology the six values are its box (as ParmEd reads every such file).
    box = pmd.amber.Rst7.open(path).box
    boxed_top = s.PySystem.from_file(prmtop(tmp_path / "box.prmtop", 2, True))
    got = s.open_trajectory_auto(path, boxed_top).read_chunk(include_velocities=True)
    assert got["velocities"] is None and np.allclose(np.linalg.norm(got["box_matrix"][0], axis=1), box[:3], rtol=1e-4)
    # Six values that make no cell, taken as a box, are refused, saying how to read them as velocities.
    rst.vels = np.array([[0.5, 0.6, 0.7], [0.8, 0.9, 1.0]])
    rst.write(path)
    with pytest.raises(RuntimeError, match=r"frame 0: line 4: AMBER restart box lengths .* are singular: they span "
                                           r"no volume: if they are the velocities of its 2 atoms, give has_box=False$"):
        s.open_trajectory_auto(path, boxed_top)


def test_a_has_box_the_restart_count_contradicts_is_refused(tmp_path):
    # The count tells (three atoms): a has_box= saying otherwise is refused,
    # naming both; the topology's IFBOX, a guess for counts that cannot tell,
    # yields to it (a bare file beside a boxed topology takes its box, with a
    # warning).
    paths = {}
    for boxed in (False, True):
        rst = pmd.amber.Rst7(natom=3)
        rst.coordinates = np.arange(9.0).reshape(3, 3)
        if boxed:
            rst.box = [30.0, 31.0, 32.0, 90.0, 90.0, 90.0]
        paths[boxed] = str(tmp_path / f"r{int(boxed)}.rst7")
        rst.write(paths[boxed])
    for boxed, values in ((False, 9), (True, 15)):
        with pytest.raises(RuntimeError, match=rf"{paths[boxed]}: AMBER restart of 3 atoms holds {values} values, "
                                               rf"which .* a box line, but has_box={not boxed} was given"):
            s.open_trajectory_auto(paths[boxed], bare_system(3), has_box=not boxed)
        top = s.PySystem.from_file(prmtop(tmp_path / f"t{int(boxed)}.prmtop", 3, not boxed))
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            got = s.open_trajectory_auto(paths[boxed], top).read_chunk()
        assert np.allclose(got["coords"][0], np.arange(9.0).reshape(3, 3))
        assert boxed == np.allclose(got["box"], [30.0, 31.0, 32.0]) and len(said) == (not boxed)


# --- values that are not finite -----------------------------------------------------------------


@pytest.mark.parametrize("name, text, where", [
    ("r.rst7", "t\n    1\n   1.0000000         nan   3.0000000\n", "line 3: position value 'nan'"),
    ("r.rst7", "t\n    1\n   1.0000000   2.0000000   3.0000000\n  10.0  10.0  10.0  90.0  90.0 1.0e+39\n",
     "line 4: box value '1.0e+39'"),
    ("m.mdcrd", "t\n   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000\n"
                "     nan  10.000  10.000\n", "line 3: box value 'nan'"),
    ("m.mdcrd", "t\n   1.000   2.000   3.000   4.000   5.000   6.000   7.000   8.000   9.000\n"
                "   1.000   2.000   3.000   4.000     inf   6.000   7.000   8.000   9.000\n",
     "frame 1: line 3: position value 'inf'"),
])
def test_values_that_are_not_finite_are_refused_naming_file_frame_and_line(name, text, where, tmp_path):
    path = tmp_path / name
    path.write_text(text)
    n = 1 if name.endswith("rst7") else 3
    with pytest.raises(RuntimeError, match=f"{path}: .*{re.escape(where)} is not a finite number"):
        s.open_trajectory_auto(str(path), bare_system(n)).read_chunk(max_frames=9)

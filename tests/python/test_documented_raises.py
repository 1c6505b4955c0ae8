"""Each error a docstring's Raises section names is the one raised: for a
sample of plans, readers and writers, one call per documented error type,
and the documented types are exactly those the calls raise."""
import re
import sys

import numpy as np
import pytest

import sylo_py
from conftest import ROOT

sys.path.insert(0, str(ROOT / "sylo-py" / "docs"))
import apidoc  # noqa: E402

ex = sylo_py.example_file


def water():
    return sylo_py.PySystem.from_file(ex("water.gro"))


def peptide():
    return sylo_py.PySystem.from_file(ex("peptide.pdb"))


def water_xtc(system):
    return sylo_py.PyTrajectory.open_xtc(ex("water.xtc"), system)


def other_atoms(n=20):
    """Frames whose atom count is no system's here."""
    return sylo_py.PyTrajectory.from_numpy(np.zeros((3, n, 3), np.float32), box=np.full(3, 20.0))


def charges(system):
    return [-0.8476 if n == "OW" else 0.4238 for n in system.atom_table()["name"]]


def truncated_xtc(tmp_path):
    path = tmp_path / "cut.xtc"
    path.write_bytes(open(ex("water.xtc"), "rb").read()[:5000])
    return str(path)


def msd_run(**kw):
    s = water()
    return sylo_py.PyMsdPlan(s.select("name OW"), **kw), s


def conductivity(**kw):
    s = water()
    return sylo_py.PyConductivityPlan(s.select("all"), **kw), s


def vanhove(**kw):
    s = water()
    return sylo_py.PyVanHovePlan(s.select("name OW"), **({"r_bin": 0.25, "r_max": 5.0, "max_lag": 3} | kw)), s


def dipole(**kw):
    s = water()
    return sylo_py.PyDipoleMomentPlan(s.select("resid 1"), **kw), s


def strip():
    s = water()
    return sylo_py.PyStripPlan(s.select("name OW")), s


def matrix():
    s = water()
    return sylo_py.PyMatrixPlan(s.select("resid 1"), "dist", pbc="orthorhombic"), s


def linear_density(**kw):
    s = water()
    return sylo_py.PyLinearDensityPlan(s.select("name OW"), **kw), s


def molsurf(**kw):
    s = peptide()
    return sylo_py.PyMolSurfPlan(s.select("protein"), **kw), s


def run(make, traj=None, **run_kw):
    plan, s = make()
    return plan.run(water_xtc(s) if traj is None else traj(s), s, **run_kw)


def closed_read():
    t = water_xtc(water())
    t.close()
    t.read_frames([0])


# (documented name, error type, call)
CASES = [
    ("PyMsdPlan", TypeError, lambda tmp: sylo_py.PyMsdPlan("name OW")),
    ("PyMsdPlan", ValueError, lambda tmp: msd_run(length_scale=0.0)),
    ("PyMsdPlan", OverflowError, lambda tmp: msd_run(max_lag=-1)),
    ("PyMsdPlan", RuntimeError, lambda tmp: msd_run(group_by="molecule")),
    ("PyMsdPlan.run", TypeError, lambda tmp: msd_run()[0].run("water.xtc", water())),
    ("PyMsdPlan.run", ValueError, lambda tmp: run(msd_run, frame_indices=[0, 1, 3])),
    ("PyMsdPlan.run", RuntimeError, lambda tmp: run(msd_run, traj=lambda s: other_atoms())),
    ("PyMsdPlan.run", RuntimeError,
     lambda tmp: run(lambda: msd_run(lag_mode="fft", memory_budget_bytes=10))),
    ("PyMsdPlan.run", RuntimeError,
     lambda tmp: run(msd_run, traj=lambda s: sylo_py.PyTrajectory.open_xtc(truncated_xtc(tmp), s))),
    ("PyConductivityPlan.run", TypeError, lambda tmp: conductivity()[0].run(None, water())),
    ("PyConductivityPlan.run", ValueError, lambda tmp: run(conductivity)),
    ("PyConductivityPlan.run", RuntimeError, lambda tmp: run(lambda: conductivity(charges=[0.0] * 5))),
    ("PyConductivityPlan.run", RuntimeError,
     lambda tmp: run(lambda: conductivity(charges=charges(water()), lag_mode="fft",
                                          memory_budget_bytes=10))),
    ("PyVanHovePlan.run", TypeError, lambda tmp: vanhove()[0].run(water_xtc(water()), "system")),
    ("PyVanHovePlan.run", ValueError, lambda tmp: run(vanhove, integral_radius=-1.0)),
    ("PyVanHovePlan.run", RuntimeError, lambda tmp: run(vanhove, traj=lambda s: other_atoms())),
    ("PyVanHovePlan.run", RuntimeError, lambda tmp: run(lambda: vanhove(r_bin=0.0))),
    ("PyDipoleMomentPlan.run", TypeError, lambda tmp: dipole()[0].run(water_xtc(water()), 3)),
    ("PyDipoleMomentPlan.run", ValueError, lambda tmp: run(dipole)),
    ("PyDipoleMomentPlan.run", RuntimeError,
     lambda tmp: run(lambda: dipole(charges=charges(water())), traj=lambda s: other_atoms())),
    ("PyStripPlan.run", TypeError, lambda tmp: strip()[0].run([1, 2], water())),
    ("PyStripPlan.run", OverflowError, lambda tmp: run(strip, chunk_frames=-1)),
    ("PyStripPlan.run", ValueError, lambda tmp: run(strip, backend="threads")),
    ("PyStripPlan.run", RuntimeError, lambda tmp: run(strip, device="cuda")),
    ("PyStripPlan.run", RuntimeError, lambda tmp: run(strip, traj=lambda s: other_atoms())),
    ("PyMatrixPlan.run", TypeError, lambda tmp: matrix()[0].run(water_xtc(water()), water(), chunk_frames="8")),
    ("PyMatrixPlan.run", OverflowError, lambda tmp: run(matrix, chunk_frames=-2)),
    ("PyMatrixPlan.run", ValueError, lambda tmp: run(matrix, n_blocks=2)),
    ("PyMatrixPlan.run", RuntimeError,
     lambda tmp: run(matrix, traj=lambda s: sylo_py.PyTrajectory.from_numpy(s.positions0()))),
    ("PyLinearDensityPlan.run", TypeError, lambda tmp: linear_density()[0].run(water_xtc(water()), None)),
    ("PyLinearDensityPlan.run", ValueError, lambda tmp: run(linear_density, backend="mpi")),
    ("PyLinearDensityPlan.run", RuntimeError, lambda tmp: run(lambda: linear_density(bin=0.0))),
    ("PyLinearDensityPlan.run", RuntimeError,
     lambda tmp: run(lambda: linear_density(norm="density"),
                     traj=lambda s: sylo_py.PyTrajectory.from_numpy(s.positions0()))),
    ("PyDensityMapPlan", TypeError, lambda tmp: sylo_py.PyDensityMapPlan(water().select("name OW").indices)),
    ("PyDensityMapPlan", ValueError, lambda tmp: sylo_py.PyDensityMapPlan(water().select("name OW"), unit="furlong")),
    ("PyRdfPlan", TypeError, lambda tmp: sylo_py.PyRdfPlan("name OW", water().select("name OW"), 10, 5.0)),
    ("PyRdfPlan", ValueError,
     lambda tmp: sylo_py.PyRdfPlan(*[water().select("name OW")] * 2, 10, 5.0, dimension="w")),
    ("PyRdfPlan", RuntimeError,
     lambda tmp: sylo_py.PyRdfPlan(*[water().select("name OW")] * 2, 10, 5.0, pbc="cubic")),
    ("PyMolSurfPlan", TypeError, lambda tmp: molsurf(radii="gb")),
    ("PyMolSurfPlan", OverflowError, lambda tmp: molsurf(n_sphere_points=-1)),
    ("PyMolSurfPlan", RuntimeError, lambda tmp: molsurf(algorithm="shrake")),
    ("PyMolSurfPlan.run", TypeError, lambda tmp: molsurf()[0].run("peptide.pdb", peptide())),
    ("PyMolSurfPlan.run", ValueError,
     lambda tmp: molsurf()[0].run(sylo_py.open_trajectory_auto(ex("peptide.pdb"), peptide()), peptide(),
                                  client=object())),
    ("PyMolSurfPlan.run", RuntimeError,
     lambda tmp: molsurf(radii_mode="vdw")[0].run(
         sylo_py.open_trajectory_auto(ex("peptide.pdb"), peptide()), peptide())),
    ("PySystem.select", TypeError, lambda tmp: water().select(7)),
    ("PySystem.select", RuntimeError, lambda tmp: water().select("name OW and (")),
    ("PyTrajectory.open_xtc", TypeError, lambda tmp: sylo_py.PyTrajectory.open_xtc(7, water())),
    ("PyTrajectory.open_xtc", RuntimeError, lambda tmp: sylo_py.PyTrajectory.open_xtc(ex("water.xtc"), peptide())),
    ("PyTrajectory.open_xtc", RuntimeError, lambda tmp: sylo_py.PyTrajectory.open_xtc(str(tmp / "none.xtc"), water())),
    ("PyTrajectory.read_frames", TypeError, lambda tmp: water_xtc(water()).read_frames("0")),
    ("PyTrajectory.read_frames", RuntimeError,
     lambda tmp: sylo_py.PyTrajectory.open_xtc(truncated_xtc(tmp), water()).read_frames([0, 1, 2])),
    ("PyTrajectory.read_frames", ValueError, lambda tmp: closed_read()),
    ("PyTrajectoryWriter.open", TypeError, lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.xtc"), "xtc", "9")),
    ("PyTrajectoryWriter.open", OverflowError, lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.xtc"), "xtc", -9)),
    ("PyTrajectoryWriter.open", RuntimeError, lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.q"), "pdbqt", 9)),
    ("PyRmsdPlan", TypeError, lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name CA"), align=1)),
    ("PyRmsdPlan", ValueError, lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name XX"))),
    ("PyRmsdPlan", RuntimeError, lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name CA"), reference="first")),
    ("PyDistancePlan", TypeError, lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), "resid 2")),
    ("PyDistancePlan", ValueError,
     lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), peptide().select("resid 99"))),
    ("PyDistancePlan", RuntimeError,
     lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), peptide().select("resid 2"), pbc="cubic")),
]

NAMES = sorted({name for name, _, _ in CASES})


def documented(name):
    obj = sylo_py
    for part in name.split("."):
        obj = getattr(obj, part)
    raises = apidoc.sections(obj.__doc__ or "").get("Raises", "")
    return {m.group(1) for m in re.finditer(r"^(\w+(?:Error|Exception))\s*$", raises, re.M)}


@pytest.mark.parametrize(("name", "error", "call"), CASES,
                         ids=[f"{n}-{e.__name__}-{i}" for i, (n, e, _) in enumerate(CASES)])
def test_a_documented_error_is_raised_as_its_type(name, error, call, tmp_path):
    assert error.__name__ in documented(name), f"{name} does not document {error.__name__}"
    with pytest.raises(Exception) as caught:
        call(tmp_path)
    assert type(caught.value) is error, f"{name}: {type(caught.value).__name__}: {caught.value}"


@pytest.mark.parametrize("name", NAMES)
def test_every_documented_error_type_of_the_sample_is_provoked(name):
    provoked = {e.__name__ for n, e, _ in CASES if n == name}
    assert documented(name) == provoked

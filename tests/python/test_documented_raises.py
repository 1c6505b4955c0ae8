"""Each error a docstring's Raises section names is the one raised: for a
sample of plans, readers and writers, one call per documented error type,
and the documented types are exactly those the calls raise."""
import re
import sys

import numpy as np
import pytest

import sylo_py
from sylo_py import _errors as sylo_errors  # the OSError classes of files that do not open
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


def damaged_xtc(tmp_path):
    """Ten bytes taken out inside an early frame: the frame after it is damaged."""
    path = tmp_path / "damaged.xtc"
    data = open(ex("water.xtc"), "rb").read()
    path.write_bytes(data[:3000] + data[3010:])
    return str(path)


def empty_dcd(tmp_path, system):
    path = str(tmp_path / "empty.dcd")
    with sylo_py.PyTrajectoryWriter.open(path, "dcd", system.n_atoms()):
        pass
    return sylo_py.PyTrajectory.open_dcd(path, system)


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


# (documented name, error type, a phrase of the clause that names the failure, call)
CASES = [
    ("PyMsdPlan", TypeError, "not a PySelection", lambda tmp: sylo_py.PyMsdPlan("name OW")),
    ("PyMsdPlan", ValueError, "`length_scale`", lambda tmp: msd_run(length_scale=0.0)),
    ("PyMsdPlan", OverflowError, "negative", lambda tmp: msd_run(max_lag=-1)),
    ("PyMsdPlan", RuntimeError, "`group_by`", lambda tmp: msd_run(group_by="molecule")),
    ("PyMsdPlan.run", TypeError, "not a PyTrajectory", lambda tmp: msd_run()[0].run("water.xtc", water())),
    ("PyMsdPlan.run", ValueError, "evenly spaced", lambda tmp: run(msd_run, frame_indices=[0, 1, 3])),
    ("PyMsdPlan.run", RuntimeError, "atom count", lambda tmp: run(msd_run, traj=lambda s: other_atoms())),
    ("PyMsdPlan.run", RuntimeError, "`memory_budget_bytes`",
     lambda tmp: run(lambda: msd_run(lag_mode="fft", memory_budget_bytes=10))),
    ("PyMsdPlan.run", RuntimeError, "cannot be read",
     lambda tmp: run(msd_run, traj=lambda s: sylo_py.PyTrajectory.open_xtc(damaged_xtc(tmp), s))),
    ("PyConductivityPlan.run", TypeError, "not a PyTrajectory", lambda tmp: conductivity()[0].run(None, water())),
    ("PyConductivityPlan.run", ValueError, "holds no charges", lambda tmp: run(conductivity)),
    ("PyConductivityPlan.run", RuntimeError, "one per atom", lambda tmp: run(lambda: conductivity(charges=[0.0] * 5))),
    ("PyConductivityPlan.run", RuntimeError, "`memory_budget_bytes`",
     lambda tmp: run(lambda: conductivity(charges=charges(water()), lag_mode="fft",
                                          memory_budget_bytes=10))),
    ("PyVanHovePlan.run", TypeError, "not a PySystem", lambda tmp: vanhove()[0].run(water_xtc(water()), "system")),
    ("PyVanHovePlan.run", ValueError, "`integral_radius`", lambda tmp: run(vanhove, integral_radius=-1.0)),
    ("PyVanHovePlan.run", RuntimeError, "atom count", lambda tmp: run(vanhove, traj=lambda s: other_atoms())),
    ("PyVanHovePlan.run", RuntimeError, "`r_bin`", lambda tmp: run(lambda: vanhove(r_bin=0.0))),
    ("PyDipoleMomentPlan.run", TypeError, "not a PySystem", lambda tmp: dipole()[0].run(water_xtc(water()), 3)),
    ("PyDipoleMomentPlan.run", ValueError, "holds no charges", lambda tmp: run(dipole)),
    ("PyDipoleMomentPlan.run", RuntimeError, "atom count",
     lambda tmp: run(lambda: dipole(charges=charges(water())), traj=lambda s: other_atoms())),
    ("PyStripPlan.run", TypeError, "not a PyTrajectory", lambda tmp: strip()[0].run([1, 2], water())),
    ("PyStripPlan.run", OverflowError, "`chunk_frames`", lambda tmp: run(strip, chunk_frames=-1)),
    ("PyStripPlan.run", ValueError, "`backend`", lambda tmp: run(strip, backend="threads")),
    ("PyStripPlan.run", RuntimeError, "`device`", lambda tmp: run(strip, device="cuda")),
    ("PyStripPlan.run", RuntimeError, "atom count", lambda tmp: run(strip, traj=lambda s: other_atoms())),
    ("PyStripPlan.run", RuntimeError, "holds no frames", lambda tmp: run(strip, traj=lambda s: empty_dcd(tmp, s))),
    ("PyMatrixPlan.run", TypeError, "wrong type", lambda tmp: matrix()[0].run(water_xtc(water()), water(), chunk_frames="8")),
    ("PyMatrixPlan.run", OverflowError, "`chunk_frames`", lambda tmp: run(matrix, chunk_frames=-2)),
    ("PyMatrixPlan.run", ValueError, "`n_blocks`", lambda tmp: run(matrix, n_blocks=2)),
    ("PyMatrixPlan.run", RuntimeError, "orthorhombic box",
     lambda tmp: run(matrix, traj=lambda s: sylo_py.PyTrajectory.from_numpy(s.positions0()))),
    ("PyLinearDensityPlan.run", TypeError, "not a PySystem", lambda tmp: linear_density()[0].run(water_xtc(water()), None)),
    ("PyLinearDensityPlan.run", ValueError, "out of its range", lambda tmp: run(linear_density, backend="mpi")),
    ("PyLinearDensityPlan.run", RuntimeError, "`bin`", lambda tmp: run(lambda: linear_density(bin=0.0))),
    ("PyLinearDensityPlan.run", RuntimeError, "`cross_section_area`",
     lambda tmp: run(lambda: linear_density(norm="density"),
                     traj=lambda s: sylo_py.PyTrajectory.from_numpy(s.positions0()))),
    ("PyDensityMapPlan", TypeError, "not a PySelection", lambda tmp: sylo_py.PyDensityMapPlan(water().select("name OW").indices)),
    ("PyDensityMapPlan", ValueError, "`unit`", lambda tmp: sylo_py.PyDensityMapPlan(water().select("name OW"), unit="furlong")),
    ("PyRdfPlan", TypeError, "not a PySelection", lambda tmp: sylo_py.PyRdfPlan("name OW", water().select("name OW"), 10, 5.0)),
    ("PyRdfPlan", ValueError, "`dimension`",
     lambda tmp: sylo_py.PyRdfPlan(*[water().select("name OW")] * 2, 10, 5.0, dimension="w")),
    ("PyRdfPlan", RuntimeError, "`pbc`",
     lambda tmp: sylo_py.PyRdfPlan(*[water().select("name OW")] * 2, 10, 5.0, pbc="cubic")),
    ("PyMolSurfPlan", TypeError, "`radii` is a str", lambda tmp: molsurf(radii="gb")),
    ("PyMolSurfPlan", OverflowError, "`n_sphere_points`", lambda tmp: molsurf(n_sphere_points=-1)),
    ("PyMolSurfPlan", RuntimeError, "`algorithm`", lambda tmp: molsurf(algorithm="shrake")),
    ("PyMolSurfPlan.run", TypeError, "not a PyTrajectory", lambda tmp: molsurf()[0].run("peptide.pdb", peptide())),
    ("PyMolSurfPlan.run", ValueError, "out of its range",
     lambda tmp: molsurf()[0].run(sylo_py.open_trajectory_auto(ex("peptide.pdb"), peptide()), peptide(),
                                  client=object())),
    ("PyMolSurfPlan.run", RuntimeError, "radii are missing",
     lambda tmp: molsurf(radii_mode="vdw")[0].run(
         sylo_py.open_trajectory_auto(ex("peptide.pdb"), peptide()), peptide())),
    ("PySystem.select", TypeError, "not a str", lambda tmp: water().select(7)),
    ("PySystem.select", RuntimeError, "does not parse", lambda tmp: water().select("name OW and (")),
    ("PyTrajectory.open_xtc", TypeError, "not a str", lambda tmp: sylo_py.PyTrajectory.open_xtc(7, water())),
    ("PyTrajectory.open_xtc", RuntimeError, "atom count", lambda tmp: sylo_py.PyTrajectory.open_xtc(ex("water.xtc"), peptide())),
    ("PyTrajectory.open_xtc", sylo_errors.FileNotFoundError, "is not there",
     lambda tmp: sylo_py.PyTrajectory.open_xtc(str(tmp / "none.xtc"), water())),
    ("PyTrajectory.open_xtc", RuntimeError, "cannot be read",
     lambda tmp: (tmp / "zeros.xtc").write_bytes(bytes(64)) and sylo_py.PyTrajectory.open_xtc(str(tmp / "zeros.xtc"), water())),
    ("PyTrajectory.read_frames", TypeError, "is a str", lambda tmp: water_xtc(water()).read_frames("0")),
    ("PyTrajectory.read_frames", RuntimeError, "damaged",
     lambda tmp: sylo_py.PyTrajectory.open_xtc(damaged_xtc(tmp), water()).read_frames([0, 1, 2])),
    ("PyTrajectory.read_frames", ValueError, "closed", lambda tmp: closed_read()),
    ("PyTrajectoryWriter.open", TypeError, "wrong type", lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.xtc"), "xtc", "9")),
    ("PyTrajectoryWriter.open", OverflowError, "`n_atoms`", lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.xtc"), "xtc", -9)),
    ("PyTrajectoryWriter.open", sylo_errors.UnknownFormatError, "not written",
     lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.q"), "pdbqt", 9)),
    ("PyTrajectoryWriter.open", RuntimeError, "n_atoms must be > 0",
     lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "o.xtc"), "xtc", 0)),
    ("PyTrajectoryWriter.open", sylo_errors.FileNotFoundError, "is not there",
     lambda tmp: sylo_py.PyTrajectoryWriter.open(str(tmp / "none" / "o.xtc"), "xtc", 9)),
    ("PyRmsdPlan", TypeError, "`align`", lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name CA"), align=1)),
    ("PyRmsdPlan", ValueError, "selects no atoms", lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name XX"))),
    ("PyRmsdPlan", RuntimeError, "`reference`", lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name CA"), reference="first")),
    ("PyRmsdPlan", OverflowError, "signed 64-bit",
     lambda tmp: sylo_py.PyRmsdPlan(peptide().select("name CA"), reference=2 ** 63)),
    ("PyDistancePlan", TypeError, "not a PySelection", lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), "resid 2")),
    ("PyDistancePlan", ValueError, "selects no atoms",
     lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), peptide().select("resid 99"))),
    ("PyDistancePlan", RuntimeError, "`pbc`",
     lambda tmp: sylo_py.PyDistancePlan(peptide().select("resid 1"), peptide().select("resid 2"), pbc="cubic")),
]

NAMES = sorted({name for name, _, _, _ in CASES})


def documented(name):
    """{error type: its Raises text, whitespace made single} of a public name."""
    obj = sylo_py
    for part in name.split("."):
        obj = getattr(obj, part)
    raises = apidoc.sections(obj.__doc__ or "").get("Raises", "")
    out: dict[str, str] = {}
    head = None
    for line in raises.splitlines():
        if re.fullmatch(r"\w+(?:Error|Exception)", line.strip()) and not line.startswith(" "):
            head = line.strip()
            out[head] = out.get(head, "")
        elif head:
            out[head] += " " + line.strip()
    return {k: " ".join(v.split()) for k, v in out.items()}


@pytest.mark.parametrize(("name", "error", "clause", "call"), CASES,
                         ids=[f"{n}-{e.__name__}-{i}" for i, (n, e, _, _) in enumerate(CASES)])
def test_a_documented_error_is_raised_as_its_type(name, error, clause, call, tmp_path):
    # The clause that names this failure sits under the type raised.
    assert clause in documented(name).get(error.__name__, ""), \
        f"{name}: {clause!r} is not under {error.__name__}"
    with pytest.raises(Exception) as caught:
        call(tmp_path)
    assert type(caught.value) is error, f"{name}: {type(caught.value).__name__}: {caught.value}"


@pytest.mark.parametrize("name", NAMES)
def test_every_documented_error_type_of_the_sample_is_provoked(name):
    provoked = {e.__name__ for n, e, _, _ in CASES if n == name}
    assert set(documented(name)) == provoked

"""What every class of the module prints."""
import numpy as np
import pytest

import sylo_py as s

# The exception type prints as every exception does.
CLASSES = [n for n in s.__all__ if isinstance(getattr(s, n), type) and not issubclass(getattr(s, n), BaseException)]


def test_every_class_has_its_own_representation():
    for name in CLASSES:
        assert "__repr__" in vars(getattr(s, name)), name


def test_objects_say_what_they_hold(fixtures, tmp_path):
    gro = str(fixtures / "engine/box.gro")
    system = s.PySystem.from_file(gro)
    assert repr(system) == f"<PySystem with 1,044 atoms, 348 residues, 1 chain from '{gro}'>"
    made = s.PySystem.from_arrays({"name": ["C", "O", "N"], "resname": ["A", "A", "B"], "resid": [1, 1, 2],
                                   "chain": ["A", "A", "B"]})
    assert repr(made) == "<PySystem with 3 atoms, 2 residues, 2 chains>"
    ow = system.select("name OW")
    assert repr(ow) == "<PySelection 'name OW' with 348 atoms>"
    xtc = str(fixtures / "engine/md.xtc")
    traj = s.PyTrajectory.open_xtc(xtc, system)
    assert repr(traj) == f"<PyTrajectory xtc '{xtc}' with 1,044 atoms, at frame 0>"
    traj.read_chunk(max_frames=3)
    assert repr(traj) == f"<PyTrajectory xtc '{xtc}' with 1,044 atoms, at frame 3>"
    traj.close()
    assert repr(traj) == f"<PyTrajectory xtc '{xtc}', closed>"
    # A count the file states exactly is shown; one that needs a pass is not.
    tng = str(fixtures / "engine/tngrun_full.tng")
    assert repr(s.PyTrajectory.open_tng(tng, system)) == \
        f"<PyTrajectory tng '{tng}' with 1,044 atoms, 11 frames, at frame 0>"
    memory = s.PyTrajectory.from_numpy(np.zeros((2, 1, 3), np.float32))
    assert repr(memory) == "<PyTrajectory memory with 1 atom, 2 frames, at frame 0>"


def test_plans_show_their_arguments(fixtures):
    system = s.PySystem.from_file(str(fixtures / "engine/box.gro"))
    ow = system.select("name OW")
    assert repr(s.PyRdfPlan(ow, ow, 20, 10.0, volume=True)) == \
        "PyRdfPlan(<PySelection 'name OW' with 348 atoms>, <PySelection 'name OW' with 348 atoms>, 20, 10.0, " \
        "volume=True)"
    assert repr(s.PyRgPlan(ow)) == "PyRgPlan(<PySelection 'name OW' with 348 atoms>)"
    # Plain values rebuild the plan.
    plan = s.PyMsdPlan(ow, group_by="atom", lag_mode="multi-tau")
    text = repr(plan)
    assert text == "PyMsdPlan(<PySelection 'name OW' with 348 atoms>, group_by='atom', lag_mode='multi-tau')"
    again = eval(text.replace(repr(ow), "ow"), {"PyMsdPlan": s.PyMsdPlan, "ow": ow})
    assert repr(again) == text

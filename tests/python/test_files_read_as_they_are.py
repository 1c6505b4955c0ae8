"""Files read as what they are: a file named as an mdcrd that holds another
format is refused on opening, naming what it looks like; a TNG's frames are
its positions blocks; the DCD writer tells given times it cannot keep."""
import re
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

N = 3
XYZ = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9]], np.float32)


def system(n=N):
    return s.PySystem.from_arrays({"name": ["C"] * n, "resname": ["MOL"] * n})


XYZ_TEXT = "".join(f"{N}\ncomment\n" + "".join(f"C {x} {y} {z}\n" for x, y, z in XYZ) for _ in range(2))
GROMOS_TEXT = ("TITLE\nMolecular dynamics of a cluster\nEND\nTIMESTEP\n       0        0.000000000\nEND\n"
               "POSITIONRED\n" + "".join(f"  {x / 10:12.9f}{y / 10:15.9f}{z / 10:15.9f}\n" for x, y, z in XYZ)
               + "END\nGENBOX\n    0\n    0.0 0.0 0.0\nEND\n")


@pytest.mark.parametrize("name, text, looks", [
    ("x.mdcrd", XYZ_TEXT, "an XYZ file (an atom count, a comment line, then an element and x, y, z on each line): "
                          "open it with open_trajectory_auto(path, system, format=\"xyz\")"),
    ("g.trj", GROMOS_TEXT, "a GROMOS trajectory (TITLE, TIMESTEP and POSITIONRED blocks), which this module does "
                           "not read"),
])
def test_a_file_whose_first_frame_is_not_mdcrd_is_refused_on_opening(tmp_path, name, text, looks):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        s.open_trajectory_auto(str(path), system())
    assert f"{path}: its first frame is not mdcrd (invalid mdcrd value " in str(e.value), str(e.value)
    assert str(e.value).endswith(f"the file looks like {looks}"), str(e.value)
    if name.endswith(".mdcrd"):  # the advice given reads it
        got = s.open_trajectory_auto(str(path), system(), format="xyz").read_chunk()
        assert got["frames"] == 2 and np.allclose(got["coords"][1], XYZ)


def test_a_true_mdcrd_still_reads(tmp_path):
    path = tmp_path / "t.mdcrd"
    rows = XYZ.reshape(-1)
    path.write_text("title\n" + ("".join(f"{v:8.3f}" for v in rows) + "\n") * 2)
    traj = s.open_trajectory_auto(str(path), system(), has_box=False)
    assert traj.count_frames() == 2
    assert np.allclose(traj.read_chunk()["coords"], XYZ, atol=1e-3)

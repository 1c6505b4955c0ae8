"""A TRR written in double precision (a GROMACS built in double, `gmx_d`)
reads as a single-precision one does, its values rounded to 32-bit floats,
as MDAnalysis reads it."""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s

mda = pytest.importorskip("MDAnalysis")


@pytest.mark.skipif(shutil.which("gmx_d") is None, reason="GROMACS (gmx_d) is installed by make test")
def test_double_precision_trr_reads_as_single(fixtures, tmp_path):
    engine = fixtures / "engine"
    double = tmp_path / "double.trr"
    subprocess.run(["gmx_d", "trjconv", "-f", str(engine / "md.trr"), "-s", str(engine / "box.gro"),
                    "-o", str(double), "-quiet"], input="0\n", text=True, capture_output=True, check=True)
    assert double.stat().st_size > (engine / "md.trr").stat().st_size  # 8-byte reals
    sysm = s.PySystem.from_file(str(engine / "box.gro"))
    def read(path):
        return s.PyTrajectory.open_trr(str(path), sysm).read_chunk(include_velocities=True,
                                                                   include_forces=True)
    ours, single = read(double), read(engine / "md.trr")
    assert ours["coords"].dtype == np.float32 and ours["frames"] == single["frames"] == 11
    # (trjconv leaves the forces out.)
    assert ours["forces"] is None
    for key in ("coords", "velocities", "box_matrix", "time_ps", "step"):
        np.testing.assert_allclose(ours[key], single[key], rtol=1e-6, atol=1e-5, err_msg=key)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(str(engine / "box.gro"), str(double))
    for f, ts in enumerate(u.trajectory):
        np.testing.assert_array_equal(ours["coords"][f], ts.positions)
        np.testing.assert_array_equal(ours["velocities"][f], ts.velocities)

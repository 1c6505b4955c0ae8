import inspect
import pathlib

import numpy as np
import pytest

import sylo_py as s

REF = pathlib.Path(__file__).resolve().parent / "reference"
SPCE = {"OW": -0.8476, "HW1": 0.4238, "HW2": 0.4238}


@pytest.fixture
def water(fixtures):
    sysm = s.PySystem.from_file(str(fixtures / "engine" / "box.gro"))
    charges = [SPCE[n] for n in sysm.atom_table()["name"]]
    return sysm, sysm.select("resname SOL"), charges


def open_md(fixtures, sysm):
    return s.PyTrajectory.open_xtc(str(fixtures / "engine" / "md.xtc"), sysm)


def test_dielectric_matches_mdanalysis_and_ignores_length_unit(fixtures, water):
    sysm, sol, charges = water
    ref = float(np.loadtxt(REF / "dielectric_md_xtc.txt"))
    out = s.PyDielectricPlan(sol, charges).run(open_md(fixtures, sysm), sysm)
    assert list(out) == ["time", "rot_sq", "trans_sq", "rot_trans", "dielectric_rot", "dielectric_total", "mu_avg"]
    assert out["dielectric_total"] == pytest.approx(ref, rel=1e-4)
    assert out["dielectric_rot"] == pytest.approx(out["dielectric_total"], rel=1e-5)  # neutral waters
    assert np.all(out["trans_sq"] == 0)
    nm = s.PyDielectricPlan(sol, charges, length_scale=0.1).run(open_md(fixtures, sysm), sysm)
    assert nm["dielectric_total"] == pytest.approx(out["dielectric_total"], rel=1e-5)
    assert nm["mu_avg"] == pytest.approx(out["mu_avg"], rel=1e-5)
    np.testing.assert_allclose(nm["rot_sq"], out["rot_sq"] * 0.01, rtol=1e-4)

    cur = s.PyCurrentPlan(sol, charges, lag_mode="ring", max_lag=4).run(open_md(fixtures, sysm), sysm)
    assert list(cur) == ["conductivity_time", "conductivity", "time", "md_sq", "mj_sq", "md_mj", "dielectric_rot",
                         "dielectric_total", "mu_avg", "conductivity_static"]
    assert cur["conductivity"].shape == (4, 1) and cur["conductivity_static"] == cur["conductivity"][-1, 0]
    assert cur["dielectric_total"] == out["dielectric_total"]
    one = s.PyCurrentPlan(sol, charges).run(open_md(fixtures, sysm), sysm, frame_indices=[0])
    assert one["conductivity"].shape == (0, 0) and one["conductivity_static"] is None


def test_dipole_moment_and_alignment(fixtures, water):
    sysm, sol, charges = water
    traj = open_md(fixtures, sysm)
    chunk = traj.read_chunk(max_frames=3)
    t, d = s.PyDipoleMomentPlan(sol, charges, group_by="atom").run(open_md(fixtures, sysm), sysm,
                                                                     frame_indices=[0, 1, 2])
    assert d.shape == (3, 3 * 1044)
    want = chunk["coords"].astype(np.float64) * np.asarray(charges)[None, :, None]
    np.testing.assert_allclose(d.reshape(3, 1044, 3), want, rtol=1e-6)
    t, d = s.PyDipoleAlignmentPlan(sol, charges).run(open_md(fixtures, sysm), sysm)
    assert d.shape == (21, 12)
    np.testing.assert_array_equal(d[:, 0:3], d[:, 3:6])  # one type: type 0 = all groups
    np.testing.assert_allclose(d[:, 6:9].sum(axis=1), 1.0, rtol=1e-5)  # mean squared cosines sum to 1


def test_dipole_class_errors(fixtures, water):
    sysm, sol, charges = water
    assert str(inspect.signature(s.PyCurrentPlan)).startswith("(selection, charges=None, temperature=300.0, group_by=")
    cases = [
        (lambda: s.PyDipoleMomentPlan(sol, "0.5"), TypeError, r"^argument 'charges': Can't extract `str` to `Vec`$"),
        (lambda: s.PyDielectricPlan(sol, charges, temperature=None), TypeError, r"^argument 'temperature': "),
        (lambda: s.PyDielectricPlan(sol, charges, group_by="x"), RuntimeError, r"^parse error: invalid group_by 'x'"),
        (lambda: s.PyDielectricPlan(sol, charges[:5]).run(open_md(fixtures, sysm), sysm), RuntimeError,
         r"^mismatch: charges length does not match atom count$"),
        (lambda: s.PyCurrentPlan(sol, charges, temperature=0.0).run(open_md(fixtures, sysm), sysm), RuntimeError,
         r"^mismatch: dielectric requires a positive temperature$"),
        (lambda: s.PyDipoleAlignmentPlan(sol, charges).run(open_md(fixtures, sysm), sysm, frame_indices=[0]),
         TypeError, None),
    ]
    for call, exc, msg in cases:
        with pytest.raises(exc, match=msg):
            call()


def test_templates_run_as_generated(fixtures, water):
    """A catalog template's fields, "charges": "topology" among them, pass
    to the plan class as generated: the system's own charges, as None gives."""
    sysm, sol, charges = water
    table = sysm.atom_table()
    table["charge"] = charges
    charged = s.PySystem.from_arrays(table)
    classes = {"conductivity": s.PyConductivityPlan, "dielectric": s.PyDielectricPlan,
               "dipole_alignment": s.PyDipoleAlignmentPlan}
    for name, cls in classes.items():
        fields = s.kelm_md_agent_generate_template(name, fill_defaults=True)["analyses"][0]
        fields = {k: v for k, v in fields.items() if k not in ("name", "selection")}
        assert fields["charges"] == "topology", name
        got = cls(sol, **fields).run(open_md(fixtures, charged), charged)
        want = cls(sol, **{**fields, "charges": None}).run(open_md(fixtures, charged), charged)
        for a, b in zip(got.values() if isinstance(got, dict) else got,
                        want.values() if isinstance(want, dict) else want):
            np.testing.assert_array_equal(a, b, err_msg=name)
    t, d = s.PyDipoleMomentPlan(sol, "topology").run(open_md(fixtures, charged), charged, frame_indices=[0])
    np.testing.assert_array_equal(d, s.PyDipoleMomentPlan(sol).run(
        open_md(fixtures, charged), charged, frame_indices=[0])[1])
    assert np.abs(d).max() > 0  # the system's charges were taken

"""The flat-membrane plans on the README's example bilayer however the box
holds it: as built, wrapped atom by atom, shifted along z and across the
face, shifted laterally, wrapped lipid by lipid, about the origin as a
caller's center_z_angstrom 0 puts it, and after a GROMACS round trip.
Every placement gives the labels, heights, thicknesses and registration of
the bilayer as built."""

import json
import shutil
import warnings

import numpy as np
import pytest
import sylo_py as s

BOX = np.array(s.cg_build_example()["system"]["box_size_angstrom"])


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("placements")
    request = s.cg_build_example()
    request["outputs"] = {"coordinates": str(folder / "membrane.gro"), "topology": str(folder / "membrane.top"),
                          "manifest": str(folder / "membrane_manifest.json")}
    code, doc = s.cg_build_run(json.dumps(request))
    assert code == 0, doc
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # GRO files carry no masses; none are used here
        system = s.PySystem.from_file(str(folder / "membrane.gro"))
    xyz = s.PyTrajectory.open_gro(str(folder / "membrane.gro"), system).read_chunk()["coords"][0].astype(np.float64)
    return folder, system, xyz


def lipid_rows(system):
    """Each lipid's atom rows (12 beads, in file order)."""
    rows = np.asarray(system.select("resname POPC POPG").indices)
    return rows.reshape(-1, 12)


def placements(system, xyz):
    lipids = lipid_rows(system)
    shifted_half = xyz + BOX / 2
    by_lipid = shifted_half.copy()
    for r in lipids:  # each lipid moved whole into the box by its first bead
        by_lipid[r] -= BOX * np.floor(by_lipid[r[0]] / BOX)
    return {
        "as built": xyz,
        # About the origin (as a center_z_angstrom of 0 builds it), then x %= L.
        "wrapped atom by atom": (xyz - BOX / 2) % BOX,
        "a third of the box up": (xyz + [0, 0, BOX[2] / 3]) % BOX,
        "midplane 10 A from a face": (xyz + [0, 0, 10.0 - BOX[2] / 2]) % BOX,
        "shifted laterally": (xyz + [37.3, -51.1, 0]) % BOX,
        "shifted by whole cells": (xyz + [60.0, -60.0, 0]) % BOX,
        "wrapped lipid by lipid": by_lipid,
        "about the origin": xyz - BOX / 2,
    }


def measure(system, frames, cell_shift_only):
    """Per frame: leaflet labels, heights, thickness and registration."""
    traj = lambda: s.PyTrajectory.from_numpy(np.asarray(frames, np.float32),
                                             np.tile(BOX.astype(np.float32), (len(frames), 1)))
    lipids, po4 = system.select("resname POPC POPG"), system.select("name PO4")
    out = {"leaflets": s.PyLipidLeafletPlan(lipids).run(traj(), system)["values"],
           "leaflets of heads": s.PyLipidLeafletPlan(po4).run(traj(), system)["values"],
           "heights": s.PyLipidZPositionPlan(lipids, po4).run(traj(), system)["values"]}
    labels = out["leaflets"][:, :1].astype(np.int8)
    out["thickness"] = s.PyLipidMembraneThicknessPlan(po4, labels).run(traj(), system)["values"]
    if cell_shift_only:  # cells of a lateral grid follow the box, not the membrane
        out["leaflets, 4 bins"] = s.PyLipidLeafletPlan(po4, bins=4).run(traj(), system)["values"]
        out["heights, 2 bins"] = s.PyLipidZPositionPlan(lipids, po4, bins=2).run(traj(), system)["values"]
        out["thickness, 6 bins"] = s.PyLipidMembraneThicknessPlan(po4, labels, bins=6).run(traj(), system)["values"]
        out["registration"] = s.PyLipidRegistrationPlan(po4, system.select("name C4A C4B"), labels, bins=6,
                                                        gaussian_sd=10.0).run(traj(), system)["values"]
    return out


def assert_same_as_built(got, tol, names):
    for key, values in got.items():
        ref = values[:, :1]
        if key.startswith("leaflets"):
            bad = [n for n, col in zip(names, values.T) if not np.array_equal(col, ref[:, 0])]
            assert not bad, (key, bad)
        else:
            err = np.abs(values - ref).max(axis=0)
            assert np.isfinite(values).all() and (err <= tol).all(), (key, dict(zip(names, err)))


def test_every_placement_measures_the_bilayer_as_built(built):
    _, system, xyz = built
    # The example lies in its box: nothing to wrap.
    assert (xyz >= 0).all() and (xyz < BOX).all()
    every = placements(system, xyz)
    # Each placement but the first moves some atoms across a face of the box.
    assert all(np.abs(v - xyz).max() > 10 for k, v in every.items() if k != "as built")
    whole_cells = ["as built", "wrapped atom by atom", "a third of the box up", "midplane 10 A from a face",
                   "shifted by whole cells", "wrapped lipid by lipid"]
    assert_same_as_built(measure(system, [every[k] for k in whole_cells], True), 0.01, whole_cells)
    names = list(every)
    got = measure(system, [every[k] for k in names], False)
    assert_same_as_built(got, 0.01, names)
    labels = got["leaflets"][:, 0]
    assert ((labels == 1).sum(), (labels == -1).sum()) == (217, 225)
    assert abs(float(got["thickness"][0, 0]) - 40.3) < 0.1  # the README's PO4 planes


def test_no_flip_flop_between_a_bilayer_and_its_wrapped_copy(built):
    _, system, xyz = built
    frames = np.asarray([xyz, (xyz - BOX / 2) % BOX, xyz, (xyz + [0, 0, BOX[2] / 3]) % BOX], np.float32)
    traj = s.PyTrajectory.from_numpy(frames, np.tile(BOX.astype(np.float32), (len(frames), 1)))
    labels = s.PyLipidLeafletPlan(system.select("resname POPC POPG")).run(traj, system)["values"].astype(np.int8)
    events = s.PyLipidFlipFlopPlan(labels).run(s.PyTrajectory.from_numpy(frames), system)
    assert events["events"].shape == (0, 4) and events["success"] == []


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
@pytest.mark.parametrize("placement", ["as built", "about the origin"])
def test_after_a_gromacs_round_trip(built, placement):
    """grompp and a 0-step minimisation with Martini 3 write the bilayer
    back as GROMACS places it (lipids whole, in the box at 0.01 Å)."""
    import test_cg_membrane_gromacs as gm
    folder, system, xyz = built
    work = folder / placement.replace(" ", "_")
    work.mkdir()
    gm.prepare_martini_run(folder / "membrane.top", work)
    start = placements(system, xyz)[placement]
    gro = (folder / "membrane.gro").read_text().splitlines()
    body = [line[:20] + "".join(f"{v / 10:8.3f}" for v in p) for line, p in zip(gro[2:-1], start)]
    text = "\n".join(gro[:2] + body + gro[-1:]) + "\n"
    (work / "system.gro").write_text(text.replace("  Na+", "   NA").replace("  Cl-", "   CL"))
    (work / "em.mdp").write_text("integrator = steep\nnsteps = 0\n" + gm.NONBONDED)
    gm.gmx(work, "grompp", "-f", "em.mdp", "-c", "system.gro", "-p", "topol.top", "-o", "em.tpr", "-maxwarn", "0")
    gm.gmx(work, "mdrun", "-deffnm", "em", "-ntmpi", "1", "-ntomp", "2", "-pin", "off")
    after = gm.read_gro(work / "em.gro")[3]
    assert np.abs(after - start).max() > 10 or placement == "as built"
    names = ["as built", "after GROMACS"]
    assert_same_as_built(measure(system, [xyz, after], True), 0.05, names)

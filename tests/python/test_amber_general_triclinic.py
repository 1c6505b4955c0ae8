"""AMBER topologies of a general triclinic box (IFBOX 3), as cpptraj and
ParmEd write them for every cell that is neither rectangular nor a truncated
octahedron: the cell comes from the coordinate files (a restart's six
numbers, NetCDF's lengths and angles), as cpptraj reads it; a file of no
cell, or of lengths alone, reads without a box and says why. Our prmtop
writer gives IFBOX as the box's angle shows it, read by cpptraj as the
source's box type."""
import json
import re
import subprocess
import warnings

import numpy as np
import pytest

import sylo_py as s
from conftest import need_programs

pmd = pytest.importorskip("parmed")

CELL = [35.0, 36.0, 37.5, 75.0, 85.0, 95.0]


def cell_of(matrix):
    """Lengths and angles (degrees) of box vectors given as rows."""
    a, b, c = (np.asarray(v, float) for v in matrix)
    lengths = [np.linalg.norm(v) for v in (a, b, c)]

    def angle(u, v):
        return np.degrees(np.arccos(np.dot(u, v) / np.linalg.norm(u) / np.linalg.norm(v)))

    return lengths + [angle(b, c), angle(a, c), angle(a, b)]


def cpptraj(tmp_path, script):
    need_programs("cpptraj")
    (tmp_path / "in.cpptraj").write_text(script + "\nquit\n")
    run = subprocess.run(["cpptraj", "-i", "in.cpptraj"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def ifbox(path):
    values = path.read_text().split("%FLAG POINTERS", 1)[1].split("%FLAG", 1)[0].split("\n", 2)[2].split()
    return int(values[27])


@pytest.fixture
def triclinic(fixtures, tmp_path):
    """ParmEd's save of the solvated dipeptide in CELL, and cpptraj's
    topologies of it: the solute stripped with its restart (BOX_DIMENSIONS β)
    and parmstrip/parmwrite (its first angle), with a restart, a NetCDF file,
    an mdcrd, a restart without a box and an mdcrd without box lines."""
    amber = fixtures / "peer" / "Amber"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p = pmd.load_file(str(amber / "parmed_ala2_solv.parm7"), str(amber / "parmed_ala2_solv.rst7"))
    p.box = CELL
    p.save(str(tmp_path / "pm.parm7"), overwrite=True)
    p.save(str(tmp_path / "pm.rst7"), overwrite=True)
    cpptraj(tmp_path, "parm pm.parm7\ntrajin pm.rst7\nstrip :WAT outprefix cp\n"
                      "trajout cp.rst7 restart\ntrajout cp.nc netcdf\ntrajout cp.mdcrd crd\n"
                      "trajout cp_nobox.rst7 restart nobox\ntrajout cp_nobox.mdcrd crd nobox\nrun\n")
    cpptraj(tmp_path, "parm pm.parm7\nparmstrip :WAT\nparmwrite out parmstrip.parm7\n")
    return tmp_path


def test_ifbox_3_topologies_read_with_the_cell_of_their_restart(triclinic):
    tops = {"pm.parm7": "pm.rst7", "cp.pm.parm7": "cp.rst7", "parmstrip.parm7": "cp.rst7"}
    # Each holds IFBOX 3, and BOX_DIMENSIONS' angle is the writer's: ParmEd α, cpptraj β.
    for top, angle in (("pm.parm7", 75.0), ("cp.pm.parm7", 85.0)):
        assert ifbox(triclinic / top) == 3
        box = (triclinic / top).read_text().split("%FLAG BOX_DIMENSIONS", 1)[1].split("\n")[2].split()
        assert float(box[0]) == angle, (top, box)
    for top, crd in tops.items() | {("cp.pm.parm7", "cp.nc"), ("cp.pm.parm7", "cp.mdcrd")}:
        system = s.PySystem.from_file(str(triclinic / top))
        # cpptraj's cell of the same pair.
        cpptraj(triclinic, f"parm {top}\ntrajin {crd}\ntrajout back.rst7 restart\nrun\n")
        want = [float(v) for v in (triclinic / "back.rst7").read_text().splitlines()[-1].split()]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = s.open_trajectory_auto(str(triclinic / crd), system).read_chunk()
        assert got["box"] is None
        np.testing.assert_allclose(cell_of(got["box_matrix"][0]), want, atol=2e-3, err_msg=f"{top} {crd}")
        np.testing.assert_allclose(want, CELL, atol=1e-3)


def test_ifbox_3_beside_a_file_of_no_cell_reads_without_a_box_and_says_so(triclinic):
    system = s.PySystem.from_file(str(triclinic / "cp.pm.parm7"))
    # An mdcrd whose box lines hold the lengths alone, as other writers give them.
    lines = (triclinic / "cp.mdcrd").read_text().split("\n")
    lines[-2] = lines[-2][:24]
    (triclinic / "lengths.mdcrd").write_text("\n".join(lines))
    for name, holds in (("cp_nobox.rst7", "holds no box"), ("cp_nobox.mdcrd", "holds no box"),
                        ("lengths.mdcrd", "holds box lengths without angles")):
        path = str(triclinic / name)
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            got = s.open_trajectory_auto(path, system).read_chunk()
        assert got["box"] is None and got["box_matrix"] is None, name
        assert [w.category for w in told] == [UserWarning], [str(w.message) for w in told]
        message = str(told[0].message)
        assert message.startswith(path) and holds in message, message
        assert "general triclinic (IFBOX 3), which gives no angles" in message, message
        with pytest.raises(RuntimeError, match=re.escape(path) + ".*has_box=True was given"):
            s.open_trajectory_auto(path, system, has_box=True)


@pytest.mark.parametrize("value, words", [
    (4, "gives IFBOX 4 (value 28), where the format gives 0 (no box), 1 (a rectangular box), 2 (a truncated "
        "octahedron) or 3 (a general triclinic box)"),
    (-1, "amber prmtop invalid POINTERS value '-1'"),
])
def test_ifbox_past_the_format_is_refused_naming_pointers(triclinic, value, words):
    text = (triclinic / "cp.pm.parm7").read_text()
    head, rest = text.split("%FLAG POINTERS", 1)
    section, tail = rest.split("%FLAG", 1)
    lines = section.split("\n")
    # IFBOX is value 28: the 8th field of the section's third line.
    row = lines[4]
    lines[4] = row[:56] + f"{value:8d}" + row[64:]
    path = triclinic / "bad.parm7"
    path.write_text(head + "%FLAG POINTERS" + "\n".join(lines) + "%FLAG" + tail)
    with pytest.raises(RuntimeError, match=re.escape(str(path)) + ".*" + re.escape(words)):
        s.PySystem.from_file(str(path))


# ---------------------------------------------------------------- writing

BOX_TYPES = {1: "Cubic", 2: "Truncated octahedron"}  # of equal lengths


@pytest.mark.parametrize("angles, flag", [
    ([90.0] * 3, 1),
    ([109.4712190] * 3, 2),
    ([109.47] * 3, 2),  # within 0.02°, as ParmEd takes a truncated octahedron
    ([100.0] * 3, 3),
    (CELL[3:], 3),  # ParmEd's IFBOX 3, BOX_DIMENSIONS α
    ([90.0, 90.0, 120.0], 3),  # hexagonal: the angle written is 90°, the source's flag kept
])
def test_a_build_from_a_boxed_source_prmtop_writes_its_box_type(tmp_path, angles, flag):
    from test_build_core_peers import graph_request, parmed_source, training_atoms, write_pdb
    import _sylo_testext as t

    atoms, bonds = training_atoms()
    write_pdb(tmp_path / "source.pdb", atoms, bonds)
    source = tmp_path / "source.prmtop"
    parmed_source(tmp_path / "source.pdb", source)
    boxed = pmd.load_file(str(source))
    boxed.box = [40.0] * 3 + list(angles)
    boxed.save(str(source), overwrite=True)
    source_flag = ifbox(source)
    assert source_flag == (3 if angles == [90.0, 90.0, 120.0] else flag)
    out = tmp_path / "chain.prmtop"
    t.build_core_run(json.dumps({"build": graph_request(tmp_path, tmp_path / "source.pdb"),
                                 "topology": {"route": "source", "output": str(out), "source": str(source)}}))
    assert ifbox(out) == flag
    # cpptraj reads ours as the source's box type.
    listed = re.findall(r"box: ([^,]+),", cpptraj(tmp_path, "parm source.prmtop\nparm chain.prmtop\nlist parm\n"))
    assert len(listed) == 2 and listed[0] == listed[1], listed
    if flag < 3:  # cpptraj names a general box by the one angle it takes for all three
        assert listed[1] == BOX_TYPES[flag], listed
    # Ours reads it back as it wrote it.
    assert s.PySystem.from_file(str(out)).n_atoms() == 9


def test_a_polymer_build_from_a_parmed_saved_triclinic_training_prmtop_builds(tmp_path):
    s.build_agent_write_example_bundle(str(tmp_path / "src.bundle.json"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        training = pmd.load_file(str(tmp_path / "training.prmtop"))
    training.box = CELL
    training.save(str(tmp_path / "training.prmtop"), overwrite=True)
    assert ifbox(tmp_path / "training.prmtop") == 3
    req = s.build_agent_example("extended", str(tmp_path / "src.bundle.json"))
    req["target"]["n_repeat"] = 3
    out = tmp_path / "o"
    req["artifacts"] = {"raw_coordinates": None, "ensemble_manifest": None, "forcefield_ref": None,
                        "coordinates": f"{out}/poly.pdb", "build_manifest": f"{out}/poly.manifest.json",
                        "charge_manifest": f"{out}/poly.charges.json", "inpcrd": f"{out}/poly.inpcrd",
                        "topology_graph": f"{out}/poly.graph.json", "topology": f"{out}/poly.prmtop"}
    code, envelope = s.build_agent_run(json.dumps(req))
    assert code == 0, envelope
    assert s.PySystem.from_file(str(out / "poly.prmtop")).n_atoms() > 0

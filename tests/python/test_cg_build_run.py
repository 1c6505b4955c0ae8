"""The CG membrane build end to end: run and validation envelopes, events,
output files, the topology GROMACS reads back, MDAnalysis counts and charges,
repeatability, and the faults the build refuses."""

import copy
import json
import math
import pathlib
import re
import shutil
import subprocess
import warnings

import jsonschema
import MDAnalysis as mda
import numpy as np
import pytest
import sylo_py

EXAMPLE = sylo_py.cg_build_example()


def universe(*args, **kw):
    """An MDAnalysis Universe of the built beads. MDAnalysis knows no mass
    for Martini bead names and warns once per bead ("Unknown masses"),
    thousands of times a run, which would hide any new warning; its ITP
    parser says the beads have no elements, which Martini gives none."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Unknown masses", category=PendingDeprecationWarning)
        warnings.filterwarnings("ignore", message="Element information is missing", category=UserWarning)
        return mda.Universe(*args, **kw)


def request(**changes):
    r = copy.deepcopy(EXAMPLE)
    r.update(changes)
    return r


def run(req, stream=False):
    return sylo_py.cg_build_run(json.dumps(req), stream_ndjson=stream)


def read_gro(path):
    lines = path.read_text().splitlines()
    n = int(lines[1])
    atoms = [(int(l[0:5]), l[5:10].strip(), l[10:15].strip(), float(l[20:28]) * 10, float(l[28:36]) * 10,
              float(l[36:44]) * 10) for l in lines[2:2 + n]]
    return atoms


def as_f32(v):
    """Reals rounded to single precision, so the manifest's shortest texts and
    the value form's widened reals compare equal."""
    if isinstance(v, dict):
        return {k: as_f32(x) for k, x in v.items()}
    if isinstance(v, list):
        return [as_f32(x) for x in v]
    if isinstance(v, float):
        return float(np.float32(v))
    return v


def top_sections(text):
    """Moleculetype blocks (name -> atom rows) and the [ molecules ] rows."""
    blocks, rows, section, name = {}, [], None, None
    for line in text.splitlines():
        s = line.split(";")[0].strip()
        if not s:
            continue
        m = re.match(r"\[\s*(\w+)\s*\]", s)
        if m:
            section = m.group(1)
            continue
        if section == "moleculetype":
            name = s.split()[0]
            blocks[name] = []
        elif section == "atoms":
            blocks[name].append(s.split())
        elif section == "molecules":
            mol, count = s.split()
            rows.append((mol, int(count)))
    return blocks, rows


@pytest.fixture
def example_build(tmp_path_factory):
    d = tmp_path_factory.mktemp("example")
    req = request()
    req["outputs"] = {k: str(d / v) for k, v in req["outputs"].items()}
    req["outputs"]["log"] = str(d / "outputs" / "build.log")
    req["outputs"]["snapshot"] = str(d / "outputs" / "snapshot.json")
    code, doc = run(req)
    assert code == 0, doc
    return d / "outputs", doc


def test_example_build_files_describe_each_other(example_build):
    out, doc = example_build
    assert list(doc) == sorted(doc) and doc["status"] == "ok" and doc["warnings"] == []
    atoms = read_gro(out / "membrane.gro")
    summary = doc["summary"]
    assert len(atoms) == summary["bead_count"]
    assert summary["lipid_counts"] == {"POPC": 398, "POPG": 44}
    u = universe(str(out / "topol.top"), str(out / "membrane.gro"), topology_format="ITP")
    assert float(u.atoms.charges.sum()) == pytest.approx(doc["charge"]["neutralization"]["residual_charge_e"], abs=1e-3)
    blocks, rows = top_sections((out / "topol.top").read_text())
    # Molecule blocks list atoms only (the README's limit): no bonded sections.
    assert set(re.findall(r"^\[ *(\w+) *\]", (out / "topol.top").read_text(), re.M)) == {
        "moleculetype", "atoms", "system", "molecules"}
    # [ molecules ] walks the coordinates: each row's block atoms match the
    # atoms the row covers, name for name.
    i = 0
    for mol, count in rows:
        block = blocks[mol]
        for _ in range(count):
            names = [a[2] for a in atoms[i:i + len(block)]]
            assert names == [b[4] for b in block], (mol, i)
            i += len(block)
    assert i == len(atoms)
    assert all(c > 0 for _, c in rows)
    # Charges of the topology add up to the built system's residual charge.
    total = sum(float(b[6]) * 0 for b in [])
    for mol, count in rows:
        total += count * sum(float(a[6]) for a in blocks[mol])
    assert total == pytest.approx(doc["charge"]["neutralization"]["residual_charge_e"], abs=1e-3)
    manifest = (out / "membrane_manifest.json").read_text()
    assert not manifest.endswith("\n") and as_f32(json.loads(manifest)) == as_f32(doc)
    assert list(json.loads(manifest))[0] == "schema_version"
    snap = json.loads((out / "snapshot.json").read_text())
    assert snap["schema_version"] == "kelm-cg.build.snapshot.v1" and snap["result"] == doc
    log = (out / "build.log").read_text().splitlines()
    assert log[0] == "kelm-cg build" and "gro: None" in log and "count: 0" in log
    assert 'lipid_counts: {"POPC": 398, "POPG": 44}' in log


def test_documents_validate_against_the_schemas(example_build, tmp_path, monkeypatch, capfd):
    out, doc = example_build
    schemas = {k: json.loads(sylo_py.cg_build_schema(k)) if isinstance(sylo_py.cg_build_schema(k), str)
               else sylo_py.cg_build_schema(k) for k in ("request", "result", "event")}
    jsonschema.validate(doc, schemas["result"])
    jsonschema.validate(json.loads((out / "membrane_manifest.json").read_text()), schemas["result"])
    snap = json.loads((out / "snapshot.json").read_text())
    jsonschema.validate(snap["result"], schemas["result"])
    jsonschema.validate(snap["request"], schemas["request"])
    code, env = sylo_py.cg_build_validate(json.dumps(EXAMPLE))
    assert code == 0
    jsonschema.validate(env["normalized_request"], schemas["request"])
    assert snap["request"] == env["normalized_request"] or snap["request"]["outputs"] != EXAMPLE["outputs"]
    monkeypatch.chdir(tmp_path)
    assert run(request(), stream=True)[0] == 0
    for line in capfd.readouterr().err.splitlines():
        jsonschema.validate(json.loads(line), schemas["event"])


MIDDLE = (*EXAMPLE["membranes"][0]["center_xy_angstrom"], EXAMPLE["membranes"][0]["center_z_angstrom"])


def test_example_lies_in_its_box(example_build):
    out, doc = example_build
    xyz = np.array([a[3:] for a in read_gro(out / "membrane.gro")])
    box = np.array(EXAMPLE["system"]["box_size_angstrom"])
    assert MIDDLE == tuple(box / 2)
    assert (xyz >= 0).all() and (xyz < box).all(), (xyz.min(axis=0), xyz.max(axis=0))


def test_example_keeps_solvent_out_of_the_bilayer(example_build):
    out, doc = example_build
    atoms = read_gro(out / "membrane.gro")
    lipid = [a for a in atoms if a[1] in ("POPC", "POPG")]
    upper = max(a[5] for a in lipid)
    lower = min(a[5] for a in lipid)
    solvent = [a for a in atoms if a[1] not in ("POPC", "POPG")]
    assert len(solvent) == sum(doc["summary"]["solvent_counts"].values())
    inside = [a for a in solvent if lower < a[5] < upper]
    # Only the upper leaflet's hole (radius 8, 24 Å along x from the
    # membrane's centre) lets solvent in, down to the mid-plane.
    hole = EXAMPLE["membranes"][0]["leaflets"][0]["regions"][0]["geometry"]
    assert hole["center_angstrom"] == [MIDDLE[0] + 24.0, MIDDLE[1]] and hole["radius_angstrom"] == 8.0
    for a in inside:
        assert (a[3] - MIDDLE[0] - 24.0) ** 2 + (a[4] - MIDDLE[1]) ** 2 <= 8.0 ** 2 + 1e-3 and a[5] > MIDDLE[2], a
    print("solvent beads", len(solvent), "in the hole", len(inside))


def test_example_is_a_full_bilayer(example_build):
    out, doc = example_build
    po4 = [a for a in read_gro(out / "membrane.gro") if a[2] == "PO4"]
    upper_leaflet = EXAMPLE["membranes"][0]["leaflets"][0]
    keepouts = [(*e["center_angstrom"], e["radius_angstrom"]) for e in upper_leaflet["exclusions"]] + [
        (*r["geometry"]["center_angstrom"], r["geometry"]["radius_angstrom"]) for r in upper_leaflet["regions"]]
    for upper, zones in ((True, keepouts), (False, [])):
        beads = [(a[3], a[4]) for a in po4 if (a[5] > MIDDLE[2]) == upper]
        for i in range(12):
            for j in range(12):
                x0, y0 = 10.0 * i, 10.0 * j
                # A cell wholly clear of the leaflet's holes and exclusions holds one of its PO4 beads.
                if any(max(x0 - cx, 0, cx - x0 - 10) ** 2 + max(y0 - cy, 0, cy - y0 - 10) ** 2 < r * r
                       for cx, cy, r in zones):
                    continue
                assert any(x0 <= x < x0 + 10 and y0 <= y < y0 + 10 for x, y in beads), (upper, x0, y0)
    free = {True: 120 * 120 - math.pi * (10 ** 2 + 8 ** 2), False: 120 * 120}
    for metrics in doc["placement"]["leaflet_metrics"]:
        assert metrics["lipid_count"] * 64.0 >= 0.9 * free[metrics["leaflet"] == "upper"], metrics


def test_beads_read_no_element_so_every_route_names_them(example_build, tmp_path):
    """A bead is no atom: W is no tungsten, NC3 no nitrogen, D2A no deuterium
    and the build's Na+ no sodium. Read from the GRO, every bead has no
    element and weighs 0, and the notice, a mass-weighted plan and the
    LAMMPS writer each say so of them all."""
    out, doc = example_build
    gro = out / "membrane.gro"
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        system = sylo_py.PySystem.from_file(str(gro))
    told = [str(x.message) for x in w if issubclass(x.category, UserWarning)]
    assert len(told) == 1, told
    table = system.atom_table()
    assert set(table["element"]) == {""} and not any(table["mass"])
    rows = read_gro(gro)
    beads = ", ".join(dict.fromkeys(name.upper() for _, _, name, *_ in rows))
    residues = ", ".join(dict.fromkeys(res for _, res, *_ in rows))
    assert f"coarse-grained residues ({residues}) read no element, so they weigh 0: {beads};" in told[0]
    assert "W as W" not in told[0] and "from_arrays" in told[0]
    traj = sylo_py.open_trajectory_auto(str(gro), system)
    with pytest.raises(RuntimeError, match="rg: selection 'resname POPC' weighs 0"):
        sylo_py.PyRgPlan(system.select("resname POPC"), mass_weighted=True).run(traj, system)
    structure = sylo_py.pack_from_json(json.dumps({"box": {"size": [200.0] * 3}, "seed": 1, "structures": [
        {"path": str(gro), "fixed": True, "center": False, "positions": [[0, 0, 0]]}]}))
    with pytest.raises(RuntimeError, match=f"lammps data: {len(rows)} atoms have no mass and no element"):
        sylo_py.pack_write_output(structure, "lammps", str(tmp_path / "m.data"), 1.0, False, 0.0, False, False)
    assert not (tmp_path / "m.data").exists()
    # Given the force field's masses, every bead is written at its own.
    structure["mass"] = [72.0] * len(rows)
    sylo_py.pack_write_output(structure, "lammps", str(tmp_path / "m.data"), 1.0, False, 0.0, False, False)
    written = universe(str(tmp_path / "m.data"), format="DATA")
    assert written.atoms.n_atoms == len(rows) and set(written.atoms.masses) == {72.0}


def test_underfilled_and_unequal_leaflets_warn(tmp_path):
    def leaflets(upper, lower):
        req = request(outputs={"coordinates": str(tmp_path / "m.gro"), "topology": str(tmp_path / "m.top"),
                               "manifest": str(tmp_path / "m.json")})
        for leaflet, composition in zip(req["membranes"][0]["leaflets"], (upper, lower)):
            leaflet["composition"] = composition
        return req

    def both(req):
        code, validated = sylo_py.cg_build_validate(json.dumps(req))
        assert code == 0, validated
        code, built = run(req)
        assert code == 0, built
        assert built["warnings"] == validated["warnings"]
        return built["warnings"]

    ninety = [{"lipid": "POPC", "count": 90}]
    got = both(leaflets(ninety, ninety))
    assert [(w["code"], w["path"], w["severity"]) for w in got] == [
        ("W_LEAFLET_UNDERFILLED", "membranes[0].leaflets[0]", "warning"),
        ("W_LEAFLET_UNDERFILLED", "membranes[0].leaflets[1]", "warning")]
    assert got[1]["message"].startswith("leaflet lower: its lipids cover 5760 Å² of its 14400 Å² free area")
    assert "13885 Å² free area" in got[0]["message"]
    # Both full, but a 40 Å hole leaves the upper leaflet a third smaller.
    req = leaflets([{"lipid": "POPC", "fraction": 1.0}], [{"lipid": "POPC", "fraction": 1.0}])
    req["membranes"][0]["leaflets"][0]["regions"][0]["geometry"]["radius_angstrom"] = 40.0
    got = both(req)
    assert [(w["code"], w["path"]) for w in got] == [("W_LEAFLET_AREA_MISMATCH", "membranes[0].leaflets[0]")]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_example_topology_passes_grompp(example_build, tmp_path):
    out, doc = example_build
    charge = grompp_with_stand_in_types(out / "topol.top", out / "membrane.gro", tmp_path)
    assert charge == pytest.approx(doc["charge"]["neutralization"]["residual_charge_e"], abs=1e-3)


def test_a_membrane_of_one_leaflet_is_refused_by_validation_and_run(tmp_path, monkeypatch):
    # A monolayer is no membrane: each side alone refused alike, nothing written.
    monkeypatch.chdir(tmp_path)
    for side, missing in (("upper", "a lower"), ("lower", "an upper")):
        req = request()
        req["membranes"][0]["leaflets"] = [l for l in req["membranes"][0]["leaflets"] if l["side"] == side]
        message = (f"/membranes/0 holds only {'an upper' if side == 'upper' else 'a lower'} leaflet: a membrane "
                   f"holds one upper and one lower leaflet (add {missing} leaflet)")
        code, env = sylo_py.cg_build_validate(json.dumps(req))
        assert code == 2 and not env["valid"] and env["errors"][0]["message"] == message
        code, env = run(req)
        assert code == 2 and env["error"]["message"] == message
    assert not list(tmp_path.iterdir())


def _set(path, value):
    def change(req):
        at = req
        for key in path[:-1]:
            at = at[key]
        at[path[-1]] = value
    return change


@pytest.mark.parametrize("change, pointer, words", [
    # A lipid the leaflet is filled with is a name the library holds, or one whose beads are given.
    (_set(["membranes", 0, "leaflets", 0, "composition", 1, "lipid"], ""),
     "/membranes/0/leaflets/0/composition/1/lipid", "must not be empty"),
    (_set(["membranes", 0, "leaflets", 0, "composition", 1, "lipid"], " "),
     "/membranes/0/leaflets/0/composition/1/lipid", "must not be empty"),
    (_set(["membranes", 0, "leaflets", 0, "composition", 1, "lipid"], "XYZL"),
     "/membranes/0/leaflets/0/composition/1/lipid", "'XYZL' is no lipid of the martini3 library"),
    # A record given as the array of its fields is refused at any depth.
    (_set(["environment", "solvent"], []), "/environment/solvent", "must be an object"),
    (_set(["system", "placement"], ["deterministic", "grid", None, True]), "/system/placement", "must be an object"),
    # A box thinner than one solvent bead holds no solvent: refused before the run builds any.
    (_set(["system", "box_size_angstrom"], [120.0, 120.0, 1.5]), "/system/box_size_angstrom",
     "is 1.5 A along z, too thin for one solvent bead"),
    (_set(["system", "box_size_angstrom"], [120.0, -1.0, 140.0]), "/system/box_size_angstrom",
     "values must be finite and > 0"),
    # A solvent placed by its name is a name the molecule library knows, at the top level and in every list.
    (_set(["environment", "solvent", "name"], "martini_water"), "/environment/solvent/name",
     "'martini_water' is no solvent of the molecule library"),
    (_set(["environment", "solvent", "name"], " "), "/environment/solvent/name", "must not be empty"),
    (_set(["environment", "solvent", "species"], [{"name": "W"}, {"name": "HEXANE"}]),
     "/environment/solvent/species/1/name", "'HEXANE' is no solvent of the molecule library"),
    (_set(["environment", "solvent", "zones"], [{"name": "top"}, {"species": [{"name": ""}]}]),
     "/environment/solvent/zones/1/species/0/name", "must not be empty"),
    # A solute that gives no file or beads places the library molecule its name names; a name names what it places.
    (_set(["solutes"], [{"name": "XYZ", "count": 3}]), "/solutes/0/name", "'XYZ' is no molecule of the library"),
    (_set(["proteins"], [{"name": " ", "beads": [{"name": "BB"}]}]), "/proteins/0/name", "must not be empty"),
    # A rule on a membrane or zone a stack adds names the stack layer it copies.
    (lambda r: r.update(stacked_membranes=[{"layers": [
        {"membrane": r["membranes"][0], "solvent": {"species": [{"name": "W"}]}},
        {"membrane": r["membranes"][0], "solvent": {"species": [{"name": "HEXANE"}]}}]}]),
     "/stacked_membranes/0/layers/1/solvent/species/0/name", "'HEXANE' is no solvent"),
    (lambda r: r.update(stacked_membranes=[{"layers": [{"membrane": dict(r["membranes"][0], leaflets=[
        r["membranes"][0]["leaflets"][0], dict(r["membranes"][0]["leaflets"][1], composition=[{"lipid": "XYZL"}])])}]}]),
     "/stacked_membranes/0/layers/0/membrane/leaflets/1/composition/0/lipid", "'XYZL' is no lipid"),
    # The relaxation is a switch: true or false, nothing else.
    (_set(["system", "placement", "relaxation"], "true"), "/system/placement/relaxation",
     'invalid type: string "true", expected a boolean'),
    (_set(["system", "placement", "relaxation"], None), "/system/placement/relaxation",
     "invalid type: null, expected a boolean"),
])
def test_build_refusals_name_their_field_by_pointer(tmp_path, monkeypatch, change, pointer, words):
    monkeypatch.chdir(tmp_path)
    req = request()
    change(req)
    code, env = sylo_py.cg_build_validate(json.dumps(req))
    [issue] = env["errors"]
    assert code == 2 and issue["path"] == pointer and issue["message"][len(pointer):][:1] in " :", issue
    assert issue["message"].startswith(pointer) and words in issue["message"], issue
    code, env = run(req)
    assert code == 2 and (env["error"]["path"], env["error"]["message"]) == (issue["path"], issue["message"])
    assert not list(tmp_path.iterdir())


def test_a_lipid_given_by_its_beads_may_have_any_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    req = request()
    req["membranes"][0]["leaflets"][0]["composition"][1].update(lipid="XYZL", beads=[{"name": "NC3"}, {"name": "PO4", "offset_angstrom": [0.0, 0.0, -4.0]}])
    code, env = sylo_py.cg_build_validate(json.dumps(req))
    assert code == 0 and env["valid"], env


@pytest.mark.parametrize("solvent, residue", [
    ({"name": "Chloroform", "molarity_mol_l": 12.4}, "CLF"),
    ({"name": "tip-3p"}, "TIP3"),
    ({"name": "hydrocarbon:CCCC", "molarity_mol_l": 5.0}, "HCCCCC"),
    # A species list replaces the name: a name it replaces is never placed.
    ({"name": "XYZ", "species": [{"name": "W", "ratio": 9.0}, {"name": "OCT", "ratio": 1.0}]}, "OCT"),
])
def test_a_known_solvent_builds_under_its_residue_name(tmp_path, monkeypatch, solvent, residue):
    monkeypatch.chdir(tmp_path)
    req = request()
    req["system"]["box_size_angstrom"] = [72.0, 72.0, 100.0]
    req["environment"]["solvent"].update(solvent)
    assert sylo_py.cg_build_validate(json.dumps(req))[0] == 0
    code, doc = run(req)
    assert code == 0, doc
    assert doc["summary"]["solvent_counts"][residue] > 0 and "XYZ" not in doc["summary"]["solvent_counts"]
    blocks, rows = top_sections((tmp_path / "outputs" / "topol.top").read_text())
    assert residue in dict(rows)


def test_the_relaxation_clears_the_footprint_and_off_leaves_the_grid(tmp_path, monkeypatch):
    # The example's upper leaflet keeps out of a protein footprint: its grid
    # reaches into the footprint, and the relaxation pushes the lipids clear.
    monkeypatch.chdir(tmp_path)
    metrics, gro = {}, {}
    for relax in (True, False):
        req = request()
        req["system"]["placement"]["relaxation"] = relax
        code, doc = run(req)
        assert code == 0, doc
        metrics[relax] = doc["placement"]["leaflet_metrics"][0]["metrics"]
        gro[relax] = (tmp_path / "outputs" / "membrane.gro").read_text()
        assert doc["summary"]["lipid_counts"] == {"POPC": 398, "POPG": 44}
    on, off = metrics[True], metrics[False]
    assert on["relaxation_enabled"] and 0 < on["relaxation_steps"] <= 100
    assert len(on["optimizer_trace"]) == on["trajectory_frame_count"] == on["relaxation_steps"] + 1
    assert on["max_exclusion_violation_angstrom"] == 0.0 and on["max_total_displacement_angstrom"] > 0.0
    assert not off["relaxation_enabled"] and off["relaxation_steps"] == 0 and off["trajectory_frame_count"] == 1
    assert off["max_total_displacement_angstrom"] == 0.0 and off["max_exclusion_violation_angstrom"] > 5.0
    assert gro[True] != gro[False]


def test_mdanalysis_counts_and_distances(example_build):
    from MDAnalysis.lib.distances import self_capped_distance
    out, doc = example_build
    u = universe(str(out / "membrane.gro"))
    assert u.atoms.n_atoms == doc["summary"]["bead_count"]
    resnames = u.residues.resnames
    counts = {**doc["summary"]["lipid_counts"], **doc["summary"]["solvent_counts"]}
    for name, n in counts.items():
        assert int(np.sum(resnames == name)) == n, name
    pairs, dist = self_capped_distance(u.atoms.positions, 6.0, box=u.dimensions)
    resid = u.atoms.resids
    other = resid[pairs[:, 0]] != resid[pairs[:, 1]]
    assert float(dist[other].min()) == pytest.approx(
        doc["placement"]["diagnostics"]["min_inter_residue_distance_angstrom"], abs=0.01)


def test_reading_refusals_name_the_field():
    for change, path, message in [
        (lambda r: r["system"]["placement"].update(max_steps="x"), "/system/placement/max_steps",
         '/system/placement/max_steps: invalid type: string "x", expected an integer from 0 to 18446744073709551615'),
        (lambda r: r["membranes"][0].update(center_z_angstrom="a"), "/membranes/0/center_z_angstrom",
         '/membranes/0/center_z_angstrom: invalid type: string "a", expected a number'),
        (lambda r: r["outputs"].update(gro=5), "/outputs/gro",
         "/outputs/gro: invalid type: integer `5`, expected a string"),
    ]:
        r = request()
        change(r)
        for code, env in (sylo_py.cg_build_validate(json.dumps(r)), run(r)):
            issue = env["errors"][0] if "errors" in env else env["error"]
            assert code == 2 and (issue["path"], issue["message"]) == (path, message)
    code, env = sylo_py.cg_simulate_validate(json.dumps(dict(sylo_py.cg_simulate_example(), engine=5)))
    assert code == 2 and env["errors"][0]["path"] == "/engine"
    assert env["errors"][0]["message"] == "/engine: invalid type: integer `5`, expected a string"
    # Text that is not JSON has no field to name: its line and column stay.
    code, env = sylo_py.cg_build_validate("{")
    assert env["errors"][0]["path"] == "" and "at line 1 column 1" in env["errors"][0]["message"]


def test_events_and_envelopes(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    code, doc = run(request(), stream=True)
    assert code == 0
    lines = capfd.readouterr().err.splitlines()
    assert [json.loads(l)["event"] for l in lines] == ["BuildStarted", "ChargeResolved", "BuildComplete"]
    assert lines[0] == '{"event":"BuildStarted","schema_version":"kelm-cg.build.v1","run_id":"membrane-001"}'
    assert lines[1] == '{"event":"ChargeResolved","schema_version":"kelm-cg.build.v1","net_charge_e":-44.0}'
    assert (tmp_path / "outputs" / "topol.top").exists()

    # Unreadable text: the reader's message, no event.
    code, env = sylo_py.cg_build_run("", stream_ndjson=True)
    assert code == 2 and env["status"] == "error" and env["schema_version"] == "kelm-cg.build.v1"
    assert env["error"]["code"] == "E_BUILD_REQUEST" and env["error"]["path"] == "" and env["error"]["severity"] == "error"
    assert capfd.readouterr().err == ""

    # A build that fails after the start: one line, and no file written.
    failing = request(run_id=None, outputs={"coordinates": "late/a.gro", "manifest": "late/m.json"})
    del failing["run_id"]
    failing["proteins"] = [{"name": "P", "coordinates": str(tmp_path / "missing.pdb"),
                            "footprint": {"center_angstrom": [0, 0]}}]
    code, env = run(failing, stream=True)
    assert code == 2 and env["error"]["message"] == "proteins[0] footprint radius could not be resolved"
    assert capfd.readouterr().err.splitlines() == [
        '{"event":"BuildStarted","schema_version":"kelm-cg.build.v1","run_id":null}']
    assert not (tmp_path / "late").exists()

    code, env = sylo_py.cg_build_validate(json.dumps(request(mode="bulk")))
    assert code == 2 and env["valid"] is False and "normalized_request" not in env
    assert env["errors"][0]["message"] == "build mode must be membrane" and env["warnings"] == []
    code, env = sylo_py.cg_build_validate(json.dumps(request()))
    assert code == 0 and env["valid"] and env["errors"] == [] and env["warnings"] == []
    assert env["normalized_request"]["run_id"] == "membrane-001"
    assert capfd.readouterr().err == ""


def small(tmp_path, **changes):
    """Solvent-free, membrane-free request writing into tmp_path."""
    req = {"schema_version": "kelm-cg.build.v1", "system": {"box_size_angstrom": [60.0, 60.0, 60.0]},
           "membranes": [], "outputs": {"coordinates": str(tmp_path / "s.gro"), "topology": str(tmp_path / "s.top"),
                                        "manifest": str(tmp_path / "m.json")}}
    req.update(changes)
    return req


def test_faults_the_build_mends(tmp_path):
    # A protein entry with nothing to place adds no copies, charge or row.
    req = small(tmp_path, proteins=[{"name": "arg", "count": 2}],
                solutes=[{"name": "arg", "count": 2}])
    code, doc = run(req)
    assert code == 0, doc
    assert doc["summary"]["inserted_counts"] == {"arg": 2}
    charges = doc["charge"]["component_charges"]
    assert [(c["name"], c["count"], c["total_charge_e"]) for c in charges] == [("arg", 0, 0.0), ("arg", 2, 2.0)]
    assert doc["charge"]["net_charge_before_neutralization_e"] == 2.0
    # Solvent disabled: the residual is the system's own charge.
    assert doc["charge"]["neutralization"]["residual_charge_e"] == 2.0
    blocks, rows = top_sections((tmp_path / "s.top").read_text())
    assert rows == [("ARG", 2)] and "ARG" in blocks

    # A footprint file whose positions are not numbers is refused as it is read.
    empty = tmp_path / "nan.xyz"
    empty.write_text("1\nno position\nC nan nan 0.0\n")
    req = small(tmp_path, proteins=[{"name": "P", "coordinates": str(empty), "footprint": {}}])
    assert run(req)[1]["error"]["message"] == f"parse error: {empty}: line 3: x coordinate 'nan' is not a finite number"

    # Copies past the 32-bit residue counter are refused before placement.
    req = small(tmp_path, solutes=[{"name": "X", "count": 3_000_000_000,
                                    "beads": [{"name": "B", "offset_angstrom": [0, 0, 0]}]}])
    assert run(req)[1]["error"]["message"] == (
        "inserted component X needs 3000000000 copies, more than a build can number")


def test_output_policy_and_pdb_fallback(tmp_path):
    req = small(tmp_path, solutes=[{"name": "W", "count": 3}])
    req["outputs"] = {"pdb": str(tmp_path / "a.pdb"), "log": str(tmp_path / "a.log"),
                      "manifest": str(tmp_path / "m.json"), "backup_existing": True}
    for n in (1, 2):
        (tmp_path / f"a.pdb.bak{n}").write_text("old\n")
    (tmp_path / "a.pdb").write_text("current\n")
    code, doc = run(req)
    assert code == 0, doc
    assert (tmp_path / "a.pdb.bak3").read_text() == "current\n"
    req["outputs"]["overwrite"] = False
    req["outputs"]["backup_existing"] = False
    code, env = run(req)
    assert env["error"]["message"] == f"output path {tmp_path / 'a.pdb'} already exists and outputs.overwrite is false"

    # Residue numbers past 9999 are written wrapped, as their last four
    # digits, and read back continued (here and in MDAnalysis).
    req = small(tmp_path, solutes=[{"name": "W", "count": 10050}],
                system={"box_size_angstrom": [120.0, 120.0, 120.0]})
    req["outputs"] = {"pdb": str(tmp_path / "big.pdb"), "log": str(tmp_path / "big.log"),
                      "manifest": str(tmp_path / "big.json")}
    code, doc = run(req)
    assert code == 0, doc
    big = tmp_path / "big.pdb"
    assert doc["artifacts"]["pdb"] == str(big) and not (tmp_path / "big.cif").exists()
    assert json.loads((tmp_path / "big.json").read_text())["artifacts"]["pdb"] == str(big)
    with pytest.warns(UserWarning, match=r"big\.pdb carries no masses, and the beads of its coarse-grained "
                                         r"residues \(W\) read no element, so they weigh 0"):
        ours = sylo_py.PySystem.from_file(str(big)).atom_table()["resid"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert ours == [int(r) for r in mda.Universe(str(big)).atoms.resids]
    assert max(ours) > 9999


def test_seeded_builds_repeat_byte_for_byte(tmp_path):
    texts = []
    for k in range(2):
        d = tmp_path / str(k)
        req = request()
        req["system"]["placement"].update({"mode": "seeded", "candidate_source": "random", "random_seed": 7})
        req["solutes"] = [{"name": "arg", "count": 3, "placement": {"orientation": "seeded_random"}}]
        req["outputs"] = {"coordinates": str(d / "c.gro"), "topology": str(d / "t.top"), "manifest": str(d / "m.json")}
        code, doc = run(req)
        assert code == 0, doc
        texts.append(((d / "c.gro").read_bytes(), (d / "t.top").read_bytes()))
    assert texts[0] == texts[1]


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_water_box_runs_with_the_martini_master_file(tmp_path, monkeypatch):
    import importlib.metadata
    dist = importlib.metadata.distribution("martini-taster")
    ff = tmp_path / "ff"
    ff.mkdir()
    shutil.copyfile(dist.locate_file("taster/data/itps/martini_v3.0.0.itp"), ff / "martini_v3.0.0.itp")
    req = small(tmp_path, environment={"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0.0}},
                system={"box_size_angstrom": [40.0, 40.0, 40.0]})
    code, doc = run(req)
    assert code == 0, doc
    top = (tmp_path / "s.top").read_text()
    (tmp_path / "w.top").write_text('#include "ff/martini_v3.0.0.itp"\n' + top)
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 50\ncutoff-scheme = Verlet\nrcoulomb = 1.1\n"
                                     "rvdw = 1.1\nvdw-modifier = Potential-shift\nepsilon-r = 15\n"
                                     "coulombtype = reaction-field\n")
    done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", "s.gro", "-p", "w.top", "-o", "em.tpr",
                           "-maxwarn", "0"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]


def readme_block(heading, lang):
    """The first fenced block of `lang` under a heading of the coarse-grained guide."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "sylo-py/docs/guide/coarse-grained.md").read_text()
    section = text[text.index(heading):]
    section = section[:section.index("\n## ", 1)]
    return re.search(rf"^```{lang}\n(.*?)^```$", section, re.M | re.S).group(1)


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_readme_steps_make_the_membrane_run_with_martini3(tmp_path):
    """The README's steps from the built membrane to a run input, as written,
    with martini-taster's Martini 3 force field, solvents and ions. It ships
    no lipid file, so a stand-in of the built lipids' names and charges, on
    Martini 3 bead types, takes that file's place."""
    import importlib.metadata
    dist = importlib.metadata.distribution("martini-taster")
    for name in ("martini_v3.0.0.itp", "martini_v3.0.0_solvents_v1.itp", "martini_v3.0.0_ions_v1.itp"):
        shutil.copyfile(dist.locate_file(f"taster/data/itps/{name}"), tmp_path / name)
    # The README's membrane, with its file names.
    code, doc = run(request(outputs={"coordinates": str(tmp_path / "membrane.gro"),
                                     "topology": str(tmp_path / "membrane.top"),
                                     "manifest": str(tmp_path / "membrane_manifest.json")}))
    assert code == 0, doc
    blocks, _ = top_sections((tmp_path / "membrane.top").read_text())
    lipids = ""
    for mol in ("POPC", "POPG"):
        rows = "".join(f"{a[0]} {'Q1' if float(a[6]) > 0 else 'Q5' if float(a[6]) < 0 else 'C1'} 1 {mol} {a[4]} "
                       f"{a[0]} {a[6]}\n" for a in blocks[mol])
        lipids += f"[ moleculetype ]\n{mol} 1\n\n[ atoms ]\n{rows}\n"
    (tmp_path / "martini_v3.0.0_phospholipids_v1.itp").write_text(lipids)
    (tmp_path / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n"
                                     "coulombtype = reaction-field\nrcoulomb = 1.1\nrvdw = 1.1\nepsilon-r = 15\n")

    def grompp(gro, top):
        return subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", gro, "-p", top, "-o", "x.tpr"],
                              cwd=tmp_path, capture_output=True, text=True)

    # As written the file is refused: alone for want of [ defaults ], and
    # beside the force field for its bead names.
    done = grompp("membrane.gro", "membrane.top")
    assert done.returncode != 0 and "Invalid order for directive moleculetype" in done.stderr
    (tmp_path / "asis.top").write_text('#include "martini_v3.0.0.itp"\n' + (tmp_path / "membrane.top").read_text())
    done = grompp("membrane.gro", "asis.top")
    assert done.returncode != 0 and "Atomtype NC3 not found" in done.stderr
    done = subprocess.run(["bash", "-e", "-c", readme_block("## Building a coarse-grained membrane", "sh")],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0 and "WARNING" not in done.stderr, done.stderr[-3000:]
    assert (tmp_path / "em.tpr").exists()
    # Without Martini's ion names every ion is a warning.
    counts = doc["summary"]["solvent_counts"]
    done = grompp("membrane.gro", "topol.top")
    assert done.returncode != 0 and f"{counts['NA'] + counts['CL']} non-matching atom names" in done.stderr


def grompp_with_stand_in_types(top_path, gro_path, workdir):
    """grompp -maxwarn 0 on a .top given stand-in [ defaults ] and one
    [ atomtypes ] line per type (mass 72, no LJ); returns the total charge
    grompp reports (0 when it reports none)."""
    top = top_path.read_text()
    types = sorted({a[1] for atoms in top_sections(top)[0].values() for a in atoms})
    head = "[ defaults ]\n1 1 no 1.0 1.0\n\n[ atomtypes ]\n" + "".join(f"{t} 72.0 0.0 A 0.0 0.0\n" for t in types)
    (workdir / "h.top").write_text(head + "\n" + top)
    (workdir / "em.mdp").write_text("integrator = steep\nnsteps = 0\ncutoff-scheme = Verlet\n"
                                    "coulombtype = reaction-field\nrcoulomb = 1.1\nrvdw = 1.1\nepsilon-r = 15\n")
    done = subprocess.run(["gmx", "grompp", "-f", "em.mdp", "-c", str(gro_path), "-p", "h.top", "-o", "em.tpr",
                           "-maxwarn", "0"], cwd=workdir, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    charge = re.search(r"System has non-zero total charge: ([-0-9.e]+)", done.stderr)
    return float(charge.group(1)) if charge else 0.0


@pytest.mark.skipif(shutil.which("gmx") is None, reason="GROMACS is installed by make test")
def test_bounded_protein_with_solutes_zones_and_salt(fixtures, tmp_path):
    req = {
        "schema_version": "kelm-cg.build.v1", "run_id": "adk",
        "system": {"box_size_angstrom": [140.0, 140.0, 160.0],
                   "placement": {"mode": "seeded", "candidate_source": "random", "random_seed": 11}},
        "membranes": [{"name": "bilayer", "protein_boundary": {"geometry": "convex_hull", "protein": "ADK"},
                       "leaflets": [
                           {"name": "upper", "side": "upper", "apl_angstrom2": 64.0,
                            "composition": [{"lipid": "POPC", "fraction": 0.8}, {"lipid": "POPG", "fraction": 0.2}]},
                           {"name": "lower", "side": "lower", "apl_angstrom2": 64.0,
                            "composition": [{"lipid": "POPC", "fraction": 1.0}]}]}],
        "proteins": [{"name": "ADK", "coordinates": str(fixtures / "peer" / "adk_open.pdb"), "net_charge_e": 0.0}],
        "solutes": [{"name": "arg", "count": 4}, {"name": "GLU", "count": 3}],
        "environment": {"ions": {"neutralize": True}, "solvent": {"enabled": True, "zones": [
            {"name": "top", "box_size_angstrom": [140, 140, 50], "center_angstrom": [0, 0, 50]},
            {"name": "bottom", "box_size_angstrom": [140, 140, 50], "center_angstrom": [0, 0, -50]}]}},
        "outputs": {"coordinates": str(tmp_path / "c.gro"), "topology": str(tmp_path / "t.top"),
                    "manifest": str(tmp_path / "m.json")},
    }
    code, doc = run(req)
    assert code == 0, doc
    residual = doc["charge"]["neutralization"]["residual_charge_e"]
    assert doc["summary"]["inserted_counts"] == {"ADK": 1, "GLU": 3, "arg": 4}
    assert doc["placement"]["solvent"]["algorithm"] == "multi_zone_free_volume_count_seeded_random"
    assert grompp_with_stand_in_types(tmp_path / "t.top", tmp_path / "c.gro", tmp_path) == pytest.approx(residual, abs=1e-3)
    u = universe(str(tmp_path / "t.top"), str(tmp_path / "c.gro"), topology_format="ITP")
    assert u.atoms.n_atoms == doc["summary"]["bead_count"]
    assert float(u.atoms.charges.sum()) == pytest.approx(residual, abs=1e-3)


def test_lipid_plans_read_back_the_planned_leaflets(tmp_path):
    composition = [{"lipid": "POPC", "fraction": 0.75}, {"lipid": "POPG", "fraction": 0.25}]
    req = small(tmp_path, system={"box_size_angstrom": [120.0, 120.0, 100.0]}, membranes=[{"name": "m", "leaflets": [
        {"name": "upper", "side": "upper", "apl_angstrom2": 60.0, "composition": composition},
        {"name": "lower", "side": "lower", "apl_angstrom2": 60.0, "composition": composition}]}])
    code, doc = run(req)
    assert code == 0, doc
    planned = [m["lipid_count"] for m in doc["placement"]["leaflet_metrics"]]
    assert planned == [240, 240]
    gro = str(tmp_path / "s.gro")
    with pytest.warns(UserWarning, match=r"s\.gro carries no masses, and the beads of its coarse-grained residues "
                                         r"\(POPC, POPG\) read no element, so they weigh 0"):
        system = sylo_py.PySystem.from_file(gro)
    heads = system.select("name PO4")
    leaflets = sylo_py.PyLipidLeafletPlan(heads).run(sylo_py.PyTrajectory.open_gro(gro, system), system)["values"]
    assert [(leaflets[:, 0] == 1).sum(), (leaflets[:, 0] == -1).sum()] == planned
    area = sylo_py.PyLipidAreaPlan(heads, leaflets.astype(np.int8)).run(sylo_py.PyTrajectory.open_gro(gro, system), system)
    for code_, n in zip((1, -1), planned):
        mean = float(area["values"][leaflets[:, 0] == code_, 0].mean())
        assert 120.0 * 120.0 / (n + 1) <= mean <= 120.0 * 120.0 / (n - 1)


def test_bilayer_counts_near_insane(tmp_path):
    """insane's square lattice holds 225 lipids where 240 fit at 60 Å², and
    its own solvent grid and slab exclusion give fewer waters."""
    ref = pathlib.Path(__file__).parent / "reference" / "insane_bilayer.txt"
    rows = [line.split() for line in ref.read_text().splitlines() if not line.startswith("#")]
    peer_lipids = [int(n) for name, n in rows if name == "POPC"]
    peer_w = sum(int(n) for name, n in rows if name == "W")
    leaflet = {"apl_angstrom2": 60.0, "composition": [{"lipid": "POPC", "fraction": 1.0}]}
    req = small(tmp_path, system={"box_size_angstrom": [120.0, 120.0, 100.0]},
                membranes=[{"name": "m", "leaflets": [{"name": "upper", "side": "upper", **leaflet},
                                                      {"name": "lower", "side": "lower", **leaflet}]}],
                environment={"solvent": {"enabled": True}, "ions": {"salt_molarity_mol_l": 0.15}})
    code, doc = run(req)
    assert code == 0, doc
    ours = [m["lipid_count"] for m in doc["placement"]["leaflet_metrics"]]
    for a, b in zip(ours, peer_lipids):
        assert abs(a - b) <= 0.07 * b
    w = doc["summary"]["solvent_counts"]["W"]
    assert abs(w - peer_w) <= 0.25 * peer_w
    print("lipids per leaflet", ours, "insane", peer_lipids, "W", w, "insane", peer_w)


@pytest.mark.parametrize("apl, why", [
    (1e30, "leaflet upper apl_angstrom2 1e+30 is above 10000 A^2, more than any lipid covers"),
    (0.0, "leaflet upper apl_angstrom2 must be > 0"),
])
def test_area_per_lipid_bound_shared_by_validation_and_run(tmp_path, apl, why):
    req = request(outputs={"coordinates": str(tmp_path / "a.gro"), "topology": str(tmp_path / "a.top"),
                           "manifest": str(tmp_path / "a.json")})
    req["membranes"][0]["leaflets"][0]["apl_angstrom2"] = apl
    (vcode, validated), (rcode, built) = sylo_py.cg_build_validate(json.dumps(req)), run(req)
    assert vcode != 0 and rcode != 0, (validated, built)
    assert why in json.dumps(validated) and why in json.dumps(built), (validated, built)
    req["membranes"][0]["leaflets"][0]["apl_angstrom2"] = 10000.0
    assert sylo_py.cg_build_validate(json.dumps(req))[0] == 0

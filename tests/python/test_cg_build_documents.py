"""Membrane build documents: the three schemas, the example request, the
capability document, the canonical request form and the written forms of
result and event records."""
import copy
import json
import math

import jsonschema
import pytest

import sylo_py

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_build_forms"):
    pytest.skip("built without kelm-cg", allow_module_level=True)

V = jsonschema.Draft7Validator


@pytest.fixture(scope="module")
def schemas():
    return {k: sylo_py.cg_build_schema(k) for k in ("request", "result", "event")}


def canonical(request):
    return json.loads(t.cg_build_forms("request", json.dumps(request)))


def test_schemas_are_draft7_and_stable(schemas):
    assert sylo_py.cg_build_schema() == schemas["request"]
    for kind, doc in schemas.items():
        V.check_schema(doc)
        assert doc["$schema"] == "http://json-schema.org/draft-07/schema#"
        assert doc["title"] == {"request": "BuildRequest", "result": "BuildResult", "event": "BuildEvent"}[kind]
        # Every object lists its keys in byte order.
        text = json.dumps(doc)
        assert json.dumps(json.loads(text), sort_keys=True) == text
        assert sylo_py.cg_build_schema(kind=kind) == doc
    for bad in ("Result", " result", "results", ""):
        with pytest.raises(RuntimeError, match="^unknown kelm-cg build schema kind: " + bad + "$"):
            sylo_py.cg_build_schema(bad)
    with pytest.raises(TypeError):
        sylo_py.cg_build_schema(3)


def test_request_schema_definitions(schemas):
    doc = schemas["request"]
    defs = doc["definitions"]
    assert doc["required"] == ["membranes", "system"] and doc["additionalProperties"] is False
    assert "default" not in doc["properties"]["run_id"]
    assert doc["properties"]["schema_version"]["default"] == "kelm-cg.build.v1"
    assert doc["properties"]["outputs"]["default"] == {
        "backup_existing": False, "cif": None, "coordinates": "outputs/membrane.gro", "gro": None, "log": None,
        "manifest": "outputs/membrane_manifest.json", "overwrite": True, "pdb": None, "snapshot": None,
        "topology": "outputs/topol.top"}
    assert doc["properties"]["outputs"]["allOf"] == [{"$ref": "#/definitions/BuildOutputs"}]
    assert "required" not in defs["ProteinBoundaryRequest"]
    assert defs["BuildSystem"]["required"] == ["box_size_angstrom"]
    assert defs["BuildOutputs"]["required"] == ["manifest"]
    assert "default" not in defs["BuildOutputs"]["properties"]["coordinates"]
    assert defs["BuildOutputs"]["properties"]["gro"]["default"] is None
    placement = defs["PlacementOptions"]["properties"]
    assert placement["push_tolerance_angstrom"]["default"] == 0.009999999776482582
    assert placement["max_steps"] == {"default": 100, "format": "uint", "minimum": 0.0, "type": "integer"}
    assert placement["random_seed"]["format"] == "uint64" and placement["random_seed"]["type"] == ["integer", "null"]
    assert defs["ProteinBoundaryRequest"]["properties"]["bead_exclusion_radius_angstrom"]["default"] == 1.3200000524520874
    assert defs["StackedMembranesRequest"]["properties"]["distance_angstrom"]["default"] == [50.0]
    assert defs["MembraneRequest"]["properties"]["protein_boundary"] == {
        "anyOf": [{"$ref": "#/definitions/ProteinBoundaryRequest"}, {"type": "null"}], "default": None}
    assert defs["InsertedComponent"]["properties"]["count"]["format"] == "uint"
    assert defs["IonComponent"]["properties"]["charge_e"] == {"default": 0, "format": "int32", "type": "integer"}
    assert defs["SolventPolicy"]["properties"]["molarity_mol_l"]["default"] == 55.560001373291016
    # Every request record is closed.
    assert all(d["additionalProperties"] is False for n, d in defs.items() if n != "RegionGeometry")
    shapes = defs["RegionGeometry"]["oneOf"]
    assert [s["properties"]["shape"]["enum"] for s in shapes] == [["circle"], ["ellipse"], ["rectangle"], ["polygon"]]
    assert "rotate_degrees" not in shapes[0]["properties"]
    assert shapes[0]["required"] == ["center_angstrom", "radius_angstrom", "shape"]
    assert shapes[3]["required"] == ["points_angstrom", "shape"]
    assert shapes[3]["properties"]["scale_xy"]["default"] is None


def test_result_and_event_schemas(schemas):
    res = schemas["result"]
    assert sorted(res["definitions"]) == [
        "BuildArtifacts", "BuildBoxSummary", "BuildIssue", "BuildOutputPolicy", "BuildSummary", "ChargeBuildSummary",
        "ComponentChargeSummary", "InsertedFloodPlacementSummary", "LeafletAreaSummary",
        "LeafletGeometryConstraintDiagnostic", "LeafletGeometryDiagnostics", "LeafletPlacementSummary",
        "NeutralizationSummary", "OptimizerTraceSample", "PlacementBuildSummary", "PlacementDiagnostics",
        "PlacementExclusionViolation", "PlacementMetrics", "PlacementPhaseDensitySummary",
        "SolventPlacementSummary"]
    assert res["type"] == "object" and len(res["properties"]) == 11
    assert res["required"] == ["artifacts", "box_meta", "charge", "elapsed_ms", "mode", "placement",
                               "schema_version", "status", "summary", "warnings"]
    assert res["properties"]["run_id"] == {"type": ["string", "null"]}
    assert res["properties"]["elapsed_ms"] == {"format": "uint128", "minimum": 0.0, "type": "integer"}
    defs = res["definitions"]
    assert defs["PlacementBuildSummary"]["properties"]["solvent"] == {
        "anyOf": [{"$ref": "#/definitions/SolventPlacementSummary"}, {"type": "null"}]}
    assert defs["BuildSummary"]["properties"]["lipid_counts"] == {
        "additionalProperties": {"format": "uint", "minimum": 0.0, "type": "integer"}, "type": "object"}
    assert defs["PlacementDiagnostics"]["properties"]["bounds_min_angstrom"]["type"] == ["array", "null"]
    assert defs["PlacementExclusionViolation"]["properties"]["left_residue_id"] == {"format": "int32", "type": "integer"}
    assert defs["NeutralizationSummary"]["properties"]["cation_delta"] == {"format": "int", "type": "integer"}
    assert "min_spacing_angstrom" not in defs["InsertedFloodPlacementSummary"]["required"]
    # Result records neither forbid extra members nor carry defaults.
    assert not any("additionalProperties" in d or "default" in json.dumps(d) for d in defs.values())

    ev = schemas["event"]
    assert "definitions" not in ev and sorted(ev) == ["$schema", "oneOf", "title"]
    variants = ev["oneOf"]
    assert [v["properties"]["event"] for v in variants] == [
        {"enum": [name], "type": "string"} for name in ("BuildStarted", "ChargeResolved", "BuildComplete")]
    assert [v["required"] for v in variants] == [
        ["event", "schema_version"], ["event", "schema_version"], ["event", "schema_version", "status"]]


def test_example_request(schemas):
    ex = sylo_py.cg_build_example()
    assert ex == sylo_py.cg_build_example()
    assert list(ex) == ["environment", "membranes", "mode", "outputs", "proteins", "run_id", "schema_version", "system"]
    assert ex["proteins"] == [] and ex["run_id"] == "membrane-001"
    upper, lower = ex["membranes"][0]["leaflets"]
    # Fractions, so each leaflet fills its free area at its area per lipid.
    assert upper["composition"] == [{"fraction": 0.8, "lipid": "POPC"}, {"fraction": 0.2, "lipid": "POPG"}]
    assert lower["composition"] == [{"fraction": 1.0, "lipid": "POPC"}] and upper["apl_angstrom2"] == 64.0
    assert list(upper["exclusions"][0]) == ["center_angstrom", "name", "radius_angstrom"]
    assert list(upper["regions"][0]) == ["geometry", "name", "role"]
    assert "exclusions" not in lower and "regions" not in lower
    # The bilayer, its keep-outs and its water stand about the box's middle,
    # so the coordinates it writes lie in the box.
    membrane = ex["membranes"][0]
    assert membrane["center_xy_angstrom"] == [60.0, 60.0] and membrane["center_z_angstrom"] == 70.0
    assert upper["exclusions"][0]["center_angstrom"] == [60.0, 60.0]
    assert upper["regions"][0]["geometry"]["center_angstrom"] == [84.0, 60.0]
    assert type(upper["exclusions"][0]["center_angstrom"][0]) is float
    assert type(membrane["center_z_angstrom"]) is float
    system = ex["system"]
    assert [type(x) for x in system["box_size_angstrom"]] == [float] * 3 and system["box_size_angstrom"] == [120, 120, 140]
    assert system["placement"] == {"max_steps": 100, "push_tolerance_angstrom": 0.01, "relaxation": True}
    assert type(system["placement"]["max_steps"]) is int
    assert ex["environment"] == {"ions": {"anion": "Cl-", "cation": "Na+", "neutralize": True},
                                 "solvent": {"center_angstrom": [60.0, 60.0, 70.0], "enabled": True}}
    # It validates as written and read back by the request reader.
    V(schemas["request"]).validate(ex)
    V(schemas["request"]).validate(canonical(ex))


def test_capabilities():
    c = sylo_py.cg_build_capabilities()
    assert c == sylo_py.cg_build_capabilities()
    assert list(c) == ["charge", "known_solutes", "lipid_templates", "membrane", "modes", "schema_targets",
                       "schema_version", "solvation", "tool"]
    assert c["schema_version"] == "kelm-cg.build.v1" and c["tool"] == "kelm-cg build"
    assert c["modes"] == ["membrane"] and c["schema_targets"] == ["request", "result", "event"]
    sol = c["solvation"]
    assert list(sol["defaults"]) == ["salt_molarity_mol_l", "solvent", "solvent_mapping_ratio", "solvent_molarity_mol_l"]
    assert sol["defaults"]["solvent_molarity_mol_l"] == 55.560001373291016
    assert type(sol["defaults"]["solvent_mapping_ratio"]) is float and sol["defaults"]["solvent_mapping_ratio"] == 4.0
    assert sol["defaults"]["salt_molarity_mol_l"] == "environment.ions.salt_molarity_mol_l"
    ks = sol["known_solvents"]
    assert len(ks) == 294 and ks[0] == "W" and ks[-1] == "TRP"
    assert [i + 1 for i, n in enumerate(ks) if n == "PRO"] == [54, 269]
    assert ks[151] == "WT4" and ks[160] == "sphingolipid:<head>,<tailcode>,<tailcode>" and ks[161] == "C16" and ks[260] == "XSM"
    assert ks[161 + 100:] == ["GLY", "ALA", "CYS", "VAL", "LEU", "ILE", "MET", "PRO", "HYP", "ASN", "GLN", "THR",
                              "SER", "ASPP", "ASH", "GLUP", "GLH", "ASP", "GLU", "ARG", "LYS", "LSN", "LYN", "PHE",
                              "HIS", "HIE", "HSE", "HSD", "HID", "HSP", "HIP", "TYR", "TRP"]
    assert sol["generated_solvents"] == ks[152:161]
    ksol = c["known_solutes"]
    assert len(ksol) == 66 and ksol[0] == "ARG" and ksol[-1] == "ClW"
    assert "BF4" in ksol and "BF4" in sol["known_anions"] and "BF4" in ks
    assert {"NA", "Na"} <= set(sol["known_cations"]) and {"CL", "Cl"} <= set(sol["known_anions"])
    assert len(sol["known_cations"]) == 11 and len(sol["known_anions"]) == 13
    mem = c["membrane"]
    assert len(mem["implemented_now"]) == 93 and mem["planned"] == ["broader reference lipid/library coverage"]
    assert mem["implemented_now"][35].endswith(
        "-backed polygonized boolean region union area planning for overlapping mixed curve/polygon regions before "
        "grid fallback")
    assert len(mem["implemented_now"][35].split()[0].split("-backed")[0].split()) == 1
    lipids = c["lipid_templates"]["known_lipids"]
    assert len(lipids) == 16648 and len(set(lipids)) == 16605
    assert lipids[:3] == ["ABPA", "ABPA.GL", "ABPA.ET"] and lipids[-1] == "CHOL"
    assert c["lipid_templates"]["force_fields"] == ["martini3", "default"]
    assert len(c["charge"]["sources"]) == 7

    def scalars(v):
        if isinstance(v, dict):
            for x in v.values():
                yield from scalars(x)
        elif isinstance(v, list):
            for x in v:
                yield from scalars(x)
        else:
            yield v
    kinds = [type(v) for v in scalars(c)]
    assert kinds.count(float) == 2 and bool not in kinds and int not in kinds and type(None) not in kinds


SYS = {"box_size_angstrom": [120, 120, 90]}


def test_canonical_request_form(schemas):
    req = {
        "system": {**SYS, "placement": {"push_tolerance_angstrom": 0.1}},
        "membranes": [{"name": "m", "leaflets": [{
            "name": "up", "side": "upper", "composition": [{"lipid": "POPC"}],
            "regions": [{"role": "hole", "geometry": {"shape": "ellipse", "center_angstrom": [0, 0],
                                                      "radius_angstrom": [3, 2]}},
                        {"role": "patch", "geometry": ["polygon", [[0, 0], [5, 0], [0, 5]]]}]}]}],
        "solutes": [{"name": "DMSO", "count": 3}],
        "outputs": {"manifest": "m.json"},
    }
    form = canonical(req)
    V(schemas["request"]).validate(form)
    assert list(form) == ["environment", "membranes", "mode", "outputs", "proteins", "run_id", "schema_version",
                          "solutes", "stacked_membranes", "system"]
    assert form["run_id"] is None and canonical({**req, "run_id": None})["run_id"] is None
    assert form["system"]["placement"]["push_tolerance_angstrom"] == 0.10000000149011612
    assert form["system"]["unit_cell_angstrom"] is None
    m = form["membranes"][0]
    assert list(m) == ["center_xy_angstrom", "center_z_angstrom", "leaflets", "name", "protein_boundary",
                       "size_xy_angstrom", "solvate_voids", "solvent_exclusion_half_thickness_angstrom"]
    assert m["solvent_exclusion_half_thickness_angstrom"] == 20.0 and m["protein_boundary"] is None
    leaflet = m["leaflets"][0]
    assert leaflet["composition"] == [{"beads": [], "charge_e": None, "count": None, "fraction": None, "lipid": "POPC",
                                       "radius_angstrom": None}]
    ellipse, polygon = (r["geometry"] for r in leaflet["regions"])
    assert ellipse == {"center_angstrom": [0.0, 0.0], "radius_angstrom": [3.0, 2.0], "rotate_degrees": 0.0,
                       "shape": "ellipse"}
    assert polygon["scale_xy"] is None and polygon["shape"] == "polygon"
    assert leaflet["regions"][0]["name"] is None
    solute = form["solutes"][0]
    assert len(solute) == 14 and solute["count"] == 3 and solute["footprint"] is None
    assert solute["placement"] == {"center_angstrom": [0.0, 0.0, 0.0], "center_method": "cog", "orientation": "fixed",
                                   "rotate_degrees_xyz": [0.0, 0.0, 0.0]}
    assert form["outputs"] == {"backup_existing": False, "cif": None, "coordinates": None, "gro": None, "log": None,
                               "manifest": "m.json", "overwrite": True, "pdb": None, "snapshot": None, "topology": None}
    env = form["environment"]
    assert env["solvent"]["enabled"] is False and env["solvent"]["name"] == "W"
    assert env["solvent"]["molarity_mol_l"] == 55.560001373291016 and env["solvent"]["species"] == []
    assert env["ions"]["salt_molarity_mol_l"] == 0.15000000596046448 and env["ions"]["cation"] == "Na+"
    # A default request shows the default outputs; a float past 32 bits is null.
    bare = canonical({"system": {**SYS, "placement": {"edge_push_multiplier": 1e39}}, "membranes": []})
    assert bare["outputs"]["coordinates"] == "outputs/membrane.gro" and bare["outputs"]["gro"] is None
    assert bare["system"]["placement"]["edge_push_multiplier"] is None
    # The canonical form reads back to itself.
    assert canonical(form) == form


def test_region_geometry_reading():
    def geometry(g):
        return {"system": SYS, "membranes": [{"name": "m", "leaflets": [{
            "name": "u", "side": "upper", "composition": [], "regions": [{"role": "hole", "geometry": g}]}]}]}
    circle = canonical(geometry(["circle", [1, 2], 3]))
    assert circle["membranes"][0]["leaflets"][0]["regions"][0]["geometry"] == {
        "center_angstrom": [1.0, 2.0], "radius_angstrom": 3.0, "shape": "circle"}
    text = json.dumps(geometry({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 4,
                                "rotate_degrees": 0}))
    # Buffered members are checked once the geometry is closed: the fault
    # stands past the region's closing bracket.
    column = text.index('"rotate_degrees": 0}}') + len('"rotate_degrees": 0}}')
    with pytest.raises(ValueError) as e:
        t.cg_build_forms("request", text)
    assert str(e.value) == ("unknown field `rotate_degrees`, expected `center_angstrom` or `radius_angstrom` "
                            f"at line 1 column {column}")
    for g, message in [
        ({"shape": "hexagon"}, "unknown variant `hexagon`, expected one of `circle`, `ellipse`, `rectangle`, `polygon`"),
        ({"center_angstrom": [0, 0]}, "missing field `shape`"),
        ({"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [1, 1], "colour": 1},
         "unknown field `colour`, expected one of `center_angstrom`, `size_angstrom`, `rotate_degrees`"),
        (["ellipse", [0, 0]], "invalid length 1, expected an array of 3 values"),
        (7, "invalid type: integer `7`, expected an object"),
    ]:
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace("[", r"\[")):
            t.cg_build_forms("request", json.dumps(geometry(g)))


def density(target, placed, initial, final):
    return {"target_count": target, "placed_count": placed, "initial_candidate_count": initial,
            "final_candidate_count": final,
            "candidate_to_target_ratio": final / target if target else None,
            "placement_fill_fraction": placed / final if final else None, "grid_squeeze_required": False}


def sample_result():
    trace = {"step": 0, "step_multiplier": 0.0, "max_push_angstrom": 0.0, "max_total_displacement_angstrom": 0.0,
             "mean_total_displacement_angstrom": 0.0, "min_pair_clearance_angstrom": 0.1,
             "max_edge_violation_angstrom": 0.0, "max_exclusion_violation_angstrom": 0.0}
    metrics = {"relaxation_enabled": False, "relaxation_steps": 0, "max_push_angstrom": 0.0,
               "trajectory_frame_count": 1, "optimizer_neighbor_cutoff_angstrom": None,
               "neighbor_search_rebuild_count": 0, "max_total_displacement_angstrom": 0.0,
               "mean_total_displacement_angstrom": 0.0, "optimizer_trace": [trace],
               "min_pair_clearance_angstrom": 0.1, "max_edge_violation_angstrom": 0.0,
               "max_exclusion_violation_angstrom": 0.0}
    leaflet = {"membrane": "bilayer", "leaflet": "upper", "lipid_count": 2, "exclusion_count": 1,
               "area": {"available_area_angstrom2": 14086.9, "method": "hole:single_circle", "is_exact": True,
                        "reported_error_bound_angstrom2": None},
               "metrics": metrics,
               "geometry": {"tolerance_angstrom": 0.001, "constraint_count": 1, "violation_count": 0,
                            "max_violation_angstrom": 0.0,
                            "constraints": [{"name": "inspection-hole", "kind": "circle", "role": "hole",
                                             "violation_count": 0, "max_violation_angstrom": 0.0}]}}
    violation = {"left_residue_id": 1, "left_residue_name": "POPG", "left_atom_name": "GL0",
                 "left_position_angstrom": [0.0, 0.0, 1.0], "right_residue_id": 2, "right_residue_name": "POPC",
                 "right_atom_name": "NC3", "right_position_angstrom": [1.0, 0.0, 1.0], "distance_angstrom": 1.0,
                 "exclusion_distance_angstrom": 5.28, "margin_angstrom": -4.28}
    return {
        "schema_version": "kelm-cg.build.v1", "status": "ok", "run_id": None, "mode": "membrane",
        "box_meta": {"box_type": "orthorhombic", "pbc": "xyz", "box_size_angstrom": [120.0, 120.0, 140.0],
                     "unit_cell_angstrom": [120.0, 120.0, 140.0, 90.0, 90.0, 90.0],
                     "box_vectors_angstrom": [[120.0, 0.0, 0.0], [0.0, 120.0, 0.0], [0.0, 0.0, 140.0]]},
        "summary": {"membrane_count": 1, "leaflet_count": 2, "lipid_counts": {"POPG": 1, "POPC": 1},
                    "inserted_counts": {}, "bead_count": 25, "solvent_counts": {}, "protein_count": 0,
                    "solute_count": 0},
        "charge": {"component_charges": [
                       {"name": "POPG", "count": 1, "per_instance_net_charge_e": -1.0,
                        "per_instance_bead_charge_sum_e": -1.0, "charge_balance_delta_e": 0.0,
                        "total_charge_e": -1.0, "source": "lipid_template.net_charge_e"}],
                   "net_charge_before_neutralization_e": -1.0, "solvent_charge_e": None,
                   "baseline_ion_charge_e": None, "neutralization_input_charge_e": None,
                   "neutralization": {"enabled": True, "salt_method": "add", "counterion": "Na+",
                                      "counterion_count": 1, "counterion_charge_e": 1, "cation_delta": 1,
                                      "anion_delta": -2, "residual_charge_e": 0.0},
                   "charge_sources": ["lipid_template.net_charge_e"]},
        "placement": {"algorithm": "rectangular_grid_pair_edge_exclusion_relaxation", "mode": "deterministic",
                      "candidate_source": "grid", "random_seed": None,
                      "inserted_flood": {"candidate_count": 0, "grid_squeeze_pass_count": 0,
                                         "squeezed_candidate_count": 0, "min_spacing_angstrom": None,
                                         "kick_attempt_count": 0, "kicked_inserted_count": 0,
                                         "density": density(0, 0, 0, 0)},
                      "leaflet_metrics": [leaflet], "solvent": None,
                      "diagnostics": {"bead_count": 25, "distinct_residue_count": 2, "excluded_bead_count": 25,
                                      "pbc_axes": [True, True, True], "uses_minimum_image": True,
                                      "tolerance_angstrom": 0.001, "bounds_min_angstrom": [0.0, 0.0, 1.0],
                                      "bounds_max_angstrom": [1.0, 0.0, 1.0],
                                      "min_inter_residue_distance_angstrom": 1.0,
                                      "min_exclusion_margin_angstrom": -4.28, "exclusion_violation_count": 1,
                                      "exclusion_violation_examples": [violation]}},
        "artifacts": {"coordinates": "outputs/membrane.gro", "gro": None, "pdb": None, "cif": None,
                      "topology": "outputs/topol.top", "log": None, "snapshot": None,
                      "manifest": "outputs/membrane_manifest.json",
                      "output_policy": {"overwrite": True, "backup_existing": False}},
        "warnings": [],
        "elapsed_ms": 12,
    }


def result_forms(result):
    value, pretty = t.cg_build_forms("result", json.dumps(result, allow_nan=True))
    return json.loads(value), pretty


def test_result_forms(schemas):
    result = sample_result()
    value, pretty = result_forms(result)
    validator = V(schemas["result"])
    validator.validate(value)
    validator.validate(json.loads(pretty))
    # Value form: keys in byte order at every level, reals widened.
    assert list(value) == sorted(value) and list(value)[0] == "artifacts" and list(value)[-1] == "warnings"
    assert value["placement"]["diagnostics"]["tolerance_angstrom"] == 0.0010000000474974513
    assert value["summary"]["lipid_counts"] == {"POPC": 1, "POPG": 1}
    assert list(value["summary"]["lipid_counts"]) == ["POPC", "POPG"]
    # Pretty form: declaration order, shortest 32-bit digits, two-space indent, no final line feed.
    assert pretty.startswith('{\n  "schema_version": "kelm-cg.build.v1",\n  "status": "ok",\n  "run_id": null,')
    assert pretty.endswith('  "warnings": [],\n  "elapsed_ms": 12\n}')
    assert '"tolerance_angstrom": 0.001,' in pretty and '"exclusion_distance_angstrom": 5.28,' in pretty
    assert '"lipid_counts": {\n      "POPC": 1,\n      "POPG": 1\n    }' in pretty
    assert '"output_policy": {\n      "overwrite": true,\n      "backup_existing": false\n    }' in pretty
    assert json.loads(pretty)["placement"]["solvent"] is None and json.loads(pretty)["summary"]["solvent_counts"] == {}
    # Absent optionals are written as null; non-finite reals become null in both forms.
    sparse = copy.deepcopy(result)
    del sparse["run_id"]
    del sparse["charge"]["neutralization"]["counterion"]
    sparse["placement"]["diagnostics"]["min_inter_residue_distance_angstrom"] = 1e39
    sparse["placement"]["leaflet_metrics"][0]["metrics"]["max_push_angstrom"] = -1e39
    value, pretty = result_forms(sparse)
    for doc in (value, json.loads(pretty)):
        assert doc["run_id"] is None and doc["charge"]["neutralization"]["counterion"] is None
        assert doc["placement"]["diagnostics"]["min_inter_residue_distance_angstrom"] is None
        assert doc["placement"]["leaflet_metrics"][0]["metrics"]["max_push_angstrom"] is None
    # A solvent summary passes the schema too; a required member missing fails the writer.
    solvent = {"algorithm": "free_volume_count_deterministic_grid", "mode": "deterministic", "random_seed": None,
               "box_volume_nm3": 2016.0, "excluded_volume_nm3": 1.5, "free_volume_nm3": 2014.5,
               "solvent_material_volume_nm3": 1.0, "grid_point_count": 10, "inserted_count": 4,
               "grid_squeeze_pass_count": 0, "squeezed_candidate_count": 0, "min_grid_spacing_angstrom": 2.64,
               "kick_attempt_count": 0, "kicked_inserted_count": 0, "density": density(4, 4, 10, 10)}
    result["placement"]["solvent"] = solvent
    result["summary"]["solvent_counts"] = {"W": 4}
    validator.validate(result_forms(result)[0])
    del result["status"]
    with pytest.raises(ValueError, match="BuildResult: missing field `status`"):
        result_forms(result)


def test_event_lines(schemas):
    validator = V(schemas["event"])
    cases = [
        ({"event": "BuildStarted", "schema_version": "kelm-cg.build.v1"},
         '{"event":"BuildStarted","schema_version":"kelm-cg.build.v1","run_id":null}'),
        ({"schema_version": "kelm-cg.build.v1", "net_charge_e": -3.0, "event": "ChargeResolved"},
         '{"event":"ChargeResolved","schema_version":"kelm-cg.build.v1","net_charge_e":-3.0}'),
        ({"event": "ChargeResolved", "schema_version": "kelm-cg.build.v1", "net_charge_e": 0.1},
         '{"event":"ChargeResolved","schema_version":"kelm-cg.build.v1","net_charge_e":0.1}'),
        ({"event": "BuildComplete", "schema_version": "kelm-cg.build.v1", "status": "ok"},
         '{"event":"BuildComplete","schema_version":"kelm-cg.build.v1","status":"ok"}'),
    ]
    for event, line in cases:
        assert t.cg_build_forms("event", json.dumps(event)) == line
        validator.validate(json.loads(line))
    with pytest.raises(jsonschema.ValidationError):
        validator.validate({"event": "BuildComplete", "schema_version": "kelm-cg.build.v1"})
    with pytest.raises(ValueError):
        t.cg_build_forms("event", '{"event": "BuildPaused", "schema_version": "kelm-cg.build.v1"}')



def test_validation_answers_the_canonical_form(schemas):
    ex = sylo_py.cg_build_example()
    del ex["run_id"]
    code, answer = sylo_py.cg_build_validate(json.dumps(ex))
    assert code == 0 and answer["normalized_request"] == canonical(ex)
    assert answer["normalized_request"]["run_id"] is None
    V(schemas["request"]).validate(answer["normalized_request"])

"""Contract operations on requests and results: parameter checks, request
validation and normalisation, templates, selection linting, suggestions and
SVG plots (checked with jsonschema, xml.etree, rsvg-convert and MDAnalysis)."""
import copy
import inspect
import json
import math
import os
import pathlib
import shutil
import subprocess
import xml.etree.ElementTree as ET

import jsonschema
import pytest

import sylo_py as s

V = "kelm-md.agent.v1"
REFERENCE = pathlib.Path(__file__).resolve().parent / "reference"


def request(*analyses, **top):
    doc = {"system": "a.gro", "trajectory": "a.xtc", "analyses": list(analyses)}
    doc.update(top)
    return doc


def validate(doc, **kw):
    return s.kelm_md_agent_validate_request(json.dumps(doc), **kw)


def issues(report):
    return [(e["code"], e["path"], e["message"]) for e in report["errors"]]


# ---------------------------------------------------------------- parameters

PARAM_CASES = [
    ({"name": "pairdist", "mask": "@CA", "mode": "x"},
     [("E_INVALID_CHOICE", "mode", 'Invalid choice: "x". Must be one of ["hist", "min", "max"]')]),
    ({"name": "pairdist", "mask": "@CA", "mode": 3},
     [("E_FIELD_TYPE", "mode", "Expected string, got int")]),
    ({"name": "pairdist", "mask": "@CA", "mode": "HIST"},
     [("E_INVALID_CHOICE", "mode", 'Invalid choice: "HIST". Must be one of ["hist", "min", "max"]')]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 5.0, "r_max": 1},
     [("E_FIELD_TYPE", "bins", "Expected integer, got float")]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": "5", "r_max": 1},
     [("E_FIELD_TYPE", "bins", "Expected integer, got str")]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": -1, "r_max": -0.5},
     [("E_VALUE_RANGE", "bins", "Value -1 below minimum 1"),
      ("E_VALUE_RANGE", "r_max", "Value -0.5 must be above 0")]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 18446744073709551615, "r_max": 1},
     [("E_VALUE_RANGE", "bins", "Value 18446744073709551616 above maximum 10000000")]),
    # r_max reaches the class in Å as a 32-bit float, which 1e-300 nm is not
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 10000000, "r_max": 1e-300},
     [("E_VALUE_RANGE", "r_max", "Value 0." + "0" * 299 + "1 rounds to 0 in a 32-bit float once multiplied by 10")]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 10000000, "r_max": 1e-30},
     []),
    # items: counted and bounded one by one
    ({"name": "water_count", "water_selection": "a", "center_selection": "b", "box_unit": [1, 0, -1, "x"],
      "region_size": [2.0]},
     [("E_VALUE_RANGE", "box_unit", "Expected 3 values, got 4"),
      ("E_VALUE_RANGE", "box_unit/1", "Value 0 must be above 0"),
      ("E_VALUE_RANGE", "box_unit/2", "Value -1 must be above 0"),
      ("E_FIELD_TYPE", "box_unit/3", "Expected number, got str"),
      ("E_VALUE_RANGE", "region_size", "Expected 3 values, got 1")]),
    ({"name": "rotacf", "selection": "a", "orientation": [1]},
     [("E_VALUE_RANGE", "orientation", "Expected at least 2 values, got 1")]),
    ({"name": "rotacf", "selection": "a", "orientation": [1, 2, 3, 4]},
     [("E_VALUE_RANGE", "orientation", "Expected at most 3 values, got 4")]),
    ({"name": "lineardensity", "selection": "a", "axis": "q"},
     [("E_INVALID_CHOICE", "axis", 'Invalid choice: "q". Must be one of ["x", "y", "z"]')]),
    ({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 1, "r_max": 1, "pbc": 1},
     [("E_FIELD_TYPE", "pbc", "Expected boolean, got int")]),
    ({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.3, "angle_cutoff": 181},
     [("E_VALUE_RANGE", "angle_cutoff", "Value 181 above maximum 180")]),
    ({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.3, "angle_cutoff": 1e21},
     [("E_VALUE_RANGE", "angle_cutoff", "Value 1" + "0" * 21 + " above maximum 180")]),
    ({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.3, "angle_cutoff": 180},
     []),
    ({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 1e-7, "angle_cutoff": -1e-7},
     [("E_VALUE_RANGE", "angle_cutoff", "Value -0.0000001 below minimum 0")]),
    # required: empty, blank and null are missing; 0 and false are present, but no text
    ({"name": "hbond", "donors": "", "acceptors": "   ", "dist_cutoff": None},
     [("E_REQUIRED_FIELD", "donors", "hbond requires field 'donors'"),
      ("E_REQUIRED_FIELD", "acceptors", "hbond requires field 'acceptors'"),
      ("E_REQUIRED_FIELD", "dist_cutoff", "hbond requires field 'dist_cutoff'"),
      ("E_FIELD_TYPE", "dist_cutoff", "Expected float, got null")]),
    ({"name": "hbond", "donors": 0, "acceptors": False, "dist_cutoff": 0},
     [("E_FIELD_TYPE", "acceptors", "Expected string, got bool"),
      ("E_VALUE_RANGE", "dist_cutoff", "Value 0 must be above 0"),
      ("E_FIELD_TYPE", "donors", "Expected string, got int")]),
    # members in ascending name order; shared fields and unknown ones untested
    ({"name": "rdf", "sel_b": "b", "r_max": "x", "bins": [], "sel_a": "a", "out": "o", "device": "auto",
      "chunk_frames": 4, "zz": 1},
     [("E_FIELD_TYPE", "bins", "Expected integer, got array"),
      ("E_FIELD_TYPE", "r_max", "Expected float, got str")]),
    # a text parameter takes text only; numbers still meet their bounds
    ({"name": "msd", "selection": {"a": 1}, "axis": "z", "max_lag": -1},
     [("E_FIELD_TYPE", "axis", "Expected array, got str"),
      ("E_VALUE_RANGE", "max_lag", "Value -1 below minimum 0"),
      ("E_FIELD_TYPE", "selection", "Expected string, got object")]),
    # the other spellings the classes take are choices too; those they refuse are not
    ({"name": "hydrophobic_defects", "lipid_selection": "a", "reference_selection": "b",
      "grid_mode": "lattice-nodes", "leaflet": "all"}, []),
    ({"name": "hydrophobic_defects", "lipid_selection": "a", "reference_selection": "b", "grid_mode": "nodes"}, []),
    ({"name": "msd", "selection": "a", "group_by": "chain_resid", "lag_mode": "multi-tau"}, []),
    ({"name": "hydrophobic_defects", "lipid_selection": "a", "reference_selection": "b",
      "grid_mode": "Lattice-Nodes"},
     [("E_INVALID_CHOICE", "grid_mode",
       'Invalid choice: "Lattice-Nodes". Must be one of ["voxel_centers", "lattice_nodes"]')]),
]


def text_field_mutations():
    """Each text field of each catalog entry's first example given a value that is not text."""
    out = []
    for entry in s.kelm_md_agent_contract_catalog()["analyses"]:
        example = entry["examples"][0]
        for field, spec in sorted(entry["fields"].items()):
            if spec["type"] in ("string", "path") and field in example:
                for value, kind in ((123, "int"), ({}, "object"), (True, "bool"), ([], "array"), (1.5, "float")):
                    out.append((dict(example, **{field: value}), field, spec["type"], kind))
    return out


def test_text_fields_take_text_only():
    cases = text_field_mutations()
    assert len(cases) >= 30 and {t for _, _, t, _ in cases} == {"string", "path"}
    for analysis, field, type_name, kind in cases:
        report = validate(request(analysis))
        assert ("E_FIELD_TYPE", "/analyses/0/" + field, f"Expected {type_name}, got {kind}") in issues(report), \
            (analysis, report)
        assert not report["valid"]
    # Templates, full and short, and the catalog's examples keep validating (the second free_volume
    # example names no analysis).
    for entry in s.kelm_md_agent_contract_catalog()["analyses"]:
        for fill in (False, True):
            assert validate(s.kelm_md_agent_generate_template(entry["name"], fill))["valid"], (entry["name"], fill)
        for example in entry["examples"]:
            assert validate(request(example))["valid"] == (example["name"] != "free_volume_auto"), example


@pytest.mark.parametrize("analysis,expected", PARAM_CASES)
def test_parameter_checks(analysis, expected):
    report = validate(request(analysis))
    want = [(code, "/analyses/0/" + field, msg) for code, field, msg in expected]
    assert issues(report) == want
    assert report["valid"] is (not want)


def test_strict_reports_unknown_members():
    doc = request({"name": "rg", "selection": "protein", "zeta": 1, "alpha": 2, "out": "x"})
    loose = validate(doc)
    assert loose["valid"] and loose["normalized_request"]["analyses"][0]["zeta"] == 1
    strict = validate(doc, strict=True)
    assert issues(strict) == [("E_UNKNOWN_FIELD", "/analyses/0/alpha", "Unknown field for rg: alpha"),
                              ("E_UNKNOWN_FIELD", "/analyses/0/zeta", "Unknown field for rg: zeta")]
    assert strict["normalized_request"] is None


# ---------------------------------------------------------------- validation

RG = {"name": "rg", "selection": "protein"}


def test_request_faults_from_the_typed_read():
    assert issues(s.kelm_md_agent_validate_request("[]")) == [
        ("E_SCHEMA_VALIDATION", "", "request payload must be an object")]
    assert issues(s.kelm_md_agent_validate_request("[1, 2]"))[0][2] == "request payload must be an object"
    (code, path, msg), = issues(validate({"system": "a", "trajectory": "b"}))
    # The field by its pointer, "" for the whole document; no line and column
    # of a text the caller never wrote.
    assert (code, path, msg) == ("E_SCHEMA_VALIDATION", "", "missing field `analyses`")
    doc = request(RG, foo=1)
    (code, path, msg), = issues(validate(doc))
    assert (code, path) == ("E_SCHEMA_VALIDATION", "/foo")
    assert msg.startswith("unknown field `foo`, expected one of `version`") and " at line " not in msg
    (code, path, msg), = issues(validate(request({"selection": "x"})))
    assert path == "/analyses/0" and "name" in msg
    (code, path, msg), = issues(validate(request(RG, system=5)))
    assert path == "/system" and msg == "data matched none of the forms this field takes: a string or an object"


def test_request_checks_collect_every_issue():
    doc = {"version": "kelm-md.agent.v2", "system": "  ", "topology": None, "traj": {},
           "analyses": [{"name": " "}, {"name": "foo"}, {"name": "rdf"}]}
    assert issues(validate(doc)) == [
        ("E_SCHEMA_VALIDATION", "/version",
         "unsupported run config version: kelm-md.agent.v2; expected kelm-md.agent.v1"),
        ("E_SCHEMA_VALIDATION", "", "specify only one of `system` or `topology`"),
        ("E_SCHEMA_VALIDATION", "/traj", "traj spec cannot be empty"),
        ("E_SCHEMA_VALIDATION", "/analyses/0/name", "analysis name cannot be empty"),
        ("E_SCHEMA_VALIDATION", "/analyses/1/name", "unknown analysis: foo"),
        ("E_REQUIRED_FIELD", "/analyses/2/sel_a", "rdf requires field 'sel_a'"),
        ("E_REQUIRED_FIELD", "/analyses/2/sel_b", "rdf requires field 'sel_b'"),
        ("E_REQUIRED_FIELD", "/analyses/2/bins", "rdf requires field 'bins'"),
        ("E_REQUIRED_FIELD", "/analyses/2/r_max", "rdf requires field 'r_max'"),
    ]
    assert issues(validate({"analyses": []})) == [
        ("E_SCHEMA_VALIDATION", "", "one of `system` or `topology` is required"),
        ("E_SCHEMA_VALIDATION", "", "one of `trajectory` or `traj` is required"),
        ("E_SCHEMA_VALIDATION", "/analyses", "analyses must contain at least one item")]


@pytest.mark.parametrize("value,message", [
    ("   ", "system path cannot be empty"),
    ({}, "system spec cannot be empty"),
    (None, "system must be a path string or object"),
])
def test_input_reference_faults(value, message):
    assert issues(validate(request(RG, system=value))) == [("E_SCHEMA_VALIDATION", "/system", message)]


def test_valid_request_is_normalised():
    doc = {"topology": "  a.pdb ", "traj": {"path": "t.xtc", "stride": 2},
           "analyses": [{"name": " radial-distribution-function ", "sel_a": "a", "sel_b": "b", "r_max": 1.0,
                         "bins": 10}]}
    report = validate(doc)
    assert report["valid"] and report["status"] == "ok" and report["warnings"] == []
    assert list(report) == ["errors", "normalized_request", "schema_version", "status", "valid", "warnings"]
    n = report["normalized_request"]
    assert n == {"analyses": [{"bins": 10, "name": "rdf", "pbc": True, "r_max": 1.0, "sel_a": "a", "sel_b": "b"}],
                 "system": {"path": "a.pdb"}, "trajectory": {"path": "t.xtc", "stride": 2}, "version": V}
    assert list(n) == sorted(n)


def test_validate_request_arguments():
    assert list(inspect.signature(s.kelm_md_agent_validate_request).parameters) == [
        "json", "strict", "check_selections"]
    assert s.kelm_md_agent_validate_request(json=json.dumps(request(RG)), check_selections=False)["valid"]
    with pytest.raises(TypeError, match="strict"):
        s.kelm_md_agent_validate_request("{}", 1)
    with pytest.raises(RuntimeError, match=r" at line 1 column 1$"):
        s.kelm_md_agent_validate_request("{")
    with pytest.raises(RuntimeError):
        s.kelm_md_agent_validate_request("{} x")


NAN, INF = math.nan, math.inf
RDF = {"name": "rdf", "sel_a": "all", "sel_b": "all", "bins": 10, "r_max": 1.0}


@pytest.mark.parametrize("doc, found", [
    # The tokens json.dumps writes, as issues at their paths; what their absence alone
    # causes (a required field missing, a null item) is not reported again.
    (request(dict(RDF, bins=NAN)), [("/analyses/0/bins", "NaN")]),
    (request(dict(RDF, r_max=-INF), chunk_frames=INF),
     [("/analyses/0/r_max", "-Infinity"), ("/chunk_frames", "Infinity")]),
    (request({"name": "lineardensity", "selection": "all", "range": [0.0, NAN]}), [("/analyses/0/range/1", "NaN")]),
    (request(RG, system={"path": "a.gro", "x": NAN}), [("/system/x", "NaN")]),
    (NAN, [("", "NaN")]),
])
def test_non_finite_tokens_are_issues_at_their_paths(doc, found):
    r = s.kelm_md_agent_validate_request(json.dumps(doc))
    assert not r["valid"] and r["normalized_request"] is None
    assert issues(r)[:len(found)] == [("E_FIELD_TYPE", p, f"Expected a finite number, got {t}") for p, t in found]
    assert len(r["errors"]) == len(found), r["errors"]


def test_non_finite_tokens_keep_the_other_issues():
    r = s.kelm_md_agent_validate_request(json.dumps(request(dict(RDF, bins=NAN, r_max=-1.0), version="v0")))
    assert [e["path"] for e in r["errors"]] == ["/analyses/0/bins", "/version", "/analyses/0/r_max"]
    # Near misses and other text faults still raise, as does the normaliser on the tokens.
    for text in ('{"a": nan}', '{"a": Inf}', '{"a": -Infinit}', '{"a": NaN1}'):
        with pytest.raises(RuntimeError, match=" at line 1 column "):
            s.kelm_md_agent_validate_request(text)
    with pytest.raises(RuntimeError, match="^expected value at line 1 column 7$"):
        s.kelm_md_agent_normalize_request('{"a": NaN}')


# ---------------------------------------------------------------- normalisation

NORMALIZE_CASES = [
    ([1], False, [1]),
    ("x", False, "x"),
    (None, False, None),
    ({"topology": "t.pdb"}, False, {"system": "t.pdb"}),
    ({"system": "s", "topology": "t", "traj": {"p": 1}}, False, {"system": "s", "trajectory": {"p": 1}}),
    ({"trajectory": "a", "traj": "b", "foo": 1, "run_id": "r", "output_dir": "o", "checkpoint": {},
      "fail_fast": True}, True,
     {"checkpoint": {}, "fail_fast": True, "output_dir": "o", "run_id": "r", "trajectory": "a"}),
    ({"analyses": {"name": "rg"}}, False, {"analyses": {"name": "rg"}}),
    ({"analyses": [{"name": "foo", "x": 1}, {"name": 3}, {"x": 1}, 7]}, True,
     {"analyses": [{"name": "foo", "x": 1}, {"name": 3}, {"x": 1}, 7]}),
    ({"analyses": [{"name": " radius-of-gyration ", "mass_weighted": None, "zz": 1, "out": "o", "device": "d",
                    "chunk_frames": 3}]}, True,
     {"analyses": [{"chunk_frames": 3, "device": "d", "mass_weighted": None, "name": "rg", "out": "o"}]}),
    ({"analyses": [{"name": "pair-distance", "zz": 1}]}, False,
     {"analyses": [{"delta": 0.1, "image": False, "mode": "hist", "name": "pairdist", "zz": 1}]}),
    ({"analyses": [{"name": "rdf"}]}, False, {"analyses": [{"bins": 200, "name": "rdf", "pbc": True}]}),
]


@pytest.mark.parametrize("doc,strip,expected", NORMALIZE_CASES)
def test_normalize_request(doc, strip, expected):
    out = s.kelm_md_agent_normalize_request(json.dumps(doc), strip_unknown=strip)
    assert out == expected
    if isinstance(out, dict):
        assert list(out) == sorted(out)


def test_normalize_request_faults():
    with pytest.raises(RuntimeError):
        s.kelm_md_agent_normalize_request("{}{}")
    with pytest.raises(TypeError, match="strip_unknown"):
        s.kelm_md_agent_normalize_request("{}", strip_unknown="yes")
    assert list(s.kelm_md_agent_normalize_request('{"version":"v","analyses":[]}')) == ["analyses", "version"]


# ---------------------------------------------------------------- templates

TEMPLATE_CASES = [
    ("rdf", False, {"bins": 200, "name": "rdf", "r_max": 1.0, "sel_a": "<sel_a_expression>",
                    "sel_b": "<sel_b_expression>"}),
    (" radial-distribution-function ", True, {"bins": 200, "name": "rdf", "pbc": True, "r_max": 1.0,
                                              "sel_a": "<sel_a_expression>", "sel_b": "<sel_b_expression>"}),
    ("bond_angle_distribution", False, {"bins": 1, "name": "bond_angle_distribution",
                                        "selection": "<selection_expression>"}),
    ("conductivity", False, {"name": "conductivity", "selection": "<selection_expression>"}),
    ("conductivity", True, {"charges": "topology", "lag_mode": "auto", "name": "conductivity",
                            "selection": "<selection_expression>", "temperature": 300.0, "transference": False}),
    ("dipole_alignment", True, {"charges": "topology", "name": "dipole_alignment",
                                "selection": "<selection_expression>"}),
    ("water_count", False, {"box_unit": [1.0] * 3, "center_selection": "<center_selection_expression>",
                            "name": "water_count", "region_size": [1.0] * 3,
                            "water_selection": "<water_selection_expression>"}),
    ("lipid_area", False, {"leaflets": "<leaflets>", "name": "lipid_area",
                           "selection": "<selection_expression>"}),
    ("pairdist", True, {"delta": 0.1, "image": False, "mask": "<mask_expression>", "mode": "hist",
                        "name": "pairdist"}),
]


@pytest.mark.parametrize("name,fill,analysis", TEMPLATE_CASES)
def test_generate_template(name, fill, analysis):
    t = s.kelm_md_agent_generate_template(name, fill_defaults=fill)
    assert list(t) == ["analyses", "system", "trajectory", "version"]
    assert t["system"] == {"path": "<topology-path>"} and t["trajectory"] == {"path": "<trajectory-path>"}
    assert t["version"] == V and t["analyses"] == [analysis]
    assert list(t["analyses"][0]) == sorted(analysis)
    assert type(t["analyses"][0].get("r_max", 0.0)) is float and type(t["analyses"][0].get("bins", 0)) is int


def test_template_faults():
    with pytest.raises(RuntimeError, match="^unknown analysis:  nope $"):
        s.kelm_md_agent_generate_template(" nope ")
    with pytest.raises(TypeError, match="fill_defaults"):
        s.kelm_md_agent_generate_template("rg", 1)


def catalog_entries():
    return s.kelm_md_agent_contract_catalog()["analyses"]


def test_templates_and_normalized_requests_meet_the_schema():
    validator = jsonschema.Draft7Validator(s.kelm_md_agent_schema("request"))
    for entry in catalog_entries():
        for fill in (False, True):
            t = s.kelm_md_agent_generate_template(entry["name"], fill)
            assert not list(validator.iter_errors(t)), entry["name"]
        for example in entry["examples"]:
            report = validate(request(example))
            if report["valid"]:
                assert not list(validator.iter_errors(report["normalized_request"])), example


def variants():
    """Wrapped catalog examples and the variants whose verdicts are compared."""
    out = []
    for entry in catalog_entries():
        for example in entry["examples"]:
            out.append(("example", request(example)))
    rg = {"name": "rg", "selection": "protein"}
    out += [
        ("name", request(dict(rg, name="radius-of-gyration"))),
        ("name", request(dict(rg, name=" rg "))),
        ("name", request(dict(rg, name="nope"))),
        ("version", request(rg, version="kelm-md.agent.v2")),
        ("input", request(rg, topology="b.gro")),
        ("input", {"topology": "b.gro", "traj": "t.xtc", "analyses": [rg]}),
        ("input", {"trajectory": "t.xtc", "analyses": [rg]}),
        ("input", request(rg, system=" ")),
        ("param", request(dict(rg, mass_weighted=1))),
        ("param", request({"name": "rdf", "sel_a": "a", "sel_b": "b", "bins": 5.0, "r_max": 1})),
        ("param", request({"name": "pairdist", "mask": "@CA", "mode": "x"})),
        ("param", request({"name": "hbond", "donors": "a", "acceptors": "b", "dist_cutoff": 0.3,
                           "angle_cutoff": 181})),
        ("both", request(rg, foo=1)),
        ("both", request(rg, device=3)),
        ("both", request({"selection": "x"})),
    ]
    return out


def test_schema_and_validator_agree_where_they_should():
    validator = jsonschema.Draft7Validator(s.kelm_md_agent_schema("request"))
    seen = set()
    for kind, doc in variants():
        schema_ok = validator.is_valid(doc)
        ours = validate(doc)["valid"]
        name = doc.get("analyses", [{}])[0].get("name")
        if kind == "example" and name == "free_volume_auto":
            assert not schema_ok and not ours
        elif kind == "example":
            assert schema_ok and ours, doc
        elif kind == "both":
            assert not schema_ok and not ours, doc
        elif kind == "name":
            assert schema_ok == (name.strip() == "rg" and name == "rg") and ours == (name != "nope"), doc
        elif kind == "param":
            assert schema_ok and not ours, doc
        else:
            assert not ours or kind == "input", doc
        seen.add(kind)
    assert seen == {"example", "name", "version", "input", "param", "both"}


# ---------------------------------------------------------------- linting

LINT_TEXT_CASES = [
    ("   ", "Selection expression cannot be empty"),
    ("name 'CA\"", "Unbalanced single quotes in selection"),
    ('name "C"A"', "Unbalanced double quotes in selection"),
    ("name CA)", "Unbalanced parentheses at position 7"),
    ("   name CA)", "Unbalanced parentheses at position 7"),
    ("é)", "Unbalanced parentheses at position 1"),
    (")(", "Unbalanced parentheses at position 0"),
    ("(name CA", "Unbalanced parentheses in selection"),
    ("name '(' CA", "Unbalanced parentheses in selection"),
]


@pytest.mark.parametrize("expr,error", LINT_TEXT_CASES)
def test_lint_text_checks(expr, error):
    for field_type in ("selection", "mask"):
        r = s.kelm_md_agent_lint_selection(expr, field_type)
        assert r == {"error": error, "expression": expr, "field_type": field_type, "matched_atoms": None,
                     "total_atoms": None, "valid": False, "warnings": []}


def test_lint_without_and_with_a_structure(tmp_path, fixtures):
    r = s.kelm_md_agent_lint_selection("(name CA) and not resid 1:3", system_path=None)
    assert r["valid"] and r["error"] is None and r["matched_atoms"] is None and r["warnings"] == []
    # Without a system the parser still runs: what PySystem.select refuses is refused.
    one = s.PySystem.from_arrays({"name": ["CA"]})
    for expr in ("frobnicate ((x))", "name", "not", "all and", "resid 1 to 3"):
        with pytest.raises(RuntimeError) as e:
            one.select(expr)
        for path in (None, str(tmp_path / "missing.gro")):
            r = s.kelm_md_agent_lint_selection(expr, "mask", path)
            assert r == {"error": "Selection syntax error: " + str(e.value), "expression": expr, "field_type": "mask",
                         "matched_atoms": None, "total_atoms": None, "valid": False, "warnings": []}, (expr, path)
    xyz = tmp_path / "a.xyz"
    xyz.write_text("1\n\nC 0 0 0\n")
    r = s.kelm_md_agent_lint_selection("name C", "selection", str(xyz))
    assert r["valid"] and r["total_atoms"] == 1 and r["matched_atoms"] == 1 and r["warnings"] == []
    mdp = tmp_path / "a.mdp"
    mdp.write_text("nsteps = 1\n")
    r = s.kelm_md_agent_lint_selection("name CA", "selection", str(mdp))
    assert r["valid"] and r["total_atoms"] is None and r["warnings"] == [
        "Could not load topology for atom count: RuntimeError: parse error: unsupported structure or "
        f"topology format 'mdp' for {mdp}: it holds text whose first lines name no format: if it is one of pdb, "
        "pdbqt, gro, cif, xyz, txyz, pqr, g96, lammps-data, give format=; expected one of: pdb, ent, brk, pdbqt, "
        "gro, cif, pdbx, mmcif, mol2, xyz, txyz, tinker, arc, pqr, crd, cor, g96, gromos96, lmp, lammps, "
        "lammps-data, data, prmtop, parm7, top, topo, psf, xpsf, vpsf, h5"]
    r = s.kelm_md_agent_lint_selection("name CA", "selection", str(tmp_path / "missing.gro"))
    assert r["warnings"][0].startswith("Could not load topology for atom count: RuntimeError: io error: ")
    gro = str(fixtures / "engine" / "box.gro")
    r = s.kelm_md_agent_lint_selection("resname XYZ", "mask", gro)
    assert r == {"error": None, "expression": "resname XYZ", "field_type": "mask", "matched_atoms": 0,
                 "total_atoms": 1044, "valid": True, "warnings": ["Selection matched zero atoms"]}
    r = s.kelm_md_agent_lint_selection("name OW and", "selection", gro)
    assert not r["valid"] and r["total_atoms"] == 1044 and r["matched_atoms"] is None
    assert r["error"].startswith("Selection syntax error: invalid selection: ")
    with pytest.raises(TypeError, match="field_type"):
        s.kelm_md_agent_lint_selection("x", None)


def test_request_selection_checks(tmp_path, fixtures):
    gro = str(fixtures / "engine" / "box.gro")
    doc = request({"name": "rdf", "sel_a": "name OW", "sel_b": "resname XYZ", "bins": 10, "r_max": 1.0},
                  system={"path": gro})
    plain = validate(doc)
    assert plain["valid"] and plain["warnings"] == []
    checked = validate(doc, check_selections=True)
    assert checked["valid"] and checked["warnings"] == ["/analyses/0/sel_b: Selection matched zero atoms"]
    doc["analyses"][0]["sel_a"] = "name OW)"
    bad = validate(doc, check_selections=True)
    assert issues(bad) == [("E_SELECTION_INVALID", "/analyses/0/sel_a", "Unbalanced parentheses at position 7")]
    assert bad["normalized_request"] is None
    doc = request({"name": "rdf", "sel_a": "name OW", "sel_b": "name HW1", "bins": 10, "r_max": 1.0},
                  system=str(tmp_path / "x.mdp"))
    warned = validate(doc, check_selections=True)
    assert warned["valid"] and len(warned["warnings"]) == 2
    assert all(": Could not load topology for atom count: RuntimeError: " in w for w in warned["warnings"]), warned
    # A system that cannot be read, or none at all, still has every selection parsed.
    for system in (str(tmp_path / "x.mdp"), "missing.gro"):
        doc["system"] = system
        for sel in ("name", "not", "all and", "resid 1 to 3"):
            doc["analyses"][0]["sel_b"] = sel
            bad = validate(doc, check_selections=True)
            assert [(e["code"], e["path"]) for e in bad["errors"]] == [("E_SELECTION_INVALID", "/analyses/0/sel_b")]
            assert bad["errors"][0]["message"].startswith("Selection syntax error: invalid selection: "), bad


def test_catalog_examples_pass_with_selection_checks(fixtures):
    # Every example's selections are of our selection language.
    gro = str(fixtures / "peer" / "adk_oplsaa.gro")
    passed = 0
    for entry in catalog_entries():
        for example in entry["examples"]:
            report = validate(request(example, system=gro), check_selections=True)
            if example["name"] == "free_volume_auto":
                assert [e["path"] for e in report["errors"]] == ["/analyses/0/name"]
            else:
                assert report["valid"], (example, report["errors"])
                assert all(w.endswith(": Selection matched zero atoms") for w in report["warnings"])
                passed += 1
    assert passed == 58


def test_lint_counts_match_mdanalysis(fixtures):
    ref = json.loads((REFERENCE / "selection_counts.json").read_text())
    pdb = str(fixtures / ref["structure"])
    for expr, count in ref["counts"].items():
        r = s.kelm_md_agent_lint_selection(expr, "selection", pdb)
        assert r["valid"] and r["total_atoms"] == ref["total_atoms"], (expr, r)
        assert r["matched_atoms"] == count, expr


# ---------------------------------------------------------------- suggestions

def suggest(goal, **kw):
    return s.kelm_md_agent_suggest_analyses(goal, **kw)


def test_suggestion_scores_and_reasons():
    r = suggest("Fractional Free Volume", top_n=58)
    assert r["goal"] == "Fractional Free Volume" and r["total_analyses"] == 58
    by = {c["name"]: c for c in r["candidates"]}
    assert by["bondi_ffv"]["reason"].startswith("phrase match: free volume, phrase match: fractional free volume")
    assert by["free_volume"]["reason"].startswith("phrase match: free volume")
    assert by["bondi_ffv"]["score"] >= 22 and by["free_volume"]["score"] >= 12
    r = suggest("waters", top_n=58)
    by = {c["name"]: c for c in r["candidates"]}
    for name in ("water_count", "watershell", "rdf"):
        assert "keyword match: water, keyword match: waters" in by[name]["reason"]
    assert by["water_count"]["missing_fields"] == ["water_selection", "center_selection", "box_unit",
                                                   "region_size"]
    r = suggest("waters", provided_fields=["box_unit", "extra"], top_n=58)
    assert {c["name"]: c for c in r["candidates"]}["water_count"]["missing_fields"] == [
        "water_selection", "center_selection", "region_size"]


def test_suggestion_gate_order_and_limits():
    assert "docking" not in [c["name"] for c in suggest("ligand contacts", top_n=0)["candidates"]]
    assert suggest("ligand contacts", top_n=0)["candidates"] == []
    assert "docking" not in [c["name"] for c in suggest("protein contacts", top_n=58)["candidates"]]
    assert "docking" in [c["name"] for c in suggest("docked receptor contacts", top_n=58)["candidates"]]
    assert suggest("", top_n=58) == {"candidates": [], "goal": "", "total_analyses": 58}
    r = suggest("RDF profile", top_n=100)["candidates"]
    assert r[0]["name"] == "rdf" and "name match: rdf" in r[0]["reason"]
    pairs = [(-c["score"], c["name"]) for c in suggest("polymer", top_n=100)["candidates"]]
    assert pairs == sorted(pairs) and len(set(p[0] for p in pairs)) < len(pairs)
    assert len(suggest("polymer")["candidates"]) == 5
    assert list(suggest("rg")["candidates"][0]) == ["missing_fields", "name", "reason", "score"]
    with pytest.raises(TypeError, match="provided_fields"):
        suggest("x", provided_fields="selection")
    with pytest.raises(TypeError, match="top_n"):
        suggest("x", top_n=None)
    with pytest.raises(OverflowError):
        suggest("x", top_n=-1)


# ---------------------------------------------------------------- plots

def envelope(*results):
    return {"schema_version": V, "status": "ok", "exit_code": 0, "analysis_count": len(results),
            "started_at": "a", "finished_at": "b", "elapsed_ms": 1, "results": list(results)}


def result(name, companions, recs, **extra):
    art = {"path": name + ".npz", "format": "npz", "bytes": 10, "sha256": "sha256:" + "0" * 64,
           "plot_recommendations": recs, "companions": companions}
    art.update(extra)
    return {"analysis": name, "status": "ok", "out": name + ".out", "elapsed_ms": 1, "artifact": art}


def csv_companion(path, columns):
    return {"format": "csv", "path": str(path), "columns": columns, "role": "table"}


def rec(y, x=None, plot_type=None, title=None):
    r = {"y": {"field": y}}
    if x is not None:
        r["x"] = {"field": x}
    if plot_type is not None:
        r["plot_type"] = plot_type
    if title is not None:
        r["title"] = title
    return r


MANIFEST_SCHEMA = None


def render(env, out):
    """Renders and checks the manifest against the published schema."""
    global MANIFEST_SCHEMA
    m = s.kelm_md_agent_render_plots(json.dumps(env), str(out))
    if MANIFEST_SCHEMA is None:
        MANIFEST_SCHEMA = jsonschema.Draft7Validator(s.kelm_md_agent_schema("plot-manifest"))
    MANIFEST_SCHEMA.validate(m)
    return m


def polyline(svg_text):
    root = ET.fromstring(svg_text)
    node = root.find("{http://www.w3.org/2000/svg}polyline")
    return node.get("points") if node is not None else None


def test_line_plot_points_and_manifest(tmp_path):
    data = tmp_path / "s.csv"
    data.write_text("t,y\n0,1\n1,2\n\n2,3\n")
    out = tmp_path / "plots"
    m = render(envelope(result("rdf", [csv_companion(data, ["t", "y"])], [rec("y", title="A & <B>")])), out)
    assert list(m) == ["artifacts", "plot_count", "skipped", "status"]
    assert m["plot_count"] == 1 and m["skipped"] == [] and m["status"] == "ok"
    art = m["artifacts"][0]
    assert art == {"format": "svg", "path": str(out / "rdf_0_0.svg"), "plot_type": "line", "role": "plot",
                   "source_artifact": "rdf.npz", "title": "A & <B>"}
    text = (out / "rdf_0_0.svg").read_text()
    assert text.count("\n") == 1 and text.endswith("</svg>\n")
    assert polyline(text) == "64.00,424.00 420.00,236.00 776.00,48.00"
    assert ">A &amp; &lt;B&gt;</text>" in text
    assert sorted(os.listdir(out)) == ["rdf_0_0.svg"]


def test_plot_series_rules(tmp_path):
    a = tmp_path / "a.csv"
    a.write_text("x,y\n10,5\n20,5\nbad,nope\n30,5\n")
    nan = tmp_path / "n.csv"
    nan.write_text("y\n1\nnan\n3\n")
    words = tmp_path / "w.csv"
    words.write_text("y\nfoo\nbar\n")
    comps = [csv_companion(a, ["x", "y"])]
    env = envelope(result("Lipid-Order", comps, [rec("y", x="x"), rec("y", x="missing")]),
                   result("__", [csv_companion(nan, ["y"])], [rec("y")]),
                   result("A B", [csv_companion(words, ["y"])], [rec("y"), {"plot_type": "scatter"}, {},
                                                                   rec("zz"), rec("y", plot_type="bar")]))
    m = render(env, tmp_path / "o")
    names = [os.path.basename(x["path"]) for x in m["artifacts"]]
    assert names == ["lipid_order_0_0.svg", "lipid_order_0_1.svg", "plot_1_0.svg"]
    flat = (tmp_path / "o" / "lipid_order_0_0.svg").read_text()
    assert polyline(flat) == "64.00,236.00 420.00,236.00 776.00,236.00"
    assert ">4.500</text>" in flat and ">5.500</text>" in flat and ">10.000</text>" in flat
    # a NaN value is left out of the line, not drawn as "NaN"
    assert polyline((tmp_path / "o" / "plot_1_0.svg").read_text()) == "64.00,424.00 776.00,48.00"
    assert m["skipped"] == [
        {"analysis": "A B", "plot_type": "line", "reason": "plot series is empty"},
        {"analysis": "A B", "plot_type": "scatter", "reason": "plot_type is not supported by the SVG renderer"},
        {"analysis": "A B", "plot_type": "line", "reason": "plot recommendation has no y.field"},
        {"analysis": "A B", "plot_type": "line", "reason": "no CSV companion found for y field `zz`"},
        {"analysis": "A B", "plot_type": "bar", "reason": "plot series is empty"},
    ]


def bars(svg_text):
    root = ET.fromstring(svg_text)
    rects = root.findall("{http://www.w3.org/2000/svg}rect")[1:]
    return [tuple(float(r.get(k)) for k in ("x", "y", "width", "height")) for r in rects]


def test_bar_plot_meets_the_zero_baseline(tmp_path):
    data = tmp_path / "b.csv"
    data.write_text("y\n-1\n2\nNaN\n")
    m = render(envelope(result("rdf", [csv_companion(data, ["y"])], [rec("y", plot_type="bar")])), tmp_path)
    text = open(m["artifacts"][0]["path"]).read()
    (x1, y1, w1, h1), (x2, y2, w2, h2) = bars(text)
    baseline = 48 + 376 * 2 / 3
    assert y1 == pytest.approx(baseline, abs=0.05) and y1 + h1 == pytest.approx(424.0)
    assert y2 == pytest.approx(48.0) and y2 + h2 == pytest.approx(baseline, abs=0.05)
    assert w1 == w2 == pytest.approx(712 / 3 * 0.8, abs=0.05)


def test_plot_envelope_fallbacks(tmp_path):
    with pytest.raises(RuntimeError, match="^result envelope must be a JSON object$"):
        s.kelm_md_agent_render_plots("[]", str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    m = render({"results": {}}, tmp_path / "made")
    assert (tmp_path / "made").is_dir()
    assert m == {"artifacts": [], "plot_count": 0, "skipped": [{"reason": "result envelope has no results array"}],
                 "status": "ok"}
    m = render({"results": [1, {"analysis": "x"}, {"artifact": {}}, {"artifact": {"plot_recommendations": []}}]},
               tmp_path / "made")
    assert m["skipped"] == [{"analysis": "analysis", "reason": "artifact has no plot_recommendations"}]
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(RuntimeError, match="^failed to create plot output directory: "):
        render({}, blocker / "sub")
    with pytest.raises(TypeError, match="out_dir"):
        s.kelm_md_agent_render_plots("{}", 3)
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        assert s.kelm_md_agent_render_plots("{}", None)["plot_count"] == 0
        assert (tmp_path / "plots").is_dir()
    finally:
        os.chdir(cwd)


def test_companion_lookup_rules(tmp_path):
    good = tmp_path / "g.csv"
    good.write_text("a,b\n1,9\n2,8\n")
    fifo = tmp_path / "f.csv"
    os.mkfifo(fifo)
    link = tmp_path / "l.csv"
    link.symlink_to(good)

    def drawn(companions, y="b"):
        m = render(envelope(result("k", companions, [rec(y)])), tmp_path / "o")
        return m["plot_count"] == 1

    assert drawn([csv_companion(link, ["a", "b"])])
    assert drawn([{"format": "csv", "path": str(good), "source_key": "a"}], y="a")
    # unreadable, special or too-large files are passed over, the next one decides
    assert drawn([csv_companion(fifo, ["b"]), csv_companion(tmp_path / "none.csv", ["b"]),
                  csv_companion("/dev/zero", ["b"]), csv_companion(good, ["a", "b"])])
    assert not drawn([{"format": "CSV", "path": str(good), "columns": ["a", "b"]}])
    assert not drawn([{"format": "csv", "columns": ["x"]}, csv_companion(good, ["a", "b"])])
    assert not drawn(["x", csv_companion(good, ["a", "b"])])


def test_svg_write_replaces_a_planted_link(tmp_path):
    data = tmp_path / "d.csv"
    data.write_text("y\n1\n2\n")
    out = tmp_path / "o"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    (out / "rdf_0_0.svg").symlink_to(victim)
    render(envelope(result("rdf", [csv_companion(data, ["y"])], [rec("y", title="t\x01\x1fx")])), out)
    assert victim.read_text() == "keep"
    assert not (out / "rdf_0_0.svg").is_symlink()
    text = (out / "rdf_0_0.svg").read_text()
    ET.fromstring(text)
    assert ">t\ufffd\ufffdx</text>" in text
    assert sorted(os.listdir(out)) == ["rdf_0_0.svg"]


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="rsvg-convert (librsvg2-bin) not installed")
def test_rsvg_draws_the_line_at_the_points(tmp_path):
    np = pytest.importorskip("numpy")
    data = tmp_path / "d.csv"
    data.write_text("y\n1\n2\n3\n")
    m = render(envelope(result("rdf", [csv_companion(data, ["y"])], [rec("y")])), tmp_path)
    png = tmp_path / "p.png"
    subprocess.run(["rsvg-convert", "-o", str(png), m["artifacts"][0]["path"]], check=True)
    pixels = read_png_rgb(png, np)
    assert pixels.shape[:2] == (480, 800)
    for x, y in ((420, 236), (242, 330), (598, 142)):
        r, g, b = pixels[y, x]
        assert (abs(int(r) - 0x2f) < 40 and abs(int(g) - 0x6f) < 40 and abs(int(b) - 0x9f) < 40), (x, y, r, g, b)


def read_png_rgb(path, np):
    """RGB array of an 8-bit PNG (what rsvg-convert writes)."""
    import struct
    import zlib
    raw = path.read_bytes()
    pos, chunks, width = 8, b"", 0
    while pos < len(raw):
        length, kind = struct.unpack(">I4s", raw[pos:pos + 8])
        body = raw[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            chunks += body
        pos += 12 + length
    data = zlib.decompress(chunks)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = data[y * (stride + 1)], bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return np.frombuffer(b"".join(rows), np.uint8).reshape(height, width, channels)[:, :, :3]


OUTPUT_KINDS = {"timeseries": "rg", "histogram": "rdf", "table": "chain_rg", "profile": "density",
                "grid": "volmap", "artifact": None}


def test_success_envelopes_per_output_kind(tmp_path):
    entries = {e["name"]: e for e in catalog_entries()}
    by_kind = {}
    for e in entries.values():
        for o in e["outputs"]:
            by_kind.setdefault(o["kind"], e["name"])
    results = []
    for i, (kind, name) in enumerate(sorted(by_kind.items())):
        path = tmp_path / ("%s.csv" % kind)
        path.write_text("x,y\n0,-1\n1,2\n2,0.5\n")
        results.append(result(name, [csv_companion(path, ["x", "y"])],
                              [rec("y", x="x", plot_type="line", title=kind),
                               rec("y", x="x", plot_type="bar", title=kind)]))
    env = envelope(*results)
    report = s.kelm_md_agent_validate_result(json.dumps(env))
    assert report["valid"], report["errors"]
    jsonschema.validate(report["normalized_result"], s.kelm_md_agent_schema("result"))
    m = render(report["normalized_result"], tmp_path / "plots")
    assert m["plot_count"] == 2 * len(by_kind) and m["skipped"] == []
    assert {a["plot_type"] for a in m["artifacts"]} == {"line", "bar"}
    for a in m["artifacts"]:
        ET.parse(a["path"])


def test_function_order_and_signatures():
    names = [n for n in s.__all__ if n.startswith("kelm_md_agent_")]
    assert names == ["kelm_md_agent_contract_catalog", "kelm_md_agent_plan_schema", "kelm_md_agent_capabilities",
                     "kelm_md_agent_generate_template", "kelm_md_agent_normalize_request",
                     "kelm_md_agent_validate_request", "kelm_md_agent_schema", "kelm_md_agent_validate_result",
                     "kelm_md_agent_validate_event", "kelm_md_agent_render_plots", "kelm_md_agent_lint_selection",
                     "kelm_md_agent_suggest_analyses"]
    assert str(inspect.signature(s.kelm_md_agent_lint_selection)) == \
        "(expr, field_type='selection', system_path=None)"
    assert str(inspect.signature(s.kelm_md_agent_suggest_analyses)) == "(goal, provided_fields=None, top_n=5)"

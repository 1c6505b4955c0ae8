"""CG schema documents (agent request, result and event, build and simulate
requests) through the test-only extension, checked with jsonschema's draft-07
validator against what the CG readers accept and the writers produce."""
import json
import sys

import jsonschema
import pytest

t = pytest.importorskip("_sylo_testext")
if not hasattr(t, "cg_root_schema"):
    pytest.skip("built without kelm-cg", allow_module_level=True)

ROOTS = ["cg_request", "cg_result", "cg_event", "build_request", "simulate_request"]
# Root schema -> the reader of its documents.
READERS = {"cg_request": "request", "build_request": "build", "simulate_request": "simulate"}


@pytest.fixture(scope="module")
def schemas():
    return {root: json.loads(t.cg_root_schema(root)) for root in ROOTS}


def validator(schemas, root):
    return jsonschema.Draft7Validator(schemas[root])


def test_documents_are_draft07_and_stable(schemas):
    for root in ROOTS:
        text = t.cg_root_schema(root)
        assert text == t.cg_root_schema(root)
        assert text.startswith('{\n  "$schema": "http://json-schema.org/draft-07/schema#",\n')
        jsonschema.Draft7Validator.check_schema(schemas[root])
    assert "definitions" not in schemas["cg_event"]
    assert '"minimum": 0.0' in t.cg_root_schema("cg_result") and '"maxItems": 2' in t.cg_root_schema("cg_result")


GOOD_REQUESTS = [
    {"name": "pe", "smiles": "CCO"},
    {"name": "pe", "repeat_smiles": "[*]CC[*]", "polymer": {"enabled": True, "role_mode": "infer"},
     "mapping": {"mode": "auto", "target_bead_size": 4, "expected_beads_per_role": {"head": 1},
                 "bonded_classing": {"mode": "explicit", "source": None,
                                     "bonds": [{"label": "b", "members": [[0, 1], [1, 2]]}],
                                     "angles": [{"label": "a", "members": [[0, 1, 2]]}],
                                     "dihedrals": [{"label": "d", "members": [[0, 1, 2, 3]]}],
                                     "merge": [{"label": "m", "from": ["a", "b"]}],
                                     "rename": [{"from": "a", "to": "c"}],
                                     "split": [{"from": "b", "into": [{"label": "b1", "members": [[0, 1], [1, 2, 3]]}]}]}}},
    {"name": "pe", "source": {"kind": "pdb", "path": "a.pdb", "selection": None},
     "bonding": {"infer_bonds": True}, "chemistry_hints": [{"kind": "smiles", "scope": "molecule", "value": "CC"}],
     "chemistry_policy": {"hint_mode": "validate", "on_conflict": "warn"}},
    # Free strings that the validation refuses later pass the schema too.
    {"name": "pe", "smiles": "C", "mapping": {"mode": "Auto"}, "reference_source": {"kind": "precomputed"}},
    {"name": "pe", "trajectory_source": {"path": "t.xtc", "stride": 2, "length_scale": 10, "atom_indices": [0, 1],
                                         "sasa": {"probe_radius_nm": 0.14, "n_sphere_points": 960, "radii_nm": [0.2]}},
     "mapping": {"mode": "ndx", "ndx": "m.ndx"},
     "reference_source": {"xtb": {"temperature_k": None, "gfn": " GFN2 ", "seed": 42},
                          "precomputed": {"source_kind": None, "target_set": "targets.json"},
                          "bonded_terms": {"path": "t.itp", "molecule_type": "PE"},
                          "metrics": [{"path": "m.json", "namespace": "ref"}],
                          "transform": {"min_bond_length_nm": 0.3, "specific_bond_lengths_nm": {"B2": 0.47},
                                        "rg_offset_nm": -0.2}}},
    {"name": "pe", "smiles": "CC",
     "optimization": {"enabled": True, "method": "pso", "seed": 7, "initial_parameters": {"k": 1000},
                      "target_terms": ["bond.0_1"], "pso": {"fuzzy_self_tuning": True, "restart_strategy": "recombine"},
                      "bo": {"training_set_policy": {"max_points": 10, "keep_best": 2, "keep_recent": 2, "keep_diverse": 2}},
                      "metric_scoring": {"rg_weight": 0, "require_rg": True},
                      "evaluator": {"json_file": {"work_dir": "w", "command": {"program": "eval.sh"},
                                                  "candidate_extraction": {
                                                      "mapping": {"bead_names": ["B1"], "atom_indices": [[0, 1, 2]]},
                                                      "connections": [], "start": 5, "chunk_frames": 0}}},
                      "runner": {"gro": "a.gro", "top": "a.top",
                                 "replacements": [{"path": "x.mdp", "parameter": "k"}],
                                 "protocol": {"seed": -5, "cpu_threads": 4, "defines": ["FLEXIBLE"]}}}},
    {"name": "pe", "smiles": "CC", "forcefield": {"source": "path", "path": "ff", "overwrite": None},
     "output": {"out_dir": "out", "write_topology_top": True, "exclusions": {"n_hops": 2},
                "dihedrals": {}, "coordinates": {"unwrap_polymer": False}}},
]


@pytest.mark.parametrize("doc", GOOD_REQUESTS)
def test_requests_read_and_validate(schemas, doc):
    t.cg_read_document("request", json.dumps(doc))
    validator(schemas, "cg_request").validate(doc)


def test_results_and_events(schemas, capfd):
    result = validator(schemas, "cg_result")
    for outcome in ("ok", "full"):
        code, doc = t.cg_run_entry('{"name":"pe"}', outcome=outcome)
        assert code == 0
        result.validate(doc)
    assert "warnings" in doc and doc["optimization"]["report"]["best_parameters"] == [["bond.0_1.force_kj_mol_nm2", 1250.0]]
    # A report whose best parameters are not [name, value] pairs is refused.
    doc["optimization"]["report"]["best_parameters"] = [[1250.0, "bond"]]
    assert not result.is_valid(doc)
    # Both failure envelopes are refused as results.
    for outcome, code in (("fail", 1), ("invalid", 2)):
        got, envelope = t.cg_run_entry('{"name":"pe"}', outcome=outcome)
        assert got == code and not result.is_valid(envelope)
    capfd.readouterr()
    t.cg_run_entry('{"name":"pe"}', stream_ndjson=True, outcome="fail")
    t.cg_run_entry('{"name":"pe"}', stream_ndjson=True)
    lines = [json.loads(line) for line in capfd.readouterr().err.splitlines()]
    assert len(lines) == 4
    event = validator(schemas, "cg_event")
    for line in lines + [dict(lines[0], name=None)]:
        event.validate(line)
    assert not event.is_valid({k: v for k, v in lines[0].items() if k != "message"})


SMALL_DOCUMENTS = [
    ("build_request", {"system": {"box_size_angstrom": [120, 120, 90]}, "membranes": []}),
    ("build_request", {"system": {"box_size_angstrom": [120.0, 120.0, 90.0], "unit_cell_angstrom": None,
                                  "placement": {"mode": "seeded", "random_seed": 3}},
                       "environment": {"ions": {"neutralize": True}, "solvent": {"enabled": True}},
                       "membranes": []}),
    ("simulate_request", {"engine": "gromacs", "system": {"coordinates": "c.gro", "topology": "t.top"},
                          "protocol": {"stages": []}}),
    ("simulate_request", {"engine": "openmm", "system": {"coordinates": "c.gro", "topology": "t.top", "index": None},
                          "protocol": {"stages": [{"name": "md", "type": "run", "files": {"runner": "r.py"},
                                                   "parameters": {"n": [1, {"k": None}]}}]},
                          "execution": {"mode": "slurm", "resources": {"gpu": 1}}, "outputs": {"plan": "p.json"}}),
]


@pytest.mark.parametrize("root, doc", SMALL_DOCUMENTS)
def test_build_and_simulate_requests(schemas, root, doc):
    t.cg_read_document(READERS[root], json.dumps(doc))
    validator(schemas, root).validate(doc)


# (root, document): the reader and the schema both refuse it.
REFUSED = [
    ("cg_request", {"smiles": "C"}),
    ("cg_request", {"name": "pe", "extra": 1}),
    ("cg_request", {"name": "pe", "mapping": {"modes": "auto"}}),
    ("cg_request", {"name": "pe", "mapping": {"bonded_classing": {"bonds": [{"label": "b", "members": [[0, 1, 2]]}]}}}),
    ("cg_request", {"name": "pe", "reference_source": {"precomputed": {"source_kind": "x"}}}),
    ("cg_request", {"name": "pe", "reference_source": {"xtb": {"temperature": 300}}}),
    ("cg_request", {"name": "pe", "trajectory_source": {"path": "t", "sasa": {"probe_radius": 1}}}),
    ("cg_request", {"name": "pe", "optimization": {"runner": {"gro": "a", "top": "b", "protocol": {"steps": 1}}}}),
    ("cg_request", {"name": "pe", "optimization": {"evaluator": {"json_file": {"work_dir": "w", "candidate_extraction": {
        "mapping": {"bead_names": [], "atom_indices": [], "masses": []}}}}}}),
    ("cg_request", {"name": "pe", "output": {"exclusions": {"n_hops": -1}}}),
    ("build_request", {"system": {"box_size_angstrom": [1, 2]}, "membranes": []}),
    ("build_request", {"system": {"box_size_angstrom": [1, 2, 3], "colour": "red"}}),
    ("simulate_request", {"engine": "gromacs", "system": {"coordinates": "c.gro"}, "protocol": {"stages": []}}),
    ("simulate_request", {"engine": "gromacs", "system": {"coordinates": "c", "topology": "t"},
                          "protocol": {"stages": [{"Name": "em", "type": "min"}]}}),
]


@pytest.mark.parametrize("root, doc", REFUSED)
def test_refused_by_both(schemas, root, doc):
    with pytest.raises(ValueError):
        t.cg_read_document(READERS[root], json.dumps(doc))
    assert not validator(schemas, root).is_valid(doc)


def test_reader_and_schema_differ_where_expected(schemas):
    request = validator(schemas, "cg_request")
    # The array form of a record is the reader's alone.
    doc = {"name": "pe", "bonding": [], "output": []}
    t.cg_read_document("request", json.dumps(doc))
    assert not request.is_valid(doc)
    # A whole-number float in an integer member passes only the schema.
    doc = {"name": "pe", "mapping": {"target_bead_size": 2.0}}
    with pytest.raises(ValueError, match="floating point `2.0`, expected an integer from 0 to 18446744073709551615"):
        t.cg_read_document("request", json.dumps(doc))
    request.validate(doc)


def _definition(schema, defs):
    """The definition a property's schema refers to, through optional, default and list forms."""
    if not isinstance(schema, dict):
        return None, False
    if "$ref" in schema:
        return schema["$ref"].rsplit("/", 1)[1], False
    for key in ("allOf", "anyOf"):
        if key in schema:
            return _definition(schema[key][0], defs)
    if "items" in schema and isinstance(schema["items"], dict) and "minItems" not in schema:
        name, _ = _definition(schema["items"], defs)
        return name, True
    return None, False


def _minimal(schema, defs):
    """The smallest value the schema accepts, required members only."""
    if schema is True:
        return None
    if "$ref" in schema:
        return _minimal(defs[schema["$ref"].rsplit("/", 1)[1]], defs)
    for key in ("allOf", "anyOf", "oneOf"):
        if key in schema:
            return _minimal(schema[key][0], defs)
    kind = schema["type"][0] if isinstance(schema["type"], list) else schema["type"]
    if kind == "object":
        props = schema.get("properties", {})
        return {k: _minimal(props[k], defs) for k in schema.get("required", [])}
    if kind == "array":
        items = schema["items"]
        n = schema.get("minItems", 0)
        return [_minimal(items[i] if isinstance(items, list) else items, defs) for i in range(n)]
    return {"string": (schema.get("enum") or ["s"])[0], "integer": 1, "number": 1.0, "boolean": True}[kind]


def _drop_nulls(v):
    if isinstance(v, dict):
        return {k: _drop_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [_drop_nulls(x) for x in v]
    return v


@pytest.mark.parametrize("root", sorted(READERS))
def test_defaults_are_what_the_reader_gives(schemas, root):
    """Every record reachable from the request root, embedded in the smallest
    document: each property's default is the value read for the absent key."""
    doc_schema = schemas[root]
    defs = doc_schema.get("definitions", {})
    # Definition name -> steps (key, is list, definition) from the root.
    paths = {None: []}
    queue = [None]
    while queue:
        here = queue.pop(0)
        body = doc_schema if here is None else defs[here]
        for key, prop in body.get("properties", {}).items():
            name, is_list = _definition(prop, defs)
            if name and name not in paths and "oneOf" not in defs[name]:
                paths[name] = paths[here] + [(key, is_list, name)]
                queue.append(name)
    checked = 0
    for name, path in paths.items():
        doc = _minimal(doc_schema, defs)
        node = doc
        for key, is_list, step in path:
            child = _minimal(defs[step], defs)
            node[key] = [child] if is_list else child
            node = child
        read = json.loads(t.cg_read_document(READERS[root], json.dumps(doc), echo=True))
        for key, is_list, _ in path:
            read = read[key][0] if is_list else read[key]
        body = doc_schema if name is None else defs[name]
        for key, prop in body["properties"].items():
            if "default" in prop:
                checked += 1
                assert _drop_nulls(read.get(key)) == _drop_nulls(prop["default"]), (name, key)
    assert checked > (8 if root == "simulate_request" else 40)

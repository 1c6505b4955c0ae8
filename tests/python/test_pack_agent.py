"""The packing agent's contract documents: schemas, example requests, capabilities."""

import json

import jsonschema
import pytest

import sylo_py

MODES = ["solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"]


def schema(kind):
    doc = sylo_py.pack_agent_schema(kind)
    jsonschema.Draft7Validator.check_schema(doc)
    return doc


def walk(node):
    if isinstance(node, dict):
        yield node
        for v in node.values():
            yield from walk(v)
    elif isinstance(node, list):
        for v in node:
            yield from walk(v)


@pytest.mark.parametrize("kind,title,count", [("request", "BuildRequest", 16), ("result", "ResultEnvelopeSchema", 5),
                                              ("event", "RunEvent", 5)])
def test_schema_documents(kind, title, count):
    doc = schema(kind)
    assert doc["title"] == title
    assert len(doc["definitions"]) == count
    assert list(doc) == sorted(doc)
    for obj in walk(doc):
        if "$ref" in obj:
            assert len(obj) == 1, obj
            assert obj["$ref"].removeprefix("#/definitions/") in doc["definitions"]
        assert "nullable" not in obj
        assert "title" not in obj or obj is doc
    if kind == "result":
        assert set(doc) == {"$schema", "anyOf", "definitions", "title"}
        assert [a["$ref"] for a in doc["anyOf"]] == ["#/definitions/RunSuccessEnvelope", "#/definitions/RunErrorEnvelope"]


def test_request_schema_details():
    doc = sylo_py.pack_agent_schema()
    assert doc["required"] == ["environment", "outputs"]
    props, defs = doc["properties"], doc["definitions"]
    assert props["schema_version"] == {"default": "kelm-pack.agent.v1", "type": "string"}
    assert props["solute"] == {"anyOf": [{"$ref": "#/definitions/ArtifactRef"}, {"type": "null"}], "default": None}
    assert props["components"]["type"] == ["array", "null"]
    assert defs["BoxRequest"]["properties"]["size_angstrom"] == {"default": None}
    assert defs["IonRequest"]["properties"].keys() == {"catalog", "neutralize", "salt"}
    assert "required" not in defs["IonRequest"]
    assert defs["IonRequest"]["properties"]["neutralize"] == {"allOf": [{"$ref": "#/definitions/NeutralizeRequest"}],
                                                              "default": False}
    assert defs["CustomIonSpeciesRequest"]["required"] == ["charge_e", "formula_symbol", "mass_amu", "species",
                                                           "template"]
    assert defs["EnvironmentRequest"]["properties"]["solvent"]["default"] == {"mode": "none", "model": None}
    assert defs["CustomSaltRequest"]["properties"]["species"]["additionalProperties"] == {
        "format": "uint", "minimum": 0.0, "type": "integer"}


def test_examples_validate_as_requests():
    validator = jsonschema.Draft7Validator(schema("request"))
    for mode in MODES:
        example = sylo_py.pack_agent_example(mode)
        validator.validate(example)
        assert sum(k in example for k in ("components", "solute", "polymer_build")) == 1
        assert list(example) == sorted(example)
    default = sylo_py.pack_agent_example()
    assert default["run_id"] == "solute-solvate-001"
    assert default["environment"]["box"]["padding_angstrom"] == 12.0
    aligned = sylo_py.pack_agent_example("components_backbone_aligned_bulk")
    assert aligned["environment"]["box"]["size_angstrom"] == [80.0, 80.0, 120.0]
    salt = aligned["environment"]["ions"]["salt"]["molar"]
    assert isinstance(salt, float) and salt == 0.0
    assert isinstance(aligned["components"][0]["count"], int)


@pytest.mark.parametrize("call,arg,message", [
    (sylo_py.pack_agent_schema, "Request", "invalid config: schema target must be request, result, or event"),
    (sylo_py.pack_agent_schema, " request", "invalid config: schema target must be request, result, or event"),
    (sylo_py.pack_agent_example, "Solute_solvate",
     "invalid config: example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, "
     "or components_backbone_aligned_bulk"),
    (sylo_py.pack_agent_example, "polymer_chain",
     "invalid config: example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, "
     "or components_backbone_aligned_bulk"),
])
def test_unknown_kinds_raise(call, arg, message):
    with pytest.raises(RuntimeError) as err:
        call(arg)
    assert str(err.value) == message


def test_capabilities_list_shipped_registries():
    caps = sylo_py.pack_agent_capabilities()
    assert len(caps) == 21 and list(caps) == sorted(caps)
    formats = caps["supported_output_formats"]
    assert len(formats) == 20 and formats[1] == "pdb-strict" and formats[-1] == "rst7"
    assert {"Na+", "K+", "Cl-", "Mg2+", "Ca2+"} <= set(caps["supported_ion_species"])
    assert {"nacl", "kcl", "mgcl2", "cacl2"} <= set(caps["supported_salt_names"])
    assert caps["schema_targets"] == ["request", "result", "event"]
    again = sylo_py.pack_agent_capabilities()
    again["schema_targets"].append("x")
    assert sylo_py.pack_agent_capabilities() == caps


def test_built_envelopes_and_events_match_their_schemas():
    t = pytest.importorskip("_sylo_testext")
    samples = t.pack_agent_samples()
    result = jsonschema.Draft7Validator(schema("result"))
    for envelope in samples["result"]:
        result.validate(envelope)
    assert "run_id" not in samples["result"][1]
    event = jsonschema.Draft7Validator(schema("event"))
    kinds = set()
    for e in samples["event"]:
        event.validate(e)
        kinds.add(e["event"])
    assert kinds == {"run_started", "phase_started", "phase_progress", "phase_completed", "run_completed",
                     "run_failed"}

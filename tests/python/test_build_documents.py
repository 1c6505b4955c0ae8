"""The polymer builder's schema documents, canonical text, seeds and example
bundle through the test-only extension; jsonschema and ParmEd check them."""

import hashlib
import json

import jsonschema
import pytest

import _sylo_testext as t

KINDS = {"request": 17, "source_bundle": 12, "result": 16, "event": 8,
         "build_manifest": 50, "charge_manifest": 1, "topology_graph": 41}


def schema(kind):
    return json.loads(t.build_agent_schema(kind))


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_schema_documents_are_valid_draft7(kind):
    text = t.build_agent_schema(kind)
    doc = json.loads(text)
    jsonschema.Draft7Validator.check_schema(doc)
    assert len(doc["definitions"]) == KINDS[kind]
    assert kind not in doc["definitions"] and doc["title"] not in doc["definitions"]
    # Keys sorted at every level, no final line feed, the same text every time.
    assert text == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    assert text == t.build_agent_schema(kind)


def test_schema_kind_words():
    assert t.build_agent_schema() == t.build_agent_schema("request")
    assert t.build_agent_schema("source") == t.build_agent_schema("source_bundle")
    for bad in ["Request", "request ", ""]:
        with pytest.raises(RuntimeError) as e:
            t.build_agent_schema(bad)
        assert str(e.value) == ("invalid config: schema target must be source_bundle, request, result, "
                                "event, build_manifest, charge_manifest, or topology_graph")


EXAMPLE_MODES = ["random_walk", "aligned", "extended", "sequence", "ensemble", "block", "random", "star",
                 "branched", "graph"]


def test_examples_validate_against_their_schemas(tmp_path):
    bundle_path = tmp_path / "x" / "y" / "source.bundle.json"
    bundle = t.build_agent_write_example_bundle(str(bundle_path))
    assert bundle == t.build_agent_example_bundle()
    jsonschema.validate(bundle, schema("source"))
    request_schema = schema("request")
    for mode in EXAMPLE_MODES:
        req = t.build_agent_example(mode, str(bundle_path))
        jsonschema.validate(req, request_schema)
        assert req["request_id"] == "polymer-build-50mer-001"
    charge = json.loads((bundle_path.parent / "training_charge.json").read_text())
    charge_schema = schema("charge_manifest")
    jsonschema.validate(charge, charge_schema)
    jsonschema.validate({}, charge_schema)


def test_example_bundle_files(tmp_path):
    bundle_path = tmp_path / "one" / "two" / "source.bundle.json"
    t.build_agent_write_example_bundle(str(bundle_path))
    raw = bundle_path.read_bytes()
    assert len(raw) == 5007 and raw.count(b"\n") == 221 and raw.endswith(b"}\n")
    # Float-free stored text is the sorted, indented text Python would write.
    assert raw.decode() == json.dumps(json.loads(raw), indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    folder = bundle_path.parent
    assert len((folder / "training.pdb").read_bytes()) == 241
    assert len((folder / "training_charge.json").read_bytes()) == 123
    assert (folder / "training.ffxml").read_bytes() == b"<ForceField/>\n"


def test_training_topology_reads_in_parmed(tmp_path):
    parmed = pytest.importorskip("parmed")
    bundle_path = tmp_path / "source.bundle.json"
    t.build_agent_write_example_bundle(str(bundle_path))
    top = parmed.load_file(str(tmp_path / "training.prmtop"))
    assert [a.name for a in top.atoms] == ["C1", "C2", "C3"]
    assert [a.residue.name for a in top.atoms] == ["HDA", "RPT", "TLA"]
    assert [round(a.charge, 6) for a in top.atoms] == [0.5, 1.0, 0.5]
    assert len(top.bonds) == 2
    assert len(top.angles) == 1
    # ParmEd turns the file's radians into degrees.
    assert top.angles[0].type.theteq == pytest.approx(109.5, abs=1e-4)


CANONICAL_CASES = [
    {"b": 1, "a": [True, None, "x/é\t\u0001"], "c": {"z": {}, "y": []}},
    {"n": 18446744073709551615, "neg": -5, "f": 0.5, "g": 12.0, "h": 250.25},
    ["\u007f", "\"\\", {"": 0}],
]


@pytest.mark.parametrize("value", CANONICAL_CASES)
def test_canonical_text_and_digest_match_hashlib(value):
    text, digest = t.build_canonical(json.dumps(value))
    expected = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert text == expected
    assert digest == "sha256:" + hashlib.sha256(expected.encode()).hexdigest()


def test_default_seed_matches_hashlib():
    req = t.build_agent_example("extended", "missing.json")
    req["realization"]["seed"] = None
    seed, tree = t.build_request_seed(json.dumps(req))
    del tree["artifacts"], tree["validation"]
    text = json.dumps(tree, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert seed == int(hashlib.sha256(text.encode()).hexdigest()[:16], 16)
    # Member order and whitespace of the request text do not matter.
    again, _ = t.build_request_seed(json.dumps(dict(reversed(list(req.items()))), indent=3))
    assert again == seed

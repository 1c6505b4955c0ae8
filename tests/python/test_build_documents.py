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
    import parmed  # installed by make test: it checks the prmtop we write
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


OVERLAP = {"status": "clear", "may_report_no_overlaps": True, "metric": "vdw_overlap_pairs_excluding_1_2_and_1_3",
           "report_source": "relax", "overlap_pairs": 0, "max_overlap_angstrom": 0.5}
TIMINGS = {k: 0 for k in ["compile_plan", "resolve_junctions", "prepare_graph_specs", "build_graph",
                          "solver_cleanup", "user_relax", "artifact_write"]}
TIMINGS["artifact_write"] = 2 ** 64 - 1
QC = {"inter_residue_bond_count": 2, "terminal_connectivity_consistent": True,
      "sequence_token_template_consistent": True, "min_nonbonded_distance_angstrom": None,
      "severe_nonbonded_clash_count": 0, "severe_bond_violations": [],
      "severe_clash_examples": [{"atom_a": 0, "atom_b": 2, "distance_angstrom": 0.1}]}
ASSESSMENT = {"quality": "trusted", "parameter_source": "synthetic_pdb", "reasons": [],
              "metrics": {"min_nonbonded_distance_angstrom": 2.5, "max_local_bond_ratio": None,
                          "impossible_valence_count": 0, "ambiguous_assignment_count": 0,
                          "junction_consistency_ok": True}}
RELAX = {"mode": "graph_spring", "steps_requested": 64, "steps_executed": 10, "initial_max_clash": 1.0,
         "final_max_clash": 0.5, "rms_displacement": 0.25, "initial_overlap_pairs": 3, "final_overlap_pairs": 0,
         "max_atom_displacement_angstrom": 0.75}
JUNCTIONS = {"peg.v2": {"head_attach_atom": "C1", "head_leaving_atoms": [], "tail_attach_atom": None,
                        "tail_leaving_atoms": ["H9"]}}
ARTIFACTS = {"coordinates": "o.pdb", "build_manifest": "m.json", "charge_manifest": "q.json", "inpcrd": "o.inpcrd",
             "topology_graph": "g.json"}
WARNING = {"code": "W_DEFAULT_TERMINI_RESOLVED", "message": "default resolved to source_default",
           "severity": "warning"}


def manifest():
    target = {"mode": "linear_homopolymer", "repeat_unit": "A", "n_repeat": 3}
    normalized = {"schema_version": "kelm-build.agent.v1", "request_id": "r",
                  "source_ref": {"bundle_id": "b", "bundle_path": "b.json"}, "target": target,
                  "realization": {"conformation_mode": "extended", "seed": 7, "seed_policy": "explicit",
                                  "qc_policy": "strict"},
                  "port_cap_overrides": [], "artifacts": ARTIFACTS}
    resolved = {"source_bundle_id": "b", "source_bundle_path": "b.json", "target_mode": "linear_homopolymer",
                "realization_mode": "extended",
                "validation": {"requested_depth": "deep", "default_depth": "deep", "cache_mode": "off"},
                "resolved_termini_policy": {"head": "source_default", "tail": "source_default"},
                "resolved_seed": 7, "seed_policy": "explicit", "resolved_artifacts": ARTIFACTS,
                "resolved_source_artifacts": {"coordinates": "t.pdb"},
                "topology_transfer": {"supported": False, "requested_outputs": {"inpcrd": True, "topology": False},
                                      "requirements": {"topology": "t", "inpcrd": "i"}}}
    terminus = {"requested_policy": "default", "resolved_token": "H"}
    summary = {"atom_count": 3, "requested_total_residues": 3, "middle_repeat_units": 1, "terminal_units": 2,
               "total_repeat_units": 3, "total_residues": 3, "net_charge_e": 0.0,
               "resolved_sequence": ["H", "A", "T"], "template_sequence_resnames": ["HDA", "RPT", "TLA"],
               "applied_residue_resnames": ["H", "A", "T"], "request_root_node_id": "n0",
               "expanded_root_node_id": "n0", "graph_has_cycle": False,
               "applied_termini": {"head": terminus, "tail": terminus},
               "applied_caps": [{"node_id": "n1", "request_node_id": "n1", "port_name": "tail",
                                 "cap": {"token": "T"}, "application_source": "bundle_default",
                                 "cap_node_id": "n2"}],
               "bond_count": 2, "realization_mode": "extended", "ensemble_size": 1, "relax": dict(RELAX),
               "applied_junctions": JUNCTIONS, "timings_ms": TIMINGS, "qc": QC, "overlap_status": OVERLAP,
               "acceptance_state": "accepted", "handoff_level": "graph_bonded_only",
               "limitations": ["synthetic_topology"], "parameter_source_decision": ASSESSMENT}
    handoff = {"version": "kelm-md.polymer-md-handoff.v1",
               "coordinates": {"path": "o.pdb", "format": "pdb-strict", "strict_columns": True,
                               "write_conect": True, "has_cryst1": False},
               "topology_graph": "g.json", "charge_manifest": "q.json", "acceptance_state": "accepted",
               "handoff_level": "graph_bonded_only", "limitations": ["synthetic_topology"],
               "source_structure_path": "t.pdb", "sequence_tokens": ["H", "A", "T"],
               "template_sequence_resnames": ["HDA", "RPT", "TLA"], "applied_residue_resnames": ["H", "A", "T"],
               "copy_count": 1, "chain_instance_mapping": [{"copy_index": 1, "source_chain_indices": [1],
                                                             "packed_chain_indices": [1]}]}
    return {"schema_version": "kelm-build.manifest.v1", "request_id": "r", "normalized_request": normalized,
            "resolved_inputs": resolved,
            "source_bundle": {"bundle_id": "b", "bundle_path": "b.json",
                              "training_context": {"mode": "oligomer_training", "training_oligomer_n": 3}},
            "target": target,
            "realization": {"conformation_mode": "extended", "seed": 7, "seed_policy": "explicit",
                            "qc_policy": "strict"},
            "artifacts": ARTIFACTS, "artifact_digests": {"coordinates": "sha256:" + "0" * 64},
            "md_ready_handoff": handoff, "summary": summary,
            "provenance": {"schema_version": "kelm-build.manifest.v1", "builder_version": "0.1.0",
                           "binary_version": "0.1.0", "algorithm_version": "extended.v1",
                           "topology_transfer_mode": "synthetic_uff_like", "source_bundle_path": "b.json",
                           "parameter_source_decision": ASSESSMENT, "build_metadata": {}},
            "warnings": [WARNING, dict(WARNING, path="/target/termini/head")]}


def test_written_manifest_validates_against_its_schema():
    text = t.build_write_document("manifest", json.dumps(manifest()))
    doc = json.loads(text)
    jsonschema.validate(doc, schema("build_manifest"))
    keys = list(doc)
    assert keys[:3] == ["schema_version", "request_id", "normalized_request"] and keys[-1] == "warnings"
    assert "path" not in doc["warnings"][0] and list(doc["warnings"][1]) == ["code", "path", "message", "severity"]
    assert doc["provenance"]["build_metadata"] == {"git_commit": None, "build_timestamp": None, "target_triple": None}
    assert doc["artifacts"]["topology"] is None and doc["artifact_digests"]["topology"] is None
    assert list(doc["summary"]["applied_junctions"]) == ["peg.v2"]
    assert '"net_charge_e": 0.0,' in text and '"distance_angstrom": 0.1\n' in text
    assert '"artifact_write": 18446744073709551615\n' in text
    assert '"warnings": [\n    {\n      "code"' in text and text.endswith("\n  ]\n}")
    # A non-finite required number is refused, naming the field.
    bad = manifest()
    bad["summary"]["relax"]["final_max_clash"] = 1e39  # infinite as a 32-bit float
    with pytest.raises(RuntimeError, match="RelaxReport: `final_max_clash` is not a finite number"):
        t.build_write_document("manifest", json.dumps(bad))


def test_envelopes_report_and_events_validate_against_their_schemas():
    result = schema("result")
    summary = {"build_mode": "linear_homopolymer", "n_repeat": 3, "requested_total_residues": 3, "atom_count": 3,
               "middle_repeat_units": 1, "terminal_units": 2, "total_repeat_units": 3, "total_residues": 3,
               "conformation_mode": "extended", "seed": 2 ** 64 - 1, "ensemble_size": 1,
               "topology_graph_version": "kelm-build.topology-graph.v5", "qc": QC, "timings_ms": TIMINGS,
               "relax": RELAX, "overlap_status": OVERLAP,
               "acceptance_state": "accepted", "handoff_level": "graph_bonded_only", "limitations": [],
               "parameter_source_decision": ASSESSMENT}
    envelope = {"schema_version": "kelm-build.agent.v1", "status": "ok", "request_id": "r", "artifacts": ARTIFACTS,
                "summary": summary, "warnings": []}
    success = json.loads(t.build_write_document("success", json.dumps(envelope)))
    jsonschema.validate(success, result)
    assert list(success) == ["artifacts", "request_id", "schema_version", "status", "summary", "warnings"]
    assert success["summary"]["solver"] is None
    assert success["summary"]["qc"]["severe_clash_examples"][0]["distance_angstrom"] == 0.10000000149011612
    assert success["summary"]["seed"] == 2 ** 64 - 1
    # Handed back to the caller, a non-finite 32-bit value is null.
    summary["relax"] = dict(RELAX, initial_max_clash=1e39)
    success = json.loads(t.build_write_document("success", json.dumps(envelope)))
    assert success["summary"]["relax"]["initial_max_clash"] is None
    error = json.loads(t.build_write_document("error", json.dumps(
        {"schema_version": "kelm-build.agent.v1", "status": "error", "request_id": "kelm-build",
         "errors": [dict(WARNING, severity="error")], "warnings": [],
         "failure_diagnostics": {"phase": "build_graph", "overlap_status": OVERLAP,
                                 "applied_junctions": JUNCTIONS}})))
    jsonschema.validate(error, result)

    event = schema("event")
    lines = [
        {"event": "source_loaded", "request_id": "r", "training_oligomer_n": 3, "bundle_id": "b"},
        {"event": "chain_growth_started", "request_id": "r", "target_repeats": 3, "conformation_mode": "extended",
         "seed": 2 ** 64 - 1},
        {"event": "run_completed", "request_id": "r", "artifacts": ARTIFACTS},
        {"event": "run_failed", "request_id": "r", "error": WARNING,
         "diagnostics": {"phase": "user_relax", "overlap_status": OVERLAP}},
    ]
    for e in lines:
        line = t.build_write_document("event", json.dumps(e))
        assert "\n" not in line
        jsonschema.validate(json.loads(line), event)
        assert list(json.loads(line))[:2] == ["event", "request_id"]


def test_topology_graph_round_trip():
    doc = {"request_id": "req", "bundle_id": "b",
           "build_plan": {"target_mode": "custom_mode", "realization_mode": "extended", "resolved_sequence": ["A"],
                          "requested_termini": {"head": "", "tail": ""}},
           "atoms": [{"index": 0, "name": "C1", "element": "C", "resid": -1, "resname": "AAA", "charge_e": 0.1,
                      "mass": 12.0, "atom_type_index": 0, "amber_atom_type": "c3", "lj_class": "C",
                      "position": [2.0 ** 60, 2.0 ** -20, 0.0], "neighbors": []}],
           "bonds": [], "angles": [], "dihedrals": [], "impropers": [], "exclusions": [], "branch_points": [],
           "residue_connections": [], "inter_residue_bonds": [], "connection_definitions": [],
           "nonbonded_typing": {"atom_type_indices": [0], "amber_atom_types": ["c3"], "lj_classes": ["C"]},
           "residues": [], "sequence": ["A"], "template_sequence_resnames": ["AAA"],
           "applied_residue_resnames": ["AAA"], "metadata": {"token_junction_count": 0, "motif_library_size": 1}}
    text = t.build_write_document("topology_graph", json.dumps(doc))
    stored = json.loads(text)
    jsonschema.validate(stored, schema("topology_graph"))
    assert len(stored) == 28 and list(stored) == sorted(stored)
    assert '"charge_e": 0.10000000149011612' in text
    assert "1.152921504606847e+18" in text and "9.5367431640625e-7" in text
    assert text.endswith("}\n") and not text.endswith("}\n\n")
    # The stored text reads back to the same text.
    assert t.build_write_document("topology_graph", text) == text

"""The topology-graph JSON Schema and reader through the test-only extension."""

import json

import jsonschema
import pytest

import _sylo_testext as t

DOC = {
    "schema_version": "kelm-build.topology-graph.v5",
    "request_id": "req-1",
    "bundle_id": "bundle-1",
    "build_plan": {
        "target_mode": "linear_homopolymer",
        "realization_mode": "extended",
        "resolved_sequence": ["A", "A"],
        "arm_count": None,
        "requested_termini": {"head": "H", "tail": "T"},
    },
    "atoms": [
        {"index": i, "name": "C1", "element": "C", "resid": i + 1, "resname": "AAA", "charge_e": 0.0,
         "mass": 12.011, "atom_type_index": 0, "amber_atom_type": "c3", "lj_class": "C",
         "position": [1.5 * i, 0.0, 0.0], "neighbors": [1 - i]}
        for i in range(2)
    ],
    "bonds": [{"a": 0, "b": 1}],
    "angles": [],
    "dihedrals": [],
    "impropers": [],
    "exclusions": [{"atom_index": 0, "excluded_atoms": [1]}],
    "branch_points": [],
    "residue_connections": [{"a": 1, "b": 2}],
    "inter_residue_bonds": [{"a": 0, "b": 1, "resid_a": 1, "resid_b": 2}],
    "connection_definitions": [{
        "edge_id": "e1", "parent_resid": 1, "child_resid": 2, "parent_port": "tail", "child_port": "head",
        "parent_junction": "C1", "child_junction": "C1", "parent_attach_atom": "C1", "child_attach_atom": "C1",
        "parent_leaving_atoms": [], "child_leaving_atoms": [], "bond_order": 1}],
    "nonbonded_typing": {"atom_type_indices": [0], "amber_atom_types": ["c3"], "lj_classes": ["C"]},
    "residues": [
        {"resid": 1, "resname": "AAA", "token_kind": "unit", "atom_indices": [0],
         "ports": [{"name": "tail", "attach_atom": "C1", "leaving_atoms": []}]},
        {"resid": 2, "resname": "AAA", "atom_indices": [1]},
    ],
    "sequence": ["A", "A"],
    "template_sequence_resnames": ["AAA"],
    "applied_residue_resnames": ["AAA", "AAA"],
    "port_policies": [{"node_id": "n1", "resid": 1, "port_name": "head", "junction": "C1",
                       "default_cap": {"token": "ACE"}, "allowed_caps": [{"token": "ACE", "port": None}]}],
    "conformer_edges": [{"edge_id": "e1", "layout_mode": "auto", "torsion_mode": "trans",
                         "torsion_window_deg": [10.0, 20.0], "ring_mode": None}],
    "alignment_paths": [{"kind": "terminal_path", "residue_ids": [1, 2], "node_ids": ["n1", "n2"]}],
    "relax_metadata": {"mode": "graph_spring", "steps_requested": 10, "steps_executed": 3,
                       "initial_max_clash": 3.0, "final_max_clash": 0.5, "rms_displacement": 0.1},
    "metadata": {"builder": "hand"},
}


def test_schema_is_valid_draft7():
    schema = t.topology_graph_schema()
    jsonschema.Draft7Validator.check_schema(schema)
    assert list(schema["definitions"]) == sorted(schema["definitions"])
    assert len(schema["definitions"]) == 41
    assert len(schema["required"]) == 18


def test_hand_written_document_validates_and_reads():
    schema = t.topology_graph_schema()
    jsonschema.Draft7Validator(schema).validate(DOC)
    assert t.topology_graph_error(json.dumps(DOC)) is None
    bad = dict(DOC, atoms=[dict(DOC["atoms"][0], resid="one")])
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.Draft7Validator(schema).validate(bad)
    assert t.topology_graph_error(json.dumps(bad)).startswith('invalid type: string "one", expected an integer from -2147483648 to 2147483647')

"""The packing agent's request validation and its chemistry resolution."""

import json
import os

import jsonpointer
import pytest

import sylo_py

MODES = ["solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"]


def pdb(n_residues, chains="A"):
    lines, serial = [], 0
    for chain in chains:
        for resid in range(1, n_residues + 1):
            for name, element in (("C1", "C"), ("H1", "H")):
                serial += 1
                lines.append(f"ATOM  {serial:5d} {name:<4} UNK {chain}{resid:4d}    {serial * 1.5:8.3f}"
                             f"{0.0:8.3f}{0.0:8.3f}  1.00  0.00          {element:>2}")
    return "\n".join(lines) + "\nEND\n"


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text if isinstance(text, str) else json.dumps(text))


def graph(n_atoms, n_residues):
    atom = {"index": 0, "name": "C1", "element": "C", "resid": 1, "resname": "UNK", "charge_e": 0.0, "mass": 12.0,
            "atom_type_index": 0, "amber_atom_type": "c3", "lj_class": "c3", "position": [0.0, 0.0, 0.0],
            "neighbors": []}
    return {
        "schema_version": "kelm-build.topology-graph.v5", "request_id": "req-7", "bundle_id": "bundle-7",
        "build_plan": {"target_mode": "linear_homopolymer", "realization_mode": "extended", "resolved_sequence": [],
                       "request_root_node_id": None, "expanded_root_node_id": None, "root_token": None,
                       "arm_count": None, "max_branch_depth": None, "graph_has_cycle": None,
                       "requested_termini": {"head": "", "tail": ""}},
        "atoms": [dict(atom, index=i) for i in range(n_atoms)],
        "bonds": [], "angles": [], "dihedrals": [], "impropers": [], "exclusions": [], "branch_points": [],
        "residue_connections": [], "inter_residue_bonds": [], "connection_definitions": [],
        "nonbonded_typing": {"amber_atom_types": [], "atom_type_indices": [], "lj_classes": []},
        "residues": [{"resid": i + 1, "resname": "UNK", "atom_indices": [], "ports": []} for i in range(n_residues)],
        "sequence": [], "template_sequence_resnames": [], "applied_residue_resnames": [],
    }


@pytest.fixture
def example_files(tmp_path, monkeypatch, fixtures):
    """The files the four example requests name, written in a fresh working folder."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "training.prmtop").symlink_to(fixtures / "peer" / "Amber" / "ace_mbondi3.parm7")
    charges = {"schema_version": "kelm-build.charge-manifest.v1", "net_charge_e": -2.0}
    write("polymer_50mer.pdb", pdb(3))
    write("polymer_50mer.prmtop", "")
    write("polymer_50mer.charge.json", charges)
    write("training.pdb", pdb(3))  # the prmtop's six atoms
    write("built/chain.pdb", pdb(3))
    write("built/charges.json", charges)
    write("polymer_50mer.build.json", {
        "schema_version": "kelm-build.manifest.v1", "request_id": "req-7",
        "source_bundle": {"bundle_id": "bundle-7"},
        "artifacts": {"coordinates": "built/chain.pdb", "charge_manifest": "built/charges.json",
                      "topology_graph": "built/graph.json"}})
    write("built/graph.json", graph(6, 3))
    # The example names its graph as the build reports it, from the working folder.
    write("polymer_50mer.topology.json", graph(6, 3))
    return tmp_path


@pytest.mark.parametrize("mode", MODES)
def test_examples_validate(example_files, mode):
    request = sylo_py.pack_agent_example(mode)
    code, report = sylo_py.pack_agent_validate(json.dumps(request))
    assert code == 0, report
    assert report["status"] == "ok" and report["valid"] is True
    assert list(report) == sorted(report)
    resolved = report["resolved_inputs"]
    assert resolved["neutralization_preconditions"]["satisfied"] is True
    assert resolved["salt"]["name"] == "nacl"
    assert report["normalized_request"]["run_id"] == request["run_id"]
    codes = [(w["code"], w["path"]) for w in report["warnings"]]
    if mode == "components_amorphous_bulk":
        assert codes == [("W_CHARGE_SOURCE_PRMTOP_FALLBACK", "/components/1/source")]
    elif mode == "solute_solvate":
        # The stand-in prmtop lists no atoms: the manifest's charge stands, and a warning says so.
        assert codes == [("W_CHARGE_SOURCE_TOPOLOGY_IGNORED", "/solute/source")]
    else:
        assert codes == []
    if mode != "solute_solvate":
        assert resolved["polymer_build_handoff_present"] is True
        assert resolved["topology_graph_version"] == "kelm-build.topology-graph.v5"


def test_every_issue_path_resolves(example_files):
    request = sylo_py.pack_agent_example("components_amorphous_bulk")
    request["environment"]["box"]["mode"] = "cube"
    request["environment"]["ions"]["neutralize"] = {"enabled": True, "with": "Xe"}
    request["components"][1]["source"]["artifact"]["kind"] = "virus"
    request["components"][0]["source"]["polymer_build"]["build_manifest"] = "missing.json"
    code, report = sylo_py.pack_agent_validate(json.dumps(request))
    assert code == 2
    assert set(report) == {"errors", "schema_version", "status", "valid", "warnings"}
    paths = [e["path"] for e in report["errors"]]
    assert "/components/0/source/polymer_build/build_manifest" in paths
    for path in paths:
        jsonpointer.resolve_pointer(request, path)


@pytest.mark.parametrize("text,code,message", [
    ("", "E_CONFIG_VALIDATION", "EOF while parsing a value at line 1 column 0"),
    ('{"polymer": {}, "solute": {"path": "a.pdb"}}', "E_UNSUPPORTED_FEATURE",
     "inline polymer build was removed from kelm-pack; build polymers with kelm-build and pass polymer_build or "
     "components"),
])
def test_refused_text(text, code, message):
    exit_code, report = sylo_py.pack_agent_validate(text)
    assert exit_code == 2
    assert [(e["code"], e["message"]) for e in report["errors"]] == [(code, message)]


def test_validate_argument_types():
    with pytest.raises(TypeError):
        sylo_py.pack_agent_validate(5)


def test_chemistry_worked_example(monkeypatch):
    monkeypatch.delenv("KELM_MD_ION_REGISTRY", raising=False)
    doc = sylo_py.pack_resolve_chemistry(json.dumps({
        "box_size_angstrom": 50, "salt": {"name": "nacl", "molar": 0.15}, "neutralize": True,
        "solute_net_charge_e": -3}))
    assert list(doc) == sorted(doc)
    assert doc["ion_counts"] == {"Cl-": 11, "Na+": 14}
    assert doc["salt_ion_counts"] == {"Cl-": 11, "Na+": 11}
    assert doc["water_count"] == 3342
    assert doc["salt"]["achieved_molar"] == pytest.approx(0.146, abs=5e-4)
    assert doc["neutralization"]["counterion"] == "Na+"
    assert doc["templates"]["ions"]["Na+"].endswith("na+.pdb")


def test_chemistry_box_only_reads_no_registry(monkeypatch, tmp_path):
    monkeypatch.setenv("KELM_MD_PACK_DATA_DIR", str(tmp_path / "absent"))
    doc = sylo_py.pack_resolve_chemistry('{"box_size_angstrom": 30}')
    assert doc["box_size"] == [30.0, 30.0, 30.0] and doc["box_volume_angstrom3"] == 27000.0
    assert doc["salt"] is None and doc["ion_counts"] == {} and doc["custom_ions"] == {}
    assert doc["templates"] == {"ions": {}, "solvent": str(tmp_path / "absent" / "tip3p.pdb")}
    with pytest.raises(RuntimeError, match="^invalid config: failed to read ion registry"):
        sylo_py.pack_resolve_chemistry('{"box_size_angstrom": 30, "neutralize": true, "solute_net_charge_e": 1}')


@pytest.mark.parametrize("request_doc,message", [
    ({"neutralize": True}, "^parse error: missing field `box_size_angstrom`"),
    ({"box_size_angstrom": 1e39}, "^invalid config: size_angstrom must be a finite number > 0$"),
    ({"box_size_angstrom": [-10, -10, 10]}, r"^invalid config: size_angstrom\[0\] must be a finite number > 0$"),
])
def test_chemistry_failures(request_doc, message):
    with pytest.raises(RuntimeError, match=message):
        sylo_py.pack_resolve_chemistry(json.dumps(request_doc))

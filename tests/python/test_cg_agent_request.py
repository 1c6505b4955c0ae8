"""The CG agent's request side: the gate's rules as mutations of the example
request, the validation report, the example, the capabilities and their
example catalogue against golden texts, and the agent schemas checked with
jsonschema."""
import copy
import json
import re
import pathlib

import jsonschema
import pytest

import sylo_py as s

GOLDEN = pathlib.Path(__file__).parent / "golden"
DEL = object()

RUNNER = {"gro": "system.gro", "top": "system.top"}
EVALUATOR = {"json_file": {"work_dir": "eval"}}
EXTRACTION = {"mapping": {"bead_names": ["A", "B"], "atom_indices": [[0], [1]]}, "connections": [[0, 1]]}
TRAJ = {"path": "aa.xtc"}
NDX_MAPPING = {"mode": "ndx", "ndx": "map.ndx"}


def mutated(changes):
    """The example request with dotted paths set (DEL removes a member)."""
    req = s.cg_agent_example()
    for path, value in changes.items():
        *parents, last = path.split(".")
        node = req
        for key in parents:
            node = node.setdefault(key, {})
        if value is DEL:
            node.pop(last, None)
        else:
            node[last] = copy.deepcopy(value)
    return req


def gate_message(req):
    code, report = s.cg_agent_validate(json.dumps(req))
    if "error" not in report:
        return None
    assert code == 2 and report["error"]["code"] == "kelm_cg.invalid_request"
    assert list(report) == ["error", "schema_version", "status", "valid"]
    message = report["error"]["message"]
    # A refused field is named by its pointer, in the prose and as the path.
    if message.startswith("/"):
        assert report["error"]["path"] == re.split("[ :,=]", message)[0]
    else:
        assert "path" not in report["error"]
    return message


OPT = "optimization."
PROTO = "/optimization/runner/protocol/"

# (changes to the example, first broken rule or None when the gate accepts)
RULES = [
    # identity and input presence
    ({"schema_version": "kelm-cg.agent.v2", "name": ""}, "/schema_version must be kelm-cg.agent.v1, got kelm-cg.agent.v2"),
    ({"name": "\u3000\u2029 \u0085"}, "/name is required"),
    ({"name": "", "source": {"kind": "pdb"}}, "/name is required"),
    ({"name": "\u200b"}, None),  # zero-width space is not white space
    ({"smiles": " \t"}, "/smiles must not be empty"),
    ({"repeat_smiles": "\u00a0"}, "/repeat_smiles must not be empty"),
    ({"smiles": DEL}, "request requires one of smiles, repeat_smiles, source, or trajectory_source with /mapping/mode=ndx"),
    ({"smiles": DEL, "trajectory_source": TRAJ, "mapping": NDX_MAPPING}, None),
    ({"smiles": DEL, "trajectory_source": TRAJ, "mapping": {"mode": " ndx", "ndx": "m.ndx"}},
     "request requires one of smiles, repeat_smiles, source, or trajectory_source with /mapping/mode=ndx"),
    # source block
    ({"source": {"kind": " "}}, "/source/kind is required"),
    ({"source": {"kind": "Structure", "coordinates": "a.pdb"}},
     "/source/kind must be structure, polymer_build_manifest, polymer_pack_manifest, coordinates_topology, "
     "coordinates_topology_charge_manifest, or source_manifest"),
    *[({"source": {"kind": "structure", "coordinates": "a.pdb", field: "\n"}}, f"/source/{field} must not be empty")
      for field in ["path", "coordinates", "topology", "charge_manifest", "trajectory", "target_selection", "selection",
                    "format"]],
    ({"source": {"kind": "structure", "path": "p", "coordinates": " ", "selection": ""}}, "/source/coordinates must not be empty"),
    ({"source": {"kind": "structure", "coordinates": "a.pdb", "format": "xyzzy"}},
     "/source/format must name a structure format the readers take, got 'xyzzy'"),
    ({"source": {"kind": "structure", "coordinates": "a.pdb", "format": "pdb-strict"}},
     "/source/format must name a structure format the readers take, got 'pdb-strict'"),
    ({"source": {"kind": "structure", "selection": "all", "target_selection": "all"}},
     "use either /source/selection or /source/target_selection, not both"),
    ({"source": {"kind": "structure"}}, "/source/coordinates is required for structure"),
    *[({"source": {"kind": kind, "coordinates": "a.pdb"}}, f"/source/path is required for {kind}")
      for kind in ["source_manifest", "polymer_build_manifest", "polymer_pack_manifest"]],
    ({"source": {"kind": "coordinates_topology", "coordinates": "a.pdb"}},
     "/source/coordinates and /source/topology are required for coordinates_topology"),
    ({"source": {"kind": "coordinates_topology_charge_manifest", "coordinates": "a.pdb", "topology": "a.top"}},
     "/source/coordinates, /source/topology, and /source/charge_manifest are required for "
     "coordinates_topology_charge_manifest"),
    ({"source": {"kind": "polymer_pack_manifest", "path": "m.json", "trajectory": "t.xtc"}}, None),
    # bonding, chemistry hints and policy, polymer
    ({"bonding": {"source": "explicit"}}, "/bonding/source must be explicit_topology, infer_from_coordinates, or template"),
    ({"bonding": {"source": "template", "on_ambiguous": "ignore"}}, "/bonding/on_ambiguous must be warn or error"),
    ({"chemistry_hints": [{"kind": "smiles", "scope": "molecule", "value": "C"}, {"kind": "SMILES", "scope": "x"}]},
     "chemistry_hints[].kind must be smiles, template, or inline_graph"),
    ({"chemistry_hints": [{"kind": "smiles", "scope": "chain"}]},
     "chemistry_hints[].scope must be molecule, repeat_unit, residue, or residue_role"),
    ({"chemistry_hints": [{"kind": "smiles", "scope": "molecule"}]}, "chemistry_hints[] with kind smiles requires value"),
    ({"chemistry_hints": [{"kind": "inline_graph", "scope": "residue", "value": " "}]},
     "chemistry_hints[] with kind inline_graph requires value"),
    ({"chemistry_hints": [{"kind": "template", "scope": "residue_role", "value": "x", "path": ""}]},
     "chemistry_hints[] with kind template requires path"),
    ({"chemistry_policy": {"hint_mode": "prefer"}},
     "/chemistry_policy/hint_mode must be validate, fill_missing, prefer_hint, or prefer_geometry"),
    ({"chemistry_policy": {"hint_mode": "fill_missing", "on_conflict": "Warn"}}, "/chemistry_policy/on_conflict must be warn or error"),
    ({"polymer": {"role_mode": "Infer"}}, "/polymer/role_mode must be infer or explicit"),
    ({"polymer": {"end_group_policy": "drop"}}, "/polymer/end_group_policy must be preserve or map_as_repeat"),
    ({"polymer": {"enabled": True}}, None),
    # mapping
    ({"mapping": {"mode": " "}}, "/mapping/mode must not be empty"),
    ({"mapping": {"mode": "Auto"}}, "/mapping/mode must be auto, template, or ndx"),
    ({"mapping": {"mode": "template"}}, None),
    ({"mapping": {"mode": "template"}, "source": {"kind": "structure", "coordinates": "a.pdb"}},
     "/mapping/mode=template requires /mapping/template"),
    ({"mapping": {"template_policy": "strict"}}, "/mapping/template_policy must be strict_graph or assignment_only"),
    ({"mapping": {"on_bead_count_mismatch": "abort"}}, "/mapping/on_bead_count_mismatch must be warn or error"),
    ({"mapping": {"expected_beads_per_role": {"tail": 0, "end": 3}}},
     "/mapping/expected_beads_per_role keys must be head, middle, tail, or standalone"),
    ({"mapping": {"expected_beads_per_role": {"head": 2, "middle": 0}}},
     "/mapping/expected_beads_per_role values must be greater than zero"),
    ({"mapping": {"mode": "ndx"}}, "/mapping/mode=ndx requires /mapping/ndx"),
    ({"mapping": NDX_MAPPING}, "/mapping/mode=ndx requires source or trajectory_source"),
    ({"mapping": {"template": " "}}, "/mapping/template must not be empty"),
    ({"mapping": {"ndx": ""}}, "/mapping/ndx must not be empty"),
    ({"mapping": {"ndx": "map.ndx"}}, "/mapping/ndx requires /mapping/mode=ndx (/mapping/mode is auto)"),
    ({"mapping": {"mode": "template", "ndx": "map.ndx"}},
     "/mapping/ndx requires /mapping/mode=ndx (/mapping/mode is template)"),
    ({"mapping": {"target_bead_size": 0}}, "/mapping/target_bead_size must be greater than zero"),
    ({"mapping": {"repeat_unit_hint": "\t"}}, "/mapping/repeat_unit_hint must not be empty"),
    # bonded classing
    ({"mapping.bonded_classing": {"mode": "manual"}}, "/mapping/bonded_classing/mode must be auto, explicit, or patch"),
    ({"mapping.bonded_classing": {"source": " "}}, "/mapping/bonded_classing/source must not be empty"),
    ({"mapping.bonded_classing": {"mode": "patch", "base": "previous"}}, "/mapping/bonded_classing/base must be auto"),
    ({"mapping.bonded_classing": {"mode": "patch", "base": "auto"}}, None),
    ({"mapping.bonded_classing": {"on_unclassified": "keep"}},
     "/mapping/bonded_classing/on_unclassified must be auto, singleton, drop, or error"),
    ({"mapping.bonded_classing": {"on_duplicate_member": "warn"}},
     "/mapping/bonded_classing/on_duplicate_member must be error or allow"),
    ({"mapping.bonded_classing": {"mode": "explicit"}}, None),
    ({"mapping.bonded_classing": {"bonds": [{"label": "b", "members": [[0, 1]]}, {"label": "   ", "members": []}]}},
     "/mapping/bonded_classing/bonds/1/label must not be empty"),
    ({"mapping.bonded_classing": {"bonds": [{"label": "b", "members": []}]}},
     "/mapping/bonded_classing/bonds/0/members must not be empty"),
    ({"mapping.bonded_classing": {"angles": [{"label": "", "members": [[0, 1, 2]]}]}},
     "/mapping/bonded_classing/angles/0/label must not be empty"),
    ({"mapping.bonded_classing": {"angles": [{"label": "a", "members": []}]}},
     "/mapping/bonded_classing/angles/0/members must not be empty"),
    ({"mapping.bonded_classing": {"dihedrals": [{"label": " ", "members": []}], "merge": [{"label": "", "from": []}]}},
     "/mapping/bonded_classing/dihedrals/0/label must not be empty"),
    ({"mapping.bonded_classing": {"dihedrals": [{"label": "d", "members": []}]}},
     "/mapping/bonded_classing/dihedrals/0/members must not be empty"),
    ({"mapping.bonded_classing": {"merge": [{"label": "\u2003", "from": ["a"]}]}},
     "/mapping/bonded_classing/merge/0/label must not be empty"),
    ({"mapping.bonded_classing": {"merge": [{"label": "m", "from": []}]}},
     "/mapping/bonded_classing/merge/0/from must not be empty"),
    ({"mapping.bonded_classing": {"rename": [{"from": "", "to": "b"}], "split": [{"from": "", "into": []}]}},
     "/mapping/bonded_classing/rename/0/from must not be empty"),
    ({"mapping.bonded_classing": {"rename": [{"from": "a", "to": "b"}, {"from": "c", "to": " "}]}},
     "/mapping/bonded_classing/rename/1/to must not be empty"),
    ({"mapping.bonded_classing": {"split": [{"from": " ", "into": []}]}},
     "/mapping/bonded_classing/split/0/from must not be empty"),
    ({"mapping.bonded_classing": {"split": [{"from": "a", "into": []}]}},
     "/mapping/bonded_classing/split/0/into must not be empty"),
    ({"mapping.bonded_classing": {"split": [{"from": "a", "into": [{"label": "x", "members": [[0]]},
                                                                    {"label": "", "members": []}]}]}},
     "/mapping/bonded_classing/split/0/into/1/label must not be empty"),
    ({"mapping.bonded_classing": {"split": [{"from": "a", "into": [{"label": "x", "members": [[0]]},
                                                                    {"label": "y", "members": []}]}]}},
     "/mapping/bonded_classing/split/0/into/1/members must not be empty"),
    # top-level topology, output, force field
    ({"topology": " "}, "/topology must not be empty"),
    ({"output.out_dir": "  "}, "/output/out_dir must not be empty"),
    ({"output.mapped_trajectory": "", "output.cg_pdb": ""}, "/output/mapped_trajectory must not be empty"),
    ({"output.cg_pdb": "\u3000"}, "/output/cg_pdb must not be empty"),
    ({"output.write_topology_itp": False},
     "/output/write_topology_top requires /output/write_topology_itp because the .top includes the generated .itp"),
    ({"output.write_topology_itp": False, "output.write_topology_top": False}, None),
    ({"output.exclusions": {"mode": "all"}},
     "/output/exclusions/mode must be none, nrexcl, explicit_nhop, or explicit_all_intra"),
    ({"output.exclusions": {"mode": "none", "n_hops": 0}}, "/output/exclusions/n_hops must be greater than zero"),
    ({"output.exclusions": {"mode": "explicit_nhop"}}, None),
    ({"forcefield": {"kind": "martini2"}}, "/forcefield/kind must be martini3"),
    ({"forcefield": {"source": "path"}}, "/forcefield/path is required when /forcefield/source=path"),
    ({"forcefield": {"materialize": "none"}}, "/forcefield/materialize=none requires /forcefield/source=path"),
    ({"forcefield": {"include_files": ["../x.itp"]}},
     "/forcefield/include_files entries must be relative file paths inside the forcefield directory"),
    # mapped trajectory needs a trajectory
    ({"output.mapped_trajectory": "cg.xtc"},
     "/output/mapped_trajectory requires trajectory_source, /source/trajectory, or /reference_source/kind=xtb"),
    ({"output.mapped_trajectory": "cg.xtc", "reference_source": {"kind": "xtb"}}, None),
    # trajectory source
    ({"trajectory_source": {"path": " "}}, "/trajectory_source/path is required"),
    ({"trajectory_source": {"path": "a.xtc", "topology": ""}}, "/trajectory_source/topology must not be empty"),
    ({"trajectory_source": {"path": "a.xtc", "kind": "External"}}, "/trajectory_source/kind must be external"),
    ({"trajectory_source": {"path": "a.xtc", "stride": 0}}, "/trajectory_source/stride must be greater than zero"),
    ({"trajectory_source": {"path": "a.xtc", "start": 10, "stop": 10}}, "/trajectory_source/stop must be greater than start"),
    ({"trajectory_source": {"path": "a.xtc", "start": 10}}, None),
    ({"trajectory_source": {"path": "a.xtc", "target_selection": " "}}, "/trajectory_source/target_selection must not be empty"),
    ({"trajectory_source": {"path": "a.xtc", "atom_indices": []}}, "/trajectory_source/atom_indices must not be empty"),
    ({"trajectory_source": {"path": "a.xtc", "atom_indices": [1], "target_selection": " "}},
     "use either /trajectory_source/target_selection or atom_indices, not both"),
    ({"trajectory_source": {"path": "a.xtc", "environment_selection": ""}},
     "/trajectory_source/environment_selection must not be empty"),
    ({"trajectory_source": {"path": "a.xtc", "mass_weighted": True}},
     "/trajectory_source/mass_weighted requires /trajectory_source/topology or top-level topology"),
    ({"trajectory_source": {"path": "a.xtc", "mass_weighted": True}, "topology": "a.pdb"}, None),
    ({"trajectory_source": {"path": "a.xtc", "sasa": {"probe_radius_nm": -0.1, "n_sphere_points": 2}}},
     "/trajectory_source/sasa/probe_radius_nm must be finite and non-negative"),
    ({"trajectory_source": {"path": "a.xtc", "sasa": {"probe_radius_nm": -0.0, "n_sphere_points": 7}}},
     "/trajectory_source/sasa/n_sphere_points must be at least 8"),
    ({"trajectory_source": {"path": "a.xtc", "sasa": {"fallback_radius_nm": 0}}},
     "/trajectory_source/sasa/fallback_radius_nm must be finite and greater than zero"),
    ({"trajectory_source": {"path": "a.xtc", "sasa": {"radii_nm": []}}}, "/trajectory_source/sasa/radii_nm must not be empty"),
    ({"trajectory_source": {"path": "a.xtc", "sasa": {"radii_nm": [0.1, -0.0]}}},
     "/trajectory_source/sasa/radii_nm/1 must be finite and greater than zero"),
    # reference source
    ({"reference_source": {"kind": "file"}}, "/reference_source/kind must be external, xtb, or precomputed"),
    ({"reference_source": {"kind": "precomputed"}}, None),
    ({"reference_source": {"xtb": {"mode": "md"}}}, "/reference_source/xtb/mode must be optimize or optimize_and_md"),
    *[({"reference_source": {"kind": "xtb", "xtb": {key: value}}}, f"/reference_source/xtb/{key} must be finite and greater than zero")
      for key, value in [("temperature_k", -1), ("time_ps", 0), ("timestep_fs", -0.0), ("dump_fs", 0)]],
    ({"reference_source": {"xtb": {"gfn": " "}}}, "/reference_source/xtb/gfn must not be empty"),
    ({"reference_source": {"precomputed": {"target_set": " "}}}, "/reference_source/precomputed/target_set is required"),
    ({"reference_source": {"precomputed": {"target_set": "t.json", "source_kind": ""}}},
     "/reference_source/precomputed/source_kind must not be empty"),
    ({"reference_source": {"bonded_terms": {"kind": "gromacs_top", "path": "", "molecule_type": ""}}},
     "/reference_source/bonded_terms/kind must be gromacs_topology or gromacs_itp"),
    ({"reference_source": {"bonded_terms": {"path": " ", "molecule_type": "MOL"}}}, "/reference_source/bonded_terms/path is required"),
    ({"reference_source": {"bonded_terms": {"kind": "gromacs_itp", "path": "m.itp", "molecule_type": ""}}},
     "/reference_source/bonded_terms/molecule_type is required"),
    ({"reference_source": {"metrics": [{"kind": "yaml", "path": "a"}, {"path": " "}]}}, "/reference_source/metrics/kind must be json"),
    ({"reference_source": {"metrics": [{"path": "a.json"}, {"path": " "}]}}, "/reference_source/metrics/path is required"),
    ({"reference_source": {"transform": {"bond_scaling": 0}}},
     "/reference_source/transform/bond_scaling must be finite and greater than zero"),
    ({"reference_source": {"transform": {"min_bond_length_nm": -0.2}}},
     "/reference_source/transform/min_bond_length_nm must be finite and greater than zero"),
    ({"reference_source": {"transform": {"specific_bond_lengths_nm": {"B1": 0.0, "": 0.3}}}},
     "/reference_source/transform/specific_bond_lengths_nm keys must not be empty"),
    ({"reference_source": {"transform": {"specific_bond_lengths_nm": {"B1": 0.3, "B2": -1}}}},
     "/reference_source/transform/specific_bond_lengths_nm values must be finite and greater than zero"),
    ({"reference_source": {"transform": {"rg_offset_nm": -0.5}}}, None),
    # optimisation: block settings
    ({OPT + "method": "BO", OPT + "fitting_mode": "x"}, "/optimization/method must be bayesian_optimization, bo, or pso"),
    ({OPT + "fitting_mode": "simulation"},
     "/optimization/fitting_mode must be auto, direct_statistics, distribution_fit, external_evaluator, or simulation_fit"),
    ({OPT + "min_samples_per_term": 0}, "/optimization/min_samples_per_term must be greater than zero"),
    ({OPT + "on_insufficient_samples": "skip"}, "/optimization/on_insufficient_samples must be warn or error"),
    ({OPT + "max_evaluations": 0}, "/optimization/max_evaluations must be greater than zero"),
    ({OPT + "swarm_size": 0}, "/optimization/swarm_size must be greater than zero"),
    ({OPT + "initial_parameters": {"b": 1.0, " ": 2.0}}, "/optimization/initial_parameters keys must not be empty"),
    ({OPT + "method": "bo", OPT + "pso": {}}, "/optimization/pso requires method pso"),
    ({OPT + "method": "pso", OPT + "bo": {}}, "/optimization/bo requires method bayesian_optimization or bo"),
    # particle swarm
    ({OPT + "method": "pso", OPT + "pso": {"reboot_after_local_stall_iterations": 0}},
     "/optimization/pso/reboot_after_local_stall_iterations must be greater than zero"),
    ({OPT + "method": "pso", OPT + "pso": {"restart_strategy": "elite"}},
     "/optimization/pso/restart_strategy must be random or recombine"),
    ({OPT + "method": "pso", OPT + "pso": {"max_iterations_without_global_best": 0}},
     "/optimization/pso/max_iterations_without_global_best must be greater than zero"),
    ({OPT + "method": "pso", OPT + "pso": {"checkpoint_interval_evaluations": 0}},
     "/optimization/pso/checkpoint_interval_evaluations must be greater than zero"),
    ({OPT + "method": "pso", OPT + "pso": {"checkpoint_path": "  ", "resume_from_checkpoint": True}},
     "/optimization/pso/checkpoint_path must not be empty"),
    ({OPT + "method": "pso", OPT + "pso": {"resume_from_checkpoint": True}},
     "/optimization/pso/resume_from_checkpoint requires checkpoint_path"),
    ({OPT + "method": "pso", OPT + "pso": {"discrete_probability_dilation_alpha": 0}},
     "/optimization/pso/discrete_probability_dilation_alpha must be finite and greater than zero"),
    # Bayesian optimisation
    ({OPT + "bo": {"n_startup_trials": 0}}, "/optimization/bo/n_startup_trials must be greater than zero"),
    ({OPT + "bo": {"n_candidates": 0}}, "/optimization/bo/n_candidates must be greater than zero"),
    ({OPT + "bo": {"noise_variance": -0.0}}, "/optimization/bo/noise_variance must be finite and greater than zero"),
    ({OPT + "bo": {"training_set_policy": {"max_points": 0, "keep_best": 0, "keep_recent": 0, "keep_diverse": 0}}},
     "/optimization/bo/training_set_policy/max_points must be greater than zero"),
    ({OPT + "bo": {"training_set_policy": {"max_points": 50, "keep_best": 0, "keep_recent": 0, "keep_diverse": 0}}},
     "/optimization/bo/training_set_policy must retain at least one of keep_best, keep_recent, or keep_diverse"),
    ({OPT + "bo": {"failure_handling": "exclude_from_gp"}},
     "/optimization/bo/failure_handling must be penalize, exclude_from_gp_but_keep_in_history, exclude, "
     "model_as_constraint_later, or constraint"),
    ({OPT + "bo": {"failure_handling": "exclude_from_gp_but_keep_in_history"}}, None),
    ({OPT + "bo": {"failure_penalty": 0}}, "/optimization/bo/failure_penalty must be finite and greater than zero"),
    ({OPT + "bo": {"checkpoint_interval_evaluations": 0}},
     "/optimization/bo/checkpoint_interval_evaluations must be greater than zero"),
    ({OPT + "bo": {"checkpoint_path": ""}}, "/optimization/bo/checkpoint_path must not be empty"),
    ({OPT + "bo": {"resume_from_checkpoint": True}}, "/optimization/bo/resume_from_checkpoint requires checkpoint_path"),
    ({OPT + "bo": {"evaluator_signature": " "}}, "/optimization/bo/evaluator_signature must not be empty"),
    # tuning source, terms, xTB, metric scoring
    ({OPT + "source": "trajectory"}, "/optimization/source must be external_trajectory, aa_trajectory, or xtb"),
    ({OPT + "target_terms": []}, "/optimization/target_terms must not be empty"),
    ({OPT + "target_terms": ["bonds", "impropers"]},
     "/optimization/target_terms entries must be constraints, bonds, angles, or dihedrals"),
    ({OPT + "xtb": {"time_ps": 0}}, "/optimization/xtb/time_ps must be finite and greater than zero"),
    ({OPT + "xtb": {"mode": "Optimize"}}, "/optimization/xtb/mode must be optimize or optimize_and_md"),
    ({OPT + "metric_scoring": {"rg_weight": -0.1}}, "/optimization/metric_scoring/rg_weight must be finite and non-negative"),
    ({OPT + "metric_scoring": {"rg_weight": 0, "sasa_weight": -1}},
     "/optimization/metric_scoring/sasa_weight must be finite and non-negative"),
    ({OPT + "metric_scoring": {"missing_metric_penalty": 0}},
     "/optimization/metric_scoring/missing_metric_penalty must be finite and greater than zero"),
    # external evaluator
    ({OPT + "evaluator": {"kind": "command", "json_file": {"work_dir": "e"}}}, "/optimization/evaluator/kind must be json_file"),
    ({OPT + "evaluator": {}}, "/optimization/evaluator/json_file is required"),
    ({OPT + "evaluator": {"json_file": {"work_dir": " "}}}, "/optimization/evaluator/json_file/work_dir is required"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "e", "request_filename": ""}}},
     "/optimization/evaluator/json_file/request_filename must not be empty"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "e", "result_filename": " "}}},
     "/optimization/evaluator/json_file/result_filename must not be empty"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "e", "command": {"program": " "}}}},
     "/optimization/evaluator/json_file/command/program is required"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "e", "candidate_extraction": {**EXTRACTION, "stride": 0}}}},
     "/optimization/evaluator/json_file/candidate_extraction/stride must be greater than zero"),
    # simulation runner and its protocol
    ({OPT + "runner": {**RUNNER, "kind": "openmm"}, OPT + "evaluator": EVALUATOR}, "/optimization/runner/kind must be martini_openmm"),
    ({OPT + "runner": {**RUNNER, "work_dir": ""}}, "/optimization/runner/work_dir must not be empty"),
    ({OPT + "runner": {**RUNNER, "python": " "}}, "/optimization/runner/python must not be empty"),
    ({OPT + "runner": {**RUNNER, "gro": ""}}, "/optimization/runner/gro is required"),
    ({OPT + "runner": {**RUNNER, "top": "\t"}}, "/optimization/runner/top is required"),
    ({OPT + "runner": {**RUNNER, "template_dir": ""}}, "/optimization/runner/template_dir must not be empty"),
    *[({OPT + "runner": {**RUNNER, "replacements": [{"path": "a", "parameter": "p"}, {"path": "a", "parameter": "p", **bad}]}},
       f"/optimization/runner/replacements/1/{message}")
      for bad, message in [({"path": " "}, "path is required"), ({"parameter": ""}, "parameter is required"),
                           ({"placeholder": " "}, "placeholder must not be empty"), ({"format": ""}, "format must not be empty")]],
    *[({OPT + "runner": {**RUNNER, "protocol": {key: value}}}, PROTO + f"{key} must be finite and greater than zero")
      for key, value in [("temperature", 0), ("pressure", -1), ("eq_timestep_fs", 0), ("prod_timestep_fs", -2.0),
                         ("cutoff_nm", 0)]],
    ({OPT + "runner": {**RUNNER, "protocol": {"friction": -0.5}}}, PROTO + "friction must be non-negative"),
    ({OPT + "runner": {**RUNNER, "protocol": {"friction": -0.0, "eq_ns": 0}}}, None),
    ({OPT + "runner": {**RUNNER, "protocol": {"eq_ns": -1}}}, PROTO + "eq_ns must be non-negative"),
    ({OPT + "runner": {**RUNNER, "protocol": {"prod_ns": -1}}}, PROTO + "prod_ns must be non-negative"),
    ({OPT + "runner": {**RUNNER, "protocol": {"production_ensemble": "nve"}}}, PROTO + "production_ensemble must be npt or nvt"),
    ({OPT + "runner": {**RUNNER, "protocol": {"precision": "half"}}}, PROTO + "precision must be single, mixed, or double"),
    ({OPT + "runner": {**RUNNER, "protocol": {"trajectory_format": "trr"}}}, PROTO + "trajectory_format must be xtc, dcd, or none"),
    *[({OPT + "runner": {**RUNNER, "protocol": {key: 0, "status_interval_steps": 0}}}, PROTO + f"{key} must be greater than zero")
      for key in ["cpu_threads", "minimize_iterations", "barostat_frequency", "report_interval_steps",
                  "trajectory_interval_steps", "checkpoint_interval_steps", "energy_interval_steps"]],
    ({OPT + "runner": {**RUNNER, "protocol": {"status_interval_steps": 0}}}, PROTO + "status_interval_steps must be greater than zero"),
    ({OPT + "runner": {**RUNNER, "protocol": {"defines": ["POSRES", " "]}}}, PROTO + "defines entries must not be empty"),
    ({OPT + "runner": {**RUNNER, "protocol": {"defines_file": ""}}}, PROTO + "defines_file must not be empty"),
    ({OPT + "runner": {**RUNNER, "candidate_extraction": {**EXTRACTION, "connections": [[0, 2]]}}},
     "/optimization/runner/candidate_extraction/connections entries must reference valid bead indices"),
    # cross-field rules
    ({OPT + "runner": RUNNER, OPT + "evaluator": EVALUATOR}, "optimization accepts either evaluator or runner, not both"),
    ({OPT + "fitting_mode": "simulation_fit"},
     "/optimization/fitting_mode=simulation_fit requires evaluator.json_file.candidate_extraction or runner.candidate_extraction"),
    ({OPT + "fitting_mode": "simulation_fit", OPT + "evaluator": EVALUATOR},
     "/optimization/fitting_mode=simulation_fit requires evaluator.json_file.candidate_extraction or runner.candidate_extraction"),
    ({OPT + "fitting_mode": "simulation_fit", OPT + "runner": RUNNER},
     "/optimization/fitting_mode=simulation_fit requires evaluator.json_file.candidate_extraction or runner.candidate_extraction"),
    ({OPT + "fitting_mode": "simulation_fit",
      OPT + "runner": {**RUNNER, "candidate_extraction": EXTRACTION, "protocol": {"trajectory_format": "none"}}},
     "/optimization/fitting_mode=simulation_fit requires /optimization/runner/protocol/trajectory_format to be xtc or dcd"),
    ({OPT + "fitting_mode": "simulation_fit", OPT + "runner": {**RUNNER, "candidate_extraction": EXTRACTION}}, None),
    ({OPT + "fitting_mode": "simulation_fit", OPT + "evaluator": {"json_file": {"work_dir": "e", "candidate_extraction": EXTRACTION}}},
     None),
    ({OPT + "source": "xtb"}, None),
    ({OPT + "source": "xtb", OPT + "enabled": True}, "optimization xtb parameter tuning requires /reference_source/kind=xtb"),
    ({OPT + "source": "xtb", OPT + "enabled": True, "reference_source": {"kind": "xtb"}}, None),
    ({OPT + "source": "aa_trajectory", OPT + "enabled": True, "source": {"kind": "structure", "coordinates": "a.pdb"}},
     "optimization trajectory tuning requires trajectory_source or /source/trajectory"),
    ({OPT + "enabled": True}, "optimization trajectory tuning requires trajectory_source or /source/trajectory"),
    ({OPT + "enabled": True, OPT + "runner": RUNNER}, None),
    ({OPT + "enabled": True, "source": {"kind": "structure", "coordinates": "a.pdb", "trajectory": "t.xtc"}}, None),
    # write paths stay inside out_dir, checked last and in this order
    ({"name": "/tmp/abs", "output.cg_pdb": "/x.pdb"}, "/name must stay inside /output/out_dir: '/tmp/abs'"),
    ({"name": "a/../../b"}, "/name must stay inside /output/out_dir: 'a/../../b'"),
    ({"name": "../x", OPT + "max_evaluations": 0}, "/optimization/max_evaluations must be greater than zero"),
    ({"output.cg_pdb": "/tmp/x.pdb", "output.mapped_trajectory": "/m.xtc", "trajectory_source": TRAJ},
     "/output/cg_pdb must stay inside /output/out_dir: '/tmp/x.pdb'"),
    ({"output.mapped_trajectory": "../cg.xtc", "trajectory_source": TRAJ, OPT + "evaluator": {"json_file": {"work_dir": "/w"}}},
     "/output/mapped_trajectory must stay inside /output/out_dir: '../cg.xtc'"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "/w", "request_filename": "/r"}}},
     "/optimization/evaluator/json_file/work_dir must stay inside /output/out_dir: '/w'"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "w", "request_filename": "../r.json", "result_filename": "/r"}}},
     "/optimization/evaluator/json_file/request_filename must stay inside /output/out_dir: '../r.json'"),
    ({OPT + "evaluator": {"json_file": {"work_dir": "w", "result_filename": "x/../../r.json"}}},
     "/optimization/evaluator/json_file/result_filename must stay inside /output/out_dir: 'x/../../r.json'"),
    ({OPT + "runner": {**RUNNER, "work_dir": "/run"}, OPT + "bo": {"checkpoint_path": "/c"}},
     "/optimization/runner/work_dir must stay inside /output/out_dir: '/run'"),
    ({OPT + "method": "pso", OPT + "pso": {"checkpoint_path": "../ckpt.json"}},
     "/optimization/pso/checkpoint_path must stay inside /output/out_dir: '../ckpt.json'"),
    ({OPT + "bo": {"checkpoint_path": "/ckpt.json"}, "reference_source": {"xtb": {"work_dir": "/x"}}},
     "/optimization/bo/checkpoint_path must stay inside /output/out_dir: '/ckpt.json'"),
    ({"reference_source": {"xtb": {"work_dir": ".."}}}, "/reference_source/xtb/work_dir must stay inside /output/out_dir: '..'"),
    ({"name": "sub/benzene..", "output.cg_pdb": "pdb/x.pdb", "reference_source": {"xtb": {"work_dir": "./w"}},
      OPT + "bo": {"checkpoint_path": "ck/bo.json"}}, None),
]


@pytest.mark.parametrize("changes,expected", RULES, ids=[str(i) for i in range(len(RULES))])
def test_gate_rules(changes, expected):
    assert gate_message(mutated(changes)) == expected


def test_validation_report_forms(tmp_path):
    # Not JSON, or JSON that is not a request: the error form, never a raise.
    # A refused field is named by its JSON pointer, in the message and as "path", by validate and run alike.
    for text, start, path in [
            ("x", "invalid JSON request: expected value at line 1 column 1", None),
            ("", "invalid JSON request: ", None),
            ('{"name": 3}', "invalid JSON request: /name: invalid type: integer `3`, expected a string", "/name"),
            ('{"mapping": {"target_bead_size": "x"}}',
             'invalid JSON request: /mapping/target_bead_size: invalid type: string "x", expected an integer from 0 '
             'to 18446744073709551615', "/mapping/target_bead_size"),
            ('{"name": "m", "smiles": " "}', "/smiles must not be empty", "/smiles")]:
        code, report = s.cg_agent_validate(text)
        assert code == 2 and report["valid"] is False and report["status"] == "error"
        assert report["error"]["message"].startswith(start)
        assert report["error"].get("path") == path
        assert s.cg_agent_run(text)[1]["error"].get("path") == path
    # Accepted and ready: the successful form, members in byte order.
    code, report = s.cg_agent_validate(json.dumps(s.cg_agent_example()))
    assert code == 0
    assert list(report) == ["checks", "errors", "name", "schema_version", "status", "summary", "valid", "warnings"]
    assert report["valid"] is True and report["status"] == "ok" and report["name"] == "benzene"
    assert report["errors"] == [] and report["summary"]["input_mode"] == "smiles"
    # Accepted but a declared file is missing: still the successful form, exit 2.
    missing = tmp_path / "nope.xtc"
    code, report = s.cg_agent_validate(json.dumps(mutated({"trajectory_source": {"path": str(missing)}})))
    assert code == 2 and report["valid"] is False and report["status"] == "error" and "error" not in report
    assert any(e["code"] == "kelm_cg.source_missing" and e["path"] == str(missing)
               for e in report["errors"])
    with pytest.raises(TypeError):
        s.cg_agent_validate(None)


def text_of(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


def test_example_against_golden():
    example = s.cg_agent_example()
    assert text_of(example) + "\n" == (GOLDEN / "cg_agent_example.json").read_text()
    again = s.cg_agent_example()
    again["output"]["exclusions"]["mode"] = "none"
    assert s.cg_agent_example() == example


def test_capabilities_and_catalogue_against_golden():
    caps = s.cg_agent_capabilities()
    assert text_of(caps) + "\n" == (GOLDEN / "cg_agent_capabilities.json").read_text()
    # Number kinds survive: integers stay integers, floats keep a fraction.
    assert type(caps["optimization"]["defaults"]["max_evaluations"]) is int
    catalogue = caps["examples"]
    assert len(catalogue) == 14 and catalogue["smiles_small_molecule"] == s.cg_agent_example()
    assert json.dumps(catalogue["xtb_tuning"]["reference_source"]["xtb"]) == \
        '{"dump_fs": 10.0, "gfn": "gfn2", "mode": "optimize_and_md", "temperature_k": 300.0, "time_ps": 10.0}'
    assert json.dumps(catalogue["aa_trajectory_tuning"]["optimization"]["initial_parameters"]) == \
        '{"bond_0_1_force": 1250.0, "bond_0_1_length_nm": 0.47}'
    # A changed document leaves the next one as it was.
    catalogue["structure_to_cg"]["name"] = "changed"
    caps["optimization"]["terms"].append("x")
    assert s.cg_agent_capabilities() == json.loads((GOLDEN / "cg_agent_capabilities.json").read_text())


def test_every_catalogue_entry_reads_and_passes_the_gate():
    for key, entry in s.cg_agent_capabilities()["examples"].items():
        code, report = s.cg_agent_validate(json.dumps(entry))
        assert "error" not in report, (key, report)
        assert report["name"] == entry["name"]


def test_schemas_and_documents_validate():
    schemas = {kind: s.cg_agent_schema(kind) for kind in ["request", "result", "event"]}
    assert s.cg_agent_schema() == schemas["request"]
    for schema in schemas.values():
        jsonschema.Draft7Validator.check_schema(schema)
    requests = jsonschema.Draft7Validator(schemas["request"])
    requests.validate(s.cg_agent_example())
    for key, entry in s.cg_agent_capabilities()["examples"].items():
        requests.validate(entry)
    with pytest.raises(RuntimeError, match="^unknown kelm-cg schema kind: Request$"):
        s.cg_agent_schema("Request")


def test_signatures_and_argument_errors():
    import inspect
    assert [str(inspect.signature(f)) for f in (s.cg_agent_schema, s.cg_agent_example, s.cg_agent_capabilities,
                                                s.cg_agent_validate)] == ["(kind='request')", "()", "()", "(json)"]
    with pytest.raises(TypeError):
        s.cg_agent_schema(None)
    with pytest.raises(TypeError):
        s.cg_agent_example(1)

// The agent's capabilities document: what a client writing CgRequest
// documents may ask for, in short sentences that name request fields by
// their dotted paths. Fixed data; the example catalogue rides along.
#include "kelm/cg/agent/documents.hpp"
#include "kelm/common/json_record.hpp"
#include "../base/cg_helpers.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

using detail::texts;

using common::json_obj;

// Builds one row of the accepted_source_kinds table in inputs(). The two lists have the same type
// and optional comes before required, so swapping them at a call still compiles and quietly tells
// clients to leave out a field they must send. For polymer_build_manifest the call passes
// {source.target_selection} and then {source.path}, which gives optional =
// [source.target_selection] and required = [source.path]. The entries in a list are separate
// fields, so coordinates_topology_charge_manifest, with three required paths, needs all three at
// once.
JsonValue source_kind(std::string_view example, std::initializer_list<std::string_view> optional,
                      std::initializer_list<std::string_view> required) {
  // Both lists are turned into JSON here, within the call, because an initializer_list does not
  // own its elements: the array behind a braced argument lives only until the caller's full
  // expression ends. Keeping the lists themselves for later use would leave them dangling. The
  // three keys are present in each row whatever the source kind, so a reader of the table can look
  // them up without testing for them first.
  return json_obj({{"example", JsonValue(example)},
                   {"optional", texts(optional)},
                   {"required", texts(required)}});
}

// Returns the inputs section that cg_agent_capabilities_document() places in the full document. It
// covers where atoms come from (source kinds, identity fields, trajectory mapping, xtb), how they
// are selected, and which reference data and force field go with them. Nothing here reads a
// request or enforces a rule, so a sentence stays true only if it is edited together with the
// behaviour it describes. Several facts appear again in optimization() and polymer_mapping(), such
// as the ndx route without smiles and the assignment_only template policy, and the wording there
// has to agree.
JsonValue inputs() {
  // One spelling of the path shared by the five source kinds that offer source.target_selection as
  // their optional field. The structure kind does not use it: it lists source.selection instead,
  // together with format, bonding, chemistry and polymer settings. The same path is also written
  // out inside the sentences of source_selection_semantics, so changing this constant alone would
  // leave the table and the prose naming different fields. It is also distinct from
  // trajectory_source.target_selection, which optimization_sources() describes for trajectories.
  constexpr std::string_view kTargetSelection = "source.target_selection";
  // The values do not share one shape: topology is a bare sentence while its neighbours are
  // objects, so a reader must check the type before descending. In identity_fields, "mapping.ndx"
  // and "mapping.template" are single keys that contain a dot, not nested objects, and the last
  // requires_one_of entry is a condition rather than a field name. The structure example is the
  // expression examples().structure_to_cg, where the other kinds give a JSON file path. Long
  // sentences are adjacent literals joined by the compiler, so each fragment needs its own
  // trailing space or two words run together.
  return json_obj({
      {"accepted_source_kinds",
       json_obj({
           {"coordinates_topology",
            source_kind("examples/kelm_cg/coordinates_topology_to_cg_request.json",
                        {kTargetSelection}, {"source.coordinates", "source.topology"})},
           {"coordinates_topology_charge_manifest",
            source_kind("examples/kelm_cg/coordinates_topology_charge_manifest_to_cg_request.json",
                        {kTargetSelection},
                        {"source.coordinates", "source.topology", "source.charge_manifest"})},
           {"polymer_build_manifest",
            source_kind("examples/kelm_cg/polymer_build_manifest_to_cg_request.json",
                        {kTargetSelection}, {"source.path"})},
           {"polymer_pack_manifest",
            source_kind("examples/kelm_cg/polymer_pack_manifest_to_cg_request.json",
                        {kTargetSelection}, {"source.path"})},
           {"source_manifest", source_kind("examples/kelm_cg/source_manifest_to_cg_request.json",
                                           {kTargetSelection}, {"source.path"})},
           {"structure", source_kind("examples().structure_to_cg",
                                     {"source.format", "source.selection", "bonding",
                                      "chemistry_hints", "chemistry_policy", "polymer"},
                                     {"source.coordinates"})},
       })},
      {"bonding",
       json_obj({
           {"policy",
            JsonValue(
                "bonding.source supports explicit_topology, infer_from_coordinates, or template; "
                "bonding.on_ambiguous supports warn or error")},
           {"structure_default",
            JsonValue("source.kind=structure may infer bonds from coordinates when no explicit "
                      "bonds/topology "
                      "are present; inference is reported in result.mapping_summary and warnings")},
       })},
      {"chemistry_hints",
       json_obj({
           {"policy",
            JsonValue("chemistry_policy.hint_mode accepts validate, fill_missing, prefer_hint, or "
                      "prefer_geometry; current auto mode records hints/provenance and uses "
                      "geometry unless "
                      "explicit template/ndx mapping is requested. Prefer a curated "
                      "mapping.template with "
                      "mapping.template_policy=assignment_only when the hint/template should be "
                      "the mapping "
                      "authority.")},
           {"smiles_validation",
            JsonValue(
                "SMILES hints are parsed and compared against source geometry aromatic six-ring "
                "perception; hint/geometry conflicts are emitted as "
                "kelm_cg.chemistry_hint_geometry_conflict warnings or errors according to "
                "chemistry_policy.on_conflict")},
           {"status", JsonValue("accepted_reported_and_validated")},
           {"supported_kinds", texts({"smiles", "template", "inline_graph"})},
           {"supported_scopes", texts({"molecule", "repeat_unit", "residue", "residue_role"})},
       })},
      {"forcefield",
       json_obj({
           {"accepted_kinds", texts({"martini3"})},
           {"accepted_sources", texts({"bundled", "path"})},
           {"artifacts", texts({"forcefield_manifest_json", "forcefield_directory"})},
           {"bundled",
            JsonValue(
                "forcefield.source=bundled uses the pinned Martini3 snapshot shipped under kelm-cg "
                "assets; no network fetch occurs during validate or run")},
           {"cli", JsonValue("kelm-cg forcefield inspect --kind martini3; kelm-cg forcefield "
                             "install --kind martini3 "
                             "--dest forcefields/martini3")},
           {"include_files", JsonValue("optional list of relative files to include before the "
                                       "generated molecule ITP; defaults "
                                       "to martini_v3.0.0.itp")},
           {"materialize",
            JsonValue(
                "copy writes a deterministic forcefields/martini3 bundle plus "
                "kelm_cg_forcefield_manifest.json under output.out_dir; none is accepted only with "
                "source=path")},
           {"path", JsonValue("forcefield.source=path + forcefield.path uses a user/project-local "
                              "Martini3 directory "
                              "with the expected files")},
           {"preferred_field", JsonValue("forcefield")},
       })},
      {"identity_fields",
       json_obj({
           {"mapping.ndx", JsonValue("Gromacs NDX bead mapping for source-driven or reference-only "
                                     "grouped bonded workflows")},
           {"mapping.template",
            JsonValue(
                "known or generated kelm-cg.mapping_template.v1 path for mapping.mode=template")},
           {"repeat_smiles", JsonValue("polymer repeat-unit template input")},
           {"requires_one_of", texts({"smiles", "repeat_smiles", "source",
                                      "trajectory_source with mapping.mode=ndx"})},
           {"smiles", JsonValue("small molecule template input")},
           {"source", JsonValue("built-system or JRV handoff input")},
       })},
      {"polymer_policy",
       json_obj({
           {"default",
            JsonValue("source.kind=structure is standalone unless polymer.enabled=true or "
                      "mapping.strategy=polymer_residue_graph")},
           {"end_group_policy", texts({"preserve", "map_as_repeat"})},
           {"result", JsonValue("result.mapping_summary and provenance report role assignment and "
                                "per-residue bead counts")},
           {"role_mode", texts({"infer", "explicit"})},
       })},
      {"reference_metrics",
       json_obj({
           {"accepted_kinds", texts({"json"})},
           {"json_shape",
            json_obj({{"artifacts", JsonValue(JsonArray{json_obj({
                                        {"kind", JsonValue("artifact kind")},
                                        {"path", JsonValue("optional relative/absolute path")},
                                    })})},
                      {"metrics", json_obj({
                                      {"metric_name", JsonValue("number")},
                                  })}})},
           {"namespace", JsonValue("optional prefix applied as namespace.metric_name")},
           {"preferred_field", JsonValue("reference_source.metrics")},
           {"semantics",
            JsonValue(
                "consumer-owned metric sidecars are merged into result.reference.metrics; use this "
                "for "
                "exact Gromacs/OpenMM/xTB analyses when those should be authoritative. Native "
                "trajectory "
                "extraction emits rg_mean_nm and standard Shrake-Rupley sasa_mean_nm2/sasa_std_nm2 "
                "metrics. External candidate scoring compares rg_mean_nm and sasa*_mean_nm2 when "
                "both "
                "reference and candidate metrics are available, and applies a large finite penalty "
                "when a "
                "declared reference metric is missing from candidate results.")},
       })},
      {"reference_targets",
       json_obj({
           {"accepted_kinds", texts({"gromacs_topology", "gromacs_itp"})},
           {"precomputed",
            JsonValue("reference_source.kind=precomputed + reference_source.precomputed.target_set "
                      "loads an "
                      "existing ReferenceTargetSet JSON without rerunning trajectory mapping")},
           {"preferred_field", JsonValue("reference_source.bonded_terms")},
           {"reference_only_ndx",
            JsonValue(
                "trajectory_source + mapping.mode=ndx + reference_source.bonded_terms can map an "
                "AA/fine-grained trajectory into CG reference targets without "
                "smiles/repeat_smiles/source")},
           {"required", texts({"reference_source.bonded_terms.path",
                               "reference_source.bonded_terms.molecule_type"})},
           {"semantics", JsonValue("derive grouped constraint/bond/angle/dihedral reference "
                                   "distributions from the mapped "
                                   "reference trajectory using the supplied CG topology/ITP")},
           {"transforms", JsonValue("reference_source.transform supports bonded reference "
                                    "bond_scaling, min_bond_length_nm, "
                                    "specific_bond_lengths_nm, and rg_offset_nm")},
       })},
      {"source_selection_semantics",
       json_obj({
           {"default", JsonValue("when source.selection/source.target_selection is omitted, "
                                 "source-driven mapping uses "
                                 "every atom and residue in the resolved source coordinates")},
           {"execution_scope", JsonValue("source-driven auto/template mapping currently builds "
                                         "residue-aware CG topology from the "
                                         "selected/default coordinate scope; manifest examples "
                                         "omit target_selection to select the "
                                         "full polymer handoff")},
           {"provenance", JsonValue("aa_to_cg_mapping_provenance records selection policy, "
                                    "selected atom/residue counts, "
                                    "terminal roles, residue names/counts, repeat hint, chemistry "
                                    "hints, and atom-to-bead "
                                    "links")},
           {"selection", JsonValue("source.selection is the preferred agent-facing field; "
                                   "source.target_selection remains "
                                   "accepted for compatibility. It must be a valid kelm-md "
                                   "topology selection expression, "
                                   "for example 'resname PAA' or 'chain A'; the literal string "
                                   "'polymer' is not a selector")},
       })},
      {"topology",
       JsonValue("used to validate solvated external trajectories and resolve target_selection")},
      {"trajectory_mapping",
       json_obj({
           {"environment_selection",
            JsonValue("accepted for future solvent/environment metadata; mapping currently uses "
                      "target_selection or atom_indices")},
           {"formats_tested",
            texts({"dcd", "xtc", "gro", "g96", "cpt", "h5md", "tng", "trr", "pdb", "pdbqt"})},
           {"make_whole",
            JsonValue(
                "optional boolean; when true, mapped CG coordinates are repaired across periodic "
                "boundaries using constraint/bond connectivity before reference bonded "
                "distributions are "
                "accumulated")},
           {"preferred_field", JsonValue("trajectory_source")},
           {"sasa",
            JsonValue(
                "optional Shrake-Rupley SASA config: probe_radius_nm, n_sphere_points, radii_nm, "
                "and "
                "fallback_radius_nm. Defaults use the reference-compatible 0.26 nm probe and "
                "topology-derived vdW radii when topology is readable and atom-count compatible.")},
           {"target_description",
            JsonValue("topology plus kelm-md selection expressions or explicit atom indices")},
       })},
      {"xtb", json_obj({
                  {"env", texts({"PATH", "OMP_NUM_THREADS"})},
                  {"executable_detection", JsonValue("PATH lookup for xtb")},
                  {"gfn", texts({"gfnff", "gfn0", "gfn1", "gfn2"})},
                  {"reference_source",
                   JsonValue("reference_source.kind=xtb can initiate xTB optimization/MD")},
              })},
  });
}

// Returns the map that optimization() stores under "sources", with one entry for each way of
// obtaining reference data to fit against. Entries of a required list apply together, while
// alternatives are spelled with "or" inside one string: external_trajectory needs a trajectory
// path and also either smiles/repeat_smiles or ndx mapping. The lists differ on purpose of use:
// aa_trajectory and xtb also demand optimization.enabled=true and a matching optimization.source,
// xtb does not offer ndx mapping, and the precomputed route asks for a target set plus an
// evaluator or runner instead of a trajectory path.
JsonValue optimization_sources() {
  // Entries carry different keys, so a reader cannot count on a fixed set:
  // precomputed_reference_with_runner has neither example nor artifacts. The selection text of
  // aa_trajectory says only "same as external_trajectory", so renaming or removing that sibling
  // would leave it pointing at nothing. The two units objects also differ in kind. Under xtb they
  // map a field to its unit, such as time_ps to ps, while under external_trajectory length_scale
  // is a multiplier: with 10.0, an input coordinate of 1.2 nm is written as 12 Angstrom.
  return json_obj({
      {"aa_trajectory",
       json_obj({
           {"artifacts", texts({"coarse_grained_trajectory", "reference_targets_json",
                                "bonded_parameter_map_json", "bonded_optimization_report"})},
           {"example", JsonValue("examples/kelm_cg/aa_trajectory_tuning_request.json")},
           {"reference_targets", JsonValue("optional reference_source.bonded_terms.path + "
                                           "molecule_type derives grouped bonded "
                                           "targets from the CG topology/ITP")},
           {"required", texts({"smiles/repeat_smiles or mapping.mode=ndx", "trajectory_source.path",
                               "optimization.enabled=true", "optimization.source=aa_trajectory"})},
           {"selection", JsonValue("same as external_trajectory")},
       })},
      {"external_trajectory",
       json_obj({
           {"artifacts",
            texts({"coarse_grained_trajectory", "reference_targets_json", "bond_stats_json",
                   "bonded_stats_json", "bonded_optimization_report"})},
           {"example", JsonValue("examples/kelm_cg/solvated_external_bo_request.json")},
           {"pbc", JsonValue("set trajectory_source.make_whole=true for connectivity-based "
                             "periodic repair of CG "
                             "reference bonded targets")},
           {"reference_targets", JsonValue("optional reference_source.bonded_terms selects "
                                           "topology-defined grouped terms instead of "
                                           "graph-derived bonds only")},
           {"required",
            texts({"smiles/repeat_smiles or mapping.mode=ndx", "trajectory_source.path"})},
           {"selection", JsonValue("trajectory_source.target_selection or "
                                   "trajectory_source.atom_indices selects the mapped "
                                   "solute; omit only for single-molecule trajectories")},
           {"units", json_obj({
                         {"length_scale", JsonValue("multiply input coordinates by this value "
                                                    "before writing CG output; use 10.0 for "
                                                    "nm-to-Angstrom input when needed")},
                     })},
       })},
      {"precomputed_reference_with_runner",
       json_obj({
           {"required",
            texts({"smiles/repeat_smiles or source mapping", "reference_source.kind=precomputed",
                   "reference_source.precomputed.target_set",
                   "optimization.evaluator.kind=json_file or "
                   "optimization.runner.kind=martini_openmm"})},
           {"runner_result",
            JsonValue(
                "runner may return objective directly, candidate_targets for immediate kelm-cg EMD "
                "scoring, or candidate_trajectory when evaluator-side extraction context is "
                "configured; "
                "auto mode uses simulation-backed scoring when candidate_extraction is present")},
           {"semantics",
            JsonValue("use existing ReferenceTargetSet JSON as the reference and delegate "
                      "candidate simulation "
                      "to a consumer-owned JSON-file runner or the managed Martini/OpenMM runner")},
       })},
      {"xtb", json_obj({
                  {"artifacts", texts({"xtb_optimized_xyz", "xtb_reference_trajectory",
                                       "reference_targets_json", "bonded_optimization_report"})},
                  {"example", JsonValue("examples/kelm_cg/xtb_tuning_request.json")},
                  {"required", texts({"smiles or repeat_smiles", "reference_source.kind=xtb",
                                      "optimization.enabled=true", "optimization.source=xtb"})},
                  {"units", json_obj({
                                {"dump_fs", JsonValue("fs")},
                                {"temperature_k", JsonValue("K")},
                                {"time_ps", JsonValue("ps")},
                                {"timestep_fs", JsonValue("fs")},
                            })},
              })},
  });
}

// Returns the optimization section, with the result of optimization_sources() nested under
// "sources". It describes the two search methods, how a candidate is scored, and what an external
// runner exchanges with the tool. By the fit_status rule, a start objective of 200 needs a best of
// 198 or lower to count as ok; 199 gives not_improved. That status is separate from converged,
// which stays false when the evaluation budget runs out, even if the fit is ok. The default swarm
// size truncates, so 10 dimensions give int(10 + 6.32) = 16 particles.
JsonValue optimization() {
  // The auto text states an order of choice: candidate_extraction first, then an external
  // evaluator or runner, then distribution_fit, then the stats proxy. The objective entry of
  // runner_contract depends on it, since a returned objective is not used directly in
  // simulation_fit or under auto with extraction; change the two together. Missing values in
  // initial_parameters take the midpoint and finite ones are clamped: with bounds 0.2 to 0.6, an
  // absent entry starts at 0.4 and 0.9 becomes 0.6, whereas an unknown name fails. The metric
  // penalty adds up per missing metric, so two at the default 1e6 cost 2e6.
  return json_obj({
      {"bo",
       json_obj({
           {"acquisition",
            JsonValue(
                "log_expected_improvement by default; expected_improvement is also accepted")},
           {"algorithm", JsonValue("gp_expected_improvement")},
           {"checkpoint_interval_evaluations",
            JsonValue("save checkpoint after this many additional objective evaluations")},
           {"checkpoint_path", JsonValue("optional JSON checkpoint path for long BO runs")},
           {"method", JsonValue("set optimization.method to bayesian_optimization or bo")},
           {"n_candidates", JsonValue("optional positive acquisition candidate count")},
           {"n_startup_trials", JsonValue("optional positive Latin-hypercube warmup count")},
           {"resume_from_checkpoint",
            JsonValue(
                "resume matching checkpoint state, including RNG state and evaluator signature")},
       })},
      {"defaults", json_obj({{"max_evaluations", JsonValue(std::uint64_t{32})},
                             {"method", JsonValue("bayesian_optimization")},
                             {"seed", JsonValue(std::uint64_t{42})}})},
      {"empty_stats_behavior",
       JsonValue("returns skipped report when no bonded reference statistics are available")},
      {"fit_status",
       JsonValue("ok when the best evaluation betters the first (the start point) by at least 1 % "
                 "of its objective; not_improved otherwise, with result warning "
                 "kelm_cg.fit_not_improved and event fit_not_improved; converged is true only "
                 "when the optimizer stopped by its own rule (pso: "
                 "max_iterations_without_global_best), never for a spent budget")},
      {"fitting_modes",
       json_obj({
           {"auto", JsonValue("default behavior: if a json_file evaluator or managed runner has "
                              "candidate_extraction, "
                              "require candidate_trajectory and score extracted candidate "
                              "targets/Rg/SASA in kelm-cg; "
                              "otherwise use external evaluator/runner when provided, "
                              "distribution_fit when reference "
                              "targets exist, or stats-proxy BO/PSO")},
           {"direct_statistics",
            JsonValue(
                "do not run BO/PSO; assign equilibrium values from mapped AA bonded statistics and "
                "estimate force constants from inverse fluctuations")},
           {"distribution_fit",
            JsonValue(
                "optimize equilibrium value/phase and force constant parameters per selected "
                "grouped "
                "reference target against mapped AA reference distributions with EMD scoring")},
           {"external_evaluator",
            JsonValue("delegate candidate CG simulation/scoring to optimization.evaluator or "
                      "optimization.runner and use returned "
                      "objective/candidate_targets/candidate_trajectory")},
           {"simulation_fit",
            JsonValue(
                "strict simulation-backed mode; requires evaluator.json_file.candidate_extraction "
                "or "
                "runner.candidate_extraction and candidate_trajectory results, ignores runner "
                "objective, "
                "and scores extracted candidate bonded targets plus Rg/SASA metrics in kelm-cg")},
       })},
      {"initial_parameters",
       json_obj({
           {"examples",
            texts({"bond.middle.M0_AR1__M0_SO2_length_nm", "bond.middle.M0_AR1__M0_SO2_force",
                   "angle.middle.M0_A__M0_B__M1_A_angle_deg",
                   "dihedral.middle.M0_A__M0_B__M1_A__M1_B_force"})},
           {"field", JsonValue("optimization.initial_parameters")},
           {"partial", JsonValue("partial maps are allowed; missing parameters are filled from the "
                                 "parameter-space midpoint")},
           {"semantics", JsonValue("optional map from generated parameter name to initial value; "
                                   "used as the first BO/PSO "
                                   "initial guess before midpoint/random proposals")},
           {"validation", JsonValue("unknown parameter names fail before optimization starts; "
                                    "finite values are clamped to "
                                    "generated bounds")},
       })},
      {"managed_runner",
       json_obj({
           {"command",
            JsonValue(
                "kelm-cg writes martini_openmm_runner_spec.json under "
                "output.out_dir/<runner.work_dir> "
                "and invokes python -m kelm_md.cg_martini_openmm_evaluator for each candidate")},
           {"dependency", JsonValue("optional Python runtime dependency: martini-openmm plus "
                                    "openmm; core kelm-md imports do "
                                    "not require it")},
           {"direct_cli", JsonValue("kelm-cg runner martini-openmm --gro system.gro --top "
                                    "system.top --outdir run01 --eq-ns "
                                    "50 --prod-ns 1000 --platform CUDA --device 0")},
           {"field", JsonValue("optimization.runner")},
           {"inputs", texts({"gro", "top", "optional template_dir", "optional replacements",
                             "optional protocol"})},
           {"kind", JsonValue("martini_openmm")},
           {"protocol",
            JsonValue(
                "minimize, NPT equilibration, and optional NPT/NVT production with platform, "
                "precision, "
                "device, timestep, cutoff, reporting, defines, epsilon_r, and dry_run controls")},
           {"template_replacements",
            JsonValue(
                "candidate named parameters replace placeholders like {{bond.group_1_length_nm}} "
                "in "
                "copied template files; explicit replacements can restrict parameter/file/format")},
       })},
      {"method_aliases", json_obj({{"bo", JsonValue("bayesian_optimization")}})},
      {"methods", texts({"bayesian_optimization", "pso"})},
      {"metric_scoring",
       json_obj({
           {"field", JsonValue("optimization.metric_scoring")},
           {"missing_metric_penalty", JsonValue("positive finite penalty applied per required or "
                                                "reference-declared metric missing from "
                                                "candidate results; default 1e6")},
           {"require_rg", JsonValue("when true, missing reference or candidate Rg is penalized")},
           {"require_sasa",
            JsonValue("when true, missing reference or candidate SASA is penalized")},
           {"rg_weight",
            JsonValue("non-negative multiplier for normalized rg_mean_nm residual; default 1.0")},
           {"sasa_weight",
            JsonValue(
                "non-negative multiplier for normalized sasa*_mean_nm2 residual; default 1.0")},
       })},
      {"objective", JsonValue("bonded_parameter_parity")},
      {"pso",
       json_obj({
           {"advanced",
            json_obj({
                {"checkpoint_interval_evaluations",
                 JsonValue("save checkpoint after this many additional objective evaluations")},
                {"checkpoint_path", JsonValue("optional JSON checkpoint path for long PSO runs")},
                {"discrete_probability_dilation",
                 JsonValue("enable fst-pso smooth-ramp sharpening before categorical sampling")},
                {"discrete_probability_dilation_alpha",
                 JsonValue("smooth-ramp exponent; fst-pso commonly uses 8")},
                {"fuzzy_adapt_cognitive",
                 JsonValue("allow fuzzy rules to update cognitive factor")},
                {"fuzzy_adapt_inertia", JsonValue("allow fuzzy rules to update inertia")},
                {"fuzzy_adapt_max_velocity",
                 JsonValue("allow fuzzy rules to update maximum velocity multiplier")},
                {"fuzzy_adapt_min_velocity",
                 JsonValue("allow fuzzy rules to update minimum velocity multiplier")},
                {"fuzzy_adapt_social", JsonValue("allow fuzzy rules to update social factor")},
                {"fuzzy_self_tuning",
                 JsonValue("enable FST-style fuzzy adaptation of inertia/cognitive/social/min/max "
                           "velocity controls")},
                {"linear_population_decrease",
                 JsonValue(
                     "experimental FST-style population decrease across the evaluation budget")},
                {"max_iterations_without_global_best",
                 JsonValue("stop after this many iterations without global best improvement")},
                {"reboot_after_local_stall_iterations",
                 JsonValue("local stall threshold before restart")},
                {"reboot_stalled_particles",
                 JsonValue("restart particles that fail to improve their local best for the "
                           "configured threshold")},
                {"restart_strategy", JsonValue("random or recombine; recombine restarts stalled "
                                               "particles from elite personal-best "
                                               "positions using an FST-style combine operator "
                                               "while preserving the max_evaluations budget")},
                {"resume_from_checkpoint",
                 JsonValue("resume matching checkpoint state, including swarm and RNG state")},
            })},
           {"discrete_choices", JsonValue("the native optimizer interface supports fst-pso-style "
                                          "categorical search: each choice set "
                                          "becomes a probability segment, and choice indices are "
                                          "sampled from it before the objective "
                                          "is evaluated")},
           {"swarm_size",
            JsonValue(
                "optional particle count override; default uses int(10 + 2*sqrt(dimensions))")},
       })},
      {"runner_contract",
       json_obj({
           {"candidate_extraction_config",
            json_obj({
                {"bonded_terms", JsonValue("optional Gromacs topology/ITP source for grouped "
                                           "constraint/bond/angle/dihedral "
                                           "candidate target extraction")},
                {"field", JsonValue("optimization.evaluator.json_file.candidate_extraction or "
                                    "optimization.runner.candidate_extraction")},
                {"optional_reader_fields",
                 texts({"format", "topology", "topology_format", "start", "stop", "stride",
                        "length_scale", "target_selection", "atom_indices", "mass_weighted",
                        "make_whole", "chunk_frames", "sasa"})},
                {"required_for_candidate_trajectory",
                 texts({"mapping.bead_names", "mapping.atom_indices",
                        "connections or bonded_terms"})},
            })},
           {"engine_boundary",
            JsonValue(
                "OpenMM, Gromacs, xTB, or user scripts own simulation; kelm-cg exchanges candidate "
                "parameters, reference targets, candidate targets or candidate trajectory paths, "
                "metrics, "
                "and status")},
           {"request_fields", texts({"candidate", "reference_targets when available"})},
           {"request_schema", JsonValue("kelm-cg.objective-request.v1")},
           {"result_fields",
            json_obj({
                {"candidate_targets", JsonValue("optional ReferenceTargetSet JSON for candidate CG "
                                                "simulation distributions; when "
                                                "objective is omitted, kelm-cg scores this against "
                                                "reference_targets with bonded EMD plus "
                                                "available Rg/SASA metric residuals")},
                {"candidate_trajectory", JsonValue("optional object with path and optional "
                                                   "mapped_trajectory_name; when evaluator "
                                                   "candidate_extraction is configured, kelm-cg "
                                                   "maps/extracts targets and trajectory metrics "
                                                   "from this trajectory using the same "
                                                   "TargetExtractor path as ReferenceProvider")},
                {"metrics",
                 JsonValue("optional finite numeric map copied into optimizer evaluation records")},
                {"objective", JsonValue("optional finite scalar objective; used directly when "
                                        "supplied except in simulation_fit "
                                        "or auto+candidate_extraction scoring")},
                {"status", JsonValue("completed, failed_simulation, failed_extraction, timed_out, "
                                     "or invalid_parameters")},
            })},
           {"result_schema", JsonValue("kelm-cg.objective-result.v1")},
       })},
      {"sample_policy",
       json_obj({
           {"allow_single_frame",
            JsonValue("set true only for smoke tests or geometry-center checks")},
           {"min_samples_per_term", JsonValue("default 2")},
           {"on_insufficient_samples", JsonValue("warn by default; error fails production fitting "
                                                 "when any selected term has fewer than "
                                                 "min_samples_per_term samples")},
       })},
      {"sources", optimization_sources()},
      {"status", JsonValue("implemented")},
      {"terms", texts({"bonds", "angles", "dihedrals"})},
      {"unit_policy",
       json_obj({
           {"generated_bond_reference_units", JsonValue("nm")},
           {"gromacs_rendering", JsonValue("bond equilibrium values are converted to nm from the "
                                           "declared reference target units "
                                           "when writing topology files")},
       })},
  });
}

// Returns the polymer_mapping section, which tells a client how residues become beads and when
// automatic mapping is not enough. The three modes differ in who decides the grouping: auto
// derives it from the molecular graph, template replays residue atom names from a file, and ndx
// takes the groups as given. They are linked through their files, because auto mode emits a
// mapping template that template mode can replay later. The limits listed under
// chemistry_generalization_limits are what should steer a client from auto to a template or a
// manual check.
JsonValue polymer_mapping() {
  // The strict_graph and assignment_only policies are explained twice, under modes.template and
  // under template_policy, and strict_graph is the default; an edit to one text has to reach the
  // other. Explicit bonded classes use zero-based bead members, while Gromacs topology and NDX
  // files count from one, so a bond between beads 1 and 2 of an ITP is written here as members 0
  // and 1. The flags, such as multi_residue_templates and dihedrals_default_enabled, are JSON
  // booleans and not strings, so clients can test them directly.
  return json_obj({
      {"bead_count_guards",
       json_obj({
           {"field", JsonValue("mapping.expected_beads_per_role")},
           {"mismatch_policy",
            JsonValue("mapping.on_bead_count_mismatch supports error or warn and emits "
                      "kelm_cg.bead_count_mismatch with residue role/count details")},
           {"roles", texts({"head", "middle", "tail", "standalone"})},
       })},
      {"bonded_classing",
       json_obj({
           {"default",
            json_obj({{"mode", JsonValue("auto")}, {"source", JsonValue("template_role_order")}})},
           {"field", JsonValue("mapping.bonded_classing")},
           {"modes",
            json_obj({
                {"auto",
                 JsonValue("derive grouped BondedTermSet classes from head/middle/tail role, "
                           "template bead names, "
                           "relative residue offset, and canonical forward/reverse ordering")},
                {"explicit", JsonValue("use user/agent supplied zero-based CG bead member classes "
                                       "and apply on_unclassified "
                                       "auto/singleton/drop/error")},
                {"patch", JsonValue("start from auto classes, then merge, split, or rename "
                                    "selected class labels")},
            })},
           {"validation",
            texts({"member index range", "term tuple length", "duplicate member policy",
                   "class label existence in patch mode", "non-empty classes",
                   "explicit members present in generated CG bonded graph",
                   "on_unclassified=error coverage"})},
       })},
      {"chemistry_generalization_limits",
       json_obj({
           {"auto_mapping_strengths",
            texts({"connected residue graph partitioning",
                   "functional-group preservation for carboxylate/carboxylic acid, amide-like, "
                   "sulfone/sulfonate-like, and phosphate-like groups",
                   "terminal-aware head/middle/tail residue roles"})},
           {"requires_template_or_manual_review",
            texts({"ambiguous residue atom names", "crosslinked or network polymers",
                   "branched polymers without clear residue order", "metals/coordination chemistry",
                   "charged groups outside implemented functional-group detectors",
                   "multi-component residues where one residue is not one repeat unit"})},
           {"template_required_when",
            JsonValue("auto mapping does not preserve intended chemistry, source residue atom "
                      "names must match "
                      "a curated mapping, or reproducibility across related polymers is required")},
           {"tested_auto_classes",
            texts({"PAA-like vinyl polymers with carboxylic acid/carboxylate groups",
                   "PES-like aromatic sulfone/ether repeat units",
                   "small organic SMILES examples"})},
       })},
      {"execution_status",
       JsonValue(
           "built-system source handoffs execute in auto mode and emit reusable mapping templates; "
           "template mode replays generated/curated residue-role atom-name mappings; ndx mode "
           "consumes Gromacs NDX bead sections")},
      {"implemented_outputs", texts({"mapping_template_json", "repeat_unit_bead_template",
                                     "head_middle_tail_bead_templates", "residue_to_bead_map",
                                     "bead_connectivity_across_residues", "cg_topology_for_chain",
                                     "aa_to_cg_mapping_provenance", "simulation_readiness_json"})},
      {"modes",
       json_obj({
           {"auto", JsonValue("shared graph mapper fed by either SMILES or source "
                              "coordinates/topology; source mode "
                              "adds residue roles, templates, and provenance")},
           {"ndx",
            JsonValue(
                "read Gromacs NDX bead sections as explicit AA-to-CG atom groups, preserving split "
                "mappings")},
           {"template",
            JsonValue(
                "replay a kelm-cg.mapping_template.v1 file against source residue atom names; "
                "mapping.template_policy=strict_graph validates elements/local_bonds/connected "
                "groups, "
                "while assignment_only replays atom-name assignments, bead types, features, "
                "charges, and "
                "role templates without graph-derived local-bond failures")},
       })},
      {"multi_residue_templates", JsonValue(true)},
      {"simulation_readiness",
       json_obj({
           {"coordinate_unwrap_default", JsonValue(true)},
           {"default_exclusions_mode", JsonValue("explicit_all_intra")},
           {"dihedrals_default_enabled", JsonValue(false)},
           {"reports", texts({"explicit exclusion policy", "dihedral emission policy",
                              "max bonded distance before/after CG PDB unwrap"})},
       })},
      {"status", JsonValue("implemented_auto_template_and_ndx_modes")},
      {"supported_handoff_schemas",
       texts({"kelm-build.manifest.v1", "kelm-pack manifest", "coordinates_topology"})},
      {"template_policy",
       json_obj({
           {"assignment_only", JsonValue("treat the template as the mapping authority and skip "
                                         "graph-derived local_bonds/connected "
                                         "checks after atom names resolve")},
           {"default", JsonValue("strict_graph")},
           {"strict_graph", JsonValue("validate template elements, local_bonds, and connected bead "
                                      "groups against target source "
                                      "geometry")},
       })},
      {"terminal_aware_polymers", JsonValue(true)},
  });
}

}  // namespace

// The one function here that is visible outside the file; the section builders sit in the unnamed
// namespace and are reached only through it. It takes no arguments and keeps no state, so each
// call builds the whole tree again and the caller gets its own value. A new section needs a
// builder above and an entry in this object, or it never shows up in the result. The top-level
// force_field is a plain description, whereas the request field a client fills in is forcefield,
// documented in inputs().
JsonValue cg_agent_capabilities_document() {
  // The sections are assembled first and json_sorted receives the finished object, so an entry
  // added to its result afterwards would miss that step. The example catalogue goes through
  // cg_json_value_copy before it is placed in the tree, unlike the sections, which are fresh
  // temporaries. The string kelm-cg.agent.v1 is written four times, in the three contracts and in
  // schema_version, so a version change must touch them all. The objective-request and
  // objective-result schemas named in optimization() carry their own version strings and are not
  // covered by it.
  return common::json_sorted(json_obj({
      {"contracts", json_obj({
                        {"event", JsonValue("kelm-cg.agent.v1")},
                        {"request", JsonValue("kelm-cg.agent.v1")},
                        {"result", JsonValue("kelm-cg.agent.v1")},
                    })},
      {"examples", cg_json_value_copy(cg_agent_example_catalogue())},
      {"force_field", JsonValue("Martini 3 coarse-grained bead assignment")},
      {"inputs", inputs()},
      {"optimization", optimization()},
      {"outputs", texts({"martini_bead_mapping_json", "mapping_template_json", "coarse_grained_pdb",
                         "optional_coarse_grained_trajectory_xtc_dcd_gro_g96_cpt_trr_h5md",
                         "reference_targets_json", "bond_stats_json", "bonded_stats_json",
                         "bonded_parameter_map_json", "bonded_optimization_report",
                         "aa_to_cg_mapping_provenance", "simulation_readiness_json",
                         "martini_topology_itp", "martini_topology_top"})},
      {"polymer_mapping", polymer_mapping()},
      {"schema_version", JsonValue("kelm-cg.agent.v1")},
      {"tool", JsonValue("kelm-cg")},
      {"validation_checks", texts({"source files exist", "coordinate atom count can be read",
                                   "topology atom count can be read when supported",
                                   "coordinate/topology atom counts match",
                                   "target_selection is evaluated when a topology is available",
                                   "template-mode replay preconditions are reported",
                                   "bonded stats path preconditions are reported",
                                   "xtb executable availability is reported when requested",
                                   "optimization runtime/cost estimate is reported"})},
  }));
}

}  // namespace kelm::cg

// The deep preflight behind the training-source gate, the shallow note and
// the validation entry that chains parsing, bundle loading, normalisation,
// resolution, preflight and cache status into one report.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/cache.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/polymer_build.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/common/unicode_text.hpp"

namespace kelm::build {

using namespace kelm::common;
namespace v = view;
namespace fs = std::filesystem;

// Record values of the builder-core reports -------------------------------------------------------

namespace {

// The float is widened before it is stored, so the record holds its exact value: 0.1f is kept as
// 0.10000000149011612, not as the double 0.1.
JsonValue f32(float x) { return JsonValue(static_cast<double>(x)); }
// An empty optional adds no key at all instead of a null, so a reader of these records has to test
// for presence. Floats take the f32 route; the other types go straight into a JsonValue.
template <typename T>
void put_opt(JsonObject& o, std::string_view key, const std::optional<T>& x) {
  if (!x) return;
  if constexpr (std::is_same_v<T, float>)
    o.emplace_back(std::string(key), f32(*x));
  else
    o.emplace_back(std::string(key), JsonValue(*x));
}
// An empty list still gives an array, so keys filled through this helper are present even when
// there is nothing to say.
JsonValue texts(const std::vector<std::string>& list) {
  JsonArray a;
  for (const auto& s : list) a.emplace_back(s);
  return JsonValue(std::move(a));
}

}  // namespace

// Members are appended in the order they should appear, which is why put_opt calls sit between
// unconditional ones. The fallback, energy, force and line-search members show up only where the
// relax run filled them in.
JsonValue build_relax_report_record(const RelaxReport& r) {
  JsonObject o{{"mode", JsonValue(r.mode)},
               {"steps_requested", JsonValue(r.steps_requested)},
               {"steps_executed", JsonValue(r.steps_executed)},
               {"initial_max_clash", f32(r.initial_max_clash)},
               {"final_max_clash", f32(r.final_max_clash)},
               {"rms_displacement", f32(r.rms_displacement)},
               {"initial_overlap_pairs", JsonValue(r.initial_overlap_pairs)},
               {"final_overlap_pairs", JsonValue(r.final_overlap_pairs)}};
  put_opt(o, "movable_atom_count", r.movable_atom_count);
  o.emplace_back("max_atom_displacement_angstrom", f32(r.max_atom_displacement_angstrom));
  put_opt(o, "fallback_mode", r.fallback_mode);
  put_opt(o, "fallback_steps_requested", r.fallback_steps_requested);
  put_opt(o, "fallback_steps_executed", r.fallback_steps_executed);
  put_opt(o, "pre_fallback_max_clash", r.pre_fallback_max_clash);
  put_opt(o, "pre_fallback_overlap_pairs", r.pre_fallback_overlap_pairs);
  put_opt(o, "initial_energy_kcal_mol", r.initial_energy_kcal_mol);
  put_opt(o, "final_energy_kcal_mol", r.final_energy_kcal_mol);
  put_opt(o, "initial_max_force", r.initial_max_force);
  put_opt(o, "final_max_force", r.final_max_force);
  put_opt(o, "accepted_line_search_steps", r.accepted_line_search_steps);
  put_opt(o, "rejected_line_search_steps", r.rejected_line_search_steps);
  put_opt(o, "termination_reason", r.termination_reason);
  put_opt(o, "raw_coordinates", r.raw_coordinates);
  return JsonValue(std::move(o));
}

// The last three members depend on what the summary was made from. With no build and no relax
// report behind it, any of them left empty is simply missing from the record.
JsonValue build_overlap_status_record(const OverlapStatusSummary& s) {
  JsonObject o{{"status", JsonValue(s.status)},
               {"may_report_no_overlaps", JsonValue(s.may_report_no_overlaps)},
               {"metric", JsonValue(s.metric)}};
  put_opt(o, "report_source", s.report_source);
  put_opt(o, "overlap_pairs", s.overlap_pairs);
  put_opt(o, "max_overlap_angstrom", s.max_overlap_angstrom);
  return JsonValue(std::move(o));
}

// The violation and clash arrays are filled first and then moved into the object near the end, so
// they must not be read after that. The minimum distance is left out when the report has none,
// while both arrays are written even when empty.
JsonValue build_qc_report_record(const BuildQcReport& q) {
  JsonArray bonds, clashes;
  for (const auto& b : q.severe_bond_violations)
    bonds.emplace_back(
        JsonObject{{"edge_id", JsonValue(b.edge_id)},
                   {"parent_resid", JsonValue(b.parent_resid)},
                   {"child_resid", JsonValue(b.child_resid)},
                   {"parent_atom", JsonValue(b.parent_atom)},
                   {"child_atom", JsonValue(b.child_atom)},
                   {"measured_distance_angstrom", f32(b.measured_distance_angstrom)},
                   {"expected_distance_angstrom", f32(b.expected_distance_angstrom)}});
  for (const auto& c : q.severe_clash_examples)
    clashes.emplace_back(JsonObject{{"atom_a", JsonValue(c.atom_a)},
                                    {"atom_b", JsonValue(c.atom_b)},
                                    {"distance_angstrom", f32(c.distance_angstrom)}});
  JsonObject o{
      {"inter_residue_bond_count", JsonValue(q.inter_residue_bond_count)},
      {"terminal_connectivity_consistent", JsonValue(q.terminal_connectivity_consistent)},
      {"sequence_token_template_consistent", JsonValue(q.sequence_token_template_consistent)}};
  put_opt(o, "min_nonbonded_distance_angstrom", q.min_nonbonded_distance_angstrom);
  o.emplace_back("severe_nonbonded_clash_count", JsonValue(q.severe_nonbonded_clash_count));
  o.emplace_back("severe_bond_violations", JsonValue(std::move(bonds)));
  o.emplace_back("severe_clash_examples", JsonValue(std::move(clashes)));
  return JsonValue(std::move(o));
}

// Unlike the put_opt members of the other records, hard_fail_reason is written as an explicit null
// when absent, so every solver record has the same set of keys.
JsonValue build_solver_report_record(const BuildSolverReport& r) {
  return JsonValue(
      JsonObject{{"enabled", JsonValue(r.enabled)},
                 {"mode", JsonValue(r.mode)},
                 {"seed", JsonValue(r.seed)},
                 {"passes_requested", JsonValue(r.passes_requested)},
                 {"passes_executed", JsonValue(r.passes_executed)},
                 {"rotatable_edge_count", JsonValue(r.rotatable_edge_count)},
                 {"candidate_evaluations", JsonValue(r.candidate_evaluations)},
                 {"accepted_moves", JsonValue(r.accepted_moves)},
                 {"termination_reason", JsonValue(r.termination_reason)},
                 {"best_score", f32(r.best_score)},
                 {"hard_fail_reason",
                  r.hard_fail_reason ? JsonValue(*r.hard_fail_reason) : JsonValue(nullptr)}});
}

// The metrics are gathered in an object of their own and moved in last. Only the two distance-like
// metrics are optional; the counts and the junction flag are always written.
JsonValue build_assessment_record(const TrainingSourceAssessment& a) {
  JsonObject m;
  put_opt(m, "min_nonbonded_distance_angstrom", a.metrics.min_nonbonded_distance_angstrom);
  put_opt(m, "max_local_bond_ratio", a.metrics.max_local_bond_ratio);
  m.emplace_back("impossible_valence_count", JsonValue(a.metrics.impossible_valence_count));
  m.emplace_back("ambiguous_assignment_count", JsonValue(a.metrics.ambiguous_assignment_count));
  m.emplace_back("junction_consistency_ok", JsonValue(a.metrics.junction_consistency_ok));
  return JsonValue(JsonObject{{"quality", JsonValue(a.quality)},
                              {"parameter_source", JsonValue(a.parameter_source)},
                              {"reasons", texts(a.reasons)},
                              {"metrics", JsonValue(std::move(m))}});
}

JsonValue build_timings_record(const BuildPhaseTimingsMs& t) {
  return JsonValue(JsonObject{{"compile_plan", JsonValue(t.compile_plan)},
                              {"resolve_junctions", JsonValue(t.resolve_junctions)},
                              {"prepare_graph_specs", JsonValue(t.prepare_graph_specs)},
                              {"build_graph", JsonValue(t.build_graph)},
                              {"solver_cleanup", JsonValue(t.solver_cleanup)},
                              {"user_relax", JsonValue(t.user_relax)},
                              {"artifact_write", JsonValue(t.artifact_write)}});
}

// The result is an object keyed by token, not an array. The std::map is walked in key order, so
// the same junctions give the same member order each time. A missing attach atom drops its key,
// but the leaving-atom arrays stay even when empty.
JsonValue build_applied_junction_list(
    const std::map<std::string, AppliedJunctionSummary>& junctions) {
  JsonObject o;
  for (const auto& [token, s] : junctions) {
    JsonObject e;
    put_opt(e, "head_attach_atom", s.head_attach_atom);
    e.emplace_back("head_leaving_atoms", texts(s.head_leaving_atoms));
    put_opt(e, "tail_attach_atom", s.tail_attach_atom);
    e.emplace_back("tail_leaving_atoms", texts(s.tail_leaving_atoms));
    o.emplace_back(token, JsonValue(std::move(e)));
  }
  return JsonValue(std::move(o));
}

// Node ids are copied in graph order and the edge indices are taken over unchanged, so filtering
// or sorting the nodes here would make the edges point at the wrong residues.
RelaxGraph build_relax_graph(const ExpandedGraph& graph) {
  RelaxGraph g;
  g.node_ids.reserve(graph.nodes.size());
  for (const auto& n : graph.nodes) g.node_ids.push_back(n.node_id);
  for (const auto& e : graph.edges)
    g.edges.push_back({e.parent_index, e.child_index, e.parent_attach_atom, e.child_attach_atom});
  g.expanded_root_node_id = graph.expanded_root_node_id;
  g.graph_has_cycle = graph.graph_has_cycle;
  return g;
}

// Failure records ------------------------------------------------------------------------------------------

JsonValue build_failure_diagnostics(
    std::string_view phase, const BuildQcReport* qc,
    const std::map<std::string, AppliedJunctionSummary>& applied_junctions,
    const OverlapStatusSummary& overlap, std::optional<std::string> debug_coordinates,
    std::optional<std::string> raw_coordinates) {
  // The phase comes first. A null qc leaves its member out, for failures that happen before there
  // is a quality report, while junctions and overlap status are written in every case.
  JsonObject o{{"phase", JsonValue(phase)}};
  if (qc) o.emplace_back("qc", build_qc_report_record(*qc));
  o.emplace_back("applied_junctions", build_applied_junction_list(applied_junctions));
  o.emplace_back("overlap_status", build_overlap_status_record(overlap));
  put_opt(o, "debug_coordinates", debug_coordinates);
  put_opt(o, "raw_coordinates", raw_coordinates);
  return JsonValue(std::move(o));
}

JsonValue build_run_failed_event(std::string_view request_id, const ErrorDetail& error,
                                 JsonValue diagnostics) {
  JsonObject o{{"event", JsonValue("run_failed")},
               {"request_id", JsonValue(request_id)},
               {"error", error_detail_record(error)}};
  // A null value stands for "no diagnostics" and is dropped, so the event never carries a null
  // member. The value is moved out, and the parameter is spent afterwards.
  if (!diagnostics.is_null()) o.emplace_back("diagnostics", std::move(diagnostics));
  return JsonValue(std::move(o));
}

// Shallow note and gate ---------------------------------------------------------------------------------

JsonValue build_shallow_preflight_note() {
  // The note uses the member names of a deep summary, so a reader can handle both alike. The empty
  // braces give value-initialised timings, and the three null pointers ask for an overlap status
  // with no build or relax report behind it.
  return JsonValue(JsonObject{
      {"executed", JsonValue(false)},
      {"mode", JsonValue("shallow")},
      {"reason", JsonValue("geometry/QC preflight skipped because validation.depth=shallow; "
                           "default validation is deep")},
      {"timings_ms", build_timings_record({})},
      {"overlap_status",
       build_overlap_status_record(build_overlap_status_summary(nullptr, nullptr, nullptr))}});
}

// Refuses in three steps: the assessment itself fails, its parameter source comes back as
// "rejected", or the files needed by the chosen source fail their check. On success the caller
// gets the assessment, whose parameter_source later decides whether deep preflight builds
// anything.
IssueResult<TrainingSourceAssessment> build_check_training_source(
    const CompiledTargetPlan& plan, const RequestResolution& resolution) {
  auto a = build_assess_training_source(
      {resolution.source_coordinates, resolution.source_charge_manifest, resolution.source_topology,
       resolution.source_forcefield_ref},
      plan.node_specs, plan.applied_junctions);
  if (!a)
    return std::unexpected(
        build_error_detail("E_SOURCE_GEOMETRY", "/source_ref/bundle_path", a.error().to_string()));
  if (a->parameter_source == "rejected") {
    std::string reasons;
    // The separator goes in front of each reason except the first, so "a" and "b" give "a, b". If
    // the list is empty the text stays empty and the generic message below is used.
    for (const auto& r : a->reasons) reasons += (reasons.empty() ? "" : ", ") + r;
    return std::unexpected(build_error_detail(
        "E_SOURCE_UNRELIABLE", "/source_ref/bundle_path",
        reasons.empty() ? std::string("training source is unreliable and no trusted fallback "
                                      "parameter source is available")
                        : "training source is unreliable: " + reasons));
  }
  // This has to follow the rejection test, because which files are checked depends on the
  // parameter source that was chosen. Here a filled optional means failure, the reverse of the
  // expected values around it.
  if (auto unreadable =
          build_check_route_sources(resolution.source_charge_manifest,
                                    resolution.source_topology, a->parameter_source))
    return std::unexpected(std::move(*unreadable));
  return std::move(*a);
}

// Each character gives exactly one ASCII byte, with anything outside letters and digits turned
// into an underscore, so "run/7 b" becomes "run_7_b". Slashes and dots therefore cannot add path
// parts to the folder name.
std::string build_preflight_scratch_prefix(std::string_view request_id) {
  // The id only labels the folder (process id and clock make it unique);
  // its head keeps the name well inside the file system's name limit.
  constexpr std::size_t kIdChars = 64;
  std::string id;
  for (char32_t c : unicode_chars(request_id)) {
    // Tested before appending, so the label stops at exactly 64 bytes. Since each kept or replaced
    // character is one byte, the cut cannot split a multi-byte character.
    if (id.size() == kIdChars) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    id += keep ? static_cast<char>(c) : '_';
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch would give a negative count; it is written as 0 so that the name
  // keeps its plain form without a minus sign.
  return fmt::format("kelm_build_preflight_{}_{}_{}", id, static_cast<long>(::getpid()),
                     ns < 0 ? 0 : ns);
}

// Deep preflight ------------------------------------------------------------------------------------------

namespace {

// The folder the environment names for temporary files, as the standard
// library looks it up, for messages.
std::string temp_dir_named() {
  // The first variable that is set wins, even if its value is empty, since getenv returns null
  // only for an unset name. The result is used for wording alone; the folder itself comes from
  // temp_directory_path.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
    if (const char* v = std::getenv(name)) return v;
  return "/tmp";
}

// The scratch folder: made exclusively by mkdtemp, removed on every path out.
class ScratchDir {
 public:
  // An empty path means create never succeeded, so there is nothing to remove. The error_code
  // overload keeps a failed removal from throwing out of a destructor; such a failure is ignored.
  // One object owns one folder, so it should stay a local and not be copied.
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  // Call it once per object: a second success would overwrite path_, and the first folder would no
  // longer be removed.
  [[nodiscard]] std::expected<void, std::string> create(std::string_view prefix) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(fmt::format("temporary directory '{}' is unusable: {}",
                                               temp_dir_named(), ec.message()));
    std::string templ = (tmp / (std::string(prefix) + "_XXXXXX")).string();
    // mkdtemp replaces the six X characters in place and creates the folder in the same step,
    // which is why it needs a writable buffer and why templ holds the real name only after
    // success.
    if (!::mkdtemp(templ.data()))
      return std::unexpected(fmt::format("failed to create preflight scratch directory '{}': {}",
                                         templ, std::strerror(errno)));
    // Set only after the folder exists, so the destructor never removes something this object did
    // not create.
    path_ = templ;
    return {};
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Positions keep the atom order, so two snapshots of the same structure can be compared index by
// index.
std::vector<Point3> atom_positions(const std::vector<BuiltAtom>& atoms) {
  std::vector<Point3> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(a.coords);
  return out;
}

// Adapts a single error to the list form that the preflight functions return.
std::unexpected<std::vector<ErrorDetail>> one(ErrorDetail d) {
  return std::unexpected(std::vector<ErrorDetail>{std::move(d)});
}

// The test is rearranged so that it cannot wrap itself: for b = 5, any a above UINT64_MAX - 5
// gives UINT64_MAX, and a equal to it gives the exact sum, which is also UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Holds the plan next to the assessment made from it, so a caller cannot end up with a plan that
// has not passed the gate.
struct GatedPlan {
  CompiledTargetPlan plan;
  TrainingSourceAssessment assessment;
};

// The plan and the training-source gate, the checks a run passes before it builds.
std::expected<GatedPlan, std::vector<ErrorDetail>> compile_and_gate(
    const JsonValue& request, const JsonValue& bundle, const RequestResolution& resolution) {
  // The issue collection already expanded this request with the same seed.
  auto plan = resolution.expanded_graph
                  ? build_compile_expanded_plan(request, bundle, resolution.expanded_graph)
                  : build_compile_target_plan(request, bundle, resolution.resolved_seed);
  // Errors from either way of compiling are reported alike. The expanded graph is reused when
  // resolution has one; otherwise the plan is compiled with the resolved seed.
  if (!plan) return one(std::move(plan.error()));
  // The gate reads the node specs and applied junctions of the plan, so compilation has to succeed
  // first.
  auto assessment = build_check_training_source(*plan, resolution);
  if (!assessment) return one(std::move(assessment.error()));
  return GatedPlan{std::move(*plan), std::move(*assessment)};
}

}  // namespace

// Runs the gate, then either explains why geometry is skipped or builds the polymer in a scratch
// folder. The built structure passes through the automatic spring relax, the relax the user asked
// for and the synthetic bonded cleanup, in that order, before the final QC verdict. Each stage
// works on the same BuiltPolymer, so moving one changes what the next sees. Any error ends the run
// with a one-element list.
[[nodiscard]] std::expected<JsonValue, std::vector<ErrorDetail>> build_deep_preflight(
    const JsonValue& request, const JsonValue& bundle, const RequestResolution& resolution,
    const PreflightHooks& hooks) {
  auto gated = compile_and_gate(request, bundle, resolution);
  if (!gated) return std::unexpected(std::move(gated.error()));
  // These point into gated, which must stay in scope and unmoved until the function returns.
  const CompiledTargetPlan* plan = &gated->plan;
  const TrainingSourceAssessment* assessment = &gated->assessment;
  // "executed" has to remain the first member: the success path flips it to true through front()
  // and does not look it up by name.
  JsonObject summary{{"executed", JsonValue(false)}};
  // Shared by the skipped and the executed path, so both describe the plan with the same members
  // in the same order.
  const auto plan_members = [&](JsonObject& o) {
    o.emplace_back("base_conformation_mode", JsonValue(plan->base_conformation_mode));
    o.emplace_back("target_residue_count",
                   JsonValue(static_cast<std::uint64_t>(plan->graph.nodes.size())));
    o.emplace_back("applied_junctions", build_applied_junction_list(plan->applied_junctions));
  };
  // Only "synthetic_pdb" leads to a build. Any other accepted source returns a successful summary
  // that keeps "executed" false, so the request can still be valid although no geometry was
  // checked.
  if (assessment->parameter_source != "synthetic_pdb") {
    summary.emplace_back("mode", JsonValue("deep"));
    summary.emplace_back(
        "reason",
        JsonValue(fmt::format("geometry/QC preflight skipped because training source was "
                              "marked '{}' and fallback parameter source '{}' was selected",
                              assessment->quality, assessment->parameter_source)));
    plan_members(summary);
    summary.emplace_back("timings_ms", build_timings_record(plan->timings_ms));
    summary.emplace_back("overlap_status", build_overlap_status_record(build_overlap_status_summary(
                                               nullptr, nullptr, nullptr)));
    summary.emplace_back("parameter_source_decision", build_assessment_record(*assessment));
    return JsonValue(std::move(summary));
  }

  // Declared ahead of the build so that the folder outlives everything written into it and is
  // removed on each return below, including the error returns.
  ScratchDir scratch;
  if (auto made = scratch.create(build_preflight_scratch_prefix(v::text(request, "request_id")));
      !made)
    return one(build_error_detail("E_OUTPUT_WRITE", std::nullopt, made.error()));
  const std::string coords = (fs::path(scratch.path()) / "preflight_coordinates.pdb").string();
  const std::string raw = (fs::path(scratch.path()) / "preflight_raw_coordinates.pdb").string();
  // A null relax decides two things further down: the builder is told to enforce QC itself, and
  // the user relax step is left out.
  const JsonValue* real = v::at(request, "realization");
  const JsonValue* relax = v::at(real, "relax");
  // A copy, because the plan is const here. The phases already timed during compilation are kept,
  // and those run below are filled in on top.
  BuildPhaseTimingsMs timings = plan->timings_ms;

  // "inherit" is turned into "training" before the build, so the hook never sees the word
  // "inherit". Other modes pass through as given.
  std::string stereo(v::text(v::at(v::at(request, "target"), "stereochemistry"), "mode"));
  if (stereo == "inherit") stereo = "training";
  const std::uint64_t t0 = build_monotonic_ns();
  // QC is enforced inside the build only when no user relax follows. With one pending, the atoms
  // may still move, so the decision is left to the QC test after all cleanup.
  auto built = hooks.build_from_graph(
      PreflightBuildInput{request, bundle, resolution, *plan, stereo, relax == nullptr, coords});
  timings.build_graph = build_elapsed_ms(t0);
  if (!built)
    return one(build_error_detail("E_SOURCE_GEOMETRY", "/source_ref/bundle_path",
                                  "preflight build failed: " + built.error().to_string()));
  BuiltPolymer& b = *built;
  // Must be taken before the first relax, since the following steps receive the structure itself.
  // It is the starting point for the displacement when two cleanup reports are merged.
  const std::vector<Point3> before = atom_positions(b.structure.atoms);
  const RelaxGraph relax_graph = build_relax_graph(plan->graph);

  std::optional<RelaxReport> cleanup_report;
  // This runs whether or not the user asked for a relax. Its report is optional, so cleanup_report
  // may still be empty afterwards.
  auto auto_spring = build_auto_spring_relax(b, relax_graph, v::text(real, "conformation_mode"),
                                             b.qc_context, b.qc);
  cleanup_report = std::move(auto_spring.report);
  // Assigned here and added to later, so solver_cleanup ends up covering both the spring relax and
  // the synthetic cleanup.
  timings.solver_cleanup = auto_spring.elapsed_ms;

  std::optional<RelaxReport> relax_report;
  if (relax) {
    RelaxSpec spec;
    spec.mode = std::string(v::text(relax, "mode"));
    spec.steps = v::opt_u64(relax, "steps");
    // A missing number leaves the default of RelaxSpec in place. The JSON value is a double and is
    // narrowed to the float the relax works with.
    if (auto s = v::opt_num(relax, "step_scale")) spec.step_scale = static_cast<float>(*s);
    if (auto s = v::opt_num(relax, "clash_scale")) spec.clash_scale = static_cast<float>(*s);
    const std::uint64_t t1 = build_monotonic_ns();
    relax_report = build_user_relax(b, relax_graph, b.step_length_angstrom, spec, raw);
    timings.user_relax = build_elapsed_ms(t1);
    // The user relax may have moved atoms, so the earlier report no longer describes them. The
    // synthetic cleanup takes b.qc as input and needs the fresh one.
    b.qc = build_qc_report(b.structure.atoms, b.structure.bonds, b.qc_context);
  }

  auto synthetic = build_synthetic_bonded_cleanup(
      b, b.qc_context, b.qc, resolution.source_coordinates, resolution.source_charge_manifest);
  // Saturating, so a sum too large for the counter stays at its maximum instead of wrapping round
  // to a small time.
  timings.solver_cleanup = saturating_add(timings.solver_cleanup, synthetic.elapsed_ms);
  // With two reports they are merged into one, using positions from just after the build and from
  // now; that span includes any user relax in between. With only the synthetic report, it is taken
  // as it is. Without it, the spring result, if any, stands.
  if (synthetic.report) {
    const std::vector<Point3> after = atom_positions(b.structure.atoms);
    cleanup_report = cleanup_report
                         ? build_summarize_relax(std::move(*cleanup_report),
                                                 std::move(*synthetic.report), before, after)
                         : std::move(*synthetic.report);
  }
  // The final verdict on the structure. It comes after every step that can move atoms, and it is
  // the one that counts when the build was told not to enforce QC.
  if (auto qc = build_qc_failure_message(b.qc); !qc)
    return one(build_error_detail(
        "E_SOURCE_GEOMETRY", "/source_ref/bundle_path",
        "preflight QC failed after synthetic topology cleanup: " + qc.error().to_string()));
  // Missing reports are passed as null pointers, so the summary can tell "did not run" from "ran".
  // The pointers refer to locals of this function.
  const OverlapStatusSummary overlap = build_overlap_status_summary(
      &b, cleanup_report ? &*cleanup_report : nullptr, relax_report ? &*relax_report : nullptr);

  // Only reached when the build and the final QC have passed, so "executed" is true only in a
  // summary of a completed preflight.
  summary.front().second = JsonValue(true);
  plan_members(summary);
  summary.emplace_back("timings_ms", build_timings_record(timings));
  summary.emplace_back("qc", build_qc_report_record(b.qc));
  // Solver, cleanup and relax members appear only when that step left a report, so a missing key
  // means there is none and not that it failed.
  if (b.solver) summary.emplace_back("solver", build_solver_report_record(*b.solver));
  if (cleanup_report)
    summary.emplace_back("solver_cleanup", build_relax_report_record(*cleanup_report));
  if (relax_report) summary.emplace_back("relax", build_relax_report_record(*relax_report));
  summary.emplace_back("overlap_status", build_overlap_status_record(overlap));
  summary.emplace_back("parameter_source_decision", build_assessment_record(*assessment));
  return JsonValue(std::move(summary));
}

// The hooks are built once, on first use, and shared by later callers; C++ makes that
// initialisation safe across threads. Tests or other callers can pass their own hooks to the
// validation entry instead.
const PreflightHooks& build_default_preflight_hooks() {
  static const PreflightHooks hooks{
      [](const PreflightBuildInput& in) -> kelm::build::BuildResult<BuiltPolymer> {
        PolymerBuildInput b;
        b.artifact_path = in.resolution.source_coordinates;
        // Falls back to 0 when the bundle gives no usable training_oligomer_n, leaving it to the
        // builder to deal with that value.
        b.nmer =
            v::opt_u64(v::at(in.bundle, "training_context"), "training_oligomer_n").value_or(0);
        b.nodes = in.plan.node_specs;
        b.edges = in.plan.edge_specs;
        b.root = in.plan.root_node_index;
        b.mode = in.plan.base_conformation_mode;
        b.tacticity = in.stereochemistry;
        b.seed = in.resolution.resolved_seed;
        b.enforce_qc = in.enforce_qc;
        b.coordinates_path = in.output_coordinates;
        return build_polymer_from_graph(b);
      },
      build_record_preflight_cache};
  return hooks;
}

// Validation entry ------------------------------------------------------------------------------------------

namespace {

// Gives each issue its finished JSON form, because failure() puts the list straight into its
// output without the report conversion used on success.
JsonValue issue_list(const std::vector<ErrorDetail>& issues) {
  JsonArray a;
  a.reserve(issues.size());
  for (const auto& d : issues) a.push_back(build_error_detail_to_json(d));
  return JsonValue(std::move(a));
}

// Every rejection leaves through here, so all share one set of keys, with "warnings" present even
// when empty, and one exit code. The object is sorted as a last step, so the order written here
// does not matter.
std::pair<int, JsonValue> failure(const std::vector<ErrorDetail>& errors,
                                  const std::vector<ErrorDetail>& warnings) {
  return {kBuildExitRejected,
          json_sorted(JsonValue(JsonObject{{"errors", issue_list(errors)},
                                           {"schema_version", JsonValue(kRequestSchemaVersion)},
                                           {"status", JsonValue("error")},
                                           {"valid", JsonValue(false)},
                                           {"warnings", issue_list(warnings)}}))};
}

}  // namespace

std::pair<int, JsonValue> build_validate_agent_request(std::string_view text) {
  return build_validate_agent_request(text, build_default_preflight_hooks());
}

// A chain in which each stage needs the result of the one before and the first failure ends it.
// Failures up to and including resolution carry an empty warnings list; from then on the warnings
// held by the resolution are reported with the errors. The hooks supply only the build and the
// cache recording.
std::pair<int, JsonValue> build_validate_agent_request(std::string_view text,
                                                       const PreflightHooks& hooks) {
  auto parsed = build_parse_request_json(text);
  if (!parsed) return failure({parsed.error()}, {});
  auto bundle =
      build_load_source_bundle(std::string(v::text(v::at(*parsed, "source_ref"), "bundle_path")));
  if (!bundle) return failure({bundle.error()}, {});
  auto normalized = build_normalize_target_mode(*parsed, *bundle);
  if (!normalized) return failure(normalized.error(), {});
  // A reference into normalized, which must therefore live to the end. The next call moves out
  // only its warnings and summary, so the request stays intact.
  const JsonValue& request = normalized->request;
  auto resolution = build_resolve_request(request, *bundle, std::move(normalized->warnings),
                                          std::move(normalized->summary));
  if (!resolution) return failure(resolution.error(), {});
  const JsonValue* validation = v::at(request, "validation");
  auto depth = build_parse_validation_depth(v::text(validation, "depth"));
  if (!depth) return failure({depth.error()}, resolution->warnings);
  // A mode that does not parse counts as "off", so nothing is recorded for it.
  const std::string cache_mode =
      build_parse_cache_mode(v::text(validation, "cache_mode")).value_or("off");
  const auto cache_dir = v::opt_text(validation, "cache_dir");
  JsonValue preflight, status;
  if (*depth == "deep") {
    auto summary = build_deep_preflight(request, *bundle, *resolution, hooks);
    if (!summary) return failure(summary.error(), resolution->warnings);
    preflight = std::move(*summary);
    // With caching off this status is already the final one. Otherwise it is a draft that the
    // recorder takes over and replaces.
    status = build_preflight_cache_status(resolution->normalized_request,
                                          resolution->resolved_inputs, cache_mode, cache_dir, true,
                                          cache_mode == "off" ? "disabled" : "ready", std::nullopt);
    if (cache_mode != "off") {
      // Recording comes after a successful preflight, so a failed one is never stored. If
      // recording itself fails, the whole request is rejected even though its geometry passed. The
      // moved-out status is refilled on the next line but one.
      auto recorded = hooks.record_cache(request, *resolution, preflight, std::move(status));
      if (!recorded) return failure(recorded.error(), resolution->warnings);
      status = std::move(*recorded);
    }
  } else {
    // Nothing is built, but what a run refuses before building is refused here too.
    if (auto gated = compile_and_gate(request, *bundle, *resolution); !gated)
      return failure(gated.error(), resolution->warnings);
    // A shallow run has no result worth storing, so the recorder is not called even when caching
    // is on; the status then says "not_recorded" and gives the reason.
    status = build_preflight_cache_status(
        resolution->normalized_request, resolution->resolved_inputs, cache_mode, cache_dir, false,
        cache_mode == "off" ? "disabled" : "not_recorded", "shallow_validation");
    preflight = build_shallow_preflight_note();
  }
  JsonArray warnings;
  // Warnings go in as plain records here, not through issue_list, because the report as a whole is
  // converted afterwards.
  for (const auto& w : resolution->warnings) warnings.push_back(error_detail_record(w));
  JsonValue report(JsonObject{{"schema_version", JsonValue(kRequestSchemaVersion)},
                              {"status", JsonValue("ok")},
                              {"valid", JsonValue(true)},
                              {"normalized_request", resolution->normalized_request},
                              {"resolved_inputs", resolution->resolved_inputs},
                              {"preflight_cache", std::move(status)},
                              {"preflight", std::move(preflight)},
                              {"warnings", JsonValue(std::move(warnings))}});
  auto value = build_validation_report_to_json(report);
  if (!value)  // the report's own records always write; kept as an issue should that ever change
    return failure(
        {build_error_detail("E_RUNTIME_BUILD", std::nullopt, "internal fault: " + value.error())},
        resolution->warnings);
  return {kBuildExitOk, std::move(*value)};
}

}  // namespace kelm::build

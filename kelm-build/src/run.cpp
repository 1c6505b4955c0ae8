// The build run: request text to member structures, artifacts, manifests,
// events and the result envelope.

#include "kelm/build/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "numeric.hpp"
#include "json_view.hpp"
#include "kelm/build/agent.hpp"
#include "kelm/build/align.hpp"
#include "kelm/build/bond_graph.hpp"
#include "kelm/build/cache.hpp"
#include "kelm/build/charges.hpp"
#include "kelm/build/collections.hpp"
#include "kelm/build/issues.hpp"
#include "kelm/build/polymer_build.hpp"
#include "kelm/build/relax.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/topology_graph_doc.hpp"
#include "kelm/build/validate.hpp"
#include "kelm/structure/amber.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"
#include "kelm/topology/serialize.hpp"
#include "kelm/common/unicode_text.hpp"
#include <algorithm>
#include <cmath>

namespace kelm::build {

namespace v = view;
namespace fs = std::filesystem;
using kelm::common::error_detail_record;
using kelm::common::JsonObject;

namespace {

// Keeps the order of the input, so the first error or warning stays first in the answer.
JsonArray detail_list(const std::vector<ErrorDetail>& ds) {
  JsonArray a;
  for (const auto& d : ds) a.push_back(error_detail_record(d));
  return a;
}

// What a failed step hands up: the exit code and the finished error envelope. Steps return it as
// an optional, where empty means success.
struct RunFailure {
  int code;
  JsonValue envelope;
};

// The kind and request id come first, then the extra members in the order given. Names are not
// checked for repeats, so callers must not pass "event" or "request_id" again.
JsonValue event(std::string_view kind, std::string_view request_id, JsonObject more = {}) {
  JsonObject o{{"event", JsonValue(kind)}, {"request_id", JsonValue(request_id)}};
  for (auto& m : more) o.push_back(std::move(m));
  return JsonValue(std::move(o));
}

// Writes an absent text as null, so the key stays visible in the record, unlike the places that
// omit it.
JsonValue opt_json(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue(nullptr);
}

JsonValue text_list(const std::vector<std::string>& xs) {
  JsonArray a;
  a.reserve(xs.size());
  for (const auto& x : xs) a.emplace_back(x);
  return JsonValue(std::move(a));
}

// Whole-file write through a temporary file and rename; the OS text on failure.
[[nodiscard]] std::expected<void, std::string> write_artifact_text(const std::string& path,
                                                                   std::string_view text) {
  // The folder has to exist before the file can be created in it. Either failure comes back as
  // plain text, and the caller adds the error code and pointer.
  if (auto made = build_ensure_parent_dir(path); !made) return std::unexpected(made.error());
  auto w = kelm::structure::write_file_atomic(path, text, sylo::core::LinkAtPath::Replace);
  if (!w) return std::unexpected(w.error().message());
  return {};
}

[[nodiscard]] std::expected<void, std::string> copy_file(const std::string& from,
                                                         const std::string& to) {
  // Reads the whole source into memory and then writes it through write_artifact_text, so the
  // target appears complete or not at all, and its folder is made when needed.
  auto data = build_read_regular_file(from);
  if (!data) return std::unexpected(data.error());
  return write_artifact_text(to, *data);
}

// Takes a snapshot by value, so it stays as it was when a later step moves the atoms.
std::vector<Point3> positions(const std::vector<BuiltAtom>& atoms) {
  std::vector<Point3> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(a.coords);
  return out;
}

// One built structure with its reports. cleanup covers the automatic steps and relax the requested
// one; either is empty when that step gave no report. coordinates is the path really written,
// which may differ from the requested one after the mmCIF fallback.
struct Member {
  std::optional<RelaxReport> cleanup;
  std::string coordinates;
  BuiltPolymer built;
  std::uint64_t seed = 0;
  std::optional<RelaxReport> relax;
};

// How a path stood before the run wrote it: a file the run creates or
// replaces differs from its mark afterwards (writes go through a temporary
// and a rename, so even an equal text comes back under a new inode).
struct FileMark {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  // Compares member by member, so a change in any of them, such as a new inode of the same size,
  // counts as a change.
  friend bool operator==(const FileMark&, const FileMark&) = default;
};

FileMark file_mark(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link at the path is not taken for a regular
  // file. When the query fails the default mark with exists = false is returned, the same as for a
  // missing file.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {
      true,       S_ISREG(st.st_mode),
      st.st_dev,  st.st_ino,
      st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The artifact paths of one run. Before the first write to a path its state
// is marked and an existing file is kept as a hard link in a private folder
// beside it; a failed run then takes back what it wrote and puts the earlier
// files back, so a folder holds either the new set or the one before.
class ArtifactGuard {
 public:
  // Copying is forbidden because two guards would own the same backup links and remove them twice.
  // A Run holds one, so it is passed by reference.
  ArtifactGuard() = default;
  ArtifactGuard(const ArtifactGuard&) = delete;
  ArtifactGuard& operator=(const ArtifactGuard&) = delete;
  ~ArtifactGuard() { drop_backups(); }

  // Marks a path before the run writes it (once; later calls keep the first mark).
  void will_write(const std::string& path) {
    // The first mark shows the state before the run. A later mark could describe the run's own
    // output, and a rollback would then mistake that for the earlier file.
    if (entries_.contains(path)) return;
    Entry e{file_mark(path), {}};
    if (e.before.regular) {
      const std::string dir = backup_dir(fs::path(path).parent_path().string());
      if (!dir.empty()) {
        // The number of entries serves as the file name. It grows with each new path, so two
        // backups in one folder can't clash even if their targets have similar names.
        std::string keep = fmt::format("{}/{}", dir, entries_.size());
        // The hard link keeps the earlier content reachable without copying it: when a rename
        // replaces the path, the old inode lives on under the backup name. Link and target must be
        // on one file system, which is why the folder sits beside the file.
        if (::link(path.c_str(), keep.c_str()) == 0) e.backup = std::move(keep);
      }
    }
    entries_.emplace(path, std::move(e));
  }

  // Removes what the run created or replaced and restores the files it replaced.
  void roll_back() {
    for (auto& [path, e] : entries_) {
      const FileMark now = file_mark(path);
      // An unchanged mark means that the run never got to this path, so the file there is left
      // alone.
      if (now == e.before) continue;
      if (!e.backup.empty()) {
        // rename puts the earlier file back in a single step and removes whatever the run had
        // written there. Clearing the name afterwards tells drop_backups that this link is gone.
        if (::rename(e.backup.c_str(), path.c_str()) == 0) e.backup.clear();
      } else if (now.regular) {
        ::unlink(path.c_str());
      }
    }
    drop_backups();
  }

 private:
  struct Entry {
    // The state at the first mark, against which roll_back compares the present one.
    FileMark before;
    std::string backup;  // hard link to the earlier file, when there was one
  };

  std::string backup_dir(std::string parent) {
    // A bare file name has no parent path, and its folder is the current directory.
    if (parent.empty()) parent = ".";
    if (auto it = dirs_.find(parent); it != dirs_.end()) return it->second;
    std::string templ = parent + "/.kelm-build-previous-XXXXXX";
    // mkdtemp fills in the six X characters in place and creates the folder with access for its
    // owner only. On failure an empty string is stored, so the attempt is not repeated for further
    // files in the same folder.
    std::string dir = ::mkdtemp(templ.data()) ? templ : std::string();
    dirs_.emplace(parent, dir);
    return dir;
  }

  void drop_backups() {
    // Links go before their folders, since rmdir removes empty directories only. Names and folders
    // are cleared on the way, so the destructor finds nothing more to do after a rollback.
    for (auto& [path, e] : entries_)
      if (!e.backup.empty()) ::unlink(e.backup.c_str()), e.backup.clear();
    for (const auto& [parent, dir] : dirs_)
      if (!dir.empty()) ::rmdir(dir.c_str());
    dirs_.clear();
  }

  // Keyed by the path text as given, so two spellings of one file are two entries.
  std::map<std::string, Entry> entries_;
  // Maps a parent folder to its backup folder, with an empty string where none could be made.
  std::map<std::string, std::string> dirs_;
};

// Resolved artifact paths; an absent key is not written.
struct RunArtifacts {
  // Filled from the resolved record through the key table below, so a new artifact needs both a
  // member here and a row there.
  std::optional<std::string> coordinates;
  std::optional<std::string> raw_coordinates;
  std::optional<std::string> build_manifest;
  std::optional<std::string> charge_manifest;
  std::optional<std::string> inpcrd;
  std::optional<std::string> topology;
  std::optional<std::string> topology_graph;
  std::optional<std::string> ensemble_manifest;
  std::optional<std::string> forcefield_ref;
};

// The keys of the resolved artifact record, in its field order.
constexpr std::pair<std::string_view, std::optional<std::string> RunArtifacts::*>
    kRunArtifactKeys[] = {
        {"coordinates", &RunArtifacts::coordinates},
        {"raw_coordinates", &RunArtifacts::raw_coordinates},
        {"build_manifest", &RunArtifacts::build_manifest},
        {"charge_manifest", &RunArtifacts::charge_manifest},
        {"inpcrd", &RunArtifacts::inpcrd},
        {"topology", &RunArtifacts::topology},
        {"topology_graph", &RunArtifacts::topology_graph},
        {"ensemble_manifest", &RunArtifacts::ensemble_manifest},
        {"forcefield_ref", &RunArtifacts::forcefield_ref},
};

// What the run reads of the validated request and its source bundle, taken
// once when the request is resolved.
struct RunRequest {
  // source_ref and the bundle
  std::string bundle_path;
  std::string bundle_id;
  // Zero when the bundle doesn't state it.
  std::uint64_t training_oligomer_n = 0;
  JsonValue training_context;
  // The bundle's own text, not yet resolved against the bundle's folder. charge_handoff resolves
  // it before use, and the charge manifest shows it as written here.
  std::optional<std::string> source_topology_ref;
  // target
  JsonValue target;  // the whole record, kept in the manifest
  std::string target_mode;
  std::string termini_head;
  std::string termini_tail;
  std::string stereo_mode;
  // realization
  std::string conformation_mode;
  // Left empty when not given. build_members then uses 4 for an ensemble, and other modes ignore
  // it.
  std::optional<std::uint64_t> ensemble_size;
  std::optional<std::string> alignment_axis;
  // Set exactly when the request has a relax record, so has_value decides whether the requested
  // relaxation runs. The record beside it keeps the original for the manifest.
  std::optional<RelaxSpec> relax;
  JsonValue relax_record = JsonValue(nullptr);  // null without a relax
  std::string qc_policy;
  RunArtifacts artifacts;
};

std::optional<std::string> opt_string(std::optional<std::string_view> s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Artifact paths come from the resolved record passed in, not from the request, because that one
// has the derived paths and leaves out what must not be written.
RunRequest read_run_request(const JsonValue& request, const JsonValue& bundle,
                            const JsonValue& artifacts) {
  RunRequest r;
  r.bundle_path = std::string(v::text(v::at(request, "source_ref"), "bundle_path"));
  r.bundle_id = std::string(v::text(bundle, "bundle_id"));
  const JsonValue* context = v::at(bundle, "training_context");
  r.training_oligomer_n = v::opt_u64(context, "training_oligomer_n").value_or(0);
  r.training_context = context ? *context : JsonValue(nullptr);
  r.source_topology_ref =
      opt_string(v::opt_text(v::at(bundle, "artifacts"), "source_topology_ref"));

  const JsonValue* target = v::at(request, "target");
  r.target = target ? *target : JsonValue(nullptr);
  r.target_mode = std::string(v::text(target, "mode"));
  const JsonValue* termini = v::at(target, "termini");
  r.termini_head = std::string(v::text(termini, "head"));
  r.termini_tail = std::string(v::text(termini, "tail"));
  r.stereo_mode = std::string(v::text(v::at(target, "stereochemistry"), "mode"));

  const JsonValue* real = v::at(request, "realization");
  r.conformation_mode = std::string(v::text(real, "conformation_mode"));
  r.ensemble_size = v::opt_u64(real, "ensemble_size");
  r.alignment_axis = opt_string(v::opt_text(real, "alignment_axis"));
  // The presence of the record turns the relaxation on, even if its members are missing. A missing
  // scale keeps the default of RelaxSpec, and given numbers are narrowed to float.
  if (const JsonValue* relax = v::at(real, "relax")) {
    RelaxSpec spec;
    spec.mode = std::string(v::text(relax, "mode"));
    spec.steps = v::opt_u64(relax, "steps");
    if (auto s = v::opt_num(relax, "step_scale")) spec.step_scale = static_cast<float>(*s);
    if (auto s = v::opt_num(relax, "clash_scale")) spec.clash_scale = static_cast<float>(*s);
    r.relax = std::move(spec);
    r.relax_record = *relax;
  }
  r.qc_policy = std::string(v::text(real, "qc_policy"));

  // Walks the key table and assigns through member pointers, so reading stays in step with it. A
  // key missing from the record leaves its member empty.
  for (const auto& [key, member] : kRunArtifactKeys)
    r.artifacts.*member = opt_string(v::opt_text(artifacts, key));
  return r;
}

// A path the run always writes ("" when the resolution left it out).
std::string required(const std::optional<std::string>& path) { return path.value_or(""); }

// State of one run.
struct Run {
  bool stream = false;
  std::uint64_t start_ns = 0;
  std::string request_id;
  JsonValue bundle;
  // The request after target-mode normalisation, so its mode may differ from the one the caller
  // sent.
  JsonValue request;  // normalised
  RunRequest req;     // its fields, read once
  RequestResolution res;
  CompiledTargetPlan plan;
  TrainingSourceAssessment assessment;
  // salvage_policy says what the request allows, salvaged what took place. The second is set only
  // when a failed quality check was let through, and it changes the status and exit code.
  bool salvage_policy = false;
  bool salvaged = false;
  // Collected in order across the run: resolution first, then cache, then the build steps. They
  // are turned into records late in finish, so a step that warns has to come before that.
  std::vector<ErrorDetail> warnings;
  std::vector<Member> members;
  BuildPhaseTimingsMs timings;
  // Files this run wrote with their digests taken on the way.
  std::map<std::string, WrittenFile> written;
  // Every artifact path this run may write; a failed write sets `discard`
  // so that the run's artifacts are taken back rather than left behind
  // without a manifest.
  ArtifactGuard outputs;
  // Mutable because output_error is const and is also called by steps that hold the run by const
  // reference.
  mutable bool discard = false;

  // Marks a path (and its mmCIF fallback) before the run writes it.
  void will_write(const std::string& path) {
    // The writer picks the format at write time, so the final name is not known yet. Marking both
    // lets a rollback cover whichever of the two appears.
    outputs.will_write(path);
    outputs.will_write(kelm::structure::structure_mmcif_fallback_path(path));
  }

  void emit(JsonValue ev) const { build_emit_run_event(ev, stream); }

  RunFailure fail(int code, std::vector<ErrorDetail> errors,
                  std::vector<ErrorDetail> warnings_out = {}, JsonValue diagnostics = nullptr,
                  bool emit_failed = false) const {
    // The event carries the first error only, while the envelope holds the full list. It is sent
    // before the diagnostics are moved into the envelope.
    if (emit_failed && !errors.empty())
      emit(build_run_failed_event(request_id, errors.front(), diagnostics));
    JsonValue env = build_error_envelope(request_id, detail_list(errors), detail_list(warnings_out),
                                         std::move(diagnostics));
    // If the envelope can't be converted to its described form, the plain record is returned, so a
    // failure still has an answer.
    auto value = build_error_envelope_to_json(env);
    return {code, value ? std::move(*value) : std::move(env)};
  }
  RunFailure output_error(std::optional<std::string> path, std::string message) const {
    // Setting the flag here means that a step failing through output_error has its files taken
    // back. A step that uses fail directly leaves it unset, which build_members relies on to keep
    // debug files.
    discard = true;
    return fail(kBuildExitFailed,
                {build_error_detail("E_OUTPUT_WRITE", std::move(path), std::move(message))});
  }

  void add_time(std::uint64_t& field, std::uint64_t t0) const {
    // The addition saturates, so a long total stays at the maximum instead of wrapping to a small
    // number.
    field = sat_add(field, build_elapsed_ms(t0));
  }
};

// The folder of an output path, made before the write; a failure there is
// the run's output error, in the form the write itself would have reported.
[[nodiscard]] std::optional<RunFailure> make_parent_dir(const Run& run, const std::string& path,
                                                        std::optional<std::string> pointer,
                                                        bool io_prefix) {
  auto made = build_ensure_parent_dir(path);
  if (made) return std::nullopt;
  // The prefix adds the wording of an I/O BuildError for callers whose write reports such errors.
  // The others report the bare text.
  return run.output_error(std::move(pointer),
                          io_prefix ? BuildError::io(made.error()).to_string() : made.error());
}

// For parameter sources other than the synthetic one, a failed check doesn't stop the run: it is
// noted in the solver report and, if asked, as a warning. A value from build_qc_failure_message
// means passed and an error means failed, so returning on a value is the good case.
void judge_fallback_qc(Run& run, BuiltPolymer& b, bool warn) {
  auto qc = build_qc_failure_message(b.qc);
  if (qc) return;
  const std::string text = qc.error().to_string();
  if (b.solver) {
    b.solver->termination_reason = "qc_failed";
    b.solver->hard_fail_reason = text;
  }
  if (warn)
    run.warnings.push_back(build_source_fallback_qc_warning(
        run.assessment.parameter_source,
        build_error_detail("E_RUNTIME_BUILD", std::nullopt, text)));
}

// Builds members one after another: chain, automatic relax, requested relax, alignment, synthetic
// cleanup, then the files. Members share the plan and differ in seed and paths. An early return
// leaves the finished ones in run.members, and the caller decides from run.discard whether their
// files stay.
[[nodiscard]] std::optional<RunFailure> build_members(Run& run) {
  const RunRequest& req = run.req;
  const std::string& mode = req.conformation_mode;
  // Modes other than ensemble build one member, whatever ensemble_size says. The default of 4 is
  // the one build_resolve_request used to check the member paths.
  const std::uint64_t count = mode == "ensemble" ? req.ensemble_size.value_or(4) : 1;
  const bool relax = req.relax.has_value();
  std::string stereo = req.stereo_mode;
  // "inherit" is the request's word and "training" is what the builder is given; other values pass
  // through unchanged.
  if (stereo == "inherit") stereo = "training";
  const bool synthetic = run.assessment.parameter_source == "synthetic_pdb";
  // The residue graph serves the spring relaxations only (random walks and a requested relax).
  const bool springs = relax || mode == "ensemble" || mode == "random_walk";
  const RelaxGraph relax_graph = springs ? build_relax_graph(run.plan.graph) : RelaxGraph{};
  const std::string coords = required(req.artifacts.coordinates);
  const auto& raw_base = req.artifacts.raw_coordinates;

  for (std::uint64_t i = 0; i < count; ++i) {
    Member m;
    // The first member uses the resolved seed itself, and the next ones step by 7919: seed 10
    // gives 10, 7929, 15848. The arithmetic is unsigned, so a seed near the top wraps around
    // without an error.
    m.seed = run.res.resolved_seed + 7919ULL * i;
    m.coordinates = build_ensemble_member_path(count, i, coords);
    std::optional<std::string> raw;
    if (raw_base) raw = build_ensemble_member_path(count, i, *raw_base);
    // Has to come before the builder runs, since the builder may already write the solute file and
    // a later mark would take that for an earlier file.
    run.will_write(m.coordinates);
    run.will_write(build_built_solute_path(m.coordinates));
    if (raw) run.will_write(*raw);

    PolymerBuildInput in;
    in.artifact_path = run.res.source_coordinates;
    in.nmer = req.training_oligomer_n;
    // The builder only reads the specs: lend them and take them back after.
    in.nodes = std::move(run.plan.node_specs);
    in.edges = std::move(run.plan.edge_specs);
    in.root = run.plan.root_node_index;
    in.mode = run.plan.base_conformation_mode;
    in.tacticity = stereo;
    in.seed = m.seed;
    // The builder must not reject a poor structure, because the relaxation below may still repair
    // it. Quality is judged here once those steps are done.
    in.enforce_qc = false;
    in.coordinates_path = m.coordinates;
    std::uint64_t t0 = build_monotonic_ns();
    auto built = build_polymer_from_graph(in);
    // Taken back before the result is looked at, so the plan is whole again on the failure path
    // and for the next member.
    run.plan.node_specs = std::move(in.nodes);
    run.plan.edge_specs = std::move(in.edges);
    run.add_time(run.timings.build_graph, t0);
    if (!built) {
      std::string staged = build_built_solute_path(m.coordinates);
      std::optional<std::string> raw_copied;
      std::error_code ec;
      // A failed build may have left a staged solute under its normal name or as .cif. The
      // error_code overloads keep the search from throwing, and the raw path follows the format
      // that was found.
      if (!fs::is_regular_file(staged, ec) &&
          fs::is_regular_file(build_path_like(staged, ".cif"), ec)) {
        staged = build_path_like(staged, ".cif");
        if (raw) raw = build_path_like(*raw, staged);
      }
      if (raw && fs::is_regular_file(staged, ec)) {
        // Goes through fail and not output_error, so the discard flag stays unset and the staged
        // file remains for inspection.
        if (auto c = copy_file(staged, *raw); !c)
          return run.fail(
              kBuildExitFailed,
              {build_error_detail(
                  "E_OUTPUT_WRITE", "/artifacts/raw_coordinates",
                  fmt::format("failed to write raw debug coordinates '{}': {}",
                              sylo::core::capped_value(*raw), c.error()))});
        // Set only after the copy worked, so the diagnostics name a raw file only if there is one.
        raw_copied = raw;
      }
      JsonValue diag = build_failure_diagnostics(
          "build_graph", nullptr, run.plan.applied_junctions,
          build_overlap_status_summary(nullptr, nullptr, nullptr), std::nullopt, raw_copied);
      return run.fail(
          kBuildExitFailed,
          {build_error_detail("E_RUNTIME_BUILD", std::nullopt, built.error().to_string())}, {},
          std::move(diag), true);
    }
    m.built = std::move(*built);
    BuiltPolymer& b = m.built;
    // A chain too large for PDB columns is written as mmCIF, raw copies too.
    if (raw) raw = build_path_like(*raw, b.built_solute_path);
    // Taken before the first relaxation. If two cleanup steps run, the combined report is measured
    // from this start and not from the state between them.
    const std::vector<Point3> before = positions(b.structure.atoms);

    auto spring = build_auto_spring_relax(b, relax_graph, mode, b.qc_context, b.qc);
    run.timings.solver_cleanup = sat_add(run.timings.solver_cleanup, spring.elapsed_ms);
    m.cleanup = std::move(spring.report);
    // Judged when the automatic step gave a report. The warning is held back if a requested relax
    // follows, because that one is judged again on its own result and would otherwise lead to two
    // warnings.
    if (m.cleanup && !synthetic) judge_fallback_qc(run, b, !relax);

    if (relax) {
      // The raw copy is made from the staged file before the requested relax moves the atoms. Made
      // later, it could no longer show the state that the relaxation started from.
      if (raw) {
        if (auto c = copy_file(b.built_solute_path, *raw); !c)
          return run.output_error(std::nullopt, c.error());
      }
      t0 = build_monotonic_ns();
      m.relax = build_user_relax(b, relax_graph, b.step_length_angstrom, *req.relax, raw);
      run.add_time(run.timings.user_relax, t0);
      // The earlier report describes positions that no longer hold, so the check is computed anew
      // before it is judged.
      b.qc = build_qc_report(b.structure.atoms, b.structure.bonds, b.qc_context);
      if (!synthetic) judge_fallback_qc(run, b, true);
    }
    // Comes after the requested relax, which moves atoms and could turn the chain off the axis
    // again. The axis is z when none is given.
    if (mode == "aligned")
      build_align_chain_to_axis(b.structure.atoms, req.alignment_axis.value_or("z"));

    // With synthetic parameters the bonded cleanup is the last step that moves atoms, and the
    // quality check after it is binding, unlike the warnings issued for the other sources.
    if (synthetic) {
      auto cleanup = build_synthetic_bonded_cleanup(
          b, b.qc_context, b.qc, run.res.source_coordinates, run.res.source_charge_manifest);
      run.timings.solver_cleanup = sat_add(run.timings.solver_cleanup, cleanup.elapsed_ms);
      if (cleanup.message)
        run.warnings.push_back(
            build_warning_detail("W_SYNTHETIC_CLEANUP", std::nullopt, *cleanup.message));
      // When the automatic step has reported too, both reports merge into one that spans the
      // positions from the snapshot to now. Otherwise the new report stands alone.
      if (cleanup.report)
        m.cleanup = m.cleanup
                        ? build_summarize_relax(std::move(*m.cleanup), std::move(*cleanup.report),
                                                before, positions(b.structure.atoms))
                        : std::move(*cleanup.report);
      if (auto qc = build_qc_failure_message(b.qc); !qc) {
        const std::string text = qc.error().to_string();
        if (b.solver) {
          b.solver->termination_reason = "qc_failed";
          b.solver->hard_fail_reason = text;
        }
        // Without the salvage policy a failed check ends the run with full diagnostics. It uses
        // fail, so the built solute and raw files that the warnings name are kept for debugging.
        if (!run.salvage_policy) {
          JsonValue diag = build_failure_diagnostics(
              "synthetic_topology_cleanup", &b.qc, run.plan.applied_junctions,
              build_overlap_status_summary(&b, m.cleanup ? &*m.cleanup : nullptr,
                                           m.relax ? &*m.relax : nullptr),
              b.built_solute_path, raw);
          return run.fail(
              kBuildExitFailed, {build_error_detail("E_RUNTIME_BUILD", std::nullopt, text)},
              build_debug_artifact_warnings(b.built_solute_path, raw), std::move(diag), true);
        }
        // Under the salvage policy the same failure becomes a warning and the member is kept. One
        // such member marks the whole run as salvaged.
        run.warnings.push_back(build_salvaged_build_warning(
            build_error_detail("E_RUNTIME_BUILD", std::nullopt, text)));
        run.salvaged = true;
      }
    }

    // A set, so that a solute path equal to the coordinates path is written once. The staged
    // solute is written again here because the atoms have moved since the builder wrote it.
    std::set<std::string> targets{b.built_solute_path, m.coordinates};
    // A copy is needed because the loop overwrites m.coordinates, and the comparison must be with
    // the path as requested.
    const std::string requested = m.coordinates;
    for (const auto& path : targets) {
      t0 = build_monotonic_ns();
      if (auto f = make_parent_dir(run, path, std::nullopt, true)) return f;
      auto w = build_write_structure_pdb(b.structure, path);
      run.add_time(run.timings.artifact_write, t0);
      if (!w) return run.output_error(std::nullopt, w.error().to_string());
      // The writer returns the path it used, which differs from the requested one after the mmCIF
      // fallback. Later steps read the stored path, so it must name the file that exists.
      if (path == requested) m.coordinates = *w;
      if (path == b.built_solute_path) b.built_solute_path = *w;
    }
    run.members.push_back(std::move(m));
  }
  return std::nullopt;
}

JsonValue ensemble_manifest(const Run& run) {
  JsonArray members;
  for (std::size_t i = 0; i < run.members.size(); ++i)
    members.emplace_back(JsonObject{{"coordinates", JsonValue(run.members[i].coordinates)},
                                    {"member_index", JsonValue(static_cast<std::uint64_t>(i + 1))},
                                    {"seed", JsonValue(run.members[i].seed)}});
  const RunArtifacts& a = run.req.artifacts;
  return JsonValue(JsonObject{
      {"member_count", JsonValue(static_cast<std::uint64_t>(run.members.size()))},
      {"member_paths", JsonValue(std::move(members))},
      {"request_id", JsonValue(run.request_id)},
      {"schema_version", JsonValue("kelm-build.ensemble-manifest.v1")},
      {"shared_artifacts",
       JsonValue(JsonObject{{"charge_manifest", JsonValue(required(a.charge_manifest))},
                            {"topology", opt_json(a.topology)},
                            {"topology_graph", JsonValue(required(a.topology_graph))}})}});
}

struct ChargeOutcome {
  // Stays "unavailable" with no net charge when no source applies. Such a run goes on, and the
  // classification adds a limitation for it.
  std::string derivation = "unavailable";
  std::optional<float> net_charge;
};

// Tries the source charge manifest, then the source topology, then the charge summed from the
// force field. The first source that exists decides: if it can't be read or used, that is an error
// and the next one is not tried.
[[nodiscard]] std::expected<ChargeOutcome, ErrorDetail> charge_handoff(
    const Run& run, std::string_view topology_kind, std::optional<float> forcefield_charge) {
  const BuiltPolymer& b = run.members.front().built;
  const std::uint64_t nmer = run.req.training_oligomer_n;
  ChargeOutcome out;
  auto take = [&](BuildResult<ChainChargeSummary> r,
                  std::string_view fallback) -> std::expected<ChargeOutcome, ErrorDetail> {
    if (!r)
      return std::unexpected(
          build_error_detail("E_CHARGE_HANDOFF", std::nullopt, r.error().to_string()));
    // A summary without a derivation gives only a fallback label. Its net charge is not taken
    // over, so the result counts as having no charge.
    if (r->charge_derivation) {
      out.derivation = *r->charge_derivation;
      out.net_charge = r->net_charge_e;
    } else {
      out.derivation = std::string(fallback);
    }
    return out;
  };
  if (run.res.source_charge_manifest) {
    auto manifest = build_load_charge_manifest(*run.res.source_charge_manifest);
    if (!manifest)
      return std::unexpected(build_error_detail("E_CHARGE_HANDOFF", std::nullopt,
                                                "failed to load source charge manifest"));
    return take(build_scale_manifest_charges(*manifest, run.res.source_coordinates,
                                             b.template_resnames, nmer),
                build_charge_label_bundle_transfer());
  }
  if (const auto& topo = run.req.source_topology_ref) {
    // The text from the bundle is relative to the bundle file, so it has to be resolved before it
    // is opened.
    const std::string prmtop = build_resolve_relative_path(run.req.bundle_path, *topo);
    return take(build_transfer_prmtop_charges(run.res.source_coordinates, b.template_resnames,
                                              prmtop, nmer),
                build_charge_label_prmtop_total());
  }
  // Here the charge comes from the topology step that ran before, so write_topology_file must have
  // finished by the time this is called.
  if (topology_kind == "forcefield_ref") {
    out.derivation = "forcefield_ref.atom_charges";
    out.net_charge = forcefield_charge;
  }
  return out;
}

// A written topology holds the charges a simulation will use, so the charge
// manifest's net charge is their sum: a derivation that disagrees gives way
// to it, with a warning naming both values.
void reconcile_with_topology(Run& run, ChargeOutcome& charges) {
  const auto& topo = run.req.artifacts.topology;
  // Without a written topology or a derived charge there is nothing to compare.
  if (!topo || !charges.net_charge) return;
  auto q = kelm::structure::prmtop_read_charges(*topo);
  // A topology whose charges can't be read leaves the derivation as it is, and so does a sum
  // within the tolerance. With -3 derived and -2 in the file, -2 is recorded and the warning names
  // both.
  if (!q || kelm::common::charges_match_net_charge(*charges.net_charge, *q,
                                                   kelm::common::kChargeAgreementTolerance))
    return;
  const float sum = kelm::common::sum_charges(*q);
  run.warnings.push_back(build_warning_detail(
      "W_CHARGE_HANDOFF_TOPOLOGY", std::nullopt,
      fmt::format("charge_derivation '{}' gives a net charge of {} e but the charges of the "
                  "written topology sum to {} e; the charge manifest records the topology's sum",
                  charges.derivation, *charges.net_charge, sum)));
  charges.derivation = "target_topology.atom_charges";
  charges.net_charge = sum;
}

JsonValue opt_float(std::optional<float> f) {
  // JSON has no NaN or infinity, so a non-finite value becomes null like an absent one.
  if (!f || !std::isfinite(*f)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(*f));
}

JsonValue overlap_record(const Member& m) {
  return build_overlap_status_record(build_overlap_status_summary(
      &m.built, m.cleanup ? &*m.cleanup : nullptr, m.relax ? &*m.relax : nullptr));
}

// Counts the manifest and the run summary share.
struct SizeCounts {
  // Null when the target was not normalised or its summary has neither count.
  JsonValue n_repeat_requested;
  std::uint64_t requested_total = 0, middle = 0, terminal = 0, total = 0;
};
SizeCounts size_counts(const Run& run) {
  SizeCounts c;
  c.total = run.plan.graph.nodes.size();
  const JsonValue& tn = run.res.target_normalization;
  // Without a normalisation summary the residues can't be split into terminals and repeats, so all
  // nodes of the graph count as middle units and the terminal count stays zero.
  if (tn.is_null()) {
    c.n_repeat_requested = nullptr;
    c.requested_total = c.middle = c.total;
    return c;
  }
  if (auto n = v::opt_u64(tn, "requested_n_repeat"))
    c.n_repeat_requested = JsonValue(*n);
  else if (auto t = v::opt_u64(tn, "requested_total_units"))
    c.n_repeat_requested = JsonValue(*t);
  else
    c.n_repeat_requested = nullptr;
  c.requested_total = v::has_array(&tn, "sequence") ? v::arr(tn, "sequence").size() : 0;
  c.middle = v::opt_u64(tn, "resolved_repeat_units").value_or(0);
  // The comparison guards the unsigned subtraction, which would wrap if the summary held more
  // repeats than sequence entries.
  c.terminal = c.requested_total > c.middle ? c.requested_total - c.middle : 0;
  return c;
}

// The output paths of a finished run, as resolved for its first member.
struct OutputPaths {
  std::string coords;  // falls back to mmCIF together with the members' files
  bool mmcif = false;
  std::string graph;
  std::string ensemble;  // written for two or more members
  std::string inpcrd;
  std::string charges;
  std::string manifest;
};

OutputPaths output_paths(const Run& run) {
  const RunArtifacts& a = run.req.artifacts;
  OutputPaths p;
  // Follows the first member's file: if that fell back to mmCIF, the main coordinates take the
  // same ending, so name and content agree.
  p.coords = build_path_like(required(a.coordinates), run.members.front().coordinates);
  p.mmcif = build_is_mmcif_path(p.coords) && p.coords != required(a.coordinates);
  p.graph = required(a.topology_graph);
  p.ensemble =
      a.ensemble_manifest.value_or(build_ensemble_manifest_default_path(required(a.coordinates)));
  p.inpcrd = required(a.inpcrd);
  p.charges = required(a.charge_manifest);
  p.manifest = required(a.build_manifest);
  return p;
}

// Marks every path the finish may write, before the first write.
void mark_outputs(Run& run, const OutputPaths& p) {
  const RunArtifacts& a = run.req.artifacts;
  // Paths already marked while building keep their first mark, so marking the coordinates again
  // does no harm. Marking comes before the first write, so a failure at any later step can be
  // undone.
  run.will_write(p.coords);
  run.will_write(p.graph);
  if (run.members.size() > 1) run.will_write(p.ensemble);
  for (const auto* path :
       {&a.inpcrd, &a.topology, &a.forcefield_ref, &a.charge_manifest, &a.build_manifest})
    if (*path) run.will_write(**path);
}

// One member writes the coordinates in place; an ensemble copies its first.
[[nodiscard]] std::optional<RunFailure> write_coordinates(Run& run, const OutputPaths& p) {
  const Member& first = run.members.front();
  // A single member was written straight to the final path, so there is nothing to copy. An
  // ensemble member has its own name, and the first one is copied to the path the request asked
  // for.
  if (first.coordinates == p.coords) return std::nullopt;
  const std::uint64_t t0 = build_monotonic_ns();
  if (auto c = copy_file(first.coordinates, p.coords); !c)
    return run.output_error(std::nullopt, c.error());
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

[[nodiscard]] std::optional<RunFailure> write_topology_graph(Run& run, const OutputPaths& p) {
  const Member& first = run.members.front();
  std::optional<kelm::topology::RelaxMetadata> relax_meta;
  // The requested relax has the last word on the geometry that it describes, so its report is
  // preferred and the automatic cleanup's is used when there was no request.
  if (first.relax)
    relax_meta = build_relax_metadata_from_report(*first.relax);
  else if (first.cleanup)
    relax_meta = build_relax_metadata_from_report(*first.cleanup);
  const RunRequest& req = run.req;
  auto doc = build_topology_graph_document(run.request_id, first.built, run.plan.sequence_tokens,
                                           run.bundle, req.target_mode, req.conformation_mode,
                                           run.plan.applied_junctions, req.termini_head,
                                           req.termini_tail, run.plan, relax_meta);
  const std::uint64_t t0 = build_monotonic_ns();
  if (auto f = make_parent_dir(run, p.graph, "/artifacts/topology_graph", false)) return f;
  // Streamed to the file in pieces: the text of a large graph runs to hundreds of MB.
  std::optional<std::string> convert_error;
  // The document is turned into text piece by piece and the digest is taken on the way. A
  // conversion error is kept in its own variable, because the writer just sees false and can't
  // report the cause.
  auto w = build_write_hashed_file(p.graph, [&](const std::function<bool(std::string_view)>& sink) {
    auto streamed = kelm::topology::topology_graph_stream_text(doc, sink);
    if (!streamed) convert_error = streamed.error();
    return streamed.value_or(false);
  });
  // Checked before the write result: a failed conversion makes the write fail too, and its own
  // message says more.
  if (convert_error) return run.output_error("/artifacts/topology_graph", *convert_error);
  if (!w) return run.output_error("/artifacts/topology_graph", w.error());
  // Stored under the path, so artifact_digests can check the file instead of reading a large one
  // again.
  run.written[p.graph] = std::move(*w);
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

// Two or more members only: sets `written` to the path.
[[nodiscard]] std::optional<RunFailure> write_ensemble_manifest(
    Run& run, const OutputPaths& p, std::optional<std::string>& written) {
  if (run.members.size() <= 1) return std::nullopt;
  const std::uint64_t t0 = build_monotonic_ns();
  if (auto w = write_artifact_text(p.ensemble,
                                   build_json_value_to_string(ensemble_manifest(run)) + "\n");
      !w)
    return run.output_error("/artifacts/ensemble_manifest", w.error());
  run.add_time(run.timings.artifact_write, t0);
  // Set after the write succeeded. finish reads it to decide whether the manifest and the answer
  // name an ensemble file.
  written = p.ensemble;
  return std::nullopt;
}

[[nodiscard]] std::optional<RunFailure> write_inpcrd(Run& run, const OutputPaths& p) {
  if (auto f = make_parent_dir(run, p.inpcrd, std::nullopt, true)) return f;
  const std::uint64_t t0 = build_monotonic_ns();
  // Holds the first member's positions, the same ones that the main coordinates file shows.
  if (auto w = kelm::structure::structure_write_inpcrd(run.members.front().built.structure,
                                                       p.inpcrd, 1.0f);
      !w)
    return run.output_error(std::nullopt, w.error().to_string());
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

// The topology's kind and, for a force-field topology, its net charge.
struct TopologyOutcome {
  // kind steers the handoff classification and is written to the provenance, so its texts have to
  // match those that build_handoff_classification compares with.
  std::string kind = "none";
  std::optional<float> forcefield_charge;
};

// The topology from the assessed parameter source, when one is asked for.
[[nodiscard]] std::optional<RunFailure> write_topology_file(Run& run, TopologyOutcome& out) {
  const auto& topo = run.req.artifacts.topology;
  // No path means no topology was asked for. The outcome then stays "none" with no charge.
  if (!topo) return std::nullopt;
  if (auto f = make_parent_dir(run, *topo, "/artifacts/topology", false)) return f;
  const BuiltPolymer& b = run.members.front().built;
  const std::uint64_t t0 = build_monotonic_ns();
  const std::string& source = run.assessment.parameter_source;
  // Starts as success, so a branch only has to assign it on failure.
  BuildResult<void> done;
  if (source == "forcefield_ref") {
    // The source decision was made earlier, and this confirms that the file it relies on was
    // resolved before the pointer is followed.
    if (!run.res.source_forcefield_ref)
      return run.output_error("/artifacts/topology",
                              "forcefield fallback was selected but no forcefield_ref is resolved");
    auto r = build_topology_from_forcefield_ref(b, run.res.source_coordinates,
                                                run.res.source_charge_manifest,
                                                *run.res.source_forcefield_ref, *topo);
    // This route alone returns a net charge, which charge_handoff uses when neither a charge
    // manifest nor a source topology exists.
    if (r)
      out.forcefield_charge = *r;
    else
      done = std::unexpected(r.error());
    out.kind = "forcefield_ref";
  } else if (source == "source_topology_ref") {
    if (!run.res.source_topology)
      return run.output_error(
          "/artifacts/topology",
          "source topology fallback was selected but no source_topology_ref is resolved");
    done = build_topology_from_source_prmtop(b, *run.res.source_topology, *topo);
    out.kind = "residue_filtered_with_bonds";
  } else {
    std::optional<std::string> source_prmtop;
    // The source topology is handed to the synthetic writer only if its path is a prmtop. Another
    // format is left out, and the writer works from coordinates and charges.
    if (run.res.source_topology && build_topology_path_is_prmtop(*run.res.source_topology))
      source_prmtop = run.res.source_topology;
    done = build_write_synthetic_prmtop(b, run.res.source_coordinates,
                                        run.res.source_charge_manifest, source_prmtop, *topo);
    out.kind = "synthetic_uff_like";
  }
  if (!done) return run.output_error("/artifacts/topology", done.error().message());
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

[[nodiscard]] std::optional<RunFailure> copy_forcefield(Run& run) {
  const auto& out = run.req.artifacts.forcefield_ref;
  // The output path is set only for a force field that passed the check during resolution, so a
  // placeholder is not copied.
  if (!out || !run.res.source_forcefield_ref) return std::nullopt;
  const std::uint64_t t0 = build_monotonic_ns();
  // The helper returns an error record of its own, so it goes through fail. The files are still
  // taken back, because a failure code from finish leads to a rollback by itself.
  if (auto err = build_copy_forcefield_ref(*run.res.source_forcefield_ref, *out))
    return run.fail(kBuildExitFailed, {*err});
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

[[nodiscard]] std::optional<RunFailure> write_charge_manifest(const Run& run, const OutputPaths& p,
                                                              const ChargeOutcome& charges) {
  const RunArtifacts& a = run.req.artifacts;
  // Describes the first member. solute_path is the final coordinates path, after a possible mmCIF
  // fallback, and source_topology_ref keeps the bundle's own wording.
  JsonValue doc(JsonObject{{"atom_count", JsonValue(static_cast<std::uint64_t>(
                                              run.members.front().built.structure.atoms.size()))},
                           {"charge_derivation", JsonValue(charges.derivation)},
                           {"forcefield_ref", opt_json(a.forcefield_ref)},
                           {"net_charge_e", opt_float(charges.net_charge)},
                           {"schema_version", JsonValue(kChargeManifestVersion)},
                           {"solute_path", JsonValue(p.coords)},
                           {"source_topology_ref", opt_json(run.req.source_topology_ref)},
                           {"target_topology_ref", opt_json(a.topology)}});
  if (auto w = write_artifact_text(p.charges, build_json_value_to_string(doc) + "\n"); !w)
    return run.output_error(std::nullopt, w.error());
  return std::nullopt;
}

// Where the written artifacts stand, for the digests, the manifest and the envelope.
struct WrittenArtifacts {
  // These differ from the resolved paths: a value here means that the file was written in this
  // run, and an empty one is reported as null.
  std::optional<std::string> raw;  // written beside a single relaxed member only
  std::optional<std::string> ensemble;
  std::optional<std::string> forcefield;  // copied from the resolved force field
};

// Digests of what this run wrote; an unwritten or unreadable artifact is an error, not a null.
[[nodiscard]] std::expected<JsonObject, RunFailure> artifact_digests(const Run& run,
                                                                     const OutputPaths& p,
                                                                     const WrittenArtifacts& out) {
  JsonObject digests;
  std::optional<RunFailure> digest_failure;
  auto digest = [&](std::string_view key, std::optional<std::string> path) {
    // An artifact without a path gets a null digest, which is not an error. After the first
    // failure the remaining entries become null too, and the list is then discarded for that
    // failure.
    if (!path || digest_failure) {
      digests.emplace_back(std::string(key), JsonValue(nullptr));
      return;
    }
    // A file written here is only checked; one that changed since
    // (another artifact at the same path) is hashed again.
    const auto known = run.written.find(*path);
    auto d = known != run.written.end() ? build_written_file_digest(*path, known->second)
                                        : build_file_sha256_digest(*path);
    // A mismatch with the stored record is no failure in itself; the file is read and hashed as it
    // is now. Only if that fails too is the run stopped.
    if (!d && known != run.written.end()) d = build_file_sha256_digest(*path);
    if (!d) digest_failure = run.output_error(fmt::format("/artifacts/{}", key), d.error());
    digests.emplace_back(std::string(key), d ? JsonValue(*d) : JsonValue(nullptr));
  };
  // The build manifest is not in this list, because the digests are stored inside it and a file
  // can't hold its own hash.
  digest("coordinates", p.coords);
  digest("raw_coordinates", out.raw);
  digest("charge_manifest", p.charges);
  digest("inpcrd", p.inpcrd);
  digest("topology", run.req.artifacts.topology);
  digest("topology_graph", p.graph);
  digest("ensemble_manifest", out.ensemble);
  digest("forcefield_ref", out.forcefield);
  if (digest_failure) return std::unexpected(std::move(*digest_failure));
  return digests;
}

// The records the build manifest and the success envelope share.
struct RunRecords {
  // Built once and passed to both writers, so the manifest file and the answer can't disagree on
  // quality, counts or warnings.
  HandoffClassification cls;
  SizeCounts counts;
  JsonValue overlap, assessment, cleanup, relax, solver, qc, warnings;
};

RunRecords run_records(const Run& run, HandoffClassification cls) {
  const Member& first = run.members.front();
  const BuiltPolymer& b = first.built;
  RunRecords r;
  r.cls = std::move(cls);
  r.counts = size_counts(run);
  r.overlap = overlap_record(first);
  r.assessment = build_assessment_record(run.assessment);
  r.cleanup = first.cleanup ? build_relax_report_record(*first.cleanup) : JsonValue(nullptr);
  r.relax = first.relax ? build_relax_report_record(*first.relax) : JsonValue(nullptr);
  r.solver = b.solver ? build_solver_report_record(*b.solver) : JsonValue(nullptr);
  r.qc = build_qc_report_record(b.qc);
  // Taken at this moment, so a warning added later would appear in neither the manifest nor the
  // answer.
  r.warnings = JsonValue(detail_list(run.warnings));
  return r;
}

// Uses the caller's path conversion for this run's outputs, so they read relative to the manifest.
// The source paths are written as resolved, because they are inputs that don't move along with the
// output folder.
JsonValue handoff_record(const Run& run, const OutputPaths& p, const RunRecords& r,
                         const std::function<JsonValue(const std::optional<std::string>&)>& rel) {
  const BuiltPolymer& b = run.members.front().built;
  return JsonValue(JsonObject{
      {"version", JsonValue(kHandoffVersion)},
      {"coordinates", JsonValue(JsonObject{{"path", rel(p.coords)},
                                           {"format", JsonValue(p.mmcif ? "mmcif" : "pdb-strict")},
                                           {"strict_columns", JsonValue(!p.mmcif)},
                                           {"write_conect", JsonValue(!p.mmcif)},
                                           {"has_cryst1", JsonValue(false)}})},
      {"topology_graph", rel(p.graph)},
      {"topology", rel(run.req.artifacts.topology)},
      {"charge_manifest", rel(p.charges)},
      {"acceptance_state", JsonValue(r.cls.acceptance_state)},
      {"handoff_level", JsonValue(r.cls.handoff_level)},
      {"limitations", text_list(r.cls.limitations)},
      {"source_structure_path", JsonValue(run.res.source_coordinates)},
      {"source_topology_path", opt_json(run.res.source_topology)},
      {"source_charge_manifest_path", opt_json(run.res.source_charge_manifest)},
      {"sequence_tokens", text_list(b.tokens)},
      {"template_sequence_resnames", text_list(b.template_resnames)},
      {"applied_residue_resnames", text_list(b.applied_resnames)},
      {"copy_count", JsonValue(std::uint64_t{1})},
      {"chain_instance_mapping",
       JsonValue(JsonArray{JsonValue(JsonObject{
           {"copy_index", JsonValue(std::uint64_t{1})},
           {"source_chain_indices", JsonValue(JsonArray{JsonValue(std::uint64_t{1})})},
           {"packed_chain_indices", JsonValue(JsonArray{JsonValue(std::uint64_t{1})})}})})},
      {"forcefield_ref", rel(run.req.artifacts.forcefield_ref)}});
}

JsonValue manifest_summary(const Run& run, const RunRecords& r,
                           const std::optional<float>& net_charge) {
  const BuiltPolymer& b = run.members.front().built;
  const SizeCounts& counts = r.counts;
  // Handles an empty token list, where front or back would be undefined.
  const auto first_or_null = [](const std::vector<std::string>& xs, bool last) {
    return xs.empty() ? JsonValue(nullptr) : JsonValue(last ? xs.back() : xs.front());
  };
  // The head is read from the first residue and the tail from the last, so the requested policy
  // stands next to the token that was really used at that end.
  const auto terminus = [&](const std::string& policy, bool last) {
    return JsonValue(JsonObject{{"requested_policy", JsonValue(policy)},
                                {"resolved_token", first_or_null(b.tokens, last)},
                                {"template_resname", first_or_null(b.template_resnames, last)},
                                {"applied_resname", first_or_null(b.applied_resnames, last)}});
  };
  JsonArray caps;
  for (const auto& c : run.plan.graph.applied_caps)
    caps.emplace_back(JsonObject{{"node_id", JsonValue(c.node_id)},
                                 {"request_node_id", JsonValue(c.request_node_id)},
                                 {"port_name", JsonValue(c.port_name)},
                                 {"cap", JsonValue(c.cap.token)},
                                 {"application_source", JsonValue(c.application_source)},
                                 {"cap_node_id", JsonValue(c.cap_node_id)}});
  return JsonValue(JsonObject{
      {"atom_count", JsonValue(static_cast<std::uint64_t>(b.structure.atoms.size()))},
      {"n_repeat_requested", counts.n_repeat_requested},
      {"requested_total_residues", JsonValue(counts.requested_total)},
      {"middle_repeat_units", JsonValue(counts.middle)},
      {"terminal_units", JsonValue(counts.terminal)},
      {"total_repeat_units", JsonValue(counts.middle)},
      {"total_residues", JsonValue(counts.total)},
      {"net_charge_e", opt_float(net_charge)},
      {"resolved_sequence", text_list(b.tokens)},
      {"template_sequence_resnames", text_list(b.template_resnames)},
      {"applied_residue_resnames", text_list(b.applied_resnames)},
      {"request_root_node_id", JsonValue(run.plan.graph.request_root_node_id)},
      {"expanded_root_node_id", JsonValue(run.plan.graph.expanded_root_node_id)},
      {"graph_has_cycle", JsonValue(run.plan.graph.graph_has_cycle)},
      {"applied_termini", JsonValue(JsonObject{{"head", terminus(run.req.termini_head, false)},
                                               {"tail", terminus(run.req.termini_tail, true)}})},
      {"applied_caps", JsonValue(std::move(caps))},
      {"bond_count", JsonValue(static_cast<std::uint64_t>(b.structure.bonds.size()))},
      {"realization_mode", JsonValue(run.req.conformation_mode)},
      {"ensemble_size", JsonValue(static_cast<std::uint64_t>(run.members.size()))},
      {"relax", r.relax},
      {"solver_cleanup", r.cleanup},
      {"solver", r.solver},
      {"applied_junctions", build_applied_junction_list(run.plan.applied_junctions)},
      {"timings_ms", build_timings_record(run.timings)},
      {"qc", r.qc},
      {"overlap_status", r.overlap},
      {"acceptance_state", JsonValue(r.cls.acceptance_state)},
      {"handoff_level", JsonValue(r.cls.handoff_level)},
      {"limitations", text_list(r.cls.limitations)},
      {"parameter_source_decision", r.assessment}});
}

[[nodiscard]] std::optional<RunFailure> write_build_manifest(
    Run& run, const OutputPaths& p, const RunRecords& r, JsonObject artifacts, JsonObject digests,
    std::string_view topology_kind, const std::optional<float>& net_charge) {
  const RunRequest& req = run.req;
  // Paths of the manifest's artifacts: those written, the rest null.
  const auto rel = [&](const std::optional<std::string>& path) {
    return path ? JsonValue(build_manifest_relative_path(*path, p.manifest)) : JsonValue(nullptr);
  };
  // Changes this function's own copy. The caller's list keeps the unconverted paths, which the
  // answer and the final event use. Null entries are not strings and stay null.
  for (auto& [key, value] : artifacts)
    if (const auto* s = std::get_if<std::string>(&value.storage())) value = rel(*s);
  JsonValue handoff = handoff_record(run, p, r, rel);
  JsonValue summary = manifest_summary(run, r, net_charge);
  const std::string& mode = req.conformation_mode;
  // Read from the resolved inputs, which have the digest computed from the file, so a value merely
  // stated in the request doesn't appear here as checked.
  const JsonValue* bundle_digest = v::at(run.res.resolved_inputs, "source_bundle_digest");
  JsonValue manifest(JsonObject{
      {"schema_version", JsonValue(kManifestSchemaVersion)},
      {"request_id", JsonValue(run.request_id)},
      {"normalized_request", run.res.normalized_request},
      {"resolved_inputs", run.res.resolved_inputs},
      {"source_bundle",
       JsonValue(JsonObject{{"bundle_id", JsonValue(req.bundle_id)},
                            {"bundle_path", JsonValue(req.bundle_path)},
                            {"bundle_digest", bundle_digest ? *bundle_digest : JsonValue(nullptr)},
                            {"training_context", req.training_context}})},
      {"target", req.target},
      {"realization", JsonValue(JsonObject{{"conformation_mode", JsonValue(mode)},
                                           {"seed", JsonValue(run.res.resolved_seed)},
                                           {"seed_policy", JsonValue(run.res.seed_policy)},
                                           {"relax", req.relax_record},
                                           {"qc_policy", JsonValue(req.qc_policy)}})},
      {"artifacts", JsonValue(std::move(artifacts))},
      {"artifact_digests", JsonValue(std::move(digests))},
      {"md_ready_handoff", std::move(handoff)},
      {"summary", std::move(summary)},
      {"provenance",
       JsonValue(JsonObject{
           {"schema_version", JsonValue(kManifestSchemaVersion)},
           {"builder_version", JsonValue("0.4.29")},
           {"binary_version", JsonValue("0.4.29")},
           {"algorithm_version", JsonValue(mode + ".v1")},
           {"topology_transfer_mode", JsonValue(topology_kind)},
           {"source_bundle_path", JsonValue(req.bundle_path)},
           {"source_bundle_digest", bundle_digest ? *bundle_digest : JsonValue(nullptr)},
           {"target_normalization", run.res.target_normalization},
           {"parameter_source_decision", r.assessment},
           {"build_metadata", JsonValue(JsonObject{{"git_commit", JsonValue(nullptr)},
                                                   {"build_timestamp", JsonValue(nullptr)},
                                                   {"target_triple", JsonValue(nullptr)}})}})},
      {"warnings", r.warnings}});
  const std::uint64_t t0 = build_monotonic_ns();
  // Converted to its described form before anything is written, so a manifest that doesn't fit its
  // record produces an error and no file.
  auto text = build_manifest_to_json(manifest);
  if (!text) return run.output_error(std::nullopt, text.error());
  // The manifest is the last artifact to be written, so its presence says that the files it names
  // were finished before it.
  if (auto w = write_artifact_text(p.manifest, *text + "\n"); !w)
    return run.output_error(std::nullopt, w.error());
  run.add_time(run.timings.artifact_write, t0);
  return std::nullopt;
}

std::pair<int, JsonValue> success_envelope(const Run& run, const RunRecords& r,
                                           JsonValue artifacts) {
  const SizeCounts& counts = r.counts;
  // One flag decides both the status text and the exit code, so they can't contradict each other.
  const bool salvaged = r.cls.acceptance_state == "salvaged";
  JsonValue run_summary(JsonObject{
      {"build_mode", JsonValue(run.req.target_mode)},
      {"n_repeat", JsonValue(counts.requested_total)},
      {"n_repeat_requested", counts.n_repeat_requested},
      {"requested_total_residues", JsonValue(counts.requested_total)},
      {"atom_count",
       JsonValue(static_cast<std::uint64_t>(run.members.front().built.structure.atoms.size()))},
      {"middle_repeat_units", JsonValue(counts.middle)},
      {"terminal_units", JsonValue(counts.terminal)},
      {"total_repeat_units", JsonValue(counts.middle)},
      {"total_residues", JsonValue(counts.total)},
      {"conformation_mode", JsonValue(run.req.conformation_mode)},
      {"seed", JsonValue(run.res.resolved_seed)},
      {"ensemble_size", JsonValue(static_cast<std::uint64_t>(run.members.size()))},
      {"topology_graph_version", JsonValue(kelm::topology::kTopologyGraphVersion)},
      {"qc", r.qc},
      {"solver", r.solver},
      {"timings_ms", build_timings_record(run.timings)},
      {"solver_cleanup", r.cleanup},
      {"relax", r.relax},
      {"overlap_status", r.overlap},
      {"acceptance_state", JsonValue(r.cls.acceptance_state)},
      {"handoff_level", JsonValue(r.cls.handoff_level)},
      {"limitations", text_list(r.cls.limitations)},
      {"parameter_source_decision", r.assessment}});
  JsonValue envelope(JsonObject{{"schema_version", JsonValue(kRequestSchemaVersion)},
                                {"status", JsonValue(salvaged ? "salvaged" : "ok")},
                                {"request_id", JsonValue(run.request_id)},
                                {"artifacts", std::move(artifacts)},
                                {"summary", std::move(run_summary)},
                                {"warnings", r.warnings}});
  auto value = build_success_envelope_to_json(envelope);
  // A failure this late still counts as a failed run: the code returned here makes the caller take
  // back the files, the manifest included.
  if (!value) {
    RunFailure f = run.output_error(std::nullopt, value.error());
    return {f.code, std::move(f.envelope)};
  }
  return {salvaged ? kBuildExitSalvaged : kBuildExitOk, std::move(*value)};
}

// Writes the shared artifacts from the first member in a fixed order. The topology comes before
// the charges, which may be read from it; the digests need the other files complete; and the
// manifest holds the digests. A failing step returns at once, and the caller undoes the files.
std::pair<int, JsonValue> finish(Run& run) {
  const auto failed = [](RunFailure f) {
    return std::pair<int, JsonValue>{f.code, std::move(f.envelope)};
  };
  const Member& first = run.members.front();
  const OutputPaths p = output_paths(run);
  mark_outputs(run, p);

  if (auto f = write_coordinates(run, p)) return failed(std::move(*f));
  if (auto f = write_topology_graph(run, p)) return failed(std::move(*f));
  WrittenArtifacts out;
  if (auto f = write_ensemble_manifest(run, p, out.ensemble)) return failed(std::move(*f));
  if (auto f = write_inpcrd(run, p)) return failed(std::move(*f));
  TopologyOutcome topology;
  if (auto f = write_topology_file(run, topology)) return failed(std::move(*f));
  if (auto f = copy_forcefield(run)) return failed(std::move(*f));

  // Growth is finished by now, so the progress event reports the same number as done and as
  // target.
  const std::uint64_t repeats = run.plan.graph.nodes.size();
  run.emit(event("chain_growth_progress", run.request_id,
                 {{"completed_repeats", JsonValue(repeats)},
                  {"target_repeats", JsonValue(repeats)},
                  {"progress_pct", JsonValue(100.0f)}}));
  run.emit(event("chain_growth_completed", run.request_id,
                 {{"target_repeats", JsonValue(repeats)},
                  {"elapsed_ms", JsonValue(build_elapsed_ms(run.start_ns))}}));

  auto charges = charge_handoff(run, topology.kind, topology.forcefield_charge);
  if (!charges) return failed(run.fail(kBuildExitFailed, {charges.error()}));
  // Has to run after the topology was written and before the charge manifest, which records
  // whichever value holds after the comparison.
  reconcile_with_topology(run, *charges);

  const BuiltPolymer& b = first.built;
  HandoffInputs hin;
  // The inputs describe the first member's quality, while salvaged covers the whole run. A poor
  // check on a later member therefore shows only through the salvage mark.
  hin.topology_kind = topology.kind;
  hin.forcefield_ref_output = run.req.artifacts.forcefield_ref.has_value();
  hin.charges_available = charges->net_charge.has_value();
  hin.salvaged = run.salvaged;
  hin.training_quality = run.assessment.quality;
  hin.conformation_mode = run.req.conformation_mode;
  hin.target_mode = run.req.target_mode;
  hin.qc_has_severe_bonds = !b.qc.severe_bond_violations.empty();
  hin.qc_severe_clashes = b.qc.severe_nonbonded_clash_count;
  hin.qc_min_nonbonded_distance = b.qc.min_nonbonded_distance_angstrom;

  if (auto f = write_charge_manifest(run, p, *charges)) return failed(std::move(*f));
  if (auto f = make_parent_dir(run, p.manifest, std::nullopt, false)) return failed(std::move(*f));

  const RunArtifacts& a = run.req.artifacts;
  auto raw_out = a.raw_coordinates;
  if (raw_out) raw_out = build_path_like(*raw_out, p.coords);
  // The raw file is named only for a single relaxed member. An ensemble writes raw files under
  // member names, so the plain path would point to a file that doesn't exist.
  if (raw_out && first.relax.has_value() && run.members.size() == 1) out.raw = raw_out;
  if (a.forcefield_ref && run.res.source_forcefield_ref) out.forcefield = a.forcefield_ref;
  // Taken after the last artifact but before the manifest, so the hashes describe the final
  // content.
  auto digests = artifact_digests(run, p, out);
  if (!digests) return failed(std::move(digests.error()));

  // Paths of the artifacts: those written, the rest null.
  JsonObject artifacts{{"coordinates", JsonValue(p.coords)},
                       {"raw_coordinates", opt_json(out.raw)},
                       {"charge_manifest", JsonValue(p.charges)},
                       {"inpcrd", JsonValue(p.inpcrd)},
                       {"topology", opt_json(a.topology)},
                       {"topology_graph", JsonValue(p.graph)},
                       {"ensemble_manifest", opt_json(out.ensemble)},
                       {"forcefield_ref", opt_json(out.forcefield)}};
  const RunRecords records = run_records(run, build_handoff_classification(hin));
  if (auto f = write_build_manifest(run, p, records, artifacts, std::move(*digests), topology.kind,
                                    charges->net_charge))
    return failed(std::move(*f));
  run.emit(event("manifest_written", run.request_id, {{"path", JsonValue(p.manifest)}}));
  run.emit(event("phase_completed", run.request_id, {{"phase", JsonValue("chain_growth")}}));
  // The answer has the build manifest as its third member, which the list above lacks. Entries 0
  // and 1 are placed by hand and the loop copies the rest from index 2, so the order of that list
  // matters.
  JsonObject written{{"coordinates", JsonValue(p.coords)},
                     {"raw_coordinates", artifacts[1].second},
                     {"build_manifest", JsonValue(p.manifest)}};
  for (std::size_t i = 2; i < artifacts.size(); ++i) written.push_back(artifacts[i]);
  JsonValue envelope_artifacts(std::move(written));
  run.emit(event("run_completed", run.request_id, {{"artifacts", envelope_artifacts}}));
  return success_envelope(run, records, std::move(envelope_artifacts));
}

}  // namespace

std::string build_manifest_relative_path(const std::string& path, const std::string& manifest) {
  const fs::path p(path);
  // An absolute path means the same from anywhere, so it is returned unchanged.
  if (p.is_absolute()) return path;
  const fs::path dir = fs::path(manifest).parent_path();
  std::error_code ec;
  // With an absolute manifest folder a relative path is made absolute too, because the two can't
  // be compared by text alone.
  if (dir.is_absolute()) {
    const fs::path abs = fs::absolute(p, ec);
    return ec ? path : abs.lexically_normal().string();
  }
  // Purely textual and without touching the disk: "out/a.pdb" seen from "out/m.json" becomes
  // "a.pdb", and "raw/a.pdb" becomes "../raw/a.pdb". An empty folder is treated as ".".
  const fs::path rel =
      p.lexically_normal().lexically_relative(dir.empty() ? fs::path(".") : dir.lexically_normal());
  // The result is empty when no relative form can be worked out, as for "a.pdb" seen from
  // "../m.json", where the name of the current folder would be needed. The absolute path is used
  // then.
  if (!rel.empty()) return rel.string();
  const fs::path abs = fs::absolute(p, ec);
  return ec ? path : abs.lexically_normal().string();
}

std::string build_ensemble_manifest_default_path(const std::string& coordinates) {
  // Follows the naming of build_derive_output_path with its "polymer" stem for unusable names, but
  // writes the current folder out: "chain.pdb" gives "./chain.ensemble.json".
  const fs::path p(coordinates);
  std::string stem = p.filename().empty() ? std::string() : p.stem().string();
  const auto chars = kelm::common::unicode_chars(stem);
  if (stem.empty() || std::find(chars.begin(), chars.end(), U'\uFFFD') != chars.end())
    stem = "polymer";
  const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  return (dir / (stem + ".ensemble.json")).string();
}

HandoffClassification build_handoff_classification(const HandoffInputs& in) {
  HandoffClassification c;
  c.acceptance_state = std::string(build_acceptance_label(in.salvaged));
  static const std::set<std::string_view> conf{"extended", "random_walk", "aligned", "ensemble"};
  static const std::set<std::string_view> targets{
      "linear_homopolymer", "linear_sequence_polymer", "block_copolymer", "random_copolymer",
      "star_polymer",       "branched_polymer",        "polymer_graph"};
  // Asks for no severe bonds or clashes and a smallest non-bonded distance of at least 1.2. A
  // missing distance passes, and an unknown conformation or target mode does not.
  const bool clean = !in.qc_has_severe_bonds && in.qc_severe_clashes == 0 &&
                     (!in.qc_min_nonbonded_distance || *in.qc_min_nonbonded_distance >= 1.2f) &&
                     conf.contains(in.conformation_mode) && targets.contains(in.target_mode);
  const std::string_view kind = in.topology_kind;
  if (kind == "none") c.limitations.emplace_back("topology_unavailable");
  if (kind == "synthetic_uff_like") c.limitations.emplace_back("synthetic_topology");
  if (in.training_quality == "risky") c.limitations.emplace_back("training_source_risky");
  if (in.training_quality == "unreliable") c.limitations.emplace_back("training_source_unreliable");
  if (!in.charges_available) c.limitations.emplace_back("charge_unavailable");
  if (in.salvaged) c.limitations.emplace_back("salvaged_qc_failure");
  // The geometry limitation is tied to the synthetic topology. For other kinds a poor geometry
  // adds no entry here.
  if (kind == "synthetic_uff_like" && !clean)
    c.limitations.emplace_back("conformer_not_production_minimized");
  // The order matters: a salvaged run or a missing topology gets the lowest level before the other
  // merits count. A synthetic topology with a distance of 1.1 ends at "graph_bonded_only", and
  // with 1.3 and clean checks it reaches "minimizable_synthetic" or, with a force field output,
  // "openmm_ffxml_ready".
  if (in.salvaged || kind == "none")
    c.handoff_level = "graph_bonded_only";
  else if (kind == "residue_filtered_with_bonds")
    c.handoff_level = in.charges_available ? "md_ready" : "graph_bonded_only";
  else if (kind == "forcefield_ref")
    c.handoff_level = in.charges_available ? "forcefield_backed" : "graph_bonded_only";
  else if (clean)
    c.handoff_level = in.forcefield_ref_output ? "openmm_ffxml_ready" : "minimizable_synthetic";
  else
    c.handoff_level = "graph_bonded_only";
  return c;
}

// Takes a request through parsing, normalisation, resolution, cache lookup, planning and source
// check before any artifact is written. Errors up to there are rejections; later ones are build
// failures and may need a rollback. The run's state lives in one local object, whose guard removes
// the backup links when it goes out of scope.
std::pair<int, JsonValue> build_run_agent_request(std::string_view json, bool stream_ndjson) {
  Run run;
  run.stream = stream_ndjson;
  run.start_ns = build_monotonic_ns();
  auto parsed = build_parse_request_json(json);
  if (!parsed) {
    // There is no request to take an id from, so a fixed one fills the envelope. No event is sent,
    // since run_started has not been sent either.
    run.request_id = "kelm-build";
    auto f = run.fail(kBuildExitRejected, {parsed.error()});
    return {f.code, std::move(f.envelope)};
  }
  run.request_id = std::string(v::text(*parsed, "request_id"));
  run.emit(event("run_started", run.request_id));
  auto done = [](RunFailure f) { return std::pair<int, JsonValue>{f.code, std::move(f.envelope)}; };
  auto rejected = [&](std::vector<ErrorDetail> errors, bool emit_failed) {
    return done(run.fail(kBuildExitRejected, std::move(errors), {}, nullptr, emit_failed));
  };

  auto bundle =
      build_load_source_bundle(std::string(v::text(v::at(*parsed, "source_ref"), "bundle_path")));
  if (!bundle) return rejected({bundle.error()}, true);
  run.bundle = std::move(*bundle);
  // Comes before resolution, so the issue scan and the resolved records see the promoted sequence
  // and not the original mode. The warnings and the summary are handed on for the same records.
  auto normalized = build_normalize_target_mode(*parsed, run.bundle);
  if (!normalized) return rejected(normalized.error(), true);
  run.request = std::move(normalized->request);
  auto resolution = build_resolve_request(run.request, run.bundle, std::move(normalized->warnings),
                                          std::move(normalized->summary));
  if (!resolution) return rejected(resolution.error(), true);
  run.res = std::move(*resolution);
  // Read after the resolution, because the output paths come from its artifact record.
  run.req = read_run_request(run.request, run.bundle, run.res.artifacts);
  run.emit(event("source_loaded", run.request_id,
                 {{"training_oligomer_n", JsonValue(run.req.training_oligomer_n)},
                  {"bundle_id", JsonValue(run.req.bundle_id)}}));

  std::vector<ErrorDetail> cache_warnings;
  auto lookup = build_lookup_preflight_cache(run.request, run.res, run.stream);
  // The cache lookup can supply the finished answer. Returning here skips planning and building,
  // and nothing has been marked or written yet.
  if (lookup.finish) return std::move(*lookup.finish);
  if (lookup.warning) cache_warnings.push_back(std::move(*lookup.warning));

  run.emit(event("phase_started", run.request_id, {{"phase", JsonValue("chain_growth")}}));
  auto plan =
      run.res.expanded_graph
          ? build_compile_expanded_plan(run.request, run.bundle, std::move(run.res.expanded_graph))
          : build_compile_target_plan(run.request, run.bundle, run.res.resolved_seed);
  if (!plan) return rejected({plan.error()}, false);
  run.plan = std::move(*plan);
  // The plan brings the time it took, and the later phases add to that.
  run.timings = run.plan.timings_ms;
  auto assessment = build_check_training_source(run.plan, run.res);
  if (!assessment) return rejected({assessment.error()}, true);
  run.assessment = std::move(*assessment);
  run.salvage_policy = run.req.qc_policy == "salvage";
  run.emit(
      event("chain_growth_started", run.request_id,
            {{"target_repeats", JsonValue(static_cast<std::uint64_t>(run.plan.graph.nodes.size()))},
             {"conformation_mode", JsonValue(run.req.conformation_mode)},
             {"seed", JsonValue(run.res.resolved_seed)}}));
  // Replaces the list instead of adding to it, so it must come before any step that appends
  // warnings. The cache warning follows those from resolution.
  run.warnings = run.res.warnings;
  for (auto& w : cache_warnings) run.warnings.push_back(std::move(w));

  // A run that fails after writing some artifacts takes them back, so the
  // folder keeps no set without its manifest. Debug files that a failed
  // build names in its answer are kept.
  if (auto f = build_members(run)) {
    // Only a failed write sets the flag. A build that failed for another reason keeps its files,
    // because its diagnostics may name them.
    if (run.discard) run.outputs.roll_back();
    return done(std::move(*f));
  }
  auto result = finish(run);
  // In this phase the exit code decides, not the flag: anything but ok or salvaged takes the files
  // back. A salvaged run has a complete set with its manifest and keeps it.
  if (result.first != kBuildExitOk && result.first != kBuildExitSalvaged) run.outputs.roll_back();
  return result;
}

}  // namespace kelm::build

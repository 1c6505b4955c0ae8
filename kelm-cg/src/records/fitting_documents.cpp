/*
 * Describes the JSON layouts of reference target sets, PSO and BO checkpoints and objective
 * results, and turns their text into JsonValue trees or evaluations. Constexpr field tables come
 * first, the record specs bind each table to a name, and the cg_read_ functions pass text through
 * read_lenient with the matching spec. The functions further down work on the resulting trees:
 * they derive an evaluation, decide whether a checkpoint fits the present bounds and settings, or
 * carry generator state to and from JSON. Problems come back as values, namely a failed
 * evaluation, false, or an unexpected string.
 */
#include "kelm/cg/records/fitting_documents.hpp"
#include "kelm/cg/base/error_contexts.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kelm/cg/records/request.hpp"
#include "tables.hpp"
#include "sylo/core/file_read.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {

using namespace tables;

namespace {

constexpr JsonType kF64x2 = common::json_fixed_type(kJsonF64, 2);
// The enum spec is defined in request.cpp. A constexpr type can still refer to it, because it
// needs the address of the spec and not its contents.
constexpr JsonType kKindT = common::json_enum_type(kBondedTermKindSpec);

constexpr JsonFieldSpec kBinConfigFields[] = {
    req("bond_bin_width_nm", kJsonF64), req("angle_bin_width_deg", kJsonF64),
    req("dihedral_bin_width_deg", kJsonF64), req("bonded_max_range_nm", kJsonF64)};
// The table fixes the type of each member but no relation between them: bin_edges and
// probabilities are independent lists here, so agreement of their lengths is not checked at this
// level.
constexpr JsonFieldSpec kTargetFields[] = {
    req("kind", kKindT),        nullable_elem("label", kJsonString),
    req("beads", kUsizeList),   req("members", kUsizeListList),
    req("units", kJsonString),  req("periodic", kJsonBool),
    req("mean", kJsonF64),      req("std", kJsonF64),
    req("samples", kJsonUsize), req("domain", kF64x2),
    req("bin_edges", kF64List), req("probabilities", kF64List)};
// The spec named here is defined further down. Since the type only refers to it, tables and specs
// can nest in this order without a cycle of definitions.
constexpr JsonType kBinConfigT = common::json_record_type(kReferenceBinConfigSpec);
constexpr JsonType kTargetT = common::json_record_type(kReferenceDistributionTargetSpec);
constexpr JsonType kTargetList = common::json_list_type(kTargetT);
constexpr JsonFieldSpec kTargetSetFields[] = {
    req("version", common::kJsonU32), req("bin_config", kBinConfigT),
    req("constraints", kTargetList),  req("bonds", kTargetList),
    req("angles", kTargetList),       req("dihedrals", kTargetList)};

// These are the keys parameter_bound_value writes, because bound_signature_value builds its array
// with that function. A renamed key has to change there, here and in bound_signature_matches.
constexpr JsonFieldSpec kBoundSignatureFields[] = {req("name", kJsonString), req("min", kJsonF64),
                                                   req("max", kJsonF64)};
constexpr JsonType kSeedBytes = common::json_fixed_type(common::kJsonU8, 32);
// chacha12_state_value writes these three keys and chacha12_from_state looks them up by the same
// strings, so the table and both functions must change together.
constexpr JsonFieldSpec kRngFields[] = {req("seed", kSeedBytes), req("stream", kJsonU64),
                                        req("word_pos", common::kJsonU128)};
constexpr JsonType kControlsT = common::json_record_type(kParticleControlsSpec);
constexpr JsonFieldSpec kParticleFields[] = {
    req("position", kF64List),       req("velocity", kF64List),
    req("personal_best", kF64List),  req("current_value", kJsonF64),
    req("personal_value", kJsonF64), req("local_stall_iterations", kJsonU64),
    req("controls", kControlsT)};

constexpr JsonType kBoundSignatureListItem = common::json_record_type(kBoundSignatureSpec);
constexpr JsonType kBoundSignatureList = common::json_list_type(kBoundSignatureListItem);
constexpr JsonType kParticleListItem = common::json_record_type(kParticleSpec);
constexpr JsonType kParticleList = common::json_list_type(kParticleListItem);
constexpr JsonType kEvaluationListItem = common::json_record_type(kEvaluationRecordSpec);
constexpr JsonType kEvaluationList = common::json_list_type(kEvaluationListItem);
constexpr JsonType kRngT = common::json_record_type(kChaCha12RngSpec);
// The layout of each evaluation comes from optimization.cpp. Of these members
// pso_checkpoint_usable looks at schema_version and bound_signature, so a differing seed does not
// make a checkpoint unusable.
constexpr JsonFieldSpec kPsoFields[] = {req("schema_version", kJsonString),
                                        req("seed", kJsonU64),
                                        req("bound_signature", kBoundSignatureList),
                                        req("particles", kParticleList),
                                        req("global_best", kF64List),
                                        req("global_value", kJsonF64),
                                        req("worst_value", kJsonF64),
                                        req("evaluations", kEvaluationList),
                                        req("iterations_without_global_best", kJsonU64),
                                        req("rng", kRngT)};

constexpr std::string_view kBoAlgorithmNames[] = {"gp_expected_improvement"};
constexpr std::string_view kBoAcquisitionNames[] = {"expected_improvement",
                                                    "log_expected_improvement"};
constexpr JsonType kAlgorithmT = common::json_enum_type(kBoAlgorithmSpec);
constexpr JsonType kAcquisitionT = common::json_enum_type(kBoAcquisitionSpec);
// Besides schema_version and the bounds, bo_checkpoint_usable compares acquisition, seed and the
// two signatures with the values of the present run. The stored algorithm is not part of that
// comparison.
constexpr JsonFieldSpec kBoFields[] = {req("schema_version", kJsonString),
                                       req("algorithm", kAlgorithmT),
                                       req("acquisition", kAcquisitionT),
                                       req("seed", kJsonU64),
                                       req("bound_signature", kBoundSignatureList),
                                       req("objective_signature", kJsonString),
                                       nullable_elem("evaluator_signature", kJsonString),
                                       req("evaluations", kEvaluationList),
                                       req("best_parameters", kF64List),
                                       req("best_value", kJsonF64),
                                       req("rng", kRngT)};

constexpr JsonFieldSpec kCandidateTrajectoryFields[] = {req("path", kJsonString),
                                                        opt("mapped_trajectory_name", kJsonString)};
constexpr JsonType kStatusT = common::json_tagged_type(kEvaluationStatusSpec);
// A status is either a bare string such as "timed_out" or an object with its own status tag.
// objective_result_evaluation handles the two forms in separate branches.
constexpr const JsonType* kObjectiveStatusAlternatives[] = {&kJsonString, &kStatusT};
constexpr JsonType kObjectiveStatusT = common::json_union_type(kJsonObjectiveStatusSpec);
constexpr JsonType kTargetSetT = common::json_record_type(kReferenceTargetSetSpec);
constexpr JsonType kCandidateTrajectoryT =
    common::json_record_type(kJsonCandidateTrajectoryResultSpec);
// No member is declared with req, so an empty object is a readable result. It gives an evaluation
// with no objective, no metrics and the default status.
constexpr JsonFieldSpec kObjectiveResultFields[] = {
    opt("schema_version", kJsonString),
    opt("objective", kJsonF64),
    def("metrics", kF64Map, d_empty_map),
    opt("status", kObjectiveStatusT),
    opt("reason", kJsonString),
    opt("candidate_targets", kTargetSetT),
    opt("candidate_trajectory", kCandidateTrajectoryT)};

// Unknown keys of these documents are skipped without a nesting limit.
common::JsonRecordResult<JsonValue> read_lenient(const JsonRecordSpec& spec,
                                                 std::string_view text) {
  // cg_read_json_text in request.cpp sets the first of these options but not the second, which
  // suits specs that ignore unknown keys.
  return common::json_record_read(spec, text,
                                  {.eof_after_comma_is_value = true, .skip_unknown_freely = true});
}

}  // namespace

// The record specs in this group use the Ignore policy, so an additional key does not make a
// document unreadable. The request specs in request.cpp use Reject instead.
const JsonRecordSpec kReferenceBinConfigSpec{"ReferenceBinConfig", kBinConfigFields,
                                             JsonKeyPolicy::Ignore};
const JsonRecordSpec kReferenceDistributionTargetSpec{"ReferenceDistributionTarget", kTargetFields,
                                                      JsonKeyPolicy::Ignore};
const JsonRecordSpec kReferenceTargetSetSpec{"ReferenceTargetSet", kTargetSetFields,
                                             JsonKeyPolicy::Ignore};
const JsonRecordSpec kBoundSignatureSpec{"BoundSignature", kBoundSignatureFields,
                                         JsonKeyPolicy::Ignore};
const JsonRecordSpec kChaCha12RngSpec{"ChaCha12Rng", kRngFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kParticleSpec{"Particle", kParticleFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kPsoCheckpointSpec{"PsoCheckpoint", kPsoFields, JsonKeyPolicy::Ignore};
const common::JsonEnumSpec kBoAlgorithmSpec{"BoAlgorithm", kBoAlgorithmNames};
const common::JsonEnumSpec kBoAcquisitionSpec{"BoAcquisition", kBoAcquisitionNames};
const JsonRecordSpec kBoCheckpointSpec{"BoCheckpoint", kBoFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kJsonCandidateTrajectoryResultSpec{
    "JsonCandidateTrajectoryResult", kCandidateTrajectoryFields, JsonKeyPolicy::Ignore};
const common::JsonUnionSpec kJsonObjectiveStatusSpec{"JsonObjectiveStatus",
                                                     kObjectiveStatusAlternatives};
const JsonRecordSpec kJsonObjectiveResultSpec{"JsonObjectiveResult", kObjectiveResultFields,
                                              JsonKeyPolicy::Ignore};

common::JsonRecordResult<JsonValue> cg_read_reference_target_set(std::string_view text) {
  return read_lenient(kReferenceTargetSetSpec, text);
}
common::JsonRecordResult<JsonValue> cg_read_pso_checkpoint(std::string_view text) {
  return read_lenient(kPsoCheckpointSpec, text);
}
common::JsonRecordResult<JsonValue> cg_read_bo_checkpoint(std::string_view text) {
  return read_lenient(kBoCheckpointSpec, text);
}
common::JsonRecordResult<JsonValue> cg_read_objective_result(std::string_view text) {
  return read_lenient(kJsonObjectiveResultSpec, text);
}

// Takes a value that is already parsed and checks it against the tagged type that also serves the
// object form of an objective result's status.
common::JsonRecordResult<JsonValue> cg_read_evaluation_status_buffered(const JsonValue& value) {
  return common::json_buffered_read(kStatusT, value);
}

namespace {

// Leaves the objective and the metrics empty. Read failures and parse failures both come through
// here, so a broken result becomes a failed evaluation that callers handle like any other outcome.
ObjectiveEvaluation failed_extraction(std::string reason) {
  return {std::nullopt, {EvaluationOutcome::FailedExtraction, std::move(reason)}, {}};
}

using common::json_str;

}  // namespace

// Parses the text, checks the schema version, copies the numbers and settles the status last. A
// missing schema_version is accepted, while a present one must equal kObjectiveResultSchema.
ObjectiveEvaluation objective_result_evaluation(std::string_view path, std::string_view text) {
  auto read = cg_read_objective_result(text);
  if (!read)
    return failed_extraction(
        fmt::format("failed to parse objective result '{}': {}", path, read.error().message));
  const JsonValue& doc = *read;
  if (const auto* version = json_str(doc.find("schema_version"));
      version && *version != kObjectiveResultSchema)
    return failed_extraction(
        fmt::format("objective result '{}' has schema_version '{}', expected '{}'", path, *version,
                    kObjectiveResultSchema));
  ObjectiveEvaluation out;
  // A missing objective, or one not held as a double, leaves the field empty and is not treated as
  // a failure.
  if (const auto* o = doc.find("objective"))
    if (const auto* d = std::get_if<double>(&o->storage())) out.objective = *d;
  // Values not held as doubles are skipped one at a time, so one unusable metric does not cost the
  // others.
  if (const auto* m = doc.find("metrics"))
    if (const auto* obj = std::get_if<JsonObject>(&m->storage()))
      for (const auto& [k, v] : *obj)
        if (const auto* d = std::get_if<double>(&v.storage())) out.metrics[k] = *d;
  // The position in this list is cast to EvaluationOutcome, so the order must follow that enum:
  // "timed_out" at index 3 becomes the enumerator with value 3. kStatusVariants in
  // optimization.cpp depends on the same order.
  static constexpr std::string_view kNames[] = {
      "completed", "failed_simulation", "failed_extraction", "timed_out", "invalid_parameters"};
  const JsonValue* status = doc.find("status");
  if (!status) return out;
  if (const auto* name = json_str(status)) {
    const auto* reason = json_str(doc.find("reason"));
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (*name != kNames[i]) continue;
      out.status.outcome = static_cast<EvaluationOutcome>(i);
      // Indices 1, 2 and 4 are the outcomes that carry a reason. Status "failed_simulation"
      // without a reason key gets the reason "failed_simulation"; for "completed" and "timed_out"
      // a reason key is ignored.
      if (i == 1 || i == 2 || i == 4) out.status.reason = reason ? *reason : *name;
      return out;
    }
    // The status type admits a plain string, so an unknown name is caught here. The objective and
    // metrics copied above stay in the result, and only the status marks the failure.
    out.status = {EvaluationOutcome::FailedExtraction,
                  fmt::format("unknown objective result status '{}'", *name)};
    return out;
  }
  // In the object form the tag and the reason sit inside the status object, and the top-level
  // reason is not consulted. Without a nested reason there is no fallback to the tag name.
  const auto* tag = json_str(status->find("status"));
  for (std::size_t i = 0; tag && i < std::size(kNames); ++i)
    if (*tag == kNames[i]) out.status.outcome = static_cast<EvaluationOutcome>(i);
  if (const auto* reason = json_str(status->find("reason"))) out.status.reason = *reason;
  return out;
}

// The path serves both to open the file and to name it in messages; everything after the read is
// left to objective_result_evaluation.
ObjectiveEvaluation objective_result_file_evaluation(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read)
    return failed_extraction(
        fmt::format("failed to read objective result '{}': {}", path, read.error().reason()));
  return objective_result_evaluation(path, *read);
}

JsonValue chacha12_state_value(const common::ChaCha12& rng) {
  JsonArray seed;
  // Each byte is widened to uint64_t because chacha12_from_state accepts only seed elements held
  // as that type.
  for (std::uint8_t b : rng.seed_bytes()) seed.emplace_back(std::uint64_t{b});
  return JsonValue(JsonObject{{"seed", JsonValue(std::move(seed))},
                              {"stream", JsonValue(rng.stream())},
                              {"word_pos", JsonValue::from_u128(rng.word_pos())}});
}

// Missing or mistyped parts do not cause a failure: seed bytes and word position fall back to 0,
// and the stream stays as from_seed_bytes set it. A caller that must detect a damaged state has to
// check it beforehand.
common::ChaCha12 chacha12_from_state(const JsonValue& state) {
  std::array<std::uint8_t, 32> seed{};
  if (const auto* s = state.find("seed")) {
    if (const auto* a = std::get_if<JsonArray>(&s->storage())) {
      // A short array leaves the remaining bytes at zero, and entries after the 32nd are not
      // looked at.
      for (std::size_t i = 0; i < a->size() && i < seed.size(); ++i)
        if (const auto* u = std::get_if<std::uint64_t>(&(*a)[i].storage()))
          seed[i] = static_cast<std::uint8_t>(*u);
    }
  }
  auto rng = common::ChaCha12::from_seed_bytes(seed);
  if (const auto* s = state.find("stream"))
    if (const auto* u = std::get_if<std::uint64_t>(&s->storage())) rng.set_stream(*u);
  unsigned __int128 pos = 0;
  // A position of 2^64 or more does not fit in uint64_t and is held as a JsonBigUint, so both
  // alternatives are tried.
  if (const auto* w = state.find("word_pos")) {
    if (const auto* u = std::get_if<std::uint64_t>(&w->storage()))
      pos = *u;
    else if (const auto* b = std::get_if<common::JsonBigUint>(&w->storage()))
      pos = b->value;
  }
  rng.set_word_pos(pos);
  return rng;
}

JsonValue bound_signature_value(std::span<const ParameterBound> bounds) {
  JsonArray out;
  out.reserve(bounds.size());
  for (const auto& b : bounds) out.push_back(parameter_bound_value(b));
  return JsonValue(std::move(out));
}

// Compares by position, so the same bounds in another order do not match. Two empty lists do
// match, and a stored value that is not an array gives false.
bool bound_signature_matches(const JsonValue& stored, std::span<const ParameterBound> bounds) {
  const auto* list = std::get_if<JsonArray>(&stored.storage());
  if (!list || list->size() != bounds.size()) return false;
  auto number = [](const JsonValue* v) -> std::optional<double> {
    if (!v) return std::nullopt;
    // Only a value held as a double counts; a limit held as an integer is treated like a missing
    // one and makes the signatures differ.
    if (const auto* d = std::get_if<double>(&v->storage())) return *d;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const JsonValue& e = (*list)[i];
    const auto* name = e.find("name");
    const auto* text = name ? std::get_if<std::string>(&name->storage()) : nullptr;
    const auto lo = number(e.find("min"));
    const auto hi = number(e.find("max"));
    if (!text || *text != bounds[i].name || !lo || !hi) return false;
    // Equality is exact, with no tolerance, so even a change in the last bit of a limit refuses
    // the checkpoint. A NaN on either side refuses it too.
    if (!(*lo == bounds[i].min) || !(*hi == bounds[i].max)) return false;
  }
  return true;
}

bool pso_checkpoint_usable(const JsonValue& checkpoint, std::span<const ParameterBound> bounds) {
  const auto* version = json_str(checkpoint.find("schema_version"));
  const auto* signature = checkpoint.find("bound_signature");
  return version && *version == kPsoCheckpointSchema && signature &&
         bound_signature_matches(*signature, bounds);
}

// Each stored setting must be present and equal, and the first mismatch ends the check. The bounds
// go through bound_signature_matches, so their order counts as well.
bool bo_checkpoint_usable(const JsonValue& checkpoint, std::string_view acquisition,
                          std::uint64_t seed, std::span<const ParameterBound> bounds,
                          std::string_view objective_signature,
                          std::optional<std::string_view> evaluator_signature) {
  const auto* version = json_str(checkpoint.find("schema_version"));
  if (!version || *version != kBoCheckpointSchema) return false;
  const auto* acq = json_str(checkpoint.find("acquisition"));
  const auto* stored_seed = checkpoint.find("seed");
  if (!acq || *acq != acquisition || !stored_seed || *stored_seed != JsonValue(seed)) return false;
  const auto* signature = checkpoint.find("bound_signature");
  if (!signature || !bound_signature_matches(*signature, bounds)) return false;
  const auto* objective = json_str(checkpoint.find("objective_signature"));
  if (!objective || *objective != objective_signature) return false;
  const auto* evaluator = json_str(checkpoint.find("evaluator_signature"));
  // The evaluator signature is compared in both directions: a given one must be stored and equal,
  // and when none is given a checkpoint that stores a string is refused. A stored null counts as
  // none.
  if (evaluator_signature) return evaluator && *evaluator == *evaluator_signature;
  return evaluator == nullptr;
}

// Works in two stages, reading and parsing, and stops at the first that fails. The caller receives
// the message text alone, without the error object.
std::expected<JsonValue, std::string> load_precomputed_target_set(const std::string& path) {
  auto bytes = sylo::core::read_regular_file(path);
  std::expected<std::string, std::string> text =
      bytes ? std::expected<std::string, std::string>(std::move(*bytes))
            : std::unexpected(bytes.error().reason());
  // Called on success as well as on failure: it receives either the text or the reason for the
  // failed read, together with the path, and its result decides whether parsing goes ahead.
  auto read = err_read_precomputed_target_set(std::move(text), path);
  if (!read) return std::unexpected(read.error().message);
  auto parsed = cg_read_reference_target_set(*read);
  std::expected<JsonValue, std::string> value =
      parsed ? std::expected<JsonValue, std::string>(std::move(*parsed))
             : std::unexpected(parsed.error().message);
  auto set = err_parse_precomputed_target_set(std::move(value), path);
  if (!set) return std::unexpected(set.error().message);
  return std::move(*set);
}

// Returns one candidate whose values follow the order of the bounds. Bounds 2 to 6 and -1 to 1
// give 4 and 0; empty bounds still give one candidate, with no values.
std::vector<InitialCandidate> midpoint_initial_guess(std::span<const ParameterBound> bounds) {
  InitialCandidate guess{"parameter_space_midpoint", {}};
  guess.values.reserve(bounds.size());
  for (const auto& b : bounds) guess.values.push_back((b.min + b.max) * 0.5);
  return {std::move(guess)};
}

}  // namespace kelm::cg

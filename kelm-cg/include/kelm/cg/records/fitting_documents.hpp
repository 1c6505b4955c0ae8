#pragma once
// Documents of the parameter fitting that travel as files: reference target
// sets, the particle-swarm and Bayesian-optimisation checkpoints with their
// bound signatures, particles and generator state, and the external
// evaluator's result document. These records skip unknown keys.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/records/optimization.hpp"
#include "kelm/common/chacha.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_record.hpp"

namespace kelm::cg {

inline constexpr std::string_view kPsoCheckpointSchema = "kelm-cg.pso-checkpoint.v1";
inline constexpr std::string_view kBoCheckpointSchema = "kelm-cg.bo-checkpoint.v1";
inline constexpr std::string_view kObjectiveResultSchema = "kelm-cg.objective-result.v1";

extern const common::JsonRecordSpec kReferenceTargetSetSpec;
extern const common::JsonRecordSpec kReferenceBinConfigSpec;
extern const common::JsonRecordSpec kReferenceDistributionTargetSpec;
extern const common::JsonRecordSpec kBoundSignatureSpec;
extern const common::JsonRecordSpec kChaCha12RngSpec;
extern const common::JsonRecordSpec kParticleSpec;
extern const common::JsonRecordSpec kPsoCheckpointSpec;
extern const common::JsonRecordSpec kBoCheckpointSpec;
extern const common::JsonEnumSpec kBoAlgorithmSpec;
extern const common::JsonEnumSpec kBoAcquisitionSpec;
extern const common::JsonRecordSpec kJsonCandidateTrajectoryResultSpec;
extern const common::JsonRecordSpec kJsonObjectiveResultSpec;
extern const common::JsonUnionSpec kJsonObjectiveStatusSpec;

// Whole documents, only white space after them; unknown keys are skipped
// however deeply their values nest.
common::JsonRecordResult<common::JsonValue> cg_read_reference_target_set(std::string_view text);
common::JsonRecordResult<common::JsonValue> cg_read_pso_checkpoint(std::string_view text);
common::JsonRecordResult<common::JsonValue> cg_read_bo_checkpoint(std::string_view text);
common::JsonRecordResult<common::JsonValue> cg_read_objective_result(std::string_view text);

// An evaluation status held as a parsed value (the tagged alternative of an
// objective result's status): the tag may also be the variant's position.
common::JsonRecordResult<common::JsonValue> cg_read_evaluation_status_buffered(
    const common::JsonValue& value);

// What the JSON-file evaluator takes from a result document at `path`: a
// text that does not read, or a schema_version other than the result id,
// is a failed extraction without objective or metrics; otherwise the
// objective and metrics with the outcome of the status (none: completed; a
// record as it stands; a name mapped to its outcome, the document's reason
// or the name itself being a failure's reason, an unknown name a failed
// extraction).
ObjectiveEvaluation objective_result_evaluation(std::string_view path, std::string_view text);
// The same for the file itself; a file that cannot be read fails likewise.
ObjectiveEvaluation objective_result_file_evaluation(const std::string& path);

// The generator state as written (`seed` bytes, `stream`, `word_pos`), and
// the live generator rebuilt from a state read by kChaCha12RngSpec.
common::JsonValue chacha12_state_value(const common::ChaCha12& rng);
common::ChaCha12 chacha12_from_state(const common::JsonValue& state);

// The `bound_signature` list of a run's bounds, in bound order.
common::JsonValue bound_signature_value(std::span<const ParameterBound> bounds);
// A stored signature resumes a run only with as many entries, each with the
// same name and exactly the same min and max (NaN never matches).
bool bound_signature_matches(const common::JsonValue& stored,
                             std::span<const ParameterBound> bounds);

// Whether a read checkpoint resumes the running optimiser: the exact schema
// id and bound signature, and for the Bayesian one also the acquisition,
// seed, objective signature and evaluator signature (none on both sides or
// equal).
bool pso_checkpoint_usable(const common::JsonValue& checkpoint,
                           std::span<const ParameterBound> bounds);
bool bo_checkpoint_usable(const common::JsonValue& checkpoint, std::string_view acquisition,
                          std::uint64_t seed, std::span<const ParameterBound> bounds,
                          std::string_view objective_signature,
                          std::optional<std::string_view> evaluator_signature);

// A precomputed target-set file: "failed to read precomputed reference
// target set '<path>'" or "failed to parse ..." when it does not load.
std::expected<common::JsonValue, std::string> load_precomputed_target_set(const std::string& path);

// The start point "parameter_space_midpoint": (min + max) / 2 of each bound.
std::vector<InitialCandidate> midpoint_initial_guess(std::span<const ParameterBound> bounds);

}  // namespace kelm::cg

#pragma once
// Field tables of the coarse-grained agent request ("kelm-cg.agent.v1") and
// the records nested in it. Each table drives the strict reader (object or
// array form, exact keys, defaults, one positioned error), both writers and
// the schema facts through kelm-common's JSON component.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelm/common/json_record.hpp"

namespace kelm::cg {

inline constexpr std::string_view kCgAgentSchemaVersion = "kelm-cg.agent.v1";

extern const common::JsonRecordSpec kCgRequestSpec;
extern const common::JsonRecordSpec kCgSourceSpec;
extern const common::JsonRecordSpec kBondingPolicyRequestSpec;
extern const common::JsonRecordSpec kChemistryHintRequestSpec;
extern const common::JsonRecordSpec kChemistryPolicyRequestSpec;
extern const common::JsonRecordSpec kPolymerPolicyRequestSpec;
extern const common::JsonRecordSpec kCgMappingRequestSpec;
extern const common::JsonRecordSpec kBondedClassingRequestSpec;
extern const common::JsonRecordSpec kExplicitBondClassSpec;
extern const common::JsonRecordSpec kExplicitAngleClassSpec;
extern const common::JsonRecordSpec kExplicitDihedralClassSpec;
extern const common::JsonRecordSpec kBondedClassMergeSpec;
extern const common::JsonRecordSpec kBondedClassRenameSpec;
extern const common::JsonRecordSpec kBondedClassSplitSpec;
extern const common::JsonRecordSpec kBondedClassSplitTargetSpec;
extern const common::JsonRecordSpec kBondedTermSourceSpec;

// The bonded quantity a reference target describes, in declaration order of
// its spellings "constraint", "bond", "angle", "dihedral".
enum class BondedTermKind : std::uint8_t { Constraint, Bond, Angle, Dihedral };
extern const common::JsonEnumSpec kBondedTermKindSpec;

// An object being pretty-printed entry by entry: its output buffer, the
// indentation of its entries, and whether an entry has been written.
struct CgPrettyObject {
  std::string& out;
  std::string indent;
  bool has_entry = false;
};

// Appends `"key": "spelling"` as the object's next entry on its own line.
void cg_write_bonded_term_kind_entry(CgPrettyObject& object, std::string_view key,
                                     BondedTermKind kind);
extern const common::JsonRecordSpec kTrajectorySourceSpec;
extern const common::JsonRecordSpec kSasaRequestSpec;
extern const common::JsonRecordSpec kForcefieldRequestSpec;
extern const common::JsonRecordSpec kCgOutputRequestSpec;
extern const common::JsonRecordSpec kExclusionEmissionRequestSpec;
extern const common::JsonRecordSpec kDihedralEmissionRequestSpec;
extern const common::JsonRecordSpec kCoordinateEmissionRequestSpec;
extern const common::JsonRecordSpec kMoleculeDefinitionDihedralSpec;
extern const common::JsonRecordSpec kReferenceSourceSpec;
extern const common::JsonRecordSpec kXtbRequestSpec;
extern const common::JsonRecordSpec kPrecomputedReferenceRequestSpec;
extern const common::JsonRecordSpec kReferenceMetricSourceRequestSpec;
extern const common::JsonRecordSpec kMetricScoringRequestSpec;
extern const common::JsonRecordSpec kReferenceTransformRequestSpec;
extern const common::JsonRecordSpec kParameterTuningRequestSpec;
extern const common::JsonRecordSpec kPsoTuningRequestSpec;
extern const common::JsonRecordSpec kBoTuningRequestSpec;
extern const common::JsonRecordSpec kBoTrainingSetPolicyRequestSpec;
extern const common::JsonRecordSpec kObjectiveEvaluatorRequestSpec;
extern const common::JsonRecordSpec kJsonFileEvaluatorRequestSpec;
extern const common::JsonRecordSpec kJsonFileEvaluatorCommandRequestSpec;
extern const common::JsonRecordSpec kSimulationRunnerRequestSpec;
extern const common::JsonRecordSpec kRunnerTemplateReplacementRequestSpec;
extern const common::JsonRecordSpec kMartiniOpenMmProtocolRequestSpec;
extern const common::JsonRecordSpec kCandidateTrajectoryExtractionRequestSpec;
extern const common::JsonRecordSpec kCandidateTrajectoryMappingRequestSpec;

// The output section a request holds when it has no `output` key: every
// `write_` switch on, `write_topology_top` included.
common::JsonValue cg_default_output_request();
common::JsonValue cg_default_forcefield_materialize();
common::JsonValue cg_default_trajectory_source_kind();

// One whole JSON text read as the record `spec` by the CG reading rules.
common::JsonRecordResult<common::JsonValue> cg_read_json_text(const common::JsonRecordSpec& spec,
                                                              std::string_view text);

// The agent request: `cg_read_json_text` for `CgRequest`.
inline common::JsonRecordResult<common::JsonValue> cg_read_request(std::string_view text) {
  return cg_read_json_text(kCgRequestSpec, text);
}

// A request rule's refusal as the agent reports it. A message that opens with
// a request field (dotted, "[i]" for an index) names it by JSON pointer, in
// the prose and as `path`: "mapping.bonded_classing.merge.label must not be
// empty" becomes "/mapping/bonded_classing/merge/label must not be empty".
// A bare key counts where "must" or "is required" follows it. Other dotted
// fields in the prose are named by pointer too; a message that opens with
// no field has no path.
struct CgRequestRefusal {
  std::string message;
  std::string path;
};
CgRequestRefusal cg_request_refusal(std::string message);
// The same for a request read by `spec` (the build and simulate requests).
CgRequestRefusal cg_request_refusal(std::string message, const common::JsonRecordSpec& spec);
// A record of `spec` (at any depth) that the text gives as an array: the
// reader takes a record as the array of its fields, the schemas have every
// record as an object. "/environment/solvent must be an object" at its pointer.
std::optional<CgRequestRefusal> cg_array_record_refusal(std::string_view text,
                                                        const common::JsonRecordSpec& spec);

}  // namespace kelm::cg

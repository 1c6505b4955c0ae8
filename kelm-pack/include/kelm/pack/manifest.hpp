#pragma once
// The pack manifest and the MD-ready package, and the records they hold. Each
// record is a field table; a record value holds its members by name and is
// written in table order (absent optional values as null, never left out).

#include <expected>
#include <string>

#include "kelm/common/json_record.hpp"
#include "kelm/pack/error.hpp"

namespace kelm::pack::agent {

using kelm::common::JsonRecordSpec;
using kelm::common::JsonValue;

inline constexpr std::string_view kPackManifestSchemaVersion = "kelm-pack.manifest.v1";
inline constexpr std::string_view kMdReadyPackageSchemaVersion = "kelm-md.md-ready-package.v1";
inline constexpr std::string_view kPackToolVersion = "0.4.29";

extern const JsonRecordSpec kSourceSoluteArtifact;
extern const JsonRecordSpec kBuiltSoluteArtifact;
extern const JsonRecordSpec kPolymerBuildHandoff;
extern const JsonRecordSpec kChainInstanceMapping;
extern const JsonRecordSpec kPolymerArtifact;
extern const JsonRecordSpec kPolymerControls;
extern const JsonRecordSpec kComponentChargeResolution;
extern const JsonRecordSpec kBoxDimensions;
extern const JsonRecordSpec kComponentRecord;
extern const JsonRecordSpec kSolventInventoryEntry;
extern const JsonRecordSpec kIonInventoryEntry;
extern const JsonRecordSpec kTopologyGraphSummary;
extern const JsonRecordSpec kOutputMetadata;
extern const JsonRecordSpec kCoordinatesOutput;
extern const JsonRecordSpec kManifestOutput;
extern const JsonRecordSpec kMdPackageOutput;
extern const JsonRecordSpec kArtifactDigests;
extern const JsonRecordSpec kComponentInputDigests;
extern const JsonRecordSpec kEngineDecisions;
extern const JsonRecordSpec kPackProvenance;
extern const JsonRecordSpec kPackBuildMetadata;
extern const JsonRecordSpec kOpenMmHelperInputs;
extern const JsonRecordSpec kPackResolvedInputs;
extern const JsonRecordSpec kNeutralizationPreconditions;
extern const JsonRecordSpec kSaltRecordFields;
extern const JsonRecordSpec kPackManifest;
extern const JsonRecordSpec kMdReadyPackage;

// Indented text (two spaces a level, no final line feed). Fails, writing
// nothing, when a required number is not finite or a required member is missing.
[[nodiscard]] std::expected<std::string, std::string> pack_manifest_to_json(
    const JsonValue& manifest);
std::expected<std::string, std::string> pack_md_ready_package_to_json(const JsonValue& package);

// Writes the document text and one line feed to `path`, whole or not at all.
[[nodiscard]] PackResult<void> pack_write_json_document(const std::string& path,
                                                        const std::string& text);

// The fixed provenance of a run: tool versions, schema id, the two hashes and
// no build metadata.
JsonValue pack_provenance(std::string request_hash, std::string engine_config_hash);

}  // namespace kelm::pack::agent

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/pack/plan_request.hpp"

namespace kelm::pack {
struct PackConfig;
}

namespace kelm::pack::agent {

// What build planning decided, as the manifest copies it. Records are values
// of the manifest's field tables (absent optional members may be left out).
struct PackPlanOutcome {
  JsonValue solute;  // kSourceSoluteArtifact without `path`
  std::optional<JsonValue> built_solute, polymer_handoff, polymer_artifact, polymer_controls;
  std::vector<JsonValue> components;         // kComponentRecord
  std::vector<JsonValue> component_charges;  // kComponentChargeResolution
  std::optional<std::string> charge_manifest_path;
  std::vector<std::string> charge_manifest_paths, charge_source_kinds;
  std::vector<kelm::common::ErrorDetail> warnings;
  std::uint64_t polymer_chain_count = 0;
  std::map<std::string, std::uint64_t> residue_counts;
  std::uint64_t water_count = 0;
  std::map<std::string, std::uint64_t> ion_counts;
  std::optional<float> net_charge_before_neutralization;
  std::string neutralization_policy;
  std::uint64_t achieved_salt_count = 0;
  JsonValue engine_details;
  std::array<float, 3> box{};
};

struct ChemistryCatalog;

// Lower-case hex SHA-256 (64 digits) of the request's / configuration's compact JSON.
[[nodiscard]] PackResult<std::string> pack_request_digest(const JsonValue& request);
PackResult<std::string> pack_config_digest(const PackConfig& config);
// "sha256:" and the hex SHA-256 of a file's bytes; io error when unreadable.
[[nodiscard]] PackResult<std::string> file_sha256_digest(const std::string& path);

struct ManifestInputs {
  const PlanRequest& request;
  const ChemistryCatalog& catalog;
  const PackConfig& config;
  const PackPlanOutcome& plan;
  std::uint64_t total_atoms = 0;
  std::string coordinates_path;    // as written
  std::string coordinates_format;  // as written
  std::string md_package_path;
  std::optional<std::string> md_package_digest;
};

// The pack manifest record (kPackManifest) of a finished run.
[[nodiscard]] PackResult<JsonValue> pack_manifest_assemble(const ManifestInputs& in);

// The MD-ready package record (kMdReadyPackage): the request's outputs, the
// plan's component records and, when the request preserves topology graphs,
// their paths and the first component's polymer hand-off.
JsonValue pack_md_ready_package(const PlanRequest& request, const PackPlanOutcome& plan,
                                const std::string& coordinates_path,
                                const std::string& coordinates_format,
                                const std::string& package_path);
// Renders the package and writes it with one line feed, creating the
// missing folders above it; io error when that fails.
[[nodiscard]] PackResult<void> pack_md_ready_package_write(const std::string& path,
                                                           const JsonValue& package);

}  // namespace kelm::pack::agent

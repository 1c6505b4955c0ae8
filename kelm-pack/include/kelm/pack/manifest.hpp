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
std::expected<std::string, std::string> pack_manifest_to_json(const JsonValue& manifest);
std::expected<std::string, std::string> pack_md_ready_package_to_json(const JsonValue& package);

// Writes the document text and one line feed to `path`, whole or not at all.
PackResult<void> pack_write_json_document(const std::string& path, const std::string& text);

// The fixed provenance of a run: tool versions, schema id, the two hashes and
// no build metadata.
JsonValue pack_provenance(std::string request_hash, std::string engine_config_hash);

}  // namespace kelm::pack::agent

#pragma once
// Source-bundle file and unit-library checks for source inspection, and the
// small output-side operations of a build run: artifact digests and path
// maps, the force-field copy, run warnings, ensemble member paths, labels.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"

namespace kelm::build {

using kelm::common::ErrorDetail;
using kelm::common::JsonValue;

// Residue name to the atom names of every residue of that name (trimmed).
using ResidueAtomIndexView = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

struct SourceValidationIssues {
  std::vector<ErrorDetail> errors;
  std::vector<ErrorDetail> warnings;
};
// Every problem of the bundle's files and of its units and junctions against
// the training structure (and topology); never stops early.
SourceValidationIssues build_validate_unit_library(const std::string& bundle_path,
                                                   const JsonValue& bundle);
// The training files a run will read for its parameters and charges, read
// now so that one that cannot be read refuses the request before anything is
// built: the charge manifest when given; the source topology when the route
// takes its parameters from it ("source_topology_ref"), when the synthetic
// route fills in from a .prmtop the per-atom charges the manifest lacks, or
// when there is no manifest (the charge hand-off sums the topology's). The
// first failure is an E_SOURCE_ARTIFACT issue at /source_ref/bundle_path.
std::optional<ErrorDetail> build_check_route_sources(
    const std::optional<std::string>& charge_manifest, const std::optional<std::string>& topology,
    std::string_view parameter_source);
// Appends the coordinates and then the topology issue of one junction atom.
void build_check_junction_atom(std::vector<ErrorDetail>& errors,
                               const ResidueAtomIndexView& coordinates,
                               const ResidueAtomIndexView* topology, std::string_view template_name,
                               std::string_view atom, std::string_view role,
                               const std::string& path);

// `artifacts` is an ArtifactRequest record. Digests of the eight written
// files (null when absent or unreadable), keys sorted.
JsonValue build_artifact_digests(const JsonValue& artifacts);
std::map<std::string, std::string> build_artifact_path_map(const JsonValue& artifacts);
// Copies the force field into place (temporary file and rename).
std::optional<ErrorDetail> build_copy_forcefield_ref(const std::string& source,
                                                     const std::string& destination);
std::vector<ErrorDetail> build_debug_artifact_warnings(const std::string& staged,
                                                       const std::optional<std::string>& raw);
ErrorDetail build_salvaged_build_warning(const ErrorDetail& qc_failure);

// "<dir>/<stem>.member_NNN.<ext>" for the 0-based member index.
std::string build_member_output_path(const std::string& path, std::uint64_t index);
std::string build_ensemble_member_path(std::uint64_t count, std::uint64_t index,
                                       const std::string& path);
// The ArtifactRequest record of a resolved artifact summary.
JsonValue build_artifact_path_set(const JsonValue& resolved);
std::optional<std::string> build_optional_file_digest(const std::string& path);
// The applied termini record (AppliedTerminusSummary records at "head" and
// "tail") as pretty text, head first.
[[nodiscard]] std::expected<std::string, std::string> build_write_applied_termini_summary(
    const JsonValue& head, const JsonValue& tail);
// The object schema of a hand-off chain instance mapping.
JsonValue build_schema_handoff_chain_instance_mapping();
std::string_view build_acceptance_label(bool salvaged);
std::string_view build_charge_label_prmtop_total();
std::string_view build_charge_label_bundle_transfer();
std::string_view build_default_qc_policy();

}  // namespace kelm::build

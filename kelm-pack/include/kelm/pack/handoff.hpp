#pragma once
// Inputs of a packing request resolved into components: the polymer
// builder's hand-off documents (build manifest, topology graph), the
// component's net charge from a charge manifest or a prmtop, and the
// resolved-component records with the builder's provenance.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/charge_manifest.hpp"
#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"
#include "kelm/pack/component.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/pack/registry.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::structure {
struct StructureData;
}

namespace kelm::pack::agent {

using kelm::common::ErrorDetail;
using kelm::common::JsonValue;

inline constexpr std::string_view kBuildManifestVersion = "kelm-build.manifest.v1";
inline constexpr std::string_view kBuildAgentVersion = "kelm-build.agent.v1";

// The builder's documents for one polymer-build input. Paths the request
// gives are used as written (relative to the working folder, like the
// manifest's own path); paths the manifest names are resolved against its
// folder, as the build writes them.
struct BuildHandoffDocuments {
  std::optional<kelm::topology::TopologyGraph>
      topology_graph;          // present with a graph path, checked
  std::string build_manifest;  // as the request gives it
  std::string coordinates;
  std::optional<std::string> charge_manifest, topology, topology_graph_path, forcefield_ref;
  JsonValue manifest;  // the whole build manifest
};

// A relative path joined onto the folder of `build_manifest` ("." without one).
std::string pack_resolve_handoff_path(std::string_view build_manifest, std::string_view path);
// The string at the first pointer, else at the second, else none.
std::optional<std::string> pack_manifest_string_at(const JsonValue& doc, std::string_view first,
                                                   std::string_view second);
// Reads and checks the documents a read PolymerBuildArtifactRef names; the
// first failure is one E_CONFIG_VALIDATION issue under "/polymer_build".
[[nodiscard]] std::expected<BuildHandoffDocuments, ErrorDetail> pack_read_build_handoff(
    const JsonValue& ref);

// Charge sources ---------------------------------------------------------------

// The charge one copy of a component carries and the charge data found.
struct ComponentCharge {
  std::optional<std::string> charge_source;
  std::optional<float> per_instance_net_charge_e;
  std::vector<std::string> charge_source_kinds;
  // The manifest's net charge, kept when the prmtop's charges disagreed with it.
  std::optional<float> overruled_manifest_charge_e;
  // Why a prmtop beside a manifest with a net charge was not used for the
  // charge (it cannot be read, or lists other atoms than the structure).
  std::optional<std::string> dropped_topology;
};

[[nodiscard]] PackResult<kelm::common::ChargeManifest> pack_read_charge_manifest(
    const std::string& path);
// ("prmtop.total_charge", summed charge) of a prmtop file.
[[nodiscard]] PackResult<std::pair<std::string, float>> pack_prmtop_charge_source(
    const std::string& path);
// The charge manifest when given, else a prmtop topology's summed charge, else
// no charge. Given the component's atom count, a prmtop of that many atoms
// beside a manifest is read too: the simulation runs on its charges, so where
// their sum disagrees with the manifest's net charge the sum is taken. A prmtop
// that is to give the charge alone must list atoms, and as many as the
// structure when its count is given.
[[nodiscard]] PackResult<ComponentCharge> pack_component_charge(
    const std::optional<std::string>& charge_manifest, const std::optional<std::string>& topology,
    std::optional<std::uint64_t> atom_count = std::nullopt);

// The net charge of a structure of standard residues from its residue names
// (the side chains at the protonation their names give, each protein chain's
// free termini, one negative charge per nucleic-acid P atom, water and ions)
// and what was counted ("2 ARG (+2 e), 1 free N-terminus (+1 e) ..."); the
// residue names outside that table when there are any.
struct ResidueNameCharge {
  std::int64_t net_e = 0;
  std::string counted;
};
[[nodiscard]] std::expected<ResidueNameCharge, std::vector<std::string>> pack_residue_name_charge(
    const kelm::structure::StructureData& structure);

// The form of a charge manifest, as refusals show it.
inline constexpr std::string_view kChargeManifestForm =
    R"({"schema_version": "kelm-build.charge-manifest.v1", "net_charge_e": -1.0})";

// Resolved components --------------------------------------------------------

// The builder's manifest version of a polymer-build component's hand-off.
std::optional<std::string> pack_component_manifest_version(const ResolvedComponent& component);

[[nodiscard]] PackResult<ResolvedComponent> pack_resolve_polymer_handoff(std::string name,
                                                                         std::uint64_t count,
                                                                         const JsonValue& ref);
// Neutralising, a component whose manifest or topology gives no charge takes it
// from its residue names where they are all standard ones, and is refused
// otherwise.
[[nodiscard]] PackResult<ResolvedComponent> pack_resolve_artifact_component(
    std::string name, std::uint64_t count, const JsonValue& ref, bool neutralizing = false);
// `components` (in order), else `solute`, else `polymer_build` of a read
// BuildRequest; the first failure ends it.
[[nodiscard]] PackResult<std::vector<ResolvedComponent>> pack_agent_resolve_inputs(
    const JsonValue& request);

// The validation report's resolved inputs (key-ordered, absent values null).
JsonValue pack_resolved_inputs_value(const JsonValue& request,
                                     const std::vector<ResolvedComponent>& components,
                                     const std::optional<SaltRecord>& salt);

}  // namespace kelm::pack::agent

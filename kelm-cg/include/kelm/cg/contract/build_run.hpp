#pragma once
// The membrane build from a validated request to files: inserted
// components and their charges, the assembly of leaflets, components,
// charges, solvent and box into one bead list and result, the output files,
// and the run and validation answers with their progress events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/contract/build_records.hpp"
#include "kelm/cg/membrane/protein_footprint.hpp"
#include "kelm/cg/membrane/solvent.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

using CountMap = std::map<std::string, std::uint64_t>;

// Name, per-copy charge (absent when unknown) and copies of one component.
struct ChargeEntry {
  std::string name;
  std::optional<float> charge_e;
  std::uint64_t count = 0;
};

// count × charge summed in order in single precision; absent as soon as one
// entry has no charge; 0 for none.
std::optional<float> sum_charge_entries(std::span<const ChargeEntry> entries);

// A request object's text member, "" when absent; a component's `count`, 1 when absent.
std::string build_text_of(const common::JsonValue& object, std::string_view key);
std::uint64_t build_count_of(const common::JsonValue& component);

// The molecule types a component contributes, and the topology per type.
std::vector<std::string> inserted_molecule_types(const common::JsonValue& component);
std::expected<std::vector<std::string>, std::string> inserted_charge_topologies(
    const common::JsonValue& component, std::size_t n);

// Whether a component yields beads: coordinates, a definition, explicit
// beads, or (solutes only) a library or built-in template of its name.
bool inserted_component_places_beads(const common::JsonValue& component, bool is_solute);

// Places `count` copies of a component (`is_solute` false for proteins);
// residue numbers come from `residue`, which advances per residue.
std::expected<std::vector<PlacedBead>, std::string> build_inserted_components(
    const common::JsonValue& component, bool is_solute, const BuildSystem& system,
    std::span<const PlacedBead> placed, InsertedFloodPlacementSummary& summary,
    std::int64_t& residue);

// Adds the component's count under each of its molecule types.
void count_inserted_molecule_types(const common::JsonValue& component, CountMap& counts);

// Resolves and checks one copy's charge; appends a summary, an entry and (for
// a known charge) its source label. `copies` is the number of copies the
// build holds (0 for a component that places nothing).
std::expected<void, std::string> build_inserted_charges(
    const common::JsonValue& component, std::uint64_t copies,
    std::vector<ComponentChargeSummary>& charges, std::vector<ChargeEntry>& entries,
    std::vector<std::string>& sources);

// One placed molecule: the topology block it belongs to (raw name), where
// that block's atoms and bonded terms come from, and its beads.
struct MoleculeBlockSource {
  enum class Kind { FirstCopy, Ion, Definition, Topology, Library, Template };
  Kind kind = Kind::FirstCopy;
  std::string path;  // definition or topology file
};
struct PlacedMolecule {
  std::string type;
  MoleculeBlockSource source;
  std::size_t first_bead = 0, bead_count = 0;
};

// The molecules of the copies of a component placed from `first_bead` on
// (`per_copy` beads each); none for a component that placed nothing.
std::vector<PlacedMolecule> inserted_component_molecules(const common::JsonValue& component,
                                                         bool is_solute, std::size_t first_bead,
                                                         std::size_t bead_total);

// The finished build: the result's parts as typed records.
struct BuildSummary {
  std::uint64_t membrane_count = 0, leaflet_count = 0;
  CountMap lipid_counts, inserted_counts;
  std::uint64_t bead_count = 0;
  CountMap solvent_counts;
  std::uint64_t protein_count = 0, solute_count = 0;
};

struct BuildArtifacts {
  std::optional<std::string> coordinates, gro, pdb, cif, topology, log, snapshot;
  std::string manifest;
  BuildOutputPolicy output_policy;
};

struct BuildResult {
  std::string schema_version{kBuildSchemaVersion};
  std::string status = "ok";
  std::optional<std::string> run_id;
  std::string mode;
  BuildBoxSummary box_meta;
  BuildSummary summary;
  ChargeBuildSummary charge;
  PlacementBuildSummary placement;
  BuildArtifacts artifacts;
  std::vector<common::JsonValue> warnings;  // BuildIssue values
  std::uint64_t elapsed_ms = 0;
};

// Record value of the result (declaration order), its value form (keys
// sorted) and its pretty text (declaration order).
common::JsonValue build_result_record(const BuildResult& r);
common::JsonValue build_result_value(const BuildResult& r);
std::string build_result_pretty(const BuildResult& r);

using BuildClock = std::chrono::steady_clock;

// The footprint disc of every protein that has one, in request order.
std::expected<std::vector<ExclusionZone>, std::string> resolve_protein_footprints(
    const common::JsonValue& proteins);

// Builds the system of a validated request and writes its files.
std::expected<BuildResult, std::string> cg_build_system(const common::JsonValue& request,
                                                        BuildClock::time_point start);

// Output files. `beads` are the placed beads in system order; the artifacts
// of `result` are updated with the paths actually written.
std::expected<void, std::string> build_write_outputs(const common::JsonValue& request,
                                                     BuildResult& result,
                                                     std::span<const PlacedBead> beads,
                                                     std::span<const PlacedMolecule> molecules);
std::expected<void, std::string> build_write_manifest(const BuildResult& result);
// The .top text of a finished build (no force field; every block inline).
// Where a molecule definition leaves a bond's or an angle's values out, the
// header comment names them and, when given, `placeholders` gets the text.
std::expected<std::string, std::string> build_topology_text(
    std::span<const PlacedBead> beads, std::span<const PlacedMolecule> molecules,
    std::vector<std::string>* placeholders = nullptr);
std::string build_log_text(const common::JsonValue& request, const BuildResult& result);

// Answers: exit code 0 or 2 and the document (value form).
std::pair<int, common::JsonValue> cg_build_run_document(std::string_view text, bool stream_ndjson);
std::pair<int, common::JsonValue> cg_build_validate_document(std::string_view text);

}  // namespace kelm::cg

#pragma once
// One resolved input of a packing request: the template's summary, its charge,
// its polymer-build provenance, and what planning writes back (orientation).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/topology/graph.hpp"

namespace kelm::pack::agent {

// What a component keeps of its loaded coordinates (one copy).
struct StructureSummary {
  std::vector<std::array<float, 3>> positions;  // Å, atom order
  std::uint64_t atom_count = 0;
  std::uint64_t chain_count = 1;  // distinct chain identifiers, at least 1
  std::vector<char32_t> chains;   // the distinct chain identifiers, ascending
  std::map<std::string, std::uint64_t> residue_name_counts;
  double total_mass_amu = 0.0;
  std::vector<std::string> massless_atoms;  // distinct names of atoms that name no element
  // "file_masses" (the file states every atom's mass), "element_masses"
  // (standard atomic weights) or "file_and_element_masses".
  std::string mass_source = "element_masses";
};

struct ResolvedComponent {
  std::string name;
  std::uint64_t count = 1;
  std::string source_kind;  // "artifact" or "polymer_build"
  std::string kind;
  std::string path;  // the packing template
  std::optional<std::string> topology, topology_graph, charge_manifest, build_manifest,
      forcefield_ref, connectivity_hint, parameter_source;
  std::optional<kelm::topology::TopologyGraph> graph;
  StructureSummary structure;
  std::optional<std::string> charge_source;
  std::optional<float> per_instance_net_charge_e;
  std::vector<std::string> charge_source_kinds;
  std::optional<float> overruled_manifest_charge_e;  // see ComponentCharge
  std::optional<std::string> dropped_topology;       // see ComponentCharge
  // What the residue-name count counted, where it gave the charge.
  std::optional<std::string> residue_charge_counted;
  // Manifest records as values of their field tables.
  kelm::common::JsonValue source_artifact;  // SourceSoluteArtifact
  std::optional<kelm::common::JsonValue> built_artifact, md_handoff, polymer_artifact,
      polymer_controls;
  // Written by planning for backbone-aligned packing.
  std::optional<std::array<float, 3>> aligned_euler;
};

}  // namespace kelm::pack::agent

#pragma once
// What every source mapper returns: the plain bead mapping, one full record
// per bead, the warnings raised on the way, and the documents and source
// facts later stages need.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// Entry i of every list describes bead i.
struct CgBeadMapping {
  std::vector<std::string> bead_names;
  std::vector<std::vector<std::uint64_t>> bead_atoms;  // 0-based source (or target) atom indices
  std::vector<std::pair<std::uint64_t, std::uint64_t>> connections{};
  std::vector<std::vector<std::string>> bead_features{};
  std::vector<std::int32_t> bead_charges{};
};

struct SourceBead {
  std::uint64_t index = 0;
  std::string name;
  std::string bead_type;
  std::vector<std::string> features;
  std::vector<std::uint64_t> atom_indices;
  std::vector<std::string> atom_names;  // trimmed
  std::string resname;
  std::int32_t resid = 0;
  char32_t chain = U'A';
  std::int32_t formal_charge = 0;
  std::array<float, 3> coord{};  // mean of the member atoms (Å)
};

struct CgMappingResult {
  CgBeadMapping mapping;
  std::vector<SourceBead> beads;
  std::vector<common::JsonValue> warnings;
  std::optional<BondedTermGroups> bonded_topology;  // template replay only
  std::optional<std::array<std::array<float, 3>, 3>> source_cell;
  common::JsonValue mapping_template;
  common::JsonValue provenance;
  common::JsonValue mapping_summary;
  std::uint64_t mapped_residue_count = 0;
  std::uint64_t aa_atom_count = 0;
};

// One character as UTF-8 text.
std::string cg_chain_text(char32_t chain);

// Keys index, name, bead_type, features, formal_charge, resid, resname,
// chain, atom_indices, atom_names, coord.
common::JsonValue source_bead_to_json(const SourceBead& bead);

// {residue_index, role, resid, resname, chain, beads (ascending)}, keys sorted.
common::JsonValue cg_residue_role_entry(std::uint64_t residue_index, const std::string& role,
                                        std::int32_t resid, const std::string& resname,
                                        char32_t chain, std::vector<std::uint64_t> beads);

}  // namespace kelm::cg

#pragma once
// Per-item derivations of the three topology routes and of charge
// averaging: typed atoms and their type indices, source-prmtop columns and
// residue-local bonds, term labels, charge values and mean tables.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelm/build/topology_routes.hpp"
#include "kelm/common/charge_manifest.hpp"

namespace kelm::build {

// Residue name of a built atom: the template name of residue max(resid, 1),
// or the atom's own resname past the list.
const std::string& build_atom_template_name(const BuiltPolymer& built, const BuiltAtom& atom);

// One typed record per built atom; manifest means override the XML charge.
kelm::build::BuildResult<std::vector<FfxmlAtomParams>> build_ffxml_typed_atoms(
    const BuiltPolymer& built, const FfxmlForceField& ff, const TemplateChargeTable& charges);
std::vector<std::string> build_typed_atom_type_names(const std::vector<FfxmlAtomParams>& typed);

// 1-based type index per atom in order of first appearance.
struct FfxmlTypeIndices {
  std::vector<std::uint64_t> indices;
  std::vector<std::pair<float, float>> sigma_epsilon;  // per type
};
FfxmlTypeIndices build_ffxml_type_indices(const std::vector<FfxmlAtomParams>& typed);
struct UffTypeIndices {
  std::vector<std::uint64_t> indices;
  std::vector<UffAtomParams> distinct;  // per type
};
UffTypeIndices build_uff_type_indices(const std::vector<UffAtomParams>& per_atom);
std::vector<std::string> build_uff_type_labels(const std::vector<UffAtomParams>& per_atom);

std::vector<std::string> build_collect_atom_names(const std::vector<BuiltAtom>& atoms);
// Mean-charge value of (residue name, trimmed atom name) per atom, 0 when absent.
std::vector<float> build_template_atom_charges(const BuiltPolymer& built,
                                               const TemplateChargeTable& charges);

// Per-atom AMBER_ATOM_TYPE ("X" past the list) and TREE_CHAIN_CLASSIFICATION ("M") over [lo, hi).
std::vector<std::string> build_source_amber_atom_types(const kelm::structure::PrmtopTopology& t,
                                                       std::size_t lo, std::size_t hi);
std::vector<std::string> build_source_tree_chain_classes(const kelm::structure::PrmtopTopology& t,
                                                         std::size_t lo, std::size_t hi);
// Bonds with both ends in [lo, hi), shifted by lo, orientation kept; and their type indices (1 past the list).
std::vector<std::pair<std::uint64_t, std::uint64_t>> build_template_local_bonds(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, std::uint64_t lo, std::uint64_t hi);
std::vector<std::uint64_t> build_template_bond_type_indices(
    const std::vector<std::array<std::uint64_t, 2>>& bonds, std::uint64_t lo, std::uint64_t hi,
    const kelm::structure::PrmtopTopology& t);
std::vector<float> build_manifest_charge_values(const std::vector<kelm::common::ChargeAtom>& atoms);

// Sum / max(count, 1) per key, in single precision.
template <typename K>
std::map<K, float> build_mean_value_map(const std::map<K, std::pair<float, std::uint64_t>>& sums) {
  std::map<K, float> out;
  for (const auto& [k, v] : sums)
    out.emplace_hint(out.end(), k, v.first / static_cast<float>(v.second ? v.second : 1));
  return out;
}

}  // namespace kelm::build

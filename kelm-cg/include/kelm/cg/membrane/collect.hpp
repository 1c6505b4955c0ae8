#pragma once
// Small list-building steps shared across the CG toolkit: canonical bonded
// terms, member-to-group pairs, finite named values, template atom names,
// mapping atom references, selected-atom vectors and stacked-layer walks.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/base/step_errors.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

template <std::size_t N>
using BondedTerm = std::array<std::uint64_t, N>;

// A term or its reverse, whichever is smaller at the first difference.
template <std::size_t N>
BondedTerm<N> canonical_term(const BondedTerm<N>& t) {
  BondedTerm<N> r;
  for (std::size_t i = 0; i < N; ++i) r[i] = t[N - 1 - i];
  for (std::size_t i = 0; i < N; ++i)
    if (r[i] != t[i]) return r[i] < t[i] ? r : t;
  return t;
}

template <std::size_t N>
std::vector<BondedTerm<N>> collect_canonical_terms(
    const std::vector<std::vector<BondedTerm<N>>>& groups) {
  std::vector<BondedTerm<N>> out;
  for (const auto& g : groups)
    for (const auto& t : g) out.push_back(canonical_term(t));
  return out;
}
inline std::vector<BondedTerm<2>> collect_canonical_bonds(
    const std::vector<std::vector<BondedTerm<2>>>& g) {
  return collect_canonical_terms(g);
}
inline std::vector<BondedTerm<3>> collect_canonical_angles(
    const std::vector<std::vector<BondedTerm<3>>>& g) {
  return collect_canonical_terms(g);
}
inline std::vector<BondedTerm<4>> collect_canonical_dihedrals(
    const std::vector<std::vector<BondedTerm<4>>>& g) {
  return collect_canonical_terms(g);
}

// (member, group position) for every member; empty groups still count.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_member_group_pairs(
    const std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t first_position);

// Entries with a finite value, in key order.
std::vector<std::pair<std::string, double>> collect_finite_named_values(
    std::map<std::string, double> values);

std::expected<std::vector<std::string>, std::string> collect_template_atom_names(
    std::span<const common::JsonValue> names);

// The selected target atoms named by a bead's mapping atom indices.
template <typename T>
std::expected<std::vector<T>, std::string> collect_bead_atom_refs(
    std::span<const std::uint64_t> indices, std::span<const T> targets);

// [x, y, z] of each selected atom of one frame; none when an element lies
// past the end of the array.
std::expected<std::vector<std::array<float, 3>>, std::string> io_gather_selected_xyz(
    std::span<const std::uint64_t> selected, std::span<const std::array<float, 3>> vectors,
    std::uint64_t offset);

// One extent pair per layer; the first failing layer stops the walk.
template <typename Layer>
std::expected<std::vector<std::array<float, 2>>, std::string> collect_stacked_membrane_layers(
    std::span<const Layer> layers, std::size_t stack_position,
    const std::function<std::expected<std::array<float, 2>, std::string>(const Layer&)>& step) {
  std::vector<std::array<float, 2>> out;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    auto e = step(layers[k]);
    if (!e) return std::unexpected(cg_err_stacked_layer(stack_position, k, e.error()));
    out.push_back(*e);
  }
  return out;
}

template <typename T>
std::expected<std::vector<T>, std::string> collect_bead_atom_refs(
    std::span<const std::uint64_t> indices, std::span<const T> targets) {
  std::vector<T> out;
  for (std::uint64_t i : indices) {
    if (i >= targets.size()) return std::unexpected(cg_err_mapping_atom_index(i, targets.size()));
    out.push_back(targets[i]);
  }
  return out;
}

}  // namespace kelm::cg

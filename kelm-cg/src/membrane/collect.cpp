/*
 * Flattens nested or mixed input into plain lists: index pairs, named numbers, atom names and
 * coordinates, failing with a message where a name is not a string or an index is out of range.
 */
#include "kelm/cg/membrane/collect.hpp"

#include <cmath>

namespace kelm::cg {

std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_member_group_pairs(
    const std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t first_position) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t position = first_position;
  // Empty groups still use up a position: {4,7}, {}, {2} from 10 gives (4,10), (7,10), (2,12).
  for (const auto& g : groups) {
    for (std::uint64_t m : g) out.emplace_back(m, position);
    ++position;
  }
  return out;
}

// Infinite and NaN values are dropped; the rest come out in name order, as the map holds them.
std::vector<std::pair<std::string, double>> collect_finite_named_values(
    std::map<std::string, double> values) {
  std::vector<std::pair<std::string, double>> out;
  for (auto& [name, v] : values)
    if (std::isfinite(v)) out.emplace_back(name, v);
  return out;
}

std::expected<std::vector<std::string>, std::string> collect_template_atom_names(
    std::span<const common::JsonValue> names) {
  std::vector<std::string> out;
  for (const auto& v : names) {
    const auto* s = std::get_if<std::string>(&v.storage());
    if (!s)
      return std::unexpected(std::string("mapping template atom_names entries must be strings"));
    out.push_back(*s);
  }
  return out;
}

std::expected<std::vector<std::array<float, 3>>, std::string> io_gather_selected_xyz(
    std::span<const std::uint64_t> selected, std::span<const std::array<float, 3>> vectors,
    std::uint64_t offset) {
  std::vector<std::array<float, 3>> out;
  out.reserve(selected.size());
  for (std::uint64_t s : selected) {
    // Testing offset first keeps the subtraction from wrapping, and offset + s is not formed until
    // it is known to fit.
    if (offset > vectors.size() || s >= vectors.size() - offset)
      return std::unexpected("internal error: selected atom " + std::to_string(s) +
                             " lies outside the frame data");
    out.push_back(vectors[offset + s]);
  }
  return out;
}

}  // namespace kelm::cg

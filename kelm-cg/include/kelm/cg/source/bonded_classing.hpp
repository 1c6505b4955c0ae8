#pragma once
// Classing of the bonded terms of a replayed template: the template classes
// as they are ("auto"), classes listed by the request ("explicit") or the
// template classes edited by merges, splits and renames ("patch"), with a
// summary of what was classed. Also the role-order bead connections.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/source/term_helpers.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

struct ClassingResult {
  BondedTermGroups classes;
  common::JsonValue summary;
};

// `block` is the request's mapping.bonded_classing object, or nullptr.
std::expected<ClassingResult, std::string> cg_classify_bonded_terms(
    const common::JsonValue* block, BondedTermGroups template_classes, std::uint64_t bead_count);
// The patch edits of "patch" mode over a copy of the template classes.
std::expected<BondedTermGroups, std::string> cg_apply_bonded_class_edits(
    const common::JsonValue& block, BondedTermGroups classes, std::uint64_t bead_count);
std::expected<void, std::string> cg_check_duplicate_members(const BondedTermGroups& classes);

using CanonicalSet = std::set<std::vector<std::uint64_t>>;
// The smaller of the member read forward and backward (forward on a tie).
std::vector<std::uint64_t> canonical_members(const std::vector<std::size_t>& member);
inline std::vector<std::uint64_t> canonical_bond_members(const BondTerm& t) {
  return cg_canonical_members(t);
}
inline std::vector<std::uint64_t> canonical_angle_members(const AngleTerm& t) {
  return cg_canonical_members(t);
}
inline std::vector<std::uint64_t> canonical_dihedral_members(const DihedralTerm& t) {
  return cg_canonical_members(t);
}
std::uint64_t count_unclassified_members(CanonicalSet generated, CanonicalSet result);

// Consecutive beads of each group, and the last bead of each non-empty group
// with the first of the next; (min, max) pairs, sorted, unique.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cg_role_order_connections(
    const std::vector<std::vector<std::uint64_t>>& groups);

// Removes the labelled classes whose label is in `from`, appending their
// members (list order) to `merged` and their labels to `taken`.
void bonded_class_merge_take(std::vector<BondedTermGroup>& classes,
                             const std::vector<std::string>& from,
                             std::vector<std::vector<std::size_t>>& merged,
                             std::set<std::string>& taken);

}  // namespace kelm::cg

/*
 * Sorts the bonds, angles and dihedrals of a bead graph into named classes, so that terms with the
 * same roles and bead names share a group. Each term is first oriented, then turned into a text
 * key, and its members are collected under that key in a sorted map. The descriptors are indexed
 * by bead number, and members beyond their end get placeholder labels instead of an error.
 */
#include "kelm/cg/source/template_classes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

namespace kelm::cg {

namespace {

using ClassMap = std::map<std::string, std::vector<std::vector<std::size_t>>>;

std::vector<BondedTermGroup> to_groups(ClassMap map) {
  std::vector<BondedTermGroup> out;
  out.reserve(map.size());
  // Groups come out in key order because the map is sorted. The key is const inside the map and is
  // copied, while the member lists are moved.
  for (auto& [key, members] : map) out.push_back({std::move(members), key});
  return out;
}

template <std::size_t N>
std::vector<std::uint64_t> as_members(const std::array<std::size_t, N>& t) {
  return {t.begin(), t.end()};
}

}  // namespace

// These strings serve to compare orientations, not as class names. They carry the absolute residue
// ordinal, which bonded_class_key replaces by a relative one.
std::vector<std::string> collect_bonded_class_keys(const std::vector<std::uint64_t>& members,
                                                   const TemplateDescriptors& d) {
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (std::uint64_t m : members) {
    if (m < d.size())
      keys.push_back(fmt::format("{}:{}:{}", d[m].role, d[m].residue_ordinal, d[m].bead_name));
    else
      keys.push_back(fmt::format("unknown:{}", m));
  }
  return keys;
}

// Runs of other characters become one underscore, and underscores at both ends are cut. " N+ "
// turns into "_N_" and then "N"; empty text or "***" yields "bead".
std::string sanitize_label_token(std::string_view text) {
  std::string out;
  bool replaced = false;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (keep) {
      out.push_back(c);
      replaced = false;
    } else if (!replaced) {
      // every byte of a multi-byte character is non-ASCII: one run, one "_"
      out.push_back('_');
      replaced = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "bead";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// The ordinal of a middle bead is counted from min_ordinal, so residues 4 and 5 give M0 and M1,
// just as 7 and 8 do. min_ordinal must not exceed the ordinal of a middle member, or the unsigned
// subtraction wraps.
std::string bonded_member_label(std::uint64_t member, std::uint64_t min_ordinal,
                                const TemplateDescriptors& d) {
  if (member >= d.size()) return fmt::format("U0_B{}", member);
  const auto& desc = d[member];
  std::string role;
  if (desc.role == "head")
    role = "H";
  else if (desc.role == "tail")
    role = "T";
  else if (desc.role == "standalone")
    role = "S";
  else if (desc.role == "middle")
    role = fmt::format("M{}", desc.residue_ordinal - min_ordinal);
  else
    role = sanitize_label_token(desc.role);
  return fmt::format("{}_{}", role, sanitize_label_token(desc.bead_name));
}

std::vector<std::string> collect_member_labels(const std::vector<std::uint64_t>& members,
                                               std::uint64_t min_ordinal,
                                               const TemplateDescriptors& d) {
  std::vector<std::string> out;
  out.reserve(members.size());
  for (std::uint64_t m : members) out.push_back(bonded_member_label(m, min_ordinal, d));
  return out;
}

// Joins kind, distinct roles in order of first appearance, and member labels. A bond from head
// bead A in residue 0 to middle bead B in residue 1 gives "bond.head_middle.H_A__M1_B".
std::string bonded_class_key(std::string_view kind, const std::vector<std::uint64_t>& members,
                             const TemplateDescriptors& d) {
  std::vector<std::string> roles;
  bool any = false;
  std::uint64_t min_ordinal = 0;
  for (std::uint64_t m : members) {
    const std::string role = m < d.size() ? d[m].role : std::string("unknown");
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
    if (m < d.size()) {
      // The flag any makes the first known member set the minimum; otherwise the initial 0 would
      // always win.
      min_ordinal = any ? std::min(min_ordinal, d[m].residue_ordinal) : d[m].residue_ordinal;
      any = true;
    }
  }
  return fmt::format("{}.{}.{}", kind, fmt::join(roles, "_"),
                     fmt::join(collect_member_labels(members, min_ordinal, d), "__"));
}

// Picks the direction whose key list sorts first, so a term and its reverse end up with the same
// class key. On a tie the given direction stays.
std::vector<std::uint64_t> orient_bonded_term(const std::vector<std::uint64_t>& term,
                                              const TemplateDescriptors& d) {
  std::vector<std::uint64_t> reversed(term.rbegin(), term.rend());
  return collect_bonded_class_keys(reversed, d) < collect_bonded_class_keys(term, d) ? reversed
                                                                                     : term;
}

BondedTermGroups template_bonded_class_keys(
    std::uint64_t bead_count, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const TemplateDescriptors& d) {
  ClassMap bond_map, angle_map, dihedral_map;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  pairs.reserve(bonds.size());
  for (auto [i, j] : bonds) {
    pairs.emplace_back(i, j);
    if (i >= bead_count || j >= bead_count) continue;
    const auto key = bonded_class_key("bond", orient_bonded_term({i, j}, d), d);
    // Orientation affects only the key; the members are stored in the order the bond gave them.
    bond_map[key].push_back({i, j});
  }
  auto [angles, dihedrals] = cg_derive_angles_and_dihedrals(bead_count, pairs);
  for (const auto& a : angles)
    angle_map[bonded_class_key("angle", orient_bonded_term(as_members(a), d), d)].push_back(
        {a.begin(), a.end()});
  for (const auto& q : dihedrals)
    dihedral_map[bonded_class_key("dihedral", orient_bonded_term(as_members(q), d), d)].push_back(
        {q.begin(), q.end()});
  BondedTermGroups out;
  out.bond_groups = to_groups(std::move(bond_map));
  out.angle_groups = to_groups(std::move(angle_map));
  out.dihedral_groups = to_groups(std::move(dihedral_map));
  return out;
}

}  // namespace kelm::cg

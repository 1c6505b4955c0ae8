/*
 * Groups structure atoms into residues and derives the data built on them: bead centres, bond
 * names, connectivity, bead links and bead count checks. Atoms and beads are referred to by index
 * throughout, so the vectors passed to these functions must keep the order they had when the
 * indices were taken. Outer entries of residue_beads correspond by position to the residues from
 * group_source_residues. Most lookups are not range checked, which leaves valid indices to the
 * caller.
 */
#include "kelm/cg/source/residues.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {

// Residues come out in order of first appearance, keyed by chain, resid and name. Atoms of one
// residue need not be adjacent: resids 1, 2, 1 with equal chain and name give two residues holding
// atoms {0, 2} and {1}.
std::vector<SourceResidue> group_source_residues(
    const std::vector<structure::StructureAtom>& atoms) {
  std::vector<SourceResidue> out;
  std::map<std::tuple<char32_t, std::int32_t, std::string>, std::size_t> seen;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const auto& a = atoms[i];
    std::string name(common::unicode_trim(a.resname));
    // Blank names and chains are normalised before the key is built, so an atom with a blank chain
    // joins chain A's residue if resid and name agree.
    if (name.empty()) name = "MOL";
    const char32_t chain = a.chain == U' ' ? U'A' : a.chain;
    // out.size() is the index the new residue will get, so the push_back must follow directly;
    // otherwise the map would point at the wrong entry.
    auto [it, inserted] = seen.try_emplace({chain, a.resid, name}, out.size());
    if (inserted) out.push_back({name, {}, chain, a.resid});
    out[it->second].atom_indices.push_back(i);
  }
  return out;
}

// Plain mean of the positions, without mass weighting or periodic wrapping: x values 1 and 3 give
// 2.
std::array<float, 3> bead_centroid(const std::vector<std::uint64_t>& group,
                                   const std::vector<structure::StructureAtom>& atoms) {
  std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
  for (std::uint64_t i : group)
    for (int k = 0; k < 3; ++k) sum[k] += atoms[i].coords[k];
  // A divisor of 1 for an empty group returns the origin instead of dividing zero by zero.
  const float n = group.empty() ? 1.0f : static_cast<float>(group.size());
  for (float& v : sum) v /= n;
  return sum;
}

std::optional<std::pair<std::string, std::string>> bond_name_pair(
    const std::set<std::uint64_t>& group, const std::vector<structure::StructureAtom>& atoms,
    const structure::BondPair& bond) {
  const auto [a, b] = bond;
  if (!group.contains(a) || !group.contains(b)) return std::nullopt;
  std::string na(common::unicode_trim(atoms[a].name)), nb(common::unicode_trim(atoms[b].name));
  // Ordering the names makes the pair independent of bond direction, so O-C and C-O both become
  // (C, O).
  if (nb < na) std::swap(na, nb);
  return std::pair{std::move(na), std::move(nb)};
}

std::vector<std::pair<std::string, std::string>> bonds_within_atom_group(
    const std::vector<std::uint64_t>& group, const std::vector<structure::StructureAtom>& atoms,
    const std::vector<structure::BondPair>& bonds) {
  const std::set<std::uint64_t> members(group.begin(), group.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& bond : bonds)
    if (auto pair = bond_name_pair(members, atoms, bond)) out.push_back(std::move(*pair));
  // Duplicates are judged by name, so two different bonds between equally named atoms collapse
  // into one entry. Sorting first is required, as unique only drops adjacent equals.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Breadth-first search from the first atom, following only bonds whose other end is in the group.
// The group must not repeat an atom: {3, 3} visits one atom, is compared with size 2 and returns
// false.
bool atom_group_is_connected(const std::vector<std::uint64_t>& group,
                             const std::vector<structure::BondPair>& bonds) {
  if (group.size() <= 1) return true;
  const std::set<std::uint64_t> members(group.begin(), group.end());
  std::set<std::uint64_t> visited;
  std::deque<std::uint64_t> queue{group.front()};
  while (!queue.empty()) {
    const std::uint64_t a = queue.front();
    queue.pop_front();
    // An atom can be queued by several neighbours before it is visited; later copies are dropped
    // here.
    if (!visited.insert(a).second) continue;
    for (auto [x, y] : bonds) {
      // UINT64_MAX marks a bond that does not touch atom a.
      const std::uint64_t other = x == a ? y : (y == a ? x : UINT64_MAX);
      if (other != UINT64_MAX && members.contains(other) && !visited.contains(other))
        queue.push_back(other);
    }
  }
  return visited.size() == group.size();
}

}  // namespace kelm::cg

namespace kelm::cg {

// Joins three kinds of link: atom bonds between beads, neighbouring beads within a residue, and
// the last bead of a residue to the first of the next. For {{0, 1}, {}, {2, 3}} without bonds the
// result is (0,1), (1,2), (2,3).
std::vector<std::pair<std::uint64_t, std::uint64_t>> cg_bead_connections(
    const std::vector<structure::BondPair>& bonds,
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead,
    const std::vector<std::vector<std::uint64_t>>& residue_beads) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out =
      bead_pairs_from_atom_bonds(bonds, atom_to_bead);
  auto add = [&](std::uint64_t x, std::uint64_t y) {
    out.emplace_back(std::min(x, y), std::max(x, y));
  };
  for (const auto& beads : residue_beads)
    for (std::size_t k = 1; k < beads.size(); ++k) add(beads[k - 1], beads[k]);
  const std::vector<std::uint64_t>* prev = nullptr;
  for (const auto& beads : residue_beads) {
    // prev is left unchanged for an empty residue, so the link spans the gap.
    if (beads.empty()) continue;
    if (prev) add(prev->back(), beads.front());
    prev = &beads;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kelm::cg

#include <variant>

#include "kelm/cg/source/bonds.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/cg/source/mapping_rows.hpp"

namespace kelm::cg {

// The head test comes first, so a polymer of one residue is "head", not "tail".
std::string cg_residue_role(std::size_t index, std::size_t count, bool polymer) {
  if (!polymer) return "standalone";
  if (index == 0) return "head";
  if (index + 1 == count) return "tail";
  return "middle";
}

// Compares each residue's bead count with the number expected for its role. With severity "error"
// the first mismatch ends the check and is returned as compact JSON text; any other severity
// collects all mismatches in warnings and succeeds.
std::expected<void, std::string> cg_check_bead_counts(
    const common::JsonValue& request, const std::vector<SourceResidue>& residues,
    const std::vector<std::vector<std::uint64_t>>& residue_beads, bool polymer,
    std::vector<common::JsonValue>& warnings) {
  const common::JsonValue* mapping = cg_json_member(&request, "mapping");
  const common::JsonValue* expected_v = cg_json_member(mapping, "expected_beads_per_role");
  const auto* expected =
      expected_v ? std::get_if<common::JsonObject>(&expected_v->storage()) : nullptr;
  if (!expected || expected->empty()) return {};
  std::string severity = "error";
  if (const common::JsonValue* s = cg_json_member(mapping, "on_bead_count_mismatch"))
    if (const auto* t = std::get_if<std::string>(&s->storage())) severity = *t;
  for (std::size_t i = 0; i < residues.size(); ++i) {
    const std::string role = cg_residue_role(i, residues.size(), polymer);
    auto it = std::find_if(expected->begin(), expected->end(),
                           [&](const auto& m) { return m.first == role; });
    if (it == expected->end()) continue;
    const auto* want = std::get_if<std::uint64_t>(&it->second.storage());
    // Roles without an expectation, or with one not stored as an unsigned integer, are skipped
    // without a finding.
    if (!want) continue;
    // A residue beyond the end of residue_beads counts as having no beads.
    const std::uint64_t actual = i < residue_beads.size() ? residue_beads[i].size() : 0;
    if (actual == *want) continue;
    const std::string chain = cg_chain_text(residues[i].chain);
    common::JsonObject finding{
        {"actual_bead_count", common::JsonValue(actual)},
        {"chain", common::JsonValue(chain)},
        {"code", common::JsonValue("kelm_cg.bead_count_mismatch")},
        {"expected_bead_count", common::JsonValue(*want)},
        {"message",
         common::JsonValue("mapped bead count does not match mapping.expected_beads_per_role")},
        {"resid", common::JsonValue(static_cast<std::int64_t>(residues[i].resid))},
        {"residue_index", common::JsonValue(static_cast<std::uint64_t>(i))},
        {"resname", common::JsonValue(residues[i].name)},
        {"role", common::JsonValue(role)},
        {"severity", common::JsonValue(severity)},
    };
    common::JsonValue v(std::move(finding));
    if (severity == "error") return std::unexpected(common::json_write_compact(v));
    warnings.push_back(std::move(v));
  }
  return {};
}

}  // namespace kelm::cg

namespace kelm::cg {

common::JsonValue cg_residue_role_template(const std::string& role, const std::string& resname,
                                           const std::vector<std::uint64_t>& residue_beads,
                                           const std::vector<SourceBead>& beads,
                                           const std::vector<structure::StructureAtom>& atoms,
                                           const std::vector<structure::BondPair>& bonds) {
  using common::JsonArray;
  using common::JsonObject;
  using common::JsonValue;
  JsonArray out = role_template_bead_entries(residue_beads, &beads, atoms, bonds);
  return JsonValue(JsonObject{{"beads", JsonValue(std::move(out))},
                              {"resname", JsonValue(resname)},
                              {"role", JsonValue(role)}});
}

// Drops bonds with an unmapped atom or with both atoms in one bead, and puts the smaller bead
// first. Repeats are kept: with atoms 0 and 1 in bead 0 and atom 2 in bead 1, bonds (0,2) and
// (1,2) give (0,1) twice, which cg_bead_connections later reduces to one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> bead_pairs_from_atom_bonds(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds,
    const std::map<std::uint64_t, std::uint64_t>& atom_to_bead) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (auto [a, b] : bonds) {
    auto ia = atom_to_bead.find(a), ib = atom_to_bead.find(b);
    if (ia == atom_to_bead.end() || ib == atom_to_bead.end() || ia->second == ib->second) continue;
    out.emplace_back(std::min(ia->second, ib->second), std::max(ia->second, ib->second));
  }
  return out;
}

}  // namespace kelm::cg

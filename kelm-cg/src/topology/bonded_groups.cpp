// Bonded-term groups of coarse-grained molecules.

#include "kelm/cg/topology/bonded_groups.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kelm/common/text_util.hpp"

namespace kelm::cg {

namespace {

using common::detail::section_name;
using common::detail::ws_tokens;
using common::detail::ws_trim;

// Turns a 1-based file index into a 0-based one. Zero stays 0, since the subtraction would
// otherwise wrap to the largest value.
std::size_t minus_one(std::uint64_t v) { return v == 0 ? 0 : static_cast<std::size_t>(v - 1); }

// The section the line scan is in. Other covers sections whose lines form no groups here, virtual
// sites among them.
enum class Kind : std::uint8_t { Constraints, Bonds, Angles, Dihedrals, MoleculeType, Other };

}  // namespace

// Reads a 1-based bead number and returns it 0-based: "5" and "+5" both give 4. A missing field,
// "0", "-1" and "1.5" are errors, and label opens the message.
std::expected<std::size_t, std::string> parse_bead_index(std::string_view label,
                                                         std::optional<std::string_view> field) {
  if (!field) return std::unexpected(fmt::format("{} is missing bead index", label));
  std::string_view t = *field;
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t v = 0;
  // The digits are checked beforehand because from_chars stops quietly at the first other
  // character and would read "12x" as 12.
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The comparison with SIZE_MAX matters where size_t is narrower than 64 bits; there the cast
    // below would cut the value.
    ok = r.ec == std::errc() && v <= SIZE_MAX;
  }
  if (!ok) return std::unexpected(fmt::format("{} has invalid bead index '{}'", label, t));
  if (v == 0) return std::unexpected(fmt::format("{} bead indices must start from 1", label));
  return static_cast<std::size_t>(v - 1);
}

namespace {

// Lets a short line reach parse_bead_index as a missing field, so the message says so and nothing
// is read past the end.
std::optional<std::string_view> field_at(const std::vector<std::string_view>& fields,
                                         std::size_t i) {
  return i < fields.size() ? std::optional<std::string_view>(fields[i]) : std::nullopt;
}

// Files one term into the last group, or into a new one when asked or when
// there is none yet (named `name`, else "{label}_{position}").
void file_term(std::vector<BondedTermGroup>& groups, std::vector<std::size_t> member,
               bool start_new_group, std::optional<std::string> name, std::string_view label) {
  // The position counts the group about to be added, so the first unnamed one with label
  // bond_group becomes bond_group_1. A name given for a term that joins an existing group is
  // dropped.
  if (start_new_group || groups.empty())
    groups.push_back(
        {{}, name ? std::move(*name) : fmt::format("{}_{}", label, groups.size() + 1)});
  groups.back().members.push_back(std::move(member));
}

}  // namespace

// Both indices are parsed before anything is filed, so an error leaves groups as they were. Fields
// after the second, such as function and parameters, are not looked at.
std::expected<void, std::string> append_pair_term(std::vector<BondedTermGroup>& groups,
                                                  const std::vector<std::string_view>& fields,
                                                  bool start_new_group,
                                                  std::optional<std::string> group_name,
                                                  std::string_view label) {
  auto a = parse_bead_index(label, field_at(fields, 0));
  if (!a) return std::unexpected(a.error());
  auto b = parse_bead_index(label, field_at(fields, 1));
  if (!b) return std::unexpected(b.error());
  file_term(groups, {*a, *b}, start_new_group, std::move(group_name), label);
  return {};
}

// Gives each term a group of its own. Members are 0-based while the names keep the numbers of the
// file: a bond 1 2 with function 1 becomes members {0, 1} under the name bond_1_2_f1.
BondedTermGroups convert_topology_bonded_terms(const MoleculeTopology& m) {
  BondedTermGroups g;
  for (const auto& c : m.constraints)
    g.constraint_groups.push_back({{{minus_one(c.ai), minus_one(c.aj)}},
                                   fmt::format("constraint_{}_{}_f{}", c.ai, c.aj, c.function)});
  for (const auto& b : m.bonds)
    g.bond_groups.push_back({{{minus_one(b.ai), minus_one(b.aj)}},
                             fmt::format("bond_{}_{}_f{}", b.ai, b.aj, b.function)});
  for (const auto& a : m.angles)
    g.angle_groups.push_back({{{minus_one(a.ai), minus_one(a.aj), minus_one(a.ak)}},
                              fmt::format("angle_{}_{}_{}_f{}", a.ai, a.aj, a.ak, a.function)});
  for (const auto& d : m.dihedrals)
    g.dihedral_groups.push_back(
        {{{minus_one(d.ai), minus_one(d.aj), minus_one(d.ak), minus_one(d.al)}},
         fmt::format("dihedral_{}_{}_{}_{}_f{}", d.ai, d.aj, d.ak, d.al, d.function)});
  for (const auto& v : m.virtual_sites) {
    BondedVirtualSite s;
    s.label = v.kind;
    s.site = minus_one(v.site);
    s.function = v.function;
    for (auto a : v.defining_atoms) s.defining_atoms.push_back(minus_one(a));
    for (float w : v.parameters) s.weights.push_back(static_cast<double>(w));
    g.virtual_sites.push_back(std::move(s));
  }
  return g;
}

// Works in two passes. The topology reader first checks the molecule and supplies its virtual
// sites, then a line scan recovers the grouping that the parsed terms no longer show. A blank
// line, a comment line or a section header starts a new group, and a comment on its own line names
// it. Under [ bonds ], "; backbone", "1 2 1", "2 3 1", a blank line and "3 4 1" give the group
// backbone with {0, 1} and {1, 2}, then bond_group_2 with {2, 3}.
std::expected<BondedTermGroups, std::string> cg_parse_molecule_bonded_terms(
    std::string_view text, std::string_view molecule) {
  auto parsed = read_gromacs_topology_charges(text, molecule);
  if (!parsed) return std::unexpected(parsed.error());

  BondedTermGroups scan;
  Kind kind = Kind::Other;
  bool in_target = false, new_group = false, opened = false;
  std::optional<std::string> pending;
  std::optional<std::string> error;

  // Files one line as a term of arity beads and returns false with error set when an index is bad.
  // The pending name is moved out here, so it can serve one term at most.
  auto add = [&](std::vector<BondedTermGroup>& groups, const std::vector<std::string_view>& toks,
                 std::size_t arity, std::string_view label) -> bool {
    // This has to be worked out before filing, since groups is no longer empty afterwards.
    const bool fresh = new_group || groups.empty();
    if (arity == 2) {
      auto ok = append_pair_term(groups, toks, new_group, std::move(pending), label);
      if (!ok) error = ok.error();
      opened = opened || (ok && fresh);
      return ok.has_value();
    }
    std::vector<std::size_t> member;
    for (std::size_t i = 0; i < arity; ++i) {
      auto idx = parse_bead_index(label, field_at(toks, i));
      if (!idx) {
        error = idx.error();
        return false;
      }
      member.push_back(*idx);
    }
    file_term(groups, std::move(member), new_group, std::move(pending), label);
    opened = opened || fresh;
    return true;
  };

  common::detail::for_each_line(text, [&](std::string_view line) {
    // Without a semicolon find gives npos, and substr(0, npos) keeps the whole line.
    const auto semi = line.find(';');
    std::string_view content = ws_trim(line.substr(0, semi));
    std::string_view comment =
        semi == std::string_view::npos ? std::string_view{} : ws_trim(line.substr(semi + 1));
    // A blank line leaves a pending name alone, so a comment still names the group when blank
    // lines follow it. Of several comment lines the last one wins.
    if (content.empty()) {
      new_group = true;
      if (!comment.empty()) pending = std::string(comment);
      return true;
    }
    if (content.front() == '[' && content.back() == ']') {
      std::string name = section_name(content);
      if (name == "constraints")
        kind = Kind::Constraints;
      else if (name == "bonds")
        kind = Kind::Bonds;
      else if (name == "angles")
        kind = Kind::Angles;
      else if (name == "dihedrals")
        kind = Kind::Dihedrals;
      else if (name == "moleculetype") {
        kind = Kind::MoleculeType;
        // Terms are ignored from this header until the name line below shows which molecule type
        // follows.
        in_target = false;
      } else
        kind = Kind::Other;
      new_group = true;
      // Comments above a header do not carry over to the first group of the new section.
      pending.reset();
      return true;
    }
    auto toks = ws_tokens(content);
    if (kind == Kind::MoleculeType) {
      in_target = toks.front() == molecule;
      pending.reset();
      new_group = false;
      return true;
    }
    if (!in_target) {
      new_group = false;
      return true;
    }
    bool ok = true;
    switch (kind) {
      case Kind::Constraints:
        ok = add(scan.constraint_groups, toks, 2, "constraint_group");
        break;
      case Kind::Bonds:
        ok = add(scan.bond_groups, toks, 2, "bond_group");
        break;
      case Kind::Angles:
        ok = add(scan.angle_groups, toks, 3, "angle_group");
        break;
      case Kind::Dihedrals:
        ok = add(scan.dihedral_groups, toks, 4, "dihedral_group");
        break;
      default:
        break;
    }
    // With both cleared, the next data line joins the current group unless a separator comes
    // between.
    pending.reset();
    new_group = false;
    return ok;
  });
  if (error) return std::unexpected(*error);

  BondedTermGroups per_term = convert_topology_bonded_terms(*parsed);
  if (!opened) return per_term;
  // The scan skips virtual sites, so they are taken from the parsed topology.
  scan.virtual_sites = std::move(per_term.virtual_sites);
  return scan;
}

// Derives angles and dihedrals from the bond graph of n beads, leaving out bonds with an index of
// n or more. The chain 0-1-2-3 gives the angles {0, 1, 2} and {1, 2, 3} and the dihedral {0, 1, 2,
// 3}. Both lists are sorted, so the order of the bonds does not affect them.
std::pair<std::vector<std::array<std::size_t, 3>>, std::vector<std::array<std::size_t, 4>>>
cg_derive_angles_and_dihedrals(std::size_t n,
                               const std::vector<std::pair<std::size_t, std::size_t>>& bonds) {
  std::vector<std::vector<std::size_t>> nbr(n);
  for (auto [i, j] : bonds) {
    if (i >= n || j >= n) continue;
    nbr[i].push_back(j);
    nbr[j].push_back(i);
  }
  for (auto& l : nbr) {
    std::sort(l.begin(), l.end());
    // A bond listed twice, or once in each direction, would otherwise repeat its angles.
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  std::vector<std::array<std::size_t, 3>> angles;
  // Neighbours are sorted and q starts after p, so each pair around the centre c appears once with
  // its smaller end first.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t p = 0; p < nbr[c].size(); ++p)
      for (std::size_t q = p + 1; q < nbr[c].size(); ++q)
        angles.push_back({nbr[c][p], c, nbr[c][q]});
  std::sort(angles.begin(), angles.end());

  std::vector<std::array<std::size_t, 4>> dihedrals;
  std::set<std::array<std::size_t, 4>> seen;
  for (auto [i, j] : bonds) {
    if (i >= n || j >= n) continue;
    for (std::size_t a : nbr[i]) {
      if (a == j) continue;
      for (std::size_t d : nbr[j]) {
        // Dropping d == a keeps a three-membered ring from giving a dihedral whose two ends are
        // the same bead.
        if (d == i || d == a) continue;
        // The smaller end goes first. Swapping the ends also swaps i and j, so the four indices
        // still follow the bonded path, and the same path met from the other side is caught by
        // seen.
        std::array<std::size_t, 4> q =
            a < d ? std::array<std::size_t, 4>{a, i, j, d} : std::array<std::size_t, 4>{d, j, i, a};
        if (seen.insert(q).second) dihedrals.push_back(q);
      }
    }
  }
  std::sort(dihedrals.begin(), dihedrals.end());
  return {std::move(angles), std::move(dihedrals)};
}

// Names here carry the 0-based indices as passed in, unlike those of
// convert_topology_bonded_terms, which carry file numbers.
BondedTermGroups cg_bonded_groups_from_bonds(
    std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& bonds) {
  BondedTermGroups g;
  for (auto [i, j] : bonds) g.bond_groups.push_back({{{i, j}}, fmt::format("bond_{}_{}", i, j)});
  auto [angles, dihedrals] = cg_derive_angles_and_dihedrals(n, bonds);
  for (const auto& a : angles)
    g.angle_groups.push_back(
        {{{a[0], a[1], a[2]}}, fmt::format("angle_{}_{}_{}", a[0], a[1], a[2])});
  for (const auto& d : dihedrals)
    g.dihedral_groups.push_back(
        {{{d[0], d[1], d[2], d[3]}}, fmt::format("dihedral_{}_{}_{}_{}", d[0], d[1], d[2], d[3])});
  return g;
}

}  // namespace kelm::cg

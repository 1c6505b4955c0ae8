#include "sylo/engine/plans/analysis/grouping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/cell_list.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/selection.hpp"
#include "sylo/core/source.hpp"
#include "sylo/core/utf8.hpp"
#include "sylo/core/water_sites.hpp"

namespace sylo::engine {

namespace {

using core::traj_fail;
using core::TrajError;

// Groups in the order of their first atom (the file's order, as MDAnalysis
// orders residues): the map only finds a key's group. Atoms keep selection
// order within a group; an index list given out of order still orders the
// groups by their lowest atoms.
template <class Key, class KeyOf>
std::vector<std::vector<std::size_t>> group_by_key(std::span<const std::uint32_t> sel,
                                                   KeyOf key_of) {
  std::map<Key, std::size_t> slot;
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> lowest;
  for (std::uint32_t a : sel) {
    auto [it, fresh] = slot.try_emplace(key_of(a), out.size());
    if (fresh) {
      out.emplace_back();
      lowest.push_back(a);
    }
    out[it->second].push_back(a);
    lowest[it->second] = std::min<std::size_t>(lowest[it->second], a);
  }
  if (std::ranges::is_sorted(lowest)) return out;
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return lowest[i]; });
  std::vector<std::vector<std::size_t>> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace

core::TrajResult<Groups> build_groups(const GroupSpec& spec, const core::System& sys) {
  const auto sel = spec.selection.view();
  if (sel.empty()) return traj_fail(TrajError::mismatch("empty selection for grouping"));
  if (auto r = core::io_check_selection_bounds(sel, sys.n_atoms()); !r) return traj_fail(r.error());
  const auto& t = sys.atoms;
  auto chain = [&](std::uint32_t a) { return a < t.chain.size() ? t.chain[a] : 0u; };
  // An atom's segment: its segment id, or its chain where it has none (a
  // PDB keeps its segment ids empty).
  auto segment = [&](std::uint32_t a) {
    if (a < t.segid.size()) {
      const auto text = sys.strings.text_of(t.segid[a]);
      if (text && !text->empty()) return std::pair{0u, t.segid[a]};
    }
    return std::pair{1u, chain(a)};
  };
  Groups g;
  switch (spec.group_by) {
    case GroupBy::Atom:
      g.groups.reserve(sel.size());
      for (std::uint32_t a : sel) g.groups.push_back({a});
      break;
    case GroupBy::Resid:
    case GroupBy::ResidChain: {
      // A residue is a run of the file (system_residue_index), which a
      // chain change already ends.
      const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
      g.groups = group_by_key<std::uint32_t>(sel, [&](std::uint32_t a) { return residue[a]; });
      break;
    }
    case GroupBy::Segid:
      g.groups = group_by_key<std::pair<std::uint32_t, std::uint32_t>>(sel, segment);
      break;
    case GroupBy::Chain:
      g.groups = group_by_key<std::uint32_t>(sel, chain);
      break;
  }
  if (g.groups.empty()) return traj_fail(TrajError::mismatch("no groups produced"));
  if (spec.group_types) {
    if (spec.group_types->size() != g.groups.size())
      return traj_fail(TrajError::mismatch("group_types length does not match group count"));
    g.group_types = spec.group_types;
  }
  return g;
}

std::vector<GroupLabel> group_labels(const Groups& g, GroupBy by, const core::System& sys) {
  const auto& t = sys.atoms;
  // The column's value shared by every atom of the group, or none.
  auto shared = [](const std::vector<std::size_t>& atoms, const auto& col) {
    using V = std::decay_t<decltype(col[0])>;
    std::optional<V> v;
    for (std::size_t a : atoms) {
      if (a >= col.size()) return std::optional<V>{};
      if (v && *v != col[a]) return std::optional<V>{};
      v = col[a];
    }
    return v;
  };
  // A text column the system does not have (a PDB's segment ids) is every
  // atom's empty text.
  auto text = [&](const std::vector<std::size_t>& atoms,
                  const std::vector<std::uint32_t>& col) -> std::optional<std::string> {
    if (col.empty()) return std::string();
    const auto id = shared(atoms, col);
    if (!id) return std::nullopt;
    return std::string(sys.strings.text_of(*id).value_or(std::string_view{}));
  };
  std::vector<GroupLabel> out;
  out.reserve(g.groups.size());
  for (const auto& atoms : g.groups) {
    GroupLabel l;
    l.segid = text(atoms, t.segid);
    l.chain = text(atoms, t.chain);
    l.resid = shared(atoms, t.resid);
    l.resname = text(atoms, t.resname);
    l.insertion_code = text(atoms, t.insertion_code);
    if (by == GroupBy::Atom && !atoms.empty()) l.atom = atoms.front();
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<std::uint64_t> group_type_ids(const Groups& g) {
  if (g.group_types) return *g.group_types;
  return std::vector<std::uint64_t>(g.groups.size(), 0);
}

std::vector<std::uint64_t> group_type_counts(const Groups& g) {
  if (!g.group_types) return {static_cast<std::uint64_t>(g.groups.size())};
  std::uint64_t top = 0;
  for (std::uint64_t t : *g.group_types) top = std::max(top, t);
  std::vector<std::uint64_t> counts(g.group_types->empty() ? 1 : static_cast<std::size_t>(top) + 1,
                                    0);
  for (std::uint64_t t : *g.group_types) ++counts[static_cast<std::size_t>(t)];
  return counts;
}

std::vector<double> group_inverse_masses(const Groups& g, std::span<const double> masses) {
  std::vector<double> inv(g.groups.size(), 0.0);
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    double s = 0.0;
    for (std::size_t a : g.groups[i]) s += a < masses.size() ? masses[a] : 0.0;
    inv[i] = s > 0.0 ? 1.0 / s : 0.0;
  }
  return inv;
}

core::TrajError weightless_group_error(std::string_view plan, const GroupSpec& spec,
                                       std::size_t group, bool atom_route) {
  return core::TrajError::invalid(fmt::format(
      "{}: group {} of selection '{}' weighs 0; give its atoms masses{}", plan, group,
      core::capped_value(spec.selection.text), atom_route ? " or pass group_by='atom'" : ""));
}

std::vector<double> system_masses(const core::System& sys) {
  std::vector<double> m(sys.n_atoms(), 0.0);
  const auto& col = sys.atoms.mass;
  for (std::size_t i = 0; i < m.size() && i < col.size(); ++i) m[i] = static_cast<double>(col[i]);
  return m;
}

void group_centers_frame(std::span<const core::Float4> coords, std::size_t offset, const Groups& g,
                         std::span<const double> masses, std::span<const double> inv_masses,
                         double length_scale, std::span<Vec3d> out, WholeGroups* whole) {
  const std::size_t n = std::min(out.size(), g.groups.size());
  const bool imaged = whole && whole->periodic();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& atoms = g.groups[i];
    double sx = 0.0, sy = 0.0, sz = 0.0;
    if ((whole && whole->follows(i)) ||
        (imaged && atoms.size() > 1 && !whole->stored_whole(i, atoms, coords, offset))) {
      const auto pos = whole->place(i, atoms, coords, offset);
      for (std::size_t k = 0; k < atoms.size(); ++k) {
        const double m = masses[atoms[k]];
        sx += m * pos[k][0];
        sy += m * pos[k][1];
        sz += m * pos[k][2];
      }
    } else {
      for (std::size_t a : atoms) {
        const core::Float4& p = coords[offset + a];
        const double m = masses[a];
        sx += m * static_cast<double>(p.x);
        sy += m * static_cast<double>(p.y);
        sz += m * static_cast<double>(p.z);
      }
    }
    const double k = inv_masses[i] * length_scale;
    out[i] = {sx * k, sy * k, sz * k};
  }
}

namespace {

enum class ResidueRule : std::uint8_t { Other, Water, Ion, Polymer };

using core::water_part;
using core::WaterPart;

// What each atom is to a water (water_part), read once for the rules and
// the layouts.
std::vector<WaterPart> water_parts(const core::System& sys) {
  std::vector<WaterPart> parts(sys.n_atoms());
  for (std::size_t a = 0; a < parts.size(); ++a) parts[a] = water_part(sys, a);
  return parts;
}

// How the unbonded atoms of each residue (system_residue_index) are split
// into molecules.
std::vector<ResidueRule> residue_rules(const core::System& sys,
                                       std::span<const std::uint32_t> residue,
                                       std::span<const WaterPart> parts) {
  const auto& t = sys.atoms;
  const std::size_t n_res = residue.empty() ? 0 : residue.back() + 1;
  std::vector<ResidueRule> rule(n_res, ResidueRule::Other);
  // By composition: O and H atoms, two H per O, and sites that weigh 0.
  std::vector<std::uint32_t> oxygens(n_res, 0), hydrogens(n_res, 0);
  std::vector<std::uint8_t> other(n_res, 0);
  auto text = [&](const std::vector<std::uint32_t>& col, std::size_t a) {
    return a < col.size() ? sys.text_or_empty(col[a]) : std::string_view{};
  };
  for (std::size_t a = 0; a < residue.size(); ++a) {
    const std::uint32_t r = residue[a];
    switch (parts[a]) {
      case WaterPart::Oxygen: ++oxygens[r]; break;
      case WaterPart::Hydrogen: ++hydrogens[r]; break;
      case WaterPart::Site: break;
      case WaterPart::Other: other[r] = 1; break;
    }
  }
  std::vector<std::uint8_t> named(n_res, 0);
  for (std::size_t a = 0; a < residue.size(); ++a) {
    const std::uint32_t r = residue[a];
    if (named[r]) continue;
    named[r] = 1;
    const std::string_view res = text(t.resname, a);
    if (core::is_water_residue_name(res) ||
        (oxygens[r] > 0 && !other[r] && hydrogens[r] == 2 * oxygens[r]))
      rule[r] = ResidueRule::Water;
    else if (core::is_lone_ion_residue_name(res))
      rule[r] = ResidueRule::Ion;
    else if (core::is_protein_residue(res) || core::nucleic_residue(res))
      rule[r] = ResidueRule::Polymer;
  }
  return rule;
}

constexpr std::uint32_t kNoWater = 0xffffffffu;

// Each atom of a water residue that holds its molecules one after another,
// the same number of atoms each (one O, at most two H, the rest sites that
// weigh 0, in any order): the first atom of its molecule. Every other atom:
// kNoWater. A water residue of O, H and sites alone laid out otherwise (all
// its O first, its atoms shuffled) whose atoms are not all bonded goes to
// `waiting`, as its atoms, to be cut by where they lie in the run's first
// frame.
std::vector<std::uint32_t> water_molecules(const core::System& sys,
                                           std::span<const std::uint32_t> residue,
                                           std::span<const ResidueRule> rule,
                                           std::span<const WaterPart> parts,
                                           std::vector<std::vector<std::uint32_t>>& waiting) {
  std::vector<std::uint32_t> first(residue.size(), kNoWater);
  for (std::size_t b = 0, e = 0; b < residue.size(); b = e) {
    for (e = b + 1; e < residue.size() && residue[e] == residue[b];) ++e;
    if (rule[residue[b]] != ResidueRule::Water) continue;
    const std::span<const WaterPart> part = parts.subspan(b, e - b);
    const std::size_t n = e - b;
    if (const auto laid = core::water_layout(part)) {
      // A molecule's first atom: the atoms of each lie together.
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t m = k;
        while (m > 0 && (*laid)[m - 1] == (*laid)[k]) --m;
        first[b + k] = static_cast<std::uint32_t>(b + m);
      }
      continue;
    }
    // Only a residue of O, H and sites is a set of waters to cut.
    if (std::ranges::find(part, WaterPart::Oxygen) == part.end() ||
        std::ranges::find(part, WaterPart::Other) != part.end())
      continue;
    bool unbonded = false;
    for (std::size_t a = b; a < e && !unbonded; ++a)
      unbonded = core::system_bond_count(sys, a, false).value_or(0) == 0;
    if (!unbonded) continue;  // its bonds already cut it
    std::vector<std::uint32_t> atoms(n);
    for (std::size_t k = 0; k < n; ++k) atoms[k] = static_cast<std::uint32_t>(b + k);
    waiting.push_back(std::move(atoms));
  }
  return first;
}

using core::kWaterReach;

// Joins in file order the bond components of `bonds` that share a molecule
// id: two atoms next to each other in the file, of one molecule and of two
// components, get a join (made whole across as a bond is), so that each
// molecule the ids give is one component. Ids derived from the listed bonds
// alone say nothing more.
void join_molecule_pieces(const core::System& sys, std::vector<core::Bond>& bonds) {
  const std::size_t n = sys.n_atoms();
  const auto& mol = sys.molecule_id;
  if (n < 2 || mol.size() != n || (!sys.bonds.empty() && mol == core::system_bond_components(sys)))
    return;
  std::vector<std::uint32_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = static_cast<std::uint32_t>(k);
  auto root = [&](std::uint32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  auto unite = [&](std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return false;
    parent[std::max(a, b)] = std::min(a, b);
    return true;
  };
  for (auto [a, b] : bonds)
    if (a < n && b < n) unite(a, b);
  const std::size_t listed = bonds.size();
  for (std::uint32_t a = 1; a < n; ++a)
    if (mol[a] == mol[a - 1] && unite(a - 1, a)) bonds.emplace_back(a - 1, a);
  if (bonds.size() != listed) std::sort(bonds.begin(), bonds.end());
}

// "SOL 7" or "SOL 7 of chain B": a residue as its first atom names it.
std::string residue_label(const core::System& sys, std::size_t a) {
  const auto& t = sys.atoms;
  std::string out(a < t.resname.size() ? sys.text_or_empty(t.resname[a]) : std::string_view{});
  if (a < t.resid.size()) out += fmt::format(" {}", t.resid[a]);
  if (a < t.chain.size() && !sys.text_or_empty(t.chain[a]).empty())
    out += fmt::format(" of chain {}", sys.text_or_empty(t.chain[a]));
  return out;
}

}  // namespace

// A water residue cut by the run's first frame: the groups and system the
// layout was built from, the residues' atoms and the cut of every other water.
struct WholeGroups::Waiting {
  Groups groups;
  core::System sys;
  std::vector<std::vector<std::uint32_t>> residues;
  std::vector<std::uint32_t> water;
};

WholeGroups::WholeGroups(const Groups& g, const core::System& sys) {
  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  std::vector<std::vector<std::uint32_t>> waiting;
  const std::vector<WaterPart> parts = water_parts(sys);
  std::vector<std::uint32_t> water =
      water_molecules(sys, residue, residue_rules(sys, residue, parts), parts, waiting);
  if (!waiting.empty()) {
    // Only those with atoms to place wait.
    std::vector<std::uint8_t> grouped(sys.n_atoms(), 0);
    for (const auto& atoms : g.groups)
      for (std::size_t a : atoms)
        if (a < grouped.size()) grouped[a] = 1;
    std::erase_if(waiting, [&](const std::vector<std::uint32_t>& atoms) {
      return std::ranges::none_of(atoms, [&](std::uint32_t a) { return grouped[a] != 0; });
    });
  }
  if (!waiting.empty())
    waiting_ = std::make_shared<const Waiting>(Waiting{g, sys, std::move(waiting), water});
  build(g, sys, water);
}

void WholeGroups::frame(const core::FrameBox& box, std::span<const core::Float4> coords,
                        std::size_t offset, std::span<const std::vector<std::size_t>> placed) {
  frame(box);
  if (!waiting_) return;
  const std::shared_ptr<const Waiting> w = std::move(waiting_);
  waiting_.reset();
  const core::System& sys = w->sys;
  // Where each grouped atom lies in this frame (the groups placed have the
  // shape of those the layout was built from).
  constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> group_of(sys.n_atoms(), kNone), slot_of(sys.n_atoms(), 0);
  for (std::size_t i = 0; i < w->groups.groups.size(); ++i)
    for (std::size_t k = 0; k < w->groups.groups[i].size(); ++k)
      if (const std::size_t a = w->groups.groups[i][k]; a < group_of.size()) {
        group_of[a] = static_cast<std::uint32_t>(i);
        slot_of[a] = static_cast<std::uint32_t>(k);
      }
  auto at = [&](std::uint32_t a) -> std::optional<Vec3d> {
    if (a >= group_of.size() || group_of[a] == kNone) return std::nullopt;
    const std::size_t i = group_of[a], k = slot_of[a];
    if (i >= placed.size() || k >= placed[i].size()) return std::nullopt;
    const std::size_t at = offset + placed[i][k];
    if (at >= coords.size()) return std::nullopt;
    const core::Float4& p = coords[at];
    return Vec3d{static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
  };
  // Each H and site with the nearest O of its residue (the nearest image),
  // within a water's reach, at most two H to an O (core::water_pairs).
  std::vector<std::uint32_t> water = w->water;
  std::vector<std::string> uncut;
  std::vector<std::pair<std::uint32_t, Vec3d>> oxygens;  // position in the residue, place
  std::vector<WaterPart> parts;
  std::vector<core::WaterContact> contacts;
  for (const auto& atoms : w->residues) {
    oxygens.clear();
    parts.clear();
    std::vector<std::uint8_t> placed(atoms.size(), 0);
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      parts.push_back(water_part(sys, atoms[k]));
      if (parts.back() == WaterPart::Oxygen)
        if (const auto p = at(atoms[k])) {
          oxygens.emplace_back(static_cast<std::uint32_t>(k), *p);
          placed[k] = 1;
        }
    }
    // Many O in a cell the grid can image: their cells, not every pair.
    std::optional<core::CellList> grid;
    if (oxygens.size() > 64 && cell_.kind != JumpCell::Kind::Triclinic) {
      std::vector<core::Float4> at_o;
      std::vector<std::uint32_t> index;
      for (const auto& [a, o] : oxygens) {
        index.push_back(static_cast<std::uint32_t>(at_o.size()));
        at_o.push_back({static_cast<float>(o[0]), static_cast<float>(o[1]),
                        static_cast<float>(o[2]), 1.0f});
      }
      std::array<float, 3> periodic{};
      for (int c = 0; c < 3; ++c)
        if (cell_.kind == JumpCell::Kind::Orthorhombic && cell_.periodic[c])
          periodic[c] = static_cast<float>(cell_.len[c]);
      grid.emplace();
      grid->build(at_o, index, periodic, static_cast<float>(kWaterReach));
    }
    // Each placed H and site with the O of its residue within reach (the
    // nearest image); the shared rule pairs them.
    contacts.clear();
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      if (parts[k] != WaterPart::Hydrogen && parts[k] != WaterPart::Site) continue;
      const auto p = at(atoms[k]);
      if (!p) continue;  // not placed: nothing to cut
      placed[k] = 1;
      auto consider = [&](std::size_t j) {
        Vec3d d{(*p)[0] - oxygens[j].second[0], (*p)[1] - oxygens[j].second[1],
                (*p)[2] - oxygens[j].second[2]};
        remove_periodic_jump(cell_, d);
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 <= kWaterReach * kWaterReach)
          contacts.push_back({d2, static_cast<std::uint32_t>(k), oxygens[j].first});
      };
      if (grid) {
        const core::Float4 q{static_cast<float>((*p)[0]), static_cast<float>((*p)[1]),
                             static_cast<float>((*p)[2]), 1.0f};
        grid->for_each_range(q, [&](std::size_t b, std::size_t e) {
          for (std::size_t r = b; r < e; ++r) consider(grid->items()[r]);
        });
      } else {
        for (std::size_t j = 0; j < oxygens.size(); ++j) consider(j);
      }
    }
    const std::vector<std::uint32_t> pair = core::water_pairs(parts, std::move(contacts));
    contacts = {};
    bool ok = !oxygens.empty();
    for (std::size_t k = 0; ok && k < atoms.size(); ++k)
      ok = !placed[k] || pair[k] != core::kNoWaterOxygen;
    if (!ok) {
      uncut.push_back(residue_label(sys, atoms.front()));
      continue;
    }
    for (std::size_t k = 0; k < atoms.size(); ++k)
      if (placed[k] && pair[k] != core::kNoWaterOxygen)
        water[atoms[k]] = atoms[pair[k]];
  }
  const bool followed = follow_;
  build(w->groups, sys, water);
  if (followed) follow();
  if (!uncut.empty()) {
    std::string names;
    const std::size_t shown = std::min<std::size_t>(uncut.size(), 3);
    for (std::size_t r = 0; r < shown; ++r) names += (r ? ", " : "") + uncut[r];
    if (uncut.size() > shown) names += fmt::format(" and {} more", uncut.size() - shown);
    warning_ = fmt::format(
        "the waters of residue{} {} could not be told apart in the run's first frame (an H or "
        "site with no O of its residue within {} A, or an O with more than two H), so each is "
        "made whole in file order, its atoms up to the next O taken as one water; give the "
        "system bonds or list each water's atoms together",
        uncut.size() == 1 ? "" : "s", names, kWaterReach);
  }
}

void WholeGroups::build(const Groups& g, const core::System& sys,
                        std::span<const std::uint32_t> water) {
  start_.clear();
  steps_.clear();
  piece_start_.clear();
  anchor_.clear();
  // Each atom's group and its position there; bonds within a group, as
  // adjacency lists over positions.
  constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> group_of(sys.n_atoms(), kNone), slot_of(sys.n_atoms(), 0);
  std::size_t largest = 0, total = 0;
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    largest = std::max(largest, g.groups[i].size());
    total += g.groups[i].size();
    for (std::size_t k = 0; k < g.groups[i].size(); ++k) {
      const std::size_t a = g.groups[i][k];
      if (a < group_of.size()) {
        group_of[a] = static_cast<std::uint32_t>(i);
        slot_of[a] = static_cast<std::uint32_t>(k);
      }
    }
  }
  slot_base_.assign(g.groups.size() + 1, 0);
  for (std::size_t i = 0; i < g.groups.size(); ++i)
    slot_base_[i + 1] = slot_base_[i] + g.groups[i].size();
  const std::vector<std::size_t>& base = slot_base_;
  // Partners of the atom at flat slot base[group] + position, as positions.
  auto inside = [&](std::uint32_t a, std::uint32_t b) {
    return a < group_of.size() && b < group_of.size() && group_of[a] != kNone &&
           group_of[a] == group_of[b];
  };
  // A list the source leaves partial (a PDB's CONECT records, a GRO's none)
  // holds a group whole with the bonds its residues and distances imply;
  // any other list is every bond, or none.
  std::vector<core::Bond> all;
  if (sys.bonds_partial) all = core::system_all_bonds(sys, core::system_positions0_view(sys));
  // Without reference positions the names alone imply bonds, and no
  // distance bonds what no table names (a selenomethionine, a ligand's
  // atoms, the links either side of them): the pieces of one molecule that
  // its ids give join in file order, as the unbonded atoms of a molecule do.
  if (sys.bonds_partial && !sys.positions0) join_molecule_pieces(sys, all);
  const std::span<const core::Bond> bonds =
      sys.bonds_partial ? std::span<const core::Bond>(all) : std::span<const core::Bond>(sys.bonds);
  std::vector<std::size_t> first(total + 1, 0);
  for (auto [a, b] : bonds)
    if (inside(a, b)) {
      ++first[base[group_of[a]] + slot_of[a] + 1];
      ++first[base[group_of[b]] + slot_of[b] + 1];
    }
  for (std::size_t k = 0; k < total; ++k) first[k + 1] += first[k];
  std::vector<std::uint32_t> partners(first[total]);
  std::vector<std::size_t> fill(first.begin(), first.end() - 1);
  for (auto [a, b] : bonds)
    if (inside(a, b)) {
      partners[fill[base[group_of[a]] + slot_of[a]]++] = slot_of[b];
      partners[fill[base[group_of[b]] + slot_of[b]]++] = slot_of[a];
    }

  const std::vector<std::uint32_t> residue = core::system_residue_index(sys);
  const std::vector<WaterPart> parts = water_parts(sys);
  const std::vector<ResidueRule> rule = residue_rules(sys, residue, parts);
  const auto& t = sys.atoms;
  // Molecule ids the file gives part the atoms no bond joins, whatever
  // bonds the others have; ids derived from the bonds alone (each unbonded
  // atom a molecule) say nothing of them.
  const bool by_molecule = sys.molecule_id.size() == sys.n_atoms() &&
                           (sys.bonds.empty() || sys.molecule_id != core::system_bond_components(sys));
  auto chain = [&](std::size_t a) { return a < t.chain.size() ? t.chain[a] : 0u; };
  auto oxygen = [&](std::size_t a) { return a < parts.size() && parts[a] == WaterPart::Oxygen; };
  // Whether unbonded atom b (after atom a in the group) belongs to a's
  // molecule, which holds an O already or not and a polymer residue or not;
  // `after` is the first atom of the residue after b's in the group (none:
  // past the system's atoms).
  // A residue of another kind between two of a chain's polymer residues (a
  // modified amino acid) stays in the chain; waters and ions never do.
  auto same_molecule = [&](std::size_t a, std::size_t b, bool has_oxygen, bool polymer,
                           std::size_t after) {
    if (a >= residue.size() || b >= residue.size()) return false;
    if (by_molecule && sys.molecule_id[a] != sys.molecule_id[b]) return false;
    const std::uint32_t ra = residue[a], rb = residue[b];
    if (ra != rb) {
      if (!polymer || chain(a) != chain(b)) return false;
      if (rule[rb] == ResidueRule::Polymer) return true;
      return rule[rb] == ResidueRule::Other && after < residue.size() &&
             rule[residue[after]] == ResidueRule::Polymer && chain(after) == chain(b);
    }
    switch (rule[ra]) {
      case ResidueRule::Ion: return false;
      case ResidueRule::Water: return !(has_oxygen && oxygen(b));
      default: return true;
    }
  };

  start_.reserve(g.groups.size() + 1);
  piece_start_.reserve(g.groups.size() + 1);
  piece_of_.assign(total, 0);
  std::vector<std::uint8_t> seen(largest, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(largest);
  // Per molecule of the group: holds an O, holds a polymer residue.
  std::vector<std::uint8_t> oxygen_in, polymer_in;
  std::vector<std::size_t> next_residue;
  // The first placed atom of each water (by its key) in the group at hand.
  std::vector<std::uint32_t> key_group(water.size(), kNone), key_slot(water.size(), 0);
  std::size_t most_pieces = 0;
  for (std::size_t i = 0; i < g.groups.size(); ++i) {
    start_.push_back(steps_.size());
    piece_start_.push_back(static_cast<std::uint32_t>(anchor_.size()));
    const auto& atoms = g.groups[i];
    const std::size_t n = atoms.size(), o = base[i];
    std::fill(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), 0);
    auto open = [&](std::uint32_t k) {
      seen[k] = 1;
      piece_of_[o + k] = static_cast<std::uint32_t>(anchor_.size()) - piece_start_.back();
      anchor_.push_back(k);
    };
    auto join = [&](std::uint32_t k, std::uint32_t parent) {
      seen[k] = 1;
      piece_of_[o + k] = piece_of_[o + parent];
      steps_.push_back({k, parent});
    };
    // Bond components, breadth first from their first atoms.
    for (std::uint32_t root = 0; root < n; ++root) {
      if (seen[root] || first[o + root] == first[o + root + 1]) continue;
      open(root);
      queue.assign(1, root);
      for (std::size_t q = 0; q < queue.size(); ++q)
        for (std::size_t e = first[o + queue[q]]; e < first[o + queue[q] + 1]; ++e)
          if (const std::uint32_t next = partners[e]; !seen[next]) {
            join(next, queue[q]);
            queue.push_back(next);
          }
    }
    // The atoms without a bond here, each from the atom before it where
    // that one is of its molecule (a TIP4P site no bond names joins its
    // water so), else each the first of a molecule of its own.
    oxygen_in.assign(anchor_.size() - piece_start_.back(), 0);
    polymer_in.assign(anchor_.size() - piece_start_.back(), 0);
    auto note = [&](std::uint32_t k) {
      const std::size_t a = atoms[k];
      if (oxygen(a)) oxygen_in[piece_of_[o + k]] = 1;
      if (a < residue.size() && rule[residue[a]] == ResidueRule::Polymer)
        polymer_in[piece_of_[o + k]] = 1;
      if (a < water.size() && water[a] < key_group.size() && key_group[water[a]] != i) {
        key_group[water[a]] = static_cast<std::uint32_t>(i);
        key_slot[water[a]] = k;
      }
    };
    for (std::uint32_t k = 0; k < n; ++k)
      if (seen[k]) note(k);
    // The position of the first atom of the next residue in the group.
    next_residue.assign(n, n);
    for (std::size_t k = n; k-- > 1;) {
      const bool change = atoms[k] >= residue.size() || atoms[k - 1] >= residue.size() ||
                          residue[atoms[k]] != residue[atoms[k - 1]];
      next_residue[k - 1] = change ? k : next_residue[k];
    }
    // A water of a residue of whole molecules: from an atom of its own
    // molecule already placed, the nearest before or after it in the group,
    // else the first placed anywhere in it (a water listed apart).
    auto water_mate = [&](std::uint32_t k) -> std::optional<std::uint32_t> {
      const std::size_t a = atoms[k];
      auto mate = [&](std::uint32_t j) {
        return atoms[j] < water.size() && water[atoms[j]] == water[a] &&
               (!by_molecule || sys.molecule_id[atoms[j]] == sys.molecule_id[a]);
      };
      for (std::uint32_t j = k; j-- > 0 && mate(j);)
        if (seen[j]) return j;
      for (std::uint32_t j = k + 1; j < n && mate(j); ++j)
        if (seen[j]) return j;
      if (water[a] < key_group.size() && key_group[water[a]] == i &&
          mate(key_slot[water[a]]))
        return key_slot[water[a]];
      return std::nullopt;
    };
    for (std::uint32_t k = 0; k < n; ++k) {
      if (seen[k]) continue;
      if (atoms[k] < water.size() && water[atoms[k]] != kNoWater) {
        if (const auto j = water_mate(k)) {
          join(k, *j);
        } else {
          open(k);
          oxygen_in.push_back(0);
          polymer_in.push_back(0);
        }
        note(k);
        continue;
      }
      const std::size_t p = k > 0 ? piece_of_[o + k - 1] : 0;
      const std::size_t after = next_residue[k] < n ? atoms[next_residue[k]] : residue.size();
      if (k > 0 && same_molecule(atoms[k - 1], atoms[k], oxygen_in[p], polymer_in[p], after)) {
        join(k, k - 1);
      } else {
        open(k);
        oxygen_in.push_back(0);
        polymer_in.push_back(0);
      }
      note(k);
    }
    most_pieces = std::max<std::size_t>(most_pieces, anchor_.size() - piece_start_.back());
  }
  start_.push_back(steps_.size());
  piece_start_.push_back(static_cast<std::uint32_t>(anchor_.size()));
  pos_.assign(largest, Vec3d{});
  shift_.assign(most_pieces, Vec3d{});
}

void WholeGroups::follow_pieces(std::size_t i, std::size_t n) {
  const std::uint32_t p0 = piece_start_[i], np = piece_start_[i + 1] - p0;
  for (std::uint32_t p = 0; p < np; ++p) {
    const Vec3d raw = pos_[anchor_[p0 + p]];
    Vec3d& prev = prev_raw_[p0 + p];
    Vec3d& at = prev_unwrapped_[p0 + p];
    if (!started_[p0 + p]) {
      started_[p0 + p] = 1;
      at = raw;
    } else {
      Vec3d d{raw[0] - prev[0], raw[1] - prev[1], raw[2] - prev[2]};
      remove_periodic_jump(cell_, d);
      at = {at[0] + d[0], at[1] + d[1], at[2] + d[2]};
    }
    prev = raw;
    shift_[p] = {at[0] - raw[0], at[1] - raw[1], at[2] - raw[2]};
  }
  const std::uint32_t* piece = piece_of_.data() + slot_base_[i];
  for (std::size_t k = 0; k < n; ++k) {
    const Vec3d& s = shift_[piece[k]];
    pos_[k] = {pos_[k][0] + s[0], pos_[k][1] + s[1], pos_[k][2] + s[2]};
  }
}

void WholeGroups::frame(const core::FrameBox& box) {
  cell_ = jump_cell(box, 1.0);
  for (int c = 0; c < 3; ++c)
    near_[c] = cell_.kind == JumpCell::Kind::Orthorhombic && cell_.periodic[c]
                   ? 0.4999 * cell_.len[c]
                   : std::numeric_limits<double>::infinity();
}

void WholeGroups::image_step(std::size_t k, std::size_t parent, Vec3d d) {
  if (remove_periodic_jump(cell_, d))
    pos_[k] = {pos_[parent][0] + d[0], pos_[parent][1] + d[1], pos_[parent][2] + d[2]};
}

std::vector<Vec3d> group_centers_chunk(std::span<const core::Float4> coords,
                                       std::size_t atoms_per_frame, const Groups& g,
                                       std::span<const double> masses, double length_scale) {
  if (atoms_per_frame == 0) return {};
  const std::size_t frames = coords.size() / atoms_per_frame;
  const std::vector<double> inv = group_inverse_masses(g, masses);
  std::vector<Vec3d> out(frames * g.groups.size());
  for (std::size_t f = 0; f < frames; ++f)
    group_centers_frame(coords, f * atoms_per_frame, g, masses, inv, length_scale,
                        std::span<Vec3d>(out).subspan(f * g.groups.size(), g.groups.size()));
  return out;
}

void track_frame_centers(CenterTrack& track, const core::FrameChunk& chunk, std::size_t f,
                         const Groups& g, std::span<const double> masses,
                         std::span<const double> inv_masses, double length_scale,
                         std::optional<std::span<const std::uint32_t>> direct,
                         WholeGroups& whole) {
  if (!direct) {
    whole.frame(chunk.frame_box(f), chunk.coords, f * chunk.n_atoms, g.groups);
    group_centers_frame(chunk.coords, f * chunk.n_atoms, g, masses, inv_masses, length_scale,
                        track.current, &whole);
    return;
  }
  const auto frame = chunk.frame_coords(f);
  const bool selected = chunk.n_atoms == direct->size();
  const std::size_t n = std::min(direct->size(), track.current.size());
  for (std::size_t i = 0; i < n; ++i) {
    const core::Float4& p = frame[selected ? i : (*direct)[i]];
    track.current[i] = {static_cast<double>(p.x) * length_scale,
                        static_cast<double>(p.y) * length_scale,
                        static_cast<double>(p.z) * length_scale};
  }
}

CenterTrack center_track_new(std::size_t n_groups) {
  CenterTrack t;
  t.prev_wrapped.assign(n_groups, Vec3d{});
  t.current.assign(n_groups, Vec3d{});
  t.prev_unwrapped.assign(n_groups, Vec3d{});
  t.current_unwrapped.assign(n_groups, Vec3d{});
  return t;
}

JumpCell jump_cell(const core::FrameBox& box, double length_scale) {
  JumpCell cell;
  if (const auto o = core::orthorhombic_edges(box)) {
    cell.kind = JumpCell::Kind::Orthorhombic;
    cell.len = {static_cast<double>(o->lx) * length_scale,
                static_cast<double>(o->ly) * length_scale,
                static_cast<double>(o->lz) * length_scale};
    for (int c = 0; c < 3; ++c) cell.periodic[c] = cell.len[c] > 0.0 && std::isfinite(cell.len[c]);
    return cell;
  }
  const auto* t = box.as_triclinic();
  if (!t) return cell;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      cell.vec[r][c] = static_cast<double>(t->m[3 * r + c]) * length_scale;
  const Vec3d& a = cell.vec[0];
  const Vec3d& b = cell.vec[1];
  const Vec3d& c = cell.vec[2];
  auto dot = [](const Vec3d& u, const Vec3d& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  auto cross = [](const Vec3d& u, const Vec3d& v) {
    return Vec3d{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  // For a cell stored lower-triangular with a positive diagonal these axes
  // are exactly x, y and z, so the rule reads the raw components.
  const double la = std::sqrt(dot(a, a));
  const Vec3d n = cross(a, b);
  const double ln = std::sqrt(dot(n, n));
  if (!(la > 0.0) || !(ln > 0.0) || !std::isfinite(la) || !std::isfinite(ln)) return cell;
  Vec3d& ex = cell.axis[0];
  Vec3d& ey = cell.axis[1];
  Vec3d& ez = cell.axis[2];
  ex = {a[0] / la, a[1] / la, a[2] / la};
  ez = {n[0] / ln, n[1] / ln, n[2] / ln};
  ey = cross(ez, ex);
  cell.diag = {dot(a, ex), dot(b, ey), dot(c, ez)};
  for (double v : cell.diag)
    if (!(std::fabs(v) > 0.0) || !std::isfinite(v)) return cell;
  auto image = core::MinimumImage::of(box, length_scale);
  if (!image) return cell;
  cell.image = *image;
  cell.kind = JumpCell::Kind::Triclinic;
  return cell;
}

namespace {

// One orthorhombic axis: d - L round(d / L) once |d / L| reaches a half.
inline bool remove_axis_jump(double& d, double len) {
  const double q = d / len;
  if (!(std::fabs(q) >= 0.5)) return false;
  d -= len * std::round(q);
  return true;
}

}  // namespace

bool remove_periodic_jump(const JumpCell& cell, Vec3d& d) {
  bool moved = false;
  if (cell.kind == JumpCell::Kind::Orthorhombic) {
    for (int c = 0; c < 3; ++c)
      if (cell.periodic[c]) moved |= remove_axis_jump(d[c], cell.len[c]);
  } else if (cell.kind == JumpCell::Kind::Triclinic) {
    // Rounding each component in turn is right only below half the cell's
    // shortest width; the nearest image holds up to half its shortest vector.
    if (!std::isfinite(d[0] + d[1] + d[2])) return false;
    const Vec3d r = cell.image.apply(d);
    moved = r != d;
    d = r;
  }
  return moved;
}

void unwrap_group_centers(CenterTrack& track, const core::FrameBox& box, double length_scale) {
  if (!track.started) {
    track.prev_wrapped = track.current;
    track.prev_unwrapped = track.current;
    track.current_unwrapped = track.current;
    track.started = true;
    return;
  }
  const JumpCell cell = jump_cell(box, length_scale);
  const std::size_t n = track.current.size();
  if (cell.kind == JumpCell::Kind::Triclinic) {
    for (std::size_t i = 0; i < n; ++i) {
      Vec3d d;
      for (int c = 0; c < 3; ++c) d[c] = track.current[i][c] - track.prev_wrapped[i][c];
      remove_periodic_jump(cell, d);
      for (int c = 0; c < 3; ++c) {
        const double u = track.prev_unwrapped[i][c] + d[c];
        track.current_unwrapped[i][c] = u;
        track.prev_unwrapped[i][c] = u;
        track.prev_wrapped[i][c] = track.current[i][c];
      }
    }
    return;
  }
  // Orthorhombic or no box: the hot path, per axis.
  const std::array<double, 3> len = cell.len;
  const std::array<bool, 3> periodic = cell.periodic;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      double d = track.current[i][c] - track.prev_wrapped[i][c];
      if (periodic[c]) remove_axis_jump(d, len[c]);
      const double u = track.prev_unwrapped[i][c] + d;
      track.current_unwrapped[i][c] = u;
      track.prev_unwrapped[i][c] = u;
      track.prev_wrapped[i][c] = track.current[i][c];
    }
  }
}

}  // namespace sylo::engine

// Heavy-atom contacts of a built chain, and the side-chain rotamers that
// clear them. Bonds come from the residue templates (the backbone, each
// side-chain atom to the atom it is placed from, ring closures), never from
// distances, so that a clash is never taken for a bond.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kelm/pep/build.hpp"
#include "sylo/core/spatial_hash.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::pep {

namespace {

// The grid's cell: every atom within this distance of a point lies in the
// 27 cells around it, so clearances are exact up to here.
constexpr double kCell = 4.0;
// How far a side chain may move from where the template put it, at most.
constexpr double kPad = 16.0;
// The turns tried about each rotatable side-chain bond: the template's
// dihedral and the two other staggered positions; then the eclipsed ones.
constexpr double kStaggered[] = {0.0, 120.0, -120.0};
constexpr double kAllTurns[] = {0.0, 120.0, -120.0, 60.0, -60.0, 180.0};
// A kink is looked for against the residues this far before it.
constexpr std::size_t kKinkWindow = 8;

// Ring bonds that no template row places: the atom placed last in a ring
// bonds back to the ring's start.
struct RingBond {
  ResidueKind kind;
  const char* a;
  const char* b;
};
constexpr RingBond kRingBonds[] = {
    {ResidueKind::PRO, "CD", "N"},    {ResidueKind::PHE, "CE2", "CZ"},
    {ResidueKind::TYR, "CE2", "CZ"},  {ResidueKind::HIS, "CE1", "NE2"},
    {ResidueKind::TRP, "NE1", "CE2"}, {ResidueKind::TRP, "CZ3", "CH2"},
};

// The bonds a side chain turns about, chi1 to chi4. Ring bonds and the
// guanidinium's NE-CZ are not among them; proline's ring never turns.
bool rotatable_axis(std::string_view b, std::string_view c) {
  static constexpr std::pair<std::string_view, std::string_view> kAxes[] = {
      {"CA", "CB"}, {"CB", "CG"}, {"CB", "CG1"}, {"CG", "CD"},
      {"CG", "SD"}, {"CG", "SE"}, {"CD", "NE"},  {"CD", "CE"}};
  return std::ranges::find(kAxes, std::pair{b, c}) != std::end(kAxes);
}

double distance(const Vec3& a, const Vec3& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

sylo::core::Vec3f to_float(const Vec3& p) {
  return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

// The chain's atoms in one list with the bonds between them. The last
// residue also carries the OXT that `pep_add_oxt` would give it, so that
// no side chain is put where that atom goes.
struct ChainAtoms {
  std::vector<Vec3> pos;
  std::vector<std::vector<std::size_t>> bonded;
  std::vector<std::size_t> first;  // first atom of each residue

  void bond(std::optional<std::size_t> i, std::optional<std::size_t> j) {
    if (!i || !j) return;
    bonded[*i].push_back(*j);
    bonded[*j].push_back(*i);
  }
  // Whether j lies within two bonds of i.
  bool near(std::size_t i, std::size_t j) const {
    if (i == j) return true;
    for (std::size_t k : bonded[i]) {
      if (k == j) return true;
      for (std::size_t l : bonded[k])
        if (l == j) return true;
    }
    return false;
  }
};

std::optional<std::size_t> atom_index(const ChainAtoms& all, std::span<const PepResidue> residues,
                                      std::size_t ri, std::string_view name) {
  const PepResidue& r = residues[ri];
  for (std::size_t k = 0; k < r.atoms.size(); ++k)
    if (r.atoms[k].name == name) return all.first[ri] + k;
  return std::nullopt;
}

// With `with_oxt`, the last residue also carries the OXT `pep_add_oxt`
// would give it.
ChainAtoms chain_atoms(std::span<const PepResidue> residues,
                       std::span<const ResidueGeometry> templates, bool with_oxt) {
  ChainAtoms all;
  for (const PepResidue& r : residues) {
    all.first.push_back(all.pos.size());
    for (const PepAtom& a : r.atoms) all.pos.push_back(a.position);
  }
  std::optional<Vec3> oxt;
  if (with_oxt && !residues.empty() && !pep_find_atom(residues.back(), "OXT"))
    oxt = pep_oxt_position(residues.back());
  if (oxt) all.pos.push_back(*oxt);
  all.bonded.resize(all.pos.size());
  for (std::size_t ri = 0; ri < residues.size(); ++ri) {
    auto at = [&](std::string_view name) { return atom_index(all, residues, ri, name); };
    all.bond(at("N"), at("CA"));
    all.bond(at("CA"), at("C"));
    all.bond(at("C"), at("O"));
    all.bond(at("C"), at("OXT"));
    if (ri > 0) all.bond(atom_index(all, residues, ri - 1, "C"), at("N"));
    if (ri < templates.size()) {
      for (const SideChainAtomSpec& s : templates[ri].side_chain) all.bond(at(s.name), at(s.ref_c));
      for (const RingBond& b : kRingBonds)
        if (b.kind == templates[ri].kind) all.bond(at(b.a), at(b.b));
    }
  }
  if (oxt) all.bond(atom_index(all, residues, residues.size() - 1, "C"), all.pos.size() - 1);
  return all;
}

// The templates a built chain's bonds come from. Bonds do not depend on
// the hand, so the L form serves for D residues too.
std::vector<ResidueGeometry> bond_templates(const PepChain& chain) {
  std::vector<ResidueGeometry> out;
  out.reserve(chain.residues.size());
  for (const PepResidue& r : chain.residues) {
    auto g = pep_spec_geometry(ResidueSpec{false, r.special, r.variant, r.kind});
    if (!g) {  // a cap: backbone bonds only
      g = ResidueGeometry{};
      g->kind = r.kind;
    }
    out.push_back(std::move(*g));
  }
  return out;
}

// Which rotatable bond, if any, each side-chain row of a template turns with.
std::vector<int> turn_groups(const ResidueGeometry& t, std::size_t& groups) {
  std::vector<int> group(t.side_chain.size(), -1);
  std::vector<std::pair<std::string_view, std::string_view>> axes;
  if (t.kind != ResidueKind::PRO)
    for (std::size_t k = 0; k < t.side_chain.size(); ++k) {
      const SideChainAtomSpec& s = t.side_chain[k];
      if (!rotatable_axis(s.ref_b, s.ref_c)) continue;
      const std::pair<std::string_view, std::string_view> axis{s.ref_b, s.ref_c};
      auto it = std::ranges::find(axes, axis);
      if (it == axes.end()) it = axes.insert(axes.end(), axis);
      group[k] = static_cast<int>(it - axes.begin());
    }
  groups = axes.size();
  return group;
}

// A residue as the builder left it: backbone N, CA, C, O, then one atom
// per side-chain row in order.
bool built_layout(const PepResidue& r, const ResidueGeometry& t) {
  static constexpr std::string_view kBackbone[] = {"N", "CA", "C", "O"};
  if (r.atoms.size() != 4 + t.side_chain.size()) return false;
  for (std::size_t k = 0; k < 4; ++k)
    if (r.atoms[k].name != kBackbone[k]) return false;
  for (std::size_t k = 0; k < t.side_chain.size(); ++k)
    if (r.atoms[4 + k].name != t.side_chain[k].name) return false;
  return true;
}

// The side chain placed with each rotatable bond turned by `turns[group]`.
void place_side_chain(const PepResidue& r, const ResidueGeometry& t, std::span<const int> group,
                      std::span<const double> turns, std::vector<Vec3>& out) {
  out.clear();
  auto where = [&](std::string_view name) -> const Vec3& {
    for (std::size_t k = 0; k < out.size(); ++k)
      if (t.side_chain[k].name == name) return out[k];
    return pep_find_atom(r, name)->position;  // a backbone atom: built_layout holds
  };
  for (std::size_t k = 0; k < t.side_chain.size(); ++k) {
    const SideChainAtomSpec& s = t.side_chain[k];
    const double turn = group[k] < 0 ? 0.0 : turns[static_cast<std::size_t>(group[k])];
    out.push_back(pep_place_atom(where(s.ref_a), where(s.ref_b), where(s.ref_c), s.length,
                                 s.angle, s.dihedral + turn));
  }
}

struct Grid {
  sylo::core::SpatialHashGrid cells;

  explicit Grid(const std::vector<Vec3>& pos) {
    sylo::core::Vec3f lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
      double mn = std::numeric_limits<double>::infinity(), mx = -mn;
      for (const Vec3& p : pos) {
        mn = std::min(mn, p[a]);
        mx = std::max(mx, p[a]);
      }
      lo[a] = static_cast<float>(mn - kPad);
      hi[a] = static_cast<float>(mx + kPad);
    }
    cells = sylo::core::spatial_grid_new(static_cast<float>(kCell), lo, hi);
    for (std::size_t i = 0; i < pos.size(); ++i)
      sylo::core::spatial_grid_insert(cells, i, to_float(pos[i]));
  }
};

// The closest approach, capped at kCell, of the side chain `side` (atoms
// base, base + 1, ...) to every atom more than two bonds away. Stops as
// soon as it falls to `floor` or below.
double clearance(const ChainAtoms& all, const Grid& grid, std::size_t base,
                 std::span<const Vec3> side, double floor = 0) {
  double closest = kCell;
  for (std::size_t k = 0; k < side.size() && closest > floor; ++k) {
    const std::size_t i = base + k;
    sylo::core::spatial_grid_for_each_near(grid.cells, to_float(side[k]), [&](std::size_t j) {
      if (j >= base && j < base + side.size()) return;
      if (!all.near(i, j)) closest = std::min(closest, distance(side[k], all.pos[j]));
    });
    for (std::size_t m = 0; m < k; ++m)
      if (!all.near(i, base + m)) closest = std::min(closest, distance(side[k], side[m]));
  }
  return closest;
}

// p turned by the angle of cosine c and sine s about the line through
// `origin` along the unit vector `axis` (right-handed: a dihedral about
// that line grows by the angle).
Vec3 turned(const Vec3& p, const Vec3& origin, const Vec3& axis, double c, double s) {
  using sylo::core::vec3::cross;
  using sylo::core::vec3::dot;
  using sylo::core::vec3::sub;
  const Vec3 v = sub(p, origin), kv = cross(axis, v);
  const double along = dot(axis, v) * (1 - c);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = origin[k] + v[k] * c + kv[k] * s + axis[k] * along;
  return out;
}

// Turns (degrees) of the psi of the two residues before a proline, on a
// 5-degree grid to 30 each, smallest first.
const std::vector<std::pair<int, int>>& kink_turns() {
  static const std::vector<std::pair<int, int>> turns = [] {
    std::vector<std::pair<int, int>> t;
    for (int a = -60; a <= 60; a += 5)
      for (int b = -60; b <= 60; b += 5)
        if (a != 0 || b != 0) t.emplace_back(a, b);
    std::ranges::stable_sort(t, {},
                             [](const auto& p) { return p.first * p.first + p.second * p.second; });
    return t;
  }();
  return turns;
}

// A line to turn about, from atom a towards atom b, with the cosine and
// sine of the turn.
struct Turn {
  Vec3 origin{}, axis{};
  double c = 1, s = 0;
  Vec3 apply(const Vec3& p) const { return turned(p, origin, axis, c, s); }
};

Turn turn_about(const Vec3& a, const Vec3& b, double degrees) {
  Turn t;
  t.origin = a;
  const double len = distance(a, b);
  for (int k = 0; k < 3; ++k) t.axis[k] = (b[k] - a[k]) / len;
  const double rad = degrees * std::numbers::pi / 180.0;
  t.c = std::cos(rad);
  t.s = std::sin(rad);
  return t;
}

}  // namespace

bool pep_kink_before_proline(PepChain& chain, std::span<const ResidueGeometry> templates) {
  std::vector<PepResidue>& res = chain.residues;
  if (res.size() < 3 || templates.size() < res.size()) return false;
  const std::size_t last = res.size() - 1, prev = last - 1, before = last - 2;
  if (res[last].kind != ResidueKind::PRO) return false;
  const std::size_t lo = before > kKinkWindow ? before - kKinkWindow : 0;
  const std::span<const PepResidue> window = std::span<const PepResidue>(res).subspan(lo);
  const ChainAtoms all = chain_atoms(window, templates.subspan(lo, last + 1 - lo), false);
  const PepAtom* ca_before = pep_find_atom(res[before], "CA");
  const PepAtom* c_before = pep_find_atom(res[before], "C");
  const PepAtom* ca_prev = pep_find_atom(res[prev], "CA");
  const PepAtom* c_prev = pep_find_atom(res[prev], "C");
  if (!ca_before || !c_before || !ca_prev || !c_prev) return false;
  // Which turns move each atom: 2 both (the proline and the O before it,
  // anti to its N), 1 the first only (the residue before and the O before
  // that), 0 none. Only atoms no rotamer moves count: the backbone, CB and
  // a proline's ring.
  std::vector<int> moves(all.pos.size(), 0);
  std::vector<char> fixed(all.pos.size(), 0);
  for (std::size_t w = 0; w < window.size(); ++w) {
    const std::size_t ri = lo + w;
    for (std::size_t k = 0; k < window[w].atoms.size(); ++k) {
      const std::string& name = window[w].atoms[k].name;
      const std::size_t i = all.first[w] + k;
      fixed[i] = window[w].kind == ResidueKind::PRO || name == "N" || name == "CA" ||
                 name == "C" || name == "O" || name == "CB";
      moves[i] = ri == last || (ri == prev && name == "O") ? 2 : ri == prev || (ri == before && name == "O") ? 1 : 0;
    }
  }
  struct Moved {
    std::size_t atom;
    std::vector<std::size_t> against;
  };
  std::vector<Moved> moved;
  for (std::size_t i = 0; i < all.pos.size(); ++i) {
    if (!fixed[i] || moves[i] == 0) continue;
    Moved m{i, {}};
    // Pairs within one moving part keep their distance.
    for (std::size_t j = 0; j < all.pos.size(); ++j)
      if (fixed[j] && moves[j] < moves[i] && !all.near(i, j)) m.against.push_back(j);
    // Closest pairs first: a turn that fails mostly fails on them.
    std::ranges::sort(m.against, {}, [&](std::size_t j) { return distance(all.pos[i], all.pos[j]); });
    moved.push_back(std::move(m));
  }
  auto closest = [&](const Moved& m) {
    return m.against.empty() ? kCell : distance(all.pos[m.atom], all.pos[m.against.front()]);
  };
  std::ranges::sort(moved, {}, closest);
  std::vector<Vec3> at(all.pos.size());
  auto place = [&](int a, int b) {
    const Turn first = turn_about(ca_before->position, c_before->position, a);
    const Turn second = turn_about(ca_prev->position, c_prev->position, b);
    for (std::size_t i = 0; i < all.pos.size(); ++i)
      at[i] = moves[i] == 2 ? first.apply(second.apply(all.pos[i]))
              : moves[i] == 1 ? first.apply(all.pos[i])
                              : all.pos[i];
  };
  auto clears = [&] {
    for (const Moved& m : moved)
      for (std::size_t j : m.against)
        if (distance(at[m.atom], at[j]) < kPepMinContact) return false;
    return true;
  };
  place(0, 0);
  if (clears()) return false;
  for (const auto& [a, b] : kink_turns()) {
    place(a, b);
    if (!clears()) continue;
    // Every atom of the moving parts turns, side chains too.
    const Turn first = turn_about(ca_before->position, c_before->position, a);
    const Turn second = turn_about(ca_prev->position, c_prev->position, b);
    for (PepAtom& x : res[last].atoms) x.position = first.apply(second.apply(x.position));
    for (PepAtom& x : res[prev].atoms)
      x.position = x.name == "O" ? first.apply(second.apply(x.position)) : first.apply(x.position);
    for (PepAtom& x : res[before].atoms)
      if (x.name == "O") x.position = first.apply(x.position);
    return true;
  }
  return false;
}

namespace {

}  // namespace

std::vector<PepContact> pep_close_contacts(const PepChain& chain, double limit) {
  std::vector<PepContact> out;
  const ChainAtoms all = chain_atoms(chain.residues, bond_templates(chain), false);
  if (all.pos.empty() || !(limit > 0) || limit > kCell) return out;
  const Grid grid(all.pos);
  auto where = [&](std::size_t i) {
    const std::size_t r =
        static_cast<std::size_t>(std::ranges::upper_bound(all.first, i) - all.first.begin()) - 1;
    return std::pair{r, i - all.first[r]};
  };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < all.pos.size(); ++i)
    sylo::core::spatial_grid_for_each_near(grid.cells, to_float(all.pos[i]), [&](std::size_t j) {
      if (j > i && !all.near(i, j) && distance(all.pos[i], all.pos[j]) < limit)
        pairs.emplace_back(i, j);
    });
  std::ranges::sort(pairs);
  for (auto [i, j] : pairs) {
    const auto [ra, aa] = where(i);
    const auto [rb, ab] = where(j);
    out.push_back({ra, aa, rb, ab, distance(all.pos[i], all.pos[j])});
  }
  return out;
}

void pep_clear_side_chains(PepChain& chain, std::span<const ResidueGeometry> templates) {
  ChainAtoms all = chain_atoms(chain.residues, templates, true);
  if (all.pos.empty()) return;
  Grid grid(all.pos);
  std::vector<Vec3> trial, best;
  std::vector<double> turns;
  const std::size_t n = std::min(chain.residues.size(), templates.size());
  for (const std::span<const double> choices : {std::span<const double>(kStaggered),
                                                std::span<const double>(kAllTurns)}) {
    for (std::size_t ri = 0; ri < n; ++ri) {
      PepResidue& r = chain.residues[ri];
      const ResidueGeometry& t = templates[ri];
      std::size_t groups = 0;
      const std::vector<int> group = turn_groups(t, groups);
      if (groups == 0 || !built_layout(r, t)) continue;
      // A D residue's template is the mirror image (its first row, CB,
      // fixes the hand), and so are its turns.
      const double hand = t.side_chain.front().dihedral < 0 ? -1.0 : 1.0;
      const std::size_t base = all.first[ri] + 4;
      const std::span<const Vec3> now(all.pos.data() + base, t.side_chain.size());
      double best_gap = clearance(all, grid, base, now);
      if (best_gap >= kPepMinContact) continue;
      // Combinations of turns by the number of bonds turned: the first
      // number at which one clears gives the one that clears most widely;
      // where none clears, the one that comes closest.
      std::size_t combos = 1;
      for (std::size_t g = 0; g < groups; ++g) combos *= choices.size();
      bool moved = false;
      for (std::size_t level = 1; level <= groups && best_gap < kPepMinContact; ++level) {
        for (std::size_t code = 1; code < combos; ++code) {
          turns.assign(groups, 0.0);
          std::size_t turned = 0;
          for (std::size_t g = 0, c = code; g < groups; ++g, c /= choices.size()) {
            turns[groups - 1 - g] = hand * choices[c % choices.size()];
            turned += c % choices.size() != 0;
          }
          if (turned != level) continue;
          place_side_chain(r, t, group, turns, trial);
          // A clearing combination of this level must beat the best one of
          // it; any other must beat the closest approach so far.
          const double gap = clearance(all, grid, base, trial, best_gap);
          if (!(gap > best_gap)) continue;
          best_gap = gap;
          best = trial;
          moved = true;
        }
      }
      if (!moved) continue;
      for (std::size_t k = 0; k < best.size(); ++k) {
        const std::size_t i = base + k;
        sylo::core::spatial_grid_move(grid.cells, i, to_float(all.pos[i]), to_float(best[k]));
        all.pos[i] = best[k];
        r.atoms[4 + k].position = best[k];
      }
    }
  }
}

}  // namespace kelm::pep

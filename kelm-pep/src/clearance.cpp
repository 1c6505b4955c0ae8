// Heavy-atom contacts of a built chain, and the side-chain rotamers that
// clear them. Bonds come from the residue templates (the backbone, each
// side-chain atom to the atom it is placed from, ring closures), never from
// distances, so that a clash is never taken for a bond.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <tuple>

#include "kelm/pep/build.hpp"
#include "sylo/core/spatial_hash.hpp"
#include "sylo/core/vec3.hpp"

namespace kelm::pep {

namespace {

// The cell of the grid a side-chain search measures clearances in: every
// atom within this distance of a point lies in the 27 cells around it, so
// clearances up to here are exact and rank the rotamers that clear.
constexpr double kCell = 4.0;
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

// The chain's atoms in one list with the bonds between them. The last
// residue also carries the OXT that `pep_add_oxt` would give it, so that
// no side chain is put where that atom goes.
struct ChainAtoms {
  // No atom of a built residue has more bonds than this.
  static constexpr std::size_t kMaxBonds = 6;
  std::vector<Vec3> pos;
  std::vector<std::array<std::uint32_t, kMaxBonds>> bonded;
  std::vector<std::uint8_t> degree;
  std::vector<std::size_t> first;  // first atom of each residue

  void bond(std::optional<std::size_t> i, std::optional<std::size_t> j) {
    if (!i || !j || degree[*i] == kMaxBonds || degree[*j] == kMaxBonds) return;
    bonded[*i][degree[*i]++] = static_cast<std::uint32_t>(*j);
    bonded[*j][degree[*j]++] = static_cast<std::uint32_t>(*i);
  }
  std::span<const std::uint32_t> bonds_of(std::size_t i) const {
    return std::span<const std::uint32_t>(bonded[i].data(), degree[i]);
  }
  // The residue of atom i and its place in it.
  std::pair<std::size_t, std::size_t> where(std::size_t i) const {
    const auto r = static_cast<std::size_t>(std::ranges::upper_bound(first, i) - first.begin()) - 1;
    return {r, i - first[r]};
  }
  // Whether j lies within two bonds of i.
  bool near(std::size_t i, std::size_t j) const {
    if (i == j) return true;
    for (std::uint32_t k : bonds_of(i)) {
      if (k == j) return true;
      for (std::uint32_t l : bonds_of(k))
        if (l == j) return true;
    }
    return false;
  }
};

// The bonds of one residue form (a kind, MSE or PCA) from its template:
// the atoms in the order a build lays them out (N, CA, C, O, then the
// side-chain rows) and the bonds between them by position. Bonds do not
// depend on the hand, so the L form serves D residues too.
struct BondPlan {
  std::vector<std::string> names;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bonds;
};

BondPlan bond_plan(const ResidueGeometry& t) {
  BondPlan plan;
  plan.names = {"N", "CA", "C", "O"};
  plan.bonds = {{0, 1}, {1, 2}, {2, 3}};
  for (const SideChainAtomSpec& row : t.side_chain) plan.names.push_back(row.name);
  auto index = [&](std::string_view name) -> std::optional<std::uint32_t> {
    for (std::size_t k = 0; k < plan.names.size(); ++k)
      if (plan.names[k] == name) return static_cast<std::uint32_t>(k);
    return std::nullopt;
  };
  auto link = [&](std::string_view a, std::string_view b) {
    const auto i = index(a), j = index(b);
    if (i && j) plan.bonds.emplace_back(*i, *j);
  };
  for (const SideChainAtomSpec& row : t.side_chain) link(row.name, row.ref_c);
  for (const RingBond& ring : kRingBonds)
    if (ring.kind == t.kind) link(ring.a, ring.b);
  return plan;
}

// The plan of a residue's form, made once per form.
const BondPlan& plan_of(const PepResidue& r) {
  static const std::vector<BondPlan> plans = [] {
    std::vector<BondPlan> out;
    for (std::size_t k = 0; k < kResidueKindCount; ++k) {
      auto g = pep_residue_geometry(static_cast<ResidueKind>(k));
      out.push_back(g ? bond_plan(*g) : BondPlan{{"N", "CA", "C", "O"}, {{0, 1}, {1, 2}, {2, 3}}});
    }
    out.push_back(bond_plan(pep_mse_geometry()));
    out.push_back(bond_plan(pep_pca_geometry()));
    return out;
  }();
  if (r.special == SpecialForm::MSE) return plans[kResidueKindCount];
  if (r.special == SpecialForm::PCA) return plans[kResidueKindCount + 1];
  const ResidueKind kind = r.variant ? pep_variant_base(*r.variant) : r.kind;
  return plans[static_cast<std::size_t>(kind)];
}

std::optional<std::size_t> atom_index(const ChainAtoms& all, std::span<const PepResidue> residues,
                                      std::size_t ri, std::string_view name) {
  const PepResidue& r = residues[ri];
  for (std::size_t k = 0; k < r.atoms.size(); ++k)
    if (r.atoms[k].name == name) return all.first[ri] + k;
  return std::nullopt;
}

// With `with_oxt`, the last residue also carries the OXT `pep_add_oxt`
// would give it.
ChainAtoms chain_atoms(std::span<const PepResidue> residues, bool with_oxt) {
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
  all.degree.assign(all.pos.size(), 0);
  for (std::size_t ri = 0; ri < residues.size(); ++ri) {
    const PepResidue& r = residues[ri];
    const BondPlan& plan = plan_of(r);
    auto at = [&](std::string_view name) { return atom_index(all, residues, ri, name); };
    // As built, the atoms are the plan's, in its order (an OXT may follow).
    bool laid_out = r.atoms.size() >= plan.names.size();
    for (std::size_t k = 0; laid_out && k < plan.names.size(); ++k)
      laid_out = r.atoms[k].name == plan.names[k];
    const std::size_t f = all.first[ri];
    for (auto [i, j] : plan.bonds)
      if (laid_out)
        all.bond(f + i, f + j);
      else
        all.bond(at(plan.names[i]), at(plan.names[j]));
    all.bond(laid_out ? std::optional<std::size_t>(f + 2) : at("C"), at("OXT"));
    if (ri > 0)
      all.bond(atom_index(all, residues, ri - 1, "C"), laid_out ? std::optional(f) : at("N"));
  }
  if (oxt) all.bond(atom_index(all, residues, residues.size() - 1, "C"), all.pos.size() - 1);
  return all;
}

// Every pair of atoms closer than `limit` and more than two bonds apart, as
// (i, j) with i < j, in order: a cell list of `limit`, each pair of
// neighbouring cells visited once.
std::vector<std::pair<std::size_t, std::size_t>> close_pairs(const ChainAtoms& all,
                                                             double limit) {
  using sylo::core::CellKey;
  const std::size_t n = all.pos.size();
  const double limit2 = limit * limit;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto close = [&](const Vec3& a, const Vec3& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz < limit2;
  };
  // Built coordinates are finite and far inside the range a key holds.
  auto coord = [&](double v) {
    return static_cast<std::int32_t>(std::clamp(std::floor(v / (limit * 2.0)), -1e6, 1e6));
  };
  struct Entry {
    std::uint64_t key;  // the cell, ordered by x, then y, then z
    CellKey cell;
    std::size_t atom;
    Vec3 p;
  };
  std::vector<Entry> by_cell(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& p = all.pos[i];
    const CellKey c{coord(p[0]), coord(p[1]), coord(p[2])};
    std::uint64_t key = 0;
    for (std::int32_t v : {c.x, c.y, c.z}) key = key * 4194304u + static_cast<std::uint64_t>(v + 2097152);
    by_cell[i] = {key, c, i, p};
  }
  std::ranges::sort(by_cell, {}, [](const Entry& e) { return std::pair{e.key, e.atom}; });
  // The first entry of each cell, and where its run ends.
  sylo::core::CellMap start(n);
  std::vector<std::size_t> run_end(n, 0);
  for (std::size_t k = 0; k < n;) {
    std::size_t e = k + 1;
    while (e < n && by_cell[e].cell == by_cell[k].cell) ++e;
    start.find_or_insert(by_cell[k].cell, k) = k;
    run_end[k] = e;
    k = e;
  }
  auto check = [&](const Entry& x, const Entry& y) {
    if (close(x.p, y.p) && !all.near(x.atom, y.atom))
      out.emplace_back(std::min(x.atom, y.atom), std::max(x.atom, y.atom));
  };
  for (std::size_t a = 0; a < n; a = run_end[a]) {
    const CellKey c = by_cell[a].cell;
    for (std::size_t p = a; p < run_end[a]; ++p)
      for (std::size_t q = p + 1; q < run_end[a]; ++q) check(by_cell[p], by_cell[q]);
    // The 13 neighbours after this cell in (x, y, z) order.
    for (std::int32_t dx = 0; dx <= 1; ++dx)
      for (std::int32_t dy = dx ? -1 : 0; dy <= 1; ++dy)
        for (std::int32_t dz = dx || dy ? -1 : 1; dz <= 1; ++dz) {
          const std::size_t* b = start.find({c.x + dx, c.y + dy, c.z + dz});
          if (!b) continue;
          for (std::size_t p = a; p < run_end[a]; ++p)
            for (std::size_t q = *b; q < run_end[*b]; ++q) check(by_cell[p], by_cell[q]);
        }
  }
  std::ranges::sort(out);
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

// Atoms by cell, hashed (a chain's box can be large and nearly empty: a
// long helix lies along a diagonal). Distances are measured from the
// chain's own positions; the cells only pick the candidates.
class Grid {
 public:
  Grid(const std::vector<Vec3>& pos, double cell) : cell_(cell) {
    cells_.dense = false;
    cells_.cell_size = static_cast<float>(cell);
    cells_.cell_heads = sylo::core::CellMap(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i)
      sylo::core::spatial_grid_insert(cells_, i, to_float(pos[i]));
  }
  void move(std::size_t i, const Vec3& from, const Vec3& to) {
    sylo::core::spatial_grid_move(cells_, i, to_float(from), to_float(to));
  }
  double cell() const { return cell_; }
  // Calls f(j) for every atom j in the 27 cells around p.
  template <typename F>
  void for_each_near(const Vec3& p, F&& f) const {
    sylo::core::spatial_grid_for_each_near(cells_, to_float(p), f);
  }

 private:
  static sylo::core::Vec3f to_float(const Vec3& p) {
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  }
  double cell_;
  sylo::core::SpatialHashGrid cells_;
};

// The closest approach, capped at the grid's cell, of the side-chain atoms
// `side` (atoms base, base + 1, ...) to every atom more than two bonds
// away, leaving out the others of them below `own_end` (they move with
// them). Stops as soon as it falls to `floor` or below.
double clearance(const ChainAtoms& all, const Grid& grid, std::size_t base,
                 std::span<const Vec3> side, std::size_t own_end, double floor = 0) {
  double closest = grid.cell();
  for (std::size_t k = 0; k < side.size() && closest > floor; ++k) {
    const std::size_t i = base + k;
    grid.for_each_near(side[k], [&](std::size_t j) {
      if (j >= base && j < own_end) return;
      const double d = distance(side[k], all.pos[j]);
      if (d < closest && !all.near(i, j)) closest = d;
    });
    for (std::size_t m = 0; m < k; ++m) {
      const double d = distance(side[k], side[m]);
      if (d < closest && !all.near(i, base + m)) closest = d;
    }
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
// 5-degree grid to 60 each, smallest first.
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

bool pep_kink_before_proline(PepChain& chain) {
  std::vector<PepResidue>& res = chain.residues;
  if (res.size() < 3) return false;
  const std::size_t last = res.size() - 1, prev = last - 1, before = last - 2;
  if (res[last].kind != ResidueKind::PRO) return false;
  const std::size_t lo = before > kKinkWindow ? before - kKinkWindow : 0;
  const std::span<const PepResidue> window = std::span<const PepResidue>(res).subspan(lo);
  const ChainAtoms all = chain_atoms(window, false);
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

std::vector<PepContact> pep_close_contacts(const PepChain& chain, double limit) {
  std::vector<PepContact> out;
  const ChainAtoms all = chain_atoms(chain.residues, false);
  if (all.pos.empty() || !(limit > 0) || limit > kCell) return out;
  for (auto [i, j] : close_pairs(all, limit)) {
    const auto [ra, aa] = all.where(i);
    const auto [rb, ab] = all.where(j);
    out.push_back({ra, aa, rb, ab, distance(all.pos[i], all.pos[j])});
  }
  return out;
}

void pep_clear_side_chains(PepChain& chain, std::span<const ResidueGeometry> templates) {
  ChainAtoms all = chain_atoms(chain.residues, true);
  if (all.pos.empty()) return;
  // The search measures clearances in a grid made when first needed.
  std::optional<Grid> wide;
  std::vector<Vec3> trial, best;
  std::vector<double> turns;
  const std::size_t n = std::min(chain.residues.size(), templates.size());
  for (const std::span<const double> choices : {std::span<const double>(kStaggered),
                                                std::span<const double>(kAllTurns)}) {
    // The residues with a side-chain atom in a contact, as the chain stands.
    std::vector<char> touched(n, 0);
    bool any = false;
    for (auto [i, j] : close_pairs(all, kPepMinContact))
      for (std::size_t x : {i, j}) {
        const auto [ri, k] = all.where(x);
        if (ri < n && k >= 4) {
          touched[ri] = 1;
          any = true;
        }
      }
    if (!any) return;
    for (std::size_t ri = 0; ri < n; ++ri) {
      if (!touched[ri]) continue;
      PepResidue& r = chain.residues[ri];
      const ResidueGeometry& t = templates[ri];
      std::size_t groups = 0;
      const std::vector<int> group = turn_groups(t, groups);
      if (groups == 0 || !built_layout(r, t)) continue;
      // A D residue's template is the mirror image (its first row, CB,
      // fixes the hand), and so are its turns.
      const double hand = t.side_chain.front().dihedral < 0 ? -1.0 : 1.0;
      const std::size_t base = all.first[ri] + 4, own_end = base + t.side_chain.size();
      const std::span<const Vec3> now(all.pos.data() + base, t.side_chain.size());
      if (!wide) wide.emplace(all.pos, kCell);
      const Grid& grid = *wide;
      // The rows before the first that turns (CB) stay where they are; the
      // clearance of the others decides.
      const auto fixed = static_cast<std::size_t>(std::ranges::find_if(group, [](int g) {
                                                    return g >= 0;
                                                  }) - group.begin());
      const std::size_t moving = base + fixed;
      double best_gap = clearance(all, grid, moving, now.subspan(fixed), own_end);
      if (best_gap >= kPepMinContact) continue;
      // Combinations of turns by the number of bonds turned: the first
      // number at which one clears gives the one that clears most widely;
      // where none clears, the one that comes closest.
      std::size_t combos = 1;
      for (std::size_t g = 0; g < groups; ++g) combos *= choices.size();
      bool moved = false;
      // The eclipsed turns only where the staggered ones failed, and on at
      // most two bonds: enough to clear what the staggered ones cannot.
      const bool eclipsed = choices.size() > std::size(kStaggered);
      const std::size_t deepest = eclipsed ? std::min<std::size_t>(groups, 2) : groups;
      for (std::size_t level = 1; level <= deepest && best_gap < kPepMinContact; ++level) {
        for (std::size_t code = 1; code < combos; ++code) {
          turns.assign(groups, 0.0);
          std::size_t turned = 0;
          for (std::size_t g = 0, c = code; g < groups; ++g, c /= choices.size()) {
            turns[groups - 1 - g] = hand * choices[c % choices.size()];
            turned += c % choices.size() != 0;
          }
          if (turned != level) continue;
          // Combinations of staggered turns alone were tried before.
          if (eclipsed && std::ranges::all_of(turns, [&](double x) {
                return std::ranges::find(kStaggered, hand * x) != std::end(kStaggered);
              }))
            continue;
          place_side_chain(r, t, group, turns, trial);
          // A clearing combination of this level must beat the best one of
          // it; any other must beat the closest approach so far.
          const double gap = clearance(all, grid, moving,
                                       std::span<const Vec3>(trial).subspan(fixed), own_end,
                                       best_gap);
          if (!(gap > best_gap)) continue;
          best_gap = gap;
          best = trial;
          moved = true;
        }
      }
      if (!moved) continue;
      for (std::size_t k = 0; k < best.size(); ++k) {
        const std::size_t i = base + k;
        wide->move(i, all.pos[i], best[k]);
        all.pos[i] = best[k];
        r.atoms[4 + k].position = best[k];
      }
    }
  }
}

}  // namespace kelm::pep

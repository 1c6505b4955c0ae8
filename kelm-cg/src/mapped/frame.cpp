/*
 * Places virtual sites in one frame of mapped bead coordinates, then derives per-frame numbers
 * from it: radius of gyration, accessible surface area, and bond, angle and dihedral values. Site
 * building writes into the coordinates that the measurements later read, so it has to run first
 * for a frame whose terms or metrics include virtual sites. The bonded measurements append to one
 * value list per term group, so repeated calls build up a series over frames. The collecting
 * functions at the end take those lists over and pair them with their groups by index. Invalid
 * input comes back as an error text or an empty optional.
 */
#include "kelm/cg/mapped/frame.hpp"
#include "../base/vec3.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelm/cg/base/list_steps.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {

namespace {

using V3 = std::array<float, 3>;

// An absolute limit, about 1.2e-7 in coordinate units, that does not scale with the size of the
// system.
constexpr float kZeroLength = std::numeric_limits<float>::epsilon();
using detail::kDegToRad;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kNmToAngstrom = 10.0;

using sylo::core::vec3::sub;
V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 scale(const V3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
using detail::cross;
using detail::dot;
using detail::norm;

const std::string kZeroVector = "virtual site definition uses a zero-length vector";

// Unit vector of `v`, or the zero-vector failure.
std::expected<V3, std::string> unit(const V3& v) {
  float n = norm(v);
  // Written as a negated comparison so that a NaN length also takes the failure path.
  if (!(n > kZeroLength)) return std::unexpected(kZeroVector);
  return scale(v, 1.0f / n);
}

// Falls back to 1.0 when there is no list, the list is too short, or the entry is zero, negative
// or not finite. A bead listed with mass 0 therefore still counts with weight 1, and every result
// is positive.
double mass_of(const std::vector<double>* masses, std::size_t i) {
  if (masses && i < masses->size()) {
    double m = (*masses)[i];
    if (m > 0.0 && std::isfinite(m)) return m;
  }
  return 1.0;
}

// One accepted pair of kind and function. The bead count must match exactly, while the parameter
// count is a minimum.
struct VsiteRow {
  char kind;
  std::uint64_t function;
  std::size_t beads;  // 0: one or more
  std::size_t params;
};

// A pair missing here is rejected before any geometry runs. A new row also needs its own branch in
// place_site, because a pair that matches no case there falls through to the four-bead code and
// reads a fourth bead.
constexpr VsiteRow kRows[] = {
    {'2', 1, 2, 1}, {'2', 2, 2, 1}, {'3', 1, 3, 2}, {'3', 2, 3, 2}, {'3', 3, 3, 2},
    {'3', 4, 3, 3}, {'4', 2, 4, 3}, {'n', 1, 0, 0}, {'n', 2, 0, 0}, {'n', 3, 0, 0},
};

// Does no bounds checks of its own: cg_build_virtual_sites must already have verified the bead
// indices, the bead count and the number of weights against the row.
std::expected<V3, std::string> place_site(const BondedVirtualSite& vs, const VsiteRow& row,
                                          const MappedCoords& c,
                                          const std::vector<double>* masses) {
  const auto& d = vs.defining_atoms;
  auto par = [&](std::size_t k) { return static_cast<float>(vs.weights[k]); };
  // Topology distances are nm; the coordinates are Å.
  auto len = [&](std::size_t k) { return static_cast<float>(vs.weights[k] * kNmToAngstrom); };
  if (row.kind == 'n') {
    double sw = 0.0, sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t k = 0; k < d.size(); ++k) {
      double w = 1.0;
      if (row.function == 2) w = mass_of(masses, d[k]);
      if (row.function == 3) w = vs.weights[k] * mass_of(masses, d[k]);
      // Beads with a zero, negative or non-finite weight are left out of both the sum and the
      // total, so the divisor stays positive once one bead has been accepted.
      if (!(w > 0.0) || !std::isfinite(w)) continue;
      const V3& p = c[d[k]];
      sw += w;
      sx += w * static_cast<double>(p[0]);
      sy += w * static_cast<double>(p[1]);
      sz += w * static_cast<double>(p[2]);
    }
    // Functions 1 and 2 give each bead a positive weight and the caller refuses an empty bead
    // list, so only function 3 can end up here.
    if (!(sw > 0.0))
      return std::unexpected(std::string("virtual site center has zero total weight"));
    return V3{static_cast<float>(sx / sw), static_cast<float>(sy / sw),
              static_cast<float>(sz / sw)};
  }
  const V3& xi = c[d[0]];
  const V3& xj = c[d[1]];
  const float a = par(0);
  // Packs kind and function into one integer; this stays unique because the functions in kRows are
  // below 16. Both two-bead forms return from this switch, so the third bead and second parameter
  // are read only for rows that have them.
  switch (row.kind * 16 + static_cast<int>(row.function)) {
    case '2' * 16 + 1:
      // Linear interpolation: a = 0 gives the first bead, a = 1 the second, and 0.25 a point a
      // quarter of the way along. No direction is normalized, so coincident beads are accepted.
      return add(scale(xi, 1.0f - a), scale(xj, a));
    case '2' * 16 + 2: {
      auto u = unit(sub(xj, xi));
      if (!u) return std::unexpected(u.error());
      // Fixed distance from the first bead towards the second, however far apart they are.
      // Coincident beads give no direction and fail above.
      return add(xi, scale(*u, len(0)));
    }
    default:
      break;
  }
  const V3& xk = c[d[2]];
  const float b = par(1);
  const V3 rij = sub(xj, xi), rik = sub(xk, xi), rjk = sub(xk, xj);
  switch (row.kind * 16 + static_cast<int>(row.function)) {
    case '3' * 16 + 1: {
      auto uj = unit(rij);
      if (!uj) return std::unexpected(uj.error());
      auto uk = unit(rik);
      if (!uk) return std::unexpected(uk.error());
      return add(add(xi, scale(*uj, a / 2.0f)), scale(*uk, b / 2.0f));
    }
    case '3' * 16 + 2: {
      auto v = unit(add(scale(rij, 1.0f - a), scale(rjk, a)));
      if (!v) return std::unexpected(v.error());
      return add(xi, scale(*v, len(1)));
    }
    case '3' * 16 + 3: {
      auto uj = unit(rij);
      if (!uj) return std::unexpected(uj.error());
      // Removes from rjk its part along rij, leaving the in-plane perpendicular. The unit call on
      // rij comes first, which rules out a zero divisor; collinear beads leave nothing
      // perpendicular and fail in the next unit call.
      float p = dot(rjk, rij) / dot(rij, rij);
      auto up = unit(sub(rjk, scale(rij, p)));
      if (!up) return std::unexpected(up.error());
      // With beads at (0,0,0), (1,0,0) and (1,1,0) and parameters 90 and 0.1, p is 0, the
      // perpendicular is (0,1,0) and d_len is 1.0, so the site lands at about (0,1,0).
      const float th = a * kDegToRad, d_len = len(1);
      return add(add(xi, scale(*uj, d_len * std::cos(th))), scale(*up, d_len * std::sin(th)));
    }
    case '3' * 16 + 4: {
      auto uj = unit(rij);
      if (!uj) return std::unexpected(uj.error());
      auto uk = unit(rik);
      if (!uk) return std::unexpected(uk.error());
      V3 base = add(add(xi, scale(rij, a)), scale(rik, b));
      return sub(base, scale(cross(*uj, *uk), len(2)));
    }
    default:
      break;
  }
  // '4' / 2
  const V3 ril = sub(c[d[3]], xi);
  auto m = unit(cross(sub(scale(rik, a), rij), sub(scale(ril, b), rij)));
  if (!m) return std::unexpected(m.error());
  return sub(xi, scale(*m, len(2)));
}

}  // namespace

// Smallest coordinate count that holds n beads and every site index: n = 10 with a site at index
// 11 gives 12.
std::size_t cg_mapped_coordinate_count(std::size_t n, const BondedTermGroups& terms) {
  for (const auto& vs : terms.virtual_sites) n = std::max(n, vs.site + 1);
  return n;
}

std::expected<void, std::string> cg_build_virtual_sites(MappedCoords& coords,
                                                        const BondedTermGroups& terms,
                                                        const std::vector<double>* masses) {
  if (terms.virtual_sites.empty()) return {};
  std::size_t m = cg_mapped_coordinate_count(0, terms);
  // Only grows the frame. New slots start at the origin and keep that value until their own site
  // is placed.
  if (coords.size() < m) coords.resize(m, MappedPoint{0.0f, 0.0f, 0.0f});
  // Sites are placed in list order and written back at once, so a site defined from another site
  // needs that one earlier in the list; otherwise it reads whatever the slot still holds. An error
  // stops the loop but leaves the resize and the sites already placed in coords.
  for (const auto& vs : terms.virtual_sites) {
    const std::size_t site1 = vs.site + 1;
    // Checked against the size after growing, so defining beads may themselves be virtual sites.
    // Messages print indices starting at 1.
    for (std::size_t b : vs.defining_atoms)
      if (b >= coords.size())
        return std::unexpected(
            fmt::format("virtual site {} uses defining bead {} but mapped coordinate count is {}",
                        site1, b + 1, coords.size()));
    const VsiteRow* row = nullptr;
    if (vs.label.size() == 1)
      for (const auto& r : kRows)
        if (r.kind == vs.label[0] && r.function == vs.function) row = &r;
    if (!row)
      return std::unexpected(fmt::format(
          "unsupported virtual site kind virtual_sites{} function {}", vs.label, vs.function));
    if (row->beads == 0 && vs.defining_atoms.empty())
      return std::unexpected(fmt::format("virtual site {} requires defining beads", site1));
    if (row->beads != 0 && vs.defining_atoms.size() != row->beads)
      return std::unexpected(
          fmt::format("virtual site {} requires {} defining beads", site1, row->beads));
    // Surplus parameters are accepted and ignored here; the next check but one is stricter for
    // function 3 of kind n.
    if (vs.weights.size() < row->params)
      return std::unexpected(
          fmt::format("virtual site {} requires {} parameters", site1, row->params));
    // place_site reads one weight per defining bead for this function, so a shorter list would be
    // read past its end.
    if (row->kind == 'n' && row->function == 3 && vs.weights.size() != vs.defining_atoms.size())
      return std::unexpected(fmt::format(
          "virtual_sitesn function 3 for site {} requires one weight per defining bead", site1));
    auto p = place_site(vs, *row, coords, masses);
    if (!p) return std::unexpected(p.error());
    coords[vs.site] = *p;
  }
  return {};
}

// --- metrics ---------------------------------------------------------------

std::optional<double> cg_frame_radius_of_gyration(const MappedCoords& coords,
                                                  const std::vector<double>* masses) {
  // An empty frame has no center, so it yields no value rather than 0.
  if (coords.empty()) return std::nullopt;
  double w_sum = 0.0, cx = 0.0, cy = 0.0, cz = 0.0;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    double w = masses ? mass_of(masses, i) : 1.0;
    w_sum += w;
    cx += w * coords[i][0];
    cy += w * coords[i][1];
    cz += w * coords[i][2];
  }
  if (!(w_sum > 0.0)) return std::nullopt;
  cx /= w_sum;
  cy /= w_sum;
  cz /= w_sum;
  // The second pass needs the finished center. Masses 1 and 3 at x = 0 and x = 2 put it at 1.5;
  // the weighted squares sum to 2.25 + 0.75 = 3, and sqrt(3 / 4) is about 0.866.
  double acc = 0.0;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    double w = masses ? mass_of(masses, i) : 1.0;
    double dx = coords[i][0] - cx, dy = coords[i][1] - cy, dz = coords[i][2] - cz;
    acc += w * (dx * dx + dy * dy + dz * dz);
  }
  return std::sqrt(acc / w_sum);
}

std::vector<std::array<double, 3>> cg_golden_spiral_points(std::size_t n) {
  constexpr double kGoldenAngle = 2.3999632297286531;
  return collect_sphere_points(n, kGoldenAngle, 0, n);
}

// Zero is refused because cg_frame_sasa divides by the number of points and returns nothing for an
// empty set.
std::optional<std::vector<std::array<double, 3>>> cg_sasa_sphere_points(std::size_t n) {
  if (n == 0) return std::nullopt;
  return cg_golden_spiral_points(n);
}

// Tests sample points on each bead's probe-expanded sphere and counts those outside all
// neighboring spheres. Radii, probe and coordinates must share one length unit, since nothing is
// converted here, and the points must be unit vectors because they are scaled by the expanded
// radius.
std::optional<double> cg_frame_sasa(const MappedCoords& coords, const std::vector<double>& radii,
                                    double probe,
                                    const std::vector<std::array<double, 3>>& points) {
  const std::size_t n = coords.size();
  if (n == 0 || radii.size() != n || !std::isfinite(probe) || probe < 0.0 || points.empty())
    return std::nullopt;
  std::vector<double> big(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(radii[i]) || radii[i] < 0.0) return std::nullopt;
    big[i] = radii[i] + probe;
  }
  std::vector<std::vector<std::size_t>> nb(n);
  auto d2 = [&](std::size_t i, std::size_t j) {
    double dx = double(coords[i][0]) - double(coords[j][0]);
    double dy = double(coords[i][1]) - double(coords[j][1]);
    double dz = double(coords[i][2]) - double(coords[j][2]);
    return dx * dx + dy * dy + dz * dz;
  };
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      double s = big[i] + big[j];
      // Only overlapping spheres can bury each other's points. Expanded radii of 3.1 each make
      // neighbors below a distance of 6.2; spheres that just touch are not listed. The pair is
      // stored both ways because burial is tested separately for each bead.
      if (s > 0.0 && s * s > d2(i, j)) {
        nb[i].push_back(j);
        nb[j].push_back(i);
      }
    }
  constexpr double kFourPi = 12.566370614359172;
  const double m = static_cast<double>(points.size());
  double area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = big[i];
    if (!(r > 0.0)) continue;
    const double px = coords[i][0], py = coords[i][1], pz = coords[i][2];
    std::size_t open = 0;
    for (const auto& s : points) {
      double tx = px + r * s[0], ty = py + r * s[1], tz = pz + r * s[2];
      bool buried = false;
      for (std::size_t j : nb[i]) {
        double dx = tx - double(coords[j][0]), dy = ty - double(coords[j][1]),
               dz = tz - double(coords[j][2]);
        // Strict comparison: a point exactly on a neighbor's surface stays exposed. One covering
        // neighbor is enough, so the search stops there.
        if (big[j] * big[j] > dx * dx + dy * dy + dz * dz) {
          buried = true;
          break;
        }
      }
      if (!buried) ++open;
    }
    // Each point stands for an equal share of the sphere. With r = 3.1 and 25 of 100 points open,
    // the bead adds about 120.76 * 0.25 = 30.19.
    area += r * r * kFourPi * static_cast<double>(open) / m;
  }
  return area;
}

// Dropped values leave no placeholder, so positions in the series need not match frame numbers.
void cg_push_finite(std::vector<double>& series, double value) {
  if (std::isfinite(value)) series.push_back(value);
}

// Consumes the series: its contents are moved into a local and released on return. The deviation
// divides by n, not n - 1, so {1, 3} gives mean 2 and deviation 1, and a single finite value gives
// 0.
std::optional<SeriesSummary> cg_series_summary(std::vector<double>&& series) {
  std::vector<double> s = std::move(series);
  if (s.empty()) return std::nullopt;
  const double n = static_cast<double>(s.size());
  // Negative zero is the exact identity of addition; starting from +0.0 would turn a sum of only
  // negative zeros positive.
  double sum = -0.0;
  for (double x : s) sum += x;
  const double mean = sum / n;
  double sq = 0.0;
  for (double x : s) sq += (x - mean) * (x - mean);
  return SeriesSummary{mean, std::sqrt(sq / n), s.size()};
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Covers plain ASCII letters only, so the result does not depend on the locale.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct VdwRow {
  std::string_view symbol;
  double radius;
};
// Symbols must be upper case because vdw_upper compares exactly. Radii are in nanometres, unlike
// the coordinates, so they need converting before they are combined with a frame.
constexpr VdwRow kVdw[] = {
    {"C", 0.170},  {"F", 0.147},  {"H", 0.120},  {"I", 0.198},  {"K", 0.275},  {"N", 0.155},
    {"O", 0.152},  {"P", 0.180},  {"S", 0.180},  {"CL", 0.175}, {"BR", 0.185}, {"NA", 0.227},
    {"MG", 0.173}, {"CA", 0.231}, {"ZN", 0.139}, {"FE", 0.194},
};

std::optional<double> vdw_upper(std::string_view key) {
  for (const auto& r : kVdw)
    if (r.symbol == key) return r.radius;
  return std::nullopt;
}

}  // namespace

std::optional<double> cg_element_vdw_radius(std::string_view symbol) {
  symbol = trim_ascii(symbol);
  if (symbol.empty() || symbol.size() > 2) return std::nullopt;
  std::string key;
  for (char c : symbol) key.push_back(upper(c));
  return vdw_upper(key);
}

// A recognized element wins; a blank or unknown one falls back to the letters of the name, first
// two and then one. "1HB2" gives "HB", which has no row, then "H" with 0.120. A bare name "CA"
// matches the two-letter row, 0.231, before "C" is tried.
std::optional<double> cg_atom_vdw_radius(std::string_view element, std::string_view name) {
  if (!trim_ascii(element).empty())
    if (auto r = cg_element_vdw_radius(element)) return r;
  std::string letters;
  for (char c : name)
    if (is_alpha(c)) letters.push_back(upper(c));
  if (letters.empty()) return std::nullopt;
  if (letters.size() >= 2)
    if (auto r = vdw_upper(std::string_view(letters).substr(0, 2))) return r;
  return vdw_upper(std::string_view(letters).substr(0, 1));
}

// Stricter than the atom lookup: one digit or other non-letter rejects the whole name, so "C1"
// gives nothing while "Na" gives 0.227.
std::optional<double> cg_bead_name_vdw_radius(std::string_view bead_name) {
  bead_name = trim_ascii(bead_name);
  if (bead_name.empty() || !std::all_of(bead_name.begin(), bead_name.end(), is_alpha))
    return std::nullopt;
  return cg_element_vdw_radius(bead_name);
}

// --- bonded-term geometry ----------------------------------------------------

ValueLists cg_empty_value_lists(std::size_t n) { return ValueLists(n); }

namespace {

using D3 = std::array<double, 3>;

// Difference formed in 32-bit floats, then widened.
D3 diff(const MappedPoint& a, const MappedPoint& b) {
  return {double(a[0] - b[0]), double(a[1] - b[1]), double(a[2] - b[2])};
}
double ddot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Applies f to each usable member and appends to the list of its group, leaving earlier values in
// place. Members that are too short or point outside the frame are skipped without a placeholder,
// so a list can hold fewer values than members times frames. Indices beyond the arity are ignored.
template <typename F>
void measure(ValueLists& values, const std::vector<BondedTermGroup>& groups,
             const MappedCoords& coords, std::size_t arity, F&& f) {
  if (values.size() < groups.size()) values.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const auto& m : groups[g].members) {
      if (m.size() < arity) continue;
      bool ok = true;
      for (std::size_t k = 0; k < arity; ++k) ok = ok && m[k] < coords.size();
      if (ok) values[g].push_back(f(m));
    }
}

}  // namespace

void cg_measure_bonds(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                      const MappedCoords& coords) {
  measure(values, groups, coords, 2, [&](const std::vector<std::size_t>& m) {
    D3 d = diff(coords[m[0]], coords[m[1]]);
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  });
}

// The angle sits at the second bead of the member, in degrees from 0 to 180.
void cg_measure_angles(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                       const MappedCoords& coords) {
  measure(values, groups, coords, 3, [&](const std::vector<std::size_t>& m) {
    D3 u = diff(coords[m[0]], coords[m[1]]);
    D3 v = diff(coords[m[2]], coords[m[1]]);
    double n = std::sqrt(ddot(u, u)) * std::sqrt(ddot(v, v));
    // A zero-length arm records 0 instead of being skipped, so the series keeps its entry for this
    // frame.
    if (!(n > 0.0)) return 0.0;
    // Rounding can push the cosine of nearly straight or folded beads just past 1 in size, where
    // acos would return NaN.
    double c = std::clamp(ddot(u, v) / n, -1.0, 1.0);
    return std::acos(c) * kRadToDeg;
  });
}

// Signed torsion in degrees about the axis from the second to the third bead. Beads at (1,0,0),
// (0,0,0), (0,0,1) and (0,1,1) give v = (1,0,0), w = (0,1,0) and nv = (0,1,0), so atan2(1, 0)
// yields +90.
void cg_measure_dihedrals(ValueLists& values, const std::vector<BondedTermGroup>& groups,
                          const MappedCoords& coords) {
  measure(values, groups, coords, 4, [&](const std::vector<std::size_t>& m) {
    D3 b = diff(coords[m[2]], coords[m[1]]);
    double bb = ddot(b, b);
    D3 n{0.0, 0.0, 0.0};
    // Coincident middle beads leave the axis at zero, which avoids a division by zero; the sine
    // term then vanishes and the result is 0 or 180 in size.
    if (bb != 0.0) {
      double len = std::sqrt(bb);
      n = {b[0] / len, b[1] / len, b[2] / len};
    }
    D3 ri = diff(coords[m[0]], coords[m[1]]);
    D3 rl = diff(coords[m[3]], coords[m[2]]);
    // Subtracting the parts along the axis leaves v and w in the plane perpendicular to it. They
    // need no normalizing, because atan2 depends only on the ratio of its arguments.
    double pi = ddot(n, ri), pl = ddot(n, rl);
    D3 v{ri[0] - pi * n[0], ri[1] - pi * n[1], ri[2] - pi * n[2]};
    D3 w{rl[0] - pl * n[0], rl[1] - pl * n[1], rl[2] - pl * n[2]};
    D3 nv{n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2], n[0] * v[1] - n[1] * v[0]};
    return std::atan2(ddot(nv, w), ddot(v, w)) * kRadToDeg;
  });
}

std::optional<BondedGroupSeries> cg_group_series(const BondedTermGroup& group,
                                                 std::vector<double>&& values) {
  // Taken over before the member check, so the caller's values are given up even when nothing is
  // returned.
  std::vector<double> v = std::move(values);
  if (group.members.empty()) return std::nullopt;
  BondedGroupSeries s;
  s.members = group.members;
  s.values = std::move(v);
  if (!group.name.empty()) s.label = group.name;
  s.first_member = group.members.front();
  return s;
}

std::vector<BondedGroupSeries> cg_collect_group_series(const std::vector<BondedTermGroup>& groups,
                                                       ValueLists&& values) {
  ValueLists v = std::move(values);
  // Matches the lists to the groups: missing ones become empty and surplus ones are dropped, so
  // v[g] is valid for each group. Groups without members are left out of the result, so its
  // positions can differ from group indices.
  v.resize(groups.size());
  std::vector<BondedGroupSeries> out;
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (auto s = cg_group_series(groups[g], std::move(v[g]))) out.push_back(std::move(*s));
  return out;
}

std::map<std::vector<std::size_t>, std::vector<double>> cg_member_value_map(
    MemberKeyKind kind, const std::vector<BondedTermGroup>& groups, ValueLists&& values) {
  ValueLists v = std::move(values);
  v.resize(groups.size());
  std::map<std::vector<std::size_t>, std::vector<double>> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // A group with several members mixes their values in one list, so they could not be assigned
    // to a single key.
    if (groups[g].members.size() != 1) continue;
    std::vector<std::size_t> key = groups[g].members.front();
    // Bonds are stored with the lower index first, so {5, 2} is found under {2, 5}. Other kinds
    // keep the order given.
    if (kind == MemberKeyKind::Bond && key.size() == 2 && key[0] > key[1])
      std::swap(key[0], key[1]);
    // If two groups produce the same key, the later one replaces the earlier values; they are not
    // merged.
    out[key] = std::move(v[g]);
  }
  return out;
}

}  // namespace kelm::cg

/*
 * Plans how many lipids of each kind a leaflet receives, and reports on the outcome.
 * build_leaflet_areas measures the free area unless explicit counts set the target, shares the
 * total out through leaflet_entry_counts, and resolves beads, charges and a radius for each
 * component. build_leaflet_fill_warnings reruns that plan per leaflet and compares lipid area with
 * free area. build_placement_diagnostics works on placed beads instead, searching neighbouring
 * bins first and scanning all pairs when the bins cannot settle the minima. Smaller helpers handle
 * inserted components and turn results into JSON.
 */
#include "kelm/cg/membrane/leaflet_plan.hpp"

#include "kelm/cg/membrane/collection_helpers.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include "kelm/cg/base/envelope.hpp"
#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/protein_boundary.hpp"
#include "kelm/cg/membrane/protein_footprint.hpp"
#include "kelm/cg/membrane/protein_inset.hpp"
#include "kelm/cg/geometry/region_union.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "../geometry/membrane_math.hpp"
#include "entry_beads.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {

// The order of the tests decides the message: NaN fails the first comparison and is reported as
// not above 0, while positive infinity passes it and is reported as not finite. An empty result
// means the value is accepted.
std::optional<std::string> apl_refusal(std::string_view leaflet, float apl) {
  const std::string name(leaflet);
  if (!(apl > 0.0f)) return "leaflet " + name + " apl_angstrom2 must be > 0";
  if (!std::isfinite(apl)) return "leaflet " + name + " apl_angstrom2 must be finite";
  if (apl > kMaxAreaPerLipid)
    return fmt::format("leaflet {} apl_angstrom2 {} is above {} A^2, more than any lipid covers",
                       name, apl, kMaxAreaPerLipid);
  return std::nullopt;
}
namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

// Only a value stored as an unsigned 64-bit integer counts. A number held in another storage type
// is treated as if the member were absent.
std::optional<std::uint64_t> opt_u64(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&v->storage())) return *u;
  return std::nullopt;
}
using common::json_str_or;
using detail::pair_of;

using detail::entry_beads;

// Smaller of two values, a NaN operand giving way to the other.
float min_skip_nan(float a, float b) {
  // If both operands are NaN, the result is still NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

using detail::saturating_u64;

using detail::real;
JsonValue real(const std::optional<float>& v) { return v ? real(*v) : JsonValue(nullptr); }
JsonValue vec3(const Vec3f& v) { return JsonValue(JsonArray{real(v[0]), real(v[1]), real(v[2])}); }
JsonValue vec3(const std::optional<Vec3f>& v) { return v ? vec3(*v) : JsonValue(nullptr); }

// Bin side of the neighbour search of the diagnostics: the largest
// exclusion distance, at least 4 Å.
float diagnostics_reach(std::span<const PlacedBead> beads) {
  // A pair's exclusion distance is 2.64 times the sum of its two scales, so twice the largest
  // scale bounds every pair. A largest scale of 1 gives 5.28 and a reach of 9.28; with no positive
  // scale the reach is 4.
  float cmax = 0.0f;
  for (const auto& b : beads)
    cmax = std::max(cmax, 2.0f * 2.64f * std::max(b.exclusion_scale, 0.0f));
  // Past the widest exclusion by 4 Å, so that a packed system's smallest
  // margin is found among binned pairs and no full scan is needed.
  return cmax + 4.0f;
}

// Visits every pair (i < j) of beads in the same or neighbouring bins.
// False (nothing visited) where bins do not apply: few beads, a periodic
// oblique cell, a periodic axis under three bins, or a coordinate not finite.
template <typename Visit>
bool near_pairs_scan(std::span<const PlacedBead> beads, const MinImageMetric& metric,
                     Visit&& visit) {
  const std::size_t n = beads.size();
  // A rectangular cell bins like a box of its edge lengths; an oblique one
  // does not bin at all.
  bool oblique = false;
  if (metric.cell)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) oblique = oblique || (r != c && (*metric.cell)[r][c] != 0.0f);
  // Each false return in this function comes before the first call to visit, so the caller can
  // start a full scan without having seen a pair twice.
  if (n < 512 || (oblique && metric.any_periodic())) return false;
  std::array<float, 3> edge = metric.box;
  if (metric.cell)
    for (int k = 0; k < 3; ++k) edge[k] = (*metric.cell)[k][k];
  const float reach = diagnostics_reach(beads);
  std::array<float, 3> lo{}, side{};
  std::array<std::int64_t, 3> count{};
  std::array<bool, 3> wrap{};
  for (int k = 0; k < 3; ++k) {
    float mn = std::numeric_limits<float>::infinity(), mx = -mn;
    for (const auto& b : beads) {
      const float v = b.position_angstrom[k];
      if (!std::isfinite(v)) return false;
      mn = std::min(mn, v), mx = std::max(mx, v);
    }
    const float len = edge[k];
    if (metric.periodic[k] && std::isfinite(len) && len > 0.0f) {
      // Rounding down keeps the bin side at or above reach: a length of 100 with a reach of 9.28
      // gives 10 bins of side 10. With fewer than three bins, the neighbours at -1 and +1 would
      // wrap onto the same bin and its pairs would be visited twice.
      const auto cells = static_cast<std::int64_t>(std::floor(len / reach));
      if (cells < 3) return false;
      wrap[k] = true, lo[k] = 0.0f, count[k] = std::min<std::int64_t>(cells, 1 << 20),
      side[k] = len / float(count[k]);
    } else {
      // An axis that does not wrap starts at the lowest coordinate and uses bins of side reach, so
      // the count follows the spread of the beads. A periodic axis without a usable length is
      // handled this way too.
      lo[k] = mn, side[k] = reach;
      count[k] = static_cast<std::int64_t>(std::floor((mx - mn) / reach)) + 1;
      // At most 2^20 bins per axis keeps the combined key within 60 bits, so distinct bins cannot
      // collide.
      if (count[k] > (1 << 20)) return false;
    }
  }
  // fmod keeps the sign of its operand, so negative coordinates are shifted up by one edge: -3 on
  // an edge of 100 becomes 97 and falls in bin 9 of 10. The clamp catches a coordinate that
  // rounding puts exactly on the upper edge.
  const auto bin = [&](const Vec3f& p, int k) {
    float v = p[k];
    if (wrap[k]) {
      v = std::fmod(v, edge[k]);
      if (v < 0.0f) v += edge[k];
    }
    auto c = static_cast<std::int64_t>(std::floor((v - lo[k]) / side[k]));
    return std::clamp<std::int64_t>(c, 0, count[k] - 1);
  };
  const auto key = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    return static_cast<std::uint64_t>((x * count[1] + y) * count[2] + z);
  };
  // Only occupied bins are stored, so memory follows the number of beads and not the volume of the
  // box.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;
  std::vector<std::array<std::int64_t, 3>> home(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto& p = beads[i].position_angstrom;
    home[i] = {bin(p, 0), bin(p, 1), bin(p, 2)};
    cells[key(home[i][0], home[i][1], home[i][2])].push_back(i);
  }
  // Looks through the 27 bins around each bead's own. Accepting only j > i reports each pair once,
  // although both beads find each other.
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          std::array<std::int64_t, 3> c{home[i][0] + dx, home[i][1] + dy, home[i][2] + dz};
          bool skip = false;
          for (int k = 0; k < 3; ++k) {
            // Wrapped axes take the index modulo the bin count, with count added first because the
            // remainder of -1 is negative. Other axes have no neighbour beyond their ends.
            if (wrap[k])
              c[k] = ((c[k] % count[k]) + count[k]) % count[k];
            else if (c[k] < 0 || c[k] >= count[k])
              skip = true;
          }
          if (skip) continue;
          auto it = cells.find(key(c[0], c[1], c[2]));
          if (it == cells.end()) continue;
          for (std::uint32_t j : it->second)
            if (j > i) visit(i, j);
        }
  return true;
}

}  // namespace

// Keeps the given counts and divides what is left of total among the entries without one, in
// proportion to their fractions. counts and fractions must have the same length, since both are
// read with the same index. Given counts are never reduced, even when they exceed total.
std::vector<std::uint64_t> leaflet_entry_counts(
    std::uint64_t total, std::span<const std::optional<std::uint64_t>> counts,
    std::span<const std::optional<float>> fractions) {
  const std::size_t m_all = counts.size();
  std::vector<std::uint64_t> out(m_all, 0);
  unsigned __int128 given = 0;
  for (std::size_t i = 0; i < m_all; ++i)
    if (counts[i]) out[i] = *counts[i], given += *counts[i];
  const std::vector<std::uint64_t> open = lipid_components_without_count(counts);
  // Counts that already exceed total leave nothing to share; testing first prevents the unsigned
  // subtraction from wrapping.
  const std::uint64_t R = given > total ? 0 : static_cast<std::uint64_t>(total - given);
  if (R == 0 || open.empty()) return out;
  float s_all = 0.0f;
  for (const auto& f : fractions) s_all += f.value_or(0.0f);
  // Without any positive sum of fractions the remainder is split evenly, the first entries taking
  // the surplus: 7 lipids over three entries become 3, 2, 2.
  if (!(s_all > 0.0f)) {
    const std::uint64_t m = open.size();
    for (std::size_t k = 0; k < open.size(); ++k) out[open[k]] = R / m + (k < R % m ? 1 : 0);
    return out;
  }
  float f_open = 0.0f;
  for (std::size_t i : open) f_open += fractions[i].value_or(0.0f);
  // Here the fractions belong only to entries that already have counts, so the open entries stay
  // at 0.
  if (!(f_open > 0.0f)) return out;
  std::uint64_t A = 0;
  for (std::size_t i : open) {
    // Rounding down leaves a few lipids for the loop below. Fractions 0.5, 0.3 and 0.2 of 7 lipids
    // give 3, 2 and 1, with one left over.
    out[i] =
        saturating_u64(std::floor(fractions[i].value_or(0.0f) * static_cast<float>(R) / f_open));
    A += out[i];
  }
  // Hands out the leftovers one at a time to the entry furthest below its fraction. After 3, 2 and
  // 1 of 7, the shares are 0.5, 0.333 and 0.167 against 0.5, 0.3 and 0.2, so the third entry gets
  // the last lipid.
  while (A < R) {
    const float S = static_cast<float>(std::max<std::uint64_t>(A, 1));
    std::size_t best = open.front();
    float best_d = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i : open) {
      // Dividing by S / f_open puts the assigned share on the same scale as the fractions, which
      // need not add up to 1. The strict comparison below gives a tie to the earlier entry.
      const float d = fractions[i].value_or(0.0f) - static_cast<float>(out[i]) / (S / f_open);
      if (std::isnan(best_d) ? (i == open.front()) : d > best_d) best = i, best_d = d;
    }
    ++out[best];
    ++A;
  }
  return out;
}

namespace {

// The leaflet's protein-boundary bead points measured against a built boundary.
std::expected<float, std::string> boundary_bead_area(const AxisBox& rect,
                                                     const ProteinBoundary& boundary,
                                                     const JsonValue& membrane,
                                                     const JsonValue& leaflet,
                                                     const JsonValue& proteins) {
  // Zones become plain points with their radius, the form that protein_boundary_sampled_area
  // takes. A failure to build them is passed on to the caller.
  auto zones = protein_boundary_bead_zones(membrane, leaflet, proteins);
  if (!zones) return std::unexpected(zones.error());
  std::vector<PositionRecord> points;
  points.reserve(zones->size());
  for (const auto& z : *zones)
    points.push_back({z.center_angstrom[0], z.center_angstrom[1], z.radius_angstrom});
  return protein_boundary_sampled_area(rect, boundary, points);
}

}  // namespace

// Takes one of two routes to the number of lipids: explicit counts when their sum is above zero,
// otherwise free area divided by area per lipid. Both then share the same apportioning and
// component setup. An error in the area stops only the second route, while a charge error stops
// either.
std::expected<LeafletAreaPlan, std::string> build_leaflet_areas(
    const JsonValue& request, const JsonValue& membrane, const JsonValue& leaflet,
    const JsonValue& proteins, const LeafletProteinAreas& protein_areas) {
  const JsonValue* sys_v = cg_json_member(request, "system");
  const BuildSystem system = sys_v ? build_system_from_value(*sys_v) : BuildSystem{};
  const auto& composition = cg_json_list(leaflet, "composition");
  const std::optional<float> apl_given = cg_json_f32(cg_json_member(leaflet, "apl_angstrom2"));
  const std::string leaflet_name = json_str_or(cg_json_member(leaflet, "name"));

  LeafletAreaPlan plan;
  // The leaflet's free area: the membrane rectangle (or its patches, or
  // the protein boundary's inset) less exclusions, holes and proteins.
  auto free_area_of = [&]() -> std::expected<LeafletAreaSummary, std::string> {
    const auto centre = pair_of(cg_json_member(membrane, "center_xy_angstrom"))
                            .value_or(std::array<float, 2>{0, 0});
    std::array<float, 2> size;
    if (auto s = pair_of(cg_json_member(membrane, "size_xy_angstrom")))
      size = *s;
    else {
      const Vec3f ext = build_cell_extents(system);
      size = {ext[0], ext[1]};
    }
    const AxisBox rect{centre[0] - size[0] * 0.5f, centre[0] + size[0] * 0.5f,
                       centre[1] - size[1] * 0.5f, centre[1] + size[1] * 0.5f};
    const float base = (rect.max_y - rect.min_y) * (rect.max_x - rect.min_x);
    auto boundary = build_protein_boundary(membrane, proteins);
    if (!boundary) return std::unexpected(boundary.error());
    std::optional<InsetArea> inset;
    // The inset exists only when a protein boundary was built. Later it both caps the area and
    // takes part in the exactness flag.
    if (*boundary) inset = protein_inset_area(**boundary);

    std::vector<RegionGeometry> patches, holes;
    for (const auto& r : cg_json_list(leaflet, "regions")) {
      const std::string role = json_str_or(cg_json_member(r, "role"));
      const JsonValue* g = cg_json_member(r, "geometry");
      if (!g) continue;
      if (role == "patch")
        patches.push_back(region_geometry_from_value(*g));
      else if (role == "hole")
        holes.push_back(region_geometry_from_value(*g));
    }
    // No regions count as an exact zero, so they do not disturb the sums or the exactness flag.
    // Two or more go through the union, which counts overlapping parts once. The list holds
    // pointers into set, which must stay unchanged during the call.
    const auto estimate = [&rect](const std::vector<RegionGeometry>& set) {
      if (set.empty()) return RegionAreaEstimate{"", std::nullopt, 0.0f, true};
      if (set.size() == 1) return region_single_area(set[0]);
      RegionList refs;
      for (const auto& g : set) refs.push_back(&g);
      return region_union_area(refs, rect);
    };
    const RegionAreaEstimate patch = estimate(patches), hole = estimate(holes);

    // Patches replace the rectangle as the starting area but cannot exceed it: patches of 12000 in
    // a rectangle of 10000 count as 10000. A patch area of zero or NaN falls back to the whole
    // rectangle.
    float area = patch.area_angstrom2 > 0.0f ? min_skip_nan(patch.area_angstrom2, base) : base;
    if (inset) area = min_skip_nan(area, inset->area);
    float exclusion = 0.0f;
    for (const auto& e : cg_json_list(leaflet, "exclusions")) {
      const float r = cg_json_f32(cg_json_member(e, "radius_angstrom")).value_or(0.0f);
      exclusion += 3.1415927f * r * r;
    }
    // A supplied callback takes the place of the direct footprint computation, and its error is
    // passed on in the same way. The boundary term below follows the same pattern.
    auto F = protein_areas.footprint ? protein_areas.footprint()
                                     : leaflet_protein_footprint_area(membrane, leaflet, proteins);
    if (!F) return std::unexpected(F.error());
    std::expected<float, std::string> B = 0.0f;
    if (protein_areas.boundary)
      B = protein_areas.boundary(rect);
    else if (*boundary)
      B = boundary_bead_area(rect, **boundary, membrane, leaflet, proteins);
    if (!B) return std::unexpected(B.error());
    // The negated comparison turns a NaN into 0 as well as a negative remainder, so the lipid
    // target below starts from a usable number.
    float free_area = area - exclusion - hole.area_angstrom2 - *F - *B;
    if (!(free_area >= 0.0f)) free_area = 0.0f;

    // Names how the area was obtained, with the patch part before the hole part and a semicolon
    // between them when both exist. The inset is named only when there are neither patches nor
    // holes.
    std::string method;
    if (patches.empty() && holes.empty())
      method = inset ? "protein_boundary_area" : "base_layout_area";
    else if (patches.empty())
      method = "hole:" + hole.method;
    else if (holes.empty())
      method = "patch:" + patch.method;
    else
      method = "patch:" + patch.method + ";hole:" + hole.method;
    // Error bounds add up, and the sum stays absent when neither estimate reports one, which keeps
    // "no bound" distinct from a bound of 0.
    std::optional<float> bound;
    for (const auto& b :
         {patch.reported_error_bound_angstrom2, hole.reported_error_bound_angstrom2})
      if (b) bound = bound.value_or(0.0f) + *b;
    const bool exact =
        patch.is_exact && hole.is_exact && (!inset || inset->exact) && (!bound || *bound == 0.0f);
    return LeafletAreaSummary{free_area, std::move(method), exact, bound};
  };
  // Summed in 128 bits so that large counts cannot wrap; the target is clamped to 64 bits
  // afterwards. Missing counts add nothing, so a sum of zero selects the area route.
  unsigned __int128 explicit_sum = 0;
  for (const auto& e : composition) explicit_sum += opt_u64(cg_json_member(e, "count")).value_or(0);
  std::uint64_t target = 0;
  if (explicit_sum > 0) {
    // The summary carries no area because the counts did not come from one. The measured value, if
    // there is one, goes into free_area_angstrom2 for the fill warnings. The area per lipid is not
    // checked on this route; build_emit_leaflet checks it.
    plan.area = {std::nullopt, "explicit_counts", true, std::nullopt};
    target = explicit_sum > std::numeric_limits<std::uint64_t>::max()
                 ? std::numeric_limits<std::uint64_t>::max()
                 : static_cast<std::uint64_t>(explicit_sum);
    // Counts that cannot be measured against the area (a protein file that
    // does not read) are built as given; the area fails no build here.
    if (auto a = free_area_of()) plan.free_area_angstrom2 = a->available_area_angstrom2;
  } else {
    const float apl = apl_given.value_or(60.0f);
    if (apl_given)
      if (auto refused = apl_refusal(leaflet_name, *apl_given)) return std::unexpected(*refused);
    auto a = free_area_of();
    if (!a) return std::unexpected(a.error());
    const float free_area = a->available_area_angstrom2.value_or(0.0f);
    plan.area = std::move(*a);
    plan.free_area_angstrom2 = free_area;
    // Adding 0.5 before rounding down rounds to the nearest lipid: 10000 Å² at 60 Å² each is
    // 166.67 and becomes 167.
    target = saturating_u64(std::floor(free_area / apl + 0.5f));
  }
  // Raises the total to at least one lipid per composition entry. With a single explicit count of
  // 1 and two open entries the total becomes 3, and the open entries share the remaining 2.
  const std::uint64_t total = std::max<std::uint64_t>(target, composition.size());

  std::vector<std::optional<std::uint64_t>> counts;
  std::vector<std::optional<float>> fractions;
  for (const auto& e : composition) {
    counts.push_back(opt_u64(cg_json_member(e, "count")));
    fractions.push_back(cg_json_f32(cg_json_member(e, "fraction")));
  }
  const auto resolved = leaflet_entry_counts(total, counts, fractions);
  std::uint64_t lipids = 0;
  // The sum stops at the 64-bit maximum instead of wrapping to a small number, which would look
  // like an underfilled leaflet.
  for (auto n : resolved) lipids = n > UINT64_MAX - lipids ? UINT64_MAX : lipids + n;
  plan.lipid_area_angstrom2 = static_cast<float>(lipids) * apl_given.value_or(60.0f);

  plan.components.reserve(composition.size());
  for (std::size_t i = 0; i < composition.size(); ++i) {
    const JsonValue& e = composition[i];
    PlannedLipidComponent c;
    c.lipid = json_str_or(cg_json_member(e, "lipid"));
    c.count = resolved[i];
    // The template depends on both the lipid name and the force field. Without one, the label
    // records the fallback and the bead and charge helpers are told that no template exists.
    const auto tmpl = lipid_template(c.lipid, system.force_field);
    c.template_label = tmpl ? std::string(tmpl->template_id) : "single_bead_fallback";
    const LipidComponentFields fields{c.lipid, cg_json_f32(cg_json_member(e, "charge_e")),
                                      entry_beads(e)};
    // The beads must exist before the charges, because the charge step takes them over and returns
    // them with their final values. Only that returned list is stored.
    auto beads = lipid_component_beads(fields, tmpl ? &*tmpl : nullptr);
    auto charged = resolve_lipid_bead_charges(fields, tmpl ? tmpl->net_charge_e : 0.0f,
                                              tmpl.has_value(), std::move(beads));
    if (!charged) return std::unexpected(charged.error());
    c.beads = std::move(charged->beads);
    c.charge_source = std::string(charged->source);
    c.net_charge_e = charged->net_charge_e;
    // The radius comes from the entry, then the template, then the area per lipid, where 64 Å²
    // gives 8 * 0.5 * 0.95 = 3.8 and the floor is 1. The last constant equals the same formula at
    // the default of 60 Å².
    if (auto r = cg_json_f32(cg_json_member(e, "radius_angstrom")))
      c.radius_angstrom = *r;
    else if (tmpl)
      c.radius_angstrom = tmpl->radius_angstrom;
    else if (apl_given)
      c.radius_angstrom = std::max(1.0f, std::sqrt(*apl_given) * 0.5f * 0.95f);
    else
      c.radius_angstrom = 3.6793342f;
    plan.components.push_back(std::move(c));
  }
  return plan;
}

namespace {
// The limits are tested before the cast because converting an out-of-range float to an integer is
// undefined in C++. The upper literal rounds to 2^31 as a float, so >= catches the first value
// that does not fit.
std::int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
float max_skip_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
}  // namespace

// Estimates an area by testing the centres of unit squares. A centre counts when it lies inside
// the boundary shape and within r of some bead point, and since each square covers 1 Å², the count
// is the area.
float protein_boundary_sampled_area(const AxisBox& rect, const ProteinBoundary& shape,
                                    std::span<const PositionRecord> bead_points) {
  if (bead_points.empty()) return 0.0f;
  // One radius serves for all points, so the caller must pass points of equal radius.
  const float r = bead_points.front().r;
  const AxisBox b = protein_boundary_bounds(shape);
  const float x_lo = max_skip_nan(rect.min_x, b.min_x), x_hi = min_skip_nan(rect.max_x, b.max_x);
  const float y_lo = max_skip_nan(rect.min_y, b.min_y), y_hi = min_skip_nan(rect.max_y, b.max_y);
  // No overlap between rectangle and boundary means no area. The negated comparisons also stop on
  // NaN limits.
  if (!(x_hi > x_lo) || !(y_hi > y_lo)) return 0.0f;
  // Bins at least 2r wide mean that any point within r of a sample lies in the sample's bin or a
  // direct neighbour: r = 3 gives bins of 6. The floor of 1 keeps the divisor above zero when r is
  // 0.
  const float c = std::max(2.0f * r, 1.0f);
  const auto key = [c](float x, float y) {
    return std::pair<std::int32_t, std::int32_t>{saturating_i32(std::floor(x / c)),
                                                 saturating_i32(std::floor(y / c))};
  };
  // Going through uint32 keeps the bit pattern of negative indices and stops sign bits from
  // spilling into the other half. The 64-bit parameters let callers add -1 or 1 to an extreme
  // index without signed overflow.
  const auto pack = [](std::int64_t kx, std::int64_t ky) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(kx)) << 32) |
           static_cast<std::uint32_t>(ky);
  };
  std::unordered_map<std::uint64_t, std::vector<Point2f>> grid;
  for (const auto& p : bead_points) {
    const auto [kx, ky] = key(p.x, p.y);
    grid[pack(kx, ky)].push_back({p.x, p.y});
  }
  // One sample column per Å: a width of 10 gives 10 columns, sampled at 0.5 to 9.5 from x_lo.
  const std::uint64_t nx = saturating_u64(std::ceil(x_hi - x_lo)),
                      ny = saturating_u64(std::ceil(y_hi - y_lo));
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < nx; ++i)
    for (std::uint64_t j = 0; j < ny; ++j) {
      const float sx = (static_cast<float>(i) + 0.5f) + x_lo,
                  sy = (static_cast<float>(j) + 0.5f) + y_lo;
      if (!region_shape_contains_point(shape, {sx, sy}, 0.0f)) continue;
      const auto [kx, ky] = key(sx, sy);
      bool hit = false;
      // The search ends at the first point in range, so a sample covered by several overlapping
      // discs is counted once.
      for (std::int64_t dx = -1; dx <= 1 && !hit; ++dx)
        for (std::int64_t dy = -1; dy <= 1 && !hit; ++dy) {
          auto it = grid.find(pack(std::int64_t(kx) + dx, std::int64_t(ky) + dy));
          if (it == grid.end()) continue;
          for (const auto& q : it->second)
            if ((sx - q[0]) * (sx - q[0]) + (sy - q[1]) * (sy - q[1]) <= r * r) {
              hit = true;
              break;
            }
        }
      if (hit) ++count;
    }
  return static_cast<float>(count);
}

// Builds the boundary itself, for callers that do not hold one. A membrane without a boundary
// contributes 0, which is distinct from a failed build.
std::expected<float, std::string> leaflet_protein_boundary_area(const AxisBox& rect,
                                                                const JsonValue& membrane,
                                                                const JsonValue& leaflet,
                                                                const JsonValue& proteins) {
  auto boundary = build_protein_boundary(membrane, proteins);
  if (!boundary) return std::unexpected(boundary.error());
  if (!*boundary) return 0.0f;
  return boundary_bead_area(rect, **boundary, membrane, leaflet, proteins);
}

// Absent optional numbers become JSON null, so an unknown area is not mistaken for 0.
JsonValue leaflet_area_summary_value(const LeafletAreaSummary& s) {
  return JsonValue(
      JsonObject{{"available_area_angstrom2", real(s.available_area_angstrom2)},
                 {"method", JsonValue(s.method)},
                 {"is_exact", JsonValue(s.is_exact)},
                 {"reported_error_bound_angstrom2", real(s.reported_error_bound_angstrom2)}});
}

// ---- placement diagnostics ----

PlacementDiagnostics build_placement_diagnostics(const BuildSystem& system,
                                                 std::span<const PlacedBead> beads) {
  PlacementDiagnostics d;
  d.bead_count = beads.size();
  d.pbc_axes = parse_periodic_axes(system.pbc);
  d.uses_minimum_image = d.pbc_axes[0] || d.pbc_axes[1] || d.pbc_axes[2];
  std::set<std::int32_t> residues;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Starting from inverted infinities lets the first real coordinate replace both ends. NaN
  // coordinates are skipped axis by axis, so a bead with one bad coordinate still counts on the
  // others.
  Vec3f lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (const auto& b : beads) {
    residues.insert(b.residue_id);
    if (b.exclusion_scale > 0.0f) ++d.excluded_bead_count;
    for (int k = 0; k < 3; ++k) {
      const float v = b.position_angstrom[k];
      if (std::isnan(v)) continue;
      lo[k] = std::min(lo[k], v), hi[k] = std::max(hi[k], v);
    }
  }
  d.distinct_residue_count = residues.size();
  if (!beads.empty()) d.bounds_min_angstrom = lo, d.bounds_max_angstrom = hi;

  const MinImageMetric metric = MinImageMetric::of(system);
  const std::size_t n = beads.size();
  struct Violation {
    std::size_t i, j;
    float D, C, margin;
  };
  std::vector<Violation> violations;
  // Both the binned and the full scan feed this visitor, so they measure pairs in the same way.
  // The smallest distance includes pairs without exclusion, while margins and violations need a
  // positive exclusion distance.
  const auto visit = [&](std::size_t i, std::size_t j) {
    const PlacedBead &a = beads[i], &b = beads[j];
    // Beads of one residue are not measured against each other.
    if (a.residue_id == b.residue_id) return;
    const float D = std::sqrt(metric.distance_sq(a.position_angstrom, b.position_angstrom));
    if (!std::isnan(D) &&
        (!d.min_inter_residue_distance_angstrom || D < *d.min_inter_residue_distance_angstrom))
      d.min_inter_residue_distance_angstrom = D;
    // Negative scales count as 0. Scales of 1 and 0.5 exclude up to 2.64 + 1.32 = 3.96 Å.
    const float C =
        2.64f * std::max(a.exclusion_scale, 0.0f) + 2.64f * std::max(b.exclusion_scale, 0.0f);
    if (!(C > 0.0f)) return;
    const float margin = D - C;
    if (!d.min_exclusion_margin_angstrom || margin < *d.min_exclusion_margin_angstrom)
      d.min_exclusion_margin_angstrom = margin;
    // The small tolerance absorbs rounding: at an exclusion distance of 5.28, a distance of 5.2795
    // passes and 5.27 is a violation.
    if (margin < -0.001f) violations.push_back({i, j, D, C, margin});
  };
  // Clears what a binned scan may have recorded; otherwise its violations would be listed twice.
  const auto full_scan = [&] {
    d.min_inter_residue_distance_angstrom.reset();
    d.min_exclusion_margin_angstrom.reset();
    violations.clear();
    for (std::size_t i = 0; i + 1 < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) visit(i, j);
  };
  if (!near_pairs_scan(beads, metric, visit))
    full_scan();
  else {
    // Pairs outside neighbouring bins lie at least `reach` apart: they
    // break no exclusion and cannot hold a smaller distance or margin
    // than one found below these bounds.
    const float reach = diagnostics_reach(beads);
    float cmax = 0.0f;
    for (const auto& b : beads)
      cmax = std::max(cmax, 2.0f * 2.64f * std::max(b.exclusion_scale, 0.0f));
    const auto& dmin = d.min_inter_residue_distance_angstrom;
    const auto& mmin = d.min_exclusion_margin_angstrom;
    // With fewer than two residues there is no pair to measure, so a missing minimum is correct.
    // Otherwise only a distance below reach proves that no unvisited pair is closer.
    const bool distance_ok = residues.size() < 2 || (dmin && *dmin < reach);
    // An unvisited pair has a distance of at least reach and an exclusion of at most cmax, so its
    // margin is at least reach - cmax, which is 4 here. A smallest margin found at or below that
    // is therefore the true one.
    const bool margin_ok = cmax <= 0.0f || (mmin && *mmin <= reach - cmax);
    if (!distance_ok || !margin_ok) full_scan();
  }
  // Counts every violation, while the examples below stop at four.
  d.exclusion_violation_count = violations.size();
  // The binned scan meets the partners of a bead in bin order. Sorting by index makes the chosen
  // examples the same whichever scan ran.
  std::sort(violations.begin(), violations.end(), [](const Violation& x, const Violation& y) {
    return x.i != y.i ? x.i < y.i : x.j < y.j;
  });
  for (std::size_t k = 0; k < violations.size() && k < 4; ++k) {
    const auto& v = violations[k];
    const PlacedBead &a = beads[v.i], &b = beads[v.j];
    d.exclusion_violation_examples.push_back(
        {a.residue_id, a.residue_name, a.bead_name, a.position_angstrom, b.residue_id,
         b.residue_name, b.bead_name, b.position_angstrom, v.D, v.C, v.margin});
  }
  return d;
}

// Optional bounds and minima that were never set are written as null, so an empty system can be
// told from one with a minimum of 0.
JsonValue placement_diagnostics_value(const PlacementDiagnostics& d) {
  JsonArray examples;
  for (const auto& v : d.exclusion_violation_examples)
    examples.emplace_back(
        JsonObject{{"left_residue_id", JsonValue(static_cast<std::int64_t>(v.left_residue_id))},
                   {"left_residue_name", JsonValue(v.left_residue_name)},
                   {"left_atom_name", JsonValue(v.left_atom_name)},
                   {"left_position_angstrom", vec3(v.left_position_angstrom)},
                   {"right_residue_id", JsonValue(static_cast<std::int64_t>(v.right_residue_id))},
                   {"right_residue_name", JsonValue(v.right_residue_name)},
                   {"right_atom_name", JsonValue(v.right_atom_name)},
                   {"right_position_angstrom", vec3(v.right_position_angstrom)},
                   {"distance_angstrom", real(v.distance_angstrom)},
                   {"exclusion_distance_angstrom", real(v.exclusion_distance_angstrom)},
                   {"margin_angstrom", real(v.margin_angstrom)}});
  return JsonValue(JsonObject{
      {"bead_count", JsonValue(d.bead_count)},
      {"distinct_residue_count", JsonValue(d.distinct_residue_count)},
      {"excluded_bead_count", JsonValue(d.excluded_bead_count)},
      {"pbc_axes", JsonValue(JsonArray{JsonValue(d.pbc_axes[0]), JsonValue(d.pbc_axes[1]),
                                       JsonValue(d.pbc_axes[2])})},
      {"uses_minimum_image", JsonValue(d.uses_minimum_image)},
      {"tolerance_angstrom", real(d.tolerance_angstrom)},
      {"bounds_min_angstrom", vec3(d.bounds_min_angstrom)},
      {"bounds_max_angstrom", vec3(d.bounds_max_angstrom)},
      {"min_inter_residue_distance_angstrom", real(d.min_inter_residue_distance_angstrom)},
      {"min_exclusion_margin_angstrom", real(d.min_exclusion_margin_angstrom)},
      {"exclusion_violation_count", JsonValue(d.exclusion_violation_count)},
      {"exclusion_violation_examples", JsonValue(std::move(examples))}});
}

// ---- inserted components ----

Vec3f inserted_seeded_orientation(const PlacementOptions& placement, const JsonValue& component,
                                  std::uint64_t copy) {
  const JsonValue* p = cg_json_member(component, "placement");
  const std::string orientation =
      p ? json_str_or(cg_json_member(*p, "orientation")) : std::string();
  // All three conditions must hold: the component asks for it, the placement mode is seeded, and a
  // seed is given. Otherwise the component keeps zero rotation.
  if (orientation != "seeded_random" || placement.mode != "seeded" || !placement.random_seed)
    return {0, 0, 0};
  // The stream is keyed by seed, purpose, component name and copy number, so the angles of one
  // copy do not depend on how many other copies were drawn before it.
  auto stream = SeededStream::start(*placement.random_seed, "inserted_orientation",
                                    json_str_or(cg_json_member(component, "name")), copy);
  Vec3f out;
  // The top 53 bits fit a double exactly and are scaled to degrees from 0 up to 360: a draw of
  // 2^52 gives 180. The float cast can round the very largest draws to 360. The three axes take
  // successive draws, so their order matters for reproducible results.
  for (float& a : out)
    a = static_cast<float>(static_cast<double>(stream.next_u64() >> 11) * 360.0 * 0x1p-53);
  return out;
}

// Keys keep the order in which residues first appear; the set only tests for repeats. Number and
// name together form the key, so residues that share a number but differ in name stay separate.
std::vector<ResidueKey> distinct_residue_keys(std::span<const ResidueBead> beads) {
  std::vector<ResidueKey> keys;
  std::set<std::pair<std::int32_t, std::string>> seen;
  for (const auto& b : beads)
    if (seen.emplace(b.residue_id, b.residue_name).second)
      keys.push_back({b.residue_id, b.residue_name});
  return keys;
}

// The charge is always the template's bead sum. A net charge given in the request serves only as a
// cross-check and fails the component when it differs by more than 1e-4.
std::expected<ComponentCharge, std::string> solvent_library_component_charge(
    const JsonValue& component, const CgMoleculeTemplate& tmpl) {
  // Negative zero is the exact neutral start for floating-point addition: adding any value to it
  // returns that value, including the sign of a zero.
  float sum = -0.0f;
  for (const auto& b : tmpl.beads) sum += b.charge_e;
  if (auto given = cg_json_f32(cg_json_member(component, "net_charge_e"));
      given && std::abs(sum - *given) > 1e-4f)
    return std::unexpected(
        fmt::format("inserted component {} net_charge_e ({}) does not match "
                    "solvent-library-derived charge ({})",
                    json_str_or(cg_json_member(component, "name")),
                    common::format_f32_shortest(*given), common::format_f32_shortest(sum)));
  return ComponentCharge{"solvent_library:" + tmpl.residue_name, sum};
}

// Plans every leaflet again to compare the area its lipids cover with its free area. Each leaflet
// gets at most one warning, underfilling taking precedence over a mismatch with the others.
std::vector<JsonValue> build_leaflet_fill_warnings(const JsonValue& request) {
  // The static list gives the reference below something that outlives the call when the request
  // has no proteins.
  static const JsonValue kEmptyList{JsonArray{}};
  const JsonValue* proteins_v = cg_json_member(request, "proteins");
  const JsonValue& proteins = proteins_v ? *proteins_v : kEmptyList;
  std::vector<JsonValue> out;
  const auto& membranes = cg_json_list(request, "membranes");
  for (std::size_t i = 0; i < membranes.size(); ++i) {
    struct Fill {
      std::size_t j;
      std::string name;
      float lipid, free;
    };
    std::vector<Fill> fills;
    const auto& leaflets = cg_json_list(membranes[i], "leaflets");
    for (std::size_t j = 0; j < leaflets.size(); ++j) {
      // A leaflet the build refuses gets its error there, not a warning here.
      auto plan = build_leaflet_areas(request, membranes[i], leaflets[j], proteins);
      // Leaflets without a measured free area are left out of the comparison too. The stored index
      // j keeps the reported path correct when earlier leaflets were skipped.
      if (!plan || !plan->free_area_angstrom2) continue;
      fills.push_back({j, json_str_or(cg_json_member(leaflets[j], "name")),
                       plan->lipid_area_angstrom2, *plan->free_area_angstrom2});
    }
    // The largest lipid area in the membrane is the yardstick for the mismatch test, so it has to
    // be known before the first warning is decided.
    float most = 0.0f;
    for (const auto& f : fills) most = std::max(most, f.lipid);
    for (const auto& f : fills) {
      const std::string path = fmt::format("membranes[{}].leaflets[{}]", i, f.j);
      // Lipids covering 8500 of 10000 Å² are 85 % and trigger the warning, while exactly 90 % does
      // not. A free area of 0 cannot pass this test, so the percentage never divides by zero. In
      // the mismatch branch, 8900 against a largest of 10000 is reported because the gap of 1100
      // exceeds 1000.
      if (f.lipid < 0.9f * f.free)
        out.push_back(cg_issue_value(
            "W_LEAFLET_UNDERFILLED",
            fmt::format("leaflet {}: its lipids cover {:.0f} Å² of its {:.0f} Å² free area "
                        "({:.0f} %, below 90 %): the membrane has gaps; give counts that fill "
                        "the free area at the area per lipid, or fractions",
                        f.name, f.lipid, f.free, 100.0f * f.lipid / f.free),
            path, "warning"));
      else if (fills.size() > 1 && most - f.lipid > 0.1f * most)
        out.push_back(cg_issue_value(
            "W_LEAFLET_AREA_MISMATCH",
            fmt::format("leaflet {}: its lipids cover {:.0f} Å² of its {:.0f} Å² free area, "
                        "more than 10 % below the other leaflet's {:.0f} Å²: the leaflets are "
                        "unequal",
                        f.name, f.lipid, f.free, most),
            path, "warning"));
    }
  }
  return out;
}

}  // namespace kelm::cg

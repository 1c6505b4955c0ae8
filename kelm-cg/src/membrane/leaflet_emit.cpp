/*
 * Turns a leaflet's planned lipid components into placed beads. build_emit_leaflet expands the
 * counts into a sequence of component indices, obtains candidate discs, relaxes them around the
 * obstacles, corrects the points against the protein boundary and regions, and copies each lipid's
 * beads to its point. layout_rectangle and build_in_plane_cell derive the bounds and the optional
 * periodic cell from the same centre and size members. Discs, points and sequence must stay in the
 * same order, because emission pairs them by index. The caller's residue counter is advanced in
 * place, so numbering continues across calls.
 */
#include "kelm/cg/membrane/leaflet_emit.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "kelm/cg/membrane/cell.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;

using detail::pair_of;

BuildSystem system_of(const JsonValue& request) {
  const JsonValue* s = cg_json_member(request, "system");
  return s ? build_system_from_value(*s) : BuildSystem{};
}

}  // namespace

// The result is ordered min x, max x, min y, max y. A missing centre falls back to the origin and
// a missing size to the cell's x and y extents. Centre (10, 0) with size (100, 80) gives {-40, 60,
// -40, 40}.
AxisBox layout_rectangle(const JsonValue& membrane, const BuildSystem& system) {
  const Point2f c = pair_of(cg_json_member(membrane, "center_xy_angstrom")).value_or(Point2f{0, 0});
  Point2f size;
  if (auto s = pair_of(cg_json_member(membrane, "size_xy_angstrom")))
    size = *s;
  else {
    const Vec3f e = build_cell_extents(system);
    size = {e[0], e[1]};
  }
  return {c[0] - size[0] * 0.5f, c[0] + size[0] * 0.5f, c[1] - size[1] * 0.5f,
          c[1] + size[1] * 0.5f};
}

namespace {

bool has_patch_or_hole(const JsonValue& leaflet) {
  for (const auto& r : cg_json_list(leaflet, "regions")) {
    const auto role = cg_json_text(cg_json_member(r, "role"));
    if (role == "patch" || role == "hole") return true;
  }
  return false;
}

}  // namespace

// Appends exclusions first, then circular holes, then the footprint discs. Holes of other shapes
// add no disc here; build_emit_leaflet hands all regions to the region relaxation separately. An
// exclusion without a radius becomes a disc of radius 0.
std::vector<KeepoutDisc> leaflet_keepout_discs(const JsonValue& leaflet,
                                               std::span<const KeepoutDisc> footprint_discs) {
  std::vector<KeepoutDisc> out;
  for (const auto& e : cg_json_list(leaflet, "exclusions"))
    out.push_back({cg_json_text(cg_json_member(e, "name")),
                   pair_of(cg_json_member(e, "center_angstrom")).value_or(Point2f{0, 0}),
                   cg_json_f32(cg_json_member(e, "radius_angstrom")).value_or(0.0f)});
  for (const auto& r : cg_json_list(leaflet, "regions")) {
    if (cg_json_text(cg_json_member(r, "role")) != "hole") continue;
    const JsonValue* g = cg_json_member(r, "geometry");
    if (!g || cg_json_text(cg_json_member(*g, "shape")) != "circle") continue;
    const RegionGeometry geo = region_geometry_from_value(*g);
    out.push_back(
        {cg_json_text(cg_json_member(r, "name")), geo.center_angstrom, geo.radius_angstrom[0]});
  }
  out.insert(out.end(), footprint_discs.begin(), footprint_discs.end());
  return out;
}

// Returns the default cell unless both axes are periodic, the unit cell resolves and the scaled
// vectors span a usable area.
InPlaneCell build_in_plane_cell(const JsonValue& request, const JsonValue& membrane, bool px,
                                bool py) {
  InPlaneCell cell;
  if (!px || !py) return cell;
  const BuildSystem system = system_of(request);
  auto resolved = build_resolve_unit_cell(system);
  if (!resolved || !*resolved) return cell;
  const Mat3f& m = **resolved;
  const Vec3f e = build_cell_extents(system);
  const Point2f size =
      pair_of(cg_json_member(membrane, "size_xy_angstrom")).value_or(Point2f{e[0], e[1]});
  // Stretches the cell vectors to the membrane size: a size of 200 over an extent of 100 gives a
  // factor of 2. An extent of zero keeps the factor at 1 instead of dividing by it.
  const float fx = e[0] > 0.0f ? size[0] / e[0] : 1.0f, fy = e[1] > 0.0f ? size[1] / e[1] : 1.0f;
  if (!std::isfinite(fx) || !std::isfinite(fy) || !(fx > 0.0f) || !(fy > 0.0f)) return cell;
  const Point2f a{m[0][0] * fx, m[0][1] * fx}, b{m[1][0] * fy, m[1][1] * fy};
  const Point2f c = pair_of(cg_json_member(membrane, "center_xy_angstrom")).value_or(Point2f{0, 0});
  // Puts the middle of the parallelogram on the membrane centre. With a = (100, 0), b = (50, 80)
  // and centre (0, 0) the origin is (-75, -40).
  const Point2f o{c[0] - (a[0] + b[0]) * 0.5f, c[1] - (a[1] + b[1]) * 0.5f};
  const bool finite = std::isfinite(o[0]) && std::isfinite(o[1]) && std::isfinite(a[0]) &&
                      std::isfinite(a[1]) && std::isfinite(b[0]) && std::isfinite(b[1]);
  // The cross product is the parallelogram's area, so parallel vectors are rejected. The negated
  // comparison also rejects a NaN product.
  if (!finite || !(std::abs(a[0] * b[1] - a[1] * b[0]) > 1e-8f)) return cell;
  return InPlaneCell{true, o, a, b};
}

// Every refusal comes before the final loop, so a failed call leaves residue unchanged. Success
// advances it by one per emitted lipid, and a leaflet with no lipids returns an empty result.
std::expected<EmittedLeaflet, std::string> build_emit_leaflet(
    const JsonValue& request, const JsonValue& membrane, const JsonValue& leaflet,
    const JsonValue& proteins, std::span<const KeepoutDisc> obstacles,
    std::span<const PlannedLipidComponent> components, std::int64_t& residue) {
  EmittedLeaflet out;
  // The 128-bit sum keeps large 64-bit counts from wrapping past the numbering check below.
  unsigned __int128 total = 0;
  for (const auto& c : components) total += c.count;
  if (total == 0) return out;
  const std::string name = cg_json_text(cg_json_member(leaflet, "name")).value_or("");
  // Residue numbers are 32-bit: refuse before expanding the sequence.
  const std::int64_t room =
      static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) - residue + 1;
  // Starting at residue 1 leaves room for 2147483647 lipids. A counter already past the 32-bit
  // limit gives a room of zero or less, which the clamp turns into 0 before the unsigned cast.
  if (total > static_cast<unsigned __int128>(std::max<std::int64_t>(room, 0)))
    return std::unexpected(fmt::format("leaflet {} needs {} lipids, more than a build can number",
                                       name, common::json_u128_text(total)));
  const auto apl_given = cg_json_f32(cg_json_member(leaflet, "apl_angstrom2"));
  const float apl = apl_given.value_or(60.0f);
  if (auto refused = apl_refusal(name, apl)) return std::unexpected(*refused);
  const auto side = cg_json_text(cg_json_member(leaflet, "side"));
  float s;
  if (side == "upper")
    s = 1.0f;
  else if (side == "lower")
    s = -1.0f;
  else
    return std::unexpected("leaflet " + name + " side must be upper or lower");

  const BuildSystem system = system_of(request);
  std::vector<std::uint64_t> counts;
  for (const auto& c : components) counts.push_back(c.count);
  // Each element is an index into components, one per lipid, and both the radii and the emitted
  // beads are looked up through it.
  const auto sequence = leaflet_lipid_sequence(
      system.placement, cg_json_text(cg_json_member(membrane, "name")).value_or(""), name, counts);
  std::vector<float> radii;
  radii.reserve(sequence.size());
  for (auto k : sequence) radii.push_back(components[k].radius_angstrom);
  const auto axes = parse_periodic_axes(system.pbc);
  const bool px = axes[0], py = axes[1];
  const AxisBox rect = layout_rectangle(membrane, system);
  const InPlaneCell cell = build_in_plane_cell(request, membrane, px, py);

  LeafletCandidateInput in;
  in.placement = &system.placement;
  in.radii = radii;
  in.area_per_lipid = apl;
  in.bounds = rect;
  in.cell = cell;
  in.px = px, in.py = py;
  in.membrane = &membrane;
  in.leaflet = &leaflet;
  in.proteins = &proteins;
  auto candidates = leaflet_candidate_positions(in);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<LayoutDisc>& discs = *candidates;

  LayoutRelaxationSettings settings;
  settings.max_steps = system.placement.max_steps;
  settings.push_tolerance_angstrom = system.placement.push_tolerance_angstrom;
  settings.lipid_push_multiplier = system.placement.lipid_push_multiplier;
  settings.edge_push_multiplier = system.placement.edge_push_multiplier;
  settings.spacing_slack = layout_spacing_slack(rect, radii);
  settings.relaxation = system.placement.relaxation;
  std::vector<LayoutDisc> excl;
  excl.reserve(obstacles.size());
  for (const auto& o : obstacles) excl.push_back({o.center[0], o.center[1], o.radius});

  auto boundary = build_protein_boundary(membrane, proteins);
  if (!boundary) return std::unexpected(boundary.error());
  // A boundary, patch or hole needs the region relaxation, which takes the cell as well and so is
  // chosen ahead of the plain cell and box variants.
  if (cg_json_member(membrane, "protein_boundary") || has_patch_or_hole(leaflet)) {
    const LayoutRegionContext ctx{cg_json_member(leaflet, "regions"), &leaflet,
                                  *boundary ? &**boundary : nullptr};
    out.metrics = layout_relax_regions(discs, rect, excl, settings, px, py, cell, ctx);
  } else if (cell.present) {
    out.metrics = layout_relax_cell(discs, rect, excl, settings, px, py, cell);
  } else {
    out.metrics = layout_relax_box(discs, rect, excl, settings, px, py);
  }

  std::vector<PositionRecord> points;
  points.reserve(discs.size());
  for (const auto& d : discs) points.push_back({d.x, d.y, d.r});
  // Correction follows relaxation because relaxing moves the discs. The diagnostics come last so
  // that they measure the positions that are emitted.
  if (auto r = pull_points_into_protein_boundary(points, membrane, proteins); !r)
    return std::unexpected(r.error());
  if (auto r =
          confine_relaxed_lipid_points(points, membrane, leaflet, proteins, rect, px, py, cell);
      !r)
    return std::unexpected(r.error());
  auto geometry =
      build_leaflet_geometry_diagnostics(membrane, leaflet, proteins, points, rect, px, py, cell);
  if (!geometry) return std::unexpected(geometry.error());
  out.geometry = std::move(*geometry);

  // The reference plane lies 15 Å from the membrane centre on the leaflet's side, and s also flips
  // the bead offsets. With centre 0, an offset of 5 lands at 20 in the upper leaflet and -20 in
  // the lower.
  const float za =
      15.0f * s + cg_json_f32(cg_json_member(membrane, "center_z_angstrom")).value_or(0.0f);
  const std::size_t n = std::min(points.size(), sequence.size());
  std::size_t bead_total = 0;
  for (std::size_t j = 0; j < n; ++j) bead_total += components[sequence[j]].beads.size();
  out.beads.reserve(bead_total);
  for (std::size_t j = 0; j < n; ++j) {
    const PlannedLipidComponent& c = components[sequence[j]];
    // All beads of one lipid share this number. The narrowing cast relies on the room check above.
    const auto id = static_cast<std::int32_t>(residue++);
    for (const auto& b : c.beads)
      out.beads.push_back({c.lipid, b.name, id, b.charge_e,
                           Vec3f{points[j].x + b.offset_angstrom[0],
                                 points[j].y + b.offset_angstrom[1], za + s * b.offset_angstrom[2]},
                           1.0f});
  }
  return out;
}

}  // namespace kelm::cg

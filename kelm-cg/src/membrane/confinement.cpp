/*
 * Keeps lipid points inside the protein boundary and patch regions and outside holes, and reports
 * how far given points break those limits. confine_relaxed_lipid_points tests each point, then
 * asks propose_confined_point for an edge projection, and searches square rings around the point
 * if that gives nothing. Every proposal is tested in full before use, because a projection onto
 * one shape may break another limit. The diagnostics function moves nothing and builds its own
 * boundary. Regions are read from JSON into LeafletRegion values, and the region tests consider
 * periodic images.
 */
#include "kelm/cg/membrane/confinement.hpp"

#include "kelm/cg/membrane/collection_helpers.hpp"
#include "../geometry/membrane_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;
using detail::kDegToRad;

// Regions without a geometry, or with a null one, are left out, and a "regions" entry that is
// absent or not an array gives an empty result. A name or role that is not a string keeps its
// default.
std::vector<LeafletRegion> leaflet_regions(const JsonValue& leaflet) {
  std::vector<LeafletRegion> out;
  const JsonValue* rs = leaflet.find("regions");
  const JsonArray* list = rs ? std::get_if<JsonArray>(&rs->storage()) : nullptr;
  if (!list) return out;
  for (const auto& r : *list) {
    const JsonValue* g = r.find("geometry");
    if (!g || g->is_null()) continue;
    LeafletRegion lr;
    if (const JsonValue* n = r.find("name"))
      if (const auto* s = std::get_if<std::string>(&n->storage())) lr.name = *s;
    if (const JsonValue* role = r.find("role"))
      if (const auto* s = std::get_if<std::string>(&role->storage())) lr.role = *s;
    lr.geometry = region_geometry_from_value(*g);
    out.push_back(std::move(lr));
  }
  return out;
}

const JsonValue& regions_of(const JsonValue& leaflet) {
  // A static value, so the returned reference stays valid when the leaflet has no regions.
  static const JsonValue kNone{};
  const JsonValue* rs = leaflet.find("regions");
  return rs ? *rs : kNone;
}

bool any_image_inside(const RegionGeometry& g, const Point2f& p, const AxisBox& b, bool px, bool py,
                      const InPlaneCell& cell) {
  for (const auto& q : region_periodic_images(g, p, b, px, py, cell))
    if (region_contains_point(g, q)) return true;
  return false;
}

float smallest_edge_distance(const RegionGeometry& g, const Point2f& p, const AxisBox& b, bool px,
                             bool py, const InPlaneCell& cell) {
  float best = std::numeric_limits<float>::infinity();
  for (const auto& q : region_periodic_images(g, p, b, px, py, cell)) {
    const float d = region_boundary_distance(g, q);
    if (d < best) best = d;  // NaN never replaces a number
  }
  return best;
}

Point2f rotate(const Point2f& v, float degrees) {
  const float phi = degrees * kDegToRad, c = std::cos(phi), s = std::sin(phi);
  return {v[0] * c - v[1] * s, v[0] * s + v[1] * c};
}

const char* shape_name(RegionGeometry::Shape s) {
  switch (s) {
    case RegionGeometry::Shape::Circle:
      return "circle";
    case RegionGeometry::Shape::Ellipse:
      return "ellipse";
    case RegionGeometry::Shape::Rectangle:
      return "rectangle";
    case RegionGeometry::Shape::Polygon:
      return "polygon";
  }
  return "";
}

// The membrane's boundary, built at the first need and kept with its error
// for the rest of the call.
struct LazyBoundary {
  const JsonValue& membrane;
  const JsonValue& proteins;
  bool built = false;
  // Three outcomes: an error, no boundary (empty optional), or a boundary. Callers therefore test
  // twice, first the expected and then the optional.
  std::expected<std::optional<ProteinBoundary>, std::string> value{
      std::optional<ProteinBoundary>{}};
  const std::expected<std::optional<ProteinBoundary>, std::string>& get() {
    // built is set after a returned error too, so a later call gives the same error without
    // building again.
    if (!built) value = build_protein_boundary(membrane, proteins), built = true;
    return value;
  }
};

}  // namespace

LeafletGeometryConstraintDiagnostic new_constraint_diagnostic(std::string name, std::string kind,
                                                              std::string role) {
  return {std::move(name), std::move(kind), std::move(role), 0, 0.0f};
}

// Finds an edge point h, then steps from it by the bead radius plus 0.001 towards an inner
// reference point f, or away from f when inward is false. For a circle of radius 10 at the origin
// and a point of radius 2 at x = 13, h is at 10 and the inward result at 7.999. The result may
// still break other limits, so callers test it.
std::optional<PositionRecord> project_point_to_region_edge(const PositionRecord& p,
                                                           const RegionGeometry& g, bool inward,
                                                           const AxisBox& bounds, bool px, bool py,
                                                           const InPlaneCell& cell) {
  const Point2f q = region_nearest_boundary_image(g, {p.x, p.y}, bounds, px, py, cell);
  const Point2f c = g.center_angstrom;
  Point2f h{}, f = c;
  switch (g.shape) {
    case RegionGeometry::Shape::Circle: {
      const float dx = q[0] - c[0], dy = q[1] - c[1], len = std::hypot(dx, dy);
      // At the centre no direction exists; +x is taken to avoid dividing by zero.
      const Point2f u = len <= 1.1920929e-7f ? Point2f{1, 0} : Point2f{dx / len, dy / len};
      h = {c[0] + g.radius_angstrom[0] * u[0], c[1] + g.radius_angstrom[0] * u[1]};
      break;
    }
    case RegionGeometry::Shape::Ellipse: {
      const float a = g.radius_angstrom[0], b = g.radius_angstrom[1];
      const Point2f l = rotate({q[0] - c[0], q[1] - c[1]}, -g.rotate_degrees);
      // s is 1 on the ellipse, so dividing by it moves the point along its ray from the centre to
      // the edge, which is not always the nearest edge point. With radii 4 and 2, (2, 0) has s =
      // 0.5 and goes to (4, 0).
      const float s = std::sqrt((l[0] / a) * (l[0] / a) + (l[1] / b) * (l[1] / b));
      const Point2f e = s > 1.1920929e-7f ? Point2f{l[0] / s, l[1] / s} : Point2f{a, 0};
      const Point2f w = rotate(e, g.rotate_degrees);
      h = {c[0] + w[0], c[1] + w[1]};
      break;
    }
    case RegionGeometry::Shape::Rectangle: {
      Point2f l = rotate({q[0] - c[0], q[1] - c[1]}, -g.rotate_degrees);
      const float hx = g.size_angstrom[0] * 0.5f, hy = g.size_angstrom[1] * 0.5f;
      if (std::fabs(l[0]) <= hx && std::fabs(l[1]) <= hy) {
        // Inside, the nearer side wins and a tie goes to x. With half sizes 5 and 3, (1, 2) is 4
        // from one side and 1 from the other, so y becomes 3.
        if (hy - std::fabs(l[1]) >= hx - std::fabs(l[0]))
          l[0] = std::signbit(l[0]) ? -hx : hx;
        else
          l[1] = std::signbit(l[1]) ? -hy : hy;
      } else {
        l = {std::clamp(l[0], -hx, hx), std::clamp(l[1], -hy, hy)};
      }
      const Point2f w = rotate(l, g.rotate_degrees);
      h = {c[0] + w[0], c[1] + w[1]};
      break;
    }
    case RegionGeometry::Shape::Polygon: {
      const VertexRing ring = region_polygon_vertices(g);
      if (ring.empty()) return std::nullopt;
      h = polygon_nearest_boundary_point(q, ring);
      float x0 = ring[0][0], x1 = x0, y0 = ring[0][1], y1 = y0;
      for (const auto& v : ring)
        x0 = std::min(x0, v[0]), x1 = std::max(x1, v[0]), y0 = std::min(y0, v[1]),
        y1 = std::max(y1, v[1]);
      // The middle of the bounding box replaces the centre as the direction target; in a concave
      // polygon it can lie outside the shape.
      f = {(x0 + x1) * 0.5f, (y0 + y1) * 0.5f};
      break;
    }
  }
  Point2f gdir = inward ? Point2f{f[0] - h[0], f[1] - h[1]} : Point2f{h[0] - f[0], h[1] - f[1]};
  const float len = std::hypot(gdir[0], gdir[1]);
  gdir = len <= 1.1920929e-7f ? Point2f{1, 0} : Point2f{gdir[0] / len, gdir[1] / len};
  const float step = p.r + 0.001f;
  const Point2f out =
      wrap_point_periodic({h[0] + step * gdir[0], h[1] + step * gdir[1]}, bounds, px, py, cell);
  return PositionRecord{out[0], out[1], p.r};
}

// Tries the protein boundary, then the patch with the nearest edge, then the holes, and returns
// the first candidate that passes all tests. Each attempt starts from the original point, not from
// an earlier failed candidate. nullopt leaves the point to the caller.
std::optional<PositionRecord> propose_confined_point(const PositionRecord& p,
                                                     const JsonValue& leaflet,
                                                     const AxisBox& bounds, bool px, bool py,
                                                     const InPlaneCell& cell,
                                                     const ProteinBoundary* boundary) {
  const JsonValue& regions = regions_of(leaflet);
  const auto passes = [&](const PositionRecord& q) {
    return bead_fits_in_bounds(q, bounds, px, py, cell) &&
           regions_admit_point_periodic(regions, {q.x, q.y}, bounds, px, py, cell) &&
           (!boundary || region_shape_contains_point(*boundary, {q.x, q.y}, q.r));
  };
  if (boundary && !region_shape_contains_point(*boundary, {p.x, p.y}, p.r)) {
    const Point2f q = protein_boundary_project_point(*boundary, {p.x, p.y}, p.r);
    const PositionRecord c{q[0], q[1], p.r};
    if (passes(c)) return c;
  }
  const auto all = leaflet_regions(leaflet);
  const std::vector<const LeafletRegion*> patches = boundary_collect_patch_regions(all);
  const Point2f at{p.x, p.y};
  // Patches act as a union: only a point outside all of them is pulled into one.
  if (!patches.empty() && std::none_of(patches.begin(), patches.end(), [&](const LeafletRegion* r) {
        return any_image_inside(r->geometry, at, bounds, px, py, cell);
      })) {
    const LeafletRegion* chosen = nullptr;
    float best = 0.0f;
    for (const LeafletRegion* r : patches) {
      const float d = smallest_edge_distance(r->geometry, at, bounds, px, py, cell);
      // !chosen accepts the first patch even at infinite distance, so chosen is set before it is
      // used.
      if (!chosen || d < best) chosen = r, best = d;
    }
    if (auto e = project_point_to_region_edge(p, chosen->geometry, true, bounds, px, py, cell);
        e && passes(*e))
      return e;
  }
  // Holes are tried in list order; one whose projection fails does not stop the next.
  for (const auto& r : all) {
    if (r.role != "hole" || !any_image_inside(r.geometry, at, bounds, px, py, cell)) continue;
    if (auto e = project_point_to_region_edge(p, r.geometry, false, bounds, px, py, cell);
        e && passes(*e))
      return e;
  }
  return std::nullopt;
}

// Changes x and y in place, never r. On an error, points handled earlier in the list keep their
// new positions.
std::expected<void, std::string> confine_relaxed_lipid_points(
    std::vector<PositionRecord>& points, const JsonValue& membrane, const JsonValue& leaflet,
    const JsonValue& proteins, const AxisBox& bounds, bool px, bool py, const InPlaneCell& cell) {
  const JsonValue* pb = membrane.find("protein_boundary");
  const bool has_boundary = pb && !pb->is_null();
  const auto all = leaflet_regions(leaflet);
  const bool has_regions = std::any_of(all.begin(), all.end(), [](const LeafletRegion& r) {
    return r.role == "patch" || r.role == "hole";
  });
  if (!has_boundary && !has_regions) return {};
  const JsonValue& regions = regions_of(leaflet);
  LazyBoundary lazy{membrane, proteins};
  const auto accepted = [&](const PositionRecord& q) -> std::expected<bool, std::string> {
    if (!bead_fits_in_bounds(q, bounds, px, py, cell)) return false;
    if (!regions_admit_point_periodic(regions, {q.x, q.y}, bounds, px, py, cell)) return false;
    const auto& b = lazy.get();
    if (!b) return std::unexpected(b.error());
    return !*b || region_shape_contains_point(**b, {q.x, q.y}, q.r);
  };
  const float dx = bounds.max_x - bounds.min_x, dy = bounds.max_y - bounds.min_y;
  const float diag = std::sqrt(dx * dx + dy * dy);
  const std::string leaflet_name = [&] {
    const JsonValue* n = leaflet.find("name");
    const auto* s = n ? std::get_if<std::string>(&n->storage()) : nullptr;
    return s ? *s : std::string();
  }();
  for (auto& pt : points) {
    auto ok = accepted(pt);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) continue;
    const auto& b = lazy.get();
    if (!b) return std::unexpected(b.error());
    // &**b unwraps the expected and the optional to a plain pointer into lazy; it is null when
    // there is no boundary.
    if (auto q = propose_confined_point(pt, leaflet, bounds, px, py, cell, *b ? &**b : nullptr)) {
      pt.x = q->x, pt.y = q->y;
      continue;
    }
    // The grid step is a quarter of the radius but at least 0.5, and the rings reach the box
    // diagonal plus the radius. With r = 4 the step is 1, and a diagonal of 100 gives 104 rings.
    const float s = std::max(0.25f * pt.r, 0.5f);
    const float cf = std::ceil((diag + pt.r) / s);
    // Casting NaN or a float beyond the int32 range is undefined, hence the limits; NaN leaves
    // only ring 0, the point itself.
    const std::int32_t rings = std::isnan(cf) ? 0
                               : cf >= 2147483647.0f
                                   ? std::numeric_limits<std::int32_t>::max()
                                   : static_cast<std::int32_t>(std::max(cf, -2147483648.0f));
    bool moved = false;
    for (std::int32_t e = 0; e <= rings && !moved; ++e) {
      std::optional<PositionRecord> win;
      float win_d = 0.0f;
      // Walks just the border of the square: ring 2 has two full columns of 5 cells and three with
      // 2, 16 in all. A step of 2 * e jumps from the bottom cell to the top one.
      for (std::int32_t i = -e; i <= e; ++i)
        // Inner columns of the ring hold only their top and bottom cells.
        for (std::int32_t j = -e; j <= e; j += (std::abs(i) == e || j == e || e == 0) ? 1 : 2 * e) {
          const PositionRecord c{pt.x + static_cast<float>(i) * s, pt.y + static_cast<float>(j) * s,
                                 pt.r};
          auto a = accepted(c);
          if (!a) return std::unexpected(a.error());
          if (!*a) continue;
          const float ddy = c.y - pt.y, ddx = c.x - pt.x;
          const float d = ddy * ddy + ddx * ddx;
          // The comparison is strict, so the first of equally near cells wins, in order of rising
          // i and then j.
          if (!win || d < win_d) win = c, win_d = d;
        }
      if (win) pt.x = win->x, pt.y = win->y, moved = true;
      // Leaves before ++e would overflow at the largest int32.
      if (e == std::numeric_limits<std::int32_t>::max()) break;
    }
    if (!moved)
      return std::unexpected(fmt::format(
          "leaflet {} could not keep relaxed lipid point inside requested regions", leaflet_name));
  }
  return {};
}

// Gives one entry per limit, even with no violations, so constraint_count is the number of limits
// checked. Patch and hole tests use the point alone, while the boundary test also uses its radius.
std::expected<LeafletGeometryDiagnostics, std::string> build_leaflet_geometry_diagnostics(
    const JsonValue& membrane, const JsonValue& leaflet, const JsonValue& proteins,
    const std::vector<PositionRecord>& points, const AxisBox& bounds, bool px, bool py,
    const InPlaneCell& cell) {
  auto boundary = build_protein_boundary(membrane, proteins);
  if (!boundary) return std::unexpected(boundary.error());
  LeafletGeometryDiagnostics out;
  const auto tally = [](LeafletGeometryConstraintDiagnostic& d, float v) {
    // Excesses up to 0.001 and NaN are not counted.
    if (!(v > 0.001f)) return;
    ++d.violation_count;
    if (v > d.max_violation_angstrom) d.max_violation_angstrom = v;
  };
  if (*boundary) {
    auto d = new_constraint_diagnostic("protein_boundary", "protein_boundary", "inside");
    for (const auto& p : points)
      if (!region_shape_contains_point(**boundary, {p.x, p.y}, p.r))
        tally(d, protein_boundary_violation(**boundary, {p.x, p.y}, p.r));
    out.constraints.push_back(std::move(d));
  }
  const auto all = leaflet_regions(leaflet);
  const std::vector<const LeafletRegion*> patches = boundary_collect_patch_regions(all);
  if (!patches.empty()) {
    auto d = new_constraint_diagnostic("patch_union", "leaflet_region_union", "patch");
    for (const auto& p : points) {
      const Point2f at{p.x, p.y};
      bool inside = false;
      float v = std::numeric_limits<float>::infinity();
      for (const LeafletRegion* r : patches) {
        if (any_image_inside(r->geometry, at, bounds, px, py, cell)) inside = true;
        v = std::min(v, smallest_edge_distance(r->geometry, at, bounds, px, py, cell));
      }
      // Only points outside every patch count, with the distance to the nearest patch edge.
      if (!inside) tally(d, v);
    }
    out.constraints.push_back(std::move(d));
  }
  // Holes are separate limits, so a point in two overlapping holes can count twice in the total.
  for (const auto& r : all) {
    if (r.role != "hole") continue;
    auto d =
        new_constraint_diagnostic(r.name.value_or("hole"), shape_name(r.geometry.shape), "hole");
    for (const auto& p : points)
      if (any_image_inside(r.geometry, {p.x, p.y}, bounds, px, py, cell))
        tally(d, smallest_edge_distance(r.geometry, {p.x, p.y}, bounds, px, py, cell));
    out.constraints.push_back(std::move(d));
  }
  out.constraint_count = out.constraints.size();
  for (const auto& d : out.constraints) {
    out.violation_count += d.violation_count;
    if (d.max_violation_angstrom > out.max_violation_angstrom)
      out.max_violation_angstrom = d.max_violation_angstrom;
  }
  return out;
}

}  // namespace kelm::cg

/*
 * Derives the in-plane outline that a membrane's protein_boundary record describes, then tests and
 * moves beads against it. The outline is a circle, a polygon, separate components, a polygon with
 * holes or a nested ring set, built either from explicit numbers or from placed protein atoms
 * projected onto x and y. Containment, projection and violation each dispatch on that variant and
 * apply the bead radius plus the buffer as clearance, so a change to one shape's clearance rule
 * has to be made in all three. Leaflet admission checks patch and hole regions first and the
 * outline after them.
 */
#include "kelm/cg/membrane/protein_boundary.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/geometry/list_builders.hpp"
#include "kelm/structure/dispatch.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonValue;

using detail::text;
namespace SYLO_UNITY_ID {
const JsonArray* list(const JsonValue* v) {
  return v ? std::get_if<JsonArray>(&v->storage()) : nullptr;
}
// Reads the first N entries of a JSON array. A shorter array gives none, extra entries are
// ignored, and an entry that does not read as a number becomes 0.
template <std::size_t N>
std::optional<std::array<float, N>> floats(const JsonValue* v) {
  const JsonArray* a = list(v);
  if (!a || a->size() < N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = cg_json_f32(&(*a)[i]).value_or(0.0f);
  return out;
}
}  // namespace SYLO_UNITY_ID

using detail::nan_max;
using detail::nan_min;

// Signed area: positive for a counterclockwise ring, negative for a clockwise one, and 0 for an
// empty ring. Callers that want a size take the absolute value; validated_ring_set uses the sign
// to orient rings.
float shoelace_half(const VertexRing& r) {
  float s = 0.0f;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto &a = r[i], &b = r[(i + 1) % r.size()];
    s += a[0] * b[1] - b[0] * a[1];
  }
  return s * 0.5f;
}

AxisBox ring_bounds(const VertexRing& r) {
  // The inverted start lets the first vertex set all four sides; an empty ring returns the box
  // still inverted.
  AxisBox b{INFINITY, -INFINITY, INFINITY, -INFINITY};
  for (const auto& p : r) {
    b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
    b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
  }
  return b;
}
// Boxes that touch, or lie within 1e-5 of each other, count as overlapping, so near contacts go on
// to the finer ring tests instead of passing as disjoint.
bool boxes_overlap(const AxisBox& i, const AxisBox& j) {
  return j.min_x <= i.max_x + 1e-5f && j.min_y <= i.max_y + 1e-5f && i.min_x <= j.max_x + 1e-5f &&
         i.min_y <= j.max_y + 1e-5f;
}

float dist(const Point2f& a, const Point2f& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Edge distance with the degenerate-edge rule of the ring tests.
float edge_distance(const Point2f& p, const VertexRing& ring) {
  return polygon_boundary_distance(p, ring);
}
using detail::even_odd;

using detail::vertex_mean;

// Rounds a fractional position to an index in 0..n-1, with n at least 1 because n - 1 would wrap.
// A NaN or negative product gives 0, and huge ones saturate before the cast, which would otherwise
// be undefined. For n = 4 and quantile 0.5 the product is 1.5, which rounds to index 2.
std::uint64_t round_index(float product, std::size_t n) {
  if (!(product > 0.0f)) return 0;
  const float r = std::round(product);
  const std::uint64_t i = r >= 1.8446744e19f ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(r);
  return std::min<std::uint64_t>(i, n - 1);
}

}  // namespace

// Disjoint boxes are enough to show that no two rings cross or nest, so the rings can be treated
// as independent components. Empty rings are left out, and fewer than two remaining rings count as
// disjoint.
bool rings_bounding_boxes_disjoint(const std::vector<VertexRing>& rings) {
  std::vector<AxisBox> boxes;
  for (const auto& r : rings)
    if (!r.empty()) boxes.push_back(ring_bounds(r));
  for (std::size_t i = 0; i < boxes.size(); ++i)
    for (std::size_t j = i + 1; j < boxes.size(); ++j)
      if (boxes_overlap(boxes[i], boxes[j])) return false;
  return true;
}

// Reads two rings as an outline and its hole, in whichever order they come: the larger area is
// taken as the outline, and the vertices of the other must lie inside it.
std::optional<std::pair<VertexRing, std::vector<VertexRing>>> two_ring_polygon_with_hole(
    const std::vector<VertexRing>& rings) {
  if (rings.size() != 2) return std::nullopt;
  const float a0 = std::fabs(shoelace_half(rings[0])), a1 = std::fabs(shoelace_half(rings[1]));
  const bool first_outer = a0 > a1;
  const VertexRing& outer = first_outer ? rings[0] : rings[1];
  const VertexRing& inner = first_outer ? rings[1] : rings[0];
  if (outer.size() < 3 || inner.size() < 3) return std::nullopt;
  for (const auto& p : inner)
    if (!even_odd(p, outer)) return std::nullopt;
  // With equal areas the choice of the outer ring above is arbitrary, so neither ring can be
  // called the hole.
  if (!(std::fabs(shoelace_half(outer)) > std::fabs(shoelace_half(inner)))) return std::nullopt;
  return std::pair{outer, std::vector<VertexRing>{inner}};
}

// Accepts a ring set whose rings are either nested or apart, and returns it counterclockwise with
// the largest ring first. One degenerate or self-crossing ring rejects the whole set, since
// dropping it would change which regions are filled.
std::optional<std::vector<VertexRing>> validated_ring_set(const std::vector<VertexRing>& rings) {
  if (rings.size() < 2) return std::nullopt;
  std::vector<VertexRing> kept;
  for (const auto& r : rings) {
    if (r.size() < 3 || !(std::fabs(shoelace_half(r)) > 1e-5f)) return std::nullopt;
    // A triangle has no two edges that do not share a vertex, so the crossing test starts at four
    // vertices.
    if (r.size() > 3 && ring_self_crossing(r)) return std::nullopt;
    VertexRing c = r;
    if (shoelace_half(c) < 0.0f) std::reverse(c.begin(), c.end());
    kept.push_back(std::move(c));
  }
  const auto inside_all = [](const VertexRing& a, const VertexRing& b) {
    return std::all_of(a.begin(), a.end(), [&](const Point2f& p) { return even_odd(p, b); });
  };
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      // A pair passes on the first of three tests, cheapest reasoning last: one ring nested in the
      // other, bounding boxes apart, or outlines more than 1e-5 apart. A pair that fails them all
      // touches or crosses, and then even-odd nesting would not be well defined.
      if (inside_all(kept[i], kept[j]) || inside_all(kept[j], kept[i])) continue;
      if (!boxes_overlap(ring_bounds(kept[i]), ring_bounds(kept[j]))) continue;
      if (ring_distance(kept[i], kept[j]) > 1e-5f) continue;
      return std::nullopt;
    }
  // A ring that contains another has the larger area, so enclosing rings come before the rings
  // inside them; the stable sort keeps the input order for equal areas.
  std::stable_sort(kept.begin(), kept.end(), [](const VertexRing& a, const VertexRing& b) {
    return std::fabs(shoelace_half(a)) > std::fabs(shoelace_half(b));
  });
  return kept;
}

// Every point held by some ring of the set.
bool rings_hold_points(const std::vector<VertexRing>& rings, const std::vector<Point2f>& points) {
  return std::all_of(points.begin(), points.end(), [&](const Point2f& p) {
    return std::any_of(rings.begin(), rings.end(),
                       [&](const VertexRing& r) { return point_in_ring(p, r); });
  });
}

// The alpha outline at one radius, or none when it does not hold every point.
std::optional<ProteinBoundary> alpha_boundary(const std::vector<Point2f>& points, float alpha,
                                              float buffer) {
  const auto rings = alpha_shape_rings(points, alpha);
  if (!rings || rings->empty()) return std::nullopt;
  const auto polygon = [&](VertexRing r) {
    return ProteinBoundary{ProteinBoundary::Polygon{std::move(r), buffer}};
  };
  // A single outline prefers the ring from alpha_walk_ring and falls back on the alpha-shape ring,
  // which has to hold the points to be used.
  if (rings->size() == 1) {
    if (auto walk = alpha_walk_ring(points, alpha)) return polygon(std::move(*walk));
    if (ring_holds_points(rings->front(), points)) return polygon(rings->front());
    return std::nullopt;
  }
  if (rings_hold_points(*rings, points)) {
    // The tests run from the simplest description to the most general: independent components,
    // then one outline with one hole, then a nested set. The order matters because a RingSet is
    // the costliest to query and is kept for what the first two cannot express.
    if (rings_bounding_boxes_disjoint(*rings))
      return ProteinBoundary{ProteinBoundary::Components{*rings, buffer}};
    if (auto wh = two_ring_polygon_with_hole(*rings))
      return ProteinBoundary{
          ProteinBoundary::PolygonWithHoles{std::move(wh->first), std::move(wh->second), buffer}};
    if (auto set = validated_ring_set(*rings))
      return ProteinBoundary{ProteinBoundary::RingSet{std::move(*set), buffer}};
  }
  // Reached when the rings miss a point or fit none of the forms above; a walk around the points
  // may still give one outline. Returning none lets build_protein_boundary retry with a larger
  // radius.
  if (auto walk = alpha_walk_ring(points, alpha)) return polygon(std::move(*walk));
  return std::nullopt;
}

// Area of each ring grown outward by b, as area + perimeter * b + pi * b^2, which is exact for
// convex rings. A 10 by 10 square with b = 2 gives 100 + 80 + 12.57 = 192.57. Rings are summed
// separately, so overlap between grown rings is not deducted.
float buffered_rings_area(const std::vector<VertexRing>& rings, float b) {
  float sum = -0.0f;
  for (const auto& r : rings) {
    const float a = r.size() >= 3 ? std::fabs(shoelace_half(r)) : 0.0f;
    float p = 0.0f;
    // A two-point ring counts its segment there and back, which is the perimeter the formula needs
    // for a capsule of radius b around it.
    if (r.size() >= 2)
      for (std::size_t i = 0; i < r.size(); ++i) p += dist(r[i], r[(i + 1) % r.size()]);
    sum += ((p * b) + a) + (b * b) * 3.1415927f;
  }
  return sum;
}

float buffered_rectangles_area(const std::vector<AxisBox>& rects, float b) {
  float sum = -0.0f;
  for (const auto& r : rects) {
    const float w0 = r.max_x - r.min_x, h0 = r.max_y - r.min_y;
    // std::max would return a NaN first argument unchanged, so NaN sides are zeroed explicitly;
    // inverted rectangles are clamped to zero as well.
    const float w = std::isnan(w0) ? 0.0f : std::max(w0, 0.0f),
                h = std::isnan(h0) ? 0.0f : std::max(h0, 0.0f);
    // The same growth formula for rectangles: 4 by 3 with b = 1 gives 14 + 12 + 3.14 = 29.14. A
    // zero or negative b leaves the plain area.
    sum += b <= 0.0f ? w * h : ((w + h) * 2.0f * b + w * h) + (b * b) * 3.1415927f;
  }
  return sum;
}

// Returns one nesting depth per ring, the number of other rings that hold its first vertex. An
// outline, its hole and an island in that hole get 0, 1 and 2, so even depths are filled and odd
// ones are holes. One vertex is enough because the rings of a validated set do not cross.
std::vector<std::uint64_t> collect_region_points(const std::vector<VertexRing>& rings) {
  std::vector<std::uint64_t> depth(rings.size(), 0);
  for (std::size_t j = 0; j < rings.size(); ++j) {
    if (rings[j].empty()) continue;
    for (std::size_t k = 0; k < rings.size(); ++k)
      if (k != j && rings[k].size() >= 3 && even_odd(rings[j][0], rings[k])) ++depth[j];
  }
  return depth;
}

// Loads a protein's atoms with its placement. The result has three outcomes: an error when the
// file cannot be read or the centring method is unknown, none when there is no coordinates path or
// no atoms, and otherwise the raw coordinates. The caller applies the centring, rotation and
// shift.
std::expected<std::optional<ComponentAtoms>, std::string> read_component_atoms(
    const JsonValue& comp) {
  const auto path = text(cg_json_member(comp, "coordinates"));
  if (!path) return std::optional<ComponentAtoms>{};
  structure::StructureReadOptions opts;
  opts.format = text(cg_json_member(comp, "format"));
  auto data = structure::structure_read_file(*path, opts);
  if (!data) return std::unexpected(structure::fmt_structure_error(data.error()));
  if (data->atoms.empty()) return std::optional<ComponentAtoms>{};
  const JsonValue* placement = cg_json_member(comp, "placement");
  const std::string method = placement
                                 ? text(cg_json_member(*placement, "center_method")).value_or("cog")
                                 : std::string("cog");
  ComponentAtoms out;
  out.rotate_degrees =
      placement ? SYLO_UNITY_ID::floats<3>(cg_json_member(*placement, "rotate_degrees_xyz"))
                      .value_or(Vec3f{})
                : Vec3f{};
  out.center_angstrom =
      placement ? SYLO_UNITY_ID::floats<3>(cg_json_member(*placement, "center_angstrom"))
                      .value_or(Vec3f{})
                : Vec3f{};
  out.atoms.reserve(data->atoms.size());
  for (const auto& a : data->atoms) out.atoms.push_back(a.coords);
  if (method == "cog") {
    Vec3f c{0, 0, 0};
    for (const auto& a : out.atoms) c[0] += a[0], c[1] += a[1], c[2] += a[2];
    // The division is defined because an empty atom list returned earlier. The centre is the plain
    // mean of the coordinates, without mass weighting.
    const float inv = 1.0f / static_cast<float>(out.atoms.size());
    out.centre = {c[0] * inv, c[1] * inv, c[2] * inv};
  } else if (method != "none") {
    return std::unexpected(
        fmt::format("protein {} placement center_method must be cog or none, got {}",
                    text(cg_json_member(comp, "name")).value_or(""), method));
  }
  return std::optional<ComponentAtoms>{std::move(out)};
}

// Builds the boundary, or returns none when the membrane does not ask for one. An explicit center
// and radius win outright; otherwise protein atoms are placed and projected, then outlined by a
// hull if one is requested and possible, or else enclosed in a circle.
std::expected<std::optional<ProteinBoundary>, std::string> build_protein_boundary(
    const JsonValue& membrane, const JsonValue& proteins) {
  const JsonValue* pb = cg_json_member(membrane, "protein_boundary");
  if (!pb) return std::optional<ProteinBoundary>{};
  const std::string name = text(cg_json_member(membrane, "name")).value_or("");
  const float buffer = cg_json_f32(cg_json_member(*pb, "buffer_angstrom")).value_or(0.0f);
  const auto center = SYLO_UNITY_ID::floats<2>(cg_json_member(*pb, "center_angstrom"));
  const auto radius = cg_json_f32(cg_json_member(*pb, "radius_angstrom"));
  // A circle has the buffer subtracted from its radius here, whereas the ring shapes keep their
  // outline and carry the buffer along. Later code must therefore not apply the buffer to a circle
  // again. A buffer larger than the radius leaves radius 0.
  const auto circle = [&](Point2f c, float r) {
    const float d = r - buffer;
    return std::optional<ProteinBoundary>{
        ProteinBoundary{ProteinBoundary::Circle{c, std::isnan(d) ? 0.0f : std::max(d, 0.0f)}}};
  };
  // Returning here means that no protein has to match and no coordinate file is read.
  if (center && radius) return circle(*center, *radius);

  const auto wanted = text(cg_json_member(*pb, "protein"));
  const std::vector<const JsonValue*> chosen = select_boundary_proteins(proteins, wanted);
  if (chosen.empty())
    return std::unexpected(
        fmt::format("membrane {} protein_boundary did not match any inserted protein", name));

  std::vector<Point2f> points;
  for (const JsonValue* comp : chosen) {
    auto atoms = read_component_atoms(*comp);
    if (!atoms) return std::unexpected(atoms.error());
    // A protein without atoms is skipped, not an error, as long as another matched protein
    // supplies points.
    if (!*atoms) continue;
    for (const auto& a : (*atoms)->atoms) {
      // Centring has to come before the rotation so that the protein turns about its own centre;
      // the shift to its place follows, and z is dropped.
      const Vec3f q = rotate_by_euler_degrees(
          {a[0] - (*atoms)->centre[0], a[1] - (*atoms)->centre[1], a[2] - (*atoms)->centre[2]},
          (*atoms)->rotate_degrees);
      points.push_back({q[0] + (*atoms)->center_angstrom[0], q[1] + (*atoms)->center_angstrom[1]});
    }
  }
  if (points.empty())
    return std::unexpected(
        fmt::format("membrane {} protein_boundary matched proteins without coordinates", name));

  const std::string geometry = text(cg_json_member(*pb, "geometry")).value_or("circle");
  // An explicit radius rules out a hull. An unrecognised geometry name also ends up as a circle.
  const bool hull = !radius && (geometry == "convex_hull" || geometry == "concave_hull" ||
                                geometry == "alpha_shape");
  if (hull) {
    const std::vector<Point2f> prepared = sorted_distinct(points);
    // Fewer than three distinct points span no area, so they fall through to the circle below.
    if (prepared.size() > 2) {
      const auto polygon = [&](VertexRing r) {
        return std::optional<ProteinBoundary>{
            ProteinBoundary{ProteinBoundary::Polygon{std::move(r), buffer}}};
      };
      if (geometry == "convex_hull") return polygon(convex_hull_ring(prepared));
      if (geometry == "concave_hull") {
        if (auto simple = simple_polygon_ring(points)) return polygon(std::move(*simple));
        return polygon(concave_hull_ring(prepared));
      }
      // An outline that leaves beads outside every ring is no boundary
      // of them: a radius of our own choosing is doubled until the
      // outline holds them all (it becomes the convex hull once the
      // radius passes the extent of the points).
      const auto given = cg_json_f32(cg_json_member(*pb, "alpha_radius_angstrom"));
      float alpha = given.value_or(auto_alpha_radius(prepared));
      const AxisBox extent = ring_bounds(prepared);
      // The diagonal of the bounding box is at least the largest distance between two points,
      // which makes it a fitting limit for the doubling.
      const float reach = std::hypot(extent.max_x - extent.min_x, extent.max_y - extent.min_y);
      while (true) {
        if (auto b = alpha_boundary(prepared, alpha, buffer)) return b;
        // A radius given by the user is tried once and not altered. Otherwise the first radius at
        // or past the reach is still tried before giving up: starting at 5 with a reach of 50, the
        // attempts are 5, 10, 20, 40 and 80.
        if (given || !(alpha < reach)) break;
        alpha *= 2.0f;
      }
      return polygon(concave_hull_ring(prepared));
    }
  }
  Point2f c;
  if (center) {
    c = *center;
  } else {
    // The NaN start relies on nan_min and nan_max taking the other operand. The centre is the
    // middle of the bounding box, not the mean of the points, so a dense side does not pull it
    // over.
    AxisBox b{NAN, NAN, NAN, NAN};
    for (const auto& p : points) {
      b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
      b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
    }
    c = {(b.min_x + b.max_x) * 0.5f, (b.min_y + b.max_y) * 0.5f};
  }
  float r = 0.0f;
  if (radius) {
    r = *radius;
  } else if (text(cg_json_member(*pb, "radius_strategy")).value_or("outer") == "radial_quantile") {
    // Picks the radius that leaves roughly the given fraction of points inside; with 5 points and
    // 0.5 it is the third smallest distance. The list must be sorted first for the index to mean a
    // rank.
    const float q = cg_json_f32(cg_json_member(*pb, "radius_quantile")).value_or(0.5f);
    std::vector<float> d = radial_distances_from_centre(points, c);
    std::sort(d.begin(), d.end());
    r = d[round_index(q * static_cast<float>(d.size() - 1), d.size())];
  } else {
    // The default strategy takes the farthest point, before circle() subtracts the buffer.
    for (const auto& p : points)
      r = nan_max(r, std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1])));
  }
  return circle(c, r);
}

// ---- point questions -------------------------------------------------------

bool region_shape_contains_point(const ProteinBoundary& s, const Point2f& p, float r) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProteinBoundary::Circle>) {
          // The bead must fit whole, so its radius shrinks the circle: radius 10 and bead 2 admit
          // centres up to 8 away. Once the shrunken radius reaches 0, just the centre point itself
          // passes.
          const float rr = std::max(v.radius - std::max(r, 0.0f), 0.0f);
          const float dx = p[0] - v.center[0], dy = p[1] - v.center[1];
          return rr * rr >= dx * dx + dy * dy;
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Polygon>) {
          return point_in_ring_with_clearance(v.ring, v.buffer_angstrom, p, r);
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Components>) {
          return std::any_of(v.rings.begin(), v.rings.end(), [&](const VertexRing& ring) {
            return point_in_ring_with_clearance(ring, v.buffer_angstrom, p, r);
          });
        } else if constexpr (std::is_same_v<T, ProteinBoundary::PolygonWithHoles>) {
          if (!point_in_ring_with_clearance(v.exterior, v.buffer_angstrom, p, r)) return false;
          const float m = std::max(r, 0.0f) + v.buffer_angstrom;
          for (const auto& h : v.holes) {
            if (h.size() < 3) continue;
            if (point_in_ring(p, h)) return false;
            // The 1e-5 slack accepts a point sitting at the required clearance despite rounding;
            // projection and violation use the same tolerance so that they agree with this test.
            if (m > 1e-6f && edge_distance(p, h) < m - 1e-5f) return false;
          }
          return true;
        } else {
          return point_in_ring_set(v.rings, v.buffer_angstrom, p, r);
        }
      },
      s.shape);
}

// Moves q to just outside a hole, stepping from the nearest hole edge point away from the mean of
// the hole's vertices. For a square hole of side 4 at the origin, q = (1.5, 0) and m = 1, the edge
// point is (2, 0) and the result (3.01, 0).
std::optional<Point2f> push_point_out_of_hole(const Point2f& q, float m, const VertexRing& exterior,
                                              const VertexRing& hole) {
  const Point2f a = polygon_nearest_boundary_point(q, hole), g = vertex_mean(hole);
  Point2f v{a[0] - g[0], a[1] - g[1]};
  float len = std::hypot(v[0], v[1]);
  if (len <= 1e-6f) {
    // The edge point coincides with the vertex mean, which gives no direction, so the one from the
    // mean to q is tried instead.
    v = {q[0] - g[0], q[1] - g[1]};
    len = std::hypot(v[0], v[1]);
    if (len <= 1e-6f) return std::nullopt;
  }
  const float step = std::max(m, 0.0f) + 0.01f;
  const Point2f w{a[0] + v[0] / len * step, a[1] + v[1] / len * step};
  // On a slanted edge or near another wall the step may fall short or leave the exterior, so the
  // result is checked and dropped if it does not fit.
  if (point_in_ring(w, exterior) && !point_in_ring(w, hole) &&
      (m <= 1e-6f || edge_distance(w, hole) >= m - 1e-5f))
    return w;
  return std::nullopt;
}

// Moves a bead centre to a nearby place that the shape allows. Where several rings offer a
// candidate, the one closest to the original point p is kept, and the earlier ring wins ties.
Point2f protein_boundary_project_point(const ProteinBoundary& s, const Point2f& p, float r) {
  const auto nearer = [&](const Point2f& a, const Point2f& b) { return dist(b, p) < dist(a, p); };
  return std::visit(
      [&](const auto& v) -> Point2f {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProteinBoundary::Circle>) {
          const float d = dist(p, v.center), rr = std::max(v.radius - r, 0.0f);
          // Scales the offset from the centre down to the allowed radius: a point 16 away with an
          // allowed 8 moves halfway in. The second test avoids dividing by a vanishing distance.
          if (d > rr && d > 1e-6f)
            return {v.center[0] + (p[0] - v.center[0]) * (rr / d),
                    v.center[1] + (p[1] - v.center[1]) * (rr / d)};
          return p;
        } else {
          const float c = v.buffer_angstrom;
          // The two margins differ just when there is no positive buffer: plain polygons and
          // components then ask for no clearance, while shapes with holes still keep the bead
          // radius.
          const float m1 = c > 0.0f ? r + c : 0.0f, m2 = c > 0.0f ? r + c : r;
          if constexpr (std::is_same_v<T, ProteinBoundary::Polygon>) {
            return polygon_point_with_clearance(p, v.ring, m1);
          } else if constexpr (std::is_same_v<T, ProteinBoundary::Components>) {
            if (v.rings.empty()) return p;
            Point2f best = polygon_point_with_clearance(p, v.rings[0], m1);
            for (std::size_t i = 1; i < v.rings.size(); ++i) {
              const Point2f q = polygon_point_with_clearance(p, v.rings[i], m1);
              if (nearer(best, q)) best = q;
            }
            return best;
          } else if constexpr (std::is_same_v<T, ProteinBoundary::PolygonWithHoles>) {
            const Point2f q = polygon_point_with_clearance(p, v.exterior, m2);
            const auto conflicts = [&](const VertexRing& h) {
              return h.size() >= 3 &&
                     (point_in_ring(q, h) || (m2 > 1e-6f && edge_distance(q, h) < m2 - 1e-5f));
            };
            std::optional<Point2f> cand;
            bool any = false;
            // Each conflicting hole proposes its own way out, starting from the same q. If no push
            // succeeds, the projection onto the exterior is returned as it is.
            for (const auto& h : v.holes) {
              if (!conflicts(h)) continue;
              any = true;
              if (auto w = push_point_out_of_hole(q, m2, v.exterior, h))
                if (!cand || nearer(*cand, *w)) cand = w;
            }
            if (!any || !cand) return q;
            return *cand;
          } else {
            if (point_in_ring_set(v.rings, c, p, r)) return p;
            const auto depth = collect_region_points(v.rings);
            std::optional<Point2f> best;
            // Filled rings are tried as exteriors one by one. Here the pushes accumulate, q moving
            // on from hole to hole, so the outcome is tested against the whole set before it may
            // compete.
            for (std::size_t i = 0; i < v.rings.size(); ++i) {
              if (depth[i] % 2 != 0) continue;
              Point2f q = polygon_point_with_clearance(p, v.rings[i], m2);
              for (std::size_t k = 0; k < v.rings.size(); ++k) {
                const VertexRing& h = v.rings[k];
                if (depth[k] % 2 == 0 || h.size() < 3) continue;
                const float d = edge_distance(q, h);
                // Being within 0.001 of the hole's edge counts as a conflict even when no
                // clearance is asked for.
                const bool conflict =
                    even_odd(q, h) || d * d <= 1e-6f || (m2 > 1e-6f && d < m2 - 1e-5f);
                if (!conflict) continue;
                if (auto w = push_point_out_of_hole(q, m2, v.rings[i], h)) q = *w;
              }
              if (point_in_ring_set(v.rings, c, q, r) && (!best || nearer(*best, q))) best = q;
            }
            if (best) return *best;
            // No candidate passed, for instance because the bead is too large for the space, so
            // the nearest point on a filled ring's edge is used, without clearance. With no such
            // ring the point stays put.
            std::optional<Point2f> edge;
            for (std::size_t i = 0; i < v.rings.size(); ++i) {
              if (depth[i] % 2 != 0) continue;
              const Point2f q = polygon_nearest_boundary_point(p, v.rings[i]);
              if (!edge || nearer(*edge, q)) edge = q;
            }
            return edge.value_or(p);
          }
        }
      },
      s.shape);
}

// Bounds of the stored outline, without subtracting a ring shape's buffer; a circle's radius
// already has it removed.
AxisBox protein_boundary_bounds(const ProteinBoundary& s) {
  const auto over = [](const std::vector<const VertexRing*>& rs) {
    AxisBox b{INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (const VertexRing* r : rs)
      for (const auto& p : *r) {
        b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
        b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
      }
    return b;
  };
  return std::visit(
      [&](const auto& v) -> AxisBox {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProteinBoundary::Circle>) {
          return {v.center[0] - v.radius, v.center[0] + v.radius, v.center[1] - v.radius,
                  v.center[1] + v.radius};
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Polygon>) {
          return over({&v.ring});
        } else if constexpr (std::is_same_v<T, ProteinBoundary::PolygonWithHoles>) {
          if (v.exterior.empty()) return AxisBox{0, 0, 0, 0};
          // Holes lie within the exterior and cannot extend the bounds.
          return over({&v.exterior});
        } else {
          std::vector<const VertexRing*> rs;
          for (const auto& r : v.rings) rs.push_back(&r);
          const AxisBox b = over(rs);
          // A ring set without finite vertices reports a zero box, while components without
          // vertices keep the inverted infinite one.
          if constexpr (std::is_same_v<T, ProteinBoundary::RingSet>)
            if (!std::isfinite(b.min_x)) return AxisBox{0, 0, 0, 0};
          return b;
        }
      },
      s.shape);
}

// Measures how far a bead is from satisfying the shape, with 0 for an accepted position. Outside a
// ring it is the distance to the edge; inside it is the clearance still lacking.
float protein_boundary_violation(const ProteinBoundary& s, const Point2f& p, float r) {
  const auto ring_term = [&](const VertexRing& ring, float m) {
    const float d = edge_distance(p, ring);
    // Without a buffer any point inside is fine, matching the zero margin used for projection.
    // With r = 2, a buffer of 3 and the edge 1 away, the shortfall is 4.
    if (ring.size() >= 3 && even_odd(p, ring)) return m <= 0.0f ? 0.0f : std::max(r + m - d, 0.0f);
    return ring.size() < 2 ? 0.0f : d;
  };
  return std::visit(
      [&](const auto& v) -> float {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProteinBoundary::Circle>) {
          return std::max(dist(p, v.center) - std::max(v.radius - r, 0.0f), 0.0f);
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Polygon>) {
          return ring_term(v.ring, v.buffer_angstrom);
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Components>) {
          for (const auto& ring : v.rings)
            if (point_in_ring_with_clearance(ring, v.buffer_angstrom, p, r)) return 0.0f;
          // With no component there is nowhere to go, so the violation is infinite.
          if (v.rings.empty()) return INFINITY;
          float best = INFINITY;
          for (const auto& ring : v.rings) best = nan_min(best, ring_term(ring, v.buffer_angstrom));
          return best;
        } else if constexpr (std::is_same_v<T, ProteinBoundary::PolygonWithHoles>) {
          if (region_shape_contains_point(s, p, r)) return 0.0f;
          const float m = v.buffer_angstrom;
          // The exterior is satisfied, so a hole must be to blame. Inside a hole the term is the
          // distance to its edge, near one it is the missing clearance, and the largest term
          // counts.
          if (point_in_ring_with_clearance(v.exterior, m, p, r)) {
            const float big = std::max(r, 0.0f) + m;
            float worst = 0.0f;
            for (const auto& h : v.holes) {
              if (h.size() < 3) continue;
              const float dh = edge_distance(p, h);
              if (point_in_ring(p, h))
                worst = nan_max(worst, dh);
              else if (big > 1e-6f && dh < big - 1e-5f)
                worst = nan_max(worst, big - dh);
            }
            return worst;
          }
          return ring_term(v.exterior, m);
        } else {
          if (region_shape_contains_point(s, p, r)) return 0.0f;
          if (v.rings.empty()) return INFINITY;
          float dmin = INFINITY;
          for (const auto& ring : v.rings)
            dmin = nan_min(dmin, ring.size() < 2 ? 0.0f : edge_distance(p, ring));
          const float j = std::max(v.buffer_angstrom, 0.0f) + std::max(r, 0.0f);
          // A point accepted at radius zero lacks just clearance, so the shortfall is reported:
          // needing 3 with the edge 1 away gives 2. Other points report the distance to the
          // nearest ring.
          if (point_in_ring_set(v.rings, v.buffer_angstrom, p, 0.0f) && j > 1e-6f)
            return std::max(j - dmin, 0.0f);
          return dmin;
        }
      },
      s.shape);
}

// The shape is built once for the whole list, and a build error returns before any point has
// moved. Points already held keep their exact position, and z is left alone.
std::expected<void, std::string> pull_points_into_protein_boundary(
    std::vector<PositionRecord>& points, const JsonValue& membrane, const JsonValue& proteins) {
  auto shape = build_protein_boundary(membrane, proteins);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return {};
  for (auto& pt : points) {
    const Point2f p{pt.x, pt.y};
    if (region_shape_contains_point(**shape, p, pt.r)) continue;
    const Point2f q = protein_boundary_project_point(**shape, p, pt.r);
    pt.x = q[0], pt.y = q[1];
  }
  return {};
}

namespace {
// Shared rule for both point tests: if there are patches, the point must lie in one of them, and
// lying in a hole then rejects it even inside a patch. Without a region array the point is
// admitted.
template <class Contains>
bool admit(const JsonValue& regions, Contains contains) {
  const JsonArray* rs = SYLO_UNITY_ID::list(&regions);
  if (!rs) return true;
  bool patches = false, in_patch = false;
  for (const auto& r : *rs) {
    if (text(cg_json_member(r, "role")) != "patch") continue;
    // Set before the geometry is looked at, so a patch without geometry still restricts the
    // leaflet.
    patches = true;
    if (const JsonValue* g = cg_json_member(r, "geometry");
        g && contains(region_geometry_from_value(*g))) {
      in_patch = true;
      break;
    }
  }
  if (patches && !in_patch) return false;
  for (const auto& r : *rs) {
    if (text(cg_json_member(r, "role")) != "hole") continue;
    if (const JsonValue* g = cg_json_member(r, "geometry");
        g && contains(region_geometry_from_value(*g)))
      return false;
  }
  return true;
}
}  // namespace

bool regions_admit_point(const JsonValue& regions, const Point2f& p) {
  return admit(regions, [&](const RegionGeometry& g) { return region_contains_point(g, p); });
}

bool regions_admit_point_periodic(const JsonValue& regions, const Point2f& p, const AxisBox& box,
                                  bool px, bool py, const InPlaneCell& cell) {
  return admit(regions, [&](const RegionGeometry& g) {
    // One image inside is enough, so a hole reaching across the periodic border also excludes
    // points on the far side.
    for (const auto& q : region_periodic_images(g, p, box, px, py, cell))
      if (region_contains_point(g, q)) return true;
    return false;
  });
}

bool bead_fits_in_bounds(const PositionRecord& b, const AxisBox& box, bool px, bool py,
                         const InPlaneCell& cell) {
  // The skewed cell is used when both directions are periodic; otherwise the whole bead must lie
  // within the rectangular box, on periodic axes too.
  if (!(px && py && cell.present))
    return b.x >= box.min_x + b.r && b.x <= box.max_x - b.r && b.y >= box.min_y + b.r &&
           b.y <= box.max_y - b.r;
  const float la = std::hypot(cell.a[0], cell.a[1]), lb = std::hypot(cell.b[0], cell.b[1]);
  if (la <= 1e-8f || lb <= 1e-8f) return false;
  const float det = cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0];
  const float d = std::fabs(det);
  if (d <= 1e-8f) return false;
  // The bead radius as a fraction of the cell. The sides parallel to a are d / la apart, so ma
  // limits v, the coordinate along b, and mb limits u. For a = (10, 0), b = (0, 20) and r = 1, ma
  // is 0.05 and mb is 0.1.
  const float ma = b.r * la / d, mb = b.r * lb / d;
  // Above one half the bead is wider than the cell in that direction and cannot fit.
  if (ma > 0.5f || mb > 0.5f) return false;
  // Fractional coordinates by Cramer's rule. The signed determinant is needed here so that a
  // left-handed cell also maps its interior to 0..1.
  const float ex = b.x - cell.origin[0], ey = b.y - cell.origin[1];
  const float u = (cell.b[1] * ex - cell.b[0] * ey) / det,
              v = (cell.a[0] * ey - cell.a[1] * ex) / det;
  return mb <= u && u <= 1.0f - mb && ma <= v && v <= 1.0f - ma;
}

std::expected<bool, std::string> leaflet_position_admitted(
    const JsonValue& membrane, const JsonValue& leaflet, const JsonValue& proteins,
    const PositionRecord& bead, const AxisBox& box, bool px, bool py, const InPlaneCell& cell) {
  static const JsonValue kNone{};
  const JsonValue* regions = cg_json_member(leaflet, "regions");
  // The regions go first because they need no file access. As a result, an error in the protein
  // boundary is not reported for a position they already reject.
  if (!regions_admit_point_periodic(regions ? *regions : kNone, {bead.x, bead.y}, box, px, py,
                                    cell))
    return false;
  // The boundary is rebuilt on each call that gets here, which can mean reading coordinate files
  // again; for a list of points, pull_points_into_protein_boundary builds it once.
  auto shape = build_protein_boundary(membrane, proteins);
  if (!shape) return std::unexpected(shape.error());
  if (!*shape) return true;
  return region_shape_contains_point(**shape, {bead.x, bead.y}, bead.r);
}

}  // namespace kelm::cg

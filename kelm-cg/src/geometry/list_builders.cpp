/*
 * Builds the plain lists that membrane geometry works from: clipped boxes, JSON entries picked by
 * a field, integer shares, moved points, distances and hull candidates. The functions share no
 * state and do not call one another, so they can be used in any order. Results follow input order,
 * but the filtering ones drop entries, so an index into the result need not match the input. JSON
 * selections are pointers into the caller's value, which must stay alive and unmodified while they
 * are used.
 */
#include "kelm/cg/geometry/list_builders.hpp"

#include <cmath>

#include "kelm/cg/geometry/exact_union.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {

using detail::nan_max;
using detail::nan_min;

// Gives none both for a missing key and for a value that is not a string, so callers treat the two
// alike.
std::optional<std::string> text_of(const common::JsonValue& v, std::string_view key) {
  const common::JsonValue* m = v.find(key);
  if (const auto* s = m ? std::get_if<std::string>(&m->storage()) : nullptr) return *s;
  return std::nullopt;
}

}  // namespace

std::vector<AxisBox> collect_clipped_axis_aligned_rectangles(const RegionList& regions,
                                                             const AxisBox& box) {
  std::vector<AxisBox> out;
  for (const RegionGeometry* g : regions) {
    if (g->shape != RegionGeometry::Shape::Rectangle ||
        !rotation_is_axis_aligned(g->rotate_degrees))
      continue;
    const float cx = g->center_angstrom[0], cy = g->center_angstrom[1];
    const float hw = g->size_angstrom[0] * 0.5f, hh = g->size_angstrom[1] * 0.5f;
    // A NaN edge is passed over, leaving the box's own edge on that side.
    const AxisBox c{nan_max(cx - hw, box.min_x), nan_min(cx + hw, box.max_x),
                    nan_max(cy - hh, box.min_y), nan_min(cy + hh, box.max_y)};
    // Strict tests drop rectangles that only touch the box: with x from 0 to 10, a centre of 12
    // and width 4 clip to 10..10.
    if (c.min_x < c.max_x && c.min_y < c.max_y) out.push_back(c);
  }
  return out;
}

std::vector<const common::JsonValue*> collect_hole_regions(const common::JsonValue& regions) {
  std::vector<const common::JsonValue*> out;
  if (const auto* list = std::get_if<common::JsonArray>(&regions.storage()))
    for (const auto& r : *list)
      if (text_of(r, "role") == "hole") out.push_back(&r);
  return out;
}

std::vector<std::uint64_t> spatial_group_floor_quotas(const std::vector<std::uint64_t>& weights,
                                                      std::uint64_t n, std::uint64_t total) {
  std::vector<std::uint64_t> out;
  out.reserve(weights.size());
  // Division rounds down, so shares can sum to less than n: weights 1, 1, 1 with n = 10 and total
  // 3 give 3, 3, 3.
  for (std::uint64_t w : weights) out.push_back(total == 0 ? 0 : (n * w) / total);
  return out;
}

std::vector<Point2f> scale_rotate_polygon_points(const std::vector<Point2f>& points,
                                                 const Point2f& c, const Point2f& s, float cos_a,
                                                 float sin_a) {
  std::vector<Point2f> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    // Scaling comes before the turn, so the factors act along the unrotated axes.
    const float dx = (p[0] - c[0]) * s[0], dy = (p[1] - c[1]) * s[1];
    out.push_back({(c[0] + cos_a * dx) - sin_a * dy, (c[1] + sin_a * dx) + cos_a * dy});
  }
  return out;
}

// Without a name every array item is taken; with one, items lacking a string name never match.
std::vector<const common::JsonValue*> select_boundary_proteins(
    const common::JsonValue& proteins, const std::optional<std::string>& name) {
  std::vector<const common::JsonValue*> out;
  if (const auto* list = std::get_if<common::JsonArray>(&proteins.storage()))
    for (const auto& p : *list)
      if (!name || text_of(p, "name") == name) out.push_back(&p);
  return out;
}

std::vector<float> radial_distances_from_centre(const std::vector<Point2f>& points,
                                                const Point2f& c) {
  std::vector<float> out;
  out.reserve(points.size());
  for (const auto& p : points)
    out.push_back(std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1])));
  return out;
}

std::vector<HullCandidate> concave_hull_candidates(const std::vector<Point2f>& points,
                                                   std::size_t begin, std::size_t end,
                                                   const std::vector<char>& on_hull,
                                                   std::size_t first, std::size_t hull_length,
                                                   std::size_t current, float theta) {
  constexpr float kTwoPi = 6.2831855f;
  std::vector<HullCandidate> out;
  const Point2f& c = points[current];
  for (std::size_t i = begin; i < end && i < points.size(); ++i) {
    // Points on the hull are skipped, except the first once the hull has more than two points, so
    // that the ring can close.
    if (on_hull[i] && !(i == first && hull_length > 2)) continue;
    const float dx = c[0] - points[i][0], dy = c[1] - points[i][1];
    float r = std::fmod(theta - std::atan2(points[i][1] - c[1], points[i][0] - c[0]), kTwoPi);
    // fmod keeps the sign of its dividend: theta 0 and a direction of pi/2 give -pi/2, which
    // becomes 3 pi/2.
    if (r < 0.0f) r += kTwoPi;
    out.push_back({i, dx * dx + dy * dy, r});
  }
  return out;
}

std::vector<float> nearest_neighbour_spacings(const std::vector<Point2f>& points) {
  std::vector<float> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::optional<float> best;
    for (std::size_t j = 0; j < points.size(); ++j) {
      if (j == i) continue;
      const float dx = points[i][0] - points[j][0], dy = points[i][1] - points[j][1];
      const float d = std::sqrt(dx * dx + dy * dy);
      // Near-coincident points are ignored, so duplicates do not yield a zero spacing.
      if (d > 1e-5f && (!best || d < *best)) best = d;
    }
    // A point with no distinct neighbour adds nothing; a single point gives an empty list.
    if (best) out.push_back(*best);
  }
  return out;
}

}  // namespace kelm::cg

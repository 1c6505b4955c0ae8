#pragma once
// Small list builders of the in-plane geometry: clipped axis-aligned
// rectangles, hole regions, spatial-group quotas, placed polygon points,
// boundary proteins, radial distances, concave-hull candidates and
// nearest-neighbour spacings. Each walks its input once, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelm/cg/geometry/hulls.hpp"
#include "kelm/cg/geometry/polygon_union.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

// Rectangles whose rotation is a multiple of 180 degrees, clipped to the box,
// kept when not empty on both axes.
std::vector<AxisBox> collect_clipped_axis_aligned_rectangles(const RegionList& regions,
                                                             const AxisBox& box);
// The entries of a leaflet's read `regions` list whose role is "hole".
std::vector<const common::JsonValue*> collect_hole_regions(const common::JsonValue& regions);
// floor(n * weight / total) per group, the product in 64-bit unsigned.
std::vector<std::uint64_t> spatial_group_floor_quotas(const std::vector<std::uint64_t>& weights,
                                                      std::uint64_t n, std::uint64_t total);
// Each point scaled about the centre, then turned by the angle.
std::vector<Point2f> scale_rotate_polygon_points(const std::vector<Point2f>& points,
                                                 const Point2f& centre, const Point2f& scale,
                                                 float cos_a, float sin_a);
// The components of a read `proteins` list named `name` (all without one).
std::vector<const common::JsonValue*> select_boundary_proteins(
    const common::JsonValue& proteins, const std::optional<std::string>& name);
std::vector<float> radial_distances_from_centre(const std::vector<Point2f>& points,
                                                const Point2f& centre);
// Candidates of one concave-hull step among points[begin, end): those not on
// the hull, and the first hull point once the hull holds three or more.
std::vector<HullCandidate> concave_hull_candidates(const std::vector<Point2f>& points,
                                                   std::size_t begin, std::size_t end,
                                                   const std::vector<char>& on_hull,
                                                   std::size_t first, std::size_t hull_length,
                                                   std::size_t current, float theta);
// Each point's distance to its nearest neighbour farther than 1e-5; points
// without one yield nothing.
std::vector<float> nearest_neighbour_spacings(const std::vector<Point2f>& points);

}  // namespace kelm::cg

#pragma once
// Exact union areas of straight-edged regions clipped to the leaflet box:
// axis-aligned rectangles, convex polygons by inclusion-exclusion, disjoint
// polygons, and simple polygons by a vertical slab sweep.

#include <optional>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

struct BoundedRing {
  VertexRing ring;  // counter-clockwise
  AxisBox bounds;   // clipped to the box
};

using RegionList = std::vector<const RegionGeometry*>;

// "exact_axis_aligned_rectangle_union"; always answers.
float region_try_axis_aligned_rectangle_union_area(const std::vector<AxisBox>& boxes);
// "exact_convex_polygon_union"
std::optional<float> region_try_convex_polygon_union_area(const RegionList& regions,
                                                          const AxisBox& box);
// "exact_disjoint_simple_polygon_union"
std::optional<float> region_try_disjoint_simple_polygon_union_area(const RegionList& regions,
                                                                   const AxisBox& box);
// "exact_simple_polygon_union"
std::optional<float> region_try_simple_polygon_union_area(const RegionList& regions,
                                                          const AxisBox& box);
// "exact_rectangle_simple_polygon_union"
std::optional<float> region_try_rectangle_simple_polygon_union_area(const RegionList& regions,
                                                                    const AxisBox& box);
std::optional<float> simple_polygon_union_area(const std::vector<VertexRing>& rings,
                                               const AxisBox& box);

float polygon_union_slab_area(const std::vector<BoundedRing>& rings, const AxisBox& box);
float polygon_union_scanline_length(const std::vector<BoundedRing>& rings, float x,
                                    const AxisBox& box);

}  // namespace kelm::cg

#pragma once
// Exact union areas of ellipse-only region lists: ellipses with separated
// bounding boxes, and ellipses of one shape and orientation inside the box.

#include <optional>
#include <vector>

#include "kelm/cg/geometry/area_kernels.hpp"
#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

// "exact_disjoint_ellipse_union"
std::optional<float> region_try_disjoint_ellipse_union_area(
    const std::vector<const RegionGeometry*>& regions, const Rect4f& box);
// "exact_similar_oriented_ellipse_union"
std::optional<float> region_try_similar_oriented_ellipse_union_area(
    const std::vector<const RegionGeometry*>& regions, const Rect4f& box);

}  // namespace kelm::cg

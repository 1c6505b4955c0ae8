#pragma once
// Exact union areas of mixed region lists clipped to the leaflet box: the
// circle and ellipse combinations with rectangles and polygons, the
// two-region chain, and the methods that reduce a list to disjoint parts.
// Every method answers the exact clipped area or declines with none.

#include <optional>
#include <string_view>
#include <vector>

#include "kelm/cg/geometry/circle_union.hpp"
#include "kelm/cg/geometry/curve_overlap.hpp"
#include "kelm/cg/geometry/ellipse_union.hpp"
#include "kelm/cg/geometry/polygon_union.hpp"

namespace kelm::cg {

using UnionMethod = std::optional<float> (*)(const RegionList&, const AxisBox&);

// rotate_degrees reduced modulo 180 (one-sided) within 1e-6 of 0.
bool rotation_is_axis_aligned(float degrees);

// A simple polygon region clipped to the box, counter-clockwise.
std::optional<VertexRing> clip_simple_polygon_region_to_box(const RegionGeometry& g,
                                                            const AxisBox& box);
// Inclusion-exclusion over up to 12 convex counter-clockwise rings.
std::optional<float> convex_polygons_union_area(const std::vector<VertexRing>& rings);
std::optional<float> circle_convex_polygons_overlap_area(const Circle& c,
                                                         const std::vector<VertexRing>& rings);
// An ellipse intersected with the union of up to 16 axis-aligned rectangles.
std::optional<float> ellipse_rectangles_overlap_area(const EllipseShape& e,
                                                     const std::vector<AxisBox>& rects);

// Circles with rectangles and polygons.
std::optional<float> region_try_circle_axis_aligned_rectangle_union_area(const RegionList& r,
                                                                         const AxisBox& box);
std::optional<float> region_try_circles_axis_aligned_rectangle_union_area(const RegionList& r,
                                                                          const AxisBox& box);
std::optional<float> region_try_circle_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                          const AxisBox& box);
std::optional<float> region_try_circles_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                           const AxisBox& box);
std::optional<float> region_try_circle_rotated_rectangle_union_area(const RegionList& r,
                                                                    const AxisBox& box);
std::optional<float> region_try_circle_convex_polygon_union_area(const RegionList& r,
                                                                 const AxisBox& box);
std::optional<float> region_try_circle_convex_polygons_union_area(const RegionList& r,
                                                                  const AxisBox& box);
std::optional<float> region_try_disjoint_circles_convex_polygons_union_area(const RegionList& r,
                                                                            const AxisBox& box);
std::optional<float> region_try_circle_simple_polygons_union_area(const RegionList& r,
                                                                  const AxisBox& box);
std::optional<float> region_try_circle_simple_polygon_union_area(const RegionList& r,
                                                                 const AxisBox& box);

// Ellipses with ellipses, circles, rectangles and polygons.
std::optional<float> region_try_axis_aligned_ellipse_pair_union_area(const RegionList& r,
                                                                     const AxisBox& box);
std::optional<float> region_try_rotated_ellipse_pair_union_area(const RegionList& r,
                                                                const AxisBox& box);
std::optional<float> region_try_ellipse_convex_polygon_union_area(const RegionList& r,
                                                                  const AxisBox& box);
std::optional<float> region_try_ellipse_simple_polygons_union_area(const RegionList& r,
                                                                   const AxisBox& box);
std::optional<float> region_try_ellipse_simple_polygon_union_area(const RegionList& r,
                                                                  const AxisBox& box);
std::optional<float> region_try_axis_aligned_ellipse_axis_aligned_rectangle_union_area(
    const RegionList& r, const AxisBox& box);
std::optional<float> region_try_rotated_ellipse_axis_aligned_rectangle_union_area(
    const RegionList& r, const AxisBox& box);
std::optional<float> region_try_ellipse_axis_aligned_rectangles_union_area(const RegionList& r,
                                                                           const AxisBox& box);
std::optional<float> region_try_disjoint_ellipses_axis_aligned_rectangles_union_area(
    const RegionList& r, const AxisBox& box);
std::optional<float> region_try_ellipse_convex_polygons_union_area(const RegionList& r,
                                                                   const AxisBox& box);
std::optional<float> region_try_oriented_ellipse_rotated_rectangle_union_area(const RegionList& r,
                                                                              const AxisBox& box);
std::optional<float> region_try_circle_oriented_ellipse_union_area(const RegionList& r,
                                                                   const AxisBox& box);
std::optional<float> region_try_clipped_circle_rotated_ellipse_union_area(const RegionList& r,
                                                                          const AxisBox& box);

// The union of two regions by the first two-region method that answers.
std::optional<float> region_pair_union_exact_area(const RegionGeometry& a, const RegionGeometry& b,
                                                  const AxisBox& box);
// region_clipped_area, remembered while a proof scope for the box lives.
std::optional<float> region_clipped_area_remembered(const RegionGeometry& g, const AxisBox& box);
// region_bounding_box, remembered while a proof scope lives.
std::optional<AxisBox> region_bounding_box_remembered(const RegionGeometry& g);
// True when region_clipped_area plainly declines the region.
bool region_surely_without_clipped_area(const RegionGeometry& g, const AxisBox& box);
// True when, as plainly seen from the two shapes, no two-region method
// measures the pair.
bool region_pair_surely_unmeasured(const RegionGeometry& a, const RegionGeometry& b,
                                   const AxisBox& box);
// Disjoint inside the box: bounds apart, or the pair's overlap within
// 1e-5 of max(A_a + A_b, 1).
bool regions_proven_disjoint(const RegionGeometry& kept, const RegionGeometry& examined,
                             const AxisBox& box);
// While one lives, proofs on this thread between the listed regions against
// its box are remembered by the regions' addresses (which must stay put and
// unchanged meanwhile).
class DisjointProofScope {
 public:
  DisjointProofScope(const AxisBox& box, const std::vector<const RegionGeometry*>& regions);
  ~DisjointProofScope();
  DisjointProofScope(const DisjointProofScope&) = delete;
  DisjointProofScope& operator=(const DisjointProofScope&) = delete;

 private:
  void* outer_;
};

// Lists reduced to disjoint parts.
std::optional<float> region_try_disjoint_mixed_region_union_area(const RegionList& r,
                                                                 const AxisBox& box);
std::optional<float> region_try_circle_disjoint_ellipses_union_area(const RegionList& r,
                                                                    const AxisBox& box);
std::optional<float> region_try_ellipse_disjoint_circles_union_area(const RegionList& r,
                                                                    const AxisBox& box);
std::optional<float> region_try_circle_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                        const AxisBox& box);
std::optional<float> region_try_ellipse_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                         const AxisBox& box);
std::optional<float> region_try_rectangle_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                           const AxisBox& box);
std::optional<float> region_try_convex_polygon_disjoint_mixed_shapes_union_area(const RegionList& r,
                                                                                const AxisBox& box);

// A leading circle or ellipse with convex polygons and further disjoint shapes.
std::optional<float> region_try_circle_convex_polygons_disjoint_ellipses_union_area(
    const RegionList& r, const AxisBox& box);
std::optional<float> region_try_ellipse_convex_polygons_disjoint_circles_union_area(
    const RegionList& r, const AxisBox& box);
// `leading` is "circle" or "ellipse".
std::optional<float> region_try_convex_polygons_disjoint_mixed_shapes_union_area(
    const RegionList& r, const AxisBox& box, std::string_view leading);

}  // namespace kelm::cg

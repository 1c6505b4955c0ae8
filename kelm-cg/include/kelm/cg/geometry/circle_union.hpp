#pragma once
// Exact area of a union of discs, in the box or clipped to it.

#include <optional>
#include <vector>

#include "kelm/cg/geometry/area_kernels.hpp"
#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg {

struct Circle {
  float cx = 0, cy = 0, r = 0;
};

struct SlabBoundary {
  enum class Kind { Line, UpperArc, LowerArc };
  Kind kind = Kind::Line;
  float a = 0, b = 0, c = 0;  // line: y = a; arcs: centre (a, b), radius c
};

struct SlabInterval {
  SlabBoundary lower, upper;
};

// "exact_circle_union": none unless every region is a circle (at most 64).
std::optional<float> region_try_circle_union_area(const std::vector<const RegionGeometry*>& regions,
                                                  const Rect4f& box);
// Union of discs by Green's theorem over their uncovered arcs.
float circle_union_area(const std::vector<Circle>& circles);
// Union of discs clipped to the box, by vertical slabs.
float clipped_circles_union_area(const std::vector<Circle>& circles, const Rect4f& box);
double slab_boundary_integral(const SlabBoundary& s, float x0, float x1);

}  // namespace kelm::cg

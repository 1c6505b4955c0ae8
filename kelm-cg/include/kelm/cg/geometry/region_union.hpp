#pragma once
// Area covered by a leaflet's regions: one region on its own, or the union
// of several clipped to the box by the first exact method that applies, else
// by the polygonised union or a point-counting grid with an error bound.

#include <optional>
#include <string>

#include "kelm/cg/geometry/polygon_union.hpp"

namespace kelm::cg {

struct RegionAreaEstimate {
  std::string method;
  std::optional<float> reported_error_bound_angstrom2;
  float area_angstrom2 = 0.0f;
  bool is_exact = false;
};

RegionAreaEstimate region_single_area(const RegionGeometry& g);
RegionAreaEstimate region_union_area(const RegionList& regions, const AxisBox& box);

// "exact_component_mixed_region_union": groups of overlapping regions, each
// measured by the exact methods.
std::optional<float> region_try_component_mixed_region_union_area(const RegionList& regions,
                                                                  const AxisBox& box);

// Cells of size s whose centre some region contains, times s².
float region_union_grid_area(const RegionList& regions, const AxisBox& bounds, float s);
// Error bound of an area sampled on cells of the given size.
float region_union_grid_error_bound(const RegionList& regions, const AxisBox& bounds, float cell);

}  // namespace kelm::cg

/*
 * Small geometry helpers for membrane building: two in-place compactions that collapse near-equal
 * neighbours, a filter that turns circular holes into exclusion zones, and a table lookup that
 * places one lipid bead.
 */
#include "kelm/cg/membrane/toolkit_ops.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {

// Each value is compared with the last kept one, so 0, 6e-7, 1.2e-6 keeps the first and third.
// Equal values that are not neighbours both stay unless the input is sorted, and the negated test
// keeps NaN.
void dedup_close_values(std::vector<float>& values) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (kept == 0 || !(std::fabs(values[i] - values[kept - 1]) < 1e-6f)) values[kept++] = values[i];
  values.resize(kept);
}

void dedup_close_points(std::vector<Point2f>& points) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const bool close = kept > 0 && std::fabs(points[i][0] - points[kept - 1][0]) < 1e-5f &&
                       std::fabs(points[i][1] - points[kept - 1][1]) < 1e-5f;
    if (!close) points[kept++] = points[i];
  }
  points.resize(kept);
}

void leaflet_hole_exclusion_zones(const std::vector<LeafletRegion>& regions,
                                  std::vector<ExclusionZone>& zones) {
  // Holes of other shapes are passed over, and zones is appended to, not cleared.
  for (const auto& r : regions)
    if (r.role == "hole" && r.geometry.shape == RegionGeometry::Shape::Circle)
      zones.push_back({r.name, r.geometry.center_angstrom, r.geometry.radius_angstrom[0]});
}

std::optional<BuildBeadTemplate> sphingomyelin_template_bead(std::optional<std::string_view> name,
                                                             std::size_t slot) {
  static constexpr float kX[20] = {0, 0.5f, 0, 0, 0.5f, 0, 0, 0.5f, 0, 0,
                                   0, 0,    0, 0, 1,    1, 1, 1,    1, 1};
  static constexpr float kZ[20] = {10, 9, 9, 8, 8, 7, 6, 6, 5, 4, 3, 2, 1, 0, 5, 4, 3, 2, 1, 0};
  if (!name || name->empty() || slot >= 20) return std::nullopt;
  const float charge = *name == "NC3" ? 1.0f : (*name == "PO4" ? -1.0f : 0.0f);
  // Subtracting 5 centres the 10 to 0 heights on zero, so slot 0 lands at z = 5 and slot 13 at z =
  // -5.
  return BuildBeadTemplate{std::string(*name), {kX[slot], 0.0f, kZ[slot] - 5.0f}, charge};
}

}  // namespace kelm::cg

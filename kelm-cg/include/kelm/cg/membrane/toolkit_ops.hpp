#pragma once
// Small list and layout operations shared across the coarse-grained
// toolkit: taking classes out for a bonded-class merge, dropping near
// duplicates from sorted values and points, hole regions as exclusion
// zones, and the beads of the generated sphingomyelin template.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"
#include "kelm/cg/source/bonded_classing.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/cg/topology/bonded_groups.hpp"

namespace kelm::cg {

// Keeps a value only when it lies at least 1e-6 from the last one kept.
void dedup_close_values(std::vector<float>& values);
// Drops a point lying within 1e-5 of the last one kept in both x and y.
void dedup_close_points(std::vector<Point2f>& points);

struct LeafletRegion {
  std::optional<std::string> name;
  std::string role;
  RegionGeometry geometry;
};
struct ExclusionZone {
  std::optional<std::string> name;
  Point2f center_angstrom{};
  float radius_angstrom = 0.0f;
  friend bool operator==(const ExclusionZone&, const ExclusionZone&) = default;
};
// One zone per circular region whose role is "hole".
void leaflet_hole_exclusion_zones(const std::vector<LeafletRegion>& regions,
                                  std::vector<ExclusionZone>& zones);

// The bead of one of the 20 slots of the sphingomyelin template; none for an
// empty slot or a slot past the table.
std::optional<BuildBeadTemplate> sphingomyelin_template_bead(std::optional<std::string_view> name,
                                                             std::size_t slot);

}  // namespace kelm::cg

#pragma once
// Cheap settlements of whether two regions are disjoint inside the box,
// reaching the answer the exact pair union would give without measuring it:
// a region with no clipped area, a disc shared well inside both, or a
// direction separating the two with room to spare.

#include <optional>
#include <vector>

#include "kelm/cg/geometry/regions.hpp"

namespace kelm::cg::pair_shortcuts {

using Ring = std::vector<std::array<double, 2>>;

// What the shortcuts need of one region, worked out once per box.
struct RegionFacts {
  enum class Kind { Other, Circle, Ellipse, Rectangle, Polygon };
  Kind kind = Kind::Other;       // Other: a shape the shortcuts leave to the pair union
  bool no_clipped_area = false;  // region_clipped_area is sure to decline
  bool aligned = false;          // ellipse or rectangle passing the axis-aligned test
  bool convex = false;           // polygon accepted as convex and not self-crossing
  bool in_box = false;           // circle or ellipse bounds, or rectangle corners, in the box
  bool bounds_in_box = false;    // rectangle or polygon ring bounds clipped to the box not empty
  double area = 0.0;             // the whole shape's area
  double cx = 0, cy = 0;         // centre (vertex mean of a polygon)
  double ux = 1, uy = 0;         // the shape's first axis
  double a = 0, b = 0;           // radius (twice), semi-axes or half sizes
  Ring ring;                     // polygon or rectangle vertices
  double turn = 1.0;             // +1 when the ring runs counter-clockwise
  bool crosses_box = false;      // bounds not within the box
  // Worked out on demand: convex counter-clockwise pieces inside the shape,
  // apart from each other, and for a shape crossing the box a convex
  // outline holding it, clipped to the box.
  mutable std::optional<std::vector<Ring>> inner;
  mutable std::optional<Ring> clipped_outline;
  // Whether the simple-polygon clip to the box answers; worked out on demand.
  mutable std::optional<bool> clips_simply;
  const RegionGeometry* g = nullptr;
};

RegionFacts region_facts(const RegionGeometry& g, const AxisBox& box);
// The same into `f`, whose ring keeps its storage.
void region_facts_into(const RegionGeometry& g, const AxisBox& box, RegionFacts& f);

// Whether the two-region methods measure the pair at all, as the first of
// them that takes two such shapes decides it; none for shapes left to them.
std::optional<bool> pair_measured(const RegionFacts& p, const RegionFacts& q, const AxisBox& box);

// True or false when a cheap test settles the pair the way the pair union
// would; none when only the pair union can tell.
std::optional<bool> settle_pair(const RegionFacts& p, const RegionFacts& q, const AxisBox& box);

// Containment in the box as the pair methods test it: a circle or ellipse
// whose bounds clipping leaves unchanged, a rectangle's corners.
bool curve_in_box(const RegionGeometry& g, const AxisBox& box);
bool rect_in_box(const RegionGeometry& g, const AxisBox& box);
// An axis-aligned rectangle's extent clipped to the box.
AxisBox rectangle_clipped(const RegionGeometry& g, const AxisBox& box);

}  // namespace kelm::cg::pair_shortcuts

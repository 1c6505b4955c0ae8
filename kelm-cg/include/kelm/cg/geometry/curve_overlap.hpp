#pragma once
// Overlap areas of two circles or ellipses cut by the box, by vertical
// decomposition between the crossings of their boundary curves.

#include <vector>

#include "kelm/cg/geometry/area_kernels.hpp"

namespace kelm::cg {

struct BoundaryCurve {
  enum class Kind { Line, CircleUpper, CircleLower, EllipseUpper, EllipseLower };
  Kind kind = Kind::Line;
  float p[4]{};  // line: v; circle: cx, cy, r; ellipse: cx, cy, a, b
  float at(float x) const;
};

// Boundary of a rotated ellipse as a function of x; a line holds v in cx.
struct ShearedArc {
  enum class Kind { Line, Upper, Lower };
  Kind kind = Kind::Line;
  float cx = 0, cy = 0, h = 0, k = 0, m = 0;
  float at(float x) const;
};

struct EllipseShape {
  float cx = 0, cy = 0, a = 0, b = 0, rotate_degrees = 0;
};

using CurveTriple = std::array<BoundaryCurve, 3>;
const BoundaryCurve& curve_pick_highest(const CurveTriple& t, float x);
const BoundaryCurve& curve_pick_lowest(const CurveTriple& t, float x);
double curve_integral(const BoundaryCurve& c, float x0, float x1);
double sheared_arc_integral(const ShearedArc& c, float x0, float x1);
void curve_crossings(std::vector<float>& out, const BoundaryCurve& a, const BoundaryCurve& b,
                     float x_lo, float x_hi);
// Roots of the rotated ellipse's boundary on the line at height y, strictly
// inside the range.
void ellipse_horizontal_line_crossings(std::vector<float>& out, const EllipseShape& e, float y,
                                       float x_lo, float x_hi);

float axis_aligned_ellipse_pair_overlap_area(float c1x, float c1y, float a1, float b1, float c2x,
                                             float c2y, float a2, float b2, const Rect4f& box);
float circle_axis_aligned_ellipse_clipped_overlap_area(float cx, float cy, float r, float ex,
                                                       float ey, float a, float b,
                                                       const Rect4f& box);
float circle_axis_aligned_ellipse_overlap_area(float cx, float cy, float r, float ex, float ey,
                                               float a, float b);
float rotated_ellipse_pair_overlap_area(const EllipseShape& e1, const EllipseShape& e2,
                                        const Rect4f& box);

}  // namespace kelm::cg

// Canvas coordinates of SVG plot points, shared by the contract's plot
// renderer and the binding layer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelm::common {

// Position of v in [lo, hi] as a fraction clamped to [0, 1]; a flat range
// (width below double epsilon) gives the middle.
double svg_unit(double v, double lo, double hi);

// "x,y" texts (two decimals) of points begin..end-1, each axis mapped from
// [min, max] onto [left, left + width] (y upwards from top + height); a flat
// range maps to the middle.
std::vector<std::string> svg_polyline_points(const std::vector<double>& x,
                                             const std::vector<double>& y, std::size_t begin,
                                             std::size_t end, double left, double x_min,
                                             double x_max, double width, double top, double y_min,
                                             double y_max, double height);

}  // namespace kelm::common

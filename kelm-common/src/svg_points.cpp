/*
 * Turns data samples into "x,y" pixel pairs for an SVG polyline, scaling each value to a 0..1
 * fraction of its axis range.
 */
#include "kelm/common/svg_points.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kelm::common {

double svg_unit(double v, double lo, double hi) {
  // A flat range would divide by zero, so the value lands mid-axis.
  if (std::fabs(hi - lo) < std::numeric_limits<double>::epsilon()) return 0.5;
  return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

std::vector<std::string> svg_polyline_points(const std::vector<double>& x,
                                             const std::vector<double>& y, std::size_t begin,
                                             std::size_t end, double left, double x_min,
                                             double x_max, double width, double top, double y_min,
                                             double y_max, double height) {
  std::vector<std::string> out;
  for (std::size_t i = begin; i < end; ++i) {
    double px = left + svg_unit(x[i], x_min, x_max) * width;
    // SVG y grows downward, so the fraction is flipped: y_max lands at top, y_min at top + height.
    double py = top + (1.0 - svg_unit(y[i], y_min, y_max)) * height;
    out.push_back(fmt::format("{:.2f},{:.2f}", px, py));
  }
  return out;
}

}  // namespace kelm::common

/*
 * Computes the area shared by a circle or rotated ellipse and a rectangle, and by a circle and a
 * polygon. The rectangle kernels cut the x range where the curve meets a horizontal side, so that
 * within a slab the upper and lower bounds each follow one formula, chosen at the slab's middle
 * and integrated exactly. The polygon kernel adds up signed pieces per edge instead. Rectangles
 * are read as min x, max x, min y, max y, and a radius that is not positive gives 0.
 */
#include "kelm/cg/geometry/area_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelm::cg {
namespace {

// Sorted breakpoints with near-duplicates (closer than `tol`) dropped.
void sort_dedup(std::vector<float>& xs, float tol) {
  std::sort(xs.begin(), xs.end());
  std::vector<float> kept;
  // Each value is compared with the last one kept, not the last one seen: with tolerance 1, the
  // values 0, 0.6 and 1.2 leave 0 and 1.2.
  for (float x : xs)
    if (kept.empty() || !(std::fabs(x - kept.back()) < tol)) kept.push_back(x);
  xs.swap(kept);
}

// asin(s) + s sqrt(1 - s^2): twice the area under the unit upper half-circle from 0 to s.
double arc_e(double s) { return std::asin(s) + s * std::sqrt(std::max(1.0 - s * s, 0.0)); }

// A rotated ellipse described by its vertical chords: at x the chord is centred on yc(x) and
// reaches h(x) up and down. a is the half width in x, ay the half height in y, b the half chord at
// the centre, and k the slope of the line through the chord middles.
struct ChordForm {
  float cx, cy, a, ay, b, k;
  float yc(float x) const { return cy + k * (x - cx); }
  float h(float x) const {
    const float u = (x - cx) / a;
    return b * std::sqrt(std::max(1.0f - u * u, 0.0f));
  }
};

// Solves (yr - k*dx)^2 = b^2 * (1 - dx^2/a^2) for dx, the offset from cx, and adds the roots
// strictly between lo and hi. The ends are already in the caller's list.
void line_crossings(std::vector<float>& out, const ChordForm& f, float y, float lo, float hi) {
  const float yr = y - f.cy;
  const float q = f.k * f.k + f.b * f.b / (f.a * f.a);
  const float p = -2.0f * yr * f.k;
  const float d = p * p - 4.0f * q * (yr * yr - f.b * f.b);
  if (d < -1e-6f) return;
  // A slightly negative discriminant is taken as a touching line. Its two equal roots are merged
  // later by sort_dedup.
  const float sd = std::sqrt(std::max(d, 0.0f));
  for (float x : {f.cx + (-p - sd) / (2.0f * q), f.cx + (sd - p) / (2.0f * q)})
    if (x > lo + 1e-6f && x < hi - 1e-6f) out.push_back(x);
}

enum class Boundary { Line, Upper, Lower };

// Integral of one boundary over x0 to x1, so the area of a slab is the upper result minus the
// lower one. line_y matters only for a straight side.
double slab_integral(Boundary kind, float line_y, const ChordForm& f, float x0, float x1) {
  const float width = x1 - x0;
  if (kind == Boundary::Line) return double(width) * line_y;
  const float d0 = x0 - f.cx, d1 = x1 - f.cx;
  // The clamp keeps rounding at the ellipse's ends from leaving the range of asin.
  const double s0 = std::clamp(d0, -f.a, f.a) / double(f.a),
               s1 = std::clamp(d1, -f.a, f.a) / double(f.a);
  const double base =
      double(f.cy) * width + double(f.k) / 2.0 * (double(d1) * d1 - double(d0) * d0);
  // Half of a*b goes with arc_e because that function returns twice the area. From -1 to 1 it
  // yields pi, giving pi*a*b/2, the upper half of the ellipse.
  const double arc = double(f.a) * f.b / 2.0 * (arc_e(s1) - arc_e(s0));
  return kind == Boundary::Upper ? base + arc : base - arc;
}

}  // namespace

float circle_rectangle_intersection_area(float cx, float cy, float r, const Rect4f& rect) {
  if (!(r > 0.0f)) return 0.0f;
  // From here on x and y are relative to the centre; t and u bound the part of the rectangle's
  // width that the circle covers.
  const float t = std::max(rect[0] - cx, -r), u = std::min(rect[1] - cx, r);
  if (t >= u) return 0.0f;
  const float yl = rect[2] - cy, yh = rect[3] - cy;
  if (yl >= r || -r >= yh) return 0.0f;
  std::vector<float> xs{t, u};
  for (float y : {yl, yh})
    if (std::fabs(y) < r) {
      // A side at y = 3 meets a circle of radius 5 at x = -4 and 4.
      const float w = std::sqrt(r * r - y * y);
      for (float x : {-w, w})
        if (x > t + 1e-6f && x < u - 1e-6f) xs.push_back(x);
    }
  sort_dedup(xs, 1e-6f);
  const double r2 = double(r) * r;
  // Antiderivative of sqrt(r^2 - x^2), so a difference of two values is the area between the x
  // axis and the upper arc.
  const auto prim = [&](float x) {
    const double xc = std::clamp(double(x), -double(r), double(r));
    return 0.5 * (r2 * std::asin(xc / r) + xc * std::sqrt(std::max(r2 - xc * xc, 0.0)));
  };
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const float a = xs[i], b = xs[i + 1];
    if (!(a < b)) continue;
    const float m = static_cast<float>((double(a) + double(b)) / 2.0);
    const float h = std::sqrt(std::max(r * r - m * m, 0.0f));
    const float lo = std::max(yl, -h), hi = std::min(yh, h);
    if (lo >= hi) continue;
    const double n = prim(b) - prim(a);
    // A bound that matches the arc at the middle is integrated as arc, otherwise as a straight
    // side. For a unit circle well inside the rectangle, n is pi/2, lower is -pi/2 and upper is
    // pi/2, which add up to pi.
    const double lower = std::fabs(lo + h) < 1e-5f ? -n : double(b - a) * yl;
    const double upper = std::fabs(hi - h) < 1e-5f ? n : double(b - a) * yh;
    sum += upper - lower;
  }
  return static_cast<float>(std::max(sum, 0.0));
}

float circle_polygon_intersection_area(float cx, float cy, float r,
                                       const std::vector<Point2f>& poly) {
  if (poly.size() < 3 || !(r > 0.0f)) return 0.0f;
  const double r2 = double(r) * r;
  double sum = 0.0;
  for (std::size_t k = 0; k < poly.size(); ++k) {
    const auto& p = poly[k];
    const auto& q = poly[(k + 1) % poly.size()];
    const double ox = double(p[0]) - cx, oy = double(p[1]) - cy;
    const double tx = double(q[0]) - p[0], ty = double(q[1]) - p[1];
    const double qq = tx * tx + ty * ty;
    if (qq <= 1e-20) continue;
    std::vector<double> s{0.0, 1.0};
    // Coefficients for the points where the edge, written as start plus s times its direction,
    // meets the circle. Only crossings strictly between the ends split the edge.
    const double c = 2.0 * (ox * tx + oy * ty);
    const double d = c * c - 4.0 * qq * (ox * ox + oy * oy - r2);
    if (d > 1e-12) {
      for (double v : {(-c - std::sqrt(d)) / (2.0 * qq), (std::sqrt(d) - c) / (2.0 * qq)})
        if (v > 1e-10 && v < 0.9999999999) s.push_back(v);
    }
    std::sort(s.begin(), s.end());
    std::vector<double> kept;
    for (double v : s)
      if (kept.empty() || !(std::fabs(v - kept.back()) < 1e-10)) kept.push_back(v);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      const double fx = ox + kept[i] * tx, fy = oy + kept[i] * ty;
      const double gx = ox + kept[i + 1] * tx, gy = oy + kept[i + 1] * ty;
      // Twice the signed area of the triangle formed by the centre and this piece. Pieces running
      // the opposite way round subtract, which also handles a centre outside the polygon.
      const double kappa = fx * gy - fy * gx;
      const double mx = (fx + gx) / 2.0, my = (fy + gy) / 2.0;
      // The middle tells on which side of the circle the whole piece lies. Inside, the triangle
      // counts; outside, the circular sector over the same angle does.
      if (mx * mx + my * my <= r2 + 1e-9)
        sum += kappa / 2.0;
      else
        sum += 0.5 * r2 * std::atan2(kappa, fx * gx + fy * gy);
    }
  }
  const double s_abs = std::fabs(sum);
  float shoelace = 0.0f;
  for (std::size_t k = 0; k < poly.size(); ++k) {
    const auto& p = poly[k];
    const auto& q = poly[(k + 1) % poly.size()];
    shoelace += p[0] * q[1] - p[1] * q[0];
  }
  const double own = std::fabs(0.5f * shoelace);
  // The overlap can exceed neither the circle nor the polygon, so rounding is capped by both
  // areas. Taking absolute values makes the winding order irrelevant.
  return static_cast<float>(std::min({s_abs, std::numbers::pi * r2, own}));
}

float ellipse_rectangle_intersection_area(float cx, float cy, float rx, float ry, float theta,
                                          const Rect4f& rect) {
  if (!(rx > 0.0f) || !(ry > 0.0f)) return 0.0f;
  // theta is in degrees, and half a turn maps an ellipse onto itself, so -30 is treated as 150
  // when testing for the unrotated case.
  float tn = std::fmod(theta, 180.0f);
  if (tn < 0.0f) tn += 180.0f;
  if (tn <= 1e-6f) {
    const float t = std::max(rect[0] - cx, -rx), u = std::min(rect[1] - cx, rx);
    if (t >= u) return 0.0f;
    const float yl = rect[2] - cy, yh = rect[3] - cy;
    if (ry <= yl || -ry >= yh) return 0.0f;
    std::vector<float> xs{t, u};
    for (float y : {yl, yh})
      if (std::fabs(y) < ry) {
        const float w = std::sqrt(1.0f - (y / ry) * (y / ry)) * rx;
        for (float x : {-w, w})
          if (x > t + 1e-6f && x < u - 1e-6f) xs.push_back(x);
      }
    sort_dedup(xs, 1e-6f);
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
      const float a = xs[i], b = xs[i + 1];
      if (!(a < b)) continue;
      const float m = static_cast<float>(0.5 * (double(a) + double(b)));
      const float h = std::sqrt(std::max(1.0f - (m / rx) * (m / rx), 0.0f)) * ry;
      const float lo = std::max(yl, -h), hi = std::min(yh, h);
      if (lo >= hi) continue;
      // Dividing by rx turns x into a position on the unit circle, as arc_e expects; the factor
      // rx*ry/2 below restores the real area.
      const double ahat = std::clamp(double(a), -double(rx), double(rx)) / rx;
      const double bhat = std::clamp(double(b), -double(rx), double(rx)) / rx;
      const double n = double(rx) * ry / 2.0 * (arc_e(bhat) - arc_e(ahat));
      const double lower = std::fabs(lo + h) < 1e-5f ? -n : double(b - a) * yl;
      const double upper = std::fabs(hi - h) < 1e-5f ? n : double(b - a) * yh;
      total += upper - lower;
    }
    return static_cast<float>(std::max(total, 0.0));
  }
  const float phi = theta * 0.017453292f;
  const float c = std::cos(phi), s = std::sin(phi);
  ChordForm f{};
  f.cx = cx;
  f.cy = cy;
  // Half extents of the rotated ellipse. With rx 4, ry 2 and a quarter turn, a is 2 and ay is 4, b
  // becomes 4, and k is zero up to rounding.
  f.a = std::sqrt(rx * rx * c * c + ry * ry * s * s);
  f.ay = std::sqrt(rx * rx * s * s + ry * ry * c * c);
  f.b = rx * ry / f.a;
  f.k = (1.0f / (ry * ry) - 1.0f / (rx * rx)) * c * s / (s * s / (rx * rx) + c * c / (ry * ry));
  if (f.a * f.a == 0.0f || !(f.b > 0.0f)) return 0.0f;
  const float lo_x = std::max(rect[0], cx - f.a), hi_x = std::min(rect[1], cx + f.a);
  if (lo_x >= hi_x) return 0.0f;
  if (rect[2] >= cy + f.ay || cy - f.ay >= rect[3]) return 0.0f;
  std::vector<float> xs{lo_x, hi_x};
  line_crossings(xs, f, rect[2], lo_x, hi_x);
  line_crossings(xs, f, rect[3], lo_x, hi_x);
  sort_dedup(xs, 1e-6f);
  double total = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const float o = xs[i], m = xs[i + 1];
    if (m <= o + 1e-6f) continue;
    const float mu = (o + m) / 2.0f;
    const float top = f.yc(mu) + f.h(mu), bottom = f.yc(mu) - f.h(mu);
    // With no crossing inside the slab, the middle decides for its full width whether the ellipse
    // or the rectangle's side is the nearer bound.
    const Boundary up = rect[3] >= top ? Boundary::Upper : Boundary::Line;
    const Boundary down = bottom >= rect[2] ? Boundary::Lower : Boundary::Line;
    const float up_at = up == Boundary::Upper ? top : rect[3];
    const float down_at = down == Boundary::Lower ? bottom : rect[2];
    // Slabs where the ellipse passes wholly above or below the rectangle have their bounds
    // reversed and add nothing.
    if (up_at > down_at)
      total += slab_integral(up, rect[3], f, o, m) - slab_integral(down, rect[2], f, o, m);
  }
  return static_cast<float>(std::max(total, 0.0));
}

}  // namespace kelm::cg

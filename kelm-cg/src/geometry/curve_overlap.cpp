/*
 * Measures the area shared by two curved shapes and a box by splitting the x range wherever two
 * boundary curves cross. The crossings are found by sampling and bisection, and for a line against
 * a rotated ellipse also from a quadratic. Sorted and thinned by distinct_xs, they bound strips in
 * which one top and one bottom curve hold throughout, so decompose can pick both at the strip's
 * middle and integrate them in closed form. Circles and axis-aligned ellipses travel as
 * BoundaryCurve, rotated ellipses as ShearedArc.
 */
#include "kelm/cg/geometry/curve_overlap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace kelm::cg {
namespace {

using BK = BoundaryCurve::Kind;

// The abscissa of sample i of `samples` steps across [x_lo, x_hi].
float sample_x(float x_lo, float x_hi, int i, int samples) {
  return x_lo + static_cast<float>(i) * (x_hi - x_lo) / static_cast<float>(samples);
}

// A curve's values at every sample, so that the pairs of one overlap, which
// share the samples, evaluate each curve there once.
template <class Curve>
void sample_curve(float* v, const Curve& c, float x_lo, float x_hi, int samples) {
  for (int i = 0; i <= samples; ++i) v[i] = c.at(sample_x(x_lo, x_hi, i, samples));
}

// Sampled sign changes of d(x) = a(x) - b(x), refined by bisection; `va`
// and `vb` hold the two curves' values at the samples.
template <class Curve>
void crossings(std::vector<float>& out, const Curve& A, const Curve& B, const float* va,
               const float* vb, float x_lo, float x_hi, int samples) {
  const auto d = [&](float x) { return A.at(x) - B.at(x); };
  // The range ends are left out because the area functions put them in the list before looking for
  // crossings.
  const auto push = [&](float x) {
    if (x_lo + 1e-6f < x && x < x_hi - 1e-6f) out.push_back(x);
  };
  float px = x_lo, pd = va[0] - vb[0];
  if (!(std::fabs(pd) > 1e-6f)) push(px);
  for (int i = 1; i <= samples; ++i) {
    const float x = sample_x(x_lo, x_hi, i, samples);
    const float dx = va[i] - vb[i];
    // A sample where the curves agree to 1e-6 counts as a crossing itself, which also catches a
    // touch without a change of sign. The next step then finds pd near zero and does not bisect,
    // so the same crossing is not reported twice.
    if (!(std::fabs(dx) > 1e-6f)) {
      push(x);
    } else if (std::fabs(pd) > 1e-6f && (pd < 0.0f) != (dx < 0.0f)) {
      // The bisection keeps dlo as the difference at lo and the sign change between lo and hi. It
      // ends once the difference is at most 1e-7 or the bracket at most 1e-6 wide.
      float lo = px, hi = x, dlo = pd, mid = 0.5f * (lo + hi);
      bool found = false;
      for (int it = 0; it < 48; ++it) {
        mid = 0.5f * (lo + hi);
        const float dm = d(mid);
        if (!(std::fabs(dm) > 1e-7f) || hi - lo <= 1e-6f) {
          found = true;
          break;
        }
        if ((dlo < 0.0f) != (dm < 0.0f)) {
          hi = mid;
        } else {
          lo = mid;
          dlo = dm;
        }
      }
      push(found ? mid : 0.5f * (lo + hi));
    }
    px = x;
    pd = dx;
  }
}

template <class Curve>
void crossings(std::vector<float>& out, const Curve& A, const Curve& B, float x_lo, float x_hi,
               int samples) {
  // One buffer for both curves: samples + 1 values of A, then as many of B.
  std::vector<float> v(2 * (static_cast<std::size_t>(samples) + 1));
  sample_curve(v.data(), A, x_lo, x_hi, samples);
  sample_curve(v.data() + samples + 1, B, x_lo, x_hi, samples);
  crossings(out, A, B, v.data(), v.data() + samples + 1, x_lo, x_hi, samples);
}

// Crossings of the listed pairs of curves over one range, each curve
// sampled once.
template <class Curve, std::size_t N>
void pair_crossings(std::vector<float>& out, const std::array<const Curve*, N>& curves,
                    std::initializer_list<std::pair<std::size_t, std::size_t>> pairs, float x_lo,
                    float x_hi, int samples) {
  // Kept between calls on the same thread to save allocations. Old contents do not matter, as the
  // loop below writes all N rows before a value is read.
  thread_local std::vector<float> values;
  const std::size_t stride = static_cast<std::size_t>(samples) + 1;
  values.resize(N * stride);
  for (std::size_t k = 0; k < N; ++k)
    sample_curve(values.data() + k * stride, *curves[k], x_lo, x_hi, samples);
  for (const auto& [a, b] : pairs)
    crossings(out, *curves[a], *curves[b], values.data() + a * stride, values.data() + b * stride,
              x_lo, x_hi, samples);
}

std::vector<float> distinct_xs(std::vector<float> xs) {
  std::sort(xs.begin(), xs.end());
  std::vector<float> kept;
  for (float x : xs)
    if (kept.empty() || !(x - kept.back() < 1e-5f)) kept.push_back(x);
  return kept;
}

template <class Curve>
const Curve& pick(const std::array<Curve, 3>& t, float x, bool highest) {
  // On a tie the later curve wins when looking for the highest and the earlier one when looking
  // for the lowest.
  std::size_t best = 0;
  for (std::size_t i = 1; i < 3; ++i) {
    const float v = t[i].at(x), bv = t[best].at(x);
    if (highest ? v >= bv : v < bv) best = i;
  }
  return t[best];
}

template <class Curve, class Integral>
float decompose(const std::vector<float>& xs, const std::array<Curve, 3>& tops,
                const std::array<Curve, 3>& bottoms, Integral integral) {
  // A point is shared when it lies below all three tops and above all three bottoms. With tops at
  // 3, 5 and 10 and bottoms at 0, 1 and -2, the strip counts from 1 up to 3.
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const float u = xs[i], t = xs[i + 1];
    if (!(t > u + 1e-6f)) continue;
    const float m = (u + t) * 0.5f;
    const Curve& top = pick(tops, m, false);
    const Curve& bottom = pick(bottoms, m, true);
    // Where the lowest top is not above the highest bottom the shapes do not meet in this strip,
    // and integrating would add a negative area.
    if (top.at(m) > bottom.at(m)) sum += integral(top, u, t) - integral(bottom, u, t);
  }
  return static_cast<float>(std::max(sum, 0.0));
}

// A Line carries its height in p[0], the place where the other kinds keep their centre x.
BoundaryCurve line(float v) { return {BK::Line, {v, 0, 0, 0}}; }

float axis_overlap(const BoundaryCurve& up1, const BoundaryCurve& lo1, float l1, float r1,
                   const BoundaryCurve& up2, const BoundaryCurve& lo2, float l2, float r2,
                   const Rect4f& box) {
  // Outside this range one shape or the box is absent. The curves hold their roots at zero beyond
  // their own ends, so the range has to be cut here and not left to them.
  const float x_lo = std::max({l1, l2, box[0]}), x_hi = std::min({r1, r2, box[1]});
  if (!(x_lo < x_hi)) return 0.0f;
  const BoundaryCurve top = line(box[3]), bottom = line(box[2]);
  std::vector<float> xs{x_lo, x_hi};
  // Where a box line passes a shape's opposite arc the intersection opens
  // or closes, so those crossings (the last four) cut the range too.
  enum : std::size_t { U1, L1, U2, L2, TOP, BOTTOM };
  // The shape's own upper and lower arcs are not paired because they meet only at its ends, and
  // the two box lines are parallel.
  pair_crossings(xs, std::array<const BoundaryCurve*, 6>{&up1, &lo1, &up2, &lo2, &top, &bottom},
                 {{U1, U2},
                  {U1, L2},
                  {L1, U2},
                  {L1, L2},
                  {U1, TOP},
                  {U2, TOP},
                  {L1, BOTTOM},
                  {L2, BOTTOM},
                  {L1, TOP},
                  {L2, TOP},
                  {U1, BOTTOM},
                  {U2, BOTTOM}},
                 x_lo, x_hi, 256);
  return decompose(distinct_xs(std::move(xs)), CurveTriple{up1, up2, top},
                   CurveTriple{lo1, lo2, bottom}, curve_integral);
}

struct Sheared {
  ShearedArc upper, lower;
  bool ok = false;
};

// Rewrites a rotated ellipse as y = cy + m·(x - cx) ± k·sqrt(1 - ((x - cx)/h)²), where h is its
// half width, k half the vertical chord through the centre and m the slope of the chord midpoints.
// For a = 2, b = 1 at 45 degrees this gives h ≈ 1.581, k ≈ 1.265 and m = 0.6; at 0 degrees it
// falls back to h = a, k = b, m = 0.
Sheared shear(const EllipseShape& e) {
  const float th = e.rotate_degrees * 0.017453292f;
  const float s = std::sin(th), c = std::cos(th);
  const float h = std::sqrt((e.b * s) * (e.b * s) + (e.a * c) * (e.a * c));
  const float k = e.a * e.b / h;
  const float m = c * s * (1.0f / (e.b * e.b) - 1.0f / (e.a * e.a)) /
                  (c * c / (e.b * e.b) + s * s / (e.a * e.a));
  Sheared out;
  out.upper = {ShearedArc::Kind::Upper, e.cx, e.cy, h, k, m};
  out.lower = {ShearedArc::Kind::Lower, e.cx, e.cy, h, k, m};
  // An ellipse with a zero radius ends with k at zero or not a number, and callers must test ok
  // before using the arcs.
  out.ok = h != 0.0f && k > 0.0f;
  return out;
}

}  // namespace

// Parameters are centre x, centre y, then the radius or the two semi-axes. Beyond the curve's ends
// the root is held at zero, so the value stays at the centre height instead of becoming NaN.
float BoundaryCurve::at(float x) const {
  switch (kind) {
    case BK::Line:
      return p[0];
    case BK::CircleUpper:
    case BK::CircleLower: {
      const float u = x - p[0];
      const float h = std::sqrt(std::max(p[2] * p[2] - u * u, 0.0f));
      return kind == BK::CircleUpper ? p[1] + h : p[1] - h;
    }
    default: {
      const float s = (x - p[0]) / p[2];
      const float h = p[3] * std::sqrt(std::max(1.0f - s * s, 0.0f));
      return kind == BK::EllipseUpper ? p[1] + h : p[1] - h;
    }
  }
}

// For a Line the height sits in cx and the remaining fields are not read.
float ShearedArc::at(float x) const {
  if (kind == Kind::Line) return cx;
  const float s = (x - cx) / h;
  const float r = k * std::sqrt(std::max(1.0f - s * s, 0.0f));
  return cy + m * (x - cx) + (kind == Kind::Upper ? r : -r);
}

const BoundaryCurve& curve_pick_highest(const CurveTriple& t, float x) { return pick(t, x, true); }
const BoundaryCurve& curve_pick_lowest(const CurveTriple& t, float x) { return pick(t, x, false); }

// Works in double because the areas come from differences of large, nearly equal integrals. The
// full upper half of an ellipse with a = 2 and b = 1 at height 0 gives 2 · 1 / 2 · π = π, half of
// its 2π.
double curve_integral(const BoundaryCurve& c, float x0f, float x1f) {
  const double x0 = x0f, x1 = x1f, cx = c.p[0], cy = c.p[1];
  switch (c.kind) {
    case BK::Line:
      return (x1 - x0) * cx;
    case BK::CircleUpper:
    case BK::CircleLower: {
      const double r = c.p[2];
      const auto F = [&](double x) {
        const double u = std::clamp(x - cx, -r, r);
        return 0.5 * (u * std::sqrt(std::max(r * r - u * u, 0.0)) + r * r * std::asin(u / r));
      };
      const double arc = F(x1) - F(x0);
      return (x1 - x0) * cy + (c.kind == BK::CircleUpper ? arc : -arc);
    }
    default: {
      const double a = c.p[2], b = c.p[3];
      const auto G = [&](double x) {
        const double s = std::clamp(x - cx, -a, a) / a;
        return std::asin(s) + s * std::sqrt(std::max(1.0 - s * s, 0.0));
      };
      const double arc = a * b / 2.0 * (G(x1) - G(x0));
      return (x1 - x0) * cy + (c.kind == BK::EllipseUpper ? arc : -arc);
    }
  }
}

double sheared_arc_integral(const ShearedArc& c, float x0f, float x1f) {
  const double x0 = x0f, x1 = x1f;
  if (c.kind == ShearedArc::Kind::Line) return (x1 - x0) * c.cx;
  const double cx = c.cx, h = c.h, k = c.k;
  const auto G = [&](double x) {
    const double s = std::clamp(x - cx, -h, h) / h;
    return std::asin(s) + s * std::sqrt(std::max(1.0 - s * s, 0.0));
  };
  const double arc = h * k / 2.0 * (G(x1) - G(x0));
  // Integral of the sheared middle line. It is zero over a range symmetric about cx and cancels
  // when the top and bottom arc of one strip belong to the same ellipse.
  const double slope = c.m * ((x1 - cx) * (x1 - cx) - (x0 - cx) * (x0 - cx)) / 2.0;
  return slope + (x1 - x0) * c.cy + (c.kind == ShearedArc::Kind::Upper ? arc : -arc);
}

void curve_crossings(std::vector<float>& out, const BoundaryCurve& a, const BoundaryCurve& b,
                     float x_lo, float x_hi) {
  crossings(out, a, b, x_lo, x_hi, 256);
}

// Puts the line's height into A·u² + B·u·dy + C·dy² = 1, with u measured from the centre, and
// solves for u. No sampling is involved, so even a very short chord is found.
void ellipse_horizontal_line_crossings(std::vector<float>& out, const EllipseShape& e, float y,
                                       float x_lo, float x_hi) {
  const float th = e.rotate_degrees * 0.017453292f;
  const float c = std::cos(th), s = std::sin(th);
  const float ia = 1.0f / (e.a * e.a), ib = 1.0f / (e.b * e.b);
  const float A = c * c * ia + s * s * ib, B = 2.0f * c * s * (ia - ib),
              C = s * s * ia + c * c * ib;
  const float dy = y - e.cy;
  const float disc = (B * dy) * (B * dy) - 4.0f * A * (C * dy * dy - 1.0f);
  // A slightly negative discriminant is treated as a touching line. Both roots are then equal and
  // go in twice; distinct_xs later merges them.
  if (disc < -1e-6f) return;
  const float root = std::sqrt(std::max(disc, 0.0f));
  for (float sign : {-1.0f, 1.0f}) {
    const float x = e.cx + (-B * dy + sign * root) / (2.0f * A);
    if (x_lo + 1e-6f < x && x < x_hi - 1e-6f) out.push_back(x);
  }
}

float axis_aligned_ellipse_pair_overlap_area(float c1x, float c1y, float a1, float b1, float c2x,
                                             float c2y, float a2, float b2, const Rect4f& box) {
  if (!(a1 > 0.0f && b1 > 0.0f && a2 > 0.0f && b2 > 0.0f)) return 0.0f;
  return axis_overlap({BK::EllipseUpper, {c1x, c1y, a1, b1}},
                      {BK::EllipseLower, {c1x, c1y, a1, b1}}, c1x - a1, c1x + a1,
                      {BK::EllipseUpper, {c2x, c2y, a2, b2}},
                      {BK::EllipseLower, {c2x, c2y, a2, b2}}, c2x - a2, c2x + a2, box);
}

float circle_axis_aligned_ellipse_clipped_overlap_area(float cx, float cy, float r, float ex,
                                                       float ey, float a, float b,
                                                       const Rect4f& box) {
  if (!(r > 0.0f && a > 0.0f && b > 0.0f)) return 0.0f;
  return axis_overlap({BK::CircleUpper, {cx, cy, r, 0}}, {BK::CircleLower, {cx, cy, r, 0}}, cx - r,
                      cx + r, {BK::EllipseUpper, {ex, ey, a, b}},
                      {BK::EllipseLower, {ex, ey, a, b}}, ex - a, ex + a, box);
}

float circle_axis_aligned_ellipse_overlap_area(float cx, float cy, float r, float ex, float ey,
                                               float a, float b) {
  // Builds a box that cuts nothing off: in x it is the range common to both shapes, in y it spans
  // both completely.
  const Rect4f window{std::max(cx - r, ex - a), std::min(cx + r, ex + a), std::min(cy - r, ey - b),
                      std::max(cy + r, ey + b)};
  return circle_axis_aligned_ellipse_clipped_overlap_area(cx, cy, r, ex, ey, a, b, window);
}

float rotated_ellipse_pair_overlap_area(const EllipseShape& e1, const EllipseShape& e2,
                                        const Rect4f& box) {
  const Sheared s1 = shear(e1), s2 = shear(e2);
  if (!s1.ok || !s2.ok) return 0.0f;
  const float x_lo = std::max({box[0], e1.cx - s1.upper.h, e2.cx - s2.upper.h});
  const float x_hi = std::min({box[1], e1.cx + s1.upper.h, e2.cx + s2.upper.h});
  if (!(x_lo < x_hi)) return 0.0f;
  const ShearedArc top{ShearedArc::Kind::Line, box[3]}, bottom{ShearedArc::Kind::Line, box[2]};
  std::vector<float> xs{x_lo, x_hi};
  // These exact line crossings come on top of the sampled ones for the same pairs below;
  // near-duplicates are merged before the strips are formed.
  ellipse_horizontal_line_crossings(xs, e1, box[2], x_lo, x_hi);
  ellipse_horizontal_line_crossings(xs, e1, box[3], x_lo, x_hi);
  ellipse_horizontal_line_crossings(xs, e2, box[2], x_lo, x_hi);
  ellipse_horizontal_line_crossings(xs, e2, box[3], x_lo, x_hi);
  // Takes all 15 pairs of the six curves, numbered in the order of the array, with the box top as
  // 4 and the box bottom as 5.
  pair_crossings(
      xs,
      std::array<const ShearedArc*, 6>{&s1.upper, &s1.lower, &s2.upper, &s2.lower, &top, &bottom},
      {{0, 1},
       {0, 2},
       {0, 3},
       {0, 4},
       {0, 5},
       {1, 2},
       {1, 3},
       {1, 4},
       {1, 5},
       {2, 3},
       {2, 4},
       {2, 5},
       {3, 4},
       {3, 5},
       {4, 5}},
      x_lo, x_hi, 384);
  return decompose(distinct_xs(std::move(xs)), std::array<ShearedArc, 3>{s1.upper, s2.upper, top},
                   std::array<ShearedArc, 3>{s1.lower, s2.lower, bottom}, sheared_arc_integral);
}

}  // namespace kelm::cg

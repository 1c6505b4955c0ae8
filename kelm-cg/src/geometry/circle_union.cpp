/*
 * Computes the area covered by a set of circles, either whole or within a box.
 * region_try_circle_union_area collects the circles and hands them to one of two methods:
 * circle_union_area sums boundary integrals over the exposed arcs, while
 * clipped_circles_union_area cuts the box into vertical slabs and integrates the covered bands.
 * The slab method describes band edges as SlabBoundary values, which boundary_at evaluates at one
 * abscissa and slab_boundary_integral integrates across the slab. Box entries are ordered x_min,
 * x_max, y_min, y_max.
 */
#include "kelm/cg/geometry/circle_union.hpp"
#include "membrane_math.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cg {
namespace {
using detail::kTwoPi;

// fmod keeps the sign of x, so a negative remainder is moved up by one turn: -0.5 becomes about
// 5.783.
float wrap_angle(float x) {
  float w = std::fmod(x, kTwoPi);
  if (w < 0.0f) w += kTwoPi;
  return w;
}

// A Line keeps its height in a; an arc keeps centre x, centre y and radius in a, b and c.
float boundary_at(const SlabBoundary& s, float m) {
  if (s.kind == SlabBoundary::Kind::Line) return s.a;
  const float u = m - s.a;
  const float h = std::sqrt(std::max(s.c * s.c - u * u, 0.0f));
  return s.kind == SlabBoundary::Kind::UpperArc ? s.b + h : s.b - h;
}

}  // namespace

std::optional<float> region_try_circle_union_area(const std::vector<const RegionGeometry*>& regions,
                                                  const Rect4f& box) {
  if (regions.size() > 64) return std::nullopt;
  std::vector<Circle> circles;
  bool inside = true;
  for (const RegionGeometry* g : regions) {
    if (g->shape != RegionGeometry::Shape::Circle) return std::nullopt;
    const Circle c{g->center_angstrom[0], g->center_angstrom[1], g->radius_angstrom[0]};
    // Written as a negation so that a NaN radius is skipped along with zero and negative ones.
    if (!(c.r > 0.0f)) continue;
    circles.push_back(c);
    inside = inside && box[0] <= c.cx - c.r && c.cx + c.r <= box[1] && box[2] <= c.cy - c.r &&
             c.cy + c.r <= box[3];
  }
  if (circles.empty()) return 0.0f;
  return inside ? circle_union_area(circles) : clipped_circles_union_area(circles, box);
}

float circle_union_area(const std::vector<Circle>& cs) {
  float total = 0.0f;
  std::vector<float> angles;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const Circle& ci = cs[i];
    // Seeding both ends gives an uncut circle one full arc: a lone circle of radius 2 yields 0.5 ·
    // 4 · 2π = 4π.
    angles.assign({0.0f, kTwoPi});
    bool hidden = false;
    for (std::size_t j = 0; j < cs.size() && !hidden; ++j) {
      if (j == i) continue;
      const Circle& cj = cs[j];
      const float dx = cj.cx - ci.cx, dy = cj.cy - ci.cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const bool j_covers_i = cj.r + 1e-5f >= ci.r + d;
      const bool i_covers_j = ci.r + 1e-5f >= cj.r + d;
      // Of circles that cover each other within the tolerance one has to survive: the larger, or
      // for equal radii the one listed first.
      if (j_covers_i && !i_covers_j)
        hidden = true;
      else if (j_covers_i && i_covers_j)
        hidden = cj.r > ci.r || (cj.r == ci.r && j < i);
      if (hidden) break;
      // Separate, tangent and nested pairs give no cuts; this also keeps d = 0 out of the division
      // below.
      if (d >= ci.r + cj.r - 1e-5f || d <= std::fabs(ci.r - cj.r) + 1e-5f) continue;
      const float phi = std::atan2(dy, dx);
      // Law of cosines for half the angle hidden by the other circle: two unit circles at distance
      // 1 give acos(0.5), so 60 degrees either side of phi.
      const float alpha = std::acos(
          std::clamp((d * d + ci.r * ci.r - cj.r * cj.r) / (2.0f * ci.r * d), -1.0f, 1.0f));
      angles.push_back(wrap_angle(phi - alpha));
      angles.push_back(wrap_angle(phi + alpha));
    }
    if (hidden) continue;
    std::sort(angles.begin(), angles.end());
    std::vector<float> kept;
    for (float a : angles)
      if (kept.empty() || !(std::fabs(a - kept.back()) < 1e-6f)) kept.push_back(a);
    // No outline is crossed between neighbouring cuts, so the midpoint decides for the whole arc.
    // Arcs run counter-clockwise on their own circle, which makes those around an enclosed hole
    // subtract its area.
    const auto arc = [&](float t1, float t2) {
      const float mu = (t1 + t2) * 0.5f;
      const float px = ci.cx + ci.r * std::cos(mu), py = ci.cy + ci.r * std::sin(mu);
      for (std::size_t j = 0; j < cs.size(); ++j) {
        if (j == i) continue;
        const float ex = px - cs[j].cx, ey = py - cs[j].cy;
        if (cs[j].r * cs[j].r - 1e-5f > ex * ex + ey * ey) return;
      }
      total += 0.5f * (ci.r * ci.cx * (std::sin(t2) - std::sin(t1)) -
                       ci.r * ci.cy * (std::cos(t2) - std::cos(t1)) + ci.r * ci.r * (t2 - t1));
    };
    for (std::size_t k = 0; k + 1 < kept.size(); ++k)
      if (kept[k] < kept[k + 1]) arc(kept[k], kept[k + 1]);
    // Closes the turn when the merging above dropped the 2π entry in favour of a cut just below
    // it.
    if (!kept.empty() && kept.back() < kept.front() + kTwoPi)
      arc(kept.back(), kept.front() + kTwoPi);
  }
  return std::fabs(total);
}

// Slab edges are placed at circle extremes, box-edge crossings and circle crossings, so that
// within a slab the arcs keep their vertical order and the midpoint can stand for the whole slab.
float clipped_circles_union_area(const std::vector<Circle>& cs, const Rect4f& box) {
  const float x_min = box[0], x_max = box[1], y_min = box[2], y_max = box[3];
  std::vector<float> ev{x_min, x_max};
  const auto offer = [&](float x) {
    if (x_min + 1e-6f < x && x < x_max - 1e-6f) ev.push_back(x);
  };
  for (const Circle& c : cs) {
    offer(c.cx - c.r);
    offer(c.cx + c.r);
    for (float edge : {y_min, y_max})
      if (std::fabs(edge - c.cy) < c.r) {
        const float w = std::sqrt(c.r * c.r - (edge - c.cy) * (edge - c.cy));
        offer(c.cx - w);
        offer(c.cx + w);
      }
  }
  for (std::size_t j = 0; j < cs.size(); ++j)
    for (std::size_t k = j + 1; k < cs.size(); ++k) {
      const Circle &cj = cs[j], &ck = cs[k];
      const float dx = ck.cx - cj.cx, dy = ck.cy - cj.cy;
      const float q = dx * dx + dy * dy;
      if (q <= 1e-12f) continue;
      const float d = std::sqrt(q);
      if (d >= cj.r + ck.r - 1e-6f || d <= std::fabs(cj.r - ck.r) + 1e-6f) continue;
      // a runs from cj's centre to the common chord and h is half that chord: radii 5 and 5 at
      // distance 6 give a = 3, h = 4.
      const float a = (q + cj.r * cj.r - ck.r * ck.r) / (2.0f * d);
      const float h2 = cj.r * cj.r - a * a;
      if (h2 <= 1e-12f) continue;
      const float h = std::sqrt(h2);
      offer(cj.cx + (dx / d) * a - (dy / d) * h);
      offer(cj.cx + (dx / d) * a + (dy / d) * h);
    }
  std::sort(ev.begin(), ev.end());
  std::vector<float> xs;
  for (float x : ev)
    if (xs.empty() || !(std::fabs(x - xs.back()) < 1e-5f)) xs.push_back(x);

  double total = 0.0;
  std::vector<SlabInterval> iv;
  for (std::size_t s = 0; s + 1 < xs.size(); ++s) {
    const float g = xs[s], f = xs[s + 1];
    if (!(g < f)) continue;
    const float m = (g + f) * 0.5f;
    iv.clear();
    for (const Circle& c : cs) {
      if (!(std::fabs(m - c.cx) < c.r)) continue;
      const float h = std::sqrt(c.r * c.r - (m - c.cx) * (m - c.cx));
      const float top = c.cy + h, bottom = c.cy - h;
      if (y_min >= top || bottom >= y_max) continue;
      SlabInterval in;
      in.lower = y_min > bottom ? SlabBoundary{SlabBoundary::Kind::Line, y_min, 0, 0}
                                : SlabBoundary{SlabBoundary::Kind::LowerArc, c.cx, c.cy, c.r};
      in.upper = top > y_max ? SlabBoundary{SlabBoundary::Kind::Line, y_max, 0, 0}
                             : SlabBoundary{SlabBoundary::Kind::UpperArc, c.cx, c.cy, c.r};
      if (boundary_at(in.upper, m) > boundary_at(in.lower, m)) iv.push_back(in);
    }
    if (iv.empty()) continue;
    std::stable_sort(iv.begin(), iv.end(), [&](const SlabInterval& x, const SlabInterval& y) {
      return boundary_at(x.lower, m) < boundary_at(y.lower, m);
    });
    std::vector<SlabInterval> merged{iv.front()};
    for (std::size_t k = 1; k < iv.size(); ++k) {
      SlabInterval& last = merged.back();
      // Bands come sorted by lower edge, so only the last one can be joined: 1..4 and 3..6 become
      // 1..6, while 2..3 within 1..4 changes nothing.
      if (boundary_at(iv[k].lower, m) <= boundary_at(last.upper, m) + 1e-5f) {
        if (boundary_at(iv[k].upper, m) > boundary_at(last.upper, m)) last.upper = iv[k].upper;
      } else {
        merged.push_back(iv[k]);
      }
    }
    for (const auto& in : merged)
      total += slab_boundary_integral(in.upper, g, f) - slab_boundary_integral(in.lower, g, f);
  }
  return static_cast<float>(std::max(total, 0.0));
}

double slab_boundary_integral(const SlabBoundary& s, float x0, float x1) {
  const float width = x1 - x0;
  if (s.kind == SlabBoundary::Kind::Line) return static_cast<double>(width) * s.a;
  const float u0 = x0 - s.a, u1 = x1 - s.a;
  const double r = s.c;
  const auto G = [r](double u) {
    // The clamp keeps asin in its domain when a slab edge overshoots the circle by rounding. For r
    // = 1 from -1 to 1, G rises by π, whose half is the half disc.
    const double uc = std::clamp(u, -r, r);
    return r * r * std::asin(uc / r) + uc * std::sqrt(std::max(r * r - uc * uc, 0.0));
  };
  const double half = 0.5 * (G(u1) - G(u0));
  const double base = static_cast<double>(s.b) * width;
  return s.kind == SlabBoundary::Kind::UpperArc ? base + half : base - half;
}

}  // namespace kelm::cg

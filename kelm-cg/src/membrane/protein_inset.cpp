/*
 * Computes the area left inside a protein boundary after its edges retreat by a buffer distance b,
 * together with a flag telling whether the result counts as exact. protein_inset_area picks a
 * routine by shape: one ring, a list of rings, a ring with holes, or a nested ring set. Each
 * routine tries closed-form methods first, accepts one only when its spacing and convexity
 * conditions hold, and otherwise falls through to polygon overlay, grid sampling or plain sums.
 * Solids shrink by b and holes grow by b, so features that must not interact have to be 2b apart,
 * less a 1e-5 tolerance.
 */
#include "kelm/cg/membrane/protein_inset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "kelm/cg/geometry/polygon_union.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {
using detail::kPi;

using detail::nan_max;
using detail::nan_min;

bool convex(const VertexRing& r) { return r.size() >= 3 && ring_is_convex(r); }
bool simple(const VertexRing& r) { return r.size() <= 3 || !ring_self_crossing(r); }
using detail::even_odd;

AxisBox box_of(const std::vector<const VertexRing*>& rings) {
  // Starting from NaN relies on nan_min and nan_max dropping a NaN operand. With no points the box
  // stays NaN, which valid() rejects.
  AxisBox b{NAN, NAN, NAN, NAN};
  for (const VertexRing* r : rings)
    for (const auto& p : *r) {
      b.min_x = nan_min(b.min_x, p[0]), b.max_x = nan_max(b.max_x, p[0]);
      b.min_y = nan_min(b.min_y, p[1]), b.max_y = nan_max(b.max_y, p[1]);
    }
  return b;
}
bool valid(const AxisBox& b) {
  return std::isfinite(b.min_x) && b.min_x < b.max_x && b.min_y < b.max_y;
}
// Overlap on an axis gives a gap of 0 there, so overlapping boxes are at distance 0. Gaps of 3 in
// x and 4 in y give 5.
float box_distance(const AxisBox& p, const AxisBox& q) {
  const float dx = q.min_x - p.max_x > 0 ? q.min_x - p.max_x
                                         : (p.min_x - q.max_x > 0 ? p.min_x - q.max_x : 0.0f);
  const float dy = q.min_y - p.max_y > 0 ? q.min_y - p.max_y
                                         : (p.min_y - q.max_y > 0 ? p.min_y - q.max_y : 0.0f);
  return std::sqrt(dx * dx + dy * dy);
}
namespace SYLO_UNITY_ID {
// Measures between outlines only, so a ring nested inside another yields the gap between their
// edges. The modulo closes each ring, and an empty ring gives infinity.
float edge_distance(const VertexRing& a, const VertexRing& b) {
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      best =
          nan_min(best, segment_distance(a[i], a[(i + 1) % a.size()], b[j], b[(j + 1) % b.size()]));
  return best;
}
}  // namespace SYLO_UNITY_ID
// Area of a convex ring grown by b with rounded corners: the ring itself, a strip of width b along
// the perimeter, and one full disc from the corners. A 10 by 10 square with b = 1 gives 40 + 100 +
// 3.14 = 143.14.
float grown_ring(const VertexRing& h, float b) {
  return ((ring_perimeter(h) * b) + ring_area(h)) + (b * b) * kPi;
}
float grown_box(const AxisBox& x, float b) {
  const float w = std::max(x.max_x - x.min_x, 0.0f), h = std::max(x.max_y - x.min_y, 0.0f);
  return ((w + h) * 2.0f * b + w * h) + (b * b) * kPi;
}
VertexRing ccw(VertexRing r) {
  ring_make_counter_clockwise(r);
  return r;
}

// Samples of a half-ångström grid inside some ring and at least b from its
// edges, 0.25 Å² each.
float sample_grid(const AxisBox& box, const std::vector<const VertexRing*>& rings, float b) {
  const auto count = [](float v) -> std::uint64_t {
    // The negated comparison also sends NaN to 0. Large values saturate because converting an
    // out-of-range float to an integer is undefined.
    if (!(v > 0.0f)) return 0;
    return v >= 1.8446744e19f ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(v);
  };
  const std::uint64_t nx = count(std::ceil(2.0f * (box.max_x - box.min_x)));
  const std::uint64_t ny = count(std::ceil(2.0f * (box.max_y - box.min_y)));
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < nx; ++i)
    for (std::uint64_t j = 0; j < ny; ++j) {
      // Samples sit at cell centres, so the first is 0.25 from the box's minimum. A 10 by 10 box
      // is covered by 20 by 20 samples.
      const Point2f p{box.min_x + (static_cast<float>(i) + 0.5f) * 0.5f,
                      box.min_y + (static_cast<float>(j) + 0.5f) * 0.5f};
      // The break counts a point once even where rings overlap. The distance is taken to the same
      // ring that contains the point, so this measures the union of the separately inset rings.
      for (const VertexRing* r : rings)
        if (r->size() >= 3 && even_odd(p, *r) && polygon_boundary_distance(p, *r) >= b) {
          ++n;
          break;
        }
    }
  return static_cast<float>(n) * 0.25f;
}

float overlay_area(const PolygonSet& set) {
  double sum = 0.0;
  for (const auto& p : set) {
    // Absolute values make the result independent of the winding of exteriors and holes.
    double a = std::fabs(closed_ring_signed_area(p.exterior));
    for (const auto& h : p.holes) a -= std::fabs(closed_ring_signed_area(h));
    sum += a;
  }
  return static_cast<float>(std::max(sum, 0.0));
}

// Treats rings as independent: an area shared by two rings is counted for both, and the flag
// reflects just the per-ring results.
InsetArea sum_rings(const std::vector<VertexRing>& rings, float b) {
  InsetArea out{0.0f, true};
  for (const auto& r : rings) {
    const InsetArea a = ring_inset_area(r, b);
    out.area += a.area;
    out.exact = out.exact && a.exact;
  }
  return out;
}

// The area covered by the rings together, not their sum. A near-zero buffer needs only a union;
// otherwise convex rings are inset one by one, and the remaining cases go to sampling, an offset
// of the merged shape, or a per-ring sum.
InsetArea ring_list(const std::vector<VertexRing>& rings, float b) {
  std::vector<const VertexRing*> all;
  for (const auto& r : rings) all.push_back(&r);
  if (b <= 1e-6f) {
    const bool empty_ring =
        std::any_of(rings.begin(), rings.end(), [](const VertexRing& r) { return r.empty(); });
    const AxisBox box = box_of(all);
    if (!empty_ring && valid(box)) {
      const auto clip = polygon_from_ring(box_ring(box));
      const auto u = clip ? polygon_ring_union(rings) : std::nullopt;
      if (clip && u) return {overlay_area(polygon_set_intersection(*u, *clip)), true};
      if (auto s = simple_polygon_union_area(rings, box)) return {*s, true};
    }
    return sum_rings(rings, b);
  }
  if (rings.size() < 25) {
    bool abandoned = false;
    std::vector<VertexRing> pieces;
    for (const auto& r : rings) {
      if (r.size() < 3 || !convex(r)) {
        abandoned = true;
        break;
      }
      // A missing inset abandons this whole method, while a ring that shrank to nothing is merely
      // left out of the pieces.
      auto inset = convex_ring_inset(r, b);
      if (!inset) {
        abandoned = true;
        break;
      }
      if (inset->size() >= 3 && std::fabs(ring_area(*inset)) > 1e-6f)
        pieces.push_back(std::move(*inset));
    }
    if (!abandoned) {
      // Every ring was consumed by the buffer, so zero is the true answer and not a failure.
      if (pieces.empty()) return {0.0f, true};
      std::vector<const VertexRing*> ps;
      for (const auto& p : pieces) ps.push_back(&p);
      const AxisBox box = box_of(ps);
      if (valid(box))
        if (auto s = simple_polygon_union_area(pieces, box)) return {*s, true};
    }
  }
  const bool all_convex =
      std::all_of(rings.begin(), rings.end(), [](const VertexRing& r) { return convex(r); });
  // Reached with 25 or more rings, or when the piecewise method gave no result. A single pair
  // within 1e-5 is enough to switch to sampling, since a plain sum would count shared area twice.
  if (all_convex) {
    for (std::size_t i = 0; i < rings.size(); ++i)
      for (std::size_t j = i + 1; j < rings.size(); ++j)
        if (ring_distance(rings[i], rings[j]) <= 1e-5f) {
          const AxisBox box = box_of(all);
          if (!valid(box)) return {0.0f, false};
          return {sample_grid(box, all, b), false};
        }
    return sum_rings(rings, b);
  }
  // Here the rings are merged before shrinking, so borders shared by touching rings vanish instead
  // of being inset from both sides.
  if (auto u = polygon_ring_union(rings)) {
    PolygonSet shrunk = polygon_offset(*u, -static_cast<double>(b));
    for (auto& p : shrunk) p = polygon_simplify(p, 1e-7);
    return {overlay_area(shrunk), false};
  }
  return sum_rings(rings, b);
}

// The exterior shrinks by b and each hole grows by b. Methods run from the most restrictive shape
// to the most general, and a failed condition falls through to the next one.
InsetArea ring_with_holes(const VertexRing& e, const std::vector<VertexRing>& holes, float b) {
  if (b <= 1e-6f) {
    bool close = false;
    for (std::size_t i = 0; i < holes.size() && !close; ++i)
      for (std::size_t j = i + 1; j < holes.size() && !close; ++j)
        close = ring_distance(holes[i], holes[j]) <= 1e-5f;
    // Touching or overlapping holes cannot simply be subtracted one after another, because their
    // common part would be removed twice.
    if (close)
      if (auto a = polygon_inset_difference_area(e, holes, b)) return {*a, true};
    float a = ring_area(e);
    for (const auto& h : holes) a -= ring_area(h);
    return {std::max(a, 0.0f), true};
  }
  // Two holes that each grow by b stay disjoint only if they start 2b apart; b = 1.5 asks for 3.
  // Writing the test as a negated >= makes a NaN distance fail.
  const auto pairs_apart = [&](auto distance) {
    for (std::size_t i = 0; i < holes.size(); ++i)
      for (std::size_t j = i + 1; j < holes.size(); ++j)
        if (!(distance(holes[i], holes[j]) >= 2 * b - 1e-5f)) return false;
    return true;
  };
  // Rectangle method.
  if (const auto a = axis_aligned_rectangle_inset_area(e, b)) {
    if (holes.empty() || *a <= 0.0f) return {*a, true};
    const AxisBox eb = box_of({&e});
    const AxisBox inner{eb.min_x + b, eb.max_x - b, eb.min_y + b, eb.max_y - b};
    if (eb.max_x - b <= eb.min_x + b || eb.max_y - b <= eb.min_y + b) return {0.0f, true};
    std::vector<AxisBox> boxes;
    bool ok = true;
    for (const auto& h : holes) {
      const auto hb = ring_as_axis_aligned_box(h);
      if (!hb) {
        ok = false;
        break;
      }
      // Clearance is measured to the already shrunk box, so a clearance of b means 2b from the
      // original edge. With b = 1 and an exterior from 0 to 10, the inner box runs from 1 to 9 and
      // a hole starting at 2 just passes.
      const float clearance = std::min({hb->min_x - inner.min_x, inner.max_x - hb->max_x,
                                        hb->min_y - inner.min_y, inner.max_y - hb->max_y});
      if (!(clearance >= b - 1e-5f)) {
        ok = false;
        break;
      }
      boxes.push_back(*hb);
    }
    for (std::size_t i = 0; ok && i < boxes.size(); ++i)
      for (std::size_t j = i + 1; ok && j < boxes.size(); ++j)
        ok = box_distance(boxes[i], boxes[j]) >= 2 * b - 1e-5f;
    if (ok) return {std::max(*a - buffered_rectangles_area(boxes, b), 0.0f), true};
  }
  // Convex method.
  if (e.size() >= 3) {
    bool ok = convex(e) && std::all_of(holes.begin(), holes.end(),
                                       [](const VertexRing& h) { return convex(h); });
    if (ok) {
      if (auto inset = convex_ring_inset(ccw(e), b)) {
        if (inset->size() < 3) return {0.0f, true};
        const float a = ring_area(*inset);
        if (holes.empty() || a <= 1e-6f) return {a, true};
        float grown = 0.0f;
        for (const auto& h0 : holes) {
          const VertexRing h = ccw(h0);
          // The inset is convex, so if each vertex of a hole lies inside it and at least b from
          // its boundary, the whole grown hole fits. Otherwise subtracting its full grown area
          // would remove too much.
          for (const auto& v : h)
            if (!even_odd(v, *inset) || !(polygon_boundary_distance(v, *inset) >= b)) ok = false;
          grown += grown_ring(h, b);
        }
        if (ok && pairs_apart(
                      [](const VertexRing& x, const VertexRing& y) { return ring_distance(x, y); }))
          return {std::max(a - grown, 0.0f), true};
      }
    }
    // Simple-polygon method.
    bool simple_ok = simple(e);
    for (const auto& h : holes) simple_ok = simple_ok && h.size() >= 3 && simple(h);
    if (simple_ok) {
      if (const auto a = ring_inset_area_estimate(e, b)) {
        if (holes.empty() || *a <= 1e-6f) return {*a, true};
        const VertexRing ec = ccw(e);
        bool ok2 = true;
        for (const auto& h0 : holes) {
          const VertexRing h = ccw(h0);
          for (const auto& v : h) ok2 = ok2 && even_odd(v, ec);
          // Vertices inside the outline are not enough when it may be concave, because a hole's
          // edge can still run close to a reflex corner. Hence the edge-to-edge check as well.
          ok2 = ok2 && SYLO_UNITY_ID::edge_distance(h, ec) >= 2 * b - 1e-5f;
          const auto m = ring_min_nonadjacent_edge_distance(h);
          // Opposite edges of a hole closer than 2b could meet as it grows, for instance across a
          // notch, and the grown area would then overlap itself.
          ok2 = ok2 && m && *m > 2 * b + 1e-5f;
        }
        if (ok2 && pairs_apart([](const VertexRing& x, const VertexRing& y) {
              return ring_distance(x, y);
            }))
          return {std::max(*a - buffered_rings_area(holes, b), 0.0f), true};
      }
    }
  }
  // No closed form applied, so the general overlay decides and the result is marked inexact.
  if (auto a = polygon_inset_difference_area(e, holes, b)) return {*a, false};
  const InsetArea a = ring_inset_area(e, b);
  float s = 0.0f;
  // Last resort: the holes are subtracted at their original size, without the buffer, so the
  // result can be exact only when there are none.
  for (const auto& h : holes) s += ring_area(h);
  return {std::max(a.area - s, 0.0f), a.exact && holes.empty()};
}

// The parent of ring i among rings one level shallower that contain it; the
// smallest by `size`, the first on ties.
template <class Contains, class Size>
std::optional<std::size_t> parent_of(std::size_t i, const std::vector<std::uint64_t>& depth,
                                     Contains contains, Size size, std::size_t n) {
  std::optional<std::size_t> p;
  for (std::size_t j = 0; j < n; ++j) {
    if (j == i || depth[j] + 1 != depth[i] || !contains(j, i)) continue;
    if (!p || size(j) < size(*p)) p = j;
  }
  return p;
}

// Rings alternate by nesting depth: even depths are solid, odd depths are holes. Areas 100, 36 and
// 4 at depths 0, 1 and 2 give 100 - 36 + 4 = 68 when b is near zero.
InsetArea ring_set(const std::vector<VertexRing>& rings, float b) {
  const auto depth = collect_region_points(rings);
  const std::size_t n = rings.size();
  if (b <= 1e-6f) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
      s += depth[i] % 2 == 0 ? ring_area(rings[i]) : -ring_area(rings[i]);
    return {std::max(s, 0.0f), true};
  }
  // Box method.
  std::vector<AxisBox> boxes;
  for (const auto& r : rings)
    if (auto bx = ring_as_axis_aligned_box(r)) boxes.push_back(*bx);
  // Boxes are later indexed by ring number, which lines up with depth only if every ring produced
  // a box.
  if (n > 0 && boxes.size() == n) {
    bool ok = true;
    const auto inside = [&](std::size_t j, std::size_t i) {
      const AxisBox &I = boxes[i], &J = boxes[j];
      // The margin of 1e-5 means a box touching its container's side does not count as inside; the
      // ring then has no parent and the box method is given up.
      return I.min_x > J.min_x + 1e-5f && J.max_x - 1e-5f > I.max_x && I.min_y > J.min_y + 1e-5f &&
             J.max_y - 1e-5f > I.max_y;
    };
    const auto size = [&](std::size_t j) {
      return std::max(boxes[j].max_x - boxes[j].min_x, 0.0f) *
             std::max(boxes[j].max_y - boxes[j].min_y, 0.0f);
    };
    for (std::size_t i = 0; ok && i < n; ++i) {
      if (depth[i] == 0) continue;
      const auto p = parent_of(i, depth, inside, size, n);
      if (!p) {
        ok = false;
        break;
      }
      const AxisBox &I = boxes[i], &P = boxes[*p];
      // A hole grows by b towards a parent that shrinks by b, so their sides need 2b between them.
      ok = std::min({I.min_x - P.min_x, P.max_x - I.max_x, I.min_y - P.min_y, P.max_y - I.max_y}) >=
           2 * b - 1e-5f;
    }
    for (std::size_t i = 0; ok && i < n; ++i)
      for (std::size_t j = i + 1; ok && j < n; ++j)
        if (depth[i] % 2 == 1 && depth[i] == depth[j])
          ok = box_distance(boxes[i], boxes[j]) >= 2 * b - 1e-5f;
    if (ok) {
      float s = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const AxisBox& x = boxes[i];
        // For a 10 by 10 solid with a centred 2 by 2 hole and b = 1, the solid leaves 8 * 8 = 64,
        // the hole takes 4 + 8 + 3.14 = 15.14, and the result is 48.86.
        if (depth[i] % 2 == 0)
          s += std::max((x.max_x - b) - (x.min_x + b), 0.0f) *
               std::max((x.max_y - b) - (x.min_y + b), 0.0f);
        else
          s -= grown_box(x, b);
      }
      return {std::max(s, 0.0f), true};
    }
  }
  const bool all3 =
      std::all_of(rings.begin(), rings.end(), [](const VertexRing& r) { return r.size() >= 3; });
  std::vector<VertexRing> cc;
  for (const auto& r : rings) cc.push_back(ccw(r));
  // Checks vertices only; nested_ok follows up with an edge distance to the chosen parent, which
  // rejects rings whose edges cross.
  const auto contains_all = [&](std::size_t j, std::size_t i) {
    return std::all_of(cc[i].begin(), cc[i].end(),
                       [&](const Point2f& v) { return even_odd(v, cc[j]); });
  };
  const auto area_of = [&](std::size_t j) { return ring_area(cc[j]); };
  // Verifies that every nested ring has a parent at least 2b away and that rings of equal depth
  // keep the same spacing. The convex method compares holes alone; the simple-polygon method
  // passes true to compare solids too, using ring_distance instead of the edge distance.
  const auto nested_ok = [&](bool solids_too) {
    for (std::size_t i = 0; i < n; ++i) {
      if (depth[i] == 0) continue;
      const auto p = parent_of(i, depth, contains_all, area_of, n);
      if (!p || !(SYLO_UNITY_ID::edge_distance(cc[i], cc[*p]) >= 2 * b - 1e-5f)) return false;
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        if (depth[i] != depth[j] || (!solids_too && depth[i] % 2 == 0)) continue;
        const float d =
            solids_too ? ring_distance(cc[i], cc[j]) : SYLO_UNITY_ID::edge_distance(cc[i], cc[j]);
        if (!(d >= 2 * b - 1e-5f)) return false;
      }
    return true;
  };
  // Convex method.
  if (all3 &&
      std::all_of(rings.begin(), rings.end(), [](const VertexRing& r) { return convex(r); }) &&
      nested_ok(false)) {
    bool ok = true;
    float s = 0.0f;
    for (std::size_t i = 0; i < n && ok; ++i) {
      if (depth[i] % 2 == 0) {
        auto inset = convex_ring_inset(cc[i], b);
        if (!inset)
          ok = false;
        else
          s += inset->size() >= 3 ? ring_area(*inset) : 0.0f;
      } else {
        s -= grown_ring(cc[i], b);
      }
    }
    if (ok) return {std::max(s, 0.0f), true};
  }
  // Simple-polygon method.
  if (all3 &&
      std::all_of(rings.begin(), rings.end(), [](const VertexRing& r) { return simple(r); })) {
    // Each ring needs its non-adjacent edges more than 2b apart, so that a solid is not pinched
    // apart as it shrinks and a hole does not run into itself as it grows.
    bool ok = std::all_of(cc.begin(), cc.end(), [&](const VertexRing& r) {
      const auto m = ring_min_nonadjacent_edge_distance(r);
      return m && *m > 2 * b + 1e-5f;
    });
    ok = ok && nested_ok(true);
    float s = 0.0f;
    for (std::size_t i = 0; i < n && ok; ++i) {
      if (depth[i] % 2 == 0) {
        const auto a = ring_inset_area_estimate(cc[i], b);
        if (!a)
          ok = false;
        else
          s += *a;
      } else {
        s -= grown_ring(cc[i], b);
      }
    }
    if (ok) return {std::max(s, 0.0f), true};
  }
  float s = 0.0f;
  bool exact = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Fallback without spacing checks: solids are inset one by one and holes are removed at their
    // original size. The flag survives only if every ring has depth 0 and an exact inset.
    if (depth[i] % 2 == 0) {
      const InsetArea a = ring_inset_area(rings[i], b);
      s += a.area;
      exact = exact && a.exact && depth[i] == 0;
    } else {
      s -= ring_area(rings[i]);
      exact = false;
    }
  }
  return {std::max(s, 0.0f), exact};
}

}  // namespace

// Tries the rectangle formula, then the convex inset, then the estimate, and samples a grid only
// when all of them decline. A zero or negative b returns the plain area, so a negative buffer
// never enlarges the ring.
InsetArea ring_inset_area(const VertexRing& r, float b) {
  if (b <= 0.0f) return {r.size() < 3 ? 0.0f : ring_area(r), true};
  if (const auto a = axis_aligned_rectangle_inset_area(r, b)) return {*a, true};
  // Comes after the rectangle test, so a degenerate ring reports zero as inexact here, but as
  // exact when b is not positive.
  if (r.size() < 3) return {0.0f, false};
  if (convex(r)) {
    if (b <= 1e-6f) return {ring_area(r), true};
    // None only for an edge too short to offset: go on to the estimate.
    if (const auto inset = convex_ring_inset(r, b))
      return {inset->empty() ? 0.0f : ring_area(*inset), true};
  }
  if (const auto a = ring_inset_area_estimate(r, b)) return {*a, true};
  return {sample_grid(box_of({&r}), {&r}, b), false};
}

InsetArea protein_inset_area(const ProteinBoundary& shape) {
  return std::visit(
      [](const auto& v) -> InsetArea {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProteinBoundary::Circle>) {
          // A circle's area depends on its radius alone; no buffer is applied at this point.
          return {(v.radius * v.radius) * kPi, true};
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Polygon>) {
          return ring_inset_area(v.ring, v.buffer_angstrom);
        } else if constexpr (std::is_same_v<T, ProteinBoundary::Components>) {
          return ring_list(v.rings, v.buffer_angstrom);
        } else if constexpr (std::is_same_v<T, ProteinBoundary::PolygonWithHoles>) {
          return ring_with_holes(v.exterior, v.holes, v.buffer_angstrom);
        } else {
          // Takes every remaining alternative, so a new shape type without rings and
          // buffer_angstrom fails to compile until it gets its own branch.
          return ring_set(v.rings, v.buffer_angstrom);
        }
      },
      shape.shape);
}

}  // namespace kelm::cg

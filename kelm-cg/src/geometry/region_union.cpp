/*
 * Measures the area covered by a set of shapes inside a box, counting overlaps once.
 * region_union_area works down a ladder: first a check for nothing to measure, then exact methods
 * from an ordered table, then a polygonized union, and last a sampled grid with an error estimate.
 * The first step to answer decides both the area and the label. One table row,
 * region_try_component_mixed_region_union_area, splits the regions into groups that do not overlap
 * and runs the other rows on each group. The proof scope opened in region_union_area must outlive
 * these steps, because they share what it remembers.
 */
#include "kelm/cg/geometry/region_union.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "kelm/cg/geometry/exact_union.hpp"
#include "kelm/cg/geometry/list_builders.hpp"
#include "kelm/cg/geometry/polygon_overlay.hpp"
#include "thread_scratch.hpp"
#include "membrane_math.hpp"

namespace kelm::cg {
namespace {

using detail::Shape;

using detail::nan_max;
using detail::nan_min;

using detail::rect4;

// One row of the ladder: the label is reported with the area when the method answers. An empty
// optional from the method means it declines and the next row gets its turn.
struct LabelledMethod {
  const char* label;
  UnionMethod method;
};

// This adapter and the two after it exist because the table needs one signature, while these
// methods take the box in the form rect4 produces.
std::optional<float> circle_union(const RegionList& r, const AxisBox& b) {
  return region_try_circle_union_area(r, rect4(b));
}
std::optional<float> similar_ellipses(const RegionList& r, const AxisBox& b) {
  return region_try_similar_oriented_ellipse_union_area(r, rect4(b));
}
std::optional<float> disjoint_ellipses(const RegionList& r, const AxisBox& b) {
  return region_try_disjoint_ellipse_union_area(r, rect4(b));
}
// This adapter and the next bind the kind argument, so one shared method fills two table rows,
// each with its own label.
std::optional<float> circle_polygons_mixed(const RegionList& r, const AxisBox& b) {
  return region_try_convex_polygons_disjoint_mixed_shapes_union_area(r, b, "circle");
}
std::optional<float> ellipse_polygons_mixed(const RegionList& r, const AxisBox& b) {
  return region_try_convex_polygons_disjoint_mixed_shapes_union_area(r, b, "ellipse");
}

// The exact methods in the order the union tries them (rows 1 to 42).
constexpr LabelledMethod kMethods[] = {
    {"exact_convex_polygon_union", region_try_convex_polygon_union_area},
    {"exact_disjoint_simple_polygon_union", region_try_disjoint_simple_polygon_union_area},
    {"exact_simple_polygon_union", region_try_simple_polygon_union_area},
    {"exact_rectangle_simple_polygon_union", region_try_rectangle_simple_polygon_union_area},
    {"exact_circle_union", circle_union},
    {"exact_similar_oriented_ellipse_union", similar_ellipses},
    {"exact_disjoint_ellipse_union", disjoint_ellipses},
    {"exact_axis_aligned_ellipse_pair_union", region_try_axis_aligned_ellipse_pair_union_area},
    {"exact_rotated_ellipse_pair_union", region_try_rotated_ellipse_pair_union_area},
    {"exact_circle_axis_aligned_rectangle_union",
     region_try_circle_axis_aligned_rectangle_union_area},
    {"exact_circles_axis_aligned_rectangle_union",
     region_try_circles_axis_aligned_rectangle_union_area},
    {"exact_circle_axis_aligned_rectangles_union",
     region_try_circle_axis_aligned_rectangles_union_area},
    {"exact_circles_axis_aligned_rectangles_union",
     region_try_circles_axis_aligned_rectangles_union_area},
    {"exact_circle_rotated_rectangle_union", region_try_circle_rotated_rectangle_union_area},
    {"exact_circle_convex_polygon_union", region_try_circle_convex_polygon_union_area},
    {"exact_circle_convex_polygons_union", region_try_circle_convex_polygons_union_area},
    {"exact_disjoint_circles_convex_polygons_union",
     region_try_disjoint_circles_convex_polygons_union_area},
    {"exact_circle_simple_polygons_union", region_try_circle_simple_polygons_union_area},
    {"exact_circle_simple_polygon_union", region_try_circle_simple_polygon_union_area},
    {"exact_ellipse_convex_polygon_union", region_try_ellipse_convex_polygon_union_area},
    {"exact_ellipse_simple_polygons_union", region_try_ellipse_simple_polygons_union_area},
    {"exact_ellipse_simple_polygon_union", region_try_ellipse_simple_polygon_union_area},
    {"exact_axis_aligned_ellipse_axis_aligned_rectangle_union",
     region_try_axis_aligned_ellipse_axis_aligned_rectangle_union_area},
    {"exact_rotated_ellipse_axis_aligned_rectangle_union",
     region_try_rotated_ellipse_axis_aligned_rectangle_union_area},
    {"exact_ellipse_axis_aligned_rectangles_union",
     region_try_ellipse_axis_aligned_rectangles_union_area},
    {"exact_disjoint_ellipses_axis_aligned_rectangles_union",
     region_try_disjoint_ellipses_axis_aligned_rectangles_union_area},
    {"exact_ellipse_convex_polygons_union", region_try_ellipse_convex_polygons_union_area},
    {"exact_oriented_ellipse_rotated_rectangle_union",
     region_try_oriented_ellipse_rotated_rectangle_union_area},
    {"exact_circle_oriented_ellipse_union", region_try_circle_oriented_ellipse_union_area},
    {"exact_clipped_circle_rotated_ellipse_union",
     region_try_clipped_circle_rotated_ellipse_union_area},
    {"exact_circle_disjoint_ellipses_union", region_try_circle_disjoint_ellipses_union_area},
    {"exact_ellipse_disjoint_circles_union", region_try_ellipse_disjoint_circles_union_area},
    {"exact_circle_convex_polygons_disjoint_mixed_shapes_union", circle_polygons_mixed},
    {"exact_ellipse_convex_polygons_disjoint_mixed_shapes_union", ellipse_polygons_mixed},
    {"exact_circle_convex_polygons_disjoint_ellipses_union",
     region_try_circle_convex_polygons_disjoint_ellipses_union_area},
    {"exact_ellipse_convex_polygons_disjoint_circles_union",
     region_try_ellipse_convex_polygons_disjoint_circles_union_area},
    {"exact_disjoint_mixed_region_union", region_try_disjoint_mixed_region_union_area},
    {"exact_component_mixed_region_union", region_try_component_mixed_region_union_area},
    {"exact_circle_disjoint_mixed_shapes_union",
     region_try_circle_disjoint_mixed_shapes_union_area},
    {"exact_ellipse_disjoint_mixed_shapes_union",
     region_try_ellipse_disjoint_mixed_shapes_union_area},
    {"exact_rectangle_disjoint_mixed_shapes_union",
     region_try_rectangle_disjoint_mixed_shapes_union_area},
    {"exact_convex_polygon_disjoint_mixed_shapes_union",
     region_try_convex_polygon_disjoint_mixed_shapes_union_area},
};
// Zero-based positions in kMethods, used by the component method to treat these two rows
// specially. Adding, removing or moving a row above them shifts both numbers, and nothing checks
// that they still match.
constexpr std::size_t kDisjointRow = 36, kComponentRow = 37;

// Every region a rectangle passing the axis-aligned test: their clipped
// boxes' union, which always answers.
std::optional<float> axis_aligned_rectangles(const RegionList& regions, const AxisBox& box) {
  // An empty list would pass this loop, but both callers in this file pass at least one region.
  for (const RegionGeometry* g : regions)
    if (g->shape != Shape::Rectangle || !rotation_is_axis_aligned(g->rotate_degrees))
      return std::nullopt;
  return region_try_axis_aligned_rectangle_union_area(
      collect_clipped_axis_aligned_rectangles(regions, box));
}

// An exact result carries an error of zero, not an absent one, and sets the last flag to true. The
// sampled and polygonized results set that flag to false.
RegionAreaEstimate exact(const char* label, float area) { return {label, 0.0f, area, true}; }

// Boundary length of one unclipped region, used only to size the grid's error bound. Negative
// radii and sizes count as zero so that they cannot reduce the sum.
float region_perimeter(const RegionGeometry& g) {
  switch (g.shape) {
    case Shape::Circle:
      return std::max(g.radius_angstrom[0], 0.0f) * 6.2831855f;
    case Shape::Ellipse: {
      const float a = std::max(g.radius_angstrom[0], 0.0f),
                  b = std::max(g.radius_angstrom[1], 0.0f);
      // With both radii zero the quotient below would be 0/0, so a flat ellipse returns early with
      // no boundary.
      if (a == 0.0f || b == 0.0f) return 0.0f;
      // Ramanujan's approximation for the perimeter of an ellipse. Radii 3 and 1 give t = (2/4)^2
      // = 0.25 and a perimeter of about 13.36; equal radii give t = 0 and the circle's 2 pi r.
      const float t = ((a - b) / (a + b)) * ((a - b) / (a + b));
      return 3.1415927f * (a + b) * (1.0f + 3.0f * t / (10.0f + std::sqrt(4.0f - 3.0f * t)));
    }
    case Shape::Rectangle:
      return 2.0f * (std::max(g.size_angstrom[0], 0.0f) + std::max(g.size_angstrom[1], 0.0f));
    case Shape::Polygon: {
      const VertexRing r = region_polygon_vertices(g);
      if (r.size() < 2) return 0.0f;
      float sum = 0.0f;
      for (std::size_t i = 0; i < r.size(); ++i) {
        // The modulo joins the last vertex back to the first, so the ring need not repeat its
        // first vertex. A ring of two vertices counts its single edge twice, there and back.
        const auto &p = r[i], &q = r[(i + 1) % r.size()];
        sum += std::hypot(q[0] - p[0], q[1] - p[1]);
      }
      return sum;
    }
  }
  return 0.0f;
}

// Whether some method measuring a group of three or more overlapping
// regions might take these kinds: each needs its list to be of one or two
// kinds, or to have exactly one region of the kind it leads with, or no
// ellipse at all (circles with convex polygons); the disjoint method never
// takes a connected group.
bool group_kinds_maybe_measured(const RegionGeometry* const* group, std::size_t size) {
  // Indexed by the numeric value of the shape, so the four kinds must have the values 0 to 3. A
  // fifth kind would need a larger array.
  std::size_t count[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < size; ++i) ++count[static_cast<int>(group[i]->shape)];
  const std::size_t circles = count[static_cast<int>(Shape::Circle)],
                    ellipses = count[static_cast<int>(Shape::Ellipse)],
                    rectangles = count[static_cast<int>(Shape::Rectangle)],
                    polygons = count[static_cast<int>(Shape::Polygon)];
  // A false answer makes the component method give up without trying any row, so a new table row
  // that accepts other mixes needs a matching case here. Two circles, two ellipses and two
  // rectangles fail every test; one circle with two ellipses and three rectangles passes through
  // the last one.
  if (circles + ellipses == size || rectangles + polygons == size) return true;
  if (circles + rectangles == size || ellipses + rectangles == size) return true;
  if (ellipses == 0) return true;
  return circles == 1 || ellipses == 1 || rectangles == 1 || polygons == 1;
}

// Converts a cell count to an integer without undefined behaviour, since casting a float outside
// the integer's range has no defined result.
std::uint64_t saturating_count(float v) {
  // Written as a negation so that NaN also gives zero, along with zero and negative values.
  if (!(v > 0.0f)) return 0;
  // The constant is 2^64 as a float, the first value that no longer fits. Infinity ends up here
  // too.
  if (v >= 1.8446744e19f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Area of one whole region, without clipping to a box. No error figure is given, and only
// rectangles and polygons are flagged exact.
RegionAreaEstimate region_single_area(const RegionGeometry& g) {
  switch (g.shape) {
    case Shape::Circle:
      // The factor is the area of a regular 64-sided polygon inscribed in a unit circle, 32 sin(2
      // pi / 64), slightly below pi. Radius 2 gives about 12.546 where the true circle has 12.566.
      // The ellipse scales the same polygon by its two radii.
      return {"analytic_circle_buffered_64_segment", std::nullopt,
              (g.radius_angstrom[0] * g.radius_angstrom[0]) * 3.1365485f, false};
    case Shape::Ellipse:
      return {"analytic_ellipse_buffered_64_segment", std::nullopt,
              (g.radius_angstrom[0] * 3.1365485f) * g.radius_angstrom[1], false};
    case Shape::Rectangle:
      return {"analytic_rectangle", std::nullopt, g.size_angstrom[0] * g.size_angstrom[1], true};
    case Shape::Polygon:
      return {"analytic_polygon_shoelace", std::nullopt, ring_area(region_polygon_vertices(g)),
              true};
  }
  return {};
}

RegionAreaEstimate region_union_area(const RegionList& regions, const AxisBox& box) {
  if (regions.empty()) return {"empty_region_union", std::nullopt, 0.0f, true};
  // Proofs, clipped areas and bounds are remembered for the whole call.
  const DisjointProofScope proofs(box, regions);
  std::optional<AxisBox> merged;
  for (const RegionGeometry* g : regions) {
    const auto b = region_bounding_box_remembered(*g);
    // A region without bounds adds nothing to the merged box but stays in the list handed to the
    // methods below.
    if (!b) continue;
    if (!merged) {
      merged = *b;
      continue;
    }
    merged->min_x = nan_min(merged->min_x, b->min_x),
    merged->max_x = nan_max(merged->max_x, b->max_x);
    merged->min_y = nan_min(merged->min_y, b->min_y),
    merged->max_y = nan_max(merged->max_y, b->max_y);
  }
  if (!merged) return {"empty_region_union_bounds", std::nullopt, 0.0f, true};
  // Only the grid and its error bound work on this smaller box, which spares sampling where no
  // region reaches. The exact and polygonized methods receive the full box.
  const AxisBox clipped{nan_max(merged->min_x, box.min_x), nan_min(merged->max_x, box.max_x),
                        nan_max(merged->min_y, box.min_y), nan_min(merged->max_y, box.max_y)};
  // The negated test also catches NaN extents, and regions that merely touch the box's edge count
  // as empty.
  if (!(clipped.max_x > clipped.min_x && clipped.max_y > clipped.min_y))
    return {"empty_clipped_region_union", std::nullopt, 0.0f, true};
  if (const auto a = axis_aligned_rectangles(regions, box))
    return exact("exact_axis_aligned_rectangle_union", *a);
  // Rows run strictly in table order and the first answer wins, so moving a row can change the
  // reported label even where the areas agree.
  for (const auto& m : kMethods)
    if (const auto a = m.method(regions, box)) return exact(m.label, *a);
  if (const auto a = region_polygonized_union_area(regions, box)) {
    // The bound for 0.05 cells is capped at 2 percent of the area, with the area taken as at least
    // 1. An area of 500 caps the error at 10, an area of 0.3 at 0.02.
    const float e = region_union_grid_error_bound(regions, clipped, 0.05f);
    return {"geo_polygonized_boolean_region_union", nan_min(e, 0.02f * std::max(*a, 1.0f)), *a,
            false};
  }
  // Last resort, which always yields a number. The error is the larger of the geometric bound and
  // the change between the two grids plus 0.25: areas of 102 and 100.5 give 1.75 for the second,
  // and the bound replaces it if higher.
  const float coarse = region_union_grid_area(regions, clipped, 1.0f);
  const float fine = region_union_grid_area(regions, clipped, 0.5f);
  const float e = region_union_grid_error_bound(regions, clipped, 0.5f);
  return {"adaptive_region_union_grid_fine_0.50A", nan_max(e, std::fabs(fine - coarse) + 0.25f),
          fine, false};
}

// Sums the areas of groups of regions that do not overlap one another. The sum equals the union
// because any two regions in different groups either have clipped bounds that do not meet or were
// proven disjoint. Declines when fewer than three regions reach the box, when there is a single
// group, or when any group cannot be measured.
std::optional<float> region_try_component_mixed_region_union_area(const RegionList& regions,
                                                                  const AxisBox& box) {
  if (regions.size() < 3) return std::nullopt;
  struct Kept {
    const RegionGeometry* g;
    AxisBox b;
  };
  // Working buffers leased together. Each is cleared, assigned or completely overwritten before it
  // is read, so nothing depends on earlier contents; a new buffer must keep to that.
  struct Work {
    std::vector<Kept> kept;
    std::vector<std::uint32_t> adjacency, first, stack, member, start, order;
    std::vector<bool> placed, measured;
    std::vector<float> areas;
    RegionList comp;
  };
  ScratchLease<Work> lease;
  Work& w = *lease;

  std::vector<Kept>& kept = w.kept;
  kept.clear();
  for (const RegionGeometry* g : regions) {
    const auto bb = region_bounding_box_remembered(*g);
    if (!bb) continue;
    const AxisBox c{nan_max(bb->min_x, box.min_x), nan_min(bb->max_x, box.max_x),
                    nan_max(bb->min_y, box.min_y), nan_min(bb->max_y, box.max_y)};
    // Regions whose clipped bounds have no width or no height are dropped, as they cover no area
    // inside the box.
    if (c.min_x < c.max_x && c.min_y < c.max_y) kept.push_back({g, c});
  }
  if (kept.size() < 3) return std::nullopt;
  const std::size_t n = kept.size();
  // Without short cuts: the four tests are cheaper than the branches.
  const auto overlap = [](const AxisBox& a, const AxisBox& b) {
    // Strict comparisons, so bounds that only share an edge do not meet: such regions have no
    // common area.
    return (a.min_x < b.max_x) & (b.min_x < a.max_x) & (a.min_y < b.max_y) & (b.min_y < a.max_y);
  };
  // Regions whose clipped bounds meet, each region's in increasing order:
  // the search below visits them as a scan over all regions would.
  w.first.assign(n + 1, 0);
  w.member.clear();  // the meeting pairs, i before j, as found
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (overlap(kept[i].b, kept[j].b)) {
        // Counts are stored one slot ahead so that the running sum below turns them into start
        // offsets. Pairs (0,1) and (0,2) among three regions give 0,2,1,1, then 0,2,3,4, and the
        // neighbour lists 1,2 | 0 | 0.
        ++w.first[i + 1], ++w.first[j + 1];
        w.member.push_back(static_cast<std::uint32_t>(i)),
            w.member.push_back(static_cast<std::uint32_t>(j));
      }
  for (std::size_t i = 0; i < n; ++i) w.first[i + 1] += w.first[i];
  w.adjacency.resize(w.first[n]);
  // The search stack is borrowed here as a write cursor for each region. The search assigns it
  // afresh before using it as a stack.
  w.stack.assign(w.first.begin(), w.first.end() - 1);  // fill positions
  for (std::size_t e = 0; e < w.member.size(); e += 2) {
    const std::uint32_t i = w.member[e], j = w.member[e + 1];
    // Neighbours come out in increasing order because pairs were recorded with i ascending and j
    // ascending within i: a region's lower partners are written before its higher ones.
    w.adjacency[w.stack[i]++] = j;
    w.adjacency[w.stack[j]++] = i;
  }
  const auto degree = [&](std::size_t i) { return w.first[i + 1] - w.first[i]; };

  // One component no method measures sinks the whole method (so does a
  // single component), so such a component ends it as soon as it is
  // known: a lone region plainly without a clipped area (a concave polygon
  // across the box's edge), a pair no two-region method takes, or a group
  // of kinds no method takes.
  const auto sunk = [&](const RegionGeometry* const* comp, std::size_t size) {
    if (size == 1) return region_surely_without_clipped_area(*comp[0], box);
    if (size == 2) return region_pair_surely_unmeasured(*comp[0], *comp[1], box);
    return !group_kinds_maybe_measured(comp, size);
  };
  // Regions whose bounds meet no other's, or only each other's, are whole
  // components before any pair is proven: those are settled first.
  for (std::size_t i = 0; i < n; ++i) {
    if (degree(i) == 0 && region_surely_without_clipped_area(*kept[i].g, box)) return std::nullopt;
    // The search below would start at i and examine j.
    if (degree(i) != 1) continue;
    const std::size_t j = w.adjacency[w.first[i]];
    // Both having degree 1 means the two meet only each other, and j > i handles the pair once. If
    // they are proven disjoint they are two lone regions, so failing as a pair does not matter.
    if (j > i && degree(j) == 1 && region_pair_surely_unmeasured(*kept[i].g, *kept[j].g, box) &&
        !regions_proven_disjoint(*kept[i].g, *kept[j].g, box))
      return std::nullopt;
  }
  // A group of two regions or more, by the methods in the union's order.
  const auto measure_group = [&](const RegionList& comp) {
    std::optional<float> a = axis_aligned_rectangles(comp, box);
    // The component row is skipped because it would re-enter this function with the same group.
    // The disjoint row is held back until every other row has declined.
    for (std::size_t i = 0; i < std::size(kMethods) && !a; ++i)
      if (i != kDisjointRow && i != kComponentRow) a = kMethods[i].method(comp, box);
    if (!a) a = kMethods[kDisjointRow].method(comp, box);
    return a;
  };
  // Components in search order, their members in the order visited. A
  // group of three or more that is not the only component is measured as
  // soon as it is found: when it fails, the proofs the later components
  // would need are spared.
  w.placed.assign(n, false);
  w.areas.clear();
  w.measured.clear();
  w.member.clear();
  w.start.clear();
  for (std::size_t s = 0; s < n; ++s) {
    if (w.placed[s]) continue;
    const std::size_t begin = w.member.size();
    w.start.push_back(static_cast<std::uint32_t>(begin));
    w.stack.assign(1, static_cast<std::uint32_t>(s));
    // Marked when pushed, not when popped, so a region reachable from several others enters the
    // stack and the member list once.
    w.placed[s] = true;
    while (!w.stack.empty()) {
      const std::uint32_t t = w.stack.back();
      w.stack.pop_back();
      w.member.push_back(t);
      for (std::uint32_t e = w.first[t]; e < w.first[t + 1]; ++e) {
        const std::uint32_t j = w.adjacency[e];
        if (w.placed[j]) continue;
        // Only a proof of disjointness keeps two regions apart. Without one they share a group,
        // which may make the group harder to measure but cannot count an area twice. A region
        // skipped here can still join through another member.
        if (regions_proven_disjoint(*kept[t].g, *kept[j].g, box)) continue;
        w.placed[j] = true;
        w.stack.push_back(j);
      }
    }
    w.comp.clear();
    for (std::size_t k = begin; k < w.member.size(); ++k) w.comp.push_back(kept[w.member[k]].g);
    if (sunk(w.comp.data(), w.comp.size())) return std::nullopt;
    // A group holding all n regions is left alone, since a single component is declined below
    // anyway. Pairs and lone regions wait for the later pass.
    const bool now = w.comp.size() >= 3 && w.comp.size() < n;
    float area = 0.0f;
    if (now) {
      const auto a = measure_group(w.comp);
      if (!a) return std::nullopt;
      area = *a;
    }
    // A placeholder zero for postponed groups; the pass below fills it in, guided by the matching
    // entry in measured.
    w.areas.push_back(area);
    w.measured.push_back(now);
  }
  const std::size_t count = w.start.size();
  if (count < 2) return std::nullopt;
  // A closing entry, so that the last component's size is also start[c + 1] - start[c].
  w.start.push_back(static_cast<std::uint32_t>(w.member.size()));
  // The rest: larger groups first (they fail most often), then the lone
  // regions; the areas are summed in component order.
  w.order.resize(count);
  for (std::size_t i = 0; i < count; ++i) w.order[i] = static_cast<std::uint32_t>(i);
  const auto size_of = [&](std::uint32_t c) { return w.start[c + 1] - w.start[c]; };
  // Stable, so components of equal size keep their search order: sizes 1, 2, 1, 2 are handled as
  // components 1, 3, 0, 2.
  std::stable_sort(w.order.begin(), w.order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return size_of(x) > size_of(y); });
  RegionList& comp = w.comp;
  for (const std::uint32_t c : w.order) {
    if (w.measured[c]) continue;
    std::optional<float> a;
    if (size_of(c) == 1) {
      a = region_clipped_area_remembered(*kept[w.member[w.start[c]]].g, box);
    } else {
      comp.clear();
      for (std::uint32_t k = w.start[c]; k < w.start[c + 1]; ++k)
        comp.push_back(kept[w.member[k]].g);
      a = measure_group(comp);
    }
    if (!a) return std::nullopt;
    // Stored by component number rather than added at once. Float sums depend on the order of
    // addition, so the total stays independent of the order in which groups were measured.
    w.areas[c] = *a;
  }
  float total = 0.0f;
  for (const float a : w.areas) total += a;
  return total;
}

// Counts the grid cells whose centre lies in at least one region and multiplies by the cell area.
// Inverted or NaN bounds give zero cells and so an area of zero.
float region_union_grid_area(const RegionList& regions, const AxisBox& bounds, float s) {
  const std::uint64_t nx = saturating_count(std::ceil((bounds.max_x - bounds.min_x) / s));
  const std::uint64_t ny = saturating_count(std::ceil((bounds.max_y - bounds.min_y) / s));
  std::vector<VertexRing> outlines(regions.size());
  // Polygon outlines are fetched once here, since the loops below would otherwise ask for them
  // again at every sample point.
  for (std::size_t k = 0; k < regions.size(); ++k)
    if (regions[k]->shape == Shape::Polygon) outlines[k] = region_polygon_vertices(*regions[k]);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < nx; ++i) {
    const float x = (static_cast<float>(i) + 0.5f) * s + bounds.min_x;
    // Rounding the cell count up can leave the last centre outside the bounds. A width of 2.2 with
    // s = 1 gives three cells, and the centre at 2.5 is skipped; a width of 2.7 keeps it as a full
    // cell.
    if (x > bounds.max_x) continue;
    for (std::uint64_t j = 0; j < ny; ++j) {
      const float y = (static_cast<float>(j) + 0.5f) * s + bounds.min_y;
      if (y > bounds.max_y) continue;
      const Point2f p{x, y};
      for (std::size_t k = 0; k < regions.size(); ++k) {
        const bool in = regions[k]->shape == Shape::Polygon
                            ? polygon_outline_contains_point(p, outlines[k])
                            : region_contains_point(*regions[k], p);
        if (in) {
          ++count;
          // Stopping at the first region that contains the point makes overlapping regions count
          // once.
          break;
        }
      }
    }
  }
  // For example, 37 hits at s = 0.5 give 9.25.
  return static_cast<float>(count) * s * s;
}

// Upper estimate of the area the grid can miscount. A point can differ from its cell's centre only
// if a boundary passes between them, so it lies within half a cell diagonal of that boundary.
float region_union_grid_error_bound(const RegionList& regions, const AxisBox& bounds, float cell) {
  // A NaN extent passes through unchanged.
  const float w = bounds.max_x - bounds.min_x, ht = bounds.max_y - bounds.min_y;
  // The box's own perimeter is included because cells along its edge can be cut as well.
  float p =
      2.0f * ((std::isnan(w) ? w : std::max(w, 0.0f)) + (std::isnan(ht) ? ht : std::max(ht, 0.0f)));
  for (const RegionGeometry* g : regions) p += region_perimeter(*g);
  // Half the diagonal of a cell, the farthest any point of it lies from the centre.
  const float h = cell * 1.4142135f * 0.5f;
  // A band of half-width h around a closed curve of length L covers at most 2hL + pi h^2, and
  // there is one curve for each region plus one for the box. A unit circle in a 2 by 2 box with
  // cell 0.5 has h = 0.354 and p = 14.28, giving about 10.9.
  return (static_cast<float>(regions.size()) + 1.0f) * 3.1415927f * h * h + 2.0f * h * p;
}

}  // namespace kelm::cg

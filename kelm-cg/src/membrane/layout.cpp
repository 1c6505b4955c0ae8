/*
 * Finds starting positions for the lipid discs of a leaflet, relaxes their overlaps and reports
 * how far they moved and what clearance is left. leaflet_candidate_positions tries several
 * position sources in turn: an empty outcome hands over to the next one, an error ends the search.
 * The three layout_relax functions share one loop that moves the discs in place and records a
 * trace sample per step. A LayoutFrame travels through the measuring and relaxing code and decides
 * whether distances follow a cell, periodic box axes or plain walls. The metrics have a text form
 * and a value form with the same fields.
 */
#include "kelm/cg/membrane/layout.hpp"
#include "../base/request_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kelm/cg/base/json_fields.hpp"
#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/membrane/confinement.hpp"
#include "kelm/cg/geometry/list_builders.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "../geometry/membrane_math.hpp"
#include "kelm/common/json_access.hpp"

namespace kelm::cg {
namespace {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

constexpr float kTinyDistance = 1.1920929e-7f;  // 2^-23
constexpr float kGolden = 0.618034f;

float hypot2(const Point2f& d) { return std::sqrt(d[0] * d[0] + d[1] * d[1]); }

// Guards divisions and fmod by a box side. Zero, negative, infinite and NaN widths are refused.
bool usable_span(float w) { return std::isfinite(w) && w > 0.0f; }

// Fractional coordinates of a displacement in the cell basis.
Point2f to_fractional(const Point2f& d, const InPlaneCell& c) {
  // Inverts the 2x2 matrix whose columns are the cell vectors a and b. Parallel vectors make det
  // 0, so the cell must have a non-zero area.
  const float det = c.a[0] * c.b[1] - c.a[1] * c.b[0];
  return {(d[0] * c.b[1] - d[1] * c.b[0]) / det, (c.a[0] * d[1] - c.a[1] * d[0]) / det};
}
Point2f from_fractional(const Point2f& f, const InPlaneCell& c) {
  return {f[0] * c.a[0] + f[1] * c.b[0], f[0] * c.a[1] + f[1] * c.b[1]};
}

using detail::saturating_u64;

// Fixed pseudo-random direction for coincident centres.
Point2f fallback_direction(std::uint64_t key) {
  // The same key gives the same direction, so coincident discs separate in a repeatable way
  // without a random stream.
  const float theta = static_cast<float>(key) * kGolden;
  return {std::cos(theta), std::sin(theta)};
}

// Treats an absent member, a JSON null and a null parent alike, so lookups can be chained without
// checks in between.
const JsonValue* member(const JsonValue* v, std::string_view key) {
  if (!v) return nullptr;
  const JsonValue* m = v->find(key);
  return (m && !m->is_null()) ? m : nullptr;
}
using common::json_str_or;

std::string could_not_place(std::string_view leaflet, std::uint64_t n) {
  return fmt::format("leaflet {} could not place {} lipids inside requested regions", leaflet, n);
}

// Regions with other roles do not count here. The answer decides whether a plain grid is enough or
// candidate points must be tested.
bool leaflet_has_patch_or_hole(const JsonValue* leaflet) {
  const JsonValue* regions = member(leaflet, "regions");
  if (!regions || !regions->is_array()) return false;
  for (const auto& r : std::get<JsonArray>(regions->storage())) {
    const std::string role = json_str_or(member(&r, "role"));
    if (role == "patch" || role == "hole") return true;
  }
  return false;
}

}  // namespace

// Returns p - q moved to the nearest periodic image. With width 100, x values 95 and 5 differ by
// 90, and subtracting one width gives -10. With a cell, the rounding happens on fractional
// coordinates and the px and py flags are not consulted.
Point2f layout_min_image_delta_2d(const Point2f& p, const Point2f& q, const LayoutFrame& f) {
  Point2f d{p[0] - q[0], p[1] - q[1]};
  if (f.cell_applies()) {
    Point2f fr = to_fractional(d, f.cell);
    fr[0] -= nint_f32(fr[0]);
    fr[1] -= nint_f32(fr[1]);
    return from_fractional(fr, f.cell);
  }
  const float w = f.bounds.max_x - f.bounds.min_x, h = f.bounds.max_y - f.bounds.min_y;
  if (f.px && usable_span(w)) d[0] -= nint_f32(d[0] / w) * w;
  if (f.py && usable_span(h)) d[1] -= nint_f32(d[1] / h) * h;
  return d;
}

// Lists index pairs (i, j) with i < j that are worth a distance check. With a cell every pair is
// listed. Otherwise discs are sorted into square bins, and a disc is paired with those in its own
// and the eight surrounding bins.
std::vector<std::pair<std::uint32_t, std::uint32_t>> layout_build_neighbor_pairs(
    std::span<const LayoutDisc> discs, const LayoutFrame& f) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  const std::size_t n = discs.size();
  if (n < 2) return pairs;
  if (f.cell_applies()) {
    pairs.reserve(n * (n - 1) / 2);
    for (std::uint32_t i = 0; i + 1 < n; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j) pairs.emplace_back(i, j);
    return pairs;
  }
  float rmax = 0.0f;
  for (const auto& d : discs)
    if (d.r > rmax) rmax = d.r;
  // A bin is twice as wide as the largest possible contact distance of 2 * rmax. The floor of 1
  // keeps the width above zero when all radii are 0.
  const float L = std::max(4.0f * rmax, 1.0f);
  struct Axis {
    bool periodic = false;
    float lo = 0, span = 0;
    std::int64_t count = 0;
    bool flagged = false;  // periodic flag set but the span unusable: one column
    std::int64_t bin(float c, float L) const {
      if (flagged) return 0;
      if (periodic) {
        // fmod keeps the sign of its argument, so positions below lo need one span added. If
        // rounding then gives exactly span, the modulo below brings the bin back into range.
        float w = std::fmod(c - lo, span);
        if (w < 0) w += span;
        const float b = std::floor(w / L);
        const std::int64_t k = std::isfinite(b) ? static_cast<std::int64_t>(b) : 0;
        return ((k % count) + count) % count;
      }
      const float b = std::floor(c / L);
      if (!std::isfinite(b)) return 0;
      // Casting a float outside the integer range is undefined, so the bin is clamped first.
      return static_cast<std::int64_t>(std::clamp(b, -1e15f, 1e15f));
    }
    // On a periodic axis, bin -1 becomes the last bin and bin count becomes 0. The double modulo
    // is needed because % can return a negative value.
    std::int64_t wrap(std::int64_t k) const { return periodic ? ((k % count) + count) % count : k; }
  };
  const float w = f.bounds.max_x - f.bounds.min_x, h = f.bounds.max_y - f.bounds.min_y;
  const auto axis = [L](bool flag, float lo, float span) {
    Axis a;
    if (!flag) return a;
    if (!usable_span(span)) {
      a.flagged = true;
      return a;
    }
    // A span of 100 with L = 15 gives 7 columns. The cap keeps the cast in range, and there is at
    // least one column, so the modulo cannot divide by zero.
    const float cells = std::min(std::ceil(span / L), 2147483647.0f);
    return Axis{true, lo, span, std::max<std::int64_t>(static_cast<std::int64_t>(cells), 1), false};
  };
  const Axis ax = axis(f.px, f.bounds.min_x, w), ay = axis(f.py, f.bounds.min_y, h);
  const auto key = [](std::int64_t bx, std::int64_t by) {
    // Masking by keeps the sign bits of a negative bin out of the upper half. Two bins that share
    // a key only add extra candidate pairs, which the distance check filters out.
    return (static_cast<std::uint64_t>(bx) << 32) ^ static_cast<std::uint64_t>(by & 0xffffffff);
  };
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> bins;
  std::vector<std::pair<std::int64_t, std::int64_t>> home(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    home[i] = {ax.bin(discs[i].x, L), ay.bin(discs[i].y, L)};
    bins[key(home[i].first, home[i].second)].push_back(i);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        auto it = bins.find(key(ax.wrap(home[i].first + dx), ay.wrap(home[i].second + dy)));
        if (it == bins.end()) continue;
        for (std::uint32_t j : it->second)
          if (j > i) pairs.emplace_back(i, j);
      }
  }
  // With one or two periodic columns, the steps -1 and +1 reach the same bin and list a pair
  // twice. Without removing duplicates, relax would apply that push twice. The sorted order also
  // fixes the order in which pushes are summed.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Largest distance between a disc and its reference point, taken over the nearest image so that a
// wrap across the border does not count as a long move. Empty or mismatched lists give 0.
float layout_max_push(std::span<const LayoutDisc> discs, std::span<const Point2f> reference,
                      const LayoutFrame& f) {
  if (discs.size() != reference.size() || discs.empty()) return 0.0f;
  float best = 0.0f;
  for (std::size_t i = 0; i < discs.size(); ++i) {
    const float d = hypot2(layout_min_image_delta_2d({discs[i].x, discs[i].y}, reference[i], f));
    if (d > best) best = d;
  }
  return best;
}

// Smallest gap between two disc rims, negative when they overlap: radii 4 and 4 at distance 7 give
// -1. Fewer than two discs have no pair and give nothing.
std::optional<float> layout_min_pair_clearance(std::span<const LayoutDisc> discs,
                                               const LayoutFrame& f) {
  const std::size_t n = discs.size();
  if (n < 2) return std::nullopt;
  float best = std::numeric_limits<float>::infinity();
  const auto visit = [&](std::size_t i, std::size_t j) {
    const float c =
        hypot2(layout_min_image_delta_2d({discs[j].x, discs[j].y}, {discs[i].x, discs[i].y}, f)) -
        discs[i].r - discs[j].r;
    if (c < best) best = c;
  };
  if (!f.cell_applies() && n > 64) {
    // Pairs outside neighbouring bins lie at least L apart, so their
    // clearance is at least L - 2 r_max; a binned minimum below that is global.
    float rmax = 0.0f;
    for (const auto& d : discs)
      if (d.r > rmax) rmax = d.r;
    const float L = std::max(4.0f * rmax, 1.0f);
    for (const auto& [i, j] : layout_build_neighbor_pairs(discs, f)) visit(i, j);
    // With a largest radius of 4, L is 16 and the limit 8: a binned minimum of 3 is returned, 9
    // leads to the full scan. If the bins held no pair, best is still infinite and the full scan
    // runs too.
    if (best <= L - 2.0f * rmax) return best;
    best = std::numeric_limits<float>::infinity();
  }
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) visit(i, j);
  return best;
}

// How far the worst disc sticks out past a wall: radius 4 at x = 2 with the wall at 0 gives 2.
// Periodic axes and cells have no walls, and discs inside give 0.
float layout_max_edge_violation(std::span<const LayoutDisc> discs, const LayoutFrame& f) {
  if (discs.empty() || f.cell_applies()) return 0.0f;
  float best = 0.0f;
  for (const auto& d : discs) {
    if (!f.px) best = std::max({best, f.bounds.min_x + d.r - d.x, d.x - (f.bounds.max_x - d.r)});
    if (!f.py) best = std::max({best, f.bounds.min_y + d.r - d.y, d.y - (f.bounds.max_y - d.r)});
  }
  return best;
}

// Despite the name this is the deepest overlap between a disc and an exclusion, 0 when none touch.
// relax needs it at 0 or below to stop early.
float layout_pair_clearance_metrics(std::span<const LayoutDisc> discs,
                                    std::span<const LayoutDisc> exclusions, const LayoutFrame& f) {
  float best = 0.0f;
  for (const auto& d : discs)
    for (const auto& e : exclusions) {
      const float over = e.r + d.r - hypot2(layout_min_image_delta_2d({d.x, d.y}, {e.x, e.y}, f));
      if (over > best) best = over;
    }
  return best;
}

namespace {

struct DisplacementStats {
  float max = 0, mean = 0;
};
// Measures net movement from the start over the nearest image, not the length of the path. A disc
// that crosses a whole periodic box and returns to its place counts as unmoved.
DisplacementStats displacement_stats(std::span<const LayoutDisc> discs,
                                     std::span<const Point2f> start, const LayoutFrame& f) {
  DisplacementStats s;
  if (discs.size() != start.size() || discs.empty()) return s;
  float sum = 0.0f;
  for (std::size_t i = 0; i < discs.size(); ++i) {
    const float d = hypot2(layout_min_image_delta_2d({discs[i].x, discs[i].y}, start[i], f));
    if (d > s.max) s.max = d;
    sum += d;
  }
  s.mean = sum / static_cast<float>(discs.size());
  return s;
}

}  // namespace

// Runs the pair, edge and exclusion scans again on the current positions, so each trace sample
// costs about as much as a full measurement.
OptimizerTraceSample layout_displacement_stats_step(
    std::span<const LayoutDisc> discs, const LayoutFrame& f, std::span<const LayoutDisc> exclusions,
    std::uint64_t step, float multiplier, float max_push, std::span<const Point2f> start) {
  const auto d = displacement_stats(discs, start, f);
  return {step,
          multiplier,
          max_push,
          d.max,
          d.mean,
          layout_min_pair_clearance(discs, f),
          layout_max_edge_violation(discs, f),
          layout_pair_clearance_metrics(discs, exclusions, f)};
}

PlacementMetrics layout_total_displacement_stats(
    std::span<const LayoutDisc> discs, const LayoutFrame& f, std::span<const LayoutDisc> exclusions,
    bool enabled, std::uint64_t steps, float max_push, std::optional<float> cutoff,
    std::uint64_t rebuilds, std::span<const Point2f> start,
    std::vector<OptimizerTraceSample> trace) {
  PlacementMetrics m;
  const auto d = displacement_stats(discs, start, f);
  m.relaxation_enabled = enabled;
  m.relaxation_steps = steps;
  m.max_push_angstrom = max_push;
  // Must be read before the trace is moved into the result further down, since a moved-from vector
  // no longer has a reliable size.
  m.trajectory_frame_count = trace.size();
  m.optimizer_neighbor_cutoff_angstrom = cutoff;
  m.neighbor_search_rebuild_count = rebuilds;
  m.max_total_displacement_angstrom = d.max;
  m.mean_total_displacement_angstrom = d.mean;
  m.optimizer_trace = std::move(trace);
  m.min_pair_clearance_angstrom = layout_min_pair_clearance(discs, f);
  m.max_edge_violation_angstrom = layout_max_edge_violation(discs, f);
  m.max_exclusion_violation_angstrom = layout_pair_clearance_metrics(discs, exclusions, f);
  return m;
}

// ---- JSON forms ----

namespace {

// JSON has no notation for infinity or NaN, so such values are written as null.
std::string real_text(float v) {
  return std::isfinite(v) ? common::format_f32_shortest(v) : "null";
}
std::string real_text(const std::optional<float>& v) { return v ? real_text(*v) : "null"; }
// Widens to double, so 0.1f is held as about 0.100000001, while the text form prints the shortest
// digits that identify the float.
JsonValue real_value(float v) {
  return std::isfinite(v) ? JsonValue(static_cast<double>(v)) : JsonValue(nullptr);
}
JsonValue real_value(const std::optional<float>& v) {
  return v ? real_value(*v) : JsonValue(nullptr);
}

using detail::sorted_object;

}  // namespace

// The field order is fixed by the format string, and doubled braces stand for literal ones. The
// arguments must follow the same order, because the placeholders are matched by position.
std::string optimizer_trace_sample_json(const OptimizerTraceSample& s) {
  return fmt::format(
      "{{\"step\":{},\"step_multiplier\":{},\"max_push_angstrom\":{},\"max_total_displacement_"
      "angstrom\":{},"
      "\"mean_total_displacement_angstrom\":{},\"min_pair_clearance_angstrom\":{},"
      "\"max_edge_violation_angstrom\":{},\"max_exclusion_violation_angstrom\":{}}}",
      s.step, real_text(s.step_multiplier), real_text(s.max_push_angstrom),
      real_text(s.max_total_displacement_angstrom), real_text(s.mean_total_displacement_angstrom),
      real_text(s.min_pair_clearance_angstrom), real_text(s.max_edge_violation_angstrom),
      real_text(s.max_exclusion_violation_angstrom));
}

std::string placement_metrics_json(const PlacementMetrics& m) {
  std::string trace = "[";
  for (std::size_t i = 0; i < m.optimizer_trace.size(); ++i) {
    if (i) trace += ',';
    trace += optimizer_trace_sample_json(m.optimizer_trace[i]);
  }
  trace += ']';
  return fmt::format(
      "{{\"relaxation_enabled\":{},\"relaxation_steps\":{},\"max_push_angstrom\":{},\"trajectory_"
      "frame_count\":{},"
      "\"optimizer_neighbor_cutoff_angstrom\":{},\"neighbor_search_rebuild_count\":{},"
      "\"max_total_displacement_angstrom\":{},\"mean_total_displacement_angstrom\":{},\"optimizer_"
      "trace\":{},"
      "\"min_pair_clearance_angstrom\":{},\"max_edge_violation_angstrom\":{},"
      "\"max_exclusion_violation_angstrom\":{}}}",
      m.relaxation_enabled, m.relaxation_steps, real_text(m.max_push_angstrom),
      m.trajectory_frame_count, real_text(m.optimizer_neighbor_cutoff_angstrom),
      m.neighbor_search_rebuild_count, real_text(m.max_total_displacement_angstrom),
      real_text(m.mean_total_displacement_angstrom), trace,
      real_text(m.min_pair_clearance_angstrom), real_text(m.max_edge_violation_angstrom),
      real_text(m.max_exclusion_violation_angstrom));
}

// Carries the same fields as optimizer_trace_sample_json, so a new field has to be added in both
// places.
JsonValue optimizer_trace_sample_value(const OptimizerTraceSample& s) {
  return sorted_object(
      {{"step", JsonValue(s.step)},
       {"step_multiplier", real_value(s.step_multiplier)},
       {"max_push_angstrom", real_value(s.max_push_angstrom)},
       {"max_total_displacement_angstrom", real_value(s.max_total_displacement_angstrom)},
       {"mean_total_displacement_angstrom", real_value(s.mean_total_displacement_angstrom)},
       {"min_pair_clearance_angstrom", real_value(s.min_pair_clearance_angstrom)},
       {"max_edge_violation_angstrom", real_value(s.max_edge_violation_angstrom)},
       {"max_exclusion_violation_angstrom", real_value(s.max_exclusion_violation_angstrom)}});
}

// Value counterpart of placement_metrics_json, with the trace nested as an array of sample
// objects. Keep the two field sets in step.
JsonValue placement_metrics_value(const PlacementMetrics& m) {
  JsonArray trace;
  trace.reserve(m.optimizer_trace.size());
  for (const auto& s : m.optimizer_trace) trace.push_back(optimizer_trace_sample_value(s));
  return sorted_object(
      {{"relaxation_enabled", JsonValue(m.relaxation_enabled)},
       {"relaxation_steps", JsonValue(m.relaxation_steps)},
       {"max_push_angstrom", real_value(m.max_push_angstrom)},
       {"trajectory_frame_count", JsonValue(m.trajectory_frame_count)},
       {"optimizer_neighbor_cutoff_angstrom", real_value(m.optimizer_neighbor_cutoff_angstrom)},
       {"neighbor_search_rebuild_count", JsonValue(m.neighbor_search_rebuild_count)},
       {"max_total_displacement_angstrom", real_value(m.max_total_displacement_angstrom)},
       {"mean_total_displacement_angstrom", real_value(m.mean_total_displacement_angstrom)},
       {"optimizer_trace", JsonValue(std::move(trace))},
       {"min_pair_clearance_angstrom", real_value(m.min_pair_clearance_angstrom)},
       {"max_edge_violation_angstrom", real_value(m.max_edge_violation_angstrom)},
       {"max_exclusion_violation_angstrom", real_value(m.max_exclusion_violation_angstrom)}});
}

// ---- grid and relaxation ----

std::vector<LayoutDisc> layout_rectangular_grid(std::span<const float> radii, float area_per_lipid,
                                                const AxisBox& b) {
  std::vector<LayoutDisc> out;
  const std::size_t n = radii.size();
  if (n == 0) return out;
  const float width = b.max_x - b.min_x, height = b.max_y - b.min_y;
  // The box's aspect ratio shapes the grid, with a lower limit of 0.1 for very narrow boxes. A
  // height that is not positive gives a square grid.
  const float q = height > 0.0f ? std::max(width / height, 0.1f) : 1.0f;
  // Rounds up so that rows times columns covers n. Ten lipids in a 200 by 100 box give sqrt(20) =
  // 4.47, so 5 columns and 2 rows.
  const std::uint64_t cols =
      std::max<std::uint64_t>(saturating_u64(std::ceil(std::sqrt(float(n) * q))), 1);
  const std::uint64_t rows = std::max<std::uint64_t>((n + cols - 1) / cols, 1);
  // Each lipid gets a square of its area, so 64 per lipid puts neighbours 8 apart. The spacing
  // comes from that area and not from the box, so the grid can be larger or smaller than the box
  // it is centred on.
  const float s = std::sqrt(area_per_lipid);
  const float cx = (b.min_x + b.max_x) * 0.5f, cy = (b.min_y + b.max_y) * 0.5f;
  out.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const float i = static_cast<float>(j / cols), k = static_cast<float>(j % cols);
    // Columns run from high x to low x and rows from low y to high y. Five columns 8 apart around
    // 0 sit at 16, 8, 0, -8 and -16.
    out.push_back({(cx + static_cast<float>(cols - 1) * s / 2.0f) - k * s,
                   (i * s + cy) - static_cast<float>(rows - 1) * s / 2.0f, radii[j]});
  }
  return out;
}

// Half the share of the box left free when each disc takes a square of side 2r. A 100 by 100 box
// with 100 discs of radius 4 gives (10000 - 6400) / 20000 = 0.18. An overfull or empty box gives
// 0.
float layout_spacing_slack(const AxisBox& b, std::span<const float> radii) {
  const float A = (b.max_x - b.min_x) * (b.max_y - b.min_y);
  if (!(A > 0.0f)) return 0.0f;
  float S = 0.0f;
  for (float r : radii) S += (2.0f * r) * (2.0f * r);
  return std::max((A - S) / (2.0f * A), 0.0f);
}

namespace {

// Moves the discs in place. Within a step the order is pair pushes, walls, exclusions, region
// confinement and last the wrap into the periodic range. Without a region context the confinement
// is skipped.
PlacementMetrics relax(std::vector<LayoutDisc>& discs, const LayoutFrame& f,
                       std::span<const LayoutDisc> excl, const LayoutRelaxationSettings& s,
                       const LayoutRegionContext* ctx) {
  const std::size_t n = discs.size();
  std::vector<Point2f> start(n);
  for (std::size_t i = 0; i < n; ++i) start[i] = {discs[i].x, discs[i].y};
  std::vector<OptimizerTraceSample> trace;
  // Even without relaxation one sample for step 0 is recorded, so the metrics still describe the
  // starting layout. They report relaxation as disabled and carry no cutoff.
  if (!s.relaxation || s.max_steps == 0 || n == 0) {
    trace.push_back(layout_displacement_stats_step(discs, f, excl, 0, 0.0f, 0.0f, start));
    return layout_total_displacement_stats(discs, f, excl, false, 0, 0.0f, std::nullopt, 0, start,
                                           std::move(trace));
  }
  float rmax = 0.0f;
  for (const auto& d : discs)
    if (d.r > rmax) rmax = d.r;
  const float L = std::max(4.0f * rmax, 1.0f);
  // Widens the distance at which discs start to repel: a slack of 0.18 gives 1.36 times the sum of
  // the radii, so discs also spread into free space.
  const float k = 1.0f + 2.0f * s.spacing_slack;
  auto pairs = layout_build_neighbor_pairs(discs, f);
  // The reference is reset at each rebuild of the pair list, while start stays untouched as the
  // origin for the reported displacements.
  std::vector<Point2f> reference = start;
  std::uint64_t rebuilds = 0;
  trace.push_back(layout_displacement_stats_step(discs, f, excl, 0, 0.0f, 0.0f, start));

  struct Acc {
    float dx = 0, dy = 0;
    std::uint32_t count = 0;
  };
  std::vector<Acc> acc(n);
  std::vector<float> pressure(n, 0.0f);
  const float width = f.bounds.max_x - f.bounds.min_x, height = f.bounds.max_y - f.bounds.min_y;
  const bool cell = f.cell_applies();
  float K = 0.0f;
  std::uint64_t t = 0;
  for (t = 1; t <= s.max_steps; ++t) {
    // The step strength falls from 1 at step 1 to 2/15 at step 14 and stays at 1/15 from step 15
    // on, so the layout settles instead of oscillating.
    const float st = t < 15 ? 1.0f - static_cast<float>(t - 1) / 15.0f : 1.0f / 15.0f;
    std::fill(acc.begin(), acc.end(), Acc{});
    // Pushes are summed first and applied afterwards, so all pairs of a step see the same
    // positions.
    for (const auto& [i, j] : pairs) {
      const Point2f d =
          layout_min_image_delta_2d({discs[j].x, discs[j].y}, {discs[i].x, discs[i].y}, f);
      const float dist = hypot2(d), sum = discs[i].r + discs[j].r;
      if (dist > k * sum) continue;
      // The direction runs from disc i to disc j. Coincident centres have none, so one is derived
      // from the two indices, which sends different pairs different ways.
      const Point2f u = dist > kTinyDistance ? Point2f{d[0] / dist, d[1] / dist}
                                             : fallback_direction(31ull * i + 17ull * j + 1ull);
      // The spacing push fades with the step strength, but half of any real overlap is added at
      // full strength. Radii 4 and 4, factor 1.36, distance 7 and strength 1 give 3.88 + 0.5 =
      // 4.38 before the multiplier.
      float P = (k * sum - dist) * st;
      if (dist < sum) P = P + (sum - dist) * 0.5f;
      P *= s.lipid_push_multiplier;
      const float big = std::max(discs[i].r, discs[j].r);
      // Each disc is weighted with the other's radius, so the larger one moves less. Radii 4 and 2
      // give weights 0.5 and 1.
      const float wi = discs[j].r / big, wj = discs[i].r / big;
      acc[i].dx -= wi * P * u[0], acc[i].dy -= wi * P * u[1], ++acc[i].count;
      acc[j].dx += wj * P * u[0], acc[j].dy += wj * P * u[1], ++acc[j].count;
    }
    // K collects the largest single move of this step, from pair, wall, exclusion and confinement
    // pushes. It is reset per step because the stop test looks at the latest step alone.
    K = 0.0f;
    const auto fold = [&K](float v) {
      if (v > K) K = v;
    };
    for (std::size_t i = 0; i < n; ++i) {
      LayoutDisc& d = discs[i];
      if (acc[i].count > 0) {
        // Uses the mean of the pushes rather than the sum, so a disc with many neighbours is not
        // thrown across the box.
        const float c = static_cast<float>(acc[i].count);
        const float mx = acc[i].dx / c, my = acc[i].dy / c;
        d.x += mx, d.y += my;
        fold(std::sqrt(mx * mx + my * my));
      }
      // Pressure remembers recent trouble: it grows by 1 per wall, exclusion or confinement hit
      // and fades by 0.1 per step. It scales wall and exclusion pushes, so a disc that keeps
      // getting stuck is pushed harder.
      if (pressure[i] > 0.0f) pressure[i] = std::max(pressure[i] - 0.1f, 0.0f);
      float ex = 0.0f, ey = 0.0f;
      if (!cell) {
        const auto edge = [&](bool periodic, float c, float lo, float hi, float& e) {
          if (periodic) return;
          float target;
          // The low wall is tested first, so it wins when the box is narrower than the disc and
          // both walls are violated.
          if (c < lo + d.r)
            target = lo + d.r;
          else if (c > hi - d.r)
            target = hi - d.r;
          else
            return;
          e = (target - c) * s.edge_push_multiplier;
          pressure[i] += 1.0f;
        };
        edge(f.px, d.x, f.bounds.min_x, f.bounds.max_x, ex);
        edge(f.py, d.y, f.bounds.min_y, f.bounds.max_y, ey);
        // A first contact with one wall brings the pressure to 1 and leaves the push as it is. A
        // fresh disc caught in a corner hits two walls, reaches 2 and gets both pushes doubled.
        if (pressure[i] > 1.0f) ex *= pressure[i], ey *= pressure[i];
        d.x += ex, d.y += ey;
      }
      float Q = 0.0f;
      // Exclusions are handled one after another, each starting from the position the previous one
      // left. Pushes therefore depend on the order of the list.
      for (const auto& e : excl) {
        const Point2f dd = layout_min_image_delta_2d({d.x, d.y}, {e.x, e.y}, f);
        const float dist = hypot2(dd), contact = e.r + d.r;
        if (dist >= contact) continue;
        Point2f u;
        float mag;
        if (dist > kTinyDistance) {
          u = {dd[0] / dist, dd[1] / dist};
          mag = (contact - dist) * s.edge_push_multiplier;
        } else {
          // The bits of the position pick the direction when the centres coincide, which is
          // repeatable. The full contact distance is used as push length, because the overlap is
          // complete.
          u = fallback_direction(31ull * std::bit_cast<std::uint32_t>(d.x) +
                                 17ull * std::bit_cast<std::uint32_t>(d.y) + 1ull);
          mag = contact;
        }
        pressure[i] += 1.0f;
        const float push = std::max(pressure[i], 1.0f) * mag;
        d.x += push * u[0], d.y += push * u[1];
        Q = std::max(Q, std::abs(push));
      }
      float C = 0.0f;
      if (ctx) {
        const PositionRecord rec{d.x, d.y, d.r};
        static const JsonValue kNone{};
        const JsonValue& regions = ctx->regions ? *ctx->regions : kNone;
        // The point must pass the bounds, the regions and, if there is one, the protein boundary.
        // The region test sees the centre alone, while the other two also get the radius.
        bool ok = bead_fits_in_bounds(rec, f.bounds, f.px, f.py, f.cell) &&
                  regions_admit_point_periodic(regions, {d.x, d.y}, f.bounds, f.px, f.py, f.cell) &&
                  (!ctx->boundary || region_shape_contains_point(*ctx->boundary, {d.x, d.y}, d.r));
        if (!ok) {
          static const JsonValue kEmptyLeaflet{common::JsonObject{}};
          // If no confined point is proposed, the disc stays where it is for this step and is
          // tested again in the next one.
          if (auto q = propose_confined_point(rec, ctx->leaflet ? *ctx->leaflet : kEmptyLeaflet,
                                              f.bounds, f.px, f.py, f.cell, ctx->boundary)) {
            // The distance has to be taken before the position is overwritten, or it would be 0
            // and the move would not count towards K.
            C = std::sqrt((q->x - d.x) * (q->x - d.x) + (q->y - d.y) * (q->y - d.y));
            d.x = q->x, d.y = q->y;
            pressure[i] += 1.0f;
          }
        }
      }
      // Brings each fractional coordinate back into the cell, measured from the cell's origin. A
      // disc pushed out on one side thus enters again on the other.
      if (cell) {
        Point2f fr = to_fractional({d.x - f.cell.origin[0], d.y - f.cell.origin[1]}, f.cell);
        for (float& v : fr) {
          v = std::fmod(v, 1.0f);
          if (v < 0.0f) v += 1.0f;
        }
        const Point2f p = from_fractional(fr, f.cell);
        d.x = f.cell.origin[0] + p[0], d.y = f.cell.origin[1] + p[1];
      } else {
        // With min_x = -50 and width 100, x = 53 lies 103 from the edge; the remainder 3 puts the
        // disc at -47. Axes that are not periodic keep their position.
        if (f.px && usable_span(width)) {
          float r = std::fmod(d.x - f.bounds.min_x, width);
          if (r < 0.0f) r += width;
          d.x = f.bounds.min_x + r;
        }
        if (f.py && usable_span(height)) {
          float r = std::fmod(d.y - f.bounds.min_y, height);
          if (r < 0.0f) r += height;
          d.y = f.bounds.min_y + r;
        }
      }
      fold(std::sqrt(ex * ex + ey * ey));
      fold(Q);
      fold(C);
    }
    // The pair list is rebuilt once a disc has moved half a bin width since the last build, which
    // is 8 for a largest radius of 4. The reference must move along, or each later step would
    // rebuild again.
    if (layout_max_push(discs, reference, f) >= L / 2.0f) {
      pairs = layout_build_neighbor_pairs(discs, f);
      for (std::size_t i = 0; i < n; ++i) reference[i] = {discs[i].x, discs[i].y};
      ++rebuilds;
    }
    // Taken after the wrap and after all pushes, so the violations tested below describe the
    // positions that would be returned.
    trace.push_back(layout_displacement_stats_step(discs, f, excl, t, st, K, start));
    const auto& last = trace.back();
    // Stops when the largest move is below the tolerance and no disc is over a wall or exclusion.
    // Pair overlap does not block the stop by itself, only through the pushes it causes.
    if (K < s.push_tolerance_angstrom && last.max_edge_violation_angstrom <= 0.0f &&
        last.max_exclusion_violation_angstrom <= 0.0f)
      break;
  }
  // When the loop runs out without a break, t is one past max_steps, so it is cut back to the
  // number of steps done.
  const std::uint64_t steps = std::min(t, s.max_steps);
  return layout_total_displacement_stats(discs, f, excl, true, steps, K, L, rebuilds, start,
                                         std::move(trace));
}

}  // namespace

// Relaxes with a default cell and no region context, so the confinement step is skipped.
PlacementMetrics layout_relax_box(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                  std::span<const LayoutDisc> exclusions,
                                  const LayoutRelaxationSettings& s, bool px, bool py) {
  return relax(discs, LayoutFrame{bounds, px, py, {}}, exclusions, s, nullptr);
}

PlacementMetrics layout_relax_cell(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                   std::span<const LayoutDisc> exclusions,
                                   const LayoutRelaxationSettings& s, bool px, bool py,
                                   const InPlaneCell& cell) {
  return relax(discs, LayoutFrame{bounds, px, py, cell}, exclusions, s, nullptr);
}

// The one entry that hands a region context to relax, which enables confinement. The context is
// used during the call and not kept.
PlacementMetrics layout_relax_regions(std::vector<LayoutDisc>& discs, const AxisBox& bounds,
                                      std::span<const LayoutDisc> exclusions,
                                      const LayoutRelaxationSettings& s, bool px, bool py,
                                      const InPlaneCell& cell, const LayoutRegionContext& ctx) {
  return relax(discs, LayoutFrame{bounds, px, py, cell}, exclusions, s, &ctx);
}

// ---- candidates ----

std::string_view build_placement_method_label(const PlacementOptions& p) {
  // Depends on the options alone and does not look at which source delivered the positions.
  if (p.mode == "seeded" && p.candidate_source == "random")
    return "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation";
  return "rectangular_grid_pair_edge_exclusion_relaxation";
}

// Splits n over the groups by weight. After the floor shares, the rest is handed out one at a time
// to the group furthest below its target share. With weights 3 and 1, n = 5 and floors 3 and 1,
// both deficits are 0 and the heavier group gets the last one: 4 and 1.
std::vector<std::uint64_t> spatial_group_quotas(std::uint64_t n,
                                                std::span<const std::uint64_t> weights) {
  std::uint64_t W = 0, Q = 0;
  for (auto w : weights) W += w;
  auto q =
      spatial_group_floor_quotas(std::vector<std::uint64_t>(weights.begin(), weights.end()), n, W);
  // Without groups there is nobody to receive the remainder, and the loop below would index an
  // empty list.
  if (weights.empty()) return q;
  for (auto v : q) Q += v;
  const float Wf = static_cast<float>(W);
  while (Q < n) {
    std::size_t best = 0;
    float best_deficit = 0.0f;
    for (std::size_t g = 0; g < weights.size(); ++g) {
      const float deficit =
          static_cast<float>(weights[g]) / Wf -
          static_cast<float>(q[g]) / static_cast<float>(std::max<std::uint64_t>(Q, 1));
      // On equal deficits the heavier group wins, and of equal weights the later one.
      if (g == 0 || deficit > best_deficit ||
          (deficit == best_deficit && weights[g] >= weights[best]))
        best = g, best_deficit = deficit;
    }
    ++q[best];
    ++Q;
  }
  return q;
}

namespace {

// Allows 2048 tries per disc within the given limits. With limits 4096 and 500000, 1 disc gets
// 4096, 10 get 20480 and 1000 get 500000. The 128-bit product cannot overflow.
std::uint64_t attempt_budget(std::uint64_t m, std::uint64_t lo, std::uint64_t hi) {
  const unsigned __int128 want = (unsigned __int128)2048 * m;
  return static_cast<std::uint64_t>(
      std::min<unsigned __int128>(hi, std::max<unsigned __int128>(lo, want)));
}

using detail::unit_f32;

// Holds what the position sources share, so that the protein boundary is built at most once per
// leaflet. The input is kept by reference and must outlive it.
struct Candidates {
  const LeafletCandidateInput& in;
  LayoutFrame frame;
  std::string membrane_name, leaflet_name;
  // Three layers with separate meanings: an empty outer optional means not built yet, the expected
  // carries a build error, and an empty inner optional means the membrane has no boundary.
  std::optional<std::expected<std::optional<ProteinBoundary>, std::string>> boundary;
  static inline const JsonValue kNone{};

  // Patch/hole admission, then the membrane's protein boundary (built once).
  std::expected<bool, std::string> accepted(const LayoutDisc& d) {
    const JsonValue* regions = member(in.leaflet, "regions");
    if (!regions_admit_point_periodic(regions ? *regions : kNone, {d.x, d.y}, frame.bounds,
                                      frame.px, frame.py, frame.cell))
      return false;
    // Built on the first point that passes the regions, and kept even if it failed, so later calls
    // return the same error.
    if (!boundary)
      boundary = build_protein_boundary(in.membrane ? *in.membrane : kNone,
                                        in.proteins ? *in.proteins : kNone);
    if (!*boundary) return std::unexpected(boundary->error());
    if (!**boundary) return true;
    return region_shape_contains_point(***boundary, {d.x, d.y}, d.r);
  }
  // Leaving the cell out tests the disc against the box alone, as the sources that draw from the
  // box do.
  bool fits(const LayoutDisc& d, bool with_cell) const {
    return bead_fits_in_bounds({d.x, d.y, d.r}, frame.bounds, frame.px, frame.py,
                               with_cell ? frame.cell : InPlaneCell{});
  }
};

using Discs = std::vector<LayoutDisc>;
using Outcome =
    std::expected<std::optional<Discs>, std::string>;  // none: hand over to the next source

// Draws positions in the cell's own axes. The radius is picked by the number of discs placed so
// far, so a rejected draw retries the same radius and the result stays in the order of the radii.
Outcome basis_random(Candidates& c, std::uint64_t seed) {
  const auto& in = c.in;
  const std::size_t n = in.radii.size();
  auto stream = SeededStream::start(seed, "leaflet_basis_random_candidates",
                                    c.membrane_name + ":" + c.leaflet_name, n);
  const auto& cell = in.cell;
  const float la = std::hypot(cell.a[0], cell.a[1]), lb = std::hypot(cell.b[0], cell.b[1]);
  const float S = std::abs(cell.a[0] * cell.b[1] - cell.a[1] * cell.b[0]);
  Discs out;
  out.reserve(n);
  for (std::uint64_t k = attempt_budget(n, 4096, 500000); k > 0 && out.size() < n; --k) {
    const float r = in.radii[out.size()];
    // A degenerate cell cannot be sampled in its own axes, so the search passes to the next
    // source.
    if (lb <= 1e-8f || S <= 1e-8f || la <= 1e-8f) return std::nullopt;
    // S / lb is the cell's width measured across b, so ma is the radius as a fraction of it. In a
    // 100 by 100 square cell a radius of 5 gives 0.05, and draws run from 0.05 to 0.95. At 0.5 or
    // more the disc does not fit.
    const float ma = r / (S / lb), mb = r / (S / la);
    if (!(ma < 0.5f) || !(mb < 0.5f)) return std::nullopt;
    const float u1 = unit_f32(stream), u2 = unit_f32(stream);
    const float ca = (1.0f - 2.0f * ma) * u1 + ma, cb = (1.0f - 2.0f * mb) * u2 + mb;
    const LayoutDisc d{(ca * cell.a[0] + cell.origin[0]) + cb * cell.b[0],
                       (ca * cell.a[1] + cell.origin[1]) + cb * cell.b[1], r};
    auto ok = c.accepted(d);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) out.push_back(d);
  }
  if (out.size() < n) return std::nullopt;
  return out;
}

// Draws over the whole box and rejects what does not fit. If the budget runs out, the discs found
// so far are dropped, since a partial set is of no use to the caller.
Outcome uniform_random(Candidates& c, std::uint64_t seed) {
  const auto& in = c.in;
  const auto& b = in.bounds;
  const std::size_t n = in.radii.size();
  auto stream = SeededStream::start(seed, "leaflet_random_candidates",
                                    c.membrane_name + ":" + c.leaflet_name, n);
  Discs out;
  out.reserve(n);
  for (std::uint64_t k = attempt_budget(n, 4096, 500000); k > 0 && out.size() < n; --k) {
    const float u1 = unit_f32(stream), u2 = unit_f32(stream);
    const LayoutDisc d{b.min_x + u1 * (b.max_x - b.min_x), b.min_y + u2 * (b.max_y - b.min_y),
                       in.radii[out.size()]};
    if (!c.fits(d, false)) continue;
    auto ok = c.accepted(d);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) out.push_back(d);
  }
  if (out.size() < n) return std::nullopt;
  return out;
}

// Spreads the discs over tiles of the box in proportion to the usable area of each, then samples
// inside the tiles. This keeps one region from taking most of the random points.
Outcome spatial_groups(Candidates& c, std::uint64_t seed) {
  const auto& in = c.in;
  const auto& b = in.bounds;
  const std::size_t n = in.radii.size();
  const float w = b.max_x - b.min_x, h = b.max_y - b.min_y;
  if (!(w > 0.0f) || !(h > 0.0f)) return std::nullopt;
  // Tiles are at most 50 wide: a width of 120 gives 3 tiles of 40.
  const std::uint64_t nx = std::max<std::uint64_t>(saturating_u64(std::ceil(w / 50.0f)), 1);
  const std::uint64_t ny = std::max<std::uint64_t>(saturating_u64(std::ceil(h / 50.0f)), 1);
  const float dx = w / static_cast<float>(nx), dy = h / static_cast<float>(ny);
  std::vector<AxisBox> groups;
  std::vector<std::uint64_t> weights;
  for (std::uint64_t j = 0; j < ny; ++j)
    for (std::uint64_t i = 0; i < nx; ++i) {
      // The last tile ends exactly at the box edge, so rounding in the tile width leaves no strip
      // uncovered.
      AxisBox g{b.min_x + float(i) * dx, i + 1 == nx ? b.max_x : b.min_x + float(i + 1) * dx,
                b.min_y + float(j) * dy, j + 1 == ny ? b.max_y : b.min_y + float(j + 1) * dy};
      std::uint64_t count = 0;
      for (int k = 0; k < 5; ++k)
        for (int l = 0; l < 5; ++l) {
          // Probes the centres of a 5 by 5 raster in the tile, using the first radius for all of
          // them. The number accepted, up to 25, becomes the tile's weight, and tiles with none
          // are left out.
          const LayoutDisc p{((float(l) + 0.5f) * (g.max_x - g.min_x)) / 5.0f + g.min_x,
                             ((float(k) + 0.5f) * (g.max_y - g.min_y)) / 5.0f + g.min_y,
                             in.radii[0]};
          if (!c.fits(p, false)) continue;
          auto ok = c.accepted(p);
          if (!ok) return std::unexpected(ok.error());
          if (*ok) ++count;
        }
      if (count > 0) groups.push_back(g), weights.push_back(count);
    }
  // A single usable tile gains nothing from quotas, so uniform_random takes over.
  if (groups.size() < 2) return std::nullopt;
  const auto quotas = spatial_group_quotas(n, weights);
  Discs out;
  out.reserve(n);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const AxisBox& gb = groups[g];
    auto stream =
        SeededStream::start(seed, "leaflet_spatial_group",
                            fmt::format("{}:{}:{}", c.membrane_name, c.leaflet_name, g), quotas[g]);
    std::uint64_t placed = 0;
    for (std::uint64_t k = attempt_budget(quotas[g], 1024, 100000); k > 0 && placed < quotas[g];
         --k) {
      const float u1 = unit_f32(stream), u2 = unit_f32(stream);
      // The index runs on across tiles. The quotas add up to n and a tile stops at its quota,
      // which keeps it in range.
      const LayoutDisc d{gb.min_x + u1 * (gb.max_x - gb.min_x),
                         gb.min_y + u2 * (gb.max_y - gb.min_y), in.radii[out.size()]};
      if (!c.fits(d, false)) continue;
      auto ok = c.accepted(d);
      if (!ok) return std::unexpected(ok.error());
      if (*ok) out.push_back(d), ++placed;
    }
    // One tile that misses its quota gives up the whole attempt, because the positions found so
    // far would no longer follow the weights.
    if (placed < quotas[g]) return std::nullopt;
  }
  return out;
}

// Fills the cell with an even grid and tests nothing, so it serves leaflets without regions or
// boundary. Half-step offsets keep points off the cell borders: 5 columns lie at fractions 0.1,
// 0.3, 0.5, 0.7 and 0.9.
Discs basis_grid(const LeafletCandidateInput& in) {
  const std::size_t n = in.radii.size();
  const auto& cell = in.cell;
  const float la = std::hypot(cell.a[0], cell.a[1]), lb = std::hypot(cell.b[0], cell.b[1]);
  const float ratio = std::max(std::max(la, 1.0f) / std::max(lb, 1.0f), 0.1f);
  const std::uint64_t cols =
      std::max<std::uint64_t>(saturating_u64(std::ceil(std::sqrt(float(n) * ratio))), 1);
  const std::uint64_t rows = std::max<std::uint64_t>((n + cols - 1) / cols, 1);
  Discs out;
  out.reserve(n);
  for (std::uint64_t k = 0; out.size() < n; ++k)
    for (std::uint64_t l = 0; l < cols && out.size() < n; ++l) {
      const float fa = (float(l) + 0.5f) / float(cols), fb = (float(k) + 0.5f) / float(rows);
      out.push_back({(fa * cell.a[0] + cell.origin[0]) + fb * cell.b[0],
                     (fa * cell.a[1] + cell.origin[1]) + fb * cell.b[1], in.radii[out.size()]});
    }
  return out;
}

// Lays a grid over the cell and keeps the points that pass all tests, shrinking the spacing by 15
// percent until n fit. An area of 64 starts at 8 and reaches about 1.34 on the twelfth pass. After
// that bounds_raster takes over.
Outcome tested_basis_grid(Candidates& c) {
  const auto& in = c.in;
  const std::size_t n = in.radii.size();
  const auto& cell = in.cell;
  const float la = std::hypot(cell.a[0], cell.a[1]), lb = std::hypot(cell.b[0], cell.b[1]);
  float s = std::max(std::sqrt(in.area_per_lipid), 0.5f);
  Discs out;
  out.reserve(n);
  for (int pass = 0; pass < 12; ++pass, s *= 0.85f) {
    // Points from a coarser pass are dropped, since mixing two grids would put discs almost on top
    // of each other.
    out.clear();
    const std::uint64_t na =
        std::max<std::uint64_t>(saturating_u64(std::ceil(std::max(la, 1.0f) / s)), 1);
    const std::uint64_t nb =
        std::max<std::uint64_t>(saturating_u64(std::ceil(std::max(lb, 1.0f) / s)), 1);
    for (std::uint64_t k = 0; k < nb && out.size() < n; ++k) {
      const float fb = (float(k) + 0.5f) / float(nb);
      // Counts down from na - 1 to 0. The decrement sits inside the condition because an unsigned
      // counter can never be below zero.
      for (std::uint64_t l = na; l-- > 0 && out.size() < n;) {
        const float fa = (float(l) + 0.5f) / float(na);
        const LayoutDisc d{(fa * cell.a[0] + cell.origin[0]) + fb * cell.b[0],
                           (fa * cell.a[1] + cell.origin[1]) + fb * cell.b[1],
                           in.radii[out.size()]};
        if (!c.fits(d, true)) continue;
        auto ok = c.accepted(d);
        if (!ok) return std::unexpected(ok.error());
        if (*ok) out.push_back(d);
      }
    }
    if (out.size() == n) return out;
  }
  return std::nullopt;
}

// n of the points, spread evenly over the raster order (rows of the
// leaflet), those outside the leaflet's exclusions first: fewer lipids than
// points leave no unfilled band at one side.
Discs spread_over(const Discs& points, std::size_t n, const JsonValue* leaflet) {
  std::vector<std::array<float, 3>> zones;  // x, y, radius
  if (const JsonValue* list = member(leaflet, "exclusions"))
    if (const auto* a = std::get_if<JsonArray>(&list->storage()))
      for (const auto& e : *a) {
        const JsonValue* c = member(&e, "center_angstrom");
        const auto* xy = c ? std::get_if<JsonArray>(&c->storage()) : nullptr;
        // An exclusion without a two-element centre and a numeric radius is skipped and has no
        // influence on the order.
        if (!xy || xy->size() != 2) continue;
        auto x = cg_json_f32(&(*xy)[0]), y = cg_json_f32(&(*xy)[1]);
        auto rr = cg_json_f32(member(&e, "radius_angstrom"));
        if (x && y && rr) zones.push_back({*x, *y, *rr});
      }
  Discs clear, inside;
  for (const auto& d : points) {
    bool in_zone = false;
    for (const auto& z : zones)
      in_zone = in_zone || std::hypot(d.x - z[0], d.y - z[1]) < z[2];
    (in_zone ? inside : clear).push_back(d);
  }
  // Takes k points at even distances through the list: 4 out of 10 gives the indices 1, 3, 6 and
  // 8. As long as k is no larger than the list, no point is taken twice.
  const auto pick = [](const Discs& from, std::size_t k, Discs& out) {
    for (std::size_t i = 0; i < k; ++i)
      out.push_back(from[static_cast<std::size_t>((static_cast<double>(i) + 0.5) *
                                                  static_cast<double>(from.size()) /
                                                  static_cast<double>(k))]);
  };
  Discs out;
  out.reserve(n);
  if (clear.size() >= n) {
    pick(clear, n, out);
  } else {
    // Uses all points outside the zones and fills up from those inside. The caller guarantees at
    // least n points in total, so enough of them are left.
    out = clear;
    pick(inside, n - clear.size(), out);
  }
  return out;
}

// Last source in the chain, so running out of passes is an error here and not a handover.
Outcome bounds_raster(Candidates& c) {
  const auto& in = c.in;
  const auto& b = in.bounds;
  const std::size_t n = in.radii.size();
  float s = std::max(std::sqrt(in.area_per_lipid), 0.5f);
  Discs points;
  for (int pass = 0; pass < 12; ++pass, s *= 0.85f) {
    points.clear();
    for (float y = b.min_y + s / 2.0f; y <= b.max_y; y += s)
      for (float x = b.max_x - s / 2.0f; x >= b.min_x; x -= s) {
        // The raster tests bare points with radius 0. The real radii are filled in after the
        // selection, in their original order.
        const LayoutDisc d{x, y, 0.0f};
        auto ok = c.accepted(d);
        if (!ok) return std::unexpected(ok.error());
        if (*ok) points.push_back(d);
      }
    if (points.size() >= n) {
      Discs out = spread_over(points, n, in.leaflet);
      for (std::size_t i = 0; i < n; ++i) out[i].r = in.radii[i];
      return out;
    }
  }
  return std::unexpected(could_not_place(c.leaflet_name, n));
}

}  // namespace

// Tells ahead of placement that the grids cannot offer enough points, by counting them without
// testing any. It answers only when every pass falls short; no answer does not promise that
// placement will succeed, since regions may still reject points.
std::optional<std::string> leaflet_candidate_shortfall(const LeafletCandidateInput& in,
                                                       std::uint64_t n) {
  static const PlacementOptions kDefault{};
  const PlacementOptions& p = in.placement ? *in.placement : kDefault;
  // Seeded random candidates do not follow the area per lipid; without
  // regions or a boundary the rectangular grid places every lipid.
  if (n == 0 || (p.mode == "seeded" && p.candidate_source == "random")) return std::nullopt;
  if (!member(in.membrane, "protein_boundary") && !leaflet_has_patch_or_hole(in.leaflet))
    return std::nullopt;
  // Every pass of the tested basis grid (with a cell) and of the raster
  // offers fewer points than lipids, counted as their loops step.
  const auto& b = in.bounds;
  const auto& cell = in.cell;
  const float la = std::hypot(cell.a[0], cell.a[1]), lb = std::hypot(cell.b[0], cell.b[1]);
  float s = std::max(std::sqrt(in.area_per_lipid), 0.5f);
  for (int pass = 0; pass < 12; ++pass, s *= 0.85f) {
    if (cell.present) {
      const std::uint64_t na =
          std::max<std::uint64_t>(saturating_u64(std::ceil(std::max(la, 1.0f) / s)), 1);
      const std::uint64_t nb =
          std::max<std::uint64_t>(saturating_u64(std::ceil(std::max(lb, 1.0f) / s)), 1);
      // Each axis is compared first, so a saturated count returns before it gets into the product.
      if (na >= n || nb >= n || na * nb >= n) return std::nullopt;
    }
    std::uint64_t rows = 0, cols = 0;
    // Counting stops at n, which bounds the loop for a very large box.
    for (float y = b.min_y + s / 2.0f; y <= b.max_y && rows < n; y += s) ++rows;
    for (float x = b.max_x - s / 2.0f; x >= b.min_x && cols < n; x -= s) ++cols;
    if (rows >= n || cols >= n || rows * cols >= n) return std::nullopt;
  }
  return could_not_place(json_str_or(member(in.leaflet, "name")), n);
}

// Picks positions for all radii, in their order. Seeded random sources come first if requested,
// then an untested grid when nothing restricts the leaflet, otherwise the tested grids.
std::expected<std::vector<LayoutDisc>, std::string> leaflet_candidate_positions(
    const LeafletCandidateInput& in) {
  if (in.radii.empty()) return std::vector<LayoutDisc>{};
  static const PlacementOptions kDefault{};
  const PlacementOptions& p = in.placement ? *in.placement : kDefault;
  Candidates c{in, LayoutFrame{in.bounds, in.px, in.py, in.cell},
               json_str_or(member(in.membrane, "name")), json_str_or(member(in.leaflet, "name")),
               std::nullopt};
  // Turns an outcome into a decision: an error or a full set is returned at once, while an empty
  // result lets the caller go on to the next source.
  const auto take = [](Outcome&& o) -> std::optional<std::expected<Discs, std::string>> {
    if (!o) return std::unexpected(o.error());
    if (*o) return std::move(**o);
    return std::nullopt;
  };
  if (p.mode == "seeded" && p.candidate_source == "random") {
    // A missing seed counts as 0, so the random sources can still run.
    const std::uint64_t seed = p.random_seed.value_or(0);
    if (in.cell.present)
      if (auto r = take(basis_random(c, seed))) return std::move(*r);
    if (auto r = take(spatial_groups(c, seed))) return std::move(*r);
    if (auto r = take(uniform_random(c, seed))) return std::move(*r);
  }
  const bool has_boundary = member(in.membrane, "protein_boundary") != nullptr;
  if (!has_boundary && !leaflet_has_patch_or_hole(in.leaflet)) {
    if (in.cell.present) return basis_grid(in);
    return layout_rectangular_grid(in.radii, in.area_per_lipid, in.bounds);
  }
  if (in.cell.present)
    if (auto r = take(tested_basis_grid(c))) return std::move(*r);
  auto r = bounds_raster(c);
  if (!r) return std::unexpected(r.error());
  // bounds_raster returns either an error or a full set, so the inner optional holds a value here.
  return std::move(**r);
}

// Expands the counts into one index per lipid: {2, 3} becomes 0, 0, 1, 1, 1. The shuffle needs
// seeded mode, a random source and a seed; otherwise lipids of one kind stay together.
std::vector<std::uint64_t> leaflet_lipid_sequence(const PlacementOptions& p,
                                                  std::string_view membrane_name,
                                                  std::string_view leaflet_name,
                                                  std::span<const std::uint64_t> counts) {
  std::vector<std::uint64_t> seq;
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  seq.reserve(total);
  for (std::uint64_t k = 0; k < counts.size(); ++k) seq.insert(seq.end(), counts[k], k);
  if (p.mode == "seeded" && p.random_seed && p.candidate_source == "random") {
    const std::string subject = fmt::format("{}:{}", membrane_name, leaflet_name);
    seeded_chained_shuffle(
        std::span<std::uint64_t>(seq),
        seeded_stream_state(*p.random_seed, "leaflet_lipid_sequence", subject, seq.size()));
  }
  return seq;
}

}  // namespace kelm::cg

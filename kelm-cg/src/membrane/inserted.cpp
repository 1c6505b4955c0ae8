/*
 * Finds centres for several copies of a component so that they keep clear of placed beads and of
 * one another, and converts placement and footprint records to and from JSON.
 * place_inserted_component may first sample random points, then runs up to ten passes over a grid
 * whose spacing shrinks by a tenth each time. In seeded mode a pass that falls short is followed
 * by random steps away from centres already found. Clearance judges candidates from all three
 * sources, against the list accepted so far in that stage. Counters in the result collect the work
 * done across passes.
 */
#include "kelm/cg/membrane/inserted.hpp"
#include "kelm/cg/source/bonds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelm/cg/membrane/cell.hpp"
#include "kelm/cg/geometry/streams.hpp"
#include "../geometry/membrane_math.hpp"

namespace kelm::cg {
namespace {

using common::JsonValue;

constexpr Vec3f kFirstOffset[] = {{0, 0, 0}};
using detail::kSqueezeOffsets;

using detail::saturating_u64;
// Stays at the maximum instead of wrapping to 0, because a zero axis count would slip past the
// size limit in inserted_grid_candidates.
std::uint64_t sat_add1(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Folds a failed lookup and a system without a cell into one empty result, so callers fall back to
// the box extents in both cases.
std::optional<Mat3f> resolved_cell(const BuildSystem& s) {
  auto c = build_resolve_unit_cell(s);
  if (!c || !*c) return std::nullopt;
  return **c;
}

using detail::unit_f32;

// Holds the metric by reference and the beads as a span, so both must outlive it. The limits are
// squared distances, which avoids a root per test, and the strict comparison lets a point exactly
// at the limit pass.
struct Clearance {
  const MinImageMetric& metric;
  std::span<const PlacedBead> placed;
  float bead_sq, centre_sq;
  bool clear(const Vec3f& p, std::span<const Vec3f> accepted) const {
    for (const auto& b : placed)
      if (metric.distance_sq(p, b.position_angstrom) < bead_sq) return false;
    for (const auto& c : accepted)
      if (metric.distance_sq(p, c) < centre_sq) return false;
    return true;
  }
};

// Numbers can be stored as a double, an unsigned or a negative integer, so all three are checked.
// Anything else gives the fallback.
float f32_of(const JsonValue& v, float fallback) {
  if (const auto* d = std::get_if<double>(&v.storage())) return static_cast<float>(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return static_cast<float>(*u);
  if (const auto* i = std::get_if<common::JsonNegInt>(&v.storage()))
    return static_cast<float>(i->value);
  return fallback;
}
// Reads up to N numbers: a shorter array leaves zeros and extra elements are ignored, so [1, 2]
// read as three gives {1, 2, 0}. A value that is not an array gives nothing, which lets the caller
// keep its default.
template <std::size_t N>
std::optional<std::array<float, N>> floats_of(const JsonValue* v) {
  if (!v || !v->is_array()) return std::nullopt;
  const auto& a = std::get<common::JsonArray>(v->storage());
  std::array<float, N> out{};
  for (std::size_t k = 0; k < N && k < a.size(); ++k) out[k] = f32_of(a[k], 0.0f);
  return out;
}
std::string text_or(const JsonValue* v, std::string fallback) {
  return v && v->is_string() ? std::get<std::string>(v->storage()) : fallback;
}
using detail::real;
template <std::size_t N>
JsonValue reals(const std::array<float, N>& a) {
  common::JsonArray out;
  for (float f : a) out.push_back(real(f));
  return JsonValue(std::move(out));
}

}  // namespace

// Members that are absent or of the wrong type leave the struct's own defaults in place.
InsertedPlacement inserted_placement_from_value(const JsonValue& v) {
  InsertedPlacement p;
  p.center_method = text_or(cg_json_member(v, "center_method"), p.center_method);
  p.orientation = text_or(cg_json_member(v, "orientation"), p.orientation);
  if (auto c = floats_of<3>(cg_json_member(v, "center_angstrom"))) p.center_angstrom = *c;
  if (auto r = floats_of<3>(cg_json_member(v, "rotate_degrees_xyz"))) p.rotate_degrees_xyz = *r;
  return p;
}

// A radius that is present but not a number becomes 0, and such a buffer becomes 5. Without the
// member the struct's default stays.
ComponentFootprint component_footprint_from_value(const JsonValue& v) {
  ComponentFootprint f;
  f.center_angstrom = floats_of<2>(cg_json_member(v, "center_angstrom"));
  if (const JsonValue* r = cg_json_member(v, "radius_angstrom"))
    f.radius_angstrom = f32_of(*r, 0.0f);
  if (const JsonValue* b = cg_json_member(v, "buffer_angstrom"))
    f.buffer_angstrom = f32_of(*b, 5.0f);
  return f;
}

JsonValue cg_inserted_placement_to_value(const InsertedPlacement& p) {
  return JsonValue(common::JsonObject{{"center_angstrom", reals(p.center_angstrom)},
                                      {"center_method", JsonValue(p.center_method)},
                                      {"orientation", JsonValue(p.orientation)},
                                      {"rotate_degrees_xyz", reals(p.rotate_degrees_xyz)}});
}

// Missing parts are written as null rather than left out, so the object has the same keys for any
// footprint.
JsonValue cg_component_footprint_to_value(const std::optional<ComponentFootprint>& f) {
  if (!f) return JsonValue(nullptr);
  return JsonValue(common::JsonObject{
      {"buffer_angstrom", real(f->buffer_angstrom)},
      {"center_angstrom", f->center_angstrom ? reals(*f->center_angstrom) : JsonValue(nullptr)},
      {"radius_angstrom", f->radius_angstrom ? real(*f->radius_angstrom) : JsonValue(nullptr)}});
}

// Without a cell the box is centred on the origin: an extent of 100 with margin 10 allows -40 to
// 40 on that axis. The negated test also rejects NaN coordinates.
bool inserted_center_inside_box(const Vec3f& p, const BuildSystem& system, float margin) {
  if (const auto cell = resolved_cell(system))
    return placement_point_inside_cell(p, Vec3f{0, 0, 0}, *cell, margin);
  const Vec3f e = build_cell_extents(system);
  for (int k = 0; k < 3; ++k)
    if (!(margin - e[k] / 2.0f <= p[k] && p[k] <= e[k] / 2.0f - margin)) return false;
  return true;
}

// Lists grid points at least margin away from the walls, once per offset, with offsets measured in
// units of spacing. For an extent of 100, margin 10 and spacing 25, floor(80 / 25) + 1 = 4 points
// fall on the axis: -40, -15, 10 and 35. The result is empty when the margin leaves no room or the
// grid would pass the point limit.
std::vector<Vec3f> inserted_grid_candidates(const BuildSystem& system, float margin, float spacing,
                                            std::span<const Vec3f> offsets) {
  if (const auto cell = resolved_cell(system))
    return placement_grid_candidates_in_cell(Vec3f{0, 0, 0}, *cell, margin, spacing, offsets);
  std::vector<Vec3f> out;
  const Vec3f e = build_cell_extents(system);
  Vec3f lo, hi;
  std::array<std::uint64_t, 3> n{};
  for (int k = 0; k < 3; ++k) lo[k] = margin - e[k] / 2.0f, hi[k] = e[k] / 2.0f - margin;
  if (hi[0] < lo[0] || hi[1] < lo[1] || lo[2] > hi[2]) return out;
  for (int k = 0; k < 3; ++k)
    n[k] = sat_add1(saturating_u64(std::floor((hi[k] - lo[k]) / spacing)));
  constexpr std::uint64_t kMaxPoints = 50'000'000;
  // Each axis is checked before the product is formed, and the product is taken in 128 bits, so
  // huge counts cannot wrap to a small number and reach reserve.
  if (n[0] > kMaxPoints || n[1] > kMaxPoints || n[2] > kMaxPoints ||
      (unsigned __int128)n[0] * n[1] * n[2] * offsets.size() > kMaxPoints)
    return out;
  out.reserve(n[0] * n[1] * n[2] * offsets.size());
  for (const Vec3f& o : offsets)
    for (std::uint64_t k = 0; k < n[2]; ++k)
      for (std::uint64_t j = 0; j < n[1]; ++j)
        for (std::uint64_t i = 0; i < n[0]; ++i) {
          const Vec3f p{(float(i) * spacing + lo[0]) + o[0] * spacing,
                        (float(j) * spacing + lo[1]) + o[1] * spacing,
                        (float(k) * spacing + lo[2]) + o[2] * spacing};
          if (p[0] > hi[0] || p[1] > hi[1] || p[2] > hi[2]) continue;
          out.push_back(p);
        }
  return out;
}

// Returns the centres, or an error once all ten passes fail. A count below two, or one that is not
// an unsigned integer, returns the requested centre without a clearance test.
std::expected<InsertedPlacementResult, std::string> place_inserted_component(
    const JsonValue& component, const BuildSystem& system, std::span<const PlacedBead> placed,
    std::span<const Vec3f> offsets, InsertedWording wording) {
  InsertedPlacementResult res;
  const JsonValue* count_v = cg_json_member(component, "count");
  const std::uint64_t g = count_v && std::holds_alternative<std::uint64_t>(count_v->storage())
                              ? std::get<std::uint64_t>(count_v->storage())
                              : 1;
  const JsonValue* name_v = cg_json_member(component, "name");
  const std::string name =
      name_v && name_v->is_string() ? std::get<std::string>(name_v->storage()) : "";
  const JsonValue* placement_v = cg_json_member(component, "placement");
  const Vec3f centre =
      placement_v ? inserted_placement_from_value(*placement_v).center_angstrom : Vec3f{0, 0, 0};
  res.target_count = g;
  if (g < 2) {
    res.centres.push_back(centre);
    return res;
  }
  // Without offsets there is no size to keep clear, so all copies share the requested centre.
  if (offsets.empty()) {
    res.centres.assign(g, centre);
    return res;
  }
  float R = 0.0f;
  for (const auto& o : offsets) {
    const float len = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
    if (len > R) R = len;
  }
  // The copy is treated as a sphere reaching its farthest offset, with radius at least 1. For r =
  // 10 a centre must stay 12.64 from placed beads and 20 from other centres.
  const float r = std::max(R, 1.0f);
  const MinImageMetric metric = MinImageMetric::of(system);
  const Clearance clearance{metric, placed, (2.64f + r) * (2.64f + r), (2.0f * r) * (2.0f * r)};
  const PlacementOptions& opt = system.placement;
  const bool seeded = opt.mode == "seeded" && opt.random_seed.has_value();
  std::optional<float> spacing;
  std::vector<Vec3f> accepted;

  if (opt.mode == "seeded" && opt.candidate_source == "random") {
    if (!opt.random_seed) return std::unexpected("validated seeded random candidate source");
    auto stream =
        SeededStream::start(*opt.random_seed, "inserted_component_random_candidates", name, g);
    // Allows 512 tries per copy, between 4096 and 250000: 20 copies get 10240. The 2^50 check
    // keeps 512 * g from overflowing.
    const std::uint64_t budget = std::min<std::uint64_t>(
        std::max<std::uint64_t>(g > (1ull << 50) ? g : 512 * g, 4096), 250000);
    const auto cell = resolved_cell(system);
    const Vec3f e = build_cell_extents(system);
    std::uint64_t attempts = 0;
    while (accepted.size() < g && attempts < budget) {
      ++attempts;
      Vec3f p;
      if (cell)
        p = placement_random_point_in_cell(Vec3f{0, 0, 0}, *cell, r, stream);
      else
        for (int k = 0; k < 3; ++k)
          p[k] = (r - e[k] / 2.0f) + unit_f32(stream) * (2.0f * (e[k] / 2.0f - r));
      // Also needed after a draw in a box narrower than 2r, where the drawing range is inverted:
      // the inside test then rejects the point.
      if (inserted_center_inside_box(p, system, r) && clearance.clear(p, accepted))
        accepted.push_back(p);
    }
    if (accepted.size() == g) {
      res.centres = std::move(accepted);
      res.min_spacing_angstrom = 2.0f * (2.64f + r);
      res.initial_candidate_count = res.final_candidate_count = attempts;
      return res;
    }
    // A partial random result is thrown away and the grid starts from nothing. The attempts and
    // the spacing carry over into the reported figures.
    accepted.clear();
    res.final_candidate_count += attempts;
    spacing = 2.0f * (2.64f + r);
  }

  // The spacing starts at 2r + 5.28 and shrinks by 10 percent per pass. With r = 10 it goes from
  // 25.28 to about 9.79 on the tenth pass.
  float D = std::max(2.0f * r + 5.28f, 5.28f);
  for (std::uint64_t pass = 0; pass < 10; ++pass, D *= 0.9f) {
    auto candidates = pass == 0 ? inserted_grid_candidates(system, r, D, kFirstOffset)
                                : inserted_grid_candidates(system, r, D, kSqueezeOffsets);
    if (pass == 0)
      res.initial_candidate_count = candidates.size();
    else {
      res.squeezed_candidate_count += candidates.size();
      ++res.grid_squeeze_pass_count;
    }
    res.final_candidate_count += candidates.size();
    spacing = spacing ? std::min(*spacing, D) : D;
    res.min_spacing_angstrom = spacing;
    // The order decides which points win, since candidates are accepted greedily. Seeded mode
    // shuffles them; otherwise those nearest the requested centre come first.
    if (seeded) {
      seeded_chained_shuffle(std::span<Vec3f>(candidates),
                             seeded_stream_state(*opt.random_seed, "inserted_component", name, g));
    } else {
      const auto dist = [&centre](const Vec3f& p) {
        const float dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
        return dx * dx + dy * dy + dz * dz;
      };
      std::stable_sort(candidates.begin(), candidates.end(), [&](const Vec3f& a, const Vec3f& b) {
        const float da = dist(a), db = dist(b);
        if (da < db) return true;
        if (db < da) return false;
        // Equal distances are settled by z, then y, then x, so symmetric grid points have a fixed
        // order.
        if (da == db || std::isnan(da) || std::isnan(db)) {
          if (a[2] != b[2]) return a[2] < b[2];
          if (a[1] != b[1]) return a[1] < b[1];
          return a[0] < b[0];
        }
        return false;
      });
    }
    accepted.clear();
    for (const auto& p : candidates) {
      if (!clearance.clear(p, accepted)) continue;
      accepted.push_back(p);
      if (accepted.size() == g) {
        res.centres = std::move(accepted);
        return res;
      }
    }
    // Tries to add the missing copies near existing ones. If this pass accepted nothing, the grid
    // points themselves act as starting points.
    if (seeded && !candidates.empty()) {
      std::vector<Vec3f> seeds = accepted.empty() ? candidates : accepted;
      auto stream = SeededStream::start(*opt.random_seed, "inserted_component_kick", name, pass);
      const std::uint64_t missing = g - accepted.size();
      const std::uint64_t budget = std::min<std::uint64_t>(
          std::max<std::uint64_t>(missing > (1ull << 50) ? missing : 64 * missing,
                                  8 * seeds.size()),
          100000);
      for (std::uint64_t a = 0; a < budget; ++a) {
        const std::uint64_t idx = stream.next_u64() % seeds.size();
        const float ur = unit_f32(stream), ut = unit_f32(stream), uc = unit_f32(stream);
        // The step is 2.05r to 3.55r long, just beyond the 2r that two centres must keep. A
        // uniform c in -1 to 1 with a uniform angle spreads the directions evenly over the sphere.
        const float rho = (ur * 1.5f + 2.05f) * r;
        const float theta = ut * 6.2831855f;
        const float c = uc * 2.0f - 1.0f;
        const float s = std::sqrt(std::max(1.0f - c * c, 0.0f)) * rho;
        const Vec3f base = seeds[idx];
        const Vec3f p{base[0] + s * std::cos(theta), base[1] + s * std::sin(theta),
                      base[2] + c * rho};
        ++res.kick_attempt_count;
        if (!inserted_center_inside_box(p, system, r) || !clearance.clear(p, accepted)) continue;
        accepted.push_back(p);
        // A new centre can itself be stepped from, so a cluster can grow outwards into free space.
        seeds.push_back(p);
        ++res.kicked_inserted_count;
        if (accepted.size() == g) {
          res.centres = std::move(accepted);
          return res;
        }
      }
    }
  }
  if (wording == InsertedWording::Flood)
    return std::unexpected(fmt::format(
        "inserted component {} could not flood-place {} non-overlapping copies in the system box",
        name, g));
  return std::unexpected(fmt::format(
      "inserted protein component {} could not place {} non-overlapping copies in the system box",
      name, g));
}

}  // namespace kelm::cg

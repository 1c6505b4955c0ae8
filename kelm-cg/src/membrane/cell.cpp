/*
 * Does the geometry of a simulation cell whose matrix rows are its three edge vectors: extents,
 * volume, margins, placement points and periodic distances. Points are turned into fractions of
 * the edges through cross products divided by the determinant, tested or shifted there, and turned
 * back by combine. One margin function feeds the inside test, the grid and the random point, so
 * all three use the same distance from the faces. Near-flat cells are caught by comparing the
 * volume with 1e-8.
 */
#include "kelm/cg/membrane/cell.hpp"
#include "sylo/core/vec3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelm::cg {
namespace {

using sylo::core::vec3::cross;
using sylo::core::vec3::dot;
float norm(const Vec3f& a) { return std::sqrt(dot(a, a)); }

Vec3f combine(const Mat3f& m, float fa, float fb, float fc) {
  Vec3f r;
  for (int k = 0; k < 3; ++k) r[k] = fa * m[0][k] + fb * m[1][k] + fc * m[2][k];
  return r;
}

// Origin corner of the cell centred on c.
Vec3f origin_of(const Vec3f& c, const Mat3f& m) {
  Vec3f o;
  for (int k = 0; k < 3; ++k) o[k] = c[k] - (m[0][k] + m[1][k] + m[2][k]) / 2.0f;
  return o;
}

std::uint64_t grid_count(float length, float spacing) {
  const float q = std::floor(length / spacing);
  if (!(q >= 1.0f)) return 1;  // NaN, zero or below one step
  // A float of 2^64 or more does not fit the integer type, and casting it would be undefined.
  if (q >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

}  // namespace

// An unresolved cell gives nullopt; the extents and the distance metric then fall back on the box
// lengths.
std::optional<Mat3f> build_resolved_cell(const BuildSystem& s) {
  auto r = build_resolve_unit_cell(s);
  if (!r) return std::nullopt;
  return *r;
}

float cell_volume(const Mat3f& m) { return std::fabs(dot(m[0], cross(m[1], m[2]))); }

Vec3f build_cell_extents(const BuildSystem& s) {
  const auto cell = build_resolved_cell(s);
  if (!cell) return s.box_size_angstrom;
  const Mat3f& m = *cell;
  Vec3f out{};
  for (int k = 0; k < 3; ++k) {
    float lo = 0.0f, hi = 0.0f;
    // Each bit of corner adds one edge, so all eight corners are visited; lo and hi start at 0,
    // the origin corner. Edges with x of 10, -5 and 0 give an x extent of 10 - (-5) = 15.
    for (int corner = 0; corner < 8; ++corner) {
      float v = 0.0f;
      for (int e = 0; e < 3; ++e)
        if (corner & (1 << e)) v += m[e][k];
      // A NaN corner leaves the running values alone.
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out[k] = hi - lo;
  }
  return out;
}

std::optional<Vec3f> cell_fractional_margins(const Mat3f& m, float buffer) {
  const Vec3f bc = cross(m[1], m[2]), ca = cross(m[2], m[0]), ab = cross(m[0], m[1]);
  const float v = std::fabs(dot(m[0], bc));
  if (!(v > 1e-8f)) return std::nullopt;
  const float faces[3] = {norm(bc), norm(ca), norm(ab)};
  for (float f : faces)
    if (!(f > 1e-8f)) return std::nullopt;
  Vec3f out;
  for (int k = 0; k < 3; ++k) {
    // Volume over face area is the height between opposite faces. A cube of edge 100 has 1e6 / 1e4
    // = 100, so a buffer of 10 gives a margin of 0.1.
    const float margin = buffer / (v / faces[k]);
    out[k] = margin > 0.0f ? margin : 0.0f;  // NaN and negatives become 0
  }
  return out;
}

bool placement_point_inside_cell(const Vec3f& p, const Vec3f& centre, const Mat3f& m,
                                 float buffer) {
  const Vec3f bc = cross(m[1], m[2]), ca = cross(m[2], m[0]), ab = cross(m[0], m[1]);
  const float d = dot(m[0], bc);
  if (!(std::fabs(d) > 1e-8f)) return false;
  const auto margins = cell_fractional_margins(m, buffer);
  if (!margins) return false;
  const Vec3f o = origin_of(centre, m);
  const Vec3f r{p[0] - o[0], p[1] - o[1], p[2] - o[2]};
  // Dividing by the signed determinant keeps the fractions right for left-handed cells too.
  const float f[3] = {dot(bc, r) / d, dot(ca, r) / d, dot(ab, r) / d};
  for (int k = 0; k < 3; ++k) {
    const float mk = (*margins)[k];
    // Comparisons with NaN are false, so a NaN fraction is refused. A margin of 0.1 admits 0.1 to
    // 0.9.
    if (!(mk <= 0.5f && mk <= f[k] && f[k] <= 1.0f - mk)) return false;
  }
  return true;
}

std::array<std::uint64_t, 3> cell_grid_counts(const Mat3f& m, float spacing) {
  return {grid_count(norm(m[0]), spacing), grid_count(norm(m[1]), spacing),
          grid_count(norm(m[2]), spacing)};
}

std::vector<Vec3f> placement_grid_candidates_in_cell(const Vec3f& centre, const Mat3f& m,
                                                     float buffer, float spacing,
                                                     std::span<const Vec3f> offsets) {
  std::vector<Vec3f> out;
  const auto margins = cell_fractional_margins(m, buffer);
  if (!margins || offsets.empty()) return out;
  // Above 0.5 the margins from opposite faces overlap and no room is left.
  for (float mk : *margins)
    if (mk > 0.5f) return out;
  const auto n = cell_grid_counts(m, spacing);
  const Vec3f o = origin_of(centre, m);
  const auto squeeze = [&](float f, int axis) {
    // Maps 0..1 onto margin..1 - margin: with a margin of 0.1, a fraction of 0.125 becomes 0.2.
    return f * (1.0f - 2.0f * (*margins)[axis]) + (*margins)[axis];
  };
  for (const Vec3f& d : offsets) {
    for (std::uint64_t j = 0; j < n[2]; ++j) {
      const float fc = (static_cast<float>(j) + 0.5f + d[2]) / static_cast<float>(n[2]);
      // Fractions grow with the index, so the first one past 1 ends the axis.
      if (fc > 1.0f) break;
      for (std::uint64_t k = 0; k < n[1]; ++k) {
        const float fb = (static_cast<float>(k) + 0.5f + d[1]) / static_cast<float>(n[1]);
        if (fb > 1.0f) break;
        for (std::uint64_t l = 0; l < n[0]; ++l) {
          const float fa = (static_cast<float>(l) + 0.5f + d[0]) / static_cast<float>(n[0]);
          if (fa > 1.0f) break;
          const Vec3f g = combine(m, squeeze(fa, 0), squeeze(fb, 1), squeeze(fc, 2));
          out.push_back({o[0] + g[0], o[1] + g[1], o[2] + g[2]});
        }
      }
    }
  }
  return out;
}

Vec3f placement_random_point_in_cell(const Vec3f& centre, const Mat3f& m, float buffer,
                                     SeededStream& stream) {
  float f[3] = {0.5f, 0.5f, 0.5f};
  if (const auto margins = cell_fractional_margins(m, buffer)) {
    for (int k = 0; k < 3; ++k) {
      const float mk = (*margins)[k];
      // An axis with no room stays at the middle and takes no draw, so the number of draws depends
      // on the cell and buffer.
      if (mk < 0.5f) f[k] = static_cast<float>(stream.next_unit()) * (1.0f - 2.0f * mk) + mk;
    }
  }
  const Vec3f g = combine(m, f[0], f[1], f[2]);
  const Vec3f o = origin_of(centre, m);
  return {g[0] + o[0], g[1] + o[1], g[2] + o[2]};
}

MinImageMetric MinImageMetric::of(const BuildSystem& s) {
  return MinImageMetric{build_resolved_cell(s), s.box_size_angstrom, parse_periodic_axes(s.pbc)};
}

float MinImageMetric::distance_sq(const Vec3f& p, const Vec3f& q) const {
  Vec3f d{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
  if (cell) {
    const Mat3f& m = *cell;
    const Vec3f bc = cross(m[1], m[2]), ca = cross(m[2], m[0]), ab = cross(m[0], m[1]);
    const float det = dot(m[0], bc);
    if (!any_periodic() || !(std::fabs(det) > 1e-8f)) return dot(d, d);
    float f[3] = {dot(bc, d) / det, dot(ca, d) / det, dot(ab, d) / det};
    for (int k = 0; k < 3; ++k)
      if (periodic[k]) f[k] -= nint_f32(f[k]);
    const Vec3f r = combine(m, f[0], f[1], f[2]);
    return dot(r, r);
  }
  for (int k = 0; k < 3; ++k) {
    const float len = box[k];
    // With len 100, a difference of 70 becomes -30.
    if (periodic[k] && std::isfinite(len) && len > 0.0f) d[k] -= nint_f32(d[k] / len) * len;
  }
  return dot(d, d);
}

// Resolves the cell on every call; for many pairs, build one MinImageMetric and reuse it.
float placement_min_image_distance_sq(const Vec3f& p, const Vec3f& q, const BuildSystem& s) {
  return MinImageMetric::of(s).distance_sq(p, q);
}

}  // namespace kelm::cg

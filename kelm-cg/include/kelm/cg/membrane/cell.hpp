#pragma once
// The periodic cell of a membrane build and the geometric services the
// placement stages ask of it: extents, fractional margins, inside test, grid
// and random candidate points, squared minimum-image distance. All in 32-bit
// floats; degenerate cells are answered quietly (no margins, nothing inside,
// empty grid, the centre point, an unwrapped distance).

#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/geometry/streams.hpp"

namespace kelm::cg {

// The cell vectors a, b, c, or none when the system gives no cell or its
// unit cell cannot be resolved.
std::optional<Mat3f> build_resolved_cell(const BuildSystem& s);

// Cartesian extents: over the eight cell corners, else `box_size_angstrom`.
Vec3f build_cell_extents(const BuildSystem& s);

// |a . (b x c)|, the volume of the cell.
float cell_volume(const Mat3f& cell);

// A buffer distance as a fraction of the cell thickness along each edge,
// clamped at 0; none for a flat cell or a zero face.
std::optional<Vec3f> cell_fractional_margins(const Mat3f& cell, float buffer);

// Whether p lies at least `buffer` inside the cell centred on `centre`.
bool placement_point_inside_cell(const Vec3f& p, const Vec3f& centre, const Mat3f& cell,
                                 float buffer);

// Regular grid of the cell (squeezed into the margins), one pass per offset
// (in grid steps); order: offset, c, b, a (a fastest).
std::vector<Vec3f> placement_grid_candidates_in_cell(const Vec3f& centre, const Mat3f& cell,
                                                     float buffer, float spacing,
                                                     std::span<const Vec3f> offsets);

// Per-axis grid counts max(floor(|v| / spacing), 1), saturating.
std::array<std::uint64_t, 3> cell_grid_counts(const Mat3f& cell, float spacing);

// One uniform point inside the margins; draws once per axis whose margin is
// below one half, in the order a, b, c.
Vec3f placement_random_point_in_cell(const Vec3f& centre, const Mat3f& cell, float buffer,
                                     SeededStream& stream);

// Squared distance of p and q, wrapped on the periodic axes of `pbc`.
float placement_min_image_distance_sq(const Vec3f& p, const Vec3f& q, const BuildSystem& s);

// The same distance with the cell resolved once, for repeated use.
struct MinImageMetric {
  std::optional<Mat3f> cell;
  Vec3f box{};
  std::array<bool, 3> periodic{};

  static MinImageMetric of(const BuildSystem& s);
  bool any_periodic() const { return periodic[0] || periodic[1] || periodic[2]; }
  float distance_sq(const Vec3f& p, const Vec3f& q) const;
};

// Nearest integer, halves away from zero, in 32-bit floats.
inline float nint_f32(float x) { return std::round(x); }

}  // namespace kelm::cg

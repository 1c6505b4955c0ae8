#pragma once
// Box geometry: cell matrices, minimum images, bond and dihedral angles.
// All arithmetic is in 64-bit floats; box values are widened first.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"

namespace sylo::core {

using Mat3d = std::array<Vec3d, 3>;  // rows

// Cell matrix H (rows a, b, c) and its inverse.
struct CellMatrices {
  Mat3d h{};
  Mat3d h_inv{};
};

// The one test of an orthorhombic box: three edge lengths, or box vectors
// whose six off-diagonal components are exactly 0 (a GRO box line of nine
// values, a TRR or XTC box matrix, a triclinic box with zero tilts), which
// give their diagonal. None for any other box and for no box.
constexpr std::optional<FrameBox::Orthorhombic> orthorhombic_edges(const FrameBox& box) noexcept {
  if (const auto* o = box.as_orthorhombic()) return *o;
  const auto* t = box.as_triclinic();
  if (!t) return std::nullopt;
  const auto& m = t->m;
  if (m[1] != 0 || m[2] != 0 || m[3] != 0 || m[5] != 0 || m[6] != 0 || m[7] != 0)
    return std::nullopt;
  return FrameBox::Orthorhombic{m[0], m[4], m[8]};
}

// The box as orthorhombic where orthorhombic_edges finds it so, however
// many numbers gave it; any other box as it is.
constexpr FrameBox box_along_axes(const FrameBox& box) noexcept {
  if (const auto o = orthorhombic_edges(box)) return *o;
  return box;
}

// (lx, ly, lz) of orthorhombic_edges, widened; the mismatch "orthorhombic
// box required for PBC" for any other box.
[[nodiscard]] TrajResult<Vec3d> box_orthorhombic_lengths(const FrameBox& box);

[[nodiscard]] TrajResult<CellMatrices> box_cell_matrices(const FrameBox& box);

// Why a box is no cell, the one test of every reader and writer: an edge
// of `shortest` or less (negative edges included), or box vectors that are
// singular (their volume no more than 1e-6 of their lengths' product) or
// left-handed. No box, a box of zeros only (the "no box" of GROMACS, TNG
// and most engines) and non-finite values (named as such where they are met)
// pass. The text opens with `subject` and gives lengths in `unit`.
std::optional<std::string> box_cell_fault(const FrameBox& box, std::string_view subject,
                                          std::string_view unit = "Å", double shortest = 1e-6);

// The same test on cell lengths a, b, c and angles alpha, beta, gamma in
// degrees: each length above `shortest`, each angle strictly between 0 and
// 180, and a volume above 1e-6 of abc. Three zero lengths (no cell) and
// non-finite values pass.
std::optional<std::string> cell_lengths_fault(const double (&cell)[6], std::string_view subject,
                                              std::string_view unit = "Å",
                                              double shortest = 1e-6);

// An open axis: cell edges each finite and none negative, some zero and
// some not (a two-dimensional run's cell, 107.6 x 107.6 x 0 Å). The readers
// take such a cell as no box, with one notice per file (open_axis_notice);
// the writers refuse it as they refuse every cell that is none.
bool lengths_open_axis(double a, double b, double c);
// The same of a box: orthorhombic lengths as above, or vectors every value
// of which is finite, some row zero and some not, no diagonal value negative.
bool box_open_axis(const FrameBox& box);
// "<where>: <cell> has an open axis (an edge of zero length), which no
// periodic cell has: <what> read without a box", the reader's notice.
std::string open_axis_notice(std::string_view where, std::string_view cell,
                             std::string_view what);
// "edge lengths a, b and c <unit>" of an orthorhombic box (or vectors along
// the axes), "vectors a = (..), b = (..), c = (..) <unit>" of any other.
std::string box_cell_text(const FrameBox& box, std::string_view unit = "Å");

// A reader's notice of cells with an open axis, told once per reader at the
// first frame that has one: "<file>: frame <f>: its cell of <cell> has an
// open axis ...: the frame and every later frame whose cell has one are read
// without a box".
class OpenAxisCells {
 public:
  // `box` as the frame's box: none, and told, where it has an open axis.
  FrameBox take(const FrameBox& box, std::string_view file, std::size_t frame,
                std::string_view unit = "Å");
  void tell(std::string_view file, std::size_t frame, std::string_view cell);

 private:
  bool told_ = false;
};

// b - a, wrapped per axis whose length is positive. Never fails.
inline Vec3d minimum_image_orthorhombic(const Vec3d& a, const Vec3d& b,
                                        const std::optional<Vec3d>& lengths) {
  Vec3d d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  if (lengths) {
    for (int i = 0; i < 3; ++i) {
      const double len = (*lengths)[i];
      if (len > 0.0) d[i] -= std::round(d[i] / len) * len;
    }
  }
  return d;
}

// round(x) with halves away from zero, inline (std::round is a library
// call): x + (1/2 less one ulp) truncated is exact wherever a double holds
// a fraction, and integral beyond.
inline double round_half_away(double x) noexcept {
  return std::trunc(x + std::copysign(0.49999999999999994, x));
}

// The nearest image of displacements in one box, every box value multiplied
// by scale. Orthorhombic: per axis, axes of length <= 0 left alone.
// Triclinic: exact in every cell, however skewed or thin (see of() for the
// argument). A displacement that needs no image comes back bit for bit. No
// box: no image.
class MinimumImage {
 public:
  MinimumImage() = default;  // no image

  // Fails for a triclinic box whose vectors are not invertible.
  [[nodiscard]] static TrajResult<MinimumImage> of(const FrameBox& box, double scale = 1.0);

  bool images() const noexcept { return kind_ != Kind::None; }
  bool triclinic() const noexcept { return kind_ == Kind::Cell; }

  // Inlined into every pair loop, where a call would cost what the work does.
  [[gnu::always_inline]] Vec3d apply(const Vec3d& d) const noexcept {
    if (kind_ == Kind::Orthorhombic) return orthorhombic_image(d);
    if (kind_ == Kind::Cell) return short_enough(d) ? d : cell_image(d, fractions(d));
    return d;
  }

  // d's fractions in the cell the image rounds in, for loops that use them
  // twice: apply(d, fractions(d)) is apply(d), and floor2 bounds it first.
  Vec3d fractions(const Vec3d& d) const noexcept {
    const auto& g = cell_.h_inv;
    return {d[0] * g[0][0] + d[1] * g[1][0] + d[2] * g[2][0],
            d[0] * g[0][1] + d[1] * g[1][1] + d[2] * g[2][1],
            d[0] * g[0][2] + d[1] * g[1][2] + d[2] * g[2][2]};
  }
  [[gnu::always_inline]] Vec3d apply(const Vec3d& d, const Vec3d& df) const noexcept {
    if (kind_ == Kind::Orthorhombic) return orthorhombic_image(d);
    if (kind_ == Kind::Cell) return short_enough(d) ? d : cell_image(d, df);
    return d;
  }
  // No image of a displacement whose fractions are df (fractions(d)) is
  // shorter than the root of this: an image's fraction i is df_i less a
  // whole number, so at least |df_i - round(df_i)|, and the image is at
  // least that many times the distance between the cell's sides i long.
  // 0 but for a triclinic box.
  [[gnu::always_inline]] double floor2(const Vec3d& df) const noexcept {
    if (kind_ != Kind::Cell) return 0.0;
    double f = 0.0;
    for (int i = 0; i < 3; ++i)
      f = std::max(f, std::fabs(df[i] - std::nearbyint(df[i])) * heights_[i]);
    return f * f * (1.0 - 1e-12);
  }
  // The squared length of apply(d, df), with fewer branches on the way.
  [[gnu::always_inline]] double length2(const Vec3d& d, const Vec3d& df) const noexcept {
    if (kind_ == Kind::Cell) {
      const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      return d2 < safe2_ ? d2 : cell_length2(d, df);
    }
    const Vec3d r = kind_ == Kind::Orthorhombic ? orthorhombic_image(d) : d;
    return r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  }

 private:
  enum class Kind : unsigned char { None, Orthorhombic, Cell };
  Vec3d orthorhombic_image(const Vec3d& d) const noexcept {
    Vec3d r = d;
    for (int i = 0; i < 3; ++i) {
      const double len = lengths_[i];
      if (len > 0.0) r[i] -= round_half_away(r[i] / len) * len;  // no branch on the shift
    }
    return r;
  }
  bool short_enough(const Vec3d& d) const noexcept {
    return (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < safe2_;
  }
  [[gnu::always_inline]] inline Vec3d cell_image(const Vec3d& d, const Vec3d& df) const noexcept;
  [[gnu::always_inline]] inline double cell_length2(const Vec3d& d, const Vec3d& df) const noexcept;
  double long_length2(const Vec3d& d, const Vec3d& df) const noexcept;
  Vec3d descend(Vec3d r) const noexcept;

  Kind kind_ = Kind::None;
  Vec3d lengths_{};
  CellMatrices cell_{};  // the cell the fractions are taken in
  // Rows: three vectors v1, v2, v3 of an obtuse superbase of the cell's
  // lattice (v0 = -(v1 + v2 + v3)).
  Mat3d super_{};
  double safe2_ = 0.0;  // below this squared length an image is the nearest
  Vec3d heights_{};     // distances between the rounding cell's opposite sides
  // Up to sign, the seven faces are v1, v2, v3, v1 + v2 + v3 (-v0),
  // v2 + v3, v1 + v3 and v1 + v2; r . face follows from r . v1..3.
  static constexpr int kFaces = 7;
  Vec3d face_[kFaces]{};
  double half2_[kFaces]{};        // |face|^2 / 2, a hair above
  double exact_half2_[kFaces]{};  // |face|^2 / 2
  double face_dot_[kFaces][3]{};  // face . v1..3
};

// r . face for the seven faces, from p = r . v1..3.
inline void face_products(const double (&p)[3], double (&out)[7]) noexcept {
  out[0] = p[0];
  out[1] = p[1];
  out[2] = p[2];
  out[3] = p[0] + p[1] + p[2];
  out[4] = p[1] + p[2];
  out[5] = p[0] + p[2];
  out[6] = p[0] + p[1];
}

inline Vec3d MinimumImage::cell_image(const Vec3d& d, const Vec3d& df) const noexcept {
  const auto& h = cell_.h;
  const double k0 = round_half_away(df[0]);
  const double k1 = round_half_away(df[1]);
  const double k2 = round_half_away(df[2]);
  const bool any = k0 != 0.0 || k1 != 0.0 || k2 != 0.0;
  Vec3d r;
  for (int j = 0; j < 3; ++j) {
    const double t = d[j] - (k0 * h[0][j] + k1 * h[1][j] + k2 * h[2][j]);
    r[j] = any ? t : d[j];  // a select, not a branch
  }
  if (short_enough(r)) return r;
  // The test of every face; where one fails, the step that shortens r most
  // (one step is nearly always all there is) and the test again.
  double p[3], q[7];
  for (int i = 0; i < 3; ++i)
    p[i] = r[0] * super_[i][0] + r[1] * super_[i][1] + r[2] * super_[i][2];
  face_products(p, q);
  double gain = 0.0;
  for (int m = 0; m < kFaces; ++m) gain = std::max(gain, std::fabs(q[m]) - half2_[m]);
  if (gain == 0.0) return r;
  int best = 0;
  while (best < kFaces - 1 && std::fabs(q[best]) - half2_[best] != gain) ++best;
  const double sign = std::copysign(1.0, q[best]);
  for (int j = 0; j < 3; ++j) r[j] -= sign * face_[best][j];
  for (int i = 0; i < 3; ++i) p[i] -= sign * face_dot_[best][i];
  face_products(p, q);
  bool out = false;
  for (int m = 0; m < kFaces; ++m) out |= std::fabs(q[m]) > half2_[m];
  if (!out) return r;
  return descend(r);
}

// cell_image's length, with fewer branches: the gain of the best face step
// comes from every face at once, and most images are inside every face or,
// stepped, within half the shortest face. The rest (about one in seven in a
// dodecahedron) have the step's image tested against every face; where
// that fails (none in the cells tried), cell_image's way.
inline double MinimumImage::cell_length2(const Vec3d& d, const Vec3d& df) const noexcept {
  const auto& h = cell_.h;
  // Any whole numbers near the fractions make a start: the faces decide.
  const double k0 = std::nearbyint(df[0]);
  const double k1 = std::nearbyint(df[1]);
  const double k2 = std::nearbyint(df[2]);
  const Vec3d r{d[0] - (k0 * h[0][0] + k1 * h[1][0] + k2 * h[2][0]),
                d[1] - (k0 * h[0][1] + k1 * h[1][1] + k2 * h[2][1]),
                d[2] - (k0 * h[0][2] + k1 * h[1][2] + k2 * h[2][2])};
  double p[3], q[7], g[7];
  for (int i = 0; i < 3; ++i)
    p[i] = r[0] * super_[i][0] + r[1] * super_[i][1] + r[2] * super_[i][2];
  face_products(p, q);
  for (int m = 0; m < kFaces; ++m) g[m] = std::fabs(q[m]) - exact_half2_[m];
  const double gain = std::max(std::max(std::max(g[0], g[1]), std::max(g[2], g[3])),
                               std::max(std::max(g[4], g[5]), std::max(g[6], 0.0)));
  const double r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  const double y2 = r2 - 2.0 * gain;  // |r - face|^2 = |r|^2 - 2 |r . face| + |face|^2
  if (gain == 0.0 || y2 < safe2_) return y2;  // y2 is r2 where gain is 0
  int best = 0;
  double top = g[0];
  for (int m = 1; m < kFaces; ++m) {
    best = g[m] > top ? m : best;
    top = g[m] > top ? g[m] : top;
  }
  const double sign = std::copysign(1.0, q[best]);
  for (int i = 0; i < 3; ++i) p[i] -= sign * face_dot_[best][i];
  face_products(p, q);
  bool out = false;
  for (int m = 0; m < kFaces; ++m) out |= std::fabs(q[m]) > half2_[m];
  return out ? long_length2(d, df) : y2;
}

// Nearest image of d in the box with every box value multiplied by scale
// (MinimumImage::of(box, scale).apply(d)).
[[nodiscard]] TrajResult<Vec3d> minimum_image_vector(const Vec3d& d, const FrameBox& box,
                                                     double scale);

// minimum_image_vector(b - a, box, scale).
[[nodiscard]] TrajResult<Vec3d> minimum_image_displacement(const Vec3d& a, const Vec3d& b,
                                                           const FrameBox& box, double scale);

// Angle between u and v (radians unless degrees); 0 for a zero vector.
float vector_angle(const Vec3d& u, const Vec3d& v, bool degrees);

// Signed dihedral of bond vectors b1, b2, b3 in (-180, 180] (or [0, 360)
// with positive); 0 when b2 is zero.
float dihedral_angle(const Vec3d& b1, const Vec3d& b2, const Vec3d& b3, bool degrees,
                     bool positive);

}  // namespace sylo::core

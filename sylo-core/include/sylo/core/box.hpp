#pragma once
// Box geometry: cell matrices, minimum images, bond and dihedral angles.
// All arithmetic is in 64-bit floats; box values are widened first.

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

// (lx, ly, lz); only for orthorhombic boxes.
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

  Vec3d apply(const Vec3d& d) const noexcept {
    if (kind_ == Kind::Orthorhombic) {
      Vec3d r = d;
      for (int i = 0; i < 3; ++i) {
        const double len = lengths_[i];
        if (len > 0.0) r[i] -= round_half_away(r[i] / len) * len;  // no branch on the shift
      }
      return r;
    }
    if (kind_ == Kind::Cell) return cell_image(d);
    return d;
  }

 private:
  enum class Kind : unsigned char { None, Orthorhombic, Cell };
  static constexpr int kFaces = 7;  // face normals of the Voronoi cell, up to sign
  Vec3d cell_image(const Vec3d& d) const noexcept;
  Vec3d descend(Vec3d r) const noexcept;

  Kind kind_ = Kind::None;
  Vec3d lengths_{};
  CellMatrices cell_{};  // the lattice's reduced basis, not the box as given
  double safe2_ = 0.0;   // below this squared length a rounded image is the nearest
  Vec3d face_[kFaces]{};
  double half2_[kFaces]{};  // |face|^2 / 2, a hair above
};

inline Vec3d MinimumImage::cell_image(const Vec3d& d) const noexcept {
  if ((d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < safe2_) return d;
  const auto& h = cell_.h;
  const auto& g = cell_.h_inv;
  const double k0 = round_half_away(d[0] * g[0][0] + d[1] * g[1][0] + d[2] * g[2][0]);
  const double k1 = round_half_away(d[0] * g[0][1] + d[1] * g[1][1] + d[2] * g[2][1]);
  const double k2 = round_half_away(d[0] * g[0][2] + d[1] * g[1][2] + d[2] * g[2][2]);
  const bool any = k0 != 0.0 || k1 != 0.0 || k2 != 0.0;
  Vec3d r = d;
  if (any)
    for (int j = 0; j < 3; ++j) r[j] -= k0 * h[0][j] + k1 * h[1][j] + k2 * h[2][j];
  if ((r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) < safe2_) return r;
  // Inside every face pair: the nearest image. One test, no branch per face.
  bool out = false;
  for (int m = 0; m < kFaces; ++m) {
    const double p = r[0] * face_[m][0] + r[1] * face_[m][1] + r[2] * face_[m][2];
    out |= std::fabs(p) > half2_[m];
  }
  if (!out) return r;
  return descend(r);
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

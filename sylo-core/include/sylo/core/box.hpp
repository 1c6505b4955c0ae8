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

// Minimum image of d in the box with every box value multiplied by scale.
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

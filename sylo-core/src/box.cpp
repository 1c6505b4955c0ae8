#include "sylo/core/box.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/read_notices.hpp"
#include "sylo/core/vec3.hpp"

namespace sylo::core {

namespace {

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kTwoPi = 6.283185307179586;

using vec3::cross;
using vec3::dot;

// h^-1 as the adjugate (transposed cofactors) over the determinant; false
// for a zero determinant.
bool invert(const Mat3d& h, Mat3d& inv) {
  Mat3d adj;
  adj[0][0] = h[1][1] * h[2][2] - h[1][2] * h[2][1];
  adj[0][1] = h[0][2] * h[2][1] - h[0][1] * h[2][2];
  adj[0][2] = h[0][1] * h[1][2] - h[0][2] * h[1][1];
  adj[1][0] = h[1][2] * h[2][0] - h[1][0] * h[2][2];
  adj[1][1] = h[0][0] * h[2][2] - h[0][2] * h[2][0];
  adj[1][2] = h[0][2] * h[1][0] - h[0][0] * h[1][2];
  adj[2][0] = h[1][0] * h[2][1] - h[1][1] * h[2][0];
  adj[2][1] = h[0][1] * h[2][0] - h[0][0] * h[2][1];
  adj[2][2] = h[0][0] * h[1][1] - h[0][1] * h[1][0];
  const double det = h[0][0] * adj[0][0] + h[0][1] * adj[1][0] + h[0][2] * adj[2][0];
  if (det == 0.0) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) inv[r][c] = adj[r][c] / det;
  return true;
}

// Whether a cell is reduced as GROMACS keeps its cells: in the cell's own
// lower-triangular frame |b_x|, |c_x| <= a_x / 2 and |c_y| <= b_y / 2.
bool reduced_cell(const Mat3d& h) {
  const double la = std::sqrt(dot(h[0], h[0]));
  const Vec3d ab = cross(h[0], h[1]);
  const double lab = std::sqrt(dot(ab, ab));
  if (!(la > 0.0) || !(lab > 0.0)) return true;
  const Vec3d ex{h[0][0] / la, h[0][1] / la, h[0][2] / la};
  const Vec3d ez{ab[0] / lab, ab[1] / lab, ab[2] / lab};
  const Vec3d ey = cross(ez, ex);
  constexpr double half = 0.5 + 1e-6;
  return std::fabs(dot(h[1], ex)) <= half * la && std::fabs(dot(h[2], ex)) <= half * la &&
         std::fabs(dot(h[2], ey)) <= half * std::fabs(dot(h[1], ey));
}

// Shorter box vectors of the same lattice: each shortened by whole multiples
// of another, or by the sum or difference of the other two, until none
// shortens (a bounded number of rounds).
void reduce_cell(Mat3d& h) {
  const auto shorter = [](const Vec3d& v, const Vec3d& than) {
    return dot(v, v) < dot(than, than) * (1.0 - 1e-12);
  };
  for (int round = 0; round < 64; ++round) {
    std::sort(h.begin(), h.end(), [](const Vec3d& u, const Vec3d& v) { return dot(u, u) < dot(v, v); });
    bool changed = false;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        if (i == j) continue;
        const double k = std::round(dot(h[i], h[j]) / dot(h[i], h[i]));
        const Vec3d v{h[j][0] - k * h[i][0], h[j][1] - k * h[i][1], h[j][2] - k * h[i][2]};
        if (k != 0.0 && shorter(v, h[j])) {
          h[j] = v;
          changed = true;
        }
      }
    for (int l = 0; l < 3; ++l) {
      const Vec3d& p = h[(l + 1) % 3];
      const Vec3d& q = h[(l + 2) % 3];
      for (const double a : {-1.0, 1.0})
        for (const double b : {-1.0, 1.0}) {
          const Vec3d v{h[l][0] + a * p[0] + b * q[0], h[l][1] + a * p[1] + b * q[1],
                        h[l][2] + a * p[2] + b * q[2]};
          if (shorter(v, h[l])) {
            h[l] = v;
            changed = true;
          }
        }
    }
    if (!changed) return;
  }
}

// An obtuse superbase of the lattice of basis h: v0 + v1 + v2 + v3 = 0 and
// v_i . v_j <= 0 for i != j (Selling's reduction: where v_i . v_j > 0, v_i
// becomes -v_i and the other two gain v_i, which lowers the sum of squared
// lengths by 2 v_i . v_j; every three-dimensional lattice has one).
std::array<Vec3d, 4> obtuse_superbase(const Mat3d& h) {
  std::array<Vec3d, 4> v{h[0], h[1], h[2], Vec3d{}};
  for (int j = 0; j < 3; ++j) v[3][j] = -(h[0][j] + h[1][j] + h[2][j]);
  for (int step = 0; step < 256; ++step) {
    int bi = -1, bj = -1;
    double worst = 0.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const double p = dot(v[i], v[j]) / std::sqrt(dot(v[i], v[i]) * dot(v[j], v[j]));
        if (p > worst) {
          worst = p;
          bi = i;
          bj = j;
        }
      }
    if (worst <= 1e-12) break;
    const Vec3d vi = v[bi];
    for (int k = 0; k < 4; ++k) {
      if (k == bi || k == bj) continue;
      for (int c = 0; c < 3; ++c) v[k][c] += vi[c];
    }
    for (int c = 0; c < 3; ++c) v[bi][c] = -vi[c];
  }
  return v;
}

}  // namespace

TrajResult<Vec3d> box_orthorhombic_lengths(const FrameBox& box) {
  if (const auto o = orthorhombic_edges(box))
    return Vec3d{double(o->lx), double(o->ly), double(o->lz)};
  return traj_fail(TrajError::mismatch("orthorhombic box required for PBC"));
}

TrajResult<CellMatrices> box_cell_matrices(const FrameBox& box) {
  CellMatrices cm;
  if (const auto* o = box.as_orthorhombic()) {
    const Vec3d l{double(o->lx), double(o->ly), double(o->lz)};
    if (l[0] == 0.0 || l[1] == 0.0 || l[2] == 0.0)
      return traj_fail(TrajError::mismatch("image requires nonzero box lengths"));
    for (int i = 0; i < 3; ++i) {
      cm.h[i][i] = l[i];
      cm.h_inv[i][i] = 1.0 / l[i];
    }
    return cm;
  }
  const auto* t = box.as_triclinic();
  if (!t) return traj_fail(TrajError::mismatch("box vectors required"));

  Mat3d& h = cm.h;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) h[r][c] = double(t->m[3 * r + c]);
  if (!invert(h, cm.h_inv)) return traj_fail(TrajError::mismatch("box matrix not invertible"));
  return cm;
}

std::optional<std::string> box_cell_fault(const FrameBox& box, std::string_view subject,
                                          std::string_view unit, double shortest) {
  if (box.is_none()) return std::nullopt;
  bool any = false;
  for (const float v : box.values()) {
    if (!std::isfinite(v)) return std::nullopt;
    any = any || v != 0.0f;
  }
  if (!any) return std::nullopt;
  if (const auto* o = box.as_orthorhombic()) {
    if (o->lx > shortest && o->ly > shortest && o->lz > shortest) return std::nullopt;
    return fmt::format("{} edge lengths {}, {} and {} {} make no cell: each must exceed {} {}",
                       subject, o->lx, o->ly, o->lz, unit, shortest, unit);
  }
  const auto& m = box.as_triclinic()->m;
  double r[3][3], len[3];
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) r[i][k] = m[static_cast<std::size_t>(3 * i + k)];
    len[i] = std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]);
  }
  const auto vectors = [&] {
    const auto row = [&](int i) {
      const auto* v = &m[static_cast<std::size_t>(3 * i)];
      return fmt::format("({}, {}, {})", v[0], v[1], v[2]);
    };
    return fmt::format("{} vectors a = {}, b = {}, c = {} {}", subject, row(0), row(1), row(2),
                       unit);
  };
  if (!(len[0] > shortest && len[1] > shortest && len[2] > shortest))
    return fmt::format("{} make no cell: each must be longer than {} {}", vectors(), shortest,
                       unit);
  const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                     r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                     r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
  const double volume = det / (len[0] * len[1] * len[2]);
  if (!(std::fabs(volume) > 1e-6)) return fmt::format("{} are singular: they span no volume", vectors());
  if (volume < 0)
    return fmt::format(
        "{} are left-handed: their lengths and angles would give the mirror image", vectors());
  return std::nullopt;
}

std::optional<std::string> cell_lengths_fault(const double (&cell)[6], std::string_view subject,
                                              std::string_view unit, double shortest) {
  for (const double v : cell)
    if (!std::isfinite(v)) return std::nullopt;
  const double a = cell[0], b = cell[1], c = cell[2];
  if (a == 0.0 && b == 0.0 && c == 0.0) return std::nullopt;
  const double al = cell[3], be = cell[4], ga = cell[5];
  if (!(a > shortest && b > shortest && c > shortest))
    return fmt::format("{} lengths {}, {} and {} {} make no cell: each must exceed {} {}", subject,
                       a, b, c, unit, shortest, unit);
  if (!(al > 0 && al < 180 && be > 0 && be < 180 && ga > 0 && ga < 180))
    return fmt::format(
        "{} angles {}, {} and {} degrees make no cell: each must lie between 0 and 180 degrees",
        subject, al, be, ga);
  // The volume over abc, squared: 1 - cos²α - cos²β - cos²γ + 2 cosα cosβ cosγ.
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double ca = std::cos(al * kRad), cb = std::cos(be * kRad), cg = std::cos(ga * kRad);
  const double v2 = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  if (!(v2 > 1e-12))
    return fmt::format(
        "{} lengths {}, {} and {} {} and angles {}, {} and {} degrees are singular: they span no "
        "volume",
        subject, a, b, c, unit, al, be, ga);
  return std::nullopt;
}

bool lengths_open_axis(double a, double b, double c) {
  const double l[3] = {a, b, c};
  bool zero = false, other = false;
  for (const double x : l) {
    if (!std::isfinite(x) || x < 0.0) return false;
    (x == 0.0 ? zero : other) = true;
  }
  return zero && other;
}

bool box_open_axis(const FrameBox& box) {
  if (box.is_none()) return false;
  if (const auto* o = box.as_orthorhombic()) return lengths_open_axis(o->lx, o->ly, o->lz);
  const auto& m = box.as_triclinic()->m;
  bool zero = false, other = false;
  for (int r = 0; r < 3; ++r) {
    bool row_zero = true;
    for (int k = 0; k < 3; ++k) {
      const float v = m[static_cast<std::size_t>(3 * r + k)];
      if (!std::isfinite(v)) return false;
      row_zero = row_zero && v == 0.0f;
    }
    if (m[static_cast<std::size_t>(4 * r)] < 0.0f) return false;
    (row_zero ? zero : other) = true;
  }
  return zero && other;
}

std::string open_axis_notice(std::string_view where, std::string_view cell,
                             std::string_view what) {
  return fmt::format(
      "{}: {} has an open axis (an edge of zero length), which no periodic cell has: {} read "
      "without a box",
      where, cell, what);
}

std::string box_cell_text(const FrameBox& box, std::string_view unit) {
  if (box.is_none()) return "no box";
  if (const auto o = orthorhombic_edges(box))
    return fmt::format("edge lengths {}, {} and {} {}", o->lx, o->ly, o->lz, unit);
  const auto& m = box.as_triclinic()->m;
  const auto row = [&](int i) {
    const auto* v = &m[static_cast<std::size_t>(3 * i)];
    return fmt::format("({}, {}, {})", v[0], v[1], v[2]);
  };
  return fmt::format("vectors a = {}, b = {}, c = {} {}", row(0), row(1), row(2), unit);
}

FrameBox OpenAxisCells::take(const FrameBox& box, std::string_view file, std::size_t frame,
                             std::string_view unit) {
  if (!box_open_axis(box)) return box;
  if (!told_) tell(file, frame, box_cell_text(box, unit));
  return FrameBox::none();
}

void OpenAxisCells::tell(std::string_view file, std::size_t frame, std::string_view cell) {
  if (std::exchange(told_, true)) return;
  read_notice(open_axis_notice(fmt::format("{}: frame {}", file, frame),
                               fmt::format("its cell of {}", cell),
                               "the frame and every later frame whose cell has one are"));
}

TrajResult<MinimumImage> MinimumImage::of(const FrameBox& box, double scale) {
  MinimumImage im;
  if (box.is_none()) return im;
  // Vectors along the axes image as the lengths they give; where one of
  // them is zero they stay a matrix that is not invertible (box_along_axes
  // first takes such a box as lengths with an open axis).
  const auto o = orthorhombic_edges(box);
  if (o && (box.as_orthorhombic() || (o->lx != 0.0f && o->ly != 0.0f && o->lz != 0.0f))) {
    im.kind_ = Kind::Orthorhombic;
    im.lengths_ = {double(o->lx) * scale, double(o->ly) * scale, double(o->lz) * scale};
    return im;
  }
  auto cm = box_cell_matrices(box);
  if (!cm) return traj_fail(std::move(cm.error()));
  im.kind_ = Kind::Cell;
  Mat3d given;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) given[r][c] = cm->h[r][c] * scale;
  // Why the image is the nearest, in every cell:
  //  - The lattice gets an obtuse superbase v0..v3 (shortened vectors first,
  //    then Selling's steps). With q_ij = -v_i.v_j >= 0, every lattice vector
  //    n = sum c_i v_i (integer c, min c = 0) has |n|^2 = sum_{i<j} q_ij
  //    (c_i - c_j)^2, and n is the sum of the "faces" v_S, S = {i : c_i >= t}
  //    for t = 1..max c, each a sum of a proper subset of the superbase, with
  //    |v_S|^2 = sum_{i in S, j not in S} q_ij. So sum_t |v_S|^2 =
  //    sum_{i<j} q_ij |c_i - c_j| <= |n|^2.
  //  - If 2 x.v_S <= |v_S|^2 for the 14 faces +-v0..+-v3, +-(v0 + v_k), then
  //    2 x.n = sum_t 2 x.v_S <= |n|^2 for every n: |x - n| >= |x|, x is the
  //    nearest image. cell_image tests exactly this (7 faces up to sign).
  //  - Otherwise x - v_S (or + v_S) is shorter; descend() steps so until
  //    every face holds, which ends: each step shortens x, and x + lattice
  //    has finitely many points shorter than the start.
  //  - A shortest lattice vector n is a face: by the first point |n|^2 >=
  //    sum_t |v_S|^2, each term at least |n|^2, so n is one v_S. So with l
  //    the shortest face's length, an image shorter than l / 2 is the
  //    nearest: any other differs from it by a lattice vector and is longer
  //    than l - l / 2. (l is at least the smallest distance between opposite
  //    sides of the cell: every lattice vector crosses one such gap.)
  //  - The start is the image of rounded fractional coordinates, as far as
  //    can be the one the cell's own vectors give (in GROMACS's reduced form
  //    those, else shortened ones), so that of two images equally near the
  //    same one is kept as always; any start would do: the faces decide.
  Mat3d shortened = given;
  reduce_cell(shortened);
  const auto v = obtuse_superbase(shortened);
  // The three shortest of the four; the longest is v0.
  int longest = 0;
  for (int i = 1; i < 4; ++i)
    if (dot(v[i], v[i]) > dot(v[longest], v[longest])) longest = i;
  Mat3d basis;
  for (int i = 0, r = 0; i < 4; ++i)
    if (i != longest) basis[r++] = v[i];
  im.super_ = basis;
  im.cell_.h = given;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) im.cell_.h_inv[r][c] = cm->h_inv[r][c] / scale;
  if (Mat3d inv; !reduced_cell(given) && invert(shortened, inv) &&
                 std::isfinite(inv[0][0] + inv[1][1] + inv[2][2])) {
    im.cell_.h = shortened;
    im.cell_.h_inv = inv;
  }
  const Vec3d* b = basis.data();
  im.face_[0] = b[0];
  im.face_[1] = b[1];
  im.face_[2] = b[2];
  for (int j = 0; j < 3; ++j) {
    im.face_[3][j] = b[0][j] + b[1][j] + b[2][j];
    im.face_[4][j] = b[1][j] + b[2][j];
    im.face_[5][j] = b[0][j] + b[2][j];
    im.face_[6][j] = b[0][j] + b[1][j];
  }
  for (int m = 0; m < kFaces; ++m) {
    im.exact_half2_[m] = 0.5 * dot(im.face_[m], im.face_[m]);
    im.half2_[m] = im.exact_half2_[m] * (1.0 + 1e-12);
    for (int i = 0; i < 3; ++i) im.face_dot_[m][i] = dot(im.face_[m], b[i]);
  }
  {
    const Mat3d& h = im.cell_.h;
    const Vec3d bc = cross(h[1], h[2]), ca = cross(h[2], h[0]), ab = cross(h[0], h[1]);
    const double vol = std::fabs(dot(h[0], bc));
    im.heights_ = {vol / std::sqrt(dot(bc, bc)), vol / std::sqrt(dot(ca, ca)),
                   vol / std::sqrt(dot(ab, ab))};
    for (double& gap : im.heights_)
      if (!std::isfinite(gap)) gap = 0.0;
  }
  double shortest2 = im.half2_[0];
  for (int m = 1; m < kFaces; ++m) shortest2 = std::min(shortest2, im.half2_[m]);
  if (std::isfinite(shortest2)) im.safe2_ = 0.5 * shortest2 * (1.0 - 1e-11);
  return im;
}

double MinimumImage::long_length2(const Vec3d& d, const Vec3d& df) const noexcept {
  const Vec3d r = cell_image(d, df);
  return dot(r, r);
}

Vec3d MinimumImage::descend(Vec3d r) const noexcept {
  // A step shortens r; the cap only bounds what rounding error could add.
  for (int pass = 0; pass < 64; ++pass) {
    bool moved = false;
    for (int m = 0; m < kFaces; ++m) {
      const double p = dot(r, face_[m]);
      const double sign = p > half2_[m] ? 1.0 : p < -half2_[m] ? -1.0 : 0.0;
      if (sign == 0.0) continue;
      for (int c = 0; c < 3; ++c) r[c] -= sign * face_[m][c];
      moved = true;
    }
    if (!moved) break;
  }
  return r;
}

TrajResult<Vec3d> minimum_image_vector(const Vec3d& d, const FrameBox& box, double scale) {
  // Callers ask pair by pair in one frame's box: the image of the last
  // triclinic box is kept, one a thread, so its reduction runs once a box.
  if (const auto* t = box.as_triclinic()) {
    struct Last {
      FrameBox::Triclinic box;
      double scale = 0.0;
      MinimumImage image;
      bool set = false;
    };
    thread_local Last last;
    if (!last.set || !(last.box == *t) || last.scale != scale) {
      auto im = MinimumImage::of(box, scale);
      if (!im) return traj_fail(std::move(im.error()));
      last = {*t, scale, *im, true};
    }
    return last.image.apply(d);
  }
  auto im = MinimumImage::of(box, scale);
  if (!im) return traj_fail(std::move(im.error()));
  return im->apply(d);
}

TrajResult<Vec3d> minimum_image_displacement(const Vec3d& a, const Vec3d& b, const FrameBox& box,
                                             double scale) {
  return minimum_image_vector(Vec3d{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, box, scale);
}

float vector_angle(const Vec3d& u, const Vec3d& v, bool degrees) {
  const double uu = dot(u, u);
  const double vv = dot(v, v);
  if (uu == 0.0 || vv == 0.0) return 0.0f;
  double c = dot(u, v) / (std::sqrt(uu) * std::sqrt(vv));
  if (c < -1.0) c = -1.0;
  if (c > 1.0) c = 1.0;
  double theta = std::acos(c);
  if (degrees) theta *= kDegPerRad;
  return static_cast<float>(theta);
}

float dihedral_angle(const Vec3d& b1, const Vec3d& b2, const Vec3d& b3, bool degrees,
                     bool positive) {
  const double b2sq = dot(b2, b2);
  if (b2sq == 0.0) return 0.0f;
  const double len = std::sqrt(b2sq);
  const Vec3d n{b2[0] / len, b2[1] / len, b2[2] / len};
  const double p1 = dot(b1, n);
  const double p3 = dot(b3, n);
  const Vec3d v{b1[0] - p1 * n[0], b1[1] - p1 * n[1], b1[2] - p1 * n[2]};
  const Vec3d w{b3[0] - p3 * n[0], b3[1] - p3 * n[1], b3[2] - p3 * n[2]};
  double phi = std::atan2(dot(cross(n, v), w), dot(v, w));
  if (degrees) {
    phi *= kDegPerRad;
    if (positive && phi < 0.0) phi += 360.0;
  } else if (positive && phi < 0.0) {
    phi += kTwoPi;
  }
  return static_cast<float>(phi);
}

}  // namespace sylo::core

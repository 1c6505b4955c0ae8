/*
 * Measures distances, angles and dihedrals from bare coordinates, and looks up atoms by name for
 * the tests. Angles are in degrees throughout.
 */
#pragma once
// Geometry measures for the peptide tests, computed independently of the
// builder's own placement code.

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "kelm/pep/model.hpp"

namespace pep_test {

using kelm::pep::Vec3;

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dist(const Vec3& a, const Vec3& b) { return std::sqrt(dot(sub(a, b), sub(a, b))); }
// The angle is at b, the middle point. If a or c coincides with b, the division is 0 by 0 and the
// result is NaN.
inline double angle(const Vec3& a, const Vec3& b, const Vec3& c) {
  Vec3 u = sub(a, b), v = sub(c, b);
  return std::acos(dot(u, v) / std::sqrt(dot(u, u) * dot(v, v))) * 180.0 / std::numbers::pi;
}
// IUPAC sign: positive turns the near bond clockwise onto the far one.
inline double dihedral(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  Vec3 b1 = sub(b, a), b2 = sub(c, b), b3 = sub(d, c);
  Vec3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  double len = std::sqrt(dot(b2, b2));
  // Both arguments carry the same factor, |n1| * |n2|, times the sine and the cosine. It cancels
  // in atan2, so the normals need no scaling.
  return std::atan2(len * dot(b1, n2), dot(n1, n2)) * 180.0 / std::numbers::pi;
}
// Dihedral difference folded into [-180, 180).
inline double wrap(double d) { return std::remainder(d, 360.0); }

// Returns a reference into r, so it must not be kept once r's atoms are changed.
inline const Vec3& pos(const kelm::pep::PepResidue& r, const std::string& name) {
  if (auto* a = kelm::pep::pep_find_atom(r, name)) return a->position;
  throw std::runtime_error("no atom " + name);
}

}  // namespace pep_test

// Evaluates v three times, so pass an expression without side effects.
#define EXPECT_VEC_NEAR(v, x, y, z, tol) \
  do {                                   \
    EXPECT_NEAR((v)[0], x, tol);         \
    EXPECT_NEAR((v)[1], y, tol);         \
    EXPECT_NEAR((v)[2], z, tol);         \
  } while (0)

/*
 * Tests points against geometric shapes, scores how far they break a constraint, wraps points into
 * a periodic box, and converts between Euler angles and quaternions. shape_spec_validate is meant
 * to run before the scoring functions, because they divide by radii and sigmas without checking
 * them again. Scoring goes through constraint_penalty_gradient, which picks a helper by mode and
 * then by shape and returns a value, a gradient and a violation, all zero where the constraint
 * holds. constraints_satisfied is a separate yes/no route through shape_contains_point, with its
 * own tolerances. No function keeps state between calls.
 */
#include "sylo/core/constraints.hpp"

#include <cmath>

#include "sylo/core/vec3.hpp"

namespace sylo::core {

namespace {

using Box = ShapeSpec::Box;
using Cube = ShapeSpec::Cube;
using Sphere = ShapeSpec::Sphere;
using Ellipsoid = ShapeSpec::Ellipsoid;
using Cylinder = ShapeSpec::Cylinder;
using Plane = ShapeSpec::Plane;
using XyGauss = ShapeSpec::XyGauss;

// Lengths at or below this count as having no direction; it guards the divisions that normalise a
// cylinder's axis or radial vector.
constexpr float kDirEps = 1e-6f;
// Slack for the yes/no plane tests only; the penalty functions start at exactly zero distance, so
// a point 5e-7 past a unit-normal plane passes yet still has a tiny penalty.
constexpr float kSideTol = 1e-6f;

using vec3::dot;
using vec3::sub;
float norm(const Vec3f& a) { return std::sqrt(dot(a, a)); }

// The normal is not normalised here, so the result is a true distance only for a unit normal;
// otherwise it is scaled by the normal's length, while its sign stays right.
float plane_distance(const Plane& pl, const Vec3f& p) { return dot(sub(p, pl.point), pl.normal); }

// Axis-aligned bounds of a box or cube.
void bounds_of(const ShapeSpec& s, Vec3f& lo, Vec3f& hi) {
  if (const auto* b = std::get_if<Box>(&s.value)) {
    lo = b->min;
    hi = b->max;
  } else {
    // std::get throws if the shape is neither a box nor a cube, so callers must check the shape
    // first.
    const auto& c = std::get<Cube>(s.value);
    const float h = c.side / 2.0f;
    for (int i = 0; i < 3; ++i) {
      lo[i] = c.center[i] - h;
      hi[i] = c.center[i] + h;
    }
  }
}

bool is_plane_or_gauss(const ShapeSpec& s) {
  return std::holds_alternative<Plane>(s.value) || std::holds_alternative<XyGauss>(s.value);
}

// Each axis outside its range adds the square of its overshoot, while the violation keeps only the
// largest one. For bounds 0 to 10 and the point (-2, 13, 5), the value is 4 + 9 = 13, the gradient
// (-4, 6, 0) and the violation 3.
ConstraintPenalty inside_box(const ShapeSpec& s, const Vec3f& p) {
  Vec3f lo, hi;
  bounds_of(s, lo, hi);
  ConstraintPenalty r;
  for (int i = 0; i < 3; ++i) {
    if (p[i] < lo[i]) {
      const float d = p[i] - lo[i];
      r.value += d * d;
      r.gradient[i] += 2.0f * d;
      r.violation = std::max(r.violation, -d);
    }
    if (p[i] > hi[i]) {
      const float d = p[i] - hi[i];
      r.value += d * d;
      r.gradient[i] += 2.0f * d;
      r.violation = std::max(r.violation, d);
    }
  }
  return r;
}

// Unlike inside_box, the penalty is linear: the distances to the nearer face on each axis are
// summed, so the gradient is +1 or -1 per axis and descent moves the point to that face. For
// bounds 0 to 10, the point (2, 5, 9) gives 2 + 5 + 1 = 8, gradient (1, 1, -1) and violation 5.
ConstraintPenalty outside_box(const ShapeSpec& s, const Vec3f& p) {
  Vec3f lo, hi;
  bounds_of(s, lo, hi);
  // One axis on or beyond a face is enough to be outside. The negated test also sends a NaN
  // coordinate here, with no penalty.
  for (int i = 0; i < 3; ++i)
    if (!(lo[i] < p[i] && p[i] < hi[i])) return {};
  ConstraintPenalty r;
  for (int i = 0; i < 3; ++i) {
    const float mid = (lo[i] + hi[i]) / 2.0f;
    float dist;
    if (p[i] <= mid) {
      dist = p[i] - lo[i];
      r.gradient[i] = 1.0f;
    } else {
      dist = hi[i] - p[i];
      r.gradient[i] = -1.0f;
    }
    r.value += dist;
    r.violation = std::max(r.violation, dist);
  }
  return r;
}

// Works on squared distances, so no root is needed for the value, and the violation is the root of
// that difference, not the gap to the surface. With radius 3 and a point 5 away, a = 25 - 9 = 16,
// the value is 2.56 and the violation 4.
ConstraintPenalty sphere_penalty(const Sphere& s, const Vec3f& p, bool inside) {
  const Vec3f d = sub(p, s.center);
  const float a = dot(d, d) - s.radius * s.radius;
  if (inside ? a <= 0.0f : a >= 0.0f) return {};
  ConstraintPenalty r;
  r.value = 0.01f * a * a;
  // Derivative of 0.01·a²: 0.02·a times 2·d. For an outside constraint a is negative, so descent
  // pushes the point away from the center.
  for (int i = 0; i < 3; ++i) r.gradient[i] = 0.04f * a * d[i];
  r.violation = std::sqrt(inside ? a : -a);
  return r;
}

// Scales each offset by its radius, so a sum of 1 is the surface and the violation is a pure
// number, not a length. With radii (1, 2, 3) and offset (2, 0, 0) the sum is 4, so a = 3 and the
// value is 0.09. A zero radius would divide by zero.
ConstraintPenalty ellipsoid_penalty(const Ellipsoid& e, const Vec3f& p, bool inside) {
  const Vec3f d = sub(p, e.center);
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float q = d[i] / e.radii[i];
    sum += q * q;
  }
  const float a = inside ? sum - 1.0f : 1.0f - sum;
  if (a <= 0.0f) return {};
  ConstraintPenalty r;
  r.value = 0.01f * a * a;
  const float sign = inside ? 1.0f : -1.0f;
  for (int i = 0; i < 3; ++i) r.gradient[i] = sign * 0.04f * a * d[i] / (e.radii[i] * e.radii[i]);
  r.violation = a;
  return r;
}

// Splits the offset from the base into t along the axis and rad across it. The base is the center
// of one end, not the middle, so the inside spans t from 0 to height.
ConstraintPenalty cylinder_penalty(const Cylinder& c, const Vec3f& p, bool inside) {
  const float alen = norm(c.axis);
  if (alen <= kDirEps) return {};
  const Vec3f u{c.axis[0] / alen, c.axis[1] / alen, c.axis[2] / alen};
  const Vec3f d = sub(p, c.base);
  const float t = dot(d, u);
  const Vec3f rad{d[0] - t * u[0], d[1] - t * u[1], d[2] - t * u[2]};
  const float rho = norm(rad);
  ConstraintPenalty r;
  // The cap and wall terms add up in value and gradient, but the violation is the larger of the
  // two. With height 10, radius 2, t = 13 and rho = 4, the value is 0.09 + 0.04 = 0.13 and the
  // violation 3.
  if (inside) {
    if (t < 0.0f) {
      r.value = 0.01f * t * t;
      for (int i = 0; i < 3; ++i) r.gradient[i] = 0.02f * t * u[i];
      r.violation = -t;
    } else if (t > c.height) {
      const float l = t - c.height;
      r.value = 0.01f * l * l;
      for (int i = 0; i < 3; ++i) r.gradient[i] = 0.02f * l * u[i];
      r.violation = l;
    }
    if (rho > c.radius) {
      const float e = rho - c.radius;
      r.value += 0.01f * e * e;
      if (rho > kDirEps)
        for (int i = 0; i < 3; ++i) r.gradient[i] += 0.02f * e * rad[i] / rho;
      r.violation = std::max(r.violation, e);
    }
    return r;
  }
  // Beyond either cap the point is already outside. Within them only the wall counts, so the push
  // is purely radial, even for a point close to a cap.
  if (t < 0.0f || t > c.height) return {};
  if (rho >= c.radius) return {};
  const float e = c.radius - rho;
  r.value = 0.01f * e * e;
  // A point on the axis has no radial direction to be pushed in: it keeps its value and violation
  // but gets a zero gradient.
  if (rho > kDirEps)
    for (int i = 0; i < 3; ++i) r.gradient[i] = -0.02f * e * rad[i] / rho;
  r.violation = e;
  return r;
}

}  // namespace

// Height of a Gaussian bump over the flat level z0; a negative amplitude makes it a pit.
float xygauss_height(const XyGauss& g, float x, float y) {
  const float dx = x - g.center[0];
  const float dy = y - g.center[1];
  const float e =
      -(dx * dx) / (2.0f * g.sigma[0] * g.sigma[0]) - (dy * dy) / (2.0f * g.sigma[1] * g.sigma[1]);
  // Far from the center the term is negligible (exp(-50) is about 2e-22), so the flat level is
  // returned without calling exp.
  if (e <= -50.0f) return g.z0;
  return g.z0 + g.amplitude * std::exp(e);
}

TrajResult<void> shape_spec_validate(const ConstraintSpec& spec) {
  const auto& s = spec.shape;
  // These modes need a surface with two sides. Inside and Outside are accepted for every shape,
  // planes and xygauss included.
  const bool sided = spec.mode == ConstraintMode::Above || spec.mode == ConstraintMode::Below ||
                     spec.mode == ConstraintMode::Over;
  if (sided && !is_plane_or_gauss(s))
    return traj_fail(
        TrajError::invalid("above/below/over constraints require plane or xygauss shape"));
  // Comparisons are written so that a NaN value passes.
  if (const auto* b = std::get_if<Box>(&s.value)) {
    for (int i = 0; i < 3; ++i)
      if (b->min[i] >= b->max[i])
        return traj_fail(TrajError::invalid("box constraint requires max > min"));
  } else if (const auto* c = std::get_if<Cube>(&s.value)) {
    if (c->side <= 0.0f) return traj_fail(TrajError::invalid("cube constraint side must be > 0"));
  } else if (const auto* sp = std::get_if<Sphere>(&s.value)) {
    if (sp->radius <= 0.0f)
      return traj_fail(TrajError::invalid("sphere constraint radius must be > 0"));
  } else if (const auto* e = std::get_if<Ellipsoid>(&s.value)) {
    if (e->radii[0] <= 0.0f || e->radii[1] <= 0.0f || e->radii[2] <= 0.0f)
      return traj_fail(TrajError::invalid("ellipsoid constraint radii must be > 0"));
  } else if (const auto* cy = std::get_if<Cylinder>(&s.value)) {
    if (cy->radius <= 0.0f || cy->height <= 0.0f)
      return traj_fail(TrajError::invalid("cylinder constraint radius/height must be > 0"));
    if (norm(cy->axis) <= kDirEps)
      return traj_fail(TrajError::invalid("cylinder constraint axis must be non-zero"));
  } else if (const auto* pl = std::get_if<Plane>(&s.value)) {
    if (norm(pl->normal) <= kDirEps)
      return traj_fail(TrajError::invalid("plane constraint normal must be non-zero"));
  } else if (const auto* g = std::get_if<XyGauss>(&s.value)) {
    if (g->sigma[0] <= 0.0f || g->sigma[1] <= 0.0f)
      return traj_fail(TrajError::invalid("xygauss constraint sigma values must be > 0"));
    if (g->amplitude == 0.0f)
      return traj_fail(TrajError::invalid("xygauss constraint amplitude must be non-zero"));
  }
  return {};
}

// Boundaries count as contained, and a NaN coordinate makes a box, sphere, ellipsoid, cylinder or
// plane test fail. A plane contains the side its normal points to.
bool shape_contains_point(const ShapeSpec& s, const Vec3f& p) {
  if (std::holds_alternative<Box>(s.value) || std::holds_alternative<Cube>(s.value)) {
    Vec3f lo, hi;
    bounds_of(s, lo, hi);
    for (int i = 0; i < 3; ++i)
      if (!(lo[i] <= p[i] && p[i] <= hi[i])) return false;
    return true;
  }
  if (const auto* sp = std::get_if<Sphere>(&s.value)) {
    const Vec3f d = sub(p, sp->center);
    return dot(d, d) <= sp->radius * sp->radius;
  }
  if (const auto* e = std::get_if<Ellipsoid>(&s.value)) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
      const float q = (p[i] - e->center[i]) / e->radii[i];
      sum += q * q;
    }
    return sum <= 1.0f;
  }
  if (const auto* c = std::get_if<Cylinder>(&s.value)) {
    const float alen = norm(c->axis);
    if (!(alen > kDirEps)) return false;
    const Vec3f u{c->axis[0] / alen, c->axis[1] / alen, c->axis[2] / alen};
    const Vec3f d = sub(p, c->base);
    const float t = dot(d, u);
    if (!(0.0f <= t && t <= c->height)) return false;
    const Vec3f rad{d[0] - t * u[0], d[1] - t * u[1], d[2] - t * u[2]};
    return dot(rad, rad) <= c->radius * c->radius;
  }
  if (const auto* pl = std::get_if<Plane>(&s.value)) return plane_distance(*pl, p) >= -kSideTol;
  return false;  // xygauss has no inside
}

namespace {

bool point_satisfies(const ConstraintSpec& c, const Vec3f& p) {
  switch (c.mode) {
    case ConstraintMode::Inside:
      return shape_contains_point(c.shape, p);
    case ConstraintMode::Outside:
      // As a plain negation, this also accepts NaN points and points tested against an xygauss
      // shape, since neither is ever contained.
      return !shape_contains_point(c.shape, p);
    case ConstraintMode::Below:
      if (const auto* pl = std::get_if<Plane>(&c.shape.value))
        return plane_distance(*pl, p) <= kSideTol;
      if (const auto* g = std::get_if<XyGauss>(&c.shape.value))
        return xygauss_height(*g, p[0], p[1]) >= p[2];
      return false;
    case ConstraintMode::Above:
    case ConstraintMode::Over:
      if (const auto* pl = std::get_if<Plane>(&c.shape.value))
        return plane_distance(*pl, p) >= -kSideTol;
      if (const auto* g = std::get_if<XyGauss>(&c.shape.value))
        return xygauss_height(*g, p[0], p[1]) <= p[2];
      return false;
  }
  return false;
}

}  // namespace

// Every point must meet every constraint, so an empty list of either gives true.
bool constraints_satisfied(std::span<const Vec3f> points, const std::optional<PbcBox>& pbc,
                           std::span<const ConstraintSpec> constraints) {
  // Declared outside the if because the points span is redirected to it and must stay valid
  // through the loops below.
  std::vector<Vec3f> wrapped;
  if (pbc) {
    wrapped = pbc_wrap_points(points, *pbc);
    points = wrapped;
  }
  for (const auto& c : constraints)
    for (const auto& p : points)
      if (!point_satisfies(c, p)) return false;
  return true;
}

// Penalises a signed distance below zero for a plane, or a z under the surface height for xygauss;
// any other shape gives a zero penalty.
ConstraintPenalty constraint_penalty_above(const Vec3f& p, const ConstraintSpec& spec) {
  ConstraintPenalty r;
  if (const auto* pl = std::get_if<Plane>(&spec.shape.value)) {
    const float s = plane_distance(*pl, p);
    if (!(s >= 0.0f)) {  // NaN counts as violated
      r.value = s * s;
      for (int i = 0; i < 3; ++i) r.gradient[i] = 2.0f * s * pl->normal[i];
      r.violation = -s;
    }
  } else if (const auto* g = std::get_if<XyGauss>(&spec.shape.value)) {
    const float d = xygauss_height(*g, p[0], p[1]) - p[2];
    if (!(d <= 0.0f)) {
      r.value = d * d;
      // Only z is steered; the slope of the surface in x and y is left out. Here d is positive, so
      // descent raises the point.
      r.gradient = {0.0f, 0.0f, -2.0f * d};
      r.violation = d;
    }
  }
  return r;
}

ConstraintPenalty constraint_penalty_below(const Vec3f& p, const ConstraintSpec& spec) {
  ConstraintPenalty r;
  if (const auto* pl = std::get_if<Plane>(&spec.shape.value)) {
    const float s = plane_distance(*pl, p);
    if (!(s <= 0.0f)) {
      r.value = s * s;
      for (int i = 0; i < 3; ++i) r.gradient[i] = 2.0f * s * pl->normal[i];
      r.violation = s;
    }
  } else if (const auto* g = std::get_if<XyGauss>(&spec.shape.value)) {
    const float d = xygauss_height(*g, p[0], p[1]) - p[2];
    if (!(d >= 0.0f)) {
      r.value = d * d;
      // With d negative, the z component is positive and descent lowers the point.
      r.gradient = {0.0f, 0.0f, -2.0f * d};
      r.violation = -d;
    }
  }
  return r;
}

ConstraintPenalty constraint_penalty_gradient(const Vec3f& p, const ConstraintSpec& spec) {
  const auto& s = spec.shape;
  switch (spec.mode) {
    case ConstraintMode::Above:
    case ConstraintMode::Over:
      return constraint_penalty_above(p, spec);
    case ConstraintMode::Below:
      return constraint_penalty_below(p, spec);
    case ConstraintMode::Inside:
    case ConstraintMode::Outside:
      break;
  }
  const bool inside = spec.mode == ConstraintMode::Inside;
  if (std::holds_alternative<Box>(s.value) || std::holds_alternative<Cube>(s.value))
    return inside ? inside_box(s, p) : outside_box(s, p);
  if (const auto* sp = std::get_if<Sphere>(&s.value)) return sphere_penalty(*sp, p, inside);
  if (const auto* e = std::get_if<Ellipsoid>(&s.value)) return ellipsoid_penalty(*e, p, inside);
  if (const auto* c = std::get_if<Cylinder>(&s.value)) return cylinder_penalty(*c, p, inside);
  // Only plane and xygauss get this far. Their inside is the upper side, which for a plane matches
  // shape_contains_point.
  return inside ? constraint_penalty_above(p, spec) : constraint_penalty_below(p, spec);
}

// A zero or negative length is refused because pbc_wrap_points uses it as the fmod divisor.
TrajResult<PbcBox> pbc_check_bounds(const Vec3f& min, const Vec3f& max) {
  PbcBox b{min, max, {}};
  for (int i = 0; i < 3; ++i) {
    b.length[i] = max[i] - min[i];
    if (b.length[i] <= 0.0f) return traj_fail(TrajError::invalid("pbc bounds must have max > min"));
  }
  return b;
}

// The box starts at the origin, so its upper corner and its lengths are the same vector.
TrajResult<PbcBox> pbc_check_box_size(const Vec3f& size) {
  for (int i = 0; i < 3; ++i)
    if (size[i] <= 0.0f) return traj_fail(TrajError::invalid("pbc box size must be positive"));
  return PbcBox{{0.0f, 0.0f, 0.0f}, size, size};
}

std::vector<Vec3f> pbc_wrap_points(std::span<const Vec3f> points, const PbcBox& box) {
  std::vector<Vec3f> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    Vec3f w;
    for (int i = 0; i < 3; ++i) {
      float r = std::fmod(p[i] - box.min[i], box.length[i]);
      // fmod keeps the sign of its first argument, so points below min need one more length. With
      // min 0 and length 10, -3 stays -3 and becomes 7, while 23 becomes 3.
      if (r < 0.0f) r += std::fabs(box.length[i]);
      w[i] = box.min[i] + r;
    }
    out.push_back(w);
  }
  return out;
}

// The matrix is the transpose of Z(a1)·X(a3)·Z(a2), so a3 is the tilt and a1 and a2 turn about z.
// quaternion_to_euler reads the same matrix entries back, so the two must change together.
Quaternion euler_to_quaternion(float a1, float a2, float a3) {
  const float c1 = std::cos(a1), s1 = std::sin(a1);
  const float c2 = std::cos(a2), s2 = std::sin(a2);
  const float c3 = std::cos(a3), s3 = std::sin(a3);
  const float r00 = c1 * c2 - s1 * s2 * c3, r01 = s1 * c2 + c1 * s2 * c3, r02 = s2 * s3;
  const float r10 = -c1 * s2 - s1 * c2 * c3, r11 = c1 * c2 * c3 - s1 * s2, r12 = c2 * s3;
  const float r20 = s1 * s3, r21 = -c1 * s3, r22 = c3;

  float x, y, z, w;
  const float trace = r00 + r11 + r22;
  // Each branch takes the root for a component that is not near zero, which keeps the divisor s
  // well away from zero. No rotation has trace 3, so s = 4 and w = 1; a half turn about x has
  // trace -1 and takes the next branch with x = 1.
  if (trace > 0.0f) {
    const float s = 2.0f * std::sqrt(1.0f + trace);
    w = s / 4.0f;
    x = (r21 - r12) / s;
    y = (r02 - r20) / s;
    z = (r10 - r01) / s;
  } else if (r00 > r11 && r00 > r22) {
    const float s = 2.0f * std::sqrt(1.0f + r00 - r11 - r22);
    x = s / 4.0f;
    w = (r21 - r12) / s;
    y = (r01 + r10) / s;
    z = (r02 + r20) / s;
  } else if (r11 > r22) {
    const float s = 2.0f * std::sqrt(1.0f + r11 - r00 - r22);
    y = s / 4.0f;
    w = (r02 - r20) / s;
    x = (r01 + r10) / s;
    z = (r12 + r21) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + r22 - r00 - r11);
    z = s / 4.0f;
    w = (r10 - r01) / s;
    x = (r02 + r20) / s;
    y = (r12 + r21) / s;
  }
  const float n2 = x * x + y * y + z * z + w * w;
  // Written so that NaN angles also end in the identity rotation; the order is x, y, z, w.
  if (!(n2 > 0.0f)) return {0.0f, 0.0f, 0.0f, 1.0f};
  const float n = std::sqrt(n2);
  return {x / n, y / n, z / n, w / n};
}

std::array<float, 3> quaternion_to_euler(const Quaternion& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  float c = 1.0f - 2.0f * (x * x + y * y);
  // Rounding can push c slightly past ±1, where acos and the root below would give NaN.
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  const float a3 = std::acos(c);
  float a1, a2;
  if (std::sqrt(1.0f - c * c) > 1e-6f) {
    a1 = std::atan2(2.0f * (x * z - y * w), -2.0f * (y * z + x * w));
    a2 = std::atan2(2.0f * (x * z + y * w), 2.0f * (y * z - x * w));
  } else if (c > 0.0f) {
    // With no tilt only the sum a1 + a2 is defined, so all of it goes to a1: the angles (0.3, 0.2,
    // 0) come back as (0.5, 0, 0), the same rotation.
    a1 = std::atan2(-2.0f * (x * y + z * w), 1.0f - 2.0f * (y * y + z * z));
    a2 = 0.0f;
  } else {
    // a3 near pi: R = X(pi)·Z(a1) turns the sign of the in-plane angle.
    a1 = std::atan2(2.0f * (x * y + z * w), 1.0f - 2.0f * (y * y + z * z));
    a2 = 0.0f;
  }
  return {a1, a2, a3};
}

}  // namespace sylo::core

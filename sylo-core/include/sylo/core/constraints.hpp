/*
 * Describes regions of space and the rules that points must keep relative to them. A ShapeSpec
 * holds one shape, and a ConstraintSpec pairs it with a mode; the penalty functions take a point
 * and such a pair and return value, gradient and violation together. Box checks return a PbcBox or
 * an error, and that box then feeds wrapping and the satisfaction test.
 */
#pragma once
// Geometric constraints of the packer: shapes, modes, containment tests,
// penalties with gradients, the periodic box and orientation angles.
// Everything stays in 32-bit floats.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/records.hpp"

namespace sylo::core {

// The seven shapes, by tag order.
struct BoxShape {
  Vec3f min{};
  Vec3f max{};
};
struct CubeShape {
  Vec3f center{};
  float side = 0.0f;
};
struct SphereShape {
  Vec3f center{};
  float radius = 0.0f;
};
struct EllipsoidShape {
  Vec3f center{};
  Vec3f radii{};
};
struct CylinderShape {
  Vec3f base{};
  Vec3f axis{};  // any length
  float radius = 0.0f;
  float height = 0.0f;
};
struct PlaneShape {
  Vec3f point{};
  Vec3f normal{};  // any length; never normalised
};
struct XyGaussShape {
  std::array<float, 2> center{};
  std::array<float, 2> sigma{};
  float z0 = 0.0f;
  float amplitude = 0.0f;
};

struct ShapeSpec {
  using Box = BoxShape;
  using Cube = CubeShape;
  using Sphere = SphereShape;
  using Ellipsoid = EllipsoidShape;
  using Cylinder = CylinderShape;
  using Plane = PlaneShape;
  using XyGauss = XyGaussShape;

  // The position in this list is the tag: index() gives 0 for Box, 2 for Sphere and 6 for XyGauss,
  // so reordering changes the tags. A default-built spec holds a Box with both corners at the
  // origin.
  std::variant<Box, Cube, Sphere, Ellipsoid, Cylinder, Plane, XyGauss> value{};

  ShapeSpec() = default;
  // Not explicit, so a SphereShape can be passed straight to shape_contains_point. The requires
  // clause removes types the variant cannot be built from.
  template <typename S>
  requires std::is_constructible_v<decltype(value), S> ShapeSpec(S s) : value(std::move(s)) {}
};

enum class ConstraintMode : std::uint8_t {
  Inside = 0,
  Outside = 1,
  Above = 2,
  Below = 3,
  Over = 4
};

struct ConstraintSpec {
  ShapeSpec shape;
  ConstraintMode mode = ConstraintMode::Inside;
};

struct ConstraintPenalty {
  float value = 0.0f;
  Vec3f gradient{};
  float violation = 0.0f;  // non-negative distance from satisfaction
};

// Length is stored, not derived on access: changing min or max leaves it as it was, so the three
// must be set together.
struct PbcBox {
  Vec3f min{};
  Vec3f max{};
  Vec3f length{};
};

using Quaternion = std::array<float, 4>;  // (x, y, z, w)

// Surface height of an xygauss shape at (x, y).
float xygauss_height(const ShapeSpec::XyGauss& g, float x, float y);

[[nodiscard]] TrajResult<void> shape_spec_validate(const ConstraintSpec& spec);
bool shape_contains_point(const ShapeSpec& shape, const Vec3f& p);
// An empty pbc means that no periodic box is given.
bool constraints_satisfied(std::span<const Vec3f> points, const std::optional<PbcBox>& pbc,
                           std::span<const ConstraintSpec> constraints);

ConstraintPenalty constraint_penalty_gradient(const Vec3f& p, const ConstraintSpec& spec);
ConstraintPenalty constraint_penalty_above(const Vec3f& p, const ConstraintSpec& spec);
ConstraintPenalty constraint_penalty_below(const Vec3f& p, const ConstraintSpec& spec);

[[nodiscard]] TrajResult<PbcBox> pbc_check_bounds(const Vec3f& min, const Vec3f& max);
TrajResult<PbcBox> pbc_check_box_size(const Vec3f& size);
std::vector<Vec3f> pbc_wrap_points(std::span<const Vec3f> points, const PbcBox& box);

// With w last, the identity rotation is {0, 0, 0, 1}; a zero-filled Quaternion is no rotation.
Quaternion euler_to_quaternion(float a1, float a2, float a3);
std::array<float, 3> quaternion_to_euler(const Quaternion& q);

}  // namespace sylo::core

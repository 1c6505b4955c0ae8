#pragma once
// Least-squares superposition of two point sets and the dihedral of four
// points: small pure kernels shared by the dihedral, RMSD, alignment and
// structure plans.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

// target_i ~ rotation * (mobile_i - mobile_centroid) + target_centroid.
// The rotation is proper and stored column by column: (r, c) at 3c + r.
struct KabschFit {
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  core::Vec3d mobile_centroid{0, 0, 0};
  core::Vec3d target_centroid{0, 0, 0};
};

// The proper rotation of the least-squares fit from the cross-covariance
// h[3r + c] = sum (m_r - mc_r)(t_c - tc_c), column by column like
// KabschFit::rotation; none when h is not finite.
std::optional<std::array<double, 9>> kabsch_rotation(const std::array<double, 9>& h);

// Pairs the first min(mobile, target) points by position; weights (one per
// point, at least that many) are optional.
KabschFit geom_kabsch_superpose(std::span<const core::Float4> mobile,
                                std::span<const core::Float4> target,
                                std::optional<std::span<const float>> weights = std::nullopt);

// Dihedral of p0..p3 (bond vectors p0-p1, p2-p1, p3-p2), each bond vector
// minimum-imaged in frame `frame`'s box as pbc asks when a chunk is given.
// Fails only with Orthorhombic on a frame without an orthorhombic box.
core::TrajResult<float> geom_dihedral(const core::Vec3d& p0, const core::Vec3d& p1,
                                      const core::Vec3d& p2, const core::Vec3d& p3, PbcMode pbc,
                                      const core::FrameChunk* chunk, std::size_t frame,
                                      bool degrees, bool range360);

// The same with the frame's image already taken (nullptr: no image).
float dihedral_of_points(const core::Vec3d& p0, const core::Vec3d& p1, const core::Vec3d& p2,
                         const core::Vec3d& p3, const FrameImage* image, bool degrees,
                         bool range360) noexcept;

}  // namespace sylo::engine

/*
 * Finds the rotation and centroids that best lay one point set over another, and measures dihedral
 * angles with or without periodic images. The superposition centres both sets, sums their products
 * into a 3x3 matrix and hands that to kabsch_rotation, which solves it by singular value
 * decomposition.
 */
#include "sylo/engine/plans/geometry/kernels.hpp"

#include <Eigen/Dense>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

// For h = U S V^T, with mobile points along the rows and target points along the columns, the best
// rotation is V U^T. Input that is not finite yields no rotation.
std::optional<std::array<double, 9>> kabsch_rotation(const std::array<double, 9>& hv) {
  const Eigen::Matrix3d h =
      Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(hv.data());
  if (!h.allFinite()) return std::nullopt;  // the decomposition is only asked about finite input
  Eigen::JacobiSVD<Eigen::Matrix3d> svd;
  svd.setThreshold(1.1102230246251565e-15);
  svd.compute(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  Eigen::Matrix3d r = v * u.transpose();
  // A negative determinant means a mirror image. Flipping the last column of V, which belongs to
  // the smallest singular value, gives a proper rotation at the least cost in fit.
  if (r.determinant() < 0.0) {
    v.col(2) = -v.col(2);
    r = v * u.transpose();
  }
  std::array<double, 9> out;
  // Stored column by column: out[3] is row 0, column 1. Callers that apply the rotation must index
  // it that way.
  for (int c = 0; c < 3; ++c)
    for (int rr = 0; rr < 3; ++rr) out[3 * c + rr] = r(rr, c);
  return out;
}

KabschFit geom_kabsch_superpose(std::span<const core::Float4> mobile,
                                std::span<const core::Float4> target,
                                std::optional<std::span<const float>> weights) {
  KabschFit fit;
  const std::size_t n = std::min(mobile.size(), target.size());
  if (n == 0) return fit;
  const bool weighted = weights.has_value();
  // Weights, when given, need an entry for each of the n pairs compared.
  auto w_of = [&](std::size_t i) { return weighted ? static_cast<double>((*weights)[i]) : 1.0; };
  double wsum = 0.0;
  core::Vec3d mc{0, 0, 0}, tc{0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = w_of(i);
    wsum += w;
    mc[0] += w * mobile[i].x;
    mc[1] += w * mobile[i].y;
    mc[2] += w * mobile[i].z;
    tc[0] += w * target[i].x;
    tc[1] += w * target[i].y;
    tc[2] += w * target[i].z;
  }
  // Weights that sum to zero would divide by zero, so both centroids stay at the origin.
  if (weighted && wsum == 0.0) {
    mc = {0, 0, 0};
    tc = {0, 0, 0};
  } else {
    for (int k = 0; k < 3; ++k) {
      mc[k] /= wsum;
      tc[k] /= wsum;
    }
  }
  fit.mobile_centroid = mc;
  fit.target_centroid = tc;
  std::array<double, 9> h{};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = w_of(i);
    const double m[3] = {mobile[i].x - mc[0], mobile[i].y - mc[1], mobile[i].z - mc[2]};
    const double t[3] = {target[i].x - tc[0], target[i].y - tc[1], target[i].z - tc[2]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[3 * r + c] += w * m[r] * t[c];
  }
  // If no rotation comes back, the fit keeps its initial one along with the centroids found above.
  if (auto r = kabsch_rotation(h)) fit.rotation = *r;
  return fit;
}

float dihedral_of_points(const core::Vec3d& p0, const core::Vec3d& p1, const core::Vec3d& p2,
                         const core::Vec3d& p3, const FrameImage* image, bool degrees,
                         bool range360) noexcept {
  core::Vec3d u = sub3(p0, p1), w = sub3(p2, p1), s = sub3(p3, p2);
  // Imaging the three bond vectors, and not the points, keeps the angle right for atoms split
  // across a cell boundary.
  if (image) {
    u = image->apply(u);
    w = image->apply(w);
    s = image->apply(s);
  }
  return core::dihedral_angle(u, w, s, degrees, range360);
}

core::TrajResult<float> geom_dihedral(const core::Vec3d& p0, const core::Vec3d& p1,
                                      const core::Vec3d& p2, const core::Vec3d& p3, PbcMode pbc,
                                      const core::FrameChunk* chunk, std::size_t frame,
                                      bool degrees, bool range360) {
  // Without a chunk there is no box to read, so the plain angle is returned whatever the mode.
  if (pbc != PbcMode::None && chunk) {
    auto im = pbc_image_for(pbc, *chunk, frame);
    if (!im) return core::traj_fail(std::move(im.error()));
    return dihedral_of_points(p0, p1, p2, p3, &*im, degrees, range360);
  }
  return dihedral_of_points(p0, p1, p2, p3, nullptr, degrees, range360);
}

}  // namespace sylo::engine

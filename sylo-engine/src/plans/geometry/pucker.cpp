/*
 * Measures for each frame how far a ring of atoms departs from flat and, on request, the phase of
 * that departure around the ring. The atoms are centred, and the eigenvector of their covariance
 * with the smallest eigenvalue serves as the normal of the best plane. process_chunk adds one
 * amplitude, and one phase if asked for, per frame; finalize returns a plain series or pairs the
 * two as columns.
 */
#include "sylo/engine/plans/geometry/pucker.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/source.hpp"
#include "sylo/engine/linalg/symmetric_eigen.hpp"

namespace sylo::engine {

core::TrajResult<void> PuckerPlan::init(const core::System& sys, Device) {
  amplitudes.clear();
  phases.clear();
  return core::io_check_selection_bounds(selection.view(), sys.n_atoms());
}

core::TrajResult<void> PuckerPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                                 Device) {
  const auto ring = selection.view();
  const std::size_t n = ring.size();
  std::vector<core::Vec3d> d(n);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (n == 0) {
      amplitudes.push_back(0.0f);
      if (return_phase) phases.push_back(0.0f);
      continue;
    }
    const auto p = chunk.frame_coords(f);
    core::Vec3d c{0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
      // The order of the selection is the order around the ring, which the phase below depends on.
      const auto& a = p[ring[k]];
      d[k] = {double(a.x), double(a.y), double(a.z)};
      for (int i = 0; i < 3; ++i) c[i] += d[k][i];
    }
    for (int i = 0; i < 3; ++i) c[i] /= double(n);
    double rmax = 0.0;
    double cov[9] = {};
    // The eigenvalues are read only when one of these flags is set, so the decomposition is
    // skipped otherwise.
    const bool need_cov = amplitude_metric || return_phase;
    for (auto& v : d) {
      for (int i = 0; i < 3; ++i) v[i] -= c[i];
      rmax = std::max(rmax, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
      if (need_cov)
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) cov[i * 3 + j] += v[i] * v[j];
    }
    SymmetricEigen eig;
    if (need_cov) {
      for (double& x : cov) x /= double(n);
      eig = symmetric_eigen(cov, 3, 2.220446049250313e-16);
    }
    const auto& lam = eig.values;
    // The smallest eigenvalue is the mean squared height over the plane, so its root is the RMS
    // height; rounding can take it just below zero, hence the max. The other measure is the
    // largest distance from the centroid.
    if (amplitude_metric)
      amplitudes.push_back(
          static_cast<float>(std::sqrt(std::max(std::min({lam[0], lam[1], lam[2]}), 0.0))));
    else
      amplitudes.push_back(static_cast<float>(rmax));
    if (!return_phase) continue;
    // Searches for the smallest eigenvalue without relying on their order; a tie keeps the lower
    // column.
    std::size_t col = 0;
    if (lam[1] < lam[0]) col = 1;
    if (lam[2] < lam[col]) col = 2;
    double phase = 0.0;
    if (n >= 3) {
      double A = 0.0, B = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        // Height of the atom along the normal, which is read down a column of the eigenvector
        // matrix.
        const double z = d[k][0] * eig.vectors[0 * 3 + col] + d[k][1] * eig.vectors[1 * 3 + col] +
                         d[k][2] * eig.vectors[2 * 3 + col];
        const double th = 6.283185307179586 * double(k) / double(n);
        A += z * std::cos(th);
        B += z * std::sin(th);
      }
      // A and B are the cosine and sine parts of one height wave around the ring. atan2 gives -180
      // to 180 degrees, and negative angles are shifted up: -90 becomes 270.
      phase = std::atan2(B, A) * 57.29577951308232;
      if (phase < 0.0) phase += 360.0;
    }
    phases.push_back(static_cast<float>(phase));
  }
  return {};
}

core::TrajResult<PlanOutput> PuckerPlan::finalize() {
  if (!return_phase) {
    std::vector<float> out = std::move(amplitudes);
    amplitudes.clear();
    return PlanOutput{out::Series{std::move(out)}};
  }
  if (amplitudes.size() != phases.size())
    return core::traj_fail(core::TrajError::invalid("pucker phase buffer length mismatch"));
  std::vector<float> data;
  data.reserve(2 * amplitudes.size());
  for (std::size_t i = 0; i < amplitudes.size(); ++i) {
    data.push_back(amplitudes[i]);
    data.push_back(phases[i]);
  }
  const std::size_t rows = amplitudes.size();
  amplitudes.clear();
  phases.clear();
  return PlanOutput{out::Matrix{std::move(data), rows, 2}};
}

}  // namespace sylo::engine

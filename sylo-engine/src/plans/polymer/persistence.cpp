// Persistence length from the bond-vector orientation correlation.
#include <cmath>

#include "sylo/engine/plans/polymer/polymer.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// Estimates the persistence length from how quickly bond directions along a chain lose their
// correlation. init demands chains of one common length, process_chunk adds up dot products of
// unit bond vectors by their separation along the chain, and finalize averages them and fits an
// exponential decay. The sums run over all chains, frames and chunks since the last init, and
// finalize leaves them unchanged.
core::TrajResult<std::size_t> check_equal_chain_lengths(
    const std::vector<std::vector<std::size_t>>& chains) {
  std::size_t len = 0;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    // At least one bond per chain is required, which also keeps chain_length_ - 1 from wrapping in
    // init.
    if (chains[k].size() < 2)
      return traj_fail(TrajError::mismatch("polymer chain must have at least 2 atoms"));
    if (k == 0)
      len = chains[k].size();
    else if (chains[k].size() != len)
      return traj_fail(TrajError::mismatch("all polymer chains must have same length"));
  }
  return len;
}

core::TrajResult<void> PersistenceLengthPlan::init(const core::System& sys, Device) {
  auto layout = build_chain_layout(sys, selection);
  if (!layout) return traj_fail(layout.error());
  auto len = check_equal_chain_lengths(layout->chains);
  if (!len) return traj_fail(len.error());
  n_chains_ = layout->chains.size();
  chain_length_ = *len;
  // One slot per lag: five atoms make four bonds and lags 0 to 3.
  acf_sums_.assign(chain_length_ - 1, 0.0f);
  units_.assign(chain_length_ - 1, core::Float3{});
  n_frames_ = 0;
  bond_length_sum_ = 0.0;
  bond_count_ = 0;
  layout_ = std::move(*layout);
  return {};
}

core::TrajResult<void> PersistenceLengthPlan::process_chunk(const core::FrameChunk& chunk,
                                                            const core::System&, Device) {
  if (!layout_) return traj_fail(TrajError::mismatch("persistence_length plan not initialized"));
  for (const auto& c : layout_->chains)
    for (std::size_t a : c)
      if (a >= chunk.n_atoms)
        return traj_fail(TrajError::mismatch("polymer chunk does not match the system"));
  const std::size_t nb = chain_length_ - 1;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    for (const auto& c : layout_->chains) {
      for (std::size_t j = 0; j < nb; ++j) {
        const auto& p = x[c[j]];
        const auto& q = x[c[j + 1]];
        const float bx = q.x - p.x, by = q.y - p.y, bz = q.z - p.z;
        const float m = bz * bz + (by * by + bx * bx);
        // Coincident atoms have no direction. The zero vector avoids a division by zero, adds
        // nothing to the dot products, and the bond stays out of the mean length.
        if (m > 0.0f) {
          const float t = std::sqrt(m);
          units_[j] = core::Float3{bx / t, by / t, bz / t};
          bond_length_sum_ += static_cast<double>(t);
          ++bond_count_;
        } else {
          units_[j] = core::Float3{};
        }
      }
      for (std::size_t k = 0; k < nb; ++k) {
        const auto& u = units_[k];
        // Lag l receives nb - l pairs per chain and frame; with four bonds, lag 1 receives three.
        for (std::size_t l = 0; k + l < nb; ++l) {
          const auto& v = units_[k + l];
          acf_sums_[l] += (u.x * v.x + u.y * v.y) + u.z * v.z;
        }
      }
    }
    ++n_frames_;
  }
  return {};
}

core::TrajResult<PlanOutput> PersistenceLengthPlan::finalize() {
  if (chain_length_ < 2) return traj_fail(TrajError::mismatch("chain length too short"));
  const std::size_t n = chain_length_ - 1;
  out::PersistenceLength o;
  o.bond_autocorrelation.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Number of pairs summed for lag j: four bonds, two chains and ten frames give 3 * 2 * 10 = 60
    // at lag 1. Without frames it is 0 and the correlation is set to 0.
    const float norm =
        static_cast<float>(n - j) * static_cast<float>(n_chains_) * static_cast<float>(n_frames_);
    o.bond_autocorrelation[j] = norm > 0.0f ? acf_sums_[j] / norm : 0.0f;
  }
  const float lb = bond_count_ == 0
                       ? 0.0f
                       : static_cast<float>(bond_length_sum_ / static_cast<double>(bond_count_));
  // Least-squares line through ln C(s) over the lags with C > 0.
  double N = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const float c = o.bond_autocorrelation[j];
    // The logarithm needs a positive value, and this form of the test also drops NaN.
    if (!(c > 0.0f)) continue;
    const double s = static_cast<double>(static_cast<float>(j) * lb);
    const double y = std::log(static_cast<double>(c));
    N += 1;
    sx += s;
    sy += y;
    sxy += s * y;
    sxx += s * s;
  }
  double lp = 0.0;
  const double d = N * sxx - sx * sx;
  // A line needs two points at different distances; d is 0 when all s coincide, as with a mean
  // bond length of 0.
  if (N >= 2 && d != 0.0) {
    // For C(s) = exp(-s / lp) the slope of ln C is -1 / lp, so -0.02 gives 50. Without a decay lp
    // stays 0, and so do the fit and the Kuhn length.
    const double slope = (N * sxy - sx * sy) / d;
    if (slope < 0.0) lp = -1.0 / slope;
  }
  o.lb = lb;
  o.lp = static_cast<float>(lp);
  o.fit.assign(n, 0.0f);
  if (o.lp > 0.0f)
    for (std::size_t j = 0; j < n; ++j) o.fit[j] = std::exp(-(static_cast<float>(j) * lb) / o.lp);
  o.kuhn_length = o.lp > 0.0f ? 2.0f * o.lp : 0.0f;
  return PlanOutput{std::move(o)};
}

}  // namespace sylo::engine

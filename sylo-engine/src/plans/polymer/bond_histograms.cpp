// Histograms of bond lengths and bond angles along polymer chains.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "sylo/engine/plans/analysis/contract.hpp"
#include "sylo/engine/plans/polymer/polymer.hpp"

namespace sylo::engine {

using core::traj_fail;
using core::TrajError;

// Builds one histogram of bond lengths or bond angles over the frames of a trajectory. init turns
// the chain layout into flat index lists with arity_ entries per term, two for a bond and three
// for an angle. process_chunk_selected measures each term in each frame and hands the value to
// bin, and finalize pairs the counts with the bin centres. init has to run first, since it fills
// the index lists; the counts then add up across chunks until the next init.
std::vector<float> histogram_bin_centers(float upper, std::size_t bins) {
  // With upper 180 and 90 bins the width is 2, so the centres run 1, 3, 5 up to 179.
  const float w = upper / static_cast<float>(bins);
  std::vector<float> c(bins);
  for (std::size_t i = 0; i < bins; ++i) c[i] = (static_cast<float>(i) + 0.5f) * w;
  return c;
}

BondHistogramPlan::BondHistogramPlan(core::Selection sel, std::uint64_t bins, float upper,
                                     std::size_t arity, bool degrees)
    : selection(std::move(sel)), upper_(upper), arity_(arity), degrees_(degrees) {
  // A request for zero bins becomes one bin, so the width never divides by zero and counts_ is
  // never empty.
  const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(bins, 1));
  counts_.assign(n, 0);
  centers_ = histogram_bin_centers(upper_, n);
}

// acos yields values from 0 to pi, so the upper bound is that limit in the same unit as the angles
// that get binned.
BondAngleDistributionPlan::BondAngleDistributionPlan(core::Selection sel, std::uint64_t bins,
                                                     bool degrees)
    : BondHistogramPlan(std::move(sel), bins, degrees ? 180.0f : std::numbers::pi_v<float>, 3,
                        degrees) {}

BondLengthDistributionPlan bond_length_distribution_plan_new(core::Selection sel,
                                                             std::uint64_t bins, float r_max) {
  return BondLengthDistributionPlan(std::move(sel), bins, r_max);
}

BondAngleDistributionPlan bond_angle_distribution_plan_new(core::Selection sel, std::uint64_t bins,
                                                           bool degrees) {
  return BondAngleDistributionPlan(std::move(sel), bins, degrees);
}

core::TrajResult<void> BondHistogramPlan::init(const core::System& sys, Device) {
  use_selected_io_ = true;
  positions_.clear();
  atoms_.clear();
  auto layout = build_chain_layout(sys, selection);
  if (!layout) return traj_fail(layout.error());
  const bool lengths = arity_ == 2;
  const auto& terms = lengths ? layout->bonds : layout->angles;
  if (terms.empty())
    return traj_fail(
        TrajError::mismatch(lengths ? "no bonds in selection" : "no angles in selection"));
  std::fill(counts_.begin(), counts_.end(), 0);
  std::unordered_map<std::uint32_t, std::uint32_t> pos;
  const auto sel = selection.view();
  // Maps an atom index to its place in the selection: for {7, 3, 9}, atom 3 maps to 1. emplace
  // keeps the first place if an atom occurs twice.
  for (std::size_t i = 0; i < sel.size(); ++i) pos.emplace(sel[i], static_cast<std::uint32_t>(i));
  positions_.reserve(terms.size());
  for (std::uint32_t a : terms) {
    auto it = pos.find(a);
    if (it == pos.end())
      return traj_fail(
          TrajError::mismatch(lengths ? "polymer selection/index mapping mismatch for bond_length"
                                      : "polymer selection/index mapping mismatch for bond_angle"));
    positions_.push_back(it->second);
  }
  // atoms_ and positions_ describe the same terms in the same order, one by system index and one
  // by place in the selection.
  atoms_ = terms;
  return {};
}

void BondHistogramPlan::bin(float x) {
  if (!(upper_ > x)) return;  // at or beyond the upper bound, or NaN
  // With upper 180 and 90 bins, 109.5 gives q = 54.75 and lands in bin 54, whose centre is 109.
  const float q = x / (upper_ / static_cast<float>(counts_.size()));
  const std::uint64_t i = saturating_bin(static_cast<double>(std::trunc(q)));
  // Rounding in the division can lift a value just under upper_ to counts_.size(), so the index is
  // tested before the increment.
  if (i < counts_.size()) ++counts_[i];
}

core::TrajResult<void> BondHistogramPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                                 std::span<const std::uint32_t>,
                                                                 const core::System&, Device) {
  // process_chunk also comes through here, so the atom count of the chunk decides which index list
  // applies.
  const bool by_position = use_selected_io_ && chunk.n_atoms == selection.size();
  const auto& idx = by_position ? positions_ : atoms_;
  // Checking before the first frame lets the loops index freely, and a refused chunk leaves the
  // counts untouched.
  for (std::uint32_t a : idx)
    if (a >= chunk.n_atoms)
      return traj_fail(TrajError::mismatch("polymer chunk does not match the selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto x = chunk.frame_coords(f);
    if (arity_ == 2) {
      for (std::size_t k = 0; k + 1 < idx.size(); k += 2) {
        const auto& p = x[idx[k]];
        const auto& q = x[idx[k + 1]];
        const float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
        bin(std::sqrt((dx * dx + dy * dy) + dz * dz));
      }
      continue;
    }
    for (std::size_t k = 0; k + 2 < idx.size(); k += 3) {
      const auto& a = x[idx[k]];
      const auto& b = x[idx[k + 1]];
      const auto& c = x[idx[k + 2]];
      const float ux = a.x - b.x, uy = a.y - b.y, uz = a.z - b.z;
      const float vx = c.x - b.x, vy = c.y - b.y, vz = c.z - b.z;
      const float uu = ux * ux + uy * uy + uz * uz, vv = vx * vx + vy * vy + vz * vz;
      // An arm of zero length has no direction and would make the cosine 0/0, so the term is left
      // out.
      if (uu == 0.0f || vv == 0.0f) continue;
      // Rounding can push the cosine of a straight angle slightly past 1 or -1, where acos returns
      // NaN.
      const float cosv =
          std::clamp((ux * vx + uy * vy + uz * vz) / (std::sqrt(vv) * std::sqrt(uu)), -1.0f, 1.0f);
      float theta = std::acos(cosv);
      if (degrees_) theta *= 57.29578f;
      bin(theta);
    }
  }
  return {};
}

core::TrajResult<void> BondHistogramPlan::process_chunk(const core::FrameChunk& chunk,
                                                        const core::System& sys, Device dev) {
  return process_chunk_selected(chunk, {}, sys, dev);
}

core::TrajResult<PlanOutput> BondHistogramPlan::finalize() {
  // The members are copied, not moved, so the counts stay in the plan.
  out::Histogram h;
  h.centers = centers_;
  h.counts = counts_;
  return PlanOutput{std::move(h)};
}

}  // namespace sylo::engine

/*
 * Describes each selected atom by three numbers per frame: the mean, the spread and the signed
 * cube root of the third central moment of its reciprocal distances to the other selected atoms.
 * init sorts the selection into io_ and turns bonds into skip lists over positions in that order.
 * Both chunk entry points feed add_frame, which differs between them only in how a position maps
 * to a row of the frame. Results pile up in values, frame by frame, until finalize moves them out
 * as a matrix.
 */
#include "sylo/engine/plans/geometry/drid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sylo/engine/plans/geometry/common.hpp"

namespace sylo::engine {

namespace {

// Squared distances at or below this are dropped, which keeps 1/sqrt finite for coinciding atoms.
constexpr double kMinSquaredDistance = 2.220446049250313e-16;
constexpr double kZeroThirdMoment = 1e-15;
constexpr std::size_t kUnselected = std::numeric_limits<std::size_t>::max();

}  // namespace

DridPlan drid_plan_new(core::Selection selection, bool exclude_bonds) {
  DridPlan p;
  p.selection = std::move(selection);
  p.exclude_bonds = exclude_bonds;
  return p;
}

std::optional<std::span<const std::uint32_t>> DridPlan::io_selection() const {
  if (io_.empty()) return std::nullopt;
  return std::span<const std::uint32_t>(io_);
}

core::TrajResult<void> DridPlan::init(const core::System& sys, Device) {
  values.clear();
  n_frames = 0;
  const auto v = selection.view();
  io_.assign(v.begin(), v.end());
  std::sort(io_.begin(), io_.end());
  const std::size_t n = io_.size();
  excluded.assign(n, {});
  if (exclude_bonds && n > 1 && !sys.bonds.empty()) {
    const std::size_t n_atoms = sys.n_atoms();
    // Maps an atom index to its place in io_, so the skip lists hold places and not atom numbers.
    // With io_ = {4, 7, 9} and a bond 4-7, excluded[0] becomes {1} and excluded[1] becomes {0}.
    std::vector<std::size_t> position(n_atoms, kUnselected);
    for (std::size_t p = 0; p < n; ++p)
      if (io_[p] < n_atoms) position[io_[p]] = p;
    for (const auto& [i, j] : sys.bonds) {
      if (i >= n_atoms || j >= n_atoms) continue;
      const std::size_t pi = position[i], pj = position[j];
      if (pi == kUnselected || pj == kUnselected || pi == pj) continue;
      excluded[pi].push_back(pj);
      excluded[pj].push_back(pi);
    }
    // add_frame walks each list with a single forward cursor, so the entries must be ascending and
    // free of repeats; a repeated entry would stall the cursor and let later bonded atoms through.
    for (auto& e : excluded) {
      std::sort(e.begin(), e.end());
      e.erase(std::unique(e.begin(), e.end()), e.end());
    }
  }
  r_.clear();
  r_.reserve(n);
  return {};
}

void DridPlan::add_frame(std::span<const core::Float4> frame, std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  for (std::size_t j = 0; j < n; ++j) {
    const core::Float4& a = frame[rows[j]];
    const double ax = a.x, ay = a.y, az = a.z;
    const auto& skip = excluded[j];
    std::size_t next_skip = 0;
    r_.clear();
    double sum = 0.0;
    for (std::size_t o = 0; o < n; ++o) {
      if (o == j) continue;
      if (next_skip < skip.size() && skip[next_skip] == o) {
        ++next_skip;
        continue;
      }
      const core::Float4& b = frame[rows[o]];
      const double dx = ax - b.x, dy = ay - b.y, dz = az - b.z;
      const double d2 = dx * dx + dy * dy + dz * dz;
      // Written as a negated test so that a NaN distance is dropped too.
      if (!(d2 > kMinSquaredDistance)) continue;
      const double r = 1.0 / std::sqrt(d2);
      r_.push_back(r);
      sum += r;
    }
    // An atom with no usable partner still writes three values, because the matrix width is fixed.
    if (r_.empty()) {
      values.insert(values.end(), {0.0f, 0.0f, 0.0f});
      continue;
    }
    const double k = static_cast<double>(r_.size());
    // Distances 1 and 2 give reciprocals 1 and 0.5: mean 0.75, spread 0.25, third moment 0.
    const double mu = sum / k;
    double m2 = 0.0, m3 = 0.0;
    for (const double r : r_) {
      const double d = r - mu;
      m2 += d * d;
      m3 += d * d * d;
    }
    const double third = m3 / k;
    values.push_back(static_cast<float>(mu));
    values.push_back(static_cast<float>(std::sqrt(m2 / k)));
    // The cube root magnifies rounding noise: a residue of 1e-18 would come out as 1e-6, so tiny
    // moments are reported as 0.
    values.push_back(std::fabs(third) < kZeroThirdMoment ? 0.0f
                                                         : static_cast<float>(std::cbrt(third)));
  }
  ++n_frames;
}

core::TrajResult<void> DridPlan::process_chunk(const core::FrameChunk& chunk, const core::System&,
                                               Device) {
  if (auto r = check_group_bounds(io_, chunk.n_atoms); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk.frame_coords(f), io_);
  return {};
}

core::TrajResult<void> DridPlan::process_chunk_selected(const core::FrameChunk& chunk,
                                                        std::span<const std::uint32_t>,
                                                        const core::System&, Device) {
  if (chunk.n_atoms != io_.size())
    return core::traj_fail(
        core::TrajError::mismatch("drid selected chunk does not match expected IO selection"));
  // The chunk already holds just the atoms of io_, in that order, so place p is simply row p.
  std::vector<std::uint32_t> rows(io_.size());
  for (std::size_t p = 0; p < rows.size(); ++p) rows[p] = static_cast<std::uint32_t>(p);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) add_frame(chunk.frame_coords(f), rows);
  return {};
}

core::TrajResult<PlanOutput> DridPlan::finalize() {
  return PlanOutput(out::Matrix{std::exchange(values, {}), n_frames, 3 * selection.size()});
}

}  // namespace sylo::engine

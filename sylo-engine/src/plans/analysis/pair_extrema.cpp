/*
 * Finds the smallest or largest distance between the atoms of two selections in each trajectory
 * frame, collecting one float per frame. init checks the settings and caches each selection twice,
 * as system-wide atom indices and as slots in a reduced chunk, so it must run before any chunk is
 * processed. The two chunk entry points differ in which index set they use to read coordinates;
 * both feed a shared per-frame search that appends to values, which finalize moves out.
 */
#include "sylo/engine/plans/analysis/pair_extrema.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sylo/core/box.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;
}  // namespace

core::TrajResult<PairDistanceExtremaPlan> pair_distance_extrema_plan_new(core::Selection sel_a,
                                                                         core::Selection sel_b,
                                                                         bool use_max, bool pbc) {
  PairDistanceExtremaPlan plan;
  if (auto r = pair_plan_start(plan, std::move(sel_a), std::move(sel_b), pbc, "pairdist_extrema");
      !r)
    return traj_fail(r.error());
  plan.use_max = use_max;
  return plan;
}

core::TrajResult<void> PairDistanceExtremaPlan::init(const core::System& sys, Device) {
  values.clear();
  selected_io = true;
  if (cutoff && !(std::isfinite(*cutoff) && *cutoff > 0.0f))
    return traj_fail(TrajError::mismatch("pairdist cutoff must be finite and positive"));
  if (empty_value && !std::isfinite(*empty_value))
    return traj_fail(TrajError::mismatch("pairdist empty value must be finite"));
  const std::size_t n = sys.n_atoms();
  for (std::uint32_t i : sel_a.view())
    if (i >= n) return traj_fail(TrajError::mismatch("pairdist atom index out of range"));
  for (std::uint32_t j : sel_b.view())
    if (j >= n) return traj_fail(TrajError::mismatch("pairdist atom index out of range"));

  const auto va = sel_a.view();
  const auto vb = sel_b.view();
  a_glob_.assign(va.begin(), va.end());
  b_glob_.assign(vb.begin(), vb.end());
  a_slot_.resize(layout.a_slots.size());
  b_slot_.resize(layout.b_slots.size());
  for (std::size_t i = 0; i < a_slot_.size(); ++i)
    a_slot_[i] = static_cast<std::uint32_t>(layout.a_slots[i]);
  for (std::size_t j = 0; j < b_slot_.size(); ++j)
    b_slot_[j] = static_cast<std::uint32_t>(layout.b_slots[j]);
  // One past the highest atom index read: a selection of {2, 7} gives 8, so a full chunk needs at
  // least 8 atoms. Adding 1ull widens the sum to 64 bits, so the largest 32-bit index cannot wrap
  // to 0.
  max_index_ = 0;
  for (std::uint32_t i : layout.io_selection)
    max_index_ = std::max<std::uint64_t>(max_index_, i + 1ull);
  return {};
}

// a_pos and b_pos locate coordinates within this chunk, while a_glob_ and b_glob_ go along
// unchanged in both modes. A box error returns before anything is appended, but values from
// earlier frames stay.
core::TrajResult<void> PairDistanceExtremaPlan::frame(const core::FrameChunk& chunk, std::size_t f,
                                                      std::span<const std::uint32_t> a_pos,
                                                      std::span<const std::uint32_t> b_pos) {
  PbcLengths lengths;
  if (pbc) {
    const auto o = core::orthorhombic_edges(chunk.frame_box(f));
    if (!o) return traj_fail(TrajError::mismatch("pairdist requires orthorhombic box for PBC"));
    lengths = pbc_lengths_of(*o);
  }
  float best =
      use_max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  bool found = false;
  const float limit = cutoff ? *cutoff : std::numeric_limits<float>::infinity();
  for_each_rule_pair(chunk.frame_coords(f), a_pos, b_pos, a_glob_, b_glob_,
                     same_selection(sel_a, sel_b), unique_pairs, pbc ? &lengths : nullptr,
                     [&](float d) {
                       // NaN compares false against limit, so it needs the finite test. The cutoff
                       // is inclusive and also applies to maxima: distances 3, 4.5 and 7 with
                       // cutoff 5 give 3 or, with use_max, 4.5.
                       if (!std::isfinite(d) || d > limit) return;
                       found = true;
                       if (use_max ? d > best : d < best) best = d;
                     });
  // A frame with no accepted pair still appends a value, keeping the series aligned with the
  // frames.
  values.push_back(found ? best : empty_value.value_or(std::numeric_limits<float>::quiet_NaN()));
  return {};
}

core::TrajResult<void> PairDistanceExtremaPlan::process_chunk(const core::FrameChunk& chunk,
                                                              const core::System&, Device) {
  if (max_index_ > chunk.n_atoms)
    return traj_fail(TrajError::mismatch("pairdist atom index out of range"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = frame(chunk, f, a_glob_, b_glob_); !r) return r;
  return {};
}

core::TrajResult<void> PairDistanceExtremaPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> selection, const core::System&,
    Device) {
  if (auto r = check_selected_io("pairdist_extrema", selection, layout.io_selection); !r) return r;
  // Slots index the reduced chunk directly, so its atom count has to equal the selection's size.
  if (chunk.n_atoms != layout.io_selection.size())
    return traj_fail(TrajError::mismatch(
        "pairdist_extrema selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (auto r = frame(chunk, f, a_slot_, b_slot_); !r) return r;
  return {};
}

core::TrajResult<PlanOutput> PairDistanceExtremaPlan::finalize() {
  out::Series s{std::move(values)};
  // A moved-from vector has unspecified contents; clearing makes it empty again.
  values.clear();
  return PlanOutput{std::move(s)};
}

}  // namespace sylo::engine

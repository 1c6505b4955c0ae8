/*
 * Counts distances between two atom selections, either in a fixed number of bins up to r_max or in
 * bins of width delta that are added as farther pairs turn up. Both plans share the index lists,
 * sums and output of PairDistCommon. Whole frames are read by global atom index and chunks of
 * selected atoms by slot, and both ways lead to count_frame. The result is a plain histogram or,
 * with output_distribution, the mean and spread over frames, for which each frame's own histogram
 * passes through merge_frame. init comes before the first frame, and partial runs are added up
 * before finalize.
 */
#include "sylo/engine/plans/analysis/pair_dist.hpp"

#include <algorithm>
#include <cmath>

#include "sylo/core/box.hpp"
#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::engine {

namespace {
using core::traj_fail;
using core::TrajError;

// need is the highest index plus one, so index 99 asks for 100 atoms.
core::TrajResult<void> check_frame_atoms(std::uint64_t need, std::size_t have,
                                         std::string_view name) {
  if (need > have)
    return traj_fail(
        TrajError::mismatch(std::string(name) + " selection index out of range for frame"));
  return {};
}
}  // namespace

// Prepares two ways to find the same atoms: the global lists index a whole frame, the slot lists
// index a chunk holding just the IO selection. The global lists also identify atoms when positions
// are slots.
void PairDistCommon::prepare_positions() {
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
  // One past the highest index, or 0 for an empty selection, which then fits a frame of any size.
  // Adding 1ull widens the sum to 64 bits, so the largest 32-bit index does not wrap to 0.
  max_index_ = 0;
  for (std::uint32_t i : layout.io_selection)
    max_index_ = std::max<std::uint64_t>(max_index_, i + 1ull);
  // Looking at the first selection is enough, because repeats_ is consulted when both selections
  // are the same.
  repeats_ = has_repeated_index(va);
}

// Without pbc the lengths stay untouched, and the callers pass a null box instead of them.
core::TrajResult<void> PairDistCommon::box_of(const core::FrameChunk& chunk, std::size_t f,
                                              PbcLengths& lengths) const {
  if (!pbc) return {};
  const auto o = core::orthorhombic_edges(chunk.frame_box(f));
  if (!o) return traj_fail(TrajError::mismatch("pairdist requires orthorhombic box for PBC"));
  lengths = pbc_lengths_of(*o);
  return {};
}

// Adds one frame's histogram to the running sums. Bins new in this frame start at 0, which is
// right because earlier frames had nothing there. The squares are of whole frame counts: a bin
// with 2 and then 4 pairs ends with sum 6 and squares 20.
void PairDistCommon::merge_frame(std::span<const std::uint64_t> frame) {
  if (counts.size() < frame.size()) counts.resize(frame.size(), 0);
  if (count_sums.size() < frame.size()) count_sums.resize(frame.size(), 0.0);
  if (count_squares.size() < frame.size()) count_squares.resize(frame.size(), 0.0);
  for (std::size_t k = 0; k < frame.size(); ++k) {
    const double c = static_cast<double>(frame[k]);
    counts[k] += frame[k];
    count_sums[k] += c;
    count_squares[k] += c * c;
  }
}

// Moves the sums out and leaves the arrays empty, so init must size them again before this plan
// counts further frames.
PlanPartial PairDistCommon::partial_sums() {
  PlanPartial p;
  p.put("frames", n_frames);
  p.put("counts", std::exchange(counts, {}));
  p.put("count_sums", std::exchange(count_sums, {}));
  p.put("count_squares", std::exchange(count_squares, {}));
  return p;
}

// Adds another run's sums to this one. Without grow the arrays must have this plan's lengths; with
// it they may differ. The three arrays are read before the first is added, so a part refused by
// the reader leaves the sums as they were.
core::TrajResult<void> PairDistCommon::absorb_sums(const PlanPartial& part, const char* plan,
                                                   bool grow) {
  const PartialReader in(part, plan);
  auto frames = in.count("frames");
  if (!frames) return traj_fail(frames.error());
  // Growing histograms reach as far as the farthest pair of each part.
  const auto fixed = [&](std::size_t n) { return grow ? std::nullopt : std::optional(n); };
  auto c = in.counts("counts", fixed(counts.size()));
  if (!c) return traj_fail(c.error());
  auto s = in.sums("count_sums", fixed(count_sums.size()));
  if (!s) return traj_fail(s.error());
  auto q = in.sums("count_squares", fixed(count_squares.size()));
  if (!q) return traj_fail(q.error());
  const auto add = [](auto& into, const auto& from) {
    // A shorter array counts as zero in its missing bins.
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (std::size_t k = 0; k < from.size(); ++k) into[k] += from[k];
  };
  add(counts, **c);
  add(count_sums, **s);
  add(count_squares, **q);
  n_frames += *frames;
  return {};
}

// Turns the sums into the output for bins of width w and empties the arrays.
PlanOutput PairDistCommon::finish(float w) {
  if (!output_distribution) {
    out::Histogram h;
    h.centers = pair_bin_centers(counts.size(), w);
    h.counts = std::move(counts);
    counts.clear();
    count_sums.clear();
    count_squares.clear();
    return PlanOutput{std::move(h)};
  }
  out::PairDistribution d;
  // At least 1, so a run without frames does not divide by zero.
  const double frames = std::max<double>(static_cast<double>(n_frames), 1.0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double sum = i < count_sums.size() ? count_sums[i] : 0.0;
    const double sq = i < count_squares.size() ? count_squares[i] : 0.0;
    // Compact output drops empty bins, so neighbouring entries may lie more than w apart and need
    // their own centre.
    if (compact_output && sum <= 0.0) continue;
    d.centers.push_back(static_cast<float>(i) * w + 0.5f * w);
    // Pairs per frame and unit of distance: a sum of 6 over 2 frames with w = 0.5 gives 6.
    d.mean.push_back(static_cast<float>(sum / frames / static_cast<double>(w)));
    // The variance of the frame counts with n - 1 in the divisor. Counts 2 and 4 give (20 - 36 /
    // 2) / 1 = 2. Rounding can push equal counts slightly below zero, which the square root could
    // not take, and fewer than two frames have no spread.
    const double var =
        n_frames >= 2 ? std::max((sq - sum * sum / frames) / (frames - 1.0), 0.0) : 0.0;
    d.std.push_back(n_frames >= 2 ? static_cast<float>(std::sqrt(var)) : 0.0f);
    d.counts.push_back(counts[i]);
  }
  d.frames = static_cast<std::size_t>(n_frames);
  counts.clear();
  count_sums.clear();
  count_squares.clear();
  return PlanOutput{std::move(d)};
}

// ---- fixed bins ----

core::TrajResult<PairDistPlan> pair_dist_plan_new(core::Selection sel_a, core::Selection sel_b,
                                                  std::uint64_t bins, float r_max, bool pbc) {
  PairDistPlan plan;
  if (auto r = pair_plan_start(plan, std::move(sel_a), std::move(sel_b), pbc, "pairdist"); !r)
    return traj_fail(r.error());
  // Checked before the count is used to size the three arrays.
  if (auto r = check_given_bins("pairdist", "bins", bins); !r) return traj_fail(r.error());
  plan.bins = bins;
  plan.r_max = r_max;
  if (auto r = assign_zeros(plan.counts, bins, "pairdist"); !r) return traj_fail(r.error());
  if (auto r = assign_zeros(plan.count_sums, bins, "pairdist"); !r) return traj_fail(r.error());
  if (auto r = assign_zeros(plan.count_squares, bins, "pairdist"); !r) return traj_fail(r.error());
  return plan;
}

core::TrajResult<void> PairDistPlan::init(const core::System&, Device) {
  // Checked and sized again, because bins can be set on the plan after it was made and a second
  // run must start from zeros.
  if (auto r = check_given_bins("pairdist", "bins", bins); !r) return r;
  if (auto r = assign_zeros(counts, bins, "pairdist"); !r) return r;
  if (auto r = assign_zeros(count_sums, bins, "pairdist"); !r) return r;
  if (auto r = assign_zeros(count_squares, bins, "pairdist"); !r) return r;
  // The pair engine gets spill entries behind the real bins; the code that reads hist_ stops
  // before them.
  if (auto r = assign_zeros(hist_, bins + detail::kHistSpill, "pairdist"); !r) return r;
  n_frames = 0;
  selected_io = true;
  prepare_positions();
  return {};
}

// Sends one frame through the pair engine, which adds to hist_. For a plain histogram hist_ runs
// on over the frames and is folded into counts at the end. For a distribution it starts from zero
// for each frame, since merge_frame needs that frame's counts alone.
void PairDistPlan::count_frame(std::span<const core::Float4> frame,
                               std::span<const std::uint32_t> a_pos,
                               std::span<const std::uint32_t> b_pos, const PbcLengths* box) {
  const bool same = same_selection(sel_a, sel_b);
  if (output_distribution) {
    std::fill(hist_.begin(), hist_.end(), 0);
  }
  detail::PairHistRequest req;
  req.frame = frame;
  req.a_pos = a_pos;
  req.b_pos = same ? a_pos : b_pos;
  // One shared list: unordered pairs; without unique_pairs each stands for
  // both orders and pairs of an atom with itself are skipped.
  req.symmetric = same;
  // An atom listed twice sits at two positions, so comparing positions would miss that it pairs
  // with itself. The keys are global indices, also when the positions are slots.
  if (same && !unique_pairs && repeats_) {
    req.a_key = a_glob_;
    req.b_key = a_glob_;
  }
  req.unique = unique_pairs && !same;  // a shared list is walked as unordered pairs already
  req.pbc = box;
  req.r_max = r_max;
  req.bins = bins;
  engine_.add(req, hist_);
  if (output_distribution) {
    // The shared list is walked once per unordered pair: 5 pairs found count as 10 when both
    // orders are wanted.
    const std::uint64_t weight = same && !unique_pairs ? 2 : 1;
    // Sized to the real bins, which leaves the spill entries out.
    frame_.resize(static_cast<std::size_t>(bins));
    for (std::size_t k = 0; k < frame_.size(); ++k) frame_[k] = weight * hist_[k];
    merge_frame(frame_);
  }
}

core::TrajResult<void> PairDistPlan::process_chunk(const core::FrameChunk& chunk,
                                                   const core::System&, Device) {
  // One test per chunk covers the IO selection's indices, so the pair loop need not check them.
  if (auto r = check_frame_atoms(max_index_, chunk.n_atoms, "pairdist"); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = box_of(chunk, f, lengths); !r) return r;
    count_frame(chunk.frame_coords(f), a_glob_, b_glob_, pbc ? &lengths : nullptr);
    ++n_frames;
  }
  return {};
}

// Same count for chunks that hold just the IO atoms. The slots are places in layout.io_selection,
// so the chunk must have been read with that selection.
core::TrajResult<void> PairDistPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> selection, const core::System&,
    Device) {
  if (auto r = check_selected_io("pairdist", selection, layout.io_selection); !r) return r;
  if (chunk.n_atoms != layout.io_selection.size())
    return traj_fail(
        TrajError::mismatch("pairdist selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = box_of(chunk, f, lengths); !r) return r;
    count_frame(chunk.frame_coords(f), a_slot_, b_slot_, pbc ? &lengths : nullptr);
    ++n_frames;
  }
  return {};
}

// Moves the counts gathered in hist_ to counts. A distribution has already merged them frame by
// frame, so there hist_ is just cleared. Zeroing at the end keeps a second call from adding the
// same pairs again.
void PairDistPlan::fold_histogram() {
  if (!output_distribution) {
    // One shared list without unique_pairs: each unordered pair stands for both orders.
    const std::uint64_t weight = same_selection(sel_a, sel_b) && !unique_pairs ? 2 : 1;
    for (std::size_t k = 0; k < counts.size() && k < hist_.size(); ++k)
      counts[k] += weight * hist_[k];
  }
  std::fill(hist_.begin(), hist_.end(), std::uint64_t{0});
}

core::TrajResult<PlanOutput> PairDistPlan::finalize() {
  // Must come before hist_ is cleared, or a plain histogram would lose its pairs.
  fold_histogram();
  hist_.clear();
  // The bin width: r_max 10 with 200 bins gives 0.05.
  return finish(r_max / static_cast<float>(bins));
}

core::TrajResult<PlanPartial> PairDistPlan::take_partial() {
  // In plain mode the pairs are still in hist_ here, and partial_sums reads counts.
  fold_histogram();
  return partial_sums();
}

core::TrajResult<void> PairDistPlan::absorb_partial(const PlanPartial& part) {
  // Bins are fixed, so a part with another number of bins is refused. init must have sized this
  // plan's arrays.
  return absorb_sums(part, "pairdist", false);
}

// ---- growing bins ----

core::TrajResult<PairDistDynamicPlan> pair_dist_dynamic_plan_new(core::Selection sel_a,
                                                                 core::Selection sel_b, float delta,
                                                                 bool pbc) {
  PairDistDynamicPlan plan;
  if (auto r = pair_plan_start(plan, std::move(sel_a), std::move(sel_b), pbc, "pairdist_dynamic");
      !r)
    return traj_fail(r.error());
  // Stored as given; init checks it.
  plan.delta = delta;
  return plan;
}

core::TrajResult<void> PairDistDynamicPlan::init(const core::System&, Device) {
  // Distances are divided by delta, so zero or NaN would give no usable bin.
  if (!(std::isfinite(delta) && delta > 0.0f))
    return traj_fail(TrajError::parse("pairdist delta must be finite and positive"));
  // Starts without bins; count_frame adds them as distances need them.
  counts.clear();
  count_sums.clear();
  count_squares.clear();
  n_frames = 0;
  selected_io = true;
  prepare_positions();
  return {};
}

// Counts one frame, straight into counts for a plain histogram or into frame_hist_ for a
// distribution. frame_hist_ starts with the length reached so far, so it grows just for a new
// farthest pair.
core::TrajResult<void> PairDistDynamicPlan::count_frame(std::span<const core::Float4> frame,
                                                        std::span<const std::uint32_t> a_pos,
                                                        std::span<const std::uint32_t> b_pos,
                                                        const PbcLengths* box) {
  std::vector<std::uint64_t>& target = output_distribution ? frame_hist_ : counts;
  if (output_distribution) frame_hist_.assign(counts.size(), 0);
  bool failed = false;
  float too_far = 0.0f;  // a distance whose bin lies beyond the ceiling
  // Growing the histogram can run out of memory; the exception is turned into an error result.
  try {
    for_each_rule_pair(frame, a_pos, b_pos, a_glob_, b_glob_, same_selection(sel_a, sel_b),
                       unique_pairs, box, [&](float dist) {
                         // The callback has no way to end the walk, so once a distance is too far
                         // the remaining pairs return here.
                         if (failed || too_far > 0.0f || !std::isfinite(dist)) return;
                         // A distance of 1.25 with delta 0.5 falls in bin 2, which covers 1.0 to
                         // 1.5.
                         const std::uint64_t k = saturating_bin(static_cast<double>(dist / delta));
                         // Stop before growing past the ceiling.
                         if (k >= kMaxHistogramBins) {
                           too_far = dist;
                           return;
                         }
                         // Grows to just hold bin k: bin 7 in a histogram of 5 bins makes it 8
                         // long.
                         if (target.size() <= k) target.resize(static_cast<std::size_t>(k) + 1, 0);
                         ++target[k];
                       });
  } catch (...) {
    failed = true;
  }
  if (failed) return traj_fail(TrajError::invalid("pairdist_dynamic histogram allocation failed"));
  if (too_far > 0.0f) {
    // The bin is worked out again to report the count it would need, k + 1. At the largest 64-bit
    // value the addition is skipped, as it would wrap to 0.
    const std::uint64_t k = saturating_bin(static_cast<double>(too_far / delta));
    return check_derived_bins("pairdist_dynamic bin count", k == UINT64_MAX ? k : k + 1,
                              "distance", too_far, "delta", delta);
  }
  // A frame that failed has returned above, so the sums take in whole frames.
  if (output_distribution) merge_frame(frame_hist_);
  return {};
}

core::TrajResult<void> PairDistDynamicPlan::process_chunk(const core::FrameChunk& chunk,
                                                          const core::System&, Device) {
  if (auto r = check_frame_atoms(max_index_, chunk.n_atoms, "pairdist_dynamic"); !r) return r;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = box_of(chunk, f, lengths); !r) return r;
    if (auto r = count_frame(chunk.frame_coords(f), a_glob_, b_glob_, pbc ? &lengths : nullptr); !r)
      return r;
    // Counted after the frame succeeded, because the mean divides by this number.
    ++n_frames;
  }
  return {};
}

core::TrajResult<void> PairDistDynamicPlan::process_chunk_selected(
    const core::FrameChunk& chunk, std::span<const std::uint32_t> selection, const core::System&,
    Device) {
  // The slot lists point into layout.io_selection, so another selection would pair the wrong
  // atoms.
  if (auto r = check_selected_io("pairdist_dynamic", selection, layout.io_selection); !r) return r;
  if (chunk.n_atoms != layout.io_selection.size())
    return traj_fail(TrajError::mismatch(
        "pairdist_dynamic selected chunk does not match expected IO selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    PbcLengths lengths;
    if (auto r = box_of(chunk, f, lengths); !r) return r;
    if (auto r = count_frame(chunk.frame_coords(f), a_slot_, b_slot_, pbc ? &lengths : nullptr); !r)
      return r;
    ++n_frames;
  }
  return {};
}

core::TrajResult<PlanOutput> PairDistDynamicPlan::finalize() {
  frame_hist_.clear();
  // delta is the bin width here, whatever number of bins the run has reached.
  return finish(delta);
}

// Needs no folding step, as count_frame has already put the pairs in counts or merged them.
core::TrajResult<PlanPartial> PairDistDynamicPlan::take_partial() { return partial_sums(); }

core::TrajResult<void> PairDistDynamicPlan::absorb_partial(const PlanPartial& part) {
  // Parts may have seen different farthest pairs, so their histograms can differ in length and the
  // longest sets the size.
  return absorb_sums(part, "pairdist_dynamic", true);
}

}  // namespace sylo::engine

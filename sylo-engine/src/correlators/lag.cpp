/*
 * Sizes, builds and feeds the storage behind time-lag correlations, and merges their partial
 * results. The sizing functions turn options and a sample shape into level counts, ring capacities
 * and byte totals, which check_lag_correlator holds against the memory limits.
 * build_lag_correlator then allocates from the same figures without checking them, so the check
 * has to come first. FrameSeries instead keeps whole frames in growing blocks for the fft path,
 * and FrameClock decides which frames count and whether they are evenly spaced. A change to what
 * is allocated needs the same change in the byte formulas.
 */
#include "sylo/engine/correlators/lag.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sylo/engine/plans/analysis/sizes.hpp"

namespace sylo::engine {

// The upper range is tested first, so a lag above both limits obeys stride2 alone. With {10, 2,
// 100, 10}, lag 7 passes, 12 passes, 13 fails, 105 fails and 110 passes. A zero stride drops its
// whole range, and testing it first also avoids a modulo by zero.
bool lag_allowed(std::uint64_t lag, const std::optional<DtDecimation>& dt) {
  if (!dt) return true;
  const auto [limit1, stride1, limit2, stride2] = *dt;
  if (lag > limit2) return stride2 != 0 && lag % stride2 == 0;
  if (lag > limit1) return stride1 != 0 && lag % stride1 == 0;
  return true;
}

// Sizes saturate instead of wrapping: a wrapped product could come out small and slip past
// check_lag_bytes.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::uint64_t lag_memory_limit(const LagOptions& o) {
  return std::min(o.memory_budget_bytes, physical_memory_bytes());
}

// A size equal to a limit passes. The budget is tested before physical memory, so the message
// names the setting the user can change when both are exceeded.
core::TrajResult<void> check_lag_bytes(const LagOptions& o, std::uint64_t bytes,
                                       std::string_view subject, std::string_view detail) {
  if (bytes > o.memory_budget_bytes)
    return core::traj_fail(core::TrajError::invalid(
        fmt::format("{} needs {} bytes {}, more than memory_budget_bytes {}", subject, bytes,
                    detail, o.memory_budget_bytes)));
  const std::uint64_t physical = physical_memory_bytes();
  if (bytes > physical)
    return core::traj_fail(core::TrajError::invalid(
        fmt::format("{} needs {} bytes {}, more than the {} bytes of physical memory", subject,
                    bytes, detail, physical)));
  return {};
}

namespace {

// At least 2 points, because m - 1 must not wrap and level 0 needs lag 1 to exist.
std::uint64_t multi_tau_points(const LagOptions& o) {
  return std::max<std::uint64_t>(o.multi_tau_m, 2);
}

// Channels of level k: lags i * 2^k for i from (k = 0 ? 1 : m / 2) to m - 1,
// those above `limit` left out.
std::uint64_t level_channels(std::uint64_t m, std::size_t k, std::uint64_t limit) {
  // Later levels start at m / 2 because lower slots would repeat lags of the level before: i * 2^k
  // equals 2i * 2^(k-1). With m = 16 and limit 20, level 0 gives lags 1 to 15 and level 1 gives i
  // = 8 to 10, so 16, 18 and 20.
  const std::uint64_t lo = k == 0 ? 1 : m / 2;
  const std::uint64_t hi = std::min(m - 1, limit >> k);
  return hi >= lo ? hi - lo + 1 : 0;
}

std::uint64_t level_channels_total(const LagOptions& o, std::size_t levels) {
  std::uint64_t n = 0;
  for (std::size_t k = 0; k < levels; ++k)
    n = add_sat(n, level_channels(multi_tau_points(o), k, lag_limit(o)));
  return n;
}

// A level's samples and slot map.
std::uint64_t level_bytes(std::uint64_t m, const LagShape& s) {
  return add_sat(add_sat(mul_sat(m, s.sample_bytes()), mul_sat(m, sizeof(std::int64_t))),
                 sizeof(MultiTauLevel));
}

}  // namespace

// Each level halves the samples of the one before, so a known frame count bounds the levels by its
// bit width: 100 frames allow 7. The count also stops at the first level with no lag inside the
// limit; m = 16 with limit 20 stops at 2, since 20 >> 2 is below slot 8.
std::size_t multi_tau_level_cap(const LagOptions& o, std::optional<std::size_t> frames) {
  // Lags i * 2^k must stay representable.
  std::size_t cap = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(o.multi_tau_levels, 1), 48));
  if (frames) cap = std::min<std::size_t>(cap, std::bit_width(std::max<std::size_t>(*frames, 1)));
  const std::uint64_t m = multi_tau_points(o);
  std::size_t k = 0;
  while (k < cap && level_channels(m, k, lag_limit(o)) > 0) ++k;
  return k;
}

std::uint64_t multi_tau_run_bytes(const LagOptions& o, const LagShape& s,
                                  std::optional<std::size_t> frames) {
  const std::size_t levels = multi_tau_level_cap(o, frames);
  const std::uint64_t channels = level_channels_total(o, levels);
  // n frames reach at most 2n channels (level k takes n / 2^k samples).
  const std::uint64_t rows = frames ? std::min(channels, mul_sat(*frames, 2)) : channels;
  std::uint64_t b = mul_sat(levels, level_bytes(multi_tau_points(o), s));
  // Each channel costs 16 bytes for its lag and pair count, plus 8 for each summed double, as
  // add_level appends them.
  b = add_sat(b, mul_sat(channels, add_sat(16, mul_sat(s.outputs_per_lag, 8))));
  b = add_sat(b, mul_sat(add_sat(rows, 1), s.row_bytes()));
  b = add_sat(b, s.sample_bytes());  // the pass-down sample
  return add_sat(b, s.fixed_bytes());
}

std::uint64_t ring_run_bytes(std::uint64_t capacity, const LagShape& s) {
  // One slot more than the capacity: a lag of `capacity` pairs the current sample with the one
  // that many frames back.
  std::uint64_t b = mul_sat(add_sat(capacity, 1), s.sample_bytes());
  b = add_sat(b, mul_sat(capacity, s.lag_bytes()));
  b = add_sat(b, s.row_bytes());
  return add_sat(b, s.fixed_bytes());
}

// Inverts ring_run_bytes: the cost at zero lags comes off the limit, and the rest is divided by
// the cost of a further lag. With limit 1000, fixed cost 200 and 30 per lag, 26 lags fit. The
// result is at least 1 even when nothing fits, and check_lag_correlator is then left to refuse the
// size.
std::uint64_t ring_capacity(const LagOptions& o, const LagShape& s) {
  const std::uint64_t limit = lag_memory_limit(o);
  const std::uint64_t fixed = ring_run_bytes(0, s);
  const std::uint64_t per = add_sat(s.sample_bytes(), s.lag_bytes());
  const std::uint64_t c = limit > fixed ? (limit - fixed) / per : 0;
  return std::max<std::uint64_t>(std::min(c, o.max_lag.value_or(kRingDefaultMaxLag)), 1);
}

std::uint64_t ring_capacity(const LagOptions& o, const LagShape& s,
                            std::optional<std::size_t> frames) {
  const std::uint64_t cap = ring_capacity(o, s);
  if (!frames) return cap;
  // n frames hold lags up to n - 1. Zero or one frame still gets a capacity of 1.
  const std::uint64_t lags = *frames > 1 ? static_cast<std::uint64_t>(*frames - 1) : 1;
  return std::min(cap, lags);
}

std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// Recomputes the sizes that build_lag_correlator will use, so both must be given the same options,
// shape and frame count. Modes other than multi_tau and ring pass without a check here.
core::TrajResult<void> check_lag_correlator(const LagOptions& o, LagMode mode, const LagShape& s,
                                            std::optional<std::size_t> frames,
                                            std::string_view plan) {
  if (mode == LagMode::MultiTau) {
    const std::size_t levels = multi_tau_level_cap(o, frames);
    const std::uint64_t lags = level_channels_total(o, levels);
    return check_lag_bytes(
        o, multi_tau_run_bytes(o, s, frames), fmt::format("{} multi_tau", plan),
        fmt::format("for {} level{} of {} samples of {} x {} values and {} lag{} of {} value{}",
                    levels, plural(levels), multi_tau_points(o), s.items, s.components, lags,
                    plural(lags), s.outputs_per_lag, plural(s.outputs_per_lag)));
  }
  if (mode == LagMode::Ring) {
    const std::uint64_t cap = ring_capacity(o, s, frames);
    return check_lag_bytes(
        o, ring_run_bytes(cap, s), fmt::format("{} ring", plan),
        fmt::format("for {} lag{} of {} value{} and {} samples of {} x {} values ({} bytes per "
                    "further lag)",
                    cap, plural(cap), s.outputs_per_lag, plural(s.outputs_per_lag), cap + 1,
                    s.items, s.components, add_sat(s.sample_bytes(), s.lag_bytes())));
  }
  return {};
}

// Appends the next level and its channels; at max_levels it does nothing. The channel map takes a
// slot to its index in lags and counts, or -1 where the slot has no lag of its own. With m = 8 and
// no tighter limit, level 0 fills indices 0 to 6, and level 1 maps slots 4 to 7 to indices 7 to
// 10, lags 8, 10, 12 and 14. Sums grow by outputs_per_lag values per channel, in the same order.
void LagCorrelator::add_level() {
  if (levels.size() >= max_levels) return;
  const std::size_t k = levels.size();
  MultiTauLevel lv;
  lv.ring.assign(m * sample_len, 0.0f);
  lv.channel.assign(m, -1);
  for (std::size_t i = (k == 0 ? 1 : m / 2); i < m && i <= (lag_limit >> k); ++i) {
    lv.channel[i] = static_cast<std::int64_t>(lags.size());
    lags.push_back(static_cast<std::uint64_t>(i) << k);
    counts.push_back(0);
    sums.resize(sums.size() + outputs_per_lag, 0.0);
  }
  levels.push_back(std::move(lv));
}

LagCorrelator build_lag_correlator(const LagOptions& o, LagMode mode, const LagShape& s,
                                   bool pass_latest, std::optional<std::size_t> frames) {
  LagCorrelator c;
  c.mode = mode;
  c.sample_len = static_cast<std::size_t>(s.items * s.components);
  c.outputs_per_lag = static_cast<std::size_t>(s.outputs_per_lag);
  c.pass_latest = pass_latest;
  if (mode == LagMode::MultiTau) {
    c.m = static_cast<std::size_t>(multi_tau_points(o));
    c.max_levels = multi_tau_level_cap(o, frames);
    c.lag_limit = lag_limit(o);
    // Every level the run can create, reserved at once: growing these as
    // levels come would hold old and new copies together.
    const auto channels = static_cast<std::size_t>(level_channels_total(o, c.max_levels));
    c.levels.reserve(c.max_levels);
    c.lags.reserve(channels);
    c.counts.reserve(channels);
    c.sums.reserve(channels * c.outputs_per_lag);
    c.add_level();
  } else if (mode == LagMode::Ring) {
    // The limit ignores the frame count, so the ring can still grow past the slots allocated
    // below.
    c.capacity_limit = ring_capacity(o, s);
    // Blocks of about 1 MiB of samples; a known frame count's slots and
    // lags are taken at once.
    constexpr std::uint64_t kBlockBytes = 1 << 20;
    // A sample of 12000 bytes gives 87 slots per block. A sample above 1 MiB gets a block to
    // itself, and no block exceeds the capacity_limit + 1 slots a full ring needs.
    c.ring_block = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(kBlockBytes / std::max<std::uint64_t>(s.sample_bytes(), 1), 1),
        c.capacity_limit + 1));
    c.ring_first = c.ring_block;
    if (frames) {
      const std::uint64_t cap = ring_capacity(o, s, frames);
      // The first block takes the whole expected run, and ring_first must match its size because
      // ring_slot finds blocks by it.
      c.ring_first = static_cast<std::size_t>(cap + 1);
      c.ring.emplace_back(static_cast<std::size_t>(cap + 1) * c.sample_len, 0.0f);
      c.lags.reserve(static_cast<std::size_t>(cap));
      c.counts.reserve(static_cast<std::size_t>(cap));
      c.sums.reserve(static_cast<std::size_t>(cap) * c.outputs_per_lag);
      while (c.capacity < cap) c.add_ring_lag();
    }
  }
  return c;
}

// Finds a slot's samples, allocating blocks up to it. Block 0 holds ring_first slots and later
// ones ring_block: with 101 and 87, slot 200 lies in block 2 at position 12. The slot must not
// exceed capacity_limit. Growth adds a block rather than copying the samples already held.
float* LagCorrelator::ring_slot(std::uint64_t slot) {
  const auto k = static_cast<std::size_t>(slot);
  std::size_t block = 0, at = k;
  if (k >= ring_first) {
    block = 1 + (k - ring_first) / ring_block;
    at = (k - ring_first) % ring_block;
  }
  while (ring.size() <= block) {
    // Slots are first taken in order, so only the next block is ever new.
    const std::uint64_t start =
        ring.empty() ? 0 : ring_first + (ring.size() - 1) * std::uint64_t{ring_block};
    const std::uint64_t want = ring.empty() ? ring_first : ring_block;
    // The last block is trimmed so that all blocks together hold capacity_limit + 1 slots.
    const std::uint64_t n = std::min(want, capacity_limit + 1 - start);
    ring.emplace_back(static_cast<std::size_t>(n) * sample_len, 0.0f);
  }
  return ring[block].data() + at * sample_len;
}

// Ring lags run 1, 2, 3 and so on, so lag L sits at index L - 1 of lags and counts.
void LagCorrelator::add_ring_lag() {
  lags.push_back(++capacity);
  counts.push_back(0);
  sums.resize(sums.size() + outputs_per_lag, 0.0);
}

// Starts a new series and forgets the old frames and the checked count. Blocks hold about 1 MiB:
// frames of 3000 floats give 87 per block. A hint sizes the first block only. Both sizes are at
// least 1, so push can always make room.
void FrameSeries::reset(std::size_t items, std::size_t components,
                        std::optional<std::size_t> hint) {
  blocks_.clear();
  blocks_.shrink_to_fit();
  items_ = items;
  components_ = components;
  len_ = items * components;
  frames_ = capacity_ = checked_ = 0;
  constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  next_ = std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(4 * len_, 1));
  first_ = hint ? std::max<std::size_t>(*hint, 1) : next_;
}

core::TrajResult<void> FrameSeries::check(const LagOptions& o, std::string_view plan,
                                          std::size_t frames, std::uint64_t bytes,
                                          std::uint64_t outputs_per_lag) {
  const std::uint64_t lags = frames > 1 ? std::min<std::uint64_t>(frames - 1, lag_limit(o)) : 0;
  if (auto r = check_lag_bytes(
          o, bytes, fmt::format("{} fft", plan),
          fmt::format("for {} frame{} of {} x {} values and {} lag{} of {} value{}", frames,
                      plural(frames), items_, components_, lags, plural(lags), outputs_per_lag,
                      plural(outputs_per_lag)));
      !r)
    return r;
  // Only a passed check raises this mark; a refusal leaves it as it was.
  checked_ = std::max(checked_, frames);
  return {};
}

// Foretells the growth push would make, so that its cost can be worked out with bytes_for before
// it happens. The rule for the block size has to stay the same as in push.
std::size_t FrameSeries::capacity_after_push() const noexcept {
  if (frames_ < capacity_) return capacity_;
  return capacity_ + (blocks_.empty() ? first_ : next_);
}

std::uint64_t FrameSeries::bytes_for(std::size_t capacity) const noexcept {
  // Rounds up to whole blocks after the first: with first_ 100 and next_ 87, capacity 187 takes 2
  // blocks and 188 takes 3.
  const std::size_t blocks =
      capacity <= first_ ? 1 : 1 + (capacity - first_ + next_ - 1) / next_;
  return add_sat(mul_sat(mul_sat(capacity, len_), 4), mul_sat(blocks, sizeof(blocks_[0])));
}

// The sample must hold len_ floats. Each block reserves its full size up front, so the insert
// never reallocates and frames_ against capacity_ tells when a block is full.
void FrameSeries::push(std::span<const float> sample) {
  if (frames_ == capacity_) {
    const std::size_t add = blocks_.empty() ? first_ : next_;
    blocks_.emplace_back().reserve(add * len_);
    capacity_ += add;
  }
  auto& b = blocks_.back();
  b.insert(b.end(), sample.begin(), sample.end());
  ++frames_;
}

bool spacing_matches(double d, double dt, double t, double tolerance) noexcept {
  const double dev = std::fabs(d - dt);
  if (dev <= std::max(tolerance, 1e-6)) return true;
  // Times arrive as 32-bit floats: each carries up to half an ulp of its
  // size, so a difference of two of them can be off by a couple of ulps.
  const float mag = static_cast<float>(std::fabs(t));
  const double ulp =
      static_cast<double>(std::nextafter(mag, std::numeric_limits<float>::infinity()) - mag);
  // Near t = 100000 an ulp is 0.0078125, so a deviation up to 0.03125 passes even under a smaller
  // tolerance.
  return dev <= 4.0 * ulp;
}

// Gives the time of a kept frame, or nothing for a decimated one. A dropped frame returns before
// the spacing code, so gaps are measured between kept frames.
std::optional<double> FrameClock::next(std::optional<float> chunk_time) {
  ++seen;
  if (frame_decimation) {
    const auto [start, stride] = *frame_decimation;
    // `seen` counts from 1. With start 10 and stride 5, frames 1 to 10 are kept, then 15, 20 and
    // so on; stride 0 keeps nothing after the start.
    if (seen > start && (stride == 0 || seen % stride != 0)) return std::nullopt;
  }
  // Without a chunk time the zero-based frame index stands in, which makes the spacing 1 for
  // consecutive frames.
  const double t = chunk_time ? static_cast<double>(*chunk_time) : static_cast<double>(seen - 1);
  SpacingCheck& s = spacing;
  if (s.have_previous) {
    const double d = t - s.previous;
    if (s.dt_known) {
      if (!spacing_matches(d, s.dt, std::max(std::fabs(t), std::fabs(s.previous)), tolerance))
        s.uniform = false;
    } else if (d > 0.0) {
      // The first positive gap becomes the reference that later gaps are held to.
      s.dt = d;
      s.dt_known = true;
    }
  }
  s.have_previous = true;
  s.previous = t;
  return t;
}

void put_lag_sums(const LagCorrelator& c, PlanPartial& p) {
  p.put("lags", c.lags);
  p.put("pairs", c.counts);
  p.put("lag_sums", c.sums);
}

// Takes over the first partial and adds later ones to it. All three lists are read and their sizes
// compared before c changes, so a refused partial leaves it intact.
core::TrajResult<void> absorb_lag_sums(LagCorrelator& c, const PartialReader& in, bool first,
                                       std::string_view plan) {
  auto lags = in.counts("lags");
  if (!lags) return core::traj_fail(lags.error());
  auto pairs = in.counts("pairs", (*lags)->size());
  if (!pairs) return core::traj_fail(pairs.error());
  auto sums = in.sums("lag_sums");
  if (!sums) return core::traj_fail(sums.error());
  if ((*sums)->size() != (*lags)->size() * c.outputs_per_lag)
    return core::traj_fail(core::TrajError::mismatch(
        fmt::format("{} partial does not match the plan: {} lag sums for {} lags of {} values", plan,
                    (*sums)->size(), (*lags)->size(), c.outputs_per_lag)));
  if (first) {
    c.lags = **lags;
    c.counts = **pairs;
    c.sums = **sums;
    return {};
  }
  // Pair counts are compared, not added: the parts cover the same frames, so only the sums differ
  // between them.
  if (**lags != c.lags || **pairs != c.counts)
    return core::traj_fail(core::TrajError::mismatch(
        fmt::format("{} partials do not match: they were run over different frames", plan)));
  for (std::size_t k = 0; k < c.sums.size(); ++k) c.sums[k] += (**sums)[k];
  return {};
}

}  // namespace sylo::engine

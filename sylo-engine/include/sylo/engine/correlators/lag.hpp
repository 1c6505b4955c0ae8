#pragma once
// Lag-time correlators shared by the transport and correlation plans: the
// multi-tau correlator (log-spaced lags, bounded memory), the ring
// correlator (every lag up to a capacity), and the frame clock of the
// transport plans (frame decimation, lag filter, spacing check).
//
// A visitor is called as visit(channel, newest, older) with two samples of
// items x components floats and adds the plan's quantity into sums row
// `channel` (LagCorrelator::row).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/engine/options.hpp"
#include "sylo/engine/partial.hpp"

namespace sylo::engine {

// The most lags a ring holds when the caller gives no max_lag.
inline constexpr std::uint64_t kRingDefaultMaxLag = 100000;

struct LagOptions {
  // Largest lag kept in every mode; absent keeps every lag (a ring then
  // holds at most kRingDefaultMaxLag). A ring always keeps lag 1.
  std::optional<std::uint64_t> max_lag;
  // Bounds what a run allocates (never above the machine's memory).
  std::uint64_t memory_budget_bytes = 536870912;
  std::uint64_t multi_tau_m = 16;       // never below 2
  std::uint64_t multi_tau_levels = 20;  // never below 1
  LagMode lag_mode = LagMode::Auto;
};

// The largest lag kept in multi-tau and fft mode (UINT64_MAX: every lag).
inline std::uint64_t lag_limit(const LagOptions& o) noexcept {
  return o.max_lag.value_or(UINT64_MAX);
}

using DtDecimation = std::array<std::uint64_t, 4>;     // limit1, stride1, limit2, stride2
using FrameDecimation = std::array<std::uint64_t, 2>;  // start, stride

// Whether a lag is accumulated under `dt_decimation` (strides are > 0).
bool lag_allowed(std::uint64_t lag, const std::optional<DtDecimation>& dt);

// Saturating a * b and a + b.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept;
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept;

// What a lag plan's run may allocate: memory_budget_bytes, never more than
// the machine's physical memory.
std::uint64_t lag_memory_limit(const LagOptions& o);

// A need of `bytes` against the limit: an Invalid error "<subject> needs
// <bytes> bytes <detail>, more than memory_budget_bytes <b>" (or "... than
// the <p> bytes of physical memory").
core::TrajResult<void> check_lag_bytes(const LagOptions& o, std::uint64_t bytes,
                                       std::string_view subject, std::string_view detail);
// "" for one, "s" for any other count.
std::string_view plural(std::uint64_t n);

// Auto becomes Fft when the frame-count hint is known and non-zero, items
// > 0 and `fft_bytes(hint)`, all the fft strategy allocates for that many
// frames, fits the memory limit; otherwise MultiTau.
template <class FftBytes>
LagMode resolve_auto_lag_mode(const LagOptions& o, std::optional<std::size_t> hint,
                              std::uint64_t items, FftBytes&& fft_bytes) {
  if (o.lag_mode != LagMode::Auto) return o.lag_mode;
  if (hint && *hint > 0 && items > 0 && fft_bytes(*hint) <= lag_memory_limit(o))
    return LagMode::Fft;
  return LagMode::MultiTau;
}

// What a plan streams and keeps, for the sizes of its run: samples of
// items x components floats, outputs_per_lag doubles of sums per lag,
// output rows of output_columns floats and a time (one row beside the
// lags: a lag-0 row), and state_bytes of its own buffers besides.
struct LagShape {
  std::uint64_t items = 0;
  std::uint64_t components = 0;
  std::uint64_t outputs_per_lag = 0;
  std::uint64_t output_columns = 0;
  std::uint64_t state_bytes = 0;

  // The state, and 64 KiB for the run's small allocations and the rounding
  // of large ones to pages.
  std::uint64_t fixed_bytes() const noexcept { return add_sat(state_bytes, 64 << 10); }
  std::uint64_t sample_bytes() const noexcept { return mul_sat(mul_sat(items, components), 4); }
  // Bytes of one output row (its floats and its time).
  std::uint64_t row_bytes() const noexcept { return mul_sat(add_sat(output_columns, 1), 4); }
  // Bytes of one lag of a streaming correlator: lag, count, sums, output row.
  std::uint64_t lag_bytes() const noexcept {
    return add_sat(add_sat(16, mul_sat(outputs_per_lag, 8)), row_bytes());
  }
};

// The bytes a plan's vectors hold, for LagShape::state_bytes.
template <class T>
std::uint64_t held_bytes(const std::vector<T>& v) noexcept {
  return mul_sat(v.capacity(), sizeof(T));
}
template <class T>
std::uint64_t held_bytes(const std::vector<std::vector<T>>& v) noexcept {
  std::uint64_t b = mul_sat(v.capacity(), sizeof(std::vector<T>));
  for (const auto& x : v) b = add_sat(b, held_bytes(x));
  return b;
}
template <class A, class B, class... R>
std::uint64_t held_bytes(const A& a, const B& b, const R&... r) noexcept {
  return add_sat(held_bytes(a), held_bytes(b, r...));
}

// Levels a multi-tau run can create: multi_tau_levels (at most 48), none
// whose first lag is above max_lag, and floor(log2 frames) + 1 when the
// frame count is known (n frames never fill more).
std::size_t multi_tau_level_cap(const LagOptions& o, std::optional<std::size_t> frames);
// Bytes a multi-tau run can allocate: every level it can create, with its
// samples, slot map and the lags it holds, plus the output and the state.
std::uint64_t multi_tau_run_bytes(const LagOptions& o, const LagShape& s,
                                  std::optional<std::size_t> frames);
// Bytes of a ring run of `capacity` lags: capacity + 1 samples, the lags,
// the output and the state.
std::uint64_t ring_run_bytes(std::uint64_t capacity, const LagShape& s);
// The ring's capacity max(min(c, max_lag), 1), c the most lags whose run
// fits the memory limit and max_lag kRingDefaultMaxLag when not given.
std::uint64_t ring_capacity(const LagOptions& o, const LagShape& s);
// The same, never above the frames - 1 lags a known frame count holds.
std::uint64_t ring_capacity(const LagOptions& o, const LagShape& s,
                            std::optional<std::size_t> frames);

// A stored series of per-frame samples of items x components values (the
// fft strategy), in blocks so that growing it never copies what it holds:
// the first block takes the frame-count hint, later ones about 1 MiB each.
// It keeps the frames its budget was checked for.
class FrameSeries {
 public:
  void reset(std::size_t items, std::size_t components, std::optional<std::size_t> hint);
  std::size_t frames() const noexcept { return frames_; }
  std::size_t frame_len() const noexcept { return len_; }
  // Frames held once one more is pushed (a new block when it is full).
  std::size_t capacity_after_push() const noexcept;
  // Bytes of a store of this sizing holding `capacity` frames.
  std::uint64_t bytes_for(std::size_t capacity) const noexcept;
  // `bytes`, all the run allocates with `frames` stored frames and their
  // lags of outputs_per_lag values, against the budget; kept when it fits.
  core::TrajResult<void> check(const LagOptions& o, std::string_view plan, std::size_t frames,
                               std::uint64_t bytes, std::uint64_t outputs_per_lag);
  void push(std::span<const float> sample);  // frame_len values
  // Pushes a frame; one that opens a block first checks the frames it
  // holds then, `bytes(frames)` being what the run needs with them.
  template <class Bytes>
  core::TrajResult<void> push_within(std::span<const float> sample, const LagOptions& o,
                                     std::string_view plan, std::uint64_t outputs_per_lag,
                                     Bytes&& bytes) {
    if (const std::size_t cap = capacity_after_push(); cap > checked_)
      if (auto r = check(o, plan, cap, bytes(cap), outputs_per_lag); !r) return r;
    push(sample);
    return {};
  }
  const float* frame(std::size_t f) const noexcept {
    if (f < first_) return blocks_[0].data() + f * len_;
    f -= first_;
    return blocks_[1 + f / next_].data() + (f % next_) * len_;
  }

 private:
  std::vector<std::vector<float>> blocks_;
  std::size_t items_ = 0, components_ = 0, len_ = 0;
  std::size_t first_ = 1, next_ = 1, frames_ = 0, capacity_ = 0, checked_ = 0;
};

struct MultiTauLevel {
  std::vector<float> ring;  // m samples
  std::size_t head = 0;
  std::uint64_t pushed = 0;
  std::vector<std::int64_t> channel;  // per slot: channel index or -1
};

class LagCorrelator {
 public:
  std::vector<std::uint64_t> lags;    // per channel
  std::vector<std::uint64_t> counts;  // per channel: frame pairs seen
  std::vector<double> sums;           // channels x outputs_per_lag
  std::size_t outputs_per_lag = 0;

  LagMode mode = LagMode::Auto;  // MultiTau, Ring, or neither
  std::size_t sample_len = 0;

  // Multi-tau.
  std::size_t m = 2;
  std::size_t max_levels = 1;
  bool pass_latest = false;
  std::vector<MultiTauLevel> levels;
  std::vector<float> pass_buf;

  std::uint64_t lag_limit = UINT64_MAX;  // no channel above this lag

  // Ring: sample k of the run sits in slot k mod (capacity_limit + 1). The
  // slots are allocated in blocks as samples come (the first block holds a
  // known frame count's), so its memory follows the frames pushed; nothing
  // is moved when it grows. `capacity` is the lags it holds so far.
  std::uint64_t capacity = 0;
  std::uint64_t capacity_limit = 0;
  std::vector<std::vector<float>> ring;
  std::size_t ring_first = 1, ring_block = 1;  // slots of the first block, of the others
  std::uint64_t ring_pushed = 0;
  // Floats the ring's slots hold.
  std::size_t ring_floats() const noexcept {
    std::size_t n = 0;
    for (const auto& b : ring) n += b.size();
    return n;
  }

  std::size_t channels() const noexcept { return lags.size(); }
  // Channels with at least one pair: the rows of a plan's output.
  std::size_t reached_lags() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(counts.begin(), counts.end(), [](std::uint64_t n) { return n > 0; }));
  }
  double* row(std::size_t c) noexcept { return sums.data() + c * outputs_per_lag; }
  const double* row(std::size_t c) const noexcept { return sums.data() + c * outputs_per_lag; }

  void add_level();
  // The ring's slot, its block allocated on first use.
  float* ring_slot(std::uint64_t slot);
  // One more lag channel of the ring.
  void add_ring_lag();

  // Pushes one sample into whichever correlator exists; a sample of the
  // wrong length is ignored. `filter(lag)` false skips the visit but the
  // pair is still counted.
  template <class Visit, class Filter>
  void push(std::span<const float> s, Visit&& visit, Filter&& filter);
  template <class Visit>
  void push(std::span<const float> s, Visit&& visit) {
    push(s, visit, [](std::uint64_t) { return true; });
  }

 private:
  template <class Visit, class Filter>
  void push_multi_tau(std::span<const float> s, Visit& visit, Filter& filter);
  template <class Visit, class Filter>
  void push_ring(std::span<const float> s, Visit& visit, Filter& filter);
};

// A correlator's lag sums as partial fields ("lags", "pairs", "lag_sums").
// Parts over the same frames hold the same lags and pair counts: the first
// part absorbed gives them, the others must match, and their sums add.
void put_lag_sums(const LagCorrelator& c, PlanPartial& p);
core::TrajResult<void> absorb_lag_sums(LagCorrelator& c, const PartialReader& in, bool first,
                                       std::string_view plan);

// The streaming correlator of a resolved mode checked against the memory
// limit, then built (Auto and Fft: none). `frames` is the frame-count hint.
core::TrajResult<void> check_lag_correlator(const LagOptions& o, LagMode mode, const LagShape& s,
                                            std::optional<std::size_t> frames,
                                            std::string_view plan);
LagCorrelator build_lag_correlator(const LagOptions& o, LagMode mode, const LagShape& s,
                                   bool pass_latest = false,
                                   std::optional<std::size_t> frames = std::nullopt);

// Starts a transport plan's lag strategy: Auto resolved (fft when
// `fft_bytes(hint)`, all fft allocates for the hinted frames, fits), then
// for fft the need of a known frame count checked (the series grows with
// its own checks), else the streaming correlator checked and built.
template <class FftBytes>
core::TrajResult<LagMode> start_lag_run(const LagOptions& o, std::optional<std::size_t> hint,
                                        const LagShape& shape, FrameSeries& series,
                                        FftBytes&& fft_bytes, std::string_view plan,
                                        LagCorrelator& corr) {
  const LagMode mode = resolve_auto_lag_mode(o, hint, series.frame_len(), fft_bytes);
  corr = LagCorrelator{};
  if (mode == LagMode::Fft) {
    if (hint)
      if (auto r = series.check(o, plan, *hint, fft_bytes(*hint), shape.outputs_per_lag); !r)
        return core::traj_fail(r.error());
    return mode;
  }
  if (auto r = check_lag_correlator(o, mode, shape, hint, plan); !r)
    return core::traj_fail(r.error());
  corr = build_lag_correlator(o, mode, shape, false, hint);
  return mode;
}

// Frame decimation, frame times and the uniform-spacing check.
struct SpacingCheck {
  bool have_previous = false;
  double previous = 0.0;
  bool dt_known = false;
  double dt = 0.0;
  bool uniform = true;
};

struct FrameClock {
  std::optional<FrameDecimation> frame_decimation;
  double tolerance = 1e-5;
  std::uint64_t seen = 0;
  SpacingCheck spacing;

  void reset() {
    seen = 0;
    spacing = {};
  }
  // Advances by one frame; returns its time, or nothing when decimation
  // skips it. `chunk_time` is the chunk's time of the frame, if any.
  std::optional<double> next(std::optional<float> chunk_time);
  double unit() const noexcept { return spacing.dt_known ? spacing.dt : 1.0; }
};

// The spacing test of two consecutive times: |d - dt| within the tolerance
// or within the rounding of 32-bit times of that size.
bool spacing_matches(double d, double dt, double t, double tolerance) noexcept;

// ---- templates -----------------------------------------------------------

template <class Visit, class Filter>
void LagCorrelator::push(std::span<const float> s, Visit&& visit, Filter&& filter) {
  if (s.size() != sample_len) return;
  if (mode == LagMode::MultiTau)
    push_multi_tau(s, visit, filter);
  else if (mode == LagMode::Ring)
    push_ring(s, visit, filter);
}

template <class Visit, class Filter>
void LagCorrelator::push_multi_tau(std::span<const float> s0, Visit& visit, Filter& filter) {
  const std::size_t len = sample_len;
  std::span<const float> s = s0;
  for (std::size_t L = 0; L < levels.size(); ++L) {
    MultiTauLevel* lv = &levels[L];
    lv->head = (lv->head + 1) % m;
    const std::uint64_t e = lv->pushed++;
    float* slot = lv->ring.data() + lv->head * len;
    if (s.data() != slot) std::copy(s.begin(), s.end(), slot);
    const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(e, m - 1));
    for (std::size_t i = 1; i <= top; ++i) {
      const std::int64_t c = lv->channel[i];
      if (c < 0) continue;
      const std::size_t ch = static_cast<std::size_t>(c);
      if (filter(lags[ch])) {
        const float* older = lv->ring.data() + ((lv->head + m - i) % m) * len;
        visit(ch, static_cast<const float*>(slot), older);
      }
      ++counts[ch];
    }
    if (!(L + 1 < max_levels && (e + 1) % 2 == 0)) return;
    pass_buf.resize(len);
    if (pass_latest) {
      std::copy(slot, slot + len, pass_buf.begin());
    } else {
      const float* prev = lv->ring.data() + ((lv->head + m - 1) % m) * len;
      for (std::size_t j = 0; j < len; ++j) pass_buf[j] = (slot[j] + prev[j]) * 0.5f;
    }
    if (L + 1 == levels.size()) add_level();
    s = std::span<const float>(pass_buf);
  }
}

template <class Visit, class Filter>
void LagCorrelator::push_ring(std::span<const float> s, Visit& visit, Filter& filter) {
  const std::uint64_t slots = capacity_limit + 1;
  const std::uint64_t p = ring_pushed++;
  float* slot = ring_slot(p % slots);
  std::copy(s.begin(), s.end(), slot);
  const std::uint64_t top = std::min(p, capacity_limit);
  while (capacity < top) add_ring_lag();
  for (std::uint64_t lag = 1; lag <= top; ++lag) {
    const std::size_t c = static_cast<std::size_t>(lag - 1);
    if (filter(lag)) {
      const float* older = ring_slot((p - lag) % slots);
      visit(c, static_cast<const float*>(slot), older);
    }
    ++counts[c];
  }
}

}  // namespace sylo::engine

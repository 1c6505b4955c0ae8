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

namespace sylo::engine {

struct LagOptions {
  std::uint64_t max_lag = 100000;
  std::uint64_t memory_budget_bytes = 536870912;
  std::uint64_t multi_tau_m = 16;       // never below 2
  std::uint64_t multi_tau_levels = 20;  // never below 1
  LagMode lag_mode = LagMode::Auto;
};

using DtDecimation = std::array<std::uint64_t, 4>;     // limit1, stride1, limit2, stride2
using FrameDecimation = std::array<std::uint64_t, 2>;  // start, stride

// Whether a lag is accumulated under `dt_decimation` (strides are > 0).
bool lag_allowed(std::uint64_t lag, const std::optional<DtDecimation>& dt);

// Saturating a * b.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept;

// Auto becomes Fft when the frame-count hint is known and non-zero, items
// > 0 and hint x items x 12 bytes fit the budget; otherwise MultiTau.
LagMode resolve_auto_lag_mode(const LagOptions& o, std::optional<std::size_t> hint,
                              std::uint64_t items);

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

  // Ring: capacity L, L + 1 slots.
  std::uint64_t capacity = 0;
  std::vector<float> ring;
  std::size_t ring_head = 0;
  std::uint64_t ring_pushed = 0;

  std::size_t channels() const noexcept { return lags.size(); }
  double* row(std::size_t c) noexcept { return sums.data() + c * outputs_per_lag; }
  const double* row(std::size_t c) const noexcept { return sums.data() + c * outputs_per_lag; }

  void add_level();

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

// A multi-tau level holds m samples of items x components 32-bit floats and
// about 32 bytes of lag, count, sum and slot per point. In MultiTau mode a
// single level above memory_budget_bytes is refused (an invalid error whose
// message begins with `plan`); the level count does not enter, so runs with
// the default m stay as they are on large systems.
core::TrajResult<void> check_multi_tau_level(const LagOptions& o, LagMode mode,
                                             std::uint64_t items, std::uint64_t components,
                                             std::string_view plan);

// Sizes and creates the correlator of a resolved mode (Auto/Fft: none).
LagCorrelator build_lag_correlator(const LagOptions& o, LagMode mode, std::size_t items,
                                   std::size_t components, std::size_t outputs_per_lag,
                                   bool pass_latest = false);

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
  const std::size_t len = sample_len;
  const std::size_t slots = static_cast<std::size_t>(capacity) + 1;
  ring_head = (ring_head + 1) % slots;
  float* slot = ring.data() + ring_head * len;
  std::copy(s.begin(), s.end(), slot);
  const std::uint64_t p = ring_pushed++;
  const std::uint64_t top = std::min(p, capacity);
  for (std::uint64_t lag = 1; lag <= top; ++lag) {
    const std::size_t c = static_cast<std::size_t>(lag - 1);
    if (filter(lag)) {
      const float* older =
          ring.data() + ((ring_head + slots - static_cast<std::size_t>(lag)) % slots) * len;
      visit(c, static_cast<const float*>(slot), older);
    }
    ++counts[c];
  }
}

}  // namespace sylo::engine

#include "sylo/engine/correlators/lag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sylo::engine {

bool lag_allowed(std::uint64_t lag, const std::optional<DtDecimation>& dt) {
  if (!dt) return true;
  const auto [limit1, stride1, limit2, stride2] = *dt;
  if (lag > limit2) return stride2 != 0 && lag % stride2 == 0;
  if (lag > limit1) return stride1 != 0 && lag % stride1 == 0;
  return true;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

LagMode resolve_auto_lag_mode(const LagOptions& o, std::optional<std::size_t> hint,
                              std::uint64_t items) {
  if (o.lag_mode != LagMode::Auto) return o.lag_mode;
  if (hint && *hint > 0 && items > 0 && mul_sat(mul_sat(*hint, items), 12) <= o.memory_budget_bytes)
    return LagMode::Fft;
  return LagMode::MultiTau;
}

core::TrajResult<void> check_multi_tau_level(const LagOptions& o, LagMode mode,
                                             std::uint64_t items, std::uint64_t components,
                                             std::string_view plan) {
  if (mode != LagMode::MultiTau) return {};
  const std::uint64_t m = std::max<std::uint64_t>(o.multi_tau_m, 2);
  const std::uint64_t point = mul_sat(mul_sat(items, components), 4);
  const std::uint64_t level =
      mul_sat(m, point > UINT64_MAX - 32 ? UINT64_MAX : point + 32);
  if (level <= o.memory_budget_bytes) return {};
  return core::traj_fail(core::TrajError::invalid(fmt::format(
      "{} multi_tau_m {} needs {} bytes per level ({} x ({} x {} x 4 + 32)), more than "
      "memory_budget_bytes {}",
      plan, m, level == UINT64_MAX ? std::string("over 2^64") : std::to_string(level), m, items,
      components, o.memory_budget_bytes)));
}

void LagCorrelator::add_level() {
  if (levels.size() >= max_levels) return;
  const std::size_t k = levels.size();
  MultiTauLevel lv;
  lv.ring.assign(m * sample_len, 0.0f);
  lv.channel.assign(m, -1);
  for (std::size_t i = (k == 0 ? 1 : m / 2); i < m; ++i) {
    lv.channel[i] = static_cast<std::int64_t>(lags.size());
    lags.push_back(static_cast<std::uint64_t>(i) << k);
    counts.push_back(0);
    sums.resize(sums.size() + outputs_per_lag, 0.0);
  }
  levels.push_back(std::move(lv));
}

LagCorrelator build_lag_correlator(const LagOptions& o, LagMode mode, std::size_t items,
                                   std::size_t components, std::size_t outputs_per_lag,
                                   bool pass_latest) {
  LagCorrelator c;
  c.mode = mode;
  c.sample_len = items * components;
  c.outputs_per_lag = outputs_per_lag;
  c.pass_latest = pass_latest;
  if (mode == LagMode::MultiTau) {
    c.m = static_cast<std::size_t>(std::max<std::uint64_t>(o.multi_tau_m, 2));
    c.max_levels = static_cast<std::size_t>(std::max<std::uint64_t>(o.multi_tau_levels, 1));
    // Lags i * 2^k must stay representable.
    c.max_levels = std::min<std::size_t>(c.max_levels, 48);
    c.add_level();
  } else if (mode == LagMode::Ring) {
    std::uint64_t cap = 0;
    const std::uint64_t bytes = mul_sat(mul_sat(items, components), 4);
    if (items != 0 && components != 0 && bytes != std::numeric_limits<std::uint64_t>::max())
      cap = o.memory_budget_bytes / bytes;
    cap = std::max<std::uint64_t>(std::min(cap, o.max_lag), 1);
    c.capacity = cap;
    c.ring.assign(static_cast<std::size_t>(cap + 1) * c.sample_len, 0.0f);
    c.lags.resize(static_cast<std::size_t>(cap));
    for (std::uint64_t l = 0; l < cap; ++l) c.lags[l] = l + 1;
    c.counts.assign(static_cast<std::size_t>(cap), 0);
    c.sums.assign(static_cast<std::size_t>(cap) * outputs_per_lag, 0.0);
  }
  return c;
}

bool spacing_matches(double d, double dt, double t, double tolerance) noexcept {
  const double dev = std::fabs(d - dt);
  if (dev <= std::max(tolerance, 1e-6)) return true;
  // Times arrive as 32-bit floats: each carries up to half an ulp of its
  // size, so a difference of two of them can be off by a couple of ulps.
  const float mag = static_cast<float>(std::fabs(t));
  const double ulp =
      static_cast<double>(std::nextafter(mag, std::numeric_limits<float>::infinity()) - mag);
  return dev <= 4.0 * ulp;
}

std::optional<double> FrameClock::next(std::optional<float> chunk_time) {
  ++seen;
  if (frame_decimation) {
    const auto [start, stride] = *frame_decimation;
    if (seen > start && (stride == 0 || seen % stride != 0)) return std::nullopt;
  }
  const double t = chunk_time ? static_cast<double>(*chunk_time) : static_cast<double>(seen - 1);
  SpacingCheck& s = spacing;
  if (s.have_previous) {
    const double d = t - s.previous;
    if (s.dt_known) {
      if (!spacing_matches(d, s.dt, std::max(std::fabs(t), std::fabs(s.previous)), tolerance))
        s.uniform = false;
    } else if (d > 0.0) {
      s.dt = d;
      s.dt_known = true;
    }
  }
  s.have_previous = true;
  s.previous = t;
  return t;
}

}  // namespace sylo::engine

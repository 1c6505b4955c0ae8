/*
 * Keeps the timing counters of a plan run and prints them as one line on stderr. An environment
 * variable read at reset switches it on, and while it is off lap returns at once.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "sylo/engine/plans/analysis/msd/msd.hpp"

namespace sylo::engine {

void TransportProfile::reset_from_env() {
  const char* v = std::getenv("KELM_MD_TRANSPORT_PROFILE");
  *this = TransportProfile{};
  // Set after the reset above, which would clear it. A value other than exactly "0" switches
  // profiling on, even an empty one.
  enabled = v != nullptr && std::strcmp(v, "0") != 0;
}

std::uint64_t TransportProfile::add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Adds the time since t and moves t to now, so successive laps split the time without gaps. A
// negative span counts as 0.
void TransportProfile::lap(std::uint64_t& counter, Clock::time_point& t) {
  if (!enabled) return;
  const Clock::time_point now = Clock::now();
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
  counter = add_sat(counter, d > 0 ? static_cast<std::uint64_t>(d) : 0);
  t = now;
}

void TransportProfile::write(std::string_view plan) const {
  const std::string line = fmt::format(
      "[transport-profile] plan={} chunks={} frames={} read_ms={:.3f} unwrap_ms={:.3f} "
      "accum_ms={:.3f} "
      "finalize_ms={:.3f}\n",
      plan, chunks, frames, static_cast<double>(read_ns) / 1e6,
      static_cast<double>(unwrap_ns) / 1e6, static_cast<double>(accum_ns) / 1e6,
      static_cast<double>(finalize_ns) / 1e6);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace sylo::engine

#include "sylo/io/frame_checks.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sylo::io {

std::optional<core::TrajError> io_step_refusal(std::string_view format, std::uint64_t step) {
  if (step <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return core::TrajError::invalid(fmt::format("{} step does not fit in i64", format));
}

std::optional<core::TrajError> io_time_refusal(std::optional<float> time_ps) {
  if (!time_ps || std::isfinite(*time_ps)) return std::nullopt;
  return core::TrajError::invalid(
      fmt::format("frame time_ps {} is not a finite number", *time_ps));
}

}  // namespace sylo::io

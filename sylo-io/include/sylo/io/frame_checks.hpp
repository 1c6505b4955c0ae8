#pragma once
// What every trajectory or structure writer refuses in a frame before any
// of it reaches the file.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sylo/core/error.hpp"

namespace sylo::io {

// Invalid "<format> step does not fit in i64" for a step above 2^63 - 1.
// XTC and TRR hold 32-bit steps and refuse larger ones themselves.
std::optional<core::TrajError> io_step_refusal(std::string_view format, std::uint64_t step);

// Invalid "frame time_ps <t> is not a finite number" for a NaN or infinite time.
std::optional<core::TrajError> io_time_refusal(std::optional<float> time_ps);

}  // namespace sylo::io

#pragma once
// What every trajectory or structure writer refuses in a frame before any
// of it reaches the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sylo/core/error.hpp"
#include "sylo/core/frame.hpp"
#include "sylo/core/records.hpp"

namespace sylo::io {

// Invalid "<format> step does not fit in i64" for a step above 2^63 - 1.
// XTC and TRR hold 32-bit steps and refuse larger ones themselves.
std::optional<core::TrajError> io_step_refusal(std::string_view format, std::uint64_t step);

// Invalid "frame time_ps <t> is not a finite number" for a NaN or infinite time.
std::optional<core::TrajError> io_time_refusal(std::optional<float> time_ps);

// Invalid "frame <field> value <v> of atom <i> is not a finite number" for the
// first NaN or infinite coordinate (then velocity, then force), or "frame box
// value <v> is not a finite number": no writer puts such a number into a file.
// The flat form holds three coordinates per atom.
std::optional<core::TrajError> io_values_refusal(
    std::span<const float> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt,
    std::optional<std::span<const core::Float3>> forces = std::nullopt);
std::optional<core::TrajError> io_values_refusal(
    std::span<const core::Float3> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities = std::nullopt,
    std::optional<std::span<const core::Float3>> forces = std::nullopt);

// All of the above for a frame of the text writers (GRO, Gromos96), after the
// atom counts of the coordinates and velocities against the writer's.
std::optional<core::TrajError> io_text_frame_refusal(
    std::string_view format, std::size_t n_atoms, std::span<const core::Float3> coords,
    const core::FrameBox& box, std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities);

}  // namespace sylo::io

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

namespace {

std::optional<core::TrajError> not_finite(std::string_view field, float v, std::size_t atom) {
  return core::TrajError::invalid(
      fmt::format("frame {} value {} of atom {} is not a finite number", field, v, atom));
}

std::optional<core::TrajError> rows_refusal(std::string_view field,
                                            std::span<const core::Float3> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (const float v : {rows[i].x, rows[i].y, rows[i].z})
      if (!std::isfinite(v)) return not_finite(field, v, i);
  return std::nullopt;
}

std::optional<core::TrajError> rest_refusal(const core::FrameBox& box,
                                            std::optional<std::span<const core::Float3>> velocities,
                                            std::optional<std::span<const core::Float3>> forces) {
  for (const float v : box.values())
    if (!std::isfinite(v))
      return core::TrajError::invalid(
          fmt::format("frame box value {} is not a finite number", v));
  if (velocities)
    if (auto refused = rows_refusal("velocities", *velocities)) return refused;
  if (forces)
    if (auto refused = rows_refusal("forces", *forces)) return refused;
  return std::nullopt;
}

}  // namespace

std::optional<core::TrajError> io_values_refusal(
    std::span<const float> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities,
    std::optional<std::span<const core::Float3>> forces) {
  for (std::size_t i = 0; i < coords.size(); ++i)
    if (!std::isfinite(coords[i])) return not_finite("coords", coords[i], i / 3);
  return rest_refusal(box, velocities, forces);
}

std::optional<core::TrajError> io_values_refusal(
    std::span<const core::Float3> coords, const core::FrameBox& box,
    std::optional<std::span<const core::Float3>> velocities,
    std::optional<std::span<const core::Float3>> forces) {
  if (auto refused = rows_refusal("coords", coords)) return refused;
  return rest_refusal(box, velocities, forces);
}

std::optional<core::TrajError> io_text_frame_refusal(
    std::string_view format, std::size_t n_atoms, std::span<const core::Float3> coords,
    const core::FrameBox& box, std::uint64_t step, std::optional<float> time,
    std::optional<std::span<const core::Float3>> velocities) {
  auto count_refusal = [n_atoms](std::string_view what, std::size_t n) {
    return core::TrajError::mismatch(
        fmt::format("{} atom count {} does not match writer atom count {}", what, n, n_atoms));
  };
  if (coords.size() != n_atoms) return count_refusal("frame", coords.size());
  if (velocities && velocities->size() != n_atoms)
    return count_refusal("velocity", velocities->size());
  if (auto refused = io_step_refusal(format, step)) return refused;
  if (auto refused = io_time_refusal(time)) return refused;
  return io_values_refusal(coords, box, velocities);
}

}  // namespace sylo::io

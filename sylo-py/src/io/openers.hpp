#pragma once
// Per-format trajectory openers, format resolution and the TRR frame reads
// that keep velocities, forces and lambda.

#include <optional>
#include <string>
#include <vector>

#include "binding/common.hpp"
#include "io/reader.hpp"

namespace sylo::py {

// The static open_* methods of PyTrajectory, in method-table order.
std::vector<PyMethodDef> opener_method_defs();

// "dcd", "xtc", ... from an explicit format or the path's extension;
// ValueError for anything else.
std::string resolve_trajectory_format_impl(const std::string& path,
                                           const std::optional<std::string>& format);
std::string trajectory_format_candidate(const std::string& path,
                                        const std::optional<std::string>& format);
TrajectoryReader open_trajectory_by_format(const std::string& path,
                                           const std::optional<std::string>& format,
                                           std::optional<float> length_scale);

struct TrrFrameRecord {
  std::vector<core::Float4> coords;
  std::optional<std::vector<core::Float3>> velocities, forces;
  core::FrameBox box;
  std::optional<float> time, lambda;
};
using TrrFrames = std::pair<std::vector<TrrFrameRecord>, std::vector<std::size_t>>;
core::TrajResult<TrrFrames> trr_read_frames_by_index(TrajectoryReader& reader,
                                                     const std::vector<std::size_t>& indices,
                                                     bool box, bool time, bool vel, bool forces,
                                                     bool lambda);
core::TrajResult<TrrFrames> trr_read_frame_range(TrajectoryReader& reader, std::size_t begin,
                                                 std::size_t end, std::size_t step, bool box,
                                                 bool time, bool vel, bool forces, bool lambda);

void register_trajectory_functions(PyObject* module);

}  // namespace sylo::py

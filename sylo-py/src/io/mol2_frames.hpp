#pragma once
// A mol2 file read as a trajectory: the positions of its first molecule and
// the box its CRYSIN record gives, one frame.

#include <memory>
#include <string>

#include "sylo/core/error.hpp"
#include "sylo/core/source.hpp"

namespace sylo::py {

core::TrajResult<std::unique_ptr<core::FrameSource>> open_mol2_frames(const std::string& path);

}  // namespace sylo::py

#pragma once
// Resolution of a polymer parameter artifact (structure file, JSON bundle or
// a directory of conventional names) to the training structure path.

#include <string>
#include <string_view>

#include "kelm/build/error.hpp"

namespace kelm::build {

// Directories are searched at most this many levels deep; symlinked
// directories are never entered.
inline constexpr int kParamArtifactMaxDepth = 8;

kelm::build::BuildResult<std::string> build_load_param_bundle(std::string_view path);

}  // namespace kelm::build

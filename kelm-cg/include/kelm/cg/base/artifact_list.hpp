#pragma once
// The artifact entries a CG run reports: one (path, kind) pair per file.

#include <string>
#include <utility>
#include <vector>

namespace kelm::cg {

using CgArtifactList = std::vector<std::pair<std::string, std::string>>;  // (path, kind)

}  // namespace kelm::cg

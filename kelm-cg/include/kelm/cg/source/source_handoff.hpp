#pragma once
// The source files of a source-driven CG run after the request's source
// block (and any manifest it points at) has been resolved.

#include <optional>
#include <string>

namespace kelm::cg {

struct SourceHandoff {
    std::string coordinates;
    std::optional<std::string> topology;
    std::optional<std::string> trajectory;
    std::optional<std::string> format;
    std::optional<std::string> topology_format;
};

}  // namespace kelm::cg

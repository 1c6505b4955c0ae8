#pragma once
// Path helpers of the force-field store.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelm::cg::detail {

inline std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

}  // namespace kelm::cg::detail

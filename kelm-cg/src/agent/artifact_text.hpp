#pragma once
// Writing one artifact of the agent's output folder.

#include <expected>
#include <string>
#include <string_view>

#include "kelm/structure/text.hpp"

namespace kelm::cg::detail {

// The text written atomically; the failure as its message.
inline std::expected<void, std::string> write_text(const std::string& path, std::string_view text) {
  if (auto w = structure::write_file_atomic(path, text); !w)
    return std::unexpected(structure::fmt_structure_error(w.error()));
  return {};
}

}  // namespace kelm::cg::detail

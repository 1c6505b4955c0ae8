/*
 * Keeps output paths inside the output folder by judging their text alone: a value is checked
 * first and joined to the folder only if it passes.
 */
#include "kelm/cg/base/out_dir_paths.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace kelm::cg {

namespace fs = std::filesystem;

std::optional<std::string> contained_path_error(std::string_view field, std::string_view value) {
  const fs::path p{std::string(value)};
  bool escapes = p.is_absolute() || p.has_root_name() || p.has_root_directory();
  // Whole components are compared, so "a/../b" is refused while "a..b" passes.
  for (const auto& part : p)
    if (part == "..") escapes = true;
  if (!escapes) return std::nullopt;
  return fmt::format("{} must stay inside output.out_dir: '{}'", field, value);
}

std::expected<std::string, std::string> cg_join_inside_out_dir(std::string_view field,
                                                               const std::string& out_dir,
                                                               std::string_view value) {
  if (auto e = contained_path_error(field, value)) return std::unexpected(std::move(*e));
  // Without a folder the checked value is returned as it is, still relative.
  if (out_dir.empty()) return std::string(value);
  return (fs::path(out_dir) / std::string(value)).string();
}

}  // namespace kelm::cg

#include "sylo/core/output_path.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sylo/core/utf8.hpp"

namespace sylo::core {

std::optional<std::string> output_file_path_problem(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL byte", field);
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..")
    return fmt::format("{} must name a file, not '{}'", field, capped_value(path));
  return output_dir_path_problem(field, path);
}

std::optional<std::string> output_dir_path_problem(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL byte", field);
  if (path.size() > kPathMax)
    return fmt::format("{} is {} bytes long, more than the {} a path may have", field,
                       path.size(), kPathMax);
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > kFileNameMax)
      return fmt::format("{} has a component of {} bytes, more than the {} a file name may have",
                         field, end - start, kFileNameMax);
    start = end + 1;
  }
  return std::nullopt;
}

std::string temp_name_beside(std::string_view name, std::string_view suffix) {
  const std::size_t room = kFileNameMax > suffix.size() + 1 ? kFileNameMax - suffix.size() - 1 : 0;
  std::size_t keep = std::min(name.size(), room);
  while (keep > 0 && !utf8_is_boundary(name, keep)) --keep;
  std::string out = ".";
  out += name.substr(0, keep);
  out += suffix;
  return out;
}

}  // namespace sylo::core

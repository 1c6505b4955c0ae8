/*
 * Resolves relative paths, gathers lists into ordered maps and sets, and reads optional text from
 * JSON. The functions share no state and return their results by value, so they can be called in
 * any order.
 */
#include "kelm/build/collections.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "ascii_text.hpp"

namespace kelm::build {

std::string build_resolve_relative_path(std::string_view base, std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (p.is_absolute()) return std::string(path);
  // The path is taken relative to the directory that holds base, not to base itself: base
  // conf/a.json with x.txt gives conf/x.txt. A bare a.json has no parent, so "." steps in and the
  // result is ./x.txt.
  std::filesystem::path parent = std::filesystem::path(std::string(base)).parent_path();
  if (parent.empty()) parent = ".";
  return (parent / p).string();
}

std::map<std::string, std::string> build_collect_sorted_map(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::map<std::string, std::string> out;
  // A later duplicate key overwrites an earlier one, but a pair without a value is skipped and
  // leaves the earlier value standing.
  for (const auto& [k, v] : pairs)
    if (v) out[k] = *v;
  return out;
}

std::map<std::string, std::string> build_collect_sorted_pair_map(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : pairs) out[k] = v;
  return out;
}

std::set<std::uint64_t> build_collect_sorted_index_set(std::span<const std::uint64_t> a,
                                                       std::span<const std::uint64_t> b,
                                                       std::span<const std::uint64_t> c) {
  std::set<std::uint64_t> out(a.begin(), a.end());
  out.insert(b.begin(), b.end());
  out.insert(c.begin(), c.end());
  return out;
}

std::set<std::string> build_trimmed_text_set(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  // Duplicates are judged after trimming, so texts that trim alike leave one entry.
  for (const auto& t : texts) out.insert(trim(t));
  return out;
}

std::set<std::string> build_collect_text_set(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

kelm::common::JsonReadResult<std::optional<std::string>> build_optional_text_from_json(
    const kelm::common::JsonValue& v) {
  // A JSON null is a successful read without text; other non-string types are errors.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::get<std::string>(v.storage());
  return std::unexpected(kelm::common::JsonReadError{
      fmt::format("invalid type: {}, expected a string", kelm::common::json_found_text(v)), 0, 0});
}

}  // namespace kelm::build

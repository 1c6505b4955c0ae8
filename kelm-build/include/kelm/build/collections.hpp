#pragma once
// Ordered collections and relative paths the builder shares. std::map and
// std::set order texts byte-wise with a prefix first, and indices by value.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json_read.hpp"

namespace kelm::build {

// An absolute path unchanged; otherwise joined onto the base's directory (or ".").
std::string build_resolve_relative_path(std::string_view base, std::string_view path);

// Pairs without a value are skipped; the last pair of a key wins.
std::map<std::string, std::string> build_collect_sorted_map(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);
std::map<std::string, std::string> build_collect_sorted_pair_map(
    const std::vector<std::pair<std::string, std::string>>& pairs);
std::set<std::uint64_t> build_collect_sorted_index_set(std::span<const std::uint64_t> a,
                                                       std::span<const std::uint64_t> b = {},
                                                       std::span<const std::uint64_t> c = {});
std::set<std::string> build_trimmed_text_set(const std::vector<std::string>& texts);
std::set<std::string> build_collect_text_set(const std::vector<std::string>& texts);

// null gives no text, a string its text; anything else is an invalid-type error.
kelm::common::JsonReadResult<std::optional<std::string>> build_optional_text_from_json(
    const kelm::common::JsonValue& v);

}  // namespace kelm::build

/*
 * Resolves a JSON pointer against a value tree, decoding one token per step and moving to the
 * object member or array element it names. The result points into the tree, or is null when the
 * pointer is malformed or names nothing.
 */
#include <charconv>

#include "kelm/common/json.hpp"

namespace kelm::common {

const JsonValue* json_pointer_lookup(const JsonValue& root, std::string_view pointer) {
  const JsonValue* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token.push_back(pointer[i]);
        continue;
      }
      if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return nullptr;
      token.push_back(pointer[++i] == '0' ? '~' : '/');
    }
    if (at->is_object()) {
      at = at->find(token);
    } else if (const auto* arr = std::get_if<JsonArray>(&at->storage())) {
      // decimal index without leading zeros; "-" (past the end) names nothing
      std::size_t index = 0;
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      // from_chars stops at the first character that is not a digit and reports overflow in ec, so
      // "1x", "-" and an index too large for size_t are refused without an exception.
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      if (ec != std::errc() || p != token.data() + token.size() || index >= arr->size())
        return nullptr;
      at = &(*arr)[index];
    } else {
      return nullptr;
    }
    if (!at) return nullptr;
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

}  // namespace kelm::common

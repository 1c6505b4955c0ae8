/*
 * Folds ASCII case and gives each distinct text a dense 32-bit id. The id is the text's index in
 * texts_, while ids_ leads from text to id, so the two must grow together.
 */
#include "sylo/core/interner.hpp"

#include <cstdlib>
#include <limits>

namespace sylo::core {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Bytes outside a to z, UTF-8 sequences included, stay as they are whatever the locale.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint32_t StringInterner::intern(std::string_view text) {
  // A repeated text gets its first id back: a, b, a gives 0, 1, 0.
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Ids are 32-bit; running past that many distinct texts is not recoverable.
  if (texts_.size() >= std::numeric_limits<std::uint32_t>::max()) std::abort();
  auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  ids_.emplace(texts_.back(), id);
  return id;
}

std::uint32_t StringInterner::intern_upper(std::string_view text) {
  // Most texts come upper-cased already: looked up as they stand, uncopied.
  for (char c : text)
    if (c >= 'a' && c <= 'z') return intern(ascii_upper(text));
  return intern(text);
}

std::optional<std::uint32_t> StringInterner::find(std::string_view text) const {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> StringInterner::text_of(std::uint32_t id) const {
  // An id not yet given out yields nullopt.
  if (id >= texts_.size()) return std::nullopt;
  return std::string_view(texts_[id]);
}

}  // namespace sylo::core

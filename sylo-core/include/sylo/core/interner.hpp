#pragma once
// Table of interned texts: ids are list positions handed out 0, 1, 2, ...
// in first-seen order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sylo/core/ascii.hpp"

namespace sylo::core {

class StringInterner {
 public:
  // Id of the exact text; appended when new.
  std::uint32_t intern(std::string_view text);
  // Id of the ASCII-upper-cased text; appended when new.
  std::uint32_t intern_upper(std::string_view text);
  // Id of the exact text when present, without interning.
  std::optional<std::uint32_t> find(std::string_view text) const;
  // Text of an id, or none when the id is not below size().
  std::optional<std::string_view> text_of(std::uint32_t id) const;
  std::size_t size() const noexcept { return texts_.size(); }
  const std::vector<std::string>& texts() const noexcept { return texts_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
};

inline StringInterner string_interner_new() { return {}; }
inline std::uint32_t string_interner_intern(StringInterner& s, std::string_view text) {
  return s.intern(text);
}
inline std::uint32_t string_interner_intern_upper(StringInterner& s, std::string_view text) {
  return s.intern_upper(text);
}

}  // namespace sylo::core

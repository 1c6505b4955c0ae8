#pragma once
// Paths handed to the XDR codecs: UTF-8 text without NUL bytes.

#include <cstddef>
#include <string_view>

#include "sylo/core/utf8.hpp"

// Never exported, whatever the build's default visibility.
#pragma GCC visibility push(hidden)

namespace sylo::io::xdr {

inline bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

}  // namespace sylo::io::xdr

#pragma GCC visibility pop

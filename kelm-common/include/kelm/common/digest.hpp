// SHA-256 digests of bytes and of regular files, as lower-case hex.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kelm::common {

std::string sha256_hex(std::string_view bytes);

// Reads a regular file in chunks; FIFOs and devices would block or never
// end, so they are refused ("not a regular file") before any byte is read.
// Other failures carry strerror's text.
std::expected<void, std::string> read_regular_file_chunks(const std::string& path,
                                                          const std::function<void(const char*, std::size_t)>& sink);

std::expected<std::string, std::string> file_sha256_hex(const std::string& path);

}  // namespace kelm::common

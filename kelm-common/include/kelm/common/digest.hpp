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
[[nodiscard]] std::expected<void, std::string> read_regular_file_chunks(
    const std::string& path, const std::function<void(const char*, std::size_t)>& sink);

[[nodiscard]] std::expected<std::string, std::string> file_sha256_hex(const std::string& path);

// SHA-256 over bytes handed in pieces, for data hashed as it is written.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  // False when the digest could not be set up; update and finish_hex then do nothing.
  bool ready() const { return ctx_ != nullptr; }
  void update(std::string_view bytes);
  // Lower-case hex of everything given so far; the stream starts anew.
  std::string finish_hex();

 private:
  void* ctx_;
};

}  // namespace kelm::common

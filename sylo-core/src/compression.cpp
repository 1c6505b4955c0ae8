#include "sylo/core/compression.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "sylo/core/ascii.hpp"

namespace sylo::core {

namespace {

constexpr Compression kGzip{"gzip", "gunzip"};
constexpr Compression kBzip2{"bzip2", "bunzip2"};
constexpr Compression kXz{"xz", "unxz"};
constexpr Compression kLzma{"lzma", "unlzma"};
constexpr Compression kZstd{"zstd", "unzstd"};

}  // namespace

std::optional<Compression> compression_of_path(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, const Compression*>, 5> kExtensions = {{
      {"gz", &kGzip}, {"bz2", &kBzip2}, {"xz", &kXz}, {"lzma", &kLzma}, {"zst", &kZstd}}};
  for (const auto& [e, c] : kExtensions)
    if (ascii_iequals(ext, e)) return *c;
  return std::nullopt;
}

std::optional<Compression> compression_of_bytes(std::string_view head) noexcept {
  auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  if (starts("\x1f\x8b")) return kGzip;
  if (starts(std::string_view("\xfd" "7zXZ\0", 6))) return kXz;
  if (starts("\x28\xb5\x2f\xfd")) return kZstd;
  // "BZh", the block size digit, then the magic of the first block or of
  // the end of an empty stream: text that merely starts "BZh" is not one.
  if (head.size() >= 10 && starts("BZh") && head[3] >= '1' && head[3] <= '9') {
    const std::string_view block = head.substr(4, 6);
    if (block == "\x31\x41\x59\x26\x53\x59" || block == "\x17\x72\x45\x38\x50\x90") return kBzip2;
  }
  return std::nullopt;
}

std::optional<Compression> compression_of_file(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[10];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return compression_of_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string compressed_input_message(std::string_view path, const Compression& c) {
  return fmt::format(
      "compressed input is not read: {} is {}-compressed; decompress it first ({} {})", path,
      c.name, c.tool, path);
}

}  // namespace sylo::core

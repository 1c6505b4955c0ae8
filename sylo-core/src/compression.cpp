#include "sylo/core/compression.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "sylo/core/ascii.hpp"

namespace sylo::core {

namespace {

constexpr Compression kGzip{"gzip", "gunzip"};
constexpr Compression kBzip2{"bzip2", "bunzip2"};
constexpr Compression kXz{"xz", "unxz"};
constexpr Compression kLzma{"lzma", "unlzma"};
constexpr Compression kZstd{"zstd", "unzstd"};

std::string_view final_component(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The header of an lzma ("alone") stream: a properties byte below 225, a
// dictionary size of 2^n or 2^n + 2^(n-1), and an uncompressed size that is
// unknown (all ones) or below 2^38, as xz checks it. Text never holds the
// zero bytes these sizes need.
bool lzma_alone_header(std::string_view head) noexcept {
  if (head.size() < 13 || static_cast<unsigned char>(head[0]) >= 225) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i]));
  };
  std::uint32_t dict = 0;
  for (std::size_t i = 0; i < 4; ++i) dict |= static_cast<std::uint32_t>(byte(1 + i) << (8 * i));
  if (dict == 0) return false;
  const std::uint32_t top = std::uint32_t{1} << (31 - std::countl_zero(dict));
  if (dict != top && dict != top + (top >> 1)) return false;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) size |= byte(5 + i) << (8 * i);
  return size == ~std::uint64_t{0} || size < (std::uint64_t{1} << 38);
}

}  // namespace

std::optional<Compression> compression_of_path(std::string_view path) noexcept {
  const std::string_view name = final_component(path);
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
  if (lzma_alone_header(head)) return kLzma;
  return std::nullopt;
}

std::optional<Compression> compression_of_file(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[13];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return compression_of_bytes(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string compressed_input_message(std::string_view path, const Compression& c) {
  // The tools take a file in place only under their own suffix (gunzip
  // refuses hidden.pdb); any other name is decompressed to standard output.
  const auto named = compression_of_path(path);
  if (named && named->name == c.name)
    return fmt::format(
        "compressed input is not read: {} is {}-compressed; decompress it first ({} {})", path,
        c.name, c.tool, path);
  const std::string_view name = final_component(path);
  const std::string_view dir = path.substr(0, path.size() - name.size());
  const auto ext = format_extension(name);
  const std::string plain =
      fmt::format("{}plain{}{}", dir, ext && !ext->empty() ? "." : "", ext ? *ext : "");
  return fmt::format(
      "compressed input is not read: {} is {}-compressed; decompress it first ({} -c {} > {})",
      path, c.name, c.tool, path, plain);
}

std::optional<std::string_view> format_extension(std::string_view path) noexcept {
  std::string_view name = final_component(path);
  if (compression_of_path(name)) name = name.substr(0, name.rfind('.'));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> compressed_output_refusal(std::string_view path) {
  const auto c = compression_of_path(path);
  if (!c) return std::nullopt;
  const std::string_view plain = path.substr(0, path.rfind('.'));
  return fmt::format(
      "compressed output is not written: {} names {} compression; write {} and compress that "
      "({} {})",
      path, c->name, plain, c->name, plain);
}

}  // namespace sylo::core

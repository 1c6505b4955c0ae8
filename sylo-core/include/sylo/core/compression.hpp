#pragma once
// Compressed input. No reader here decompresses, so every route refuses a
// compressed file with one message that names the compression and the
// command that undoes it, instead of failing on its bytes.

#include <optional>
#include <string>
#include <string_view>

namespace sylo::core {

struct Compression {
  std::string_view name;  // "gzip", "bzip2", "xz", "lzma", "zstd"
  std::string_view tool;  // the command that decompresses it
};

// The compression named by a path's last extension (gz, bz2, xz, lzma, zst
// in any letter case), or none.
std::optional<Compression> compression_of_path(std::string_view path) noexcept;

// The compression announced by a file's first bytes (gzip, bzip2, xz, zstd
// headers), or none.
std::optional<Compression> compression_of_bytes(std::string_view head) noexcept;

// The compression announced by the first bytes of `path` when it is a
// regular file; nothing is opened for other kinds of file (reading a FIFO
// would take bytes from its reader).
std::optional<Compression> compression_of_file(const std::string& path);

// "compressed input is not read: <path> is gzip-compressed; decompress it
// first (gunzip <path>)".
std::string compressed_input_message(std::string_view path, const Compression& c);

}  // namespace sylo::core

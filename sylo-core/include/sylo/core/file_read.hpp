#pragma once
// Whole-file reads shared by every reader that takes a file in one piece.
// The file is opened without blocking and checked before any byte is read:
// a FIFO with no writer would hang the open, a device such as /dev/zero
// would never end, so anything but a regular file is refused, and so is a
// file above the size limit.

#include <cstdint>
#include <expected>
#include <string>

namespace sylo::core {

// Largest file read whole (1 GiB); trajectories are streamed, not read whole.
inline constexpr std::uint64_t kWholeFileReadLimit = std::uint64_t{1} << 30;

struct FileReadError {
  enum class Kind : std::uint8_t { System, NotRegular, TooLarge, NulInPath };
  std::string path;
  Kind kind = Kind::System;
  int code = 0;             // errno for System
  std::uint64_t size = 0;   // file size for TooLarge
  std::uint64_t limit = 0;  // limit for TooLarge

  // What went wrong, without the path: the system's text, "not a regular
  // file" or the size against the limit.
  std::string reason() const;
  // "<path>: <reason>".
  std::string message() const;
};

// An open regular file: blocking mode restored, closed by its owner.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  friend std::expected<RegularFile, FileReadError> open_regular_file(const std::string& path);
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading; refuses what is not a regular file.
[[nodiscard]] std::expected<RegularFile, FileReadError> open_regular_file(const std::string& path);

// The whole content of a regular file of at most `limit` bytes.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(
    const std::string& path, std::uint64_t limit = kWholeFileReadLimit);

}  // namespace sylo::core

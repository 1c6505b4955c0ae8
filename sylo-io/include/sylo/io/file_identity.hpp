#pragma once
// Which file an open descriptor reads, and how it stood: a reader keys what
// it remembers of a file (where frames begin, how many there are) on this.

#include <cstdint>
#include <optional>

namespace sylo::io {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0;  // modification time
  std::int64_t ctime_s = 0, ctime_ns = 0;  // change time

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  // The same file (device and inode), whatever became of its content.
  bool same_file(const FileIdentity& o) const noexcept {
    return device == o.device && inode == o.inode;
  }
};

// The identity of the file open at fd (fstat); none when it cannot be asked.
std::optional<FileIdentity> io_file_identity(int fd) noexcept;

}  // namespace sylo::io

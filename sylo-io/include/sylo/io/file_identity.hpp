#pragma once
// Which file an open descriptor reads, and how it stood: a reader keys what
// it remembers of a file (where frames begin, how many there are) on this.

#include <cstdint>
#include <optional>
#include <string>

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

// What a reader holds of its file: the identity it had when the reader last
// took it in. Every call compares the file as it now stands with it; what
// the reader knows of the file holds only while they are equal. A reader
// that refuses the file as it now stands forgets the key, so that every
// later call finds the file changed and looks at it again.
class FileKey {
 public:
  void take(std::optional<FileIdentity> now) noexcept { key_ = now; }
  void forget() noexcept { key_.reset(); }
  // Whether `now` is the file as taken (never when either is unknown).
  bool holds(const std::optional<FileIdentity>& now) const noexcept {
    return now && key_ && *now == *key_;
  }
  const std::optional<FileIdentity>& identity() const noexcept { return key_; }

 private:
  std::optional<FileIdentity> key_;
};

// What differs between the file as taken and as it stands now, for
// messages: "its size went from 1200 to 600 bytes", "it was modified",
// "another file now stands at its inode"...
std::string io_file_change_text(const std::optional<FileIdentity>& before,
                                const std::optional<FileIdentity>& now);

}  // namespace sylo::io

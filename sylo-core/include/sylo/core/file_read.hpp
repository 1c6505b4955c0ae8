#pragma once
// Whole-file reads shared by every reader that takes a file in one piece.
// The file is opened without blocking and checked before any byte is read:
// a FIFO with no writer would hang the open, a device such as /dev/zero
// would never end, so anything but a regular file is refused, and so is a
// file above the size limit.
//
// Streamed files (trajectories) are opened by the same rules, except that
// a FIFO with a peer may be accepted where the format needs no seek, and
// that an output path is never followed through a link planted there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace sylo::core {

// Largest file read whole (1 GiB); trajectories are streamed, not read whole.
inline constexpr std::uint64_t kWholeFileReadLimit = std::uint64_t{1} << 30;

// Longest line a line-oriented text reader takes (64 KiB): no format here
// needs more, and a longer one is refused with its number instead of being
// split, lower-cased and quoted whole.
inline constexpr std::size_t kMaxTextLineBytes = std::size_t{1} << 16;
// "line <n> is longer than 64 KiB" (n counted from 1).
std::string text_line_too_long(std::uint64_t line_number);

struct FileReadError {
  enum class Kind : std::uint8_t {
    System,
    NotRegular,
    TooLarge,
    NulInPath,
    FifoNoWriter,
    FifoNoReader,
    Changed
  };
  std::string path;
  Kind kind = Kind::System;
  int code = 0;             // errno for System
  std::uint64_t size = 0;   // file size for TooLarge; the size first asked for Changed
  std::uint64_t limit = 0;  // limit for TooLarge
  std::uint64_t now = 0;    // the size at the read's end, for Changed

  // What went wrong, without the path: the system's text, "not a regular
  // file" or the size against the limit.
  std::string reason() const;
  // "<path>: <reason>", the path cut as messages quote values.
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

// The whole content of a regular file of at most `limit` bytes, as it
// stood when its size was asked: a file that shrinks or grows before the
// read ends is refused ("the file changed while it was read"), never read
// short. A size of 0 (files under /proc) is read to its end.
[[nodiscard]] std::expected<std::string, FileReadError> read_regular_file(
    const std::string& path, std::uint64_t limit = kWholeFileReadLimit);

namespace detail {
// The read above on a descriptor at offset 0 whose size was `size_asked`.
[[nodiscard]] std::expected<std::string, FileReadError> read_opened_file(
    int fd, std::uint64_t size_asked, const std::string& path, std::uint64_t limit);
}  // namespace detail

// Whether a FIFO may stand in for a regular file: only where the format is
// read or written strictly forward.
enum class FifoUse : std::uint8_t { Refuse, Allow };

// An open stream: a regular file, or a FIFO with a peer at the other end.
// Blocking mode is restored; closed by its owner unless released.
class StreamFile {
 public:
  StreamFile() = default;
  StreamFile(StreamFile&& o) noexcept;
  StreamFile& operator=(StreamFile&& o) noexcept;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  int fd() const noexcept { return fd_; }
  bool is_fifo() const noexcept { return fifo_; }
  // Bytes taken from a FIFO while its writer was looked for; they come
  // before anything read from fd().
  const std::string& prefetched() const noexcept { return prefetched_; }
  // Hands the descriptor over; the caller closes it.
  int release() noexcept;

 private:
  friend std::expected<StreamFile, FileReadError> open_stream_for_reading(const std::string&,
                                                                          FifoUse);
  friend std::expected<StreamFile, FileReadError> create_stream_for_writing(const std::string&,
                                                                            FifoUse, unsigned);
  // Takes an opened stream by its type, blocking mode restored, or refuses it.
  static std::expected<StreamFile, FileReadError> accept(StreamFile f, const std::string& path,
                                                         FifoUse fifo, bool is_fifo,
                                                         bool is_regular);
  int fd_ = -1;
  bool fifo_ = false;
  std::string prefetched_;
};

// Opens `path` for reading without ever blocking: a FIFO without a writer
// is refused ("FIFO has no writer"), and so is anything but a regular file
// or, where allowed, a FIFO ("not a regular file"). Links are followed.
[[nodiscard]] std::expected<StreamFile, FileReadError> open_stream_for_reading(
    const std::string& path, FifoUse fifo);

// Creates or truncates `path` for writing in place. A symbolic link found
// there is removed, never followed, so its target is left alone; a FIFO
// without a reader is refused ("FIFO has no reader"); a directory, device
// or socket is refused ("not a regular file"), as is a FIFO where not
// allowed. `mode` is the permission of a new file before the umask.
[[nodiscard]] std::expected<StreamFile, FileReadError> create_stream_for_writing(
    const std::string& path, FifoUse fifo, unsigned mode = 0666);

}  // namespace sylo::core

#include "sylo/core/file_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "sylo/core/page_advice.hpp"
#include "sylo/core/utf8.hpp"

namespace sylo::core {

std::string text_line_too_long(std::uint64_t line_number) {
  return fmt::format("line {} is longer than {} KiB", line_number, kMaxTextLineBytes >> 10);
}

std::string FileReadError::reason() const {
  switch (kind) {
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::NulInPath:
      return "path contains a NUL byte";
    case Kind::FifoNoWriter:
      return "FIFO has no writer";
    case Kind::FifoNoReader:
      return "FIFO has no reader";
    case Kind::TooLarge: {
      const bool gib = limit % (std::uint64_t{1} << 30) == 0;
      const bool mib = limit % (std::uint64_t{1} << 20) == 0;
      const std::string cap = gib   ? fmt::format("{} GiB", limit >> 30)
                              : mib ? fmt::format("{} MiB", limit >> 20)
                                    : fmt::format("{} bytes", limit);
      return fmt::format("file of {} bytes is above the {} limit of a whole-file read", size, cap);
    }
    case Kind::Changed:
      return fmt::format(
          "the file changed while it was read: {} bytes when its size was asked, {} at the "
          "read's end",
          size, now);
    case Kind::System:
      break;
  }
  return std::error_code(code, std::generic_category()).message();
}

std::string FileReadError::message() const { return capped_value(path) + ": " + reason(); }

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, FileReadError> open_regular_file(const std::string& path) {
  const auto fail = [&](FileReadError::Kind kind, int code) {
    return std::unexpected(FileReadError{path, kind, code, 0, 0});
  };
  if (path.find('\0') != std::string::npos) return fail(FileReadError::Kind::NulInPath, 0);
  RegularFile f;
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  do f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (f.fd_ < 0 && errno == EINTR);
  if (f.fd_ < 0) return fail(FileReadError::Kind::System, errno);
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return fail(FileReadError::Kind::System, errno);
  if (!S_ISREG(st.st_mode)) return fail(FileReadError::Kind::NotRegular, 0);
  const int flags = ::fcntl(f.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(f.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(FileReadError::Kind::System, errno);
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  return f;
}

namespace detail {

std::expected<std::string, FileReadError> read_opened_file(int fd, std::uint64_t size_asked,
                                                           const std::string& path,
                                                           std::uint64_t limit) {
  const auto too_large = [&](std::uint64_t size) {
    return std::unexpected(FileReadError{path, FileReadError::Kind::TooLarge, 0, size, limit});
  };
  const auto system = [&](int code) {
    return std::unexpected(FileReadError{path, FileReadError::Kind::System, code, 0, 0});
  };
  // What the file holds at the read's end, against the size it gave when
  // asked: a difference is a file another process changed meanwhile, whose
  // bytes belong to no one state of it.
  const auto changed = [&](std::uint64_t read_so_far) {
    struct stat st {};
    const std::uint64_t now =
        ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : read_so_far;
    return std::unexpected(FileReadError{path, FileReadError::Kind::Changed, 0, size_asked, 0, now});
  };
  if (size_asked > limit) return too_large(size_asked);
  std::string data;
  int failed = 0;
  data.resize_and_overwrite(static_cast<std::size_t>(size_asked), [&](char* p, std::size_t n) {
    advise_huge_pages(p, n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        failed = r < 0 ? errno : 0;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (failed != 0) return system(failed);
  if (data.size() < size_asked) return changed(data.size());  // it shrank
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system(errno);
    }
    if (n == 0) break;
    // A size of 0 is what /proc and similar files give: their content is
    // read to its end. Any other file that holds more than its size grew.
    if (size_asked != 0) return changed(data.size() + static_cast<std::size_t>(n));
    if (data.size() + static_cast<std::size_t>(n) > limit)
      return too_large(data.size() + static_cast<std::size_t>(n));
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Cut and grown back past the offset read, or cut after the last byte
  // was taken: the size now is not the size read.
  if (size_asked != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return system(errno);
    if (static_cast<std::uint64_t>(st.st_size) != size_asked) return changed(data.size());
  }
  return data;
}

}  // namespace detail

std::expected<std::string, FileReadError> read_regular_file(const std::string& path,
                                                            std::uint64_t limit) {
  auto f = open_regular_file(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return detail::read_opened_file(f->fd(), f->size(), path, limit);
}

// ---- streams --------------------------------------------------------------------

StreamFile::StreamFile(StreamFile&& o) noexcept
    : fd_(o.fd_), fifo_(o.fifo_), prefetched_(std::move(o.prefetched_)) {
  o.fd_ = -1;
}

StreamFile& StreamFile::operator=(StreamFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    fifo_ = o.fifo_;
    prefetched_ = std::move(o.prefetched_);
    o.fd_ = -1;
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::close(fd_);
}

int StreamFile::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

std::unexpected<FileReadError> stream_fail(const std::string& path, FileReadError::Kind kind,
                                           int code = 0) {
  return std::unexpected(FileReadError{path, kind, code, 0, 0});
}

bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// An open that failed with ENXIO or similar may have met a socket.
bool names_special_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode);
}

}  // namespace

std::expected<StreamFile, FileReadError> StreamFile::accept(StreamFile f, const std::string& path,
                                                            FifoUse fifo, bool is_fifo,
                                                            bool is_regular) {
  using Kind = FileReadError::Kind;
  if (is_fifo) {
    if (fifo == FifoUse::Refuse) return stream_fail(path, Kind::NotRegular);
    f.fifo_ = true;
  } else if (!is_regular) {
    return stream_fail(path, Kind::NotRegular);
  }
  if (!set_blocking(f.fd_)) return stream_fail(path, Kind::System, errno);
  return f;
}

std::expected<StreamFile, FileReadError> open_stream_for_reading(const std::string& path,
                                                                 FifoUse fifo) {
  using Kind = FileReadError::Kind;
  if (path.find('\0') != std::string::npos) return stream_fail(path, Kind::NulInPath);
  StreamFile f;
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  do f.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (f.fd_ < 0 && errno == EINTR);
  if (f.fd_ < 0) {
    const int err = errno;
    if ((err == ENXIO || err == EOPNOTSUPP) && names_special_file(path))
      return stream_fail(path, Kind::NotRegular);
    return stream_fail(path, Kind::System, err);
  }
  struct stat st {};
  if (::fstat(f.fd_, &st) != 0) return stream_fail(path, Kind::System, errno);
  if (S_ISFIFO(st.st_mode)) {
    // Data waiting means a writer is or was there. Otherwise a read tells:
    // 0 bytes when nobody writes, EAGAIN when a writer has yet to write.
    pollfd p{f.fd_, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return stream_fail(path, Kind::System, errno);
    if (!(p.revents & POLLIN)) {
      char c;
      ssize_t n;
      do n = ::read(f.fd_, &c, 1);
      while (n < 0 && errno == EINTR);
      if (n == 0) return stream_fail(path, Kind::FifoNoWriter);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return stream_fail(path, Kind::System, errno);
      if (n == 1) f.prefetched_.assign(1, c);
    }
  }
  return StreamFile::accept(std::move(f), path, fifo, S_ISFIFO(st.st_mode), S_ISREG(st.st_mode));
}

std::expected<StreamFile, FileReadError> create_stream_for_writing(const std::string& path,
                                                                   FifoUse fifo, unsigned mode) {
  using Kind = FileReadError::Kind;
  if (path.find('\0') != std::string::npos) return stream_fail(path, Kind::NulInPath);
  // A link planted between the check and the open makes the open fail
  // (O_NOFOLLOW); it is removed in turn, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          return stream_fail(path, Kind::System, errno);
      } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        // Never opened: opening a device for writing can act on it.
        return stream_fail(path, Kind::NotRegular);
      }
    } else if (errno != ENOENT) {
      return stream_fail(path, Kind::System, errno);
    }
    StreamFile f;
    // O_NONBLOCK: a FIFO without a reader fails (ENXIO) instead of waiting.
    do
      f.fd_ =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    while (f.fd_ < 0 && errno == EINTR);
    if (f.fd_ < 0) {
      const int err = errno;
      if (err == ELOOP) continue;
      if (err == ENXIO)
        return stream_fail(path, names_special_file(path) ? Kind::NotRegular : Kind::FifoNoReader);
      if (err == EISDIR) return stream_fail(path, Kind::NotRegular);
      return stream_fail(path, Kind::System, err);
    }
    if (::fstat(f.fd_, &st) != 0) return stream_fail(path, Kind::System, errno);
    return StreamFile::accept(std::move(f), path, fifo, S_ISFIFO(st.st_mode), S_ISREG(st.st_mode));
  }
  return stream_fail(path, Kind::System, ELOOP);
}

}  // namespace sylo::core

#include "sylo/core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace sylo::core {

std::string FileReadError::reason() const {
  switch (kind) {
    case Kind::NotRegular:
      return "not a regular file";
    case Kind::NulInPath:
      return "path contains a NUL byte";
    case Kind::TooLarge: {
      const bool gib = limit % (std::uint64_t{1} << 30) == 0;
      const bool mib = limit % (std::uint64_t{1} << 20) == 0;
      const std::string cap = gib   ? fmt::format("{} GiB", limit >> 30)
                              : mib ? fmt::format("{} MiB", limit >> 20)
                                    : fmt::format("{} bytes", limit);
      return fmt::format("file of {} bytes is above the {} limit of a whole-file read", size, cap);
    }
    case Kind::System:
      break;
  }
  return std::error_code(code, std::generic_category()).message();
}

std::string FileReadError::message() const { return path + ": " + reason(); }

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

std::expected<std::string, FileReadError> read_regular_file(const std::string& path,
                                                            std::uint64_t limit) {
  auto f = open_regular_file(path);
  if (!f) return std::unexpected(std::move(f.error()));
  const auto too_large = [&](std::uint64_t size) {
    return std::unexpected(FileReadError{path, FileReadError::Kind::TooLarge, 0, size, limit});
  };
  if (f->size() > limit) return too_large(f->size());
  std::string data;
  data.reserve(static_cast<std::size_t>(f->size()));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadError{path, FileReadError::Kind::System, errno, 0, 0});
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (data.size() + static_cast<std::size_t>(n) > limit)
      return too_large(data.size() + static_cast<std::size_t>(n));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace sylo::core

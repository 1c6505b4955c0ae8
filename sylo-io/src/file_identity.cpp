#include "sylo/io/file_identity.hpp"

#include <sys/stat.h>

namespace sylo::io {

std::optional<FileIdentity> io_file_identity(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mtime_s = st.st_mtim.tv_sec, id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec, id.ctime_ns = st.st_ctim.tv_nsec;
  return id;
}

}  // namespace sylo::io

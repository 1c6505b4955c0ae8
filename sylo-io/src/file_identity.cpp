/*
 * Takes a snapshot of what the system reports about an open file and puts into words how two
 * snapshots differ. The text function tests from the strongest difference to the weakest, so its
 * last answer stands for whatever the earlier tests did not catch.
 */
#include "sylo/io/file_identity.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace sylo::io {

std::optional<FileIdentity> io_file_identity(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  // A size that is not positive is kept as 0, so the cast cannot turn a negative one into a huge
  // count.
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mtime_s = st.st_mtim.tv_sec, id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec, id.ctime_ns = st.st_ctim.tv_nsec;
  return id;
}

std::string io_file_change_text(const std::optional<FileIdentity>& before,
                                const std::optional<FileIdentity>& now) {
  if (!now) return "it can no longer be examined";
  if (!before) return "it was refused as it stood before";
  if (!now->same_file(*before)) return "another file stands in its place";
  if (now->size != before->size)
    return fmt::format("its size went from {} to {} bytes", before->size, now->size);
  if (now->mtime_s != before->mtime_s || now->mtime_ns != before->mtime_ns)
    return "it was modified";
  return "its status changed";
}

}  // namespace sylo::io

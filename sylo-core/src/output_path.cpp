/*
 * Checks output paths and stages a file as a temporary beside its target, renamed into place once
 * its data is synced. StagedPath::beside resolves links and holds the target's folder open; make()
 * creates the temporary there, publish() syncs it and gives it the final name, and discard(),
 * which the destructor also runs, removes a temporary that was not published. Names are looked up
 * relative to the held dir_fd_, so a renamed folder does not lead them astray. Device and inode
 * numbers noted by beside and publish tell whether another file has since taken the name.
 */
#include "sylo/core/output_path.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/utf8.hpp"

namespace sylo::core {

std::optional<std::string> output_file_path_problem(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL byte", field);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
  // "out/" leaves an empty name, which is refused.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..")
    return fmt::format("{} must name a file, not '{}'", field, capped_value(path));
  return output_dir_path_problem(field, path);
}

std::optional<std::string> output_dir_path_problem(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL byte", field);
  if (path.size() > kPathMax)
    return fmt::format("{} is {} bytes long, more than the {} a path may have", field,
                       path.size(), kPathMax);
  // Lengths are in bytes, slashes excluded. The empty component in "a//b" passes, and so does an
  // empty path, for which the loop does not run.
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > kFileNameMax)
      return fmt::format("{} has a component of {} bytes, more than the {} a file name may have",
                         field, end - start, kFileNameMax);
    start = end + 1;
  }
  return std::nullopt;
}

std::string temp_name_beside(std::string_view name, std::string_view suffix) {
  // One byte is set aside for the leading dot: with the 10-byte suffix ".tmpXXXXXX" the name may
  // keep kFileNameMax - 11 bytes, and "out.dat" becomes ".out.dat.tmpXXXXXX". A suffix that fills
  // the limit by itself gives 0 instead of wrapping around.
  const std::size_t room = kFileNameMax > suffix.size() + 1 ? kFileNameMax - suffix.size() - 1 : 0;
  // A cut backs up to a character boundary, so that the kept part does not end inside a UTF-8
  // sequence.
  std::size_t keep = std::min(name.size(), room);
  while (keep > 0 && !utf8_is_boundary(name, keep)) --keep;
  std::string out = ".";
  out += name.substr(0, keep);
  out += suffix;
  return out;
}

// umask() tells the mask only by setting a new one, for all threads at once; the Umask line in
// /proc gives it without a change. A mask of 022 yields 0644, which is also the result where that
// line cannot be read.
unsigned new_file_mode() {
  unsigned mask = 022;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::string_view(line).starts_with("Umask:")) {
        mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8));
        break;
      }
    std::fclose(f);
  }
  return 0666u & ~mask;
}

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" keeps its slash and gives "/", while "b/a" gives "b"; without the added 1 a file in the
  // root would get an empty folder name.
  return path.substr(0, slash + (slash == 0));
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// The absolute form of a folder named as `dir`: its real path, or where it
// is missing, the text joined to the working folder.
std::string absolute_folder(const std::string& dir) {
  std::string out;
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    out = real;
    std::free(real);
  } else if (dir.front() == '/') {
    out = dir;
  } else if (char* cwd = ::getcwd(nullptr, 0)) {
    out = std::string(cwd) + "/" + dir;
    std::free(cwd);
  } else {
    out = dir;
  }
  // The closing slash lets a name be appended directly, as in place_ + temp_name_.
  if (out.back() != '/') out += '/';
  return out;
}

}  // namespace

std::expected<StagedPath, std::string> StagedPath::beside(const std::string& path,
                                                         LinkAtPath links) {
  StagedPath out;
  // Follow links (as the kernel would, at most 40) to the file they name;
  // a link met twice is a loop.
  std::string target = path;
  bool linked = false;
  std::set<std::pair<unsigned long long, unsigned long long>> met;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) break;  // absent: made there
    if (S_ISLNK(st.st_mode) && links == LinkAtPath::Replace) {
      out.found_ = true;  // the link itself is what gets replaced
      out.found_dev_ = st.st_dev;
      out.found_ino_ = st.st_ino;
      out.follow_ = false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      // A folder is an error here when reached through a link; one named directly falls to the
      // next test and sets in_place_.
      if (S_ISDIR(st.st_mode) && linked)
        return std::unexpected(
            fmt::format("{}: a link to the folder {}, not to a file", capped_value(path),
                        capped_value(target)));
      if (!S_ISREG(st.st_mode)) {
        // A device or FIFO is not staged, since a rename would put a regular file where it stood.
        // With in_place_ set no folder is opened, and make() returns EBADF.
        out.in_place_ = true;
        break;
      }
      // Refused as opening it for writing would be (its mode, its owner, a
      // read-only mount); opened without truncating, so nothing changes.
      const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0)
        return std::unexpected(
            fmt::format("{}: {}", capped_value(path),
                        std::error_code(errno, std::generic_category()).message()));
      ::close(fd);
      // Held open so that its inode number names no other file meanwhile.
      out.found_fd_ = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      out.found_ = true;
      out.found_dev_ = st.st_dev;
      out.found_ino_ = st.st_ino;
      break;
    }
    linked = true;
    if (!met.emplace(st.st_dev, st.st_ino).second)
      return std::unexpected(
          fmt::format("{}: a loop of links, which never reaches a file", capped_value(path)));
    // hops counts the links followed so far: at 40 the one in hand would be the 41st.
    if (hops == 40)
      return std::unexpected(fmt::format(
          "{}: a chain of more than 40 links, more levels of links than the system follows",
          capped_value(path)));
    // One byte more than the link needs, so a full buffer means the text may be cut: a size of 5
    // gives 6 bytes, and a return of 6 is refused. A size of 0, as links in /proc report, gets 256
    // bytes.
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
      return std::unexpected(fmt::format("{}: the link {} cannot be read", capped_value(path),
                                         capped_value(target)));
    link.resize(static_cast<std::size_t>(n));
    // A relative link counts from the folder that holds it: "/data/cur" pointing to "run1" becomes
    // "/data/run1".
    if (link.front() != '/') {
      const std::string dir = folder_of(target);
      link = dir + (dir.back() == '/' ? "" : "/") + link;
    }
    target = std::move(link);
  }
  if (name_of(target).empty()) out.in_place_ = true;  // no file name: the opener says why
  out.name_ = name_of(target);
  const std::string dir = folder_of(target);
  out.place_ = absolute_folder(dir);
  if (!out.in_place_) {
    // O_PATH needs no read permission on the folder and still serves the *at calls. A failure is
    // not returned here but kept in dir_err_, which make() reports.
    out.dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.dir_fd_ < 0) out.dir_err_ = errno;
  }
  out.target_ = std::move(target);
  return out;
}

namespace {

std::string inode_key(unsigned long long dev, unsigned long long ino) {
  return fmt::format("inode {}:{}", dev, ino);
}

}  // namespace

std::vector<std::string> StagedPath::identities() const {
  std::vector<std::string> out{where()};
  // Publishing puts a new inode at the path, so its key takes the place of the one found earlier.
  // Hard links to one file share this key though their paths differ.
  if (published_) out.push_back(inode_key(made_dev_, made_ino_));
  else if (found_) out.push_back(inode_key(found_dev_, found_ino_));
  return out;
}

bool StagedPath::folder_removed() const {
  struct stat st {};
  // A removed folder that is still held open has a link count of 0; one that was merely renamed
  // keeps its links and does not count.
  return dir_fd_ >= 0 && ::fstat(dir_fd_, &st) == 0 && st.st_nlink == 0;
}

std::string StagedPath::unmade(const std::string& path, int err) const {
  const std::string why = std::error_code(err, std::generic_category()).message();
  // Asked before the errno test, since creating a file in a removed folder fails with ENOENT too.
  if (folder_removed())
    return fmt::format("{}: the folder {} was removed after the file was opened for writing, so "
                       "nothing is written",
                       capped_value(path), capped_value(place_));
  if (err == ENOENT || err == ENOTDIR)  // no such folder
    return fmt::format("{}: {}", capped_value(path), why);
  return fmt::format(
      "{}: no temporary file can be made beside it in {} ({}), and the file is never written "
      "in place, so it is left as it was",
      capped_value(path), capped_value(folder_of(target_)), why);
}

std::optional<std::string> StagedPath::replaced() const {
  // Before publish() there is no recorded inode to compare with what the name holds now.
  if (!published_) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir_fd_, name_.c_str(), &st, 0) == 0 && st.st_dev == made_dev_ &&
      st.st_ino == made_ino_)
    return std::nullopt;
  if (folder_removed())
    return fmt::format(
        "the folder {} holding the file was removed while this writer wrote it: what it wrote is "
        "lost",
        capped_value(place_));
  return std::string(
      "the file this writer put there was replaced or removed by another (another writer of "
      "the same path?) while this one wrote it: its later data is not at the path");
}

namespace {

// Six characters of a temporary's name, drawn afresh for each attempt.
void fill_random_tail(std::string& name) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: the clock and the process, spread out.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long x = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(::getpid()) << 32) ^
                           static_cast<unsigned long long>(ts.tv_sec);
    for (unsigned char& b : bytes) {
      // A linear congruential step; its high bits are the best mixed, so the top byte is the one
      // taken.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  // The name must end in six placeholder characters, which are overwritten here. kChars has 62
  // characters without its NUL, so a byte of 100 picks index 38. The slight bias of the remainder
  // does not matter, as O_EXCL in make() catches a clash.
  for (std::size_t i = 0; i < 6; ++i)
    name[name.size() - 6 + i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

}  // namespace

// Returns nullopt on success, otherwise an errno value. A call while the temporary is open changes
// nothing; after discard() a call makes a new one.
std::optional<int> StagedPath::make() noexcept {
  if (fd_ >= 0) return std::nullopt;
  if (dir_fd_ < 0) return dir_err_ != 0 ? dir_err_ : EBADF;
  std::string name = temp_name_beside(name_, ".tmpXXXXXX");
  for (int attempt = 0;; ++attempt) {
    fill_random_tail(name);
    // O_EXCL makes a taken name fail with EEXIST instead of opening that file. Mode 0600 keeps the
    // contents to the owner until publish() sets the final mode.
    const int fd = ::openat(dir_fd_, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_name_ = std::move(name);
      left_.reset();
      // Named through the held folder where /proc shows it, so that a
      // library opening the temporary by name reaches this one even after
      // the folder is renamed or another is put in its place.
      temp_ = ::access("/proc/self/fd", X_OK) == 0
                  ? fmt::format("/proc/self/fd/{}/{}", dir_fd_, temp_name_)
                  : place_ + temp_name_;
      fd_ = fd;
      published_ = false;
      return std::nullopt;
    }
    // A name clash alone is tried again, with a new tail, up to 101 attempts in all.
    if (errno != EEXIST || attempt == 100) return errno;
  }
}

StagedPath::StagedPath(StagedPath&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      place_(std::move(o.place_)),
      name_(std::move(o.name_)),
      temp_name_(std::move(o.temp_name_)),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      dir_err_(o.dir_err_),
      fd_(std::exchange(o.fd_, -1)),
      published_(o.published_),
      in_place_(o.in_place_),
      follow_(o.follow_),
      found_(o.found_),
      found_dev_(o.found_dev_),
      found_ino_(o.found_ino_),
      made_dev_(o.made_dev_),
      made_ino_(o.made_ino_),
      found_fd_(std::exchange(o.found_fd_, -1)),
      left_(std::move(o.left_)),
      left_why_(std::move(o.left_why_)) {
  // A moved-from string may still hold text, and a temp_name_ left in o would make its discard()
  // try to unlink a file that now belongs to this object.
  o.temp_.clear();
  o.temp_name_.clear();
}

StagedPath& StagedPath::operator=(StagedPath&& o) noexcept {
  if (this != &o) {
    // Must run before the members are replaced: it unlinks the old temporary by the old temp_name_
    // in the old dir_fd_.
    discard();
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    place_ = std::move(o.place_);
    name_ = std::move(o.name_);
    temp_name_ = std::move(o.temp_name_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    dir_err_ = o.dir_err_;
    fd_ = std::exchange(o.fd_, -1);
    published_ = o.published_;
    in_place_ = o.in_place_;
    found_ = o.found_;
    found_dev_ = o.found_dev_;
    found_ino_ = o.found_ino_;
    made_dev_ = o.made_dev_;
    made_ino_ = o.made_ino_;
    follow_ = o.follow_;
    if (found_fd_ >= 0) ::close(found_fd_);
    found_fd_ = std::exchange(o.found_fd_, -1);
    left_ = std::move(o.left_);
    left_why_ = std::move(o.left_why_);
    o.temp_.clear();
    o.temp_name_.clear();
  }
  return *this;
}

StagedPath::~StagedPath() {
  // Needs dir_fd_ still open to unlink an unpublished temporary, so the folder is closed last.
  discard();
  if (found_fd_ >= 0) ::close(found_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<std::string> StagedPath::publish(bool replace) noexcept {
  const auto failed = [](int err) {
    return std::optional<std::string>(std::error_code(err, std::generic_category()).message());
  };
  if (published_) return std::nullopt;
  if (fd_ < 0) return failed(EBADF);
  // Synced before the rename, so that after a crash the final name does not lead to data that
  // never reached the device.
  if (::fsync(fd_) != 0) return failed(errno);
  struct stat st {};
  // With follow_ false a link at the name is examined itself, matching the inode beside() noted
  // for it; otherwise the file behind the name counts.
  const bool there =
      ::fstatat(dir_fd_, name_.c_str(), &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  // Another writer's file, put there since this one began, is not replaced.
  if (there && (!found_ || st.st_dev != found_dev_ || st.st_ino != found_ino_) && replace)
    return std::string(
        "another file was put there (by another writer of the same path?) since this writer "
        "opened it; it is not replaced");
  if (there && S_ISREG(st.st_mode)) {
    // Another owner's file stays theirs where this process may say so.
    (void)::fchown(fd_, st.st_uid, st.st_gid);
    // Comes after fchown, which can clear the set-user-ID and set-group-ID bits; 07777 puts them
    // back along with the permissions.
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return failed(errno);
  } else if (::fchmod(fd_, static_cast<mode_t>(new_file_mode())) != 0) {
    return failed(errno);
  }
  struct stat made {};
  // Taken before the rename, so that once the file has its final name no failing call can keep its
  // inode from being recorded.
  if (::fstat(fd_, &made) != 0) return failed(errno);
  const char* from = temp_name_.c_str();
  const char* to = name_.c_str();
  if (folder_removed())
    return fmt::format("the folder {} was removed after the file was opened for writing",
                       capped_value(place_));
  // Without replace the kernel itself refuses an existing target, so the test and the rename are
  // one step.
  if (replace) {
    if (::renameat(dir_fd_, from, dir_fd_, to) != 0) return failed(errno);
  } else if (::renameat2(dir_fd_, from, dir_fd_, to, RENAME_NOREPLACE) != 0) {
    int err = errno;
    // No atomic no-replace rename here: a hard link fails on an existing
    // target too.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP)
      err = ::linkat(dir_fd_, from, dir_fd_, to, 0) == 0 ? 0 : errno;
    // An err of 0 means the hard link was made: the file then has both names, and the temporary
    // one is dropped next.
    if (err != 0) return failed(err);
    ::unlinkat(dir_fd_, from, 0);
  }
  // From here on discard() leaves the file in place and just closes fd_, which stays open until
  // then for further writing.
  published_ = true;
  made_dev_ = made.st_dev;
  made_ino_ = made.st_ino;
  // The rename itself reaches the device with the folder.
  if (const int d = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return std::nullopt;
}

void StagedPath::discard() noexcept {
  if (!published_ && !temp_name_.empty() && ::unlinkat(dir_fd_, temp_name_.c_str(), 0) != 0 && errno != ENOENT) {
    // It stays, empty, where no file may be removed: the caller names it.
    const int err = errno;
    if (fd_ >= 0) (void)::ftruncate(fd_, 0);
    // Building these texts may throw, and an exception leaving a noexcept function ends the
    // program; the report is given up instead.
    try {
      left_ = capped_value(place_ + temp_name_);
      left_why_ = std::error_code(err, std::generic_category()).message();
    } catch (...) {
      left_.reset();
    }
  }
  temp_.clear();
  temp_name_.clear();
  // exchange leaves -1 behind, so a second discard() closes nothing and make() sees that no
  // temporary is open.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace sylo::core

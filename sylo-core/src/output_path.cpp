#include "sylo/core/output_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "sylo/core/utf8.hpp"

namespace sylo::core {

std::optional<std::string> output_file_path_problem(std::string_view field, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fmt::format("{} must not contain a NUL byte", field);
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
  const std::size_t room = kFileNameMax > suffix.size() + 1 ? kFileNameMax - suffix.size() - 1 : 0;
  std::size_t keep = std::min(name.size(), room);
  while (keep > 0 && !utf8_is_boundary(name, keep)) --keep;
  std::string out = ".";
  out += name.substr(0, keep);
  out += suffix;
  return out;
}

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
  return path.substr(0, slash + (slash == 0));
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<StagedPath> StagedPath::beside(const std::string& path) {
  // Follow links (as the kernel would, at most 40) to the file they name.
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) break;  // absent: made there
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      break;
    }
    if (hops == 40) return std::nullopt;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    if (link.front() != '/') {
      const std::string dir = folder_of(target);
      link = dir + (dir.back() == '/' ? "" : "/") + link;
    }
    target = std::move(link);
  }
  if (name_of(target).empty()) return std::nullopt;
  StagedPath out;
  out.target_ = std::move(target);
  return out;
}

std::string StagedPath::identity() const {
  const std::string dir = folder_of(target_);
  char* real = ::realpath(dir.c_str(), nullptr);
  std::string out = real ? real : dir;
  std::free(real);
  if (out.back() != '/') out += '/';
  return out + name_of(target_);
}

std::optional<int> StagedPath::make() noexcept {
  if (fd_ >= 0) return std::nullopt;
  const std::string dir = folder_of(target_);
  std::string temp =
      dir + (dir.back() == '/' ? "" : "/") + temp_name_beside(name_of(target_), ".tmpXXXXXX");
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  temp_ = std::move(temp);
  fd_ = fd;
  published_ = false;
  return std::nullopt;
}

StagedPath::StagedPath(StagedPath&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      published_(o.published_) {
  o.temp_.clear();
}

StagedPath& StagedPath::operator=(StagedPath&& o) noexcept {
  if (this != &o) {
    discard();
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    fd_ = std::exchange(o.fd_, -1);
    published_ = o.published_;
    o.temp_.clear();
  }
  return *this;
}

StagedPath::~StagedPath() { discard(); }

std::optional<int> StagedPath::publish() noexcept {
  if (published_) return std::nullopt;
  if (fd_ < 0) return EBADF;
  if (::fsync(fd_) != 0) return errno;
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Another owner's file stays theirs where this process may say so.
    (void)::fchown(fd_, st.st_uid, st.st_gid);
    if (::fchmod(fd_, st.st_mode & 07777) != 0) return errno;
  } else if (::fchmod(fd_, static_cast<mode_t>(new_file_mode())) != 0) {
    return errno;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
  published_ = true;
  // The rename itself reaches the device with the folder.
  const std::string dir = folder_of(target_);
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return std::nullopt;
}

void StagedPath::discard() noexcept {
  if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace sylo::core

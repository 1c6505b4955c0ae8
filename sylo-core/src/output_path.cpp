#include "sylo/core/output_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

std::optional<StagedPath> StagedPath::beside(const std::string& path) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return std::nullopt;
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + (slash == 0));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return std::nullopt;
  std::string temp =
      dir + (dir.back() == '/' ? "" : "/") + temp_name_beside(base, ".tmpXXXXXX");
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::nullopt;
  const bool moded = ::fchmod(fd, static_cast<mode_t>(new_file_mode())) == 0;
  ::close(fd);
  if (!moded) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  StagedPath out;
  out.target_ = std::move(target);
  out.temp_ = std::move(temp);
  return out;
}

StagedPath::StagedPath(StagedPath&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), published_(o.published_) {
  o.temp_.clear();
}

StagedPath& StagedPath::operator=(StagedPath&& o) noexcept {
  if (this != &o) {
    discard();
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    published_ = o.published_;
    o.temp_.clear();
  }
  return *this;
}

StagedPath::~StagedPath() { discard(); }

std::optional<int> StagedPath::publish() noexcept {
  if (published_) return std::nullopt;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
  published_ = true;
  return std::nullopt;
}

void StagedPath::discard() noexcept {
  if (!published_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace sylo::core

#pragma once
// Paths a program is about to create a file at: what makes one unusable,
// told before anything is written, and the hidden temporary name a file is
// written through beside its final place.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylo::core {

// Bytes one path component may have (NAME_MAX), and a whole path (PATH_MAX
// less its terminating NUL).
inline constexpr std::size_t kFileNameMax = 255;
inline constexpr std::size_t kPathMax = 4095;

// Why `path` cannot name a file to create, as a text that begins with
// `field`: a NUL byte, no file name (empty, ending in "/", "." or ".."), a
// whole over 4,095 bytes or a component over 255; nothing when it can.
std::optional<std::string> output_file_path_problem(std::string_view field, std::string_view path);

// Why `path` cannot name a folder to create or write in, as a text that
// begins with `field`: a NUL byte, a whole over 4,095 bytes or a component
// over 255; nothing when it can (an empty path is the caller's to judge).
std::optional<std::string> output_dir_path_problem(std::string_view field, std::string_view path);

// "." + name + suffix, the name of a temporary file beside `name`; the head
// of `name` is kept (never splitting a character) so that the whole stays
// within 255 bytes, so a file whose own name has 255 bytes can be written.
std::string temp_name_beside(std::string_view name, std::string_view suffix);

// The mode bits a new file gets: 0666 less the process umask, read without
// changing it (thread-safe).
unsigned new_file_mode();

// What a link standing at a path to write is: the way to the file written
// (every data file), or a link planted in an output folder, replaced by the
// file and never followed.
enum class LinkAtPath { WriteThrough, Replace };

// A file written in the place of `target` through a temporary beside it,
// so that `target` stays as it was (absent, or the file that stood there)
// until publish() renames the temporary over it. A link at `target` is
// written through: the file it names (or would name, for a dangling link)
// is the one replaced, and the link stays. The temporary is made only by
// make(), exclusively and at a fresh name, so a process killed before then
// leaves nothing beside the path; it is removed when the stage goes
// unpublished. Publishing by rename gives the path a new file: another
// hard-linked name of the old one keeps the old bytes. The stage holds the
// target's folder open from beside() on and does all its work there, so a
// change of the process's working folder meanwhile changes nothing.
class StagedPath {
 public:
  // A stage for `path`, with no temporary yet; in_place() where `path`
  // (through its links) names something neither a regular file nor absent
  // (a FIFO, a device, a folder named directly), which is written itself.
  // The reason, as a text naming `path`, where it cannot be written at
  // all: a loop of links, a chain of more links than the system follows
  // (40), a link to a folder, a file this process may not open for writing.
  static std::expected<StagedPath, std::string> beside(
      const std::string& path, LinkAtPath links = LinkAtPath::WriteThrough);

  StagedPath(StagedPath&& o) noexcept;
  StagedPath& operator=(StagedPath&& o) noexcept;
  StagedPath(const StagedPath&) = delete;
  StagedPath& operator=(const StagedPath&) = delete;
  ~StagedPath();

  bool in_place() const noexcept { return in_place_; }
  // The temporary's name for a library that opens it by name: a path
  // through the held folder (/proc/self/fd/N/name), which reaches it even
  // after the folder is renamed or replaced, or where /proc is missing its
  // absolute path as beside() found it; empty until make().
  const std::string& temp() const noexcept { return temp_; }
  // The file replaced: `path` with its links followed.
  const std::string& target() const noexcept { return target_; }
  // The target as an absolute path, fixed by beside().
  std::string where() const { return place_ + name_; }
  // The keys a live writer holds the file by: the target with its folder
  // made absolute and its links resolved (one text for every spelling of
  // the place), and the device and inode of the file standing there, if
  // any (one text for every hard link or mount of it): after publish(),
  // the published file's.
  std::vector<std::string> identities() const;
  bool published() const noexcept { return published_; }
  // A descriptor open on the temporary (read and write), -1 before make().
  int fd() const noexcept { return fd_; }
  // Creates the temporary, empty, with owner-only permissions; the errno
  // value on failure.
  std::optional<int> make() noexcept;
  // Whether the target's folder, held since beside(), has been removed.
  bool folder_removed() const;
  // Why nothing can be written for `path` when make() failed with `err`:
  // no temporary can stand in the target's folder (or it was removed).
  std::string unmade(const std::string& path, int err) const;
  // Writes the temporary out to the device, gives it the mode (and, where
  // allowed, the owner) of the file it replaces, or the mode a new file
  // gets, and renames it over the target (never over an existing file
  // when `replace` is false). The reason on failure, including a file
  // standing at the target that is not the one found there by beside()
  // (another writer's, which is not replaced).
  std::optional<std::string> publish(bool replace = true) noexcept;
  // Why the published file no longer stands at the target (renamed over or
  // removed); nothing while it does, or before publish().
  std::optional<std::string> replaced() const;
  // Removes the temporary (when not published) and closes the descriptor;
  // make() may be called again.
  void discard() noexcept;
  // The temporary the last discard() could not remove (its folder made
  // read-only meanwhile), emptied, and why.
  const std::optional<std::string>& left_behind() const noexcept { return left_; }
  const std::string& left_reason() const noexcept { return left_why_; }

 private:
  StagedPath() = default;
  std::string target_, temp_;
  // The target's folder (a descriptor, and its absolute path with a final
  // "/", as beside() found it), the target's and the temporary's names in
  // it, and why the folder could not be opened (made() then fails so).
  std::string place_, name_, temp_name_;
  int dir_fd_ = -1, dir_err_ = 0;
  int fd_ = -1;
  bool published_ = false, in_place_ = false, follow_ = true;
  // The file that stood at the target when staged (`found_`), and the one
  // published.
  bool found_ = false;
  unsigned long long found_dev_ = 0, found_ino_ = 0, made_dev_ = 0, made_ino_ = 0;
  int found_fd_ = -1;
  std::optional<std::string> left_;
  std::string left_why_;
};

}  // namespace sylo::core

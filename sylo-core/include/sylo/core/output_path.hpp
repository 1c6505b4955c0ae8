#pragma once
// Paths a program is about to create a file at: what makes one unusable,
// told before anything is written, and the hidden temporary name a file is
// written through beside its final place.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// A file written in the place of `target` through a temporary beside it,
// so that `target` stays as it was (absent, or the file that stood there)
// until publish() renames the temporary over it. A link at `target` is
// followed: the file it names is the one replaced, and the link stays. The
// temporary is made only by make(), exclusively and at a fresh name, so a
// process killed before then leaves nothing beside the path; it is removed
// when the stage goes unpublished.
class StagedPath {
 public:
  // A stage for `path`, with no temporary yet. None where `path` (through
  // its links) names something that is neither a regular file nor absent
  // (a device, a FIFO, a folder), or a link chain that does not end: write
  // to `path` itself then.
  static std::optional<StagedPath> beside(const std::string& path);

  StagedPath(StagedPath&& o) noexcept;
  StagedPath& operator=(StagedPath&& o) noexcept;
  StagedPath(const StagedPath&) = delete;
  StagedPath& operator=(const StagedPath&) = delete;
  ~StagedPath();

  // Empty until make().
  const std::string& temp() const noexcept { return temp_; }
  // The file replaced: `path` with its links followed.
  const std::string& target() const noexcept { return target_; }
  // The target with its folder made absolute and its links resolved: one
  // text for every spelling of the same place.
  std::string identity() const;
  bool published() const noexcept { return published_; }
  // A descriptor open on the temporary (read and write), -1 before make().
  int fd() const noexcept { return fd_; }
  // Creates the temporary, empty, with owner-only permissions; the errno
  // value on failure.
  std::optional<int> make() noexcept;
  // Writes the temporary out to the device, gives it the mode (and, where
  // allowed, the owner) of the file it replaces, or the mode a new file
  // gets, and renames it over the target; the errno value on failure.
  std::optional<int> publish() noexcept;
  // Removes the temporary (when not published) and closes the descriptor;
  // make() may be called again.
  void discard() noexcept;

 private:
  StagedPath() = default;
  std::string target_, temp_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace sylo::core

// What a runner left in a run directory: files by role, stages that
// completed or failed by their logs, the last checkpoint.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "kelm/cg/base/envelope.hpp"
#include "kelm/cg/records/simulate.hpp"
#include "kelm/cg/base/reference_result.hpp"
#include "kelm/cg/simulate/simulate.hpp"
#include "kelm/common/json.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::cg {

using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

// Device and inode together name a directory whatever path led to it, so a symbolic link compares
// equal to its target once stat has followed it.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// Appends the paths of entries that are not directories, relative to root and depth first. on_path
// holds just the chain of directories from the start down to the current one, not each directory
// seen: a link back up the chain is cut, while a directory reached through two siblings is listed
// under both. When an error stops the walk, out keeps what was gathered so far.
std::expected<void, std::string> walk(const std::string& root, const std::string& rel,
                                      std::vector<DirId>& on_path, std::vector<std::string>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(fmt::format("{}: {}", dir, std::strerror(errno)));
  // Entries are collected and the handle closed before any recursion, so a deep tree holds one
  // directory handle open at a time.
  std::vector<std::pair<std::string, bool>> entries;  // name, descend
  // readdir returns null both at the end and on failure, and errno alone tells the two apart, so
  // it has to be zero before the call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string full = dir + "/" + name;
    // stat follows links, so a link to a directory is descended into. An entry whose stat fails,
    // such as a dangling link, counts as a file and is still listed.
    const bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      // A link back to a directory being walked would never end.
      const bool loop = std::any_of(on_path.begin(), on_path.end(), [&](const DirId& id) {
        return id.dev == st.st_dev && id.ino == st.st_ino;
      });
      if (loop) continue;
    }
    entries.emplace_back(name, is_dir);
    // A failed stat above leaves errno set; without this reset the end of the directory would be
    // taken for a read error.
    errno = 0;
  }
  // Saved first, because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", dir, std::strerror(err)));
  for (const auto& [name, is_dir] : entries) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    if (!is_dir) {
      out.push_back(child);
      continue;
    }
    struct stat st {};
    if (::stat((root + "/" + child).c_str(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}", root + "/" + child, std::strerror(errno)));
    on_path.push_back({st.st_dev, st.st_ino});
    auto ok = walk(root, child, on_path, out);
    // Popped before the result is looked at, so the chain is balanced on the error path too.
    on_path.pop_back();
    if (!ok) return ok;
  }
  return {};
}

// The views point into p, which must outlive them. "a/b.cpt" gives "a" and "b.cpt"; an empty
// string gives one empty component.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t e = std::min(p.find('/', i), p.size());
    out.emplace_back(p.data() + i, e - i);
    if (e == p.size()) return out;
    i = e + 1;
  }
}

// Component by component, each by its bytes; a path that runs out first
// sorts first (a/x.cpt before a.cpt).
bool path_less(const std::string& a, const std::string& b) {
  const auto ca = components(a), cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// Goes by the text after the last dot, with case counting: "md.part.log" is a log, "md.LOG" an
// artifact. A name whose only dot comes first, such as ".log", has no extension here, and an empty
// name is an artifact.
std::string_view role_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "artifact";
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "json") return "manifest_or_metadata";
  if (ext == "gro" || ext == "pdb" || ext == "cif") return "structure";
  if (ext == "xtc" || ext == "trr" || ext == "dcd") return "trajectory";
  if (ext == "cpt" || ext == "chk") return "checkpoint";
  if (ext == "edr") return "energy";
  if (ext == "log") return "log";
  if (ext == "tpr") return "run_input";
  if (ext == "top" || ext == "itp" || ext == "xml") return "topology_or_parameter";
  if (ext == "ndx") return "index";
  return "artifact";
}

// The markers a stage's log carries.
struct LogMarks {
  // The two are independent: a log with both "Finished mdrun" and "ERROR" puts its stage in both
  // lists.
  bool completed = false, failed = false;
};

// Reads a log line by line: none when it is not a regular file (a FIFO, a
// device), is above the whole-file limit, cannot be read, is not valid UTF-8
// or holds a line longer than the text line cap. A marker holds no line
// end, so a line is where it is found; memory stays bounded whatever the file.
std::optional<LogMarks> read_log_marks(const std::string& path) {
  auto file = sylo::core::open_regular_file(path);
  if (!file || file->size() > sylo::core::kWholeFileReadLimit) return std::nullopt;
  LogMarks marks;
  std::string line;
  // Handles one finished line and empties the buffer for the next. A mark once set stays set,
  // whatever later lines hold.
  auto take = [&] {
    if (!sylo::core::utf8_valid(line)) return false;
    auto has = [&](std::string_view m) { return line.find(m) != std::string::npos; };
    marks.completed = marks.completed || has("Finished mdrun") || has("completed");
    marks.failed = marks.failed || has("Fatal error") || has("Traceback") || has("ERROR");
    line.clear();
    return true;
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file->fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    std::string_view block(buf, static_cast<std::size_t>(got));
    // A line may span several reads: text after the last line end stays in line and the next block
    // is appended to it.
    while (!block.empty()) {
      const std::size_t lf = block.find('\n');
      line.append(block.substr(0, lf));
      // Tested before a line end is known, so a line without one exceeds the cap by at most one
      // block before the read gives up.
      if (line.size() > sylo::core::kMaxTextLineBytes) return std::nullopt;
      if (lf == std::string_view::npos) break;
      if (!take()) return std::nullopt;
      block.remove_prefix(lf + 1);
    }
  }
  // Text after the last line end is a line as well, so a log cut off in mid-line still has its
  // tail searched.
  if (!take()) return std::nullopt;
  return marks;
}

}  // namespace

// Walks dir below root, or root itself when dir is empty; the paths stay relative to root, so dir
// "a" yields "a/x". The starting directory goes on the chain first, so that a link back to it is
// cut as well.
std::expected<void, std::string> cg_simulate_walk_run_dir(const std::string& root,
                                                          const std::string& dir,
                                                          std::vector<std::string>& paths) {
  std::vector<DirId> on_path;
  struct stat st {};
  const std::string start = dir.empty() ? root : root + "/" + dir;
  if (::stat(start.c_str(), &st) == 0) on_path.push_back({st.st_dev, st.st_ino});
  return walk(root, dir, on_path, paths);
}

std::expected<SimulationStatus, std::string> cg_simulate_inspect_run_dir(
    const std::string& run_dir) {
  struct stat st {};
  if (::stat(run_dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("run_dir does not exist: {}", run_dir));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("run_dir is not a directory: {}", run_dir));
  std::vector<std::string> files;
  if (auto ok = cg_simulate_walk_run_dir(run_dir, "", files); !ok)
    return std::unexpected(ok.error());
  // readdir promises no order. Sorting makes the answer repeatable and also decides which
  // checkpoint counts as last.
  std::sort(files.begin(), files.end(), path_less);

  SimulationStatus s;
  s.schema_version = std::string(kSimulateSchemaVersion);
  s.run_dir = run_dir;
  std::vector<std::string> checkpoints;
  for (const auto& rel : files) {
    // The text is for the answer; rel keeps the exact bytes, which are needed to open the file.
    std::string text = cg_lossy_path_text(rel);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::size_t slash = rel.rfind('/');
    const std::string_view name =
        std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    // A name that the text conversion would change is classed as if it were empty, hence an
    // artifact: it is neither read as a log nor offered as a checkpoint.
    const std::string_view role =
        role_of(cg_lossy_path_text(std::string(name)) == name ? name : std::string_view());
    if (role == "log") {
      if (auto marks = read_log_marks(run_dir + "/" + rel)) {
        // The stage is the file name without its directory, so "eq/md.log" gives "md". A log that
        // read_log_marks turns down adds no stage and does not fail the inspection.
        const std::string stage(name.substr(0, name.rfind('.')));
        if (marks->completed) s.completed_stages.push_back(stage);
        if (marks->failed) s.failed_stages.push_back(stage);
      }
    }
    if (role == "checkpoint") checkpoints.push_back(text);
    s.detected_files.push_back({std::string(role), text, false, true});
  }
  // Last by path order, not by file time: of "a/x.cpt" and "b.cpt" it is "b.cpt".
  if (!checkpoints.empty()) s.last_checkpoint = checkpoints.back();
  // A directory without any log is "ok" too, since only a failed stage makes an error.
  s.status = s.failed_stages.empty() ? "ok" : "error";
  s.restart_capable = s.last_checkpoint.has_value();
  return s;
}

// An absent checkpoint or next command is written as null, so the keys are the same in each
// answer.
JsonValue cg_simulate_status_to_json(const SimulationStatus& s) {
  auto texts = [](const std::vector<std::string>& v) {
    JsonArray a;
    for (const auto& x : v) a.emplace_back(x);
    return JsonValue(std::move(a));
  };
  JsonArray files, warnings;
  for (const auto& f : s.detected_files) files.push_back(cg_simulate_artifact_to_json(f));
  for (const auto& w : s.warnings) warnings.push_back(cg_simulate_issue_to_json(w));
  return JsonValue(JsonObject{
      {"completed_stages", texts(s.completed_stages)},
      {"detected_files", JsonValue(std::move(files))},
      {"failed_stages", texts(s.failed_stages)},
      {"last_checkpoint", s.last_checkpoint ? JsonValue(*s.last_checkpoint) : JsonValue()},
      {"next_command", s.next_command ? cg_simulate_command_to_json(*s.next_command) : JsonValue()},
      {"restart_capable", JsonValue(s.restart_capable)},
      {"run_dir", JsonValue(cg_lossy_path_text(s.run_dir))},
      {"schema_version", JsonValue(s.schema_version)},
      {"status", JsonValue(s.status)},
      {"warnings", JsonValue(std::move(warnings))},
  });
}

// The code is 2 both when the directory cannot be inspected and when a stage failed; the document
// tells them apart, an error envelope in the first case and the full status in the second.
SimulateAnswer cg_simulate_status_document(const std::string& run_dir) {
  auto s = cg_simulate_inspect_run_dir(run_dir);
  if (!s)
    return {2, cg_error_envelope(
                   cg_simulate_issue_to_json({"E_SIMULATE_STATUS", "", s.error(), "error"}),
                   kSimulateSchemaVersion)};
  return {s->status == "ok" ? 0 : 2, cg_simulate_status_to_json(*s)};
}

}  // namespace kelm::cg

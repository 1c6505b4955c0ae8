#pragma once
// Helpers shared by the engine adapters: files in the work directory, child
// runs with the engine time limit, and request field access.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/child_process.hpp"
#include "kelm/qm/adapters.hpp"
#include "kelm/qm/contract.hpp"
#include "kelm/qm/probes.hpp"

namespace kelm::qm::detail {

std::string join_path(std::string_view dir, std::string_view name);
// Final component of a path ("" for "", "/", "..", "a/..").
std::string file_name(std::string_view path);
// Name without its last extension ("job" for "job.inp", ".molden" for ".molden").
std::string file_stem(std::string_view name);
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
std::optional<std::uintmax_t> file_size(const std::string& path);
[[nodiscard]] std::expected<void, std::string> make_dirs(const std::string& path);
std::expected<std::string, std::string> read_file(const std::string& path);
// Atomic replace (temporary file beside the target, then rename).
[[nodiscard]] std::expected<void, std::string> write_file(const std::string& path,
                                                          std::string_view content);
std::expected<void, std::string> copy_file(const std::string& from, const std::string& to);
// Absolute form of a relative path against the process's directory.
std::string absolute_path(const std::string& path);
// Components compared as written ("a//b" equals "a/b").
bool same_path_components(std::string_view a, std::string_view b);
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
std::optional<std::string> env_text(const char* name);

// The request's resources in front of an agent-supplied engine input: the
// staged file holds `header`, then the input. A header an earlier run put in
// front of the same file (an input_file staged in place) is replaced, not
// stacked. `body` is the input's text.
std::string with_resource_header(std::string_view header, std::string_view body);
// Stages an input file at `path` (a copy, nothing where it is the file
// itself), with `header` in front when there is one; gives the file's text
// (empty without a header).
std::expected<std::string, std::string> stage_input_file(const std::string& file,
                                                         const std::string& path,
                                                         std::string_view header);
// First and last lines of every header `with_resource_header` writes ('#'
// starts a comment for Psi4 and ORCA alike).
inline constexpr std::string_view kResourceHeaderStart = "# kelm-qm: runtime resources\n";
inline constexpr std::string_view kResourceHeaderEnd = "# kelm-qm: end of runtime resources\n";
// {"errors": [{"code", "message"}], "schema_version", "status": "error"}, keys sorted.
JsonValue failure_document(std::string_view code, std::string message,
                           std::string_view schema_version);

// An outside program under the engine time limit. A run that passed the
// limit keeps its captures and ends as a failed run; `stop_warning` then
// holds "<program> stopped after <n> s".
struct EngineRun {
  kelm::common::ChildResult result;
  std::optional<std::string> stop_warning;
  bool ok() const { return result.success(); }
};
[[nodiscard]] std::expected<EngineRun, std::string> run_engine(
    std::string_view program, std::vector<std::string> argv, const std::string& work_dir,
    std::string stdin_data = {}, const std::vector<std::pair<std::string, std::string>>& env = {});

// Request access.
const JsonValue& member(const JsonValue& obj, std::string_view key);  // null value when absent
JsonValue& member_mut(JsonValue& obj, std::string_view key);
const JsonValue& settings_of(const JsonValue& request);
std::string work_dir_of(const JsonValue& request);

std::string pretty(const JsonValue& v);  // two-space pretty text, keys as held

// The text, or null when absent.
inline JsonValue opt_string(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue();
}

}  // namespace kelm::qm::detail

/*
 * Gives the engine adapters one way to handle paths and files, read request fields, shape error
 * results and start outside programs. File operations that can fail return their reason as text in
 * std::expected; the path tests return a plain yes or no, so the cause of a failed stat is lost
 * there. Copying and staging are built on read_file and write_file, so a target is replaced after
 * its source has been read whole. run_engine takes its timeout from one process-wide limit, which
 * therefore has to be set before a run starts.
 */
#include "adapter_util.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/text.hpp"

extern char** environ;

namespace kelm::qm {

namespace {
// Shared by all runs and held without a lock. run_engine reads it once for the timeout and again
// for the warning text, so a change during a run would make the warning name a limit that was not
// the one applied.
std::chrono::milliseconds g_engine_limit = std::chrono::hours(72);
}

std::chrono::milliseconds qm_engine_time_limit() { return g_engine_limit; }
void qm_set_engine_time_limit(std::chrono::milliseconds limit) { g_engine_limit = limit; }

QmArtifact qm_new_artifact(std::string_view path, std::string_view format, std::string_view kind) {
  // JSON text has to be valid Unicode, so a path with other bytes is recorded with U+FFFD in it
  // and then no longer equals the name on disk.
  return {detail::lossy_text(path), std::string(format), std::string(kind)};
}

JsonValue qm_artifact_to_value(const QmArtifact& a) {
  return JsonValue(
      kelm::common::JsonObject{{"format", a.format}, {"kind", a.kind}, {"path", a.path}});
}

JsonValue qm_errors_property(std::string code, std::string message) {
  kelm::common::JsonObject e{{"code", JsonValue(std::move(code))},
                             {"message", JsonValue(std::move(message))}};
  return JsonValue(kelm::common::JsonObject{
      {"errors", JsonValue(kelm::common::JsonArray{JsonValue(std::move(e))})}});
}

QmRunOutcome qm_error_outcome(std::string message, std::int32_t exit_code) {
  QmRunOutcome o;
  o.status = "error";
  o.exit_code = exit_code;
  o.warnings.push_back(std::move(message));
  return o;
}

QmRunOutcome qm_error_outcome_coded(std::string code, std::string message, std::int32_t exit_code) {
  // The message is copied here and moved on the next line; it has to appear both in the warnings
  // and under errors.
  QmRunOutcome o = qm_error_outcome(message, exit_code);
  o.properties = qm_errors_property(std::move(code), std::move(message));
  return o;
}

// Rewrites exponent notation by moving the point. 1e-07 has the digits "1" and the point at 1 - 7
// = -6, which gives "0." plus six zeros plus "1". 1.5e+20 has the digits "15" and the point at 1 +
// 20 = 21, which gives "15" plus 19 zeros.
std::string qm_plain_decimal(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Shortest round-trip digits, laid out without an exponent.
  std::string s = fmt::format("{}", v);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  int exp = std::atoi(s.c_str() + e + 1);
  auto dot = mant.find('.');
  std::string digits = mant;
  // Counts the digits left of the decimal point. A mantissa without a point has all its digits
  // there; the exponent then shifts the count and may take it below zero.
  int point = static_cast<int>(mant.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

namespace detail {

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  // An absolute name replaces the directory instead of being appended to it, so the result may lie
  // outside `dir`.
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // These components name a directory by its position, so there is no file name to give; callers
  // see the empty string.
  if (name == "." || name == "..") return {};
  return std::string(name);
}

std::string file_stem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::string(name);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension. Only the last extension goes: "a.tar.gz"
  // gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// stat follows links, so a dangling link counts as absent, as does a path that may not be
// searched.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

std::expected<void, std::string> make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  // Success promises a directory at `path`, so the result is checked even when create_directories
  // reports no error.
  if (!is_directory(path)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  return {};
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  auto r = kelm::structure::read_file_bytes(path);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view content) {
  auto r = kelm::structure::write_file_atomic(path, content);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> copy_file(const std::string& from, const std::string& to) {
  auto text = read_file(from);
  if (!text) return std::unexpected(text.error());
  return write_file(to, *text);
}

// The directory is only put in front: "." and ".." stay as written. When the current directory
// cannot be read, the relative path comes back unchanged.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  return join_path(cwd.string(), path);
}

// A comparison of text that does not look at the disk. "./a//b/" equals "a/b", but "/a" differs
// from "a", ".." is not resolved, and a relative path differs from the absolute path of the same
// file.
bool same_path_components(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view p) {
    std::vector<std::string_view> out;
    bool abs = !p.empty() && p.front() == '/';
    std::size_t i = 0;
    while (i < p.size()) {
      auto j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      auto part = p.substr(i, j - i);
      if (!part.empty() && part != ".") out.push_back(part);
      i = j + 1;
    }
    return std::pair(abs, out);
  };
  return parts(a) == parts(b);
}

std::string lossy_text(std::string_view bytes) { return kelm::common::unicode_lossy(bytes); }

// A variable set to nothing gives an empty string, which callers can tell from an unset one.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (lossy_text(s) != s) return std::nullopt;  // not valid Unicode: passed over
  return s;
}

// The error side is for a child_run that gave no result. A program that ran and failed, or was
// stopped at the limit, comes back as a value, so callers have to check ok() too.
std::expected<EngineRun, std::string> run_engine(
    std::string_view program, std::vector<std::string> argv, const std::string& work_dir,
    std::string stdin_data, const std::vector<std::pair<std::string, std::string>>& env) {
  kelm::common::ChildRequest req;
  req.argv = std::move(argv);
  req.work_dir = work_dir;
  req.stdin_data = std::move(stdin_data);
  req.timeout = qm_engine_time_limit();
  if (!env.empty()) {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // The name must be followed by '=', so an override of PATH drops "PATH=..." but keeps
      // "PATH_X=...". Inherited entries go first and the overrides are added after the loop, so
      // the child does not see both values of a name.
      for (const auto& [k, v] : env)
        if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=')
          replaced = true;
      if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    req.env = std::move(entries);
  }
  auto r = kelm::common::child_run(req);
  if (!r) return std::unexpected(r.error());
  EngineRun out{std::move(*r), std::nullopt};
  if (out.result.timed_out) {
    auto secs =
        std::chrono::duration_cast<std::chrono::duration<double>>(qm_engine_time_limit()).count();
    out.stop_warning = fmt::format("{} stopped after {} s", program, qm_plain_decimal(secs));
  }
  return out;
}

const JsonValue& member(const JsonValue& obj, std::string_view key) {
  // Static, so the reference returned for an absent key stays valid after the call. A reference to
  // a found member lives only as long as `obj`.
  static const JsonValue null_value;
  const JsonValue* v = qm_get(obj, key);
  return v ? *v : null_value;
}

JsonValue& member_mut(JsonValue& obj, std::string_view key) {
  auto* o = std::get_if<kelm::common::JsonObject>(&obj.storage());
  if (!o) {
    // A value of another kind is discarded here, so that a path of nested members can be built
    // from nothing.
    obj = JsonValue(kelm::common::JsonObject{});
    o = std::get_if<kelm::common::JsonObject>(&obj.storage());
  }
  for (auto& m : *o)
    if (m.first == key) return m.second;
  o->emplace_back(std::string(key), JsonValue());
  return o->back().second;
}

const JsonValue& settings_of(const JsonValue& request) {
  return member(member(request, "engine"), "settings");
}

std::string work_dir_of(const JsonValue& request) {
  auto w = qm_get_string(member(request, "runtime"), "work_dir");
  return w ? *w : std::string("results/qm/work");
}

std::string pretty(const JsonValue& v) { return kelm::common::json_write_pretty(v); }

JsonValue failure_document(std::string_view code, std::string message,
                           std::string_view schema_version) {
  return kelm::common::json_sorted(JsonValue(kelm::common::JsonObject{
      {"errors", JsonValue(kelm::common::JsonArray{JsonValue(
                     kelm::common::JsonObject{{"code", code}, {"message", std::move(message)}})})},
      {"schema_version", schema_version},
      {"status", "error"}}));
}

// Takes off an earlier header only when the body starts with the first marker and the closing
// marker is found; otherwise the whole body is kept. `header` has to end with a newline, or the
// closing marker would not start its own line.
std::string with_resource_header(std::string_view header, std::string_view body) {
  if (body.starts_with(kResourceHeaderStart)) {
    const std::size_t end = body.find(kResourceHeaderEnd);
    if (end != std::string_view::npos) body.remove_prefix(end + kResourceHeaderEnd.size());
  }
  std::string out;
  out.reserve(header.size() + body.size() + 64);
  out += kResourceHeaderStart;
  out += header;
  out += kResourceHeaderEnd;
  out += body;
  return out;
}

std::expected<std::string, std::string> stage_input_file(const std::string& file,
                                                         const std::string& path,
                                                         std::string_view header) {
  if (header.empty()) {
    if (!same_path_components(file, path))
      if (auto c = copy_file(file, path); !c) return std::unexpected(c.error());
    return std::string();
  }
  // Read whole before the write, because `file` and `path` may be the same file. The text returned
  // below is what was read, including a header left by an earlier run.
  auto body = read_file(file);
  if (!body) return std::unexpected(body.error());
  if (auto w = write_file(path, with_resource_header(header, *body)); !w)
    return std::unexpected(w.error());
  return std::move(*body);
}

}  // namespace detail
}  // namespace kelm::qm

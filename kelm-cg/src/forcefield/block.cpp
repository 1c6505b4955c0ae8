// The "forcefield" block of a CG request: its rules, availability, putting
// the files next to a run, and per-pair bond statistics.
#include <sys/stat.h>
#include "kelm/cg/base/error_contexts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/base/reference_result.hpp"
#include "kelm/common/digest.hpp"
#include "kelm/common/unicode_text.hpp"
#include "kelm/structure/text.hpp"
#include "paths.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;
using common::JsonValue;

namespace {

// Null for a missing key as well as for a value that is not a string, so callers cannot tell the
// two apart.
const std::string* string_member(const JsonValue& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return v ? std::get_if<std::string>(&v->storage()) : nullptr;
}

bool blank(std::string_view s) { return common::unicode_trim(s).empty(); }

// Compares whole path components: "a/../b" matches, while a file named "a..b" does not.
bool has_parent_component(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

// stat follows symbolic links, so a link to a directory counts. Any stat failure, such as a denied
// lookup, reads as false.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using detail::join;

namespace SYLO_UNITY_ID {
std::string text(const std::string& path) { return cg_lossy_path_text(path); }
}  // namespace SYLO_UNITY_ID

// One file of the source directory copied over the target through a
// temporary file; a target that is the source itself is left as it is.
std::expected<void, std::string> copy_one(const std::string& from, const std::string& to) {
  struct stat a {
  }, b{};
  // Device and inode are compared instead of path text, so links and different spellings of one
  // file are recognised. Both lookups must succeed; a target that does not exist yet goes on to
  // the copy.
  if (::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return {};
  // Read and write failures leave through one result, so that err_copy_forcefield_file can add
  // both paths to either of them.
  auto copy = [&]() -> std::expected<void, std::string> {
    // The whole file is collected in memory before the write starts, so a failed read leaves the
    // target untouched.
    std::string bytes;
    auto read = common::read_regular_file_chunks(
        from, [&](const char* p, std::size_t n) { bytes.append(p, n); });
    if (!read) return std::unexpected(read.error());
    if (auto w = structure::write_file_atomic(to, bytes); !w)
      return std::unexpected(w.error().to_string());
    return {};
  };
  if (auto ok = err_copy_forcefield_file(copy(), from, to); !ok)
    return std::unexpected(ok.error().message);
  return {};
}

}  // namespace

// Reports nothing: members of the wrong type are skipped and keep the struct's defaults, and
// non-string include entries are dropped. Rules on the values are left to
// validate_forcefield_request.
ForcefieldRequest forcefield_request_from_value(const JsonValue& block) {
  ForcefieldRequest r;
  if (auto* s = string_member(block, "kind")) r.kind = *s;
  if (auto* s = string_member(block, "source")) r.source = *s;
  if (auto* s = string_member(block, "version")) r.version = *s;
  if (auto* s = string_member(block, "path")) r.path = *s;
  if (auto* s = string_member(block, "dest")) r.dest = *s;
  if (auto* s = string_member(block, "materialize")) r.materialize = *s;
  if (const JsonValue* v = block.find("overwrite"))
    if (auto* b = std::get_if<bool>(&v->storage())) r.overwrite = *b;
  if (const JsonValue* v = block.find("include_files"))
    if (auto* a = std::get_if<common::JsonArray>(&v->storage()))
      for (const auto& e : *a)
        if (auto* s = std::get_if<std::string>(&e.storage())) r.include_files.push_back(*s);
  return r;
}

// Returns the first broken rule, so the order decides which message a request with several faults
// gets. cg_materialize_forcefield relies on it: afterwards source is bundled or path, materialize
// is copy or none, and a path source has a path.
std::expected<void, std::string> validate_forcefield_request(const ForcefieldRequest& b) {
  auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
  if (b.kind != "martini3") return fail("forcefield.kind must be martini3");
  if (b.source == "bundled" && b.path)
    return fail("forcefield.path is only accepted when forcefield.source=path");
  if (b.source == "path") {
    if (!b.path) return fail("forcefield.path is required when forcefield.source=path");
    if (blank(*b.path)) return fail("forcefield.path must not be empty");
  }
  if (b.source != "bundled" && b.source != "path")
    return fail("forcefield.source must be bundled or path");
  if (b.materialize != "copy" && b.materialize != "none")
    return fail("forcefield.materialize must be copy or none");
  // Bundled files have no caller-supplied directory to point at, so they must be written out.
  if (b.materialize == "none" && b.source == "bundled")
    return fail("forcefield.materialize=none requires forcefield.source=path");
  if (b.dest) {
    if (blank(*b.dest)) return fail("forcefield.dest must not be empty");
    if (fs::path(*b.dest).is_absolute())
      return fail("forcefield.dest must be relative to output.out_dir");
    // Files are replaced there by default: a destination climbing out of
    // out_dir could overwrite anything the caller can write.
    if (has_parent_component(*b.dest))
      return fail("forcefield.dest must stay inside output.out_dir");
  }
  // Entries are later joined to the forcefield directory. An absolute path or a ".." component is
  // refused even where it would resolve inside, as "a/../b.itp" does.
  for (const auto& inc : b.include_files) {
    if (blank(inc)) return fail("forcefield.include_files entries must not be empty");
    const fs::path p(inc);
    if (p.is_absolute() || has_parent_component(p))
      return fail(
          "forcefield.include_files entries must be relative file paths inside the forcefield "
          "directory");
  }
  return {};
}

// Never returns an empty list, which cg_materialize_forcefield needs because it passes
// includes.front() to the manifest.
std::vector<std::string> forcefield_include_files(const ForcefieldRequest& b) {
  if (b.include_files.empty()) return {std::string(kMartini3DefaultInclude)};
  return b.include_files;
}

// The directory is tested first so that a wrong path gets its own message and not a complaint
// about the first file. Extra files are ignored.
std::expected<void, std::string> check_forcefield_directory(const std::string& dir) {
  if (!is_dir(dir))
    return std::unexpected(
        fmt::format("Martini3 forcefield directory '{}' does not exist", SYLO_UNITY_ID::text(dir)));
  for (std::string_view name : kMartini3FileNames)
    if (!is_regular(join(dir, name)))
      return std::unexpected(fmt::format("Martini3 forcefield file '{}' is missing from '{}'", name,
                                         SYLO_UNITY_ID::text(dir)));
  return {};
}

std::expected<void, std::string> check_forcefield_includes(
    const std::string& root, const std::vector<std::string>& includes) {
  for (const auto& inc : includes)
    if (!is_regular(join(root, inc)))
      return std::unexpected(fmt::format("forcefield include '{}' does not exist under '{}'", inc,
                                         SYLO_UNITY_ID::text(root)));
  return {};
}

// Handles only path sources; a bundled one gets the unsupported error, so callers branch on it
// beforehand.
std::expected<std::string, std::string> resolve_forcefield_source_dir(const ForcefieldRequest& b) {
  if (b.source == "path") {
    if (!b.path) return std::unexpected(std::string("forcefield.path is required"));
    if (auto ok = check_forcefield_directory(*b.path); !ok) return std::unexpected(ok.error());
    return *b.path;
  }
  return std::unexpected(fmt::format("unsupported forcefield.source '{}'", b.source));
}

bool is_forcefield_available(const ForcefieldRequest& b) {
  // The bundled files live in the store directory; without it nothing can
  // be served.
  if (b.source == "bundled") return b.kind == "martini3" && martini3_store_dir().has_value();
  // The error text is dropped here. Include files are not looked at, so a request can count as
  // available and still fail on a missing include.
  return resolve_forcefield_source_dir(b).has_value();
}

// Validation runs before anything touches the disk. After that there are three outcomes: the
// bundle written under out_dir, a source directory copied there, or the source used in place. On
// success, directory says where the files are, and includes holds one path for each requested
// entry.
std::expected<MaterializedForcefield, std::string> cg_materialize_forcefield(
    const ForcefieldRequest& b, const std::string& out_dir) {
  if (auto ok = validate_forcefield_request(b); !ok) return std::unexpected(ok.error());
  const std::string dest_text = b.dest.value_or("forcefields/martini3");
  const std::vector<std::string> includes = forcefield_include_files(b);
  const std::string version = b.version.value_or(std::string(kMartini3Version));
  MaterializedForcefield out;
  // Stays empty for a bundled source; it is read at the end only for materialize=none, which
  // validation allows only with a path source.
  std::string source_dir;
  if (b.source == "bundled") {
    out.directory = join(out_dir, dest_text);
    if (auto ok = forcefield_write_bundle(out.directory, b.overwrite.value_or(true)); !ok)
      return std::unexpected(ok.error());
    // Checked after the write and in the destination, since that is where the run will look for
    // the includes.
    if (auto ok = check_forcefield_includes(out.directory, includes); !ok)
      return std::unexpected(ok.error());
  } else {
    // The source is checked before the destination is created, so a bad path leaves no empty
    // directory behind.
    auto src = resolve_forcefield_source_dir(b);
    if (!src) return std::unexpected(src.error());
    source_dir = *src;
    if (b.materialize == "copy") {
      out.directory = join(out_dir, dest_text);
      std::error_code ec;
      fs::create_directories(out.directory, ec);
      std::expected<void, std::string> made;
      if (ec)
        made = std::unexpected(ec.message());
      else if (!is_dir(out.directory))
        made = std::unexpected(std::string("not a directory"));
      if (auto m = err_create_forcefield_dir(std::move(made), out.directory); !m)
        return std::unexpected(m.error().message);
      for (std::string_view name : kMartini3FileNames) {
        const std::string target = join(out.directory, name);
        struct stat st {};
        // lstat sees the link itself, so a dangling symbolic link also counts as existing. Only an
        // explicit false refuses; an unset overwrite replaces the file. This comes before the
        // same-file test in copy_one, so false is refused even when target and source are one
        // file.
        if (::lstat(target.c_str(), &st) == 0 && b.overwrite == std::optional<bool>(false))
          return std::unexpected(fmt::format(
              "forcefield destination '{}' already exists; pass overwrite=true to replace it",
              SYLO_UNITY_ID::text(target)));
        if (auto ok = copy_one(join(source_dir, name), target); !ok)
          return std::unexpected(ok.error());
      }
    } else {
      out.directory = source_dir;
    }
    // The directory is the destination after a copy and the source itself for materialize=none.
    if (auto ok = check_forcefield_includes(out.directory, includes); !ok)
      return std::unexpected(ok.error());
    std::error_code ec;
    // With materialize=none nothing has created out_dir yet, and the manifest is about to be
    // written there.
    fs::create_directories(out_dir, ec);
    if (ec) return std::unexpected(ec.message());
  }
  auto manifest = forcefield_manifest(b.kind, version, b.source, out.directory, includes.front());
  if (!manifest) return std::unexpected(manifest.error());
  // With materialize=none the manifest goes to out_dir, keeping the caller's source directory
  // unmodified. Otherwise it sits beside the files, by default in forcefields/martini3 under
  // out_dir.
  out.manifest_path =
      join(b.materialize == "none" ? out_dir : out.directory, kForcefieldManifestName);
  // Comes after the copies and the include check, so a failure in either returns without writing a
  // manifest.
  if (auto w = structure::write_file_atomic(out.manifest_path, forcefield_manifest_text(*manifest));
      !w)
    return std::unexpected(w.error().message());
  for (const auto& inc : includes) {
    // Copied files are reported from dest_text, without out_dir in front; files used in place are
    // reported from the source directory.
    out.includes.push_back(b.materialize == "copy" ? forcefield_report_path(dest_text, inc)
                                                   : forcefield_source_path(source_dir, inc));
  }
  return out;
}

}  // namespace kelm::cg

// The Martini 3 files: the store, inspection, installation and the manifest.
#include <algorithm>
#include "kelm/cg/base/error_contexts.hpp"
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/cg/base/reference_result.hpp"
#include "kelm/common/digest.hpp"
#include "kelm/structure/text.hpp"
#include "paths.hpp"
#include "sylo/core/file_read.hpp"

namespace kelm::cg {

namespace fs = std::filesystem;
using common::JsonArray;
using common::JsonObject;
using common::JsonValue;

namespace {

constexpr std::string_view kLicenseText =
    "Apache-2.0 for bundled Martini force-field parameter files; see NOTICE.md";
constexpr std::string_view kUpstreamRepository =
    "https://github.com/marrink-lab/martini-forcefields";
constexpr std::string_view kUpstreamDescription =
    "Martini 3 force-field interaction and molecule parameter files";

// These bytes are handed out as NOTICE.md, so the size and SHA-256 in its file entry depend on
// each character here, the CRLF line ends included.
constexpr std::string_view kNotice =
    "# Martini 3.0.0 force-field files\r\n"
    "\r\n"
    "These files are kept with the module so that every Martini/OpenMM and GROMACS\r\n"
    "hand-off an agent prepares uses the same bytes, on machines with or without\r\n"
    "network access.\r\n"
    "\r\n"
    "Upstream: the Martini force-field project (marrink-lab/martini-forcefields).\r\n"
    "\r\n"
    "Licence of the parameter files: Apache-2.0; the full text is in LICENSE.\r\n"
    "\r\n"
    "Parameter files:\r\n"
    "\r\n"
    "- martini_v3.0.0.itp\r\n"
    "- martini_v3.0.0_ions_v1.itp\r\n"
    "- martini_v3.0.0_nucleobases_v1.itp\r\n"
    "- martini_v3.0.0_phospholipids_v1.itp\r\n"
    "- martini_v3.0.0_small_molecules_v1.itp\r\n"
    "- martini_v3.0.0_solvents_v1.itp\r\n"
    "- martini_v3.0.0_sugars_v1.itp\r\n"
    "- martini_v3.0_sterols_v1.0.itp\r\n"
    "\r\n"
    "Updates: this set changes only through an explicit refresh of the snapshot;\r\n"
    "after one, the SHA-256 manifest that inspect reports is made again and\r\n"
    "reviewed.\r\n";

// Names a single file, the first one found missing. The same message serves when the environment
// variable is not set.
std::string unavailable(std::string_view missing) {
  return fmt::format(
      "martini3 force-field files are not available: set SYLO_MARTINI3_DIR to a directory holding "
      "the Martini "
      "3.0.0 files ('{}' missing)",
      missing);
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a failed
// lookup gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

using detail::join;

// The error carries only the reason, not the path; callers put the file name into their own
// message.
std::expected<std::string, std::string> read_whole(const std::string& path) {
  auto read = sylo::core::read_regular_file(path);
  if (!read) return std::unexpected(read.error().reason());
  return std::move(*read);
}

// Size and digest come from the same buffer, so they describe the same content even if the file on
// disk changes later. The path is the bare name, to be read relative to the manifest's root.
JsonValue file_entry(std::string_view name, std::string_view bytes) {
  return JsonValue(JsonObject{{"bytes", JsonValue(static_cast<std::uint64_t>(bytes.size()))},
                              {"path", JsonValue(name)},
                              {"sha256", JsonValue(common::sha256_hex(bytes))}});
}

// Inspection and installed manifests are both built here, which keeps their keys identical.
// Licence and upstream are fixed, while the kind, version, source and root are recorded as the
// caller gives them.
JsonValue manifest_document(std::string_view kind, std::string_view version,
                            std::string_view source, std::string root,
                            std::string_view default_include, JsonArray files) {
  return JsonValue(JsonObject{
      {"default_include", JsonValue(default_include)},
      {"files", JsonValue(std::move(files))},
      {"kind", JsonValue(kind)},
      {"license", JsonValue(kLicenseText)},
      {"root", JsonValue(std::move(root))},
      {"schema_version", JsonValue(kForcefieldManifestSchema)},
      {"source", JsonValue(source)},
      {"upstream", JsonValue(JsonObject{{"description", JsonValue(kUpstreamDescription)},
                                        {"repository", JsonValue(kUpstreamRepository)}})},
      {"version", JsonValue(version)},
  });
}

// The comparison is exact, so "Martini3" with a capital is refused.
bool bundled_kind(std::string_view kind) { return kind == "martini3"; }

}  // namespace

std::string_view martini3_notice_text() { return kNotice; }

// The variable is read and the files are looked up again on each call; nothing is cached, so a
// changed environment takes effect at the next call.
std::expected<std::string, std::string> martini3_store_dir() {
  // data() passes no length, so the characters of kMartini3StoreVariable must be followed by a
  // zero byte for getenv.
  const char* dir = std::getenv(kMartini3StoreVariable.data());
  // An unset variable and an empty one are treated alike, and the message then names the first
  // file of the list.
  if (!dir || !*dir) return std::unexpected(unavailable(kMartini3FileNames[0]));
  for (std::string_view name : kMartini3FileNames) {
    // The notice is served from kNotice, so a store directory does not need to hold it.
    if (name == "NOTICE.md") continue;
    if (!is_regular_file(join(dir, name))) return std::unexpected(unavailable(name));
  }
  return std::string(dir);
}

// Reading one parameter file first checks the whole store, so the call fails when a different file
// of the set is missing. NOTICE.md is answered before that check and works without a store.
std::expected<std::string, std::string> martini3_stored_file(std::string_view name) {
  if (name == "NOTICE.md") return std::string(kNotice);
  auto dir = martini3_store_dir();
  if (!dir) return std::unexpected(dir.error());
  auto bytes = read_whole(join(*dir, name));
  // The read error's own reason is dropped here in favour of the message that tells the user which
  // variable to set.
  if (!bytes) return std::unexpected(unavailable(name));
  return bytes;
}

// Writes nothing: the kind is checked first, then the store is located, and its files are read and
// hashed. The reported root is the store directory itself.
std::expected<JsonValue, std::string> forcefield_inspect(std::string_view kind) {
  if (!bundled_kind(kind))
    return std::unexpected(fmt::format("unsupported bundled forcefield kind '{}'", kind));
  auto dir = martini3_store_dir();
  if (!dir) return std::unexpected(dir.error());
  auto files = forcefield_embedded_file_entries();
  if (!files) return std::unexpected(files.error());
  return manifest_document(kind, kMartini3Version, "bundled", cg_lossy_path_text(*dir),
                           kMartini3DefaultInclude, std::move(*files));
}

// Entries follow the order of kMartini3FileNames. One unreadable file fails the whole call, so a
// partial list is not returned.
std::expected<JsonArray, std::string> forcefield_embedded_file_entries() {
  JsonArray files;
  for (std::string_view name : kMartini3FileNames) {
    auto bytes = martini3_stored_file(name);
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back(file_entry(name, *bytes));
  }
  return files;
}

// Unlike the embedded entries, these are read back from root, NOTICE.md included, so the digests
// describe what is on disk there.
std::expected<JsonArray, std::string> forcefield_written_file_entries(const std::string& root) {
  JsonArray files;
  for (std::string_view name : kMartini3FileNames) {
    auto entry = forcefield_file_entry(root, name);
    if (!entry) return std::unexpected(entry.error());
    files.push_back(std::move(*entry));
  }
  return files;
}

std::string forcefield_report_path(const std::string& base, std::string_view name) {
  std::string p = cg_lossy_path_text(join(base, name));
  // Every backslash becomes a slash, so base "a\b" gives "a/b/" plus the name. On POSIX a
  // backslash may belong to a file name, which makes the result fit for reports rather than for
  // opening files.
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string forcefield_source_path(const std::string& dir, std::string_view name) {
  return cg_lossy_path_text(join(dir, name));
}

// Files are checked and written one by one in list order. When a later name fails or is refused,
// the files written before it stay in place.
std::expected<void, std::string> forcefield_write_bundle(const std::string& dest, bool overwrite) {
  // The store must be complete before anything is created.
  if (auto dir = martini3_store_dir(); !dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(dest, ec);
  // Both ways of failing, an error from the creation and a path that is not a directory, are
  // gathered in one value so that a single call adds the context.
  std::expected<void, std::string> made;
  if (ec)
    made = std::unexpected(ec.message());
  else if (!fs::is_directory(dest))
    made = std::unexpected(std::string("not a directory"));
  if (auto m = err_create_forcefield_dir(std::move(made), dest); !m)
    return std::unexpected(m.error().chain());
  for (std::string_view name : kMartini3FileNames) {
    const std::string target = join(dest, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    if (::lstat(target.c_str(), &st) == 0 && !overwrite)
      return std::unexpected(fmt::format(
          "forcefield destination '{}' already exists; pass overwrite=true to replace it",
          cg_lossy_path_text(target)));
    auto bytes = martini3_stored_file(name);
    if (!bytes) return std::unexpected(bytes.error());
    std::expected<void, std::string> written;
    if (auto w = structure::write_file_atomic(target, *bytes); !w)
      written = std::unexpected(w.error().to_string());
    if (auto w = err_write_forcefield_bundle_file(std::move(written), target); !w)
      return std::unexpected(w.error().chain());
  }
  return {};
}

// Reads the file from disk, so it must already exist under root; the bytes read are the ones
// measured and hashed.
std::expected<JsonValue, std::string> forcefield_file_entry(const std::string& root,
                                                            std::string_view name) {
  const std::string path = join(root, name);
  auto bytes = read_whole(path);
  auto read = err_read_forcefield_file(std::move(bytes), path);
  if (!read) return std::unexpected(read.error().message);
  return file_entry(name, *read);
}

// Version, source and default include are recorded as given and are not compared with the files.
// The files must be in place under root before the call.
std::expected<JsonValue, std::string> forcefield_manifest(std::string_view kind,
                                                          std::string_view version,
                                                          std::string_view source,
                                                          const std::string& root,
                                                          std::string_view default_include) {
  if (!bundled_kind(kind))
    return std::unexpected(fmt::format("unsupported forcefield kind '{}'", kind));
  auto files = forcefield_written_file_entries(root);
  if (!files) return std::unexpected(files.error());
  return manifest_document(kind, version, source, cg_lossy_path_text(root), default_include,
                           std::move(*files));
}

std::string forcefield_manifest_text(const JsonValue& manifest) {
  // Sorted keys make the text independent of the order in which the object was filled, so equal
  // manifests give equal text.
  return common::json_write_pretty(manifest, {.sort_keys = true});
}

// The order matters: the bundle is written first, the manifest is then computed from the written
// files, and the manifest file comes last. A failure in the bundle therefore returns before a new
// manifest is written.
std::expected<JsonValue, std::string> forcefield_install(std::string_view kind,
                                                         const std::string& dest, bool overwrite) {
  if (!bundled_kind(kind))
    return std::unexpected(fmt::format("unsupported bundled forcefield kind '{}'", kind));
  if (auto ok = forcefield_write_bundle(dest, overwrite); !ok) return std::unexpected(ok.error());
  auto manifest =
      forcefield_manifest(kind, kMartini3Version, "bundled_install", dest, kMartini3DefaultInclude);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto w = structure::write_file_atomic(join(dest, kForcefieldManifestName),
                                            forcefield_manifest_text(*manifest));
      !w)
    return std::unexpected(w.error().message());
  return manifest;
}

}  // namespace kelm::cg

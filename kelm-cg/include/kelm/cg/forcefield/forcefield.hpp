#pragma once
// The Martini 3 force field: its ten files (read from the store directory
// named by SYLO_MARTINI3_DIR, NOTICE.md carried here), inspection,
// installation with a digest manifest, the request block that places the
// files next to a run, and per-pair bond statistics.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/common/json.hpp"

namespace kelm::cg {

inline constexpr std::string_view kForcefieldManifestSchema = "kelm-cg.forcefield-manifest.v1";
inline constexpr std::string_view kForcefieldManifestName = "kelm_cg_forcefield_manifest.json";
inline constexpr std::string_view kMartini3Version = "3.0.0";
inline constexpr std::string_view kMartini3DefaultInclude = "martini_v3.0.0.itp";
inline constexpr std::string_view kMartini3StoreVariable = "SYLO_MARTINI3_DIR";

// The ten files in table order.
inline constexpr std::array<std::string_view, 10> kMartini3FileNames = {
    "LICENSE",
    "NOTICE.md",
    "martini_v3.0.0.itp",
    "martini_v3.0.0_ions_v1.itp",
    "martini_v3.0.0_nucleobases_v1.itp",
    "martini_v3.0.0_phospholipids_v1.itp",
    "martini_v3.0.0_small_molecules_v1.itp",
    "martini_v3.0.0_solvents_v1.itp",
    "martini_v3.0.0_sugars_v1.itp",
    "martini_v3.0_sterols_v1.0.itp",
};

// NOTICE.md as the module carries it.
std::string_view martini3_notice_text();

// The store directory, checked to hold LICENSE and the eight .itp files.
std::expected<std::string, std::string> martini3_store_dir();

// Bytes of one stored file (NOTICE.md from the module, the rest from the
// store directory).
std::expected<std::string, std::string> martini3_stored_file(std::string_view name);

std::expected<common::JsonValue, std::string> forcefield_inspect(std::string_view kind);
std::expected<common::JsonValue, std::string> forcefield_install(std::string_view kind,
                                                                 const std::string& dest,
                                                                 bool overwrite);
std::expected<void, std::string> forcefield_write_bundle(const std::string& dest, bool overwrite);
std::expected<common::JsonValue, std::string> forcefield_manifest(std::string_view kind,
                                                                  std::string_view version,
                                                                  std::string_view source,
                                                                  const std::string& root,
                                                                  std::string_view default_include);
std::expected<common::JsonValue, std::string> forcefield_file_entry(const std::string& root,
                                                                    std::string_view name);
// {bytes, path, sha256} of each stored file, in table order.
std::expected<common::JsonArray, std::string> forcefield_embedded_file_entries();
// The same, read back from the files under `root`; the first unreadable
// file ends it with "failed to read forcefield file '<joined path>'".
std::expected<common::JsonArray, std::string> forcefield_written_file_entries(
    const std::string& root);
// A file written or copied under the output directory, listed as base/name
// with "/" separators whatever the platform writes.
std::string forcefield_report_path(const std::string& base, std::string_view name);
// A file used in place: the joined path as the platform writes it.
std::string forcefield_source_path(const std::string& dir, std::string_view name);
// The manifest file text: indented by two spaces, keys in byte order, no
// final newline.
std::string forcefield_manifest_text(const common::JsonValue& manifest);

// The request block ("forcefield" of an agent request), absent members at
// their defaults.
struct ForcefieldRequest {
  std::string kind = "martini3";
  std::string source = "bundled";
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::optional<std::string> dest;
  std::vector<std::string> include_files;
  std::string materialize = "copy";
  std::optional<bool> overwrite;
};

// From the block's JSON object (absent or null members take their defaults).
ForcefieldRequest forcefield_request_from_value(const common::JsonValue& block);

struct MaterializedForcefield {
  std::string directory;
  std::string manifest_path;
  std::vector<std::string> includes;
};

std::expected<void, std::string> validate_forcefield_request(const ForcefieldRequest& block);
bool is_forcefield_available(const ForcefieldRequest& block);
std::expected<MaterializedForcefield, std::string> cg_materialize_forcefield(
    const ForcefieldRequest& block, const std::string& out_dir);
std::vector<std::string> forcefield_include_files(const ForcefieldRequest& block);
std::expected<std::string, std::string> resolve_forcefield_source_dir(
    const ForcefieldRequest& block);
std::expected<void, std::string> check_forcefield_directory(const std::string& dir);
std::expected<void, std::string> check_forcefield_includes(
    const std::string& root, const std::vector<std::string>& includes);

}  // namespace kelm::cg

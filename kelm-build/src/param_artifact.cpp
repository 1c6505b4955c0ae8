/*
 * Turns a path given by the caller into the path of one training structure. A structure file
 * resolves to itself, a JSON bundle to the structure it names, and a directory to its first
 * candidate present. The directory search calls the same function again on what it finds, one
 * level deeper, until a regular file or an error ends it.
 */
#include "kelm/build/param_artifact.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kelm/build/collections.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/structure/dispatch.hpp"
#include "kelm/structure/text.hpp"

namespace kelm::build {

namespace fs = std::filesystem;

namespace {

// The order is the priority of the search: a bundle beside an oligomer file wins over it, and a
// .pdb wins over a .cif of the same stem. Moving an entry changes which structure a directory
// yields.
constexpr std::array<const char*, 14> kCandidates{"polymer_param.json",
                                                  "polymer_source.json",
                                                  "training_oligomer.pdb",
                                                  "training_oligomer.cif",
                                                  "training_oligomer.mmcif",
                                                  "training_oligomer.pdbx",
                                                  "oligomer.pdb",
                                                  "oligomer.cif",
                                                  "oligomer.mmcif",
                                                  "oligomer.pdbx",
                                                  "source.pdb",
                                                  "source.cif",
                                                  "source.mmcif",
                                                  "source.pdbx"};

constexpr const char* kExtensionMessage =
    "polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training structure";

// The format key decides the route. The structure formats return the path as it came, without
// opening the file; only a bundle is read here.
kelm::build::BuildResult<std::string> resolve_file(const std::string& path) {
  const auto key = kelm::structure::structure_format_key(path);
  if (!key) return invalid_config(kExtensionMessage);
  const std::string& ext = *key;
  if (ext == "pdb" || ext == "cif" || ext == "mmcif" || ext == "pdbx") return path;
  if (ext != "json") return invalid_config(kExtensionMessage);
  auto text = kelm::structure::read_file_bytes(path);
  if (!text) return build_fail(BuildError::io(text.error().message()));
  auto bundle = polymer_param_bundle_from_json(*text);
  if (!bundle) return build_fail(BuildError::parse(bundle.error()));
  // The version is checked before any other field is used, so a bundle of an unknown layout is
  // refused rather than half read.
  if (auto v = polymer_param_bundle_check_version(*bundle); !v) return invalid_config(v.error());
  const auto* ts = bundle->find("training_structure");
  const std::string training =
      ts && ts->is_string() ? std::get<std::string>(ts->storage()) : std::string();
  return build_resolve_relative_path(path, training);
}

// The status call follows symlinks, so a link to a regular file is accepted like the file itself.
kelm::build::BuildResult<std::string> resolve(const std::string& path, int depth) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (!ec && fs::is_regular_file(st)) return resolve_file(path);
  if (!ec && fs::is_directory(st)) {
    const std::string unresolved =
        fmt::format("could not resolve polymer param artifact from directory '{}'", path);
    for (const char* name : kCandidates) {
      const fs::path cand = fs::path(path) / name;
      std::error_code e2;
      // This call looks at the link and not its target, so a dangling symlink counts as present
      // and ends the search with an error.
      const auto link = fs::symlink_status(cand, e2);
      if (e2) continue;  // does not exist
      // A nested folder is searched only within the depth bound and
      // never through a symlink, so a loop cannot recurse for ever.
      if (fs::is_directory(fs::status(cand, e2)) &&
          (fs::is_symlink(link) || depth >= kParamArtifactMaxDepth))
        return invalid_config(unresolved);
      // The first candidate present is final, even when it fails: a directory with an unreadable
      // polymer_param.json and a good source.pdb reports the JSON error.
      return resolve(cand.string(), depth + 1);
    }
    return invalid_config(unresolved);
  }
  return invalid_config(fmt::format("polymer param artifact does not exist: {}", path));
}

}  // namespace

kelm::build::BuildResult<std::string> build_load_param_bundle(std::string_view path) {
  return resolve(std::string(path), 0);
}

}  // namespace kelm::build

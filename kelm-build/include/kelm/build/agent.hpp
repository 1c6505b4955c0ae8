#pragma once
// Agent-facing helpers of the builder: JSON text forms, SHA-256 digests,
// seeds, source-bundle loading, the example bundle and example requests.

#include <cstdint>
#include <optional>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelm/build/documents.hpp"
#include "kelm/build/error.hpp"

namespace kelm::build {

inline constexpr std::string_view kExampleBundleId = "example_polymer_bundle_v1";

// Exit codes of the builder's agent commands.
inline constexpr int kBuildExitOk = 0;
inline constexpr int kBuildExitRejected = 2;  // the request or its source was refused
inline constexpr int kBuildExitSalvaged = 3;  // built under the salvage policy despite failed QC
inline constexpr int kBuildExitFailed = 4;    // the build or an output write failed

// Pretty text (two-space indentation, keys in byte order, no final line
// feed) and canonical compact text (keys in byte order at every level).
std::string build_json_value_to_string(const JsonValue& v);
std::string build_json_value_to_compact_string(const JsonValue& v);

// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string build_sha256_digest(std::string_view bytes);
// The same over a regular file's bytes, read in chunks; anything that is not
// a regular file (a FIFO, a device, a directory) is refused.
[[nodiscard]] std::expected<std::string, std::string> build_file_sha256_digest(
    const std::string& path);
// A regular file's whole content.
[[nodiscard]] std::expected<std::string, std::string> build_read_regular_file(
    const std::string& path);

// What a run knows of a file it wrote: digest ("sha256:…"), length and the
// last bytes, so its digest needs no second full read.
struct WrittenFile {
  std::string digest;
  std::uint64_t size = 0;
  std::string tail;
};
// Writes `path` atomically (temporary file, rename) from the pieces that
// `produce` hands to its sink, hashing them on the way; the sink returns
// false once a write failed. The OS text on failure.
[[nodiscard]] std::expected<WrittenFile, std::string> build_write_hashed_file(
    const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>&)>& produce);
[[nodiscard]] std::expected<WrittenFile, std::string> build_write_hashed_file(
    const std::string& path, std::string_view text);
// The digest of a file written as `w`, after a cheap read-back: `path` must
// be a readable regular file of the written length ending in the written
// bytes. The OS text (or what differs) on failure.
[[nodiscard]] std::expected<std::string, std::string> build_written_file_digest(
    const std::string& path, const WrittenFile& w);

// The realization seed of a parsed request and its policy ("explicit" or
// "deterministic_default"), or "E_MISSING_SEED".
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::string>, ErrorDetail> build_resolve_seed(
    const JsonValue& request);
// The request's value form: every key present, keys sorted.
[[nodiscard]] std::expected<JsonValue, std::string> build_request_to_json(const JsonValue& request);

// One residue node of an expanded target, resolved against the unit library.
struct ResolvedTokenNode {
  std::string node_id;
  std::string request_node_id;
  std::string sequence_token;
  std::string token_kind;  // "unit" or "motif"
  std::string source_token;
  std::string template_resname;
  std::string applied_resname;
  std::string branch_path;
  std::optional<std::string> motif_instance_id;
  std::optional<std::string> motif_token;
  std::uint64_t branch_depth = 0;
  friend bool operator==(const ResolvedTokenNode&, const ResolvedTokenNode&) = default;
};

// The node texts a caller passes with a token.
struct TokenNodeContext {
  std::string node_id;
  std::string request_node_id;
  std::string token_kind;
  std::string source_token;
  std::string branch_path;
  std::optional<std::string> motif_instance_id;
  std::optional<std::string> motif_token;
  std::uint64_t branch_depth = 0;
};

// Looks `token` up in a read `unit_library` (byte-exact keys):
// "E_UNKNOWN_TOKEN" when it is not there. The applied residue name is the
// first three ASCII letters or digits of the override (or of the token when
// the override has none), upper-cased.
[[nodiscard]] std::expected<ResolvedTokenNode, ErrorDetail> build_check_sequence_token(
    std::string_view token, const JsonValue& unit_library, TokenNodeContext context,
    std::optional<std::string_view> resname_override = std::nullopt);

// Creates the parent directory of an output path and its missing ancestors;
// a bare file name needs none.
[[nodiscard]] std::expected<void, std::string> build_ensure_parent_dir(const std::string& path);

// Reads and checks a source bundle file: "E_SOURCE_LOAD", "E_CONFIG_VALIDATION"
// or "E_SOURCE_SCHEMA" on failure.
[[nodiscard]] std::expected<JsonValue, ErrorDetail> build_load_source_bundle(
    const std::string& path);

// The example source bundle, a pure constant.
JsonValue build_agent_example_bundle_document();
// Writes the example bundle to `path` and its four training files beside it;
// returns the bundle or the first failure's text.
[[nodiscard]] std::expected<JsonValue, std::string> build_agent_write_example_files(
    const std::string& path);
// An example build request for the mode word, naming the bundle at `bundle_path`;
// an unknown word is refused with the words known.
[[nodiscard]] BuildResult<JsonValue> build_agent_example_request(std::string_view mode,
                                                                 const std::string& bundle_path);
// The example name derived from a bundle id ("my_param_bundle_v1" -> "my_50mer").
std::string build_example_name(std::string_view bundle_id);

}  // namespace kelm::build

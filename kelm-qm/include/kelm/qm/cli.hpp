#pragma once
// The kelm-qm command line and the operations behind its subcommands. Every
// operation returns an exit code and one document; only the command line
// prints (and a streamed run, whose event lines go to standard output).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::qm {

using kelm::common::JsonValue;

struct QmOpResult {
  std::int32_t exit_code = 0;
  JsonValue document;
};

// Options shared by `doctor` and `capabilities`.
struct QmEnvironmentOptions {
  std::optional<std::string> orca_executable;
  std::optional<std::string> orca_2mkl_executable;
  std::optional<std::string> orca_directory;
  std::optional<std::string> multiwfn_executable;
  std::optional<std::string> multiwfn_lib_dir;
  std::optional<std::uint32_t> threads;
};

// Whole file as UTF-8 text; strerror's text or the invalid-UTF-8 text.
[[nodiscard]] std::expected<std::string, std::string> qm_read_text_file(const std::string& path);

// Writes whole text to fd 1 or 2, retrying short writes; strerror's text on failure.
[[nodiscard]] std::expected<void, std::string> qm_write_fd(int fd, std::string_view text);

// Request reading shared by run and validate: the read request, or one
// E_CONFIG_PARSE issue.
[[nodiscard]] std::expected<JsonValue, JsonValue> qm_parse_request(std::string_view text);

QmOpResult qm_run_request(std::string_view request_text, bool stream);
QmOpResult qm_validate_request(std::string_view request_text);
QmOpResult qm_inspect_output(const std::string& path, std::string_view engine);

// Builder-format charge manifest (sorted JSON value); never fails.
JsonValue qm_make_kelm_build_charge_manifest(std::vector<double> charges,
                                             std::string_view source_charge_manifest,
                                             std::string_view source_model,
                                             std::optional<std::string> repeat_set,
                                             std::optional<std::uint64_t> repeat_count,
                                             std::optional<std::string> terminal_policy);
QmOpResult qm_convert_charge_manifest(const std::string& path, std::string_view target,
                                      std::optional<std::uint64_t> repeat_count,
                                      std::optional<std::string> repeat_set,
                                      std::optional<std::string> terminal_policy);
QmOpResult qm_tile_polymer_charges(const std::string& path, std::uint64_t repeat_count,
                                   std::string_view repeat_set, std::string_view terminal_policy);
QmOpResult qm_project_charges(const std::string& path, std::uint64_t repeat_count,
                              std::string_view repeat_set, std::string_view terminal_policy,
                              std::string_view charge_format);

// Context matching: ascending training indices, or the failure message.
// `budget` bounds the extension steps of the search.
inline constexpr std::uint64_t kQmMatchBudget = 10'000'000;
std::vector<std::vector<std::size_t>> qm_mol2_neighbor_sets(
    std::size_t n, const std::vector<kelm::structure::BondPair>& bonds);
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> qm_match_structures(
    const kelm::structure::StructureData& context, const kelm::structure::StructureData& training,
    std::string_view role, std::uint64_t budget = kQmMatchBudget);
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> qm_match_mol2_contexts(
    const std::optional<std::string>& path, const kelm::structure::StructureData& training,
    const std::vector<std::size_t>& mid, std::string_view role);
[[nodiscard]] std::expected<JsonValue, std::string> qm_infer_charge_projection(
    const std::string& training_mol2, const std::string& middle_mol2,
    const std::optional<std::string>& start_mol2, const std::optional<std::string>& end_mol2,
    std::string_view policy);
QmOpResult qm_projection_infer(const std::string& training_mol2, const std::string& middle_mol2,
                               const std::optional<std::string>& start_mol2,
                               const std::optional<std::string>& end_mol2, std::string_view policy);

QmOpResult qm_doctor(const QmEnvironmentOptions& options);
JsonValue qm_capabilities();
JsonValue qm_capabilities_with_readiness(const QmEnvironmentOptions& options);
JsonValue qm_example_request(std::string_view engine, std::string_view task);
// The example request, or, for an engine/task pair its adapter cannot run,
// the validation report of that request with exit code 4.
QmOpResult qm_example(std::string_view engine, std::string_view task);
// The files the example request of an engine and task reads (name, content),
// which `example` writes where they are missing.
std::vector<std::pair<std::string, std::string>> qm_example_inputs(std::string_view engine,
                                                                   std::string_view task);

// Pretty JSON (no final newline) or block YAML (ending with a newline).
[[nodiscard]] std::expected<std::string, std::string> qm_render_document(const JsonValue& document,
                                                                         bool yaml);
std::string qm_render_yaml(const JsonValue& document);
// The request with validation.depth set, as compact sorted JSON.
[[nodiscard]] std::expected<std::string, std::string> qm_cli_override_validation_depth(
    std::string_view request_text, std::string_view depth);

// The whole command line: an exit status, or a failure message.
[[nodiscard]] std::expected<std::uint8_t, std::string> qm_cli_main(
    const std::vector<std::string>& argv);

}  // namespace kelm::qm

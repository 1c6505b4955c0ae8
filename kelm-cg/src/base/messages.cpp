/*
 * Composes error texts from fixed wording and the caller's details, some through a local
 * concatenation helper and others through fmt. The functions only return strings, so raising or
 * reporting the error is left to the caller.
 */
#include "kelm/cg/base/messages.hpp"

#include <fmt/format.h>

namespace kelm::cg {

namespace {
// Appends the pieces in order with no separator, so spaces, colons and quotes must be part of the
// pieces themselves.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}
}  // namespace

std::string cg_error_missing_residue_mapping(std::string_view component) {
  return joined({"missing residue mapping for inserted component ", component});
}

// Path "a.itp" and system error "No such file" give "failed to read molecule definition a.itp: No
// such file".
std::string cg_error_read_molecule_definition(std::string_view path,
                                              std::string_view system_error) {
  return joined({"failed to read molecule definition ", path, ": ", system_error});
}

std::string cg_error_parse_molecule_definition(std::string_view path,
                                               std::string_view reader_message) {
  return joined({"failed to parse molecule definition ", path, ": ", reader_message});
}

std::string cg_error_invalid_json_request(std::string_view reader_message) {
  return joined({"invalid JSON request: ", reader_message});
}

std::string cg_error_lipid_charge_spread(std::string_view lipid) {
  return joined({"lipid ", lipid, " charge_e could not be spread over beads"});
}

std::string cg_error_unwrap_source_coordinates(std::string_view core_error) {
  return joined({"failed to unwrap source CG coordinates: ", core_error});
}

// This text names only the molecule type and the file. It carries no cause, so the reader's own
// message has to be attached separately.
std::string cg_error_bonded_terms_context(std::string_view molecule_type, std::string_view path) {
  return joined(
      {"failed to parse bonded terms for molecule_type '", molecule_type, "' from '", path, "'"});
}

std::string cg_error_metric_source_not_object(std::string_view path) {
  return joined(
      {"reference metric source '", path, "' must be a JSON object or contain a metrics object"});
}

std::string cg_err_smiles_parse(std::string_view cause) {
  return fmt::format("SMILES parse error: {}", cause);
}
// The key opens the sentence, so it should read well as a subject.
std::string cg_err_smiles_no_bead(std::string_view key) {
  return fmt::format("{} maps to no bead: it holds no atom heavier than hydrogen", key);
}
std::string cg_err_mass_weighted_topology(std::string_view cause) {
  return fmt::format("failed to read topology for mass-weighted mapping: {}", cause);
}
std::string cg_err_target_selection(std::string_view cause) {
  return fmt::format("invalid trajectory_source.target_selection: {}", cause);
}
// Reading a topology also fails under the mass-weighted text above; the separate wording tells
// which step needed the file.
std::string cg_err_selection_topology(std::string_view cause) {
  return fmt::format("failed to read topology for trajectory selection: {}", cause);
}
std::string cg_err_source_coordinates(std::string_view cause) {
  return fmt::format("failed to read source coordinates: {}", cause);
}

}  // namespace kelm::cg

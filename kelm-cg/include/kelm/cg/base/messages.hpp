#pragma once
// Message constructors of CG failures whose text carries a detail from
// another error (reader, system or core). Only the detail's text survives:
// the result is a plain message with no cause under it. Details are
// inserted as they stand, without quoting or escaping.

#include <string>
#include <string_view>

namespace kelm::cg {

// A placed bead's residue missing from an inserted component's renumbering.
std::string cg_error_missing_residue_mapping(std::string_view component);
// A molecule definition file that cannot be read, or does not parse.
std::string cg_error_read_molecule_definition(std::string_view path, std::string_view system_error);
std::string cg_error_parse_molecule_definition(std::string_view path,
                                               std::string_view reader_message);
// An agent request text that is not a CgRequest.
std::string cg_error_invalid_json_request(std::string_view reader_message);
// A lipid's net charge_e that cannot be spread over its beads.
std::string cg_error_lipid_charge_spread(std::string_view lipid);
// Unwrapping source CG coordinates across the box failed (core error text,
// prefix included).
std::string cg_error_unwrap_source_coordinates(std::string_view core_error);
// The topology reader's text stands alone; the caller names what it read in
// this context message.
std::string cg_error_bonded_terms_context(std::string_view molecule_type, std::string_view path);
// A metric sidecar whose top-level JSON value is not an object.
std::string cg_error_metric_source_not_object(std::string_view path);

// Failures of the agent's source pipeline, each wrapping its cause.
std::string cg_err_smiles_parse(std::string_view cause);
// A SMILES (under request key `key`) whose mapping gives no bead: nothing in
// it is heavier than hydrogen.
std::string cg_err_smiles_no_bead(std::string_view key);
// A reference-only NDX request without the bonded terms it maps with.
inline constexpr std::string_view kCgNdxReferenceNeedsBondedTerms =
    "reference-only NDX mapping requires reference_source.bonded_terms with Gromacs ITP/TOP terms";
std::string cg_err_mass_weighted_topology(std::string_view cause);
std::string cg_err_target_selection(std::string_view cause);
std::string cg_err_selection_topology(std::string_view cause);
std::string cg_err_source_coordinates(std::string_view cause);

}  // namespace kelm::cg

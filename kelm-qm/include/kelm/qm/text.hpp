#pragma once
// Small text and JSON routines shared by the QM engine adapters and the QM
// command line: line-oriented readers for what the QM programs print, RESP2
// mixing of charge tables, file-name-safe labels and candidate ranking for
// molecule matching. None of them fails: input that does not fit is skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/structure/structure.hpp"

namespace kelm::qm {

struct QmChargeTableRow {
  std::string element;
  double x = 0.0, y = 0.0, z = 0.0;
  double charge = 0.0;  // e
  friend bool operator==(const QmChargeTableRow&, const QmChargeTableRow&) = default;
};

struct QmXyzRow {
  std::string element;
  double x = 0.0, y = 0.0, z = 0.0;
  friend bool operator==(const QmXyzRow&, const QmXyzRow&) = default;
};

struct KelmBuildChargeAtom {
  std::uint64_t index = 0;
  double charge_e = 0.0;
  friend bool operator==(const KelmBuildChargeAtom&, const KelmBuildChargeAtom&) = default;
};

enum class QmOutputFormat : std::uint8_t { Json, Yaml };
enum class QmChargeFormat : std::uint8_t { KelmQm, KelmBuildCharge };

// A plain decimal float: sign, digits with an optional point, an optional
// e/E exponent; inf, infinity and nan in any case. Nothing else.
std::optional<double> qm_parse_number(std::string_view token);

// Lines split at "\n" (a "\r" before it goes too); no empty last line.
std::vector<std::string_view> qm_split_lines(std::string_view text);

std::vector<std::string> json_array_collect_strings(const kelm::common::JsonArray& items);
std::vector<std::string_view> qm_collect_nonblank_lines(std::string_view text);
std::vector<std::string> qm_collect_leading_tokens(std::string_view text);
std::vector<double> qm_collect_trailing_numbers(std::string_view text);
std::optional<QmXyzRow> qm_parse_xyz_row(std::string_view line);
std::vector<QmXyzRow> qm_collect_xyz_rows(std::string_view text, std::size_t line_budget);
std::optional<QmChargeTableRow> qm_parse_charge_table_row(std::string_view line);
std::vector<QmChargeTableRow> qm_collect_charge_table_rows(std::string_view text);
std::vector<std::string> qm_charge_atom_elements(const std::vector<QmChargeTableRow>& rows);

// delta * solvent + (1 - delta) * gas per atom; positions and elements from
// the gas rows. The caller checks that both lists have the same length.
std::vector<QmChargeTableRow> qm_resp2_mix_atoms(const std::vector<QmChargeTableRow>& gas,
                                                 const std::vector<QmChargeTableRow>& solvent,
                                                 double delta);

std::vector<KelmBuildChargeAtom> qm_kelm_build_charge_atoms(std::vector<double> charges);

// Expected names whose path under work_dir cannot be stat'ed, in order.
std::vector<std::string> qm_collect_missing_outputs(const std::string& work_dir,
                                                    const std::vector<std::string>& expected);

// ASCII letters, digits, "-" and "_" kept; every other character becomes "_".
std::string qm_sanitize_identifier(std::string_view label);

std::vector<std::string> qm_output_format_names(const std::vector<QmOutputFormat>& formats);
std::vector<std::string> qm_charge_format_names(const std::vector<QmChargeFormat>& formats);

// A name that must stay below the work directory (a file base name, a
// fragment label): absolute, or holding a ".." component, gives
// "<what> must stay inside runtime.work_dir: '<value>'".
std::optional<std::string> qm_work_dir_escape_error(std::string_view what, std::string_view value);
// engine.settings.basename is the stem of files in the work directory: one
// that holds NUL, escapes it, or is any other path is refused with this
// message.
std::optional<std::string> qm_basename_error(std::string_view basename);
// An ORCA or Psi4 generic_run whose settings give the input neither as
// input_text nor as input_file (strings).
inline constexpr std::string_view kQmGenericInputMissing =
    "generic_run requires engine.settings.input_file or engine.settings.input_text";

// {"code", "message", "path"}: one finding of the request checks.
kelm::common::JsonValue qm_issue_new(std::string code, std::string path, std::string message);

std::vector<std::size_t> qm_indices_not_in_set(std::size_t start, std::size_t end,
                                               const std::set<std::size_t>& taken);

// Reference atoms an atom may match: same element (ASCII case-insensitive),
// or every atom when its element is blank; same-name atoms first.
std::vector<std::size_t> qm_element_candidates(
    const std::vector<kelm::structure::StructureAtom>& reference,
    const kelm::structure::StructureAtom& atom);
std::pair<bool, std::size_t> qm_candidate_order_key(
    const std::vector<kelm::structure::StructureAtom>& reference,
    const kelm::structure::StructureAtom& atom, std::size_t index);
std::vector<std::vector<std::size_t>> qm_mol2_atom_candidates(
    const std::vector<kelm::structure::StructureAtom>& atoms,
    const std::vector<kelm::structure::StructureAtom>& reference);

}  // namespace kelm::qm

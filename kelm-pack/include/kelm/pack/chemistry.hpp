#pragma once
// Chemistry of a packing request: the catalog (registries plus the request's
// own ions and salts), salt formulas and compositions, the resolved salt, the
// counter-ion choice, and the request's field checks and small readers.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/error_detail.hpp"
#include "kelm/common/json.hpp"
#include "kelm/pack/error.hpp"
#include "kelm/pack/registry.hpp"

namespace kelm::pack::agent {

using SaltSpecies = std::map<std::string, std::uint64_t>;

struct ChemistryCatalog {
  IonRegistry ions;
  SaltRegistry salts;
};

// Whether a read IonRequest switches neutralisation on (true, or an object
// whose `enabled` is true).
bool pack_neutralize_enabled(const kelm::common::JsonValue& ions_request);

// The catalog for a read IonRequest; empty, reading no file, when the
// request asks for no ion chemistry at all.
[[nodiscard]] PackResult<ChemistryCatalog> pack_load_chemistry_catalog(
    const kelm::common::JsonValue& ions_request);

// Formula text of a checked composition: positive ions' symbols (count
// appended when not 1) sorted, then the negative ions' sorted.
[[nodiscard]] PackResult<std::string> pack_salt_formula_from_species(const IonRegistry& ions,
                                                                     const SaltSpecies& species);
// Composition of the neutral salt of one cation and one anion, fewest ions.
[[nodiscard]] PackResult<SaltSpecies> pack_salt_species_from_pair(const IonRegistry& ions,
                                                                  std::string_view cation,
                                                                  std::string_view anion);
// Composition of a formula such as "CaCl2" written with registry symbols.
[[nodiscard]] PackResult<SaltSpecies> pack_parse_salt_formula(std::string_view formula,
                                                              const IonRegistry& ions,
                                                              const SaltRegistry& salts);

// The request's salt (none without `salt` or `salt_molar`).
[[nodiscard]] PackResult<std::optional<SaltRecord>> pack_resolve_salt(
    const kelm::common::JsonValue& ions_request, const ChemistryCatalog& catalog);
// The counter-ion species for a charged system.
[[nodiscard]] PackResult<std::string> pack_resolve_neutralizing_ion(
    const kelm::common::JsonValue& ions_request, const ChemistryCatalog& catalog,
    bool negative_system);

// Number of counter-ions of charge `z` that neutralise `net` (a summed,
// slightly noisy charge); 0 for a neutral system, none when z is 0 or the
// count leaves the i32 range.
std::optional<std::uint64_t> pack_counterion_count(double net, std::int32_t z);

// Ion and water counts and templates for one box (a read
// ChemistryResolveRequest), as a key-ordered document; nothing is packed.
[[nodiscard]] PackResult<kelm::common::JsonValue> pack_chemistry_resolve(
    const kelm::common::JsonValue& request);
// The same from the request's JSON text; unreadable text is a parse error.
[[nodiscard]] PackResult<kelm::common::JsonValue> pack_resolve_chemistry_json(
    std::string_view text);

// Box edges (x, y, z) in Å from `size_angstrom`: a number (cube) or three numbers.
[[nodiscard]] PackResult<std::array<float, 3>> pack_parse_box_size(
    const kelm::common::JsonValue& value);
// True for a path whose extension is "prmtop" in any letter case.
bool pack_is_prmtop_path(std::string_view path);
// Unit vector of an axis text ("x", "+y", "-z", ...).
[[nodiscard]] std::expected<std::array<float, 3>, kelm::common::ErrorDetail>
pack_parse_alignment_axis(std::string_view text);

// Every problem of a read BuildRequest, in check order; empty when it passes.
std::vector<kelm::common::ErrorDetail> pack_agent_validate_fields(
    const kelm::common::JsonValue& request);

}  // namespace kelm::pack::agent

#pragma once
// The ion and salt registries of the packing agent: the registry files of the
// pack data directory (extended by KELM_MD_ION_REGISTRY / KELM_MD_SALT_REGISTRY),
// their validation and case-insensitive lookups, and the process-wide copies.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/common/json_record.hpp"
#include "kelm/pack/error.hpp"

namespace kelm::pack::agent {

extern const kelm::common::JsonRecordSpec kIonRegistryFile;
extern const kelm::common::JsonRecordSpec kIonRegistryEntry;
extern const kelm::common::JsonRecordSpec kSaltRegistryFile;
extern const kelm::common::JsonRecordSpec kSaltRegistryEntry;

struct IonRegistryEntry {
  std::string species;
  std::vector<std::string> aliases;
  std::string template_path;
  std::string formula_symbol;
  std::int32_t charge_e = 0;
  double mass_amu = 0.0;
  std::optional<std::string> topology_kind;
  std::optional<std::uint64_t> atom_count;
};

struct SaltRegistryEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::string formula;
  std::map<std::string, std::uint64_t> species;
};

struct IonSpeciesRecord {
  std::string species;
  std::string template_path;
  std::string formula_symbol;
  double mass_amu = 0.0;
  std::int32_t charge_e = 0;
  friend bool operator==(const IonSpeciesRecord&, const IonSpeciesRecord&) = default;
};

struct IonRegistry {
  std::vector<std::string> species_names;
  std::map<std::string, IonSpeciesRecord> by_alias;
  std::map<std::string, std::string> by_formula_symbol;
  std::set<std::string> ambiguous_formula_symbols;
};

struct SaltRecord {
  std::optional<std::string> name;
  std::optional<std::string> formula;
  std::map<std::string, std::uint64_t> species;
  std::optional<float> molar;
  friend bool operator==(const SaltRecord&, const SaltRecord&) = default;
};

struct SaltRegistry {
  std::vector<std::string> salt_names;
  std::map<std::string, SaltRecord> by_alias;
  std::map<std::string, SaltRecord> by_formula;
};

// Surrounding white space removed, ASCII letters lower-cased.
std::string pack_registry_key(std::string_view name);
// White space removed everywhere, ASCII letters lower-cased.
std::string pack_salt_lookup_key(std::string_view formula);

// KELM_MD_PACK_DATA_DIR when set, else the folder set_pack_data_dir gave.
std::string pack_data_dir();
// The folder of the registries and templates, told by the program that
// ships them (once, before any packing).
void set_pack_data_dir(std::string dir);
// "{data dir}/{name}.pdb", the name as given.
std::string pack_data_template_path(std::string_view name);
// "{data dir}/{name}.lmp": the solvent model as a LAMMPS data template, with
// its types, charges, bonds, angles, masses and coefficients.
std::string pack_data_lammps_template_path(std::string_view name);
// Whether a path is one of those LAMMPS templates of the agent's own solvent.
bool pack_agent_water_template(std::string_view path);

[[nodiscard]] PackResult<std::vector<IonRegistryEntry>> pack_read_ion_registry_file(
    const std::string& path);
PackResult<std::vector<SaltRegistryEntry>> pack_read_salt_registry_file(const std::string& path);
[[nodiscard]] PackResult<std::vector<IonRegistryEntry>> pack_load_ion_registry();
PackResult<std::vector<SaltRegistryEntry>> pack_load_salt_registry();
[[nodiscard]] PackResult<IonRegistry> pack_validate_ion_registry(
    std::vector<IonRegistryEntry> entries);
PackResult<SaltRegistry> pack_validate_salt_registry(std::vector<SaltRegistryEntry> entries,
                                                     const IonRegistry& ions);
[[nodiscard]] PackResult<void> pack_salt_species_check(
    const IonRegistry& ions, const std::map<std::string, std::uint64_t>& species);
[[nodiscard]] PackResult<SaltRegistry> pack_build_salt_registry();
// A copy of the salt whose formula has the lookup key of `formula`; none when
// no salt has it.
std::optional<SaltRecord> pack_salt_formula_lookup(
    const std::map<std::string, SaltRecord>& by_formula, std::string_view formula);

std::optional<IonSpeciesRecord> pack_ion_registry_lookup(const IonRegistry& registry,
                                                         std::string_view name);
std::string pack_resolve_ion_template(const IonRegistry& registry, std::string_view species);

// The catalog's entry for a request's custom ion species (a read
// CustomIonSpeciesRequest), its template resolved; none when the species is unknown.
std::optional<IonSpeciesRecord> pack_lookup_catalog_ion(const IonRegistry& catalog,
                                                        const kelm::common::JsonValue& custom_ion);

// Built once per process; a failed build keeps its error text for good.
const std::expected<IonRegistry, std::string>& pack_cached_ion_registry();
const std::expected<SaltRegistry, std::string>& pack_cached_salt_registry();

}  // namespace kelm::pack::agent

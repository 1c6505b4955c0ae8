// Ion and salt registries: reading, loading, validation, lookups and the
// process-wide copies.

#include "kelm/pack/registry.hpp"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kelm/common/unicode_text.hpp"
#include "record_fields.hpp"
#include "values.hpp"
#include "sylo/core/file_read.hpp"
#include "sylo/core/utf8.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;
namespace fs = std::filesystem;

namespace {

using record_fields::D;
using record_fields::empty_list;
using record_fields::kSpeciesMap;
using record_fields::O;

constexpr JsonFieldSpec kIonEntryFields[] = {
    {"species", &kJsonString},
    {"aliases", &kJsonStringList, D, empty_list},
    {"template", &kJsonString},
    {"formula_symbol", &kJsonString},
    {"charge_e", &kJsonI32},
    {"mass_amu", &kJsonF64},
    {"topology_kind", &kJsonString, O},
    {"atom_count", &kJsonUsize, O},
};
constexpr JsonFieldSpec kSaltEntryFields[] = {
    {"name", &kJsonString},
    {"aliases", &kJsonStringList, D, empty_list},
    {"formula", &kJsonString},
    {"species", &kSpeciesMap},
};
constexpr JsonType kIonEntryT = json_record_type(kIonRegistryEntry);
constexpr JsonType kIonEntryList = json_list_type(kIonEntryT);
constexpr JsonType kSaltEntryT = json_record_type(kSaltRegistryEntry);
constexpr JsonType kSaltEntryList = json_list_type(kSaltEntryT);
constexpr JsonFieldSpec kIonFileFields[] = {{"ions", &kIonEntryList}};
constexpr JsonFieldSpec kSaltFileFields[] = {{"salts", &kSaltEntryList}};

[[nodiscard]] PackResult<std::string> read_text(const std::string& path, std::string_view what) {
  auto read = sylo::core::read_regular_file(path);
  if (!read)
    return invalid_config(
        fmt::format("failed to read {} registry '{}': {}", what, path, read.error().reason()));
  return std::move(*read);
}

PackResult<JsonArray> read_file(const std::string& path, const JsonRecordSpec& spec,
                                std::string_view member, std::string_view what) {
  auto text = read_text(path, what);
  if (!text) return std::unexpected(text.error());
  auto doc = json_record_read(spec, *text);
  if (!doc)
    return invalid_config(
        fmt::format("failed to parse {} registry '{}': {}", what, path, doc.error().message));
  const JsonValue* list = doc->find(member);
  return list && list->is_array() ? std::get<JsonArray>(list->storage()) : JsonArray{};
}

// "ions.json" of the data directory, then the file the variable names.
template <typename Read>
auto load(std::string_view base, const char* variable, Read read) -> decltype(read(std::string{})) {
  auto entries = read((fs::path(pack_data_dir()) / base).string());
  if (!entries) return entries;
  if (const char* extra = std::getenv(variable)) {
    auto more = read(std::string(extra));
    if (!more) return more;
    for (auto& e : *more) entries->push_back(std::move(e));
  }
  return entries;
}

// Given once by the program that ships the data (the Python module, when
// it is imported).
std::string& given_data_dir() {
  static std::string dir;
  return dir;
}

}  // namespace

const JsonRecordSpec kIonRegistryEntry{"IonRegistryEntry", kIonEntryFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kSaltRegistryEntry{"SaltRegistryEntry", kSaltEntryFields,
                                        JsonKeyPolicy::Ignore};
const JsonRecordSpec kIonRegistryFile{"IonRegistryFile", kIonFileFields, JsonKeyPolicy::Ignore};
const JsonRecordSpec kSaltRegistryFile{"SaltRegistryFile", kSaltFileFields, JsonKeyPolicy::Ignore};

std::string pack_registry_key(std::string_view name) {
  std::string out(unicode_trim(name));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string pack_salt_lookup_key(std::string_view formula) {
  std::string out;
  for (char32_t c : unicode_chars(formula)) {
    if (unicode_trim(unicode_char_text(c)).empty()) continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    unicode_append(out, c);
  }
  return out;
}

void set_pack_data_dir(std::string dir) { given_data_dir() = std::move(dir); }

std::string pack_data_dir() {
  if (const char* dir = std::getenv("KELM_MD_PACK_DATA_DIR")) return dir;
  return given_data_dir();
}

std::string pack_data_template_path(std::string_view name) {
  return (fs::path(pack_data_dir()) / (std::string(name) + ".pdb")).string();
}

std::string pack_data_lammps_template_path(std::string_view name) {
  return (fs::path(pack_data_dir()) / (std::string(name) + ".lmp")).string();
}

bool pack_agent_water_template(std::string_view path) {
  for (std::string_view model : {"spce", "tip3p"})
    if (path == pack_data_lammps_template_path(model)) return true;
  return false;
}

PackResult<std::vector<IonRegistryEntry>> pack_read_ion_registry_file(const std::string& path) {
  auto list = read_file(path, kIonRegistryFile, "ions", "ion");
  if (!list) return std::unexpected(list.error());
  const fs::path dir = fs::path(path).parent_path();
  std::vector<IonRegistryEntry> out;
  for (const auto& v : *list) {
    IonRegistryEntry e;
    e.species = text_of(v.find("species"));
    e.aliases = texts_of(v.find("aliases"));
    e.template_path = text_of(v.find("template"));
    e.formula_symbol = text_of(v.find("formula_symbol"));
    e.charge_e = static_cast<std::int32_t>(int_of(v.find("charge_e")));
    e.mass_amu = number_of(v.find("mass_amu"));
    if (const JsonValue* k = v.find("topology_kind")) e.topology_kind = text_of(k);
    if (const JsonValue* n = v.find("atom_count"))
      e.atom_count = static_cast<std::uint64_t>(int_of(n));
    // Relative templates live beside the registry file that names them.
    if (!dir.empty() && !fs::path(e.template_path).is_absolute())
      e.template_path = (dir / e.template_path).string();
    out.push_back(std::move(e));
  }
  return out;
}

PackResult<std::vector<SaltRegistryEntry>> pack_read_salt_registry_file(const std::string& path) {
  auto list = read_file(path, kSaltRegistryFile, "salts", "salt");
  if (!list) return std::unexpected(list.error());
  std::vector<SaltRegistryEntry> out;
  for (const auto& v : *list)
    out.push_back({text_of(v.find("name")), texts_of(v.find("aliases")), text_of(v.find("formula")),
                   counts_of(v.find("species"))});
  return out;
}

PackResult<std::vector<IonRegistryEntry>> pack_load_ion_registry() {
  return load("ions.json", "KELM_MD_ION_REGISTRY", pack_read_ion_registry_file);
}

PackResult<std::vector<SaltRegistryEntry>> pack_load_salt_registry() {
  return load("salts.json", "KELM_MD_SALT_REGISTRY", pack_read_salt_registry_file);
}

PackResult<IonRegistry> pack_validate_ion_registry(std::vector<IonRegistryEntry> entries) {
  std::map<std::string, IonRegistryEntry> by_key;
  for (auto& e : entries) {
    std::string key = pack_registry_key(e.species);
    if (key.empty()) return invalid_config("ion registry species names cannot be empty");
    by_key.insert_or_assign(std::move(key), std::move(e));
  }
  IonRegistry reg;
  for (const auto& [key, e] : by_key) {
    const std::string& s = e.species;
    if (unicode_trim(e.template_path).empty())
      return invalid_config(fmt::format("ion registry entry '{}' is missing template", s));
    std::error_code ec;
    if (!fs::exists(fs::path(e.template_path), ec))
      return invalid_config(
          fmt::format("ion registry entry '{}' template does not exist: {}", s, e.template_path));
    if (unicode_trim(e.formula_symbol).empty())
      return invalid_config(fmt::format("ion registry entry '{}' is missing formula_symbol", s));
    if (e.charge_e == 0)
      return invalid_config(
          fmt::format("ion registry entry '{}' must define non-zero charge_e", s));
    if (!(e.mass_amu > 0.0))
      return invalid_config(
          fmt::format("ion registry entry '{}' must define positive mass_amu", s));
    if (e.topology_kind && *e.topology_kind != "polyatomic" && *e.topology_kind != "single_atom")
      return invalid_config(fmt::format(
          "ion registry entry '{}' has unsupported topology_kind '{}'", s, *e.topology_kind));
    if (e.atom_count && *e.atom_count == 0)
      return invalid_config(fmt::format("ion registry entry '{}' atom_count must be > 0", s));

    IonSpeciesRecord rec{s, e.template_path, e.formula_symbol, e.mass_amu, e.charge_e};
    reg.species_names.push_back(s);
    std::vector<std::string> names = e.aliases;
    names.push_back(s);
    for (const auto& name : names) {
      std::string k = pack_registry_key(name);
      if (k.empty())
        return invalid_config(fmt::format("ion registry entry '{}' has an empty alias", s));
      if (auto it = reg.by_alias.find(k); it != reg.by_alias.end()) {
        if (it->second.species == s) continue;
        return invalid_config(fmt::format("ion registry alias '{}' conflicts between '{}' and '{}'",
                                          name, it->second.species, s));
      }
      reg.by_alias.emplace(std::move(k), rec);
    }
    const std::string& sym = e.formula_symbol;
    if (reg.ambiguous_formula_symbols.contains(sym)) continue;
    auto [it, inserted] = reg.by_formula_symbol.try_emplace(sym, s);
    if (!inserted && it->second != s) {
      reg.by_formula_symbol.erase(it);
      reg.ambiguous_formula_symbols.insert(sym);
    }
  }
  return reg;
}

PackResult<void> pack_salt_species_check(const IonRegistry& ions,
                                         const std::map<std::string, std::uint64_t>& species) {
  if (species.empty()) return invalid_config("salt.species must include at least one ion species");
  // Summed wide and checked: a huge count must not wrap into a neutral sum.
  __int128 net = 0;
  bool cation = false;
  bool anion = false;
  for (const auto& [name, count] : species) {
    if (count == 0) return invalid_config("salt.species counts must be > 0");
    auto rec = pack_ion_registry_lookup(ions, name);
    if (!rec) return invalid_config(fmt::format("unsupported ion species '{}'",
                                                sylo::core::capped_value(name)));
    net += static_cast<__int128>(rec->charge_e) * static_cast<__int128>(count);  // |each| < 2^95
    cation = cation || rec->charge_e > 0;
    anion = anion || rec->charge_e < 0;
  }
  if (!cation || !anion)
    return invalid_config("salt must include at least one cation and one anion");
  if (net != 0) return invalid_config("salt formula/species must be charge neutral");
  return {};
}

std::optional<SaltRecord> pack_salt_formula_lookup(
    const std::map<std::string, SaltRecord>& by_formula, std::string_view formula) {
  auto it = by_formula.find(pack_salt_lookup_key(formula));
  if (it == by_formula.end()) return std::nullopt;
  return it->second;
}

PackResult<SaltRegistry> pack_validate_salt_registry(std::vector<SaltRegistryEntry> entries,
                                                     const IonRegistry& ions) {
  std::map<std::string, SaltRegistryEntry> by_key;
  for (auto& e : entries) {
    std::string key = pack_registry_key(e.name);
    if (key.empty()) return invalid_config("salt registry names cannot be empty");
    by_key.insert_or_assign(std::move(key), std::move(e));
  }
  SaltRegistry reg;
  for (const auto& [key, e] : by_key) {
    if (unicode_trim(e.formula).empty())
      return invalid_config(fmt::format("salt registry entry '{}' is missing formula", e.name));
    if (auto ok = pack_salt_species_check(ions, e.species); !ok) return std::unexpected(ok.error());
    SaltRecord rec{e.name, e.formula, e.species, std::nullopt};
    reg.salt_names.push_back(e.name);
    std::vector<std::string> names = e.aliases;
    names.push_back(e.name);
    for (const auto& name : names) {
      std::string k = pack_registry_key(name);
      if (k.empty())
        return invalid_config(fmt::format("salt registry entry '{}' has an empty alias", e.name));
      if (auto it = reg.by_alias.find(k); it != reg.by_alias.end()) {
        if (it->second.name == e.name) continue;
        return invalid_config(
            fmt::format("salt registry alias '{}' conflicts between '{}' and '{}'", name,
                        it->second.name.value_or(""), e.name));
      }
      reg.by_alias.emplace(std::move(k), rec);
    }
    reg.by_formula.insert_or_assign(pack_salt_lookup_key(e.formula), rec);
  }
  return reg;
}

PackResult<SaltRegistry> pack_build_salt_registry() {
  auto entries = pack_load_salt_registry();
  if (!entries) return std::unexpected(entries.error());
  const auto& ions = pack_cached_ion_registry();
  if (!ions) {
    // The kept text already carries its prefix; the salt failure shows it once.
    std::string_view kept = ions.error();
    if (kept.starts_with("invalid config: ")) kept.remove_prefix(16);
    return invalid_config(std::string(kept));
  }
  return pack_validate_salt_registry(std::move(*entries), *ions);
}

std::optional<IonSpeciesRecord> pack_ion_registry_lookup(const IonRegistry& registry,
                                                         std::string_view name) {
  auto it = registry.by_alias.find(pack_registry_key(name));
  if (it == registry.by_alias.end()) return std::nullopt;
  return it->second;
}

std::string pack_resolve_ion_template(const IonRegistry& registry, std::string_view species) {
  if (auto rec = pack_ion_registry_lookup(registry, species)) return rec->template_path;
  return pack_data_template_path(pack_registry_key(species));
}

std::optional<IonSpeciesRecord> pack_lookup_catalog_ion(const IonRegistry& catalog,
                                                        const JsonValue& custom_ion) {
  const std::string species = text_of(custom_ion.find("species"));
  auto rec = pack_ion_registry_lookup(catalog, species);
  if (!rec) return std::nullopt;
  rec->template_path = pack_resolve_ion_template(catalog, species);
  return rec;
}

const std::expected<IonRegistry, std::string>& pack_cached_ion_registry() {
  static const std::expected<IonRegistry, std::string> cell =
      []() -> std::expected<IonRegistry, std::string> {
    auto entries = pack_load_ion_registry();
    if (!entries) return std::unexpected(entries.error().to_string());
    auto reg = pack_validate_ion_registry(std::move(*entries));
    if (!reg) return std::unexpected(reg.error().to_string());
    return std::move(*reg);
  }();
  return cell;
}

const std::expected<SaltRegistry, std::string>& pack_cached_salt_registry() {
  static const std::expected<SaltRegistry, std::string> cell =
      []() -> std::expected<SaltRegistry, std::string> {
    auto reg = pack_build_salt_registry();
    if (!reg) return std::unexpected(reg.error().to_string());
    return std::move(*reg);
  }();
  return cell;
}

}  // namespace kelm::pack::agent

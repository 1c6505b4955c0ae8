// Element-wise conversions shared by the agent's catalog, handoff, chemistry
// and manifest code.

#include "kelm/pack/support.hpp"

#include "kelm/pack/manifest.hpp"
#include "values.hpp"

namespace kelm::pack::agent {

using namespace kelm::common;

// Converts single records between JSON and the agent's own types: a custom ion into a registry
// entry, a component into its files' digests, a copy number into chain numbers. The functions
// share no state and do not call one another. Members that are absent or of another type read as
// empty text or zero instead of failing, so required fields have to be checked elsewhere.
IonRegistryEntry pack_custom_ion_entry(const JsonValue& c) {
  IonRegistryEntry e;
  e.species = text_of(c.find("species"));
  e.aliases = texts_of(c.find("aliases"));
  e.template_path = text_of(c.find("template"));
  e.formula_symbol = text_of(c.find("formula_symbol"));
  e.charge_e = static_cast<std::int32_t>(int_of(c.find("charge_e")));
  e.mass_amu = number_of(c.find("mass_amu"));
  return e;
}

JsonValue pack_component_input_digests(const JsonValue& record) {
  auto digest = [&](std::string_view key, bool main_file) {
    const auto path = opt_text_of(record.find(key));
    // For the side files an empty path counts as no file; only the main coordinates path is tried
    // even when empty.
    if (!path || (!main_file && path->empty())) return JsonValue();
    auto d = file_sha256_digest(*path);
    // A file that cannot be hashed gives null, not an error.
    return d ? JsonValue(*d) : JsonValue();
  };
  const JsonValue* name = record.find("name");
  return JsonValue(JsonObject{
      {"name", name ? *name : JsonValue()},
      {"coordinates", digest("path", true)},
      {"topology", digest("topology", false)},
      {"topology_graph", digest("topology_graph", false)},
      {"charge_manifest", digest("charge_manifest", false)},
      {"build_manifest", digest("build_manifest", false)},
  });
}

JsonValue pack_chain_instance_mapping(std::uint64_t chains, std::uint64_t copy_index) {
  JsonArray source, packed;
  for (std::uint64_t c = 1; c <= chains; ++c) source.emplace_back(c);
  // Packed chain numbers run on from copy to copy. With 2 chains, copy_index 1 starts after 2 and
  // lists 3 and 4, under the one-based copy number 2.
  const std::uint64_t first = copy_index * chains;
  for (std::uint64_t c = 1; c <= std::max<std::uint64_t>(chains, 1); ++c)
    packed.emplace_back(first + c);
  return JsonValue(JsonObject{{"copy_index", JsonValue(copy_index + 1)},
                              {"source_chain_indices", JsonValue(std::move(source))},
                              {"packed_chain_indices", JsonValue(std::move(packed))}});
}

JsonMember pack_ion_template_entry(const IonRegistry& ions, const std::string& species) {
  return {species, JsonValue(pack_resolve_ion_template(ions, species))};
}

std::vector<std::string> pack_formula_multi_symbols(const IonRegistry& ions) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<std::string> out;
  for (const auto& [sym, species] : ions.by_formula_symbol) {
    // Judged by shape, not by a table of elements: "K" and "Na" pass, while "NH4" and "SO4" are
    // returned.
    const bool element =
        (sym.size() == 1 && upper(sym[0])) || (sym.size() == 2 && upper(sym[0]) && lower(sym[1]));
    if (!element) out.push_back(sym);
  }
  return out;
}

}  // namespace kelm::pack::agent

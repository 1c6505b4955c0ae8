#pragma once
// Element-wise conversions the packing agent shares between its catalog,
// polymer handoff, chemistry resolution and manifest assembly.

#include <cstdint>
#include <string>
#include <vector>

#include "kelm/common/json.hpp"
#include "kelm/pack/registry.hpp"

namespace kelm::pack::agent {

// A request's custom ion species (read CustomIonSpeciesRequest) as a
// registry entry; topology kind and atom count left empty.
IonRegistryEntry pack_custom_ion_entry(const kelm::common::JsonValue& custom_ion);
// Name and file digests of one component inventory record: its coordinates
// always, its topology, graph, charge manifest and build manifest when named;
// a file that cannot be read gives null.
kelm::common::JsonValue pack_component_input_digests(
    const kelm::common::JsonValue& component_record);
// Chain mapping of copy `copy_index` (0-based) of a molecule with `chains`
// chains: source chains 1..n, packed chains i·n + 1 .. i·n + max(n, 1).
kelm::common::JsonValue pack_chain_instance_mapping(std::uint64_t chains, std::uint64_t copy_index);
// The member species → its template structure path.
kelm::common::JsonMember pack_ion_template_entry(const IonRegistry& ions,
                                                 const std::string& species);
// Formula symbols of the registry that are not plain element symbols, in key order.
std::vector<std::string> pack_formula_multi_symbols(const IonRegistry& ions);

}  // namespace kelm::pack::agent

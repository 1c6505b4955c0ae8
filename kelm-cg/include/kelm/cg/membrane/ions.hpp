#pragma once
// Single-bead ion species named in build requests (Na, Na+, SOD, Cl-, CLA ...)
// and the molecule-name key shared by every name lookup of the builder.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace kelm::cg {

struct IonSpecies {
  std::string_view molecule_name;
  std::string_view atom_name;
  std::int32_t charge_e = 0;
  std::int32_t nominal_charge_e = 0;  // +1 cations, -1 anions
};

// ASCII letters and digits of a name, letters upper-cased; the rest dropped.
std::string normalize_molecule_key(std::string_view name);

std::optional<IonSpecies> resolve_ion_species(std::string_view name);

// The atom names the species of one molecule name give its bead (NA: NA and
// Na+), each once; empty for a name no species has.
std::vector<std::string_view> ion_bead_names(std::string_view molecule);

// Every species' molecule name, in table order, each once.
std::vector<std::string_view> ion_molecule_names();

// First five ASCII letters or digits, upper-cased; "ION" when there are none.
std::string fallback_ion_residue_name(std::string_view name);

struct IonComponent;

// An ion component with its bead and display (residue) names resolved.
struct ResolvedIonComponent {
  std::string name;
  std::string bead_name;
  std::string display_name;
  float ratio = 1.0f;
  std::int32_t charge_e = 0;
};

// Per component: a known species gives its names, and its charge when the
// component's is 0; an unknown name gives the fallback name for both.
std::vector<ResolvedIonComponent> resolve_ion_components(std::span<const IonComponent> components);

}  // namespace kelm::cg

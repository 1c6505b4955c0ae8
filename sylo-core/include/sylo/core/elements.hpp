#pragma once
// Element symbols and masses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sylo::core {

// One element: its symbol, atomic number and standard atomic weight (u).
// Elements without a standard weight carry the mass number of their
// longest-lived isotope.
struct ElementRecord {
  std::string_view symbol;
  std::uint8_t atomic_number;
  double mass;
};

// The 118 elements in order of atomic number (H first).
std::span<const ElementRecord> element_table() noexcept;

// Element of a symbol spelled exactly as in the table ("Ca", not "CA"); "D"
// is deuterium (atomic number 1, 2.014 u), outside the table of elements.
const ElementRecord* element_by_symbol(std::string_view symbol) noexcept;

// Element of an atomic number 1..118; null otherwise.
const ElementRecord* element_by_number(int atomic_number) noexcept;

// Mass (u) of a symbol spelled exactly as in the table ("Ca", not "CA", and
// "D"); 0 for any other text.
float element_mass_by_symbol(std::string_view symbol);

// The element whose standard weight lies nearest the mass, within 0.015 u;
// none when two lie as near (or for a NaN). 39.948 is argon; 14.027 (CH2),
// 32.0 and 35.5 name none.
std::optional<std::string> element_symbol_from_mass(float mass);

// Element of an atom type given by its label (a force-field type name, a
// LAMMPS Masses comment; may be empty) and its mass (NaN or exactly 1.0, the
// placeholder of LAMMPS lj units, for none):
// - a label that is a symbol in any letter case, when no mass is given or the
//   mass lies within 1 u of its weight ("Fe", "FE" at 55.845; "CA" at 12.011
//   and "Na" at 72 are not calcium or sodium);
// - the label's first letter when it is H, C, N, O, P or S and the mass lies
//   from that element's weight to 4.1 u above it ("CH3", "CT", "HO", "OH"),
//   except for numbered types (opls_164), whose letters say nothing;
// - else the mass alone, as element_symbol_from_mass; none without a mass.
std::optional<std::string> element_symbol_from_type(std::string_view label, float mass);

// First ASCII letter upper-cased, then the second ASCII letter (if any)
// lower-cased; every other character is skipped. "CA" gives "Ca", "OW" "Ow".
std::optional<std::string> guess_element_from_name(std::string_view text);
std::optional<std::string> normalize_element_field(std::string_view text);

// Table symbol matching the trimmed text regardless of case ("CL" -> "Cl",
// "d" -> "D"), or none when the text is not a known symbol.
std::optional<std::string_view> element_lookup_symbol(std::string_view text);

// Covalent radius (Å) of an element symbol in any case, trimmed ("Fe", "FE",
// " cl "; "D" is hydrogen's), from the one table every bond guess uses;
// none for a text that names no element, or an element past curium.
std::optional<double> covalent_radius_of_element(std::string_view symbol);

// The first ASCII letter of the text, upper-cased ("CA" -> "C", "1HB" -> "H").
std::optional<std::string> element_first_letter(std::string_view text);

}  // namespace sylo::core

/*
 * Translates ion names into species with a molecule name, a bead name and a charge, and lists the
 * names known for them. resolve_ion_species does the lookup, and resolve_ion_components builds on
 * it with a fallback for unknown names. The listing functions read the same table and signed
 * entries, so a new table row reaches lookups and listings together.
 */
#include "kelm/cg/membrane/ions.hpp"

#include "kelm/cg/membrane/neutralize.hpp"

#include <algorithm>
#include <array>

#include "kelm/common/unicode_text.hpp"

namespace kelm::cg {
namespace {

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

struct IonRow {
  std::string_view key;
  IonSpecies species;
};

// Keys are compared with the output of normalize_molecule_key, so they must be upper-case letters
// and digits. A key may differ from both names: "ID" gives molecule IOD with bead ID.
constexpr std::array<IonRow, 20> kIonTable{{
    {"K", {"K", "K", 1, 1}},           {"NA", {"NA", "NA", 1, 1}},
    {"MG", {"MG", "MG", 2, 1}},        {"CA", {"CA", "CA", 2, 1}},
    {"CL", {"CL", "CL", -1, -1}},      {"BR", {"BR", "BR", -1, -1}},
    {"ID", {"IOD", "ID", -1, -1}},     {"SOD", {"SOD", "SOD", 1, 1}},
    {"NAW", {"NaW", "NaW", 1, 1}},     {"TMA", {"TMA", "TMA", 1, 1}},
    {"CLA", {"CLA", "CLA", -1, -1}},   {"CLW", {"ClW", "ClW", -1, -1}},
    {"IOD", {"IOD", "ID", -1, -1}},    {"ACE", {"ACE", "CL", -1, -1}},
    {"BF4", {"BF4", "BF4", -1, -1}},   {"PF6", {"PF6", "PF6", -1, -1}},
    {"SCN", {"SCN", "SCN", -1, -1}},   {"CLO", {"CLO4", "CLO", -1, -1}},
    {"CLO4", {"CLO4", "CLO", -1, -1}}, {"NO3", {"NO3", "NO3", -1, -1}},
}};

constexpr IonSpecies kSodiumSigned{"NA", "Na+", 1, 1};
constexpr IonSpecies kChlorideSigned{"CL", "Cl-", -1, -1};

}  // namespace

// Drops everything but ASCII letters and digits: "na+" becomes "NA". The result can be empty.
std::string normalize_molecule_key(std::string_view name) {
  std::string key;
  for (char c : name)
    if (ascii_alnum(c)) key.push_back(ascii_upper(c));
  return key;
}

// The order of the checks matters. "Na" gives bead Na+ while "NA" falls through to the table and
// gives bead NA. "CA+" must be caught before normalizing, which would strip the sign and find CA
// with charge 2.
std::optional<IonSpecies> resolve_ion_species(std::string_view name) {
  const std::string_view t = common::unicode_trim(name);
  // The signed spellings keep their sign in the atom name.
  if (t == "Na") return kSodiumSigned;
  if (t == "Cl") return kChlorideSigned;
  std::string u(t);
  for (char& c : u) c = ascii_upper(c);
  if (u == "NA+") return kSodiumSigned;
  if (u == "NC3" || u == "NC3+") return IonSpecies{"NC3+", "NC3", 1, 1};
  if (u == "CA+") return IonSpecies{"CA+", "CA+", 1, 1};
  if (u == "CL-") return kChlorideSigned;
  const std::string key = normalize_molecule_key(name);
  for (const auto& row : kIonTable)
    if (row.key == key) return row.species;
  return std::nullopt;
}

// Collects the distinct bead names of one molecule: "NA" gives NA and Na+. The views point at
// string literals, so they stay valid.
std::vector<std::string_view> ion_bead_names(std::string_view molecule) {
  std::vector<std::string_view> out;
  const std::string key = normalize_molecule_key(molecule);
  const auto add = [&](const IonSpecies& s) {
    if (normalize_molecule_key(s.molecule_name) == key &&
        std::find(out.begin(), out.end(), s.atom_name) == out.end())
      out.push_back(s.atom_name);
  };
  for (const auto& row : kIonTable) add(row.species);
  add(kSodiumSigned);
  add(kChlorideSigned);
  return out;
}

std::vector<std::string_view> ion_molecule_names() {
  std::vector<std::string_view> out;
  const auto add = [&](std::string_view n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  for (const auto& row : kIonTable) add(row.species.molecule_name);
  add(kSodiumSigned.molecule_name);
  add(kChlorideSigned.molecule_name);
  return out;
}

// Keeps the first five ASCII letters or digits in upper case, so "my-ligand" becomes "MYLIG". A
// name without any gives "ION".
std::string fallback_ion_residue_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (out.size() == 5) break;
    if (ascii_alnum(c)) out.push_back(ascii_upper(c));
  }
  return out.empty() ? std::string("ION") : out;
}

std::vector<ResolvedIonComponent> resolve_ion_components(std::span<const IonComponent> components) {
  std::vector<ResolvedIonComponent> out;
  for (const auto& ic : components) {
    ResolvedIonComponent c;
    c.name = ic.name;
    c.ratio = ic.ratio;
    c.charge_e = ic.charge_e;
    if (const auto ion = resolve_ion_species(ic.name)) {
      c.bead_name = ion->atom_name;
      c.display_name = ion->molecule_name;
      // A charge of 0 means "not given" for a known ion and takes the species' charge. Unknown
      // names keep the charge they came with.
      if (ic.charge_e == 0) c.charge_e = ion->charge_e;
    } else {
      c.bead_name = c.display_name = fallback_ion_residue_name(ic.name);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kelm::cg

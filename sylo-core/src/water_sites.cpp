/*
 * Sorts the atoms of water molecules into oxygens, hydrogens and massless extra sites, and assigns
 * each to its oxygen. water_layout handles regular, consecutive molecules by position alone, while
 * water_pairs matches atoms to oxygens by distance. system_clear_named_water_sites edits the
 * system itself, blanking element and mass of atoms whose names mark them as sites.
 */
#include "sylo/core/water_sites.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sylo/core/ascii.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/residue_names.hpp"

namespace sylo::core {

bool common_biomolecular_element(std::string_view symbol) {
  static constexpr std::array<std::string_view, 22> kCommon{
      "H", "D", "C", "N", "O", "S", "P", "F", "CL", "BR", "I",
      "NA", "K", "MG", "CA", "ZN", "FE", "CU", "LI", "CS", "RB", "SE"};
  const std::string upper = ascii_upper(symbol);
  return std::ranges::find(kCommon, upper) != kCommon.end();
}

// Accepts only one oxygen, two hydrogens and one or two atoms that are no common element. O, H, H,
// M gives index 3, while O, H, H, NA gives nothing, since a real element rules out a water with
// extra sites.
std::vector<std::size_t> water_extra_sites(std::span<const std::string_view> elements) {
  if (elements.size() < 4 || elements.size() > 5) return {};
  std::size_t oxygens = 0, hydrogens = 0;
  std::vector<std::size_t> sites;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string e = ascii_upper(elements[i]);
    if (e == "O")
      ++oxygens;
    else if (e == "H")
      ++hydrogens;
    else if (e.empty() || !common_biomolecular_element(e))
      sites.push_back(i);
    else
      return {};
  }
  if (oxygens != 1 || hydrogens != 2) return {};
  return sites;
}

bool water_site_atom(const System& sys, std::size_t atom) {
  // Zero mass alone is not enough: a known element symbol makes this return false, and water_part
  // then decides by the symbol.
  if (atom >= sys.atoms.mass.size() || sys.atoms.mass[atom] != 0.0f) return false;
  if (atom >= sys.atoms.element.size()) return true;
  return !element_lookup_symbol(sys.text_or_empty(sys.atoms.element[atom]));
}

WaterPart water_part(const System& sys, std::size_t atom) {
  if (water_site_atom(sys, atom)) return WaterPart::Site;
  const std::string e = atom_symbol(sys, atom);
  if (e == "O") return WaterPart::Oxygen;
  if (e == "H") return WaterPart::Hydrogen;
  // Reached by massless atoms that carry a known element other than oxygen or hydrogen; they count
  // as sites as well.
  if (atom < sys.atoms.mass.size() && sys.atoms.mass[atom] == 0.0f) return WaterPart::Site;
  return WaterPart::Other;
}

// Works only if the parts split into equal consecutive blocks with one oxygen each, at most two
// hydrogens and otherwise sites. Eight parts with two oxygens make blocks of four; with the oxygen
// first in each, the result is 0, 0, 0, 0, 4, 4, 4, 4. Any deviation gives an empty optional.
std::optional<std::vector<std::uint32_t>> water_layout(std::span<const WaterPart> parts) {
  const std::size_t n = parts.size();
  const std::size_t oxygens = std::ranges::count(parts, WaterPart::Oxygen);
  if (oxygens == 0 || n % oxygens != 0) return std::nullopt;
  const std::size_t size = n / oxygens;
  std::vector<std::uint32_t> out(n, kNoWaterOxygen);
  for (std::size_t m = 0; m < n; m += size) {
    std::size_t o = 0, h = 0, at = m;
    for (std::size_t k = m; k < m + size; ++k) {
      if (parts[k] == WaterPart::Other) return std::nullopt;
      o += parts[k] == WaterPart::Oxygen;
      h += parts[k] == WaterPart::Hydrogen;
      if (parts[k] == WaterPart::Oxygen) at = k;
    }
    if (o != 1 || h > 2) return std::nullopt;
    for (std::size_t k = m; k < m + size; ++k) out[k] = static_cast<std::uint32_t>(at);
  }
  return out;
}

std::vector<std::uint32_t> water_pairs(std::span<const WaterPart> parts,
                                       std::vector<WaterContact> contacts) {
  std::vector<std::uint32_t> out(parts.size(), kNoWaterOxygen);
  // An oxygen is its own partner; atoms that find none keep kNoWaterOxygen.
  for (std::size_t k = 0; k < parts.size(); ++k)
    if (parts[k] == WaterPart::Oxygen) out[k] = static_cast<std::uint32_t>(k);
  std::erase_if(contacts, [&](const WaterContact& c) {
    // Written as a negated comparison so that a NaN distance is dropped too. It would otherwise
    // break the ordering that the sort relies on.
    return !(c.d2 <= kWaterReach * kWaterReach) || c.atom >= parts.size() ||
           c.oxygen >= parts.size() || parts[c.oxygen] != WaterPart::Oxygen ||
           (parts[c.atom] != WaterPart::Hydrogen && parts[c.atom] != WaterPart::Site);
  });
  std::ranges::sort(contacts, [](const WaterContact& a, const WaterContact& b) {
    // Ties are broken by atom and then oxygen, so the result does not depend on the order in which
    // contacts arrive.
    if (a.d2 != b.d2) return a.d2 < b.d2;
    return a.atom != b.atom ? a.atom < b.atom : a.oxygen < b.oxygen;
  });
  std::vector<std::uint8_t> hydrogens(parts.size(), 0), sites(parts.size(), 0);
  for (const WaterContact& c : contacts) {
    // Contacts come nearest first, so the first one accepted settles the atom. If that oxygen is
    // already full, the atom stays open for a later, more distant contact.
    if (out[c.atom] != kNoWaterOxygen) continue;
    // Hydrogens and sites are counted apart, two of each per oxygen, so a close site cannot take a
    // hydrogen's place.
    std::uint8_t& taken =
        parts[c.atom] == WaterPart::Hydrogen ? hydrogens[c.oxygen] : sites[c.oxygen];
    if (taken >= 2) continue;
    ++taken;
    out[c.atom] = c.oxygen;
  }
  return out;
}

std::size_t system_clear_named_water_sites(System& sys) {
  const std::size_t n = std::min(sys.n_atoms(), sys.atoms.element.size());
  if (n == 0 || sys.atoms.name.size() < n || sys.atoms.resname.size() < n) return 0;
  // By name and residue-name ids: the lists are asked once per text.
  std::vector<std::int8_t> site_name(sys.strings.size(), -1), water(sys.strings.size(), -1);
  auto ask = [&](std::vector<std::int8_t>& memo, std::uint32_t id, auto&& f) {
    if (id >= memo.size()) return f(sys.text_or_empty(id));
    if (memo[id] < 0) memo[id] = f(sys.text_or_empty(id)) ? 1 : 0;
    return memo[id] == 1;
  };
  auto named = [&](std::size_t a) {
    return ask(site_name, sys.atoms.name[a], [](std::string_view t) { return is_water_site_name(t); });
  };
  bool any_named = false;
  // Systems with no site names stop here and skip the residue index altogether.
  for (std::size_t a = 0; a < n && !any_named; ++a) any_named = named(a);
  if (!any_named) return 0;
  const std::vector<std::uint32_t> residue = system_residue_index(sys);
  std::size_t changed = 0;
  std::optional<std::uint32_t> empty;
  for (std::size_t b = 0, e = 0; b < n; b = e) {
    bool any = false;
    for (e = b; e < n && residue[e] == residue[b]; ++e) any = any || named(e);
    if (!any || !ask(water, sys.atoms.resname[b],
                     [](std::string_view t) { return is_water_residue_name(t); }))
      continue;
    bool oxygen = false;
    for (std::size_t a = b; a < e && !oxygen; ++a)
      oxygen = !named(a) && atom_symbol(sys, a) == "O";
    if (!oxygen) continue;
    for (std::size_t a = b; a < e; ++a) {
      if (!named(a)) continue;
      const bool blank = sys.text_or_empty(sys.atoms.element[a]).empty();
      const bool weighs = a < sys.atoms.mass.size() && sys.atoms.mass[a] != 0.0f;
      // Atoms already blank and massless are passed over, so the returned count covers only atoms
      // that were altered.
      if (blank && !weighs) continue;
      if (!empty) empty = sys.strings.intern("");
      sys.atoms.element[a] = *empty;
      if (a < sys.atoms.mass.size()) sys.atoms.mass[a] = 0.0f;
      ++changed;
    }
  }
  return changed;
}

}  // namespace sylo::core

#include "sylo/core/water_sites.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sylo/core/ascii.hpp"
#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"

namespace sylo::core {

bool common_biomolecular_element(std::string_view symbol) {
  static constexpr std::array<std::string_view, 22> kCommon{
      "H", "D", "C", "N", "O", "S", "P", "F", "CL", "BR", "I",
      "NA", "K", "MG", "CA", "ZN", "FE", "CU", "LI", "CS", "RB", "SE"};
  const std::string upper = ascii_upper(symbol);
  return std::ranges::find(kCommon, upper) != kCommon.end();
}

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
  if (atom >= sys.atoms.mass.size() || sys.atoms.mass[atom] != 0.0f) return false;
  if (atom >= sys.atoms.element.size()) return true;
  return !element_lookup_symbol(sys.text_or_empty(sys.atoms.element[atom]));
}

WaterPart water_part(const System& sys, std::size_t atom) {
  if (water_site_atom(sys, atom)) return WaterPart::Site;
  const std::string e = atom_symbol(sys, atom);
  if (e == "O") return WaterPart::Oxygen;
  if (e == "H") return WaterPart::Hydrogen;
  if (atom < sys.atoms.mass.size() && sys.atoms.mass[atom] == 0.0f) return WaterPart::Site;
  return WaterPart::Other;
}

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
  for (std::size_t k = 0; k < parts.size(); ++k)
    if (parts[k] == WaterPart::Oxygen) out[k] = static_cast<std::uint32_t>(k);
  std::erase_if(contacts, [&](const WaterContact& c) {
    return !(c.d2 <= kWaterReach * kWaterReach) || c.atom >= parts.size() ||
           c.oxygen >= parts.size() || parts[c.oxygen] != WaterPart::Oxygen ||
           (parts[c.atom] != WaterPart::Hydrogen && parts[c.atom] != WaterPart::Site);
  });
  std::ranges::sort(contacts, [](const WaterContact& a, const WaterContact& b) {
    if (a.d2 != b.d2) return a.d2 < b.d2;
    return a.atom != b.atom ? a.atom < b.atom : a.oxygen < b.oxygen;
  });
  std::vector<std::uint8_t> hydrogens(parts.size(), 0), sites(parts.size(), 0);
  for (const WaterContact& c : contacts) {
    if (out[c.atom] != kNoWaterOxygen) continue;
    std::uint8_t& taken =
        parts[c.atom] == WaterPart::Hydrogen ? hydrogens[c.oxygen] : sites[c.oxygen];
    if (taken >= 2) continue;
    ++taken;
    out[c.atom] = c.oxygen;
  }
  return out;
}

}  // namespace sylo::core

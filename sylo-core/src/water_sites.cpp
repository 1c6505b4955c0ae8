#include "sylo/core/water_sites.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "sylo/core/ascii.hpp"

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

}  // namespace sylo::core

#pragma once
// A water model's molecule told by its atoms: one O, two H and the extra
// sites four- and five-site models add (TIP4P's M, TIP5P's lone pairs, a
// GROMACS virtual site VS1), in any order and wherever its atoms lie.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sylo/core/system.hpp"

namespace sylo::core {

// An extra site of a water: an atom of no mass whose element text names
// no element (none, EP, gemmi's X), whatever its name (SWM4-NDP's and
// CHARMM's OM read as oxygen by name).
bool water_site_atom(const System& sys, std::size_t atom);

// What an atom is to a water: a site (water_site_atom: TIP4P's M, TIP5P's
// lone pairs, an OM), its O or an H (atom_symbol's, so D is H), another
// atom that weighs nothing (a site too), or another atom.
enum class WaterPart : std::uint8_t { Oxygen, Hydrogen, Site, Other };
WaterPart water_part(const System& sys, std::size_t atom);

// The one rule that splits a residue holding several waters (is a water by
// name or by its O, H and sites), for the implied bonds and for the grouped
// plans alike:
// - laid out one molecule after another, each of the same size with one O,
//   at most two H and the rest sites (in any order within it): by layout,
//   whatever the positions (water_layout);
// - else by where the atoms lie (water_pairs): each H and site with the
//   nearest O within kWaterReach, nearest pairs first, no O taking more than
//   two H or two sites.

// The longest O-H bond or O-site distance of a water model, with room for
// a stretched bond (Å).
inline constexpr double kWaterReach = 1.3;
inline constexpr std::uint32_t kNoWaterOxygen = 0xffffffffu;

// By layout: for each atom of the residue, the position (into `parts`) of
// its molecule's O; none where the residue is not so laid out.
std::optional<std::vector<std::uint32_t>> water_layout(std::span<const WaterPart> parts);

// A candidate pair: an H or site and an O of the residue (positions into
// its parts), with their squared distance in the caller's metric (plain or
// nearest image).
struct WaterContact {
  double d2;
  std::uint32_t atom, oxygen;
};
// By position: for each atom, the position of its O (an O its own), or
// kNoWaterOxygen for an H or site no O takes and for other atoms. Contacts
// beyond kWaterReach are ignored; ties go to the lower positions.
std::vector<std::uint32_t> water_pairs(std::span<const WaterPart> parts,
                                       std::vector<WaterContact> contacts);

// Whether an element symbol (any case) is one biomolecular systems hold
// commonly: H, D, C, N, O, S, P, the halogens, the alkali ions, Mg, Ca, Zn,
// Fe, Cu and Se. A name read as any other in a water or a polymer is more
// likely a site named like it (MN1, VS1, HO).
bool common_biomolecular_element(std::string_view symbol);

// The extra sites of a molecule whose atoms read as `elements` (symbols in
// any case, the empty text for none): positions into `elements` of its one
// or two atoms besides one O and two H, where each reads as no element or
// as an element no biomolecule commonly holds (VS1 as vanadium); empty for
// any other molecule (a formaldehyde's C, a sodium beside a water, a
// polarisable water's S shell make no such water).
std::vector<std::size_t> water_extra_sites(std::span<const std::string_view> elements);

// A water model's site name (MW, EPW, OM, M1 ...: is_water_site_name) in
// a water residue that holds its O (another atom read as O) is a site
// whatever its element text says (MW written as O by a writer that fills
// the column from the name): its element is cleared and it weighs 0.
// Returns how many atoms changed.
std::size_t system_clear_named_water_sites(System& sys);

}  // namespace sylo::core

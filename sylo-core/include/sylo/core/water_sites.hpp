#pragma once
// A water model's molecule told by its atoms: one O, two H and the extra
// sites four- and five-site models add (TIP4P's M, TIP5P's lone pairs, a
// GROMACS virtual site VS1), in any order and wherever its atoms lie.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace sylo::core {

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

}  // namespace sylo::core

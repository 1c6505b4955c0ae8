#pragma once
// Per-atom decisions of the surface plans, taken once from the System (and,
// where it has neither every bond nor reference positions, the run's first
// frame): element symbol, bonded-neighbour count, LCPO typing and the
// sampled-sphere radii under the three radius sources.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylo/core/error.hpp"
#include "sylo/core/system.hpp"

namespace sylo::engine {

enum class RadiiMode : std::uint8_t { Gb = 0, Parse = 1, Vdw = 2 };

// Trimmed (Unicode space), ASCII-lower-cased "gb", "parse" or "vdw".
std::optional<RadiiMode> parse_radii_mode(std::string_view text);

struct LcpoAtomType {
  double radius = 0.0;
  double p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0;
};

// Recognised element text, else CL/MG from the name's first two characters,
// else the name's first character (possibly empty, possibly not a letter).
std::string surface_element(const core::System& sys, std::size_t atom);

// Bonds of the atom: where the System's list is complete, those; else the
// listed ones with those its residues imply and, in the reference
// positions, those distances give (residue_bonds.hpp).
std::size_t count_bonded_neighbours(const core::System& sys, std::size_t atom, bool heavy_only);

// Radius and coefficients by element and bonds; the N3, O, O2 and SH rows
// test the AMBER atom type where the System holds AMBER types, else the type
// the residue and atom names (amino acids) or the bonds (other residues)
// give, else the name.
LcpoAtomType lcpo_atom_type(const core::System& sys, std::size_t atom);

// The warning that names the sites of `atoms` a surface leaves out (the
// particles of no element and no mass, core::massless_site: they have no
// surface and bury none; up to eight, "name of resname resid"); empty where
// there are none.
std::string massless_sites_note(const core::System& sys, std::span<const std::uint32_t> atoms);

// One radius per atom, max(m + offset, 0), m from the custom list, the
// System's radius column of the mode, or the mode's element table.
core::TrajResult<std::vector<double>> assign_surface_radii(
    const core::System& sys, std::span<const std::uint32_t> atoms,
    const std::optional<std::vector<float>>& custom, RadiiMode mode, double offset);

}  // namespace sylo::engine

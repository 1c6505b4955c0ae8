#pragma once
// The element an atom's name gives where no column names one: the one
// guesser readers, the implied bonds, surface typing and docking share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sylo/core/residue_names.hpp"  // amino_acid_residue, polymer_residue

namespace sylo::core {

// Where a PDB name shorter than four characters starts, which the format
// sets by its element: a two-letter element's from column 13, a one-letter
// element's from column 14. Unknown for other names and formats.
enum class NamePlacement : std::uint8_t { Unknown, Column13, Column14 };

// The symbol of a name no table knows: no element and no mass, but an atom
// (it bonds and takes surface area), not a massless site.
inline constexpr std::string_view kUnknownElement = "X";

// The element of an atom from its name, its residue's name, whether it is
// alone in its residue and its PDB placement:
// - an ion (alone in its residue or named like it, outside proteins and
//   nucleic acids) by the CHARMM/AMBER ion names (SOD, POT, CLA ...) or the
//   symbol its letters spell (NA, CA, K);
// - a name placed from column 13 is the two-letter element its first two
//   letters spell (an amino acid's CA excepted);
// - a name a standard residue's table holds (CA, CD, NE, OG1 of an amino
//   acid) is its first letter's element;
// - a name whose first two letters spell an element no H, C, N, O, P or S
//   name of a residue or ligand starts with (SE, SI, CL, BR, FE, CU, NI and
//   every element whose first letter is none: AL, AS, AU, ZN, MG ...) is
//   that element; CA, CD, NA, HG, NE, CO and the like are not;
// - one placed from column 14 (and not named like its residue) the
//   one-letter element its first letter is;
// - otherwise H, C, N, O, P, S or D by its first letter, whatever follows
//   (CB, OW, CAA, NAB, C1A); B, F, I, K, U, V, W, Y only with no letter
//   after it (F1, I2) or followed by A or B and one more letter, as the
//   chemical component dictionary names large ligands' atoms (FAA, FBC).
// Returns none for a name without a letter; the empty text (no element, a
// site) for a water's OM and a name whose first letter is M, E or L (MW,
// EP, LP: virtual sites and lone pairs); kUnknownElement for any other
// name ("foo", X1, Q2).
std::optional<std::string> guess_element(std::string_view name, std::string_view resname,
                                         bool alone_in_residue,
                                         NamePlacement placement = NamePlacement::Unknown);

}  // namespace sylo::core

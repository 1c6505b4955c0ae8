#pragma once
// OpenMM force-field XML: the accepted subset read into AMBER units, atom
// resolution through residue templates and best-match bonded lookups.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm/build/error.hpp"

namespace kelm::build {

struct FfxmlAny {
  friend bool operator==(const FfxmlAny&, const FfxmlAny&) = default;
};
struct FfxmlType {
  std::string name;
  friend bool operator==(const FfxmlType&, const FfxmlType&) = default;
};
struct FfxmlClass {
  std::string name;
  friend bool operator==(const FfxmlClass&, const FfxmlClass&) = default;
};
using FfxmlAtomKey = std::variant<FfxmlAny, FfxmlType, FfxmlClass>;

struct FfxmlAtomType {
  std::string atom_class;
  std::string element;
  float mass = 0.0f;
};
struct FfxmlResidueAtom {
  std::string name;
  std::string type;
  std::optional<float> charge;
};
struct FfxmlResidueTemplate {
  std::map<std::string, FfxmlResidueAtom> atoms;
};
struct FfxmlNonbondedParams {
  std::optional<float> charge;
  float sigma = 0.0f;    // Å
  float epsilon = 0.0f;  // kcal/mol
};
struct FfxmlHarmonicBond {
  std::array<FfxmlAtomKey, 2> keys;
  float length = 0.0f;  // Å
  float k = 0.0f;       // kcal/mol/Å², for ½k(x - x0)²
};
struct FfxmlHarmonicAngle {
  std::array<FfxmlAtomKey, 3> keys;
  float angle = 0.0f;  // radians
  float k = 0.0f;      // kcal/mol/rad², for ½k(x - x0)²
};
struct FfxmlTorsionTerm {
  float periodicity = 0.0f;
  float phase = 0.0f;  // radians
  float k = 0.0f;      // kcal/mol
};
struct FfxmlTorsion {
  std::array<FfxmlAtomKey, 4> keys;
  std::vector<FfxmlTorsionTerm> terms;
};

struct FfxmlForceField {
  std::map<std::string, FfxmlAtomType> atom_types;
  std::map<std::string, FfxmlResidueTemplate> residues;
  std::vector<FfxmlHarmonicBond> bonds;
  std::vector<FfxmlHarmonicAngle> angles;
  std::vector<FfxmlTorsion> propers;
  std::vector<FfxmlTorsion> impropers;
  std::map<std::string, FfxmlNonbondedParams> nonbonded_by_type;
  std::map<std::string, FfxmlNonbondedParams> nonbonded_by_class;
  float scee = 1.2f;
  float scnb = 2.0f;
  bool charges_from_residues = false;
};

struct FfxmlAtomParams {
  std::string type;
  std::string atom_class;
  std::string element;
  float mass = 0.0f;
  float charge = 0.0f;
  float sigma = 0.0f;
  float epsilon = 0.0f;
};

kelm::build::BuildResult<FfxmlForceField> build_read_ffxml(const std::string& path);
// The same from text already in memory.
kelm::build::BuildResult<FfxmlForceField> build_parse_ffxml(std::string_view text);
kelm::build::BuildResult<FfxmlAtomParams> build_resolve_ffxml_atom(
    const FfxmlForceField& ff, const std::string& residue, std::string_view atom_name,
    std::optional<float> charge_override);

// Best matching entry so far: the highest score (type 2, class 1, any 0),
// the later entry on equal scores. Walks continue from a handed-in best.
template <typename Entry>
struct FfxmlBestMatch {
  const Entry* entry = nullptr;
  int score = -1;
};
FfxmlBestMatch<FfxmlHarmonicBond> build_best_ffxml_bond_match(
    std::span<const FfxmlHarmonicBond> entries, const FfxmlAtomParams& a, const FfxmlAtomParams& b,
    FfxmlBestMatch<FfxmlHarmonicBond> best);
FfxmlBestMatch<FfxmlHarmonicAngle> build_best_ffxml_angle_match(
    std::span<const FfxmlHarmonicAngle> entries, const FfxmlAtomParams& a, const FfxmlAtomParams& b,
    const FfxmlAtomParams& c, FfxmlBestMatch<FfxmlHarmonicAngle> best);
// Impropers: the second atom is the centre; the last two match in either order.
FfxmlBestMatch<FfxmlTorsion> build_best_ffxml_torsion_match(std::span<const FfxmlTorsion> entries,
                                                            const FfxmlAtomParams& a,
                                                            const FfxmlAtomParams& b,
                                                            const FfxmlAtomParams& c,
                                                            const FfxmlAtomParams& d, bool improper,
                                                            FfxmlBestMatch<FfxmlTorsion> best);

const FfxmlHarmonicBond* ffxml_find_bond(const FfxmlForceField& ff, const FfxmlAtomParams& a,
                                         const FfxmlAtomParams& b);
const FfxmlHarmonicAngle* ffxml_find_angle(const FfxmlForceField& ff, const FfxmlAtomParams& a,
                                           const FfxmlAtomParams& b, const FfxmlAtomParams& c);
// Impropers: the second atom is the centre; the last two match in either order.
const FfxmlTorsion* ffxml_find_torsion(const std::vector<FfxmlTorsion>& entries,
                                       const FfxmlAtomParams& a, const FfxmlAtomParams& b,
                                       const FfxmlAtomParams& c, const FfxmlAtomParams& d,
                                       bool improper);

// Number text: optional sign, then a decimal number or inf/infinity/nan in any
// case; surrounding white space is refused.
std::optional<float> ffxml_parse_number(std::string_view text);

}  // namespace kelm::build

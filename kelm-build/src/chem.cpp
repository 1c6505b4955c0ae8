/*
 * Turns element text and atom geometry into the chemistry a builder needs: radii, UFF parameters,
 * valence limits, bond orders and a flag for unclear cases. The mean bond angle is the base
 * measurement. Hybridisation reads it, UFF typing reads hybridisation and neighbour distance, and
 * bond order combines angle, distance and the types already assigned. Atoms, neighbour lists and
 * types are tied together by index alone, so they must share one numbering. The functions keep no
 * state between calls, and an index past the end gives a default instead of an error.
 */
#include "kelm/build/chem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "ascii_text.hpp"
#include "sylo/core/elements.hpp"

namespace kelm::build {

namespace {

std::string trimmed_upper(std::string_view s) {
  std::string out = trim(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

float dist(const BuiltAtom& a, const BuiltAtom& b) {
  const float dx = a.coords[0] - b.coords[0], dy = a.coords[1] - b.coords[1],
              dz = a.coords[2] - b.coords[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angles are held in degrees here and become radians only when a row is copied out by the lookup.
struct UffRow {
  const char* label;
  float r, theta_deg, x, d, z, v, u, chi;
};

// Rappé et al. (1992), the types the builder assigns.
constexpr std::array<UffRow, 18> kUff{{
    {"H_", 0.354f, 180.0f, 2.886f, 0.044f, 0.712f, 0.0f, 0.0f, 4.528f},
    {"C_1", 0.706f, 180.0f, 3.851f, 0.105f, 1.912f, 0.0f, 2.0f, 5.343f},
    {"C_2", 0.732f, 120.0f, 3.851f, 0.105f, 1.912f, 0.0f, 2.0f, 5.343f},
    {"C_3", 0.757f, 109.47f, 3.851f, 0.105f, 1.912f, 2.119f, 2.0f, 5.343f},
    {"N_1", 0.656f, 180.0f, 3.660f, 0.069f, 2.544f, 0.0f, 2.0f, 6.899f},
    {"N_2", 0.685f, 111.2f, 3.660f, 0.069f, 2.544f, 0.0f, 2.0f, 6.899f},
    {"N_3", 0.700f, 106.7f, 3.660f, 0.069f, 2.544f, 0.450f, 2.0f, 6.899f},
    {"O_1", 0.639f, 180.0f, 3.500f, 0.060f, 2.300f, 0.0f, 2.0f, 8.741f},
    {"O_2", 0.634f, 120.0f, 3.500f, 0.060f, 2.300f, 0.0f, 2.0f, 8.741f},
    {"O_3", 0.658f, 104.51f, 3.500f, 0.060f, 2.300f, 0.018f, 2.0f, 8.741f},
    {"F_", 0.668f, 180.0f, 3.364f, 0.050f, 1.735f, 0.0f, 2.0f, 10.874f},
    {"Si3", 1.117f, 109.47f, 4.295f, 0.402f, 2.323f, 1.225f, 1.25f, 4.168f},
    {"P_3+5", 1.056f, 109.47f, 4.147f, 0.305f, 2.863f, 2.400f, 1.25f, 5.463f},
    {"S_2", 0.854f, 120.0f, 4.035f, 0.274f, 2.703f, 0.0f, 1.25f, 6.928f},
    {"S_3+6", 1.027f, 109.47f, 4.035f, 0.274f, 2.703f, 0.484f, 1.25f, 6.928f},
    {"Cl", 1.044f, 180.0f, 3.947f, 0.227f, 2.348f, 0.0f, 1.25f, 8.564f},
    {"Br", 1.192f, 180.0f, 4.189f, 0.251f, 2.519f, 0.0f, 0.7f, 7.790f},
    {"I_", 1.382f, 180.0f, 4.500f, 0.339f, 2.650f, 0.0f, 0.2f, 6.822f},
}};

// Guessed symbol, or the text itself when no letter is found.
std::string symbol_or_text(std::string_view element) {
  if (auto g = sylo::core::guess_element_from_name(element)) return *g;
  return std::string(element);
}

// An atom beyond the end of the lists counts as having few neighbours, so callers need no range
// check first.
bool few_neighbours(const NeighbourLists& nbrs, std::size_t atom) {
  return atom >= nbrs.size() || nbrs[atom].size() < 3;
}

// The 109.5 default applies when no angle can be measured, as for an atom with one neighbour. It
// lies below both the 116 and 155 degree limits used by the callers, so a missing angle never
// passes for a flat or linear one.
float mean_angle_or_default(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                            std::size_t atom) {
  return build_mean_bond_angle(atoms, nbrs, atom).value_or(109.5f);
}

}  // namespace

// The text is trimmed and uppercased before the lookup, so " cl" and "CL" give the same radius. An
// element without a listed radius gets 0.80.
float build_covalent_radius(std::string_view element) {
  const auto r = sylo::core::covalent_radius_of_element(trimmed_upper(element));
  return static_cast<float>(r.value_or(0.80));
}

float build_vdw_radius_for_element(std::string_view element) {
  // Called per candidate pair in the clash scans: no allocation.
  const auto first = element.find_first_not_of(" \t\r\n\f\v");
  // Equal first and last positions mean exactly one non-blank character. So " c " is read as
  // carbon, while empty, blank or two-letter text such as "CL" gets the default radius.
  if (first == std::string_view::npos || element.find_last_not_of(" \t\r\n\f\v") != first)
    return 1.6f;
  char c = element[first];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'C':
      return 1.7f;
    case 'H':
      return 1.2f;
    case 'N':
      return 1.55f;
    case 'O':
      return 1.52f;
    case 'P':
    case 'S':
      return 1.8f;
    default:
      return 1.6f;
  }
}

UffAtomParams build_uff_params_for_type(std::string_view label) {
  // Position 3 is the C_3 row, the result for an unknown label. Reordering the table would
  // silently change that fallback.
  const UffRow* row = &kUff[3];
  for (const auto& r : kUff)
    if (label == r.label) row = &r;
  return UffAtomParams{row->label, row->r, row->theta_deg * kPi / 180.0f,
                       row->x,     row->d, row->z,
                       row->v,     row->u, row->chi};
}

// Averages the angle at the atom over each unordered pair of neighbours, in degrees; three
// neighbours give three angles. There is no value with fewer than two neighbours or when no pair
// is usable.
std::optional<float> build_mean_bond_angle(const std::vector<BuiltAtom>& atoms,
                                           const NeighbourLists& nbrs, std::size_t atom) {
  if (atom >= atoms.size() || atom >= nbrs.size() || nbrs[atom].size() < 2) return std::nullopt;
  const auto& c = atoms[atom].coords;
  const auto& l = nbrs[atom];
  float sum = 0.0f;
  std::size_t count = 0;
  for (std::size_t p = 0; p < l.size(); ++p)
    for (std::size_t q = p + 1; q < l.size(); ++q) {
      // One bad neighbour index voids the whole mean, whereas a pair with a zero length is merely
      // left out.
      if (l[p] >= atoms.size() || l[q] >= atoms.size()) return std::nullopt;
      const auto& a = atoms[l[p]].coords;
      const auto& b = atoms[l[q]].coords;
      const float ax = a[0] - c[0], ay = a[1] - c[1], az = a[2] - c[2];
      const float bx = b[0] - c[0], by = b[1] - c[1], bz = b[2] - c[2];
      const float na = std::sqrt(ax * ax + ay * ay + az * az),
                  nb = std::sqrt(bx * bx + by * by + bz * bz);
      // The negated comparison also drops NaN lengths, and it keeps the division below away from
      // zero.
      if (!(na > 1e-6f) || !(nb > 1e-6f)) continue;
      // Rounding can push the cosine of nearly collinear bonds just past 1 or -1, where acos would
      // return NaN.
      const float cosv = std::clamp((ax * bx + ay * by + az * bz) / (na * nb), -1.0f, 1.0f);
      sum += std::acos(cosv) * 180.0f / kPi;
      ++count;
    }
  if (count == 0) return std::nullopt;
  return sum / static_cast<float>(count);
}

// With fewer than three neighbours the answer is Linear or Trigonal, never Tetrahedral: two
// neighbours at 109.5 degrees give Trigonal. With three or more, a mean of 120 gives Trigonal and
// 109.47 gives Tetrahedral. Callers that need to spot sp3 atoms with few neighbours must therefore
// also look at bond lengths.
Hybridisation build_hybridisation(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                  std::size_t atom) {
  const bool few = few_neighbours(nbrs, atom);
  const float theta = mean_angle_or_default(atoms, nbrs, atom);
  if (few) return theta >= 155.0f ? Hybridisation::Linear : Hybridisation::Trigonal;
  return theta >= 116.0f ? Hybridisation::Trigonal : Hybridisation::Tetrahedral;
}

UffAtomParams build_uff_type_for_atom(const std::vector<BuiltAtom>& atoms,
                                      const NeighbourLists& nbrs, std::size_t atom) {
  // Atoms whose element cannot be guessed, or whose index is out of range, are typed as carbon.
  std::string element = "C";
  if (atom < atoms.size())
    if (auto g = sylo::core::guess_element_from_name(atoms[atom].element)) element = *g;
  const std::size_t degree = atom < nbrs.size() ? nbrs[atom].size() : 0;
  const char* label = "C_3";
  if (element == "C") {
    // Starting at infinity makes a carbon without usable neighbours fail both length tests, so it
    // ends as C_3.
    float shortest = std::numeric_limits<float>::infinity();
    if (atom < atoms.size() && atom < nbrs.size())
      for (std::size_t j : nbrs[atom])
        if (j < atoms.size()) {
          const float d = dist(atoms[atom], atoms[j]);
          if (!std::isnan(d)) shortest = std::min(shortest, d);
        }
    switch (build_hybridisation(atoms, nbrs, atom)) {
      case Hybridisation::Linear:
        label = shortest <= 1.24f ? "C_1" : "C_3";
        break;
      case Hybridisation::Trigonal:
        // The length confirms the angle. A chain-end carbon with its one neighbour at 1.53 is
        // Trigonal by default, but 1.53 exceeds 1.47, so it becomes C_3; at 1.34 it would be C_2.
        label = shortest <= 1.47f ? "C_2" : "C_3";
        break;
      case Hybridisation::Tetrahedral:
        label = "C_3";
        break;
    }
  } else if (element == "N") {
    switch (build_hybridisation(atoms, nbrs, atom)) {
      case Hybridisation::Linear:
        label = "N_1";
        break;
      case Hybridisation::Trigonal:
        label = "N_2";
        break;
      case Hybridisation::Tetrahedral:
        label = "N_3";
        break;
    }
  } else if (element == "O") {
    label = degree >= 2 ? "O_3" : "O_2";
  } else if (element == "S") {
    label = degree >= 3 ? "S_3+6" : "S_2";
  } else if (element == "H") {
    label = "H_";
  } else if (element == "F") {
    label = "F_";
  } else if (element == "I") {
    label = "I_";
  } else if (element == "P") {
    label = "P_3+5";
  } else if (element == "Si") {
    label = "Si3";
  } else if (element == "Cl") {
    label = "Cl";
  } else if (element == "Br") {
    label = "Br";
  }
  return build_uff_params_for_type(label);
}

std::uint64_t build_max_valence(std::string_view element) {
  const auto g = sylo::core::guess_element_from_name(element);
  // Unrecognised elements get the same loose limit of 6 as sulfur and phosphorus, which reach the
  // last return.
  if (!g) return 6;
  const std::string& s = *g;
  if (s == "Cl" || s == "Br" || s == "F" || s == "H" || s == "I") return 1;
  if (s == "Si") return 4;
  if (s == "O") return 2;
  if (s == "B" || s == "C" || s == "N") return 4;
  return 6;
}

// The tests run in order and the first match wins, so moving one changes results. Atoms of
// different residues, and bonds to hydrogen or a halogen, are single whatever their length. Inside
// a residue, C-N at 1.33 returns 2.0 from the length alone, while C-C at 1.40 goes on to the angle
// tests and gives 1.5 if both ends are open and typed.
float build_estimate_bond_order(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                const std::vector<UffAtomParams>& types, std::size_t i,
                                std::size_t j) {
  if (i >= atoms.size() || j >= atoms.size()) return 1.0f;
  if (atoms[i].resid != atoms[j].resid) return 1.0f;
  const std::string si = symbol_or_text(atoms[i].element), sj = symbol_or_text(atoms[j].element);
  auto halogen_or_h = [](const std::string& s) {
    return s == "Cl" || s == "Br" || s == "F" || s == "H" || s == "I";
  };
  if (halogen_or_h(si) || halogen_or_h(sj)) return 1.0f;
  const float d = dist(atoms[i], atoms[j]);
  // Only the first character is compared below, so two-letter symbols must stay out; otherwise Si
  // would match as S.
  if (si.size() == 1 && sj.size() == 1) {
    const char a = si[0], b = sj[0];
    auto is = [&](char x, char y) { return (a == x && b == y) || (a == y && b == x); };
    if ((a == 'C' || a == 'N') && (b == 'C' || b == 'N') && d <= 1.24f) return 3.0f;
    if ((is('C', 'O') || is('C', 'N') || is('N', 'O')) && d <= 1.34f) return 2.0f;
    if ((is('O', 'S') || is('O', 'P')) && d <= 1.58f) return 2.0f;
  }
  auto linear = [&](std::size_t x) {
    return mean_angle_or_default(atoms, nbrs, x) >= 155.0f && few_neighbours(nbrs, x);
  };
  // Either condition is enough here, while linear needs both. An atom with one or two neighbours
  // is therefore open at any angle.
  auto open = [&](std::size_t x) {
    return mean_angle_or_default(atoms, nbrs, x) >= 116.0f || few_neighbours(nbrs, x);
  };
  auto cn_label = [&](std::size_t x) {
    const std::string& l = types[x].label;
    return !l.empty() && (l[0] == 'C' || l[0] == 'N');
  };
  // The size checks must come first because cn_label indexes types unchecked. With types absent or
  // too short, the 1.5 case is skipped and the bond falls through to the radius test.
  if (i < types.size() && j < types.size() && d <= 1.47f && !linear(i) && !linear(j) && open(i) &&
      open(j) && cn_label(i) && cn_label(j))
    return 1.5f;
  // Two elements without a listed radius, at 0.80 each, count as double up to 1.52.
  if (open(i) && open(j) && d <= build_covalent_radius(si) + build_covalent_radius(sj) - 0.08f)
    return 2.0f;
  return 1.0f;
}

// Flags atoms whose geometry falls between the usual shapes, so that the typing could go either
// way. Hydrogens, atoms without neighbours and two-letter elements are never flagged.
bool build_is_ambiguous_assignment(const std::vector<BuiltAtom>& atoms, const NeighbourLists& nbrs,
                                   std::size_t atom) {
  if (atom >= atoms.size()) return false;
  const auto g = sylo::core::guess_element_from_name(atoms[atom].element);
  if (g && *g == "H") return false;
  const std::size_t k = atom < nbrs.size() ? nbrs[atom].size() : 0;
  if (k == 0) return false;
  const float theta = mean_angle_or_default(atoms, nbrs, atom);
  const std::string sym = g ? *g : atoms[atom].element;
  if (sym.size() != 1) return false;
  switch (sym[0]) {
    case 'C':
    case 'N':
      // Three neighbours averaging 115 degrees lie between tetrahedral and flat and are flagged; a
      // mean of 120 is not.
      return (k == 2 && theta >= 112.0f && theta < 160.0f) ||
             (k == 3 && theta >= 111.0f && theta < 119.0f);
    case 'O':
    case 'S':
      if (k != 1) return false;
      for (std::size_t j : nbrs[atom]) {
        if (j >= atoms.size()) continue;
        const float d = dist(atoms[atom], atoms[j]);
        // The range lies between typical double and single bond lengths: 1.35 is flagged, 1.23 and
        // 1.43 are not.
        if (d > 1.28f && d < 1.42f) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace kelm::build

#include "sylo/core/elements.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

// Standard atomic weights (CIAAW/IUPAC abridged and conventional values);
// for elements without one, the mass number of the longest-lived isotope.
constexpr std::array<ElementRecord, 118> kElements = {{
    {"H", 1, 1.008}, {"He", 2, 4.0026}, {"Li", 3, 6.94}, {"Be", 4, 9.0122}, {"B", 5, 10.81},
    {"C", 6, 12.011}, {"N", 7, 14.007}, {"O", 8, 15.999}, {"F", 9, 18.998}, {"Ne", 10, 20.180},
    {"Na", 11, 22.99}, {"Mg", 12, 24.305}, {"Al", 13, 26.982}, {"Si", 14, 28.085},
    {"P", 15, 30.974}, {"S", 16, 32.06}, {"Cl", 17, 35.45}, {"Ar", 18, 39.95}, {"K", 19, 39.098},
    {"Ca", 20, 40.078}, {"Sc", 21, 44.956}, {"Ti", 22, 47.867}, {"V", 23, 50.942},
    {"Cr", 24, 51.996}, {"Mn", 25, 54.938}, {"Fe", 26, 55.845}, {"Co", 27, 58.933},
    {"Ni", 28, 58.693}, {"Cu", 29, 63.546}, {"Zn", 30, 65.38}, {"Ga", 31, 69.723},
    {"Ge", 32, 72.630}, {"As", 33, 74.922}, {"Se", 34, 78.971}, {"Br", 35, 79.904},
    {"Kr", 36, 83.798}, {"Rb", 37, 85.468}, {"Sr", 38, 87.62}, {"Y", 39, 88.906},
    {"Zr", 40, 91.224}, {"Nb", 41, 92.906}, {"Mo", 42, 95.95}, {"Tc", 43, 97.0},
    {"Ru", 44, 101.07}, {"Rh", 45, 102.91}, {"Pd", 46, 106.42}, {"Ag", 47, 107.87},
    {"Cd", 48, 112.41}, {"In", 49, 114.82}, {"Sn", 50, 118.71}, {"Sb", 51, 121.76},
    {"Te", 52, 127.60}, {"I", 53, 126.904}, {"Xe", 54, 131.29}, {"Cs", 55, 132.91},
    {"Ba", 56, 137.33}, {"La", 57, 138.91}, {"Ce", 58, 140.12}, {"Pr", 59, 140.91},
    {"Nd", 60, 144.24}, {"Pm", 61, 145.0}, {"Sm", 62, 150.36}, {"Eu", 63, 151.96},
    {"Gd", 64, 157.25}, {"Tb", 65, 158.93}, {"Dy", 66, 162.50}, {"Ho", 67, 164.93},
    {"Er", 68, 167.26}, {"Tm", 69, 168.93}, {"Yb", 70, 173.05}, {"Lu", 71, 174.97},
    {"Hf", 72, 178.49}, {"Ta", 73, 180.95}, {"W", 74, 183.84}, {"Re", 75, 186.21},
    {"Os", 76, 190.23}, {"Ir", 77, 192.22}, {"Pt", 78, 195.08}, {"Au", 79, 196.97},
    {"Hg", 80, 200.59}, {"Tl", 81, 204.38}, {"Pb", 82, 207.2}, {"Bi", 83, 208.98},
    {"Po", 84, 209.0}, {"At", 85, 210.0}, {"Rn", 86, 222.0}, {"Fr", 87, 223.0}, {"Ra", 88, 226.0},
    {"Ac", 89, 227.0}, {"Th", 90, 232.04}, {"Pa", 91, 231.04}, {"U", 92, 238.03},
    {"Np", 93, 237.0}, {"Pu", 94, 244.0}, {"Am", 95, 243.0}, {"Cm", 96, 247.0}, {"Bk", 97, 247.0},
    {"Cf", 98, 251.0}, {"Es", 99, 252.0}, {"Fm", 100, 257.0}, {"Md", 101, 258.0},
    {"No", 102, 259.0}, {"Lr", 103, 266.0}, {"Rf", 104, 267.0}, {"Db", 105, 268.0},
    {"Sg", 106, 269.0}, {"Bh", 107, 270.0}, {"Hs", 108, 269.0}, {"Mt", 109, 278.0},
    {"Ds", 110, 281.0}, {"Rg", 111, 282.0}, {"Cn", 112, 285.0}, {"Nh", 113, 286.0},
    {"Fl", 114, 289.0}, {"Mc", 115, 290.0}, {"Lv", 116, 293.0}, {"Ts", 117, 294.0},
    {"Og", 118, 294.0},
}};

// Covalent (single-bond) radii in Å by atomic number, H to Cm: Cordero et
// al., Dalton Trans. 2008, 2832, with carbon's sp3 radius; boron 0.85 and
// magnesium 1.3, the values this system's builder and surface typing have
// always bonded by.
constexpr std::array<double, 96> kCovalentRadii = {
    0.31, 0.28, 1.28, 0.96, 0.85, 0.76, 0.71, 0.66, 0.57, 0.58,  // H-Ne
    1.66, 1.30, 1.21, 1.11, 1.07, 1.05, 1.02, 1.06,             // Na-Ar
    2.03, 1.76, 1.70, 1.60, 1.53, 1.39, 1.39, 1.32, 1.26, 1.24,  // K-Ni
    1.32, 1.22, 1.22, 1.20, 1.19, 1.20, 1.20, 1.16,             // Cu-Kr
    2.20, 1.95, 1.90, 1.75, 1.64, 1.54, 1.47, 1.46, 1.42, 1.39,  // Rb-Pd
    1.45, 1.44, 1.42, 1.39, 1.39, 1.38, 1.39, 1.40,             // Ag-Xe
    2.44, 2.15, 2.07, 2.04, 2.03, 2.01, 1.99, 1.98, 1.98, 1.96,  // Cs-Gd
    1.94, 1.92, 1.92, 1.89, 1.90, 1.87, 1.87, 1.75, 1.70, 1.62,  // Tb-W
    1.51, 1.44, 1.41, 1.36, 1.36, 1.32, 1.45, 1.46, 1.48, 1.40,  // Re-Po
    1.50, 1.50, 2.60, 2.21, 2.15, 2.06, 2.00, 1.96, 1.90, 1.87,  // At-Pu
    1.80, 1.69};                                                // Am-Cm

// Deuterium: hydrogen-2, kept apart from H so that neutron structures keep
// their symbol and weigh what they hold.
constexpr ElementRecord kDeuterium{"D", 1, 2.014};

// Elements a force-field type name can start with while the type carries
// hydrogens in its mass (united atoms: CH2, CH3, NH, OH ...).
constexpr std::string_view kUnitedAtomHeads = "HCNOPS";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::span<const ElementRecord> element_table() noexcept { return kElements; }

const ElementRecord* element_by_symbol(std::string_view symbol) noexcept {
  for (const auto& e : kElements)
    if (e.symbol == symbol) return &e;
  return symbol == kDeuterium.symbol ? &kDeuterium : nullptr;
}

const ElementRecord* element_by_number(int atomic_number) noexcept {
  if (atomic_number < 1 || atomic_number > static_cast<int>(kElements.size())) return nullptr;
  return &kElements[static_cast<std::size_t>(atomic_number - 1)];
}

float element_mass_by_symbol(std::string_view symbol) {
  const ElementRecord* e = element_by_symbol(symbol);
  return e ? static_cast<float>(e->mass) : 0.0f;
}

std::optional<std::string> element_symbol_from_mass(float mass) {
  // Nearest standard weight within 0.015 u; two as near name no element.
  constexpr double kWithin = 0.015;
  const ElementRecord* best = nullptr;
  double best_d = 0.0;
  bool tie = false;
  for (const auto& e : kElements) {
    const double w = static_cast<float>(e.mass);  // the weight a file's float can equal
    const double d = std::fabs(static_cast<double>(mass) - w);
    if (!(d <= kWithin)) continue;  // also rejects NaN
    if (!best || d < best_d) {
      best = &e;
      best_d = d;
      tie = false;
    } else if (d == best_d) {
      tie = true;
    }
  }
  if (!best || tie) return std::nullopt;
  return std::string(best->symbol);
}

namespace {

// A numbered force-field type such as opls_135: letters, an underscore and
// digits. Its first letter says nothing of its element.
bool numbered_type(std::string_view t) {
  const std::size_t bar = t.find('_');
  if (bar == 0 || bar == std::string_view::npos || bar + 1 == t.size()) return false;
  return std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(bar), is_ascii_letter) &&
         std::all_of(t.begin() + static_cast<std::ptrdiff_t>(bar) + 1, t.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> element_symbol_from_type(std::string_view label, float mass) {
  const std::string_view t = unicode_trim(label);
  // 1.0 is the placeholder of LAMMPS lj units and of writers without a mass.
  const bool no_mass = std::isnan(mass) || mass == 1.0f;
  const auto weight = [](std::string_view symbol) {
    return static_cast<double>(element_mass_by_symbol(symbol));
  };
  const double m = mass;
  if (auto sym = element_lookup_symbol(t); sym && (no_mass || std::fabs(m - weight(*sym)) <= 1.0))
    return std::string(*sym);
  if (no_mass) return std::nullopt;
  if (!numbered_type(t))
    if (auto head = element_first_letter(t);
        head && kUnitedAtomHeads.find((*head)[0]) != std::string_view::npos) {
      const double w = weight(*head);
      if (m >= w && m <= w + 4.1) return *head;
    }
  return element_symbol_from_mass(mass);
}

std::optional<std::string> guess_element_from_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!is_ascii_letter(c)) continue;
    out.push_back(out.empty() ? to_upper(c) : to_lower(c));
    if (out.size() == 2) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_element_field(std::string_view text) {
  return guess_element_from_name(text);
}

std::optional<std::string_view> element_lookup_symbol(std::string_view text) {
  std::string_view t = unicode_trim(text);
  if (t.empty() || t.size() > 2) return std::nullopt;
  if (t.size() == 1 && to_upper(t[0]) == 'D') return kDeuterium.symbol;
  for (const auto& e : kElements) {
    if (e.symbol.size() != t.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < t.size(); ++k)
      same = same && to_upper(t[k]) == to_upper(e.symbol[k]);
    if (same) return e.symbol;
  }
  return std::nullopt;
}

std::optional<double> covalent_radius_of_element(std::string_view symbol) {
  const auto found = element_lookup_symbol(symbol);
  if (!found) return std::nullopt;
  const ElementRecord* e = element_by_symbol(*found);
  if (!e || e->atomic_number > kCovalentRadii.size()) return std::nullopt;
  return kCovalentRadii[e->atomic_number - 1];
}

std::optional<std::string> element_first_letter(std::string_view text) {
  for (char c : text)
    if (is_ascii_letter(c)) return std::string(1, to_upper(c));
  return std::nullopt;
}

}  // namespace sylo::core

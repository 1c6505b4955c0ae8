#include "sylo/core/element_guess.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "sylo/core/elements.hpp"
#include "sylo/core/residue_bonds.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

// Residues of proteins and nucleic acids, where a lone atom is never an ion
// (C-alpha and nucleotide traces keep their carbons).
constexpr std::string_view kAminoAcidResidues[] = {
    // amino acids
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET",
    "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL", "MSE",
    // protonation and bridge states: AMBER, CHARMM, GROMACS/GROMOS
    "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "CYX", "CYM", "ASH", "GLH", "LYN", "ASPP", "GLUP",
    "HISD", "HISE", "HISH", "HISA", "HISB", "HIS1", "HIS2", "LYSH", "LYSN", "ARGN", "ASPH",
    "GLUH", "CYSH", "CYS1", "CYS2",
    // common modified residues of the PDB archive
    "SEP", "TPO", "PTR", "HYP", "NLE", "NVA", "ORN", "ABA", "AIB", "SAR", "MLY", "M3L", "ALY",
    "KCX", "LLP", "CSO", "CSD", "CME", "OCS", "CAS", "CGU", "PCA", "FME", "TYS", "HIC", "MLE",
    "MVA", "DAL", "DAR", "DAS", "DCY", "DGL", "DGN", "DHI", "DIL", "DLE", "DLY", "DPN", "DPR",
    "DSG", "DSN", "DTH", "DTR", "DTY", "DVA"};
constexpr std::string_view kNucleotideResidues[] = {
    // nucleotides: PDB, CHARMM, AMBER with their 5'/3' terminal and free forms
    "A", "C", "G", "U", "T", "I", "DA", "DC", "DG", "DT", "DU", "DI", "RA", "RC", "RG", "RU",
    "ADE", "CYT", "GUA", "THY", "URA", "DA5", "DA3", "DAN", "DC5", "DC3", "DCN", "DG5", "DG3",
    "DT5", "DT3", "DTN", "RA5", "RA3", "RAN", "RC5", "RC3", "RCN", "RG5", "RG3", "RGN", "RU5",
    "RU3", "RUN", "A5", "A3", "C5", "C3", "G5", "G3", "U5", "U3", "PSU", "5MC", "5MU", "1MA",
    "2MG", "M2G", "7MG", "OMC", "OMG", "H2U"};

template <std::size_t N>
bool residue_listed(const std::string_view (&names)[N], std::string_view resname) noexcept {
  return std::find(std::begin(names), std::end(names), resname) != std::end(names);
}

// CHARMM and AMBER ion names that do not spell their element.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kIonNames = {{
    {"SOD", "Na"}, {"POT", "K"}, {"CLA", "Cl"}, {"CAL", "Ca"},
    {"CES", "Cs"}, {"LIT", "Li"}, {"ZN2", "Zn"}, {"MG", "Mg"},
}};

// Two-letter elements whose first letter is an element too, that no
// residue's or ligand's name of that first letter starts with in practice:
// SE of selenomethionine, SI1, CL1, FE wherever they stand. CA, CD, NA, HG,
// NE, CO, CS, HO, PB (ATP's beta phosphorus) begin names of C, N, H, O and
// P atoms and stay one letter but in ions and column-13 names.
constexpr std::array<std::string_view, 14> kTwoLetterElements = {
    "CL", "CU", "CR", "BR", "FE", "SE", "SI", "NI", "KR", "PT", "PD", "SR", "BA", "YB"};

// Heaviest element a name's two letters are read as where its first letter
// is no element (AU, TL, BI; not AT, RN, RA, TH or the superheavy ones).
constexpr int kHeaviestNamed = 83;

// Letters that begin virtual-site and lone-pair names (MW, EP, LP).
constexpr std::string_view kSiteLetters = "MEL";
// One-letter elements any name starts with (CB, OG1, HW1, CAA).
constexpr std::string_view kOrganicLetters = "HCNOPSD";

char upper_letter(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool ascii_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string upper_text(std::string_view text) {
  std::string out(unicode_trim(text));
  for (char& c : out) c = upper_letter(c);
  return out;
}

// An ion residue named with its charge (NA+, CL-, MG2+, CA2+) stands for
// the ion it names: NA+ is NA. Names without a sign stay as they are.
std::string_view without_charge(std::string_view ures) noexcept {
  std::string_view t = ures;
  if (t.empty() || (t.back() != '+' && t.back() != '-')) return ures;
  while (!t.empty() && (t.back() == '+' || t.back() == '-')) t.remove_suffix(1);
  while (!t.empty() && t.back() >= '0' && t.back() <= '9') t.remove_suffix(1);
  return t.empty() ? ures : t;
}

// The symbol of a one- or two-letter upper-case text, in the table's case.
std::optional<std::string> symbol_of(std::string_view letters) {
  if (auto s = element_lookup_symbol(letters)) return std::string(*s);
  return std::nullopt;
}

bool one_letter_element(char c) noexcept {
  const char s[1] = {c};
  return c == 'D' || element_by_symbol(std::string_view(s, 1)) != nullptr;
}

}  // namespace

bool amino_acid_residue(std::string_view upper_resname) noexcept {
  return residue_listed(kAminoAcidResidues, upper_resname);
}

bool polymer_residue(std::string_view upper_resname) noexcept {
  return amino_acid_residue(upper_resname) || residue_listed(kNucleotideResidues, upper_resname);
}

std::optional<std::string> guess_element(std::string_view name, std::string_view resname,
                                         bool alone_in_residue, NamePlacement placement) {
  const std::string uname = upper_text(name), ures_given = upper_text(resname);
  // The leading word: letters after any leading digits (1HB is HB), up to
  // the first other character (C1A is C, SI1 is SI).
  std::size_t at = 0;
  while (at < uname.size() && !ascii_alpha(uname[at])) ++at;
  if (at == uname.size()) return std::nullopt;
  std::size_t stop = at;
  while (stop < uname.size() && ascii_alpha(uname[stop])) ++stop;
  const std::string_view head = std::string_view(uname).substr(at, stop - at);
  const std::string_view two = head.substr(0, std::min<std::size_t>(2, head.size()));
  // CHARMM's TIP4P names its massless M site OM: no oxygen in a water.
  if (uname == "OM" && is_water_residue_name(ures_given)) return std::string();
  const std::string_view ures = without_charge(ures_given);
  const bool like_residue = without_charge(uname) == ures;
  const bool ion = (alone_in_residue || like_residue) && !polymer_residue(ures_given);
  if (ion)
    for (const auto& [n, e] : kIonNames)
      if (n == uname) return std::string(e);
  if (placement == NamePlacement::Column13 && uname.size() >= 2 && ascii_alpha(uname[0]) &&
      ascii_alpha(uname[1]) && !(uname == "CA" && amino_acid_residue(ures)))
    if (auto sym = symbol_of(std::string_view(uname).substr(0, 2))) return sym;
  const bool tabled = residue_table_names(ures_given, uname);
  if (!tabled && two.size() == 2) {
    if (std::ranges::find(kTwoLetterElements, two) != kTwoLetterElements.end()) return symbol_of(two);
    if (!one_letter_element(two[0]))
      if (auto sym = symbol_of(two);
          sym && element_by_symbol(*sym)->atomic_number <= kHeaviestNamed)
        return sym;
  }
  const char first = head[0];
  const bool organic = kOrganicLetters.find(first) != std::string_view::npos;
  if (placement == NamePlacement::Column14 && !like_residue &&
      (organic || (head.size() == 1 && one_letter_element(first))))
    return symbol_of(head.substr(0, 1));
  if (ion && head.size() <= 2)
    if (auto sym = symbol_of(head)) return sym;
  if (tabled || organic) return symbol_of(head.substr(0, 1));
  if (kSiteLetters.find(first) != std::string_view::npos) return std::string();
  // F1, I2; FAA, FBC as the chemical component dictionary names the atoms
  // of large ligands (element, then A or B, then a letter).
  if (one_letter_element(first) &&
      (head.size() == 1 || (head.size() == 3 && (head[1] == 'A' || head[1] == 'B'))))
    return symbol_of(head.substr(0, 1));
  return std::string(kUnknownElement);
}

}  // namespace sylo::core

#include "sylo/core/element_guess.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "sylo/core/elements.hpp"
#include "sylo/core/residue_names.hpp"
#include "sylo/core/unicode_text.hpp"

namespace sylo::core {

namespace {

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
  // A water model's site name in a water (CHARMM's OM, TIP5P's LP1): no
  // element.
  if (is_water_site(uname, ures_given)) return std::string();
  const std::string_view ures = without_charge(ures_given);
  const bool like_residue = without_charge(uname) == ures;
  const bool ion = (alone_in_residue || like_residue) && !polymer_residue(ures_given);
  if (ion)
    if (auto e = ion_name_element(uname)) return std::string(*e);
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
  if (site_name_letter(first)) return std::string();
  // F1, I2; FAA, FBC as the chemical component dictionary names the atoms
  // of large ligands (element, then A or B, then a letter).
  if (one_letter_element(first) &&
      (head.size() == 1 || (head.size() == 3 && (head[1] == 'A' || head[1] == 'B'))))
    return symbol_of(head.substr(0, 1));
  return std::string(kUnknownElement);
}

}  // namespace sylo::core

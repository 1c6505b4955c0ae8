/*
 * Translates between residue enums and their names and letters through two constant tables. Going
 * from enum to text is a direct index; going from text to enum is a linear scan whose row number
 * is cast back to the enum. Two further helpers parse backbone preset names and find an atom by
 * name within a residue.
 */
#include "kelm/pep/model.hpp"

#include "kelm/common/unicode_text.hpp"

namespace kelm::pep {

namespace {

struct KindRow {
  std::string_view name;
  char letter;  // 0 for the caps
};

// Row order must match the numeric values of ResidueKind, because index and enum are cast to each
// other in both directions. Moving a row would silently rename residues.
constexpr KindRow kKinds[kResidueKindCount] = {
    {"GLY", 'G'}, {"ALA", 'A'}, {"SER", 'S'}, {"CYS", 'C'}, {"VAL", 'V'}, {"ILE", 'I'},
    {"LEU", 'L'}, {"THR", 'T'}, {"ARG", 'R'}, {"LYS", 'K'}, {"ASP", 'D'}, {"GLU", 'E'},
    {"ASN", 'N'}, {"GLN", 'Q'}, {"MET", 'M'}, {"HIS", 'H'}, {"PRO", 'P'}, {"PHE", 'F'},
    {"TYR", 'Y'}, {"TRP", 'W'}, {"ACE", 0},   {"NME", 0},
};

struct VariantRow {
  std::string_view name;
  ResidueKind base;
};

constexpr VariantRow kVariants[] = {
    {"CYX", ResidueKind::CYS}, {"HID", ResidueKind::HIS}, {"HIE", ResidueKind::HIS},
    {"HIP", ResidueKind::HIS}, {"ASH", ResidueKind::ASP}, {"GLH", ResidueKind::GLU},
    {"LYN", ResidueKind::LYS},
};

}  // namespace

std::string_view pep_residue_name(ResidueKind kind) noexcept {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

std::string_view pep_variant_name(ResidueVariant v) noexcept {
  return kVariants[static_cast<std::size_t>(v)].name;
}

std::string_view pep_special_name(SpecialForm s) noexcept {
  return s == SpecialForm::MSE ? "MSE" : "PCA";
}

ResidueKind pep_variant_base(ResidueVariant v) noexcept {
  return kVariants[static_cast<std::size_t>(v)].base;
}

// The most specific label wins, so a CYS marked CYX is shown as CYX.
std::string_view pep_residue_display_name(const PepResidue& r) noexcept {
  if (r.special) return pep_special_name(*r.special);
  if (r.variant) return pep_variant_name(*r.variant);
  return pep_residue_name(r.kind);
}

// Lower case selects the mirrored form: 'A' gives ALA with false, 'a' gives ALA with true. The
// range check also keeps the cast to char lossless and stops character 0 from matching the caps'
// empty letter. Letters without a row, such as 'B', give nullopt.
std::optional<std::pair<ResidueKind, bool>> pep_residue_from_letter(char32_t c) noexcept {
  bool mirror = false;
  if (c >= U'a' && c <= U'y') {
    c = c - U'a' + U'A';
    mirror = true;
  } else if (c < U'A' || c > U'Y') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kResidueKindCount; ++i)
    if (kKinds[i].letter == static_cast<char>(c))
      return std::pair{static_cast<ResidueKind>(i), mirror};
  return std::nullopt;
}

std::optional<char> pep_residue_letter(ResidueKind kind) noexcept {
  char l = kKinds[static_cast<std::size_t>(kind)].letter;
  if (l == 0) return std::nullopt;
  return l;
}

// Ignores case: "hid" gives HIS with variant HID, "his" gives HIS with no variant. MSE and PCA are
// in neither table, so they give nullopt.
std::optional<std::pair<ResidueKind, std::optional<ResidueVariant>>> pep_residue_from_name(
    std::string_view name) {
  std::string upper = common::unicode_upper(name);
  if (upper.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kVariants); ++i)
    if (kVariants[i].name == upper)
      return std::pair{kVariants[i].base,
                       std::optional<ResidueVariant>(static_cast<ResidueVariant>(i))};
  for (std::size_t i = 0; i < kResidueKindCount; ++i)
    if (kKinds[i].name == upper)
      return std::pair<ResidueKind, std::optional<ResidueVariant>>(static_cast<ResidueKind>(i),
                                                                   std::nullopt);
  return std::nullopt;
}

// Case, hyphens and underscores are ignored, so "Alpha-Helix" and "alpha_helix" both become
// "alphahelix". Spaces are kept and prevent a match.
std::optional<BackbonePreset> pep_parse_preset(std::string_view name) {
  std::string key;
  for (char c : common::unicode_lower(name))
    if (c != '-' && c != '_') key += c;
  if (key == "ext" || key == "extended") return BackbonePreset::Extended;
  if (key == "alpha" || key == "helix" || key == "alphahelix") return BackbonePreset::Alpha;
  if (key == "beta" || key == "sheet" || key == "betasheet") return BackbonePreset::Beta;
  if (key == "ppii" || key == "polyproii" || key == "polyproline") return BackbonePreset::Ppii;
  return std::nullopt;
}

// The pointer leads into residue.atoms, so adding atoms may invalidate it. With duplicate names
// the first atom wins.
const PepAtom* pep_find_atom(const PepResidue& residue, std::string_view name) noexcept {
  for (const PepAtom& a : residue.atoms)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace kelm::pep

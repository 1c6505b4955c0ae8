#pragma once
// The peptide model (structure, chains, residues, atoms), the closed
// vocabulary of residue kinds, variants and special forms, and the named
// backbone presets. Peptide errors are plain message texts.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::pep {

template <typename T>
using PepResult = std::expected<T, std::string>;

inline std::unexpected<std::string> pep_fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Order and values are the rows of the three-letter name table.
enum class ResidueKind : std::uint8_t {
  GLY,
  ALA,
  SER,
  CYS,
  VAL,
  ILE,
  LEU,
  THR,
  ARG,
  LYS,
  ASP,
  GLU,
  ASN,
  GLN,
  MET,
  HIS,
  PRO,
  PHE,
  TYR,
  TRP,
  ACE,
  NME
};
inline constexpr std::size_t kResidueKindCount = 22;

enum class ResidueVariant : std::uint8_t { CYX, HID, HIE, HIP, ASH, GLH, LYN };
enum class SpecialForm : std::uint8_t { MSE, PCA };
enum class BackbonePreset : std::uint8_t { Extended, Alpha, Beta, Ppii };

using Vec3 = std::array<double, 3>;

struct PepAtom {
  std::string name;
  std::string element;
  Vec3 position{};
  friend bool operator==(const PepAtom&, const PepAtom&) = default;
};

struct PepResidue {
  std::vector<PepAtom> atoms;
  std::int32_t resid = 1;
  std::optional<SpecialForm> special;
  std::optional<ResidueVariant> variant;
  ResidueKind kind = ResidueKind::GLY;
  friend bool operator==(const PepResidue&, const PepResidue&) = default;
};

struct PepChain {
  std::vector<PepResidue> residues;
  char32_t id = U'A';
  friend bool operator==(const PepChain&, const PepChain&) = default;
};

struct DisulfideBond {
  char32_t chain1 = U'A';
  char32_t chain2 = U'A';
  std::int32_t resid1 = 0;
  std::int32_t resid2 = 0;
  friend bool operator==(const DisulfideBond&, const DisulfideBond&) = default;
};

struct PepStructure {
  std::vector<PepChain> chains;
  std::vector<DisulfideBond> disulfides;
  friend bool operator==(const PepStructure&, const PepStructure&) = default;
};

// One residue a sequence builder is asked for.
struct ResidueSpec {
  bool mirror = false;
  std::optional<SpecialForm> special;
  std::optional<ResidueVariant> variant;
  ResidueKind kind = ResidueKind::GLY;
  friend bool operator==(const ResidueSpec&, const ResidueSpec&) = default;
};

// Three-letter name of a kind ("GLY" ... "NME").
std::string_view pep_residue_name(ResidueKind kind) noexcept;
std::string_view pep_variant_name(ResidueVariant variant) noexcept;
std::string_view pep_special_name(SpecialForm special) noexcept;
ResidueKind pep_variant_base(ResidueVariant variant) noexcept;
// The name written for a residue: special form, else variant, else kind.
std::string_view pep_residue_display_name(const PepResidue& residue) noexcept;

// Upper-case A-Y give the L form, lower-case a-y the mirror (D) form.
std::optional<std::pair<ResidueKind, bool>> pep_residue_from_letter(char32_t c) noexcept;
// Upper-case one-letter code of an amino-acid kind; none for the caps.
std::optional<char> pep_residue_letter(ResidueKind kind) noexcept;
// Three-letter name or variant name in any letter case (full Unicode
// upper-casing, no trimming); MSE and PCA are not names here.
std::optional<std::pair<ResidueKind, std::optional<ResidueVariant>>> pep_residue_from_name(
    std::string_view name);
// Preset name in any case, with "-" and "_" ignored.
std::optional<BackbonePreset> pep_parse_preset(std::string_view name);

// Atom lookup by exact name: the first atom bearing it, or null.
const PepAtom* pep_find_atom(const PepResidue& residue, std::string_view name) noexcept;

}  // namespace kelm::pep

#pragma once
// Molecules generated from lipid tail codes (one letter per chain bead:
// C/c, D, T, t, F) and the names that denote them: built-in names such as
// C16, OA, TO, PODG, TOCL, PSM, and family-prefixed forms such as
// dg:CDCC,CCCC or sm:PC,TCCC,CDCC.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::cg {

struct BuildBeadTemplate {
  std::string name;
  std::array<float, 3> offset_angstrom{};
  float charge_e = 0.0f;
};

struct CgMoleculeTemplate {
  std::string residue_name;
  std::vector<BuildBeadTemplate> beads;
  float mapping_ratio = 1.0f;
  float molar_mass_g_mol = 18.01528f;
  float density_kg_m3 = 996.69f;
};

enum class TailFamily {
  Hydrocarbon,
  FattyAcid,
  Monoglyceride,
  Diglyceride,
  Triglyceride,
  Bmp2,
  Bmp3,
  Cardiolipin
};

// Appends one chain (bead i at top_z - 3 i); false on an empty code or a
// character outside the tail alphabet.
bool append_tail_chain_beads(std::vector<BuildBeadTemplate>& beads, std::string_view code,
                             std::string_view label, std::array<float, 2> anchor, float top_z);

std::optional<CgMoleculeTemplate> build_tail_code_template(std::string name,
                                                           const std::vector<std::string>& codes,
                                                           TailFamily family);

std::optional<CgMoleculeTemplate> build_sphingolipid_template(std::string_view head,
                                                              std::string_view sphingoid,
                                                              std::string_view acyl);

// Cuts at every ',' and '+', trims each piece; exactly n non-empty pieces.
std::optional<std::vector<std::string>> split_tail_list(std::string_view text, std::size_t n);

// The trimmed name cut at its first ':', else '/', else '_', else '-'.
std::optional<std::pair<std::string_view, std::string_view>> split_solvent_family_prefix(
    std::string_view name);

// The family of a prefix word (trimmed, ASCII lower-cased), sphingolipids
// included; none for any other word.
enum class TailNameFamily {
  Hydrocarbon,
  FattyAcid,
  Monoglyceride,
  Diglyceride,
  Triglyceride,
  Bmp2,
  Bmp3,
  Cardiolipin,
  Sphingolipid
};
std::optional<TailNameFamily> tail_family_word(std::string_view word);

std::optional<CgMoleculeTemplate> parse_lipid_tail_code(std::string_view name);

// Chain A and chain B codes of a two-letter diglyceride prefix (44 rows).
std::optional<std::pair<std::string_view, std::string_view>> tail_pair_codes(
    std::string_view prefix);
// The acyl chain code of a ceramide or sphingomyelin letter.
std::optional<std::string_view> acyl_letter_code(char letter);

}  // namespace kelm::cg

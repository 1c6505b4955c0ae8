/*
 * Turns lipid names into coarse-grained bead templates with names, offsets and charges, and
 * settles the charges of a lipid in a membrane request. For phospholipids, a two-character tail
 * code becomes twelve tail names, which join head and linker names in twenty slots: 0 to 5 head, 6
 * and 7 linker, 8 to 13 chain A, 14 to 19 chain B. lipid_template tries one lipid family after
 * another and the first match wins. For a request, lipid_component_beads picks the beads first,
 * then resolve_lipid_bead_charges checks or spreads their charge. The tables are constant, so no
 * state is shared between calls.
 */
#include "kelm/cg/membrane/lipids.hpp"

#include "kelm/cg/membrane/collection_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "kelm/cg/base/messages.hpp"
#include "kelm/common/charge_manifest.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::cg {
namespace {

// Holds exactly the letters tail_letter_pattern knows. A letter added here without a pattern there
// would put names in lipid_name_table that do not resolve. The order shows in
// sphingolipid_tail_code_names, while phospholipid codes get sorted by a set.
constexpr std::string_view kLetterOrder = "CTLMPBXYOVGNIFEQAURJ";

// In a pattern, each character is one bead, listed from the linker downwards. 'D' has no pattern
// on purpose: as the first letter of a code it means that both tails are alike, so it must stay
// free.
std::optional<std::string_view> tail_letter_pattern(char c) {
  switch (c) {
    case 'A':
      return "DDDDC";
    case 'B':
      return "CCCCC";
    case 'C':
      return "C";
    case 'E':
      return "CCDDC";
    case 'F':
      return "CDDD";
    case 'G':
      return "CCDCC";
    case 'I':
      return "CDDC";
    case 'J':
      return "TCCC";
    case 'L':
    case 'M':
      return "CCC";
    case 'N':
      return "CCCDCC";
    case 'O':
      return "CDCC";
    case 'P':
      return "CCCC";
    case 'Q':
      return "CDDDC";
    case 'R':
      return "DDDDDD";
    case 'T':
      return "CC";
    case 'U':
      return "DDDDD";
    case 'V':
      return "CCDC";
    case 'X':
      return "CCCCCC";
    case 'Y':
      return "CDC";
    default:
      return std::nullopt;
  }
}

// One row serves up to three codes with the same tails. fixed_tails skips the empty slots, so an
// empty code matches no row.
struct FixedTails {
  std::string_view codes[3];  // codes sharing these tails; unused slots empty
  std::string_view a, b;      // saturation patterns of tails A and B
};

// The 22 fixed codes of the phospholipid names.
constexpr FixedTails kPhospholipidTails[] = {
    {{"PO", "SO"}, "CDCC", "CCCC"},
    {{"CC"}, "CCC", "CCC"},
    {{"DO"}, "CDCC", "CDCC"},
    {{"DL"}, "CDDC", "CDDC"},
    {{"DF"}, "CDDD", "CDDD"},
    {{"DA"}, "CDDDC", "CDDDC"},
    {{"DD"}, "DDDDD", "DDDDD"},
    {{"PY"}, "CCDC", "CCCC"},
    {{"PE"}, "CCDCC", "CCCC"},
    {{"PL", "SL"}, "CDDC", "CCCC"},
    {{"PI"}, "CCDDC", "CCCC"},
    {{"PF"}, "CDDD", "CCCC"},
    {{"PQ", "PA", "SA"}, "CDDDC", "CCCC"},
    {{"PD", "SD"}, "DDDDD", "CCCC"},
    {{"OL"}, "CDDC", "CDCC"},
    {{"OD"}, "DDDDD", "CDCC"},
    {{"LF"}, "CDDD", "CDDC"},
};

// The 23 explicit codes.
constexpr FixedTails kExplicitTails[] = {
    {{"DT", "DJ"}, "CC", "CC"},
    {{"DU", "DM"}, "CCC", "CCC"},
    {{"MP", "MS"}, "CCCC", "CCC"},
    {{"PM", "SM"}, "CCC", "CCCC"},
    {{"DP", "DS", "PS"}, "CCCC", "CCCC"},
    {{"DK", "DB"}, "CCCCC", "CCCCC"},
    {{"DX"}, "CCCCC", "CCCCCC"},
    {{"DC"}, "CCCCCC", "CCCCCC"},
    {{"DR"}, "CDC", "CDC"},
    {{"DY", "DV"}, "CCDC", "CCDC"},
    {{"YO"}, "CDCC", "CCDC"},
    {{"OE"}, "CCDCC", "CDCC"},
    {{"DG", "DE"}, "CCDCC", "CCDCC"},
    {{"DN"}, "CCCDCC", "CCCDCC"},
};

// The codes of kPhospholipidTails plus DP and DS. lipid_head_group_codes checks this list and not
// that table, so a new table row needs an entry here as well: SO, for instance, gets in only this
// way, because 'S' has no letter pattern.
constexpr std::string_view kAcceptedCodes[] = {"CC", "DL", "DF", "DA", "DD", "PY", "PO", "SO",
                                               "PE", "PL", "SL", "PI", "PF", "PQ", "PA", "SA",
                                               "PD", "SD", "OL", "OD", "LF", "DO", "DP", "DS"};

// Each code is two characters and no two are equal, so at most one can match the end of a name.
// lipid_head_group_codes relies on that width when it cuts off the tail code.
constexpr std::string_view kHeadCodes[] = {"PA", "PC", "PE", "PG", "PS", "DG", "PI",
                                           "P1", "P2", "P3", "P4", "P5", "P6", "P7"};

// Scans the rows in order and expands the first match, with tail A in slots 0 to 5 and tail B in 6
// to 11. Returns nullopt for an unlisted code, so callers can try the next source.
std::optional<TailBeadNames> fixed_tails(std::span<const FixedTails> table, std::string_view code) {
  for (const auto& row : table)
    for (auto c : row.codes)
      if (!c.empty() && c == code) {
        TailBeadNames t;
        lipid_tail_bead_names(t, 0, row.a, 'A');
        lipid_tail_bead_names(t, 6, row.b, 'B');
        return t;
      }
  return std::nullopt;
}

bool in(std::string_view x, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

using sylo::core::ascii_lower;
using sylo::core::ascii_upper;

// Beads not named here are neutral, GL0 and CNO included, so PG and PS come to -1 from PO4 alone
// and PC and PE to 0. These sums must agree with lipid_head_group_charge, which supplies the
// template's net charge.
float slot_charge(std::string_view name) {
  if (name == "NC3" || name == "NH3") return 1.0f;
  if (name == "PO4") return -1.0f;
  return 0.0f;
}

// The twenty-slot picture spaces beads as Martini 3 bonds them: head to PO4
// 0.40 nm and PO4 to the glycerols 0.42 nm straight down z, GL1 to GL2
// 0.312 nm across x with chain B under GL2, and the glycerol-chain and chain
// bonds 0.47 nm zigzagging across y so that each rises 3.4 Å, about what a
// chain bond rises in a fluid bilayer. The leaflet emitter puts the
// reference point 15 Å from the membrane's middle; the longer chain ends
// half a chain bond short of it, so the leaflets' chain ends stand a bond
// apart and a longer lipid makes a thicker bilayer. Inositol ring beads stack 4.0 Å a
// level above the head.
constexpr float kChainRise = 3.4f;
// Must remain the hypotenuse of rise and swing: 3.4² + 3.245² ≈ 22.09 = 4.7². Changing one of the
// three means recomputing another.
constexpr float kChainBond = 4.7f;
constexpr float kChainSwing = 3.245f;  // with the rise, a 0.47 nm bond
constexpr float kAnchorDepth = 15.0f;
constexpr float kGlycerolBond = 3.12f;

// Places the occupied slots around the reference point at z = 0, with the heights set by the
// longer chain. For two CCCC tails, chain is 4, first_chain is 10.2 - 12.65 = -2.45 and the last
// bead sits at -12.65, which is 2.35 above the middle at -15. The linker is then at 0.95, the
// phosphate at 5.15 and the head at 9.15.
std::vector<BuildBeadTemplate> slots_to_beads(const LipidBeadSlots& slots) {
  // Starting at 1 keeps the unsigned chain - 1 below from wrapping around when no tail slot is
  // filled.
  std::size_t chain = 1;
  for (std::size_t i = 8; i < 20; ++i)
    if (!slots[i].empty()) chain = std::max(chain, (i - 8) % 6 + 1);
  const float first_chain =
      kChainRise * static_cast<float>(chain - 1) - (kAnchorDepth - kChainBond * 0.5f);
  const float linker = first_chain + kChainRise;
  const float phosphate = linker + 4.2f;
  const float head = phosphate + 4.0f;
  auto offset = [&](std::size_t i) -> std::array<float, 3> {
    // Even positions swing out in y and odd ones return to 0. The linker is at y = 0, so the first
    // chain bead must be a swung one for its bond to come to 4.7 as well. Both chains use the same
    // depth formula, so a shorter chain simply ends higher.
    if (i >= 8) {
      const std::size_t k = (i - 8) % 6;
      return {i >= 14 ? kGlycerolBond : 0.0f, k % 2 == 0 ? kChainSwing : 0.0f,
              first_chain - kChainRise * static_cast<float>(k)};
    }
    // Slots 0 to 3 hold the four ring beads of PI, while the other heads use slot 3 or none, which
    // is why slot 3 sits at head height and the rest stack above it.
    switch (i) {
      case 0:
        return {0.0f, 0.0f, head + 8.0f};
      case 1:
        return {kGlycerolBond, 0.0f, head + 4.0f};
      case 2:
        return {0.0f, 0.0f, head + 4.0f};
      case 3:
        return {0.0f, 0.0f, head};
      case 4:
        return {kGlycerolBond, 0.0f, head};
      case 5:
        return {0.0f, 0.0f, phosphate};
      case 6:
        return {0.0f, 0.0f, linker};
      default:
        return {kGlycerolBond, 0.0f, linker};
    }
  };
  std::vector<BuildBeadTemplate> out;
  // Empty slots are dropped here and not earlier, because the slot index decides the position. The
  // beads come out in slot order.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i].empty()) out.push_back({slots[i], offset(i), slot_charge(slots[i])});
  return out;
}

// Beads named by a chain code: letter, position, chain letter.
void append_chain(std::vector<BuildBeadTemplate>& out, std::string_view code, char chain, float x,
                  float z0, float step) {
  for (std::size_t i = 0; i < code.size(); ++i)
    out.push_back({fmt::format("{}{}{}", code[i], i + 1, chain),
                   {x, 0.0f, z0 - step * static_cast<float>(i)},
                   0.0f});
}

// Passes the middle index of the stack as its centre, for example 5.5 for 12 names, and looks up
// each charge by residue and bead name.
std::vector<BuildBeadTemplate> column(std::string_view residue,
                                      const std::vector<std::string>& names) {
  const float n = static_cast<float>(names.size());
  return stacked_template_beads(names, (n - 1.0f) / 2.0f, [&](std::string_view bead) {
    return lipid_column_bead_charge(residue, bead);
  });
}

std::vector<std::string> chain_names(std::string_view code, char chain) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); ++i)
    out.push_back(fmt::format("{}{}{}", code[i], i + 1, chain));
  return out;
}

LipidTemplate make(std::string name, std::vector<BuildBeadTemplate> beads, std::string_view id,
                   float radius, float charge) {
  return LipidTemplate{std::move(name), std::move(beads), id, radius, charge};
}

// Matches whole names, so PA and SA here are lipids of their own, unrelated to the head code PA or
// the tail codes PA and SA.
std::optional<std::string_view> single_chain_code(std::string_view n) {
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"OA", "CDCC"},   {"LA", "CDDC"},   {"MA", "CCC"},    {"PA", "CCCC"},    {"SA", "CCCC"},
      {"LNA", "CDDD"},  {"C16", "CCCC"},  {"C20", "CCCCC"}, {"C24", "CCCCCC"}, {"IC1", "CCDCC"},
      {"IC2", "CCDDC"}, {"IC3", "CCDDD"}, {"IC4", "CDDDD"}, {"IC5", "CDDDD"},  {"IC6", "CDCCC"},
      {"IC7", "CDCDD"}, {"IC8", "CDCDC"}, {"IC9", "CDCCD"}};
  for (const auto& [k, c] : kCodes)
    if (k == n) return c;
  return std::nullopt;
}

}  // namespace

// Writes names such as C1A, D2A, C3A, C4A for "CDCC" and 'A'. The limit of six keeps chain A from
// running into chain B's slots. Slots past the end of the pattern are not cleared, so callers pass
// a fresh TailBeadNames. A character other than C, D or T leaves its slot empty but still uses up
// a position number.
void lipid_tail_bead_names(TailBeadNames& slots, std::size_t first, std::string_view pattern,
                           char tail_letter) {
  for (std::size_t k = 0; k < pattern.size() && k < 6; ++k) {
    const char c = pattern[k];
    slots[first + k] = (c == 'C' || c == 'D' || c == 'T')
                           ? fmt::format("{}{}{}", c, k + 1, tail_letter)
                           : std::string();
  }
}

// The second letter gives tail A and the first gives tail B: "PO" yields CDCC for A and CCCC for
// B. A leading 'D' copies tail A, so "DO" yields CDCC twice. One unknown letter rejects the whole
// code.
std::optional<TailBeadNames> lipid_tail_patterns(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  const auto a = tail_letter_pattern(code[1]);
  if (!a) return std::nullopt;
  const auto b = code[0] == 'D' ? a : tail_letter_pattern(code[0]);
  if (!b) return std::nullopt;
  TailBeadNames t;
  lipid_tail_bead_names(t, 0, *a, 'A');
  lipid_tail_bead_names(t, 6, *b, 'B');
  return t;
}

std::optional<TailBeadNames> explicit_tail_code_bead_names(std::string_view code) {
  return fixed_tails(kExplicitTails, code);
}

// Fills the twenty slots from head, linkage and tails. Heads without a branch below, such as PA
// and DG, leave slots 0 to 3 empty.
LipidBeadSlots lipid_linker_bead_names(std::string_view head, Linkage linkage,
                                       const TailBeadNames& tails) {
  LipidBeadSlots s;
  if (head == "PI")
    s[0] = "C1", s[1] = "C2", s[2] = "C3", s[3] = "C4";
  else if (head == "PC")
    s[3] = "NC3";
  else if (head == "PE")
    s[3] = "NH3";
  else if (head == "PG")
    s[3] = "GL0";
  else if (head == "PS")
    s[3] = "CNO";
  // DG has no phosphate, so a neutral OH takes its slot and the lipid's bead charges sum to 0.
  s[5] = head == "DG" ? "OH" : "PO4";
  switch (linkage) {
    case Linkage::Ester:
      s[6] = "GL1", s[7] = "GL2";
      break;
    case Linkage::Ether:
      s[6] = "ET1", s[7] = "ET2";
      break;
    case Linkage::Plasmalogen:
      s[6] = "GL1", s[7] = "PL2";
      break;
  }
  for (std::size_t i = 0; i < 12; ++i) s[8 + i] = tails[i];
  return s;
}

// The order of lookups matters, since the fixed tables override the letter patterns: "PA" has
// CDDDC as tail A in the table, but the letter 'A' alone would give DDDDC. An unknown code
// silently becomes two CCCC tails, so callers that must reject bad names check with
// lipid_head_group_codes first.
LipidBeadSlots phospholipid_bead_names(std::string_view head, std::string_view code,
                                       Linkage linkage) {
  auto tails = fixed_tails(kPhospholipidTails, code);
  if (!tails) tails = explicit_tail_code_bead_names(code);
  if (!tails) tails = lipid_tail_patterns(code);
  if (!tails) {
    TailBeadNames t;
    lipid_tail_bead_names(t, 0, "CCCC", 'A');
    lipid_tail_bead_names(t, 6, "CCCC", 'B');
    tails = t;
  }
  return lipid_linker_bead_names(head, linkage, *tails);
}

// Splits a name into tail, head and linkage: "POPC.ET" gives base POPC, tail PO, head PC and
// ether, while a name without a suffix counts as ester. The comparison is case-sensitive, so
// lipid_template passes the upper-cased name.
std::optional<PhospholipidName> lipid_head_group_codes(std::string_view name) {
  Linkage linkage = Linkage::Ester;
  std::string_view base = name;
  if (name.size() >= 3 && name.ends_with(".GL"))
    base = name.substr(0, name.size() - 3);
  else if (name.size() >= 3 && name.ends_with(".ET"))
    base = name.substr(0, name.size() - 3), linkage = Linkage::Ether;
  for (std::string_view head : kHeadCodes) {
    if (base.size() < 2 || !base.ends_with(head)) continue;
    const std::string_view tail = base.substr(0, base.size() - 2);
    // The tail must be exactly two characters and known to one of the three sources
    // phospholipid_bead_names reads, so its CCCC fallback is not reached for names accepted here.
    const bool ok =
        tail.size() == 2 && (in(tail, kAcceptedCodes) || explicit_tail_code_bead_names(tail) ||
                             lipid_tail_patterns(tail));
    if (!ok) continue;
    if (linkage == Linkage::Ether && head == "DG") return std::nullopt;
    return PhospholipidName{base, head, tail, linkage};
  }
  return std::nullopt;
}

// The pair holds the head letter first and the tail letter second, the reverse of their order in
// the name: "OPLE" gives {'E', 'O'}.
std::optional<std::pair<char, char>> parse_plasmalogen_name(std::string_view n) {
  if (n.size() != 4 || (n[0] != 'O' && n[0] != 'A' && n[0] != 'D') || n[1] != 'P' || n[2] != 'L' ||
      (n[3] != 'C' && n[3] != 'E'))
    return std::nullopt;
  return std::pair{n[3], n[0]};
}

// The letter selects tail A, and tail B is CCCC. Any other letter takes the tails of "PO", which
// are the same as those for "O".
TailBeadNames plasmalogen_tail_bead_names(std::string_view letter) {
  TailBeadNames t;
  const std::string_view a = letter == "O"   ? "CDCC"
                             : letter == "A" ? "CDDDC"
                             : letter == "D" ? "DDDDD"
                                             : "";
  if (a.empty()) {
    const auto s = phospholipid_bead_names("PC", "PO", Linkage::Ester);
    for (std::size_t i = 0; i < 12; ++i) t[i] = s[8 + i];
    return t;
  }
  lipid_tail_bead_names(t, 0, a, 'A');
  lipid_tail_bead_names(t, 6, "CCCC", 'B');
  return t;
}

// The set removes codes that several sources share and sorts the result. A pair of equal letters
// is written with a leading 'D', so P with P is listed as "DP" and not as "PP", though
// lipid_tail_patterns would read both alike.
std::vector<std::string> phospholipid_tail_code_names() {
  std::set<std::string> codes;
  for (auto c : kAcceptedCodes) codes.emplace(c);
  for (char x : kLetterOrder)
    for (char y : kLetterOrder) codes.insert(x == y ? std::string{'D', y} : std::string{x, y});
  for (std::string_view c : {"DT", "DJ", "DU", "DM", "MP", "MS", "PM", "SM", "DK", "DB",
                             "DX", "DC", "DR", "DY", "DV", "YO", "OE", "DG", "DE", "DN"})
    codes.emplace(c);
  return {codes.begin(), codes.end()};
}

// The second letter picks the base chain for tail A and the first picks the acyl chain for tail B.
// A leading 'D' gives the acyl pattern that belongs to the base letter itself: "DP" has T1A, C2A,
// C3A and then C1B to C4B.
std::optional<TailBeadNames> sphingolipid_tail_bead_names(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  std::string_view a, d_acyl;
  switch (code[1]) {
    case 'B':
      a = "TCCC", d_acyl = "CCCCC";
      break;
    case 'P':
      a = "TCC", d_acyl = "CCCC";
      break;
    case 'X':
      a = "TCCCC", d_acyl = "CCCCCC";
      break;
    default:
      return std::nullopt;
  }
  const auto b =
      code[0] == 'D' ? std::optional<std::string_view>(d_acyl) : tail_letter_pattern(code[0]);
  if (!b) return std::nullopt;
  TailBeadNames t;
  lipid_tail_bead_names(t, 0, a, 'A');
  lipid_tail_bead_names(t, 6, *b, 'B');
  return t;
}

// Yields 3 bases times 20 letters, 60 codes. An acyl letter equal to the base is written as 'D',
// matching how sphingolipid_tail_bead_names reads it.
std::vector<std::string> sphingolipid_tail_code_names() {
  std::vector<std::string> out;
  for (char base : {'P', 'B', 'X'})
    for (char acyl : kLetterOrder)
      out.push_back(acyl == base ? std::string{'D', base} : std::string{acyl, base});
  return out;
}

// Handles four-character names only, such as DPSM; lipid_template deals with the three-character
// ones itself. AM1 and AM2 take the linker slots, and NC3 and PO4 cancel to the net charge of 0.
std::optional<LipidTemplate> sphingomyelin_template(std::string_view name) {
  if (name.size() != 4 || !name.ends_with("SM")) return std::nullopt;
  const auto tails = sphingolipid_tail_bead_names(name.substr(0, 2));
  if (!tails) return std::nullopt;
  LipidBeadSlots s;
  s[3] = "NC3", s[5] = "PO4", s[6] = "AM1", s[7] = "AM2";
  for (std::size_t i = 0; i < 12; ++i) s[8 + i] = (*tails)[i];
  return make(std::string(name), slots_to_beads(s),
              "kelm-cg.lipid-template.martini-generated-sphingomyelin.v1", 4.0f, 0.0f);
}

// For P1 to P7 this must equal -1 for PO4 plus the matching kPhos row in lipid_template: P2 is -1
// - 1.5 - 1.5 = -4.
float lipid_head_group_charge(std::string_view h) {
  if (h == "PA" || h == "PG" || h == "PS" || h == "PI") return -1.0f;
  if (h == "P1" || h == "P4" || h == "P5") return -3.0f;
  if (h == "P2" || h == "P6" || h == "P7") return -4.0f;
  if (h == "P3") return -5.0f;
  return 0.0f;
}

float lipid_column_bead_charge(std::string_view residue, std::string_view bead) {
  if (bead == "NC3" && residue.size() >= 2 && residue.ends_with("SM")) return 1.0f;
  if (bead == "PO4" && (residue.ends_with("SM") || residue == "DO2B" || residue == "DO3B"))
    return -1.0f;
  return 0.0f;
}

// Starts at negative zero because that is the true identity of float addition: a sum of negative
// zeros keeps its sign, which a start at +0.0 would lose. An empty span gives -0.0.
float bead_charge_sum(std::span<const BuildBeadTemplate> beads) {
  float q = -0.0f;
  for (const auto& b : beads) q += b.charge_e;
  return q;
}

// Upper-cases the name and tests the families from the most specific shapes to the general ones.
// Returns nullopt for an unknown name or for a force field that neither contains "martini" nor
// equals "default", ignoring case.
std::optional<LipidTemplate> lipid_template(std::string_view lipid, std::string_view force_field) {
  std::string n = ascii_upper(lipid);
  const std::string ff = ascii_lower(force_field);
  if (ff.find("martini") == std::string::npos && ff != "default") return std::nullopt;
  if (n == "DMPC")
    n = "DLPC";
  else if (n == "DMPE")
    n = "DLPE";

  if (n == "CHOL") {
    static constexpr std::string_view kNames[10] = {"ROH", "R1", "R2", "R3", "R4",
                                                    "",    "R5", "R6", "C1", "C2"};
    static constexpr float kX[10] = {0, 1.0f, 0, 0, 1.0f, 0, 0.5f, 0.5f, 0, 0};
    static constexpr float kZ[10] = {5.3f, 4.5f, 3.9f, 3.3f, 3.0f, 2.6f, 4.5f, 2.6f, 1.4f, 0.0f};
    std::vector<BuildBeadTemplate> b;
    // The sixth entry has no name and is skipped, leaving nine beads. Subtracting 2.65, half of
    // the 5.3 height, centres the stack: ROH lands at +2.65 and C2 at -2.65.
    for (int i = 0; i < 10; ++i)
      if (!kNames[i].empty())
        b.push_back({std::string(kNames[i]), {kX[i], 0.0f, kZ[i] - 2.65f}, 0.0f});
    return make(n, std::move(b), "kelm-cg.lipid-template.martini-sterol.v1", 3.5f, 0.0f);
  }
  if (n == "TMCL" || n == "TOCL" || n == "DO2B" || n == "DO3B") {
    std::vector<std::string> names;
    if (n == "DO2B" || n == "DO3B") {
      // The two lipids have the same beads and differ in whether OH or GL comes first in each
      // half.
      names = n == "DO2B" ? std::vector<std::string>{"PO4", "OH1", "GL1"}
                          : std::vector<std::string>{"PO4", "GL1", "OH1"};
      for (auto& c : chain_names("CDCC", 'A')) names.push_back(c);
      for (auto s : n == "DO2B" ? std::vector<std::string>{"OH2", "GL2"}
                                : std::vector<std::string>{"GL2", "OH2"})
        names.push_back(s);
      for (auto& c : chain_names("CDCC", 'B')) names.push_back(c);
      return make(n, column(n, names), "kelm-cg.lipid-template.martini-ltf-bmp.v1", 4.5f, -1.0f);
    }
    const std::string_view code = n == "TMCL" ? "CCC" : "CCCC";
    names = {"GLC", "PO41", "GL11", "GL21"};
    // The digit appended to the chain names tells the halves apart: C1A becomes C1A1 in the first
    // and C1A2 in the second, which keeps bead names unique within the lipid.
    for (auto& c : chain_names(code, 'A')) names.push_back(c + "1");
    for (auto& c : chain_names(code, 'B')) names.push_back(c + "1");
    for (std::string s : {"PO42", "GL12", "GL22"}) names.push_back(s);
    for (auto& c : chain_names(code, 'A')) names.push_back(c + "2");
    for (auto& c : chain_names(code, 'B')) names.push_back(c + "2");
    return make(n, column(n, names), "kelm-cg.lipid-template.martini-ltf-cardiolipin.v1", 4.5f,
                0.0f);
  }
  if (const auto code = single_chain_code(n)) {
    // Two-letter names and LNA are the acids, which get a COO bead of charge -1 at the origin. The
    // others, such as C16 and IC1, are bare chains with net charge 0. The chain starts one step
    // below the origin in both cases.
    const bool fatty = n.size() == 2 || n == "LNA";
    std::vector<BuildBeadTemplate> b;
    if (fatty) b.push_back({"COO", {0, 0, 0}, -1.0f});
    append_chain(b, *code, 'A', 0.0f, -0.47f, 0.47f);
    if (fatty)
      return make(n, std::move(b), "kelm-cg.lipid-template.martini-ltf-fatty-acid.v1", 3.5f, -1.0f);
    return make(n, std::move(b), "kelm-cg.lipid-template.martini-ltf-hydrocarbon.v1", 3.5f, 0.0f);
  }
  {
    static constexpr std::pair<std::string_view, std::string_view> kMono[] = {
        {"MO", "CDCC"}, {"ML", "CDDC"},  {"MS", "CCCC"}, {"MP", "CCCC"},
        {"MM", "CCC"},  {"MLN", "CDDD"}, {"MLA", "CCC"}};
    for (const auto& [k, code] : kMono)
      if (k == n) {
        std::vector<BuildBeadTemplate> b{{"DOH", {0, 0, 0.3f}, 0.0f}, {"GL1", {0, 0, 0}, 0.0f}};
        for (auto& t : monoglyceride_tail_beads(chain_names(code, 'A'))) b.push_back(std::move(t));
        return make(n, std::move(b), "kelm-cg.lipid-template.martini-ltf-monoglyceride.v1", 4.0f,
                    0.0f);
      }
    if (n == "GMO") {
      // The numbers follow the twenty-slot layout: 6 and 7 are the linker beads and 8 to 12 are
      // the first five places of chain A.
      const std::pair<std::uint32_t, std::string> slots[] = {
          {6, "GL1"}, {7, "GL2"}, {8, "C1A"}, {9, "C2A"}, {10, "D3A"}, {11, "C4A"}, {12, "C5A"}};
      return make(n, monoacyl_layout_beads(slots), "kelm-cg.lipid-template.martini-monoacyl.v1",
                  4.0f, 0.0f);
    }
  }
  // Has to come before the general phospholipid branch, which also accepts the head DG and would
  // lay the beads out by slots. A tail pair unknown to tail_pair_codes falls through to that
  // branch.
  if (n.size() == 4 && n.ends_with("DG"))
    if (const auto codes = tail_pair_codes(std::string_view(n).substr(0, 2))) {
      std::vector<BuildBeadTemplate> b{
          {"OH", {0, 0, 2.0f}, 0}, {"GL1", {0, 0, 1.0f}, 0}, {"GL2", {0.5f, 0, 1.0f}, 0}};
      append_chain(b, codes->first, 'A', 0.0f, 0.0f, 0.47f);
      append_chain(b, codes->second, 'B', 1.0f, 0.0f, 0.47f);
      return make(n, std::move(b), "kelm-cg.lipid-template.martini-ltf-diglyceride.v1", 4.0f, 0.0f);
    }
  {
    static constexpr std::pair<std::string_view, std::string_view> kTri[] = {
        {"TO", "CDCC"}, {"TL", "CDDC"},  {"TS", "CCCC"}, {"TP", "CCCC"},
        {"TM", "CCC"},  {"TLN", "CDDD"}, {"TLA", "CCC"}};
    for (const auto& [k, code] : kTri)
      if (k == n) {
        std::vector<BuildBeadTemplate> b;
        // The counter sets bead name, chain letter and x together: 0 gives GL1 with chain A at x =
        // 0, and 2 gives GL3 with chain C at x = 2.
        for (int c = 0; c < 3; ++c) {
          const float x = static_cast<float>(c);
          b.push_back({fmt::format("GL{}", c + 1), {x, 0, 0}, 0.0f});
          append_chain(b, code, static_cast<char>('A' + c), x, -0.47f, 0.47f);
        }
        return make(n, std::move(b), "kelm-cg.lipid-template.martini-ltf-triglyceride.v1", 5.0f,
                    0.0f);
      }
  }
  // Takes one acyl letter before CER or SM, so the name's length alone tells them apart below: 4
  // is a ceramide with COH, 3 a sphingomyelin with NC3 and PO4. A name with two letters before SM
  // goes on to sphingomyelin_template.
  if ((n.size() == 4 && n.ends_with("CER")) || (n.size() == 3 && n.ends_with("SM")))
    if (const auto acyl = acyl_letter_code(n[0])) {
      std::vector<std::string> names = n.size() == 4
                                           ? std::vector<std::string>{"COH", "OH1", "AM2"}
                                           : std::vector<std::string>{"NC3", "PO4", "OH1", "AM2"};
      for (std::string s : {"T1A", "C2A", "C3A", "C4A"}) names.push_back(s);
      for (auto& c : chain_names(*acyl, 'B')) names.push_back(c);
      auto beads = column(n, names);
      return make(n, std::move(beads), "kelm-cg.lipid-template.martini-ltf-sphingolipid.v1", 4.5f,
                  0.0f);
    }
  if (auto sm = sphingomyelin_template(n)) return sm;
  if (const auto p = lipid_head_group_codes(n)) {
    const std::string_view head = p->head_code;
    const bool ether = p->linkage == Linkage::Ether;
    if (head.size() == 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') {
      struct Phos {
        float p3, p4, p5;
      };
      // One row for each of P1 to P7, with the charges of the P3, P4 and P5 beads. Zero means that
      // the bead is absent, not that it is neutral. The range check above keeps the index within 0
      // to 6.
      static constexpr Phos kPhos[7] = {{-2.0f, 0, 0},    {-1.5f, -1.5f, 0}, {-1.3f, -1.4f, -1.3f},
                                        {0, -2.0f, 0},    {0, 0, -2.0f},     {0, -1.5f, -1.5f},
                                        {-1.5f, 0, -1.5f}};
      const Phos ph = kPhos[head[1] - '1'];
      std::vector<BuildBeadTemplate> b{{"C1", {0.5f, 0, 3.0f}, 0},
                                       {"C2", {0.8f, 0, 9.1f - 5.0f}, 0},
                                       {"C3", {-0.3f, 0, 8.8f - 5.0f}, 0},
                                       {"C4", {0.25f, 0, 3.5f}, 0},
                                       {"PO4", {0, 0, 2.0f}, -1.0f}};
      if (ph.p3 != 0.0f) b.push_back({"P3", {1.0f, 0, 5.0f}, ph.p3});
      if (ph.p4 != 0.0f) b.push_back({"P4", {0.5f, 0, 5.0f}, ph.p4});
      if (ph.p5 != 0.0f) b.push_back({"P5", {-0.3f, 0, 5.0f}, ph.p5});
      b.push_back({ether ? "ET1" : "GL1", {0, 0, 1.0f}, 0});
      b.push_back({ether ? "ET2" : "GL2", {0.5f, 0, 1.0f}, 0});
      // Only slots 8 to 19 are read from this result, so the head and linkage passed here have no
      // effect. The real linkage shows in the ET or GL names pushed above.
      const auto chains = phospholipid_bead_names("PC", p->tail_code, Linkage::Ester);
      // Both chains restart at z = 0, since i % 6 is the position within a chain. Chain B is told
      // apart by x = 1.
      for (std::size_t i = 0; i < 12; ++i)
        if (!chains[8 + i].empty())
          b.push_back({chains[8 + i], {i < 6 ? 0.0f : 1.0f, 0, -static_cast<float>(i % 6)}, 0.0f});
      return make(n, std::move(b),
                  ether ? "kelm-cg.lipid-template.martini-inositol-ether.v1"
                        : "kelm-cg.lipid-template.martini-inositol.v1",
                  4.0f, lipid_head_group_charge(head));
    }
    return make(n, slots_to_beads(phospholipid_bead_names(head, p->tail_code, p->linkage)),
                ether ? "kelm-cg.lipid-template.martini-ether.v1"
                      : "kelm-cg.lipid-template.martini-diacyl.v1",
                4.0f, lipid_head_group_charge(head));
  }
  if (const auto pl = parse_plasmalogen_name(n)) {
    const std::string_view head = pl->first == 'E' ? "PE" : "PC";
    // The one-character view points into pl, which outlives the call.
    const auto slots = lipid_linker_bead_names(
        head, Linkage::Plasmalogen, plasmalogen_tail_bead_names(std::string_view(&pl->second, 1)));
    return make(n, slots_to_beads(slots), "kelm-cg.lipid-template.martini-plasmalogen.v1", 4.0f,
                0.0f);
  }
  return std::nullopt;
}

// The list is not made unique: PODG, for example, comes from the tail and head product and again
// from the diglyceride list. A new family in lipid_template appears here only if it is added by
// hand.
std::vector<std::string> lipid_name_table() {
  std::vector<std::string> out;
  // 412 tail codes times 40 forms (13 heads with 3 spellings each, plus DG with 1) make 16480, and
  // the lists below add 168. The number only saves reallocations.
  out.reserve(16648);
  for (const auto& code : phospholipid_tail_code_names())
    for (std::string_view head : kHeadCodes) {
      const std::string base = code + std::string(head);
      out.push_back(base);
      // DG is listed without a suffix; lipid_head_group_codes refuses it with .ET.
      if (head != "DG") {
        out.push_back(base + ".GL");
        out.push_back(base + ".ET");
      }
    }
  for (char t : {'O', 'A', 'D'})
    for (char h : {'C', 'E'}) out.push_back(fmt::format("{}PL{}", t, h));
  for (std::string_view s : {"TMCL", "TOCL", "DO2B", "DO3B"}) out.emplace_back(s);
  for (char x : std::string_view("BCKMNOPSUX")) {
    out.push_back(fmt::format("{}CER", x));
    out.push_back(fmt::format("{}SM", x));
  }
  for (const auto& c : sphingolipid_tail_code_names()) out.push_back(c + "SM");
  for (std::string_view s : {"GMO", "MO", "ML", "MLN", "MS", "MP", "MM", "MLA"})
    out.emplace_back(s);
  for (std::string_view p :
       {"DT", "DJ", "DU", "DM", "MP", "MS", "PM", "SM", "DP", "DS", "PS", "DK", "DB", "DX", "DC",
        "DR", "DY", "DO", "DV", "YO", "OE", "DG", "DE", "DN", "DL", "DF", "DA", "DD", "PY", "PO",
        "SO", "PE", "PL", "SL", "PI", "PF", "PQ", "PA", "SA", "PD", "SD", "OL", "OD", "LF"})
    out.push_back(std::string(p) + "DG");
  for (std::string_view s :
       {"TO",  "TL",  "TLN", "TS",  "TP",  "TM",  "TLA", "C16", "C20", "C24", "IC1", "IC2", "IC3",
        "IC4", "IC5", "IC6", "IC7", "IC8", "IC9", "OA",  "LA",  "LNA", "MA",  "PA",  "SA",  "CHOL"})
    out.emplace_back(s);
  return out;
}

namespace {

// Shortest plain decimal that reads back to the same float ("1.1", "1").
std::string plain_f32(float v) {
  // The longest finite float in fixed shortest form takes about 50 characters, so 64 suffice and
  // the error code needs no check. to_chars writes no terminator, hence the string is built up to
  // r.ptr.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::vector<float> charges_of(const std::vector<BuildBeadTemplate>& beads) {
  std::vector<float> q;
  for (const auto& b : beads) q.push_back(b.charge_e);
  return q;
}

}  // namespace

// Explicit beads win over the template, and a null template leads to one bead at the origin named
// after the lipid. That name is the first five characters with a to z upper-cased: "popc-x" gives
// "POPC-".
std::vector<BuildBeadTemplate> lipid_component_beads(const LipidComponentFields& entry,
                                                     const LipidTemplate* tmpl) {
  if (!entry.beads.empty()) return entry.beads;
  if (tmpl) return tmpl->beads;
  std::string name;
  const auto chars = common::unicode_chars(entry.lipid);
  // Counts decoded characters and not bytes, so a multi-byte character is not cut in half.
  for (std::size_t i = 0; i < chars.size() && i < 5; ++i) {
    char32_t c = chars[i];
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    common::unicode_append(name, c);
  }
  if (name.empty()) name = "B";
  return {BuildBeadTemplate{std::move(name), {0, 0, 0}, entry.charge_e.value_or(0.0f)}};
}

// Expects the beads lipid_component_beads chose for the same entry, because entry.beads tells it
// whether they were explicit. Returns the beads with the net charge and a label for its source, in
// the order charge_e, explicit beads, template, fallback. An empty list is refused first, so the
// spread below has at least one bead to work on.
std::expected<ChargedBeads, std::string> resolve_lipid_bead_charges(
    const LipidComponentFields& entry, float template_net_charge, bool template_found,
    std::vector<BuildBeadTemplate> beads) {
  if (beads.empty())
    return std::unexpected("lipid " + entry.lipid +
                           " resolved to zero beads; provide at least one bead");
  const auto charges = charges_of(beads);
  const float sum = common::sum_charges(charges);
  if (entry.charge_e) {
    const float q = *entry.charge_e;
    // Tested before the comparison and the spread, so neither has to deal with NaN or infinity.
    if (!std::isfinite(q))
      return std::unexpected("lipid " + entry.lipid + " charge_e must be finite");
    // Explicit bead charges are kept as given and must agree with charge_e to the tolerance
    // passed. Otherwise charge_e replaces the charges of the template or fallback bead, so the
    // template's own pattern, such as +1 on NC3 and -1 on PO4, is overwritten.
    if (!entry.beads.empty()) {
      if (!common::charges_match_net_charge(q, charges, 1e-5f))
        return std::unexpected("lipid " + entry.lipid + " charge_e (" + plain_f32(q) +
                               ") does not match explicit bead charge sum (" + plain_f32(sum) +
                               ")");
    } else {
      const auto spread = common::distribute_net_charge(q, beads.size());
      if (!spread) return std::unexpected(cg_error_lipid_charge_spread(entry.lipid));
      for (std::size_t i = 0; i < beads.size(); ++i) beads[i].charge_e = (*spread)[i];
    }
    return ChargedBeads{"request_lipid.charge_e", q, std::move(beads)};
  }
  if (!entry.beads.empty())
    return ChargedBeads{"request_lipid.beads.charge_e", sum, std::move(beads)};
  // Reports the template's declared net charge and not the sum of its beads, so the two have to
  // agree in the templates themselves.
  if (template_found)
    return ChargedBeads{"lipid_template.net_charge_e", template_net_charge, std::move(beads)};
  // Reached without a charge_e, so the single bead from lipid_component_beads carries 0.0 and so
  // does the sum.
  return ChargedBeads{"single_bead_fallback.charge_e", sum, std::move(beads)};
}

}  // namespace kelm::cg

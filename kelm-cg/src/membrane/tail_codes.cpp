/*
 * Builds bead templates for lipids from short tail codes, in which each letter stands for one bead
 * of a chain. The parser first tries built-in names through the constant tables and then a form
 * with a family word, a separator and explicit codes. Both routes end in the same two builders,
 * one for glycerol-type, fatty acid and plain chains and one for sphingolipids, which place the
 * head beads and hang the chains below them. Invalid input gives nullopt at each stage, and a
 * partly built bead list is dropped rather than returned.
 */
#include "kelm/cg/membrane/tail_codes.hpp"

#include "kelm/cg/membrane/collection_helpers.hpp"

#include <fmt/format.h>

#include "kelm/cg/membrane/ions.hpp"
#include "kelm/common/unicode_text.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::cg {
namespace {

using common::unicode_trim;

// chain_a belongs to the second letter of a mixed prefix and chain_b to the first: PO has CDCC for
// O as chain_a and CCCC for P as chain_b. DX is the only D row whose two chains differ.
struct TailPair {
  std::string_view prefix, chain_a, chain_b;
};

// Two-letter chain prefixes of the built-in diglyceride names.
constexpr TailPair kTailPairs[] = {
    {"DT", "CC", "CC"},       {"DJ", "CC", "CC"},        {"DU", "CCC", "CCC"},
    {"DM", "CCC", "CCC"},     {"MP", "CCCC", "CCC"},     {"MS", "CCCC", "CCC"},
    {"PM", "CCC", "CCCC"},    {"SM", "CCC", "CCCC"},     {"DP", "CCCC", "CCCC"},
    {"DS", "CCCC", "CCCC"},   {"PS", "CCCC", "CCCC"},    {"DK", "CCCCC", "CCCCC"},
    {"DB", "CCCCC", "CCCCC"}, {"DX", "CCCCC", "CCCCCC"}, {"DC", "CCCCCC", "CCCCCC"},
    {"DR", "CDC", "CDC"},     {"DY", "CCDC", "CCDC"},    {"DV", "CCDC", "CCDC"},
    {"DO", "CDCC", "CDCC"},   {"YO", "CDCC", "CCDC"},    {"OE", "CCDCC", "CDCC"},
    {"DG", "CCDCC", "CCDCC"}, {"DE", "CCDCC", "CCDCC"},  {"DN", "CCCDCC", "CCCDCC"},
    {"DL", "CDDC", "CDDC"},   {"DF", "CDDD", "CDDD"},    {"DA", "CDDDC", "CDDDC"},
    {"DD", "DDDDD", "DDDDD"}, {"PY", "CCDC", "CCCC"},    {"PO", "CDCC", "CCCC"},
    {"SO", "CDCC", "CCCC"},   {"PE", "CCDCC", "CCCC"},   {"PL", "CDDC", "CCCC"},
    {"SL", "CDDC", "CCCC"},   {"PI", "CCDDC", "CCCC"},   {"PF", "CDDD", "CCCC"},
    {"PQ", "CDDDC", "CCCC"},  {"PA", "CDDDC", "CCCC"},   {"SA", "CDDDC", "CCCC"},
    {"PD", "DDDDD", "CCCC"},  {"SD", "DDDDD", "CCCC"},   {"OL", "CDDC", "CDCC"},
    {"OD", "DDDDD", "CDCC"},  {"LF", "CDDD", "CDDC"},
};
// Guards against a row being added or dropped by accident; update the count together with the
// table.
static_assert(std::size(kTailPairs) == 44);

// Acyl chain for the first letter of a sphingolipid name. This is a separate table from kTailPairs
// and the two don't always agree: C gives CCCCC here, while the DC row there has CCCCCC.
std::optional<std::string_view> acyl_code(char letter) {
  switch (letter) {
    case 'B':
    case 'C':
    case 'K':
      return "CCCCC";
    case 'M':
    case 'U':
      return "CCC";
    case 'N':
      return "CCCDCC";
    case 'O':
      return "CDCC";
    case 'P':
    case 'S':
      return "CCCC";
    case 'X':
      return "CCCCCC";
    default:
      return std::nullopt;
  }
}

// Maps a whole short name to a family and one code. For a triglyceride the parser repeats that
// code for all three chains.
struct SingleChain {
  std::string_view key;
  TailFamily family;
  std::string_view code;
};

// Keys have two or three characters and are unique. The parser looks here only for those lengths,
// so a longer key would also need a change there.
constexpr SingleChain kSingleChains[] = {
    {"C16", TailFamily::Hydrocarbon, "CCCC"},   {"C20", TailFamily::Hydrocarbon, "CCCCC"},
    {"C24", TailFamily::Hydrocarbon, "CCCCCC"}, {"IC1", TailFamily::Hydrocarbon, "CCDCC"},
    {"IC2", TailFamily::Hydrocarbon, "CCDDC"},  {"IC3", TailFamily::Hydrocarbon, "CDDDD"},
    {"IC4", TailFamily::Hydrocarbon, "CDDDD"},  {"IC5", TailFamily::Hydrocarbon, "CDDDD"},
    {"IC6", TailFamily::Hydrocarbon, "CDCCC"},  {"IC7", TailFamily::Hydrocarbon, "CDCDD"},
    {"IC8", TailFamily::Hydrocarbon, "CDCDC"},  {"IC9", TailFamily::Hydrocarbon, "CDCCD"},
    {"OA", TailFamily::FattyAcid, "CDCC"},      {"LA", TailFamily::FattyAcid, "CDDC"},
    {"LNA", TailFamily::FattyAcid, "CDDD"},     {"MA", TailFamily::FattyAcid, "CCC"},
    {"PA", TailFamily::FattyAcid, "CCCC"},      {"SA", TailFamily::FattyAcid, "CCCC"},
    {"MO", TailFamily::Monoglyceride, "CDCC"},  {"ML", TailFamily::Monoglyceride, "CDDC"},
    {"MLN", TailFamily::Monoglyceride, "CDDD"}, {"MS", TailFamily::Monoglyceride, "CCCC"},
    {"MP", TailFamily::Monoglyceride, "CCCC"},  {"MM", TailFamily::Monoglyceride, "CCC"},
    {"MLA", TailFamily::Monoglyceride, "CCC"},  {"TO", TailFamily::Triglyceride, "CDCC"},
    {"TL", TailFamily::Triglyceride, "CDDC"},   {"TLN", TailFamily::Triglyceride, "CDDD"},
    {"TS", TailFamily::Triglyceride, "CCCC"},   {"TP", TailFamily::Triglyceride, "CCCC"},
    {"TM", TailFamily::Triglyceride, "CCC"},    {"TLA", TailFamily::Triglyceride, "CCC"},
};

// Number of chains a family takes, and so the exact number of codes its builder requires. The
// default covers the families with one chain.
std::size_t family_codes(TailFamily f) {
  switch (f) {
    case TailFamily::Diglyceride:
    case TailFamily::Bmp2:
    case TailFamily::Bmp3:
      return 2;
    case TailFamily::Triglyceride:
      return 3;
    case TailFamily::Cardiolipin:
      return 4;
    default:
      return 1;
  }
}

// Checks one code letter and gives the form used in bead names. Lower-case c counts as C, but t
// and T stay distinct, and lower-case d and f are rejected.
std::optional<char> tail_letter(char c) {
  switch (c) {
    case 'C':
    case 'c':
      return 'C';
    case 'D':
      return 'D';
    case 'T':
      return 'T';
    case 't':
      return 't';
    case 'F':
      return 'F';
    default:
      return std::nullopt;
  }
}

using sylo::core::ascii_lower;

// Builds a bead in the y = 0 plane. The second number is z, not y.
BuildBeadTemplate bead(std::string_view name, float x, float z, float charge = 0.0f) {
  return BuildBeadTemplate{std::string(name), {x, 0.0f, z}, charge};
}

}  // namespace

// Adds one bead per letter, going down 3 per step from top_z. Code CDCC with label A and top -3
// gives C1A at -3, D2A at -6, C3A at -9 and C4A at -12. An empty code returns false and adds
// nothing.
bool append_tail_chain_beads(std::vector<BuildBeadTemplate>& beads, std::string_view code,
                             std::string_view label, std::array<float, 2> anchor, float top_z) {
  if (code.empty()) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto letter = tail_letter(code[i]);
    // Beads of the earlier letters are already in the list at this point, so on false the caller
    // has to discard the list.
    if (!letter) return false;
    beads.push_back(BuildBeadTemplate{fmt::format("{}{}{}", *letter, i + 1, label),
                                      {anchor[0], anchor[1], top_z - 3.0f * static_cast<float>(i)},
                                      0.0f});
  }
  return true;
}

// Lays out the head beads of a family and hangs its chains below them. The order of the pushes is
// the bead order of the template, so moving a line changes the indices that other code may rely
// on.
std::optional<CgMoleculeTemplate> build_tail_code_template(std::string name,
                                                           const std::vector<std::string>& codes,
                                                           TailFamily family) {
  // This check also makes every codes[k] below a valid index.
  if (codes.size() != family_codes(family)) return std::nullopt;
  std::vector<BuildBeadTemplate> b;
  bool ok = true;
  const auto chain = [&](std::size_t k, std::string_view label, float x, float top) {
    // After one failure ok stays false and later chains are skipped. Head beads may still be
    // added, but the check at the end drops them all.
    ok = ok && append_tail_chain_beads(b, codes[k], label, {x, 0.0f}, top);
  };
  switch (family) {
    case TailFamily::Hydrocarbon:
      chain(0, "A", 0.0f, 0.0f);
      break;
    case TailFamily::FattyAcid:
      b.push_back(bead("COO", 0.0f, 0.0f, -1.0f));
      chain(0, "A", 0.0f, -3.0f);
      break;
    case TailFamily::Monoglyceride:
      b.push_back(bead("DOH", 0.0f, 3.0f));
      b.push_back(bead("GL1", 0.0f, 0.0f));
      chain(0, "A", 0.0f, -3.0f);
      break;
    case TailFamily::Diglyceride:
      b.push_back(bead("COH", 0.0f, 3.0f));
      b.push_back(bead("GL1", 0.0f, 0.0f));
      b.push_back(bead("GL2", 2.5f, 0.0f));
      // Each chain takes the x of the bead it hangs from and starts one step below it, here at -3
      // under GL1 and GL2.
      chain(0, "A", 0.0f, -3.0f);
      chain(1, "B", 2.5f, -3.0f);
      break;
    case TailFamily::Triglyceride:
      b.push_back(bead("GL1", 0.0f, 0.0f));
      b.push_back(bead("GL2", 2.5f, 0.0f));
      b.push_back(bead("GL3", 5.0f, 0.0f));
      chain(0, "A", 0.0f, -3.0f);
      chain(1, "B", 2.5f, -3.0f);
      chain(2, "C", 5.0f, -3.0f);
      break;
    case TailFamily::Bmp2:
      b.push_back(bead("PO4", 0.0f, 0.0f, -1.0f));
      // In this family each OH bead sits between PO4 and its GL bead, so the chains start at -8.5.
      // In Bmp3 the OH beads lie outside the GL beads, and the chains start 3 higher.
      b.push_back(bead("OH1", 2.0f, -2.5f));
      b.push_back(bead("GL1", 2.0f, -5.5f));
      chain(0, "A", 2.0f, -8.5f);
      b.push_back(bead("OH2", -2.0f, -2.5f));
      b.push_back(bead("GL2", -2.0f, -5.5f));
      chain(1, "B", -2.0f, -8.5f);
      break;
    case TailFamily::Bmp3:
      b.push_back(bead("PO4", 0.0f, 0.0f, -1.0f));
      b.push_back(bead("GL1", 2.0f, -2.5f));
      b.push_back(bead("OH1", 4.5f, -2.5f));
      chain(0, "A", 2.0f, -5.5f);
      b.push_back(bead("GL2", -2.0f, -2.5f));
      b.push_back(bead("OH2", -4.5f, -2.5f));
      chain(1, "B", -2.0f, -5.5f);
      break;
    case TailFamily::Cardiolipin:
      b.push_back(bead("GLC", 0.0f, 0.0f));
      b.push_back(bead("PO41", -1.5f, -3.0f));
      b.push_back(bead("GL11", -1.5f, -6.0f));
      b.push_back(bead("GL21", -4.0f, -6.0f));
      // The chain number is part of the label, so the first bead of a C chain is named C1A1 here
      // and C1A2 on the other half. Codes 0 and 1 belong to the half at negative x, codes 2 and 3
      // to the other.
      chain(0, "A1", -1.5f, -9.0f);
      chain(1, "B1", -4.0f, -9.0f);
      b.push_back(bead("PO42", 1.5f, -3.0f));
      b.push_back(bead("GL12", 1.5f, -6.0f));
      b.push_back(bead("GL22", 4.0f, -6.0f));
      chain(2, "A2", 1.5f, -9.0f);
      chain(3, "B2", 4.0f, -9.0f);
      break;
  }
  if (!ok) return std::nullopt;
  return CgMoleculeTemplate{std::move(name), std::move(b)};
}

// Stacks a head group, the linking beads OH1 and AM2 and two chains, with the sphingoid chain
// below OH1 and the acyl chain below AM2. Unknown heads and bad chain codes give nullopt.
std::optional<CgMoleculeTemplate> build_sphingolipid_template(std::string_view head_text,
                                                              std::string_view sphingoid,
                                                              std::string_view acyl) {
  const std::string head = normalize_molecule_key(head_text);
  std::vector<BuildBeadTemplate> b;
  // Adds an optional top bead at 6 and PO4 with charge -1 at 3. PC and PE get a top bead with
  // charge +1 and so come out neutral, while PG, PA and PS keep a net -1.
  const auto phosphate_head = [&](std::string_view top, bool charged_top) {
    if (!top.empty()) b.push_back(bead(top, 0.0f, 6.0f, charged_top ? 1.0f : 0.0f));
    b.push_back(bead("PO4", 0.0f, 3.0f, -1.0f));
  };
  if (head == "CER")
    b.push_back(bead("COH", 0.0f, 3.0f));
  else if (head == "PC")
    phosphate_head("NC3", true);
  else if (head == "PE")
    phosphate_head("NH3", true);
  else if (head == "PG")
    phosphate_head("GL0", false);
  else if (head == "PA")
    phosphate_head("", false);
  else if (head == "PS")
    phosphate_head("CNO", false);
  else if (head.size() == 2 && head[0] == 'P' &&
           (head[1] == 'I' || (head[1] >= '1' && head[1] <= '7'))) {
    // Inositol heads: ring slots and PO4 always, then the head's phosphates.
    struct Phosphates {
      // Each value is both the charge of the bead and the sign that it exists, so a phosphate with
      // zero charge can't be expressed.
      float p3, p4, p5;  // 0 marks an absent slot
    };
    Phosphates ph{};
    switch (head[1]) {
      case '1':
        ph = {-2.0f, 0, 0};
        break;
      case '2':
        ph = {-1.5f, -1.5f, 0};
        break;
      case '3':
        // The three charges add up to -4, which with the -1 of PO4 makes -5 for the whole head.
        ph = {-1.3f, -1.4f, -1.3f};
        break;
      case '4':
        ph = {0, -2.0f, 0};
        break;
      case '5':
        ph = {0, 0, -2.0f};
        break;
      case '6':
        ph = {0, -1.5f, -1.5f};
        break;
      case '7':
        ph = {-1.5f, 0, -1.5f};
        break;
      // Reached for PI, which has the ring and PO4 but no further phosphates.
      default:
        break;
    }
    b.push_back(bead("C1", 0.0f, 19.0f / 3.0f));
    b.push_back(bead("C2", -2.0f, 29.0f / 3.0f));
    b.push_back(bead("C3", 2.0f, 53.0f / 6.0f));
    b.push_back(bead("C4", 0.0f, 8.0f));
    b.push_back(bead("PO4", 0.0f, 3.0f, -1.0f));
    if (ph.p3 != 0.0f) b.push_back(bead("P3", 2.75f, 10.5f, ph.p3));
    if (ph.p4 != 0.0f) b.push_back(bead("P4", 1.75f, 34.0f / 3.0f, ph.p4));
    if (ph.p5 != 0.0f) b.push_back(bead("P5", -2.0f, 73.0f / 6.0f, ph.p5));
  } else {
    return std::nullopt;
  }
  b.push_back(bead("OH1", 0.0f, 0.0f));
  b.push_back(bead("AM2", 2.5f, 0.0f));
  if (!append_tail_chain_beads(b, sphingoid, "A", {0.0f, 0.0f}, -3.0f)) return std::nullopt;
  if (!append_tail_chain_beads(b, acyl, "B", {2.5f, 0.0f}, -3.0f)) return std::nullopt;
  // CER is shortened to C and two-letter heads are kept whole. CER with TCCC and CCCC gives SCTC,
  // and PC with the same chains gives SPCTC. Calling front() is valid because both chains were
  // found non-empty just above.
  const std::string head_part = head.size() >= 3 ? head.substr(0, 1) : head;
  return CgMoleculeTemplate{fmt::format("S{}{}{}", head_part, sphingoid.front(), acyl.front()),
                            std::move(b)};
}

// Succeeds only with exactly n pieces, none of them empty. Callers can therefore index up to n and
// take the first letter of each piece.
std::optional<std::vector<std::string>> split_tail_list(std::string_view text, std::size_t n) {
  auto pieces = decode_tail_code_chars(text);
  if (pieces.size() != n) return std::nullopt;
  for (const auto& p : pieces)
    if (p.empty()) return std::nullopt;
  return pieces;
}

// Cuts the trimmed name at a separator and returns the two sides as views into name, so the text
// behind it must outlive them. The sides are not trimmed again, and either may be empty.
std::optional<std::pair<std::string_view, std::string_view>> split_solvent_family_prefix(
    std::string_view name) {
  const std::string_view t = unicode_trim(name);
  // Separators are tried in this order, not by position. That lets fatty-acid:CDCC split at the
  // colon and keep its hyphen, while fatty-acid-CDCC splits into fatty and acid-CDCC, and fatty is
  // no family word.
  for (char sep : {':', '/', '_', '-'})
    if (const auto at = t.find(sep); at != std::string_view::npos)
      return std::pair{t.substr(0, at), t.substr(at + 1)};
  return std::nullopt;
}

// Ignores case and surrounding white space, but otherwise the word must match a listed spelling in
// full.
std::optional<TailNameFamily> tail_family_word(std::string_view word) {
  const std::string w = ascii_lower(unicode_trim(word));
  using F = TailNameFamily;
  static constexpr std::pair<std::string_view, F> kWords[] = {
      {"hc", F::Hydrocarbon},
      {"hydrocarbon", F::Hydrocarbon},
      {"fa", F::FattyAcid},
      {"fattyacid", F::FattyAcid},
      {"fatty-acid", F::FattyAcid},
      {"mg", F::Monoglyceride},
      {"monoglyceride", F::Monoglyceride},
      {"mono-glyceride", F::Monoglyceride},
      {"dg", F::Diglyceride},
      {"diglyceride", F::Diglyceride},
      {"di-glyceride", F::Diglyceride},
      {"tg", F::Triglyceride},
      {"triglyceride", F::Triglyceride},
      {"tri-glyceride", F::Triglyceride},
      {"bmp2", F::Bmp2},
      {"bmp3", F::Bmp3},
      {"cl", F::Cardiolipin},
      {"cardiolipin", F::Cardiolipin},
      {"cardio-lipin", F::Cardiolipin},
      {"sm", F::Sphingolipid},
      {"sphingolipid", F::Sphingolipid},
      {"sphingo-lipid", F::Sphingolipid},
  };
  for (const auto& [text, family] : kWords)
    if (w == text) return family;
  return std::nullopt;
}

// Exact, case-sensitive lookup. The returned views refer to the constant table and don't expire.
std::optional<std::pair<std::string_view, std::string_view>> tail_pair_codes(
    std::string_view prefix) {
  for (const auto& row : kTailPairs)
    if (row.prefix == prefix) return std::pair{row.chain_a, row.chain_b};
  return std::nullopt;
}

std::optional<std::string_view> acyl_letter_code(char letter) { return acyl_code(letter); }

// Tries the built-in names on the normalized key, from fixed names to short single-chain names,
// and then the form with a family word. The later stages run only while nothing has been built, so
// a built-in name wins over the explicit form.
std::optional<CgMoleculeTemplate> parse_lipid_tail_code(std::string_view name) {
  const std::string key = normalize_molecule_key(name);
  std::optional<CgMoleculeTemplate> built;
  const auto four = [](std::string_view code) {
    return std::vector<std::string>(4, std::string(code));
  };
  if (key == "DO2B")
    built = build_tail_code_template(key, {"CDCC", "CDCC"}, TailFamily::Bmp2);
  else if (key == "DO3B")
    built = build_tail_code_template(key, {"CDCC", "CDCC"}, TailFamily::Bmp3);
  else if (key == "TMCL")
    built = build_tail_code_template(key, four("CCC"), TailFamily::Cardiolipin);
  else if (key == "TOCL")
    built = build_tail_code_template(key, four("CCCC"), TailFamily::Cardiolipin);
  else if ((key.size() == 4 && key.ends_with("CER")) || (key.size() == 3 && key.ends_with("SM"))) {
    // PSM gives the PC head, the fixed sphingoid chain TCCC and CCCC as the acyl chain. With an
    // unknown letter nothing is built and the search goes on.
    if (const auto acyl = acyl_code(key[0])) {
      built = build_sphingolipid_template(key.size() == 4 ? "CER" : "PC", "TCCC", *acyl);
      // The builder makes up a name such as SPCTC, so the name that was asked for is put back.
      if (built) built->residue_name = key;
    }
  }
  // The first two letters pick the chains, so PODG takes the PO row. Prefixes are unique in the
  // table, which is why the loop can do without a break.
  if (!built && key.size() == 4 && key.ends_with("DG")) {
    for (const auto& row : kTailPairs)
      if (row.prefix == std::string_view(key).substr(0, 2))
        built = build_tail_code_template(key, {std::string(row.chain_a), std::string(row.chain_b)},
                                         TailFamily::Diglyceride);
  }
  if (!built && (key.size() == 2 || key.size() == 3)) {
    for (const auto& row : kSingleChains)
      if (row.key == key) {
        const std::size_t n = row.family == TailFamily::Triglyceride ? 3 : 1;
        built = build_tail_code_template(key, std::vector<std::string>(n, std::string(row.code)),
                                         row.family);
      }
  }
  if (built) return built;

  // Works on the name as given rather than on the key, so the code letters keep their case, which
  // tail_letter depends on.
  const auto cut = split_solvent_family_prefix(name);
  if (!cut) return std::nullopt;
  const auto family = tail_family_word(cut->first);
  if (!family) return std::nullopt;
  const std::string_view rest = unicode_trim(cut->second);
  using F = TailNameFamily;
  // The whole rest is one code and also part of the residue name: hc:CCCC gives HCCCCC, which is
  // HC followed by CCCC.
  const auto one = [&](std::string_view prefix, TailFamily f) {
    return build_tail_code_template(fmt::format("{}{}", prefix, rest), {std::string(rest)}, f);
  };
  // For families with several chains: splits the rest into n codes and joins them all after the
  // prefix to form the residue name.
  const auto many = [&](std::string_view prefix, std::size_t n,
                        TailFamily f) -> std::optional<CgMoleculeTemplate> {
    auto codes = split_tail_list(rest, n);
    if (!codes) return std::nullopt;
    std::string res(prefix);
    for (const auto& c : *codes) res += c;
    return build_tail_code_template(std::move(res), *codes, f);
  };
  switch (*family) {
    case F::Hydrocarbon:
      return one("HC", TailFamily::Hydrocarbon);
    case F::FattyAcid:
      return one("FA", TailFamily::FattyAcid);
    case F::Monoglyceride:
      return one("MG", TailFamily::Monoglyceride);
    case F::Diglyceride:
      return many("DG", 2, TailFamily::Diglyceride);
    case F::Triglyceride:
      return many("TG", 3, TailFamily::Triglyceride);
    case F::Bmp2:
      return many("B2", 2, TailFamily::Bmp2);
    case F::Bmp3:
      return many("B3", 2, TailFamily::Bmp3);
    case F::Cardiolipin: {
      auto codes = split_tail_list(rest, 4);
      if (!codes) return std::nullopt;
      // The name takes only the first letter of each chain, so four CDCC chains give LCCCC.
      std::string res = "L";
      for (const auto& c : *codes) res += c.front();
      return build_tail_code_template(std::move(res), *codes, TailFamily::Cardiolipin);
    }
    case F::Sphingolipid: {
      // The parts are, in order, head, sphingoid chain and acyl chain.
      auto parts = split_tail_list(rest, 3);
      if (!parts) return std::nullopt;
      return build_sphingolipid_template((*parts)[0], (*parts)[1], (*parts)[2]);
    }
  }
  return std::nullopt;
}

}  // namespace kelm::cg

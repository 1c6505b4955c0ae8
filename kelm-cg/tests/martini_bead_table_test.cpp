// The structure readers tell Martini residues by a table of their own,
// made from the builder's molecule tables. This test remakes that table,
// holds the file to it (KELM_CG_WRITE_BEAD_TABLE=1 rewrites the file), and
// holds the readers' lookup to the builder's on every name the tables know
// and on names around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelm/cg/membrane/ions.hpp"
#include "kelm/cg/membrane/lipids.hpp"
#include "kelm/cg/membrane/molecules.hpp"
#include "kelm/cg/membrane/solvents.hpp"
#include "kelm/cg/membrane/tail_codes.hpp"
#include "kelm/structure/coarse_grained.hpp"
#include "sylo/core/ascii.hpp"

namespace kelm::cg::martini_bead_table_test {
namespace {

using Beads = std::vector<std::string>;

// Appends the names not yet in out and keeps the order of first sight, so one list can gather the
// beads of several templates without repeats. That order reaches the generated file, since joined
// writes the list as it stands.
void take(Beads& out, const std::vector<BuildBeadTemplate>& beads) {
  for (const auto& b : beads)
    if (std::find(out.begin(), out.end(), b.name) == out.end()) out.push_back(b.name);
}

// The single space lets a joined set serve as a map key and be split again on whitespace later. An
// empty list gives an empty text.
std::string joined(const Beads& beads) {
  std::string s;
  for (const auto& b : beads) s += (s.empty() ? "" : " ") + b;
  return s;
}

// Writes i in base 36 with len digits, padded with zeros on the left: alnum_text(37, 2) is "11".
// Running i from 0 to 36^len - 1 gives each text of that length once.
std::string alnum_text(std::size_t i, std::size_t len) {
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s(len, '0');
  for (std::size_t k = 0; k < len; ++k, i /= kChars.size()) s[len - 1 - k] = kChars[i % kChars.size()];
  return s;
}

// Every upper-case letter-and-digit text of one to three characters.
std::vector<std::string> short_keys() {
  // n is 36^len, the number of texts of the current length, so the list holds 36 + 1296 + 46656 =
  // 47988 keys.
  std::vector<std::string> out;
  for (std::size_t len = 1, n = 36; len <= 3; ++len, n *= 36)
    for (std::size_t i = 0; i < n; ++i) out.push_back(alnum_text(i, len));
  return out;
}

// The list may repeat a name without changing the table, whose rows are keyed by name.
std::vector<std::string> table_names() {
  std::vector<std::string> names = lipid_name_table();
  names.insert(names.end(), {"DMPC", "DMPE"});
  for (const auto& e : library_entries()) names.emplace_back(e.name);
  return names;
}

// A tail chain's bead (C1A, D2B, C3A1 ...): a letter, a place, a chain.
bool chain_bead(std::string_view b) {
  if (b.size() < 3 || std::string_view("CDTtF").find(b[0]) == std::string_view::npos) return false;
  std::size_t i = 1;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
  // i == 1 means that no digit followed the first letter. The end of the text is tested before
  // b[i] is read. C3A1 passes, while GL1 has already failed on its first letter and C1 on its
  // length.
  if (i == 1 || i == b.size() || b[i] < 'A' || b[i] > 'D') return false;
  return i + 1 == b.size() || (i + 2 == b.size() && (b[i + 1] == '1' || b[i + 1] == '2'));
}

// A phospholipid name as the readers split it: two letters of tail code,
// two of head, then .GL or .ET or nothing.
std::optional<std::pair<std::string, std::string>> tail_and_head(const std::string& upper) {
  // POPC.GL gives PO and PC.GL: the linkage stays with the head, so each linkage of a head has a
  // row of its own. A base of another length than four gives nothing.
  std::string base = upper, suffix;
  if (upper.ends_with(".GL") || upper.ends_with(".ET"))
    base = upper.substr(0, upper.size() - 3), suffix = upper.substr(upper.size() - 3);
  if (base.size() != 4) return std::nullopt;
  return std::pair{base.substr(0, 2), base.substr(2) + suffix};
}

// The names the lipid tables know, and every name their grammar could take
// besides: each two-letter tail code with each head and linkage, each
// sphingomyelin code and ceramide letter, every short name.
std::vector<std::string> lipid_names() {
  std::vector<std::string> names = table_names();
  // The heads are learnt from the known names. substr(0, 2) drops a .GL or .ET here, and the loop
  // below puts each linkage back on.
  std::set<std::string> heads;
  for (const std::string& n : names)
    if (const std::string u = sylo::core::ascii_upper(n); lipid_head_group_codes(u))
      if (auto th = tail_and_head(u)) heads.insert(th->second.substr(0, 2));
  // Most of these texts need not name a real lipid. They are tried so that builder_table sees
  // where joining a tail row to a head row would accept a name that the builder refuses.
  for (std::size_t i = 0; i < 36 * 36; ++i) {
    const std::string tail = alnum_text(i, 2);
    for (const std::string& h : heads)
      for (std::string_view linkage : {"", ".GL", ".ET"})
        names.push_back(tail + h + std::string(linkage));
    names.push_back(tail + "SM");
  }
  for (std::size_t i = 0; i < 36; ++i) names.push_back(alnum_text(i, 1) + "CER");
  for (std::string& k : short_keys()) names.push_back(std::move(k));
  return names;
}

using Rows = std::map<std::string, std::pair<std::size_t, bool>>;

// A row holds an index into set_order and a flag, which is true just for tail-code molecules in
// by_key. Names with the same joined beads share one set.
struct Table {
  std::map<std::string, std::size_t> sets;  // joined beads -> index
  std::vector<std::string> set_order;
  Rows by_name, tails, heads, by_key, ions;

  // emplace leaves an existing entry alone, so a set keeps the index it got at first sight.
  // set_order grows just when the set is fresh, which keeps its size equal to the next free index.
  // The same beads in another order make another set.
  std::size_t set_of(const Beads& beads) {
    const auto [it, fresh] = sets.emplace(joined(beads), set_order.size());
    if (fresh) set_order.push_back(it->first);
    return it->second;
  }
};

// The most common value of each key.
std::map<std::string, std::string> majority(const std::map<std::string, std::map<std::string, int>>& seen) {
  // On a tie std::max_element returns the first of the equals, and the inner map runs in key
  // order, so the smallest text wins and the outcome is the same on each run. The inner maps are
  // not empty, since a key is made by counting a value.
  std::map<std::string, std::string> out;
  for (const auto& [k, counts] : seen)
    out[k] = std::max_element(counts.begin(), counts.end(),
                              [](auto& a, auto& b) { return a.second < b.second; })->first;
  return out;
}

// Set numbers are given out in order of first use, so the order of the blocks below is part of the
// file's content: moving one renumbers the sets and makes the file differ.
Table builder_table() {
  Table t;
  // Lipids and the molecule library, by the name upper-cased: phospholipids
  // as a tail code's chains and a head's other beads where the two make the
  // molecule, every other name as a row of its own.
  std::vector<std::string> names = lipid_names();
  std::map<std::string, Beads> lipid;
  for (const std::string& n : names) {
    const std::string upper = sylo::core::ascii_upper(n);
    if (lipid.contains(upper)) continue;
    Beads beads;
    if (auto l = lipid_template(n, "martini3")) take(beads, l->beads);
    // A name may be known to both the lipid templates and the library; its row then holds the
    // beads of both, without repeats.
    if (const LibraryEntry* e = library_entry_lookup(n))
      for (const auto& b : e->beads)
        if (std::find(beads.begin(), beads.end(), b.name) == beads.end()) beads.emplace_back(b.name);
    // Stored even when empty: the comparison with the tail and head rows further down needs the
    // names that the builder does not know.
    lipid[upper] = beads;
  }
  std::map<std::string, std::map<std::string, int>> tail_seen, head_seen;
  for (const auto& [n, beads] : lipid) {
    const auto th = tail_and_head(n);
    // Names without beads or without a known head group cast no vote on what a tail or a head is
    // made of.
    if (!th || beads.empty() || !lipid_head_group_codes(n)) continue;
    Beads chains, others;
    // C1A goes to the chains and PO4 to the others, as P is not a chain letter.
    for (const auto& b : beads) (chain_bead(b) ? chains : others).push_back(b);
    ++tail_seen[th->first][joined(chains)];
    ++head_seen[th->second][joined(others)];
  }
  const auto tails = majority(tail_seen), head_beads = majority(head_seen);
  const auto split = [](const std::string& s) {
    Beads out;
    std::istringstream in(s);
    for (std::string b; in >> b;) out.push_back(b);
    return out;
  };
  for (const auto& [k, v] : tails) t.tails[k] = {t.set_of(split(v)), false};
  for (const auto& [k, v] : head_beads) t.heads[k] = {t.set_of(split(v)), false};
  for (const auto& [n, beads] : lipid) {
    Beads factored;
    // This is what the tail and head rows alone would give for the name. It stays empty when
    // either half has no row.
    if (const auto th = tail_and_head(n); th && tails.contains(th->first) && head_beads.contains(th->second))
      factored = split(head_beads.at(th->second) + " " + tails.at(th->first));
    Beads sorted = beads;
    std::sort(sorted.begin(), sorted.end());
    std::sort(factored.begin(), factored.end());
    // A row of its own is needed just where the halves give the wrong answer. If the builder has
    // no beads for the name but the halves would give some, the row points to the empty set, which
    // marks the name as unknown. If both are empty, nothing is written.
    if (sorted != factored) t.by_name[n] = {t.set_of(beads), false};
  }
  // Built-in tail-code molecules, waters and solvents: by the key.
  std::vector<std::string> keys = short_keys();
  for (const std::string& n : table_names()) keys.push_back(normalize_molecule_key(n));
  for (std::string_view k : solvent_table_keys()) keys.emplace_back(k);
  for (std::size_t i = 0; i < 36; ++i) keys.push_back(alnum_text(i, 1) + "CER");
  for (std::size_t i = 0; i < 36 * 36; ++i) keys.push_back(alnum_text(i, 2) + "DG");
  for (const std::string& k : keys) {
    Beads beads;
    // The three sources are merged into one row, each adding the beads not yet there. The flag
    // tells that the key parsed as a tail code, even if a water or solvent matched as well.
    const auto tail = parse_lipid_tail_code(k);
    if (tail) take(beads, tail->beads);
    if (auto w = martini_water(k)) take(beads, w->beads);
    if (auto s = solvent_name_table(k)) take(beads, s->beads);
    if (!beads.empty()) t.by_key[k] = {t.set_of(beads), tail.has_value()};
  }
  for (std::string_view n : ion_molecule_names()) {
    Beads beads;
    for (std::string_view b : ion_bead_names(n)) beads.emplace_back(b);
    t.ions[normalize_molecule_key(n)] = {t.set_of(beads), false};
  }
  return t;
}

// The text must be the same on each run, as the test compares it whole: rows come in the key order
// of std::map and sets in the order of their numbers.
std::string table_text(const Table& t) {
  std::ostringstream o;
  o << "// The Martini molecules' bead names, made from the CG builder's tables by\n"
       "// kelm-cg-tests (MartiniBeadTable.FileIsTheBuildersTables), which holds\n"
       "// this file to them; KELM_CG_WRITE_BEAD_TABLE=1 rewrites it.\n"
       "// clang-format off\n"
       "constexpr std::string_view kMartiniBeadSets[] = {\n";
  for (const auto& s : t.set_order) o << "\"" << s << "\",\n";
  o << "};\n";
  const auto rows = [&](std::string_view name, std::string_view what, const Rows& m) {
    o << "// " << what << "\nconstexpr MartiniName " << name << "[] = {\n";
    std::size_t col = 0;
    for (const auto& [k, v] : m) {
      std::string row = "{\"" + k + "\"," + std::to_string(v.first) + (v.second ? ",true" : "") + "},";
      // Breaks the line before a row that would take it past 100 characters; a row itself is not
      // split.
      if (col + row.size() > 100) o << "\n", col = 0;
      o << row;
      col += row.size();
    }
    o << "\n};\n";
  };
  rows("kMartiniByName",
       "Lipids and the molecule library, by the name upper-cased (an empty set: none).", t.by_name);
  rows("kMartiniTails", "Other phospholipids: the chains of the tail code (the first two letters),",
       t.tails);
  rows("kMartiniHeads", "and the other beads of the head and linkage (the rest).", t.heads);
  rows("kMartiniByKey",
       "Waters, solvents and tail-code molecules (true), by the name's letters and digits.",
       t.by_key);
  rows("kMartiniIonsByKey", "Ions, by the name's letters and digits.", t.ions);
  o << "// clang-format on\n";
  return o.str();
}

TEST(MartiniBeadTable, FileIsTheBuildersTables) {
  const std::string want = table_text(builder_table());
  // The variable's presence is enough, whatever its value. The file is written and closed within
  // this statement, before the stream below opens it, so a rewriting run compares the new file.
  if (std::getenv("KELM_CG_WRITE_BEAD_TABLE")) std::ofstream(KELM_STRUCTURE_BEAD_TABLE) << want;
  std::ifstream in(KELM_STRUCTURE_BEAD_TABLE);
  ASSERT_TRUE(in) << KELM_STRUCTURE_BEAD_TABLE;
  std::stringstream have;
  have << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole tables, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(have.str() == want)
      << KELM_STRUCTURE_BEAD_TABLE
      << " differs from the builder's tables: run kelm-cg-tests with KELM_CG_WRITE_BEAD_TABLE=1";
}

std::vector<std::string> names_around_the_tables() {
  std::vector<std::string> out = short_keys();
  for (const std::string& n : table_names()) {
    // A name such as POPC is tried as it stands and as popc, .POPC, POPC- and P-OPC, to test how
    // case and punctuation are treated.
    out.insert(out.end(), {n, sylo::core::ascii_lower(n), "." + n, n + "-", n.substr(0, 1) + "-" + n.substr(1)});
  }
  for (std::string_view k : solvent_table_keys()) out.insert(out.end(), {std::string(k), std::string(k) + "+"});
  for (std::string_view n : ion_molecule_names()) out.insert(out.end(), {std::string(n), std::string(n) + "-"});
  out.insert(out.end(), {"", " ", "W", "w", "W ", "SW", "Na+", "NA+", "Cl-", "SOL", "HOH", "TIP3",
                         "XK2", "DO2B", "ToCL", "PCER", "P-CER", "OSM", "PODG", "C16"});
  const std::vector<std::string> lipids = lipid_names();
  out.insert(out.end(), lipids.begin(), lipids.end());
  // Family-prefixed tail codes: each family word, separator and kind of list.
  const std::vector<std::string> words{
      "hc", "hydrocarbon", "fa", "fattyacid", "fatty-acid", "mg", "monoglyceride", "mono-glyceride",
      "dg", "diglyceride", "di-glyceride", "tg", "triglyceride", "tri-glyceride", "bmp2", "bmp3",
      "cl", "cardiolipin", "cardio-lipin", "sm", "sphingolipid", "sphingo-lipid", " DG ", "Fa", "xx"};
  const std::vector<std::string> lists{
      "CDCC", "cCDtF", "CCCC,CDCC", "CDCC+CCC", " CCC , CDC ", "CCC,CCC,CCC", "CC,CD,CT,CF", "",
      "CXC", "CC,", "CC,,CC", "PC,TCCC,CDCC", "PI,TCC,CC", "P3,TC,C", "P7,TCCC,CDCC", "p5,TC,DD",
      "CER,TCCC,CC", "PS,TC,CC", "PE,TC,CC", "PG,TC,CC", "PA,TC,CC", "XX,TCCC,CC", "PC,TCX,CC"};
  // Odd words and lists such as xx or "CC,,CC" are mixed in with the regular ones. No expected
  // result is listed, because the two lookups are just held to each other.
  for (const auto& w : words)
    for (char sep : {':', '/', '_', '-'})
      for (const auto& l : lists) out.push_back(w + sep + l);
  out.insert(out.end(), {"fa-CC:DD", "di-glyceride:CC,CC", "dg_CC-CC,DD", "  hc : CCD  "});
  return out;
}

TEST(MartiniBeadTable, ReadersTellEveryNameAsTheBuilderDoes) {
  std::size_t known = 0;
  for (const std::string& n : names_around_the_tables()) {
    auto want = coarse_grained_residue_beads(n);
    auto got = structure::martini_residue_beads(n);
    // This stops the test at the first name that one side knows and the other does not, and it
    // guards the use of got below.
    ASSERT_EQ(want.has_value(), got.has_value()) << "'" << n << "'";
    if (!want) continue;
    ++known;
    EXPECT_EQ(want->ion, got->ion) << n;
    // Both lists are sorted first, so the two sides may give the beads in different orders.
    std::sort(want->beads.begin(), want->beads.end());
    std::sort(got->beads.begin(), got->beads.end());
    EXPECT_EQ(want->beads, got->beads) << n;
  }
  // Guards against an empty success: if both lookups knew no name at all, the loop above would
  // pass without comparing a bead.
  EXPECT_GT(known, 20000u);
}

}  // namespace
}  // namespace kelm::cg::martini_bead_table_test

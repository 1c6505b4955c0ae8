/*
 * These tests check the selection language at three levels: the text parsed to a tree, the tree
 * evaluated to atom indices, and the result kept in the system's cache. Parser cases go through
 * selection_parse_expr and a small renderer that turns the tree back into a comparable string.
 * Evaluation cases go through system_select, mostly on the sixteen-atom system built from kAtoms.
 * Expected lists are row positions in that table, so a row inserted or moved there shifts them.
 * Case tables run in a loop and print the selection text on failure.
 */
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "sylo/core/selection.hpp"
#include "sylo/core/system.hpp"

namespace selection_test {

using namespace sylo::core;

namespace {

using Idx = std::vector<std::uint32_t>;

// One atom of the fixture. Its position in kAtoms is the atom index that the expected lists use:
// row 14 is the ligand's CA, row 15 the sodium.
struct AtomRow {
  const char* name;
  const char* resname;
  std::int32_t resid;
  const char* chain;
  const char* element;
};

// An alanine, a glycine with a negative residue number, a water, a ligand
// atom named CA and a sodium ion without chain.
const AtomRow kAtoms[] = {
    {"N", "ALA", 1, "A", "N"},     {"CA", "ALA", 1, "A", "C"},    {"C", "ALA", 1, "A", "C"},
    {"O", "ALA", 1, "A", "O"},     {"CB", "ALA", 1, "A", "C"},    {"H", "ALA", 1, "A", "H"},
    {"N", "GLY", -2, "A", "N"},    {"CA", "GLY", -2, "A", "C"},   {"C", "GLY", -2, "A", "C"},
    {"O", "GLY", -2, "A", "O"},    {"OXT", "GLY", -2, "A", "O"},  {"OW", "SOL", 100, "B", "O"},
    {"HW1", "SOL", 100, "B", "H"}, {"HW2", "SOL", 100, "B", "H"}, {"CA", "LIG", 200, "B", "C"},
    {"NA", "NA", 300, "", "Na"},
};

// Builds the shared fixture column by column. It fills no segid, insertion code or type column,
// and later tests rely on that to check how selections behave when those columns are absent.
System protein_like() {
  StringInterner s;
  AtomTable t;
  for (const auto& a : kAtoms) {
    // The columns hold ids from this interner, not texts, so table and interner have to move into
    // the system together. Interning in upper case is what lets "name ca" find CA.
    t.name.push_back(s.intern_upper(a.name));
    t.resname.push_back(s.intern_upper(a.resname));
    t.resid.push_back(a.resid);
    t.chain.push_back(s.intern_upper(a.chain));
    t.element.push_back(s.intern_upper(a.element));
    t.mass.push_back(1.0f);
  }
  System sys = system_new(std::move(t), std::move(s));
  EXPECT_TRUE(system_set_bonds(sys, std::vector<std::pair<std::size_t, std::size_t>>{}, {}));
  return sys;
}

// Both ends are included: range(6, 10) is {6, 7, 8, 9, 10}, the five glycine atoms. The size is
// computed in unsigned arithmetic, so hi must not lie below lo.
Idx range(std::uint32_t lo, std::uint32_t hi) {
  Idx v(hi - lo + 1);
  std::iota(v.begin(), v.end(), lo);
  return v;
}

// Appends without sorting. The first list has to hold the lower indices, as in cat(range(0, 5),
// range(11, 13)), because evaluated selections are compared in ascending order.
Idx cat(Idx a, const Idx& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compact rendering of a parse tree.
std::string render(const SelectionExpr& e, SelectionExpr::NodeId id) {
  // Children are node ids, so the whole expression travels down the recursion and looks each one
  // up. The last branch takes whatever is left as an Or; a new node kind needs its own branch
  // before it. Depth follows the tree, so the very long chains further down are evaluated but not
  // rendered.
  return std::visit(
      [&](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        // The choice must be made at compile time: the lambda is instantiated for each node type,
        // and a Not has no values to format, nor a Name a sub-expression. Lists come out quoted,
        // as in name["CA", "CB"].
        if constexpr (std::is_same_v<T, SelectionExpr::Name>)
          return fmt::format("name{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Resname>)
          return fmt::format("resname{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Chain>)
          return fmt::format("chain{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Element>)
          return fmt::format("element{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Segid>)
          return fmt::format("segid{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Type>)
          return fmt::format("type{}", n.values);
        else if constexpr (std::is_same_v<T, SelectionExpr::Resid>) {
          // A residue end is a number with an optional insertion code: 1 with code A prints as 1A,
          // a bare 27 as 27.
          auto item = [](const SelectionExpr::ResidItem& i) {
            return i.code ? fmt::format("{}{}", i.number, *i.code) : fmt::format("{}", i.number);
          };
          // The parser stores single values as ranges with equal ends, so "resid 27" prints
          // (27,27). Ends stay in written order: 20-10 gives (20,10), and it is the evaluator that
          // accepts either direction.
          std::string s = "resid[";
          for (const auto& [a, b] : n.ranges) s += fmt::format("({},{})", item(a), item(b));
          return s + "]";
        } else if constexpr (std::is_same_v<T, SelectionExpr::Protein>)
          return "protein";
        else if constexpr (std::is_same_v<T, SelectionExpr::Backbone>)
          return "backbone";
        else if constexpr (std::is_same_v<T, SelectionExpr::Sidechain>)
          return "sidechain";
        else if constexpr (std::is_same_v<T, SelectionExpr::All>)
          return "all";
        else if constexpr (std::is_same_v<T, SelectionExpr::Not>)
          return "Not(" + render(e, n.sub) + ")";
        else if constexpr (std::is_same_v<T, SelectionExpr::And>)
          return "And(" + render(e, n.left) + "," + render(e, n.right) + ")";
        else
          return "Or(" + render(e, n.left) + "," + render(e, n.right) + ")";
      },
      e.at(id));
}

// A parse failure returns its message in place of a tree, so an unexpected refusal shows up as a
// readable string mismatch.
std::string parse_tree(std::string_view text) {
  auto e = selection_parse_expr(text);
  if (!e) return e.error().to_string();
  return render(*e, e->root);
}

}  // namespace

TEST(SelectionParse, TreeShapePrecedenceAndValues) {
  // Not binds tighter than and, and tighter than or; equal operators group to the left. In resid
  // lists a leading minus is a sign and a later one separates the ends, so "-5--2" reads as -5 to
  // -2. Blanks may surround a colon. The two extreme values are the limits of a 32-bit residue
  // number.
  const std::pair<const char*, const char*> cases[] = {
      {"", "all"},
      {" \t\n ", "all"},
      {"name ca cb", "name[\"CA\", \"CB\"]"},
      {"name a or name b or name c", "Or(Or(name[\"A\"],name[\"B\"]),name[\"C\"])"},
      {"name a and name b and name c", "And(And(name[\"A\"],name[\"B\"]),name[\"C\"])"},
      {"name a or name b and not name c", "Or(name[\"A\"],And(name[\"B\"],Not(name[\"C\"])))"},
      {"not not all", "Not(Not(all))"},
      {"NOT (Protein OR backbone) And SIDECHAIN", "And(Not(Or(protein,backbone)),sidechain)"},
      {"(name CA)or(resname x)", "Or(name[\"CA\"],resname[\"X\"])"},
      {"resid -5 -5--2 +7 1 : 3 1:3 20-10", "resid[(-5,-5)(-5,-2)(7,7)(1,3)(1,3)(20,10)]"},
      {"resid -2147483648 2147483647", "resid[(-2147483648,-2147483648)(2147483647,2147483647)]"},
      {"element n\u2003na", "element[\"N\", \"NA\"]"},
      {"segid proa PROB", "segid[\"PROA\", \"PROB\"]"},
      // Insertion codes: one letter after the number, upper-cased.
      {"resid 1A 1a-1C 1B:1d -5A--2 27", "resid[(1A,1A)(1A,1C)(1B,1D)(-5A,-2)(27,27)]"},
  };
  for (auto [text, tree] : cases) EXPECT_EQ(parse_tree(text), tree) << text;
}

TEST(SelectionParse, ErrorMessages) {
  // Errors quote the offending token as the user typed it. In "name CA Foo or" Foo is simply a
  // second name, so the complaint is about the missing operand after or. A keyword ends a value
  // list, hence 'resid' is unexpected in "name CA resid 5". Unlike the colon, a hyphen with blanks
  // around it does not join two ends: "1 - 3" fails on the lone '-'. An empty quoted id, as for
  // "5-", means that the second end is missing.
  const std::pair<std::string, const char*> cases[] = {
      {"name CA and", "unexpected end of selection"},
      {"not", "unexpected end of selection"},
      {"(", "unexpected end of selection"},
      {"(name CA", "expected ')'"},
      {"(name CA (", "expected ')'"},
      {"name CA )", "unexpected token ')'"},
      {"foo", "unexpected token 'foo'"},
      {"name CA Foo or", "unexpected end of selection"},
      {"Bar and all", "unexpected token 'Bar'"},
      {":", "unexpected token ':'"},
      {"name", "expected value after keyword"},
      {"name or", "expected value after keyword"},
      {"resname (ALA)", "expected value after keyword"},
      {"name CA resid 5", "unexpected token 'resid'"},
      {"chain a\u00a0Element na", "unexpected token 'Element'"},
      {"all all", "unexpected token 'all'"},
      {"resid", "expected resid value"},
      {"resid and name CA", "expected resid value"},
      {"resid 5:", "expected resid after ':'"},
      {"resid 5 : or all", "expected resid after ':'"},
      {"resid 1 - 3", "invalid residue id '-'"},
      {"resid 12345678901", "invalid residue id '12345678901'"},
      {"resid 2147483648", "invalid residue id '2147483648'"},
      {"resid 5 : 10-12", "invalid residue id '10-12'"},
      {"resid 5-", "invalid residue id ''"},
      {"resid a-3", "invalid residue id 'a'"},
      {"resid 3-b", "invalid residue id 'b'"},
      {"resid 1.5", "invalid residue id '1.5'"},
      {"resid ++1", "invalid residue id '++1'"},
      {"resid 1AB", "invalid residue id '1AB'"},
      {"resid A", "invalid residue id 'A'"},
      {"resid 1A-", "invalid residue id ''"},
      {"resid 1_", "invalid residue id '1_'"},
      {"resid 1A : B", "invalid residue id 'B'"},
      {"segid", "expected value after keyword"},
      {"name CA segid A", "unexpected token 'segid'"},
      {"around 5 name CA", "'around' is not supported: select both groups and take their distances "
                           "with pair_distances_array"},
      {"name CA and byres resid 3", "'byres' is not supported: select whole residues by resid or "
                                    "resname (README, Limits)"},
      {"same residue as name CA", "'same residue as' is not supported: select the residues by resid "
                                  "or resname"},
      {"not Water", "'water' is not supported: select waters by resname (resname SOL HOH WAT TIP3)"},
      {"nucleic", "'nucleic' is not supported: select nucleic acids by resname (README, Limits)"},
      {"index 5", "'index' is not supported: use PySystem.select_indices for atom indices"},
  };
  for (const auto& [text, msg] : cases) {
    auto e = selection_parse_expr(text);
    // The lines below read the error, which exists only if parsing failed, so a wrongly accepted
    // text has to stop the test here.
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().kind(), TrajError::Kind::InvalidSelection);
    EXPECT_EQ(e.error().to_string(), std::string("invalid selection: ") + msg) << text;
  }
}

TEST(SelectionParse, DeepNestingIsRefusedAndLongChainsWork) {
  // The limit is inclusive: exactly kSelectionMaxNesting open parentheses parse, and one more is
  // refused with an error of its own.
  std::string ok =
      std::string(kSelectionMaxNesting, '(') + "name CA" + std::string(kSelectionMaxNesting, ')');
  EXPECT_TRUE(selection_parse_expr(ok));
  std::string deep = std::string(kSelectionMaxNesting + 1, '(') + "name CA" +
                     std::string(kSelectionMaxNesting + 1, ')');
  auto e = selection_parse_expr(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid selection: selection nested too deeply");

  // Long flat chains and not-runs neither recurse in the parser nor in the evaluator.
  std::string chain = "name CA";
  // Or groups to the left, so this makes a tree about 200000 levels deep on one side. Resid 300 is
  // atom 15 alone, which joins the three CA atoms 1, 7 and 14.
  for (int i = 0; i < 200000; ++i) chain += " or resid 300";
  std::string nots;
  // The count is odd on purpose: pairs of not cancel and one remains, so the result is the
  // complement of name CA.
  for (int i = 0; i < 200001; ++i) nots += "not ";
  System sys = protein_like();
  auto a = system_select(sys, chain);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->indices, (Idx{1, 7, 14, 15}));
  auto b = system_select(sys, nots + "name CA");
  ASSERT_TRUE(b);
  // Sixteen atoms less the three named CA leave 13.
  EXPECT_EQ(b->size(), std::size(kAtoms) - 3);
}

TEST(SelectionEval, ExpressionsOnProteinLikeSystem) {
  const Idx all = range(0, 15);
  // Backbone asks for a protein residue as well as a name, so the ligand's CA, atom 14, is not in
  // it. Sidechain does not ask for protein: it takes CB, the water oxygen and the sodium (4, 11,
  // 15), and leaves out hydrogens and backbone names. Precedence shows in the sets too: "not name
  // CA and resid 1" is alanine without its CA, while the parenthesised form drops atom 1 from the
  // whole system. Reversed residue ranges select the same atoms as ascending ones.
  const std::pair<const char*, Idx> cases[] = {
      {"", all},
      {"   ", all},
      {"all", all},
      {"not not all", all},
      {"not all", {}},
      {"name CA", {1, 7, 14}},
      {"NAME ca", {1, 7, 14}},
      {"name CA CB", {1, 4, 7, 14}},
      {"name ZZZ", {}},
      {"resname ala", range(0, 5)},
      {"resname SOL NA", {11, 12, 13, 15}},
      {"chain A", range(0, 10)},
      {"chain a", {}},  // chains compare as written
      {"chain B", {11, 12, 13, 14}},
      {"element H", {5, 12, 13}},
      {"element na", {15}},
      {"protein", range(0, 10)},
      {"backbone", {0, 1, 2, 3, 6, 7, 8, 9, 10}},
      {"sidechain", {4, 11, 15}},
      {"protein and not backbone", {4, 5}},
      {"not protein", range(11, 15)},
      {"resid -2", range(6, 10)},
      {"resid -5--1", range(6, 10)},
      {"resid +1", range(0, 5)},
      {"resid 1 -2", range(0, 10)},
      {"resid 1:100", cat(range(0, 5), range(11, 13))},
      {"resid 100 : 1", cat(range(0, 5), range(11, 13))},
      {"resid 300-200", {14, 15}},
      {"resid 0:0", {}},
      {"name CA or name CB and resid 1", {1, 4, 7, 14}},
      {"(name CA or name CB) and resid 1", {1, 4}},
      {"not name CA and resid 1", {0, 2, 3, 4, 5}},
      {"not (name CA and resid 1)", cat({0}, range(2, 15))},
      {"ReSiD 1 AND NaMe N", {0}},
      {"(resname GLY)and(name OXT)or(element NA)", {10, 15}},
      {"name\u00a0CA\u2029and\u3000chain\tB", {14}},
  };
  System sys = protein_like();
  for (const auto& [text, want] : cases) {
    auto sel = system_select(sys, text);
    // The streamed part runs only when the assertion fails, which is what makes it valid to ask
    // for the error here.
    ASSERT_TRUE(sel) << text << ": " << sel.error().to_string();
    EXPECT_EQ(*sel->indices, want) << text;
    // The selection keeps the text exactly as given, with its blanks and case, rather than a
    // normalised form.
    EXPECT_EQ(sel->text, text);
  }
}

TEST(SelectionEval, ListsAndAtomTexts) {
  // Force fields' names: protonation and disulfide states, termini, caps.
  for (auto r : {"ALA", "ala", "Hsp", "MSE", "HIE", "cyx", "ASH", "ACE", "NME", "NALA", "CVAL",
                 "HISD", "CYS1", "LYSH", "ACE", "VAL"})
    EXPECT_TRUE(is_protein_residue(r)) << r;
  // Case is ignored but blanks are not trimmed. A terminal prefix counts only before a complete
  // known name: NALA passes, while NALAX and CALAA do not.
  for (auto r : {"ALA ", " ALA", "AL", "SOL", "", "HSDX", "NALAX", "WAT", "NAC", "CALAA"})
    EXPECT_FALSE(is_protein_residue(r)) << r;
  for (auto n : {"N", "ca", "C", "O", "oxt"}) EXPECT_TRUE(is_backbone_atom_name(n)) << n;
  // OXT is a backbone name but OT1 is not, and a padded CA is not recognised.
  for (auto n : {" CA", "CB", "OT1", ""}) EXPECT_FALSE(is_backbone_atom_name(n)) << n;
  // Tokens are compared whole and in any case. The word water is not reserved, even though the
  // parser refuses it where a keyword is expected.
  for (auto t : {"(", ")", ":", "AND", "Or", "not", "ALL", "name", "resid", "Chain", "resname",
                 "element", "protein", "backbone", "sidechain", "SEGID"})
    EXPECT_TRUE(selection_is_reserved_token(t)) << t;
  for (auto t : {"", "nam", "(a", "::", "ca", "water"})
    EXPECT_FALSE(selection_is_reserved_token(t)) << t;
}

TEST(SelectionCache, ExactTextKeysSharedListsNoCachingOfErrors) {
  System sys = protein_like();
  // The cache is keyed by the raw text. The first two calls therefore share one entry, and the
  // leading blank in the third makes another, although all three select the same atoms.
  auto a = system_select(sys, "name CA");
  auto b = system_select(sys, "name CA");
  auto c = system_select(sys, " name CA");
  ASSERT_TRUE(a && b && c);
  // Comparing pointers, not contents, proves that the second call returned the stored list instead
  // of evaluating again.
  EXPECT_EQ(a->indices.get(), b->indices.get());
  EXPECT_NE(a->indices.get(), c->indices.get());
  EXPECT_EQ(*a->indices, *c->indices);
  EXPECT_EQ(c->text, " name CA");
  EXPECT_EQ(sys.selection_cache.size(), 2u);

  EXPECT_FALSE(system_select(sys, "name"));
  // A text that fails to parse leaves no entry behind, so the count stays at two.
  EXPECT_EQ(sys.selection_cache.size(), 2u);

  // An unknown value is interned, matches nothing and is no error.
  std::size_t texts = sys.strings.size();
  auto none = system_select(sys, "resname xyz");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(sys.strings.size(), texts + 1);
  // Ids are handed out in sequence, so the new text gets the former number of texts as its id.
  EXPECT_EQ(sys.strings.find("XYZ"), texts);
}

TEST(SelectionEval, WildcardsThatMatchNothingAreAnError) {
  System sys = protein_like();
  // A name that really holds '*' or '?' still selects.
  sys.atoms.name[14] = sys.strings.intern_upper("O5*");
  // Both columns are edited before the first selection on this system, so no cached list predates
  // the change.
  sys.atoms.resname[15] = sys.strings.intern_upper("N?");
  // Atom 14 loses its old name CA, so in the last case it is found through O5* and atom 15 through
  // its residue name.
  const std::pair<const char*, Idx> found[] = {
      {"name O5*", {14}}, {"resname n?", {15}}, {"name CA O5* or resname N?", {1, 7, 14, 15}}};
  for (const auto& [text, want] : found) {
    auto sel = system_select(sys, text);
    ASSERT_TRUE(sel) << text << ": " << sel.error().to_string();
    EXPECT_EQ(*sel->indices, want) << text;
  }
  // Each value is checked on its own, wherever it stands in the expression.
  const std::pair<const char*, const char*> refused[] = {
      {"name H*", "name 'H*'"},
      {"name CA or name H*", "name 'H*'"},
      {"protein and not name C?", "name 'C?'"},
      {"name CA O5* H?", "name 'H?'"},
      {"resname AL*", "resname 'AL*'"},
      {"chain *", "chain '*'"},
      {"element ?", "element '?'"},
      {"segid PRO*", "segid 'PRO*'"},
  };
  // One unmatched wildcard value refuses the whole selection, even beside values that match: "name
  // CA O5* H?" fails and reports just 'H?'. A plain unknown name such as ZZZ gives an empty
  // selection instead.
  for (const auto& [text, what] : refused) {
    auto sel = system_select(sys, text);
    ASSERT_FALSE(sel) << text;
    EXPECT_EQ(sel.error().kind(), TrajError::Kind::InvalidSelection);
    EXPECT_EQ(sel.error().to_string(),
              fmt::format("invalid selection: {} matches no atom: names are literal and wildcards "
                          "are not supported",
                          what))
        << text;
  }
  // Refused against an empty system too.
  System empty = system_new(AtomTable{}, StringInterner{});
  EXPECT_FALSE(system_select(empty, "name *"));
}

TEST(SelectionEval, EmptySystemAndUnresolvedIds) {
  System empty = system_new(AtomTable{}, StringInterner{});
  // With no atoms, even "all" and "not all" both succeed with an empty list; emptiness by itself
  // is not an error.
  for (auto text : {"", "all", "not all", "protein or resid 1", "sidechain"}) {
    auto sel = system_select(empty, text);
    ASSERT_TRUE(sel) << text;
    EXPECT_TRUE(sel->empty());
  }
  // An id without a text reads as the empty text: not protein, not backbone.
  System sys = protein_like();
  // Neither this id nor the next one was handed out by the interner, so both lie beyond its texts.
  sys.atoms.resname[1] = 12345;
  sys.atoms.name[4] = 4000000000u;
  auto prot = system_select(sys, "protein");
  ASSERT_TRUE(prot);
  // Atom 1 drops out because its residue name no longer reads as ALA. Atom 4 stays, since protein
  // looks at the residue and not at the atom name.
  EXPECT_EQ(*prot->indices, cat({0}, range(2, 10)));
  auto side = system_select(sys, "sidechain");
  ASSERT_TRUE(side);
  // Nothing changes here: the empty name of atom 4 is not a backbone name, and atom 1 is still
  // called CA.
  EXPECT_EQ(*side->indices, (Idx{4, 11, 15}));
}

// A light chain numbered as chymotrypsin is (1, 1A, 1B, ... then 2), a
// heavy chain with its own residue 1, and segment ids beside the chains.
TEST(SelectionEval, InsertionCodesAndSegments) {
  // An empty code stands for a residue without an insertion code.
  struct Row {
    std::int32_t resid;
    const char* code;
    const char* segid;
  };
  // Residue number 1 occurs in both segments, at rows 0 to 4 and at row 7, so a selection by
  // number alone crosses them.
  const Row rows[] = {{1, "", "L"}, {1, "A", "L"}, {1, "B", "L"}, {1, "C", "L"}, {1, "D", "L"},
                      {2, "", "L"}, {0, "", "H"},  {1, "", "H"},  {2, "A", "H"}, {3, "", "WAT"}};
  StringInterner s;
  AtomTable t;
  for (const auto& r : rows) {
    t.name.push_back(s.intern_upper("CA"));
    t.resname.push_back(s.intern_upper("ALA"));
    t.resid.push_back(r.resid);
    t.chain.push_back(s.intern_upper("A"));
    t.element.push_back(s.intern_upper("C"));
    t.mass.push_back(12.011f);
    // The optional columns get one entry per atom, as the others do, so rows without a code store
    // the id of the empty text.
    t.segid.push_back(s.intern_upper(r.segid));
    t.insertion_code.push_back(s.intern_upper(r.code));
  }
  System sys = system_new(std::move(t), std::move(s));
  // Range ends are ordered by number and then by code, with no code first. "1C-2" thus runs over
  // 1C, 1D and 2 and stops before 2A, giving {3, 4, 5}. A single bare number is wider than a
  // range: "resid 1" takes all codes, but "resid 1-1" only the residues without one, {0, 7}.
  const std::pair<const char*, Idx> cases[] = {
      {"resid 1", {0, 1, 2, 3, 4, 7}},  // every residue numbered 1, with or without a code
      {"resid 1A", {1}},
      {"resid 1a", {1}},
      {"resid 1A-1C", {1, 2, 3}},
      {"resid 1C-1A", {1, 2, 3}},
      {"resid 1B:1D", {2, 3, 4}},
      {"resid 1-1B", {0, 1, 2, 7}},  // no code comes before A
      {"resid 1C-2", {3, 4, 5}},  // a bare end is the residue without a code
      {"resid 2-1C", {3, 4, 5}},
      {"resid 0-2", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"resid 1-1", {0, 7}},
      {"resid 0-1A", {0, 1, 6, 7}},
      {"resid 2A", {8}},
      {"resid 1Z", {}},
      {"resid 1A 2A", {1, 8}},
      {"segid L", range(0, 5)},
      {"segid h wat", {6, 7, 8, 9}},
      {"segid X", {}},
      {"segid H and resid 1", {7}},
      {"resid 1 and not resid 1A-1D", {0, 7}},
  };
  for (const auto& [text, want] : cases) {
    auto sel = system_select(sys, text);
    ASSERT_TRUE(sel) << text << ": " << sel.error().to_string();
    EXPECT_EQ(*sel->indices, want) << text;
  }
  // Without the optional columns no atom has a code or a segment.
  System plain = protein_like();
  for (auto text : {"resid 1A", "segid A"}) {
    auto sel = system_select(plain, text);
    ASSERT_TRUE(sel) << text;
    EXPECT_TRUE(sel->empty()) << text;
  }
  // A code in a range end still works without the column: the atoms count as having no code, which
  // lies between 1 and 1B.
  auto numbered = system_select(plain, "resid 1-1B");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(*numbered->indices, range(0, 5));
}

// Force-field types compare as written (GAFF's ca is not AMBER's CA);
// "type" is a keyword, so a name TYPE no longer stands bare in a list.
TEST(SelectionEval, AtomTypes) {
  // The list differs by case in ca and CA, and holds a type with a real asterisk, which has to
  // match literally.
  const char* types[] = {"CT", "ca", "CA", "HC", "CT", "O*"};
  StringInterner s;
  AtomTable t;
  for (std::size_t i = 0; i < std::size(types); ++i) {
    t.name.push_back(s.intern_upper("TYPE"));
    t.resname.push_back(s.intern_upper("LIG"));
    t.resid.push_back(1);
    t.chain.push_back(s.intern_upper("A"));
    t.element.push_back(s.intern_upper("C"));
    t.mass.push_back(12.011f);
  }
  // Types are interned as written, unlike the columns above. Upper-casing here would merge atoms 1
  // and 2.
  for (const char* ty : types) t.type.push_back(s.intern(ty));
  System sys = system_new(std::move(t), std::move(s));
  // The keyword is accepted in any case but its value is not: "TYPE ct" parses and finds nothing,
  // because the stored type is CT.
  const std::pair<const char*, Idx> cases[] = {
      {"type CT", {0, 4}},         {"type ca", {1}},        {"type CA HC", {2, 3}},
      {"TYPE ct", {}},             {"not type CT", {1, 2, 3, 5}}, {"type O*", {5}},
      {"type CT and resid 1", {0, 4}},
  };
  for (const auto& [text, want] : cases) {
    auto sel = system_select(sys, text);
    ASSERT_TRUE(sel) << text << ": " << sel.error().to_string();
    EXPECT_EQ(*sel->indices, want) << text;
  }
  // All atoms here are named TYPE, yet "name type" is refused, because the parser takes the word
  // as the next keyword and finds no value before it.
  const std::pair<const char*, const char*> refused[] = {
      {"type", "invalid selection: expected value after keyword"},
      {"name type", "invalid selection: expected value after keyword"},
      {"type C*", "invalid selection: type 'C*' matches no atom: names are literal and wildcards "
                  "are not supported"},
  };
  for (const auto& [text, what] : refused) {
    auto sel = system_select(sys, text);
    ASSERT_FALSE(sel) << text;
    EXPECT_EQ(sel.error().to_string(), what) << text;
  }
  auto tree = selection_parse_expr("type CT ca");
  ASSERT_TRUE(tree);
  // The lower-case ca survives in the tree, whereas values of name are upper-cased while parsing.
  EXPECT_EQ(render(*tree, tree->root), "type[\"CT\", \"ca\"]");
  // A system without types has no atom of any type.
  System plain = protein_like();
  auto none = system_select(plain, "type CT");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SelectionFromIndices, KeepsOrderAndRepeats) {
  // The list is taken as the caller's order, neither sorted nor freed of repeats, unlike the lists
  // that come from evaluating a text.
  Selection s = selection_from_indices("__indices__", {5, 1, 5});
  EXPECT_EQ(*s.indices, (Idx{5, 1, 5}));
  Selection copy = s;
  // Copying a selection shares the index list, so copies are cheap and point at the same data.
  EXPECT_EQ(copy.indices.get(), s.indices.get());
  EXPECT_TRUE(Selection{}.empty());
  // Any non-zero mask byte selects its atom, not just 1: the bytes 2 and 255 count as well.
  EXPECT_EQ(selection_mask_to_indices(std::vector<std::uint8_t>{0, 1, 2, 0, 255}), (Idx{1, 2, 4}));
}
}  // namespace selection_test

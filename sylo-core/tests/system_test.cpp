/*
 * Checks the system container: atom columns holding ids into a string interner, plus bonds,
 * molecule ids, radii and start positions set afterwards. Most tests build a small system with
 * make_system, change it through the system_* functions and read its columns back. Those functions
 * report bad input through a result value, and the tests on bonds and radii also check that a
 * rejected call leaves the earlier data in place. The later tests cover queries derived from the
 * columns, such as element text, bond counts and residue numbers, and what a copy shares with its
 * source.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sylo/core/error.hpp"
#include "sylo/core/system.hpp"

namespace system_test {

using namespace sylo::core;

namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// n atoms named A<i> with the given element texts (or "C").
System make_system(std::size_t n, std::vector<const char*> elements = {}) {
  // The ids in the table mean something only with this interner, so both are moved into the system
  // together.
  StringInterner s = string_interner_new();
  AtomTable t;
  for (std::size_t i = 0; i < n; ++i) {
    t.name.push_back(string_interner_intern_upper(s, "a" + std::to_string(i)));
    t.resname.push_back(string_interner_intern_upper(s, "res"));
    // Every atom gets its own residue number, so a test that needs larger residues has to
    // overwrite this column.
    t.resid.push_back(static_cast<std::int32_t>(i));
    t.chain.push_back(string_interner_intern_upper(s, "A"));
    t.element.push_back(string_interner_intern_upper(s, i < elements.size() ? elements[i] : "C"));
    t.mass.push_back(12.0f);
  }
  return system_new(std::move(t), std::move(s));
}

}  // namespace

TEST(TrajError, TextHasPrefixOfItsKind) {
  EXPECT_EQ(TrajError::io("No such file or directory").to_string(),
            "io error: No such file or directory");
  EXPECT_EQ(TrajError::parse("x").to_string(), "parse error: x");
  EXPECT_EQ(TrajError::unsupported("x").to_string(), "unsupported: x");
  EXPECT_EQ(TrajError::mismatch("x").to_string(), "mismatch: x");
  EXPECT_EQ(TrajError::invalid_selection("x").to_string(), "invalid selection: x");
  EXPECT_EQ(TrajError::invalid("x").to_string(), "invalid: x");
  // Fixes the numeric value of the kind; inserting or reordering enumerators before it would fail
  // here.
  EXPECT_EQ(static_cast<int>(TrajError::Kind::InvalidSelection), 4);
  EXPECT_EQ(fmt::format("{}", TrajError::mismatch("m")), "mismatch: m");
  std::string sink;
  fmt_traj_error(TrajError::io_errno(ENOENT), std::back_inserter(sink));
  // The text for an errno value differs between platforms, so only the prefix and a non-empty
  // remainder are checked.
  EXPECT_TRUE(sink.starts_with("io error: ")) << sink;
  EXPECT_GT(sink.size(), std::string("io error: ").size());
}

TEST(StringInterner, IdsInFirstSeenOrderAndUpperCasing) {
  StringInterner s;
  EXPECT_EQ(s.intern("CA"), 0u);
  EXPECT_EQ(s.intern("ca"), 1u);  // exact interning keeps case
  // Upper-casing comes before the lookup, so this finds "CA" with id 0 and not the exact "ca" with
  // id 1.
  EXPECT_EQ(s.intern_upper("ca"), 0u);
  EXPECT_EQ(s.intern_upper(" cé1 "), 2u);
  EXPECT_EQ(s.text_of(2), " Cé1 ");  // only a-z change, nothing trimmed
  // Three texts use ids 0 to 2; an id past them gives no value instead of an error.
  EXPECT_EQ(s.text_of(3), std::nullopt);
  EXPECT_EQ(s.size(), 3u);
}

TEST(SystemBonds, SortsDeduplicatesAndDerivesMolecules) {
  System sys = make_system(4);
  Pairs bonds{{3, 1}, {1, 3}, {2, 2}};
  ASSERT_TRUE(system_set_bonds(sys, bonds, {}));
  // Both orders of the pair become the single bond {1, 3} with the lower index first, and the
  // self-pair {2, 2} is dropped.
  EXPECT_EQ(sys.bonds, (std::vector<Bond>{{1, 3}}));
  // Derived ids start at 1 and follow the lowest atom: atom 0 gets 1, atoms 1 and 3 share 2, atom
  // 2 gets 3.
  EXPECT_EQ(sys.molecule_id, (std::vector<std::uint32_t>{1, 2, 3, 2}));

  // Components numbered by their lowest atom; chains merge through later bonds.
  System big = make_system(7);
  Pairs chain{{5, 6}, {0, 6}, {2, 3}, {4, 3}, {1, 1}};
  ASSERT_TRUE(system_set_bonds(big, chain, {}));
  EXPECT_EQ(big.bonds, (std::vector<Bond>{{0, 6}, {2, 3}, {3, 4}, {5, 6}}));
  // Atoms 5 and 6 are joined before 0 is linked to 6, yet all three must end with id 1. The
  // self-pair leaves atom 1 alone with id 2, and atoms 2, 3 and 4 get 3.
  EXPECT_EQ(big.molecule_id, (std::vector<std::uint32_t>{1, 2, 3, 3, 3, 1, 1}));
}

TEST(SystemBonds, EmptyBondsGiveNoMoleculeIds) {
  System sys = make_system(3);
  // Real bonds come first, so that the empty call has ids to clear.
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{0, 1}}, {}));
  ASSERT_FALSE(sys.molecule_id.empty());
  ASSERT_TRUE(system_set_bonds(sys, Pairs{}, {}));
  EXPECT_TRUE(sys.bonds.empty());
  EXPECT_TRUE(sys.molecule_id.empty());
  // Only self-pairs: no bonds are left, so no ids either.
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{1, 1}}, {}));
  EXPECT_TRUE(sys.molecule_id.empty());
}

TEST(SystemBonds, ErrorsAndGivenMoleculeIds) {
  System sys = make_system(4);
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{0, 1}}, {}));

  // The first pair is valid and the second names atom 4 of a system with atoms 0 to 3, so all
  // pairs must be checked before the bonds are replaced.
  auto bad = system_set_bonds(sys, Pairs{{0, 2}, {1, 4}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "mismatch: bond index outside system atom count");
  EXPECT_EQ(sys.bonds, (std::vector<Bond>{{0, 1}}));  // unchanged
  EXPECT_EQ(sys.molecule_id, (std::vector<std::uint32_t>{1, 1, 2, 3}));

  // Given ids are kept as they are, even against the bond graph.
  std::vector<std::uint32_t> ids{7, 7, 7, 0};
  // The new bond joins atoms with ids 7 and 0, which stay different. Ids are derived from the
  // bonds only when the last argument is empty.
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{2, 3}}, ids));
  EXPECT_EQ(sys.molecule_id, ids);

  std::vector<std::uint32_t> short_ids{1, 2};
  auto len = system_set_bonds(sys, Pairs{{0, 3}}, short_ids);
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().to_string(), "mismatch: molecule_id length does not match atom count");

  // This form takes the system over and hands it back in the result, so on failure the caller gets
  // only the error.
  auto moved = system_with_bonds(make_system(2), Pairs{{0, 2}}, {});
  ASSERT_FALSE(moved);
  // message() is the text without the "mismatch: " prefix that to_string() adds.
  EXPECT_EQ(moved.error().message(), "bond index outside system atom count");
  auto ok = system_with_bonds(make_system(2), Pairs{{1, 0}}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bonds, (std::vector<Bond>{{0, 1}}));
}

TEST(SystemRadii, ValidationAndClearing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  System sys = make_system(3);
  struct Case {
    std::vector<float> values;
    const char* error;  // nullptr: accepted
  };
  // -0.0 is accepted because it compares equal to zero; a test of the sign bit would wrongly
  // reject it.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, nullptr},
      {{-0.0f, 1.5f, 2.0f}, nullptr},
      {{1.0f, 2.0f}, "length does not match atom count"},
      {{1.0f, nan, 2.0f}, "values must be finite and non-negative"},
      {{1.0f, inf, 2.0f}, "values must be finite and non-negative"},
      {{1.0f, -0.5f, 2.0f}, "values must be finite and non-negative"},
  };
  using Setter = TrajResult<void> (*)(System&, std::span<const float>);
  const std::pair<Setter, const char*> setters[] = {{system_set_gb_radius, "gb_radius"},
                                                    {system_set_parse_radius, "parse_radius"},
                                                    {system_set_vdw_radius, "vdw_radius"}};
  for (auto [set, name] : setters) {
    for (const auto& c : cases) {
      // A known column of 9s is set before each case, so a failed call that wrote part of its
      // values would be noticed.
      std::vector<float> before = {9.0f, 9.0f, 9.0f};
      ASSERT_TRUE(set(sys, before));
      auto r = set(sys, c.values);
      // The name is turned into a std::string because == on two const char* compares addresses.
      // All branches are lvalues of one type, so the reference binds to the column itself without
      // a copy.
      const auto& column = std::string(name) == "gb_radius"      ? sys.gb_radius
                           : std::string(name) == "parse_radius" ? sys.parse_radius
                                                                 : sys.vdw_radius;
      if (!c.error) {
        EXPECT_TRUE(r) << name;
        EXPECT_EQ(column.size(), 3u);
        EXPECT_EQ(column[1], c.values[1]);
      } else {
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().to_string(), fmt::format("mismatch: {} {}", name, c.error));
        EXPECT_EQ(column, before);  // failure keeps the previous column
      }
    }
    // An empty span is the one length besides the atom count that is accepted, and it clears the
    // column.
    ASSERT_TRUE(set(sys, std::vector<float>{}));
  }
  EXPECT_TRUE(sys.gb_radius.empty() && sys.parse_radius.empty() && sys.vdw_radius.empty());
}

TEST(SystemPositions0, CountMustMatchAtoms) {
  System sys = make_system(2);
  // Start positions are optional, and a system without them passes.
  EXPECT_TRUE(system_check_positions0(sys));
  sys.positions0 = std::vector<Float4>(2, Float4{1, 2, 3, 1});
  EXPECT_TRUE(system_check_positions0(sys));
  sys.positions0->pop_back();
  auto r = system_check_positions0(sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "mismatch: positions0 length does not match atom count");
}

TEST(SystemElements, ElementTextAndBondCounts) {
  System sys = make_system(6, {"c", " h ", "D", "", "He", "O"});
  EXPECT_EQ(system_atom_element_upper(sys, 0), "C");
  // The interner keeps the blanks of " h ", so the trimming happens in this query.
  EXPECT_EQ(system_atom_element_upper(sys, 1), "H");
  EXPECT_EQ(system_atom_element_upper(sys, 3), "");
  // Index 6 is past the last atom; like an id without a text, it gives an empty string.
  EXPECT_EQ(system_atom_element_upper(sys, 6), "");
  sys.atoms.element[5] = 999;  // id without a text
  EXPECT_EQ(system_atom_element_upper(sys, 5), "");

  // Without bonds the count is unknown, not zero. Once bonds exist, an unbonded atom such as 5
  // gives 0, and only an index out of range gives no value.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(system_bond_count(sys, i, false), std::nullopt);
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{0, 1}, {0, 2}, {3, 0}, {4, 0}}, {}));
  EXPECT_EQ(system_bond_count(sys, 0, false), 4u);
  // The partners of atom 0 are "H", "D", an empty element and "He"; leaving out "H" gives 4 - 1 =
  // 3, so "He" must not match by its first letter.
  EXPECT_EQ(system_bond_count(sys, 0, true), 3u);  // only the "H" partner is light
  EXPECT_EQ(system_bond_count(sys, 1, true), 1u);
  EXPECT_EQ(system_bond_count(sys, 5, false), 0u);
  EXPECT_EQ(system_bond_count(sys, 6, false), std::nullopt);
}

TEST(SystemResidues, ANewResidueAtEachChangeInFileOrder) {
  // Eight atoms of residue 1: a change of any one column at atom 4 parts
  // them; a number that comes back is a residue of its own.
  System sys = make_system(8);
  auto id = [&](const char* t) { return sys.strings.intern_upper(t); };
  sys.atoms.resid.assign(8, 1);
  const std::vector<std::uint32_t> two{0, 0, 0, 0, 1, 1, 1, 1};
  EXPECT_EQ(system_residue_index(sys), std::vector<std::uint32_t>(8, 0));  // no optional columns
  const std::uint32_t a = id("A"), b = id("B");
  // Each edit works on a copy, so only one column differs from the unsplit system in each case.
  auto parted = [&](auto&& edit) {
    System s = sys;
    edit(s.atoms);
    return system_residue_index(s);
  };
  auto split = [&](std::vector<std::uint32_t>& col) {
    // insertion_code and segid start empty, so the column is first filled to one entry per atom.
    col.assign(8, a);
    std::fill(col.begin() + 4, col.end(), b);
  };
  EXPECT_EQ(parted([&](AtomTable& t) { std::fill(t.resid.begin() + 4, t.resid.end(), 2); }), two);
  EXPECT_EQ(parted([&](AtomTable& t) { split(t.chain); }), two);
  EXPECT_EQ(parted([&](AtomTable& t) { split(t.resname); }), two);
  EXPECT_EQ(parted([&](AtomTable& t) { split(t.insertion_code); }), two);
  EXPECT_EQ(parted([&](AtomTable& t) { split(t.segid); }), two);
  // Numbers 1, 2, then 1 again; then chain B, then chain A again: five residues.
  sys.atoms.resid = {1, 1, 2, 2, 1, 1, 1, 1};
  sys.atoms.chain = {a, a, a, a, a, a, b, a};
  // An atom is compared with the one just before it: atom 7 matches atom 5 in number and chain,
  // but atom 6 lies between them, so it starts residue 4.
  EXPECT_EQ(system_residue_index(sys), (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2, 3, 4}));
  EXPECT_TRUE(system_residue_index(System{}).empty());
}

TEST(SystemCopy, CopiesEveryFieldAndSharesCachedSelections) {
  System sys = make_system(3);
  ASSERT_TRUE(system_set_bonds(sys, Pairs{{0, 1}}, {}));
  auto sel = system_select(sys, "name A1");
  ASSERT_TRUE(sel);
  System copy = sys;
  EXPECT_EQ(copy.bonds, sys.bonds);
  EXPECT_EQ(copy.molecule_id, sys.molecule_id);
  auto again = system_select(copy, "name A1");
  ASSERT_TRUE(again);
  // Comparing pointers shows that the copy returns the same cached index array, not an equal one
  // computed again.
  EXPECT_EQ(again->indices.get(), sel->indices.get());
  EXPECT_EQ(system_bond_count(copy, 1, false), 1u);
}
}  // namespace system_test

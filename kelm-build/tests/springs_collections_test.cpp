// Residue springs, minimiser masses, ordered collections and relative paths.
#include <gtest/gtest.h>

#include "kelm/build/collections.hpp"
#include "kelm/build/springs.hpp"

namespace springs_collections_test {

using namespace kelm::build;

namespace {

BuiltAtom atom(const char* name, const char* element, float x) {
  BuiltAtom a;
  a.name = name;
  a.element = element;
  a.coords = {x, 0, 0};
  return a;
}

}  // namespace

TEST(BuildSprings, CentroidsSpringsAndMasses) {
  const std::vector<BuiltAtom> atoms{atom("C1", "C", 0.0f), atom("C2", "C", 2.0f),
                                     atom("N1", "N", 4.5f), atom("X", "", 4.7f)};
  // The third group is left empty on purpose, to exercise the centroid and spring lookups on a
  // residue without atoms.
  const ResidueGroups groups{{0, 1}, {2, 3}, {}};
  const auto c = build_residue_centroids(groups, atoms);
  EXPECT_FLOAT_EQ(c[0][0], 1.0f);
  // An empty residue yields the origin, so a centroid of zeros does not prove that atoms sit
  // there.
  EXPECT_EQ(c[2], (std::array<float, 3>{0, 0, 0}));

  // The padded " C2 " resolves after trimming. Q9 names no atom in residue 1 and residue 2 has no
  // atoms, so both entries are dropped without failing the list, and two springs remain.
  const std::vector<ResidueConnection> conns{
      {0, 1, " C2 ", "N1"}, {0, 1, "C2", "Q9"}, {0, 2, "C1", "N1"}, {1, 0, "X", "C2"}};
  const auto springs = build_residue_spring_list(conns, groups, atoms, 1.6f);
  ASSERT_EQ(springs.size(), 2u);
  EXPECT_EQ(springs[0], (ResidueSpring{0, 1, 1, 2, 1.6f}));  // 2.5 Å capped at L = 1.6
  EXPECT_FLOAT_EQ(springs[1].rest_length, 1.6f);             // 2.7 Å capped
  EXPECT_FLOAT_EQ(build_residue_spring(conns[0], groups, atoms, 3.0f)->rest_length, 2.5f);
  // The atoms are 0.2 Å apart, yet the rest length is 0.9: short distances are raised to a floor,
  // just as long ones are capped.
  EXPECT_FLOAT_EQ(build_residue_spring({1, 1, "N1", "X"}, groups, atoms, 3.0f)->rest_length, 0.9f);

  kelm::structure::PrmtopTopology t;
  // A positive topology mass wins, so m[0] is 14. The zero entry and the atoms past the end of
  // this list fall back to the element, and the empty element of the last atom gives 12.
  t.masses = {14.0f, 0.0f};
  auto cl = atoms;
  cl[1].element = "CL";
  const auto m = build_minimizer_atom_masses(cl, 0, t);
  EXPECT_FLOAT_EQ(m[0], 14.0f);
  EXPECT_NEAR(m[1], 35.45f, 0.01f);
  EXPECT_NEAR(m[2], 14.007f, 0.01f);
  EXPECT_FLOAT_EQ(m[3], 12.0f);
}

TEST(BuildCollections, OrdersAndPaths) {
  EXPECT_EQ(build_resolve_relative_path("bundles/a.json", "train.pdb"), "bundles/train.pdb");
  EXPECT_EQ(build_resolve_relative_path("bundles/a.json", "/abs/t.pdb"), "/abs/t.pdb");
  EXPECT_EQ(build_resolve_relative_path("a.json", "t.pdb"), "./t.pdb");
  // A repeated key keeps its last value, and an entry without a value is left out.
  EXPECT_EQ(build_collect_sorted_map({{"k", "1"}, {"k", "2"}, {"z", std::nullopt}}),
            (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_EQ(build_trimmed_text_set({" C1", "C1 ", "C1"}), std::set<std::string>{"C1"});
  const auto s = build_collect_text_set({"b", "a", "ab"});
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()),
            (std::vector<std::string>{"a", "ab", "b"}));
  // The value 1 occurs in both inputs and appears once in the ordered union.
  const std::vector<std::uint64_t> a{5, 1}, b{3, 1};
  EXPECT_EQ(build_collect_sorted_index_set(a, b), (std::set<std::uint64_t>{1, 3, 5}));
}

TEST(BuildCollections, OptionalTextFromJson) {
  using kelm::common::JsonValue;
  // The outer result tells whether the JSON type was acceptable, the inner optional whether text
  // was given. Null is therefore a success holding nothing, while a number is an error.
  const auto absent = build_optional_text_from_json(JsonValue(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  const auto text = build_optional_text_from_json(JsonValue("out.pdb"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::optional<std::string>{"out.pdb"});
  const auto bad = build_optional_text_from_json(JsonValue(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid type: ", 0), 0u) << bad.error().message;
}
}  // namespace springs_collections_test

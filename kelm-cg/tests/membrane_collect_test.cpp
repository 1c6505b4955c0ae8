/*
 * Checks small collectors of the membrane build: some bring bonded terms into one direction,
 * others pair, filter or look up list items, and one converts stacked layers through a callback.
 * Those that can fail return either the whole list or an error, and the messages checked here say
 * what was wrong or where.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/membrane/collect.hpp"

namespace kelm::cg::membrane_collect_test {
namespace {

TEST(CollectSteps, CanonicalTerms) {
  // Each bond is put lower index first, so {7, 3} becomes {3, 7}. The groups are joined in their
  // given order and not sorted, so {1, 2} stays last.
  EXPECT_EQ(collect_canonical_bonds({{{7, 3}}, {}, {{1, 2}}}),
            (std::vector<BondedTerm<2>>{{3, 7}, {1, 2}}));
  // An angle is turned round when its last end is the lower one. The two equal angles that result
  // are both kept.
  EXPECT_EQ(collect_canonical_angles({{{5, 2, 1}, {1, 2, 5}, {3, 2, 3}}}),
            (std::vector<BondedTerm<3>>{{1, 2, 5}, {1, 2, 5}, {3, 2, 3}}));
  // The ends of {1, 3, 2, 1} are equal, so the inner pair decides: 3 is above 2, and the term is
  // reversed.
  EXPECT_EQ(collect_canonical_dihedrals({{{4, 3, 2, 1}, {1, 3, 2, 1}}}),
            (std::vector<BondedTerm<4>>{{1, 2, 3, 4}, {1, 2, 3, 1}}));
}

TEST(CollectSteps, PairsValuesNamesAndRefs) {
  // The empty group gives no pair but still uses up number 1, so member 12 is paired with 2.
  EXPECT_EQ(collect_member_group_pairs({{10, 11}, {}, {12}}, 0),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 0}, {11, 0}, {12, 2}}));
  const auto v = collect_finite_named_values({{"a", 1.0}, {"b", NAN}, {"c", INFINITY}});
  EXPECT_EQ(v, (std::vector<std::pair<std::string, double>>{{"a", 1.0}}));

  const std::vector<common::JsonValue> good{common::JsonValue("C1"), common::JsonValue("C2")};
  EXPECT_EQ(*collect_template_atom_names(good), (std::vector<std::string>{"C1", "C2"}));
  const std::vector<common::JsonValue> bad{common::JsonValue("C1"), common::JsonValue(3)};
  EXPECT_EQ(collect_template_atom_names(bad).error(),
            "mapping template atom_names entries must be strings");

  const std::vector<int> targets{7, 8, 9};
  // Three targets allow indices 0 to 2. In the second list 1 is fine and 3 is the one reported.
  const std::vector<std::uint64_t> ok{2, 0}, past{1, 3};
  EXPECT_EQ(*collect_bead_atom_refs<int>(ok, targets), (std::vector<int>{9, 7}));
  EXPECT_EQ(collect_bead_atom_refs<int>(past, targets).error(),
            "mapping atom index 3 is outside selected target atom count 3");

  const std::vector<std::array<float, 3>> frames{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  const std::vector<std::uint64_t> sel{1, 0};
  // The last argument shifts each index: 1 and 0 pick entries 3 and 2, in the order of the
  // selection. Index 2 would reach entry 4, past the end, and fails below.
  EXPECT_EQ(*io_gather_selected_xyz(sel, frames, 2),
            (std::vector<std::array<float, 3>>{{3, 3, 3}, {2, 2, 2}}));
  const std::vector<std::uint64_t> beyond{2};
  EXPECT_FALSE(io_gather_selected_xyz(beyond, frames, 2));
}

TEST(CollectSteps, StackedLayersStopAtTheFirstFailure) {
  const std::vector<int> layers{1, -1, 2};
  auto r = collect_stacked_membrane_layers<int>(
      layers, 0, [](const int& x) -> std::expected<std::array<float, 2>, std::string> {
        if (x < 0) return std::unexpected(std::string("bad layer"));
        return std::array<float, 2>{float(x), float(x)};
      });
  // The stack number passed in and the index of the failing layer are put ahead of the callback's
  // own message.
  EXPECT_EQ(r.error(), "stacked_membranes[0].layers[1]: bad layer");
}

}  // namespace
}  // namespace kelm::cg::membrane_collect_test

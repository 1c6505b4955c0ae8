/*
 * Checks small helpers that turn mappings, molecule graphs, source beads and stored statistics
 * into plain lists. Most of them filter or project their input while keeping its order, so the
 * expected lists show both what is dropped and what order remains.
 */
#include "kelm/cg/source/collection_helpers.hpp"

#include <gtest/gtest.h>

#include "kelm/common/json_read.hpp"

namespace collection_helpers_test {

using namespace kelm::cg;
using kelm::common::json_write_compact;

TEST(CollectionHelpers, MappingLists) {
  // Spans are inclusive first and last bead indices, so a single bead gives 3 to 3. The residue
  // without beads gives no span.
  EXPECT_EQ(collect_residue_bead_spans({{0, 1, 2}, {}, {3}, {4, 5}}),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {3, 3}, {4, 5}}));
  // C bonded to O, N1, N2; then a methyl: C with three H
  auto g = molecule_graph_from_smiles("OC(N)N");
  ASSERT_TRUE(g);
  // Both atoms 2 and 3 are nitrogens bonded to carbon 1, but the last argument limits the search
  // to listed atoms, and 2 is not listed.
  EXPECT_EQ(collect_nitrogen_neighbours(*g, 1, {0, 3}), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(collect_nitrogen_neighbours(*g, 1, {}).empty());
  EXPECT_EQ(collect_oxygen_neighbours(*g, 1, {0, 2, 3}), (std::vector<std::uint32_t>{0}));
  auto methyl = molecule_graph_from_smiles("C");
  // Hydrogens are atoms of the graph in their own right, numbered after the carbon, and are
  // filtered out here.
  EXPECT_EQ(collect_heavy_atoms(*methyl, {0, 1, 2, 3}), (std::vector<std::uint32_t>{0}));
  std::vector<SourceBead> beads(2);
  beads[1].features = {"x"};
  EXPECT_EQ(collect_bead_name_lists(beads), (std::vector<std::vector<std::string>>{{}, {"x"}}));
  kelm::structure::StructureAtom a, b;
  // This atom sets no element, so the symbol is taken from its name: CA is read as carbon, not
  // calcium. The other atom's element wins over its name and is trimmed.
  a.name = "CA";
  b.name = "X";
  b.element = " Na ";
  EXPECT_EQ(collect_element_symbols({a, b}), (std::vector<std::string>{"C", "Na"}));
  // The result follows the order of the selection, not that of the atoms.
  EXPECT_EQ(collect_selected_element_symbols({a, b}, {1, 0}),
            (std::vector<std::string>{"Na", "C"}));
}

TEST(CollectionHelpers, StatisticsClassesAndDefaults) {
  auto targets =
      kelm::common::json_parse(R"([{"beads": [1, 2], "mean": 1.0, "std": 0.5, "samples": 3},
        {"beads": [1, 2, 3, 4], "mean": 120.5, "std": 4, "samples": 7}])");
  const auto& list = std::get<kelm::common::JsonArray>(targets->storage());
  // The two-bead entry is too short for either collector. The four-bead entry serves both, and the
  // angle takes its first three beads. The integer 4 is read as the floating value 4.0.
  EXPECT_EQ(collect_precomputed_angle_stats(list),
            (std::vector<AngleStatistic>{{1, 2, 3, 120.5, 4.0, 7}}));
  EXPECT_EQ(collect_precomputed_dihedral_stats(list),
            (std::vector<DihedralStatistic>{{1, 2, 3, 4, 120.5, 4.0, 7}}));
  // Every triple gets its own group, with the indices unchanged in both members and name.
  auto angles = collect_singleton_angle_classes({{0, 1, 2}, {1, 2, 3}});
  ASSERT_EQ(angles.size(), 2u);
  EXPECT_EQ(angles[1], (kelm::cg::BondedTermGroup{{{1, 2, 3}}, "angle_1_2_3"}));
  EXPECT_EQ(collect_singleton_dihedral_classes({{0, 1, 2, 3}})[0].name, "dihedral_0_1_2_3");
  EXPECT_EQ(json_write_compact(default_simulation_output_files(), {.sort_keys = true}),
            R"({"manifest":"simulation_manifest.json","plan":"simulation_plan.json"})");
}
}  // namespace collection_helpers_test

/*
 * Follows the steps from bead definitions to bead positions: positions in a selection become atom
 * indices, shared atoms are counted, masses become weights, and weights give centres. The
 * remaining cases cover remapping beads onto a selection, reducing names to letters, and the
 * wording of shared error messages. Several inputs are deliberately too short or out of range.
 */
#include "kelm/cg/mapped/beads.hpp"
#include "kelm/cg/base/step_errors.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mapped_beads_test {

using namespace kelm::cg;

TEST(MappedBeads, ResolveGroupsAndTargets) {
  const std::vector<std::uint64_t> targets{10, 11, 12};
  // Group entries are positions in the target list, not atom indices: position 0 means atom 10.
  // Empty groups stay, so bead numbering does not shift.
  auto g = bead_selection_indices({{0, 1}, {2}, {1, 2}, {}}, targets);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (BeadAtomLists{{10, 11}, {12}, {11, 12}, {}}));
  // The first bad position, 3, is the one reported; 5 is not mentioned.
  auto bad = bead_selection_indices({{0}, {3, 5}}, targets);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "mapping atom index 3 is outside selected target atom count 3");
  std::vector<std::uint64_t> ten(10, 0);
  EXPECT_EQ(bead_selection_indices({{10}}, ten).error(),
            "mapping atom index 10 is outside selected target atom count 10");
  EXPECT_EQ(cg_default_target_atoms(4), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(cg_widen_selection({2, 7}), (std::vector<std::uint64_t>{2, 7}));
}

TEST(MappedBeads, WeightsShareMassesAndFallBack) {
  const BeadAtomLists beads{{0, 1}, {1, 2, 3, 9}};
  const std::vector<float> masses{16.0f, 12.011f, 0.0f, NAN};
  // Atom 1 is in both beads and counts 2. Atom 9 lies beyond the four atoms and is skipped.
  auto counts = bead_share_counts(beads, 4);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 1, 1}));
  auto w = bead_atom_weights(beads, masses, counts);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], (std::vector<float>{16.0f, 12.011f / 2.0f}));
  // Atom 1 gives each bead half its mass. Zero, NaN and out-of-range masses weigh 1.
  EXPECT_EQ(w[1], (std::vector<float>{12.011f / 2.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_FLOAT_EQ(w[0][1], 6.0055f);
  // a count of 0 counts as one; a negative mass weighs 1
  EXPECT_EQ(bead_atom_weights({{0}}, {-3.0f}, {0})[0][0], 1.0f);
}

TEST(MappedBeads, Centres) {
  // Three atoms of four floats each; the fourth float takes no part in the centre.
  const float pos[] = {0, 0, 0, 1, 2, 0, 0, 1, 4, 4, 4, 1};
  const BeadAtomLists beads{{0, 1}, {1, 2}, {7, 8}};
  auto plain = weighted_bead_centres(beads, 0, nullptr, pos, 3);
  EXPECT_EQ(plain[0], (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(plain[1], (std::array<float, 3>{3, 2, 2}));
  // A bead whose atoms are all out of range gets the origin.
  EXPECT_EQ(plain[2], (std::array<float, 3>{0, 0, 0}));
  BeadWeights w{{3.0f, 1.0f}, {1.0f}};  // second bead's list is short: its second member weighs 1
  auto weighted = weighted_bead_centres(beads, 0, &w, pos, 3);
  // x = (3 * 0 + 1 * 2) / 4 = 0.5.
  EXPECT_EQ(weighted[0], (std::array<float, 3>{0.5f, 0, 0}));
  EXPECT_EQ(weighted[1], (std::array<float, 3>{3, 2, 2}));
  // a slice takes weights by absolute bead index
  auto slice = weighted_bead_centres({{0, 1}}, 1, &w, pos, 3);
  EXPECT_EQ(slice[0], (std::array<float, 3>{1, 0, 0}));
}

TEST(MappedBeads, RemapAndNameLetters) {
  // Positions 12 and 7 fall outside the five targets. Bead A keeps atom 100, while B has nothing
  // left and is dropped.
  auto out = remap_mapped_beads({"A", "B", "C"}, {{"x"}, {}, {"y"}}, {0, 1, -1},
                                {{0, 12}, {7}, {4}}, {100, 101, 102, 103, 104});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (MappedBead{"A", {"x"}, 0, {100}}));
  EXPECT_EQ(out[1], (MappedBead{"C", {"y"}, -1, {104}}));
  // The shortest input list sets how many beads are built.
  EXPECT_EQ(remap_mapped_beads({"A", "B"}, {{}}, {0, 0}, {{0}, {0}}, {5}).size(), 1u);
  EXPECT_EQ(name_letters_upper("1hb2"), "HB");
  EXPECT_EQ(name_letters_upper(""), "");
  EXPECT_EQ(name_letters_upper("C\xC3\xA9N"), "CN");
}

TEST(StepErrors, MessageForms) {
  EXPECT_EQ(cg_err_mapping_atom_index(12, 10),
            "mapping atom index 12 is outside selected target atom count 10");
  EXPECT_EQ(cg_err_stacked_layer(0, 1, "bad layer"), "stacked_membranes[0].layers[1]: bad layer");
  EXPECT_EQ(cg_err_make_whole("invalid: singular box"),
            "failed to make trajectory whole: invalid: singular box");
  EXPECT_EQ(cg_err_structure_output("io error: denied"), "io error: denied");
}
}  // namespace mapped_beads_test

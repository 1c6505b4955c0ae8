/*
 * Checks how pack_morphology_policy picks a region of the box for one copy of a polymer component,
 * and how it reports that choice. The tests build small topology graphs and atom positions, then
 * vary the mode, cohort counts, orientation, copy index and copy count. Results are read in two
 * ways: as JSON text from the hint, and as the box shape of the first constraint. The expected
 * coordinates follow from an inner box, set in from the faces by a margin, that is divided among
 * the copies along one axis.
 */
#include <gtest/gtest.h>

#include "kelm/common/json.hpp"
#include "kelm/pack/planning.hpp"

namespace morphology_test {

using namespace kelm::pack::agent;
using kelm::common::json_write_compact;
using kelm::common::JsonValue;

namespace {

// Only the number of branch points, cycles and caps is set; the elements stay default-constructed.
// Each entry of open_classes adds one open port, and an empty entry leaves that port's port_class
// unset. The target mode is the same for every graph, so differences between cases come from the
// counts and ports.
kelm::topology::TopologyGraph graph(std::size_t branch_points, std::size_t cycles,
                                    std::vector<std::string> open_classes, std::size_t caps = 0) {
  kelm::topology::TopologyGraph g;
  g.build_plan.target_mode = kelm::topology::TargetMode::from_str("linear_homopolymer");
  g.branch_points.resize(branch_points);
  g.cycle_basis.resize(cycles);
  for (auto& c : open_classes) {
    kelm::topology::OpenPort p;
    if (!c.empty()) p.port_class = c;
    g.open_ports.push_back(p);
  }
  g.applied_caps.resize(caps);
  return g;
}

// A component whose atoms lie along z (the principal axis fallback).
ResolvedComponent component(kelm::topology::TopologyGraph g) {
  ResolvedComponent c;
  c.name = "chain";
  c.graph = std::move(g);
  // The z values run from 0 to 3 while x strays by only 0.1, so z is clearly the longest direction
  // when no orientation is passed.
  c.structure.positions = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0.1f, 0, 3}};
  c.structure.atom_count = 4;
  return c;
}

// The key must be present, because the pointer from find is dereferenced directly.
const JsonValue& at(const JsonValue& v, std::string_view key) { return *v.find(key); }
// Returns JSON text, so a string value keeps its quotes; that is why the expected strings below
// carry quotes of their own.
std::string s(const JsonValue& v, std::string_view key) { return json_write_compact(at(v, key)); }

// The first number is the count of distinct architectures. The second equals the sum of the four
// after it, here n = n + 0 + 0 + 0; the mixed literal further down keeps the same rule with 3 = 2
// + 0 + 1 + 0.
TopologyCohortCounts linear_only(std::uint64_t n) { return {1, n, n, 0, 0, 0}; }

// Each call removes one condition: the first has a bulk mode but no graph, the second has a graph
// but a mode that is not bulk. Either one alone must give no policy.
TEST(PackMorphologyPolicy, NothingWithoutAGraphOrABulkMode) {
  ResolvedComponent plain;
  EXPECT_FALSE(pack_morphology_policy(plain, linear_only(1), "amorphous_bulk", {100, 100, 100},
                                      std::nullopt, 0, 1));
  EXPECT_FALSE(pack_morphology_policy(component(graph(0, 0, {})), linear_only(1),
                                      "single_chain_solution", {100, 100, 100}, std::nullopt, 0,
                                      1));
}

TEST(PackMorphologyPolicy, DominantAxisSlabsAndMixedCohorts) {
  const auto c = component(graph(0, 0, {}));
  // The inner box runs from 8 to 92 on each axis. Two copies split the span of 84 along z into
  // slabs of 42, so copy 0 gets 8 to 50 and copy 1 gets 50 to 92.
  auto first = pack_morphology_policy(c, linear_only(2), "amorphous_bulk", {100, 100, 100},
                                      std::nullopt, 0, 2);
  auto second = pack_morphology_policy(c, linear_only(2), "amorphous_bulk", {100, 100, 100},
                                       std::nullopt, 1, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(s(first->hint, "region_policy"), R"("dominant_axis_slabs")");
  EXPECT_EQ(s(first->hint, "region_box_angstrom"),
            R"({"max":[92.0,92.0,50.0],"min":[8.0,8.0,8.0]})");
  EXPECT_EQ(s(second->hint, "region_box_angstrom"),
            R"({"max":[92.0,92.0,92.0],"min":[8.0,8.0,50.0]})");
  // The copy index passed in starts at 0, but the hint reports it starting at 1.
  EXPECT_EQ(s(first->hint, "instance_index"), "1");
  EXPECT_EQ(s(first->hint, "cap_state"), R"("neutral")");
  EXPECT_EQ(s(first->hint, "alignment_source"), R"("principal_axis_fallback")");
  ASSERT_EQ(first->constraints.size(), 1u);
  EXPECT_EQ(first->constraints[0].mode, sylo::core::ConstraintMode::Inside);

  // The component and box are unchanged; two architectures in the cohort counts are enough to
  // replace the slabs with outer shell faces.
  TopologyCohortCounts mixed{2, 3, 2, 0, 1, 0};
  auto shell =
      pack_morphology_policy(c, mixed, "amorphous_bulk", {100, 100, 100}, std::nullopt, 0, 2);
  ASSERT_TRUE(shell);
  EXPECT_EQ(s(shell->hint, "region_policy"), R"("mixed_outer_shell_faces")");
  EXPECT_EQ(s(shell->hint, "cohort_policy"), R"("mixed_architecture_partitioned")");
  EXPECT_EQ(s(at(shell->hint, "cohort_summary"), "distinct_architecture_count"), "2");
}

// Ports with a class and ports without one lead to different policies and axes. The two classed
// rows expect x and z although every call passes y as the orientation, so classes take precedence
// over it.
TEST(PackMorphologyPolicy, PortClassesChooseTheAxis) {
  const struct {
    std::vector<std::string> classes;
    std::string region, open_policy, class_policy;
    int axis;  // the axis of the thin face slab
  } cases[] = {
      {{"amine", "carboxyl"},
       "port_class_shell_faces",
       "port_class_edge_exposure",
       "class_axis_partitioned",
       0},
      {{"amine"},
       "port_class_shell_faces",
       "port_class_edge_exposure",
       "class_axis_partitioned",
       2},
      {{""}, "open_port_shell_faces", "free_end_distribution", "none", 2},
  };
  for (const auto& c : cases) {
    auto p = pack_morphology_policy(component(graph(0, 0, c.classes)), linear_only(1),
                                    "amorphous_bulk", {100, 100, 100}, Vec3{0, 1, 0}, 0, 1);
    ASSERT_TRUE(p);
    EXPECT_EQ(s(p->hint, "region_policy"), '"' + c.region + '"');
    EXPECT_EQ(s(p->hint, "open_port_policy"), '"' + c.open_policy + '"');
    EXPECT_EQ(s(p->hint, "port_class_policy"), '"' + c.class_policy + '"');
    EXPECT_EQ(s(p->hint, "cap_state"), R"("open_ports_present")");
    // Copy 0 keeps the low face of its axis: a slab 0.24 of the inner span thick.
    const auto& box = std::get<sylo::core::BoxShape>(p->constraints[0].shape.value);
    const int axis = c.classes[0].empty() ? 1 : c.axis;  // no classes: the given orientation (y)
    EXPECT_FLOAT_EQ(box.min[axis], 6.0f) << c.classes.size();
    // The inner span is 100 - 2 * 6 = 88, so the slab ends at 6 + 0.24 * 88 = 27.12. The tolerance
    // absorbs float rounding.
    EXPECT_NEAR(box.max[axis], 6.0f + 0.24f * 88.0f, 1e-4) << c.classes.size();
  }
}

// In the amorphous mode, closed graphs get a core grid and graphs with an open port get bands,
// each in a branched, ring or combined form. In the backbone-aligned mode an open port selects the
// shell faces, while a closed graph gets axis slabs even with a branch point. The cap state is
// neutral only when there are neither open ports nor caps.
TEST(PackMorphologyPolicy, SchemesByArchitectureAndMode) {
  const struct {
    std::size_t branches, cycles, caps;
    bool open;
    std::string mode;
    std::string region, cap_state;
  } cases[] = {
      {1, 0, 1, false, "amorphous_bulk", "central_core_grid", "capped_ports_only"},
      {0, 1, 0, false, "amorphous_bulk", "ring_core_grid", "neutral"},
      {1, 1, 0, false, "amorphous_bulk", "branched_ring_core_grid", "neutral"},
      {1, 0, 0, true, "amorphous_bulk", "open_port_access_bands", "open_ports_present"},
      {0, 1, 0, true, "amorphous_bulk", "open_port_ring_bands", "open_ports_present"},
      {1, 1, 0, true, "amorphous_bulk", "open_port_branched_ring_bands", "open_ports_present"},
      {0, 0, 0, true, "backbone_aligned_bulk", "aligned_outer_shell_faces", "open_ports_present"},
      {1, 0, 0, false, "backbone_aligned_bulk", "alignment_axis_slabs", "neutral"},
  };
  for (const auto& c : cases) {
    auto p = pack_morphology_policy(
        component(graph(c.branches, c.cycles,
                        c.open ? std::vector<std::string>{""} : std::vector<std::string>{},
                        c.caps)),
        linear_only(1), c.mode, {60, 60, 60}, std::nullopt, 0, 1);
    ASSERT_TRUE(p) << c.region;
    EXPECT_EQ(s(p->hint, "region_policy"), '"' + c.region + '"');
    EXPECT_EQ(s(p->hint, "cap_state"), '"' + c.cap_state + '"');
  }
  // Backbone-aligned slabs stack along the orientation's dominant axis (y here).
  const auto c = component(graph(0, 0, {}));
  // The dominant axis is chosen by magnitude: |-0.8| is larger than 0.6, so y wins despite its
  // sign. Two copies share 6 to 94 in y, which puts the end of copy 0 at 6 + 44 = 50.
  auto y = pack_morphology_policy(c, linear_only(2), "backbone_aligned_bulk", {100, 100, 100},
                                  Vec3{0.6f, -0.8f, 0}, 0, 2);
  ASSERT_TRUE(y);
  EXPECT_EQ(s(y->hint, "region_box_angstrom"), R"({"max":[94.0,50.0,94.0],"min":[6.0,6.0,6.0]})");
  // n = 0 acts as one copy spanning the whole inner box.
  auto none = pack_morphology_policy(c, linear_only(0), "backbone_aligned_bulk", {100, 100, 100},
                                     std::nullopt, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(s(none->hint, "region_box_angstrom"),
            R"({"max":[94.0,94.0,94.0],"min":[6.0,6.0,6.0]})");
}

// Slabs of a box shared by many copies are thinner than a long chain: such a
// region is widened about its middle to the chain's diameter (its largest
// distance from the centroid, twice), inside the box, so that it can hold the
// copy in any orientation; a thin molecule keeps its slab.
TEST(PackMorphologyPolicy, RegionsHoldTheCopy) {
  // The rod has 46 atoms spaced by 1 along z. Its centroid is at 22.5 and so is its largest
  // distance from it, which makes the diameter 45.
  auto rod = component(graph(0, 0, {}));
  rod.structure.positions.clear();
  for (int k = 0; k <= 45; ++k) rod.structure.positions.push_back({0, 0, static_cast<float>(k)});
  // With edge 100 and 5 copies, an inner span of 8 to 92 gives slabs of 16.8, and copy 0 starts
  // with 8 to 24.8. Widened to 45 about the middle at 16.4 it would begin at -6.1, so it is moved
  // inside the box to 0 to 45. With edge 40 the box is shorter than the rod, and the region is the
  // full edge.
  const struct {
    float edge;
    std::uint64_t copies;
    float lo0, hi0;  // copy 0 along z
  } cases[] = {{60, 10, 0, 45}, {100, 5, 0, 45}, {40, 10, 0, 40}};
  for (const auto& c : cases) {
    // Starts below any allowed lower bound, so the ordering check passes for copy 0.
    float last_lo = -1.0f;
    for (std::uint64_t k = 0; k < c.copies; ++k) {
      auto p = pack_morphology_policy(rod, linear_only(c.copies), "amorphous_bulk",
                                      {c.edge, c.edge, c.edge}, std::nullopt, k, c.copies);
      ASSERT_TRUE(p);
      const auto& box = std::get<sylo::core::BoxShape>(p->constraints[0].shape.value);
      // The required width is capped at the edge, since a region cannot be wider than its box;
      // this matters for the edge of 40.
      EXPECT_GE(box.max[2] - box.min[2], std::min(45.0f, c.edge) - 1e-4f) << c.edge << " " << k;
      EXPECT_GE(box.min[2], 0.0f);
      EXPECT_LE(box.max[2], c.edge);
      // Equal lower bounds are allowed: with edge 40 every copy gets the whole span, and so the
      // same start of 0.
      EXPECT_GE(box.min[2], last_lo);  // the copies still spread along the slab axis
      last_lo = box.min[2];
      if (k == 0) {
        EXPECT_NEAR(box.min[2], c.lo0, 1e-4) << c.edge;
        EXPECT_NEAR(box.max[2], c.hi0, 1e-4) << c.edge;
      }
    }
  }
}

}  // namespace
}  // namespace morphology_test

/*
 * Marks voxels that lie under a reference atom and are not filled by lipid, and checks the
 * resulting maps, clusters, lifetimes and errors. Most tests use a 4 x 4 x 4 grid with one lipid
 * atom and one reference atom, so each expected count can be worked out by hand. Plans are changed
 * and run again within a test, which also shows that a run starts from clean state.
 */
#include "sylo/engine/plans/analysis/hydrophobic_defect.hpp"

#include <gtest/gtest.h>

#include "lipid_test_support.hpp"
#include "test_systems.hpp"

namespace hydrophobic_defect_test {

using namespace sylo;
using namespace sylo::engine;
using liptest::frame;
using liptest::run;
using liptest::sel;
using pairtest::Float4;
using pairtest::Frame;

namespace {

// A failed run is reported here and yields an empty result, so the caller never unpacks an error.
out::HydrophobicDefect result(HydrophobicDefectPlan& plan, const core::System& sys,
                              std::vector<Frame> frames) {
  auto r = run(plan, sys, std::move(frames));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::get<out::HydrophobicDefect>(*r);
}

std::string error_of(HydrophobicDefectPlan& plan, const core::System& sys,
                     std::vector<Frame> frames) {
  return liptest::run_error(plan, sys, std::move(frames));
}

// Atom 0 a lipid atom (radius 1.70 + probe), atom 1 the reference atom.
HydrophobicDefectPlan small_plan(double probe, double defect) {
  // With unit voxels the z bounds of 0 to 4 give four layers, centred at 0.5, 1.5, 2.5 and 3.5.
  HydrophobicDefectPlan p(sel({0}), sel({1}));
  p.z_bounds = std::array<double, 2>{0.0, 4.0};
  p.probe_radius = probe;
  p.defect_radius = defect;
  return p;
}

const auto kBox4 = core::FrameBox::orthorhombic(4, 4, 10);

// Flat index with x fastest; valid only for grids 4 wide in x and y.
std::size_t at(std::size_t i, std::size_t j, std::size_t k) { return i + 4 * (j + 4 * k); }

}  // namespace

TEST(HydrophobicDefect, GridShapes) {
  core::System s = engine::testing::system_of(2);
  HydrophobicDefectPlan p(sel({0}), sel({1}));
  p.z_bounds = std::array<double, 2>{0.0, 10.0};
  const auto box = core::FrameBox::orthorhombic(60, 60, 20);
  auto r = result(p, s, {frame({{1, 1, 1}, {30, 30, 9}}, box)});
  // The layer count follows z_bounds (10), not the box height of 20.
  EXPECT_EQ(r.dims, (std::array<std::size_t, 3>{60, 60, 10}));
  EXPECT_EQ(r.mean.size(), 36000u);
  // Nodes sit on both ends of each axis, so there is one more per axis than there are voxels.
  p.grid_mode = DefectGridMode::LatticeNodes;
  r = result(p, s, {frame({{1, 1, 1}, {30, 30, 9}}, box)});
  EXPECT_EQ(r.dims, (std::array<std::size_t, 3>{61, 61, 11}));
  // A box that keeps the voxel counts is accepted; one that changes them is not.
  p.grid_mode = DefectGridMode::VoxelCenters;
  // Sides of 60.5 and 60.9 both still hold 60 whole voxels, whereas 62 changes the count. The
  // per-voxel statistics need one shape for the whole run.
  EXPECT_EQ(
      error_of(p, s,
               {frame({{1, 1, 1}, {30, 30, 9}}, box),
                frame({{1, 1, 1}, {30, 30, 9}}, core::FrameBox::orthorhombic(60.5f, 60.9f, 20))}),
      "no error");
  EXPECT_EQ(error_of(p, s,
                     {frame({{1, 1, 1}, {30, 30, 9}}, box),
                      frame({{1, 1, 1}, {30, 30, 9}}, core::FrameBox::orthorhombic(62, 60, 20))}),
            "mismatch: hydrophobic_defects box dimensions changed grid shape across frames");
}

TEST(HydrophobicDefect, LifetimeMeanAndFrameSeries) {
  core::System s = engine::testing::system_of(2);
  auto p = small_plan(0.01, 0.6);
  // Reference over column (2, 2); in frame 3 the lipid atom fills the bottom of it.
  Frame away = frame({{0.5f, 0.5f, 0.5f}, {2.5f, 2.5f, 3.9f}}, kBox4);
  // The lipid radius is 1.70 + 0.01 = 1.71. Placed at z 0.5 the atom covers the centres 0 and 1
  // away but not those 2 and 3 away, so two of the four voxels stay defects.
  Frame fill = frame({{2.5f, 2.5f, 0.5f}, {2.5f, 2.5f, 3.9f}}, kBox4);
  auto r = result(p, s, {away, away, fill, away, away, away});
  // The bottom voxel reads 1, 1, 0, 1, 1, 1 over the frames: the longest unbroken run is 3 and the
  // mean 5/6.
  const std::size_t c = at(2, 2, 0);
  EXPECT_EQ(r.max_lifetime[c], 3u);
  EXPECT_FLOAT_EQ(r.mean[c], 5.0f / 6.0f);
  EXPECT_EQ(r.min[c], 0u);
  EXPECT_EQ(r.max[c], 1u);
  EXPECT_EQ(r.first[c], 1u);
  EXPECT_EQ(r.last[c], 1u);
  EXPECT_EQ(r.frame_counts, (std::vector<std::uint32_t>{4, 4, 2, 4, 4, 4}));
  EXPECT_EQ(r.frame_cluster_count, (std::vector<std::uint32_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(r.frame_largest_cluster, (std::vector<std::uint32_t>{4, 4, 2, 4, 4, 4}));
  // The two remaining voxels stand in the same column, yet the area is 2: it counts defect voxels,
  // not the columns they cover.
  EXPECT_EQ(r.frame_area[2], 2.0f);
  EXPECT_EQ(r.frame_volume[2], 2.0f);
  EXPECT_EQ(r.z_bounds, (std::array<float, 2>{0.0f, 4.0f}));
  EXPECT_EQ(r.voxel_size, 1.0);
}

TEST(HydrophobicDefect, StrictDefectRadiusAndHeight) {
  core::System s = engine::testing::system_of(2);
  // Defect radius exactly one voxel: the four side neighbours are at
  // distance 1 and stay clear; the reference at a voxel-centre height
  // leaves that layer clear (strictly below only).
  auto p = small_plan(0.01, 1.0);
  auto r = result(p, s, {frame({{0.5f, 0.5f, 0.5f}, {2.5f, 2.5f, 2.5f}}, kBox4)});
  // Of the centres in the column only 0.5 and 1.5 are strictly below 2.5, hence 2.
  EXPECT_EQ(r.frame_counts[0], 2u);
  EXPECT_EQ(r.first[at(2, 2, 0)], 1u);
  EXPECT_EQ(r.first[at(2, 2, 1)], 1u);
  EXPECT_EQ(r.first[at(2, 2, 2)], 0u);
  EXPECT_EQ(r.first[at(1, 2, 0)], 0u);
}

TEST(HydrophobicDefect, PeriodicOccupancyInCentresModeOnly) {
  core::System s = engine::testing::system_of(2);
  auto p = small_plan(0.2, 10.0);  // R = 1.9; the reference covers the whole cell
  // Lipid atom at x = 0.1: centres mode also fills voxel (3, 2, 0) at x 3.5,
  // 0.6 away through the boundary.
  Frame f = frame({{0.1f, 2.5f, 0.5f}, {2.5f, 2.5f, 3.99f}}, kBox4);
  auto r = result(p, s, {f});
  EXPECT_EQ(r.first[at(3, 2, 0)], 0u);
  // Even through the boundary this voxel is 1.6 away in x and 2.0 in y, about 2.56 in all and
  // beyond 1.9, so it stays a defect.
  EXPECT_EQ(r.first[at(2, 0, 0)], 1u);
  p.grid_mode = DefectGridMode::LatticeNodes;
  auto n = result(p, s, {f});
  const std::size_t nx = n.dims[0], ny = n.dims[1];
  ASSERT_EQ(nx, 5u);
  // Node (4, 2, 0) at x = 4 is 3.9 from the atom with no image: stays a defect.
  EXPECT_EQ(n.first[4 + nx * (2 + ny * 0)], 1u);
  // Node (0, 2, 0) is about 0.71 from the atom directly, so it is filled without needing an image.
  EXPECT_EQ(n.first[0 + nx * (2 + ny * 0)], 0u);
}

TEST(HydrophobicDefect, ClustersWrapInXYNotInZ) {
  // Three layers matter here: if z wrapped, layers 0 and 2 would touch and the count would drop to
  // 2.
  std::array<std::uint64_t, 3> dims{5, 4, 3};
  std::vector<std::uint8_t> flags(60, 0), visited;
  std::vector<std::uint64_t> stack;
  // Uses the same x-fastest order as the flags array, for a 5 x 4 x 3 grid.
  auto id = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) { return i + 5 * (j + 4 * k); };
  flags[id(0, 1, 1)] = flags[id(4, 1, 1)] = 1;  // across i = 0 and nx - 1
  flags[id(2, 2, 0)] = flags[id(2, 2, 2)] = 1;  // bottom and top layers
  auto [count, largest] = defect_clusters(flags, dims, visited, stack);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(largest, 2u);
}

TEST(HydrophobicDefect, LeafletFilterAndMidplane) {
  core::System s = engine::testing::system_of(3);
  // Lipid atoms at z 1 and 3 (mean 2); the reference exactly at 2 takes part
  // in the upper leaflet.
  HydrophobicDefectPlan p(sel({0, 2}), sel({1}));
  p.z_bounds = std::array<double, 2>{0.0, 4.0};
  p.probe_radius = 0.01;
  p.defect_radius = 0.6;
  p.leaflet = DefectLeaflet::Upper;
  Frame f = frame({{0.5f, 0.5f, 1}, {2.5f, 2.5f, 2}, {0.5f, 0.5f, 3}}, kBox4);
  EXPECT_EQ(result(p, s, {f}).frame_counts[0], 2u);
  // A reference exactly at the midplane also passes the lower filter, so the count is the same for
  // both leaflets.
  p.leaflet = DefectLeaflet::Lower;
  EXPECT_EQ(result(p, s, {f}).frame_counts[0], 2u);
  // Midplane from atom 0 only (z 1): the reference lies above it.
  hydrophobic_defect_plan_configure(p, sel({0}));
  EXPECT_EQ(result(p, s, {f}).frame_counts[0], 0u);
  // Two bins per axis: the bins without midplane atoms use the mean of all.
  hydrophobic_defect_plan_set_leaflet_bins(p, 2);
  // The reference falls in the bin opposite to atom 0, which has no midplane atom of its own. It
  // is compared with the overall mean of 1 and, at z 2, belongs to the upper leaflet.
  p.leaflet = DefectLeaflet::Upper;
  EXPECT_EQ(result(p, s, {f}).frame_counts[0], 2u);
  // A bin count of 0 is raised to 1, which keeps a single midplane for the whole box.
  hydrophobic_defect_plan_set_leaflet_bins(p, 0);
  EXPECT_EQ(p.leaflet_bins, 1u);
}

TEST(HydrophobicDefect, InitErrorsAndDerivedBounds) {
  core::System s = engine::testing::system_of(2);
  const Frame f = frame({{1, 1, 1}, {2, 2, 2}}, kBox4);
  auto p = small_plan(1.4, 7.3);
  // Equal bounds would leave a grid without height, so they are refused like decreasing ones.
  p.z_bounds = std::array<double, 2>{5.0, 5.0};
  EXPECT_EQ(error_of(p, s, {f}),
            "mismatch: hydrophobic_defects z_bounds must be finite and increasing");
  p.z_bounds.reset();
  EXPECT_EQ(
      error_of(p, s, {f}),
      "mismatch: hydrophobic_defects requires z_bounds when topology has no initial coordinates");
  // The initial z values 3 and 7 become bounds of 0.6 and 9.4, a margin of 2.4 at each end.
  s.positions0 = std::vector<Float4>{{0, 0, 3, 1}, {0, 0, 7, 1}};
  auto r = result(p, s, {f});
  EXPECT_FLOAT_EQ(r.z_bounds[0], 0.6f);
  EXPECT_FLOAT_EQ(r.z_bounds[1], 9.4f);
  // The span of 8.8 gives 9 layers; it is not cut down to whole voxels as the box sides are.
  EXPECT_EQ(r.dims[2], 9u);
  // Each case points into p itself, so the loop can spoil one setting at a time. The old value
  // must be put back, or the next case would report the previous field's error.
  struct Case {
    double* field;
    const char* name;
  } cases[] = {{&p.voxel_size, "voxel_size"},
               {&p.length_scale, "length_scale"},
               {&p.probe_radius, "probe_radius"},
               {&p.defect_radius, "defect_radius"}};
  for (const auto& c : cases) {
    const double keep = *c.field;
    // NaN and infinity are tried besides 0 and -1 because a plain test for <= 0 would let both
    // through.
    for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
      *c.field = bad;
      EXPECT_EQ(error_of(p, s, {f}),
                std::string("mismatch: hydrophobic_defects ") + c.name + " must be finite and > 0");
    }
    *c.field = keep;
  }
  HydrophobicDefectPlan empty(sel({}), sel({1}));
  EXPECT_EQ(error_of(empty, s, {f}), "mismatch: hydrophobic_defects lipid selection is empty");
  HydrophobicDefectPlan noref(sel({0}), sel({}));
  EXPECT_EQ(error_of(noref, s, {f}), "mismatch: hydrophobic_defects reference selection is empty");
  HydrophobicDefectPlan far(sel({0}), sel({5}));
  EXPECT_EQ(error_of(far, s, {f}),
            "mismatch: selection index 5 out of bounds for trajectory with 2 atoms");
  auto q = small_plan(1.4, 7.3);
  // An empty midplane selection is an error once set; it does not fall back to the lipid atoms.
  hydrophobic_defect_plan_configure(q, sel({}));
  EXPECT_EQ(error_of(q, s, {f}), "mismatch: hydrophobic_defects midplane selection is empty");
  auto z = small_plan(1.4, 7.3);
  EXPECT_EQ(error_of(z, s, {}), "mismatch: no frames processed");
  EXPECT_EQ(error_of(z, s, {frame({{1, 1, 1}, {2, 2, 2}}, core::FrameBox::none())}),
            "mismatch: hydrophobic_defects requires box metadata");
  EXPECT_EQ(error_of(z, s, {frame({{1, 1, 1}, {2, 2, 2}}, core::FrameBox::orthorhombic(0, 4, 4))}),
            "mismatch: hydrophobic_defects requires positive XY box lengths");
  // The first two rows, (4, 0) and (8, 0) in x and y, are parallel, so the lateral cell has no
  // area.
  EXPECT_EQ(error_of(z, s,
                     {frame({{1, 1, 1}, {2, 2, 2}},
                            core::FrameBox::triclinic({4, 0, 0, 8, 0, 0, 0, 0, 4}))}),
            "mismatch: hydrophobic_defects triclinic XY cell is singular");
  EXPECT_DOUBLE_EQ(defect_element_radius("H"), 1.20);
  EXPECT_DOUBLE_EQ(defect_element_radius("P"), 1.80);
  // CL gets 1.70, neither the value of H nor that of P.
  EXPECT_DOUBLE_EQ(defect_element_radius("CL"), 1.70);
}
}  // namespace hydrophobic_defect_test

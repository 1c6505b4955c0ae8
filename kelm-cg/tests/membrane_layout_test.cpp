/*
 * Checks the steps that lay lipid discs out in a leaflet plane: candidate positions, relaxation of
 * overlaps, distance kernels, reported metrics and the order of lipid types. Candidates come from
 * a regular grid, a seeded random draw or a raster around regions; relaxation then moves the discs
 * in place and returns metrics with a trace. The tests use small layouts whose results can be
 * worked out by hand, and a full pair scan where the binned search needs a reference. Seeded paths
 * are checked both for repeatability and for dependence on their keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelm/cg/membrane/layout.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::cg::membrane_layout_test {
namespace {

using common::JsonValue;

// A parse failure is recorded but not fatal; the default value returned then lets the caller carry
// on without dereferencing an empty result.
JsonValue parse(const std::string& text) {
  auto v = common::json_parse(text);
  EXPECT_TRUE(v);
  return v ? *v : JsonValue();
}

TEST(LayoutGrid, RowsColumnsAndOrigin) {
  const std::vector<float> radii(10, 3.0f);
  const AxisBox b{-15, 15, -10, 10};
  const auto discs = layout_rectangular_grid(radii, 60.0f, b);
  ASSERT_EQ(discs.size(), 10u);
  const float s = std::sqrt(60.0f);
  // The grid is centred on the box and filled from high x to low x, then from low y to high y.
  // With spacing s = sqrt(60) = 7.746, four columns stand at 1.5s, 0.5s, -0.5s and -1.5s, and
  // three rows at -s, 0 and s.
  EXPECT_NEAR(discs[0].x, 1.5f * s, 1e-5f);
  EXPECT_NEAR(discs[0].y, -s, 1e-5f);
  EXPECT_NEAR(discs[3].x, -1.5f * s, 1e-5f);  // four columns
  EXPECT_NEAR(discs[9].x, 0.5f * s, 1e-5f);   // second of the third row
  EXPECT_NEAR(discs[9].y, s, 1e-5f);
  EXPECT_TRUE(layout_rectangular_grid({}, 60.0f, b).empty());
  // Zero height: aspect 1, so 10 lipids take 4 columns.
  const auto flat = layout_rectangular_grid(radii, 1.0f, AxisBox{0, 30, 0, 0});
  // An area of 1 per lipid gives spacing 1. Disc 1 is one column below disc 0 in x, and disc 4
  // opens the second row.
  EXPECT_FLOAT_EQ(flat[0].x - flat[1].x, 1.0f);
  EXPECT_FLOAT_EQ(flat[4].y - flat[0].y, 1.0f);
}

TEST(LayoutRelax, ShortPathWhenOff) {
  std::vector<LayoutDisc> discs{{0, 0, 2}, {0.5f, 0, 2}};
  // Either switch alone turns relaxation off: the discs stay where they were, and the metrics
  // describe that starting layout in a single trace entry.
  for (LayoutRelaxationSettings s :
       {LayoutRelaxationSettings{.max_steps = 0}, LayoutRelaxationSettings{.relaxation = false}}) {
    auto copy = discs;
    const auto m = layout_relax_box(copy, AxisBox{-10, 10, -10, 10}, {}, s, false, false);
    EXPECT_FALSE(m.relaxation_enabled);
    EXPECT_EQ(m.relaxation_steps, 0u);
    EXPECT_EQ(m.trajectory_frame_count, 1u);
    ASSERT_EQ(m.optimizer_trace.size(), 1u);
    EXPECT_FALSE(m.optimizer_neighbor_cutoff_angstrom);
    EXPECT_EQ(copy[1].x, 0.5f);
    // The centres are 0.5 apart and the radii add up to 4, so the clearance is 0.5 - 4 = -3.5.
    EXPECT_NEAR(*m.min_pair_clearance_angstrom, -3.5f, 1e-6f);
  }
  std::vector<LayoutDisc> none;
  // An empty layout takes the same short path even with default settings.
  const auto m = layout_relax_box(none, AxisBox{-10, 10, -10, 10}, {}, {}, false, false);
  EXPECT_FALSE(m.relaxation_enabled);
  EXPECT_EQ(placement_metrics_json(m).find("\"optimizer_neighbor_cutoff_angstrom\":null") !=
                std::string::npos,
            true);
}

TEST(LayoutRelax, CoincidentPairSeparatesAlongFixedDirection) {
  // Two discs on one point define no push direction, so the solver has to supply one; without it
  // the pair could never part.
  std::vector<LayoutDisc> discs{{0, 0, 2}, {0, 0, 2}};
  LayoutRelaxationSettings s;
  s.max_steps = 1;
  const auto m = layout_relax_box(discs, AxisBox{-50, 50, -50, 50}, {}, s, false, false);
  const float theta = 18.0f * 0.618034f;
  const float dx = discs[1].x - discs[0].x, dy = discs[1].y - discs[0].y;
  // Theta is about 11.12 rad, more than a full turn. Passing its sine and cosine through atan2
  // folds it to about -1.44, the range in which the measured angle is given.
  EXPECT_NEAR(std::atan2(dy, dx), std::atan2(std::sin(theta), std::cos(theta)), 1e-4f);
  EXPECT_EQ(m.relaxation_steps, 1u);
  // The trace holds the starting state plus one entry per step, so a single step leaves two
  // entries.
  EXPECT_EQ(m.optimizer_trace.size(), 2u);
  EXPECT_FLOAT_EQ(*m.optimizer_neighbor_cutoff_angstrom, 8.0f);
}

TEST(LayoutRelax, ConvergesSpreadsAndKeepsBounds) {
  const AxisBox b{0, 40, 0, 40};
  std::vector<LayoutDisc> discs;
  // Sixteen discs of radius 3 start 0.3 apart in a 4 x 4 cluster: the nearest pairs overlap by 6 -
  // 0.3 = 5.7, while the box has ample room to spread them.
  for (int i = 0; i < 16; ++i)
    discs.push_back({20.0f + 0.3f * float(i % 4), 20.0f + 0.3f * float(i / 4), 3.0f});
  LayoutRelaxationSettings s;
  s.max_steps = 500;
  const auto m = layout_relax_box(discs, b, {}, s, false, false);
  EXPECT_TRUE(m.relaxation_enabled);
  EXPECT_EQ(m.optimizer_trace.size(), m.relaxation_steps + 1);
  EXPECT_EQ(m.optimizer_trace.back().step, m.relaxation_steps);
  // The run must end because the pushes fell below the tolerance, not because the steps ran out.
  EXPECT_LT(m.relaxation_steps, 500u);
  EXPECT_LT(m.max_push_angstrom, s.push_tolerance_angstrom);
  EXPECT_LE(m.max_edge_violation_angstrom, 0.0f);
  EXPECT_GT(*m.min_pair_clearance_angstrom, -1.0f);  // from -5.7 at the start
  // The summary has to repeat the last trace entry exactly, so the two cannot describe different
  // states.
  EXPECT_EQ(m.min_pair_clearance_angstrom, m.optimizer_trace.back().min_pair_clearance_angstrom);
}

TEST(LayoutRelax, EdgePushExclusionAndWrap) {
  // A disc on x_min moves half-way to x_min + r at its first violation.
  std::vector<LayoutDisc> one{{0, 5, 2}};
  LayoutRelaxationSettings s;
  s.max_steps = 1;
  layout_relax_box(one, AxisBox{0, 10, 0, 10}, {}, s, false, false);
  // To lie inside, the disc needs x = 0 + 2; half of that way from 0 is 1. On y, at 5 with radius
  // 2, it touches no edge.
  EXPECT_FLOAT_EQ(one[0].x, 1.0f);
  // On a periodic axis there is no edge push; the centre wraps instead.
  std::vector<LayoutDisc> wrap{{-0.5f, 5, 1}, {9.8f, 5, 1}};
  layout_relax_box(wrap, AxisBox{0, 10, 0, 10}, {}, s, true, false);
  // The wrapped range is half-open: a centre at exactly 10 would have to come back as 0.
  EXPECT_GE(wrap[0].x, 0.0f);
  EXPECT_LT(wrap[0].x, 10.0f);
  // An exclusion disc keeps the lipid out.
  std::vector<LayoutDisc> near{{5.5f, 5, 1}};
  const std::vector<LayoutDisc> excl{{5, 5, 2}};
  // The settings are reused from above, where one step was enough; pushing a disc fully out of an
  // exclusion takes more.
  s.max_steps = 200;
  const auto m = layout_relax_box(near, AxisBox{0, 20, 0, 20}, excl, s, false, false);
  EXPECT_LE(m.max_exclusion_violation_angstrom, 0.0f);
  // The centres must end at least 2 + 1 = 3 apart, from 0.5 at the start; the small slack is for
  // float rounding.
  EXPECT_GE(std::hypot(near[0].x - 5, near[0].y - 5), 3.0f - 1e-4f);
}

TEST(LayoutKernels, MinImageAndPairs) {
  // Periodic along x but not y, so each check below shows both behaviours at once.
  const LayoutFrame f{AxisBox{0, 10, 0, 10}, true, false, {}};
  const auto d = layout_min_image_delta_2d({9, 9}, {1, 1}, f);
  // The plain difference is 8 on both axes. On x the nearer image gives 8 - 10 = -2; on y it stays
  // 8.
  EXPECT_FLOAT_EQ(d[0], -2.0f);
  EXPECT_FLOAT_EQ(d[1], 8.0f);
  const std::vector<LayoutDisc> discs{{0.5f, 5, 1}, {9.5f, 5, 1}, {5, 5, 1}};
  const auto pairs = layout_build_neighbor_pairs(discs, f);
  // Discs 0 and 1 are 9 apart inside the box but 1 apart through the x faces. Pairs carry the
  // lower index first and come out sorted.
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::pair<std::uint32_t, std::uint32_t>{0, 1}),
            pairs.end());
  EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
  // Through the periodic face the distance is 1 and the radii add up to 2, so the clearance is -1.
  EXPECT_NEAR(*layout_min_pair_clearance(discs, f), -1.0f, 1e-5f);
  // Many discs: the binned minimum agrees with the full scan.
  std::vector<LayoutDisc> many;
  // Modular steps scatter the discs in a repeatable way without a random generator; radii cycle
  // through 1, 2 and 3 so that the closest centres need not be the tightest pair.
  for (int i = 0; i < 200; ++i)
    many.push_back({float((i * 37) % 100), float((i * 53) % 90), 1.0f + float(i % 3)});
  const LayoutFrame open{AxisBox{0, 100, 0, 100}, false, false, {}};
  float full = 1e30f;
  for (std::size_t i = 0; i < many.size(); ++i)
    for (std::size_t j = i + 1; j < many.size(); ++j)
      full = std::min(
          full, std::hypot(many[i].x - many[j].x, many[i].y - many[j].y) - many[i].r - many[j].r);
  EXPECT_FLOAT_EQ(*layout_min_pair_clearance(many, open), full);
  // The sign is the opposite of layout_min_pair_clearance: overlap counts as positive here. Radii
  // 1 and 2 at distance 2.5 give 3 - 2.5 = 0.5.
  EXPECT_NEAR(layout_pair_clearance_metrics(std::vector<LayoutDisc>{{0, 0, 1}},
                                            std::vector<LayoutDisc>{{2.5f, 0, 2}}, open),
              0.5f, 1e-6f);
}

TEST(LayoutMetrics, JsonForms) {
  PlacementMetrics m;
  m.trajectory_frame_count = 1;
  // The NaN lands in the trace entry's total displacement, while the summary field of the same
  // name gets 0.1, so the text must hold both a null and a number under that key.
  m.optimizer_trace.push_back({0, 0, 0, std::nanf(""), 0, std::nullopt, 0, 0});
  m.max_total_displacement_angstrom = 0.1f;
  const std::string text = placement_metrics_json(m);
  // rfind with position 0 is a prefix test. The direct text form begins with relaxation_enabled
  // and writes floats in short form, 0.1.
  EXPECT_EQ(text.rfind("{\"relaxation_enabled\":false,\"relaxation_steps\":0,", 0), 0u);
  EXPECT_NE(text.find("\"max_total_displacement_angstrom\":null"), std::string::npos);
  EXPECT_NE(text.find("\"max_total_displacement_angstrom\":0.1,"), std::string::npos);
  const std::string value = common::json_write_compact(placement_metrics_value(m));
  // The value form orders its keys differently, and its floats pass through double, hence the
  // longer digits below.
  EXPECT_EQ(value.rfind("{\"max_edge_violation_angstrom\":", 0), 0u);
  EXPECT_NE(value.find("0.10000000149011612"), std::string::npos);
}

TEST(LeafletCandidates, QuotasAndLabels) {
  // The exact shares are 4.17, 4.17 and 1.67; the quotas must be whole and still add up to 10.
  EXPECT_EQ(spatial_group_quotas(10, std::vector<std::uint64_t>{25, 25, 10}),
            (std::vector<std::uint64_t>{4, 4, 2}));
  // An even split of 3 is 1.5 each; the odd one goes to the later group.
  EXPECT_EQ(spatial_group_quotas(3, std::vector<std::uint64_t>{25, 25}),
            (std::vector<std::uint64_t>{1, 2}));
  PlacementOptions p;
  EXPECT_EQ(build_placement_method_label(p), "rectangular_grid_pair_edge_exclusion_relaxation");
  p.mode = "seeded";
  // Seeded mode alone keeps the grid label; the random candidate source is needed as well.
  EXPECT_EQ(build_placement_method_label(p), "rectangular_grid_pair_edge_exclusion_relaxation");
  p.candidate_source = "random";
  EXPECT_EQ(build_placement_method_label(p),
            "seeded_random_leaflet_candidates_pair_edge_exclusion_relaxation");
}

// Owns everything a candidate run reads, so a test can change one field and run again. The input
// holds pointers into this object, valid because it outlives the call.
struct CandidateCase {
  PlacementOptions placement;
  JsonValue membrane = parse(R"({"name":"m"})");
  JsonValue leaflet = parse(R"({"name":"upper"})");
  JsonValue proteins = parse("[]");
  std::vector<float> radii = std::vector<float>(30, 3.0f);
  AxisBox bounds{-60, 60, -20, 20};

  std::expected<std::vector<LayoutDisc>, std::string> run() const {
    LeafletCandidateInput in;
    in.placement = &placement;
    in.radii = radii;
    in.bounds = bounds;
    in.membrane = &membrane;
    in.leaflet = &leaflet;
    in.proteins = &proteins;
    return leaflet_candidate_positions(in);
  }
};

// Compares exactly and in order, since the tests ask for identical layouts rather than close ones.
bool same(const std::vector<LayoutDisc>& a, const std::vector<LayoutDisc>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].r != b[i].r) return false;
  return true;
}

TEST(LeafletCandidates, DeterministicGridAndSeededRandom) {
  CandidateCase c;
  // The mode is still the default, so the seed must have no effect, and the result is the plain
  // grid at 60 Å² per lipid.
  c.placement.random_seed = 1;
  const auto a = c.run();
  c.placement.random_seed = 2;
  const auto b = c.run();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same(*a, *b));
  EXPECT_TRUE(same(*a, layout_rectangular_grid(c.radii, 60.0f, c.bounds)));

  c.placement.mode = "seeded";
  c.placement.candidate_source = "random";
  const auto r1 = c.run(), r1again = c.run();
  c.placement.random_seed = 3;
  const auto r2 = c.run();
  ASSERT_TRUE(r1 && r1again && r2);
  ASSERT_EQ(r1->size(), 30u);
  EXPECT_TRUE(same(*r1, *r1again));
  EXPECT_FALSE(same(*r1, *r2));
  // Random centres keep a whole radius from the bounds: 60 - 3 = 57 on x and 20 - 3 = 17 on y.
  for (const auto& d : *r1) {
    EXPECT_GE(d.x, -57.0f);
    EXPECT_LE(d.x, 57.0f);
    EXPECT_GE(d.y, -17.0f);
    EXPECT_LE(d.y, 17.0f);
    EXPECT_EQ(d.r, 3.0f);
  }
  // The number of radii is the number of lipids; none is a success with no discs, not an error.
  c.radii.clear();
  EXPECT_TRUE(c.run()->empty());
}

TEST(LeafletCandidates, RegionsRasterAndFailure) {
  CandidateCase c;
  c.leaflet = parse(
      R"({"name":"upper","regions":[{"role":"hole","geometry":{"shape":"circle","center_angstrom":[0,0],"radius_angstrom":10}}]})");
  const auto r = c.run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 30u);
  for (const auto& d : *r) EXPECT_GT(std::hypot(d.x, d.y), 10.0f);
  // With regions the rows are no longer centred on the box: the first stands half a spacing above
  // y_min, at -20 + 3.873 = -16.127.
  EXPECT_NEAR((*r)[0].y, -20.0f + std::sqrt(60.0f) / 2.0f,
              1e-4f);  // first row from y_min, x from x_max
  c.leaflet = parse(
      R"({"name":"upper","regions":[{"role":"hole","geometry":{"shape":"circle","center_angstrom":[0,0],"radius_angstrom":500}}]})");
  // The farthest corner of the bounds is about 63 Å from the origin, so a hole of radius 500
  // leaves no candidate.
  const auto none = c.run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "leaflet upper could not place 30 lipids inside requested regions");
}

TEST(LeafletSequence, ExpandAndShuffle) {
  PlacementOptions p;
  const std::vector<std::uint64_t> counts{2, 3};
  EXPECT_EQ(leaflet_lipid_sequence(p, "m", "upper", counts),
            (std::vector<std::uint64_t>{0, 0, 1, 1, 1}));
  p.mode = "seeded";
  p.random_seed = 7;
  // Seeded mode by itself leaves the lipids in composition order; they are shuffled once the
  // candidate source is random too.
  EXPECT_EQ(leaflet_lipid_sequence(p, "m", "upper", counts),
            (std::vector<std::uint64_t>{0, 0, 1, 1, 1}));
  p.candidate_source = "random";
  const std::vector<std::uint64_t> big{20, 20};
  const auto up = leaflet_lipid_sequence(p, "m", "upper", big);
  EXPECT_EQ(up, leaflet_lipid_sequence(p, "m", "upper", big));
  // The leaflet name feeds the shuffle, so two leaflets with the same seed and counts still
  // differ.
  EXPECT_NE(up, leaflet_lipid_sequence(p, "m", "lower", big));
  // Shuffling reorders the entries but must keep the number of each type.
  EXPECT_EQ(std::count(up.begin(), up.end(), 1u), 20);
  EXPECT_TRUE(leaflet_lipid_sequence(p, "m", "upper", std::vector<std::uint64_t>{0, 0}).empty());
  // Entries with count 0 are skipped without renumbering: the remaining lipid keeps index 1.
  EXPECT_EQ(leaflet_lipid_sequence(p, "m", "upper", std::vector<std::uint64_t>{0, 1}),
            (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace kelm::cg::membrane_layout_test

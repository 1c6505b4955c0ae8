// Residue-node layout: placement, fan-out at branch points, relaxation, errors.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/build/layout.hpp"

namespace layout_test {

using namespace kelm::build;
using P = std::array<float, 3>;

namespace {

// Leaves branch_spread and the remaining fields at their defaults; a window matters to the tests
// that pass "sample_window" as the mode.
EdgeBuildSpec edge(std::uint64_t p, std::uint64_t c, std::string torsion = "trans",
                   std::optional<std::pair<float, float>> window = std::nullopt) {
  EdgeBuildSpec e;
  e.parent_index = p;
  e.child_index = c;
  e.torsion_mode = std::move(torsion);
  e.torsion_window_deg = window;
  return e;
}

// Links n nodes in a row with n - 1 edges, each pointing to the higher index; n of 0 or 1 gives no
// edges.
std::vector<EdgeBuildSpec> chain(std::uint64_t n) {
  std::vector<EdgeBuildSpec> out;
  for (std::uint64_t k = 1; k < n; ++k) out.push_back(edge(k - 1, k));
  return out;
}

float dist(P a, P b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

}  // namespace

TEST(BuildLayout, StraightChainsAndSingleNode) {
  const auto one = build_layout_graph_walk(1, {}, 0, 1.5f, "extended", {0, 0, 1}, 7, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<P>{{0, 0, 0}}));
  // Along the growth direction, one step apart; a zero direction means +x.
  for (const P g : {P{0, 0, 2}, P{0, 0, 0}}) {
    // The direction {0, 0, 2} must be normalised first: node 5 belongs at z = 7.5, not 15. Empty
    // radii are accepted.
    const auto r = build_layout_graph_walk(6, chain(6), 0, 1.5f, "extended", g, 7, {});
    ASSERT_TRUE(r) << r.error().to_string();
    const P axis = g[2] != 0 ? P{0, 0, 1} : P{1, 0, 0};
    for (std::size_t k = 0; k < 6; ++k)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR((*r)[k][c], 1.5f * static_cast<float>(k) * axis[c], 1e-4f);
  }
}

TEST(BuildLayout, BranchPointFansOutSymmetrically) {
  // Root in the middle: two children at phases 0 and pi around +z.
  const auto r = build_layout_graph_walk(3, chain(3), 1, 1.5f, "extended", {0, 0, 1}, 7, {});
  // Edge 0-1 points towards the root, so the walk has to follow edges against their
  // parent-to-child direction to reach node 0.
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& x = *r;
  EXPECT_EQ(x[1], (P{0, 0, 0}));
  // Opposite phases cancel sideways, so the two offsets sum to zero in x and y while z stays
  // equal.
  EXPECT_NEAR(x[0][0] + x[2][0], 0.0f, 1e-4f);
  EXPECT_NEAR(x[0][1] + x[2][1], 0.0f, 1e-4f);
  EXPECT_GT(x[0][2], 0.0f);  // both lean along the growth direction
  EXPECT_NEAR(x[0][2], x[2][2], 1e-4f);
  EXPECT_NEAR(dist(x[0], x[1]), dist(x[2], x[1]), 1e-4f);
  EXPECT_GT(dist(x[0], x[2]), 1.5f);
  // Children sit 1.5 apart from the root, their lean set by the fan-out amplitude.
  for (const auto& [spread, amp] : {std::pair{"even", 0.80f}, std::pair{"staggered", 0.92f}}) {
    auto edges = chain(3);
    for (auto& e : edges) e.branch_spread = spread;
    const auto f = build_layout_graph_walk(3, edges, 1, 1.5f, "extended", {0, 0, 1}, 7, {});
    ASSERT_TRUE(f);
    // The child direction is 0.55 along the axis plus the amplitude sideways, scaled to length
    // 1.5. For "even" that gives z = 0.825 / 0.971, about 0.85; the wider "staggered" gives about
    // 0.77.
    EXPECT_NEAR((*f)[0][2], 1.5f * 0.55f / std::hypot(0.55f, amp), 1e-4f) << spread;
    EXPECT_NEAR(dist((*f)[0], (*f)[1]), 1.5f, 1e-4f);
  }

  // A window drawn from either bound order gives the same points.
  auto windowed = [](std::pair<float, float> w) {
    return build_layout_graph_walk(3,
                                   {edge(1, 0, "sample_window", w), edge(1, 2, "sample_window", w)},
                                   1, 1.5f, "extended", {0, 0, 1}, 3, {});
  };
  const auto a = windowed({10, 40}), b = windowed({40, 10});
  ASSERT_TRUE(a && b);
  // Exact equality holds only if the bounds are put in order before the seeded draw; the next
  // check makes sure the windowed points differ from the plain layout.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, x);
}

TEST(BuildLayout, RandomWalkIsSeededAndSelfAvoiding) {
  const std::vector<float> radii(40, 1.0f);
  const auto a =
      build_layout_graph_walk(40, chain(40), 0, 2.0f, "random_walk", {1, 0, 0}, 11, radii);
  // Same inputs and seed again: the walk must depend on nothing else, hence the exact comparison
  // below. The third run changes the seed alone.
  const auto b =
      build_layout_graph_walk(40, chain(40), 0, 2.0f, "random_walk", {1, 0, 0}, 11, radii);
  const auto c =
      build_layout_graph_walk(40, chain(40), 0, 2.0f, "random_walk", {1, 0, 0}, 12, radii);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ((*a)[0], (P{0, 0, 0}));
  float closest = 1e9f;
  // Starts at i + 2 because direct neighbours sit one step of 2.0 apart by construction and say
  // nothing about self-avoidance.
  for (std::size_t i = 0; i < 40; ++i)
    for (std::size_t j = i + 2; j < 40; ++j) closest = std::min(closest, dist((*a)[i], (*a)[j]));
  EXPECT_GT(closest, 1.3f);
  for (std::size_t k = 1; k < 40; ++k) EXPECT_NEAR(dist((*a)[k - 1], (*a)[k]), 2.0f, 0.3f);
}

TEST(BuildLayout, InvalidGraphs) {
  struct Case {
    std::uint64_t n, root;
    std::vector<EdgeBuildSpec> edges;
    const char* message;
  };
  // In order: a root equal to the node count, an edge from a node to itself, a child index past
  // the end, and a fourth node that no edge reaches.
  const Case cases[] = {
      {3, 3, chain(3), "polymer graph root references invalid node"},
      {3, 0, {edge(0, 1), edge(1, 1), edge(1, 2)}, "polymer graph edge references invalid node"},
      {3, 0, {edge(0, 1), edge(1, 5)}, "polymer graph edge references invalid node"},
      {4, 0, chain(3), "polymer graph must be connected"},
  };
  for (const auto& c : cases) {
    const auto r =
        build_layout_graph_walk(c.n, c.edges, c.root, 1.5f, "extended", {1, 0, 0}, 1, {});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), kelm::build::BuildError::Kind::InvalidConfig);
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // Node 1 is the root with two children, so the window belongs to a branch edge. A NaN bound must
  // come back as an error and not spread into the coordinates.
  const auto nan_window =
      build_layout_graph_walk(3, {edge(1, 0, "sample_window", std::pair{NAN, 10.0f}), edge(1, 2)},
                              1, 1.5f, "extended", {1, 0, 0}, 1, {});
  EXPECT_FALSE(nan_window);
}
}  // namespace layout_test

/*
 * Checks a uniform-cell point index in its two storage modes: an array with one head per cell of a
 * box, and a map keyed by integer cell for boxes too large for that. In both, a cell's points form
 * a linked chain through point_next, so the helpers below turn chains, the occupied-cell list and
 * neighbour visits into vectors whose order can be compared. Insert, remove and move find the cell
 * from a position, so callers must pass the one the point was stored with. The last tests compare
 * the modes with each other, cached visits with plain ones, and the cell map across erases and a
 * clear.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sylo/core/spatial_hash.hpp"

namespace spatial_hash_test {

using namespace sylo::core;

namespace {

// Each point index has one link in point_next, shared by all cells, so a point can sit in one
// chain at a time. The walk works the same from a dense head or a sparse one.
std::vector<std::size_t> chain(const SpatialHashGrid& g, std::size_t head) {
  std::vector<std::size_t> out;
  for (std::size_t i = head; i != kSpatialNone; i = g.point_next[i]) out.push_back(i);
  return out;
}

// Lists occupied cells from the most recently linked one.
std::vector<std::size_t> occupied(const SpatialHashGrid& g) {
  std::vector<std::size_t> out;
  for (auto c = g.occupied_head; c >= 0;) {
    out.push_back(std::size_t(c));
    const auto n = g.occupied_next[std::size_t(c)];
    // The list head is signed with -1 for empty, while the links end in kSpatialNone, so the end
    // is mapped to -1 for the single loop test.
    c = n == kSpatialNone ? -1 : std::ptrdiff_t(n);
  }
  return out;
}

template <typename Grid>
std::vector<std::size_t> near(const Grid& g, Vec3f p) {
  // Visit order and repeats are kept, so a cell visited twice would show up in the result.
  std::vector<std::size_t> out;
  if constexpr (std::is_same_v<Grid, SpatialHash>)
    spatial_hash_for_each_near(g, p, [&](std::size_t i) { out.push_back(i); });
  else
    spatial_grid_for_each_near(g, p, [&](std::size_t i) { out.push_back(i); });
  return out;
}

}  // namespace

TEST(SpatialHashGrid, LayoutAndModeRule) {
  auto l = spatial_grid_layout(1.0f, {0, 0, 0}, {1000, 1000, 16});
  // 1000 * 1000 * 16 is 16,000,000 cells and still dense; a height of 16.5 rounds up to 17 layers,
  // and 17,000,000 cells is sparse.
  EXPECT_TRUE(l.dense);
  EXPECT_EQ(l.dims, (std::array<std::uint32_t, 3>{1000, 1000, 16}));
  l = spatial_grid_layout(1.0f, {0, 0, 0}, {1000, 1000, 16.5f});
  EXPECT_FALSE(l.dense);
  EXPECT_EQ(l.dims[2], 17u);
  auto sparse = spatial_grid_new(1.0f, {0, 0, 0}, {1000, 1000, 16.5f});
  EXPECT_FALSE(sparse.dense);
  EXPECT_TRUE(sparse.dense_heads.empty());

  // Degenerate extents and cell sizes.
  l = spatial_grid_layout(0.0f, {2, 2, 2}, {2, 2, 2});
  // A zero or NaN cell size is raised to 1e-6, and an axis without extent still gets one cell, so
  // no division by zero or empty grid follows.
  EXPECT_EQ(l.cell_size, 1e-6f);
  EXPECT_EQ(l.dims, (std::array<std::uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(spatial_grid_layout(NAN, {0, 0, 0}, {1, 1, 1}).cell_size, 1e-6f);
  l = spatial_grid_layout(1.0f, {NAN, -INFINITY, -3.5f}, {1, 1, INFINITY});
  EXPECT_EQ(l.dims, (std::array<std::uint32_t, 3>{1, 1, 1}));
  // The z axis keeps its finite lower bound, floor(-3.5) = -4, although its infinite upper bound
  // reduces it to one cell. NaN and infinite lower bounds give origin 0.
  EXPECT_EQ(l.origin, (std::array<std::int32_t, 3>{0, 0, -4}));
  // Product overflowing 64 bits is sparse, not a wrapped small number.
  EXPECT_FALSE(spatial_grid_layout(1e-6f, {-1e30f, -1e30f, -1e30f}, {1e30f, 1e30f, 1e30f}).dense);
}

TEST(SpatialHashGrid, CellAssignmentBothModes) {
  auto dense = spatial_grid_new(1.0f, {0, 0, 0}, {10, 10, 10});
  ASSERT_TRUE(dense.dense);
  // Dense cells are clamped to the box: -5 becomes 0 and 20 becomes 9, giving index 39 with x
  // slowest and z fastest. The cell key on the next line is not clamped.
  EXPECT_EQ(spatial_grid_cell_index(dense, {-5, 3, 20}), (0u * 10 + 3) * 10 + 9);
  EXPECT_EQ(spatial_cell_of({-5, 3, 20}, 1.0f), (CellKey{-5, 3, 20}));
  // Converting an out-of-range float to an integer is undefined in C++, so large values must
  // saturate first, and NaN maps to 0.
  EXPECT_EQ(spatial_cell_of({NAN, 1e20f, -1e20f}, 1.0f),
            (CellKey{0, std::numeric_limits<std::int32_t>::max(),
                     std::numeric_limits<std::int32_t>::min()}));
}

TEST(SpatialHashGrid, ChainsAndOccupiedList) {
  auto g = spatial_grid_new(1.0f, {0, 0, 0}, {10, 10, 10});
  const Vec3f p{1.5f, 1.5f, 1.5f};
  const std::size_t k = spatial_grid_cell_index(g, p);
  for (std::size_t i : {4, 7, 2}) spatial_grid_insert(g, i, p);
  // Each insert becomes the new head, so 4, 7, 2 reads back as 2, 7, 4. The bound is the highest
  // index plus one, 7 + 1 = 8, not the number of points.
  EXPECT_EQ(chain(g, g.dense_heads[k]), (std::vector<std::size_t>{2, 7, 4}));
  EXPECT_EQ(g.index_bound, 8u);
  spatial_grid_insert(g, 0, {5, 5, 5});
  const std::size_t k2 = spatial_grid_cell_index(g, {5, 5, 5});
  EXPECT_EQ(occupied(g), (std::vector<std::size_t>{k2, k}));

  spatial_grid_remove(g, 7, p);
  EXPECT_EQ(chain(g, g.dense_heads[k]), (std::vector<std::size_t>{2, 4}));
  spatial_grid_remove(g, 9, p);  // not chained: nothing changes
  // The position picks the chain to search; point 4 is not in the cell of {5, 5, 5}, so it stays
  // where it is.
  spatial_grid_remove(g, 4, {5, 5, 5});
  EXPECT_EQ(chain(g, g.dense_heads[k]), (std::vector<std::size_t>{2, 4}));
  spatial_grid_remove(g, 2, p);
  spatial_grid_remove(g, 4, p);
  // Removing the last point must reset the head and the fresh flag and unlink the cell from the
  // occupied list together.
  EXPECT_EQ(g.dense_heads[k], kSpatialNone);
  EXPECT_EQ(g.cell_fresh[k], 1);
  EXPECT_EQ(occupied(g), (std::vector<std::size_t>{k2}));
  EXPECT_EQ(g.index_bound, 8u);  // never shrinks on remove

  // Moving within a cell keeps the chain order; across cells relinks.
  spatial_grid_insert(g, 1, p);
  spatial_grid_insert(g, 3, p);
  spatial_grid_move(g, 1, p, {1.9f, 1.1f, 1.0f});
  EXPECT_EQ(chain(g, g.dense_heads[k]), (std::vector<std::size_t>{3, 1}));
  // Point 1 leaves cell (1, 1, 1) and becomes head of the other chain, ahead of point 0.
  spatial_grid_move(g, 1, p, {5.5f, 5, 5});
  EXPECT_EQ(chain(g, g.dense_heads[k]), (std::vector<std::size_t>{3}));
  EXPECT_EQ(chain(g, g.dense_heads[k2]), (std::vector<std::size_t>{1, 0}));

  spatial_grid_clear(g);
  EXPECT_EQ(g.index_bound, 0u);
  EXPECT_TRUE(g.point_next.empty());
  EXPECT_EQ(g.occupied_head, -1);
  // Points 0, 1 and 3 were still stored, so the clear has to reset their cells; all 1000 are
  // checked to find any left over.
  for (std::size_t c = 0; c < g.dense_heads.size(); ++c) {
    ASSERT_EQ(g.dense_heads[c], kSpatialNone);
    ASSERT_EQ(g.cell_fresh[c], 1);
    ASSERT_EQ(g.occupied_next[c], kSpatialNone);
  }
}

TEST(SpatialHashGrid, SparseChainsAndClear) {
  auto g = spatial_grid_new(1.0f, {0, 0, 0}, {1e5f, 1e5f, 1e5f});
  ASSERT_FALSE(g.dense);
  const Vec3f p{-5, 3, 20};
  for (std::size_t i : {4, 7, 2}) spatial_grid_insert(g, i, p);
  // The box would need 1e15 cells, so the key is used as computed, even though p lies outside the
  // box.
  ASSERT_NE(g.cell_heads.find({-5, 3, 20}), nullptr);
  EXPECT_EQ(chain(g, *g.cell_heads.find({-5, 3, 20})), (std::vector<std::size_t>{2, 7, 4}));
  for (std::size_t i : {7, 2, 4}) spatial_grid_remove(g, i, p);
  // The map entry goes with its last point, so find returns null instead of a head of
  // kSpatialNone.
  EXPECT_EQ(g.cell_heads.find({-5, 3, 20}), nullptr);
  EXPECT_TRUE(g.cell_heads.empty());

  spatial_grid_insert(g, 0, p);
  const auto slots = g.cell_heads.slot_count();
  spatial_grid_clear(g);
  EXPECT_EQ(g.index_bound, 0u);
  EXPECT_TRUE(near(g, p).empty());
  EXPECT_EQ(g.cell_heads.slot_count(), slots);  // storage kept
}

TEST(SpatialHashGrid, NeighbourVisits) {
  auto g = spatial_grid_new(1.0f, {0, 0, 0}, {10, 10, 10});
  spatial_grid_insert(g, 0, {0.5f, 0.5f, 0.5f});
  spatial_grid_insert(g, 1, {2.5f, 0.5f, 0.5f});
  EXPECT_EQ(near(g, {1.5f, 0.5f, 0.5f}), (std::vector<std::size_t>{0, 1}));
  // The query's cell is 0 and reaches cell 1, but point 1 is in cell 2. Visits select by cell and
  // leave distance tests to the caller.
  EXPECT_EQ(near(g, {0.2f, 0.2f, 0.2f}), (std::vector<std::size_t>{0}));
  // A point outside the box searches around the border cell it is clamped to.
  EXPECT_EQ(near(g, {-50, -3, 0}), (std::vector<std::size_t>{0}));

  // Sparse visit order: x outer, then y, then z, chains head first.
  auto h = spatial_hash_new(1.0f, 0);
  // Even a requested capacity of 0 leaves a slot, so the lookup in the empty map below has
  // something to probe.
  EXPECT_GE(h.cell_heads.slot_count(), 1u);
  EXPECT_TRUE(near(h, {0, 0, 0}).empty());
  spatial_hash_insert(h, 5, {1.5f, 0, 0});
  spatial_hash_insert(h, 3, {-0.5f, 0.5f, 0});
  spatial_hash_insert(h, 4, {0, 0, 0.5f});
  spatial_hash_insert(h, 9, {-0.5f, 0.5f, 0});
  spatial_hash_insert(h, 8, {3, 0, 0});  // two cells away
  // Cell x = -1 comes first with its later insert at the head (9, 3), then x = 0 (4), then x = 1
  // (5).
  EXPECT_EQ(near(h, {0.5f, 0.5f, 0.5f}), (std::vector<std::size_t>{9, 3, 4, 5}));
  // Wrap-around at the edge of the 32-bit cell range does not fault.
  spatial_hash_insert(h, 2, {1e20f, 0, 0});
  EXPECT_EQ(near(h, {1e20f, 0, 0}), (std::vector<std::size_t>{2}));
}

TEST(SpatialHashGrid, AnyNearStopsAtFirstHit) {
  auto g = spatial_grid_new(2.0f, {0, 0, 0}, {10, 10, 10});
  const std::vector<Vec3f> stored{{1, 1, 1}, {1.5f, 1, 1}, {9, 9, 9}};
  for (std::size_t i = 0; i < stored.size(); ++i) spatial_grid_insert(g, i, stored[i]);

  const std::vector<Vec3f> queries{{5, 5, 5}, {1.2f, 1, 1}, {8.9f, 9, 9}};
  const std::vector<float> radii{0.1f, 0.5f, 0.5f};
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  const bool hit =
      spatial_grid_any_near(g, queries, radii, [&](const Vec3f& q, float r, std::size_t i) {
        // The query number comes from the address of q, so this works only while the grid passes a
        // reference into the span and not a copy.
        calls.emplace_back(std::size_t(&q - queries.data()), i);
        const float dx = q[0] - stored[i][0], dy = q[1] - stored[i][1], dz = q[2] - stored[i][2];
        // For query 1 and point 1 the distance is 0.3, and 0.09 < 1 is a hit.
        return dx * dx + dy * dy + dz * dz < (r + 0.5f) * (r + 0.5f);
      });
  EXPECT_TRUE(hit);
  // Query 1 hits stored index 1 first (head of its chain); query 2 is never looked at.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{1, 1}));
  for (auto& c : calls) EXPECT_NE(c.first, 2u);

  EXPECT_FALSE(
      spatial_grid_any_near(g, {}, {}, [](const Vec3f&, float, std::size_t) { return true; }));
}

TEST(SpatialHashGrid, DenseAndSparseAgreeInsideTheBox) {
  // Same points, same neighbour sets (as sets) in both modes.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 20.0f);
  auto dense = spatial_grid_new(2.5f, {0, 0, 0}, {20, 20, 20});
  // Built directly because spatial_grid_new would choose the dense mode for this box.
  SpatialHashGrid sparse;
  sparse.cell_size = 2.5f;
  ASSERT_TRUE(dense.dense);
  std::vector<Vec3f> pts(300);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    pts[i] = {u(rng), u(rng), u(rng)};
    spatial_grid_insert(dense, i, pts[i]);
    spatial_grid_insert(sparse, i, pts[i]);
  }
  for (std::size_t i = 0; i < pts.size(); i += 3) {
    spatial_grid_remove(dense, i, pts[i]);
    spatial_grid_remove(sparse, i, pts[i]);
  }
  for (int q = 0; q < 50; ++q) {
    const Vec3f p{u(rng), u(rng), u(rng)};
    auto a = near(dense, p), b = near(sparse, p);
    // Only the sets must agree, and binary_search below needs sorted input.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b);
    // Every point within one cell size is found.
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (i % 3 == 0) continue;
      const float dx = p[0] - pts[i][0], dy = p[1] - pts[i][1], dz = p[2] - pts[i][2];
      // A distance below one cell size crosses at most one cell border per axis: from x = 2.4 in
      // cell 0 it ends below 4.9, in cell 1. The visit may also return points farther away.
      if (dx * dx + dy * dy + dz * dz < 2.5f * 2.5f) {
        ASSERT_TRUE(std::binary_search(a.begin(), a.end(), i));
      }
    }
  }
}

TEST(SpatialHash, CachedVisitsEqualPlainVisitsAndFilterForgetsNothing) {
  // A random walk queried in chain order: many queries share a cell.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> step(-1.2f, 1.2f);
  std::vector<Vec3f> pts{{0, 0, 0}};
  for (int i = 1; i < 2000; ++i)
    pts.push_back(
        {pts.back()[0] + step(rng), pts.back()[1] + step(rng), pts.back()[2] + step(rng)});
  auto hash = spatial_hash_new(2.0f, 8);  // grows through several rehashes
  for (std::size_t i = 0; i < pts.size(); ++i) spatial_hash_insert(hash, i, pts[i]);
  NearCellCache cache;
  for (const auto& p : pts) {
    std::vector<std::size_t> plain, cached;
    spatial_hash_for_each_near(hash, p, [&](std::size_t j) { plain.push_back(j); });
    spatial_hash_for_each_near(hash, p, cache, [&](std::size_t j) { cached.push_back(j); });
    // Compared unsorted, so the cache must keep the visit order too; each query is a stored point
    // and finds at least itself.
    ASSERT_EQ(plain, cached);
    ASSERT_FALSE(plain.empty());
  }
  // Erased keys stay set in the filter; lookups still answer from the slots.
  CellMap map(4);
  for (int k = 0; k < 100; ++k) map.find_or_insert({k, -k, 2 * k}, static_cast<std::size_t>(k));
  for (int k = 0; k < 100; k += 2) map.erase({k, -k, 2 * k});
  for (int k = 0; k < 100; ++k) {
    const std::size_t* v = map.find({k, -k, 2 * k});
    if (k % 2)
      ASSERT_TRUE(v && *v == static_cast<std::size_t>(k));
    else
      ASSERT_EQ(v, nullptr);
  }
  map.clear();
  EXPECT_EQ(map.find({1, -1, 2}), nullptr);
  map.find_or_insert({1, -1, 2}, 7);
  // The key held 1 before the clear, so reading 7 shows that no old value came back.
  EXPECT_EQ(*map.find({1, -1, 2}), 7u);
}
}  // namespace spatial_hash_test

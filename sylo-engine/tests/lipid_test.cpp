#include "sylo/engine/plans/analysis/lipid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lipid_test_support.hpp"

namespace lipid_test {

using namespace sylo;
using namespace sylo::engine;
using liptest::frame;
using liptest::run;
using liptest::run_error;
using liptest::sel;
using pairtest::Frame;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint32_t> range(std::uint32_t b, std::uint32_t e) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = b; i < e; ++i) v.push_back(i);
  return v;
}

// Atoms with the given residue ids, one chain.
core::System lipid_system(std::vector<std::int32_t> resids) {
  core::System s;
  const std::size_t n = resids.size();
  s.atoms.name.assign(n, 0);
  s.atoms.resname.assign(n, 0);
  s.atoms.chain.assign(n, 0);
  s.atoms.element.assign(n, 0);
  s.atoms.mass.assign(n, 1.0f);
  s.atoms.resid = std::move(resids);
  return s;
}

// n residues of k atoms, ids 1..n.
core::System residues(std::size_t n, std::size_t k) {
  std::vector<std::int32_t> r;
  for (std::size_t i = 0; i < n * k; ++i) r.push_back(static_cast<std::int32_t>(i / k + 1));
  return lipid_system(std::move(r));
}

template <class P>
out::LipidTable table(P& plan, const core::System& sys, std::vector<Frame> frames) {
  auto r = run(plan, sys, std::move(frames));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  return std::get<out::LipidTable>(*r);
}

void expect_values(const std::vector<float>& got, const std::vector<float>& want,
                   float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
    else
      EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
  }
}

}  // namespace

// ---- shared pieces ----

TEST(LipidCommon, GroupsByChainThenResidue) {
  // The file's residues: 7 of chain B, 3 of A, 7 of A, then 3 of A again,
  // a residue of its own; ordered by chain id, residue id, file order.
  core::System s = lipid_system({7, 7, 3, 7, 7, 3});
  const std::uint32_t a = s.strings.intern("A"), b = s.strings.intern("B");
  s.atoms.chain = {b, b, a, a, a, a};
  auto l = build_lipid_residues(s, sel({0, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 4u);
  const std::vector<std::vector<std::uint64_t>> atoms{{2}, {5}, {3, 4}, {0, 1}};
  const std::vector<std::int32_t> ids{3, 3, 7, 7};
  const std::vector<std::uint32_t> residues{1, 3, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*l)[i].atoms, atoms[i]) << i;
    EXPECT_EQ((*l)[i].resid, ids[i]) << i;
    EXPECT_EQ((*l)[i].residue, residues[i]) << i;
  }
  // Negative ids keep their sign.
  core::System neg = lipid_system({-3, -3, 4});
  auto n = build_lipid_residues(neg, sel({0, 1, 2}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[0].resid, -3);
}

TEST(LipidCommon, SelectionErrors) {
  core::System s = residues(2, 2);
  EXPECT_EQ(build_lipid_residues(s, sel({})).error().to_string(),
            "mismatch: lipid analysis selection is empty");
  // A selection made against a larger system is refused, not read past the end.
  EXPECT_EQ(build_lipid_residues(s, sel({1, 9})).error().to_string(),
            "mismatch: selection index 9 out of bounds for trajectory with 4 atoms");
}

TEST(LipidCommon, LateralCells) {
  struct Case {
    double c, len;
    std::uint64_t bins, cell;
  } cases[] = {{-1, 10, 4, 3}, {10, 10, 4, 0}, {NAN, 10, 4, 0},     {9.99, 10, 4, 3},
               {5, 10, 4, 2},  {5, 0, 4, 0},   {5, INFINITY, 4, 0}, {25, 10, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(lipid_axis_cell(c.c, c.len, c.bins), c.cell) << c.c << " " << c.len;
  EXPECT_DOUBLE_EQ(lipid_nearest_image(9, 10), -1);
  EXPECT_DOUBLE_EQ(lipid_nearest_image(5, 10), -5);  // halves away from zero
  EXPECT_DOUBLE_EQ(lipid_nearest_image(9, 0), 9);
}

TEST(LipidCommon, HeightGridAndLabels) {
  core::System s = residues(2, 1);
  auto lipids = *build_lipid_residues(s, sel({0, 1}));
  Frame f = frame({{1, 1, 2}, {2, 2, 4}});
  LipidPlacement placed;
  lipid_place(f.coords, lipids, 1.0, {10, 10, 10}, 3.0, placed);
  auto h = lipid_height_grid(placed, 2, {10, 10, 10});
  EXPECT_EQ(h, (std::vector<double>{3, 3, 3, 3}));
  std::vector<std::int8_t> labels{1, -1, 0};
  EXPECT_EQ(*leaflet_label_at(labels, 3, 1, 2, 99), 0);
  EXPECT_EQ(leaflet_label_at(labels, 1, 3, 0, 3).error().to_string(),
            "mismatch: leaflet data does not cover requested frame/residue");
  EXPECT_EQ(leaflet_label_at(labels, 2, 2, 0, 0).error().to_string(),
            "mismatch: leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");
}

TEST(LipidCommon, BoxErrorsAndEmptyRun) {
  core::System s = residues(1, 1);
  LipidZThicknessPlan p(sel({0}));
  EXPECT_EQ(run_error(p, s, {frame({{0, 0, 0}}, core::FrameBox::none())}),
            "mismatch: lipid analysis requires orthorhombic box metadata");
  EXPECT_EQ(
      run_error(p, s,
                {frame({{0, 0, 0}}, core::FrameBox::triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10}))}),
      "mismatch: lipid analysis currently requires orthorhombic boxes; for a hexagonal or other "
      "triclinic cell use MDAnalysis's LeafletFinder");
  auto t = table(p, s, {});
  EXPECT_EQ(t.n_cols, 0u);
  EXPECT_TRUE(t.values.empty());
  EXPECT_TRUE(t.frames.empty());
}

// ---- leaflets and flip-flops ----

TEST(LipidLeaflet, MidplaneAndMidplaneLipids) {
  // Residues 1..3 of one atom; the mean z is 5: residue 2 sits exactly on it.
  core::System s = residues(4, 1);
  LipidLeafletPlan p(sel({0, 1, 2}));
  lipid_leaflet_plan_set_bins(p, 0);
  EXPECT_EQ(p.bins, 1u);
  std::vector<Frame> fr{frame({{1, 1, 8}, {2, 2, 5}, {3, 3, 2}, {4, 4, 5.1f}})};
  auto t = table(p, s, fr);
  expect_values(t.values, {1, 1, -1});
  EXPECT_EQ(t.kind, "leaflets");
  EXPECT_EQ(t.residue_ids, (std::vector<std::int32_t>{1, 2, 3}));
  // A midplane residue (id 2, atom 1 at the midplane) within the cutoff labels residue 2 with 0.
  lipid_leaflet_plan_configure(p, sel({1}), 0.5);
  expect_values(table(p, s, fr).values, {1, 0, -1});
  p.midplane_cutoff = 0.0;
  expect_values(table(p, s, fr).values, {1, 1, -1});
  p.length_scale = 0.0;
  EXPECT_EQ(run_error(p, s, fr), "parse error: lipid_leaflets length_scale must be > 0");
  p.length_scale = NAN;
  EXPECT_EQ(run_error(p, s, fr), "parse error: lipid_leaflets length_scale must be > 0");
}

TEST(LipidFlipFlop, RowEvents) {
  struct Case {
    std::vector<std::int8_t> row;
    std::uint64_t c;
    std::vector<std::tuple<int, int, int, std::string>> events;
  } cases[] = {
      {{1, -1, -1, -1}, 2, {{0, 1, -1, "Success"}}},
      {{1, 0, 0, 1, 1}, 2, {{0, 3, 1, "Fail"}}},
      {{1, 0, 0}, 2, {{0, 2, 0, "Ongoing"}}},
      {{1, -1}, 2, {}},
      {{1, -1, 1}, 1, {{0, 1, -1, "Success"}, {1, 2, 1, "Success"}}},
      {{1, 1, -1, 1}, 1, {{1, 2, -1, "Success"}, {2, 3, 1, "Success"}}},
      {{1, 1, 1}, 1, {}},
      {{1, -1, 1, 1}, 2, {}},
      {{1, 1, -1}, 2, {}},
      {{1, 1, -1}, 0, {{1, 2, -1, "Success"}}},
      {{0, 1, 0}, 1, {{0, 2, 0, "Success"}}},  // from 0, g = h: back home is a success
  };
  for (const auto& c : cases) {
    auto ev = flip_flop_row_events(c.row, c.c);
    ASSERT_EQ(ev.size(), c.events.size());
    for (std::size_t i = 0; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].start, std::get<0>(c.events[i]));
      EXPECT_EQ(ev[i].end, std::get<1>(c.events[i]));
      EXPECT_EQ(ev[i].leaflet, std::get<2>(c.events[i]));
      EXPECT_EQ(std::string(ev[i].status), std::get<3>(c.events[i]));
    }
  }
}

TEST(LipidFlipFlop, PlanRowsAndShape) {
  core::System s = residues(1, 1);
  auto p = lipid_flip_flop_plan_configure({1, -1, -1, 1, 1, 1}, 2, 3, {-4}, 1);
  auto r = run(p, s, {frame({{0, 0, 0}})});
  ASSERT_TRUE(r.has_value());
  auto& o = std::get<out::FlipFlop>(*r);
  EXPECT_EQ(o.n_events, 1u);
  EXPECT_EQ(o.events, (std::vector<std::int32_t>{-4, 0, 1, -1}));
  EXPECT_EQ(o.success, (std::vector<std::string>{"Success"}));
  auto bad = lipid_flip_flop_plan_configure({1, 1, 1, 1, 1}, 2, 3, {}, 1);
  EXPECT_EQ(run_error(bad, s, {}), "mismatch: leaflets matrix shape does not match data length");
}

// ---- heights and thickness ----

TEST(LipidMembrane, ZPositionAndThickness) {
  core::System s = residues(2, 2);
  // Each residue's head (its first atom) outermost: residue 1 faces down,
  // residue 2 up.
  Frame f = frame({{1, 1, 9}, {1, 1, 1}, {5, 5, 4}, {5, 5, 1}});
  LipidZThicknessPlan zt(sel(range(0, 4)));
  expect_values(table(zt, s, {f}).values, {2, 3});
  LipidZPositionPlan zp(sel(range(0, 4)), sel({2, 3}));
  lipid_z_position_plan_configure(zp, 0);
  // Residue 1 is split by the box: made whole its atoms sit at -1 and 1, so
  // the membrane's mean z is 1.25 and residue 2 (centre 2.5) stands 1.25 above.
  expect_values(table(zp, s, {f}).values, {1.25f});
}

TEST(LipidCommon, PlacementAcrossTheBox) {
  // Two leaflets at 9 - 9.5 and 0.5 - 1 of a box of height 10, heads (the
  // residues' first atoms) at 9 and 1: the membrane lies across the face,
  // its midplane at 10 (0), not at the plain mean 5.
  core::System s = residues(4, 2);
  auto lipids = *build_lipid_residues(s, sel(range(0, 8)));
  Frame f = frame({{1, 1, 9.0f}, {1, 1, 9.5f}, {6, 6, 9.0f}, {6, 6, 9.5f},
                   {1, 6, 1.0f}, {1, 6, 0.5f}, {0.5f, 1, 1.0f}, {9.8f, 1, 0.5f}});
  const double ref = lipid_midplane_reference(f.coords, lipids, 1.0, 10);
  // At the face; the plain mean 5 is half a box from either image of it.
  EXPECT_NEAR(std::remainder(ref, 10.0), 0.0, 0.05);
  LipidPlacement placed;
  lipid_place(f.coords, lipids, 1.0, {10, 10, 10}, ref, placed);
  ASSERT_EQ(placed.first, (std::vector<std::size_t>{0, 2, 4, 6, 8}));
  // Residue 4's second atom is taken at the image of its first (x 9.8 -> -0.2).
  EXPECT_DOUBLE_EQ(placed.atoms[7].x, static_cast<double>(9.8f) - 10.0);
  EXPECT_NEAR(placed.centres[3].x, 0.15, 1e-6);
  // The lipids on the two sides of the face are placed together, whole.
  EXPECT_NEAR(std::remainder(placed.centres[0].z, 10.0), -0.75, 1e-12);
  EXPECT_NEAR(placed.centres[2].z - placed.centres[0].z, 1.5, 1e-12);
  EXPECT_NEAR(placed.atoms[7].z - placed.centres[0].z, 1.25, 1e-12);
  // The leaflet plan reads the lipids below the face as the lower leaflet.
  LipidLeafletPlan leaflets(sel(range(0, 8)));
  expect_values(table(leaflets, s, {f}).values, {-1, -1, 1, 1});
  // Atoms already in place stay bit for bit.
  Frame mid = frame({{1, 1, 6}, {1, 1, 5}, {6, 6, 6}, {6, 6, 5}, {1, 6, 4}, {1, 6, 3}, {6, 1, 4},
                     {6, 1, 3}});
  lipid_place(mid.coords, lipids, 1.0, {10, 10, 10},
              lipid_midplane_reference(mid.coords, lipids, 1.0, 10), placed);
  for (std::size_t a = 0; a < 8; ++a) EXPECT_EQ(placed.atoms[a].z, mid.coords[a].z);
  // No box height: the plain mean; no finite atom: 0.
  EXPECT_DOUBLE_EQ(lipid_midplane_reference(f.coords, lipids, 1.0, 0.0), 5.0);
  EXPECT_EQ(lipid_midplane_reference(frame({{NAN, NAN, NAN}}).coords,
                                     *build_lipid_residues(residues(1, 1), sel({0})), 1.0, 10),
            0.0);
}

TEST(LipidMembrane, MembraneThickness) {
  core::System s = residues(2, 1);
  Frame f = frame({{1, 1, 7}, {2, 2, 3}});
  LipidMembraneThicknessPlan p(sel({0, 1}));
  p.leaflets = {1, -1};
  p.n_rows = 2;
  p.n_cols = 1;
  auto t = table(p, s, {f, f});
  expect_values(t.values, {4, 4});
  EXPECT_EQ(t.residue_ids, (std::vector<std::int32_t>{0}));
  p.leaflets = {1, 1};
  expect_values(table(p, s, {f}).values, {kNaN});
  p.leaflets = {1, 1, -1, -1};
  p.n_cols = 2;
  EXPECT_EQ(run_error(p, s, {f, f, f}),
            "mismatch: leaflet data does not cover requested frame/residue");
  p.n_rows = 3;
  EXPECT_EQ(run_error(p, s, {f}),
            "mismatch: lipid_membrane_thickness leaflets must have shape (n_residues, n_frames) or "
            "(n_residues, 1)");
}

TEST(LipidMembrane, Registration) {
  // Four residues of one atom each, upper and lower selections equal.
  core::System s = residues(4, 1);
  Frame f = frame({{1, 1, 7}, {6, 6, 7}, {1, 1, 3}, {6, 6, 3}});
  LipidRegistrationPlan p(sel(range(0, 4)), sel(range(0, 4)));
  p.leaflets = {1, 1, -1, -1};
  p.n_rows = 4;
  p.n_cols = 1;
  lipid_registration_plan_configure(p, 2);
  expect_values(table(p, s, {f}).values, {1});
  p.gaussian_sd = 2.0;
  expect_values(table(p, s, {f}).values, {1});
  // Upper in cells 0 and 3, lower in cells 1 and 2: anti-registered.
  expect_values(table(p, s, {frame({{1, 1, 7}, {6, 6, 7}, {1, 6, 3}, {6, 1, 3}})}).values, {-1});
  p.bins = 1;
  expect_values(table(p, s, {f}).values, {kNaN});
  // A kernel far wider than the grid is refused before it is evaluated.
  p.bins = 2;
  p.gaussian_sd = 1e9;
  EXPECT_NE(run_error(p, s, {f}).find("lipid_registration smoothing radius"), std::string::npos);

  // Two atoms of each of residues 5 and 6, the selections taking one each
  // (in the lists' residue order): accepted. In residues 5, 6, 6, 5 the
  // last 5 is a residue of its own, so the lists differ.
  core::System pairs = lipid_system({5, 5, 6, 6});
  LipidRegistrationPlan q(sel({0, 2}), sel({1, 3}));
  q.leaflets = {1, -1};
  q.n_rows = 2;
  q.n_cols = 1;
  EXPECT_EQ(run_error(q, pairs, {frame({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}})}),
            "no error");
  core::System swapped = lipid_system({5, 6, 6, 5});
  q = LipidRegistrationPlan(sel({0, 1}), sel({2, 3}));
  q.leaflets = {1, -1};
  q.n_rows = 2;
  q.n_cols = 1;
  EXPECT_EQ(run_error(q, swapped, {}),
            "mismatch: lipid_registration upper/lower selections must have matching residue order");
  q.n_rows = 3;
  EXPECT_EQ(run_error(q, swapped, {}),
            "mismatch: lipid_registration selections and leaflets must cover the same residues");
  LipidRegistrationPlan w(sel({0}), sel({1}));
  w.leaflets = {1};
  w.n_rows = 1;
  w.n_cols = 1;
  EXPECT_EQ(run_error(w, swapped, {}),
            "mismatch: lipid_registration upper/lower selections must have matching residue order");
}

TEST(LipidMembrane, SmoothingKeepsMassAndUniformity) {
  std::vector<double> g{1, 0, 0, 0, 0, 0, 0, 0, 0};
  auto s = smooth_grid_periodic(g, 3, 0.8);
  double total = 0;
  for (double v : s) total += v;
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_GT(s[0], s[1]);
  EXPECT_EQ(smooth_grid_periodic(g, 3, 0.0), g);
}

// ---- contacts ----

TEST(LipidContacts, ChainPeriodicAndExactCutoff) {
  core::System s = residues(3, 1);
  // A - B - C along x, 1.5 apart, cutoff 2: A and C do not touch.
  Frame chain = frame({{1, 5, 5}, {2.5f, 5, 5}, {4, 5, 5}});
  LipidNeighbourPlan n(sel({0, 1, 2}));
  n.cutoff = 2.0;
  expect_values(table(n, s, {chain}).values, {1, 2, 1});
  LipidLargestClusterPlan c(sel({0, 1, 2}));
  c.cutoff = 2.0;
  expect_values(table(c, s, {chain}).values, {3});
  // 9 apart through a box of 10 is 1 apart.
  core::System two = residues(2, 1);
  Frame wrap = frame({{0.5f, 5, 5}, {9.5f, 5, 5}});
  LipidNeighbourMatrixPlan m(sel({0, 1}));
  m.cutoff = 2.0;
  auto t = table(m, two, {wrap});
  EXPECT_EQ(t.n_rows, 4u);
  EXPECT_EQ(t.residue_ids.size(), 2u);
  expect_values(t.values, {0, 1, 1, 0});
  m.cutoff = 1.0;  // exactly at the cutoff: in contact
  expect_values(table(m, two, {wrap}).values, {0, 1, 1, 0});
  m.cutoff = 0.999;
  expect_values(table(m, two, {wrap}).values, {0, 0, 0, 0});
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    n.cutoff = bad;
    EXPECT_EQ(run_error(n, s, {}), "parse error: lipid_neighbours cutoff must be > 0");
    m.cutoff = bad;
    EXPECT_EQ(run_error(m, two, {}), "parse error: lipid_neighbour_matrix cutoff must be > 0");
    c.cutoff = bad;
    EXPECT_EQ(run_error(c, s, {}), "parse error: lipid_largest_cluster cutoff must be > 0");
  }
  core::System one = residues(1, 1);
  LipidLargestClusterPlan single(sel({0}));
  expect_values(table(single, one, {frame({{1, 1, 1}})}).values, {1});
}

TEST(LipidContacts, GridSearchEqualsAllPairs) {
  // Random multi-atom lipids, some coordinates outside the box: the grid
  // must find exactly the pairs the plain double loop finds.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-5.0f, 45.0f);
  const std::size_t n_lip = 120, per = 3;
  core::System s = residues(n_lip, per);
  std::vector<std::array<float, 3>> pts(n_lip * per);
  for (auto& p : pts) p = {u(rng), u(rng), u(rng) * 0.5f};
  const auto box = core::FrameBox::orthorhombic(40, 40, 20);
  Frame f = frame(pts, box);
  for (double scale : {1.0, 0.1}) {
    const double cutoff = 4.5 * scale;
    auto lipids = *build_lipid_residues(s, sel(range(0, n_lip * per)));
    std::vector<std::uint64_t> all(n_lip);
    for (std::size_t i = 0; i < n_lip; ++i) all[i] = i;
    LipidContactSearch search;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    search.contacts(f.coords, lipids, all, scale, cutoff, LipidBox{40, 40, 20}, got);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    const double L[3] = {40 * scale, 40 * scale, 20 * scale};
    for (std::uint32_t j = 0; j < n_lip; ++j)
      for (std::uint32_t k = j + 1; k < n_lip; ++k) {
        bool touch = false;
        for (auto a : lipids[j].atoms)
          for (auto b : lipids[k].atoms) {
            auto p = lipid_atom(f.coords, a, scale), q = lipid_atom(f.coords, b, scale);
            const double dx = lipid_nearest_image(p.x - q.x, L[0]),
                         dy = lipid_nearest_image(p.y - q.y, L[1]),
                         dz = lipid_nearest_image(p.z - q.z, L[2]);
            touch = touch || dx * dx + dy * dy + dz * dz <= cutoff * cutoff;
          }
        if (touch) want.emplace_back(j, k);
      }
    EXPECT_EQ(got, want);
    EXPECT_GT(want.size(), 10u);
  }
}

TEST(LipidContacts, MatrixTableLimit) {
  // 46,341 lipids make a matrix of more than 2^31 entries per frame: refused
  // at init instead of exhausting memory.
  core::System s = residues(46341, 1);
  LipidNeighbourMatrixPlan m(sel(range(0, 46341)));
  EXPECT_EQ(run_error(m, s, {}),
            "mismatch: lipid_neighbour_matrix table of 2147488281 values exceeds the limit of "
            "2147483648");
}

// ---- area ----

TEST(LipidArea, VoronoiCells) {
  auto one = periodic_voronoi_areas(std::vector<double>{3}, std::vector<double>{4}, 10, 8);
  EXPECT_DOUBLE_EQ(one[0], 80);
  auto two = periodic_voronoi_areas(std::vector<double>{0, 5}, std::vector<double>{0, 0}, 10, 8);
  EXPECT_NEAR(two[0], 40, 1e-9);
  EXPECT_NEAR(two[1], 40, 1e-9);
  // Coincident sites do not clip each other.
  auto same = periodic_voronoi_areas(std::vector<double>{2, 2}, std::vector<double>{2, 2}, 10, 8);
  EXPECT_DOUBLE_EQ(same[0], 80);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> xs(200), ys(200);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    xs[i] = u(rng) * 37;
    ys[i] = u(rng) * 23;
  }
  auto a = periodic_voronoi_areas(xs, ys, 37, 23);
  double total = 0;
  for (double v : a) {
    total += v;
    EXPECT_GT(v, 0);
  }
  EXPECT_NEAR(total, 37.0 * 23.0, 1e-6);
  // The grid search finds the cells the walk over all sites finds, also for
  // clustered sites and a narrow box.
  for (const auto& [lx, ly, spread] :
       {std::tuple{37.0, 23.0, 1.0}, {60.0, 6.0, 0.2}, {40.0, 40.0, 0.05}}) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      xs[i] = u(rng) * lx * spread;
      ys[i] = u(rng) * ly;
    }
    auto fast = periodic_voronoi_areas(xs, ys, lx, ly);
    auto all = periodic_voronoi_areas_all_sites(xs, ys, lx, ly);
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(fast[i], all[i], 1e-9 * lx * ly) << i;
  }
}

TEST(LipidArea, PlanLabelsAndFrames) {
  core::System s = residues(3, 2);
  Frame f = frame({{1, 1, 7}, {6, 1, 7}, {2, 2, 3}, {3, 3, 3}, {8, 8, 5}, {9, 9, 5}});
  LipidAreaPlan p(sel(range(0, 6)));
  p.leaflets = {1, -1, 0};
  p.n_rows = 3;
  p.n_cols = 1;
  // Residue 1's two atoms split the upper leaflet: together the whole box.
  expect_values(table(p, s, {f}).values, {100, 100, kNaN}, 1e-4f);
  p.leaflets = {1, 1, 2};
  auto shared = table(p, s, {f}).values;
  EXPECT_NEAR(shared[0] + shared[1], 100, 1e-4);
  EXPECT_TRUE(std::isnan(shared[2]));
  p.leaflets = {1, 1, 1, -1, -1, -1, 1, 1, 1};
  p.n_cols = 3;
  EXPECT_EQ(run_error(p, s, {f, f, f, f}),
            "mismatch: lipid_area processed more frames than provided in leaflets");
  p.n_rows = 2;
  EXPECT_EQ(
      run_error(p, s, {f}),
      "mismatch: lipid_area leaflets must have shape (n_residues, n_frames) or (n_residues, 1)");
}

// ---- order, tilt, MSD ----

TEST(LipidOrder, SccBondsAndNormals) {
  core::System s = residues(4, 2);
  // Bonds along z, along x, along (1, 1, 1) (cos^2 = 1/3), and of length 0.
  Frame f = frame(
      {{1, 1, 1}, {1, 1, 2}, {1, 1, 1}, {2, 1, 1}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {3, 3, 3}});
  LipidSccPlan p(sel(range(0, 8)));
  // z: 1; x: -0.5; magic angle: 0; zero-length bond only: NaN.
  expect_values(table(p, s, {f}).values, {1, -0.5f, 0, kNaN});
  LipidSccPlan single(sel({0, 2}));
  expect_values(table(single, s, {f}).values, {kNaN, kNaN});
  std::vector<float> normals{0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1};
  lipid_scc_plan_configure(p, normals, 4, 1);
  expect_values(table(p, s, {f, f}).values, {kNaN, kNaN, 1, 1, 0, 0, kNaN, kNaN});
  lipid_scc_plan_configure(p, std::vector<float>(24, 1.0f), 4, 2);
  EXPECT_EQ(run_error(p, s, {f, f, f}),
            "mismatch: lipid_scc processed more frames than provided in normals");
  lipid_scc_plan_configure(p, normals, 3, 1);
  EXPECT_EQ(run_error(p, s, {f}),
            "mismatch: lipid_scc normals must have shape (n_residues, n_frames, 3) or (n_residues, "
            "1, 3)");
}

TEST(LipidOrder, TiltAngles) {
  core::System s = residues(5, 2);
  Frame f = frame({{1, 1, 2},
                   {1, 1, 1},
                   {1, 1, 1},
                   {1, 1, 2},
                   {2, 1, 1},
                   {1, 1, 1},
                   {3, 3, 3},
                   {3, 3, 3},
                   {7, 1, 1.4142135f},
                   {1, 1, 1}});
  // a above b: 0; below: 180; side by side: 90; same place: NaN; 0.6 box
  // lengths along x becomes -0.4: (-4, 0, 0.414) from z.
  LipidZAnglePlan p(sel({0, 2, 4, 6, 8}), sel({1, 3, 5, 7, 9}));
  auto t = table(p, s, {f});
  const float tilt =
      static_cast<float>(std::acos(0.4142135 / std::sqrt(16 + 0.4142135 * 0.4142135)) * 180 / M_PI);
  expect_values(t.values, {0, 180, 90, kNaN, tilt}, 1e-3f);
  EXPECT_EQ(t.residue_ids, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  p.degrees = false;
  expect_values(table(p, s, {f}).values,
                {0, float(M_PI), float(M_PI / 2), kNaN, tilt * float(M_PI / 180)}, 1e-5f);
  // Two atoms per residue in atom_a: rows are numbered.
  LipidZAnglePlan q(sel({0, 1, 2, 3}), sel({4, 5, 6, 7}));
  EXPECT_EQ(table(q, s, {f}).residue_ids, (std::vector<std::int32_t>{0, 1, 2, 3}));
  LipidZAnglePlan bad(sel({0, 1}), sel({2}));
  EXPECT_EQ(run_error(bad, s, {}),
            "mismatch: lipid_z_angles atom selections must have equal length");
  LipidZAnglePlan far(sel({0}), sel({99}));
  EXPECT_EQ(run_error(far, s, {}),
            "mismatch: selection index 99 out of bounds for trajectory with 10 atoms");
  // 1.6 box lengths is shifted once, to 0.6: the angle of (6, 0, 1) from z.
  core::System two = residues(2, 1);
  LipidZAnglePlan once(sel({0}), sel({1}));
  auto o = table(once, two, {frame({{17, 0, 1}, {1, 0, 0}})});
  expect_values(o.values, {static_cast<float>(std::acos(1 / std::sqrt(37.0)) * 180 / M_PI)}, 1e-3f);
}

TEST(LipidOrder, LateralMsd) {
  core::System s = residues(2, 1);
  std::vector<Frame> frames;
  for (int t = 0; t < 7; ++t)
    frames.push_back(frame({{float(t), 0, float(t)}, {float(t), 5, 0}}, core::FrameBox::none()));
  LipidMsdPlan p(sel({0}));
  auto t = table(p, s, frames);
  expect_values(t.values, {0, 1, 4, 9, 16, 25, 36});
  EXPECT_EQ(t.frames.size(), 7u);
  // Drift removal with a reference moving along: zero at every lag.
  lipid_msd_plan_configure(p, sel({1}));
  expect_values(table(p, s, frames).values, {0, 0, 0, 0, 0, 0, 0});
  lipid_msd_plan_configure(p, sel({}));
  expect_values(table(p, s, frames).values, {0, 1, 4, 9, 16, 25, 36});
  lipid_msd_plan_configure(p, sel({5}));
  EXPECT_EQ(run_error(p, s, frames),
            "mismatch: selection index 5 out of bounds for trajectory with 2 atoms");
  // The blocked loop matches the plain one on a random path.
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  std::vector<double> path(2 * 23);
  for (auto& v : path) v = g(rng);
  std::vector<float> got(23);
  lateral_msd_row(path, got);
  for (std::size_t tau = 0; tau < 23; ++tau) {
    double sum = 0;
    for (std::size_t o = 0; o + tau < 23; ++o) {
      const double dx = path[2 * (o + tau)] - path[2 * o],
                   dy = path[2 * (o + tau) + 1] - path[2 * o + 1];
      sum += dx * dx + dy * dy;
    }
    EXPECT_EQ(got[tau], static_cast<float>(sum / double(23 - tau)));
  }
}

// ---- curved leaflets ----

TEST(LipidCurved, GroupsFallbackAndTies) {
  // Two flat sheets of 4 single-atom lipids, 1 apart within a sheet and 5
  // apart between sheets; cutoff 1.5.
  core::System s = residues(9, 1);
  Frame f = frame({{1, 1, 7},
                   {2, 1, 7},
                   {1, 2, 7},
                   {2, 2, 7},
                   {1, 1, 2},
                   {2, 1, 2},
                   {1, 2, 2},
                   {2, 2, 2},
                   {8, 8, 5.5f}},
                  core::FrameBox::orthorhombic(20, 20, 20));
  LipidCurvedLeafletPlan p = lipid_curved_leaflet_plan_new(sel(range(0, 9)), 1.5);
  // The lower sheet lies farther from the box centre: outer, +1. The lone
  // lipid lies nearer the upper sheet.
  auto t = table(p, s, {f});
  expect_values(t.values, {-1, -1, -1, -1, 1, 1, 1, 1, -1});
  // One connected membrane: the flat fallback by mean centre height.
  p.cutoff = 10.0;
  auto fb = table(p, s, {f});
  expect_values(fb.values, {1, 1, 1, 1, -1, -1, -1, -1, 1});
  // Midplane lipids (residue 9) stay 0 in the fallback, whatever the cutoff.
  lipid_curved_leaflet_plan_configure(p, sel({8}), 100.0);
  expect_values(table(p, s, {f}).values, {1, 1, 1, 1, -1, -1, -1, -1, 0});
  p.cutoff = 1.5;
  // Within the cutoff of both sheets: 0.
  expect_values(table(p, s, {f}).values, {-1, -1, -1, -1, 1, 1, 1, 1, 0});
  // Nearer than 9 to the upper sheet only: -1.
  p.midplane_cutoff = 9.0;
  expect_values(table(p, s, {f}).values, {-1, -1, -1, -1, 1, 1, 1, 1, -1});
  p.midplane_cutoff = 3.0;  // near neither
  expect_values(table(p, s, {f}).values, {-1, -1, -1, -1, 1, 1, 1, 1, 0});
  // Sheets symmetric about the box centre: the higher group is outer.
  core::System sym = residues(2, 1);
  LipidCurvedLeafletPlan q = lipid_curved_leaflet_plan_new(sel({0, 1}), 1.0);
  expect_values(
      table(q, sym, {frame({{10, 10, 5}, {10, 10, 15}}, core::FrameBox::orthorhombic(20, 20, 20))})
          .values,
      {-1, 1});
  lipid_curved_leaflet_plan_configure(q, sel({0, 1}), 0.0);
  EXPECT_EQ(
      run_error(q, sym,
                {frame({{10, 10, 5}, {10, 10, 15}}, core::FrameBox::orthorhombic(20, 20, 20))}),
      "mismatch: lipid_curved_leaflets static selection is empty");
  q.midplane_cutoff = -1;
  EXPECT_EQ(run_error(q, sym, {}),
            "parse error: lipid_curved_leaflets midplane_cutoff must be >= 0");
  q.cutoff = 0;
  EXPECT_EQ(run_error(q, sym, {}), "parse error: lipid_curved_leaflets cutoff must be > 0");
}

TEST(LipidCurved, VesicleOuterLeafletIsUpper) {
  // Points on two concentric spheres around the box centre.
  std::vector<std::array<float, 3>> pts;
  const int n = 400;
  for (double r : {20.0, 12.0})
    for (int i = 0; i < n; ++i) {
      const double z = 1 - 2 * (i + 0.5) / n, rho = std::sqrt(1 - z * z),
                   phi = i * 2.399963229728653;
      pts.push_back({float(40 + r * rho * std::cos(phi)), float(40 + r * rho * std::sin(phi)),
                     float(40 + r * z)});
    }
  core::System s = residues(2 * n, 1);
  LipidCurvedLeafletPlan p = lipid_curved_leaflet_plan_new(sel(range(0, 2 * n)), 5.0);
  auto t = table(p, s, {frame(pts, core::FrameBox::orthorhombic(80, 80, 80))});
  for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(t.values[i], i < n ? 1.0f : -1.0f) << i;
}
}  // namespace lipid_test

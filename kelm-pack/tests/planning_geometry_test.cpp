#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/planning_geometry.hpp"

namespace planning_geometry_test {

using namespace kelm::pack::agent;
using kelm::topology::TopologyGraph;

namespace {

void expect_vec(const Vec3& got, const Vec3& want, float tol = 1e-5f) {
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], tol) << "axis " << a;
}

void expect_region(const RegionBox& r, const Vec3& lo, const Vec3& hi, float tol = 1e-4f) {
  expect_vec(r.min, lo, tol);
  expect_vec(r.max, hi, tol);
}

kelm::topology::Atom atom(std::int32_t resid, Vec3 p) {
  kelm::topology::Atom a;
  a.resid = resid;
  a.position = p;
  return a;
}

TopologyGraph path_graph(std::vector<std::uint64_t> ids, std::vector<kelm::topology::Atom> atoms) {
  TopologyGraph g;
  kelm::topology::AlignmentPath p;
  p.residue_ids = std::move(ids);
  g.alignment_paths.push_back(p);
  g.atoms = std::move(atoms);
  return g;
}

}  // namespace

TEST(PackPlanningGeometry, RotationBetweenDirections) {
  const float h = std::sqrt(0.5f);
  struct Case {
    Vec3 from, to;
    Quat want;
  };
  const Case cases[] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, h, h}},      // quarter turn about +z
      {{0, 0, 2}, {0, 0, 5}, {0, 0, 0, 1}},      // same direction
      {{1, 0, 0}, {1, 1e-4f, 0}, {0, 0, 0, 1}},  // within the threshold
      {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1, 0}},     // opposite: axis a x (0,1,0)
      {{0, 0, 1}, {0, 0, -1}, {0, 1, 0, 0}},     // opposite: axis a x (1,0,0)
      {{0, 0, 0}, {0, 0, 1}, {0, 0, 0, 1}},      // zero length counts as +z
  };
  for (const auto& c : cases) {
    const Quat q = pack_rotation_between(c.from, c.to);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.want[i], 1e-6f) << i;
  }
}

TEST(PackPlanningGeometry, NormalizedRegionBox) {
  struct Case {
    float len, lo, hi, want_lo, want_hi;
  };
  const Case cases[] = {
      {50, 10, 11, 10, 16},   // widened to 0.12 L = 6
      {50, 48, 49, 44, 50},   // widened inward from the wall
      {50, 20, 10, 20, 26},   // min above max keeps min
      {100, 10, 11, 10, 18},  // width capped at 8
      {10, 3, 3.5f, 3, 5},    // width raised to 2
      {1, 0, 1, -1, 1},       // a box under 2 Å leaves the box
      {50, -5, 70, 0, 50},    // clamped
  };
  for (const auto& c : cases) {
    const auto r = pack_normalize_region_box({c.lo, 0, 0}, {c.hi, 50, 50}, {c.len, 50, 50});
    EXPECT_FLOAT_EQ(r.min[0], c.want_lo) << c.len << " " << c.lo << " " << c.hi;
    EXPECT_FLOAT_EQ(r.max[0], c.want_hi) << c.len << " " << c.lo << " " << c.hi;
  }
  // A NaN corner still gives a region of the minimum width.
  const auto r = pack_normalize_region_box({NAN, 0, 0}, {11, 50, 50}, {50, 50, 50});
  EXPECT_FLOAT_EQ(r.max[0] - r.min[0], 6.0f);
}

TEST(PackPlanningGeometry, ShellFaceSlabs) {
  const Vec3 box{100, 100, 100};
  // Four copies across z: even copies at the low face, odd at the high face,
  // copies 0/1 and 2/3 sharing one band along x.
  expect_region(pack_shell_face_region(box, 2, 0, 4, 0.2f, 0.06f), {6, 6, 6}, {50, 94, 23.6f});
  expect_region(pack_shell_face_region(box, 2, 1, 4, 0.2f, 0.06f), {6, 6, 76.4f}, {50, 94, 94});
  expect_region(pack_shell_face_region(box, 2, 2, 4, 0.2f, 0.06f), {50, 6, 6}, {94, 94, 23.6f});
  expect_region(pack_shell_face_region(box, 2, 3, 4, 0.2f, 0.06f), {50, 6, 76.4f}, {94, 94, 94});
  // One copy: its band spans the whole inner extent of the next axis.
  expect_region(pack_shell_face_region(box, 0, 0, 1, 0.24f, 0.06f), {6, 6, 6}, {27.12f, 94, 94});
  // Inner box of a 2 Å box with margin 0.2 is 0.4 .. 2.4 before clamping.
  const auto small = pack_shell_face_region({2, 2, 2}, 0, 0, 1, 0.2f, 0.2f);
  expect_region(small, {0, 0, 0}, {2, 2, 2});
}

TEST(PackPlanningGeometry, CoreGrid) {
  for (auto [n, k] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 1}, {1, 1}, {5, 2}, {8, 2}, {9, 3}, {27, 3}, {64, 4}, {1000, 10}})
    EXPECT_EQ(pack_core_grid_side(n), k) << n;
  const Vec3 box{100, 100, 100};
  // n = 5: 2x2x2 grid, copy 4 takes cell (0, 0, 1).
  expect_region(pack_core_grid_region(box, 4, 5, 0.16f), {16, 16, 50}, {50, 50, 84});
  // n = 9: 3x3x3 grid, copies 0..8 fill the lowest z layer; copy 8 is (2, 2, 0).
  const auto r = pack_core_grid_region(box, 8, 9, 0.2f);
  expect_region(r, {60, 60, 20}, {80, 80, 40});
  // Inner extent of a 10 Å box with margin 0.2 is 2 .. 8.
  expect_region(pack_core_grid_region({10, 10, 10}, 0, 1, 0.2f), {2, 2, 2}, {8, 8, 8});
}

TEST(PackPlanningGeometry, AxisSlabs) {
  const Vec3 box{40, 40, 40};
  expect_region(pack_region_axis_slab(box, 2, 0, 4, 0.1f), {4, 4, 4}, {36, 36, 12});
  expect_region(pack_region_axis_slab(box, 2, 3, 4, 0.1f), {4, 4, 28}, {36, 36, 36});
  // Beyond the last slab: starts at 44, keeps 36, then is clamped and widened.
  expect_region(pack_region_axis_slab(box, 2, 5, 4, 0.1f), {4, 4, 35.2f}, {36, 36, 40});
  // n = 0 behaves as one slab over the whole inset.
  EXPECT_EQ(pack_region_axis_slab(box, 1, 0, 0, 0.1f), pack_region_axis_slab(box, 1, 0, 1, 0.1f));
  expect_region(pack_region_axis_slab(box, 1, 0, 0, 0.1f), {4, 4, 4}, {36, 36, 36});
}

TEST(PackPlanningGeometry, WaterCountForDensity) {
  IonRegistry ions;
  ions.by_alias["na+"] = IonSpeciesRecord{"Na+", "na+.pdb", "Na", 22.99, 1};
  // 1000 Å^3 of water at 1 g/cm3: 602.2 amu, 33.4 molecules.
  EXPECT_EQ(pack_water_count_for_density({10, 10, 10}, 1.0f, 0.0, ions, {}).value(), 33u);
  EXPECT_EQ(
      pack_water_count_for_density({10, 10, 10}, 1.0f, 18.01528 * 3, ions, {{"Na+", 1}}).value(),
      29u);
  EXPECT_EQ(pack_water_count_for_density({10, 10, 10}, 1.0f, 1e6, ions, {}).value(), 0u);
  auto bad = pack_water_count_for_density({10, 10, 10}, 1.0f, 0.0, ions, {{"Xx", 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid config: unsupported ion species 'Xx'");
}

TEST(PackPlanningGeometry, GraphSummaryAndPortClasses) {
  TopologyGraph g;
  g.build_plan.target_mode = kelm::topology::TargetMode::from_str("custom_mode");
  EXPECT_EQ(pack_topology_graph_summary(g).architecture, "linear");
  g.branch_points.resize(2);
  EXPECT_EQ(pack_graph_architecture(g), "branched");
  g.cycle_basis.resize(1);
  EXPECT_EQ(pack_graph_architecture(g), "branched_cyclic");
  g.branch_points.clear();
  EXPECT_EQ(pack_graph_architecture(g), "cyclic");

  for (auto c : {"acceptor", "donor", " acceptor", "   "}) {
    kelm::topology::OpenPort p;
    p.port_class = c;
    g.open_ports.push_back(p);
  }
  kelm::topology::PortPolicy pol;
  pol.port_class = "acceptor";
  g.port_policies.push_back(pol);
  g.port_policies.push_back({});  // no class
  EXPECT_EQ(pack_graph_port_classes(g),
            (std::vector<std::string>{" acceptor", "acceptor", "donor"}));
  const auto s = pack_topology_graph_summary(g);
  EXPECT_EQ(s.build_mode, "custom_mode");
  EXPECT_EQ(s.port_class_count, 3u);
  EXPECT_EQ(s.open_port_count, 4u);
  EXPECT_EQ(s.cycle_count, 1u);
  EXPECT_TRUE(pack_graph_port_classes(TopologyGraph{}).empty());
}

TEST(PackPlanningGeometry, ResiduePathDirection) {
  // Residue 1 centroid (1, 0, 0), residue 2 at (1, 3, 0): +y.
  const std::vector<kelm::topology::Atom> atoms{atom(1, {0, 0, 0}), atom(1, {2, 0, 0}),
                                                atom(2, {1, 3, 0})};
  expect_vec(pack_residue_path_direction(path_graph({1, 2}, atoms)).value(), {0, 1, 0});
  EXPECT_FALSE(pack_residue_path_direction(path_graph({5}, atoms)));
  EXPECT_FALSE(pack_residue_path_direction(path_graph({5, 9, 5}, atoms)));
  EXPECT_FALSE(pack_residue_path_direction(path_graph({1, 3}, atoms)));  // residue 3 has no atoms
  EXPECT_FALSE(pack_residue_path_direction(path_graph({}, atoms)));
  EXPECT_FALSE(pack_residue_path_direction(TopologyGraph{}));
  // Same centroids: +z.
  expect_vec(
      pack_residue_path_direction(path_graph({1, 2}, {atom(1, {1, 1, 1}), atom(2, {1, 1, 1})}))
          .value(),
      {0, 0, 1});
  // Only the first path counts; ids match on their low 32 bits.
  auto g = path_graph({1, (1ull << 32) | 2}, atoms);
  kelm::topology::AlignmentPath later;
  later.residue_ids = {2, 1};
  g.alignment_paths.push_back(later);
  expect_vec(pack_residue_path_direction(g).value(), {0, 1, 0});
}

TEST(PackPlanningGeometry, ComponentAxis) {
  // Atoms on a line along y: the principal axis is ±y.
  const std::vector<Vec3> line{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  const Vec3 a = pack_component_axis(nullptr, line);
  EXPECT_NEAR(std::fabs(a[1]), 1.0f, 1e-6f);
  EXPECT_NEAR(a[0], 0.0f, 1e-6f);
  EXPECT_NEAR(a[2], 0.0f, 1e-6f);
  // A graph whose path gives no direction falls back to the positions.
  const TopologyGraph no_path = path_graph({5}, {});
  EXPECT_EQ(pack_component_axis(&no_path, line), a);
  // A graph with a path wins over the positions.
  const TopologyGraph g = path_graph({1, 2}, {atom(1, {0, 0, 0}), atom(2, {0, 0, -4})});
  expect_vec(pack_component_axis(&g, line), {0, 0, -1});
  // Empty positions give a unit vector, never NaN.
  const Vec3 e = pack_component_axis(nullptr, {});
  EXPECT_NEAR(std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]), 1.0f, 1e-5f);
}

TEST(PackPlanningGeometry, ComponentFieldPath) {
  auto req = [](std::string_view text) { return kelm::common::json_parse(text).value(); };
  const auto comps = req(R"({"components":[{}],"polymer_build":{}})");
  EXPECT_EQ(pack_component_field_path(comps, 2, "source"), "components[2].source");
  EXPECT_EQ(pack_component_field_path(comps, 2, "/topology_graph/"),
            "components[2].topology_graph");
  EXPECT_EQ(pack_component_field_path(comps, 2, ""), "components[2]");
  EXPECT_EQ(pack_component_field_path(req(R"({"polymer_build":{}})"), 7, "source"),
            "polymer_build.source");
  EXPECT_EQ(pack_component_field_path(req(R"({"solute":{}})"), 0, "source"), "solute.source");
  EXPECT_FALSE(pack_component_field_path(req(R"({"solute":null})"), 0, "source"));
}

TEST(PackPlanningGeometry, TemplateSummary) {
  EXPECT_DOUBLE_EQ(pack_element_mass(" na"), 22.99);
  EXPECT_DOUBLE_EQ(pack_element_mass(" Cl "), 35.45);
  EXPECT_DOUBLE_EQ(pack_element_mass("Fe"), 55.845);
  EXPECT_DOUBLE_EQ(pack_element_mass("BR"), 79.904);
  EXPECT_DOUBLE_EQ(pack_element_mass("I"), 126.904);
  EXPECT_DOUBLE_EQ(pack_element_mass("C"), 12.011);
  // Virtual sites and dummies name no element and weigh nothing.
  for (const char* v : {"", "M", "L", "E", "X", "Du"}) EXPECT_DOUBLE_EQ(pack_element_mass(v), 0.0);

  const auto dir =
      std::filesystem::temp_directory_path() / ("kelm_pack_tpl_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pdb = (dir / "t.pdb").string();
  {
    std::ofstream f(pdb);
    // Residue 1 ALA in chains A and B (two residues), two atoms of one residue in A.
    f << "ATOM      1  N   ALA A   1       0.000   0.000   0.000  1.00  0.00           N\n"
         "ATOM      2  CA  ALA A   1       1.000   0.000   0.000  1.00  0.00           C\n"
         "ATOM      3  N   ALA B   1       0.000   2.000   0.000  1.00  0.00           N\n"
         "ATOM      4  O   HOH B   2       0.000   0.000   3.000  1.00  0.00           O\n"
         "END\n";
  }
  auto s = pack_template_summary(pdb, std::nullopt);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->atom_count, 4u);
  EXPECT_EQ(s->chain_count, 2u);
  EXPECT_EQ(s->residue_name_counts, (std::map<std::string, std::uint64_t>{{"ALA", 2}, {"HOH", 1}}));
  EXPECT_NEAR(s->total_mass_amu, 14.007 * 2 + 12.011 + 15.999, 1e-9);
  expect_vec(s->positions[3], {0, 0, 3});
  EXPECT_EQ(s->structure.atoms.size(), 4u);
  EXPECT_TRUE(s->massless_atoms.empty());

  // A TIP4P water: the virtual site weighs nothing and is listed.
  const auto gro = (dir / "tip4p.gro").string();
  {
    std::ofstream f(gro);
    f << "tip4p\n    4\n"
         "    1SOL     OW    1   0.000   0.000   0.000\n"
         "    1SOL    HW1    2   0.096   0.000   0.000\n"
         "    1SOL    HW2    3  -0.024   0.093   0.000\n"
         "    1SOL     MW    4   0.001   0.001   0.000\n"
         "   1.00000   1.00000   1.00000\n";
  }
  auto w = pack_template_summary(gro, std::nullopt);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_NEAR(w->total_mass_amu, 15.999 + 2 * 1.008, 1e-9);
  EXPECT_EQ(w->massless_atoms, (std::vector<std::string>{"MW"}));

  auto bad = pack_template_summary((dir / "t.unknownext").string(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "parse error: unsupported input format: unknownext");
  std::filesystem::remove_all(dir);

  using V = std::variant<std::monostate, std::string, std::vector<std::string>>;
  EXPECT_EQ(pack_collapse_string_set({"b", "a"}), V(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pack_collapse_string_set({"a"}), V(std::string("a")));
  EXPECT_EQ(pack_collapse_string_set({}), V(std::monostate{}));
}
}  // namespace planning_geometry_test

/*
 * Runs the planning stage on small JSON requests and made-up components, and checks the totals,
 * box, structure entries, ion and water counts, and JSON record that come out. Some tests call a
 * single step directly, with totals computed before the box and alignment done before the entries.
 * The others use the fixture, which points the data directory at the source tree, loads the ion
 * catalogue named by the request and then plans everything in one call. Failures are compared as
 * full error text, so the wording of messages is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/planning.hpp"

namespace planning_test {

using namespace kelm::pack::agent;
using namespace kelm::common;
using kelm::pack::PackResult;

namespace {

// A read request with the given environment members (JSON text without braces).
JsonValue request(std::string_view environment, std::string_view extra = "") {
  // The doubled braces are fmt escapes for literal ones. The environment text lands inside its own
  // braces, while extra follows the closed outputs object and so has to begin with a comma.
  const std::string text = fmt::format(
      R"({{"schema_version":"kelm-pack.agent.v1","solute":{{"path":"s.pdb"}},"environment":{{{}}},)"
      R"("outputs":{{"coordinates":"out/sys.pdb","manifest":"out/m.json"}}{}}})",
      environment, extra);
  auto v = json_parse(text);
  EXPECT_TRUE(v) << text;
  // A failed parse is replaced by a null value. The checks are EXPECT, not ASSERT, because ASSERT
  // returns without a value and cannot be used in a function that returns one.
  auto r = pack_read_request_from_value(v ? *v : JsonValue());
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

// Returns a reference into req, so req must be a named variable that outlives it. The member is
// dereferenced unchecked, which holds because request() writes it itself.
const JsonValue& env(const JsonValue& req) { return *req.find("environment"); }

// A component whose template is the corners of a w × h × d box.
ResolvedComponent comp(std::string name, std::uint64_t count, Vec3 size = {10, 20, 30}) {
  ResolvedComponent c;
  c.name = std::move(name);
  c.count = count;
  c.source_kind = "artifact";
  c.kind = "assembly";
  c.path = c.name + ".pdb";
  // Two opposite corners are enough to fix the bounds. Positions, atom count and mass are
  // independent fields, so a test that changes one, for example by clearing the positions, leaves
  // the others as they are.
  c.structure.positions = {{0, 0, 0}, size};
  c.structure.atom_count = 2;
  c.structure.total_mass_amu = 24.022;
  c.source_artifact =
      JsonValue(JsonObject{{"kind", JsonValue("assembly")}, {"path", JsonValue(c.path)}});
  return c;
}

ResolvedComponent charged(std::string name, std::uint64_t count, float q,
                          std::optional<std::string> source = {}) {
  // A component can have a charge without a source. The list of source kinds is filled only when a
  // source is given, so both situations can be tested.
  ResolvedComponent c = comp(std::move(name), count);
  c.per_instance_net_charge_e = q;
  c.charge_source = source;
  if (source) c.charge_source_kinds = {*source};
  return c;
}

// Gives "ok" for a success, so a call that should have failed shows up as a text mismatch and no
// absent error is read.
std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

// A missing key yields a shared null, which lets lookups be nested without checks. The null is
// static because a reference is returned. A missing member and an explicit null look the same
// through this helper, so tests that must tell them apart compare the written JSON.
const JsonValue& at(const JsonValue& v, std::string_view key) {
  static const JsonValue null;
  const JsonValue* m = v.find(key);
  return m ? *m : null;
}

class PackPlanning : public ::testing::Test {
 protected:
  // The two registry variables are cleared so that settings in the caller's shell cannot change
  // the ion and salt tables. The data directory is overwritten even when already set, because
  // solvent paths are compared with it.
  void SetUp() override {
    ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
    ::unsetenv("KELM_MD_ION_REGISTRY");
    ::unsetenv("KELM_MD_SALT_REGISTRY");
  }
  void TearDown() override { ::unsetenv("KELM_MD_PACK_DATA_DIR"); }

  // A request without ions passes null to the loader. On failure an empty catalogue is returned,
  // so the test continues and reports the load error next to its own.
  ChemistryCatalog catalog_for(const JsonValue& req) {
    auto c = pack_load_chemistry_catalog(at(env(req), "ions"));
    EXPECT_TRUE(c) << err(c);
    return c ? *c : ChemistryCatalog{};
  }
  // The catalogue is built from the same request that is planned, so the two cannot disagree.
  // Without a policy argument no morphology placements are made.
  PackResult<PackBuildPlan> plan(const JsonValue& req, std::vector<ResolvedComponent> comps,
                                 MorphologyPolicyFn policy = nullptr) {
    return pack_plan_components(req, catalog_for(req), std::move(comps), policy);
  }
};

// Stands in for the real placement policy. It answers only for components with a graph, which lets
// tests tell typed from untyped handling by the presence of a constraint and a hint. The copy
// index k counts from 0, the reported instance_index from 1.
std::optional<MorphologyPlacement> stub_policy(const ResolvedComponent& c,
                                               const TopologyCohortCounts&, std::string_view mode,
                                               const Vec3& box, const std::optional<Vec3>&,
                                               std::uint64_t k, std::uint64_t n) {
  if (!c.graph) return std::nullopt;
  const auto r = pack_core_grid_region(box, k, n, 0.1f);
  sylo::core::ConstraintSpec spec;
  spec.shape = sylo::core::ShapeSpec::Box{r.min, r.max};
  spec.mode = sylo::core::ConstraintMode::Inside;
  return MorphologyPlacement{
      {spec},
      JsonValue(JsonObject{{"instance_index", JsonValue(k + 1)},
                           {"morphology_mode", JsonValue(std::string(mode))}})};
}

}  // namespace

TEST(PackPlanningTotals, SumsWeightedByCount) {
  // Two copies with 3 ALA each and one copy with 1 ALA give 7; the atoms are 2 * 2 + 1 * 2 = 6.
  auto a = comp("a", 2);
  a.structure.residue_name_counts = {{"ALA", 3}};
  a.structure.chain_count = 0;
  auto b = comp("b", 1);
  b.structure.residue_name_counts = {{"ALA", 1}, {"GLY", 2}};
  b.structure.chain_count = 0;
  auto t = pack_component_totals({a, b});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->residue_name_counts, (std::map<std::string, std::uint64_t>{{"ALA", 7}, {"GLY", 2}}));
  EXPECT_EQ(t->total_chains, 1u);  // chain counts summing to 0
  EXPECT_EQ(t->total_atoms, 6u);
  EXPECT_NEAR(t->total_mass_amu, 3 * 24.022, 1e-9);
  // The real positions are kept only when there is one instance in all. With more than one, a
  // single point at the origin takes their place.
  EXPECT_EQ(t->lone_instance_positions, (std::vector<Vec3>{{0, 0, 0}}));
  EXPECT_EQ(pack_component_totals({comp("x", 1)})->lone_instance_positions,
            (std::vector<Vec3>{{0, 0, 0}, {10, 20, 30}}));
  EXPECT_EQ(pack_component_totals({comp("x", 2)})->lone_instance_positions,
            (std::vector<Vec3>{{0, 0, 0}}));

  // 2^40 copies of 2^40 atoms make 2^80, which must be refused and not wrapped around in 64 bits.
  auto huge = comp("h", 1ull << 40);
  huge.structure.atom_count = 1ull << 40;
  EXPECT_EQ(err(pack_component_totals({huge})),
            "invalid config: component totals exceed the 64-bit count range");
}

TEST(PackPlanningBox, Cases) {
  // Each case replaces the total mass with its own, so density cases do not depend on the two-atom
  // template.
  struct Case {
    std::string environment;
    std::vector<ResolvedComponent> comps;
    double mass;
    std::string want;  // "x,y,z policy basis" or the error
  };
  // The box object is left open on purpose: each case adds its shape, or nothing, and the closing
  // brace.
  const auto pad =
      R"("morphology":{"mode":"single_chain_solution"},"box":{"mode":"padding","padding_angstrom":5)";
  // A flat solute has no extent along z. It is counted as 0.001, so with 5 of padding on both
  // sides the box is 10.001 high and not degenerate.
  auto plane = comp("p", 1, {10, 20, 0});
  auto empty = comp("e", 1);
  // Used with an unknown box mode to fix the order of checks: the missing atoms are reported
  // before the mode is looked at.
  empty.structure.positions.clear();
  // Padding adds 5 on each side, and without a shape the longest side is used for all three. At a
  // target density the volume is mass * 1.66054 / density: 18015.28 amu at 1 g/cm3 is about 29915
  // cubic Å, a cube of side 31.043. In an orthorhombic box a lone solute passes on its 1:2:4
  // proportions, three copies give a cube, and a given size keeps its own proportions. With
  // explicit solvent the fixed box stays as it is, since water makes up the density.
  const Case cases[] = {
      {std::string(pad) + R"(,"shape":"orthorhombic"})", {comp("s", 1)}, 0, "20,30,40 padding -"},
      {std::string(pad) + "}", {comp("s", 1)}, 0, "40,40,40 padding -"},
      {std::string(pad) + R"(,"shape":"orthorhombic"})", {plane}, 0, "20,30,10.001 padding -"},
      {R"("box":{"mode":"fixed_size"})",
       {comp("s", 1)},
       0,
       "invalid config: fixed_size mode requires size_angstrom"},
      {R"("box":{"mode":"fixed_size","size_angstrom":[50,10,10]})",
       {comp("s", 1)},
       0,
       "50,50,50 fixed_size -"},
      {R"("box":{"mode":"grid"})",
       {comp("s", 1)},
       0,
       "invalid config: unsupported box mode 'grid'"},
      {R"("box":{"mode":"grid"})", {empty}, 0, "invalid config: solute has no atoms"},
      {R"("box":{"mode":"padding"},"morphology":{"mode":"amorphous_bulk","target_density_g_cm3":1.0})",
       {comp("s", 1)},
       18015.28,
       "31.04298,31.04298,31.04298 target_density_g_cm3 components_only"},
      {R"("box":{"mode":"padding","shape":"orthorhombic"},"morphology":{"mode":"amorphous_bulk","target_density_g_cm3":0.5})",
       {comp("s", 1, {10, 20, 40})},
       100000,
       "34.6255,69.2511,138.5021 target_density_g_cm3 components_only"},
      {R"("box":{"mode":"padding","shape":"orthorhombic"},"morphology":{"mode":"amorphous_bulk","target_density_g_cm3":0.5})",
       {comp("s", 3, {10, 20, 40})},
       100000,
       "69.2511,69.2511,69.2511 target_density_g_cm3 components_only"},
      {R"("box":{"mode":"padding"},"morphology":{"mode":"amorphous_bulk","target_density_g_cm3":0})",
       {comp("s", 1)},
       1,
       "invalid config: target_density_g_cm3 must be > 0"},
      {R"("box":{"mode":"padding"},"morphology":{"mode":"amorphous_bulk","target_density_g_cm3":-1})",
       {comp("s", 1)},
       1,
       "invalid config: target_density_g_cm3 must be > 0"},
      {R"("box":{"mode":"padding"},"morphology":{"mode":"amorphous_bulk"})",
       {comp("s", 1)},
       1,
       "invalid config: fixed_size mode requires size_angstrom"},
      {R"("box":{"mode":"fixed_size","size_angstrom":60},"solvent":{"mode":"explicit","model":"tip3p"},)"
       R"("morphology":{"mode":"amorphous_bulk","target_density_g_cm3":1.0})",
       {comp("s", 1)},
       1,
       "60,60,60 fixed_size fixed_box_with_explicit_solvent_fill"},
      {R"("box":{"mode":"fixed_size","size_angstrom":[60,60,30],"shape":"orthorhombic"},)"
       R"("morphology":{"mode":"amorphous_bulk","target_density_g_cm3":1.0})",
       {comp("s", 1)},
       18015.28 * 2,
       "49.27766,49.27766,24.63883 target_density_g_cm3 components_only"},
  };
  for (const auto& c : cases) {
    const JsonValue req = request(c.environment);
    std::optional<Vec3> size;
    if (const JsonValue* s = at(env(req), "box").find("size_angstrom"); s && !s->is_null())
      size = pack_parse_box_size(*s).value();
    auto totals = pack_component_totals(c.comps).value();
    // The mass is replaced after the totals are computed and before the box is resolved; the other
    // totals remain those of the components.
    totals.total_mass_amu = c.mass;
    auto r = pack_resolve_box(env(req), size, c.comps, totals);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else {
      const auto& rec = r->record;
      const JsonValue& basis = at(rec, "density_basis");
      got = fmt::format("{},{},{} {} {}", r->box[0], r->box[1], r->box[2],
                        std::get<std::string>(at(rec, "box_policy").storage()),
                        basis.is_null() ? "-" : std::get<std::string>(basis.storage()));
    }
    // The text is compared exactly first. Only when a box came back and one was expected, which
    // the comma in the wanted text shows, does the comparison fall back to a tolerance.
    if (got != c.want && r && c.want.find(',') != std::string::npos) {
      // Compare numbers within rounding of the printed digits.
      float x, y, z;
      ASSERT_EQ(std::sscanf(c.want.c_str(), "%f,%f,%f", &x, &y, &z), 3) << c.want;
      EXPECT_NEAR(r->box[0], x, 1e-3f) << c.environment;
      EXPECT_NEAR(r->box[1], y, 1e-3f) << c.environment;
      EXPECT_NEAR(r->box[2], z, 1e-3f) << c.environment;
      // The policy and the density basis, which follow the first space, still have to match
      // exactly.
      EXPECT_EQ(got.substr(got.find(' ')), c.want.substr(c.want.find(' '))) << c.environment;
    } else {
      EXPECT_EQ(got, c.want) << c.environment;
    }
  }
  // The single-chain record carries the solute's bounds and extent.
  const JsonValue req = request(std::string(pad) + R"(,"shape":"orthorhombic"})");
  // The 10 x 20 x 30 solute grows by 5 on each side to 20 x 30 x 40. The expected text has no
  // density_basis, which the loop above would have shown as "-".
  auto r = pack_resolve_box(env(req), std::nullopt, {comp("s", 1)},
                            pack_component_totals({comp("s", 1)}).value());
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json_write_compact(r->record),
      R"({"box_policy":"padding","box_shape":"orthorhombic","resolved_box_size_angstrom":[20.0,30.0,40.0],)"
      R"("solute_bounds_max":[10.0,20.0,30.0],"solute_bounds_min":[0.0,0.0,0.0],"solute_extent_angstrom":[10.0,20.0,30.0]})");
}

TEST(PackPlanningEntries, MorphologyModes) {
  const Vec3 box{40, 50, 60};
  // Amorphous: an untyped component keeps one entry; a typed one gets one per copy.
  auto water = comp("water", 500);
  auto polymer = comp("polymer", 3);
  // An empty graph is enough to make a component typed; its content does not matter here.
  polymer.graph.emplace();
  auto e =
      pack_component_entries({water, polymer}, "amorphous_bulk", std::nullopt, box, &stub_policy);
  ASSERT_TRUE(e) << err(e);
  // One entry for all 500 waters plus one for each of the 3 polymer copies. Splitting is needed
  // for typed components because each copy gets its own constraint.
  ASSERT_EQ(e->structures.size(), 4u);
  EXPECT_EQ(e->structures[0].name, "water");
  EXPECT_EQ(e->structures[0].count, 500u);
  EXPECT_TRUE(e->structures[0].rotate);
  EXPECT_TRUE(e->structures[0].constraints.empty());
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(e->structures[1 + k].name, fmt::format("polymer_{}", k + 1));
    EXPECT_EQ(e->structures[1 + k].count, 1u);
    EXPECT_EQ(e->structures[1 + k].constraints.size(), 1u);
  }
  EXPECT_EQ(e->hints.size(), 3u);

  // Single chain: one fixed entry per component at the box centre, the first named "solute".
  e = pack_component_entries({comp("polymer", 4), comp("other", 2)}, "single_chain_solution",
                             std::nullopt, box, nullptr);
  // The counts 4 and 2 are ignored in this mode: each component is placed once, without rotation,
  // at half the box size (20, 25, 30).
  ASSERT_TRUE(e);
  ASSERT_EQ(e->structures.size(), 2u);
  EXPECT_EQ(e->structures[0].name, "solute");
  EXPECT_EQ(e->structures[1].name, "other");
  for (const auto& s : e->structures) {
    EXPECT_EQ(s.count, 1u);
    EXPECT_TRUE(s.fixed);
    EXPECT_FALSE(s.rotate);
    EXPECT_EQ(s.positions, (std::vector<Vec3>{{20, 25, 30}}));
  }

  // Backbone aligned along z, four copies: fixed orientations spun by quarter turns.
  auto rod = comp("rod", 4, {0, 0, 10});
  // Replaces the corners set by comp(), so the long axis is x and alignment to z needs a real
  // rotation.
  rod.structure.positions = {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}};  // long along x
  std::vector<ResolvedComponent> comps{rod};
  // Returns the target axis, z when none is named, and stores the aligned angles in comps. It has
  // to run before the entries are made, which are built from these components.
  const Vec3 axis = pack_align_components(comps, std::nullopt).value();
  EXPECT_EQ(axis, (Vec3{0, 0, 1}));
  ASSERT_TRUE(comps[0].aligned_euler);
  e = pack_component_entries(comps, "backbone_aligned_bulk", axis, box, &stub_policy);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->structures.size(), 4u);
  // The rotation that brings the rod's own axis onto z, computed separately from the stored angles
  // so that the check does not rely on them.
  const auto q0 = pack_rotation_between(pack_component_axis(rod), axis);
  for (int k = 0; k < 4; ++k) {
    const auto& s = e->structures[k];
    EXPECT_EQ(s.name, fmt::format("rod_{}", k + 1));
    ASSERT_TRUE(s.rot_bounds);
    // Equal lower and upper bounds pin each angle, so the optimiser can move the copy but not turn
    // it out of alignment.
    for (const auto& b : *s.rot_bounds) EXPECT_EQ(b[0], b[1]);
    EXPECT_TRUE(s.constraints.empty());  // untyped: no placement
    // The copy's rotation carries the rod onto z, then turns it k quarter turns about z.
    const auto& rb = *s.rot_bounds;
    const auto q = sylo::core::euler_to_quaternion(rb[0][0], rb[1][0], rb[2][0]);
    // A quaternion takes half the angle, so a quarter turn per copy becomes k * pi/4. For k = 2
    // this is pi/2 and r is (0, 0, 1, 0), a half turn about z.
    const float half = static_cast<float>(k) * 0.7853982f;
    const Quat r{0, 0, std::sin(half), std::cos(half)};
    // The quaternion product r * q0 in x, y, z, w order: q0 acts first, then the spin about z. In
    // the reverse order the spin would be about the rod's original frame and tilt it off the axis.
    const Quat want{r[3] * q0[0] + r[0] * q0[3] + r[1] * q0[2] - r[2] * q0[1],
                    r[3] * q0[1] - r[0] * q0[2] + r[1] * q0[3] + r[2] * q0[0],
                    r[3] * q0[2] + r[0] * q0[1] - r[1] * q0[0] + r[2] * q0[3],
                    r[3] * q0[3] - r[0] * q0[0] - r[1] * q0[1] - r[2] * q0[2]};
    // q and -q are the same rotation, so the absolute value of the dot product is compared with 1.
    const float dot = std::fabs(q[0] * want[0] + q[1] * want[1] + q[2] * want[2] + q[3] * want[3]);
    EXPECT_NEAR(dot, 1.0f, 1e-4f) << k;
  }
  EXPECT_EQ(err(pack_align_components(comps, std::string("w"))),
            "invalid config: alignment_axis must be one of x, y, z, -x, -y, -z");

  // The mode is rejected once there are components to place; the next check shows that an empty
  // list passes with the same mode.
  EXPECT_EQ(err(pack_component_entries({comp("a", 1), comp("b", 1)}, "lamellar", std::nullopt, box,
                                       nullptr)),
            "invalid config: unsupported morphology mode 'lamellar'");
  EXPECT_TRUE(pack_component_entries({}, "lamellar", std::nullopt, box, nullptr));

  // Cohorts over typed components only.
  auto a = comp("A", 2);
  a.graph.emplace();
  auto b = comp("B", 1);
  b.graph.emplace();
  b.graph->branch_points.resize(3);
  // C has no graph, so its five copies leave no trace in the counts.
  const auto cohort = pack_topology_cohort_counts({a, b, comp("C", 5)});
  EXPECT_EQ(cohort, (TopologyCohortCounts{2, 3, 2, 1, 0, 0}));
}

TEST_F(PackPlanning, ChargesIonsAndWater) {
  const std::string fixed50 =
      R"("box":{"mode":"fixed_size","size_angstrom":50},"morphology":{"mode":"amorphous_bulk"},)"
      R"("solvent":{"mode":"explicit","model":"tip3p"})";
  // Both corners coincide, so the whole 50 Å box, 125000 cubic Å, is left for water.
  auto zero = comp("z", 1, {0, 0, 0});  // occupies no volume
  auto p = plan(request(fixed50), {zero});
  ASSERT_TRUE(p) << err(p);
  EXPECT_EQ(p->water_count, 3342u);
  EXPECT_EQ(p->pack_config.structures.back().name, "solvent");
  EXPECT_EQ(p->pack_config.structures.back().path,
            std::string(KELM_PACK_SOURCE_DATA_DIR) + "/tip3p.pdb");

  const std::string salt =
      fixed50 + R"(,"ions":{"salt":{"species":{"Cl-":1,"Na+":1},"molar":0.15}})";
  p = plan(request(salt), {zero});
  ASSERT_TRUE(p) << err(p);
  // 0.15 mol/L in 125000 cubic Å is 0.15 * 125000 * 6.022e-4 = 11.3 formula units, cut to 11. NaCl
  // gives one ion of each kind per unit.
  EXPECT_EQ(p->salt_pair_count, 11u);
  EXPECT_EQ(p->ion_counts, (std::map<std::string, std::uint64_t>{{"Cl-", 11}, {"Na+", 11}}));

  // Net charge -3 from two components, neutralised with Na+.
  const std::string neutral =
      fixed50 + R"(,"ions":{"neutralize":true,"salt":{"species":{"Cl-":1,"Na+":1},"molar":0.15}})";
  auto c1 = charged("a", 1, -1.0f, "charge_manifest.net_charge_e");
  // The components are given no volume, so the water count can be compared directly with the
  // earlier 3342.
  c1.structure.positions = {{0, 0, 0}, {0, 0, 0}};
  auto c2 = charged("b", 2, -1.0f);
  c2.structure.positions = c1.structure.positions;
  p = plan(request(neutral), {c1, c2});
  ASSERT_TRUE(p) << err(p);
  // The charge is -1 * 1 + -1 * 2 = -3. Three Na+ are added to the 11 from the salt, while Cl-
  // stays at 11.
  EXPECT_EQ(p->ion_counts, (std::map<std::string, std::uint64_t>{{"Cl-", 11}, {"Na+", 14}}));
  EXPECT_EQ(p->net_charge_before_neutralization, -3.0f);
  EXPECT_EQ(p->neutralization_basis, "component_sum");
  EXPECT_EQ(p->water_count, 3342u);
  const auto& ion_policy = at(p->planning_record, "ion_policy");
  // The molar value is held as a float and written as a double, which is why 0.15 appears with
  // extra digits. Settings that were not given are written as null.
  EXPECT_EQ(
      json_write_compact(ion_policy),
      R"({"legacy_pair":null,"net_charge_before_neutralization":-3.0,"neutralization_policy":"component_sum",)"
      R"("neutralize":true,"neutralize_with":null,"salt":{"formula":"NaCl","molar":0.15000000596046448,"name":null,)"
      R"("species":{"Cl-":1,"Na+":1}},"salt_pair_count":11,"salt_stoichiometry":{"Cl-":1,"Na+":1}})");
  // Ion entries follow the solvent, in species order, with their templates.
  const auto& s = p->pack_config.structures;
  // Stops the test before the index size() - 2 could wrap below zero.
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[s.size() - 2].name, "Cl-");
  EXPECT_EQ(s[s.size() - 2].count, 11u);
  EXPECT_EQ(s.back().name, "Na+");
  EXPECT_EQ(s.back().count, 14u);

  // A lone copy with a prmtop charge names its source; a noisy neutral sum adds no ion.
  const std::string neutral_only =
      fixed50 + R"(,"ions":{"neutralize":{"enabled":true,"with":"K+"}})";
  p = plan(request(neutral_only), {charged("solute", 1, -2.4e-7f, "prmtop.total_charge")});
  ASSERT_TRUE(p) << err(p);
  EXPECT_EQ(p->neutralization_basis, "prmtop.total_charge");
  // A charge this small is rounding noise. K+ stays in the counts with 0, so the record shows
  // which ion was chosen, but no structure entry is made for it.
  EXPECT_EQ(p->ion_counts, (std::map<std::string, std::uint64_t>{{"K+", 0}}));
  EXPECT_EQ(p->pack_config.structures.back().name, "solvent");  // no entry for a count of 0
  EXPECT_NEAR(*p->net_charge_before_neutralization, -2.4e-7f, 1e-12f);
  EXPECT_EQ(at(at(p->planning_record, "ion_policy"), "neutralize_with"), JsonValue("K+"));
  p = plan(request(neutral_only), {charged("solute", 1, -3.0000038f)});
  ASSERT_TRUE(p) << err(p);
  // The charge lies slightly past -3. Plain rounding up would add a fourth ion, so the noise has
  // to be removed first.
  EXPECT_EQ(p->ion_counts, (std::map<std::string, std::uint64_t>{{"K+", 3}}));
  // Even a lone copy falls back to the generic basis when its charge has no named source.
  EXPECT_EQ(p->neutralization_basis, "component_sum");

  // The second component without a charge is named.
  EXPECT_EQ(err(plan(request(neutral), {c1, comp("second", 1)})),
            "invalid config: neutralize requires charge data for component 'second'");

  // A salt without molar: its species with count 0 and no entries.
  p = plan(request(fixed50 + R"(,"ions":{"salt":{"name":"nacl"}})"), {zero});
  ASSERT_TRUE(p) << err(p);
  // The species are known from the salt's name, but without a concentration there is no amount to
  // add.
  EXPECT_EQ(p->ion_counts, (std::map<std::string, std::uint64_t>{{"Cl-", 0}, {"Na+", 0}}));
  EXPECT_EQ(p->pack_config.structures.back().name, "solvent");

  // Two 10 × 20 × 30 copies in a 40 Å box leave room for 1390 waters.
  const std::string fixed40 =
      R"("box":{"mode":"fixed_size","size_angstrom":40},"morphology":{"mode":"amorphous_bulk"},)"
      R"("solvent":{"mode":"explicit","model":"tip3p"})";
  p = plan(request(fixed40), {comp("a", 2)});
  ASSERT_TRUE(p) << err(p);
  // The two copies take 2 * 6000 of the 64000 cubic Å. The remaining 52000 at about 37.4 per
  // water, the same ratio as 125000 to 3342, give 1390.
  EXPECT_EQ(p->water_count, 1390u);

  // A target density fills the fixed box to it instead.
  p = plan(
      request(
          R"("box":{"mode":"fixed_size","size_angstrom":10},"solvent":{"mode":"explicit","model":"tip3p"},)"
          R"("morphology":{"mode":"amorphous_bulk","target_density_g_cm3":1.0})"),
      {zero});
  ASSERT_TRUE(p) << err(p);
  EXPECT_EQ(p->water_count, 32u);  // 33.4 waters of mass less the 24 amu solute

  EXPECT_EQ(
      err(plan(
          request(
              R"("box":{"mode":"fixed_size","size_angstrom":40},"morphology":{"mode":"amorphous_bulk"},)"
              R"("solvent":{"mode":"explicit"})"),
          {comp("a", 1)})),
      "invalid config: explicit solvent mode requires solvent.model");
}

TEST(PackPlanningIons, NeutralizingIonCount) {
  EXPECT_EQ(neutralizing_ion_count(-3.0f, 1).value(), 3u);
  // A fraction rounds up: 2.5 / 2 = 1.25 takes 2 ions, which overshoots the charge slightly. The
  // next two cases show that a deviation the size of float noise does not count as a fraction.
  EXPECT_EQ(neutralizing_ion_count(2.5f, -2).value(), 2u);
  EXPECT_EQ(neutralizing_ion_count(-3.0000038f, 1).value(), 3u);
  EXPECT_EQ(neutralizing_ion_count(-2.4e-7f, 1).value(), 0u);
  // NaN gives no ions. It has to be caught before the conversion to an integer, which is undefined
  // for NaN in C++.
  EXPECT_EQ(neutralizing_ion_count(NAN, 1).value(), 0u);
  EXPECT_EQ(err(neutralizing_ion_count(3.0f, 0)),
            "invalid config: neutralization ion must define non-zero charge");
  EXPECT_EQ(err(neutralizing_ion_count(1e12f, 1)),
            "invalid config: neutralizing ion count exceeds 2147483647");
}

TEST_F(PackPlanning, CountsNeverWrap) {
  // A salt concentration whose ion count leaves the i32 range is refused, not wrapped.
  const std::string big =
      R"("box":{"mode":"fixed_size","size_angstrom":10000},"morphology":{"mode":"amorphous_bulk"},)"
      R"("ions":{"salt":{"name":"cacl2","molar":2.5}})";
  // A volume of 1e12 cubic Å at 2.5 mol/L holds about 1.5e9 formula units, which fits in 32 bits.
  // The two Cl- per unit make 3.0e9, which does not, so the check has to come after the
  // stoichiometry is applied.
  EXPECT_EQ(err(plan(request(big), {comp("a", 1)})),
            "invalid config: ion count of 'Cl-' exceeds 2147483647");
  const std::string sea =
      R"("box":{"mode":"fixed_size","size_angstrom":5000},"morphology":{"mode":"amorphous_bulk"},)"
      R"("solvent":{"mode":"explicit","model":"tip3p"})";
  // 1.25e11 cubic Å at about 37.4 per water would need some 3.3e9 molecules.
  EXPECT_EQ(err(plan(request(sea), {comp("a", 1)})),
            "invalid config: water count exceeds 2147483647");
  const std::string many =
      R"("box":{"mode":"fixed_size","size_angstrom":10000},"morphology":{"mode":"amorphous_bulk"},)"
      R"("ions":{"salt":{"name":"nacl","molar":2.0}})";
  // At 1e15 cubic Å the formula units alone, about 1.2e12, are over the limit, and this is
  // reported before any single ion.
  EXPECT_EQ(
      err(plan(
          request(
              R"("box":{"mode":"fixed_size","size_angstrom":100000},"morphology":{"mode":"amorphous_bulk"},)"
              R"("ions":{"salt":{"name":"nacl","molar":2.0}})"),
          {comp("a", 1)})),
      "invalid config: salt formula units exceed 2147483647");
  // About 1.2e9 Na+ and 1.2e9 Cl- each fit, but together they exceed the limit, so the sum needs a
  // check of its own.
  EXPECT_EQ(err(plan(request(many), {comp("a", 1)})),
            "invalid config: total molecule count exceeds 2147483647");
}

TEST_F(PackPlanning, ConfigurationRecordsAndFailures) {
  // No morphology and no box shape are given, so this case also fixes the defaults: a centred
  // single component in a box with equal sides.
  const std::string env_text =
      R"("box":{"mode":"padding","padding_angstrom":5},"solvent":{"mode":"none"})";
  auto p = plan(request(env_text), {comp("solute", 1)});
  ASSERT_TRUE(p) << err(p);
  const auto& cfg = p->pack_config;
  EXPECT_EQ(cfg.seed, 1234567u);
  EXPECT_EQ(cfg.box.shape, "orthorhombic");
  // The longest extent 30 plus 2 * 5 of padding on every side. The shape is still passed on as
  // orthorhombic, with three equal lengths.
  EXPECT_EQ(cfg.box.size, (Vec3{40, 40, 40}));
  EXPECT_TRUE(cfg.pbc && cfg.add_box_sides && cfg.non_standard_conect && cfg.avoid_overlap);
  ASSERT_TRUE(cfg.output);
  EXPECT_EQ(cfg.output->path, "out/sys.pdb");
  EXPECT_EQ(cfg.output->format, "pdb");
  ASSERT_EQ(cfg.structures.size(), 1u);
  EXPECT_EQ(cfg.structures[0].name, "solute");

  const auto& rec = p->planning_record;
  EXPECT_TRUE(at(at(rec, "ion_policy"), "net_charge_before_neutralization").is_null());
  EXPECT_EQ(at(at(rec, "ion_policy"), "neutralization_policy"), JsonValue("not_requested"));
  EXPECT_EQ(json_write_compact(at(rec, "solvent_policy")), R"({"mode":"none","model":null})");
  // The package path is derived from the manifest path: the .json ending of out/m.json is replaced
  // by .md-ready.json.
  EXPECT_EQ(at(rec, "md_package"), JsonValue("out/m.md-ready.json"));
  EXPECT_EQ(at(rec, "output_format"), JsonValue("pdb"));
  EXPECT_EQ(at(rec, "write_conect"), JsonValue(true));
  EXPECT_EQ(at(at(rec, "morphology_policy"), "orientation_policy"),
            JsonValue("single_component_centered"));
  EXPECT_TRUE(at(at(rec, "morphology_policy"), "alignment_axis").is_null());
  EXPECT_EQ(at(at(rec, "morphology_policy"), "typed_graph_helper_applied"), JsonValue(false));
  // Keys are sorted at every level of the record.
  EXPECT_EQ(json_write_compact(rec), json_write_compact(json_sorted(rec)));
  // Fields without a value are written as null and not left out, so readers find the same keys in
  // each component record.
  EXPECT_EQ(
      json_write_compact(at(rec, "components")),
      R"([{"aligned_euler":null,"build_manifest":null,"charge_manifest":null,"connectivity_hint":null,)"
      R"("count":1,"forcefield_ref":null,"kind":"assembly","mass_source":"element_masses",)"
      R"("name":"solute","parameter_source":null,)"
      R"("path":"solute.pdb","polymer_md_handoff":null,"source_kind":"artifact","topology":null,)"
      R"("topology_graph":null,"topology_graph_summary":null}])");

  // Outcome for the manifest.
  const PackPlanOutcome o = pack_plan_outcome(*p);
  EXPECT_EQ(o.box, (Vec3{40, 40, 40}));
  EXPECT_EQ(o.neutralization_policy, "not_requested");
  // Comparing the storage checks the stored type along with the value: the count must be an
  // unsigned 64-bit integer.
  EXPECT_EQ(o.solute.find("atom_count")->storage(), JsonValue(std::uint64_t{2}).storage());
  EXPECT_EQ(o.engine_details, rec);

  // Failures.
  EXPECT_EQ(err(plan(request(env_text), {})), "invalid config: no components resolved");
  // The missing components are reported in this mode too, with a fixed box that needs no solute to
  // size it.
  EXPECT_EQ(
      err(plan(
          request(
              R"("box":{"mode":"fixed_size","size_angstrom":30},"morphology":{"mode":"amorphous_bulk"})"),
          {})),
      "invalid config: no components resolved");
  EXPECT_EQ(
      err(plan(
          request(
              R"("box":{"mode":"fixed_size","size_angstrom":30},"morphology":{"mode":"lamellar"})"),
          {comp("a", 1), comp("b", 1)})),
      "invalid config: unsupported morphology mode 'lamellar'");
  // The index in the message counts from 0, so [1] is the second entry, -2.
  EXPECT_EQ(
      err(plan(
          request(
              R"("box":{"mode":"fixed_size","size_angstrom":[1,-2,3]},"morphology":{"mode":"amorphous_bulk"})"),
          {comp("a", 1)})),
      "invalid config: size_angstrom[1] must be a finite number > 0");
  EXPECT_EQ(
      err(plan(request(R"("box":{"mode":"fixed_size","size_angstrom":30},)"
                       R"("morphology":{"mode":"backbone_aligned_bulk","alignment_axis":"q"})"),
               {comp("a", 1)})),
      "invalid config: alignment_axis must be one of x, y, z, -x, -y, -z");
}

TEST_F(PackPlanning, BackboneAlignedRecordsAndHandoff) {
  // This component is typed and has a handoff and a charge taken from the prmtop. The other one
  // below has none of these, so each should cause exactly one warning, of a different kind.
  auto poly = comp("polymer", 2);
  poly.source_kind = "polymer_build";
  poly.charge_source_kinds = {"prmtop.total_charge"};
  poly.per_instance_net_charge_e = 0.1f;
  poly.graph.emplace();
  poly.md_handoff = JsonValue(JsonObject{{"build_manifest", JsonValue("b.json")}});
  const std::string text = R"("box":{"mode":"fixed_size","size_angstrom":30},)"
                           R"("morphology":{"mode":"backbone_aligned_bulk","alignment_axis":"-y"})";
  const JsonValue req = request(text);
  auto bare = comp("bare", 1);
  bare.source_kind = "polymer_build";
  auto p = plan(req, {poly, bare}, &stub_policy);
  ASSERT_TRUE(p) << err(p);
  const auto& mp = at(p->planning_record, "morphology_policy");
  EXPECT_EQ(json_write_compact(at(mp, "alignment_axis")), "[0.0,-1.0,0.0]");
  EXPECT_EQ(at(mp, "typed_graph_helper_applied"), JsonValue(true));
  // Both hints come from the two copies of the typed component. The untyped one gets no placement
  // and adds no hint, though it is counted among the three instances.
  EXPECT_EQ(at(mp, "component_packing_hints").is_array() &&
                std::get<JsonArray>(at(mp, "component_packing_hints").storage()).size() == 2,
            true);
  EXPECT_EQ(at(mp, "component_instances"), JsonValue(std::uint64_t{3}));
  // Every component record carries its orientation; the typed one its graph summary.
  const auto& comps = std::get<JsonArray>(at(p->planning_record, "components").storage());
  ASSERT_EQ(comps.size(), 2u);
  // Alignment uses the graph or, failing that, the coordinates, so the untyped component has
  // angles as well.
  EXPECT_TRUE(at(comps[0], "aligned_euler").is_array());
  EXPECT_TRUE(at(comps[1], "aligned_euler").is_array());
  EXPECT_EQ(at(at(comps[0], "topology_graph_summary"), "architecture"), JsonValue("linear"));
  EXPECT_TRUE(at(comps[1], "topology_graph_summary").is_null());
  // Charge record: 0.1 widened inside the record, total = 0.2 in single precision.
  const auto& res = std::get<JsonArray>(
      at(at(p->planning_record, "charge_sources"), "component_resolution").storage());
  // 0.1f widened to double is not the double 0.1, so the expected value goes through the same
  // conversion. Comparing with the literal 0.1 would fail.
  EXPECT_EQ(at(res[0], "per_instance_net_charge_e"), JsonValue(static_cast<double>(0.1f)));
  EXPECT_EQ(at(res[0], "total_component_charge_e"), JsonValue(static_cast<double>(0.1f * 2.0f)));
  EXPECT_EQ(p->charge_source_kinds, (std::vector<std::string>{"prmtop.total_charge"}));
  // Handoff warnings name the component's fields.
  ASSERT_EQ(p->warnings.size(), 2u);
  EXPECT_EQ(p->warnings[0].code, "W_CHARGE_SOURCE_PRMTOP_FALLBACK");
  // request() writes a solute and no components array, so both warnings point below /solute, even
  // the one about the second component.
  EXPECT_EQ(p->warnings[0].path, "/solute/source");
  EXPECT_EQ(p->warnings[0].severity, "warning");
  EXPECT_EQ(p->warnings[0].message,
            "component 'polymer' is using prmtop.total_charge fallback; charge_manifest would "
            "provide a stronger "
            "charge handoff");
  EXPECT_EQ(p->warnings[1].code, "W_TOPOLOGY_GRAPH_MISSING");
  EXPECT_EQ(p->warnings[1].path, "/solute/topology_graph");
  EXPECT_EQ(p->warnings[1].message,
            "component 'bare' has no topology_graph handoff; kelm-pack will fall back to "
            "coordinate-derived packing "
            "hints");
  EXPECT_EQ(at(p->planning_record, "polymer_build_handoff").is_object(), true);
  // Only the first component has a handoff, and it is passed on unchanged.
  EXPECT_EQ(p->polymer_build_handoff, poly.md_handoff);
}
}  // namespace planning_test

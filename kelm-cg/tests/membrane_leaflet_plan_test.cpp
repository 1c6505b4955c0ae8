/*
 * Checks the way from a leaflet's JSON to placed beads: planning free area and lipid counts,
 * collecting keep-out discs, emitting beads with residue numbers, and measuring clashes
 * afterwards. Plan runs the planning step alone; Emit chains planning, keep-out discs and emission
 * and carries the residue counter from one leaflet to the next. Most area tests reduce to one sum,
 * free area divided by 60 Å² per lipid and rounded, so expected counts can be redone by hand. The
 * diagnostics are checked on tiny bead sets and then against a full pair scan. Charge and
 * orientation of inserted components are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kelm/cg/membrane/leaflet_emit.hpp"
#include "kelm/cg/membrane/leaflet_plan.hpp"
#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"

namespace kelm::cg::membrane_leaflet_plan_test {
namespace {

using common::JsonValue;

// Adds the offending text to the failure message, as many inputs below are long one-line strings,
// and returns a default value so the test can go on.
JsonValue parse(const std::string& text) {
  auto v = common::json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// Holds the inputs shared by the planning tests: a 100 x 100 Å membrane without proteins. The
// leaflet text is given per run; tests that need another membrane or proteins overwrite the fields
// first.
struct Plan {
  JsonValue request = parse(R"({"system":{"box_size_angstrom":[100,100,100]}})");
  JsonValue membrane = parse(R"({"name":"m","size_xy_angstrom":[100,100]})");
  JsonValue proteins = parse("[]");
  std::expected<LeafletAreaPlan, std::string> run(const std::string& leaflet) const {
    return build_leaflet_areas(request, membrane, parse(leaflet), proteins);
  }
};

std::vector<std::uint64_t> counts_of(const LeafletAreaPlan& p) {
  std::vector<std::uint64_t> out;
  for (const auto& c : p.components) out.push_back(c.count);
  return out;
}

TEST(LeafletCounts, SplitRules) {
  using C = std::optional<std::uint64_t>;
  using F = std::optional<float>;
  // Each case gives a total, fixed counts and fractions per entry. Shares are cut to whole lipids
  // and the spare ones handed out: 13 over three equal entries is 4.33 each, so 4, 4, 4 and one
  // spare for the first.
  const struct {
    std::uint64_t total;
    // An empty count marks an open entry, which shares what the fixed counts leave: 3 in total
    // with 1 fixed leaves 2 for the other two.
    std::vector<C> counts;
    // Missing fractions, or fractions that are all 0, mean equal shares. A single 0 beside a
    // positive fraction means none, so {4, open} out of 10 stays at {4, 0} and the total is not
    // reached.
    std::vector<F> fractions;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {13, {C{}, C{}, C{}}, {F{1}, F{1}, F{1}}, {5, 4, 4}},
      {10, {C{}, C{}, C{}}, {F{1}, F{1}, F{1}}, {4, 3, 3}},
      {10, {C{}, C{}, C{}}, {F{}, F{}, F{}}, {4, 3, 3}},
      {100, {C{100}, C{}}, {F{}, F{0.5f}}, {100, 0}},
      {3, {C{1}, C{}, C{}}, {F{}, F{}, F{}}, {1, 1, 1}},
      {10, {C{}, C{}}, {F{0}, F{0}}, {5, 5}},
      {10, {C{4}, C{}}, {F{1}, F{0}}, {4, 0}},
      {10, {C{}, C{}}, {F{3}, F{1}}, {7, 3}},  // deficits in fraction units
  };
  for (const auto& c : cases)
    EXPECT_EQ(leaflet_entry_counts(c.total, c.counts, c.fractions), c.want);
}

TEST(LeafletAreas, AreaModeAndExplicitMode) {
  Plan p;
  // 100 x 100 Å at 60 Å² per lipid: floor(10000 / 60 + 0.5) = 167.
  auto a = p.run(
      R"({"name":"up","composition":[{"lipid":"POPC","fraction":1},{"lipid":"POPG","fraction":1}]})");
  ASSERT_TRUE(a) << a.error();
  // 167 is odd, so the first of two equal entries gets the extra lipid.
  EXPECT_EQ(counts_of(*a), (std::vector<std::uint64_t>{84, 83}));
  EXPECT_EQ(a->area.method, "base_layout_area");
  EXPECT_TRUE(a->area.is_exact);
  EXPECT_FLOAT_EQ(*a->area.available_area_angstrom2, 10000.0f);
  // An exact area carries no error bound.
  EXPECT_FALSE(a->area.reported_error_bound_angstrom2);
  EXPECT_EQ(a->components[0].template_label.empty(), false);
  EXPECT_NE(a->components[0].template_label, "single_bead_fallback");
  EXPECT_NEAR(a->components[1].net_charge_e, -1.0f, 1e-6f);

  auto e = p.run(
      R"({"name":"up","apl_angstrom2":0,"composition":[{"lipid":"XYZQ","count":5},{"lipid":"XYZQ","fraction":1}]})");
  ASSERT_TRUE(e) << e.error();
  // One given count is enough to switch to explicit counts: no area is reported, and the entry
  // with only a fraction gets 0 lipids.
  EXPECT_EQ(e->area.method, "explicit_counts");
  EXPECT_FALSE(e->area.available_area_angstrom2);
  EXPECT_EQ(counts_of(*e), (std::vector<std::uint64_t>{5, 0}));
  // A lipid name without a template of its own is planned as a single bead.
  EXPECT_EQ(e->components[0].template_label, "single_bead_fallback");
  // An area of 0 per lipid would give radius 0; the radius is held at 1 Å or more.
  EXPECT_FLOAT_EQ(e->components[0].radius_angstrom, 1.0f);

  auto bad = p.run(R"({"name":"up","apl_angstrom2":-1,"composition":[{"lipid":"POPC"}]})");
  // A negative area per lipid is refused outright, while the 0 above passes alongside an explicit
  // count.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "leaflet up apl_angstrom2 must be > 0");
}

TEST(LeafletAreas, RadiiExclusionsAndRegions) {
  Plan p;
  auto r = p.run(
      R"({"name":"up","composition":[{"lipid":"XYZQ"},{"lipid":"XYZQ","radius_angstrom":2.5}]})");
  ASSERT_TRUE(r);
  // At 60 Å² per lipid the spacing is sqrt(60) = 7.746, and the default radius equals 0.95 of half
  // of it: 0.95 * 3.873 = 3.679. A radius given in the entry replaces this value.
  EXPECT_FLOAT_EQ(r->components[0].radius_angstrom, 3.6793342f);
  EXPECT_FLOAT_EQ(r->components[1].radius_angstrom, 2.5f);
  auto small =
      p.run(R"({"name":"up","apl_angstrom2":2,"composition":[{"lipid":"XYZQ","count":1}]})");
  // By the same rule 2 Å² would give 0.95 * 0.707 = 0.67, which is raised to the minimum of 1.
  EXPECT_FLOAT_EQ(small->components[0].radius_angstrom, 1.0f);

  // Exclusions larger than the leaflet: free area 0, one lipid per entry.
  auto full = p.run(
      R"({"name":"up","exclusions":[{"center_angstrom":[0,0],"radius_angstrom":80}],"composition":[{"lipid":"POPC"},{"lipid":"POPG"}]})");
  ASSERT_TRUE(full) << full.error();
  // The corners of the leaflet are 70.7 Å from its centre, so a disc of radius 80 covers it all.
  EXPECT_FLOAT_EQ(*full->area.available_area_angstrom2, 0.0f);
  EXPECT_EQ(counts_of(*full), (std::vector<std::uint64_t>{1, 1}));

  auto hole = p.run(
      R"({"name":"up","regions":[{"role":"hole","geometry":{"shape":"circle","center_angstrom":[0,0],"radius_angstrom":10}}],"composition":[{"lipid":"POPC"}]})");
  ASSERT_TRUE(hole) << hole.error();
  // The circle is handled as a 64-segment polygon, so the area is an approximation and is marked
  // as not exact.
  EXPECT_EQ(hole->area.method, "hole:analytic_circle_buffered_64_segment");
  EXPECT_FALSE(hole->area.is_exact);
  auto patch = p.run(
      R"({"name":"up","regions":[{"role":"patch","geometry":{"shape":"rectangle","center_angstrom":[0,0],"size_angstrom":[30,20]}}],"composition":[{"lipid":"POPC"}]})");
  ASSERT_TRUE(patch) << patch.error();
  EXPECT_EQ(patch->area.method, "patch:analytic_rectangle");
  EXPECT_TRUE(patch->area.is_exact);
  // Only the patch counts as free area: 30 * 20 = 600 Å², and 600 / 60 = 10 lipids.
  EXPECT_EQ(counts_of(*patch), (std::vector<std::uint64_t>{10}));

  auto empty = p.run(R"({"name":"up","composition":[]})");
  // An empty composition is valid: it yields no components, yet the area is still worked out.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->components.empty());
  EXPECT_EQ(empty->area.method, "base_layout_area");
}

TEST(LeafletAreas, ProteinAreaServiceErrorsPropagate) {
  Plan p;
  LeafletProteinAreas areas;
  // The footprint area comes from a callable, which lets the test stand in for the protein
  // geometry. Its error text must reach the caller unchanged.
  areas.footprint = [] {
    return std::expected<float, std::string>(std::unexpected("no footprint"));
  };
  auto r = build_leaflet_areas(p.request, p.membrane,
                               parse(R"({"name":"up","composition":[{"lipid":"POPC"}]})"),
                               p.proteins, areas);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no footprint");
  areas.footprint = [] { return std::expected<float, std::string>(4000.0f); };
  r = build_leaflet_areas(p.request, p.membrane,
                          parse(R"({"name":"up","composition":[{"lipid":"POPC"}]})"), p.proteins,
                          areas);
  ASSERT_TRUE(r);
  // The 4000 Å² footprint is taken off the leaflet first: (10000 - 4000) / 60 = 100.
  EXPECT_EQ(r->components[0].count, 100u);
}

// Puts a bead on the x axis. The residue number decides which beads are compared with each other,
// and the weight scales the bead's exclusion radius.
PlacedBead bead(std::int32_t res, float x, float weight, std::string name = "C1") {
  return PlacedBead{"POPC", std::move(name), res, 0.0f, {x, 0, 0}, weight};
}

TEST(PlacementDiagnostics, MarginsViolationsAndImages) {
  BuildSystem s;
  s.box_size_angstrom = {10, 10, 10};
  // Without periodic axes the distances are plain ones; the end of this test turns them on.
  s.pbc = "none";
  const auto empty = build_placement_diagnostics(s, {});
  EXPECT_EQ(empty.bead_count, 0u);
  EXPECT_FALSE(empty.bounds_min_angstrom);
  EXPECT_FALSE(empty.min_inter_residue_distance_angstrom);

  std::vector<PlacedBead> two{bead(1, 0, 1), bead(2, 4, 1)};
  auto d = build_placement_diagnostics(s, two);
  // Each bead contributes 2.64 times its weight, so the pair needs 5.28 Å; at 4 Å the margin is 4
  // - 5.28 = -1.28.
  EXPECT_NEAR(*d.min_exclusion_margin_angstrom, -1.28f, 1e-5f);
  EXPECT_EQ(d.exclusion_violation_count, 1u);
  ASSERT_EQ(d.exclusion_violation_examples.size(), 1u);
  EXPECT_FLOAT_EQ(d.exclusion_violation_examples[0].exclusion_distance_angstrom, 5.28f);
  two[1].position_angstrom[0] = 5.28f - 0.0005f;
  d = build_placement_diagnostics(s, two);
  // A shortfall of 0.0005 lies within the 0.001 tolerance: it is not counted as a violation, yet
  // the smallest margin still shows it.
  EXPECT_EQ(d.exclusion_violation_count, 0u);
  EXPECT_NEAR(*d.min_exclusion_margin_angstrom, -0.0005f, 1e-5f);

  // One residue: nothing measured.
  d = build_placement_diagnostics(s, std::vector<PlacedBead>{bead(1, 0, 1), bead(1, 0, 1)});
  // Both beads carry residue number 1, and beads of one residue are not compared even when they
  // coincide.
  EXPECT_FALSE(d.min_inter_residue_distance_angstrom);
  EXPECT_EQ(d.exclusion_violation_count, 0u);

  // Weight-0 beads only set the distance.
  d = build_placement_diagnostics(s, std::vector<PlacedBead>{bead(1, 0, 0), bead(2, 1, 0)});
  EXPECT_FLOAT_EQ(*d.min_inter_residue_distance_angstrom, 1.0f);
  // Two weights of 0 require no distance at all, so there is no margin to report.
  EXPECT_FALSE(d.min_exclusion_margin_angstrom);
  EXPECT_EQ(d.excluded_bead_count, 0u);

  // Four lipid beads of four residues at one point: six violations, four examples.
  std::vector<PlacedBead> four{bead(1, 0, 1, "A"), bead(2, 0, 1, "B"), bead(3, 0, 1, "C"),
                               bead(4, 0, 1, "D")};
  d = build_placement_diagnostics(s, four);
  EXPECT_EQ(d.exclusion_violation_count, 6u);
  ASSERT_EQ(d.exclusion_violation_examples.size(), 4u);
  // The margins are all equal, so the examples follow pair order: A-B, A-C, A-D, B-C.
  EXPECT_EQ(d.exclusion_violation_examples[3].left_atom_name, "B");
  EXPECT_EQ(d.exclusion_violation_examples[3].right_atom_name, "C");

  // Opposite faces of a periodic box are close.
  s.pbc = "xyz";
  d = build_placement_diagnostics(s, std::vector<PlacedBead>{bead(1, 0.5f, 0), bead(2, 9.5f, 0)});
  EXPECT_NEAR(*d.min_inter_residue_distance_angstrom, 1.0f, 1e-5f);
  EXPECT_TRUE(d.uses_minimum_image);
  const std::string text = common::json_write_compact(placement_diagnostics_value(d));
  // The JSON form lists periodicity axis by axis rather than repeating the pbc string.
  EXPECT_NE(text.find("\"pbc_axes\":[true,true,true]"), std::string::npos);
}

TEST(InsertedComponents, OrientationKeysAndCharge) {
  PlacementOptions p;
  p.mode = "seeded";
  p.random_seed = 11;
  const JsonValue seeded = parse(R"({"name":"pep","placement":{"orientation":"seeded_random"}})");
  const auto a0 = inserted_seeded_orientation(p, seeded, 0),
             a1 = inserted_seeded_orientation(p, seeded, 1);
  // The copy index feeds the random key, so two copies of one component are turned differently.
  EXPECT_NE(a0, a1);
  // Parsing the component again gives the same angles: they depend on its content, not on the
  // object passed in.
  EXPECT_EQ(a0, inserted_seeded_orientation(
                    p, parse(R"({"name":"pep","placement":{"orientation":"seeded_random"}})"), 0));
  for (float v : a0) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 360.0f);
  }
  p.mode = "deterministic";
  // Deterministic mode wins over the component's own request for a random orientation.
  EXPECT_EQ(inserted_seeded_orientation(p, seeded, 0), (Vec3f{0, 0, 0}));

  const std::vector<ResidueBead> beads{{"ALA", 1}, {"ALA", 1}, {"GLY", 2}, {"GLY", 1}};
  // A residue is identified by number and name together, so GLY 1 differs from ALA 1. Repeats
  // collapse and the order is that of first appearance.
  EXPECT_EQ(distinct_residue_keys(beads),
            (std::vector<ResidueKey>{{1, "ALA"}, {2, "GLY"}, {1, "GLY"}}));

  CgMoleculeTemplate salt;
  salt.residue_name = "ZW";
  salt.beads = {{"P", {}, 1.0f}, {"N", {}, -1.0f}};
  // The bead charges cancel to 0. A declared charge within a small tolerance is accepted, but the
  // value reported is the template's sum, not the declared one.
  auto ok = solvent_library_component_charge(parse(R"({"name":"z","net_charge_e":0.00005})"), salt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->source, "solvent_library:ZW");
  EXPECT_EQ(ok->charge_e, 0.0f);
  // A declared charge of 1 is too far from the template's 0 and is refused.
  auto bad = solvent_library_component_charge(parse(R"({"name":"z","net_charge_e":1})"), salt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("inserted component z net_charge_e (1", 0), 0u);
  CgMoleculeTemplate none;
  auto empty = solvent_library_component_charge(parse(R"({"name":"z"})"), none);
  // A template without beads sums to negative zero. An equality check cannot tell it from 0, so
  // the sign bit is tested.
  EXPECT_TRUE(std::signbit(empty->charge_e));
}

// The binned search gives what the all-pairs scan gives, periodic or not.
TEST(PlacementDiagnostics, BinnedSearchMatchesAllPairs) {
  // Covers no periodic axis, all three, and two with z left open, because bins must wrap on the
  // periodic axes alone.
  for (const char* pbc : {"none", "xyz", "xy"}) {
    BuildSystem s;
    s.box_size_angstrom = {60, 60, 60};
    s.pbc = pbc;
    std::vector<PlacedBead> beads;
    std::uint64_t x = 12345;
    // Unsigned multiplication wraps by definition, so the sequence is the same on each platform.
    // The top 24 bits fit a float exactly and give a value from 0 up to, but not including, 1.
    const auto next = [&x] {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      return float(x >> 40) / float(1 << 24);
    };
    // Three beads share each residue number and have weights 0, 1 and 2, so skipped pairs,
    // weightless pairs and uneven radii all occur. Braced initialisers are evaluated left to
    // right, which fixes the order of the three next() calls.
    for (int i = 0; i < 1500; ++i)
      beads.push_back(
          {"R", "B", i / 3, 0.0f, {next() * 60, next() * 60, next() * 60}, float(i % 3)});
    const auto fast = build_placement_diagnostics(s, beads);
    // Reference: the same beads in a few at a time stay under the binning size.
    PlacementDiagnostics ref;
    const MinImageMetric m = MinImageMetric::of(s);
    std::uint64_t count = 0;
    std::optional<float> dmin, mmin;
    for (std::size_t i = 0; i < beads.size(); ++i)
      for (std::size_t j = i + 1; j < beads.size(); ++j) {
        if (beads[i].residue_id == beads[j].residue_id) continue;
        const float D =
            std::sqrt(m.distance_sq(beads[i].position_angstrom, beads[j].position_angstrom));
        // The smallest distance is updated before the weight check below, since weightless pairs
        // count for distance but not for margin.
        if (!dmin || D < *dmin) dmin = D;
        const float C = 2.64f * beads[i].exclusion_scale + 2.64f * beads[j].exclusion_scale;
        if (!(C > 0.0f)) continue;
        if (!mmin || D - C < *mmin) mmin = D - C;
        if (D - C < -0.001f) ++count;
      }
    // The comparisons are exact, floats included, so a change in how distance or margin is
    // calculated can fail here even if the search finds the same pairs.
    EXPECT_EQ(fast.exclusion_violation_count, count) << pbc;
    EXPECT_EQ(fast.min_inter_residue_distance_angstrom, dmin) << pbc;
    EXPECT_EQ(fast.min_exclusion_margin_angstrom, mmin) << pbc;
    // The number of violations is not capped, but the examples stop at four.
    ASSERT_EQ(fast.exclusion_violation_examples.size(), 4u);
  }
}

TEST(LeafletAreas, ProteinBoundaryArea) {
  const JsonValue membrane = parse(
      R"({"name":"m","protein_boundary":{"center_angstrom":[0,0],"radius_angstrom":10,"buffer_angstrom":0}})");
  const JsonValue proteins = parse("[]");
  const auto built = build_protein_boundary(membrane, proteins);
  // Two levels: the outer result reports failure, the inner value may be empty when the membrane
  // has no boundary. Both are checked before the double dereference.
  ASSERT_TRUE(built && *built);
  const ProteinBoundary& boundary = **built;
  const AxisBox rect{-50, 50, -50, 50};
  const std::vector<PositionRecord> bead{{0, 0, 2}};
  // Squares count by their centres: four at (±0.5, ±0.5) and eight at (±1.5, ±0.5) and (±0.5,
  // ±1.5) lie within 2 Å, while (1.5, 1.5) is 2.12 away. That makes 12.
  EXPECT_EQ(protein_boundary_sampled_area(rect, boundary, bead),
            12.0f);  // 1 Å squares within 2 Å of the bead
  // Beads reaching out of the boundary count only inside it.
  const std::vector<PositionRecord> edge{{10, 0, 2}};
  // This bead sits on the rim of the boundary circle, so part of its disc falls outside and is not
  // counted.
  EXPECT_LT(protein_boundary_sampled_area(rect, boundary, edge), 12.0f);
  EXPECT_EQ(protein_boundary_sampled_area(rect, boundary, {}), 0.0f);
  // The rectangle starts at 20 Å, beyond the boundary radius of 10, so they do not overlap.
  EXPECT_EQ(protein_boundary_sampled_area(AxisBox{20, 40, 20, 40}, boundary, bead), 0.0f);
  // A membrane without a boundary gives area 0 rather than an error.
  EXPECT_EQ(*leaflet_protein_boundary_area(rect, parse(R"({"name":"m"})"),
                                           parse(R"({"side":"upper"})"), proteins),
            0.0f);
}

// The planned free area loses the footprints of proteins outside the
// boundary and the boundary area next to the boundary protein's beads, in
// the leaflet those beads lie in.
TEST(LeafletAreas, ProteinFootprintAndBoundaryAreasNarrowTheLeaflet) {
  sylo::testing::TempDir dir;
  // Writes a one-atom structure 5 Å above the mid-plane in the fixed-width PDB layout. The
  // temporary stream closes at the end of its statement, so the file is complete before its path
  // is returned.
  auto pdb = [&](const std::string& name, float x, float y) {
    const std::string path = (dir / name).string();
    std::ofstream(path) << fmt::format(
        "ATOM      1  BB  ALA A   1    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n", x, y,
        5.0f);
    return path;
  };
  // center_method none keeps the coordinates from the file, on which the leaflet choice below
  // depends. Doubled braces are literal braces to fmt.
  auto protein = [](const std::string& name, const std::string& path, int count) {
    return fmt::format(
        R"({{"name":"{}","count":{},"coordinates":"{}","placement":{{"center_method":"none"}}}})",
        name, count, path);
  };
  Plan p;
  p.membrane =
      parse(R"({"name":"m","size_xy_angstrom":[100,100],"protein_boundary":{"protein":"P",)"
            R"("center_angstrom":[0,0],"radius_angstrom":20,"bead_exclusion_radius_angstrom":2}})");
  p.proteins = parse("[" + protein("P", pdb("p.pdb", 0, 0), 1) + "," +
                     protein("Q", pdb("q.pdb", 30, 30), 2) + "]");
  // Closes the JSON object that each leaflet text below leaves open.
  const std::string composition = R"(,"composition":[{"lipid":"POPC"}]})";
  auto upper = p.run(R"({"name":"up","side":"upper")" + composition);
  auto lower = p.run(R"({"name":"down","side":"lower")" + composition);
  ASSERT_TRUE(upper) << upper.error();
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ(upper->area.method, "protein_boundary_area");
  // Both beads stand 5 Å above the mid-plane: the lower leaflet keeps the
  // boundary's whole inset; the upper one loses two copies of Q's dilated
  // point and the 12 squares around P's bead.
  const float inset = *lower->area.available_area_angstrom2;
  // The inset is a circle of radius 20, about 1256.6 Å²; the wide tolerance leaves room for its
  // polygon form.
  EXPECT_NEAR(inset, 3.1415927f * 400.0f, 10.0f);
  // Q's point has been widened to a radius of 0.2, so each copy takes pi * 0.04 = 0.126 Å². P
  // belongs to the boundary and costs the 12 sampled squares instead.
  EXPECT_FLOAT_EQ(*upper->area.available_area_angstrom2, inset - 2 * 3.1415927f * 0.04f - 12.0f);
  // A protein file that cannot be read fails the plan.
  p.proteins = parse("[" + protein("P", (dir / "missing.pdb").string(), 1) + "]");
  EXPECT_FALSE(p.run(R"({"name":"up","side":"upper")" + composition));
}

// Runs the whole chain for one leaflet: plan the counts, turn exclusions and holes into keep-out
// discs, then emit. The residue counter is passed by reference, holds the next free number and is
// advanced by the emission.
struct Emit {
  JsonValue request = parse(R"({"system":{"box_size_angstrom":[40,40,100],"pbc":"xyz"}})");
  JsonValue membrane = parse(R"({"name":"m","center_z_angstrom":50})");
  JsonValue proteins = parse("[]");
  std::expected<EmittedLeaflet, std::string> run(const std::string& leaflet_text,
                                                 std::int64_t& residue) const {
    const JsonValue leaflet = parse(leaflet_text);
    auto plan = build_leaflet_areas(request, membrane, leaflet, proteins);
    EXPECT_TRUE(plan);
    const auto obstacles = leaflet_keepout_discs(leaflet, {});
    return build_emit_leaflet(request, membrane, leaflet, proteins, obstacles, plan->components,
                              residue);
  }
};

TEST(LeafletEmit, BeadsSidesAndResidues) {
  Emit e;
  std::int64_t residue = 1;
  const std::string bead = R"("beads":[{"name":"H","offset_angstrom":[0,0,-10],"charge_e":0}])";
  auto up =
      e.run(R"({"name":"u","side":"upper","composition":[{"lipid":"L","count":20,)" + bead + "}]}",
            residue);
  ASSERT_TRUE(up) << up.error();
  ASSERT_EQ(up->beads.size(), 20u);
  // Twenty lipids take residues 1 to 20 and leave the counter at 21, where the lower leaflet
  // starts.
  EXPECT_EQ(residue, 21);
  EXPECT_FLOAT_EQ(up->beads[0].position_angstrom[2], 55.0f);
  EXPECT_EQ(up->beads[19].residue_id, 20);
  EXPECT_TRUE(up->metrics.relaxation_enabled);
  EXPECT_GT(*up->metrics.min_pair_clearance_angstrom, -0.5f);
  auto down =
      e.run(R"({"name":"d","side":"lower","composition":[{"lipid":"L","count":3,)" + bead + "}]}",
            residue);
  ASSERT_TRUE(down);
  // The lower leaflet mirrors the bead offset about the mid-plane at 50: 5 Å above becomes 5 Å
  // below.
  EXPECT_FLOAT_EQ(down->beads[0].position_angstrom[2], 45.0f);
  EXPECT_EQ(down->beads[0].residue_id, 21);

  auto bad =
      e.run(R"({"name":"d","side":"Upper","composition":[{"lipid":"L","count":3}]})", residue);
  ASSERT_FALSE(bad);
  // The side is matched with its exact case, so Upper is refused.
  EXPECT_EQ(bad.error(), "leaflet d side must be upper or lower");
  // Nothing planned: no checks, no beads.
  auto none = build_emit_leaflet(e.request, e.membrane, parse(R"({"name":"d","side":"x"})"),
                                 e.proteins, {}, {}, residue);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->beads.empty());
  EXPECT_TRUE(none->metrics.optimizer_trace.empty());

  // Three lipids from 2147483646 would need number 2147483648, one past the largest 32-bit signed
  // value. The build has to refuse this up front rather than wrap.
  std::int64_t high = 2147483647 - 1;
  auto over = e.run(R"({"name":"u","side":"upper","composition":[{"lipid":"L","count":3}]})", high);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "leaflet u needs 3 lipids, more than a build can number");
}

TEST(LeafletEmit, KeepoutDiscsAndCell) {
  const JsonValue leaflet =
      parse(R"({"name":"u","exclusions":[{"name":"x","center_angstrom":[1,2],"radius_angstrom":3}],
        "regions":[{"name":"h","role":"hole","geometry":{"shape":"circle","center_angstrom":[5,5],"radius_angstrom":4}},
                   {"role":"hole","geometry":{"shape":"ellipse","center_angstrom":[5,5],"radius_angstrom":[4,2]}},
                   {"role":"patch","geometry":{"shape":"circle","center_angstrom":[0,0],"radius_angstrom":9}}]})");
  const std::vector<KeepoutDisc> prints{{std::nullopt, {7, 7}, 1}};
  const auto discs = leaflet_keepout_discs(leaflet, prints);
  // Of the four leaflet items, the exclusion and the circular hole become discs; the ellipse and
  // the patch do not. The protein footprint comes last, making three.
  ASSERT_EQ(discs.size(), 3u);
  EXPECT_EQ(discs[0].name, "x");
  EXPECT_EQ(discs[1].name, "h");
  EXPECT_FLOAT_EQ(discs[1].radius, 4.0f);
  EXPECT_FLOAT_EQ(discs[2].center[0], 7.0f);

  const JsonValue request = parse(
      R"({"system":{"box_type":"triclinic","box_size_angstrom":[40,40,80],"unit_cell_angstrom":[40,40,80,90,90,60],"pbc":"xyz"}})");
  const JsonValue membrane = parse(R"({"name":"m"})");
  // A skewed cell, with 60 degrees between its in-plane axes, is used when both in-plane axes are
  // periodic; turning one off drops it.
  const auto cell = build_in_plane_cell(request, membrane, true, true);
  EXPECT_TRUE(cell.present);
  EXPECT_FALSE(build_in_plane_cell(request, membrane, true, false).present);
}

}  // namespace
}  // namespace kelm::cg::membrane_leaflet_plan_test

// Configuration checks, normalisation, restart files and radii.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kelm/pack/config.hpp"
#include "sylo/testing/support.hpp"

namespace config_test {

using namespace kelm::pack;

namespace {

// The base for the edits below. It has to pass validation as it stands, or a case could fail for a
// reason other than its own edit.
PackConfig good() {
  PackConfig c;
  c.box.size = {10, 10, 10};
  StructureSpec s;
  s.path = "w.pdb";
  c.structures.push_back(s);
  return c;
}

}  // namespace

TEST(PackConfigCheck, EachRuleGivesItsMessage) {
  using Edit = std::function<void(PackConfig&)>;
  // The return type is written out because a lambda without it would return a copy, and the edits
  // made through S would be lost.
  auto S = [](PackConfig& c) -> StructureSpec& { return c.structures[0]; };
  // Each row pairs an edit with the message it must give. Where an edit breaks two rules, the
  // expected message also fixes which one is checked first.
  const std::vector<std::pair<Edit, std::string>> cases{
      {[](PackConfig& c) { c.box.size[1] = NAN; }, "box.size must be finite"},
      {[&](PackConfig& c) { S(c).radius = INFINITY; }, "structures[0].radius must be finite"},
      {[](PackConfig& c) {
         // Two faults at once: no structures, and a pbc_min without its pbc_max. The empty list
         // must be reported first.
         c.structures.clear();
         c.pbc_min = Vec3f{};
       },
       "structures list is empty"},
      {[](PackConfig& c) { c.pbc_min = Vec3f{}; }, "pbc_min and pbc_max must be provided together"},
      {[](PackConfig& c) {
         // The y extent is the one at fault: 0 against 0, so an upper bound equal to the lower one
         // is refused as well.
         c.pbc_min = Vec3f{};
         c.pbc_max = Vec3f{10, 0, 10};
       },
       "pbc_max must be greater than pbc_min"},
      {[](PackConfig& c) { c.box.size[2] = 0; }, "box size must be positive"},
      {[](PackConfig& c) { c.box.shape = "triclinic"; },
       "only orthorhombic boxes are supported (cubic is accepted as an alias)"},
      {[](PackConfig& c) { c.sidemax = 0; }, "sidemax must be > 0"},
      {[](PackConfig& c) { c.sidemax = 5; }, "box size exceeds sidemax"},
      {[](PackConfig& c) { c.maxit = 0; }, "maxit must be > 0"},
      {[](PackConfig& c) { c.nloop = 0; }, "nloop must be > 0"},
      {[](PackConfig& c) { c.nloop0 = 0; }, "nloop0 must be > 0"},
      {[](PackConfig& c) { c.discale = 0; }, "discale must be a positive scale"},
      {[](PackConfig& c) { c.precision = -1; }, "precision must be a positive tolerance"},
      {[](PackConfig& c) { c.gencan_step = 0; }, "gencan_step must be a positive value"},
      {[](PackConfig& c) { c.gencan_maxit = 0; }, "gencan_maxit must be > 0"},
      {[](PackConfig& c) { c.min_distance = 0; }, "min_distance must be positive"},
      {[](PackConfig& c) { c.short_tol_dist = 0; }, "short_tol_dist must be positive"},
      {[](PackConfig& c) {
         // The "tolerance" of the message is min_distance, here 2, which a short_tol_dist of 3
         // exceeds.
         c.short_tol_dist = 3;
         c.min_distance = 2;
       },
       "short_tol_dist must be <= tolerance"},
      {[](PackConfig& c) { c.short_tol_scale = 0; }, "short_tol_scale must be positive"},
      {[](PackConfig& c) { c.movefrac = 1.5f; }, "movefrac must be in (0, 1]"},
      {[](PackConfig& c) { c.maxmove = 0; }, "maxmove must be > 0"},
      {[](PackConfig& c) { c.fbins = 0.99f; }, "fbins must be >= 1.0"},
      {[](PackConfig& c) { c.writeout = 0; }, "writeout must be a positive number of seconds"},
      {[](PackConfig& c) { c.relax_step = 0; }, "relax_step must be a positive value"},
      {[](PackConfig& c) {
         // The format is left empty, so it is taken from the path's extension, and xyzq is not
         // among the supported ones.
         c.output = OutputSpec{"out.xyzq", "", std::nullopt};
       },
       "unsupported output format: xyzq"},
      {[&](PackConfig& c) {
         // A count of zero is reported ahead of the empty chain.
         S(c).count = 0;
         S(c).chain = "";
       },
       "structure count must be > 0"},
      {[&](PackConfig& c) {
         // Two positions against one set of angles; the lists are matched by length.
         S(c).positions = std::vector<Vec3f>(2);
         S(c).fixed_eulers = std::vector<Vec3f>(1);
       },
       "fixed_eulers length must match positions length"},
      {[&](PackConfig& c) {
         // Of the three pairs only the second runs backwards, from 2 to 1, so the check has to
         // look past the first axis.
         S(c).rot_bounds = std::array<std::array<float, 2>, 3>{{{0, 1}, {2, 1}, {0, 0}}};
       },
       "rotation bounds must satisfy min <= max"},
      {[&](PackConfig& c) { S(c).resnumbers = -1; }, "resnumbers must be 0, 1, 2, or 3"},
      {[&](PackConfig& c) { S(c).maxmove = 0; }, "structure maxmove must be > 0"},
      {[&](PackConfig& c) { S(c).nloop = 0; }, "structure nloop must be > 0"},
      {[&](PackConfig& c) { S(c).nloop0 = 0; }, "structure nloop0 must be > 0"},
      {[&](PackConfig& c) { S(c).chain = ""; }, "chain cannot be empty"},
      {[&](PackConfig& c) {
         // The chain is a valid one here; it is the pairing with changechains that is refused.
         S(c).chain = "B";
         S(c).changechains = true;
       },
       "changechains and chain are not compatible"},
      {[&](PackConfig& c) { S(c).segid = ""; }, "segid cannot be empty"},
      {[&](PackConfig& c) {
         // Four fixed copies with nothing to tell where they go. A restart file for the whole job
         // also satisfies this rule, as the end of this test shows.
         S(c).fixed = true;
         S(c).count = 4;
       },
       "fixed structures with count>1 require positions or restart_from"},
      {[&](PackConfig& c) {
         // With positions given, the rule moves on to their number: 3 for 4 copies.
         S(c).fixed = true;
         S(c).count = 4;
         S(c).positions = std::vector<Vec3f>(3);
       },
       "fixed positions length must match count"},
      {[&](PackConfig& c) {
         // Both would supply the placement, so the pair is refused even though one position agrees
         // with the count of one.
         S(c).positions = std::vector<Vec3f>(1);
         S(c).restart_from = "r";
       },
       "structure cannot use positions and restart_from together"},
      {[&](PackConfig& c) {
         S(c).constraints.push_back({ShapeSpec::Sphere{{0, 0, 0}, -1}, ConstraintMode::Inside});
       },
       "sphere constraint radius must be > 0"},
      {[&](PackConfig& c) {
         // The empty index list is refused while the constraint beside it is left at its default.
         S(c).atom_constraints.push_back({{}, {}});
       },
       "atom constraint indices must be non-empty"},
      {[&](PackConfig& c) {
         // The zero stands second, after a valid 3, so the whole list has to be checked and not
         // just its first index.
         S(c).atom_constraints.push_back({{3, 0}, {}});
       },
       "atom constraint indices must be 1-based"},
      {[&](PackConfig& c) { S(c).count = 3'000'000'000ull; }, "too many molecules"},
  };
  for (const auto& [edit, msg] : cases) {
    // A fresh base for each row keeps one edit from leaking into the next.
    PackConfig c = good();
    edit(c);
    const auto r = pack_normalize_config(c);
    // Stops here if the configuration passes, since the next check reads an error that would not
    // exist.
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().to_string(), "invalid config: " + msg);
  }
  // Fixed with four copies and no positions, as in the refused case above, but now the job's own
  // restart_from supplies the placement.
  PackConfig c = good();
  c.structures[0].fixed = true;
  c.structures[0].count = 4;
  c.restart_from = "all.restart";
  EXPECT_TRUE(pack_validate_config(c));
}

TEST(PackConfigCheck, Normalisation) {
  PackConfig c = good();
  c.box.shape = "Cubic";
  // The periodic bounds win over the 10 by 10 by 10 box: the size becomes max minus min, 30 by 40
  // by 50, and pbc is switched on.
  c.pbc_min = Vec3f{0, 0, 0};
  c.pbc_max = Vec3f{30, 40, 50};
  // No gencan_maxit is given, so it takes this value.
  c.maxit = 50;
  // The upper-case extension must still give the format "gro".
  c.output = OutputSpec{"out.GRO", "", std::nullopt};
  // Brings the number of structures to three; the loop counts expected below, 600 and 60, come to
  // 200 and 20 for each. The standard lets push_back take an element of the same vector even when
  // the storage grows.
  c.structures.push_back(c.structures[0]);
  c.structures.push_back(c.structures[0]);
  auto n = pack_normalize_config(c);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->box.shape, "orthorhombic");
  EXPECT_TRUE(n->pbc);
  EXPECT_EQ(n->box.size, (Vec3f{30, 40, 50}));
  EXPECT_EQ(*n->gencan_maxit, 50u);
  EXPECT_EQ(*n->nloop, 600u);
  EXPECT_EQ(*n->nloop0, 60u);
  // The square root of 3 as a float.
  EXPECT_EQ(*n->fbins, 1.7320508f);
  EXPECT_EQ(*n->seed, 1234567u);
  EXPECT_EQ(n->output->format, "gro");
  // Normalising a result once more must change nothing, so a configuration may pass through this
  // step twice.
  auto again = pack_normalize_config(*n);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->box, n->box);
  EXPECT_EQ(again->nloop, n->nloop);
}

TEST(PackRestart, LinesAndReading) {
  // Each number has 16 decimals and an exponent without padding zeros. The floats are widened to
  // double before printing, which is why 0.001f shows the digits 1.0000000474974513e-3.
  EXPECT_EQ(pack_format_restart_line({12.5f, -3.25f, 0.0f, 100.0f, 0.001f, 1.0f}),
            "   1.2500000000000000e1   -3.2500000000000000e0    0.0000000000000000e0    "
            "1.0000000000000000e2   1.0000000474974513e-3    1.0000000000000000e0");
  // Six columns of 23 characters with one space between them: 6 * 23 + 5 = 143.
  EXPECT_EQ(pack_format_restart_line({0.001f, 0, 0, 0, 0, 0}).size(), 143u);
  sylo::testing::TempDir dir;
  const auto path = dir.file("r.txt");
  // The values must come back equal after passing through text. Float comparison holds -0.0 equal
  // to 0.0, so the sign of the last value is not covered by this check.
  const std::vector<RestartRow> rows{{1.5f, -2.25f, 3e-5f, 0.1f, 6.2f, -0.0f},
                                     {7, 8, 9, 10, 11, 12}};
  ASSERT_TRUE(pack_write_restart_file(path, rows));
  auto back = pack_read_restart_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rows);
  const auto bad = dir.file("bad.txt", "# c\n; c\n  1 2 3 4 5 6 7\r\n1 2 3 4 5 6 x\n");
  EXPECT_EQ(pack_read_restart_file(bad).error().to_string(),
            "invalid config: invalid number in restart file " + bad + " on line 4");
  const auto few = dir.file("few.txt", "\n1 2 3 4 5\n");
  EXPECT_EQ(pack_read_restart_file(few).error().to_string(),
            "invalid config: restart file " + few + " line 2 must have 6 values");
  // A comment may be indented, and values after the sixth are dropped.
  const auto ok = dir.file("ok.txt", "   # 1 2 3\n 1 2 3 4 5 6 7\r\n");
  EXPECT_EQ(*pack_read_restart_file(ok), (std::vector<RestartRow>{{1, 2, 3, 4, 5, 6}}));
  // The folder nodir does not exist, and writing does not create it.
  EXPECT_FALSE(pack_write_restart_file(dir.file("nodir/r.txt"), rows));
  // Only the start of the message is compared, since the text after it may vary. rfind with
  // position 0 gives 0 exactly when the message begins with this prefix.
  EXPECT_EQ(pack_read_restart_file(dir.file("missing"))
                .error()
                .message()
                .rfind("failed to open restart file ", 0),
            0u);
}

TEST(PackRadii, DefaultsOverridesAndChecks) {
  PackConfig c = good();
  c.min_distance = 3.0f;
  StructureSpec s;
  // Without overrides an atom gets half of min_distance: 3.0 / 2 = 1.5.
  auto r = pack_check_atom_radii(c, s, 2, 1.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].radius, 1.5f);
  // The override names atom 2, counted from 1, so it changes element 1 of the result and leaves
  // element 0 without a short radius.
  s.atom_overrides.push_back({{2}, 0.8f, std::nullopt, 0.5f, std::nullopt});
  r = pack_check_atom_radii(c, s, 2, 1.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].radius, 0.8f);
  EXPECT_TRUE((*r)[1].has_short);
  EXPECT_FALSE((*r)[0].has_short);
  // The structure has two atoms, so index 3 is the first one past the end.
  s.atom_overrides[0].indices = {3};
  EXPECT_EQ(pack_check_atom_radii(c, s, 2, 1.0f).error().message(),
            "atom override index 3 out of range");
  // This override sets no radius, so its short radius of 2.0 is held against the default 1.5 and
  // refused.
  s.atom_overrides[0] = {{1}, std::nullopt, std::nullopt, 2.0f, std::nullopt};
  EXPECT_EQ(pack_check_atom_radii(c, s, 2, 1.0f).error().message(),
            "short radius must be smaller than radius (index 1)");
  const auto scaled = pack_scale_radii({AtomRadii{}}, 1.1f);
  EXPECT_EQ(scaled[0].radius, 1.1f);
  // The fixed seed gives the same quaternion on each run. A rotation needs unit length, so the
  // squares must sum to 1 within float rounding.
  auto rng = kelm::common::ChaCha12::from_seed_u64(1);
  const auto q = pack_random_quaternion(rng);
  EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-6f);
}
}  // namespace config_test

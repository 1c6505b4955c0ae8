/*
 * Checks plans that bin atoms along an axis or in a plane: linear density, a 2D density map, and
 * the electrostatic potential from charge slices. Tests set a plan's fields, run it over a few
 * hand-placed frames, and compare bins, units and exact error texts. Most inputs vary only z in a
 * box of 10, so the expected slab can be read off the coordinate. Bin layout comes from the box
 * when there is one and otherwise from the atoms, and many cases probe what happens when a later
 * frame disagrees with the first.
 */
#include "sylo/engine/plans/analysis/profiles.hpp"

#include <gtest/gtest.h>

#include "plan_test_support.hpp"

namespace profiles_test {

using namespace sylo;
using namespace sylo::engine;
using plantest::Float4;
using plantest::Frame;
using plantest::run;
using plantest::sel;

namespace {
// x and y are the same for each atom, so only the z profile carries information.
Frame frame_z(std::vector<float> z, core::FrameBox box = core::FrameBox::orthorhombic(10, 10, 10)) {
  Frame f;
  f.box = box;
  for (float v : z) f.coords.push_back(Float4{1.0f, 2.0f, v, 1.0f});
  return f;
}

// The reference points into the result passed in. Keep that result in a variable if the matrix is
// used past the current statement; passing a temporary works only within one full expression.
const out::Matrix& matrix(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return std::get<out::Matrix>(*r);
}

}  // namespace

TEST(LinearDensity, PeriodicBinsWrapAndUseTheRealisedSlabWidth) {
  auto sys = sylo::engine::testing::system_of(3);
  LinearDensityPlan p;
  p.selection = sel({0, 1, 2});
  p.bin = 1.0;
  p.norm = true;
  auto r = run(p, sys, {frame_z({-0.1f, 0.5f, 10.5f}), frame_z({-0.1f, 0.5f, 0.5f})});
  const auto& m = matrix(r);
  ASSERT_EQ(m.rows, 10u);
  // Each row holds the slab centre, the density (or the mean count again when norm is off) and the
  // mean count per frame, hence the index 3 * slab + column.
  EXPECT_FLOAT_EQ(m.data[9 * 3 + 2], 1.0f);  // -0.1 wraps into the last bin
  // Frame one puts 0.5 and the wrapped 10.5 in slab 0 and frame two puts 0.5 there twice: 4 counts
  // over 2 frames is 2.
  EXPECT_FLOAT_EQ(m.data[0 * 3 + 2], 2.0f);  // 0.5 and 10.5
  EXPECT_FLOAT_EQ(m.data[0 * 3 + 1], 2.0f / 100.0f);
  EXPECT_FLOAT_EQ(m.data[0], 0.5f);

  // Extent 10, bin 3: three slabs of 10/3, density over the realised width.
  LinearDensityPlan q;
  q.selection = sel({0, 1, 2});
  q.bin = 3.0;
  q.norm = true;
  auto r3 = run(q, sys, {frame_z({1.0f, 1.0f, 9.0f})});
  const auto& m3 = matrix(r3);
  ASSERT_EQ(m3.rows, 3u);
  // A slab has volume 100 * 10/3. Both atoms at 1.0 fall in slab 0, and 9.0 lies in slab 2, which
  // starts at 6.67.
  EXPECT_NEAR(m3.data[1], 2.0 / (100.0 * 10.0 / 3.0), 1e-7);
  EXPECT_NEAR(m3.data[2 * 3 + 1], 1.0 / (100.0 * 10.0 / 3.0), 1e-7);
}

TEST(LinearDensity, TriclinicCellsWrapEveryAtomIntoTheCell) {
  auto sys = sylo::engine::testing::system_of(3);
  // A GROMACS cell: only c reaches along z, so z wraps over [0, c_z) = [0, 7).
  const auto cell = core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 5, 5, 7});
  // The cell height doubles in the second frame, but the slab count stays at the 7 set by the
  // first, so slabs there are 2 wide.
  const auto wider = core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 5, 5, 14});
  LinearDensityPlan p;
  p.selection = sel({0, 1, 2});
  p.bin = 1.0;
  // Frame one lands in slabs 6, 3 and 1. In frame two 13.5, 0.5 and 20.5 (wrapped to 6.5) are
  // divided by 2 and land in slabs 6, 0 and 3.
  auto r = run(p, sys, {frame_z({-1.0f, 3.5f, 8.5f}, cell), frame_z({13.5f, 0.5f, 20.5f}, wider)});
  const auto& m = matrix(r);
  ASSERT_EQ(m.rows, 7u);
  float total = 0.0f;
  for (std::size_t i = 0; i < m.rows; ++i) total += m.data[3 * i + 2];
  EXPECT_FLOAT_EQ(total, 3.0f);  // every atom in every frame
  EXPECT_FLOAT_EQ(m.data[6 * 3 + 2], 1.0f);  // -1 -> 6; 13.5 -> 13.5 of 14 -> slab 6
  EXPECT_FLOAT_EQ(m.data[1 * 3 + 2], 0.5f);  // 8.5 -> 1.5
  // Seven slabs over 10.5 are 1.5 wide, so the first centre is 0.75.
  EXPECT_FLOAT_EQ(m.data[0], 0.75f);         // centres over the mean c_z, 10.5

  // b and c both reach along y: refused, in the first frame and in a later one.
  LinearDensityPlan y;
  y.selection = sel({0});
  y.axis = 1;
  const std::string tilted =
      "mismatch: lineardensity cannot slice this triclinic cell along y: more than one box vector "
      "reaches along y; slice along an axis only one vector spans (z of a GROMACS cell) or give "
      "range";
  auto ry = run(y, sys, {frame_z({1, 0, 0}, cell)});
  ASSERT_FALSE(ry);
  EXPECT_EQ(ry.error().to_string(), tilted);
  // The first frame is orthorhombic and acceptable, so this error can come only from checking each
  // frame's cell.
  auto later = run(y, sys, {frame_z({1, 0, 0}), frame_z({1, 0, 0}, cell)});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), tilted);
  // Once a box has set the bins, a frame without one cannot be wrapped, and the run fails instead
  // of skipping the frame.
  auto boxless = run(p, sys, {frame_z({1, 0, 0}, cell), frame_z({1, 0, 0}, core::FrameBox::none())});
  ASSERT_FALSE(boxless);
  EXPECT_EQ(boxless.error().to_string(),
            "mismatch: lineardensity requires a periodic box in every frame after box "
            "initialization");
}

TEST(LinearDensity, BoundsFromAtomsAndEmptyRuns) {
  auto sys = sylo::engine::testing::system_of(3);
  const auto none = core::FrameBox::none();
  // All atoms at one coordinate: one bin [x, x + bin); later atoms outside are dropped, upper counts.
  LinearDensityPlan p;
  p.selection = sel({0, 1});
  p.bin = 2.0;
  // The first frame fixes the bin at 4 to 6 from the two selected atoms. In the second, 6 sits on
  // the upper edge and counts while 7 is dropped, so the mean is (2 + 1) / 2 = 1.5.
  auto r = run(p, sys, {frame_z({4.0f, 4.0f, 0.0f}, none), frame_z({6.0f, 7.0f, 0.0f}, none)});
  const auto& m = matrix(r);
  ASSERT_EQ(m.rows, 1u);
  EXPECT_FLOAT_EQ(m.data[0], 5.0f);
  EXPECT_FLOAT_EQ(m.data[1], 1.5f);
  EXPECT_FLOAT_EQ(m.data[2], 1.5f);

  LinearDensityPlan e;
  // Selecting nothing is a valid run: no rows, but still three columns.
  e.selection = sel({});
  auto re = run(e, sys, {frame_z({1, 2, 3})});
  const auto& me = matrix(re);
  EXPECT_EQ(me.rows, 0u);
  EXPECT_EQ(me.cols, 3u);
  LinearDensityPlan z;
  z.selection = sel({0});
  EXPECT_EQ(matrix(run(z, sys, {})).rows, 0u);

  // Cross-section area wins over the box; without both, density fails.
  LinearDensityPlan a;
  a.selection = sel({0});
  a.norm = true;
  a.bin = 5.0;
  // The volume is 4 * 5 = 20. The box face of 100 would have given 1/500 instead.
  a.cross_section_area = 4.0;
  EXPECT_FLOAT_EQ(matrix(run(a, sys, {frame_z({1, 0, 0})})).data[1], 1.0f / 20.0f);
  a.cross_section_area.reset();
  auto bad = run(a, sys, {frame_z({1, 0, 0}, none)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().to_string(),
      "mismatch: lineardensity density normalization requires box metadata or cross_section_area");
  // The second vector leans along x, yet only the third reaches along z. Slicing is therefore
  // allowed and only the cross-section is undecided, which is why an explicit area makes the same
  // frame pass.
  const auto tilted = core::FrameBox::triclinic({10, 0, 0, 2, 10, 0, 0, 0, 10});
  auto skew = run(a, sys, {frame_z({1, 0, 0}, tilted)});
  ASSERT_FALSE(skew);
  EXPECT_EQ(skew.error().to_string(),
            "mismatch: lineardensity density normalization: the box is triclinic; give "
            "cross_section_area");
  a.cross_section_area = 4.0;
  EXPECT_FLOAT_EQ(matrix(run(a, sys, {frame_z({1, 0, 0}, tilted)})).data[1], 1.0f / 20.0f);
}

TEST(LinearDensity, InitChecks) {
  auto sys = sylo::engine::testing::system_of(3);
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(LinearDensityPlan&);
    const char* text;
  };
  const Case cases[] = {
      {[](LinearDensityPlan& p) { p.axis = 3; },
       "parse error: lineardensity axis must be 0, 1, or 2"},
      {[](LinearDensityPlan& p) { p.bin = 0; },
       "parse error: lineardensity bin must be finite and > 0"},
      {[](LinearDensityPlan& p) { p.length_scale = NAN; },
       "parse error: lineardensity length_scale must be finite and > 0"},
      {[](LinearDensityPlan& p) {
         p.range = std::pair{2.0, 2.0};
       },
       "parse error: lineardensity range must be finite with max > min"},
      {[](LinearDensityPlan& p) { p.cross_section_area = -1.0; },
       "parse error: lineardensity cross_section_area must be finite and > 0"},
      {[](LinearDensityPlan& p) {
         p.weight = LinearWeight::Charge;
         p.charges = {1.0, 2.0};
       },
       "mismatch: lineardensity charge weighting requires one charge per atom"},
      {[](LinearDensityPlan& p) { p.selection = sel({3}); },
       "mismatch: lineardensity atom index out of bounds"},
  };
  for (const Case& c : cases) {
    // A new plan for each case keeps edits from piling up, so the error belongs to the one field
    // changed.
    LinearDensityPlan p;
    p.selection = sel({0});
    c.edit(p);
    auto r = run(p, sys, {frame_z({1, 2, 3})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(DensityMap, BoundsCountsAndUnits) {
  auto sys = sylo::engine::testing::system_of(2);
  const auto none = core::FrameBox::none();
  auto at = [](float x, float y, float z) { return Float4{x, y, z, 1.0f}; };
  // No box, atoms in one z plane: span = bin, volume density = count / (bin * cell area).
  DensityMapPlan p;
  p.selection = sel({0, 1});
  p.bin = 1.0;
  Frame f{{at(0, 0, 5), at(2, 2, 5)}, none};
  auto r = run(p, sys, {f});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& m = std::get<out::DensityMap>(*r);
  // The atoms span 0 to 2 in x and y, so a bin of 1 gives 2 by 2 cells with the atoms in opposite
  // corners.
  ASSERT_EQ(m.matrix.size(), 4u);
  EXPECT_FLOAT_EQ(m.matrix[0], 1.0f);  // cell area 1, span 1
  EXPECT_FLOAT_EQ(m.matrix[3], 1.0f);  // upper corner lands in the last cell
  EXPECT_EQ(m.unit, "nm-3");

  // Count: one atom over three frames averages to 1 in one cell; box wraps.
  DensityMapPlan c;
  c.selection = sel({0});
  c.unit = DensityMapUnit::Count;
  c.bin = 2.5;
  const auto box = core::FrameBox::orthorhombic(10, 10, 10);
  auto rc = run(c, sys,
                {Frame{{at(-1, 1, 0), at(0, 0, 0)}, box}, Frame{{at(9, 1, 0), at(0, 0, 0)}, box},
                 Frame{{at(19, 1, 0), at(0, 0, 0)}, box}});
  ASSERT_TRUE(rc) << rc.error().to_string();
  const auto& mc = std::get<out::DensityMap>(*rc);
  ASSERT_EQ(mc.matrix.size(), 16u);
  // x values of -1, 9 and 19 all wrap to 9, which is column 3 of bins 2.5 wide, and y = 1 is bin
  // 0. The x bin is the slow index, as 3 * 4 + 0 shows.
  EXPECT_FLOAT_EQ(mc.matrix[3 * 4 + 0], 1.0f);
  EXPECT_TRUE(mc.used_box);
  EXPECT_FLOAT_EQ(mc.bounds[1], 10.0f);

  auto rb = run(c, sys,
                {Frame{{at(1, 1, 0), at(0, 0, 0)}, box}, Frame{{at(1, 1, 0), at(0, 0, 0)}, none}});
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().to_string(),
            "mismatch: densmap currently requires orthorhombic boxes when box metadata is present");

  // An empty selection gives an empty map, but the frames read are still counted.
  DensityMapPlan e;
  e.selection = sel({});
  auto re = run(e, sys, {f, f});
  ASSERT_TRUE(re);
  EXPECT_EQ(std::get<out::DensityMap>(*re).n_frames, 2u);
  EXPECT_TRUE(std::get<out::DensityMap>(*re).matrix.empty());

  DensityMapPlan x;
  x.selection = sel({0});
  x.xmin = 2.0;
  x.xmax = 1.0;
  auto rx = run(x, sys, {f});
  ASSERT_FALSE(rx);
  EXPECT_EQ(rx.error().to_string(),
            "parse error: densmap requires finite xmin/xmax with xmax >= xmin");
}

TEST(Potential, ParallelPlatesGiveAConstantFieldBetweenThem) {
  // +1 in slice 2 and -1 in slice 7 of a 10 x 10 x 10 box.
  auto sys = sylo::engine::testing::system_of(2);
  PotentialPlan p;
  p.selection = sel({0, 1});
  p.charges = {1.0, -1.0};
  p.bin = 1.0;
  auto r = run(p, sys, {frame_z({2.5f, 7.5f})});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = std::get<out::Potential>(*r);
  ASSERT_EQ(o.field.size(), 10u);
  // One unit charge spread over the 10 x 10 face.
  const double sigma = 1.0 / 100.0;
  const double e = sigma * kPotentialFactor * 10.0;  // V/Å at length_scale 1
  // Slices 2 and 7 hold the charges and are left out, since the field is still changing inside
  // them.
  for (int i = 3; i <= 6; ++i) EXPECT_NEAR(o.field[i], e, 1e-4 * e) << i;
  // The charges sum to zero, so the field must return to zero past the second plate.
  EXPECT_NEAR(o.field[9], 0.0, 1e-6);
  // The potential is minus the integral of the field, and slices 3 to 6 are three steps of width 1
  // apart.
  EXPECT_NEAR(o.potential[6] - o.potential[3], -3.0 * e, 1e-3 * e);
  EXPECT_FALSE(o.centered);

  // Changing the unit rescales density, keeps the field in V per unit and the potential in V.
  PotentialPlan n = p;
  n.length_scale = 0.1;
  // The bin is given in the scaled unit: the box becomes 1 long and 0.1 keeps ten slices, so the
  // same indices can be compared.
  n.bin = 0.1;
  auto rn = run(n, sys, {frame_z({2.5f, 7.5f})});
  ASSERT_TRUE(rn);
  const auto& on = std::get<out::Potential>(*rn);
  EXPECT_NEAR(on.field[5], o.field[5] * 10.0, 1e-3 * o.field[5] * 10.0);
  EXPECT_NEAR(on.potential[8], o.potential[8], 1e-3 * std::fabs(o.potential[8]));
}

TEST(Potential, DiscardsSymmetrizeAndChecks) {
  auto sys = sylo::engine::testing::system_of(2);
  PotentialPlan p;
  p.selection = sel({0, 1});
  p.charges = {1.0, -1.0};
  p.bin = 1.0;
  p.discard_start = 2;
  p.discard_end = 3;
  auto r = run(p, sys, {frame_z({0.5f, 5.5f})});
  ASSERT_TRUE(r);
  const auto& o = std::get<out::Potential>(*r);
  // Slices 0 and 1 are discarded at the start and 7 to 9 at the end. Slice 2 is the first one
  // kept, where both curves start from zero.
  for (int i : {0, 1, 2, 7, 8, 9}) {
    EXPECT_EQ(o.field[i], 0.0f) << i;
    EXPECT_EQ(o.potential[i], 0.0f) << i;
  }

  PotentialPlan s;
  s.selection = sel({0, 1});
  s.charges = {1.0, 1.0};
  s.symmetrize = true;
  s.n_slices = 50;
  auto rs = run(s, sys, {frame_z({3.0f, 5.0f})});
  ASSERT_TRUE(rs);
  const auto& os = std::get<out::Potential>(*rs);
  EXPECT_TRUE(os.centered);
  EXPECT_EQ(os.coordinate.size(), 50u);
  // Coordinates are measured from the centre here, so a box of 10 starts at -5.
  EXPECT_FLOAT_EQ(os.bounds[0], -5.0f);
  // Slices i and 49 - i mirror each other, so 10 pairs with 39.
  EXPECT_FLOAT_EQ(os.charge_density[10], os.charge_density[39]);

  PotentialPlan e;
  e.selection = sel({});
  // Charges are counted against the system's two atoms, not the selection, so an empty selection
  // still needs both.
  e.charges = {0, 0};
  auto re = run(e, sys, {});
  ASSERT_TRUE(re);
  EXPECT_TRUE(std::get<out::Potential>(*re).coordinate.empty());

  struct Case {
    void (*edit)(PotentialPlan&);
    const char* text;
  };
  const Case cases[] = {
      {[](PotentialPlan& q) { q.charges = {1.0}; },
       "mismatch: potential charges length must match system atom count"},
      {[](PotentialPlan& q) {
         q.charges = {1.0, NAN};
       },
       "parse error: potential charges must contain only finite values"},
      {[](PotentialPlan& q) { q.n_slices = 0; }, "parse error: potential n_slices must be > 0"},
      {[](PotentialPlan& q) {
         // Discarding 5 + 5 of 10 slices would leave none, so equality is refused as well.
         q.n_slices = 10;
         q.discard_start = q.discard_end = 5;
       },
       "parse error: potential discard_start + discard_end must be smaller than n_slices"},
      {[](PotentialPlan& q) { q.discard_start = 10; },
       "parse error: potential discard_start + discard_end must be smaller than the number of "
       "slices"},
      {[](PotentialPlan& q) { q.selection = sel({2}); },
       "mismatch: selection index 2 out of bounds for trajectory with 2 atoms"},
  };
  for (const Case& c : cases) {
    PotentialPlan q;
    q.selection = sel({0});
    q.charges = {1.0, 0.0};
    // A bin of 1 gives ten slices in the box of 10. The case with discard_start = 10 relies on
    // this: it sets no n_slices, so the limit follows from the box and has its own message.
    q.bin = 1.0;
    c.edit(q);
    auto rq = run(q, sys, {frame_z({1, 2})});
    ASSERT_FALSE(rq);
    EXPECT_EQ(rq.error().to_string(), c.text);
  }
}
}  // namespace profiles_test

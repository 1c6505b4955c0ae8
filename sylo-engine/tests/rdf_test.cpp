/*
 * Checks the pair histogram and g(r) of RdfPlan against references worked out separately: a plain
 * double loop over the atoms, or numbers done by hand. A test builds a plan with make, sets option
 * fields on it, and passes it by reference to run, which drives it over in-memory frames through
 * the engine loop. The result comes back as out::Rdf, while counters such as excluded_pairs are
 * read from the plan afterwards. Some tests call init and the chunk methods themselves, in that
 * order, to reach paths the loop does not take. The pair kernel choice is global state that one
 * test changes and puts back.
 */
#include "sylo/engine/plans/analysis/rdf.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"

namespace rdf_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Float4;
using pairtest::Frame;
using pairtest::MemSource;

namespace {

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("test", std::move(idx));
}

// Half-open: range(0, 10, 3) gives 0, 3, 6, 9, and an empty list comes back when b >= e. The step
// must not be zero, or the loop would never end.
std::vector<std::uint32_t> range(std::uint32_t b, std::uint32_t e, std::uint32_t step = 1) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = b; i < e; i += step) v.push_back(i);
  return v;
}

// The plan is taken by reference, so a caller can read excluded_pairs after the run or run the
// same plan again with other options. The default of 3 frames per chunk makes longer inputs span
// several chunks, so counts have to add up across chunk borders.
core::TrajResult<PlanOutput> run(RdfPlan& plan, const core::System& sys, std::vector<Frame> frames,
                                 std::uint64_t chunk = 3) {
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), chunk);
  MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src);
}

// The factory takes only the sides, bins, cutoff and periodic flag. Options such as planar, volume
// or byres1 are plain fields that callers set on the returned plan before running it.
RdfPlan make(core::Selection a, core::Selection b, std::uint64_t bins, float r_max, bool pbc) {
  auto p = rdf_plan_new(std::move(a), std::move(b), bins, r_max, pbc);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

// Plain double loop over (i in a, j in b, atoms differ).
std::vector<std::uint64_t> brute_counts(const std::vector<Frame>& frames,
                                        const std::vector<std::uint32_t>& a,
                                        const std::vector<std::uint32_t>& b, std::uint64_t bins,
                                        float r_max, bool pbc, bool planar) {
  // This must follow the plan's own rules for bin width, cutoff and self pairs exactly, because
  // the callers compare the counts for equality, with no tolerance.
  std::vector<std::uint64_t> h(bins, 0);
  const float w = r_max / static_cast<float>(bins);
  for (const Frame& f : frames) {
    const auto* o = f.box.as_orthorhombic();
    float len[3] = {o ? o->lx : 0, o ? o->ly : 0, o ? o->lz : 0};
    for (std::uint32_t i : a)
      for (std::uint32_t j : b) {
        // Compares atom numbers, not list positions. When a list names an atom twice, its two
        // copies never pair with each other, but each copy still pairs with the other atoms.
        if (i == j) continue;
        const float d =
            pairtest::ref_distance(f.coords[i], f.coords[j], pbc ? len : nullptr, planar);
        // The cutoff is open: a distance equal to r_max is dropped. The negated form also drops a
        // NaN distance.
        if (!(d < r_max)) continue;
        // Truncation sends a distance on a bin edge to the upper bin: with w = 0.25, d = 1.0 gives
        // k = 4. Float rounding can push a distance just under r_max up to k == bins, hence the
        // check that follows.
        const auto k = static_cast<std::uint64_t>(d / w);
        if (k < bins) ++h[k];
      }
  }
  return h;
}

struct CountCase {
  const char* name;
  // The box is a cube of edge box, while coordinates are drawn between lo and hi. The two are
  // separate so that atoms can lie several box lengths outside the cell.
  float box, lo, hi, r_max;
  std::uint64_t bins;
  bool pbc, planar;
  int sides;  // 0 same list, 1 overlapping, 2 disjoint, 3 same list naming atoms twice
};

// The cutoffs matter relative to half the box. For "pbc long cutoff", 9.5 exceeds 12 / 2 = 6, and
// "cutoff beyond box" uses 30 in a box of 6, so there the cutoff no longer limits which nearest
// images count.
const CountCase kCountCases[] = {
    {"pbc same", 20.0f, 0.0f, 20.0f, 6.0f, 60, true, false, 0},
    {"pbc outside box", 20.0f, -35.0f, 55.0f, 6.0f, 37, true, false, 1},
    {"pbc long cutoff", 12.0f, 0.0f, 12.0f, 9.5f, 40, true, false, 0},
    {"pbc dense rows", 10.0f, 0.0f, 10.0f, 3.2f, 32, true, false, 0},
    {"pbc disjoint", 15.0f, 0.0f, 15.0f, 4.0f, 16, true, false, 2},
    {"pbc planar", 18.0f, 0.0f, 18.0f, 5.0f, 25, true, true, 1},
    {"open same", 20.0f, -3.0f, 17.0f, 5.0f, 50, false, false, 0},
    {"open overlap", 20.0f, 0.0f, 30.0f, 7.5f, 15, false, false, 1},
    {"open planar", 20.0f, 0.0f, 20.0f, 3.0f, 30, false, true, 2},
    {"cutoff beyond box", 6.0f, 0.0f, 6.0f, 30.0f, 30, true, false, 0},
    {"pbc repeated atoms", 20.0f, 0.0f, 20.0f, 6.0f, 60, true, false, 3},
    {"open repeated atoms", 20.0f, 0.0f, 20.0f, 6.0f, 60, false, false, 3},
};

void expect_counts_equal_double_loop(const CountCase& c, const std::string& label) {
  const std::size_t n = 400;
  auto sys = pairtest::water_like_system(n, 1);
  auto frames = pairtest::random_frames(n, 4, c.lo, c.hi,
                                        core::FrameBox::orthorhombic(c.box, c.box, c.box), 7);
  std::vector<std::uint32_t> a, b;
  if (c.sides == 0) a = b = range(0, n, 1);
  if (c.sides == 1) a = range(0, 300), b = range(100, n);
  // Even atoms against odd atoms, so no atom is on both sides. In the overlapping case above,
  // atoms 100 to 299 are on both.
  if (c.sides == 2) a = range(0, n, 2), b = range(1, n, 2);
  if (c.sides == 3) {
    a = range(0, n);
    // Atoms 0, 7, 14 and so on appear a second time in both lists. The ordered pair (0, 1) then
    // counts twice and (0, 7) four times, which the plan has to reproduce.
    for (std::uint32_t i = 0; i < n; i += 7) a.push_back(i);
    b = a;
  }
  RdfPlan plan = make(sel(a), sel(b), c.bins, c.r_max, c.pbc);
  // The factory has no planar argument, so the field is set after make and before the run starts.
  plan.planar = c.planar;
  auto out = run(plan, sys, frames);
  ASSERT_TRUE(out) << label << out.error().to_string();
  const auto& rdf = std::get<out::Rdf>(*out);
  EXPECT_EQ(rdf.counts, brute_counts(frames, a, b, c.bins, c.r_max, c.pbc, c.planar)) << label;
  // Guards against an empty match: two histograms full of zeros would also compare equal.
  EXPECT_GT(std::accumulate(rdf.counts.begin(), rdf.counts.end(), std::uint64_t{0}), 0u) << label;
}

// A cubic lattice puts distances on bin edges and image components at
// exactly half the box.
void expect_lattice_ties_match_double_loop(const std::string& label) {
  const int side = 12;
  const std::size_t n = side * side * side;
  auto sys = pairtest::water_like_system(n, 1);
  std::vector<Frame> frames(1);
  for (int x = 0; x < side; ++x)
    for (int y = 0; y < side; ++y)
      for (int z = 0; z < side; ++z) frames[0].coords.push_back({float(x), float(y), float(z), 1});
  // With spacing 1 in a box of 12, atoms 6 apart along an axis are equally far from both images,
  // so the minimum image is a tie.
  frames[0].box = core::FrameBox::orthorhombic(side, side, side);
  for (float r_max : {3.0f, 5.0f, 6.0f, 8.0f}) {
    auto all = range(0, n);
    // Four bins per unit make the width exactly 0.25, which float holds without rounding. Lattice
    // distances such as 1, 2 and 3 then fall exactly on edges, and for r_max 3, 5, 6 and 8 some
    // distances equal the cutoff itself and must be left out.
    RdfPlan plan = make(sel(all), sel(all), static_cast<std::uint64_t>(r_max * 4), r_max, true);
    auto out = run(plan, sys, frames);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<out::Rdf>(*out).counts,
              brute_counts(frames, all, all, plan.bins, r_max, true, false))
        << label << " " << r_max;
  }
}

}  // namespace

// The cell search must find exactly the pairs of the double loop, in every
// geometry: periodic and open, planar, cutoffs beyond half the box (few
// cells per axis), points outside the box, overlapping and equal sides.
TEST(Rdf, CountsEqualDoubleLoop) {
  for (const CountCase& c : kCountCases) expect_counts_equal_double_loop(c, c.name);
}

TEST(Rdf, LatticeTiesMatchDoubleLoop) { expect_lattice_ties_match_double_loop("lattice"); }

// Four and eight lanes (where the processor has them) count the same pairs
// into the same bins as the double loop, bin-edge ties included.
TEST(Rdf, EveryLaneWidthMatchesDoubleLoop) {
  for (auto isa : {detail::PairIsa::Sse, detail::PairIsa::Avx2}) {
    // The setting is global and stays in force for later plans until it is set again.
    detail::set_pair_isa(isa);
    // The label asks which kernel is in use instead of repeating the request, so a failure message
    // names the width that really ran.
    const std::string width = detail::pair_kernel_avx2() ? "8 lanes " : "4 lanes ";
    for (const CountCase& c : kCountCases) expect_counts_equal_double_loop(c, width + c.name);
    expect_lattice_ties_match_double_loop(width + "lattice");
  }
  // Gives later tests the automatic choice back. This line is reached even when an assertion
  // inside the helpers fails, since a fatal assertion returns only from the helper it stands in.
  detail::set_pair_isa(detail::PairIsa::Auto);
}

// Whole frames and selected chunks give the same histogram.
TEST(Rdf, WholeFramesMatchSelectedChunks) {
  const std::size_t n = 120;
  auto sys = pairtest::water_like_system(n, 3);
  auto frames =
      pairtest::random_frames(n, 3, 0.0f, 15.0f, core::FrameBox::orthorhombic(15, 15, 15), 3);
  // The two sides name 80 of the 120 atoms: 0 to 59, plus every third atom from 60 to 117. A
  // selected read therefore holds fewer atoms than a whole frame, and atom numbers differ from
  // positions in the chunk.
  RdfPlan plan = make(sel(range(0, n, 3)), sel(range(0, 60)), 30, 7.0f, true);
  auto selected = run(plan, sys, frames);
  ASSERT_TRUE(selected);
  // The plan still holds the state of the run above. Calling init again has to clear it, or the
  // whole-frame counts would be added to the earlier ones and come out doubled.
  ASSERT_TRUE(plan.init(sys, Device::Cpu));
  core::FrameChunk chunk;
  chunk.n_atoms = n;
  chunk.n_frames = frames.size();
  for (auto& f : frames) {
    // Frames lie end to end, n_atoms coordinates each, with one box per frame in the same order.
    chunk.coords.insert(chunk.coords.end(), f.coords.begin(), f.coords.end());
    chunk.boxes.push_back(f.box);
  }
  ASSERT_TRUE(plan.process_chunk(chunk, sys, Device::Cpu));
  auto whole = plan.finalize();
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<out::Rdf>(*whole).counts, std::get<out::Rdf>(*selected).counts);
}

// Four atoms on a line in a large open box: every number by hand.
TEST(Rdf, NormalisationByDensityAndVolume) {
  auto sys = pairtest::water_like_system(4, 1);
  std::vector<Frame> frames(2);
  for (auto& f : frames) {
    // The fourth atom is beyond the cutoff of 4 from the other three. It adds no counts but still
    // enters the number of atoms and pairs used for normalisation.
    f.coords = {{0, 0, 0, 1}, {1.5f, 0, 0, 1}, {3.5f, 0, 0, 1}, {50, 50, 50, 1}};
    f.box = core::FrameBox::orthorhombic(100, 100, 100);
  }
  RdfPlan plan = make(sel({0, 1, 2, 3}), sel({0, 1, 2, 3}), 4, 4.0f, false);
  plan.intrdf = true;
  auto out = run(plan, sys, frames);
  ASSERT_TRUE(out);
  const auto& rdf = std::get<out::Rdf>(*out);
  // Distances 1.5, 2.0, 3.5 both ways, two frames.
  EXPECT_EQ(rdf.counts, (std::vector<std::uint64_t>{0, 4, 4, 4}));
  EXPECT_EQ(rdf.r, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  // P = 4*4 - 4 = 12, rho = 12 * 0.033456 / 4.
  const double rho = 12 * 0.033456 / 4;
  for (int i = 0; i < 4; ++i) {
    const float in = static_cast<float>(i), outr = static_cast<float>(i + 1);
    // Volume between two spheres, 4/3 pi (outr^3 - in^3). The bins are 1 wide, so the bin number
    // is also the inner radius.
    const float shell = 4.1887903f * (outr * outr * outr - in * in * in);
    const double g = rdf.counts[i] / (rho * shell * 2);
    EXPECT_FLOAT_EQ(rdf.g_r[i], static_cast<float>(g)) << i;
  }
  EXPECT_EQ(rdf.integral.size(), 4u);
  // The first term is multiplied by zero. What remains is the running total of 12 counts over 2
  // frames and 4 atoms, which is 1.5.
  EXPECT_NEAR(rdf.integral[3], 12.0 / 4 / 2 * 0 + (4 + 4 + 4) / 2.0 / 4.0,
              1e-5);  // pairs per atom per frame

  plan.volume = true;
  auto vol = run(plan, sys, frames);
  ASSERT_TRUE(vol);
  // With volume set, the density comes from the box instead of the constant: 12 pairs over 100^3.
  // Bin 1 has 4 counts and a shell of about 29.32, so g is 4 / (12e-6 * 29.32 * 2), about 5684.
  const double rho_v = 12.0 / 1e6;
  const float shell1 = 4.1887903f * (8.0f - 1.0f);
  EXPECT_FLOAT_EQ(std::get<out::Rdf>(*vol).g_r[1], static_cast<float>(4 / (rho_v * shell1 * 2)));

  // Each option is switched off before the next goes on, so that a run shows the effect of one
  // normalisation alone. Here the divisor is 4 atoms times 2 frames times the shell volume, with
  // no pair density.
  plan.volume = false;
  plan.number_density = true;
  auto nd = run(plan, sys, frames);
  ASSERT_TRUE(nd);
  EXPECT_FLOAT_EQ(std::get<out::Rdf>(*nd).g_r[1], static_cast<float>(4 / (4.0 * 2 * shell1)));

  plan.number_density = false;
  plan.raw_rdf = true;
  auto raw = run(plan, sys, frames);
  ASSERT_TRUE(raw);
  // Raw output is the counts summed over both frames, without division by frames, shell or
  // density.
  EXPECT_EQ(std::get<out::Rdf>(*raw).g_r, (std::vector<float>{0, 4, 4, 4}));
}

TEST(Rdf, PlanarUsesAnnuliBoxAreaAndIgnoresZ) {
  auto sys = pairtest::water_like_system(2, 1);
  std::vector<Frame> frames(1);
  // The atoms are 1 apart in the plane but 40 apart in z, or 10 with the nearest image in a box of
  // 50. If z were used, the pair would lie beyond the cutoff of 2 and the histogram would be
  // empty.
  frames[0].coords = {{1, 1, 0, 1}, {2, 1, 40, 1}};
  frames[0].box = core::FrameBox::orthorhombic(10, 10, 50);
  RdfPlan plan = make(sel({0}), sel({1}), 2, 2.0f, true);
  plan.planar = true;
  plan.volume = true;
  auto out = run(plan, sys, frames);
  ASSERT_TRUE(out);
  const auto& rdf = std::get<out::Rdf>(*out);
  EXPECT_EQ(rdf.counts, (std::vector<std::uint64_t>{0, 1}));
  const double rho = 1.0 / 100.0;  // one pair over lx * ly
  // The ring for bin 1 has area pi * (4 - 1), about 9.42, so g is 1 / (0.01 * 9.42), about 10.6.
  // The box height of 50 does not enter.
  EXPECT_FLOAT_EQ(rdf.g_r[1], static_cast<float>(1 / (rho * 3.1415927f * (4.0f - 1.0f))));
}

// Self pairs never count; shared atoms remove one pair each from P.
TEST(Rdf, OverlapAndEdgeCounts) {
  auto sys = pairtest::water_like_system(3, 1);
  std::vector<Frame> frames(1);
  frames[0].coords = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 2, 0, 1}};
  frames[0].box = core::FrameBox::orthorhombic(50, 50, 50);
  // Distance exactly r_max (2.0) is left out.
  RdfPlan plan = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, true);
  plan.raw_rdf = true;
  auto out = run(plan, sys, frames);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<out::Rdf>(*out).counts,
            (std::vector<std::uint64_t>{0, 0, 1, 0}));  // 1.0 in, 2.0 out
  EXPECT_EQ(plan.excluded_pairs, 1u);

  // Empty sel_a: no density, all zeros.
  RdfPlan empty = make(sel({}), sel({0, 1}), 3, 2.0f, false);
  auto e = run(empty, sys, frames);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<out::Rdf>(*e).g_r, (std::vector<float>{0, 0, 0}));

  // No bins: every list empty.
  RdfPlan none = make(sel({0, 1}), sel({1, 2}), 0, 2.0f, false);
  none.intrdf = true;
  auto z = run(none, sys, frames);
  ASSERT_TRUE(z);
  const auto& zr = std::get<out::Rdf>(*z);
  EXPECT_TRUE(zr.r.empty() && zr.g_r.empty() && zr.counts.empty() && zr.integral.empty());
}

TEST(Rdf, Errors) {
  auto sys = pairtest::water_like_system(3, 1);
  auto frames = pairtest::random_frames(3, 2, 0, 5,
                                        core::FrameBox::triclinic({5, 0, 0, 1, 5, 0, 0, 0, 5}), 1);
  auto text = [](const core::TrajResult<PlanOutput>& r) {
    return r ? std::string("ok") : r.error().to_string();
  };

  // The second cell vector is (1, 5, 0): its length is sqrt(26) = 5.09902 and its angle to the
  // first is 78.69 degrees, the figures the message must print.
  RdfPlan tric = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, true);
  EXPECT_EQ(text(run(tric, sys, frames)),
            "mismatch: RDF requires orthorhombic box for PBC or volume normalization: the run's frame 0 "
            "has a triclinic cell (a 5, b 5.09902, c 5 Å; alpha 90, beta 90, gamma 78.6901 degrees), "
            "which the RDF does not image (README, Limits: use MDAnalysis's InterRDF or gmx rdf for "
            "triclinic cells)");
  RdfPlan tric_vol = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, false);
  tric_vol.volume = true;
  EXPECT_EQ(text(run(tric_vol, sys, frames)),
            "mismatch: RDF requires orthorhombic box for PBC or volume normalization: the run's frame 0 "
            "has a triclinic cell (a 5, b 5.09902, c 5 Å; alpha 90, beta 90, gamma 78.6901 degrees), "
            "which the RDF does not image (README, Limits: use MDAnalysis's InterRDF or gmx rdf for "
            "triclinic cells)");
  // Neither imaging nor box volume is asked for, so the cell shape does not matter and the same
  // frames are accepted.
  RdfPlan tric_plain = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, false);
  EXPECT_EQ(text(run(tric_plain, sys, frames)), "ok");

  auto boxless = pairtest::random_frames(3, 1, 0, 5, core::FrameBox::none(), 1);
  RdfPlan nobox = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, true);
  EXPECT_EQ(text(run(nobox, sys, boxless)),
            "mismatch: RDF requires orthorhombic box for PBC or volume normalization: the run's "
            "frame 0 has no box");

  RdfPlan vol = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, false);
  vol.volume = true;
  // Without frames there is no box to reject, so the lack of one shows up as its own message. With
  // volume off, a run over zero frames is valid and gives zeros.
  EXPECT_EQ(text(run(vol, sys, {})), "mismatch: rdf box normalization requires frame box metadata");
  vol.volume = false;
  auto zero = run(vol, sys, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<out::Rdf>(*zero).g_r, (std::vector<float>(4, 0.0f)));

  for (double d : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
    RdfPlan bad = make(sel({0}), sel({1}), 4, 2.0f, false);
    bad.density = d;
    // The density is checked even though volume normalisation would take its density from the box.
    // These frames are triclinic, so getting the density message also shows that this check comes
    // before the box check.
    bad.volume = true;
    EXPECT_EQ(text(run(bad, sys, frames)), "parse error: rdf density must be finite and positive");
  }

  RdfPlan plain = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, false);
  ASSERT_TRUE(plain.init(sys, Device::Cpu));
  core::FrameChunk chunk;
  chunk.n_atoms = 3;
  chunk.n_frames = 1;
  chunk.coords.resize(3);
  // The same atoms in another order. A selected chunk has to match the expected selection in order
  // too, since positions in the chunk stand for particular atoms.
  std::vector<std::uint32_t> wrong = {0, 2, 1};
  auto r = plain.process_chunk_selected(chunk, wrong, sys, Device::Cpu);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "mismatch: rdf selected chunk does not match expected IO selection");

  RdfPlan grouped = make(sel({0, 1}), sel({1, 2}), 4, 2.0f, false);
  grouped.byres1 = true;
  ASSERT_TRUE(grouped.init(sys, Device::Cpu));
  // No selection means that whole frames are read. A grouped plan therefore refuses selected
  // chunks, even one that lists all three atoms in order as below.
  EXPECT_FALSE(grouped.io_selection().has_value());
  auto g =
      grouped.process_chunk_selected(chunk, std::vector<std::uint32_t>{0, 1, 2}, sys, Device::Cpu);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(),
            "mismatch: rdf grouped mode cannot process selected atom chunks");

  // Whole frames with an index beyond the system fail in init.
  RdfPlan far = make(sel({0, 7}), sel({1}), 4, 2.0f, false);
  far.center1 = true;
  EXPECT_FALSE(run(far, sys, frames));
}

TEST(Rdf, GroupRules) {
  // Two residues of three atoms, one molecule each; chain ids differ to test order.
  auto sys = pairtest::water_like_system(6, 3);
  sys.atoms.chain = {1, 1, 1, 0, 0, 0};
  std::vector<std::uint32_t> all = range(0, 6);
  // With both grouping flags set, molecules win over residues, and a group then carries a molecule
  // id and no residue key.
  auto mol = build_rdf_groups(sys, all, false, true, true);
  ASSERT_EQ(mol.size(), 2u);
  EXPECT_EQ(mol[0].molecule_id, 1);
  EXPECT_FALSE(mol[0].residue_key);
  auto res = build_rdf_groups(sys, all, false, true, false);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].atoms, (std::vector<std::uint32_t>{3, 4, 5}));  // chain 0 first
  // Without molecule ids, the same flags fall back to residue groups.
  sys.molecule_id.clear();
  auto res2 = build_rdf_groups(sys, all, false, true, true);
  ASSERT_EQ(res2.size(), 2u);
  EXPECT_TRUE(res2[0].residue_key);
  // The first flag overrides the other two: one group holds all atoms, in the order given and not
  // sorted.
  auto centre = build_rdf_groups(sys, std::vector<std::uint32_t>{4, 1}, true, true, true);
  ASSERT_EQ(centre.size(), 1u);
  EXPECT_EQ(centre[0].atoms, (std::vector<std::uint32_t>{4, 1}));
  auto atoms = build_rdf_groups(sys, std::vector<std::uint32_t>{2, 0}, false, false, false);
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].atoms, (std::vector<std::uint32_t>{2}));
}

// Water-like molecules: O-H without intramolecular pairs and molecule
// centres, against a direct evaluation.
TEST(Rdf, GroupedModes) {
  const std::size_t nmol = 40, n = nmol * 3;
  auto sys = pairtest::water_like_system(n, 3);
  auto frames =
      pairtest::random_frames(n, 3, 0.0f, 12.0f, core::FrameBox::orthorhombic(12, 12, 12), 11);
  const auto ox = range(0, n, 3);
  std::vector<std::uint32_t> hy;
  for (std::uint32_t i = 0; i < n; ++i)
    if (i % 3) hy.push_back(i);

  RdfPlan oh = make(sel(ox), sel(hy), 24, 6.0f, true);
  oh.no_intramol = true;
  auto out = run(oh, sys, frames);
  ASSERT_TRUE(out);
  // Each oxygen loses the two hydrogens of its own molecule: 40 * 2 = 80 pairs.
  EXPECT_EQ(oh.excluded_pairs, 2 * nmol);
  std::vector<std::uint64_t> want(24, 0);
  float len[3] = {12, 12, 12};
  for (const auto& f : frames)
    for (auto i : ox)
      for (auto j : hy) {
        if (i / 3 == j / 3) continue;
        float d = pairtest::ref_distance(f.coords[i], f.coords[j], len, false);
        if (d < 6.0f && static_cast<std::size_t>(d / 0.25f) < 24)
          ++want[static_cast<std::size_t>(d / 0.25f)];
      }
  EXPECT_EQ(std::get<out::Rdf>(*out).counts, want);

  // Molecule centres on both sides (same list): mass-weighted centres.
  RdfPlan com = make(sel(range(0, n)), sel(range(0, n)), 24, 6.0f, true);
  com.bymol1 = com.bymol2 = true;
  auto c = run(com, sys, frames);
  ASSERT_TRUE(c);
  // Both sides hold the same 40 molecules, so the only excluded pairs are each molecule with
  // itself.
  EXPECT_EQ(com.excluded_pairs, nmol);
  std::vector<std::uint64_t> want_c(24, 0);
  for (const auto& f : frames) {
    std::vector<Float4> cen(nmol);
    for (std::size_t m = 0; m < nmol; ++m) {
      // Sums are kept in double and rounded to float once at the end. The centre is the plain
      // weighted mean of the coordinates as they stand; atoms are not first moved to the image
      // nearest their molecule.
      double s[3] = {0, 0, 0}, wsum = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        const auto& p = f.coords[m * 3 + k];
        const double w = sys.atoms.mass[m * 3 + k];
        s[0] += w * p.x, s[1] += w * p.y, s[2] += w * p.z, wsum += w;
      }
      cen[m] = {float(s[0] / wsum), float(s[1] / wsum), float(s[2] / wsum), 1};
    }
    for (std::size_t i = 0; i < nmol; ++i)
      for (std::size_t j = 0; j < nmol; ++j) {
        if (i == j) continue;
        float d = pairtest::ref_distance(cen[i], cen[j], len, false);
        if (d < 6.0f && static_cast<std::size_t>(d / 0.25f) < 24)
          ++want_c[static_cast<std::size_t>(d / 0.25f)];
      }
  }
  EXPECT_EQ(std::get<out::Rdf>(*c).counts, want_c);

  // Mixed information (centre group against atoms with molecule ids) runs
  // the pair-by-pair rule: nothing is intramolecular without shared ids.
  RdfPlan mixed = make(sel(ox), sel(hy), 24, 6.0f, true);
  mixed.center1 = true;
  mixed.no_intramol = true;
  auto m = run(mixed, sys, frames);
  ASSERT_TRUE(m);
  EXPECT_EQ(mixed.excluded_pairs, 0u);
  EXPECT_EQ(std::accumulate(std::get<out::Rdf>(*m).counts.begin(),
                            std::get<out::Rdf>(*m).counts.end(), std::uint64_t{0}) > 0,
            true);
}

TEST(Rdf, RunsAreIndependent) {
  const std::size_t n = 60;
  auto sys = pairtest::water_like_system(n, 3);
  auto frames =
      pairtest::random_frames(n, 5, 0.0f, 10.0f, core::FrameBox::orthorhombic(10, 10, 10), 5);
  RdfPlan plan = make(sel(range(0, n)), sel(range(0, n)), 20, 5.0f, true);
  plan.byres1 = true;
  // Five frames are split as 2, 2, 1 and then as 4, 1. Equal results show both that the split does
  // not matter and that the second run starts from cleared counts.
  auto first = run(plan, sys, frames, 2);
  auto second = run(plan, sys, frames, 4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<out::Rdf>(*first).counts, std::get<out::Rdf>(*second).counts);
  EXPECT_EQ(std::get<out::Rdf>(*first).g_r, std::get<out::Rdf>(*second).g_r);
}
}  // namespace rdf_test

/*
 * Exercises the docking plan from atom typing up to the event matrix, using small hand-placed
 * systems whose distances and angles can be worked out on paper. The typing tests call the
 * classification and grouping functions directly; the others build a plan with plan_of or
 * docking_plan_new. Frames then pass through an in-memory source and the engine loop in run, and
 * rows turns the resulting matrix into six-value rows. Fields of a plan may be edited between
 * building and running, so init has to check them again. Row order is part of what is compared:
 * within a frame, atom pair events come first and group events follow.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <tuple>

#include "pair_test_support.hpp"
#include "sylo/engine/executor.hpp"
#include "sylo/engine/plans/analysis/docking.hpp"

namespace docking_test {

using namespace sylo;
using namespace sylo::engine;
using pairtest::Frame;

namespace {

// Aggregate for brace lists: the defaults let a test stop after resid or after element. Chain and
// resid together identify a residue, so atoms given the same resid on the default chain 0 are
// grouped as one.
struct Atom {
  const char* name;
  const char* resname;
  std::int32_t resid;
  const char* element = "";
  std::uint32_t chain = 0;
};

// The atom columns are parallel arrays, so each pass must push exactly one value to each of them;
// a skipped column would shift the later atoms against their names.
core::System system_of(std::span<const Atom> atoms) {
  core::System s;
  for (const auto& a : atoms) {
    s.atoms.name.push_back(s.strings.intern(a.name));
    s.atoms.resname.push_back(s.strings.intern(a.resname));
    s.atoms.element.push_back(s.strings.intern(a.element));
    s.atoms.resid.push_back(a.resid);
    s.atoms.chain.push_back(a.chain);
    s.atoms.mass.push_back(1.0f);
  }
  return s;
}
// A span cannot be deduced from a braced list, hence this overload. The list's backing array lives
// until the full call expression ends, which is long enough because the strings are interned
// during the call.
core::System system_of(std::initializer_list<Atom> atoms) {
  return system_of(std::span(atoms.begin(), atoms.size()));
}

core::Selection sel(std::vector<std::uint32_t> idx) {
  return core::selection_from_indices("t", std::move(idx));
}

// One point per atom, in the atom order of the system; the fourth component is fixed at 1.
Frame frame(std::vector<std::array<float, 3>> pts) {
  Frame f;
  for (auto& p : pts) f.coords.push_back({p[0], p[1], p[2], 1});
  return f;
}

// Frames are taken by value, so a test can run the same vector again after editing the plan. The
// plan is taken by reference and reused across runs. With the default chunk of 2, a third frame
// lands in a second chunk, which is what exposes frame numbers that restart per chunk.
core::TrajResult<PlanOutput> run(DockingPlan& plan, const core::System& sys,
                                 std::vector<Frame> frames, std::size_t chunk = 2) {
  Executor exec = engine_executor_with_chunk_frames(Executor(sys), chunk);
  pairtest::MemSource src(std::move(frames), sys.n_atoms());
  return engine_plan_loop(exec, plan, src);
}

// Lets a test compare success and failure as plain strings: a run that wrongly succeeds shows up
// as "ok" against the expected message.
std::string text(const core::TrajResult<PlanOutput>& r) { return r ? "ok" : r.error().to_string(); }

using Row = std::array<float, 6>;
// Columns are frame, receptor atom, ligand atom, event kind, distance and strength. Kinds seen in
// these tests: 1 hydrogen bond, 2 hydrophobic, 3 close contact, 4 clash, 5 salt bridge, 6 halogen,
// 7 metal, 8 cation-pi, 9 pi-pi. A failed run is reported and yields no rows; ASSERT is not
// possible here because the function returns a value.
std::vector<Row> rows(const core::TrajResult<PlanOutput>& r) {
  EXPECT_TRUE(r.has_value()) << text(r);
  std::vector<Row> out;
  if (!r) return out;
  const auto& m = std::get<out::Matrix>(*r);
  EXPECT_EQ(m.cols, 6u);
  for (std::size_t i = 0; i < m.rows; ++i) {
    Row row;
    // The matrix is row-major, so row 2 occupies elements 12 to 17.
    std::copy_n(m.data.begin() + 6 * i, 6, row.begin());
    out.push_back(row);
  }
  return out;
}

DockingPlan plan_of(std::vector<std::uint32_t> receptor, std::vector<std::uint32_t> ligand,
                    double clash = 2.5) {
  // The cutoffs are, in order, close contact, hydrophobic, hydrogen bond and clash. None may
  // exceed the first, so a test passing a clash value above 4.0 would fail here.
  auto p = docking_plan_new(sel(std::move(receptor)), sel(std::move(ligand)), 4.0, 4.0, 3.5, clash);
  EXPECT_TRUE(p.has_value());
  if (!p) return DockingPlan{};
  p->allow_missing_hydrogen = false;  // as the Python default
  return std::move(*p);
}

}  // namespace

TEST(DockingTyping, ElementsFlagsAndCharges) {
  // Each entry is element, atom name, expected symbol. Only some two-letter symbols survive: Cl
  // and Fe do, while Se is reduced to S. A charge sign is stripped, and a name such as CA counts
  // as carbon, not calcium.
  const std::tuple<const char*, const char*, const char*> symbols[] = {
      {"Cl", "X", "CL"}, {"Fe", "X", "FE"}, {"Se", "X", "S"}, {"Na+", "X", "NA"},
      {"", "CA", "C"},   {"", "CL1", "CL"}, {"", "123", "C"}, {"", "NA", "N"}};
  for (const auto& [element, name, want] : symbols)
    EXPECT_EQ(docking_element_symbol(element, name), want) << name;

  // Pairs of near misses: NZ carries a charge in LYS but not in ALA, and the lower-case nz and phe
  // must still match. The last two atoms get their charge from the sign at the end of the name.
  auto sys = system_of({{"nz", "LYS", 1, "N"},
                        {"NZ", "ALA", 2, "N"},
                        {"FE", "HEM", 3, "Fe"},
                        {"OXT", "ALA", 2, "O"},
                        {"CG", "phe", 4, "C"},
                        {"HD1", "HIS", 5, "H"},
                        {"N1+", "LIG", 6, "N"},
                        {"O2-", "LIG", 6, "O"}});
  const auto c = docking_classify_atoms(sys);
  EXPECT_TRUE(c[0].positive && c[0].donor && c[0].acceptor);
  EXPECT_FALSE(c[1].positive);
  EXPECT_TRUE(c[2].metal && c[2].positive && !c[2].hydrophobic);
  EXPECT_TRUE(c[3].negative);
  EXPECT_TRUE(c[4].aromatic && c[4].hydrophobic);
  EXPECT_TRUE(c[5].hydrogen &&
              !c[5].positive);  // names of two letters or more only; HD is no N-name
  EXPECT_TRUE(c[6].positive && c[7].negative);
  EXPECT_EQ(c[1].resid, 2);
}

TEST(DockingTyping, RingsAndChargeGroupsByResidue) {
  // PHE without CZ; TRP without CH2; ALA with O and OXT; GLY with OXT only;
  // ASP with OXT; HIS; a residue split over both selections (ligand first);
  // two names sharing one (chain, resid).
  auto sys = system_of({{"CG", "PHE", 1, "C"},  {"CD1", "PHE", 1, "C"}, {"CD2", "PHE", 1, "C"},
                        {"CE1", "PHE", 1, "C"}, {"CE2", "PHE", 1, "C"}, {"CG", "TRP", 2, "C"},
                        {"CD1", "TRP", 2, "C"}, {"CD2", "TRP", 2, "C"}, {"NE1", "TRP", 2, "N"},
                        {"CE2", "TRP", 2, "C"}, {"CE3", "TRP", 2, "C"}, {"CZ2", "TRP", 2, "C"},
                        {"CZ3", "TRP", 2, "C"}, {"O", "ALA", 3, "O"},   {"OXT", "ALA", 3, "O"},
                        {"OXT", "GLY", 4, "O"}, {"OD1", "ASP", 5, "O"}, {"OD2", "ASP", 5, "O"},
                        {"OXT", "ASP", 5, "O"}, {"CG", "HIS", 6, "C"},  {"ND1", "HIS", 6, "N"},
                        {"NE2", "HIS", 6, "N"}, {"NZ", "LYS", 7, "N"},  {"NZ", "ALA", 7, "N"},
                        {"NZ", "LYS", 8, "N"}});
  const auto classes = docking_classify_atoms(sys);
  // Index 22 is left out here and given to the ligand, while 23, in the same residue 7, stays with
  // the receptor. That makes residue 7 the one split between the selections.
  std::vector<std::uint32_t> receptor{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23};
  std::vector<std::uint32_t> ligand{22, 24};
  auto [rings, groups] = docking_build_groups(sys, classes, receptor, ligand);
  // ASSERT rather than EXPECT, since the lines below index three rings. PHE still forms a ring
  // with five of its six atoms, and HIS with the three atoms it has here.
  ASSERT_EQ(rings.size(), 3u);
  EXPECT_EQ(rings[0].atoms, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rings[1].atoms, (std::vector<std::uint32_t>{5, 6, 7, 8, 9}));  // five-ring only
  EXPECT_EQ(rings[2].atoms, (std::vector<std::uint32_t>{19, 20, 21}));
  std::vector<std::vector<std::uint32_t>> atoms;
  std::vector<bool> positive, receptor_side;
  for (const auto& g : groups) {
    atoms.push_back(g.atoms);
    positive.push_back(g.positive);
    receptor_side.push_back(g.receptor_side);
  }
  // Residue 7 lies wholly on the ligand side of its lowest atom (22) and is
  // typed as LYS by it.
  EXPECT_EQ(atoms, (std::vector<std::vector<std::uint32_t>>{
                       {13, 14}, {15}, {16, 17}, {20}, {21}, {22, 23}, {24}}));
  EXPECT_EQ(positive, (std::vector<bool>{false, false, false, true, true, true, true}));
  EXPECT_EQ(receptor_side, (std::vector<bool>{true, true, true, true, true, false, false}));
}

TEST(DockingPlan, BuilderAndInitChecks) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::tuple<std::vector<std::uint32_t>, std::vector<std::uint32_t>, std::array<double, 4>,
                   const char*>
      builder[] = {
          {{}, {}, {4, 4, 3.5, 2.5}, "mismatch: docking receptor selection must be non-empty"},
          {{0}, {}, {4, 4, 3.5, 2.5}, "mismatch: docking ligand selection must be non-empty"},
          {{0},
           {1},
           {std::nan(""), 4, 3.5, 2.5},
           "parse error: docking close_contact_cutoff must be finite and > 0"},
          {{0},
           {1},
           {4, 0, 3.5, 2.5},
           "parse error: docking hydrophobic_cutoff must be finite and > 0"},
          {{0},
           {1},
           {4, 4, inf, 2.5},
           "parse error: docking hydrogen_bond_cutoff must be finite and > 0"},
          {{0},
           {1},
           {4, 4, 3.5, -0.5},
           "parse error: docking clash_cutoff must be finite and >= 0"},
          {{0},
           {1},
           {4, 4.5, 3.5, 2.5},
           "parse error: docking hydrophobic_cutoff must be <= close_contact_cutoff"},
          {{0},
           {1},
           {4, 4, 4.5, 2.5},
           "parse error: docking hydrogen_bond_cutoff must be <= close_contact_cutoff"},
          {{0},
           {1},
           {4, 4, 3.5, 4.5},
           "parse error: docking clash_cutoff must be <= close_contact_cutoff"},
      };
  // The four numbers are passed in builder order, and each case breaks a single rule, so the
  // expected message does not depend on which check runs first.
  for (const auto& [r, l, c, want] : builder) {
    auto p = docking_plan_new(sel(r), sel(l), c[0], c[1], c[2], c[3]);
    ASSERT_FALSE(p.has_value()) << want;
    EXPECT_EQ(p.error().to_string(), want);
  }
  // Negative zero compares equal to zero, so it must pass the >= 0 check; a test on the sign bit
  // would reject it.
  EXPECT_TRUE(docking_plan_new(sel({0}), sel({1}), 4, 4, 3.5, -0.0).has_value());

  // The two carbons are 5 apart, beyond the 4.0 contact cutoff, so a plan that passes init yields
  // no events.
  auto sys = system_of({{"C1", "A", 1, "C"}, {"C2", "B", 2, "C"}});
  std::vector<Frame> one{frame({{0, 0, 0}, {5, 0, 0}})};
  // Lambdas without captures convert to plain function pointers, which lets the edits sit in a
  // table next to their messages.
  const std::pair<void (*)(DockingPlan&), const char*> init[] = {
      {[](DockingPlan& p) { p.length_scale = 0; },
       "parse error: docking length_scale must be finite and > 0"},
      {[](DockingPlan& p) { p.max_events_per_frame = 0; },
       "parse error: docking max_events_per_frame must be >= 1"},
      {[](DockingPlan& p) { p.metal_coordination_cutoff = -1; },
       "parse error: docking metal_coordination_cutoff must be finite and > 0"},
      {[](DockingPlan& p) { p.donor_hydrogen_cutoff = std::nan(""); },
       "parse error: docking donor_hydrogen_cutoff must be finite and > 0"},
      {[](DockingPlan& p) { p.hbond_min_angle_deg = 180.5; },
       "parse error: docking hbond_min_angle_deg must be finite and in (0, 180]"},
      {[](DockingPlan& p) { p.ligand = sel({2}); },
       "mismatch: docking selection index out of system bounds"},
  };
  for (const auto& [edit, want] : init) {
    // A fresh plan for each case keeps one bad edit from hiding the next. The last edit selects
    // index 2 in a system whose valid indices are 0 and 1, which can only be noticed once the
    // system is known.
    DockingPlan p = plan_of({0}, {1});
    edit(p);
    EXPECT_EQ(text(run(p, sys, one)), want);
  }
  // 180 is the inclusive end of the allowed range, next to the rejected 180.5. The run has no
  // events, yet rows still requires the empty matrix to have six columns.
  DockingPlan straight = plan_of({0}, {1});
  straight.hbond_min_angle_deg = 180.0;
  EXPECT_TRUE(rows(run(straight, sys, one)).empty());  // 0 x 6
}

TEST(DockingPlan, HydrogenBondsTryBothOrientations) {
  // Receptor O (residue 1, no hydrogen) 2.9 from a ligand N whose H points
  // straight at it; a second receptor O carries an H bent 90 degrees away.
  auto sys = system_of({{"O", "REC", 1, "O"},
                        {"N", "LIG", 2, "N"},
                        {"H", "LIG", 2, "H"},
                        {"OG", "SER", 3, "O"},
                        {"HG", "SER", 3, "H"},
                        {"OW", "HOH", 4, "O"}});
  std::vector<Frame> f{
      frame({{2.9f, 0, 0}, {0, 0, 0}, {1, 0, 0}, {20, 0, 0}, {20, 1, 0}, {22.9f, 0, 0}})};
  // Hydrogens 2 and 4 belong to neither selection; the plan has to find them through their donor
  // atoms.
  DockingPlan p = plan_of({0, 3}, {1, 5});
  auto r = rows(run(p, sys, f));
  // The ligand donates to the receptor: found although the receptor side
  // was tried first. OG has its own hydrogen, so no bond is assumed.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Row{0, 0, 1, 1, 2.9f, 1.0f}));
  // Atoms 3 and 5 are also 2.9 apart, but the angle at HG is about 71 degrees, far too bent. The
  // pair falls back to a close contact with strength 1 - 2.9 / 4.0 = 0.275.
  EXPECT_EQ(r[1][3], 3.0f);
  EXPECT_FLOAT_EQ(r[1][5], static_cast<float>(1.0 - 2.9 / 4.0));

  p.allow_missing_hydrogen = true;
  r = rows(run(p, sys, f));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1][3], 3.0f);  // one side holds a hydrogen: still no assumed bond

  // Neither side holds a hydrogen: assumed only when allowed, with 0.5.
  auto bare = system_of({{"O", "REC", 1, "O"}, {"N", "LIG", 2, "N"}});
  std::vector<Frame> g{frame({{2.9f, 0, 0}, {0, 0, 0}})};
  DockingPlan q = plan_of({0}, {1});
  EXPECT_EQ(rows(run(q, bare, g))[0][3], 3.0f);
  q.allow_missing_hydrogen = true;
  EXPECT_EQ(rows(run(q, bare, g))[0], (Row{0, 0, 1, 1, 2.9f, 0.5f}));

  // A bent donor: 150 degrees scores (150 - 120) / 60.
  auto bent = system_of({{"N", "LIG", 2, "N"}, {"H", "LIG", 2, "H"}, {"O", "REC", 1, "O"}});
  // The oxygen sits 2 from the hydrogen, turned 30 degrees off the N-H line, so the angle at the
  // hydrogen is 180 - 30 = 150. The N to O distance is about 2.91: inside the 3.5 bond cutoff and
  // outside the 2.5 clash cutoff.
  const double t = 30.0 * std::numbers::pi / 180;
  std::vector<Frame> h{
      frame({{0, 0, 0},
             {1, 0, 0},
             {1 + 2 * static_cast<float>(std::cos(t)), 2 * static_cast<float>(std::sin(t)), 0}})};
  DockingPlan b = plan_of({2}, {0});
  auto rb = rows(run(b, bent, h));
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0][3], 1.0f);
  EXPECT_NEAR(rb[0][5], 0.5f, 1e-5);
}

TEST(DockingPlan, PrecedenceAndPairKinds) {
  // r0 H vs l O at 2.0 (clash, else dropped); r1 Zn vs l O at 2.2 (clash,
  // else metal); r2 Br vs l O at 5 (halogen); r3 NZ+ vs l OD- at 3
  // (suppressed); r4/r5 C vs C at 3.9 (hydrophobic) and C vs N (close).
  auto sys = system_of({{"H1", "REC", 1, "H"},
                        {"ZN", "ZN", 2, "Zn"},
                        {"BR", "REC", 3, "Br"},
                        {"NZ", "LYS", 4, "N"},
                        {"CB", "REC", 5, "C"},
                        {"OW", "HOH", 10, "O"},
                        {"OW", "HOH", 11, "O"},
                        {"OW", "HOH", 12, "O"},
                        {"OD1", "ASP", 13, "O"},
                        {"C1", "LIG", 14, "C"},
                        {"N1", "LIG", 14, "N"}});
  // The pairs lie 100 apart along x, so each receptor atom meets only its intended partners.
  // Bromine reacts at 5 although the contact cutoff is 4.0, so halogen contacts have a longer
  // reach of their own.
  std::vector<Frame> f{frame({{0, 0, 0},
                              {100, 0, 0},
                              {200, 0, 0},
                              {300, 0, 0},
                              {400, 0, 0},
                              {2, 0, 0},
                              {102.2f, 0, 0},
                              {205, 0, 0},
                              {303, 0, 0},
                              {403.9f, 0, 0},
                              {400, 3.9f, 0}})};
  DockingPlan p = plan_of({0, 1, 2, 3, 4}, {5, 6, 7, 8, 9, 10});
  auto r = rows(run(p, sys, f));
  std::vector<std::array<float, 3>> got;
  for (const auto& row : r) got.push_back({row[1], row[2], row[3]});
  // The salt bridge of receptor atom 3 comes after the rows of atom 4 because group events are
  // appended once the atom pairs of the frame are done.
  EXPECT_EQ(got, (std::vector<std::array<float, 3>>{
                     {0, 5, 4}, {1, 6, 4}, {2, 7, 6}, {4, 9, 2}, {4, 10, 3}, {3, 8, 5}}));
  // Clash strength falls with distance: 1 - 2.0 / 2.5 = 0.2.
  EXPECT_FLOAT_EQ(r[0][5], 0.2f);
  // A clash cutoff of zero turns clashes off for these pairs. Zn-O then shows as kind 7, and the
  // H-O pair produces no row at all rather than a close contact.
  p.clash_cutoff = 0.0;
  got.clear();
  for (const auto& row : rows(run(p, sys, f))) got.push_back({row[1], row[2], row[3]});
  EXPECT_EQ(got, (std::vector<std::array<float, 3>>{
                     {1, 6, 7}, {2, 7, 6}, {4, 9, 2}, {4, 10, 3}, {3, 8, 5}}));

  // An atom in both selections meets itself: a clash of strength 1.
  auto two = system_of({{"C1", "A", 1, "C"}, {"C2", "A", 1, "C"}});
  DockingPlan self = plan_of({0}, {0});
  EXPECT_EQ(rows(run(self, two, {frame({{0, 0, 0}, {9, 9, 9}})})),
            (std::vector<Row>{{0, 0, 0, 4, 0, 1}}));
}

TEST(DockingPlan, GroupEventsFramesScaleAndLimits) {
  // Receptor: a PHE ring (hexagon of radius 1.4 in the xy plane) and a LYS
  // NZ; ligand: an ASP carboxylate 4 from that NZ, a LYS NZ 3.5 above the
  // ring, and a second PHE ring 5 above the first.
  const char* ring_names[] = {"CG", "CD1", "CE1", "CZ", "CE2", "CD2"};
  std::vector<Atom> atoms;
  std::vector<std::array<float, 3>> pts;
  for (int k = 0; k < 6; ++k) {
    atoms.push_back({ring_names[k], "PHE", 1, "C"});
    const double a = k * std::numbers::pi / 3;
    pts.push_back(
        {static_cast<float>(1.4 * std::cos(a)), static_cast<float>(1.4 * std::sin(a)), 0});
  }
  atoms.insert(atoms.end(), {{"NZ", "LYS", 2, "N"},
                             {"OD1", "ASP", 3, "O"},
                             {"OD2", "ASP", 3, "O"},
                             {"NZ", "LYS", 4, "N"}});
  pts.insert(pts.end(), {{50, 0, 0}, {54, 0, 0}, {54, 1, 0}, {0, 0, 3.5f}});
  for (int k = 0; k < 6; ++k) {
    atoms.push_back({ring_names[k], "PHE", 5, "C"});
    // The new point is built from the old coordinates before push_back may move the storage, so
    // reading pts inside the call is fine.
    pts.push_back({pts[k][0], pts[k][1], 5});
  }
  const core::System sys = system_of(atoms);
  DockingPlan p = plan_of({0, 1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13, 14, 15});
  auto r = rows(run(p, sys, {frame(pts)}));
  std::vector<Row> groups;
  for (const auto& row : r)
    if (row[3] == 5 || row[3] == 8 || row[3] == 9) groups.push_back(row);
  ASSERT_EQ(groups.size(), 3u);
  // Group distances run between centres. The carboxylate centre is (54, 0.5, 0), so from the NZ at
  // (50, 0, 0) the distance is sqrt(4² + 0.5²) = sqrt(16.25), about 4.03.
  const float salt = std::sqrt(16.25f);
  // Salt bridge, cation-pi, pi-pi, each naming the first atom of each side.
  EXPECT_EQ(
      (std::array<float, 5>{groups[0][0], groups[0][1], groups[0][2], groups[0][3], groups[0][4]}),
      (std::array<float, 5>{0, 6, 7, 5, salt}));
  EXPECT_FLOAT_EQ(groups[0][5], static_cast<float>(1 - std::sqrt(16.25) / 5.5));
  EXPECT_EQ((std::array<float, 3>{groups[1][1], groups[1][2], groups[1][3]}),
            (std::array<float, 3>{0, 9, 8}));
  EXPECT_NEAR(groups[1][4], 3.5f, 1e-5);
  EXPECT_EQ((std::array<float, 3>{groups[2][1], groups[2][2], groups[2][3]}),
            (std::array<float, 3>{0, 10, 9}));
  EXPECT_NEAR(groups[2][4], 5.0f, 1e-5);
  // No atom row between the opposite charges NZ and OD1 (4 apart); the
  // ring carbons 3.77 from the ligand NZ are close contacts.
  for (const auto& row : r) EXPECT_FALSE(row[1] == 6 && row[2] == 7 && row[3] != 5);
  // Six ring carbons against the ligand NZ plus the three group events. OD2 is sqrt(17), about
  // 4.12, from the receptor NZ and so adds no row.
  EXPECT_EQ(r.size(), 9u);

  // length_scale scales atom distances only; frames count on across chunks.
  p.length_scale = 10.0;
  p.max_events_per_frame = 1000000;
  auto scaled = rows(run(p, sys, {frame(pts), frame(pts), frame(pts)}, 2));
  // Three group events in each of three frames. The last frame is alone in the second chunk and
  // must still be numbered 2.
  ASSERT_EQ(scaled.size(), 9u);
  EXPECT_EQ(scaled.back()[0], 2.0f);
  for (const auto& row : scaled)
    EXPECT_TRUE(row[3] >= 5 && row[3] != 6 && row[3] != 7);  // atoms now 10x apart
  EXPECT_EQ(scaled[0][4], salt);

  // Exactly max_events_per_frame atom events pass; one more fails.
  auto c3 =
      system_of({{"C", "A", 1, "C"}, {"C", "B", 2, "C"}, {"C", "B", 3, "C"}, {"C", "B", 4, "C"}});
  std::vector<Frame> near{frame({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}})};
  // Clashes are disabled so that the three ligand carbons, each 1 from the receptor atom, count as
  // ordinary pair events: three in the frame, exactly the first limit.
  DockingPlan lim = plan_of({0}, {1, 2, 3}, 0.0);
  lim.max_events_per_frame = 3;
  EXPECT_EQ(rows(run(lim, c3, near)).size(), 3u);
  lim.max_events_per_frame = 2;
  EXPECT_EQ(text(run(lim, c3, near)),
            "mismatch: docking event count exceeded max_events_per_frame");
}

TEST(DockingPlan, NeighbourSearchMatchesAllPairs) {
  // Random carbons and nitrogens: every pair within 4.5 is a hydrophobic
  // (C-C within 3) or close contact, in receptor then ligand order.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 25.0f);
  core::System sys;
  std::vector<std::array<float, 3>> pts;
  const std::uint32_t n = 900;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool carbon = i % 3 != 0;
    sys.atoms.name.push_back(sys.strings.intern(carbon ? "C" : "N"));
    sys.atoms.resname.push_back(sys.strings.intern("RES"));
    sys.atoms.element.push_back(sys.strings.intern(""));
    sys.atoms.resid.push_back(static_cast<std::int32_t>(i));
    sys.atoms.chain.push_back(0);
    sys.atoms.mass.push_back(1.0f);
    pts.push_back({u(rng), u(rng), u(rng)});
  }
  std::vector<std::uint32_t> receptor, ligand;
  // Every fourth atom is receptor, giving 225 against 675 ligand atoms. Both lists come out
  // ascending, which the order of the expected rows relies on.
  for (std::uint32_t i = 0; i < n; ++i) (i % 4 == 0 ? receptor : ligand).push_back(i);
  auto p = docking_plan_new(sel(receptor), sel(ligand), 4.5, 3.0, 2.0, 0.0);
  ASSERT_TRUE(p.has_value());
  p->max_events_per_frame = 1000000;
  p->allow_missing_hydrogen = false;
  std::vector<std::array<float, 3>> want;
  for (std::uint32_t r : receptor)
    for (std::uint32_t l : ligand) {
      // Widening to double before subtracting avoids a float rounding step that could push a pair
      // across a cutoff.
      const double dx = double(pts[r][0]) - pts[l][0], dy = double(pts[r][1]) - pts[l][1],
                   dz = double(pts[r][2]) - pts[l][2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      const bool cc = r % 3 != 0 && l % 3 != 0;
      // N-N pairs within the hydrogen-bond cutoff: no hydrogen, not assumed.
      if (cc && d2 <= 9.0)
        want.push_back({float(r), float(l), 2});
      else if (d2 <= 4.5 * 4.5)
        want.push_back({float(r), float(l), 3});
    }
  std::vector<std::array<float, 3>> got;
  for (const auto& row : rows(run(*p, sys, {frame(pts)}))) got.push_back({row[1], row[2], row[3]});
  // Guards against a comparison of two nearly empty lists, which would pass without exercising the
  // search.
  EXPECT_GT(want.size(), 1000u);
  EXPECT_EQ(got, want);
}
}  // namespace docking_test

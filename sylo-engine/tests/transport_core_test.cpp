// Grouping, centre unwrapping, lag correlators, the frame clock and FFT
// lag correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sylo/engine/correlators/fft.hpp"
#include "sylo/engine/correlators/lag.hpp"
#include "sylo/engine/plans/analysis/grouping.hpp"
#include "transport_test_support.hpp"

namespace transport_core_test {

using namespace sylo;
using namespace sylo::engine;
using transporttest::make_system;
using transporttest::sel;

namespace {

TEST(Grouping, GroupsInFirstAtomOrder) {
  core::System sys = make_system(4, {5, 3, 3, -2});
  sys.atoms.chain = {1, 0, 1, 0};
  // A residue is a run of atoms of the file, a chain change ending it;
  // groups come in the order of their first atoms.
  GroupSpec spec{sel({0, 1, 2}), std::nullopt, GroupBy::Resid};
  auto g = build_groups(spec, sys);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->groups, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(group_type_counts(*g), (std::vector<std::uint64_t>{3}));
  // Residues 5, 3, 3 of one chain: two groups, 5 first.
  core::System one = make_system(3, {5, 3, 3});
  EXPECT_EQ(build_groups(GroupSpec{sel({0, 1, 2}), std::nullopt, GroupBy::Resid}, one)->groups,
            (std::vector<std::vector<std::size_t>>{{0}, {1, 2}}));

  // A residue number that comes back later is a residue of its own; an
  // index list out of order gives groups by their lowest atoms, atoms as given.
  one = make_system(4, {5, 3, 3, 5});
  EXPECT_EQ(build_groups(GroupSpec{sel({2, 3, 1, 0}), std::nullopt, GroupBy::Resid}, one)->groups,
            (std::vector<std::vector<std::size_t>>{{0}, {2, 1}, {3}}));

  spec.selection = sel({0, 1, 2, 3});
  g = build_groups(spec, sys);
  EXPECT_EQ(g->groups.back(), (std::vector<std::size_t>{3}));  // a negative id where it stands

  // Residues are the file's runs: a change of segment, chain, insertion
  // code or name parts a number. Segid groups by segment (S2 interned
  // before S1 changes nothing), an empty one falling back to the chain.
  core::System seg = sys;
  const std::uint32_t s2 = seg.id_of("S2"), s1 = seg.id_of("S1"), none = seg.id_of("");
  seg.atoms.chain = {0, 1, 1, 0};
  seg.atoms.segid = {s1, s2, s2, none};
  seg.atoms.insertion_code = {none, none, seg.id_of("A"), none};
  g = build_groups(spec, seg);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->groups, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}, {3}}));
  auto labels = group_labels(*g, GroupBy::Resid, seg);
  EXPECT_EQ(labels[1].insertion_code, "");
  EXPECT_EQ(labels[2].insertion_code, "A");
  EXPECT_EQ(labels[2].resid, 3);
  seg.atoms.insertion_code.clear();
  EXPECT_EQ(build_groups(spec, seg)->groups,
            (std::vector<std::vector<std::size_t>>{{0}, {1, 2}, {3}}));
  EXPECT_EQ(group_labels(*build_groups(spec, seg), GroupBy::Resid, seg)[1].insertion_code, "");
  seg.atoms.chain = {1, 0, 1, 0};
  spec.group_by = GroupBy::Segid;
  g = build_groups(spec, seg);
  EXPECT_EQ(g->groups, (std::vector<std::vector<std::size_t>>{{0}, {1, 2}, {3}}));
  labels = group_labels(*g, GroupBy::Segid, seg);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].segid, "S1");
  EXPECT_EQ(labels[0].resid, 5);
  EXPECT_EQ(labels[1].segid, "S2");
  EXPECT_FALSE(labels[1].chain);  // chains 0 and 1: the group has none of its own
  EXPECT_EQ(labels[1].resid, 3);  // residue 3 of chains 0 and 1
  EXPECT_FALSE(labels[1].atom);
  EXPECT_EQ(labels[2].segid, "");
  seg.atoms.segid = {s1, s1, s1, s1};
  EXPECT_EQ(build_groups(spec, seg)->groups.size(), 1u);
  EXPECT_EQ(parse_group_by("segid").value(), GroupBy::Segid);

  spec.group_by = GroupBy::ResidChain;  // the residues of Resid
  g = build_groups(spec, sys);
  EXPECT_EQ(g->groups, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}, {3}}));
  EXPECT_EQ(build_groups(spec, one)->groups,
            build_groups(GroupSpec{sel({0, 1, 2, 3}), std::nullopt, GroupBy::Resid}, one)->groups);
  spec.group_by = GroupBy::Atom;
  g = build_groups(spec, sys);
  EXPECT_EQ(group_labels(*g, GroupBy::Atom, sys)[2].atom, 2u);

  spec.group_by = GroupBy::Chain;
  spec.selection = sel({0, 1});
  spec.group_types = std::vector<std::uint64_t>{0, 2};
  g = build_groups(spec, sys);
  ASSERT_TRUE(g);
  EXPECT_EQ(group_type_counts(*g), (std::vector<std::uint64_t>{1, 0, 1}));
  EXPECT_EQ(group_type_ids(*g), (std::vector<std::uint64_t>{0, 2}));

  spec.group_types = std::vector<std::uint64_t>{0, 1, 2};
  EXPECT_EQ(build_groups(spec, sys).error().to_string(),
            "mismatch: group_types length does not match group count");
  spec.selection = sel({});
  EXPECT_EQ(build_groups(spec, sys).error().to_string(), "mismatch: empty selection for grouping");
  spec.selection = sel({9});
  EXPECT_EQ(build_groups(spec, sys).error().to_string(),
            "mismatch: selection index 9 out of bounds for trajectory with 4 atoms");
  EXPECT_EQ(parse_group_by("chain_resid").value(), GroupBy::ResidChain);
  EXPECT_EQ(parse_group_by("Resid").error().to_string(),
            "parse error: invalid group_by 'Resid' (use atom, resid, chain, resid_chain, segid)");
}

TEST(Grouping, CentresMassWeightedAndMasslessAtOrigin) {
  core::System sys = make_system(3, {1, 1, 2}, {3.0f, 1.0f, 0.0f});
  auto g = build_groups(GroupSpec{sel({0, 1, 2}), std::nullopt, GroupBy::Resid}, sys);
  ASSERT_TRUE(g);
  std::vector<core::Float4> xyz{{0, 0, 0, 1}, {4, 8, 0, 1}, {5, 5, 5, 1}};
  auto c = group_centers_chunk(xyz, 3, *g, system_masses(sys), 0.1);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_DOUBLE_EQ(c[0][0], 0.1);
  EXPECT_DOUBLE_EQ(c[0][1], 0.2);
  EXPECT_EQ(c[1], (Vec3d{0, 0, 0}));
}

TEST(Grouping, CentresOfGroupsMadeWhole) {
  // Residue 1: atoms 0-2 split by the box at x = 10; residue 2: atoms 3-6,
  // a chain of 3 A steps 9 A long, whole as stored; residue 3 one atom.
  core::System sys = make_system(8, {1, 1, 1, 2, 2, 2, 2, 3});
  auto g = build_groups(GroupSpec{sel({0, 1, 2, 3, 4, 5, 6, 7}), std::nullopt, GroupBy::Resid},
                        sys);
  ASSERT_TRUE(g);
  const std::vector<core::Float4> xyz{{9.5, 1, 1, 0}, {0.3, 1, 1, 0}, {9.0, 9.8, 1, 0},
                                      {0, 5, 5, 0},   {3, 5, 5, 0},   {6, 5, 5, 0},
                                      {9, 5, 5, 0},   {4, 4, 4, 0}};
  const auto m = system_masses(sys);
  const auto inv = group_inverse_masses(*g, m);
  auto centres = [&](WholeGroups* whole, const core::FrameBox& box, double scale = 1.0) {
    std::vector<Vec3d> out(3);
    if (whole) whole->frame(box);
    group_centers_frame(xyz, 0, *g, m, inv, scale, out, whole);
    return out;
  };
  const auto box = core::FrameBox::orthorhombic(10, 10, 10);
  const auto stored = centres(nullptr, box);
  EXPECT_NEAR(stored[0][0], 18.8 / 3, 1e-6);
  // Without bonds, each atom from the one before it: atom 1 at 10.3, atom 2
  // at y = -0.2.
  WholeGroups unbonded(*g, sys);
  auto c = centres(&unbonded, box, 0.1);
  EXPECT_NEAR(c[0][0], 0.1 * 28.8 / 3, 1e-6);
  EXPECT_NEAR(c[0][1], 0.1 * 1.8 / 3, 1e-6);
  // The chain is longer than half the box: each atom placed from the one
  // before it, it stays as stored, bit for bit, without bonds as along them.
  EXPECT_EQ(c[1], centres(nullptr, box, 0.1)[1]);
  {
    // The same chain split by the box at x = 10 comes back whole (about
    // the first atom alone its last two atoms would stay where stored).
    const std::vector<core::Float4> split{{7, 5, 5, 0}, {0, 5, 5, 0}, {3, 5, 5, 0}, {6, 5, 5, 0}};
    const std::vector<std::size_t> four{0, 1, 2, 3};
    WholeGroups chain(Groups{{four}, std::nullopt}, make_system(4, {1, 1, 1, 1}));
    chain.frame(box);
    const auto p = chain.place(0, four, split);
    ASSERT_EQ(p.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(p[k][0], 7.0 + 3.0 * k) << k;
  }
  const std::vector<std::pair<std::size_t, std::size_t>> bonds{
      {0, 1}, {1, 2}, {3, 4}, {4, 5}, {5, 6}};
  ASSERT_TRUE(core::system_set_bonds(sys, bonds, {}));
  WholeGroups bonded(*g, sys);
  c = centres(&bonded, box);
  EXPECT_NEAR(c[0][0], 28.8 / 3, 1e-6);
  EXPECT_EQ(c[1], stored[1]);
  {
    // Bonds decide over group order: atoms 3, 5, 4 at x = 1, 6, 3.5 are
    // whole along the bonds 3-4-5, though 5 stands half a box from 3.
    const std::vector<core::Float4> at{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 5, 5, 0},
                                       {3.5, 5, 5, 0}, {6, 5, 5, 0}};
    const std::vector<std::size_t> order{3, 5, 4};
    WholeGroups path(Groups{{order}, std::nullopt}, sys);
    path.frame(box);
    const auto p = path.place(0, order, at);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[1][0], 6.0);
    EXPECT_EQ(p[2][0], 3.5);
  }
  // visit() reads a group that lies whole straight from the frame and a
  // split one from place(): the same doubles either way.
  bonded.frame(box);
  EXPECT_FALSE(bonded.stored_whole(0, g->groups[0], xyz));
  EXPECT_TRUE(bonded.stored_whole(1, g->groups[1], xyz));
  EXPECT_TRUE(unbonded.stored_whole(1, g->groups[1], xyz));
  for (WholeGroups* w : {&unbonded, &bonded}) {
    w->frame(box);
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<Vec3d> seen;
      w->visit(i, g->groups[i], xyz, 0, [&](auto at, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) seen.push_back(at(k));
        return 0;
      });
      const auto placed = w->place(i, g->groups[i], xyz);
      EXPECT_EQ(seen, std::vector<Vec3d>(placed.begin(), placed.end())) << i;
    }
  }
  // No box, or a cell with no periodic axis: as stored.
  EXPECT_EQ(centres(&bonded, core::FrameBox::none()), stored);
  EXPECT_EQ(centres(&bonded, core::FrameBox::orthorhombic(0, 0, 0)), stored);
  // A triclinic cell: atom 1 stored one b = (5, 10, 0) away from its place.
  const auto tri = core::FrameBox::triclinic({10, 0, 0, 5, 10, 0, 0, 0, 10});
  const std::vector<core::Float4> moved{{1, 1, 1, 0}, {6.5, 11.2, 1, 0}};
  WholeGroups pair(Groups{{{0, 1}}, std::nullopt}, sys);
  pair.frame(tri);
  const std::vector<std::size_t> two{0, 1};
  const auto p = pair.place(0, two, moved);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NEAR(p[1][0], 1.5, 1e-6);
  EXPECT_NEAR(p[1][1], 1.2, 1e-6);
  EXPECT_EQ(p[0], (Vec3d{1, 1, 1}));
}

TEST(Grouping, GroupOfManyMoleculesMadeWholeEachOnItsOwn) {
  // One group: three waters in one HOH residue, a residue of two NA, two
  // alanines (a chain), a ligand of two atoms, a TIP4P water bonded O-H
  // only, its M site no bond names.
  core::System sys = make_system(21, {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5,
                                      6, 6, 6, 6});
  const auto id = [&](const char* s) { return sys.id_of(s); };
  const std::vector<const char*> names{"OW", "HW1", "HW2", "OW", "HW1", "HW2", "OW", "HW1", "HW2",
                                       "NA", "NA",  "N",   "CA", "N",  "CA",  "C1",  "C2",  "OW",
                                       "HW1", "HW2", "MW"};
  const std::vector<const char*> res{"HOH", "HOH", "HOH", "HOH", "HOH", "HOH", "HOH",
                                     "HOH", "HOH", "NA",  "NA",  "ALA", "ALA", "ALA",
                                     "ALA", "LIG", "LIG", "TIP4", "TIP4", "TIP4", "TIP4"};
  for (std::size_t a = 0; a < names.size(); ++a) {
    sys.atoms.name[a] = id(names[a]);
    sys.atoms.resname[a] = id(res[a]);
    sys.atoms.element[a] = id("");
  }
  std::vector<std::size_t> all(21);
  for (std::size_t a = 0; a < all.size(); ++a) all[a] = a;
  const Groups one{{all}, std::nullopt};
  // A water from its O to the next O, each ion alone, the amino acids one chain, the ligand one.
  const auto molecules = [&](const WholeGroups& w) {
    const auto m = w.molecules(0);
    return std::vector<std::uint32_t>(m.begin(), m.end());
  };
  EXPECT_EQ(molecules(WholeGroups(one, sys)),
            (std::vector<std::uint32_t>{0, 3, 6, 9, 10, 11, 15, 17}));
  {
    // A modified amino acid between two of the chain's stays in it; a
    // ligand after the chain is a molecule of its own.
    core::System chain = make_system(8, {1, 1, 2, 2, 3, 3, 4, 4});
    const std::vector<const char*> names{"ALA", "ALA", "SEP", "SEP", "ALA", "ALA", "LIG", "LIG"};
    for (std::size_t a = 0; a < names.size(); ++a) chain.atoms.resname[a] = chain.id_of(names[a]);
    EXPECT_EQ(molecules(WholeGroups(Groups{{{0, 1, 2, 3, 4, 5, 6, 7}}, std::nullopt}, chain)),
              (std::vector<std::uint32_t>{0, 6}));
  }
  {
    // A DNA strand ending in AMBER's 3' thymidine, no bond listed: one
    // molecule, the ligand after it another.
    core::System strand = make_system(8, {1, 1, 2, 2, 3, 3, 4, 4});
    const std::vector<const char*> names{"DT5", "DT5", "DA", "DA", "DT3", "DT3", "LIG", "LIG"};
    for (std::size_t a = 0; a < names.size(); ++a) strand.atoms.resname[a] = strand.id_of(names[a]);
    EXPECT_EQ(molecules(WholeGroups(Groups{{{0, 1, 2, 3, 4, 5, 6, 7}}, std::nullopt}, strand)),
              (std::vector<std::uint32_t>{0, 6}));
  }
  // With bonds, the bond components come first; the M site joins its water.
  ASSERT_TRUE(core::system_set_bonds(sys, std::vector<std::pair<std::size_t, std::size_t>>{
                                              {17, 18}, {17, 19}}, {}));
  WholeGroups whole(one, sys);
  EXPECT_EQ(molecules(whole), (std::vector<std::uint32_t>{17, 0, 3, 6, 9, 10, 11, 15}));

  // Placed: each molecule from its own first atom, never from the molecule
  // before it. The second water (stored split at x = 10) comes back whole
  // about its O at 9.6; the ions stand where stored, 5 A apart.
  std::vector<core::Float4> xyz(21, core::Float4{5, 5, 5, 0});
  xyz[3] = {9.6, 5, 5, 0}, xyz[4] = {0.2, 5, 5, 0}, xyz[5] = {9.2, 5.8, 5, 0};
  xyz[9] = {1, 1, 1, 0}, xyz[10] = {6, 1, 1, 0};
  whole.frame(core::FrameBox::orthorhombic(10, 10, 10));
  auto p = whole.place(0, all, xyz);
  EXPECT_NEAR(p[4][0], 10.2, 1e-6);
  EXPECT_NEAR(p[5][0], 9.2, 1e-6);
  EXPECT_EQ(p[9][0], 1.0);
  EXPECT_EQ(p[10][0], 6.0);

  // Following: the ions' group centre moves as their unwrapped mean when
  // one crosses the box (0.9 A each way), where a chain of them would jump.
  core::System ions = make_system(2, {1, 2});
  const Groups pair{{{0, 1}}, std::nullopt};
  WholeGroups follow(pair, ions);
  follow.follow();
  const auto masses = system_masses(ions);
  const auto inv = group_inverse_masses(pair, masses);
  const auto box = core::FrameBox::orthorhombic(10, 10, 10);
  std::vector<Vec3d> c(1);
  const std::vector<std::vector<core::Float4>> frames{{{9.6, 1, 1, 0}, {4.6, 1, 1, 0}},
                                                      {{0.5, 1, 1, 0}, {3.7, 1, 1, 0}},
                                                      {{9.7, 1, 1, 0}, {4.6, 1, 1, 0}}};
  const double want[] = {7.1, 7.1, 7.15};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    follow.frame(box);
    group_centers_frame(frames[f], 0, pair, masses, inv, 1.0, c, &follow);
    EXPECT_NEAR(c[0][0], want[f], 1e-6) << f;
  }
}

TEST(Grouping, UnwrapAcrossBoundary) {
  CenterTrack t = center_track_new(1);
  const auto box = core::FrameBox::orthorhombic(10, 10, 10);
  t.current[0] = {9.8, 5.0, 0.0};
  unwrap_group_centers(t, box, 1.0);
  t.current[0] = {0.1, 0.0, 5.0};  // y: exactly half a box back, z: half forward
  unwrap_group_centers(t, box, 1.0);
  EXPECT_NEAR(t.current_unwrapped[0][0], 10.1, 1e-12);
  EXPECT_NEAR(t.current_unwrapped[0][1], 5.0 + 5.0, 1e-12);  // -5 rounds away to -1 box: +5
  EXPECT_NEAR(t.current_unwrapped[0][2], 0.0 - 5.0, 1e-12);
}

TEST(Grouping, UnwrapTriclinicByBoxVectors) {
  // Stored cell a = (10, 0, 0), b = (0, 10, 0), c = (5, 5, 7); with length
  // scale 0.5 the centres live in a = (5, 0, 0), b = (0, 5, 0), c = (2.5, 2.5, 3.5).
  const auto box = core::FrameBox::triclinic({10, 0, 0, 0, 10, 0, 5, 5, 7});
  CenterTrack t = center_track_new(2);
  t.current = {Vec3d{0.5, 1.0, 0.25}, Vec3d{4.75, 4.75, 3.25}};
  unwrap_group_centers(t, box, 0.5);
  // Group 0 steps (0.1, -0.05, -0.15) and re-enters through the c face and
  // then the a face; group 1 steps (0.15, 0.15, 0.2) and leaves through c.
  t.current = {Vec3d{0.6 + 2.5 - 5.0, 0.95 + 2.5, 0.1 + 3.5},
               Vec3d{4.9 - 2.5, 4.9 - 2.5, 3.45 - 3.5}};
  unwrap_group_centers(t, box, 0.5);
  const Vec3d want0{0.6, 0.95, 0.1}, want1{4.9, 4.9, 3.45};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(t.current_unwrapped[0][c], want0[c], 1e-12);
    EXPECT_NEAR(t.current_unwrapped[1][c], want1[c], 1e-12);
  }
  // A flat cell (zero volume) is not periodic: the raw step stays.
  t.current[0] = {9.0, 0.0, 0.0};
  unwrap_group_centers(t, core::FrameBox::triclinic({10, 0, 0, 20, 0, 0, 0, 0, 10}), 1.0);
  EXPECT_NEAR(t.current_unwrapped[0][0], 0.6 + 9.0 - (0.6 + 2.5 - 5.0), 1e-12);
}

std::vector<float> sample1(float v) { return {v}; }

const LagShape kScalar{1, 1, 1, 1, 0};

TEST(LagCorrelator, MultiTauLagsAndCounts) {
  LagOptions o;
  LagCorrelator c = build_lag_correlator(o, LagMode::MultiTau, kScalar);
  for (int f = 0; f < 40; ++f)
    c.push(sample1(static_cast<float>(f)), [&](std::size_t ch, const float* s, const float* old) {
      c.row(ch)[0] += s[0] - old[0];
    });
  // Level 0: 1..15, level 1: 16..30 step 2, level 2: 32..60 step 4, ...
  ASSERT_GE(c.lags.size(), 15u + 8 + 8);
  EXPECT_EQ(c.lags[14], 15u);
  EXPECT_EQ(c.lags[15], 16u);
  EXPECT_EQ(c.lags[22], 30u);
  EXPECT_EQ(c.lags[23], 32u);
  for (std::size_t ch = 0; ch < c.lags.size(); ++ch) {
    if (c.counts[ch] == 0) continue;
    EXPECT_NEAR(c.row(ch)[0] / static_cast<double>(c.counts[ch]), static_cast<double>(c.lags[ch]),
                1e-9)
        << "lag " << c.lags[ch];
  }
  EXPECT_EQ(c.counts[0], 39u);
  const auto it = std::find(c.lags.begin(), c.lags.end(), 60u);
  ASSERT_NE(it, c.lags.end());
  EXPECT_EQ(c.counts[it - c.lags.begin()], 0u);

  o.multi_tau_m = 1;  // behaves as 2: lags 1, 2, 4, 8
  o.multi_tau_levels = 4;
  LagCorrelator d = build_lag_correlator(o, LagMode::MultiTau, kScalar);
  for (int f = 0; f < 40; ++f) d.push(sample1(0), [](std::size_t, const float*, const float*) {});
  EXPECT_EQ(d.lags, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  o.multi_tau_levels = 1;
  o.multi_tau_m = 16;
  LagCorrelator e = build_lag_correlator(o, LagMode::MultiTau, kScalar);
  for (int f = 0; f < 40; ++f) e.push(sample1(0), [](std::size_t, const float*, const float*) {});
  EXPECT_EQ(e.lags.size(), 15u);
}

TEST(LagCorrelator, MultiTauStopsAtMaxLagAndAtTheFrameCount) {
  auto lags_after = [](LagOptions o, std::size_t frames, std::optional<std::size_t> hint) {
    LagCorrelator c = build_lag_correlator(o, LagMode::MultiTau, kScalar, false, hint);
    for (std::size_t f = 0; f < frames; ++f)
      c.push(sample1(1.0f), [](std::size_t, const float*, const float*) {});
    return std::pair(c.lags, c.levels.size());
  };
  LagOptions o;
  o.max_lag = 20;  // level 1 keeps 16, 18, 20; level 2 (from 32) is never made
  auto [lags, levels] = lags_after(o, 200, std::nullopt);
  EXPECT_EQ(lags.back(), 20u);
  EXPECT_EQ(lags.size(), 18u);
  EXPECT_EQ(levels, 2u);
  o.max_lag = 0;
  EXPECT_TRUE(lags_after(o, 50, std::nullopt).first.empty());
  // 40 frames fill floor(log2 40) + 1 = 6 levels: a known count creates the
  // same lags, and no level beyond them.
  o.max_lag.reset();
  const auto free = lags_after(o, 40, std::nullopt);
  const auto hinted = lags_after(o, 40, 40);
  EXPECT_EQ(free, hinted);
  EXPECT_EQ(hinted.second, 6u);
  EXPECT_EQ(multi_tau_level_cap(o, 40), 6u);
  EXPECT_EQ(multi_tau_level_cap(o, std::nullopt), 20u);
}

TEST(LagCorrelator, RingCapacityFilterAndWrongLength) {
  // The capacity is the most lags whose samples and sums fit the budget,
  // never above max_lag, at least 1; only a budget below one lag refuses.
  const LagShape shape{1, 3, 1, 1, 0};
  LagOptions o;
  o.max_lag = 1000;
  for (std::uint64_t budget : {0u, 50u, 100u, 1000u, 5000u, 100000u}) {
    o.memory_budget_bytes = budget;
    const std::uint64_t cap = build_lag_correlator(o, LagMode::Ring, shape).capacity_limit;
    const bool fits = ring_run_bytes(1, shape) <= budget;
    EXPECT_EQ(static_cast<bool>(check_lag_correlator(o, LagMode::Ring, shape, 10, "x")), fits);
    if (!fits) {
      EXPECT_EQ(cap, 1u);
      continue;
    }
    EXPECT_LE(ring_run_bytes(cap, shape), budget);
    if (cap < 1000) {
      EXPECT_GT(ring_run_bytes(cap + 1, shape), budget) << budget;
    }
  }
  o.memory_budget_bytes = 1 << 20;
  o.max_lag = 0;
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape).capacity_limit, 1u);
  o.max_lag.reset();
  o.memory_budget_bytes = UINT64_MAX;
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape).capacity_limit, kRingDefaultMaxLag);

  o.max_lag = 120;
  LagCorrelator c = build_lag_correlator(o, LagMode::Ring, kScalar);
  const std::optional<DtDecimation> dt = DtDecimation{10, 2, 100, 10};
  auto visit = [&](std::size_t ch, const float* s, const float* old) {
    c.row(ch)[0] += s[0] - old[0];
  };
  auto filter = [&](std::uint64_t lag) { return lag_allowed(lag, dt); };
  for (int f = 0; f < 130; ++f) c.push(sample1(static_cast<float>(f)), visit, filter);
  auto mean = [&](std::uint64_t lag) {
    return c.row(lag - 1)[0] / static_cast<double>(c.counts[lag - 1]);
  };
  EXPECT_DOUBLE_EQ(mean(10), 10.0);
  EXPECT_DOUBLE_EQ(mean(11), 0.0);
  EXPECT_DOUBLE_EQ(mean(12), 12.0);
  EXPECT_DOUBLE_EQ(mean(105), 0.0);
  EXPECT_DOUBLE_EQ(mean(110), 110.0);
  EXPECT_EQ(c.counts[10], 130u - 11);  // skipped lags still count their pairs
  const auto before = c.counts;
  c.push(std::vector<float>{1, 2}, visit, filter);
  EXPECT_EQ(c.counts, before);
}

TEST(LagCorrelator, RingHoldsNoMoreLagsThanKnownFrames) {
  const LagShape shape{4000, 3, 1, 1, 0};
  LagOptions o;  // no max_lag: the default budget alone bounds an uncounted run
  EXPECT_GT(ring_capacity(o, shape), 10000u);  // 512 MiB of samples
  for (auto [frames, cap] : {std::pair<std::size_t, std::uint64_t>{400, 399}, {2, 1}, {1, 1}, {0, 1}}) {
    const LagCorrelator c = build_lag_correlator(o, LagMode::Ring, shape, false, frames);
    EXPECT_EQ(c.capacity, cap) << frames;
    EXPECT_EQ(c.ring_floats(), (cap + 1) * 12000) << frames;
  }
  // An uncounted run: the ring takes blocks of about 1 MiB of samples as
  // frames come, never its whole capacity at once.
  {
    LagCorrelator c = build_lag_correlator(o, LagMode::Ring, shape);
    EXPECT_EQ(c.capacity, 0u);
    EXPECT_EQ(c.ring_floats(), 0u);
    const std::vector<float> sample(12000, 1.0f);
    auto none = [](std::size_t, const float*, const float*) {};
    for (int f = 0; f < 400; ++f) c.push(sample, none);
    EXPECT_EQ(c.capacity, 399u);
    EXPECT_EQ(c.lags.size(), 399u);
    EXPECT_EQ(c.counts[0], 399u);
    EXPECT_EQ(c.counts[398], 1u);
    const std::size_t block = (1 << 20) / 48000;  // 21 samples
    EXPECT_EQ(c.ring_floats(), (400 + block - 1) / block * block * 12000);
  }
  o.max_lag = 5;
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape, false, 400).capacity, 5u);
  // A limitless max_lag and budget: 3 frames hold 2 lags.
  o.max_lag = UINT64_MAX;
  o.memory_budget_bytes = UINT64_MAX;
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape, false, 3).capacity, 2u);
  // The budget still bounds the ring below the frames' lags.
  o.max_lag.reset();
  o.memory_budget_bytes = ring_run_bytes(399, shape);
  EXPECT_TRUE(check_lag_correlator(o, LagMode::Ring, shape, 400, "x"));
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape, false, 400).capacity, 399u);
  o.memory_budget_bytes -= 1;
  EXPECT_EQ(build_lag_correlator(o, LagMode::Ring, shape, false, 400).capacity, 398u);
  o.memory_budget_bytes = ring_run_bytes(1, shape) - 1;
  EXPECT_FALSE(check_lag_correlator(o, LagMode::Ring, shape, 400, "x"));

  // More frames than the count said: the ring grows and keeps every lag an
  // uncounted ring keeps.
  LagOptions p;
  p.max_lag = 50;
  LagCorrelator counted = build_lag_correlator(p, LagMode::Ring, kScalar, false, 3);
  LagCorrelator free = build_lag_correlator(p, LagMode::Ring, kScalar);
  EXPECT_EQ(counted.capacity, 2u);
  for (int f = 0; f < 70; ++f)
    for (LagCorrelator* c : {&counted, &free})
      c->push(sample1(static_cast<float>(f * f)), [&](std::size_t ch, const float* s, const float* old) {
        c->row(ch)[0] += s[0] - old[0];
      });
  EXPECT_EQ(counted.capacity, 50u);
  EXPECT_EQ(counted.lags, free.lags);
  EXPECT_EQ(counted.counts, free.counts);
  EXPECT_EQ(counted.sums, free.sums);
}

TEST(LagCorrelator, BudgetsNeverExceedTheMachine) {
  LagOptions o;
  o.memory_budget_bytes = UINT64_MAX;
  o.multi_tau_m = std::uint64_t{1} << 40;
  const auto r = check_lag_correlator(o, LagMode::MultiTau, LagShape{4, 3, 1, 1, 0}, 100, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find(" bytes of physical memory"), std::string::npos);
  EXPECT_EQ(r.error().to_string().rfind("invalid: x multi_tau needs ", 0), 0u);
}

TEST(FrameSeries, GrowsInBlocksWithoutMovingFrames) {
  FrameSeries s;
  s.reset(1, 3, std::nullopt);
  std::vector<const float*> where;
  for (int f = 0; f < 200000; ++f) {
    const float v = static_cast<float>(f);
    s.push(std::vector<float>{v, v + 1, v + 2});
    if (f % 50000 == 0) where.push_back(s.frame(static_cast<std::size_t>(f)));
  }
  EXPECT_EQ(s.frames(), 200000u);
  for (std::size_t i = 0; i < where.size(); ++i) EXPECT_EQ(where[i], s.frame(i * 50000));
  EXPECT_EQ(s.frame(123456)[2], 123458.0f);
  EXPECT_GE(s.bytes_for(200000), 200000u * 12);
  // A known count is one block.
  s.reset(1, 3, 10);
  EXPECT_EQ(s.capacity_after_push(), 10u);
}

TEST(FrameClock, DecimationAndSpacing) {
  FrameClock k;
  k.frame_decimation = FrameDecimation{0, 2};
  std::vector<double> used;
  for (int i = 0; i < 7; ++i)
    if (auto t = k.next(std::nullopt)) used.push_back(*t);
  EXPECT_EQ(used, (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(k.unit(), 2.0);

  FrameClock j;
  j.frame_decimation = FrameDecimation{3, 2};
  for (int i = 0; i < 8; ++i) j.next(std::nullopt);
  EXPECT_FALSE(j.spacing.uniform);

  auto uniform = [](std::vector<float> times, double tol = 1e-5) {
    FrameClock c;
    c.tolerance = tol;
    for (float t : times) c.next(t);
    return c.spacing.uniform;
  };
  EXPECT_FALSE(uniform({0, 1, 2, 2.5f}));
  EXPECT_TRUE(uniform({0, 1, 2, 2.5f}, 0.6));
  EXPECT_FALSE(uniform({0, 1, 2, 4}));
  EXPECT_TRUE(uniform({0, 0, 1, 2}));  // equal first times leave dt unknown
  // A long uniform run at dt 0.1 in 32-bit times stays uniform.
  std::vector<float> ts;
  for (int i = 0; i < 20000; ++i) ts.push_back(static_cast<float>(i * 0.1));
  EXPECT_TRUE(uniform(ts));
}

TEST(Fft, MsdSeriesAndCorrelate) {
  EXPECT_TRUE(fft_msd_series(std::vector<double>{3.0}).empty());
  auto two = fft_msd_series(std::vector<double>{1.0, 4.0});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NEAR(two[0], 9.0, 1e-12);
  auto m = fft_msd_series(std::vector<double>{0, 1, 2, 3});
  EXPECT_NEAR(m[0], 1.0, 1e-12);
  EXPECT_NEAR(m[1], 4.0, 1e-12);
  EXPECT_NEAR(m[2], 9.0, 1e-12);
  for (double v : fft_msd_series(std::vector<double>(7, 1234.5))) EXPECT_NEAR(v, 0.0, 1e-9);

  // Random walk against the direct double sum.
  std::mt19937 rng(3);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> x(301);
  for (std::size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + step(rng) + 1000.0 * (i == 1);
  auto f = fft_msd_series(x);
  for (std::size_t tau : {1u, 17u, 150u, 300u}) {
    double s = 0;
    for (std::size_t k = 0; k + tau < x.size(); ++k) s += (x[k + tau] - x[k]) * (x[k + tau] - x[k]);
    EXPECT_NEAR(f[tau - 1], s / static_cast<double>(x.size() - tau), 1e-8 * (1 + s));
  }

  // Ten frames, two groups of types 0 and 1 moving 1 and 2 per frame in x.
  FrameSeries series;
  series.reset(2, 3, 10);
  for (int fr = 0; fr < 10; ++fr)
    series.push(std::vector<float>{float(fr), 0.f, 0.f, 2.f * fr, 0.f, 0.f});
  std::vector<std::uint64_t> ids{0, 1}, counts{1, 1};
  auto r = fft_msd_correlate(series, 10, 2, ids, counts, std::nullopt, DtDecimation{2, 2, 4, 4},
                             UINT64_MAX, true);
  EXPECT_EQ(r.lags, (std::vector<std::uint64_t>{1, 2, 4, 8}));
  EXPECT_EQ(r.columns, 12u);
  // Row of lag 2: x0 = 4, x1 = 16, x_all = 10; total block equals x.
  const double* row = r.sums.data() + 1 * r.columns;
  EXPECT_NEAR(row[0], 4.0, 1e-9);
  EXPECT_NEAR(row[1], 16.0, 1e-9);
  EXPECT_NEAR(row[2], 10.0, 1e-9);
  EXPECT_NEAR(row[9], 4.0, 1e-9);
  EXPECT_NEAR(row[11], 10.0, 1e-9);
  EXPECT_EQ(r.origins[3], 2u);
}

}  // namespace
}  // namespace transport_core_test

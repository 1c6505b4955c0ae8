// Bond-graph sets, geometry-only typing and the close-pair searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "kelm/build/bond_graph.hpp"
#include "kelm/build/chem.hpp"
#include "kelm/build/clash.hpp"

namespace bond_graph_chem_test {

using namespace kelm::build;

namespace {

// Atoms built without a resid share residue 1, so tests of pairs between residues must pass
// different ids.
BuiltAtom atom(const char* element, float x, float y, float z, int resid = 1) {
  BuiltAtom a;
  a.element = element;
  a.name = element;
  a.coords = {x, y, z};
  a.resid = resid;
  return a;
}

// Centre atom 0 with neighbours placed at the given unit directions and length.
std::vector<BuiltAtom> star(const char* centre, const char* leaf,
                            const std::vector<std::array<float, 3>>& dirs, float len) {
  // The centre takes index 0 and the leaves take 1 upwards in the order of dirs, which is the
  // numbering star_lists assumes. The directions must have unit length for len to be the bond
  // length.
  std::vector<BuiltAtom> atoms{atom(centre, 0, 0, 0)};
  for (const auto& d : dirs) atoms.push_back(atom(leaf, d[0] * len, d[1] * len, d[2] * len));
  return atoms;
}

// Pass the same leaf count as star was given: the lists cover leaves + 1 atoms, and zero leaves
// gives the centre alone with an empty list.
NeighbourLists star_lists(std::size_t leaves) {
  BondList b;
  for (std::size_t k = 1; k <= leaves; ++k) b.emplace_back(0, k);
  return build_adjacency_lists(leaves + 1, b);
}

// Three directions in the xy plane, 120 degrees apart, since the dot product of two of them is
// -0.5.
const std::vector<std::array<float, 3>> kTrigonal{
    {1, 0, 0}, {-0.5f, 0.8660254f, 0}, {-0.5f, -0.8660254f, 0}};
// Alternate corners of a cube, scaled by 1/sqrt(3). Two of them have dot product -1/3, which is
// the tetrahedral angle of 109.47 degrees.
const std::vector<std::array<float, 3>> kTetra{{0.57735f, 0.57735f, 0.57735f},
                                               {-0.57735f, -0.57735f, 0.57735f},
                                               {-0.57735f, 0.57735f, -0.57735f},
                                               {0.57735f, -0.57735f, -0.57735f}};

}  // namespace

TEST(BuildBondGraph, NeighbourListsAndExclusions) {
  // Both bonds are given twice, once in each direction. The lists must still hold each neighbour
  // once, in ascending order.
  const auto l = build_adjacency_lists(3, {{0, 1}, {2, 1}, {1, 0}, {1, 2}});
  EXPECT_EQ(l, (NeighbourLists{{1}, {0, 2}, {1}}));
  // The pair 0-2 is not a bond; it is excluded because both atoms are bonded to atom 1.
  EXPECT_EQ(build_excluded_pairs_1_2_1_3(3, {{0, 1}, {1, 2}}),
            (ExcludedPairs{{0, 1}, {0, 2}, {1, 2}}));
  // Three bonds plus the two pairs one atom apart (0-2 and 1-3) make five. The ends 0 and 3 are
  // three bonds apart and stay subject to clash checks.
  const auto chain4 = build_excluded_pairs_1_2_1_3(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_FALSE(chain4.contains({0, 3}));
  EXPECT_EQ(chain4.size(), 5u);
  // An end beyond n enters its partner's list and the set; a self-bond lists itself.
  const auto out = build_adjacency_lists(2, {{0, 5}, {1, 1}});
  // Only n lists are returned, so atom 5 gets none of its own although it appears in the list of
  // atom 0.
  EXPECT_EQ(out, (NeighbourLists{{5}, {1}}));
  EXPECT_EQ(build_excluded_pairs_1_2_1_3(2, {{0, 5}, {1, 1}}), (ExcludedPairs{{0, 5}, {1, 1}}));
  EXPECT_TRUE(build_excluded_pairs_1_2_1_3(4, {}).empty());
}

TEST(BuildBondGraph, RestoresResidueBondLengthsAroundAnchor) {
  std::vector<BuiltAtom> atoms{atom("C", 0, 0, 0), atom("C", 3, 0, 0), atom("C", 4, 0, 0),
                               atom("C", 7, 0, 0)};
  const std::vector<std::vector<std::size_t>> groups{{0}, {1, 2}, {3}};
  // The fields are the two groups, then the two atoms, then the target length. Group 9 does not
  // exist, so the last entry can shift only group 2, and by half of its correction.
  const std::vector<ResidueBondConstraint> cons{
      {0, 1, 0, 1, 1.5f}, {1, 2, 2, 3, 1.5f}, {2, 9, 3, 0, 1.0f}};
  // One pass is not enough here. By the plain loop of the next test, the first bond pulls atom 1
  // from 3.0 to 1.5, then the second bond stretches 4.5 against 1.5 and its half share pushes atom
  // 1 back to 3.0. Repeated passes settle near x = 0, 1.5, 2.5 and 1.0, where all three lengths
  // hold.
  build_restore_residue_bond_lengths(atoms, groups, cons, 0, 24);
  EXPECT_FLOAT_EQ(atoms[0].coords[0], 0.0f);  // anchor never moves
  // The tolerance is wider than the 0.001 Å error at which a constraint is left alone, so a result
  // that stopped just inside that limit still passes.
  EXPECT_NEAR(atoms[1].coords[0], 1.5f, 2e-3f);
  EXPECT_NEAR(atoms[2].coords[0] - atoms[1].coords[0], 1.0f, 1e-5f);  // a group moves rigidly
  // The last constraint names no valid group for its first side and pulls only group 2.
  auto copy = atoms;
  // Only the anchor bond is passed, with a single pass, so the other constraints cannot move group
  // 1 and hide a needless shift.
  build_restore_residue_bond_lengths(copy, groups, {{0, 1, 0, 1, 1.5f}}, 0, 1);
  EXPECT_EQ(copy[1].coords, atoms[1].coords);  // within 0.001 Å: nothing moves
}

TEST(BuildBondGraph, InterleavedRestoreEqualsPassByPass) {
  // Chains of one- and three-atom residues, in order, reversed and with
  // constraints to far residues; anchors at the start and in the middle; a
  // constraint out of range. The interleaved passes must give the plain
  // pass-by-pass loop's positions bit for bit.
  using P = std::array<float, 3>;
  // Reference solver. Constraints are applied one after another and each sees the moves made
  // before it, so their order affects the result. A faster version has to keep that dependency,
  // not just reach similar lengths.
  auto plain = [](std::vector<P>& pos, const std::vector<std::vector<std::size_t>>& groups,
                  const std::vector<ResidueBondConstraint>& cs, std::size_t anchor,
                  std::size_t passes) {
    auto shift = [&](std::size_t g, float x, float y, float z) {
      // A missing group is ignored while the other side of the constraint still moves.
      if (g >= groups.size()) return;
      for (auto a : groups[g])
        if (a < pos.size()) pos[a] = {pos[a][0] + x, pos[a][1] + y, pos[a][2] + z};
    };
    // Zero passes count as one.
    for (std::size_t pass = 0; pass < std::max<std::size_t>(passes, 1); ++pass)
      for (const auto& c : cs) {
        // Unlike a missing group, a missing atom drops the whole constraint, because no distance
        // can be measured.
        if (c.atom_i >= pos.size() || c.atom_j >= pos.size()) continue;
        const P pi = pos[c.atom_i], pj = pos[c.atom_j];
        const float d[3] = {pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
        // The floor avoids a division by zero when both atoms coincide. The components of d are
        // then zero, so the shift is zero too and the atoms stay together.
        const float dist = std::max(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.000001f);
        const float diff = dist - c.target_length_angstrom;
        if (std::fabs(diff) <= 0.001f) continue;
        // The signed share of the separation to remove: at distance 3.0 with target 1.5 it is 0.5,
        // a shift of 1.5 Å. It is negative for a bond that is too short, which pushes the groups
        // apart.
        const float f = diff / dist;
        const float cx = d[0] * f, cy = d[1] * f, cz = d[2] * f;
        // The anchor is fixed, so the other group takes the full correction. A constraint with the
        // anchor on both sides does nothing.
        if (c.group_i == anchor) {
          if (c.group_j != anchor) shift(c.group_j, -cx, -cy, -cz);
        } else if (c.group_j == anchor) {
          shift(c.group_i, cx, cy, cz);
        } else {
          // Without the anchor each side takes half, in opposite directions, so the distance
          // between the two atoms is corrected in one step when both groups exist and differ.
          shift(c.group_i, cx * 0.5f, cy * 0.5f, cz * 0.5f);
          shift(c.group_j, -cx * 0.5f, -cy * 0.5f, -cz * 0.5f);
        }
      }
  };
  // A fixed seed makes the input the same in each run, so a failing shape can be reproduced.
  std::uint32_t s = 99;
  auto next = [&] {
    // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 therefore
    // gives values from 0 up to but not including 1.
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  for (int shape = 0; shape < 4; ++shape) {
    // Shape 1 has three atoms per residue, which tests that whole groups move. Shapes 0, 2 and 3
    // have one atom and differ in their constraints.
    const std::size_t per = shape == 1 ? 3 : 1, residues = 40;
    std::vector<std::vector<std::size_t>> groups(residues);
    std::vector<P> start;
    for (std::size_t r = 0; r < residues; ++r)
      for (std::size_t k = 0; k < per; ++k) {
        groups[r].push_back(start.size());
        // Braced lists are evaluated left to right, so the random draws go to x, y and z in a
        // defined order.
        start.push_back({1.6f * static_cast<float>(r) + next(), next(), next()});
      }
    // Each residue's last atom is tied to the next residue's first, with a target from 1 to just
    // under 2 Å. In shape 1 that is atom 2 to atom 3, then atom 5 to atom 6.
    std::vector<ResidueBondConstraint> cs;
    for (std::size_t r = 0; r + 1 < residues; ++r)
      cs.push_back({r, r + 1, groups[r].back(), groups[r + 1].front(), 1.0f + next()});
    if (shape == 2) std::reverse(cs.begin(), cs.end());
    if (shape == 3) {
      // This ties residues 27 places apart, so a pass cannot be treated as work that only touches
      // neighbouring residues.
      cs.push_back({3, 30, 3, 30, 5.0f});
      cs.push_back({7, 8, 7, 500, 1.5f});  // atom out of range
    }
    // Anchor 0 has the chain on one side only, while anchor 20 has residues on both sides.
    for (std::size_t anchor : {std::size_t{0}, std::size_t{20}})
      for (std::size_t passes : {1u, 2u, 3u, 4u, 9u, 24u}) {
        // Both solvers start from fresh copies, since each changes its positions in place.
        auto want = start, got = start;
        plain(want, groups, cs, anchor, passes);
        build_restore_residue_bond_lengths(got, groups, cs, anchor, passes);
        // A byte comparison allows no tolerance and even tells 0.0 from -0.0, so regrouping the
        // float arithmetic in either solver can fail this check.
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(P)))
            << "shape " << shape << " anchor " << anchor << " passes " << passes;
      }
  }
}

TEST(BuildBondGraph, FallbackWarningAndPrmtopTest) {
  kelm::common::ErrorDetail qc{"E_QC", "error", "bond stretched", std::nullopt};
  // The source name and the QC message are put into the text, but the code, severity and path are
  // replaced: an error without a path becomes a warning that points at the bundle path.
  const auto w = build_source_fallback_qc_warning("synthetic_pdb", qc);
  EXPECT_EQ(w.code, "W_SOURCE_FALLBACK_QC");
  EXPECT_EQ(w.severity, "warning");
  EXPECT_EQ(w.path, std::optional<std::string>("/source_ref/bundle_path"));
  EXPECT_EQ(w.message,
            "training source fallback 'synthetic_pdb' kept the build moving despite QC failure; "
            "downstream minimization is expected: bond stretched");
  // Only the extension of the last path component counts, in either case. A bare ".prmtop" is a
  // file name without an extension, and a directory called dir.prmtop does not make its contents
  // match.
  for (auto [p, want] : std::vector<std::pair<const char*, bool>>{{"a/b/x.prmtop", true},
                                                                  {"x.PrmTop", true},
                                                                  {".prmtop", false},
                                                                  {"x.parm7", true},
                                                                  {"x.top", false},
                                                                  {"dir.prmtop/x", false}})
    EXPECT_EQ(build_topology_path_is_prmtop(p), want) << p;
}

TEST(BuildChem, RadiiTables) {
  // Blanks and case are ignored in the lookup. An empty or unknown symbol gets the fallback of
  // 0.80.
  EXPECT_FLOAT_EQ(build_covalent_radius(" cl "), 1.02f);
  EXPECT_FLOAT_EQ(build_covalent_radius(""), 0.80f);
  EXPECT_FLOAT_EQ(build_covalent_radius("X"), 0.80f);
  // The shared element table: every element its own radius.
  EXPECT_FLOAT_EQ(build_covalent_radius(" i "), 1.39f);
  // The two-letter symbol is matched whole: this is calcium, not carbon with a trailing letter.
  EXPECT_FLOAT_EQ(build_covalent_radius("Ca"), 1.76f);
  EXPECT_FLOAT_EQ(build_vdw_radius_for_element(" n"), 1.55f);
  EXPECT_FLOAT_EQ(build_vdw_radius_for_element(" cl "), 1.6f);
}

TEST(BuildChem, UffTyping) {
  // An unknown label falls back to the C_3 parameters.
  EXPECT_EQ(build_uff_params_for_type("Xx").label, "C_3");
  const auto c3 = build_uff_params_for_type("C_3");
  EXPECT_FLOAT_EQ(c3.bond_radius, 0.757f);
  // The angle is stored in radians.
  EXPECT_NEAR(c3.bond_angle, 109.47f * 3.1415927f / 180.0f, 1e-6f);
  EXPECT_FLOAT_EQ(build_uff_params_for_type("N_2").effective_charge, 2.544f);
  EXPECT_FLOAT_EQ(build_uff_params_for_type("O_3").torsion_sp3, 0.018f);

  struct Case {
    const char* centre;
    std::vector<std::array<float, 3>> dirs;
    float len;
    const char* want;
  };
  // The rows come in pairs around a limit where they can. Two neighbours in line give C_1 at 1.20
  // Å but C_3 at 1.30 Å, and three in a plane give C_2 at 1.40 Å but C_3 at 1.50 Å. Four
  // neighbours give C_3 even at the short 1.30 Å. A symbol without letters is typed as carbon.
  const std::vector<Case> cases{
      {"C", {}, 1.0f, "C_3"},
      {"N", {}, 1.0f, "N_2"},
      {"O", {}, 1.0f, "O_2"},
      {"C", {{1, 0, 0}, {-1, 0, 0}}, 1.20f, "C_1"},
      {"C", {{1, 0, 0}, {-1, 0, 0}}, 1.30f, "C_3"},
      {"C", kTrigonal, 1.40f, "C_2"},
      {"C", kTrigonal, 1.50f, "C_3"},
      {"C", kTetra, 1.30f, "C_3"},
      {"C", {{1, 0, 0}}, 1.45f, "C_2"},
      {"C", {{1, 0, 0}}, 1.50f, "C_3"},
      {"S", {{1, 0, 0}, {0, 1, 0}}, 1.8f, "S_2"},
      {"S", kTrigonal, 1.8f, "S_3+6"},
      {"N", kTetra, 1.47f, "N_3"},
      {"O", {{1, 0, 0}, {0, 1, 0}}, 1.4f, "O_3"},
      {"123", {}, 1.0f, "C_3"},
      {"Cl", {{1, 0, 0}}, 1.8f, "Cl"},
  };
  for (const auto& c : cases) {
    const auto atoms = star(c.centre, "C", c.dirs, c.len);
    EXPECT_EQ(build_uff_type_for_atom(atoms, star_lists(c.dirs.size()), 0).label, c.want)
        << c.centre << " " << c.len;
  }
  // Beyond the atom list: carbon without neighbours.
  EXPECT_EQ(build_uff_type_for_atom({}, {}, 3).label, "C_3");
  // One neighbour forms no angle, so the result is empty and must be tested before it is read.
  EXPECT_FALSE(build_mean_bond_angle(star("C", "C", {{1, 0, 0}}, 1.5f), star_lists(1), 0));
  EXPECT_NEAR(*build_mean_bond_angle(star("C", "C", kTetra, 1.5f), star_lists(4), 0), 109.47f,
              0.01f);
}

TEST(BuildChem, ValenceBondOrderAndAmbiguity) {
  EXPECT_EQ(build_max_valence("CL"), 1u);
  EXPECT_EQ(build_max_valence("CA"), 6u);
  EXPECT_EQ(build_max_valence("1"), 6u);
  EXPECT_EQ(build_max_valence("O"), 2u);
  EXPECT_EQ(build_max_valence("N"), 4u);

  // Builds one bond of length d along x. Both atoms are typed first, because the bond order
  // estimate takes the types as input.
  auto pair_order = [](const char* a, const char* b, float d, int resid_b = 1) {
    std::vector<BuiltAtom> atoms{atom(a, 0, 0, 0), atom(b, d, 0, 0, resid_b)};
    const auto nb = build_adjacency_lists(2, {{0, 1}});
    std::vector<UffAtomParams> types{build_uff_type_for_atom(atoms, nb, 0),
                                     build_uff_type_for_atom(atoms, nb, 1)};
    return build_estimate_bond_order(atoms, nb, types, 0, 1);
  };
  // The same 1.20 Å that reads as a triple bond within a residue counts as single between residues
  // 1 and 2.
  EXPECT_EQ(pair_order("C", "C", 1.20f, 2), 1.0f);
  EXPECT_EQ(pair_order("C", "C", 1.20f), 3.0f);
  EXPECT_EQ(pair_order("C", "O", 1.22f), 2.0f);
  EXPECT_EQ(pair_order("S", "O", 1.45f), 2.0f);
  EXPECT_EQ(pair_order("C", "H", 1.0f), 1.0f);
  EXPECT_EQ(pair_order("C", "C", 1.54f), 1.0f);

  // Two trigonal carbons 1.40 Å apart, each with two more neighbours.
  std::vector<BuiltAtom> atoms{atom("C", 0, 0, 0), atom("C", 1.4f, 0, 0)};
  // The hydrogens sit about 1.08 Å from their carbons at 120 degrees to the C-C bond: sqrt(0.54² +
  // 0.935²) is 1.08.
  atoms.push_back(atom("H", -0.54f, 0.935f, 0));
  atoms.push_back(atom("H", -0.54f, -0.935f, 0));
  atoms.push_back(atom("H", 1.94f, 0.935f, 0));
  atoms.push_back(atom("H", 1.94f, -0.935f, 0));
  const auto nb = build_adjacency_lists(6, {{0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}});
  std::vector<UffAtomParams> types;
  for (std::size_t i = 0; i < atoms.size(); ++i)
    types.push_back(build_uff_type_for_atom(atoms, nb, i));
  EXPECT_EQ(types[0].label, "C_2");
  // Two C_2 carbons at 1.40 Å give the order 1.5, between single and double. An atom index past
  // the end gives 1.0.
  EXPECT_EQ(build_estimate_bond_order(atoms, nb, types, 0, 1), 1.5f);
  EXPECT_EQ(build_estimate_bond_order(atoms, nb, types, 0, 9), 1.0f);

  // An oxygen with a single neighbour, where only the bond length varies.
  auto terminal_o = [](float d) {
    std::vector<BuiltAtom> a{atom("O", 0, 0, 0), atom("C", d, 0, 0)};
    return build_is_ambiguous_assignment(a, build_adjacency_lists(2, {{0, 1}}), 0);
  };
  EXPECT_TRUE(terminal_o(1.30f));
  EXPECT_FALSE(terminal_o(1.42f));
  auto carbon3 = [](float deg) {
    // Three neighbours in a cone whose mean pair angle is deg.
    const float c = std::cos(deg * 3.1415927f / 180.0f);
    // For three unit vectors of height z, 120 degrees apart around the axis, the pair cosine c is
    // (3z² - 1) / 2, solved here for z. At 115 degrees c is -0.423 and z is about 0.227. Angles
    // above 120 degrees would give the root of a negative number.
    const float z = std::sqrt((2.0f * c + 1.0f) / 3.0f);
    const float r = std::sqrt(1.0f - z * z);
    std::vector<std::array<float, 3>> dirs;
    for (int k = 0; k < 3; ++k) {
      const float t = 2.0943951f * static_cast<float>(k);
      dirs.push_back({r * std::cos(t), r * std::sin(t), z});
    }
    return build_is_ambiguous_assignment(star("C", "C", dirs, 1.5f), star_lists(3), 0);
  };
  // 115 degrees lies between the tetrahedral and the planar angle, so the type is in doubt; 119.5
  // is close enough to planar to be clear.
  EXPECT_TRUE(carbon3(115.0f));
  EXPECT_FALSE(carbon3(119.5f));
  EXPECT_FALSE(build_is_ambiguous_assignment(star("H", "C", {{1, 0, 0}}, 1.0f), star_lists(1), 0));
}

TEST(BuildClash, OverlapCountsAndPushes) {
  // Carbons 3.0 Å apart overlap by 0.4 Å at scale 1 and not at all at 0.8.
  std::vector<BuiltAtom> two{atom("C", 0, 0, 0, 1), atom("C", 3, 0, 0, 2)};
  std::vector<Point3> pos{{0, 0, 0}, {3, 0, 0}};
  // Each carbon has a radius of 1.7, so the overlap is 3.4 - 3.0 = 0.4. At scale 0.8 the radii sum
  // to 2.72, less than the distance.
  auto r = build_count_vdw_overlap_pairs(two, pos, 1.0f, {}, true);
  ASSERT_EQ(r.count, 1u);
  EXPECT_NEAR(r.max_overlap, 0.4f, 1e-5f);
  EXPECT_EQ(r.pairs[0].first, 0u);
  EXPECT_EQ(r.pairs[0].second, 1u);
  EXPECT_EQ(build_count_vdw_overlap_pairs(two, pos, 0.8f, {}, true).count, 0u);
  // Two atoms with one position give an empty result.
  EXPECT_EQ(build_count_vdw_overlap_pairs(two, {{0, 0, 0}}, 1.0f, {}, true).count,
            0u);  // length mismatch
  // Excluded pairs are left out; collect off keeps the list empty.
  EXPECT_EQ(build_count_vdw_overlap_pairs(two, pos, 1.0f, {{0, 1}}, true).count, 0u);
  auto quiet = build_count_vdw_overlap_pairs(two, pos, 1.0f, {}, false);
  EXPECT_EQ(quiet.count, 1u);
  EXPECT_TRUE(quiet.pairs.empty());

  const auto hash = build_clash_hash(pos, 1.0f);
  // The scan only raises this value, so a start far below a real overlap shows whether a pair was
  // considered at all: it is still -100 when the pair is excluded or lies within one residue.
  float largest = -100.0f;
  build_scan_max_interresidue_overlap(hash, 0, two, {}, 1.0f, largest);
  EXPECT_NEAR(largest, 0.4f, 1e-5f);
  float excl = -100.0f;
  build_scan_max_interresidue_overlap(hash, 0, two, {{0, 1}}, 1.0f, excl);
  EXPECT_EQ(excl, -100.0f);
  auto same = two;
  same[1].resid = 1;
  float within = -100.0f;
  build_scan_max_interresidue_overlap(hash, 0, same, {}, 1.0f, within);
  EXPECT_EQ(within, -100.0f);

  // Pushes ignore exclusions, move residues apart, and skip ids beyond the accumulators.
  std::vector<Point3> acc(2, Point3{0, 0, 0});
  // Residue ids start at 1, so residue 1 adds to slot 0 and residue 2 to slot 1. Each gets 0.12 of
  // the 0.4 Å overlap, 0.048, away from the other.
  build_scan_residue_steric_push(hash, 0, two, 1.0f, acc);
  EXPECT_NEAR(acc[0][0], -0.4f * 0.12f, 1e-6f);
  EXPECT_NEAR(acc[1][0], 0.4f * 0.12f, 1e-6f);
  // Residue 2 has no slot here. The whole pair is dropped, so residue 1 is not pushed either.
  std::vector<Point3> small(1, Point3{0, 0, 0});
  build_scan_residue_steric_push(hash, 0, two, 1.0f, small);
  EXPECT_EQ(small[0], (Point3{0, 0, 0}));
  auto zero_id = two;
  // Id 0 shares slot 0 with id 1, so subtracting one from the id must not wrap around.
  zero_id[0].resid = 0;
  std::vector<Point3> acc2(2, Point3{0, 0, 0});
  build_scan_residue_steric_push(hash, 0, zero_id, 1.0f, acc2);
  EXPECT_LT(acc2[0][0], 0.0f);
}

TEST(BuildClash, CountMatchesBruteForceOnRandomCloud) {
  std::vector<BuiltAtom> atoms;
  std::vector<Point3> pos;
  std::uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  const char* els[] = {"C", "H", "N", "O", "S"};
  for (int i = 0; i < 300; ++i) {
    // x runs from -7 to 8, so the cloud covers negative cell numbers as well.
    Point3 p{next() * 15.0f - 7.0f, next() * 15.0f, next() * 15.0f};
    atoms.push_back(atom(els[i % 5], p[0], p[1], p[2], i / 10 + 1));
    pos.push_back(p);
  }
  BondList bonds;
  // Atoms are bonded in separate couples, which excludes 150 pairs and creates none through a
  // shared neighbour.
  for (std::size_t i = 0; i + 1 < atoms.size(); i += 2) bonds.emplace_back(i, i + 1);
  const auto ex = build_excluded_pairs_1_2_1_3(atoms.size(), bonds);
  std::uint64_t brute = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      // Pairs are stored with the lower index first, which j > i guarantees here.
      if (ex.contains({i, j})) continue;
      const float dx = pos[i][0] - pos[j][0], dy = pos[i][1] - pos[j][1],
                  dz = pos[i][2] - pos[j][2];
      const float ov = (build_vdw_radius_for_element(atoms[i].element) +
                        build_vdw_radius_for_element(atoms[j].element)) *
                           0.9f -
                       std::sqrt(dx * dx + dy * dy + dz * dz);
      // Overlaps up to 0.0001 Å do not count, so atoms that just touch are not reported through
      // rounding.
      if (ov > 1e-4f) ++brute;
    }
  // Without this, two zero counts would agree and prove nothing.
  EXPECT_GT(brute, 0u);
  EXPECT_EQ(build_count_vdw_overlap_pairs(atoms, pos, 0.9f, ex, false).count, brute);
}

TEST(BuildClash, MovingScanEqualsFullScanInOrder) {
  std::vector<BuiltAtom> atoms;
  std::vector<Point3> pos;
  std::uint32_t s = 777;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  const char* els[] = {"C", "H", "N", "O", "S"};
  for (int i = 0; i < 400; ++i) {
    Point3 p{next() * 20.0f, next() * 20.0f, next() * 20.0f};
    atoms.push_back(atom(els[i % 5], p[0], p[1], p[2], i / 4 + 1));
    pos.push_back(p);
  }
  BondList bonds;
  // Skipping each fourth atom keeps the bonds inside the four-atom residues.
  for (std::size_t i = 0; i + 1 < atoms.size(); ++i)
    if (i % 4 != 3) bonds.emplace_back(i, i + 1);
  const auto ex = build_excluded_pairs_1_2_1_3(atoms.size(), bonds);
  // Every overlapping atom moves, with every tenth other atom; the rest stay.
  const auto start = build_count_vdw_overlap_pairs(atoms, pos, 0.9f, ex, true);
  ASSERT_GT(start.count, 10u);
  // The moving scan cannot report an overlap between two fixed atoms. Since each atom that
  // overlaps at the start is marked as moving, no such pair exists and the two counts can agree.
  std::vector<std::uint8_t> moving(atoms.size(), 0);
  for (const auto& p : start.pairs) moving[p.first] = moving[p.second] = 1;
  for (std::size_t i = 0; i < atoms.size(); i += 10) moving[i] = 1;
  // The same atoms as the flags, in ascending index order.
  std::vector<std::uint64_t> list;
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (moving[i]) list.push_back(i);
  auto fixed = sylo::core::spatial_hash_new(3.6f * 0.9f, atoms.size());
  // The hash is filled once and stays valid in all rounds, because only atoms left out of it
  // change position.
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (!moving[i]) sylo::core::spatial_hash_insert(fixed, i, pos[i]);
  for (int round = 0; round < 3; ++round) {
    // Each coordinate shifts by up to 1.5 Å, and the shifts add up over the rounds.
    for (auto i : list)
      for (float& x : pos[i]) x += (next() - 0.5f) * 3.0f;
    const auto full = build_count_vdw_overlap_pairs(atoms, pos, 0.9f, ex, true);
    const ExcludedPairIndex index(ex, atoms.size());
    // The exclusion index is optional. The scan must give the same result with it and with the
    // plain set alone.
    for (const ExcludedPairIndex* by : {static_cast<const ExcludedPairIndex*>(nullptr), &index}) {
      const auto part = build_count_vdw_overlap_pairs_moving(atoms, pos, 0.9f, ex,
                                                             {fixed, moving, list, by}, true);
      EXPECT_EQ(part.count, full.count);
      // Exact equality is intended for the overlap, and the pairs must also come in the same
      // order.
      EXPECT_EQ(part.max_overlap, full.max_overlap);
      EXPECT_EQ(part.pairs, full.pairs);
    }
  }
}

TEST(BuildClash, ColumnsVisitLikeTheHash) {
  // Seeded clouds and walks, negative and mixed cell numbers, a crowded
  // cell (sorted past the short-column path), a NaN point; the columns give
  // the hash's neighbours in the hash's order, or decline a box too wide.
  std::uint32_t s = 777;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  // One object serves all shapes and scales, so each build must replace what the last one left,
  // also after a box was declined.
  ClashColumns columns;
  for (int shape = 0; shape < 5; ++shape) {
    std::vector<Point3> pos;
    Point3 at{-20.0f, 5.0f, -3.0f};
    for (int i = 0; i < 400; ++i) {
      if (shape == 0) pos.push_back({30 * next() - 15, 30 * next() - 15, 30 * next() - 15});
      if (shape == 1 || shape == 4) {
        // The walk goes on from the previous point, which makes a winding chain that fills its box
        // unevenly.
        for (float& x : at) x += 3.0f * next() - 1.5f;
        pos.push_back(at);
      }
      // A thin column along z, with about ten points per Å of height, crowds many points into few
      // cells.
      if (shape == 2) pos.push_back({0.5f * next(), 0.5f * next(), 40 * next()});
      if (shape == 3) pos.push_back({1e6f * next(), 1e6f * next(), 0});
    }
    // The NaN point must neither make the build fail nor change the order of the other points'
    // neighbours.
    if (shape == 4) pos[17] = {std::nanf(""), 0, 0};
    for (float scale : {0.9f, 0.2f}) {
      const bool built = columns.build(pos, scale);
      EXPECT_EQ(built, shape != 3) << shape;
      if (!built) continue;
      const auto hash = build_clash_hash(pos, scale);
      for (std::size_t i = 0; i < pos.size(); ++i) {
        std::vector<std::size_t> want, got;
        sylo::core::spatial_hash_for_each_near(hash, pos[i],
                                               [&](std::size_t j) { want.push_back(j); });
        columns.for_each_near(i, [&](std::size_t j) { got.push_back(j); });
        ASSERT_EQ(got, want) << "shape " << shape << " scale " << scale << " point " << i;
      }
    }
    // The layout's cells (any size) against its dense grid over the box.
    if (shape == 3 || shape == 4) continue;
    const float cell = 1.4f;
    // This takes the cell size directly instead of a scale and replaces the layout built above, so
    // the later for_each_near calls use 1.4 Å cells.
    ASSERT_TRUE(columns.build_cells(pos, cell));
    // Starting from the first point needs a cloud that is not empty.
    Point3 lo = pos[0], hi = pos[0];
    for (const auto& p : pos)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    // Only the upper corner is padded, by 2.8 Å; the lower one stays at the smallest coordinates.
    for (float& h : hi) h += 2.0f * cell;
    auto grid = sylo::core::spatial_grid_new(cell, lo, hi);
    // The grid must really be dense, or the comparison below would test another visiting order.
    ASSERT_TRUE(grid.dense);
    for (std::size_t i = 0; i < pos.size(); ++i) sylo::core::spatial_grid_insert(grid, i, pos[i]);
    for (std::size_t i = 0; i < pos.size(); ++i) {
      std::vector<std::size_t> want, got;
      sylo::core::spatial_grid_for_each_near(grid, pos[i],
                                             [&](std::size_t j) { want.push_back(j); });
      columns.for_each_near(i, [&](std::size_t j) { got.push_back(j); });
      ASSERT_EQ(got, want) << "shape " << shape << " dense grid, point " << i;
    }
  }
}
}  // namespace bond_graph_chem_test

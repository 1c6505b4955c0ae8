// Bonded parameter rules, .itp sections and exclusions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <unistd.h>

#include "target_support.hpp"
#include "kelm/cg/fit/bounds.hpp"
#include "kelm/cg/fit/modes.hpp"
#include "kelm/cg/fit/bonded_parameters.hpp"
#include "kelm/cg/params/itp_sections.hpp"
#include "kelm/cg/source/mapping_result.hpp"
#include "kelm/common/child_process.hpp"

namespace params_bonded_test {

using namespace kelm::cg;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using kelm::cg::test_support::target;

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

}  // namespace

TEST(BondedParameters, ForceFromSpreadTable) {
  struct Case {
    ReferenceTargetKind kind;
    double spread, force;
  };
  // The bond rows fit 1 / spread squared: 0.5 gives 4, 0.02 gives the ceiling of 2500, and 2.0
  // would give 0.25 but is held at 1. A spread of zero or NaN takes the ceiling of its kind (2500
  // for bonds, 500 for angles, 100 for dihedrals), and a constraint has no force.
  const Case cases[] = {
      {ReferenceTargetKind::Bond, 0.0, 2500.0},     {ReferenceTargetKind::Bond, 0.02, 2500.0},
      {ReferenceTargetKind::Bond, 0.5, 4.0},        {ReferenceTargetKind::Bond, 2.0, 1.0},
      {ReferenceTargetKind::Bond, kNaN, 2500.0},    {ReferenceTargetKind::Angle, 0.0, 500.0},
      {ReferenceTargetKind::Angle, 1.0, 500.0},     {ReferenceTargetKind::Angle, 5.0, 400.0},
      {ReferenceTargetKind::Angle, kNaN, 500.0},    {ReferenceTargetKind::Dihedral, 1.0, 100.0},
      {ReferenceTargetKind::Dihedral, 3.0, 100.0},  {ReferenceTargetKind::Dihedral, 200.0, 0.1},
      {ReferenceTargetKind::Dihedral, kNaN, 100.0}, {ReferenceTargetKind::Constraint, 0.01, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(target_force_constant(c.kind, c.spread), c.force)
        << static_cast<int>(c.kind) << " " << c.spread;
}

TEST(BondedParameters, BondStatisticLookupAndFits) {
  // No statistic: the default 4.7 Å and 1250.
  auto p = cg_bond_parameters(0, 1, {});
  EXPECT_DOUBLE_EQ(p.value, 0.47);
  EXPECT_DOUBLE_EQ(p.force, 1250.0);

  // Each entry starts with the two beads, the mean length in angstrom and its spread. Both orders
  // of the pair are stored with different means, so the result tells which one was found.
  const std::vector<BondStatistic> stats = {{5, 2, 9.0, 0.5, 3}, {2, 5, 3.0, 0.5, 3}};
  p = cg_bond_parameters(5, 2, stats);
  EXPECT_DOUBLE_EQ(p.value, 0.3);  // the (2, 5) statistic, not the one stored as (5, 2)
  EXPECT_DOUBLE_EQ(p.force, 4.0);

  // Asked for (5, 2), the lookup builds the names low index first, so bond_5_2_force is ignored,
  // as is the angle entry. The last length, 5.0 angstrom, becomes 0.5 nm.
  const std::vector<std::pair<std::string, double>> fitted = {{"bond_2_5_length_angstrom", 4.0},
                                                              {"bond_2_5_force", 10.0},
                                                              {"bond_2_5_length_angstrom", 5.0},
                                                              {"bond_5_2_force", 99.0},
                                                              {"angle_0_1_2_force", 7.0}};
  p = cg_bond_parameters(5, 2, stats, fitted);
  EXPECT_DOUBLE_EQ(p.value, 0.5);  // later entry wins, Å to nm
  EXPECT_DOUBLE_EQ(p.force, 10.0);

  // Unlike a bond, the angle keeps its bead order as given: 3, 1, 2 stays 3_1_2 in the fitted
  // names. Its spread of 5 gives force 400.
  const AngleStatistic a{3, 1, 2, 120.0, 5.0, 4};
  EXPECT_DOUBLE_EQ(cg_angle_parameters(a).force, 400.0);
  const std::vector<std::pair<std::string, double>> fa = {{"angle_3_1_2_angle_deg", 110.0},
                                                          {"angle_3_1_2_force", 50.0}};
  p = cg_angle_parameters(a, fa);
  EXPECT_EQ(p.value, 110.0);
  EXPECT_EQ(p.force, 50.0);
  const DihedralStatistic d{0, 1, 2, 3, -60.0, 3.0, 4};
  // Only the phase is fitted here, so the force still comes from the spread of 3, which gives 100.
  // Value and force fall back independently.
  const std::vector<std::pair<std::string, double>> fd = {{"dihedral_0_1_2_3_phase_deg", 30.0}};
  p = cg_dihedral_parameters(d, fd);
  EXPECT_EQ(p.value, 30.0);
  EXPECT_EQ(p.force, 100.0);
}

TEST(BondedParameters, TargetNamesUnitsAndFits) {
  // The unit is trimmed and compared without regard to case, so " NM " counts as nm and decides
  // the suffix of the parameter name.
  auto bond = target(ReferenceTargetKind::Bond, {{3, 4}, {5, 6}}, 0.47, 0.02, " NM ");
  bond.beads = {9, 9};  // names come from the first member when there is one
  EXPECT_EQ(cg_value_parameter_name(bond), "bond_3_4_length_nm");
  EXPECT_EQ(cg_force_parameter_name(bond), "bond_3_4_force");
  EXPECT_DOUBLE_EQ(cg_length_to_nm(bond.units, 0.47), 0.47);
  // These units are all taken as angstrom, even the empty and the unknown one, so 4.7 becomes
  // 0.47.
  for (const char* u : {"angstrom", "A", "", "nmm"}) {
    EXPECT_EQ(cg_length_parameter_key(u), "length_angstrom") << u;
    EXPECT_DOUBLE_EQ(cg_length_to_nm(u, 4.7), 0.47) << u;
  }
  EXPECT_EQ(cg_length_parameter_key("Nanometers\t"), "length_nm");

  // With no members the name falls back to the beads list, and the empty label does not replace
  // it.
  auto from_beads = target(ReferenceTargetKind::Angle, {}, 120.0, 5.0, "deg", std::string());
  from_beads.beads = {7, 8, 9};
  EXPECT_EQ(cg_value_parameter_name(from_beads), "angle_7_8_9_angle_deg");

  // A label replaces the kind and index prefix; its space and slash become underscores, and the
  // suffix for the quantity is appended.
  auto labelled =
      target(ReferenceTargetKind::Dihedral, {{0, 1, 2, 3}}, -60.0, 3.0, "deg", "dih a/b");
  EXPECT_EQ(cg_value_parameter_name(labelled), "dih_a_b_phase_deg");
  EXPECT_EQ(cg_force_parameter_name(labelled), "dih_a_b_force");

  auto constraint = target(ReferenceTargetKind::Constraint, {{0, 1}}, 0.3, 0.01, "nm");
  EXPECT_EQ(cg_value_parameter_name(constraint), "constraint_0_1_length_nm");
  EXPECT_FALSE(cg_force_parameter_name(constraint));
  // Constraints have no force parameter, so the constraint_0_1_force entry is ignored and the
  // force stays 0.
  const std::vector<std::pair<std::string, double>> fc = {{"constraint_0_1_length_nm", 0.31},
                                                          {"constraint_0_1_force", 5.0}};
  const auto pc = cg_target_parameters(constraint, fc);
  EXPECT_EQ(pc.value, 0.31);
  EXPECT_EQ(pc.force, 0.0);

  const std::vector<std::pair<std::string, double>> fb = {{"bond_3_4_length_nm", 0.5},
                                                          {"bond_3_4_force", 77.0}};
  const auto pb = cg_target_parameters(bond, fb);
  EXPECT_EQ(pb.value, 0.5);
  EXPECT_EQ(pb.force, 77.0);
}

TEST(BondedParameters, LabelIdentifiers) {
  // Letters, digits, dots, hyphens and underscores stay. A run of other characters becomes one
  // underscore, so "a  b" gives a_b, while "a_ b" gives a__b because the underscore in the text is
  // kept beside the new one. Outer spaces vanish, and if nothing is left, as with the two
  // non-ASCII bytes, the name is bonded_class.
  const std::pair<const char*, const char*> cases[] = {{"bond.C1-C2", "bond.C1-C2"},
                                                       {"bond C1/C2", "bond_C1_C2"},
                                                       {"a  b", "a_b"},
                                                       {"a_ b", "a__b"},
                                                       {"  x  ", "x"},
                                                       {"\xc3\xa9", "bonded_class"},
                                                       {"", "bonded_class"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(cg_label_identifier(in), want) << in;
}

TEST(BondedParameters, DihedralPhaseFold) {
  // The phase in the file is the reference plus 180, wrapped into the range above -180 up to and
  // including 180: -60 gives 120, 90 gives 270 and so -90, 360 gives 540 and so 180. The upper end
  // belongs to the range, hence 0 gives 180 and not -180.
  const std::pair<double, double> cases[] = {{-60.0, 120.0}, {0.0, 180.0},  {180.0, 0.0},
                                             {-180.0, 0.0},  {90.0, -90.0}, {30.0, -150.0},
                                             {-0.0, 180.0},  {360.0, 180.0}};
  for (const auto& [ref, phase] : cases) EXPECT_DOUBLE_EQ(cg_dihedral_itp_phase(ref), phase) << ref;
  EXPECT_TRUE(std::isnan(cg_dihedral_itp_phase(kNaN)));
}

TEST(BondedParameters, TermSamplesAndAngles) {
  CgMappingResult model;
  model.beads.resize(4);
  // Coordinates are in angstrom, length samples in nm. Beads 0 and 1 span a 3-4-5 triangle, so
  // they are 5 angstrom or 0.5 nm apart; bead 2 sits straight above bead 1, which makes the angle
  // 90.
  model.beads[0].coord = {0, 0, 0};
  model.beads[1].coord = {3, 4, 0};
  model.beads[2].coord = {3, 4, 5};
  model.beads[3].coord = {0, 4, 5};
  const std::vector<std::uint64_t> pair{0, 1}, one{0}, two{0, 1}, past{0, 4}, tri{0, 1, 2},
      quad{0, 1, 2, 3};
  EXPECT_DOUBLE_EQ(*cg_source_bead_term_sample(ReferenceTargetKind::Bond, pair, model), 0.5);
  EXPECT_DOUBLE_EQ(*cg_source_bead_term_sample(ReferenceTargetKind::Constraint, pair, model), 0.5);
  // Too few indices for the kind, or an index past the four beads, gives an empty optional, so
  // callers must test the result before using it.
  EXPECT_FALSE(cg_source_bead_term_sample(ReferenceTargetKind::Bond, one, model));
  EXPECT_FALSE(cg_source_bead_term_sample(ReferenceTargetKind::Angle, two, model));
  EXPECT_FALSE(cg_source_bead_term_sample(ReferenceTargetKind::Bond, past, model));
  EXPECT_NEAR(*cg_source_bead_term_sample(ReferenceTargetKind::Angle, tri, model), 90.0, 1e-12);
  // Seen along the axis through beads 1 and 2, bead 0 lies at (-3, -4) and bead 3 at (-3, 0), so
  // the cosine is 9 / 15 and the angle 53.13. Taking abs leaves the sign open.
  EXPECT_NEAR(std::abs(*cg_source_bead_term_sample(ReferenceTargetKind::Dihedral, quad, model)),
              53.13010235415598, 1e-9);

  EXPECT_DOUBLE_EQ(cg_bead_angle_degrees({-1, 0, 0}, {0, 0, 0}, {2, 0, 0}), 180.0);
  // acos is steep near 1, so a tiny rounding error in the cosine shows up much larger in degrees;
  // hence the wider tolerance.
  EXPECT_NEAR(cg_bead_angle_degrees({1, 1, 0}, {0, 0, 0}, {1, 1, 0}), 0.0, 1e-5);
  // An arm of zero length has no direction; the result is a defined 180 instead of NaN.
  EXPECT_DOUBLE_EQ(cg_bead_angle_degrees({0, 0, 0}, {0, 0, 0}, {1, 1, 0}), 180.0);
}

TEST(ItpSections, Exclusions) {
  const Pairs chain = {{0, 1}, {1, 2}, {2, 3}};
  const auto pairs = [](std::uint64_t n, const Pairs& bonds, std::string mode, std::uint64_t hops) {
    return itp_exclusion_pairs(n, bonds, {std::move(mode), hops});
  };
  // One hop excludes just the bonded pairs, and each further hop reaches one bead more along the
  // chain. The farthest pair is three bonds apart, so 9 hops add nothing to 3.
  EXPECT_EQ(pairs(4, chain, "explicit_nhop", 1), (Pairs{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(pairs(4, chain, "explicit_nhop", 2), (Pairs{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
  const Pairs all4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(pairs(4, chain, "explicit_nhop", 3), all4);
  EXPECT_EQ(pairs(4, chain, "explicit_nhop", 9), all4);
  // Ring, duplicate and self bonds, an out-of-range bond.
  EXPECT_EQ(pairs(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {1, 0}, {2, 2}, {3, 4}}, "explicit_nhop", 1),
            (Pairs{{0, 1}, {0, 3}, {1, 2}, {2, 3}}));
  EXPECT_EQ(pairs(3, {}, "explicit_all_intra", 5), (Pairs{{0, 1}, {0, 2}, {1, 2}}));
  // Mode names are matched exactly: other case or a leading space yields no pairs, just like none
  // and nrexcl.
  for (const char* mode : {"none", "nrexcl", "EXPLICIT_ALL_INTRA", " explicit_nhop"})
    EXPECT_TRUE(pairs(4, chain, mode, 1).empty()) << mode;
  EXPECT_TRUE(pairs(0, {}, "explicit_all_intra", 1).empty());
  EXPECT_TRUE(pairs(4, {}, "explicit_nhop", 2).empty());

  std::string out;
  itp_write_exclusions(out, 4, {}, {"explicit_nhop", 1});
  EXPECT_EQ(out, "");
  itp_write_exclusions(out, 2, {}, {"explicit_all_intra", 1});
  EXPECT_EQ(out, "\n[ exclusions ]\n; i  j\n    1     2\n");
  EXPECT_EQ(itp_nrexcl({"none", 1}), 0);
  EXPECT_EQ(itp_nrexcl({"nrexcl", 1}), 1);
}

TEST(ItpSections, NhopPairsMatchBreadthFirstDistances) {
  // Cross-check against all-pairs shortest paths on random graphs.
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    const std::uint64_t n = 2 + rng() % 12;
    Pairs bonds;
    // Up to 2n - 1 bonds are drawn, self bonds and repeats included. The two draws may be
    // evaluated in either order, which leaves the graph the same because bonds have no direction.
    for (int e = 0, m = static_cast<int>(rng() % (2 * n)); e < m; ++e)
      bonds.emplace_back(rng() % n, rng() % n);
    const std::uint64_t hops = 1 + rng() % 4;
    // 1 << 20 means unreachable. It is far above any path length here, and two of them can be
    // added without wrapping, which would not hold for the largest uint64 value.
    std::vector<std::vector<std::uint64_t>> dist(n, std::vector<std::uint64_t>(n, 1u << 20));
    for (std::uint64_t i = 0; i < n; ++i) dist[i][i] = 0;
    for (auto [u, v] : bonds)
      if (u != v) dist[u][v] = dist[v][u] = 1;
    // k must be the outermost loop: each pass allows one more bead as a stop on the way and relies
    // on all pairs being finished for the earlier ones.
    for (std::uint64_t k = 0; k < n; ++k)
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j)
          dist[i][j] = std::min(dist[i][j], dist[i][k] + dist[k][j]);
    Pairs want;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j)
        if (dist[i][j] <= hops) want.emplace_back(i, j);
    EXPECT_EQ(itp_exclusion_pairs(n, bonds, {"explicit_nhop", hops}), want) << round;
  }
}

TEST(ItpSections, TargetSections) {
  ReferenceTargetSet set;
  std::string out;
  itp_write_bonded_sections(out, set, {}, true);
  EXPECT_EQ(out, "");

  set.dihedrals.push_back(target(ReferenceTargetKind::Dihedral, {{0, 1, 2, 3}}, -60.0, 3.0, "deg"));
  itp_write_bonded_sections(out, set, {}, false);
  EXPECT_EQ(out, "");

  set.constraints.push_back(target(ReferenceTargetKind::Constraint, {{4, 5}}, 0.3, 0.0, "nm"));
  // The member {7} has too few beads for a bond and is skipped without a line.
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{0, 1}, {7}}, 0.47, 0.02, "nm", "b0"));
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{1, 2}}, 4.7, 0.5, "angstrom"));
  // A class without members still writes its class comment, but no term.
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {}, 4.7, 0.5, "A", "empty"));
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{2, 3}}, 123456.7, 0.5, "nm"));
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{3, 4}}, kNaN, 0.5, "nm"));
  set.angles.push_back(target(ReferenceTargetKind::Angle, {{0, 1, 2}}, 120.0, 5.0, "deg"));
  out.clear();
  itp_write_bonded_sections(out, set, {}, true);
  // Sections come in the order constraints, bonds, angles, dihedrals, whatever order the set was
  // filled in. Lengths of 4.7 angstrom print as 0.47 nm, and the dihedral mean of -60 prints as
  // phase 120.
  EXPECT_EQ(out,
            "\n[ constraints ]\n; i  j  funct  length(nm)\n"
            "    5     6     1    0.30000\n"
            "\n[ bonds ]\n; i  j  funct  length(nm)  force\n"
            "; class: b0\n"
            "    1     2     1    0.47000   2500.000\n"
            "    2     3     1    0.47000      4.000\n"
            "; class: empty\n"
            "    3     4     1 123456.70000      4.000\n"
            "    4     5     1        NaN      4.000\n"
            "\n[ angles ]\n; i  j  k  funct  angle(deg)  force\n"
            "    1     2     3     2   120.0000    400.000\n"
            "\n[ dihedrals ]\n; i  j  k  l  funct  angle(deg)  force  multiplicity\n"
            "    1     2     3     4     1   120.0000    100.000     1\n");

  // A fitted value replaces the mean on every line of its class.
  const std::vector<std::pair<std::string, double>> fitted = {{"b0_length_nm", 0.5}};
  // Keeps just the b0 class, then gives it two members that share one fitted length. The force has
  // no fitted entry, so it stays at 2500 from the spread.
  set.bonds.resize(1);
  set.bonds[0].members = {{0, 1}, {2, 3}};
  out.clear();
  itp_write_bonded_sections(out, ReferenceTargetSet{1, {}, {}, set.bonds, {}, {}}, fitted, true);
  EXPECT_EQ(out,
            "\n[ bonds ]\n; i  j  funct  length(nm)  force\n; class: b0\n"
            "    1     2     1    0.50000   2500.000\n    3     4     1    0.50000   2500.000\n");
}

TEST(ItpSections, StatisticSections) {
  BondedReferenceStats stats;
  stats.bonds = {{0, 1, 4.0, 0.5, 2}};
  stats.angles = {{0, 1, 2, 120.0, 5.0, 2}};
  stats.dihedrals = {{0, 1, 2, 3, -60.0, 3.0, 2}};
  // The pair {1, 0} finds the statistic stored as (0, 1) but is printed in its own order, as 2 1.
  // The pair {1, 2} has no statistic and gets the default 0.47 and 1250.
  const Pairs bonds = {{1, 0}, {1, 2}};
  std::string out;
  itp_write_statistic_sections(out, bonds, stats, {}, false);
  EXPECT_EQ(out,
            "\n[ bonds ]\n; i  j  funct  length(nm)  force\n"
            "    2     1     1    0.40000      4.000\n"
            "    2     3     1    0.47000   1250.000\n"
            "\n[ angles ]\n; i  j  k  funct  angle(deg)  force\n"
            "    1     2     3     2   120.0000    400.000\n");
  out.clear();
  itp_write_statistic_sections(out, {}, stats, {}, true);
  EXPECT_NE(out.find("    1     2     3     4     1   120.0000    100.000     1\n"),
            std::string::npos);
}

TEST(ItpSections, GromppAcceptsWrittenSections) {
  // The written text goes through the real grompp, so this test needs a Gromacs installation and
  // is skipped without one.
  if (!kelm::common::child_resolve_program("gmx", std::nullopt))
    GTEST_SKIP() << "gmx is not installed";
  ReferenceTargetSet set;
  set.constraints.push_back(target(ReferenceTargetKind::Constraint, {{4, 5}}, 0.3, 0.0, "nm", "c"));
  set.bonds.push_back(
      target(ReferenceTargetKind::Bond, {{0, 1}, {1, 2}}, 0.47, 0.02, "nm", "b a/b"));
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{2, 3}, {3, 4}}, 4.1, 0.05, "angstrom"));
  set.angles.push_back(
      target(ReferenceTargetKind::Angle, {{0, 1, 2}, {1, 2, 3}}, 120.0, 5.0, "deg"));
  set.dihedrals.push_back(target(ReferenceTargetKind::Dihedral, {{0, 1, 2, 3}}, -60.0, 3.0, "deg"));
  const Pairs bonds = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
  // The process id keeps test processes running side by side from sharing the directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kelm_grompp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "grompp.mdp") << "integrator = md\nnsteps = 0\ncutoff-scheme = Verlet\n";
    // The inner scope closes gro, and so flushes conf.gro, before grompp reads it.
    std::ofstream gro(dir / "conf.gro");
    gro << "test\n6\n";
    // The format has fixed columns. The small steps in y and z keep the beads off a straight line,
    // so the angles and the dihedral are well defined.
    for (int i = 0; i < 6; ++i)
      gro << fmt::format("{:>5}{:<5}{:>5}{:>5}{:>8.3f}{:>8.3f}{:>8.3f}\n", 1, "MOL", "B", i + 1,
                         1.0 + 0.4 * i, 2.0 + 0.3 * (i % 2), 2.5 + 0.2 * (i % 3));
    gro << "   5.00000   5.00000   5.00000\n";
  }
  for (const char* mode : {"none", "nrexcl", "explicit_nhop", "explicit_all_intra"}) {
    const ExclusionSettings excl{mode, 2};
    std::string top =
        "[ defaults ]\n1 1 no 1.0 1.0\n\n[ atomtypes ]\nB 72.0 0.000 A 0.47 4.5\n\n"
        "[ moleculetype ]\nMOL " +
        std::to_string(itp_nrexcl(excl)) + "\n\n[ atoms ]\n";
    for (int i = 0; i < 6; ++i) top += fmt::format("{:>5} B 1 MOL B {} 0.0 72.0\n", i + 1, i + 1);
    // Both writers append to the open moleculetype, so they have to run after the atoms and before
    // [ system ], which ends the molecule.
    itp_write_bonded_sections(top, set, {}, true);
    itp_write_exclusions(top, 6, bonds, excl);
    top += "\n[ system ]\ntest\n\n[ molecules ]\nMOL 1\n";
    std::ofstream(dir / "topol.top") << top;
    kelm::common::ChildRequest req;
    // -maxwarn 0 turns a single warning into a failure, so the sections must be accepted without
    // one.
    req.argv = {"gmx",       "-quiet", "grompp",  "-f",  "grompp.mdp", "-c",       "conf.gro", "-p",
                "topol.top", "-o",     "run.tpr", "-po", "out.mdp",    "-maxwarn", "0"};
    req.work_dir = dir.string();
    req.timeout = std::chrono::seconds(120);
    const auto run = kelm::common::child_run(req);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->success()) << mode << "\n" << run->err << "\n" << top;
    req.argv = {"gmx", "-quiet", "dump", "-s", "run.tpr"};
    const auto dump = kelm::common::child_run(req);
    ASSERT_TRUE(dump && dump->success());
    const auto count = [&](const std::string& key) {
      // Takes the number after nr: in the first block of the dump with this key; -1 means no such
      // block and fails the comparisons below.
      const std::regex re(key + R"(:\s*\n\s*nr:\s*(\d+))");
      std::smatch m;
      return std::regex_search(dump->out, m, re) ? std::stoi(m[1]) : -1;
    };
    EXPECT_EQ(count("Bond"), 3 * 4) << mode;  // an entry is the type and its atoms
    EXPECT_EQ(count("G96Angle"), 2 * 4) << mode;
    EXPECT_EQ(count("Proper Dih."), 1 * 5) << mode;
    EXPECT_EQ(count("Constraint"), 1 * 3) << mode;
    EXPECT_NE(dump->out.find("phiA= 1.20000000e+02"), std::string::npos) << mode;
    EXPECT_NE(dump->out.find("b0A= 4.70000e-01"), std::string::npos) << mode;
    EXPECT_NE(dump->out.find("b0A= 4.10000e-01"), std::string::npos) << mode;
  }
  std::filesystem::remove_all(dir);
}

TEST(BondedParameters, ClassNameCollisionsAndTermFilter) {
  ReferenceTargetSet set;
  // Both labels clean up to a_b, so one fitted value would drive two classes; the check refuses
  // that.
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{0, 1}}, 0.47, 0.02, "nm", "a b"));
  set.bonds.push_back(target(ReferenceTargetKind::Bond, {{1, 2}}, 0.47, 0.02, "nm", "a/b"));
  auto check = cg_check_parameter_classes(set);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(),
            "optimization parameter name 'a_b_length_nm' belongs to more than one bonded class");

  // A label spelled like the index name of an unlabelled class.
  set.bonds[1].label.reset();
  // The unlabelled class is named after its member, 1_2, so this label collides with it. The units
  // must match too, since the suffix is part of the name.
  set.bonds[0].label = "bond_1_2";
  set.bonds[0].members = {{0, 1}};
  set.bonds[0].units = "angstrom";
  set.bonds[1].units = "angstrom";
  // "bond_1_2_length_angstrom" vs "bond_1_2_length_angstrom"
  check = cg_check_parameter_classes(set);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(),
            "optimization parameter name 'bond_1_2_length_angstrom' belongs to more than one "
            "bonded class");

  set.bonds[0].label = "b0";
  EXPECT_TRUE(cg_check_parameter_classes(set));

  set.angles.push_back(target(ReferenceTargetKind::Angle, {{0, 1, 2}}, 120.0, 5.0, "deg"));
  set.constraints.push_back(target(ReferenceTargetKind::Constraint, {{3, 4}}, 0.3, 0.0, "nm"));
  set.bin_config.bond_bin_width_nm = 0.02;
  const std::vector<std::string> only_bonds = {"bonds"};
  const auto f = filter_reference_targets(set, only_bonds);
  EXPECT_EQ(f.bonds.size(), 2u);
  EXPECT_TRUE(f.angles.empty());
  EXPECT_TRUE(f.constraints.empty());
  EXPECT_EQ(f.bin_config, set.bin_config);
  // An empty list means no filter, not an empty result.
  EXPECT_EQ(filter_reference_targets(set, {}), set);
}
}  // namespace params_bonded_test

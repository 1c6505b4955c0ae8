/*
 * Checks atom typing for surface areas and the plan that turns typed atoms and frames into areas,
 * volumes and errors. Typing is tested against tables of expected radii and parameters; the plan
 * is tested against closed formulas for lone atoms and against the two brute-force references
 * here, which compare all pairs. Helpers build a System from short atom lists, a plan is
 * configured and run over frames, and series or detail unpacks the result. Many comparisons are
 * exact after rounding to float, so the references have to follow the plan's arithmetic, not
 * merely approximate it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "plan_test_support.hpp"
#include "sylo/engine/plans/analysis/surf.hpp"

namespace surf_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

constexpr double kPi = std::numbers::pi;

// An empty element makes the typing fall back on the atom name. Residue and chain have defaults,
// because many tests do not depend on them.
struct Atom {
  const char* name;
  const char* element;
  std::int32_t resid = 1;
  const char* chain = "A";
};

// Fills the atom columns in step, so index i is the same atom in each. The residue name is RES for
// all of them; a test that wants typing from residue tables has to overwrite it. Bonds and
// reference positions are left unset.
core::System atoms_system(const std::vector<Atom>& atoms) {
  core::System s;
  for (const Atom& a : atoms) {
    s.atoms.name.push_back(s.strings.intern(a.name));
    s.atoms.element.push_back(s.strings.intern(a.element));
    s.atoms.resname.push_back(s.strings.intern("RES"));
    s.atoms.resid.push_back(a.resid);
    s.atoms.chain.push_back(s.strings.intern(a.chain));
    s.atoms.mass.push_back(1.0f);
  }
  return s;
}

// Heavy atoms with hydrogens scattered as a protein-like blob.
struct Blob {
  core::System sys;
  std::vector<plantest::Frame> frames;
};

// Repeats a pattern of eight atoms, six heavy and two hydrogens, with residue number i / 8, so
// atoms 0 to 7 form residue 0. Base positions are uniform in a cube from -9 to 9, and each frame
// shifts them afresh from that base, so displacements do not build up over frames.
Blob random_blob(std::size_t n, std::size_t n_frames, unsigned seed) {
  static const char* names[] = {"N", "CA", "C", "O", "CB", "HA", "SG", "H1"};
  static const char* elems[] = {"N", "C", "C", "O", "C", "H", "S", "H"};
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < n; ++i)
    atoms.push_back({names[i % 8], elems[i % 8], static_cast<std::int32_t>(i / 8)});
  Blob b{atoms_system(atoms), {}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-9.0f, 9.0f);
  std::normal_distribution<float> jitter(0.0f, 0.3f);
  std::vector<core::Float4> base(n);
  // Braced lists are evaluated left to right, which keeps the order of the random draws fixed for
  // a given seed.
  for (auto& p : base) p = {u(rng), u(rng), u(rng), 1.0f};
  for (std::size_t f = 0; f < n_frames; ++f) {
    plantest::Frame fr;
    fr.coords = base;
    for (auto& p : fr.coords) p = {p.x + jitter(rng), p.y + jitter(rng), p.z + jitter(rng), 1.0f};
    b.frames.push_back(std::move(fr));
  }
  return b;
}

// The checks do not stop the calling test. On an error or another result type it returns an empty
// vector, so the caller's size or value checks fail instead of reading an absent result.
std::vector<float> series(core::TrajResult<PlanOutput> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  auto* s = std::get_if<out::Series>(&*r);
  EXPECT_NE(s, nullptr);
  return s ? s->values : std::vector<float>{};
}

// Works as series does, but returns an empty SurfaceDetail on failure.
out::SurfaceDetail detail(core::TrajResult<PlanOutput> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r) return {};
  auto* d = std::get_if<out::SurfaceDetail>(&*r);
  EXPECT_NE(d, nullptr);
  return d ? *d : out::SurfaceDetail{};
}

// A default SurfPlan uses lcpo; plans made here use sampled spheres. No solute is given, so a test
// that wants other occluders has to configure one afterwards.
SurfPlan sasa_plan(std::vector<std::uint32_t> sel) {
  return mol_surf_plan_new(plantest::sel(std::move(sel)), std::nullopt);
}

std::vector<std::uint32_t> iota_u32(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
  return v;
}

// Exposed area of every selection atom by testing every point against every
// other occluder: what the cell-list search must reproduce bit for bit.
std::vector<double> brute_sasa(const std::vector<core::Float4>& xyz,
                               const std::vector<double>& radii, double probe, std::size_t points) {
  // The point count can be larger than requested, as small requests are raised to 8, so the area
  // below divides by pts.size() and not by points.
  const auto pts = golden_spiral_points(points);
  const std::size_t n = xyz.size();
  std::vector<double> area(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    // The sphere sampled is the atom's radius grown by the probe. A sum of zero or less leaves the
    // area at 0 and never reaches the sampling.
    const double R = std::max(radii[k] + probe, 0.0);
    if (R <= 0.0) continue;
    std::size_t e = 0;
    for (const auto& u : pts) {
      // Float coordinates are widened by the double product, so the sample point is formed in
      // double precision. A different precision here could flip points that lie close to a
      // neighbour's surface.
      const double P[3] = {xyz[k].x + R * u[0], xyz[k].y + R * u[1], xyz[k].z + R * u[2]};
      bool buried = false;
      for (std::size_t m = 0; m < n && !buried; ++m) {
        if (m == k) continue;
        const double Rm = std::max(radii[m] + probe, 0.0);
        const double dx = P[0] - xyz[m].x, dy = P[1] - xyz[m].y, dz = P[2] - xyz[m].z;
        // The comparison is strict: with Rm = 3, a point at squared distance 9 stays exposed. It
        // also means that an occluder of radius 0 buries nothing, since 0 is not greater than any
        // squared distance.
        buried = Rm * Rm > dx * dx + dy * dy + dz * dz;
      }
      e += !buried;
    }
    // The exposed share of the points times the full sphere. With R = 3.1 the sphere is 4 * pi *
    // 9.61 = 120.8, so 100 exposed points out of 400 give 30.2.
    area[k] = static_cast<double>(e) / static_cast<double>(pts.size()) * (4.0 * kPi * R * R);
  }
  return area;
}

// LCPO by testing every candidate pair.
double brute_lcpo(const core::System& sys, const std::vector<core::Float4>& xyz, double offset,
                  double cut) {
  std::vector<std::size_t> cand;
  std::vector<double> R;
  double total = 0.0;
  // Splits the atoms in two. Those with a grown radius above cut become candidates for the pair
  // terms; the rest add just their own sphere term and are no neighbours to others. With cut 2.5,
  // a radius of 1.7 stays out at offset 0 and enters at offset 1.4, as 3.1.
  for (std::size_t a = 0; a < xyz.size(); ++a) {
    const LcpoAtomType t = lcpo_atom_type(sys, a);
    const double r = std::max(t.radius + offset, 0.0);
    if (r > cut) {
      cand.push_back(a);
      R.push_back(r);
    } else {
      total += t.p1 * 4.0 * kPi * r * r;
    }
  }
  // Each coordinate is widened to double before subtracting, so the difference is not rounded to
  // float.
  auto d2 = [&](std::size_t a, std::size_t b) {
    const double dx = static_cast<double>(xyz[b].x) - xyz[a].x,
                 dy = static_cast<double>(xyz[b].y) - xyz[a].y,
                 dz = static_cast<double>(xyz[b].z) - xyz[a].z;
    return dx * dx + dy * dy + dz * dz;
  };
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const LcpoAtomType t = lcpo_atom_type(sys, cand[i]);
    std::vector<std::size_t> nb;
    for (std::size_t j = 0; j < cand.size(); ++j) {
      const double q = d2(cand[i], cand[j]);
      // Neighbours are candidates whose spheres overlap strictly; spheres that just touch do not
      // count. The lower bound drops atoms at the same position, for which the division by d below
      // would fail.
      if (j != i && q > 2.220446049250313e-16 && q < (R[i] + R[j]) * (R[i] + R[j])) nb.push_back(j);
    }
    double sa = 0.0, sb = 0.0, sab = 0.0;
    for (std::size_t j : nb) {
      const double d = std::sqrt(d2(cand[i], cand[j]));
      // Area of sphere i that lies inside sphere j, a spherical cap. For two radii of 3.1 at
      // distance 3 the last term vanishes, leaving 2 * pi * 3.1 * (3.1 - 1.5) = 31.2.
      const double A =
          2.0 * kPi * R[i] * (R[i] - d / 2.0 - (R[i] * R[i] - R[j] * R[j]) / (2.0 * d));
      // B is the area of j covered by those neighbours of i that also overlap j. It is the same
      // cap formula with the factor 2 multiplied in, and k runs over nb, not over all candidates,
      // so an atom that touches j but not i adds nothing.
      double B = 0.0;
      for (std::size_t k : nb) {
        const double q = d2(cand[j], cand[k]);
        if (k == j || !(q > 2.220446049250313e-16 && q < (R[j] + R[k]) * (R[j] + R[k]))) continue;
        const double dk = std::sqrt(q);
        B += kPi * R[j] * (2.0 * R[j] - dk - (R[j] * R[j] - R[k] * R[k]) / dk);
      }
      sa += A;
      sb += B;
      // The product pairs each cap with the overlap sum of its own neighbour, so it has to be
      // added per j; sa * sb after the loop would be a different quantity.
      sab += A * B;
    }
    // The four parameters weigh the free sphere, the caps on i, the overlaps among its neighbours
    // and the products of the two.
    total += t.p1 * 4.0 * kPi * R[i] * R[i] + t.p2 * sa + t.p3 * sb + t.p4 * sab;
  }
  return total;
}

}  // namespace

TEST(SurfaceTyping, ElementSymbolAndGbRadius) {
  struct Case {
    Atom atom;
    const char* symbol;
    double gb;
  };
  // A given element wins over the name: CA with element C is carbon, while CA without one reads as
  // CA. Names are trimmed, upper-cased and stripped of a leading digit, so 1HB gives H, and CLA
  // and CL1 give CL. ZN, NA and an empty symbol all read 1.7.
  const Case cases[] = {
      {{"CA", "C"}, "C", 1.7},   {{"CA", ""}, "CA", 1.7},   {{"CA", "CA"}, "CA", 1.7},
      {{"CLA", ""}, "CL", 1.75}, {{"CL1", ""}, "CL", 1.75}, {{" og1 ", " o "}, "O", 1.52},
      {{"ZN", ""}, "ZN", 1.7},   {{"1HB", ""}, "H", 1.2},   {{"NA", "NA"}, "NA", 1.7},
      {{"HG", "H"}, "H", 1.2},   {{"", ""}, "", 1.7},       {{"MG", "mg"}, "MG", 1.18},
  };
  for (const Case& c : cases) {
    core::System sys = atoms_system({c.atom});
    EXPECT_EQ(surface_element(sys, 0), c.symbol) << c.atom.name << "/" << c.atom.element;
    const std::uint32_t idx[] = {0};
    auto r = assign_surface_radii(sys, idx, std::nullopt, RadiiMode::Gb, 0.0);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ((*r)[0], c.gb) << c.atom.name << "/" << c.atom.element;
  }
  // An index beyond the System under gb reads 1.7.
  core::System sys = atoms_system({{"O", "O"}});
  // The System has one atom, so index 5 has no entry; this is no error, and the offset is still
  // added.
  const std::uint32_t beyond[] = {0, 5};
  EXPECT_EQ(*assign_surface_radii(sys, beyond, std::nullopt, RadiiMode::Gb, 0.1),
            (std::vector<double>{1.52 + 0.1, 1.7 + 0.1}));
}

TEST(SurfaceTyping, RadiusModesAndErrors) {
  core::System sys = atoms_system({{"F1", "F"}, {"CL", "CL"}, {"OW", "O"}});
  const std::vector<std::uint32_t> all = {0, 1, 2};
  // parse without a radius column: F and CL have no radius.
  EXPECT_EQ(*assign_surface_radii(sys, all, std::nullopt, RadiiMode::Parse, 0.0),
            (std::vector<double>{0, 0, 1.4}));
  // A negative offset never gives a negative radius.
  const auto shrunk = *assign_surface_radii(sys, all, std::nullopt, RadiiMode::Gb, -1.6);
  // Chlorine keeps 1.75 - 1.6 = 0.15, while oxygen would be 1.52 - 1.6 = -0.08 and is held at 0,
  // as is fluorine.
  EXPECT_EQ(shrunk[0], 0.0);
  EXPECT_NEAR(shrunk[1], 0.15, 1e-12);
  EXPECT_EQ(shrunk[2], 0.0);
  auto vdw = assign_surface_radii(sys, all, std::nullopt, RadiiMode::Vdw, 0.0);
  ASSERT_FALSE(vdw);
  EXPECT_EQ(vdw.error().to_string(),
            "parse error: vdw radii requested but system does not carry nonbonded vdW radii");
  // With no atoms to look up, the missing vdW column is not an error.
  EXPECT_TRUE(assign_surface_radii(sys, {}, std::nullopt, RadiiMode::Vdw, 0.0)->empty());
  // Once the System carries the column, the mode that failed above works, and the offset applies
  // to it too.
  ASSERT_TRUE(core::system_set_vdw_radius(sys, std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(*assign_surface_radii(sys, all, std::nullopt, RadiiMode::Vdw, 0.5),
            (std::vector<double>{1.5, 2.5, 3.5}));
  // Custom radii win over every mode but must match the atom count.
  EXPECT_EQ(
      *assign_surface_radii(sys, all, std::vector<float>{1.0f, 0.5f, 2.0f}, RadiiMode::Vdw, 0.0),
      (std::vector<double>{1.0, 0.5, 2.0}));
  auto bad = assign_surface_radii(sys, all, std::vector<float>{1.0f}, RadiiMode::Gb, 0.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "parse error: surf radii length must match selected atom count");
  // Mode names are trimmed and matched in any case; an empty or unknown name gives no mode, not a
  // default.
  EXPECT_EQ(parse_radii_mode(" VDW "), RadiiMode::Vdw);
  EXPECT_EQ(parse_radii_mode("Parse"), RadiiMode::Parse);
  EXPECT_EQ(parse_radii_mode(""), std::nullopt);
  EXPECT_EQ(parse_radii_mode("born"), std::nullopt);
}

TEST(SurfaceTyping, LcpoTypesFromBondsPositionsOrNames) {
  // Without bonds or positions every count is 0.
  core::System bare =
      atoms_system({{"CA", "C"}, {"O", "O"}, {"OXT", "O"}, {"N", "N"}, {"P", "P"}, {"HA", "H"}});
  // p1 serves as the fingerprint of the chosen parameter row throughout these tests. With no
  // neighbours to count, O and OXT still get different rows, so the name decides between them
  // here.
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bare, 0).p1, 0.77887);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bare, 1).p1, 0.68563);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bare, 2).p1, 0.77914);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bare, 3).p1, 0.078602);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bare, 4).p1, 0.3865);
  EXPECT_EQ(lcpo_atom_type(bare, 5).radius, 0.0);

  // A methylene carbon: two heavy neighbours and two hydrogens.
  core::System ch2 =
      atoms_system({{"CB", "C"}, {"CA", "C"}, {"CG", "C"}, {"HB1", "H"}, {"HB2", "H"}});
  const std::pair<std::size_t, std::size_t> bonds[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  core::System bonded = ch2;
  ASSERT_TRUE(core::system_set_bonds(bonded, bonds, {}));
  // The last argument leaves hydrogens out of the count: four neighbours in all, two of them
  // heavy.
  EXPECT_EQ(count_bonded_neighbours(bonded, 0, false), 4u);
  EXPECT_EQ(count_bonded_neighbours(bonded, 0, true), 2u);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(bonded, 0).p1, 0.56482);
  // The same from reference positions (C-C 1.5 Å, C-H 1.0 Å, others far).
  core::System placed = ch2;
  placed.positions0 = std::vector<core::Float4>{
      {0, 0, 0, 1}, {1.5f, 0, 0, 1}, {-1.5f, 0, 0, 1}, {0, 1.0f, 0, 1}, {0, -1.0f, 0, 1}};
  EXPECT_EQ(count_bonded_neighbours(placed, 0, false), 4u);
  EXPECT_EQ(count_bonded_neighbours(placed, 0, true), 2u);
  // CA is also sqrt(1.5 * 1.5 + 1.0 * 1.0) = 1.80 Å from either hydrogen, which is too far for a
  // bond, so CB is its one neighbour.
  EXPECT_EQ(count_bonded_neighbours(placed, 1, false), 1u);  // CA-CG 3.0 Å apart
  EXPECT_DOUBLE_EQ(lcpo_atom_type(placed, 0).p1, 0.56482);
  // In a residue the tables name, the names give the bonds without
  // positions: alanine's CA to N, C and CB (three heavy, no hydrogen).
  core::System ala = atoms_system({{"N", "N"}, {"CA", "C"}, {"C", "C"}, {"O", "O"}, {"CB", "C"}});
  // The helper names each residue RES, so the name is replaced here for the residue tables to
  // apply.
  ala.atoms.resname.assign(5, ala.strings.intern("ALA"));
  EXPECT_EQ(count_bonded_neighbours(ala, 1, true), 3u);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(ala, 1).p1, 0.070344);
}

TEST(SurfaceTyping, LcpoTypesOtherResiduesByTheirBonds) {
  // A ligand: a phosphate (terminal O, ester O, P-OH), a carbonyl, a
  // carboxylate, an amine of four neighbours and a thiol, named so that
  // the names alone would give other rows (O2 an ester, N1 and S1).
  core::System lig = atoms_system(
      {{"P", "P"}, {"O1", "O"}, {"O2", "O"}, {"O3", "O"}, {"HO3", "H"}, {"C1", "C"}, {"O4", "O"},
       {"C2", "C"}, {"O5", "O"}, {"O6", "O"}, {"N1", "N"}, {"H1", "H"}, {"H2", "H"}, {"H3", "H"},
       {"S1", "S"}, {"HS", "H"}, {"C3", "C"}});
  // O4 (atom 6) and O5 (atom 8) are each bonded to a single carbon and still need different rows.
  // What separates them is the carbon: C1 carries one terminal oxygen, while C2 carries both O5
  // and O6. O2 joins P and C1, and O3 carries a hydrogen.
  const std::pair<std::size_t, std::size_t> bonds[] = {
      {0, 1},   {0, 2},   {0, 3},   {3, 4},   {2, 5},   {5, 6},   {5, 7},   {7, 8},
      {7, 9},   {16, 10}, {10, 11}, {10, 12}, {10, 13}, {16, 14}, {14, 15}, {5, 16}};
  ASSERT_TRUE(core::system_set_bonds(lig, bonds, {}));
  const std::pair<std::size_t, double> rows[] = {
      {1, 0.88857}, {2, 0.49392}, {3, 0.77914}, {6, 0.68563},
      {8, 0.88857}, {9, 0.88857}, {10, 0.078602}, {14, 0.7722}};
  for (auto [atom, p1] : rows) EXPECT_DOUBLE_EQ(lcpo_atom_type(lig, atom).p1, p1) << atom;
}

TEST(SurfaceTyping, LcpoRowsReadAmberTypesWhereTheSystemHasThem) {
  // Lysine's NZ (AMBER type N3, one heavy neighbour), an Asp carboxylate O
  // (O2), a Cys SG (SH) and a sodium ion, whose element has no row of its own.
  core::System sys = atoms_system(
      {{"NZ", "N"}, {"CE", "C"}, {"OD1", "O"}, {"SG", "S"}, {"NA+", "NA"}, {"O", "O"}});
  for (const char* t : {"N3", "CT", "O2", "SH", "Na+", "OH"})
    sys.atoms.type.push_back(sys.strings.intern(t));
  const std::pair<std::size_t, std::size_t> bonds[] = {{0, 1}};
  ASSERT_TRUE(core::system_set_bonds(sys, bonds, {}));
  struct Row {
    double by_name, by_type;
  };
  // The second column holds for the same atoms once AMBER types are read. CE and the sodium ion
  // come out alike either way; the other four change row.
  const Row rows[] = {{0.73511, 0.078602}, {0.77887, 0.77887}, {0.77914, 0.88857},
                      {0.54581, 0.7722},   {0.51245, 0.51245}, {0.68563, 0.77914}};
  // The type column is filled in both passes, so the flag alone decides whether it is used.
  for (bool amber : {false, true}) {
    sys.amber_types = amber;
    for (std::size_t a = 0; a < 6; ++a)
      EXPECT_DOUBLE_EQ(lcpo_atom_type(sys, a).p1, amber ? rows[a].by_type : rows[a].by_name)
          << a << (amber ? " by type" : " by name");
  }
  EXPECT_DOUBLE_EQ(lcpo_atom_type(sys, 4).radius, 1.7);
  // By element, whatever the names: calcium is not carbon, zinc takes the
  // Z row and iron the F row, as cpptraj types them.
  core::System metals = atoms_system({{"CA", "CA"}, {"ZN", "ZN"}, {"FE2", "FE"}, {"CU", "CU"}});
  // Calcium and copper share the p1 of the sodium ion above, not that of a carbon.
  EXPECT_DOUBLE_EQ(lcpo_atom_type(metals, 0).p1, 0.51245);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(metals, 1).radius, 0.0);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(metals, 2).radius, 1.47);
  EXPECT_DOUBLE_EQ(lcpo_atom_type(metals, 3).p1, 0.51245);
}

TEST(SurfPlan, GoldenSpiralCountsAndUnitLength) {
  // A request below 8 is raised to 8, so a tiny count still samples the whole sphere.
  EXPECT_EQ(golden_spiral_points(1).size(), 8u);
  EXPECT_EQ(golden_spiral_points(8).size(), 8u);
  const auto p = golden_spiral_points(64);
  ASSERT_EQ(p.size(), 64u);
  double sz = 0.0;
  for (const auto& u : p) {
    EXPECT_NEAR(u[0] * u[0] + u[1] * u[1] + u[2] * u[2], 1.0, 1e-12);
    // Heights that cancel in the sum show that the points favour neither pole.
    sz += u[2];
  }
  EXPECT_NEAR(sz, 0.0, 1e-9);
}

// One isolated atom: full sphere area and, about itself, the ball's volume.
TEST(SurfPlan, IsolatedAtomAreaAndVolume) {
  // The oxygen is in the System but not selected, and it is far away, so it must leave the
  // carbon's sphere whole.
  core::System sys = atoms_system({{"C1", "C"}, {"O1", "O"}});
  SurfPlan p = sasa_plan({0});
  p.volume = true;
  p.atom_area = true;
  p.offset = 0.2f;
  std::vector<plantest::Frame> frames(2);
  frames[0].coords = {{0, 0, 0, 1}, {30, 0, 0, 1}};
  frames[1].coords = {{5, 5, 5, 1}, {50, 0, 0, 1}};
  auto d = detail(plantest::run(p, sys, frames, 1));
  // R is 1.7 + 0.2 + 1.4 = 3.3, giving an area of 136.8 and a volume of 150.5. The literals pass
  // through float first, because the plan stores them as float and 0.2f widened is not 0.2.
  const double R = 1.7 + static_cast<double>(0.2f) + static_cast<double>(1.4f);
  ASSERT_EQ(d.total.size(), 2u);
  // The second frame puts the atom at (5, 5, 5): a volume measured about the origin instead of the
  // atom would show up there.
  for (int f = 0; f < 2; ++f) {
    EXPECT_FLOAT_EQ(d.total[f], static_cast<float>(4.0 * kPi * R * R));
    EXPECT_FLOAT_EQ(d.volume[f], static_cast<float>(4.0 / 3.0 * kPi * R * R * R));
  }
  EXPECT_EQ(d.atom_area, d.total);
  EXPECT_EQ(d.n_atoms, 1u);
  EXPECT_TRUE(d.residue_area.empty() && d.residue_ids.empty());
}

// The cell-list neighbour search gives exactly the all-pairs areas, through
// selected-atom reading and through a solute selection alike.
TEST(SurfPlan, SampledSpheresEqualAllPairs) {
  Blob b = random_blob(300, 3, 11);
  const auto all = iota_u32(300);
  const auto radii = *assign_surface_radii(b.sys, all, std::nullopt, RadiiMode::Gb, 0.0);
  SurfPlan p = sasa_plan(all);
  surf_plan_with_sphere_points(p, 400);
  p.atom_area = true;
  auto d = detail(plantest::run(p, b.sys, b.frames, 2));
  ASSERT_EQ(d.atom_area.size(), 900u);
  // A third of the atoms inside all of them: each queries its own neighbours.
  std::vector<std::uint32_t> third;
  // Atoms 0, 3, 6 and so on make 100 selected atoms, measured while all 300 still bury them
  // through the solute selection.
  for (std::uint32_t i = 0; i < 300; i += 3) third.push_back(i);
  SurfPlan ps = sasa_plan(third);
  surf_plan_with_sphere_points(ps, 400);
  surf_plan_configure(ps, plantest::sel(all));
  ps.atom_area = true;
  auto ds = detail(plantest::run(ps, b.sys, b.frames, 2));
  ASSERT_EQ(ds.atom_area.size(), 300u);
  for (std::size_t f = 0; f < 3; ++f) {
    // One reference over all 300 atoms serves both plans, since both have the same occluders.
    const auto ref = brute_sasa(b.frames[f].coords, radii, static_cast<double>(1.4f), 400);
    double total = 0.0;
    for (std::size_t i = 0; i < 300; ++i) {
      // Areas are stored frame by frame in selection order. Atom 3 of frame 1 is at 1 * 300 + 3 in
      // the full plan and at 1 * 100 + 1 in the plan of every third atom. No tolerance is allowed.
      ASSERT_EQ(d.atom_area[f * 300 + i], static_cast<float>(ref[i])) << f << " " << i;
      if (i % 3 == 0) {
        ASSERT_EQ(ds.atom_area[f * 100 + i / 3], static_cast<float>(ref[i]));
      }
      total += ref[i];
    }
    // The sum is kept in double and rounded once; adding areas already rounded to float could give
    // another last digit.
    EXPECT_EQ(d.total[f], static_cast<float>(total));
  }
}

// Every atom after the first touches a sample point of an earlier one (its
// sphere passes through it, to the rounding of 32-bit coordinates), so many
// points lie on or next to a neighbour's surface, where the patch tests must
// leave the answer to the point's own test. At 960 points (compact patches)
// and 100 (wide ones, left to the point tests).
TEST(SurfPlan, SampledSpheresEqualAllPairsOnTouchingSpheres) {
  for (const std::size_t points : {std::size_t{960}, std::size_t{100}}) {
    // These must be the plan's own sample points, or the spheres built below would not pass
    // through points it tests.
    const auto pts = golden_spiral_points(points);
    std::vector<Atom> atoms;
    static const char* elems[] = {"C", "N", "O", "H", "S"};
    for (std::size_t i = 0; i < 160; ++i) atoms.push_back({"X", elems[i % 5]});
    const core::System sys = atoms_system(atoms);
    const auto all = iota_u32(atoms.size());
    const auto radii = *assign_surface_radii(sys, all, std::nullopt, RadiiMode::Gb, 0.0);
    const double probe = static_cast<double>(1.4f);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick_point(0, pts.size() - 1);
    std::normal_distribution<double> g(0.0, 1.0);
    plantest::Frame fr;
    fr.coords.push_back({0.0f, 0.0f, 0.0f, 1.0f});
    for (std::size_t i = 1; i < atoms.size(); ++i) {
      const std::size_t j = std::uniform_int_distribution<std::size_t>(0, i - 1)(rng);
      const auto& u = pts[pick_point(rng)];
      const double Rj = radii[j] + probe, Ri = radii[i] + probe;
      // w, divided by its length, is a random direction. The new centre lies Ri along it from the
      // sample point c + Rj * u, so the new sphere passes through that point.
      double w[3] = {g(rng), g(rng), g(rng)};
      const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
      // c refers into the vector that is about to grow. The new coordinates are computed in full
      // before push_back can move the storage, and c is fetched anew in each round.
      const auto& c = fr.coords[j];
      fr.coords.push_back({static_cast<float>(c.x + Rj * u[0] + Ri * w[0] / len),
                           static_cast<float>(c.y + Rj * u[1] + Ri * w[1] / len),
                           static_cast<float>(c.z + Rj * u[2] + Ri * w[2] / len), 1.0f});
    }
    SurfPlan p = sasa_plan(all);
    surf_plan_with_sphere_points(p, points);
    p.atom_area = true;
    auto d = detail(plantest::run(p, sys, {fr}, 1));
    ASSERT_EQ(d.atom_area.size(), atoms.size());
    const auto ref = brute_sasa(fr.coords, radii, probe, points);
    for (std::size_t i = 0; i < atoms.size(); ++i)
      ASSERT_EQ(d.atom_area[i], static_cast<float>(ref[i])) << points << " " << i;
  }
}

TEST(SurfPlan, ResiduesAsTheFileRunsThem) {
  // Residue 5 of chain A, of chain B, 7 of A, then 5 of A again (a residue
  // of its own), and two atoms of residue 9 with insertion codes "" and "A".
  core::System sys = atoms_system({{"C1", "C", 5, "A"},
                                   {"C2", "C", 5, "B"},
                                   {"C3", "C", 7, "A"},
                                   {"C4", "C", 5, "A"},
                                   {"C5", "C", 9, "A"},
                                   {"C6", "C", 9, "A"},
                                   {"C7", "C", 9, "A"}});
  const std::uint32_t none = sys.id_of(""), code = sys.id_of("A");
  // Atom 4 has no code while atoms 5 and 6 carry A, so residue 9 becomes one group of a single
  // atom and one of two. That is why the last area is twice the first.
  sys.atoms.insertion_code = {none, none, none, none, none, code, code};
  SurfPlan p = sasa_plan({0, 1, 2, 3, 4, 5, 6});
  p.residue_area = true;
  std::vector<plantest::Frame> frames(1);
  // Atoms are 20 apart while two grown carbon spheres reach 6.2, so none buries another and each
  // atom has the same area.
  frames[0].coords = {{0, 0, 0, 1},  {20, 0, 0, 1}, {40, 0, 0, 1}, {60, 0, 0, 1},
                      {80, 0, 0, 1}, {100, 0, 0, 1}, {120, 0, 0, 1}};
  auto d = detail(plantest::run(p, sys, frames));
  EXPECT_EQ(d.residue_ids, (std::vector<std::int32_t>{5, 5, 7, 5, 9, 9}));
  ASSERT_EQ(d.residue_area.size(), 6u);
  for (std::size_t r = 1; r < 5; ++r) EXPECT_FLOAT_EQ(d.residue_area[r], d.residue_area[0]);
  EXPECT_FLOAT_EQ(d.residue_area[5], 2.0f * d.residue_area[0]);
  EXPECT_TRUE(d.atom_area.empty() && d.volume.empty());
}

TEST(SurfPlan, LcpoConstantWithDefaultsAndAllPairsWithOffset) {
  Blob b = random_blob(200, 3, 5);
  SurfPlan p;  // lcpo, offset 0, nbrcut 2.5
  p.selection = plantest::sel(iota_u32(200));
  // Without bonds or reference positions the typing reads the run's first
  // frame, as it reads the reference positions.
  const auto first_frame = series(plantest::run(p, b.sys, b.frames));
  // lcpo_atom_type and brute_lcpo read bonds or positions from the System, not from the frames.
  // The positions have to be set before those calls, or the expected values would use types with
  // no neighbours counted.
  b.sys.positions0 = b.frames[0].coords;
  const auto totals = series(plantest::run(p, b.sys, b.frames));
  EXPECT_EQ(first_frame, totals);
  // At offset 0 no radius exceeds the cut of 2.5, so the pair terms drop out and just p1 times
  // each sphere remains. The total then does not depend on the coordinates and is the same in all
  // three frames.
  double expect = 0.0;
  for (std::size_t a = 0; a < 200; ++a) {
    const LcpoAtomType t = lcpo_atom_type(b.sys, a);
    expect += t.p1 * 4.0 * kPi * t.radius * t.radius;
  }
  ASSERT_EQ(totals.size(), 3u);
  for (float t : totals) EXPECT_EQ(t, static_cast<float>(expect));

  // The offset lifts carbon from 1.7 to 3.1, above the cut, so neighbours now count and the total
  // changes as the atoms move.
  p.offset = 1.4f;
  const auto moving = series(plantest::run(p, b.sys, b.frames));
  ASSERT_EQ(moving.size(), 3u);
  for (std::size_t f = 0; f < 3; ++f)
    EXPECT_EQ(moving[f], static_cast<float>(brute_lcpo(b.sys, b.frames[f].coords,
                                                       static_cast<double>(1.4f), 2.5)));
  EXPECT_NE(moving[0], moving[1]);

  // Without a solute the neighbours are every molecule of more than one
  // atom (the blob's residues of 8): half the blob measures as part of the
  // whole, and less than the half named as its own solute.
  SurfPlan half = p;
  half.selection = plantest::sel(iota_u32(100));
  // Three plans measure the same 100 atoms and differ only in the neighbours: none named, the same
  // 100, or the whole blob. The first must equal the last, and both must lie below the second,
  // whose atoms lack the other half around them.
  SurfPlan own = half, buried = half;
  surf_plan_configure(own, plantest::sel(iota_u32(100)));
  surf_plan_configure(buried, plantest::sel(iota_u32(200)));
  const auto among = series(plantest::run(half, b.sys, b.frames));
  EXPECT_EQ(among, series(plantest::run(buried, b.sys, b.frames)));
  const auto alone = series(plantest::run(own, b.sys, b.frames));
  for (std::size_t f = 0; f < 3; ++f) EXPECT_LT(among[f], alone[f]);
}

TEST(SurfPlan, LcpoDefaultNeighboursLeaveSolventAndSingleAtomsOut) {
  struct Res {
    const char* resname;
    std::vector<std::pair<const char*, const char*>> atoms;  // name, element
  };
  const std::vector<Res> residues = {
      {"ALA", {{"N", "N"}, {"CA", "C"}}},                                  // 0-1: in
      {"WAT", {{"O", "O"}, {"H1", "H"}, {"H2", "H"}}},                     // 2-4: water by name
      {"XYZ", {{"OW", "O"}, {"HW1", "H"}, {"HW2", "H"}, {"MW", ""}}},      // 5-8: by its O, H, H
      {"NA", {{"NA", "NA"}}},                                              // 9: one atom
      {"SO4", {{"S", "S"}, {"O1", "O"}, {"O2", "O"}, {"O3", "O"}, {"O4", "O"}}},  // 10-14: in
      {"MOA", {{"C1", "C"}}},                                              // 15 and 16 bonded
      {"MOB", {{"O1", "O"}}},
  };
  core::System sys;
  std::int32_t resid = 0;
  for (const Res& r : residues) {
    ++resid;
    for (const auto& [name, element] : r.atoms) {
      sys.atoms.name.push_back(sys.strings.intern(name));
      sys.atoms.element.push_back(sys.strings.intern(element));
      sys.atoms.resname.push_back(sys.strings.intern(r.resname));
      sys.atoms.resid.push_back(resid);
      sys.atoms.chain.push_back(sys.strings.intern("A"));
      sys.atoms.mass.push_back(1.0f);
    }
  }
  // Each of these residues has one atom, but the bond joins them into a molecule of two, so both
  // stay in while the unbonded sodium is dropped.
  const std::pair<std::size_t, std::size_t> bonds[] = {{15, 16}};
  ASSERT_TRUE(core::system_set_bonds(sys, bonds, {}));
  using List = std::vector<std::size_t>;
  EXPECT_EQ(lcpo_default_neighbours(sys), (List{0, 1, 10, 11, 12, 13, 14, 15, 16}));
  // A topology's solvent is its word, whatever the names say.
  sys.solvent.assign(sys.n_atoms(), 0);
  // Now the alanine is flagged and the waters are not: atoms 0 and 1 leave and 2 to 8 come in,
  // water names notwithstanding. Atom 9 stays out, being alone in its molecule.
  sys.solvent[0] = sys.solvent[1] = 1;
  EXPECT_EQ(lcpo_default_neighbours(sys), (List{2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16}));
}

TEST(SurfPlan, BoundingBoxAndEmptySelection) {
  core::System sys = atoms_system({{"C1", "C"}, {"C2", "C"}, {"C3", "C"}});
  std::vector<plantest::Frame> frames(2);
  frames[0].coords = {{0, 0, 0, 1}, {1, 2, 3, 1}, {100, 100, 100, 1}};
  frames[1].coords = {{0, 0, 0, 1}, {2, 0, 0, 1}, {100, 100, 100, 1}};
  SurfPlan box;
  box.selection = plantest::sel({0, 1});
  box.algorithm = SurfaceAlgorithm::Bbox;
  // The first box measures 1 x 2 x 3, so its surface is 2 * (2 + 3 + 6) = 22. In the second frame
  // both atoms lie on the x axis; two edges are 0 and so is the surface.
  EXPECT_EQ(series(plantest::run(box, sys, frames)), (std::vector<float>{22.0f, 0.0f}));
  // Atom 2 at (100, 100, 100) joins the solute but not the selection, and the box must not stretch
  // to it.
  surf_plan_configure(box, plantest::sel({0, 1, 2}));  // full frames
  EXPECT_EQ(series(plantest::run(box, sys, frames)), (std::vector<float>{22.0f, 0.0f}));

  for (SurfaceAlgorithm alg :
       {SurfaceAlgorithm::Sasa, SurfaceAlgorithm::Lcpo, SurfaceAlgorithm::Bbox}) {
    SurfPlan empty;
    // An empty selection still gives one value per frame, so the output keeps the length of the
    // trajectory.
    empty.selection = plantest::sel({});
    empty.algorithm = alg;
    EXPECT_EQ(series(plantest::run(empty, sys, frames)), (std::vector<float>{0.0f, 0.0f}));
  }
  SurfPlan vol = sasa_plan({});
  vol.volume = true;
  auto d = detail(plantest::run(vol, sys, frames));
  EXPECT_EQ(d.volume, (std::vector<float>{0.0f, 0.0f}));
}

TEST(SurfPlan, ErrorsAtInitAndOnChunks) {
  core::System sys = atoms_system({{"C1", "C"}, {"C2", "C"}, {"C3", "C"}});
  std::vector<plantest::Frame> frames(1);
  frames[0].coords = {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}};
  // The plan is taken by value, so running it leaves the caller's plan as configured. The fatal
  // check returns from this lambda and not from the test, and the later cases still run.
  auto fails_with = [&](SurfPlan p, const char* text) {
    auto r = plantest::run(p, sys, frames);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), text);
  };
  SurfPlan lcpo_detail;
  lcpo_detail.selection = plantest::sel({0});
  lcpo_detail.atom_area = true;
  fails_with(lcpo_detail, "parse error: surface detail output requires the sasa algorithm");
  // With atom_area off again, residue_area by itself has to trigger the same refusal, here for
  // another algorithm.
  SurfPlan box_residue = lcpo_detail;
  box_residue.atom_area = false;
  box_residue.residue_area = true;
  box_residue.algorithm = SurfaceAlgorithm::Bbox;
  fails_with(box_residue, "parse error: surface detail output requires the sasa algorithm");
  SurfPlan lcpo_radii;
  lcpo_radii.selection = plantest::sel({0});
  surf_plan_with_radii(lcpo_radii, std::vector<float>{1.0f});
  fails_with(lcpo_radii,
             "parse error: lcpo surface uses LCPO atom parameters; custom radii are only supported "
             "for sasa");
  // Atom 2 is measured but is not among the occluders 0 and 1, which is refused.
  SurfPlan outside = sasa_plan({0, 2});
  surf_plan_configure(outside, plantest::sel({0, 1}));
  fails_with(outside, "mismatch: surface selection must be contained in solutemask");
  SurfPlan radii_count = sasa_plan({0, 1});
  surf_plan_with_radii(radii_count, std::vector<float>{1.0f});
  fails_with(radii_count, "parse error: surf radii length must match selected atom count");
  // Residue areas are requested on purpose: gb radii alone read 1.7 for an index beyond the
  // System, so it is the grouping that needs a real atom.
  SurfPlan residue_beyond = sasa_plan({0, 7});
  residue_beyond.residue_area = true;
  fails_with(residue_beyond, "mismatch: surf selection contains atom index outside system");
  SurfPlan lcpo_beyond;
  lcpo_beyond.selection = plantest::sel({0});
  surf_plan_configure(lcpo_beyond, plantest::sel({0, 9}));
  fails_with(lcpo_beyond, "mismatch: surf solutemask contains atom index outside system");

  // Selected chunks: refused without selected reading, checked against the selection.
  core::FrameChunk chunk;
  chunk.n_atoms = 1;
  chunk.n_frames = 1;
  chunk.coords = {{0, 0, 0, 1}};
  // The solute needs atom 1 as well as the selected atom 0, so a chunk with just the selection
  // cannot serve this plan.
  SurfPlan solute = sasa_plan({0});
  surf_plan_configure(solute, plantest::sel({0, 1}));
  ASSERT_TRUE(solute.init(sys, Device::Cpu));
  const std::uint32_t sel0[] = {0}, sel1[] = {1};
  EXPECT_EQ(solute.process_chunk_selected(chunk, sel0, sys, Device::Cpu).error().to_string(),
            "mismatch: surface selected chunk received while selected IO is disabled");
  SurfPlan plain = sasa_plan({0});
  // Here selection and occluders are the same, so selected chunks are accepted. The chunk has the
  // right atom count and fails on its index list alone.
  ASSERT_TRUE(plain.init(sys, Device::Cpu));
  EXPECT_EQ(plain.process_chunk_selected(chunk, sel1, sys, Device::Cpu).error().to_string(),
            "mismatch: surface selected chunk does not match expected selection");
  EXPECT_TRUE(plain.process_chunk_selected(chunk, sel0, sys, Device::Cpu));
  // Of the two chunks offered, the refused one must leave no total behind.
  EXPECT_EQ(plain.totals.size(), 1u);
}

// An occluder grown to radius 0 never buries and has no area; the default
// probe gives it a radius; a negative probe acts as none.
TEST(SurfPlan, ZeroRadiusOccluderAndNegativeProbe) {
  core::System sys = atoms_system({{"C1", "C"}, {"F1", "F"}});
  std::vector<plantest::Frame> frames(1);
  frames[0].coords = {{0, 0, 0, 1}, {3.0f, 0, 0, 1}};
  auto areas = [&](float probe) {
    SurfPlan p = sasa_plan({0, 1});
    p.radii_mode = RadiiMode::Parse;
    p.probe_radius = probe;
    p.atom_area = true;
    return detail(plantest::run(p, sys, frames)).atom_area;
  };
  // Under parse, carbon has radius 1.7 and fluorine 0. With probe -2 taken literally carbon would
  // shrink to nothing, so the full sphere shows that the probe was treated as 0.
  const double full = 4.0 * kPi * 1.7 * 1.7;
  for (float probe : {0.0f, -2.0f}) {
    const auto a = areas(probe);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_FLOAT_EQ(a[0], static_cast<float>(full));
    EXPECT_EQ(a[1], 0.0f);
  }
  const auto grown = areas(1.4f);
  // With probe 1.4 the radii are 3.1 and 1.4 at distance 3, so they overlap. The cap lost by
  // carbon is 0.325 high, about 5 percent of its sphere, well beyond the 1 percent asked. Fluorine
  // reaches out to 4.4 from carbon, past 3.1, and so keeps some area.
  EXPECT_LT(grown[0], static_cast<float>(4.0 * kPi * 3.1 * 3.1) * 0.99f);
  EXPECT_GT(grown[1], 0.0f);
}
}  // namespace surf_test

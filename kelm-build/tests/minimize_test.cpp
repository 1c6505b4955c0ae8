// Energy terms, nonbonded pairs and the minimiser schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kelm/build/minimize.hpp"

namespace minimize_test {

using namespace kelm::build;
using kelm::structure::PrmtopTopology;

namespace {

constexpr float kPi = 3.14159265f;

// A zigzag carbon chain with bonds, angles, propers, one improper, one LJ
// type and alternating charges; residues of `per_residue` atoms.
PrmtopTopology chain_topology(std::size_t n, bool with_improper = true) {
  PrmtopTopology t;
  for (std::size_t i = 0; i < n; ++i) {
    t.atom_names.push_back("C" + std::to_string(i));
    t.atomic_numbers.push_back(6);
    t.masses.push_back(12.01f);
    t.charges.push_back(i % 2 ? -0.15f : 0.15f);
    // Type numbers count from 1 here and in the bond, angle and dihedral type lists, while the
    // atom indices in the terms count from 0.
    t.atom_type_indices.push_back(1);
  }
  t.residue_labels = {"MOL"};
  t.residue_pointers = {1};
  // Writing i + 1 < n instead of i < n - 1 keeps the unsigned bound from wrapping when n is 0; the
  // angle and dihedral loops do the same.
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    t.bonds.push_back({i, i + 1});
    t.bond_types.push_back(1);
  }
  t.bond_force_constants = {620.0f};
  t.bond_equil_values = {1.53f};
  for (std::uint64_t i = 0; i + 2 < n; ++i) {
    t.angles.push_back({i, i + 1, i + 2});
    t.angle_types.push_back(1);
  }
  t.angle_force_constants = {100.0f};
  t.angle_equil_values = {1.911f};
  for (std::uint64_t i = 0; i + 3 < n; ++i) {
    t.dihedrals.push_back({i, i + 1, i + 2, i + 3});
    t.dihedral_types.push_back(1);
  }
  // Row 1 serves the propers. Row 2 serves the improper, for which 2.0 acts as a stiffness and 0.3
  // as the rest angle.
  t.dihedral_force_constants = {1.4f, 2.0f};
  t.dihedral_periodicities = {3.0f, 2.0f};
  t.dihedral_phases = {0.0f, 0.3f};
  t.scee_scale_factors = {1.2f, 1.2f};
  t.scnb_scale_factors = {2.0f, 2.0f};
  if (with_improper && n >= 4) {
    t.impropers.push_back({0, 1, 2, 3});
    t.improper_types.push_back(2);
  }
  t.nonbonded_parm_index = {1};
  t.lennard_jones_acoef = {1043080.0f};
  t.lennard_jones_bcoef = {675.6f};
  // The 1-4 tables equal the plain ones on purpose: the pair builder then applies the scale
  // factors, whereas differing coefficients are used as they are.
  t.lennard_jones_14_acoef = {1043080.0f};
  t.lennard_jones_14_bcoef = {675.6f};
  return t;
}

std::vector<Vec3> zigzag(std::size_t n, float wobble) {
  std::vector<Vec3> p;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i);
    // The z offset changes every two atoms (0, 0, 0.3, 0.3, 0.6, 0.6, then 0 again), so even
    // without wobble the chain is not planar and its torsions are not all trivial.
    p.push_back({1.25f * f, (i % 2 ? 0.9f : 0.0f) + wobble * std::sin(1.7f * f),
                 wobble * std::cos(2.3f * f) + 0.3f * static_cast<float>((i / 2) % 3)});
  }
  return p;
}

std::vector<BuiltAtom> atoms_at(const std::vector<Vec3>& p, std::size_t per_residue) {
  std::vector<BuiltAtom> atoms;
  for (std::size_t i = 0; i < p.size(); ++i) {
    BuiltAtom a;
    a.name = "C";
    a.element = "C";
    a.coords = p[i];
    // Residues count from 1: with four atoms each, atoms 0 to 3 get resid 1 and atom 4 gets 2.
    // per_residue must not be 0.
    a.resid = static_cast<std::int32_t>(i / per_residue + 1);
    atoms.push_back(a);
  }
  return atoms;
}

}  // namespace

// Seeded uniform floats in [0, 1) for the table-driven comparisons.
struct UnitLcg {
  std::uint32_t seed;
  float operator()() {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and gives the same sequence on
    // every platform.
    seed = seed * 1664525u + 1013904223u;
    // Dropping 8 bits leaves 24, which a float holds exactly. The largest result is 16777215 /
    // 16777216, so 1 is never reached.
    return static_cast<float>(seed >> 8) / 16777216.0f;
  }
};

TEST(BuildMinimizeEnergy, TorsionAngleSignAndUndefinedCases) {
  // The axis b-c runs along +y and a lies on +x, so the sign of d's z decides the sign of the
  // angle. Opposite sides give +pi, not -pi.
  const Vec3 a{1, 0, 0}, b{0, 0, 0}, c{0, 1, 0};
  const std::pair<Vec3, float> cases[] = {
      {{0, 1, 1}, kPi / 2}, {{0, 1, -1}, -kPi / 2}, {{1, 1, 0}, 0.0f}, {{-1, 1, 0}, kPi}};
  for (const auto& [d, want] : cases)
    EXPECT_NEAR(*build_minimize_torsion_angle(a, b, c, d), want, 1e-6f);
  // With all four points on one line neither plane exists, so the result is empty instead of an
  // arbitrary angle.
  EXPECT_FALSE(build_minimize_torsion_angle({0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}));
  // The last argument is the derivative of energy by angle that scales the four parts. Their sum
  // must vanish, since moving all atoms together leaves the angle unchanged.
  const auto g = build_minimize_torsion_gradient(a, b, c, {0.3f, 1.2f, 0.8f}, 2.5f);
  ASSERT_TRUE(g);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR((*g)[0][k] + (*g)[1][k] + (*g)[2][k] + (*g)[3][k], 0.0f, 1e-5f);
}

TEST(BuildMinimizeEnergy, GradientMatchesFiniteDifferencesPerTerm) {
  const auto t = chain_topology(7);
  const auto x = zigzag(7, 0.35f);
  const auto model = build_minimize_nonbonded_model(t);
  // One weight set per term, in the order bond, angle, torsion, improper, Lennard-Jones, Coulomb,
  // so that a wrong gradient shows up under its own number.
  const TermWeights only[] = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
                              {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  for (int term = 0; term < 6; ++term) {
    const auto ev = build_minimize_energy(x, t, &model, only[term]);
    // A term that contributed nothing would have zero energy and zero gradient and pass the
    // comparison below trivially.
    EXPECT_NE(ev.energy, 0.0f) << term;
    float gmax = 0.0f;
    for (const auto& g : ev.gradient)
      for (float v : g) gmax = std::max(gmax, std::fabs(v));
    for (std::size_t i = 0; i < x.size(); ++i)
      for (int k = 0; k < 3; ++k) {
        auto xp = x, xm = x;
        // Energies are floats, so a much smaller step would drown in rounding: near an energy of
        // 100 one float step is about 8e-6, which divided by 2h = 4e-3 is already an error of
        // 0.002.
        const float h = 2e-3f;
        xp[i][k] += h;
        xm[i][k] -= h;
        // One operand is widened to double, so the subtraction itself adds no float rounding to
        // the difference of two nearly equal energies.
        const double fd =
            (static_cast<double>(build_minimize_energy(xp, t, &model, only[term]).energy) -
             build_minimize_energy(xm, t, &model, only[term]).energy) /
            (2.0 * h);
        // The tolerance is 1% of the largest gradient component, with a floor of 0.01 for weak
        // terms.
        EXPECT_NEAR(fd, ev.gradient[i][k], 1e-2 * std::max(1.0f, gmax))
            << "term " << term << " atom " << i;
      }
  }
}

TEST(BuildMinimizeEnergy, PairListDerivesExclusionsAndScalesOneFour) {
  auto t = chain_topology(6);
  // The record carries no exclusion lists, so the builder has to work them out from the bonded
  // terms.
  const auto pairs = build_minimize_nonbonded_pairs(t);
  // No 1-2 or 1-3 pair; 1-4 pairs come back scaled; farther pairs are plain.
  for (const auto& p : pairs) {
    EXPECT_LT(p.i, p.j);
    EXPECT_GE(p.j - p.i, 3u);
    if (p.j - p.i == 3) {
      // The Lennard-Jones coefficient is divided by 2.0, giving 521540, and the charge product by
      // 1.2, giving a scale of about 0.833.
      EXPECT_NEAR(p.lj_a, 1043080.0f / 2.0f, 1.0f);
      EXPECT_NEAR(p.charge_scale, 1.0f / 1.2f, 1e-6f);
    } else {
      EXPECT_EQ(p.lj_a, 1043080.0f);
      EXPECT_EQ(p.charge_scale, 1.0f);
    }
  }
  // Six atoms form 15 pairs; five 1-2 and four 1-3 pairs drop out, leaving six.
  EXPECT_EQ(pairs.size(), 3u + 2u + 1u);  // 1-4: 3, 1-5: 2, 1-6: 1
  // Strictly rising pairs also prove that none occurs twice.
  for (std::size_t k = 1; k < pairs.size(); ++k)
    EXPECT_TRUE(std::pair(pairs[k - 1].i, pairs[k - 1].j) < std::pair(pairs[k].i, pairs[k].j));

  // The file written from the same record gives the same pairs.
  auto text = kelm::structure::structure_render_prmtop(t);
  ASSERT_TRUE(text);
  auto back = kelm::structure::structure_parse_prmtop(*text, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(build_minimize_nonbonded_pairs(*back), pairs);

  // Explicit lists are honoured as given: nothing excluded but 0-1.
  t.excluded_atoms.assign(6, {0});
  t.excluded_atoms[0] = {2};
  const auto given = build_minimize_nonbonded_pairs(t);
  EXPECT_EQ(given.size(), 15u - 1u);
  // Distinct 1-4 coefficients are taken unscaled.
  t.lennard_jones_14_acoef = {5.0f};
  for (const auto& p : build_minimize_nonbonded_pairs(t))
    if (p.i == 0 && p.j == 3) {
      EXPECT_EQ(p.lj_a, 5.0f);
    }
}

TEST(BuildMinimizeEnergy, EdgeCases) {
  auto t = chain_topology(2, false);
  // Coincident atoms: energy at r = 0.6, no force; bond of zero length has no force.
  const std::vector<Vec3> same{{1, 1, 1}, {1, 1, 1}};
  const std::vector<NonbondedPair> pair{{0, 1, 10.0f, 2.0f, 1.0f}};
  // The Coulomb weight is 0, so the charges do not enter the sum checked here.
  const auto ev = build_minimize_energy(same, t, pair, TermWeights{1, 1, 1, 1, 1, 0});
  const float r6 = std::pow(0.6f, 6.0f);
  // The bond at zero length gives about 725.7, and the pair at the floor distance 0.6 gives 4593.9
  // - 42.9, in total about 5277.
  EXPECT_NEAR(ev.energy, 0.5f * 620.0f * 1.53f * 1.53f + 10.0f / (r6 * r6) - 2.0f / r6, 1.0f);
  // Coincident atoms define no direction to push along, so both terms must leave the gradient at
  // zero despite their large energies.
  EXPECT_EQ(ev.max_force, 0.0f);
  // Charges within 1e-4 give no Coulomb energy.
  t.charges = {5e-5f, -5e-5f};
  const std::vector<Vec3> apart{{0, 0, 0}, {3, 0, 0}};
  // Both Lennard-Jones coefficients are 0 as well, so the energy has to be exactly zero, not
  // merely small.
  EXPECT_EQ(
      build_minimize_energy(apart, t, {{0, 1, 0.0f, 0.0f, 1.0f}}, TermWeights{0, 0, 0, 0, 0, 1})
          .energy,
      0.0f);
  // Terms naming atoms beyond the positions are skipped, not read.
  auto wide = chain_topology(5);
  // The model is built for five atoms but used with three positions, so pairs such as 0-3 and 0-4
  // must be left out along with the bonded terms that reach too far.
  const auto wide_model = build_minimize_nonbonded_model(wide);
  const auto ev2 = build_minimize_energy(zigzag(3, 0.1f), wide, &wide_model, TermWeights{});
  EXPECT_TRUE(std::isfinite(ev2.energy));
  // An improper with phi - phi0 = -pi is evaluated at +pi.
  PrmtopTopology imp;
  imp.impropers = {{0, 1, 2, 3}};
  imp.improper_types = {1};
  imp.dihedral_force_constants = {2.0f};
  imp.dihedral_periodicities = {1.0f};
  imp.dihedral_phases = {0.0f};
  const std::vector<Vec3> flat{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {-1, 1, 0}};
  // The improper is harmonic in the angle: 0.5 * 2 * pi^2 is about 9.87. The cosine form used for
  // dihedrals would give 0 at this angle.
  EXPECT_NEAR(build_minimize_energy(flat, imp, {}, TermWeights{}).energy, 0.5f * 2.0f * kPi * kPi,
              1e-4f);
}

namespace {

// Bonds, angles and torsions term by term, each sum in list order: the
// order the blocked evaluation must reproduce bit for bit.
EnergyEvaluation bonded_plain(const std::vector<Vec3>& x, const PrmtopTopology& t, float wb,
                              float wa, float wt) {
  EnergyEvaluation ev;
  ev.gradient.assign(x.size(), Vec3{0, 0, 0});
  auto& g = ev.gradient;
  const std::size_t n = x.size();
  auto sub = [](const Vec3& a, const Vec3& b) {
    return Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  };
  auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  auto add = [](Vec3& to, const Vec3& v, float s) {
    for (int k = 0; k < 3; ++k) to[k] += v[k] * s;
  };
  // Turns a type counted from 1 into a row counted from 0. Type 0 also maps to the first row, so
  // it is accepted rather than skipped.
  auto row = [](std::uint64_t type) -> std::size_t { return type > 0 ? type - 1 : 0; };
  const std::size_t rows = std::min(t.bond_force_constants.size(), t.bond_equil_values.size());
  for (std::size_t p = 0; p < t.bonds.size(); ++p) {
    // The first comparison with rows rejects types past the table; the second is needed for an
    // empty table, where type 0 or 1 would otherwise read row 0.
    if (p >= t.bond_types.size() || t.bond_types[p] > rows || row(t.bond_types[p]) >= rows)
      continue;
    const auto [i, j] = t.bonds[p];
    if (i >= n || j >= n) continue;
    const float k = t.bond_force_constants[row(t.bond_types[p])],
                r0 = t.bond_equil_values[row(t.bond_types[p])];
    const Vec3 d = sub(x[i], x[j]);
    // The floor keeps the division below finite for a zero-length bond. Its energy still counts,
    // but d is zero and so is the force.
    const float r = std::max(std::sqrt(dot(d, d)), 1e-6f), delta = r - r0;
    ev.energy += 0.5f * wb * k * delta * delta;
    const float f = wb * k * delta / r;
    add(g[i], d, f);
    add(g[j], d, -f);
  }
  const std::size_t arows = std::min(t.angle_force_constants.size(), t.angle_equil_values.size());
  for (std::size_t p = 0; p < t.angles.size(); ++p) {
    if (p >= t.angle_types.size() || t.angle_types[p] > arows || row(t.angle_types[p]) >= arows)
      continue;
    const auto [i, j, l] = t.angles[p];
    if (i >= n || j >= n || l >= n) continue;
    const float k = t.angle_force_constants[row(t.angle_types[p])],
                th0 = t.angle_equil_values[row(t.angle_types[p])];
    const Vec3 u = sub(x[i], x[j]), v = sub(x[l], x[j]);
    const float nu = std::sqrt(dot(u, u)), nv = std::sqrt(dot(v, v));
    // An angle with an arm of almost no length has no direction, so it adds neither energy nor
    // force.
    if (nu <= 1e-6f || nv <= 1e-6f) continue;
    const float su = 1.0f / nu, sv = 1.0f / nv;
    const Vec3 uh{u[0] * su, u[1] * su, u[2] * su}, vh{v[0] * sv, v[1] * sv, v[2] * sv};
    // Rounding can push the dot product of unit vectors slightly past 1, where acos returns NaN;
    // the clamp prevents that.
    const float c = std::clamp(dot(uh, vh), -1.0f, 1.0f), delta = std::acos(c) - th0;
    // Near a straight or folded angle the sine goes to 0, and the floor bounds the forces divided
    // by it.
    const float s = std::max(std::sqrt(1.0f - c * c), 1e-4f);
    const float fi = wa * k * delta / (nu * s), fk = wa * k * delta / (nv * s);
    Vec3 gi, gk;
    for (int q = 0; q < 3; ++q) {
      gi[q] = fi * (c * uh[q] - vh[q]);
      gk[q] = fk * (c * vh[q] - uh[q]);
    }
    add(g[i], gi, 1.0f);
    add(g[l], gk, 1.0f);
    // The centre atom takes both reactions as separate additions. Summing them first could round
    // differently and break the bitwise comparison.
    add(g[j], gi, -1.0f);
    add(g[j], gk, -1.0f);
    ev.energy += 0.5f * wa * k * delta * delta;
  }
  const std::size_t drows = std::min({t.dihedral_force_constants.size(),
                                      t.dihedral_periodicities.size(), t.dihedral_phases.size()});
  for (std::size_t p = 0; p < t.dihedrals.size(); ++p) {
    // A dihedral without a type entry falls back to type 1, unlike bonds and angles, which are
    // skipped in that case.
    const std::uint64_t type = p < t.dihedral_types.size() ? t.dihedral_types[p] : 1;
    const auto& q = t.dihedrals[p];
    if (type > drows || row(type) >= drows || q[0] >= n || q[1] >= n || q[2] >= n || q[3] >= n)
      continue;
    const auto phi = build_minimize_torsion_angle(x[q[0]], x[q[1]], x[q[2]], x[q[3]]);
    if (!phi) continue;
    const float v = t.dihedral_force_constants[row(type)],
                per = t.dihedral_periodicities[row(type)];
    const float arg = per * *phi - t.dihedral_phases[row(type)];
    ev.energy += 0.5f * wt * v * (1.0f + std::cos(arg));
    // The last argument is the derivative of the energy line above with respect to phi. The energy
    // is already added at this point, so an empty gradient drops the force alone.
    if (auto parts = build_minimize_torsion_gradient(x[q[0]], x[q[1]], x[q[2]], x[q[3]],
                                                     -0.5f * wt * v * per * std::sin(arg)))
      for (int a = 0; a < 4; ++a) add(g[q[a]], (*parts)[a], 1.0f);
  }
  return ev;
}

}  // namespace

TEST(BuildMinimizeEnergy, BlockedBondedTermsEqualTermByTerm) {
  // Random and straight chains, crowded and coincident atoms, shuffled and
  // repeated terms, bad types and indices; lengths around the block size.
  UnitLcg rnd{777};
  // All shapes draw from one generator, so changing the order of shapes or lengths changes the
  // inputs of every later case.
  for (int shape = 0; shape < 6; ++shape)
    for (std::size_t n : {4u, 5u, 67u, 130u}) {
      PrmtopTopology t = chain_topology(n, false);
      std::vector<Vec3> x(n);
      for (std::size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(i);
        // Shape 2 packs all atoms into a cube of side 0.2 to force short bonds and arms; the other
        // random shapes stretch along x.
        if (shape == 1)
          x[i] = {1.5f * f, 0.0f, 0.0f};  // collinear: no torsion is defined
        else if (shape == 2)
          x[i] = {0.2f * rnd(), 0.2f * rnd(), 0.2f * rnd()};
        else
          x[i] = {1.4f * f + rnd() - 0.5f, 2.0f * rnd() - 1.0f, 2.0f * rnd() - 1.0f};
      }
      if (shape == 3) x[n / 2] = x[n / 2 + 1];  // coincident neighbours
      if (shape == 4) {
        // Here k runs from size - 1 down to 1, and a lone torsion is left in place. The types need
        // no matching shuffle, as they are all still 1.
        for (std::size_t k = t.dihedrals.size(); k-- > 1;)
          std::swap(t.dihedrals[k],
                    t.dihedrals[static_cast<std::size_t>(rnd() * static_cast<float>(k))]);
        t.angles.push_back(t.angles.front());
        t.angle_types.push_back(1);
        // A bond from an atom to itself has zero length, so it adds energy through the distance
        // floor but no force.
        t.bonds.push_back({0, 0});
        t.bond_types.push_back(1);
        if (t.dihedral_types.size() > 1)
          t.dihedral_types[1] = 2;  // a chain of four has one torsion
      }
      if (shape == 5) {
        t.bonds.push_back({1, n + 3});
        t.bond_types.push_back(1);
        // Type 5 exceeds the single row and the bond is skipped, while angle type 0 below falls on
        // the first row. Index n is the first one past the positions.
        t.bond_types[0] = 5;
        t.angle_types[1] = 0;
        t.angles.push_back({0, 1, n});
        t.angle_types.push_back(1);
        // The second half of the torsions loses its type entries and must use type 1; with four
        // atoms the list becomes empty.
        t.dihedral_types.resize(t.dihedrals.size() / 2);
      }
      // The last three weights are 0 and no model is passed, because bonded_plain covers bonds,
      // angles and torsions only.
      const TermWeights w{0.7f, 1.3f, 0.9f, 0.0f, 0.0f, 0.0f};
      const auto got = build_minimize_energy(x, t, nullptr, w);
      const auto want = bonded_plain(x, t, w.bond, w.angle, w.torsion);
      // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, so a change in summation
      // order or a skipped zero term can show up.
      ASSERT_EQ(0, std::memcmp(&got.energy, &want.energy, sizeof(float)))
          << "shape " << shape << " n " << n;
      ASSERT_EQ(0, std::memcmp(got.gradient.data(), want.gradient.data(), n * sizeof(Vec3)))
          << "shape " << shape << " n " << n;
    }
}

TEST(BuildMinimize, StagedLimitsAndMasses) {
  // The shares are 20, 25, 25 and 30 percent, and they add up to the full budget: 144 + 180 + 180
  // + 216 = 720.
  EXPECT_EQ(build_minimize_staged_limits(720), (std::array<std::uint64_t, 4>{144, 180, 180, 216}));
  EXPECT_EQ(build_minimize_staged_limits(420), (std::array<std::uint64_t, 4>{84, 105, 105, 126}));
  EXPECT_EQ(build_minimize_staged_limits(0), (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
  PrmtopTopology t;
  // Three atoms but two masses, so each source is met once: a positive mass is taken, a zero mass
  // gives way to the element's, and an atom with no mass and an unknown element gets 12.
  t.masses = {14.0f, 0.0f};
  auto atoms = atoms_at({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 1);
  atoms[1].element = "O";
  atoms[2].element = "?";
  const auto m = build_minimize_atom_masses(atoms, t);
  EXPECT_EQ(m[0], 14.0f);
  EXPECT_NEAR(m[1], 15.999f, 0.01f);
  EXPECT_EQ(m[2], 12.0f);
  // Ten atoms in groups of four make residues of 4, 4 and 2.
  EXPECT_EQ(build_minimize_max_residue_atoms(atoms_at(zigzag(10, 0), 4)), 4u);
  EXPECT_EQ(build_minimize_max_residue_atoms({}), 0u);
}

TEST(BuildMinimize, SchedulesLowerEnergyKeepCentroidAndBonds) {
  for (std::size_t per_residue : {4u, 5u}) {  // staged schedule, projected descent
    const std::size_t n = 24;
    const auto t = chain_topology(n);
    auto start = zigzag(n, 0.35f);
    // Uneven scaling along x spoils the bonds heavily towards the end: atom 21 moves to 29.4 and
    // atom 22 to 26.125, so their order along the chain even flips.
    for (std::size_t i = 0; i < n; ++i) start[i][0] *= (i % 3 == 0 ? 1.12f : 0.95f);
    auto atoms = atoms_at(start, per_residue);
    // The centroid is taken before the call because the minimiser overwrites the coordinates in
    // atoms.
    Vec3 c_in{0, 0, 0};
    for (const auto& a : atoms)
      for (int k = 0; k < 3; ++k) c_in[k] += a.coords[k] / static_cast<float>(n);
    const auto rep = build_minimize_structure(atoms, t, 720, 0.45f);
    EXPECT_LT(rep.final_energy, rep.initial_energy) << per_residue;
    EXPECT_EQ(rep.steps, rep.accepted_steps);
    EXPECT_GT(rep.moved_atom_count, 0u);
    Vec3 c_out{0, 0, 0};
    for (const auto& a : atoms)
      for (int k = 0; k < 3; ++k) c_out[k] += a.coords[k] / static_cast<float>(n);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c_out[k], c_in[k], 1e-4f);
    for (const auto& b : t.bonds) {
      const auto& p = atoms[b[0]].coords;
      const auto& q = atoms[b[1]].coords;
      const float r = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
      // Every bond must end within 5% of its rest length, that is within about 0.077 of 1.53,
      // whichever schedule ran.
      EXPECT_NEAR(r, 1.53f, 0.05f * 1.53f) << per_residue;
    }
  }
}

TEST(BuildMinimize, ScheduleFollowsAtomCountAndResidueSize) {
  // 769 atoms in residues of 4: bonded cleanup without pairs, so the initial
  // energy is the bonded one; 768 takes the staged schedule with all terms.
  for (std::size_t n : {768u, 769u}) {
    const auto t = chain_topology(n);
    const auto x = zigzag(n, 0.2f);
    auto atoms = atoms_at(x, 4);
    const auto model = build_minimize_nonbonded_model(t);
    const float bonded = build_minimize_energy(x, t, nullptr, TermWeights{1, 1, 1, 1, 0, 0}).energy;
    const float all = build_minimize_energy(x, t, &model, TermWeights{}).energy;
    // The two reference energies must be clearly apart, or the check on the initial energy could
    // not tell which schedule was chosen.
    ASSERT_GT(std::fabs(all - bonded), 1.0f);
    const auto rep = build_minimize_structure(atoms, t, 0, 0.45f);
    EXPECT_FLOAT_EQ(rep.initial_energy, n == 769 ? bonded : all) << n;
    if (n == 769) {
      EXPECT_GT(rep.accepted_steps + rep.rejected_steps, 0u);  // the second stage still runs
    } else {
      EXPECT_EQ(rep.steps, 0u);
      EXPECT_TRUE(rep.termination_reason == "max_steps" ||
                  rep.termination_reason == "converged_force");
    }
  }
  // Budget 0 with a 5-atom residue: only the initial projection moves atoms.
  const auto t = chain_topology(10);
  auto atoms = atoms_at(zigzag(10, 0.3f), 5);
  const auto rep = build_minimize_structure(atoms, t, 0, 0.45f);
  EXPECT_EQ(rep.termination_reason, "max_steps");
  EXPECT_EQ(rep.steps, 0u);
}

namespace {

// The projection one sweep at a time, every sweep run: the order the
// interleaved sweeps must reproduce bit for bit.
void project_plain(std::vector<Vec3>& p, const BondProjection& bp, std::uint64_t sweeps,
                   float cap) {
  // A request for zero sweeps still runs one.
  for (std::uint64_t s = 0; s < std::max<std::uint64_t>(sweeps, 1); ++s)
    for (const auto& b : bp.bonds) {
      // References, not copies: each bond sees the positions its predecessors have just moved, so
      // the result depends on bond order.
      Vec3& pi = p[b.i];
      Vec3& pj = p[b.j];
      const Vec3 v{pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
      const float r = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-6f);
      const float d = r - b.r0;
      // A bond this close to its rest length is left untouched, down to the last bit.
      if (std::fabs(d) <= 1e-4f) continue;
      // The correction has length |d| up to cap and exactly cap beyond it. With r = 2.0, r0 = 1.53
      // and cap = 0.04, q = (0.04 / 0.47) * (0.47 / 2.0) = 0.02, and 0.02 * r is 0.04.
      const float q = std::fabs(d) <= cap ? d / r : (cap / std::fabs(d)) * (d / r);
      for (int k = 0; k < 3; ++k) {
        pi[k] += b.wi * (q * v[k]);
        pj[k] -= b.wj * (q * v[k]);
      }
    }
}

}  // namespace

TEST(BuildMinimize, InterleavedProjectionEqualsSweepBySweep) {
  // Chains in order, reversed and shuffled, a branched tree with a ring
  // bond, uneven masses; from one sweep to enough for every bond to settle.
  UnitLcg rnd{12345};
  // Shapes 4-6 walk a path (the in-order chain does too): atoms numbered
  // out of order, a start with most bonds at rest, and zeros of both signs.
  for (int shape = 0; shape < 7; ++shape) {
    const std::size_t n = 60;
    PrmtopTopology t = chain_topology(n, false);
    std::vector<std::uint64_t> order(n);
    // 17 and 60 share no factor, so this visits each atom exactly once: 0, 17, 34, 51, 8 and so
    // on.
    for (std::size_t i = 0; i < n; ++i) order[i] = (i * 17) % n;
    if (shape == 4)
      for (std::size_t k = 0; k + 1 < n; ++k) t.bonds[k] = {order[k], order[k + 1]};
    if (shape == 1) std::reverse(t.bonds.begin(), t.bonds.end());
    if (shape == 2)
      for (std::size_t k = t.bonds.size() - 1; k > 0; --k)
        std::swap(t.bonds[k],
                  t.bonds[static_cast<std::size_t>(rnd() * static_cast<float>(k + 1)) % (k + 1)]);
    if (shape == 3) {
      // Replaces bond 3-4 by 0-5, 10-11 by 7-12 and so on, which makes branches; the bond from 0
      // to n - 1 added afterwards closes the ring.
      for (std::uint64_t i = 0; i + 7 < n; i += 7) t.bonds[i + 3] = {i, i + 5};
      t.bonds.push_back({0, n - 1});
      t.bond_types.push_back(1);
    }
    std::vector<float> masses(n);
    for (auto& m : masses) m = 1.0f + 15.0f * rnd();
    // Must come after the bonds are rearranged, since it captures their order; the random masses
    // make the two ends of a bond move by different amounts.
    const auto bp = build_minimize_bond_projection(t, n, masses);
    if (shape == 0) {
      // In an in-order chain a bond shares atoms only with the bonds next to it, so a following
      // sweep can trail two bonds behind the one ahead.
      EXPECT_EQ(bp.lag, 2u);
    }
    // A path is found only when consecutive bonds in the list continue from atom to atom in the
    // walking direction; the reversed, shuffled and branched lists have none.
    EXPECT_EQ(bp.path.empty(), shape >= 1 && shape <= 3) << shape;
    for (std::uint64_t sweeps : {1u, 2u, 3u, 7u, 8u, 12u, 16u, 40u}) {
      for (float cap : {0.04f, 0.25f}) {
        std::vector<Vec3> start(n);
        for (std::size_t i = 0; i < n; ++i)
          start[i] = {1.4f * static_cast<float>(i) + rnd() - 0.5f, 2.0f * rnd(), 2.0f * rnd()};
        // Atoms sit at the rest spacing except every ninth, shifted by up to 0.01, so most bonds
        // start out below the 1e-4 threshold.
        if (shape == 5)
          for (std::size_t i = 0; i < n; ++i)
            start[i] = {1.53f * static_cast<float>(i) + (i % 9 == 0 ? 0.01f * rnd() : 0.0f), 0.0f,
                        0.0f};
        // Adding 0.0 to -0.0 gives 0.0, so the byte comparison can reveal an update applied where
        // the plain sweep skips the bond.
        if (shape == 6)
          for (std::size_t i = 0; i < n; ++i)
            start[i] = {1.5f * static_cast<float>(i), i % 3 ? -0.0f : 0.0f, i % 2 ? -0.0f : 0.0f};
        auto expect = start;
        project_plain(expect, bp, sweeps, cap);
        for (unsigned lanes : {1u, 2u, 4u, 8u}) {
          // The projection works in place, so each lane count starts from a fresh copy. All of
          // them must match the same reference: the lane count may affect speed but never the
          // result.
          auto got = start;
          build_minimize_project_bonds(got, bp, sweeps, cap, lanes);
          ASSERT_EQ(0, std::memcmp(got.data(), expect.data(), n * sizeof(Vec3)))
              << "shape " << shape << " sweeps " << sweeps << " cap " << cap << " lanes " << lanes;
        }
      }
    }
  }
}
}  // namespace minimize_test

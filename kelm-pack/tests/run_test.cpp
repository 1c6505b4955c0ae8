// Whole packing runs on real molecules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "../src/pack_internal.hpp"
#include "kelm/pack/engine.hpp"
#include "sylo/testing/support.hpp"

namespace run_test {

using namespace kelm::pack;
using sylo::testing::TempDir;

namespace {

// One water of the GROMACS box, written as PDB.
std::string water_pdb(const TempDir& dir) {
  // The first three atoms in the file are taken as one molecule, so box.gro must hold at least
  // three. Only atoms are copied into a fresh structure. A failed read or write yields an empty
  // path, which a caller can test for.
  auto box = kelm::structure::structure_read_file(
      (sylo::testing::fixtures_dir() / "engine/box.gro").string());
  if (!box) return {};
  kelm::structure::StructureData w;
  w.atoms.assign(box->atoms.begin(), box->atoms.begin() + 3);
  const auto path = dir.file("water.pdb");
  if (!kelm::structure::structure_write_file(w, {path, "pdb", std::nullopt})) return {};
  return path;
}

// A single atom left at its default coordinates. The residue name NA matters later: the restart
// test uses it to pick the ions out of the mixed output.
std::string ion_pdb(const TempDir& dir) {
  kelm::structure::StructureData w;
  w.atoms.resize(1);
  w.atoms[0].name = "NA";
  w.atoms[0].resname = "NA";
  const auto path = dir.file("ion.pdb");
  if (!kelm::structure::structure_write_file(w, {path, "pdb", std::nullopt})) return {};
  return path;
}

// Binary mode keeps the bytes as written, so two files can be compared exactly. A file that can't
// be opened gives an empty string, not an error.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

float dist(const Vec3f& a, const Vec3f& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

// Closest approach of atoms of different molecules, by brute force.
float closest_foreign(const std::vector<PackedAtom>& atoms, std::size_t from = 0) {
  // Starting at infinity means a list with no two different molecules passes any lower bound. As j
  // stays below i, each pair is measured once; from limits i alone, so later atoms are still held
  // against all earlier ones. For 3000 atoms that is about 4.5 million pairs.
  float best = INFINITY;
  for (std::size_t i = from; i < atoms.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (atoms[i].mol_id != atoms[j].mol_id)
        best = std::min(best, dist(atoms[i].coords, atoms[j].coords));
  return best;
}

}  // namespace

// 31 x 31 x 31 A is 29791 cubic A, or about 29.8 per water, close to the density of liquid water.
// The packing is therefore tight and random placement alone is unlikely to solve it.
TEST(PackRun, ThousandWatersInABox) {
  TempDir dir;
  SYLO_REQUIRE_FIXTURE(sylo::testing::fixtures_dir() / "engine/box.gro");
  const auto water = water_pdb(dir);
  ASSERT_FALSE(water.empty());
  PackConfig c;
  c.box.size = {31, 31, 31};
  StructureSpec s;
  s.path = water;
  s.count = 1000;
  s.constraints.push_back({ShapeSpec::Box{{0, 0, 0}, {31, 31, 31}}, ConstraintMode::Inside});
  c.structures.push_back(s);
  c.restart_to = dir.file("all.restart");
  auto out = pack_run(c, false);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& atoms = out->structure.atoms;
  ASSERT_EQ(atoms.size(), 3000u);
  EXPECT_GE(closest_foreign(atoms), 2.0f - 0.01f);
  // Rigid copies: every molecule keeps the template's internal distances.
  auto tmpl = kelm::structure::structure_read_file(water);
  ASSERT_TRUE(tmpl);
  // Distances are compared with the same PDB that the run loaded, so rounding in that file affects
  // both sides alike.
  const auto& t = tmpl->atoms;
  for (std::size_t m = 0; m < 1000; ++m) {
    // With a single structure the atoms lie molecule by molecule, three each: m = 2 covers indices
    // 6 to 8. Equal ids on the first and last atom confirm that no molecule straddles this
    // grouping.
    const auto* a = &atoms[3 * m];
    EXPECT_EQ(a[0].mol_id, a[2].mol_id);
    for (int i = 0; i < 3; ++i) {
      // Converged means a box penalty (squared distance outside) within
      // the precision 0.01, so at most 0.1 A outside.
      for (int k = 0; k < 3; ++k) {
        ASSERT_GE(a[i].coords[k], -0.1f);
        ASSERT_LE(a[i].coords[k], 31.1f);
      }
      for (int j = 0; j < i; ++j)
        ASSERT_NEAR(dist(a[i].coords, a[j].coords), dist(t[i].coords, t[j].coords), 1e-4f);
    }
  }
  // The same seed writes the same restart file, byte for byte.
  const auto first = slurp(*c.restart_to);
  // The second run writes to a new path, while the first file's bytes are already held in memory,
  // so the comparison can't read one file twice.
  c.restart_to = dir.file("again.restart");
  ASSERT_TRUE(pack_run(c, false));
  EXPECT_EQ(slurp(*c.restart_to), first);
  const auto nl = first.find('\n');
  // A newline at index 143 means the first line has exactly 143 characters, which pins the record
  // width. It also shows the file has content, so the equality above did not match two empty
  // strings.
  EXPECT_EQ(nl, 143u);
}

TEST(PackRun, FixedProteinKeepsItsCoordinates) {
  TempDir dir;
  const auto adk = (sylo::testing::fixtures_dir() / "peer/adk_open.pdb").string();
  SYLO_REQUIRE_FIXTURE(adk);
  SYLO_REQUIRE_FIXTURE(sylo::testing::fixtures_dir() / "engine/box.gro");
  auto prot = kelm::structure::structure_read_file(adk);
  ASSERT_TRUE(prot);
  // The bounds start inverted so that the first atom sets both.
  Vec3f lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (const auto& a : prot->atoms)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], a.coords[k]);
      hi[k] = std::max(hi[k], a.coords[k]);
    }
  PackConfig c;
  Vec3f shift;
  for (int k = 0; k < 3; ++k) {
    // A whole-number shift puts the lowest atom between 7 and 8 A from the origin, and the box
    // ends at least 8 A past the highest. With lo = -12.3 and hi = 20.6, the shift is 20, the
    // lowest atom lands at 7.7 and the side is ceil(48.6) = 49.
    shift[k] = std::floor(8.0f - lo[k]);
    c.box.size[k] = std::ceil(hi[k] + shift[k] + 8.0f);
  }
  StructureSpec p;
  p.path = adk;
  p.fixed = true;
  p.center = false;
  p.positions = std::vector<Vec3f>{shift};
  StructureSpec w;
  w.path = water_pdb(dir);
  w.count = 300;
  w.constraints.push_back({ShapeSpec::Box{{0, 0, 0}, c.box.size}, ConstraintMode::Inside});
  c.structures = {p, w};
  c.check = true;
  auto out = pack_run(c, false);
  ASSERT_TRUE(out) << out.error().to_string();
  const std::size_t n = prot->atoms.size();
  // The protein must lead the output: its n atoms fill indices 0 to n - 1, and index n is the
  // first water atom, in molecule 2. The comparison is exact, with no tolerance, so a fixed
  // structure may only be translated by the given shift.
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(out->structure.atoms[i].coords[k], prot->atoms[i].coords[k] + shift[k]) << i;
  EXPECT_EQ(out->structure.atoms[n].mol_id, 2);
}

// Waters are placed before ions (larger template radius), so placement order
// and structure order differ; the restart file still gives each molecule its own place.
TEST(PackRun, RestartReadsBackPerMolecule) {
  TempDir dir;
  SYLO_REQUIRE_FIXTURE(sylo::testing::fixtures_dir() / "engine/box.gro");
  PackConfig c;
  c.box.size = {40, 40, 40};
  StructureSpec ion;
  ion.path = ion_pdb(dir);
  ion.count = 15;
  ion.restart_to = dir.file("ion.restart");
  StructureSpec w;
  w.path = water_pdb(dir);
  w.count = 15;
  c.structures = {ion, w};
  c.restart_to = dir.file("all.restart");
  auto first = pack_run(c, false);
  ASSERT_TRUE(first) << first.error().to_string();
  // If the first placement were still too tight, a rerun from the restart file could move
  // molecules and the coordinates below would differ.
  ASSERT_GT(closest_foreign(first->structure.atoms), 2.0f);  // nothing left for the optimiser
  // The ion is structures[0], yet a water comes first, so the output follows placement order.
  EXPECT_EQ(first->structure.atoms[0].resname, "SOL");
  for (const auto& from : {std::string("all"), std::string("own")}) {
    PackConfig r = c;
    // Both output paths are cleared in the copy so that the second run doesn't overwrite the files
    // it is meant to read.
    r.restart_to.reset();
    r.structures[0].restart_to.reset();
    if (from == "all")
      r.restart_from = dir.file("all.restart");
    else
      r.structures[0].restart_from = dir.file("ion.restart");
    auto second = pack_run(r, false);
    ASSERT_TRUE(second) << second.error().to_string();
    const auto& a = first->structure.atoms;
    const auto& b = second->structure.atoms;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      // With "own" only the ions have a restart file; the waters are placed afresh, so their
      // coordinates are not compared.
      if (from == "own" && a[i].resname != "NA") continue;
      for (int k = 0; k < 3; ++k)
        ASSERT_NEAR(a[i].coords[k], b[i].coords[k], 1e-4f) << from << " atom " << i;
    }
  }
}

TEST(PackRun, SolvedStartRunsOneIteration) {
  TempDir dir;
  PackConfig c;
  c.box.size = {20, 20, 20};
  StructureSpec ion;
  ion.path = ion_pdb(dir);
  ion.count = 2;
  c.structures = {ion};
  auto norm = pack_normalize_config(c);
  ASSERT_TRUE(norm);
  detail::RunState st;
  // The state keeps a pointer to the normalized config, so norm must outlive st.
  st.cfg = &*norm;
  MoleculeTemplate t;
  t.atoms.resize(1);
  t.radii.resize(1);
  st.templates = {t};
  st.atoms.resize(2);
  st.atoms[0].mol_id = 1;
  st.atoms[1].mol_id = 2;
  // The atoms are about 13.9 A apart and inside the box, so there is nothing to solve. The first
  // three numbers of each placement below repeat these coordinates.
  st.coords = {{1, 1, 1}, {9, 9, 9}};
  st.radii.resize(2);
  st.placements = {{1, 1, 1, 0, 0, 0}, {9, 9, 9, 0, 0, 0}};
  st.mol_struct = {0, 0};
  detail::GencanStats stats;
  auto v =
      detail::pack_gencan(*norm, st, st.radii, true, std::nullopt, std::nullopt, false, &stats);
  ASSERT_TRUE(v);
  // The counts are exact: a solved start costs one iteration and two objective evaluations, and
  // any extra work fails here. Hessian-vector products must match the CG iterations one for one.
  EXPECT_EQ(stats.iters, 1u);
  EXPECT_EQ(stats.obj, 2u);
  EXPECT_EQ(stats.hess_vec, stats.cg_iters);
  // An overlapping start is resolved.
  st.placements[1] = {1.5f, 1, 1, 0, 0, 0};
  // The second molecule now starts 0.5 A from the first. Only its placement was changed by hand;
  // st.coords was not.
  v = detail::pack_gencan(*norm, st, st.radii, true, std::nullopt, std::nullopt, false, &stats);
  ASSERT_TRUE(v);
  EXPECT_LE(v->overlap, 0.01f);
  EXPECT_GT(stats.iters, 1u);
  EXPECT_EQ(stats.hess_vec, stats.cg_iters);
}

TEST(PackRun, RelaxDirectionFromIndices) {
  PackConfig c;
  c.box.size = {20, 20, 20};
  // A single step leaves exactly one push to compare with the expected vector.
  c.relax_steps = 1;
  c.structures.resize(1);
  detail::RunState st;
  st.cfg = &c;
  st.templates.resize(1);
  st.atoms.resize(2);
  st.atoms[0].mol_id = 1;
  st.atoms[1].mol_id = 2;
  // Coincident atoms have no difference vector to separate them along, so the direction has to
  // come from their indices.
  st.coords = {{10, 10, 10}, {10, 10, 10}};
  st.radii.resize(2);
  st.placements = {{10, 10, 10, 0, 0, 0}, {10, 10, 10, 0, 0, 0}};
  st.mol_struct = {0, 0};
  st.box.lengths = {20, 20, 20};
  detail::pack_relax(c, st, 1.0f);
  // a = 1, b = 0: x 124, y 0, z 253; atom 1 moves along +w, atom 0 along -w.
  const Vec3f w{124.0f / 255.0f * 2 - 1, -1.0f, 253.0f / 255.0f * 2 - 1};
  const Vec3f d{st.coords[1][0] - 10, st.coords[1][1] - 10, st.coords[1][2] - 10};
  const float wn = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  // Each atom moves half of the distance 1.0 along the unit vector, leaving the pair 1.0 apart.
  // Here w is about (-0.027, -1, 0.984) with length 1.403, so d is about (-0.010, -0.356, 0.351).
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d[k], 0.5f * 1.0f * w[k] / wn, 1e-5f);
  EXPECT_NEAR(st.coords[0][0] - 10, -d[0], 1e-5f);
}
namespace {

// n carbon atoms 2.5 A apart on the x axis.
std::string rod_pdb(const TempDir& dir, std::size_t n) {
  kelm::structure::StructureData d;
  d.atoms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    d.atoms[i].name = "C";
    d.atoms[i].element = "C";
    d.atoms[i].resname = "ROD";
    d.atoms[i].coords = {2.5f * static_cast<float>(i), 0.0f, 0.0f};
  }
  // The atom count is part of the name, so rods of different length can share one directory.
  const auto path = dir.file(fmt::format("rod{}.pdb", n));
  if (!kelm::structure::structure_write_file(d, {path, "pdb", std::nullopt})) return {};
  return path;
}

// Turning success and failure into text lets one comparison cover both, and a mismatch prints the
// actual error.
std::string outcome(const PackResult<void>& r) { return r ? "ok" : r.error().to_string(); }

}  // namespace

// Validation's pre-placement check gives the run's first refusal: for rods
// that cannot lie in the box, the one the run's placement order meets first.
TEST(PackRun, PreplacementCheckMatchesTheRun) {
  TempDir dir;
  const auto rod10 = rod_pdb(dir, 10), rod8 = rod_pdb(dir, 8), ion = ion_pdb(dir);
  // The ions fit and should never be the reason for a refusal; only the two rods can be.
  auto config = [&](bool shuffled, std::uint64_t seed) {
    PackConfig c;
    c.box.size = {16, 16, 16};  // rods of 22.5 and 17.5 A reach across
    c.seed = seed;
    c.packall = shuffled;
    for (const auto* p : {&ion, &rod8, &rod10}) {
      StructureSpec s;
      s.path = *p;
      s.count = 3;
      c.structures.push_back(s);
    }
    return c;
  };
  std::set<std::string> seen;
  for (bool shuffled : {false, true})
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
      const PackConfig c = config(shuffled, seed);
      auto norm = pack_normalize_config(c);
      ASSERT_TRUE(norm);
      auto run = pack_run(c, false);
      // The run has to fail before its error may be read.
      ASSERT_FALSE(run);
      EXPECT_EQ(outcome(pack_check_run_inputs(*norm)), run.error().to_string()) << seed;
      seen.insert(run.error().to_string());
    }
  // The set drops repeats over the 24 runs, so two entries mean that both rods' messages occurred
  // and the check followed the order in each case.
  EXPECT_EQ(seen.size(), 2u);  // the shuffle puts either rod first
  // Fixed, or placed from a restart entry without a trial: no refusal.
  PackConfig c = config(false, 1);
  // This drops the longer rod and keeps the ions and the 17.5 A rod, which was refused above when
  // it had to be placed by trial.
  c.structures.resize(2);
  c.structures[1].count = 1;
  c.structures[1].fixed = true;
  c.structures[1].positions = std::vector<Vec3f>{{9, 9, 9}};
  EXPECT_EQ(outcome(pack_check_run_inputs(*pack_normalize_config(c))), "ok");
  c.structures[1].fixed = false;
  c.structures[1].positions.reset();
  // The file doesn't exist yet, so this first check must come before the write below. It shows
  // that the check opens restart files itself.
  c.structures[1].restart_from = dir.file("rod.restart");
  EXPECT_EQ(outcome(pack_check_run_inputs(*pack_normalize_config(c))),
            "invalid config: failed to open restart file " + dir.file("rod.restart") +
                ": No such file or directory");
  // One entry serves the one remaining rod, so no trial placement is needed for it.
  ASSERT_TRUE(pack_write_restart_file(dir.file("rod.restart"), {{9, 9, 9, 0, 0, 0}}));
  EXPECT_EQ(outcome(pack_check_run_inputs(*pack_normalize_config(c))), "ok");
  EXPECT_TRUE(pack_run(c, false));
  // The templates are read as the run reads them.
  c.structures[0].path = dir.file("missing.pdb");
  auto run = pack_run(c, false);
  ASSERT_FALSE(run);
  EXPECT_EQ(outcome(pack_check_run_inputs(*pack_normalize_config(c))), run.error().to_string());
}

}  // namespace run_test

/*
 * Checks backbone typing, secondary structure input, periodic imaging, phi and psi angles, an
 * eigen solver and ring pucker on small systems built in place. Expected values come from hand
 * arithmetic or from a direct calculation over the same coordinates. Atoms go into a System,
 * coordinates into frames or a chunk, and a plan then reads both, either through the shared run
 * helper or by direct calls. Random coordinates use a fixed seed, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "plan_test_support.hpp"
#include "test_systems.hpp"
#include "sylo/engine/plans/analysis/frame_image.hpp"
#include "sylo/engine/plans/analysis/rama.hpp"
#include "sylo/engine/plans/analysis/secondary_structure.hpp"
#include "sylo/engine/linalg/symmetric_eigen.hpp"
#include "sylo/engine/plans/geometry/pucker.hpp"

namespace structure_test {

using namespace sylo;
using namespace sylo::engine;

namespace {

struct AtomSpec {
  const char* name;
  const char* resname;
  std::int32_t resid;
  std::uint32_t chain;
};

// Pushes one value per atom into each column, so that index i means the same atom in all of them.
// Element id and mass are the same throughout; names, residues and chains tell the atoms apart.
core::System system_of(const std::vector<AtomSpec>& atoms) {
  core::System s;
  for (const auto& a : atoms) {
    s.atoms.name.push_back(s.strings.intern(a.name));
    s.atoms.resname.push_back(s.strings.intern(a.resname));
    s.atoms.resid.push_back(a.resid);
    s.atoms.chain.push_back(a.chain);
    s.atoms.element.push_back(0);
    s.atoms.mass.push_back(1.0f);
  }
  return s;
}

}  // namespace

TEST(SecondaryStructure, ResiduesRolesLinksAndFragments) {
  auto sys = system_of({{"N", "ala", 1, 0},
                        {"ca", "ala", 1, 0},
                        {"C", "ala", 1, 0},
                        {"OT1", "ala", 1, 0},
                        {"O", "ala", 1, 0},
                        {" CA", "GLY", 2, 0},
                        {"HN", "GLY", 2, 0},
                        {"CA", "PRO", 4, 0},
                        {"CA", "PRO", 5, 1}});
  auto b = build_backbone_residues(sys, core::Selection{});
  ASSERT_EQ(b.residues.size(), 4u);
  EXPECT_EQ(b.labels[0], "ALA:1");
  const auto& r0 = b.residues[0];
  EXPECT_EQ(r0.ca, 1u);
  EXPECT_EQ(r0.o, 3u);                         // OT1 came first
  EXPECT_FALSE(b.residues[1].ca.has_value());  // a padded name takes no role
  EXPECT_EQ(b.residues[1].h, 6u);
  EXPECT_EQ(b.residues[1].prev, 0u);
  EXPECT_EQ(b.residues[0].next, 1u);
  const std::uint64_t frags[] = {0, 0, 1, 2};  // id gap, then chain change
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.residues[i].fragment, frags[i]);
  EXPECT_TRUE(b.residues[2].is_proline);
  const auto bb = backbone_atom_indices(b.residues);
  // Atom 4 is missing because OT1 already holds the O role, and atom 5 because its padded name has
  // none.
  EXPECT_EQ(bb, (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 8}));
  // After remapping, indices count positions in bb instead of System atoms: atom 6 is at position
  // 4 and atom 8 at position 6.
  auto local = remap_residues_to_selection(b.residues, b.labels, bb);
  EXPECT_EQ(local.residues[1].h, 4u);
  EXPECT_EQ(local.residues[3].ca, 6u);

  auto touched = build_backbone_residues(sys, core::selection_from_indices("t", {7}));
  ASSERT_EQ(touched.residues.size(), 1u);
  EXPECT_EQ(touched.labels[0], "PRO:4");
}

TEST(SecondaryStructure, EllipticityTable) {
  EXPECT_EQ(helix_ellipticity_weight(-48, -57), 1.0);
  EXPECT_EQ(helix_ellipticity_weight(-67, -44), 0.31);
  EXPECT_FALSE(helix_ellipticity_weight(-48 + 8, -57 + 100).has_value());
  EXPECT_FALSE(helix_ellipticity_weight(-38 + 8, -78).has_value());  // exactly 8 degrees: no match
}

TEST(SecondaryStructure, SelectedChunkChecksNameThePlan) {
  auto sys = system_of({{"N", "ALA", 1, 0}, {"CA", "ALA", 1, 0}, {"C", "ALA", 1, 0}});
  DsspPlan d;
  KabschSanderPlan k;
  ASSERT_TRUE(d.init(sys, Device::Cpu));
  ASSERT_TRUE(k.init(sys, Device::Cpu));
  core::FrameChunk chunk;
  chunk.n_atoms = 3;
  chunk.n_frames = 1;
  chunk.coords.resize(3);
  // The same three atoms in another order must be refused, since coordinates are matched to atoms
  // by position.
  const std::vector<std::uint32_t> wrong{0, 2, 1};
  auto e = d.process_chunk_selected(chunk, wrong, sys, Device::Cpu);
  ASSERT_FALSE(e);
  EXPECT_NE(
      e.error().message().find("dssp selected chunk does not match expected backbone selection"),
      std::string::npos);
  // Two atoms against a three-atom backbone: the index list is the right one here, so the count is
  // what fails.
  chunk.n_atoms = 2;
  auto e2 = k.process_chunk_selected(chunk, d.backbone_atoms, sys, Device::Cpu);
  ASSERT_FALSE(e2);
  EXPECT_NE(e2.error().message().find(
                "kabsch_sander selected chunk atom count does not match backbone selection"),
            std::string::npos);
}

TEST(SecondaryStructure, ImageKeepsShortVectorsBitForBit) {
  core::FrameChunk chunk;
  chunk.boxes = {core::FrameBox::triclinic({50, 0, 0, 10, 45, 0, 5, 5, 40}),
                 core::FrameBox::orthorhombic(10, 0, 10)};
  const core::Vec3d d{1.2345678901, -3.3, 0.7};
  // d is already a short image and must come back exactly, which leaves no room for rounding from
  // a trip through fractional coordinates. Shifted by the first cell vector, it comes back to
  // within 1e-9.
  const auto tri = FrameImage::of(chunk, 0);
  EXPECT_EQ(tri.apply(d), d);
  const auto far = tri.apply({d[0] + 50, d[1], d[2]});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(far[i], d[i], 1e-9);
  const auto ortho = FrameImage::of(chunk, 1);
  // 9 becomes 9 - 10 = -1 and -6 becomes -6 + 10 = 4, while 7 stays because the y edge is 0.
  const auto r = ortho.apply({9.0, 7.0, -6.0});
  EXPECT_EQ(r, (core::Vec3d{-1.0, 7.0, 4.0}));  // a zero-length axis is not imaged
  // The chunk has two boxes, so frame 2 has none and its vector passes through unchanged.
  EXPECT_EQ(FrameImage::of(chunk, 2).apply({30, 30, 30}), (core::Vec3d{30, 30, 30}));
}

// Phi/psi of a chain wrapped atom by atom into small boxes (every residue
// split somewhere) equal those of imaging each arm of each dihedral on its
// own, through the plan's selected-atom path; residues lacking an atom give
// NaN where they did before.
TEST(Rama, SplitResiduesGiveTheAnglesOfImagingEveryArm) {
  const char* names[] = {"N", "CA", "C", "O", "CB"};
  std::vector<AtomSpec> specs;
  // Nine residues of five atoms less one CA give 44 atoms. The C and N of that residue stay,
  // because its neighbours need them for their own angles.
  const int n_res = 9;
  for (int r = 0; r < n_res; ++r)
    for (const char* nm : names)
      if (!(r == 4 && std::string(nm) == "CA")) specs.push_back({nm, "ALA", r + 1, 0});
  const core::System sys = system_of(specs);
  const std::size_t n = specs.size();
  const core::FrameBox boxes[] = {
      core::FrameBox::orthorhombic(7.5f, 8.0f, 6.5f),
      core::FrameBox::triclinic({9.0f, 0, 0, 3.0f, 8.5f, 0, -2.0f, 2.5f, 8.0f}), core::FrameBox{}};
  std::mt19937 rng(59);
  std::normal_distribution<double> g(0.0, 1.0);
  for (const auto& box : boxes) {
    std::vector<plantest::Frame> frames;
    const auto cm = core::box_cell_matrices(box);
    for (int f = 0; f < 3; ++f) {
      plantest::Frame fr;
      fr.box = box;
      // p walks on by 1.5 per atom and is not folded back; w is the copy that gets wrapped and
      // stored, so a residue can end up on both sides of a cell face.
      core::Vec3d p{0.3, 0.2, 0.1};
      for (std::size_t i = 0; i < n; ++i) {
        core::Vec3d d{g(rng), g(rng), g(rng)};
        const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k) p[k] += 1.5 * d[k] / l;
        core::Vec3d w = p;
        if (cm) {  // wrap into the cell through fractional coordinates
          // s is the fractional position, then its floor, the number of whole cells to take off.
          // On a 7.5 edge, 8.1 gives 1.08, floor 1 and 0.6; -0.3 gives -0.04, floor -1 and 7.2,
          // where truncation would leave it outside the cell.
          double s[3];
          for (int j = 0; j < 3; ++j) {
            s[j] = 0.0;
            for (int k = 0; k < 3; ++k) s[j] += p[k] * cm->h_inv[k][j];
            s[j] = std::floor(s[j]);
          }
          for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) w[j] -= s[k] * cm->h[k][j];
        }
        fr.coords.push_back(core::Float4{float(w[0]), float(w[1]), float(w[2]), 1.0f});
      }
      frames.push_back(std::move(fr));
    }
    core::FrameChunk all;
    all.n_atoms = n;
    all.n_frames = frames.size();
    for (const auto& fr : frames) {
      all.coords.insert(all.coords.end(), fr.coords.begin(), fr.coords.end());
      all.boxes.push_back(fr.box);
    }
    RamaPlan plan;
    auto got = plantest::run(plan, sys, frames);
    ASSERT_TRUE(got);
    const auto& m = std::get<out::Matrix>(*got);
    ASSERT_EQ(m.rows, 3u);
    // Each residue keeps two columns, phi at 2r and psi at 2r + 1, even when an angle cannot be
    // formed.
    ASSERT_EQ(m.cols, 2u * n_res);
    auto atom = [&](int r, const char* nm) -> std::optional<std::uint32_t> {
      for (std::size_t i = 0; i < n; ++i)
        if (specs[i].resid == r + 1 && std::string(specs[i].name) == nm) return std::uint32_t(i);
      return std::nullopt;
    };
    bool split = false;
    for (std::size_t f = 0; f < 3; ++f)
      for (int r = 0; r < n_res; ++r) {
        const auto nn = atom(r, "N"), ca = atom(r, "CA"), c = atom(r, "C");
        std::optional<double> phi, psi;
        // phi also needs the C before and psi the N after, so the first residue has no phi and the
        // last no psi. The dereferenced lookups hold a value because CA is the one name left out.
        if (nn && ca && c) {
          if (r > 0) phi = rama_dihedral(all, f, *atom(r - 1, "C"), *nn, *ca, *c);
          if (r + 1 < n_res) psi = rama_dihedral(all, f, *nn, *ca, *c, *atom(r + 1, "N"));
          const auto& a = all.coords[f * n + *nn];
          const auto& b = all.coords[f * n + *c];
          split = split || std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z) > 4.0f;
        }
        for (int k = 0; k < 2; ++k) {
          const auto& want = k == 0 ? phi : psi;
          const float v = m.data[f * m.cols + 2 * r + k];
          if (!want) {
            EXPECT_TRUE(std::isnan(v)) << "residue " << r << " angle " << k;
            continue;
          }
          EXPECT_NEAR(v, static_cast<float>(*want), 1e-4) << "residue " << r << " angle " << k;
        }
      }
    if (!box.is_none()) {
      EXPECT_TRUE(split);
    }
  }
}

TEST(SymmetricEigen, ReconstructsTheMatrix) {
  const double a[9] = {4.0, 1.0, -2.0, 1.0, 3.0, 0.5, -2.0, 0.5, 1.0};
  const auto e = symmetric_eigen(a, 3, 2.220446049250313e-16);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      // Eigenvectors are the columns of the result. Rebuilding each entry from them and the values
      // would also show vectors of the wrong length.
      for (int t = 0; t < 3; ++t) s += e.vectors[r * 3 + t] * e.values[t] * e.vectors[c * 3 + t];
      EXPECT_NEAR(s, a[r * 3 + c], 1e-12);
    }
  const double zero[9] = {};
  for (double v : symmetric_eigen(zero, 3, 1e-16).values) EXPECT_EQ(v, 0.0);
}

namespace {

core::FrameChunk chunk_of(const std::vector<std::array<float, 3>>& pts) {
  core::FrameChunk c;
  c.n_atoms = pts.size();
  c.n_frames = 1;
  for (const auto& p : pts) c.coords.push_back({p[0], p[1], p[2], 1.0f});
  return c;
}

}  // namespace

TEST(Pucker, MetricsPhaseAndEmptyRing) {
  // Chair-like six ring: alternate atoms 0.25 above and below the plane.
  std::vector<std::array<float, 3>> ring;
  for (int k = 0; k < 6; ++k) {
    const double t = 6.283185307179586 * k / 6;
    ring.push_back({float(1.4 * std::cos(t)), float(1.4 * std::sin(t)), k % 2 ? -0.25f : 0.25f});
  }
  const auto chunk = chunk_of(ring);
  const core::System sys = sylo::engine::testing::system_of(6);
  PuckerPlan p;
  p.selection = core::selection_from_indices("r", {0, 1, 2, 3, 4, 6});
  // A ring of a bigger system is refused before any frame is read.
  const auto beyond = p.init(sys, Device::Cpu);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(),
            "mismatch: selection index 6 out of bounds for trajectory with 6 atoms");
  p.selection = core::selection_from_indices("r", {0, 1, 2, 3, 4, 5});
  p.amplitude_metric = true;
  p.return_phase = true;
  ASSERT_TRUE(p.init(sys, Device::Cpu));
  ASSERT_TRUE(p.process_chunk(chunk, sys, Device::Cpu));
  auto out = p.finalize();
  ASSERT_TRUE(out);
  const auto& m = std::get<out::Matrix>(*out);
  ASSERT_EQ(m.rows, 1u);
  // Each atom lies 0.25 from the mean plane, on alternating sides, so the rms is 0.25 as well.
  EXPECT_NEAR(m.data[0], 0.25, 1e-6);  // rms distance from the mean plane
  EXPECT_TRUE(m.data[1] >= 0.0f && m.data[1] < 360.0f);

  // Three atoms share one plane, so the amplitude is 0. Without return_phase the result is a
  // Series, not a Matrix.
  PuckerPlan flat;
  flat.selection = core::selection_from_indices("r", {0, 1, 2});
  flat.amplitude_metric = true;
  ASSERT_TRUE(flat.process_chunk(chunk_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), sys, Device::Cpu));
  EXPECT_EQ(std::get<out::Series>(*flat.finalize()).values, std::vector<float>{0.0f});

  // With the default metric, two ring neighbours are 1.4 apart in the plane and 0.5 in height:
  // sqrt(1.96 + 0.25) = 1.487, and each atom is half of that, 0.743, from their midpoint.
  PuckerPlan empty, two;
  empty.return_phase = two.return_phase = true;
  two.selection = core::selection_from_indices("r", {0, 1});
  ASSERT_TRUE(empty.process_chunk(chunk, sys, Device::Cpu));
  ASSERT_TRUE(two.process_chunk(chunk, sys, Device::Cpu));
  EXPECT_EQ(std::get<out::Matrix>(*empty.finalize()).data, (std::vector<float>{0.0f, 0.0f}));
  const auto t = std::get<out::Matrix>(*two.finalize()).data;
  EXPECT_NEAR(t[0], 0.5 * std::sqrt(1.96 + 0.25),
              1e-6);  // half the distance of two ring neighbours
  EXPECT_EQ(t[1], 0.0f);
  PuckerPlan none;
  none.return_phase = true;
  // No chunk was processed, yet the two columns remain: the width follows from the options, not
  // from the frames.
  const auto z = std::get<out::Matrix>(*none.finalize());
  EXPECT_EQ(z.rows, 0u);
  EXPECT_EQ(z.cols, 2u);
}
}  // namespace structure_test

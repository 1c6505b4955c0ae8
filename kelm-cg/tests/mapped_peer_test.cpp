// Bead centres, Rg, surface and bonded terms of a real trajectory against
// MDAnalysis and freesasa numbers stored by
// tests/python/reference/make_cg_map_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/mapped/extract.hpp"
#include "kelm/structure/dispatch.hpp"
#include "sylo/core/source.hpp"
#include "sylo/io/ndx_mapping.hpp"
#include "sylo/io/trr.hpp"

namespace mapped_peer_test {

using namespace kelm::cg;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return sylo::testing::fixtures_dir(); }

// Beads and terms are stored by the order of their lines, while frames of centres and terms are
// placed by their number.
struct Reference {
  std::vector<std::vector<std::uint64_t>> beads;
  std::map<std::string, std::vector<std::vector<std::array<double, 3>>>>
      centres;                                                    // kind -> frame -> bead
  std::vector<double> rg;                                         // per frame
  std::vector<double> sasa;                                       // per frame, nm²
  std::map<std::string, std::vector<std::vector<double>>> terms;  // kind -> frame -> k
};

// Reads one record per line, chosen by its leading tag, and passes over tags it does not know. A
// file that cannot be opened gives an empty result, which the caller notices from the bead count.
Reference load_reference() {
  Reference ref;
  std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "cg_map_adk.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string tag;
    ss >> tag;
    if (tag == "bead") {
      std::size_t k;
      // The bead number is read just to move past it; beads are numbered by their place in the
      // file.
      ss >> k;
      auto& b = ref.beads.emplace_back();
      for (std::uint64_t i; ss >> i;) b.push_back(i);
    } else if (tag == "cog" || tag == "com") {
      std::size_t f, k;
      std::array<double, 3> c;
      ss >> f >> k >> c[0] >> c[1] >> c[2];
      auto& frames = ref.centres[tag];
      // Frame f gets its slot by number, but k is dropped, so the lines of one frame must list
      // beads in ascending order.
      if (frames.size() <= f) frames.resize(f + 1);
      frames[f].push_back(c);
    } else if (tag == "rg" || tag == "sasa") {
      std::size_t f;
      double v;
      // The frame number is discarded because these two series are compared through their means.
      ss >> f >> v;
      (tag == "rg" ? ref.rg : ref.sasa).push_back(v);
    } else if (tag == "bond" || tag == "angle" || tag == "dihedral") {
      std::size_t f, k;
      double v;
      ss >> f >> k >> v;
      auto& frames = ref.terms[tag];
      if (frames.size() <= f) frames.resize(f + 1);
      frames[f].push_back(v);
    }
  }
  return ref;
}

}  // namespace

TEST(MappedTrajectoryPeer, CentresMetricsAndTermsMatchPeers) {
  const fs::path peer = fixtures() / "peer";
  if (!fs::exists(peer / "adk_oplsaa.xtc")) GTEST_SKIP() << "shared fixtures not found";
  const Reference ref = load_reference();
  // The literal 24 in the loops and buffers below relies on this count.
  ASSERT_EQ(ref.beads.size(), 24u);
  char tmpl[] = "/tmp/cg_peer_XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  const fs::path dir = mkdtemp(tmpl);
  // the backbone and side-chain groups of each residue as an index file
  const fs::path ndx = dir / "beads.ndx";
  {
    // The enclosing block closes the stream, so the file is fully written before the reader opens
    // it.
    std::ofstream f(ndx);
    for (std::size_t k = 0; k < ref.beads.size(); ++k) {
      // Even beads are backbone and odd ones side chain, two per residue: k = 5 becomes SC3.
      f << "[ " << (k % 2 ? "SC" : "BB") << k / 2 + 1 << " ]\n";
      // Index files count atoms from one, the reference from zero.
      for (std::uint64_t i : ref.beads[k]) f << i + 1 << ' ';
      f << '\n';
    }
  }
  auto groups = sylo::io::cg_read_ndx_mapping(ndx);
  ASSERT_TRUE(groups) << groups.error().chain();
  CgBeadMapping mapping;
  mapping.bead_names = groups->bead_names;
  for (const auto& g : groups->bead_atoms) mapping.bead_atoms.emplace_back(g.begin(), g.end());
  // Confirms that names and one-based numbers survived the trip through the index file, so later
  // differences come from the mapping itself.
  ASSERT_EQ(mapping.bead_atoms, ref.beads);
  // The first pass checks geometric centres and stops there; the second uses masses and goes on to
  // radius of gyration, surface and bonded terms.
  for (bool weighted : {false, true}) {
    MappedTrajectorySettings s;
    s.path = (peer / "adk_oplsaa.xtc").string();
    s.topology = (peer / "adk_oplsaa.gro").string();
    s.mass_weighted = weighted;
    s.sasa.n_sphere_points = weighted ? 960 : 0;
    // One radius per bead. Together with the probe, each bead is a sphere of 0.3 + 0.26 = 0.56 nm.
    s.sasa.radii_nm = std::vector<double>(24, 0.3);
    s.sasa.probe_radius_nm = 0.26;
    const std::string out = (dir / "mapped.trr").string();
    kelm::cg::BondedTermGroups chain;
    // Every term gets a group of its own, so its values stay apart and can be compared one by one.
    // A chain of 24 beads gives 23 bonds, 22 angles and 21 dihedrals. Adding to k rather than
    // subtracting from the bound keeps the unsigned arithmetic from wrapping.
    for (std::size_t k = 0; k + 1 < 24; ++k) chain.bond_groups.push_back({{{k, k + 1}}, ""});
    for (std::size_t k = 0; k + 2 < 24; ++k)
      chain.angle_groups.push_back({{{k, k + 1, k + 2}}, ""});
    for (std::size_t k = 0; k + 3 < 24; ++k)
      chain.dihedral_groups.push_back({{{k, k + 1, k + 2, k + 3}}, ""});
    auto r = cg_map_trajectory(s.path, out, mapping, s, chain);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->frames_written, 10u);
    auto reader = sylo::io::io_trr_open(out);
    ASSERT_TRUE(reader);
    // Room for 16 frames lets a single read return all ten. Their coordinates lie in one flat
    // array, with bead k of frame f at f * 24 + k.
    auto builder = sylo::core::FrameChunkBuilder::with_capacity(24, 16);
    auto n = (*reader)->read_chunk(16, builder);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 10u);
    const auto& want = ref.centres.at(weighted ? "com" : "cog");
    double worst = 0.0;
    for (std::size_t f = 0; f < 10; ++f)
      for (std::size_t k = 0; k < 24; ++k) {
        const auto& p = builder.coords[f * 24 + k];
        const float got[3] = {p.x, p.y, p.z};
        // Keeps the largest deviation over all 720 components, so one misplaced bead cannot be
        // hidden by an average.
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want[f][k][c]));
      }
    EXPECT_LT(worst, 2e-4) << (weighted ? "center_of_mass" : "center_of_geometry");
    if (!weighted) continue;

    // Rg (nm) and bonded terms on the mass-weighted beads
    double rg_mean = 0.0;
    // The stored radii are in Å and the summary is in nm, hence the division by ten.
    for (double v : ref.rg) rg_mean += v / 10.0;
    rg_mean /= static_cast<double>(ref.rg.size());
    ASSERT_TRUE(r->rg_summary);
    EXPECT_NEAR(r->rg_summary->mean, rg_mean, 1e-5 * rg_mean);
    double sasa_mean = 0.0;
    for (double v : ref.sasa) sasa_mean += v / static_cast<double>(ref.sasa.size());
    ASSERT_TRUE(r->sasa_summary);
    EXPECT_EQ(r->sasa_summary->count, 10u);
    // One percent leaves room for the surface being estimated from a finite set of points.
    EXPECT_NEAR(r->sasa_summary->mean, sasa_mean, 0.01 * sasa_mean);
    // The geometry on the very positions the peer measured on.
    ValueLists bonds(chain.bond_groups.size()), angles(chain.angle_groups.size()),
        dihedrals(chain.dihedral_groups.size());
    // The measuring calls append, so after this loop entry f of every list belongs to frame f.
    for (std::size_t f = 0; f < 10; ++f) {
      MappedCoords p;
      for (const auto& c : ref.centres.at("com")[f])
        p.push_back({static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
      cg_measure_bonds(bonds, chain.bond_groups, p);
      cg_measure_angles(angles, chain.angle_groups, p);
      cg_measure_dihedrals(dihedrals, chain.dihedral_groups, p);
    }
    const std::pair<const char*, const ValueLists*> kinds[] = {
        {"bond", &bonds}, {"angle", &angles}, {"dihedral", &dihedrals}};
    for (const auto& [kind, values] : kinds) {
      const auto& want_terms = ref.terms.at(kind);
      double worst_term = 0.0;
      for (std::size_t k = 0; k < values->size(); ++k)
        for (std::size_t f = 0; f < 10; ++f) {
          // Our values are indexed by term and then frame, the reference by frame and then term.
          // If a term had been skipped in some frame its list would be short and at() would throw.
          double d = std::abs((*values)[k].at(f) - want_terms[f][k]);
          // Dihedrals wrap around: 179.99999 and -179.99999 differ by 359.99998 as numbers but by
          // 0.00002 as angles.
          if (std::string(kind) == "dihedral") d = std::min(d, 360.0 - d);
          worst_term = std::max(worst_term, d);
        }
      EXPECT_LT(worst_term, 1e-4) << kind;
    }
    // and the extraction's own series agree with them up to the centres' rounding
    EXPECT_NEAR(r->bond_series[0].values[0], bonds[0][0], 1e-4);
  }
  fs::remove_all(dir);
}

TEST(MappedTrajectoryPeer, WatersMadeWholeMatchPeer) {
  const fs::path engine = fixtures() / "engine";
  if (!fs::exists(engine / "md.xtc")) GTEST_SKIP() << "shared fixtures not found";
  auto gro = kelm::structure::structure_read_file((engine / "box.gro").string());
  ASSERT_TRUE(gro);
  char tmpl[] = "/tmp/cg_water_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  // topology with CONECT records: O bonded to both hydrogens of its water
  const std::string pdb = (dir / "water.pdb").string();
  {
    std::ofstream f(pdb);
    // Relies on the atoms coming in triples of oxygen and two hydrogens, since the element is
    // taken from i % 3. The residue number is cut to four digits to stay within its fixed column.
    for (std::size_t i = 0; i < gro->atoms.size(); ++i) {
      const auto& a = gro->atoms[i];
      f << fmt::format(
          "ATOM  {:5d} {:<4s} SOL A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2s}\n",
          i + 1, a.name, (i / 3 + 1) % 10000, a.coords[0], a.coords[1], a.coords[2],
          i % 3 ? "H" : "O");
    }
    // One record per water with one-based serials: o = 3 writes atoms 4, 5 and 6.
    for (std::size_t o = 0; o < gro->atoms.size(); o += 3)
      f << fmt::format("CONECT{:5d}{:5d}{:5d}\n", o + 1, o + 2, o + 3);
    f << "END\n";
  }
  std::map<std::pair<std::size_t, std::size_t>, std::array<double, 3>> want;
  {
    std::ifstream in(fs::path(KELM_CG_REFERENCE_DIR) / "cg_map_water.txt");
    std::string tag;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::size_t f, k;
      std::array<double, 3> c;
      // The reads are chained, so a line with another tag or a missing number stores nothing.
      if (ss >> tag && tag == "water" && ss >> f >> k >> c[0] >> c[1] >> c[2]) want[{f, k}] = c;
    }
  }
  // 21 frames of 30 beads. An absent reference file would leave the map empty and stop the test
  // here.
  ASSERT_EQ(want.size(), 21u * 30u);
  CgBeadMapping mapping;
  for (std::uint64_t k = 0; k < 30; ++k) {
    mapping.bead_names.push_back("W");
    mapping.bead_atoms.push_back({3 * k, 3 * k + 1, 3 * k + 2});
  }
  MappedTrajectorySettings s;
  s.path = (engine / "md.xtc").string();
  s.topology = pdb;
  s.mass_weighted = true;
  // A water split by the boundary would otherwise average to a point far from its atoms. With a 22
  // Å box and oxygen at 21.9, a hydrogen at 0.5 has to count as 22.5.
  s.make_whole = true;
  s.sasa.n_sphere_points = 0;
  const std::string out = (dir / "w.trr").string();
  auto r = cg_map_trajectory(s.path, out, mapping, s, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->frames_written, 21u);
  auto reader = sylo::io::io_trr_open(out);
  ASSERT_TRUE(reader);
  auto builder = sylo::core::FrameChunkBuilder::with_capacity(30, 32);
  ASSERT_EQ(*(*reader)->read_chunk(32, builder), 21u);
  double worst = 0.0;
  for (std::size_t f = 0; f < 21; ++f)
    for (std::size_t k = 0; k < 30; ++k) {
      const auto& p = builder.coords[f * 30 + k];
      const double got[3] = {p.x, p.y, p.z};
      for (int c = 0; c < 3; ++c) {
        double d = got[c] - want.at({f, k})[c];
        // A centre may come out in a neighbouring box image: a difference of 21.9995 rounds to one
        // box length and leaves -0.0005.
        d -= std::round(d / 22.0) * 22.0;  // equal up to box vectors
        worst = std::max(worst, std::abs(d));
      }
    }
  EXPECT_LT(worst, 1e-3);
  fs::remove_all(dir);
}
}  // namespace mapped_peer_test

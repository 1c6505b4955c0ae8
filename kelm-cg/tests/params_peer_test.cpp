// Exclusion pairs, bead angles and dihedrals and ring helpers against values
// stored from networkx, MDAnalysis, shapely and NumPy
// (tests/python/reference/make_cg_params_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kelm/cg/geometry/ring_lists.hpp"
#include "kelm/cg/fit/bonded_parameters.hpp"
#include "kelm/cg/params/itp_sections.hpp"
#include "kelm/cg/source/mapping_result.hpp"

namespace params_peer_test {

using namespace kelm::cg;

namespace {

// The space after the tag is part of the match, so a tag that merely begins with the same letters
// is not picked up. A missing file is reported here without stopping the test and yields an empty
// list, which the callers catch through their size assertions.
std::vector<std::string> peer_lines(std::string_view tag) {
  std::ifstream file(std::filesystem::path(KELM_CG_REFERENCE_DIR) / "cg_params_peers.txt");
  EXPECT_TRUE(file) << "cg_params_peers.txt missing";
  std::vector<std::string> out;
  for (std::string line; std::getline(file, line);)
    if (line.starts_with(std::string(tag) + " ")) out.push_back(line.substr(tag.size() + 1));
  return out;
}

// Takes three numbers per bead and leaves the stream at the reference values that follow, so
// callers must read those afterwards from the same stream.
CgMappingResult beads_at(std::istringstream& in, int n) {
  CgMappingResult m;
  for (int i = 0; i < n; ++i) {
    SourceBead b;
    b.index = static_cast<std::uint64_t>(i);
    for (float& c : b.coord) in >> c;
    m.beads.push_back(b);
  }
  return m;
}

}  // namespace

// A row holds n, hops and m, then m bonds, then k and k expected pairs. Each count has to be read
// before its list can be sized.
TEST(ParamsPeers, ExplicitNhopMatchesNetworkxShortestPaths) {
  const auto lines = peer_lines("nhop");
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::uint64_t n, hops, m, k;
    in >> n >> hops >> m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds(m);
    for (auto& [u, v] : bonds) in >> u >> v;
    in >> k;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected(k);
    for (auto& [i, j] : expected) in >> i >> j;
    // Whole vectors are compared, so the pairs must also come out in the stored order.
    EXPECT_EQ(itp_exclusion_pairs(n, bonds, {"explicit_nhop", hops}), expected) << line;
  }
}

TEST(ParamsPeers, BeadAnglesAndDihedralsMatchNumpyAndMdanalysis) {
  const auto angles = peer_lines("angle");
  const auto dihedrals = peer_lines("dihedral");
  ASSERT_EQ(angles.size(), 20u);
  ASSERT_EQ(dihedrals.size(), 20u);
  for (const auto& line : angles) {
    std::istringstream in(line);
    const auto model = beads_at(in, 3);
    double numpy, mda;
    in >> numpy >> mda;
    const std::uint64_t members[] = {0, 1, 2};
    const auto v = cg_source_bead_term_sample(ReferenceTargetKind::Angle, members, model);
    ASSERT_TRUE(v);
    // This tolerance is relative, about 9e-9 at 90 degrees, while the MDAnalysis value gets a
    // fixed and much wider 1e-3.
    EXPECT_NEAR(*v, numpy, 1e-10 * std::abs(numpy)) << line;
    EXPECT_NEAR(*v, mda, 1e-3) << line;
  }
  for (const auto& line : dihedrals) {
    std::istringstream in(line);
    const auto model = beads_at(in, 4);
    double numpy, mda;
    in >> numpy >> mda;
    const std::uint64_t members[] = {0, 1, 2, 3};
    const auto v = cg_source_bead_term_sample(ReferenceTargetKind::Dihedral, members, model);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, numpy, 1e-10 * std::abs(numpy)) << line;
    EXPECT_NEAR(*v, mda, 1e-3) << line;
  }
}

TEST(ParamsPeers, RingHelpersMatchShapely) {
  // The file is read straight through instead of by tag, because each "closest" row refers to the
  // "rings" row before it.
  std::ifstream file(std::filesystem::path(KELM_CG_REFERENCE_DIR) / "cg_params_peers.txt");
  ASSERT_TRUE(file);
  std::vector<VertexRing> rings;
  std::vector<std::uint64_t> depths;
  int sets = 0, queries = 0;
  for (std::string line; std::getline(file, line);) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "rings") {
      std::size_t r;
      in >> r;
      // Clears the previous set, so no ring of it can leak into the next queries.
      rings.assign(r, {});
      for (auto& ring : rings) {
        std::size_t m;
        in >> m;
        ring.resize(m);
        for (auto& p : ring) in >> p[0] >> p[1];
      }
      std::vector<std::uint64_t> expected(r);
      for (auto& d : expected) in >> d;
      // The depths are kept beyond this row: the closest-point queries need them along with the
      // rings.
      depths = ring_nesting_depths(rings);
      EXPECT_EQ(depths, expected) << line;
      ++sets;
    } else if (tag == "closest") {
      Point2f q;
      double x, y;
      in >> q[0] >> q[1] >> x >> y;
      const Point2f p = closest_outer_ring_point(q, rings, depths);
      // Single precision on coordinates up to ~100 Å.
      EXPECT_NEAR(p[0], x, 1e-4) << line;
      EXPECT_NEAR(p[1], y, 1e-4) << line;
      ++queries;
    }
  }
  // Rows with other tags are skipped silently, so without these two counts a file lacking the ring
  // rows would pass.
  EXPECT_EQ(sets, 6);
  EXPECT_EQ(queries, 30);
}
}  // namespace params_peer_test

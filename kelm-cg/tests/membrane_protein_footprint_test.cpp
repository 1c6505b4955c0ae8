/*
 * Checks two functions that turn placed proteins into leaflet geometry: the exclusion zones around
 * boundary beads and the area proteins take from a leaflet. A test writes atoms to a PDB file in a
 * temporary directory, wraps its path in a JSON protein entry, and passes that in an array with
 * membrane settings and a leaflet. Results come back as a value or an error text, so most checks
 * dereference them directly. The directory object has to outlive the calls, because the
 * coordinates are read through the path.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "kelm/cg/membrane/protein_footprint.hpp"
#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"

namespace kelm::cg::membrane_protein_footprint_test {
namespace {

using common::JsonValue;
using Atom = std::array<float, 3>;

// Dereferences the parse result unchecked, so the text must be valid JSON.
JsonValue parse(const std::string& text) { return *common::json_parse(text); }

// Coordinates sit in fixed eight-character columns with three decimals, so 11.32 becomes "
// 11.320". The stream closes on return, which means the file is complete before a footprint
// function opens it.
std::string write_pdb(const sylo::testing::TempDir& dir, const std::string& name,
                      const std::vector<Atom>& atoms) {
  const std::string path = (dir / name).string();
  std::ofstream out(path);
  for (std::size_t i = 0; i < atoms.size(); ++i)
    out << fmt::format(
        "ATOM  {:5d}  BB  ALA A{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00           C\n", i + 1,
        i + 1, atoms[i][0], atoms[i][1], atoms[i][2]);
  return path;
}

// With no centring, a zero centre and zero rotation, beads stay at the file's coordinates, and the
// tests can compare against them. Doubled braces are literal braces to fmt.
std::string protein(const std::string& name, const std::string& path, int count = 1) {
  return fmt::format(
      R"({{"name": "{}", "count": {}, "coordinates": "{}", "placement": {{"center_method": "none",
        "center_angstrom": [0, 0, 0], "rotate_degrees_xyz": [0, 0, 0]}}}})",
      name, count, path);
}

const JsonValue kUpper = parse(R"({"side": "upper", "regions": []})");
const JsonValue kLower = parse(R"({"side": "lower", "regions": []})");

TEST(ProteinFootprint, SlabMembershipAndSelection) {
  sylo::testing::TempDir dir;
  // Heights against z0 = 10: mid-plane (both), +1.32 (upper only), -1.32
  // (lower only), far above (neither).
  const std::string p =
      write_pdb(dir, "p.pdb", {{0, 0, 10}, {1, 0, 11.32f}, {2, 0, 8.68f}, {3, 0, 40}});
  const std::string q = write_pdb(dir, "q.pdb", {{5, 5, 10}});
  const JsonValue prots = parse("[" + protein("P", p) + "," + protein("Q", q, 3) + "]");
  const JsonValue named = parse(R"({"center_z_angstrom": 10, "protein_boundary": {"protein": "P",
        "bead_exclusion_radius_angstrom": 2}})");
  const auto up = protein_boundary_bead_zones(named, kUpper, prots);
  ASSERT_TRUE(up);
  // The beads at heights 0 and +1.32 qualify, in file order, so index 1 is the bead at x = 1. For
  // the lower leaflet index 1 is the one at x = 2.
  ASSERT_EQ(up->size(), 2u);
  EXPECT_EQ((*up)[0].name, "protein-boundary:P:bead");
  EXPECT_EQ((*up)[1].center_angstrom, (Point2f{1, 0}));
  EXPECT_EQ((*up)[1].radius_angstrom, 2.0f);
  const auto down = protein_boundary_bead_zones(named, kLower, prots);
  ASSERT_EQ(down->size(), 2u);
  EXPECT_EQ((*down)[1].center_angstrom, (Point2f{2, 0}));
  // Only Q counts: one bead, a disc of 0.2 Å, three copies.
  EXPECT_NEAR(*leaflet_protein_footprint_area(named, kUpper, prots), 3 * 3.1415927f * 0.04f, 1e-6f);
  const JsonValue unnamed = parse(
      R"({"center_z_angstrom": 10, "protein_boundary": {"bead_exclusion_radius_angstrom": 2}})");
  // With no protein named, all of them form the boundary and none is left for the footprint. The
  // zones are P's two upper beads plus Q's one; Q's count of 3 does not multiply them.
  EXPECT_EQ(*leaflet_protein_footprint_area(unnamed, kUpper, prots), 0.0f);
  EXPECT_EQ(protein_boundary_bead_zones(unnamed, kUpper, prots)->size(), 3u);
  const JsonValue off = parse(
      R"({"center_z_angstrom": 10, "protein_boundary": {"bead_exclusion_radius_angstrom": 0}})");
  EXPECT_TRUE(protein_boundary_bead_zones(off, kUpper, prots)->empty());
  // Without a boundary every protein counts: P's two upper beads 1 Å apart.
  const JsonValue plain = parse(R"({"center_z_angstrom": 10})");
  // P's two discs of radius 0.2 count with the strip between them: 0.126 + 2 * 0.2 * 1 = 0.526. Q
  // adds 3 * 0.126.
  EXPECT_NEAR(*leaflet_protein_footprint_area(plain, kUpper, prots),
              (3.1415927f * 0.04f + 0.4f * 1.0f) + 3 * 3.1415927f * 0.04f, 1e-5f);
  const JsonValue holed =
      parse(R"({"side": "upper", "regions": [{"role": "hole", "geometry": {"shape": "circle",
        "center_angstrom": [50, 50], "radius_angstrom": 1}}]})");
  // A hole region brings the footprint to zero, even though this one at (50, 50) is far from every
  // bead.
  EXPECT_EQ(*leaflet_protein_footprint_area(plain, holed, prots), 0.0f);
}

TEST(ProteinFootprint, Errors) {
  sylo::testing::TempDir dir;
  const std::string p = write_pdb(dir, "p.pdb", {{0, 0, 0}});
  const JsonValue bad = parse(fmt::format(R"([{{"name": "P", "count": 1, "coordinates": "{}",
        "placement": {{"center_method": "middle", "center_angstrom": [0, 0, 0], "rotate_degrees_xyz": [0, 0, 0]}}}}])",
                                          p));
  EXPECT_EQ(leaflet_protein_footprint_area(parse("{}"), kUpper, bad).error(),
            "protein P placement center_method must be cog or none, got middle");
  const JsonValue missing = parse("[" + protein("P", (dir / "none.pdb").string()) + "]");
  EXPECT_FALSE(leaflet_protein_footprint_area(parse("{}"), kUpper, missing));
  // An entry without coordinates is no error: it adds nothing, whatever its count.
  EXPECT_EQ(
      *leaflet_protein_footprint_area(parse("{}"), kUpper, parse(R"([{"name": "P", "count": 2}])")),
      0.0f);
}

}  // namespace
}  // namespace kelm::cg::membrane_protein_footprint_test

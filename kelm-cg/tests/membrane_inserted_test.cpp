/*
 * Checks how copies of an inserted component get their centres, and how placement and footprint
 * settings turn into JSON. The placement tests build a component from JSON text, put it in a cubic
 * box with optional blocking beads, and compare centres, spacing, candidate counts or the exact
 * error text. The form tests compare whole JSON strings, so key order and number formatting are
 * part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelm/cg/membrane/inserted.hpp"
#include "kelm/common/json_read.hpp"

namespace kelm::cg::membrane_inserted_test {
namespace {

using common::JsonValue;

// The parse result is dereferenced unchecked, so centre must be the text of a valid JSON array.
JsonValue component(int count, const std::string& centre = "[0,0,0]") {
  return *common::json_parse(R"({"name":"pep","count":)" + std::to_string(count) +
                             R"(,"placement":{"center_angstrom":)" + centre + "}}");
}

BuildSystem box(float edge) {
  BuildSystem s;
  s.box_size_angstrom = {edge, edge, edge};
  return s;
}

float dist(const Vec3f& a, const Vec3f& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

TEST(InsertedPlacement, TrivialCases) {
  const std::vector<Vec3f> offsets{{2, 0, 0}};
  const std::vector<PlacedBead> blocker{{"X", "X", 1, 0, {1, 2, 3}, 1}};
  // One copy goes straight to the requested centre, even with a blocker bead on that very point,
  // and no spacing is reported.
  auto one = place_inserted_component(component(1, "[1,2,3]"), box(50), blocker, offsets,
                                      InsertedWording::Protein);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->centres, (std::vector<Vec3f>{{1, 2, 3}}));
  EXPECT_FALSE(one->min_spacing_angstrom);
  // With no bead offsets there is nothing to keep apart, so all three copies share the centre.
  auto bare =
      place_inserted_component(component(3, "[1,2,3]"), box(50), {}, {}, InsertedWording::Protein);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->centres.size(), 3u);
  EXPECT_EQ(bare->centres[2], (Vec3f{1, 2, 3}));
}

TEST(InsertedPlacement, DeterministicGridFillsOutwards) {
  const std::vector<Vec3f> offsets{{2, 0, 0}, {-2, 0, 0}};
  const std::vector<PlacedBead> lipid{{"L", "C", 1, 0, {0, 0, 0}, 1}};
  auto r = place_inserted_component(component(4), box(60), lipid, offsets, InsertedWording::Flood);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->centres.size(), 4u);
  // The spacing is twice the sum of 2.64 and the farthest bead offset: 2 * (2.64 + 2) = 9.28.
  EXPECT_FLOAT_EQ(*r->min_spacing_angstrom, 9.28f);
  EXPECT_GT(r->initial_candidate_count, 0u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(dist(r->centres[i], {0, 0, 0}), 4.64f);
    for (std::size_t j = i + 1; j < 4; ++j) EXPECT_GE(dist(r->centres[i], r->centres[j]), 4.0f);
  }
  // Ties: lower z first.
  EXPECT_LE(r->centres[0][2], r->centres[1][2]);
}

TEST(InsertedPlacement, SeededRandomAndFailure) {
  BuildSystem s = box(80);
  s.placement.mode = "seeded";
  s.placement.candidate_source = "random";
  s.placement.random_seed = 5;
  const std::vector<Vec3f> offsets{{1.5f, 0, 0}};
  auto r = place_inserted_component(component(5), s, {}, offsets, InsertedWording::Protein);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->centres.size(), 5u);
  EXPECT_EQ(r->initial_candidate_count, r->final_candidate_count);
  EXPECT_FLOAT_EQ(*r->min_spacing_angstrom, 2.0f * (2.64f + 1.5f));
  auto again = place_inserted_component(component(5), s, {}, offsets, InsertedWording::Protein);
  // Exact float equality: the same seed, component and box must reproduce the centres bit for bit.
  EXPECT_EQ(r->centres, again->centres);

  const std::vector<Vec3f> wide{{10, 0, 0}};
  // The spacing here would be 2 * (2.64 + 10) = 25.28 Å against a box edge of 15 Å, so two copies
  // do not fit.
  auto small = place_inserted_component(component(2), box(15), {}, wide, InsertedWording::Protein);
  ASSERT_FALSE(small);
  EXPECT_EQ(
      small.error(),
      "inserted protein component pep could not place 2 non-overlapping copies in the system box");
  auto flood = place_inserted_component(component(2), s.box_size_angstrom[0] ? box(15) : box(15),
                                        {}, wide, InsertedWording::Flood);
  // Same failure as above; InsertedWording changes the message, not the outcome.
  EXPECT_EQ(
      flood.error(),
      "inserted component pep could not flood-place 2 non-overlapping copies in the system box");
}

TEST(InsertedForms, PlacementAndFootprintValues) {
  using common::json_write_compact;
  EXPECT_EQ(
      json_write_compact(cg_inserted_placement_to_value({})),
      R"({"center_angstrom":[0.0,0.0,0.0],"center_method":"cog","orientation":"fixed","rotate_degrees_xyz":[0.0,0.0,0.0]})");
  InsertedPlacement p;
  p.center_angstrom = {1.5f, 2, 0.1f};
  p.rotate_degrees_xyz = {INFINITY, 0, 0};
  // Infinity has no JSON number and becomes null; 0.1f is widened to double, which exposes its
  // digits.
  EXPECT_EQ(
      json_write_compact(cg_inserted_placement_to_value(p)),
      R"({"center_angstrom":[1.5,2.0,0.10000000149011612],"center_method":"cog","orientation":"fixed","rotate_degrees_xyz":[null,0.0,0.0]})");
  EXPECT_EQ(json_write_compact(cg_component_footprint_to_value(ComponentFootprint{})),
            R"({"buffer_angstrom":5.0,"center_angstrom":null,"radius_angstrom":null})");
  EXPECT_EQ(json_write_compact(cg_component_footprint_to_value(std::nullopt)), "null");
  // Keys absent from the input keep their defaults, here center_method.
  const auto back = inserted_placement_from_value(
      *common::json_parse(R"({"center_angstrom":[1,2,3],"orientation":"seeded_random"})"));
  EXPECT_EQ(back.center_angstrom, (Vec3f{1, 2, 3}));
  EXPECT_EQ(back.orientation, "seeded_random");
  EXPECT_EQ(back.center_method, "cog");
}

}  // namespace
}  // namespace kelm::cg::membrane_inserted_test

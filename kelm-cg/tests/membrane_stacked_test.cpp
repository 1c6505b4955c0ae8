/*
 * Checks the step that turns stacked_membranes in a request into plain membranes, solvent zones
 * and a box height. stack() wraps layer text into a request, expand() reads it and runs
 * build_expand_stacked_membranes, and num() and arr() pick values out of the resulting JSON.
 * Expected heights follow from one test membrane 50 A thick. The last test uses the optional
 * origins list, with which stacked_source_pointers turns paths in the expanded request back into
 * paths in the one given.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelm/cg/records/build.hpp"
#include "kelm/cg/membrane/stacked.hpp"

namespace kelm::cg::membrane_stacked_test {
namespace {

using common::JsonArray;
using common::JsonValue;

// A membrane reaching 25 A above and below its centre (beads at +-10 on the
// 15 A anchor).
const std::string kMembrane =
    R"({"name":"m","leaflets":[{"name":"u","side":"upper","composition":[{"lipid":"X","beads":[{"name":"A","offset_angstrom":[0,0,10]}]}]},)"
    R"({"name":"l","side":"lower","composition":[{"lipid":"X","beads":[{"name":"A","offset_angstrom":[0,0,-10]}]}]}]})";

// `fields` is spliced in front of "layers", so it must be empty or end with a comma. The box is 50
// A high, just the membrane's thickness, so water has to make it grow.
std::string stack(const std::string& fields, const std::string& layers) {
  return R"({"system":{"box_size_angstrom":[60,60,50]},"membranes":[],"stacked_membranes":[{)" +
         fields + R"("layers":)" + layers + "}]}";
}

JsonValue expand(const std::string& text) {
  auto r = cg_read_build_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  auto e = build_expand_stacked_membranes(*r);
  EXPECT_TRUE(e) << (e ? "" : e.error());
  return e ? *e : JsonValue();
}

// std::get throws when the value holds another type, so a wrongly typed field fails the test.
// arr() returns a reference into its argument, so the expanded document must outlive what is taken
// from it.
float num(const JsonValue& v) { return static_cast<float>(std::get<double>(v.storage())); }
const JsonArray& arr(const JsonValue& v) { return std::get<JsonArray>(v.storage()); }

TEST(StackedMembranes, SplitAndBottomPlacement) {
  const std::string layer = R"([{"membrane":)" + kMembrane + R"(,"solvent":{}}])";
  // The distance is measured between surfaces by default: 50 A of membrane plus 40 A of water
  // makes a 90 A box. Split puts the membrane at z = 0 with half of the water on either side.
  const JsonValue split =
      expand(stack(R"("name":"s","pbc":"split","distance_angstrom":[40],)", layer));
  const auto& m = arr(*split.find("membranes"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::get<std::string>(m[0].find("name")->storage()), "s:m");
  EXPECT_FLOAT_EQ(num(*m[0].find("center_z_angstrom")), 0.0f);
  EXPECT_FLOAT_EQ(num(arr(*split.find("system")->find("box_size_angstrom"))[2]), 90.0f);
  const auto& zones = arr(*split.find("environment")->find("solvent")->find("zones"));
  ASSERT_EQ(zones.size(), 2u);
  // The zones run from the membrane's centre to the box faces, 0 to 45 and -45 to 0, so they also
  // span the membrane itself. The last number in a zone's name tells the two halves of a layer's
  // water apart.
  EXPECT_FLOAT_EQ(num(arr(*zones[0].find("box_size_angstrom"))[2]), 45.0f);
  EXPECT_FLOAT_EQ(num(arr(*zones[0].find("center_angstrom"))[2]), 22.5f);
  EXPECT_FLOAT_EQ(num(arr(*zones[1].find("center_angstrom"))[2]), -22.5f);
  EXPECT_FLOAT_EQ(num(arr(*zones[1].find("box_size_angstrom"))[0]), 60.0f);
  EXPECT_EQ(std::get<std::string>(zones[1].find("name")->storage()), "s:solvent:0:1");
  EXPECT_EQ(*split.find("environment")->find("solvent")->find("enabled"), JsonValue(true));

  // Bottom puts the water below: the box spans -45 to 45 and the membrane takes -5 to 45, centre
  // 20. Its one zone reaches from -70, the periodic image of that centre, up to 20, hence height
  // 90 and centre -25. A stack without a name is called after its index.
  const JsonValue bottom = expand(stack(R"("pbc":"bottom","distance_angstrom":[40],)", layer));
  EXPECT_FLOAT_EQ(num(*arr(*bottom.find("membranes"))[0].find("center_z_angstrom")), 20.0f);
  const auto& bz = arr(*bottom.find("environment")->find("solvent")->find("zones"));
  ASSERT_EQ(bz.size(), 1u);
  EXPECT_FLOAT_EQ(num(arr(*bz[0].find("box_size_angstrom"))[2]), 90.0f);
  EXPECT_FLOAT_EQ(num(arr(*bz[0].find("center_angstrom"))[2]), -25.0f);
  EXPECT_EQ(std::get<std::string>(bz[0].find("name")->storage()), "stack_0:solvent:0:0");
}

TEST(StackedMembranes, Errors) {
  const std::string one = R"([{"membrane":)" + kMembrane + "}]";
  const std::string two = R"([{"membrane":)" + kMembrane + R"(},{"membrane":)" + kMembrane + "}]";
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {
           Case{stack("", "[]"), "stacked_membranes[0].layers cannot be empty"},
           Case{stack(R"("pbc":"top",)", one), "stacked_membranes[0].pbc must be split or bottom"},
           Case{stack(R"("distance_angstrom":[1,2,3],)", two),
                "stacked_membranes[0].distance_angstrom must contain either one value or one value "
                "per stacked layer"},
           Case{stack(R"("distance_angstrom":[0],)", one),
                "stacked_membranes[0].distance_angstrom values must be finite and > 0"},
           Case{stack(R"("distance_type":["surface","center","center"],)", two),
                "stacked_membranes[0].distance_type must contain either one value or one value per "
                "stacked layer"},
           Case{stack(R"("distance_angstrom":[30],"distance_type":["center"],)", two),
                "stacked_membranes[0].distance_angstrom[0] must exceed neighboring leaflet extent "
                "when distance_type is center"},
           Case{stack(R"("distance_type":["Surface"],)", one),
                "stacked_membranes[0].distance_type[0] must be surface or center, got Surface"},
       }) {
    // The reader must accept the text, so that the refusal comes from the expansion. In the centre
    // case, 30 A is less than the 25 + 25 A that the two facing leaflets take up.
    auto r = cg_read_build_request(c.text);
    ASSERT_TRUE(r) << c.text;
    auto e = build_expand_stacked_membranes(*r);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.message);
  }
  // Without stacks the request comes back as it was; a layer without solvent adds no zone.
  auto plain =
      cg_read_build_request(R"({"system":{"box_size_angstrom":[60,60,500]},"membranes":[]})");
  EXPECT_EQ(*build_expand_stacked_membranes(*plain), *plain);
  const JsonValue tall = expand(
      R"({"system":{"box_size_angstrom":[60,60,500]},"membranes":[],"stacked_membranes":[{"layers":)" +
      one + "}]}");
  // A box already taller than the stack keeps its height. The solvent section is still written,
  // but switched off.
  EXPECT_FLOAT_EQ(num(arr(*tall.find("system")->find("box_size_angstrom"))[2]), 500.0f);
  EXPECT_EQ(*tall.find("environment")->find("solvent")->find("enabled"), JsonValue(false));
}

// Each membrane and zone a stack adds is traced to the layer it copies, after
// what the request held already; pointers into them turn into the layer's.
TEST(StackedMembranes, OriginsOfWhatStacksAdd) {
  const std::string layers = R"([{"membrane":)" + kMembrane + R"(,"solvent":{}},{"membrane":)" +
                             kMembrane + R"(},{"membrane":)" + kMembrane + R"(,"solvent":{}}])";
  // The request's own membrane and zone keep index 0, so the added ones start at 1. Split gives
  // the first layer two zones, the layer without solvent gives none and the third gives one, so
  // zones 1 and 2 share a source.
  auto r = cg_read_build_request(
      R"({"system":{"box_size_angstrom":[60,60,50]},"membranes":[)" + kMembrane +
      R"(],"environment":{"solvent":{"zones":[{"name":"z"}]}},"stacked_membranes":[{"pbc":"split","layers":)" +
      layers + "}]}");
  ASSERT_TRUE(r);
  std::vector<StackedOrigin> origins;
  ASSERT_TRUE(build_expand_stacked_membranes(*r, &origins));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/membranes/1", "/stacked_membranes/0/layers/0/membrane"},
      {"/membranes/2", "/stacked_membranes/0/layers/1/membrane"},
      {"/membranes/3", "/stacked_membranes/0/layers/2/membrane"},
      {"/environment/solvent/zones/1", "/stacked_membranes/0/layers/0/solvent"},
      {"/environment/solvent/zones/2", "/stacked_membranes/0/layers/0/solvent"},
      {"/environment/solvent/zones/3", "/stacked_membranes/0/layers/2/solvent"},
  };
  ASSERT_EQ(origins.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(std::pair(origins[i].expanded, origins[i].source), want[i]) << i;
  // Both paths in the message are replaced, not just the one at its start.
  EXPECT_EQ(stacked_source_pointers(
                "/membranes/2/leaflets/1/side upper repeats the side of /membranes/2/leaflets/0",
                origins),
            "/stacked_membranes/0/layers/1/membrane/leaflets/1/side upper repeats the side of "
            "/stacked_membranes/0/layers/1/membrane/leaflets/0");
  // The request's own entries, and indices that only begin alike, stay as they are.
  for (std::string_view text :
       {"/membranes/0/name", "/membranes/10", "/environment/solvent/zones/0/species/0/name",
        "/environment/solvent/zones/12"})
    EXPECT_EQ(stacked_source_pointers(text, origins), text);
  EXPECT_EQ(stacked_source_pointers("/environment/solvent/zones/3/species/1/name", origins),
            "/stacked_membranes/0/layers/2/solvent/species/1/name");
}

}  // namespace
}  // namespace kelm::cg::membrane_stacked_test

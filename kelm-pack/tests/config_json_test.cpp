// The packing job read from JSON text.
#include <gtest/gtest.h>

#include "kelm/pack/config.hpp"

namespace config_json_test {

using namespace kelm::pack;

namespace {

// The two fragments are bare members without outer braces, so the helpers below can join them with
// commas into a larger object.
const std::string kBox = R"("box": {"size": [10, 10, 10]})";
const std::string kS = R"("structures": [{"path": "w.pdb"}])";

// Returns "ok" for text that reads, so a case that was expected to fail shows up as a plain
// mismatch, and the error is touched only when there is one.
std::string msg(std::string_view text) {
  auto r = pack_config_from_json(text);
  return r ? std::string("ok") : r.error().message;
}

// The extra member comes after a complete box and structures, so an error in the result is due to
// the extra text. It must not be empty, because a comma is already written before it.
std::string with(std::string_view extra) {
  return "{" + kBox + "," + kS + "," + std::string(extra) + "}";
}
// The argument lands inside the constraints array of one structure, so it may be one object or
// several separated by commas, as ConstraintForms passes them.
std::string shape(std::string_view c) {
  return "{" + kBox + R"(,"structures": [{"path": "w", "constraints": [)" + std::string(c) + "]}]}";
}

}  // namespace

TEST(PackConfigJson, ReadsBothFormsWithDefaults) {
  // In the object form, "writecrd" fills write_crd, output may be a list of path, format and
  // scale, and a null seed reads as no seed. Keys left out take the defaults checked below.
  auto c = pack_config_from_json("{" + kBox + "," + kS +
                                 R"(, "tolerance": 3, "writecrd": "x.crd", "min_distance": 2,
        "output": ["o.gro", "gro", 10], "seed": null})");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->add_box_sides);
  EXPECT_TRUE(c->avoid_overlap);
  EXPECT_FALSE(c->check);
  EXPECT_FALSE(c->seed);
  EXPECT_EQ(*c->min_distance, 2.0f);
  EXPECT_EQ(*c->write_crd, "x.crd");
  EXPECT_EQ(c->output->format, "gro");
  EXPECT_EQ(*c->output->scale, 10.0f);
  EXPECT_EQ(c->box.shape, "orthorhombic");
  const auto& s = c->structures[0];
  EXPECT_EQ(s.count, 1u);
  EXPECT_TRUE(s.rotate && s.center && s.connect);
  // The array form goes by position: the box is size then shape, and a structure is path then
  // count. Trailing values may be left out, so 2 of the 47 top-level values are enough here. The
  // shape stays "Cubic" as written, since reading does not normalise it.
  auto a = pack_config_from_json(R"([[[1, 2, 3], "Cubic"], [["p", 4]]])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->box.shape, "Cubic");
  EXPECT_EQ(a->structures[0].count, 4u);
}

TEST(PackConfigJson, ReaderMessages) {
  // Some cases also fix which fault is told first. A box without size is refused before the absent
  // structures are noticed, and a constraint with a malformed center but no mode reports the mode.
  // A list that is too long gives "trailing characters" for translate but "invalid length 4" for a
  // constraint's center. An alias counts as the same field, so write_crd beside writecrd is a
  // duplicate.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{}", "missing field `box`"},
      {"{" + kBox + "}", "missing field `structures`"},
      {"[]", "invalid length 0, expected an array of 47 values"},
      {R"([{"size": [1, 1, 1]}])", "invalid length 1, expected an array of 47 values"},
      {with(R"("add_box_sides": null)"), "invalid type: null, expected a boolean"},
      {with(R"("seed": -1)"), "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {with(R"("maxit": 2.5)"), "invalid type: floating point `2.5`, expected an integer from 0 to 18446744073709551615"},
      {with(R"("pbc": [0, 0, 0, 1, 1, 1])"), "invalid type: array, expected a boolean"},
      {with(R"("pbc_min": [0, 0])"), "invalid length 2, expected an array of length 3"},
      {with(R"("seed": 1, "seed": 2)"), "duplicate field `seed`"},
      {with(R"("write_crd": "a", "writecrd": "b")"), "duplicate field `write_crd`"},
      {"{" + kBox + "," + kS + "} x", "trailing characters"},
      {R"({"box": {"shape": "cubic"}})", "missing field `size`"},
      {R"({"box": 7})", "invalid type: integer `7`, expected an object"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "count": -1}]})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "format": "a", "filetype": "b"}]})",
       "duplicate field `format`"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "resnumbers": 3000000000}]})",
       "invalid value: integer `3000000000`, expected an integer from -2147483648 to 2147483647"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "translate": [1, 2, 3, 4]}]})",
       "trailing characters"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "rot_bounds": [[0, 1], [0, 1]]}]})",
       "invalid length 2, expected an array of length 3"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "atom_constraints": [[[1]]]}]})",
       "invalid length 1, expected an array of 2 values"},
      {"{" + kBox + R"(, "structures": [{"path": "p", "atom_overrides": [{"radius": 1}]}]})",
       "missing field `indices`"},
      {shape(R"({"shape": 7, "mode": "inside"})"),
       "invalid value: integer `7`, expected a variant index from 0 to 6"},
      {shape(R"({"shape": -1, "mode": "inside"})"),
       "invalid type: integer `-1`, expected the name or index of a variant"},
      {shape(R"({"shape": "Sphere", "mode": "inside"})"),
       "unknown variant `Sphere`, expected one of `box`, `cube`, `sphere`, `ellipsoid`, "
       "`cylinder`, `plane`, `xygauss`"},
      {shape(R"({"center": 1})"), "missing field `mode`"},
      {shape(R"({"mode": "INSIDE", "shape": "box"})"),
       "unknown variant `INSIDE`, expected one of `inside`, `outside`, `above`, `below`, `over`"},
      {shape(R"({"mode": 1, "shape": "box"})"), "expected value"},
      {shape(R"({"mode": "inside", "mode": "inside"})"), "duplicate field `mode`"},
      {shape(R"({"mode": "inside", "shape": "sphere", "center": [1, 2], "radius": 1})"),
       "invalid length 2, expected an array of length 3"},
      {shape(R"({"mode": "inside", "shape": "sphere", "center": [1, 2, 3, 4], "radius": 1})"),
       "invalid length 4, expected an array of length 3"},
      {shape(R"({"mode": "inside", "shape": "xygauss", "center": [0, 0], "sigma": [1, 1]})"),
       "missing field `z0`"},
      {shape(
           R"({"mode": "inside", "shape": "sphere", "radius": 1, "radius": 2, "center": [0, 0, 0]})"),
       "duplicate field `radius`"},
  };
  // The input text is streamed so that a failing row can be told from the others.
  for (const auto& [text, expect] : cases) EXPECT_EQ(msg(text), expect) << text;
  // Messages carry the position of the fault.
  EXPECT_EQ(pack_config_from_json("{\n\"seed\": -1}").error().to_string(),
            "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615 at line 2 column 9");
  // Nesting limit of the reader.
  std::string deep = with(R"("x": )" + std::string(130, '[') + std::string(130, ']'));
  // The key x is unknown to the reader, so its 130 nested lists are passed over and the rest of
  // the object still reads.
  EXPECT_EQ(msg(deep), "ok");  // skipped values do not count
}

TEST(PackConfigJson, ConstraintForms) {
  // The first sphere has its radius ahead of its shape, so the fields cannot depend on the shape
  // coming first, and it carries a side that a sphere has no use for. The second names its shape
  // by index (box 0, cube 1, sphere 2) and its mode as an object with a null value. Its radius of
  // 1e39 is beyond the largest float, about 3.4e38.
  auto c = pack_config_from_json(
      shape(R"({"radius": 5, "shape": "sphere", "mode": "inside", "center": [0, 0, 0], "side": 3},
                 {"shape": 2, "mode": {"below": null}, "center": [1, 1, 1], "radius": 1e39})"));
  ASSERT_TRUE(c) << c.error().to_string();
  const auto& cs = c->structures[0].constraints;
  EXPECT_EQ(cs[0].mode, ConstraintMode::Inside);
  // std::get throws if the variant holds another shape, so this line checks the shape as well as
  // the radius.
  EXPECT_EQ(std::get<ShapeSpec::Sphere>(cs[0].shape.value).radius, 5.0f);
  EXPECT_EQ(cs[1].mode, ConstraintMode::Below);
  EXPECT_TRUE(std::isinf(std::get<ShapeSpec::Sphere>(cs[1].shape.value).radius));
  // An infinite radius reads, and validation refuses it.
  EXPECT_EQ(pack_normalize_config(*c).error().to_string(),
            "invalid config: structures[0].constraints must be finite");
}
}  // namespace config_json_test

// The canonical JSON text of a packing configuration.
#include <gtest/gtest.h>

#include <cmath>

#include "kelm/pack/config.hpp"

namespace config_write_test {

using namespace kelm::pack;

namespace {

// On a refused configuration the failure is recorded and an empty string returned, so the caller's
// own checks go on and fail instead of reading a value that is not there.
std::string text(const PackConfig& c) {
  auto t = pack_config_to_json(c);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : std::string();
}

}  // namespace

TEST(PackConfigWrite, MinimalConfigWritesEveryKey) {
  auto c = pack_config_from_json(
      R"({"box": {"size": [10, 10, 10]}, "structures": [{"path": "w.pdb"}]})");
  ASSERT_TRUE(c);
  const std::string t = text(*c);
  // The key order is part of the canonical text: box, then structures. Whole numbers in float
  // fields keep a decimal point, so 10 is written as 10.0.
  EXPECT_TRUE(
      t.starts_with(R"({"box":{"size":[10.0,10.0,10.0],"shape":"orthorhombic"},"structures":[)"))
      << t;
  // The raw strings join into one run of text, so this fixes the names, the order and the defaults
  // of a structure's keys together. Unset options are written as null and empty lists as [].
  EXPECT_NE(
      t.find(
          R"({"path":"w.pdb","count":1,"name":null,"topology":null,"restart_from":null,)"
          R"("restart_to":null,"fixed_eulers":null,"chain":null,"changechains":false,"segid":null,)"
          R"("connect":true,"format":null,"rotate":true,"fixed":false,"positions":null,)"
          R"("translate":null,"center":true,"min_distance":null,"resnumbers":null,"maxmove":null,)"
          R"("nloop":null,"nloop0":null,"constraints":[],"radius":null,"fscale":null,)"
          R"("short_radius":null,"short_radius_scale":null,"atom_overrides":[],"atom_constraints":[],)"
          R"("rot_bounds":null}])"),
      std::string::npos)
      << t;
  EXPECT_NE(t.find(R"("add_box_sides":true,)"), std::string::npos);
  EXPECT_NE(t.find(R"("avoid_overlap":true,)"), std::string::npos);
  // Checks the last keys and the closing brace, so nothing may follow output.
  EXPECT_TRUE(t.ends_with(R"("relax_step":null,"write_crd":null,"output":null})")) << t;
}

TEST(PackConfigWrite, NumberFormsAndReadBack) {
  // No validation takes part here: resnumbers of -2 is outside the 0 to 3 that the configuration
  // checks allow, yet it reads and writes. The sphere's side is not a sphere field and must be
  // gone from the output.
  auto c = pack_config_from_json(R"({"box": {"size": [10, 10, 10]}, "structures": [{"path": "w.pdb",
        "resnumbers": -2, "constraints": [{"radius": 5, "shape": "sphere", "mode": "inside", "center": [0, 0, 0],
        "side": 3}], "atom_constraints": [{"indices": [1, 2], "constraint": {"mode": "over", "shape": "xygauss",
        "center": [1, 2], "sigma": [3, 4], "z0": 0.5, "amplitude": -1}}], "atom_overrides": [{"indices": [3],
        "radius": 1.5}], "rot_bounds": [[0, 1], [2, 3], [4, 5]], "positions": [[1, 2, 3]]}],
        "min_distance": 0.1, "precision": 1e-7, "sidemax": 1e13, "discale": 123456789.0,
        "output": {"path": "o", "format": ""}})");
  ASSERT_TRUE(c) << c.error().to_string();
  const std::string t = text(*c);
  // Floats take a short form that reads back to the same value. A float cannot hold 123456789 and
  // stores 123456792 instead, for which 123456790.0 is short enough to identify it. Very large and
  // very small numbers switch to exponents, 1e+13 and 1e-7. An empty format stays an empty string
  // and does not turn into null.
  for (
      const char* piece :
      {R"("min_distance":0.1,)", R"("precision":1e-7,)", R"("sidemax":1e+13,)",
       R"("discale":123456790.0,)", R"("resnumbers":-2,)", R"("iprint1":null,)",
       R"("output":{"path":"o","format":"","scale":null}})",
       R"("constraints":[{"mode":"inside","shape":"sphere","center":[0.0,0.0,0.0],"radius":5.0}])",
       R"("atom_constraints":[{"indices":[1,2],"constraint":{"mode":"over","shape":"xygauss","center":[1.0,2.0],)"
       R"("sigma":[3.0,4.0],"z0":0.5,"amplitude":-1.0}}])",
       R"("atom_overrides":[{"indices":[3],"radius":1.5,"fscale":null,"short_radius":null,"short_radius_scale":null}])",
       R"("rot_bounds":[[0.0,1.0],[2.0,3.0],[4.0,5.0]]})", R"("positions":[[1.0,2.0,3.0]])"})
    EXPECT_NE(t.find(piece), std::string::npos) << piece << "\n" << t;
  auto back = pack_config_from_json(t);
  ASSERT_TRUE(back) << back.error().to_string();
  // Writing, reading and writing again must reproduce the same text.
  EXPECT_EQ(text(*back), t);
}

// JSON has no form for infinity or NaN, so the writer must refuse them and name the field.
TEST(PackConfigWrite, RefusesNonFiniteFloats) {
  auto c =
      pack_config_from_json(R"({"box": {"size": [10, 10, 10]}, "structures": [{"path": "w"}]})");
  ASSERT_TRUE(c);
  // Each check below edits its own copy, so the reported field can only come from that edit.
  auto box = *c;
  box.box.size[1] = INFINITY;
  EXPECT_EQ(pack_config_to_json(box).error(), "box.size is not a finite number");
  auto tol = *c;
  tol.min_distance = NAN;
  EXPECT_EQ(pack_config_to_json(tol).error(), "min_distance is not a finite number");
  auto r = *c;
  // For a value inside lists, the message gives the position in each of them, counted from 0.
  r.structures[0].constraints.push_back(
      {ShapeSpec::Sphere{{0, 0, 0}, INFINITY}, ConstraintMode::Inside});
  EXPECT_EQ(pack_config_to_json(r).error(),
            "structures[0].constraints[0].radius is not a finite number");
}
}  // namespace config_write_test

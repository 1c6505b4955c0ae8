/*
 * Checks how build requests are read from JSON, filled with defaults, validated and described by
 * schemas. Reading and validating are separate stages: the reader reports wrong types, lengths and
 * keys, and the validators then report values out of range, so many tables expect a successful
 * read before the check under test. Records may be written as objects or as arrays in field order,
 * and both forms are covered. Other tests cover the cell vector and leaflet geometry and the
 * positions of record keys. Messages are compared as whole strings, so rewording one or reordering
 * the fields of a record breaks these tests.
 */
#include "kelm/cg/records/build.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_schema.hpp"

namespace contract_build_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

// Cuts the position suffix from the message so the tables need not track columns. A message
// without the suffix is returned whole, and a successful read gives an empty string, which is how
// the tables mark accepted input.
std::string fault(const JsonRecordResult<JsonValue>& r) {
  if (r) return "";
  const auto& m = r.error().message;
  return m.substr(0, m.find(" at line "));
}

// `rest` is pasted straight after the membranes list, so it has to begin with its own comma.
std::string request(const std::string& system, const std::string& rest = "") {
  return R"({"system":)" + system + R"(,"membranes":[])" + rest + "}";
}

TEST(BuildSystem, ReadsWithDefaultsAndWritesSevenKeys) {
  auto sys = json_record_read(kBuildSystemSpec, R"({"box_size_angstrom": [120, 120, 90]})");
  ASSERT_TRUE(sys);
  // Keys come out in alphabetical order, not in field order, and unset optional fields are written
  // as null. The push tolerance shows the 32-bit float nearest 0.01 widened to a double, hence the
  // long decimal.
  EXPECT_EQ(
      json_write_compact(*json_record_to_value(kBuildSystemSpec, *sys)),
      R"({"box_size_angstrom":[120.0,120.0,90.0],"box_type":"orthorhombic","box_vectors_angstrom":null,)"
      R"("force_field":"martini3","pbc":"xyz","placement":{"candidate_source":"grid","edge_push_multiplier":0.5,)"
      R"("lipid_push_multiplier":0.25,"max_steps":100,"mode":"deterministic",)"
      R"("push_tolerance_angstrom":0.009999999776482582,"random_seed":null,"relaxation":true},)"
      R"("unit_cell_angstrom":null})");
  EXPECT_EQ(build_validate_system(build_system_from_value(*sys)), std::nullopt);

  struct Case {
    std::string text, fault;
  };
  const Case cases[] = {
      {"{}", "missing field `box_size_angstrom`"},
      {"[]", "invalid length 3, expected an array of 7 values"},
      {R"(["martini3", "triclinic", "xy"])",
       "invalid length 3, expected an array of 7 values"},
      {R"(["martini3", "triclinic", "xy", [50, 50, 50]])", ""},
      {R"(["martini3", "triclinic", "xy", [50, 50, 50], null, null, {}, 1])",
       "trailing characters"},
      {R"({"box_size_angstrom": [1, 2]})", "invalid length 2, expected an array of length 3"},
      {R"({"box_size_angstrom": [1, 2, 3], "box_vectors_angstrom": [[1, 0, 0], [0, 1, 0]]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"box_size_angstrom": [1, 2, 3], "placement": null})",
       "invalid type: null, expected an object"},
      {R"({"box_size_angstrom": [1, 2, 3], "placement": {"seed": 1}})",
       "unknown field `seed`, expected one of `mode`, `candidate_source`, `random_seed`, "
       "`relaxation`, `max_steps`, "
       "`push_tolerance_angstrom`, `lipid_push_multiplier`, `edge_push_multiplier`"},
      {R"({"box_size_angstrom": [1, 2, 3], "placement": {"random_seed": null, "random_seed": 3}})",
       "duplicate field `random_seed`"},
      {R"({"box_size_angstrom": [1, 2, 3], "box": 1})",
       "unknown field `box`, expected one of `force_field`, `box_type`, `pbc`, "
       "`box_size_angstrom`, "
       "`unit_cell_angstrom`, `box_vectors_angstrom`, `placement`"},
      {R"({"p\u0062c": "xy", "box_size_angstrom": [1, 2, 3]})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault(json_record_read(kBuildSystemSpec, c.text)), c.fault) << c.text;
}

// Each check's message; the first failure wins.
TEST(BuildSystem, SystemChecks) {
  struct Case {
    std::string system, message;
  };
  // These prefixes leave the object open and end in a comma, so each row adds its closing part.
  // The same skewed vectors, with 0.001 off the axis, pass with the triclinic prefix and fail with
  // the orthorhombic one, whose box type comes from the default.
  const std::string tri = R"("box_type": "triclinic", "box_size_angstrom": [50, 50, 50], )";
  const std::string ortho = R"("box_size_angstrom": [50, 50, 50], )";
  // Rows with two faults fix the order of the checks: a zero box length is reported before the bad
  // box type beside it, and `max_steps` before the zero push tolerance. Turning relaxation off
  // skips the step check, so the tolerance is reported instead. The number 1e39 is valid JSON but
  // exceeds the 32-bit float range, which is why it reads without error and then fails as not
  // finite. Angles 10, 10 and 150 cannot close a cell because 10 + 10 is less than 150. For
  // orthorhombic boxes 90.00005 passes as 90 and 90.001 does not.
  const Case cases[] = {
      {R"({"box_size_angstrom": [100, 0, 100], "box_type": "x"})",
       "system.box_size_angstrom values must be finite and > 0"},
      {R"({"box_size_angstrom": [1e39, 1, 1]})",
       "system.box_size_angstrom values must be finite and > 0"},
      {R"({"box_type": "Triclinic", "box_size_angstrom": [1, 1, 1]})",
       "system.box_type must be orthorhombic or triclinic"},
      {R"({"pbc": "yx", "box_size_angstrom": [1, 1, 1]})",
       "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
      {R"({"pbc": "XYZ", "box_size_angstrom": [1, 1, 1]})",
       "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
      {R"({"pbc": "x y", "box_size_angstrom": [1, 1, 1]})",
       "system.pbc must be one of xyz, xy, xz, yz, x, y, z, none"},
      {"{" + tri + R"("unit_cell_angstrom": [50, 0, 50, 90, 90, 90]})",
       "system.unit_cell_angstrom lengths must be finite and > 0"},
      {"{" + tri + R"("unit_cell_angstrom": [50, 50, 50, 90, 90, 180]})",
       "system.unit_cell_angstrom angles must be finite and between 0 and 180 degrees"},
      {"{" + tri + R"("unit_cell_angstrom": [50, 50, 50, 90, 90, 0.00001]})",
       "system.unit_cell_angstrom gamma angle cannot define a stable unit cell"},
      {"{" + tri + R"("unit_cell_angstrom": [10, 10, 10, 10, 10, 150]})",
       "system.unit_cell_angstrom angles cannot define a non-zero volume"},
      {"{" + tri + R"("unit_cell_angstrom": [10, 10, 10, 10, 100, 60]})",
       "system.unit_cell_angstrom angles cannot define a non-zero volume"},
      {"{" + ortho + R"("unit_cell_angstrom": [50, 50, 50, 90, 90, 90.00005]})", ""},
      {"{" + ortho + R"("unit_cell_angstrom": [50, 50, 50, 90, 90, 90.001]})",
       "system.unit_cell_angstrom angles must be 90 for orthorhombic boxes"},
      {"{" + tri + R"("unit_cell_angstrom": [50, 50, 80, 90, 90, 60]})", ""},
      {"{" + tri + R"("box_vectors_angstrom": [[50, 0, 0], [0, 0, 0], [0, 0, 50]]})",
       "system.box_vectors_angstrom vectors must have positive length"},
      {"{" + tri + R"("box_vectors_angstrom": [[50, 0, 0], [0, 50, 0], [50, 50, 0]]})",
       "system.box_vectors_angstrom vectors must define a non-zero volume"},
      {"{" + tri + R"("box_vectors_angstrom": [[50, 0, 0], [0.001, 50, 0], [0, 0, 50]]})", ""},
      {"{" + ortho + R"("box_vectors_angstrom": [[50, 0, 0], [0.001, 50, 0], [0, 0, 50]]})",
       "system.box_vectors_angstrom must be axis-aligned for orthorhombic boxes"},
      {"{" + ortho + R"("placement": {"mode": "random"}})",
       "system.placement.mode must be deterministic or seeded"},
      {"{" + ortho + R"("placement": {"candidate_source": "lattice"}})",
       "system.placement.candidate_source must be grid or random"},
      {"{" + ortho + R"("placement": {"mode": "seeded", "candidate_source": "random"}})",
       "system.placement.random_seed is required when system.placement.mode is seeded"},
      {"{" + ortho + R"("placement": {"candidate_source": "random"}})",
       "system.placement.candidate_source random requires system.placement.mode seeded"},
      {"{" + ortho + R"("placement": {"max_steps": 0, "push_tolerance_angstrom": 0}})",
       "system.placement.max_steps must be > 0 when relaxation is enabled"},
      {"{" + ortho +
           R"("placement": {"max_steps": 0, "relaxation": false, "push_tolerance_angstrom": 0}})",
       "system.placement.push_tolerance_angstrom must be > 0"},
      {"{" + ortho + R"("placement": {"lipid_push_multiplier": -1}})",
       "system.placement.lipid_push_multiplier must be >= 0"},
      {"{" + ortho + R"("placement": {"edge_push_multiplier": -1}})",
       "system.placement.edge_push_multiplier must be >= 0"},
      {"{" + ortho + R"("placement": {"lipid_push_multiplier": 1e39}})",
       "system.placement.lipid_push_multiplier must be finite and >= 0"},
      {"{" + ortho + R"("placement": {"edge_push_multiplier": 1e39}})",
       "system.placement.edge_push_multiplier must be finite and >= 0"},
      {"{" + ortho + R"("placement": {"push_tolerance_angstrom": 1e39}})",
       "system.placement.push_tolerance_angstrom must be finite and > 0"},
      {"{" + ortho + R"("placement": {"lipid_push_multiplier": 0, "edge_push_multiplier": 0}})",
       ""},
      {"{" + ortho +
           R"("placement": {"mode": "seeded", "random_seed": 7, "candidate_source": "random"}})",
       ""},
  };
  for (const auto& c : cases) {
    auto sys = json_record_read(kBuildSystemSpec, c.system);
    // The read has to succeed for each row: a reader that refused these values itself would hide
    // the validator's message.
    ASSERT_TRUE(sys) << c.system << ": " << sys.error().message;
    EXPECT_EQ(build_validate_system(build_system_from_value(*sys)).value_or(""), c.message)
        << c.system;
  }
}

TEST(BuildSystem, CellVectorsAndAxes) {
  // The first edge lies along x and the second in the xy plane. With a 60 degree angle between
  // them, the second is 50 * cos 60 = 25 along x and 50 * sin 60 = 43.30127 along y. The third
  // stands upright with length 80.
  auto v = unit_cell_vectors({50, 50, 80, 90, 90, 60});
  ASSERT_TRUE(v);
  EXPECT_NEAR((*v)[1][0], 25.0f, 1e-4f);
  EXPECT_NEAR((*v)[1][1], 43.30127f, 1e-4f);
  EXPECT_EQ((*v)[1][2], 0.0f);
  EXPECT_NEAR((*v)[2][2], 80.0f, 1e-4f);
  // Compared with a tolerance, unlike the exact zero above, because the cosine of 90 degrees need
  // not come out as exactly 0 in floating point.
  EXPECT_LT(std::fabs((*v)[2][0]), 1e-4f);

  BuildSystem s;
  s.box_size_angstrom = {60, 60, 90};
  auto box = build_box_vectors(s);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->unit_cell_angstrom[0], 60.0f);
  EXPECT_EQ(box->unit_cell_angstrom[2], 90.0f);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(box->unit_cell_angstrom[i], 90.0f, 1e-5f);
  // Having no unit cell is a success that holds an empty optional, not an error. Callers have to
  // test both layers.
  EXPECT_EQ(build_resolve_unit_cell(s).value(), std::nullopt);
  s.box_size_angstrom = {60, 0, 90};
  EXPECT_EQ(build_box_vectors(s).error(), "box vectors must have positive length");
  // The box size still contains the zero that failed above, yet the unit cell resolves, so its
  // vectors do not depend on the box size.
  s.unit_cell_angstrom = std::array<float, 6>{50, 50, 80, 90, 90, 60};
  EXPECT_NEAR((*build_resolve_unit_cell(s).value())[1][0], 25.0f, 1e-4f);

  // The parser does not validate. Uppercase letters match no axis and give the same result as
  // `none`, and `x y` yields two axes although the system check refuses that text. Run the system
  // check first if such input must be reported.
  EXPECT_EQ(parse_periodic_axes("XYZ"), (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(parse_periodic_axes("x y"), (std::array<bool, 3>{true, true, false}));
  EXPECT_EQ(parse_periodic_axes("none"), (std::array<bool, 3>{false, false, false}));
  EXPECT_EQ(parse_periodic_axes("xz"), (std::array<bool, 3>{true, false, true}));
}

TEST(BuildRequest, SectionsAndDefaults) {
  const std::string sys = R"({"box_size_angstrom": [120, 120, 90]})";
  auto bare = cg_read_build_request(request(sys));
  ASSERT_TRUE(bare) << bare.error().message;
  // Leaving out a section gives the same value as its default function, so the two must change
  // together.
  EXPECT_EQ(*bare->find("outputs"), cg_build_outputs_default());
  EXPECT_EQ(*bare->find("environment"), default_build_environment());
  EXPECT_EQ(*bare->find("schema_version"), JsonValue("kelm-cg.build.v1"));
  // An explicit empty environment, and one repeating the defaults, read the same.
  EXPECT_EQ(cg_read_build_request(request(sys, R"(,"environment":{})")), bare);
  // Writes the default environment out and reads it back, which shows that widened 32-bit values
  // survive the round trip unchanged.
  const std::string env =
      json_write_compact(*json_record_to_value(kBuildEnvironmentSpec, default_build_environment()));
  EXPECT_EQ(cg_read_build_request(request(sys, R"(,"environment":)" + env)), bare);

  struct Case {
    std::string text, fault;
  };
  // An empty array reports length 1: `schema_version` has a default, but `run_id` must be present
  // in array form even though an object may omit it. An explicit null is not the same as a missing
  // section, so `outputs` and `mode` refuse it. An `outputs` object must name its manifest,
  // although leaving out `outputs` altogether is fine. Ion charges have to be written as integers:
  // 1.0 is refused for its form, and 3000000000 because it exceeds 2147483647.
  const Case cases[] = {
      {"{}", "missing field `system`"},
      {"[]", "invalid length 1, expected an array of 10 values"},
      {request(sys, R"(,"outputs":null)"), "invalid type: null, expected an object"},
      {request(sys, R"(,"outputs":{})"), "missing field `manifest`"},
      {request(sys, R"(,"outputs":[null,null,null,null])"),
       "invalid length 4, expected an array of 10 values"},
      {request(sys, R"(,"outputs":[null,null,null,null,null,null,null,true,false,"m.json"])"), ""},
      {request(sys, R"(,"mode":null)"), "invalid type: null, expected a string"},
      {request(sys, R"(,"Mode":"membrane")"),
       "unknown field `Mode`, expected one of `schema_version`, `run_id`, `mode`, `system`, "
       "`membranes`, "
       "`stacked_membranes`, `proteins`, `solutes`, `environment`, `outputs`"},
      {request(sys, R"(,"environment":{"ions":{"cations":[{"name":"NA","charge_e":1.0}]}})"),
       "invalid type: floating point `1.0`, expected an integer from -2147483648 to 2147483647"},
      {request(sys, R"(,"environment":{"ions":{"cations":[{"name":"NA","charge_e":3000000000}]}})"),
       "invalid value: integer `3000000000`, expected an integer from -2147483648 to 2147483647"},
      {request(sys, R"(,"environment":{"ions":{"cations":[["NA",1,1]]}})"), ""},
      {request(sys, R"(,"environment":{"solvent":{"salt_molarity_mol_l":0.1}})"),
       "unknown field `salt_molarity_mol_l`, expected one of `enabled`, `name`, `molarity_mol_l`, "
       "`mapping_ratio`, "
       "`molar_mass_g_mol`, `density_kg_m3`, `box_size_angstrom`, `center_angstrom`, "
       "`excluded_bead_radius_angstrom`, `grid_spacing_angstrom`, `exclusion_buffer_angstrom`, "
       "`solvent_per_lipid`, "
       "`solvent_per_lipid_cutoff`, `species`, `zones`"},
      {request(sys, R"(,"environment":{"solvent":{"zones":[[]]}})"),
       "invalid length 0, expected an array of 8 values"},
      {request(sys, R"(,"proteins":[[]])"),
       "invalid length 0, expected an array of 14 values"},
      {request(sys, R"(,"proteins":[{"name":"P","placement":null}])"),
       "invalid type: null, expected an object"},
      {request(sys, R"(,"proteins":[{"name":"P","footprint":{"center_angstrom":[1,2,3]}}])"),
       "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(cg_read_build_request(c.text)), c.fault) << c.text;

  // Giving one part of the environment keeps the defaults of the rest: the solvent policy is
  // untouched, and the ion keys not mentioned are filled in.
  auto ions = cg_read_build_request(request(sys, R"(,"environment":{"ions":{"neutralize":true}})"));
  ASSERT_TRUE(ions);
  EXPECT_EQ(*ions->find("environment")->find("solvent"), default_solvent_policy());
  EXPECT_EQ(*ions->find("environment")->find("ions")->find("cation_charge_e"), JsonValue(1));

  // The name is enough in both forms. Comparing the complete results shows that the remaining
  // fields get equal defaults whether they are missing from an object or from an array.
  auto comp = json_record_read(kInsertedComponentSpec, R"({"name": "DMSO"})");
  EXPECT_EQ(comp, json_record_read(kInsertedComponentSpec, R"(["DMSO"])"));
  EXPECT_EQ(*comp->find("placement"), cg_inserted_placement_default());
  EXPECT_EQ(
      json_write_compact(cg_inserted_placement_default()),
      R"({"center_angstrom":[0.0,0.0,0.0],"center_method":"cog","orientation":"fixed","rotate_degrees_xyz":[0.0,0.0,0.0]})");
}

// The 32-bit defaults hold the floats nearest the decimal values.
TEST(BuildRequest, SinglePrecisionDefaults) {
  // Narrows the stored double back to 32 bits and compares the bit pattern, which catches a
  // difference of one last digit that a tolerance would hide. `std::get` throws if the default is
  // stored as something other than a double, such as an integer.
  auto bits = [](const JsonValue* v) {
    return std::bit_cast<std::uint32_t>(static_cast<float>(std::get<double>(v->storage())));
  };
  const JsonValue solvent = default_solvent_policy();
  EXPECT_EQ(bits(default_placement_options().find("push_tolerance_angstrom")), 0x3C23D70Au);
  // An empty array is accepted here, as is an empty object below, because this record can be built
  // entirely from defaults.
  EXPECT_EQ(bits(json_record_read(kProteinBoundaryRequestSpec, "[]")
                     ->find("bead_exclusion_radius_angstrom")),
            0x3FA8F5C3u);
  EXPECT_EQ(bits(solvent.find("molarity_mol_l")), 0x425E3D71u);
  EXPECT_EQ(bits(solvent.find("molar_mass_g_mol")), 0x41901F4Bu);
  EXPECT_EQ(bits(solvent.find("density_kg_m3")), 0x44792C29u);
  EXPECT_EQ(bits(solvent.find("grid_spacing_angstrom")), 0x4028F5C3u);
  EXPECT_EQ(bits(solvent.find("excluded_bead_radius_angstrom")), 0x4028F5C3u);
  EXPECT_EQ(*default_ion_policy().find("salt_method"), JsonValue("add"));
  EXPECT_EQ(*json_record_read(kProteinBoundaryRequestSpec, "{}")->find("radius_strategy"),
            default_string_outer());
}

TEST(RegionGeometry, TaggedForms) {
  struct Case {
    std::string geometry, fault;
  };
  // The tag may come after the other keys, so the fields can't be interpreted until the shape is
  // known. In array form the tag comes first and isn't counted: `["circle", [0, 0], 25, 0]` is
  // reported as length 3. A centre with too many numbers and one with too few give differently
  // worded messages. Shape names are case sensitive, and an unknown key is reported ahead of the
  // missing fields. A polygon without points still reads.
  const Case cases[] = {
      {R"({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": 25})", ""},
      {R"({"center_angstrom": [0, 0], "radius_angstrom": 25, "shape": "circle"})", ""},
      {R"(["circle", [0, 0], 25])", ""},
      {R"(["ellipse", [0, 0], [30, 20]])", ""},
      {R"(["polygon", [[0, 0], [1, 0], [0, 1]]])", ""},
      {R"({"shape": "polygon", "points_angstrom": [], "scale_xy": null})", ""},
      {R"(["circle", [0, 0], 25, 0])", "invalid length 3, expected an array of 2 values"},
      {R"(["circle", [0, 0]])",
       "invalid length 1, expected an array of 2 values"},
      {R"({"shape": "circle", "center_angstrom": [0, 0, 0], "radius_angstrom": 25})",
       "invalid length 3, expected an array of 2 values"},
      {R"({"shape": "circle", "center_angstrom": [0], "radius_angstrom": 25})",
       "invalid length 1, expected an array of length 2"},
      {R"({"shape": "circle", "center_angstrom": [0, 0], "radius_angstrom": [25, 25]})",
       "invalid type: array, expected a number"},
      {R"({"shape": "circle", "color": 1})",
       "unknown field `color`, expected `center_angstrom` or `radius_angstrom`"},
      {R"({"shape": "rectangle", "center_angstrom": [0, 0]})", "missing field `size_angstrom`"},
      {R"({"shape": "rectangle", "center_angstrom": [0, 0], "size_angstrom": [1, 1], "rotate_degrees": null})",
       "invalid type: null, expected a number"},
      {R"({"shape": "Circle"})",
       "unknown variant `Circle`, expected one of `circle`, `ellipse`, `rectangle`, `polygon`"},
      {R"({"shape": 0})", "invalid type: integer `0`, expected the name of a variant"},
      {R"({"center_angstrom": [0, 0]})", "missing field `shape`"},
      {R"("circle")",
       "invalid type: string \"circle\", expected an object"},
  };
  for (const auto& c : cases) {
    // The geometry is placed inside a region because the tagged form is read there as a nested
    // value. The role is the same in each row, so differences come from the geometry alone.
    const std::string text = R"({"role": "hole", "geometry": )" + c.geometry + "}";
    EXPECT_EQ(fault(json_record_read(kLeafletRegionSpec, text)), c.fault) << c.geometry;
  }
  // A fault inside the buffered remainder points past the geometry's enclosing bracket.
  const std::string text = R"({"role": "hole", "geometry": ["circle", [0, 0], 25, 0]})";
  // The reported column equals the length of the whole one-line text, not the place of the surplus
  // 0. Adding spaces or keys to the text moves the expected column with it.
  EXPECT_EQ(json_record_read(kLeafletRegionSpec, text).error().message,
            "invalid length 3, expected an array of 2 values at line 1 column " +
                std::to_string(text.size()));
}

TEST(BuildRequest, FootprintChecks) {
  struct Case {
    std::string proteins, message;
  };
  // The index in a message is the position in the list, and proteins without a footprint still
  // count: Q takes 0, so the fault in P is reported at 1. A buffer of 0 is allowed but a radius of
  // 0 is not. A centre given without a radius passes when the protein has coordinates and is
  // refused otherwise.
  const Case cases[] = {
      {R"([{"name": "P", "footprint": {}}])", ""},
      {R"([{"name": "P", "footprint": null}])", ""},
      {R"([{"name": "P", "footprint": {"buffer_angstrom": 0}}])", ""},
      {R"([{"name": "Q"}, {"name": "P", "footprint": {"buffer_angstrom": -1}}])",
       "proteins[1].footprint.buffer_angstrom must be finite and >= 0"},
      {R"([{"name": "P", "footprint": {"radius_angstrom": 0}}])",
       "proteins[0].footprint.radius_angstrom must be finite and > 0"},
      {R"([{"name": "P", "footprint": {"center_angstrom": [1e39, 0], "radius_angstrom": 5}}])",
       "proteins[0].footprint.center_angstrom values must be finite"},
      {R"([{"name": "P", "coordinates": "p.gro", "footprint": {"center_angstrom": [0, 0]}}])", ""},
      {R"([{"name": "P", "footprint": {"center_angstrom": [0, 0]}}])",
       "proteins[0].footprint.radius_angstrom is required when center_angstrom is provided without "
       "coordinates"},
  };
  for (const auto& c : cases) {
    auto req = cg_read_build_request(
        R"({"system":{"box_size_angstrom":[1,1,1]},"membranes":[],"proteins":)" + c.proteins + "}");
    // Negative and overflowing numbers have to get through the reader, since the footprint check
    // is what reports them.
    ASSERT_TRUE(req) << req.error().message;
    EXPECT_EQ(validate_protein_footprints(*req->find("proteins")).value_or(""), c.message)
        << c.proteins;
  }
}

TEST(LeafletBand, KeepsAtomsInsideTheLeaflet) {
  struct Case {
    float height;
    const char* side;
    bool kept;
  };
  // The two leaflets overlap around the middle: a height of -1 is kept for both sides. The upper
  // band ends before -1.32 below and before 19.32 above, and -19.32 falls outside the lower one.
  // An unknown side, including `Upper` with a capital, keeps nothing and raises no error.
  const Case cases[] = {
      {10, "upper", true},      {10, "lower", false},     {-1, "upper", true},
      {-1, "lower", true},      {19.32f, "upper", false}, {-19.32f, "lower", false},
      {-1.32f, "upper", false}, {5, "Upper", false},      {5, "top", false}};
  // Serves as centre, rotation and translation at once, so a kept atom must come back exactly
  // where it was.
  const Vec3f zero{0, 0, 0};
  for (const auto& c : cases) {
    auto kept = leaflet_band_place({3, 4, c.height}, zero, zero, zero, 0.0f, c.side);
    EXPECT_EQ(kept.has_value(), c.kept) << c.height << " " << c.side;
    if (kept) {
      EXPECT_EQ(*kept, (Vec3f{3, 4, c.height}));
    }
  }
  // Centre, rotation and translation: a quarter turn about z moves (1, 0) to (0, 1).
  auto r = leaflet_band_select({2, 0, 5}, {1, 0, 5}, {0, 0, 90}, {10, 10, 5}, 0.0f, "upper");
  ASSERT_TRUE(r);
  EXPECT_NEAR((*r)[0], 10.0f, 1e-5f);
  EXPECT_NEAR((*r)[1], 11.0f, 1e-5f);
  // Rotations apply about z, then y, then x.
  const struct {
    // The first row tells the orders apart. Turning (0, 1, 0) about z gives (-1, 0, 0), which the
    // x turn leaves alone. With x first it would become (0, 0, 1) and stay there. The other rows
    // use a single turn and fix its direction.
    Vec3f v, angles, want;
  } turns[] = {{{0, 1, 0}, {90, 0, 90}, {-1, 0, 0}},
               {{1, 0, 0}, {0, 0, 90}, {0, 1, 0}},
               {{1, 0, 0}, {90, 0, 0}, {1, 0, 0}},
               {{0, 0, 1}, {90, 0, 0}, {0, -1, 0}}};
  for (const auto& t : turns) {
    const auto v = rotate_by_euler_degrees(t.v, t.angles);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], t.want[k], 1e-6f);
  }
}

}  // namespace

namespace {

// Definitions of the build records: strict, only the box size required, the
// defaults shown (32-bit values widened).
TEST(BuildSchemas, DefinitionsCarryDefaults) {
  // Generating the request schema also collects the definitions of the records nested in it, so
  // the returned schema is dropped and the definitions are looked up by name. The option goes with
  // the null defaults expected for optional fields below.
  JsonSchemaGenerator g({.optional_default_null = true});
  (void)g.type_schema(json_record_type(kBuildRequestSpec));
  const auto& defs = g.definitions();
  const JsonValue& sys = defs.at("BuildSystem");
  EXPECT_EQ(*sys.find("additionalProperties"), JsonValue(false));
  EXPECT_EQ(json_write_compact(*sys.find("required")), R"(["box_size_angstrom"])");
  const JsonValue* props = sys.find("properties");
  // The default of a nested record is written out in full, with the same widened tolerance that
  // the reader produces.
  EXPECT_EQ(
      json_write_compact(*props->find("placement")->find("default")),
      R"({"candidate_source":"grid","edge_push_multiplier":0.5,"lipid_push_multiplier":0.25,"max_steps":100,)"
      R"("mode":"deterministic","push_tolerance_angstrom":0.009999999776482582,"random_seed":null,"relaxation":true})");
  EXPECT_EQ(*props->find("unit_cell_angstrom")->find("default"), JsonValue(nullptr));
  EXPECT_EQ(*props->find("box_type")->find("default"), JsonValue("orthorhombic"));
  const JsonValue& fp = defs.at("ComponentFootprint");
  // When no field is required, the `required` key is absent rather than an empty list, so the
  // lookup returns a null pointer.
  EXPECT_EQ(fp.find("required"), nullptr);
  EXPECT_EQ(*fp.find("properties")->find("buffer_angstrom")->find("default"), JsonValue(5.0));
  EXPECT_EQ(*fp.find("properties")->find("center_angstrom")->find("default"), JsonValue(nullptr));
  const JsonValue& env = defs.at("BuildEnvironment");
  EXPECT_EQ(env.find("required"), nullptr);
  // The defaults of the environment's sections are complete objects, so single values can be
  // looked up inside them.
  EXPECT_EQ(*env.find("properties")->find("ions")->find("default")->find("salt_method"),
            JsonValue("add"));
  EXPECT_EQ(*env.find("properties")->find("solvent")->find("default")->find("name"),
            JsonValue("W"));
}

}  // namespace

namespace {

// Keys of the build records by position, matched byte for byte.
TEST(BuildRecords, FieldIdentifiers) {
  // Positions count from 0, so `gro`, the second output field, is 1. They are also the positions
  // used by the array form, which means that inserting a field in the middle shifts the meaning of
  // existing arrays.
  EXPECT_EQ(json_record_field_id(kBuildOutputsSpec, "gro").value(), 1u);
  EXPECT_EQ(json_record_field_id(kBuildOutputsSpec, "Gro").error(),
            "unknown field `Gro`, expected one of `coordinates`, `gro`, `pdb`, `cif`, `topology`, "
            "`log`, `snapshot`, "
            "`overwrite`, `backup_existing`, `manifest`");
  // Position 13 is the last of the 14 values that an inserted component accepts as an array.
  EXPECT_EQ(json_record_field_id(kInsertedComponentSpec, "footprint").value(), 13u);
  EXPECT_FALSE(json_record_field_id(kInsertedComponentSpec, "footprints").has_value());
  EXPECT_EQ(json_record_field_id(kProteinBoundaryRequestSpec, "radius_angstrom").value(), 6u);
  EXPECT_EQ(json_record_field_id(kProteinBoundaryRequestSpec, "buffer_angstrom").value(), 8u);
  // The key belongs to solvent zones and not to the solvent policy, which calls its own field
  // `molarity_mol_l`. Mixing them up is an unknown field error when a request is read.
  EXPECT_FALSE(json_record_field_id(kSolventPolicySpec, "salt_molarity_mol_l").has_value());
  EXPECT_EQ(json_record_field_id(kSolventZoneSpec, "salt_molarity_mol_l").value(), 4u);
  EXPECT_FALSE(json_record_field_id(kBuildSystemSpec, "").has_value());
}

}  // namespace
}  // namespace contract_build_test

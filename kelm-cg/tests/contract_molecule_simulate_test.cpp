/*
 * Checks the loading of molecule definitions and the reading of simulate requests. Definition
 * tests feed JSON text or a temporary file to the loader, compare the full error message, and then
 * check a loaded definition's bead charges against a requested net charge. Request tests look at
 * which fields are required, which defaults are filled in, and how the same defaults appear in the
 * written record and in the generated schema. Both kinds of document accept records as objects or
 * as arrays in field order, and many cases use the array form to reach a single field.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelm/cg/contract/molecule_definition.hpp"
#include "kelm/cg/records/simulate.hpp"
#include "kelm/common/json.hpp"
#include "kelm/common/json_schema.hpp"

namespace contract_molecule_simulate_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

// Returns an empty string when the text reads, otherwise the message up to its position. A message
// without a position is returned whole.
std::string fault(const JsonRecordResult<JsonValue>& r) {
  if (r) return "";
  const auto& m = r.error().message;
  return m.substr(0, m.find(" at line "));
}

// The loader's steps in order, each with the first failure it reports.
TEST(MoleculeDefinition, LoaderStepsInOrder) {
  // These bead lists are members without surrounding braces, so a case can add bonds, angles or
  // dihedrals before closing the object.
  const std::string two =
      R"("beads": [{"name": "A"}, {"name": "B", "offset_angstrom": [0, 0, 4.7]}])";
  const std::string three = R"("beads": [{"name": "A"}, {"name": "B"}, {"name": "C"}])";
  const std::string four =
      R"("beads": [{"name": "A"}, {"name": "B"}, {"name": "C"}, {"name": "D"}])";
  struct Case {
    std::string text, message;
  };
  // Indices start at 0, so 2 is out of range for two beads. Distinctness is checked before range:
  // [1, 1] with a single bead reports the repeated index. 1e39 is valid JSON but too large for a
  // float, so it fails as not finite. A name of one space counts as empty. Bond length must be
  // above 0, while a force of 0 is allowed. Angles exclude both ends, so 179.9 passes and 180 does
  // not. Trailing optional values may be left off, as in [[0, 1, 2, 3], 0, 1], which has no
  // multiplicity.
  const Case cases[] = {
      {R"({"beads": [{"name": "A"}]})", ""},
      {R"({"schema_version": "kelm-cg.molecule_definition.v2", "beads": [{"name": "A"}]})",
       "molecule definition m.json schema_version must be kelm-cg.molecule_definition.v1"},
      {R"({"charge": 1, "beads": [{"name": "A"}]})",
       "failed to parse molecule definition m.json: unknown field `charge`, expected one of "
       "`schema_version`, `name`, "
       "`beads`, `residues`, `bonds`, `angles`, `dihedrals`, `net_charge_e` at line 1 column 9"},
      {R"({"beads": [{"name": "A", "offset_angstrom": [0, 0]}]})",
       "failed to parse molecule definition m.json: invalid length 2, expected an array of length "
       "3 at line 1 column 50"},
      {R"({"residues": [[null]]})",
       "failed to parse molecule definition m.json: invalid length 1, expected an "
       "array of 2 values at line 1 column 20"},
      {R"({"beads": [{"name": "A"}], "residues": [{"beads": []}]})",
       "molecule definition cannot contain both top-level beads and residues"},
      {R"({"residues": [{"beads": []}, {"name": "R", "beads": []}]})",
       "molecule definition must contain at least one bead"},
      {"{}", "molecule definition must contain at least one bead"},
      {R"({"beads": [{"name": "A"}, {"name": " "}]})",
       "molecule definition m.json beads[1].name must not be empty"},
      {R"({"beads": [{"name": "A", "charge_e": 1e39}]})",
       "molecule definition m.json beads[0].charge_e must be finite"},
      {R"({"beads": [{"name": "A", "offset_angstrom": [0, -1e39, 0]}]})",
       "molecule definition m.json beads[0].offset_angstrom values must be finite"},
      {R"({"beads": [{"name": "A"}], "bonds": [{"bead_indices": [1, 1]}]})",
       "molecule definition m.json bonds[0].bead_indices must reference two distinct beads"},
      {"{" + two + R"(, "bonds": [[[0, 2]]]})",
       "molecule definition m.json bonds[0].bead_indices out of range for 2 beads"},
      {"{" + two + R"(, "bonds": [[[0, 1], 0]]})",
       "molecule definition m.json bonds[0].length_nm must be finite and > 0"},
      {"{" + two + R"(, "bonds": [[[0, 1], 0.47, 0]]})", ""},
      {"{" + two + R"(, "bonds": [[[0, 1], 0.47, -1]]})",
       "molecule definition m.json bonds[0].force_kj_mol_nm2 must be finite and >= 0"},
      {"{" + three + R"(, "angles": [{"bead_indices": [0, 1, 0]}]})",
       "molecule definition m.json angles[0].bead_indices must reference three distinct beads"},
      {"{" + three + R"(, "angles": [{"bead_indices": [0, 1, 3]}]})",
       "molecule definition m.json angles[0].bead_indices out of range for 3 beads"},
      {"{" + three + R"(, "angles": [[[0, 1, 2], 180]]})",
       "molecule definition m.json angles[0].angle_degrees must be finite and between 0 and 180"},
      {"{" + three + R"(, "angles": [[[0, 1, 2], 0]]})",
       "molecule definition m.json angles[0].angle_degrees must be finite and between 0 and 180"},
      {"{" + three + R"(, "angles": [[[0, 1, 2], 179.9, 25]]})", ""},
      {"{" + three + R"(, "angles": [[[0, 1, 2], 120, -1]]})",
       "molecule definition m.json angles[0].force_kj_mol_rad2 must be finite and >= 0"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 2]]]})",
       "molecule definition m.json dihedrals[0].bead_indices must reference four distinct beads"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 9]]]})",
       "molecule definition m.json dihedrals[0].bead_indices out of range for 4 beads"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 3], 1e39]]})",
       "molecule definition m.json dihedrals[0].phase_degrees must be finite"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 3], 0, -1]]})",
       "molecule definition m.json dihedrals[0].force_kj_mol must be finite and >= 0"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 3], 0, 1, 0]]})",
       "molecule definition m.json dihedrals[0].multiplicity must be > 0"},
      {"{" + four + R"(, "dihedrals": [[[0, 1, 2, 3], 0, 1]]})", ""},
  };
  for (const auto& c : cases) {
    auto def = molecule_definition_from_text("m.json", c.text);
    // Messages are compared in full, including any line and column, so changing the spacing of a
    // case text can change the expected result.
    EXPECT_EQ(def ? "" : def.error(), c.message) << c.text;
  }
}

TEST(MoleculeDefinition, LoadsFilesAndChecksCharges) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("h37_moldef_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "def.json").string();
  // The stream is a temporary, so the file is closed before loading. Bead B uses the array form:
  // name, offset, charge. The charges are 0.5, -1, 0 (not given) and 0.5, which add up to 0. The
  // bond [1, 2] joins B to C across two residues, so indices count through the combined bead list.
  std::ofstream(path)
      << R"({"residues": [{"name": "R1", "beads": [{"name": "A", "charge_e": 0.5}, ["B", [0, 0, 1], -1]]},
                                             {"beads": [{"name": "C"}, {"name": "D", "charge_e": 0.5}]}],
                               "bonds": [[[1, 2]]], "net_charge_e": 0.00005})";
  auto def = load_molecule_definition(path);
  ASSERT_TRUE(def) << def.error();
  ASSERT_EQ(def->beads.size(), 4u);
  // Beads of the residues are joined in order, so index 2 is the first bead of the second residue.
  EXPECT_EQ(def->beads[2].name, "C");
  EXPECT_EQ(def->beads[1].offset_angstrom, (std::array<float, 3>{0, 0, 1}));
  // The file gives no schema_version, so the loader filled in the default.
  EXPECT_EQ(def->schema_version, "kelm-cg.molecule_definition.v1");
  // Within 1e-4 e of the bead sum passes; 2e-4 off fails, the definition's own value first.
  auto charge = definition_charge("LIG", path, *def, 0.0f);
  ASSERT_TRUE(charge) << charge.error();
  // The result is exactly 0, not the 0.00005 that the definition states for itself.
  EXPECT_EQ(charge->charge_e, 0.0f);
  EXPECT_EQ(charge->source, "molecule_definition:" + path);
  EXPECT_EQ(
      definition_charge("LIG", path, *def, 0.0002f).error(),
      "inserted component LIG net_charge_e (0.0002) does not match definition bead charge sum (0)");
  // Now both values disagree with the bead sum, 0.0002 in the definition and 1 in the request, so
  // the message shows which is checked first.
  def->net_charge_e = 0.0002f;
  EXPECT_EQ(
      definition_charge("LIG", path, *def, 1.0f).error(),
      "inserted component LIG definition net_charge_e (0.0002) does not match bead charge sum (0)");
  const std::string missing = (dir / "none.json").string();
  EXPECT_EQ(load_molecule_definition(missing).error(),
            "failed to read molecule definition " + missing + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(SimulateRequest, ReadsWithDefaults) {
  // Engine, system and protocol are enough; an empty stage list is accepted.
  const std::string smallest =
      R"({"engine": "gromacs", "system": {"coordinates": "c.gro", "topology": "t.top"}, "protocol": {"stages": []}})";
  auto r = cg_read_simulate_request(smallest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->find("schema_version"), JsonValue("kelm-cg.simulate.v1"));
  EXPECT_EQ(*r->find("execution"), default_simulation_execution());
  EXPECT_EQ(*r->find("outputs"), default_simulation_outputs());
  // The written record shows work_dir as null, although the value in memory simply lacks the key.
  EXPECT_EQ(
      json_write_compact(*json_record_to_value(kSimulationExecutionSpec, *r->find("execution"))),
      R"({"mode":"external","resources":{},"work_dir":null})");
  // Generating the type is what fills the definitions looked up below, so it has to run first even
  // though its return value is dropped.
  JsonSchemaGenerator g({.optional_default_null = true});
  (void)g.type_schema(json_record_type(kSimulateRequestSpec));
  const JsonValue* props = g.definitions().at("SimulateRequest").find("properties");
  // The schema must advertise the same default text that the writer produces, including the null
  // work_dir.
  EXPECT_EQ(json_write_compact(*props->find("execution")->find("default")),
            R"({"mode":"external","resources":{},"work_dir":null})");
  EXPECT_EQ(json_write_compact(*props->find("outputs")->find("default")),
            R"({"manifest":"simulation_manifest.json","plan":"simulation_plan.json"})");

  struct Case {
    std::string text, fault;
  };
  // Ends where the protocol value belongs, so each case supplies that value, any further members
  // and the closing brace. The system array stops after three of its six values.
  const std::string head =
      R"({"engine": "openmm", "system": ["c.gro", "t.top", null], "protocol": )";
  // An empty array is reported as length 1, just like an array holding the schema id alone,
  // because the first position has a default to fall back on. Unknown fields are refused at each
  // level tried here: stage, outputs and protocol. Leaving out execution gives the default, but an
  // explicit null is an error, and so is a null mode. Repeated keys inside resources are accepted,
  // and a one-value outputs array is enough.
  const Case cases[] = {
      {"[]", "invalid length 1, expected an array of 7 values"},
      {R"(["kelm-cg.simulate.v1"])",
       "invalid length 1, expected an array of 7 values"},
      {R"(["kelm-cg.simulate.v1", null, "gromacs"])",
       "invalid length 3, expected an array of 7 values"},
      {R"({"engine": "gromacs"})", "missing field `system`"},
      {R"({"engine": "gromacs", "system": {"coordinates": "c.gro"}})", "missing field `topology`"},
      {R"({"engine": "gromacs", "system": ["c.gro"]})",
       "invalid length 1, expected an array of 6 values"},
      {head + R"({"stages": [{"Name": "em"}]}})",
       "unknown field `Name`, expected one of `name`, `type`, `ensemble`, `files`, `parameters`"},
      {head + R"({"stages": [{"name": "em", "type": "min", "files": {"mdp": 1}}]}})",
       "invalid type: integer `1`, expected a string"},
      {head + R"({"stages": []}, "execution": null})",
       "invalid type: null, expected an object"},
      {head + R"({"stages": []}, "outputs": {"log": "x"}})",
       "unknown field `log`, expected `manifest` or `plan`"},
      {head + R"({"stages": []}, "execution": {"mode": null}})",
       "invalid type: null, expected a string"},
      {head +
           R"({"stages": []}, "execution": ["slurm", null, {"gpu": 1, "gpu": 2}], "outputs": ["m.json"]})",
       ""},
      {head + R"({"stage": []}})", "unknown field `stage`, expected `stages`"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(cg_read_simulate_request(c.text)), c.fault) << c.text;

  // Stage parameters keep every JSON kind; repeated keys keep the last value.
  auto staged = cg_read_simulate_request(
      head +
      R"({"stages": [{"name": "md", "type": "run", "ensemble": null, "files": {"mdp": "a", "mdp": "b"},)"
      R"("parameters": {"n": null, "b": true, "i": -3, "u": 7, "f": 2.5, "s": "x", "a": [1, {"k": [2]}], "o": {"z": 1, "z": 2}}}]},)"
      R"("execution": ["slurm", null, {"gpu": 1, "gpu": 2}], "outputs": ["m.json"]})");
  ASSERT_TRUE(staged) << staged.error().message;
  // Refers to data inside staged, which must stay alive while stage is used.
  const JsonValue& stage =
      std::get<JsonArray>(staged->find("protocol")->find("stages")->storage())[0];
  // A null in an optional record field is dropped on reading.
  EXPECT_EQ(stage.find("ensemble"), nullptr);
  EXPECT_EQ(json_write_compact(*stage.find("files")), R"({"mdp":"b"})");
  // Free-form parameters do keep their null, as n shows. Keys come out in alphabetical order
  // rather than input order, and the last value wins inside nested objects too, so z is 2.
  EXPECT_EQ(json_write_compact(*stage.find("parameters")),
            R"({"a":[1,{"k":[2]}],"b":true,"f":2.5,"i":-3,"n":null,"o":{"z":2},"s":"x","u":7})");
  // The null work_dir given in second position has disappeared, while mode and resources hold the
  // given values.
  EXPECT_EQ(json_write_compact(*staged->find("execution")),
            R"({"mode":"slurm","resources":{"gpu":2}})");
  // The array supplied the manifest name alone, so plan falls back to its own default.
  EXPECT_EQ(json_write_compact(*staged->find("outputs")),
            R"({"manifest":"m.json","plan":"simulation_plan.json"})");
}

}  // namespace
}  // namespace contract_molecule_simulate_test

/*
 * Pins the reading and writing of QM requests, charge manifests and run events, including the
 * exact wording of errors. Request text is first read into a tracked form that fills defaults and
 * reports the path of a failure, and a second pass over that form lists issues as code, path and
 * message. The helpers outcome and issues render these two steps as plain strings, so most cases
 * are tables of input and expected text. Checks of the second step open the molecule file, so they
 * use files in a temporary folder shared by the tests.
 */
#include "kelm/qm/contract.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelm/common/json_read.hpp"

namespace contract_test {

using namespace kelm::qm;
using kelm::common::json_error_path_display;
using kelm::common::json_parse;
using kelm::common::json_write_compact;

namespace {

// These three are members without the outer braces, so tests can join them in any order or leave
// one out. The path m.xyz is not expected to exist, so this form suits tests that only read a
// request.
const std::string kMol = R"("molecule":{"source":{"path":"m.xyz"},"charge":0,"multiplicity":1})";
const std::string kEngine = R"("engine":{"name":"orca"})";
const std::string kTask = R"("task":{"kind":"single_point","method":"b3lyp"})";

// The extra text is placed after the task and has to begin with its own comma. The engine comes
// first, which a test below relies on when it cuts that member off.
std::string req(const std::string& extra = "") {
  return "{" + kEngine + "," + kMol + "," + kTask + extra + "}";
}

// A folder of molecule files for the request checks, which read them.
struct MoleculeDir {
  std::string root;
  MoleculeDir() {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qm_contract_XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~MoleculeDir() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = root + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the whole text is on
    // disk before the path is returned. Binary mode keeps the bytes as given, and some cases
    // depend on a missing final newline. A second write under the same name replaces the first.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};
const MoleculeDir& molecules() {
  // Built on first use and removed when the program exits. Tests in one process share the folder,
  // so they need distinct file names unless they want the same content.
  static const MoleculeDir dir;
  return dir;
}
// kMol with its file on disk: water.
std::string mol_on_disk() {
  // The file is written on the first call only; later calls reuse the path. Neutral water has ten
  // electrons, so charge 0 with multiplicity 1 is consistent.
  static const std::string path =
      molecules().write("m.xyz", "3\nwater\nO 0 0 0.117\nH 0 0.757 -0.467\nH 0 -0.757 -0.467\n");
  return R"("molecule":{"source":{"path":")" + path + R"("},"charge":0,"multiplicity":1})";
}
std::string req_on_disk() { return "{" + kEngine + "," + mol_on_disk() + "," + kTask + "}"; }

// "<path>: <message>" as the request parser reports it.
std::string outcome(const std::string& text) {
  // Covers the reading step alone. A request that reads can still have issues in the later checks.
  auto r = qm_read_request_tracked(text);
  if (r) return "<ok>";
  // An error at the top level shows its path as a single dot.
  return json_error_path_display(r.error().path) + " | " + r.error().message;
}

// "code@path: message" lines of the request checks.
std::string issues(const std::string& text) {
  auto r = qm_read_request_tracked(text);
  // The expectation marks the test as failed but does not stop it, so the next line returns a
  // marker rather than touching a missing value.
  EXPECT_TRUE(r) << text;
  if (!r) return "<unread>";
  std::string out;
  // Each issue must carry all three strings, since they are dereferenced unchecked. Every line
  // ends in a newline, and an empty result means that no issue was found.
  for (const auto& i : qm_validate_request_issues(*r))
    out += *qm_get_string(i, "code") + "@" + *qm_get_string(i, "path") + ": " +
           *qm_get_string(i, "message") + "\n";
  return out;
}

}  // namespace

// Only engine name, molecule source, charge, multiplicity, task kind and method are given. The
// rest of the expected text is defaults, written with sorted keys and with null for options that
// have no default value. Changing a default changes this string.
TEST(QmRequest, MinimalRequestFillsEveryDefault) {
  auto r = qm_read_request_tracked(req());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(
      json_write_compact(qm_request_to_value(*r)),
      R"({"engine":{"executable":null,"mode":"cli","name":"orca","settings":{},"version_policy":"record"},)"
      R"("molecule":{"charge":0,"multiplicity":1,"source":{"environment_selection":null,"format":null,)"
      R"("frames":[],"kind":"file","path":"m.xyz","selection":null,"topology":null,"trajectory":null},)"
      R"("units":"angstrom"},"output":{"out_dir":"results/qm","write_json":true,"write_npz":false,)"
      R"("write_xyz":false},"request_id":null,"runtime":{"keep_raw":true,"memory_mb":null,)"
      R"("scratch_dir":null,"threads":null,"work_dir":"results/qm/work"},"schema_version":"kelm-qm.agent.v1",)"
      R"("task":{"basis":null,"charge_model":null,"convergence":{"energy_tol":null,"gradient_tol":null,)"
      R"("max_iterations":null},"kind":"single_point","method":"b3lyp","properties":[]},)"
      R"("validation":{"depth":"shallow"}})");
}

// Each message names the line and column where reading stopped. For the second case the engine
// member is 24 characters long, so with its braces the text ends at column 26. The duplicate task
// is reported at column 147, the closing quote of the second key: the request body before it fills
// columns 1 to 140 and the comma takes 141.
TEST(QmRequest, ReadingFailuresCarryMessageAndPath) {
  // Closes the molecule object but not the request, so cases that use it add one more brace.
  const std::string mol_src = R"("charge":0,"multiplicity":1})";
  struct Case {
    std::string text;
    // For positional arrays the reported length is the position of the first required value that
    // is absent, not the number of elements given. An empty array reports 2, because
    // schema_version and request_id at positions 0 and 1 have defaults and the engine at position
    // 2 does not. An array with just those two values reports 2 as well.
    std::string expected;  // path | message (position suffix checked as a prefix)
  } cases[] = {
      {"{}", ". | missing field `engine` at line 1 column 2"},
      {"{" + kEngine + "}", ". | missing field `molecule` at line 1 column 26"},
      {req(R"(,"foo":1)"),
       "foo | unknown field `foo`, expected one of `schema_version`, `request_id`, `engine`, "
       "`molecule`, `task`, "
       "`runtime`, `output`, `validation` at line 1 column "},
      {req(R"(,"task":{})"), ". | duplicate field `task` at line 1 column 147"},
      {req(R"(,"validation":{"mode":"deep"})"),
       "validation.mode | unknown field `mode`, expected `depth` at line 1"},
      {req(R"(,"runtime":{"threads":4294967296})"),
       "runtime.threads | invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1"},
      {req(R"(,"output":{"write_npz":null})"),
       "output.write_npz | invalid type: null, expected a boolean at line 1"},
      {"{" + kEngine + "," + kTask + R"(,"molecule":{"source":{"frames":[0,1.5]},)" + mol_src + "}",
       "molecule.source.frames[1] | invalid type: floating point `1.5`, expected an integer from 0 to 18446744073709551615 at line 1"},
      {"{" + kEngine + "," + kTask + R"(,"molecule":{"source":{},"charge":0,"multiplicity":-1}})",
       "molecule.multiplicity | invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1"},
      {"{" + kEngine + "," + kTask +
           R"(,"molecule":{"source":{},"charge":2147483648,"multiplicity":1}})",
       "molecule.charge | invalid value: integer `2147483648`, expected an integer from -2147483648 to 2147483647 at line 1"},
      {"{" + kEngine + "," + kTask +
           R"(,"molecule":{"source":{},"charge":0,"multiplicity":1,"unit":"nm"}})",
       "molecule.unit | unknown field `unit`, expected one of `source`, `charge`, `multiplicity`, "
       "`units` at line 1"},
      {"{" + kEngine + "," + kTask + R"(,"molecule":[{},0]})",
       "molecule | invalid length 2, expected an array of 4 values at line 1"},
      {R"({"engine":{"name":"orca","threads":2}})",
       "engine.threads | unknown field `threads`, expected one of `name`, `mode`, `executable`, "
       "`version_policy`, "
       "`settings` at line 1"},
      {R"({"engine":{"name":"orca","settings":[]}})",
       "engine.settings | invalid type: array, expected an object at line 1"},
      {R"({"engine":5})",
       "engine | invalid type: integer `5`, expected an object at line 1"},
      {"[]", ". | invalid length 2, expected an array of 8 values at line 1"},
      {R"(["v1",null])",
       ". | invalid length 2, expected an array of 8 values at line 1"},
      {"{" + kEngine + "," + kMol + R"(,"task":{"kind":"x","method":"y","properties":null}})",
       "task.properties | invalid type: null, expected an array at line 1"},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.text);
    // Compares only as many characters as the expectation has, so a case can end before the column
    // number. A result shorter than the expectation still fails.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  // The iteration limit sits at the u32 boundary; fractions are refused.
  const std::string task_head =
      R"("task":{"kind":"x","method":"y","convergence":{"max_iterations":)";
  // The largest accepted value is 2^32 - 1 = 4294967295, so 4294967296 is the first one too large.
  // The three closing braces end convergence, task and request.
  for (const char* bad : {"4294967296", "-1", "50.5"})
    EXPECT_NE(outcome("{" + kEngine + "," + kMol + "," + task_head + bad + "}}}"), "<ok>") << bad;
  EXPECT_EQ(outcome("{" + kEngine + "," + kMol + "," + task_head + "4294967295}}}"), "<ok>");
}

// Shows where reading is lenient. Trailing text after a request is accepted here, whereas the
// charge manifest reader refuses it.
TEST(QmRequest, ValuesReadAsTheFormsAllow) {
  // Text after the first value is not examined; array form with five elements.
  ASSERT_TRUE(qm_read_request_tracked(req() + " trailing {"));
  // Values are matched by position: version, request id, engine, molecule, task. The three blocks
  // after them may be left off and take defaults, and so may the molecule's units. The unsupported
  // version still reads, because the version is judged in the later checks.
  auto arr = qm_read_request_tracked(
      R"(["kelm-qm.agent.v2",null,{"name":"orca"},[{},0,1],["single_point","b3lyp"]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*qm_get_string(*arr, "schema_version"), "kelm-qm.agent.v2");
  EXPECT_EQ(*qm_get_string(*qm_get(*arr, "molecule"), "units"), "angstrom");

  // Settings: sorted, last duplicate wins; integer tolerances become floats.
  auto r =
      qm_read_request_tracked(req(R"(,"engine":{"name":"orca","settings":{"b":1,"a":2,"b":3}})")
                                  .replace(0, kEngine.size() + 2, "{"));
  // The helper already puts an engine in front, and a second one would be a duplicate field. The
  // replace therefore removes the first 26 characters, the opening brace, the 24-character engine
  // member and its comma, and puts a brace back. Only the engine with settings remains.
  ASSERT_TRUE(r) << r.error().message;
  // Inside the free-form settings a repeated key is allowed and the later 3 replaces 1. For the
  // fixed fields of a request a repeated key is an error.
  EXPECT_EQ(json_write_compact(*qm_get(*qm_get(*r, "engine"), "settings")), R"({"a":2,"b":3})");
  auto tol = qm_read_request_tracked(
      "{" + kEngine + "," + kMol +
      R"(,"task":{"kind":"x","method":"y","convergence":{"energy_tol":1}}})");
  ASSERT_TRUE(tol);
  // Looks at the read form directly, where tolerances that were not given stay absent. It is the
  // conversion by qm_request_to_value, used in the test of defaults, that shows them as null.
  EXPECT_EQ(json_write_compact(*qm_get(*qm_get(*tol, "task"), "convergence")),
            R"({"energy_tol":1.0})");
}

TEST(QmRequest, NestingLimitIs127Open) {
  // Three levels are taken by the request, engine and settings objects, so a depth of 127 means
  // 124 nested arrays. The argument has to be at least 3, because a negative count would become a
  // huge string length.
  auto nested = [&](int depth) {
    // Request object, engine, settings, key "x" holding arrays.
    std::string arrays(depth - 3, '[');
    arrays += std::string(depth - 3, ']');
    return "{" + kMol + "," + kTask + R"(,"engine":{"name":"orca","settings":{"x":)" + arrays +
           "}}}";
  };
  EXPECT_EQ(outcome(nested(127)), "<ok>");
  // One level more than the accepted depth is refused with an error, so deeply nested input ends
  // in a message.
  EXPECT_NE(outcome(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

// Unlike a request, a manifest may hold unknown keys, such as comment in the first case, but text
// after the closing brace is refused. Array forms follow the same length rule as requests: five
// elements report 7, since atom_labels and projection at positions 5 and 6 may be absent and
// provenance at 7 may not.
TEST(ChargeManifest, ReadingRules) {
  struct Case {
    std::string text;
    // Prefixes are enough here because the reader's message goes on with a position.
    std::string expected;  // "<ok>" or the message prefix
  } cases[] = {
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[0],"provenance":{},"comment":1})",
       "<ok>"},
      {R"({"schema_version":"x","charge_unit":"e","atom_charges_e":[]})", "missing field `model`"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[]})",
       "missing field `provenance`"},
      {R"({"schema_version":"x","model":"m","model":"n"})", "duplicate field `model`"},
      {R"(["x","m","e",null,[]])",
       "invalid length 7, expected an array of 8 values"},
      {R"(["x","m","e",null])", "invalid length 4, expected an array of 8 values"},
      {"5", "invalid type: integer `5`, expected an object"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[null],"provenance":{}})",
       "invalid type: null, expected a number"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[],"provenance":null})",
       "invalid type: null, expected an object"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[],"provenance":{},)"
       R"("projection":["p"]})",
       "invalid length 4, expected an array of 5 values"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[],"provenance":{},)"
       R"("projection":{"policy":"p","provenance":{},"redistribution":[{"source_atom":-1}]}})",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[],"provenance":{},)"
       R"("projection":{"policy":"p","provenance":{},"redistribution":[{"source_atom":2.0}]}})",
       "invalid type: floating point `2.0`, expected an integer from 0 to 18446744073709551615"},
      {R"({"schema_version":"x","model":"m","charge_unit":"e","atom_charges_e":[],"provenance":{}} x)",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = qm_read_charge_manifest(c.text);
    std::string got = r ? "<ok>" : r.error();
    // The cut to the length of the expectation drops the position at the end of the message.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
}

// Fixed fields are written in declaration order, while the free-form provenance objects are
// sorted, so z and a come out as a and z. Absent parts are not treated alike: atom_labels is
// dropped, but total_charge_e and a set's role are written as null.
TEST(ChargeManifest, WritesDeclarationOrderAndLeavesOutAbsentParts) {
  // Mixes the accepted input forms: an integer charge that must come out as 0.0, a null that
  // counts as absent, and a deployable set given as a positional array without its last value.
  auto r = qm_read_charge_manifest(
      R"({"schema_version":"s","model":"m","charge_unit":"e","atom_charges_e":[0,-0.5],"atom_labels":null,)"
      R"("projection":{"policy":"p","provenance":{"z":1,"a":2},"deployable_sets":[["mid",[1],[0.5]]]},)"
      R"("provenance":{"tool":"T","recipe":"r"}})");
  ASSERT_TRUE(r) << r.error();
  auto text = qm_write_charge_manifest_json(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "schema_version": "s",
  "model": "m",
  "charge_unit": "e",
  "total_charge_e": null,
  "atom_charges_e": [
    0.0,
    -0.5
  ],
  "projection": {
    "policy": "p",
    "projected_charges_e": [],
    "deployable_sets": [
      {
        "name": "mid",
        "atom_indices": [
          1
        ],
        "charges_e": [
          0.5
        ],
        "role": null
      }
    ],
    "redistribution": [],
    "provenance": {
      "a": 2,
      "z": 1
    }
  },
  "provenance": {
    "recipe": "r",
    "tool": "T"
  }
})");
  // Written text reads back to the same record.
  auto again = qm_read_charge_manifest(*text);
  ASSERT_TRUE(again);
  // Comparing the second writing with the first stands in for comparing the records, and it also
  // shows that writing is stable: defaults filled in the first pass add nothing in the second.
  EXPECT_EQ(*qm_write_charge_manifest_json(*again), *text);
}

// This reader takes a parsed value rather than text, so its messages carry no line or column and
// can be compared in full.
TEST(PolymerChargeManifest, ReadsFromValue) {
  const std::string good =
      R"({"schema_version":"v","source_charge_manifest":"c.json","source_model":"resp","repeat_set":"mid",)"
      R"("repeat_count":2,"terminal_policy":"t","charge_unit":"e","total_charge_e":1,"repeat_charges_e":[0.5],)"
      R"("atom_charges_e":[0.5,0.5],"provenance":{"tool":"kelm-qm"},"extra":true})";
  auto v = json_parse(good);
  ASSERT_TRUE(v);
  auto r = qm_de_polymer_charge_manifest(*v);
  ASSERT_TRUE(r) << r.error();
  // The input holds the integer 1; reading turns it into a float, so it is written as 1.0.
  EXPECT_EQ(json_write_compact(*qm_get(*r, "total_charge_e")), "1.0");
  // Unknown keys are accepted but not kept, so the record holds known fields only.
  EXPECT_EQ(qm_get(*r, "extra"), nullptr);

  // Elements are checked from left to right before the length: the ten integers fail on the first
  // element, which has to be a string, and not on the missing eleventh value. Too many elements
  // have a message of their own, which does not state the expected count.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {R"({"schema_version":"v"})", "missing field `source_charge_manifest`"},
      {"[1,2,3,4,5,6,7,8,9,10]", "invalid type: integer `1`, expected a string"},
      {R"(["v","c","m","s",1,"t","e",0.0,[],[]])",
       "invalid length 10, expected an array of 11 values"},
      {R"(["v","c","m","s",1,"t","e",0.0,[],[],{},0])",
       "invalid length 12, expected fewer elements in array"},
      {R"(["v","c","m","s",-1,"t","e",0.0,[],[],{}])",
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {R"(["v","c","m","s",2.5,"t","e",0.0,[],[],{}])",
       "invalid type: floating point `2.5`, expected an integer from 0 to 18446744073709551615"},
      {R"(["v","c","m","s",1,"t","e",null,[],[],{}])", "invalid type: null, expected a number"},
      {R"(["v","c","m","s",1,"t","e",0.0,[],[],null])", "invalid type: null, expected an object"},
      {"true", "invalid type: boolean `true`, expected an object"},
  };
  for (const auto& c : cases) {
    auto p = json_parse(c.text);
    // Each text must be valid JSON, so that a failure below comes from the manifest reader and not
    // from the parser.
    ASSERT_TRUE(p) << c.text;
    auto got = qm_de_polymer_charge_manifest(*p);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.expected) << c.text;
  }
}

// An event becomes one line of compact JSON, with a field order that does not depend on the order
// in the input.
TEST(RunEvent, CompactLineInDeclarationOrder) {
  // The request id is not given here and is still written, as null, so a consumer finds the key in
  // the line.
  JsonValue started(JsonObject{{"event", "started"}, {"schema_version", "kelm-qm.agent.v1"}});
  EXPECT_EQ(qm_run_event_line(started),
            R"({"event":"started","schema_version":"kelm-qm.agent.v1","request_id":null})");
  // The artifact's members are given as kind, path, format and must come out as path, format,
  // kind, so the fixed order holds for nested records as well.
  JsonValue art(JsonObject{
      {"event", "artifact"},
      {"schema_version", "kelm-qm.agent.v1"},
      {"request_id", "r1"},
      {"artifact", JsonValue(JsonObject{{"kind", "k"}, {"path", "p"}, {"format", "f"}})}});
  EXPECT_EQ(qm_run_event_line(art),
            R"({"event":"artifact","schema_version":"kelm-qm.agent.v1","request_id":"r1",)"
            R"("artifact":{"path":"p","format":"f","kind":"k"}})");
  // An unknown event name gives an empty object rather than an error.
  EXPECT_EQ(qm_run_event_line(JsonValue(JsonObject{{"event", "nope"}})), "{}");
}

// The checks collect all issues in a fixed order and do not stop at the first. That order is part
// of what the expected strings pin.
TEST(QmRequest, ChecksReportIssuesInOrder) {
  // The baseline: without a clean result for the plain request, the cases below could not tell
  // their own issues from unrelated ones.
  EXPECT_EQ(issues(req_on_disk()), "");
  // One request with six faults. Names are compared with case, so ORCA, Single_point and Deep are
  // each unknown, and a path of one blank counts as no path.
  EXPECT_EQ(
      issues(
          R"({"schema_version":"kelm-qm.agent.v2","engine":{"name":"ORCA"},"molecule":{"source":{"path":" "},)"
          R"("charge":0,"multiplicity":0},"task":{"kind":"Single_point","method":"m"},"validation":{"depth":"Deep"}})"),
      "E_CONFIG_VERSION@/schema_version: unsupported schema 'kelm-qm.agent.v2'; expected "
      "kelm-qm.agent.v1\n"
      "E_ENGINE_UNKNOWN@/engine/name: engine must be psi4, orca, gaussian, xtb, multiwfn, or "
      "workflow\n"
      "E_TASK_UNKNOWN@/task/kind: unsupported QM task kind\n"
      "E_MOLECULE_MULTIPLICITY@/molecule/multiplicity: multiplicity must be >= 1\n"
      "E_MOLECULE_SOURCE@/molecule/source/path: file molecule source requires path\n"
      "E_VALIDATION_DEPTH@/validation/depth: validation depth must be shallow or deep\n");
  // A gas setting that is present but null passes this check, so only the missing solution block
  // is reported. The empty frame list, the path that does not exist and the source kind are three
  // separate issues on the same source.
  EXPECT_EQ(
      issues(
          R"({"engine":{"name":"workflow","settings":{"gas":null}},"molecule":{"source":{"kind":"trajectory_frames",)"
          R"("path":"/nonexistent"},"charge":0,"multiplicity":1},"task":{"kind":"resp2_workflow","method":"m"},)"
          R"("validation":{"depth":"deep"}})"),
      "E_RESP2_WORKFLOW_SETTINGS@/engine/settings/solution: resp2_workflow requires "
      "/engine/settings/solution\n"
      "E_MOLECULE_FRAMES@/molecule/source/frames: trajectory_frames source requires at least one "
      "frame\n"
      "E_MOLECULE_SOURCE_MISSING@/molecule/source/path: molecule source path does not exist: "
      "/nonexistent\n"
      // The workflow's ORCA jobs load the molecule from a file only.
      "E_MOLECULE_SOURCE@/molecule/source/kind: molecule source kind 'trajectory_frames' is not "
      "implemented for QM adapter execution\n");
  // Stops right after the charge_projection key. Each use adds the value and then three braces,
  // for settings, engine and request. The molecule is the one on disk, so the projection is the
  // only source of issues.
  const std::string cp =
      "{" + mol_on_disk() + "," + kTask +
      R"(,"engine":{"name":"multiwfn","settings":{"charge_projection":)";
  EXPECT_EQ(issues(cp + "[]}}}"),
            "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection: charge_projection must "
            "be an object\n");
  // Rule 0 has three weights for two targets as well as a non-numeric weight, and only the
  // non-numeric one is reported. Rules with bad weights still count as sources: atoms 3 and 0 come
  // from rules 2 and 0, and the first deployable set is refused for each of them, in the order the
  // set lists them. The second set fails because it has no indices.
  EXPECT_EQ(
      issues(
          cp +
          R"({"retained_source_policy":"error","redistribution":[{"source_atom":0,"target_atoms":[1,2],)"
          R"("weights":[0.5,"x",1]},{"target_atoms":[1]},{"source_atom":3,"target_atoms":[1],"weights":[1,2]}],)"
          R"("deployable_sets":[{"name":"s","atom_indices":[3,-1,0]},{"name":"e","atom_indices":[]}]}}}})"),
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/redistribution/0/weights: "
      "weights must be numeric\n"
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/redistribution/1: "
      "redistribution rules "
      "require source_atom and non-empty target_atoms\n"
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/redistribution/2/weights: "
      "weights length "
      "must match target_atoms length\n"
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/deployable_sets/0/atom_"
      "indices: "
      "redistribution source_atom 3 is retained in this deployable set; use "
      "retained_source_policy='preserve' "
      "or remove it from the set\n"
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/deployable_sets/0/atom_"
      "indices: "
      "redistribution source_atom 0 is retained in this deployable set; use "
      "retained_source_policy='preserve' "
      "or remove it from the set\n"
      "E_CHARGE_PROJECTION_INVALID@/engine/settings/charge_projection/deployable_sets/1: "
      "deployable sets "
      "require name and non-empty zero-based atom_indices\n");
}

// A structure file is opened and parsed even at shallow depth, so a broken one is found before an
// engine starts. The expected texts repeat the parser's own message, including the file's full
// path.
TEST(QmRequest, MoleculeFileThatDoesNotReadIsRefusedAtEitherDepth) {
  const auto& dir = molecules();
  const std::string no_file = dir.root + "/none.xyz";
  const std::string parse = "E_MOLECULE_SOURCE_PARSE@/molecule/source/path: molecule file does "
                            "not read: parse error: ";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {no_file, "E_MOLECULE_SOURCE_MISSING@/molecule/source/path: molecule source path does not "
                "exist: " + no_file + "\n"},
      {dir.write("empty.xyz", ""), parse + dir.root + "/empty.xyz: xyz missing atom count\n"},
      {dir.write("count.xyz", "5\nw\nO 0 0 0\nH 0 0.7 0.5\nH 0 -0.7 0.5\n"),
       parse + dir.root + "/count.xyz: line 1: xyz expected 5 atoms, found 3\n"},
      {dir.write("word.xyz", "3\nw\nO 0 0 0\nH 0 x 0.5\nH 0 -0.7 0.5\n"),
       parse + dir.root + "/word.xyz: line 4: bad xyz y\n"},
      {dir.write("nan.xyz", "3\nw\nO 0 0 0\nH 0 0.7 0.5\nH 0 -0.7 nan\n"),
       parse + dir.root + "/nan.xyz: line 5: z coordinate 'nan' is not a finite number\n"},
      {dir.write("cut.pdb",
                 "ATOM      1  O   HOH     1       0.000   0.000   0.000  1.00  0.00           O\n"
                 "ATOM      2  H1  HOH     1       0.000   0.700   0.5"),
       parse + dir.root + "/cut.pdb: line 2: the file ends in its atom lines: its first frame is "
                          "cut, and it holds no whole frame\n"},
      {dir.write("xx.xyz", "1\nw\nXx 0 0 0\n"),
       "E_MOLECULE_ELEMENT@/molecule/source/path: atom 1 of " + dir.root +
           "/xx.xyz ('Xx') has no known element; a QM engine takes element symbols (H, C, Cl, "
           "...)\n"},
  };
  // Seven files, two source kinds and two depths make 28 checks, and the expected text may not
  // depend on kind or depth. The frame index 0 is there so that trajectory_frames does not also
  // report an empty frame list, and input_text keeps the generic run from reporting missing input.
  for (const char* kind : {"file", "trajectory_frames"})
    for (const char* depth : {"shallow", "deep"})
      for (const auto& c : cases)
        EXPECT_EQ(issues(R"({"engine":{"name":"psi4","settings":{"input_text":"x"}},)"
                         R"("molecule":{"source":{"kind":")" + std::string(kind) +
                         R"(","frames":[0],"path":")" + c.path +
                         R"("},"charge":0,"multiplicity":1},)"
                         R"("task":{"kind":"generic_run","method":"m"},"validation":{"depth":")" +
                         depth + R"("}})"),
                  c.want)
            << kind << " " << depth << " " << c.path;
  // A file Multiwfn reads itself (a wavefunction) is left to it.
  const std::string fchk = dir.write("w.fchk", "not a structure\n");
  // The content is no structure at all, so an empty result shows that the file was not parsed as
  // one. If the check of molecule files were widened to this format, the request would be refused.
  EXPECT_EQ(issues(R"({"engine":{"name":"multiwfn","settings":{"menu_script":"q"}},)"
                   R"("molecule":{"source":{"path":")" + fchk + R"("},"charge":0,"multiplicity":1},)"
                   R"("task":{"kind":"generic_run","method":"m"}})"),
            "");
}

// Which settings are looked at depends on both engine and task kind. The cases without an expected
// message are as important as the others, since they keep the checks from refusing a key that the
// chosen job does not read.
TEST(QmRequest, AdapterRefusalsOfTheRequestAlone) {
  // Where the ORCA or Psi4 adapter would refuse the request before any
  // engine runs, the checks refuse it with the same message.
  const std::string esc =
      "E_ENGINE_BASENAME_INVALID@/engine/settings/basename: /engine/settings/basename must stay "
      "inside /runtime/work_dir: ";
  // A name that merely contains a slash gets this message, while one that leaves the work
  // directory, by leading dots or as an absolute path, gets the one above.
  const std::string path =
      "E_ENGINE_BASENAME_INVALID@/engine/settings/basename: /engine/settings/basename must be a "
      "file name, not a path: 'a/b'\n";
  const std::string no_input =
      "E_GENERIC_INPUT_MISSING@/engine/settings: generic_run requires /engine/settings/input_file "
      "or /engine/settings/input_text\n";
  // Values of the wrong type count as absent: input_text 5 alone is reported as missing input, and
  // basename 7 is ignored. The absolute basename without input gives two issues, the name first.
  // An explicit format overrides the file extension, so zz is reported at the format key although
  // the path ends in pdb, while d.q has no format and is reported at its path. The deprotonated
  // species is reported first although it is given second.
  const struct {
    const char* engine;
    const char* kind;
    const char* settings;
    std::string want;
  } cases[] = {
      {"psi4", "generic_run", R"({"basename":"../../esc","input_text":"x"})",
       esc + "'../../esc'\n"},
      {"psi4", "generic_run", R"({"basename":"/abs/esc"})", esc + "'/abs/esc'\n" + no_input},
      {"psi4", "generic_run", R"({"basename":"a/b","input_file":"in.dat"})", path},
      {"psi4", "generic_run", R"({"basename":"w.1","input_text":"x"})", ""},
      {"orca", "single_point", R"({"basename":"a/b"})", path},
      {"orca", "binding_energy", R"({"basename":"..","fragments":[{"path":"f.xyz"}]})",
       esc + "'..'\n"},
      {"orca", "generic_run", R"({"input_text":5})", no_input},
      {"orca", "generic_run", R"({"input_text":5,"input_file":"in.inp","basename":7})", ""},
      // Two-job energies name their jobs; other engines read neither key.
      {"orca", "solvation_energy", R"({"basename":"a/b","solution":{"path":"s.xyz"}})", ""},
      {"multiwfn", "generic_run", R"({"basename":"/x","menu_script":"q"})", ""},
      {"psi4", "single_point", R"({"basename":"/x"})", ""},
      // The settings an adapter needs before its engine, at their paths.
      {"orca", "binding_energy", R"({"fragments":{}})",
       "E_ENGINE_SETTINGS@/engine/settings/fragments: binding_energy requires "
       "/engine/settings/fragments as a non-empty array\n"},
      {"orca", "proton_affinity", R"({"protonated":{"path":"p.pdb","format":"zz"},"deprotonated":{"path":"d.q"}})",
       "E_MOLECULE_SOURCE@/engine/settings/deprotonated/path: parse error: unsupported input "
       "format: q\nE_MOLECULE_SOURCE@/engine/settings/protonated/format: parse error: "
       "unsupported input format: zz\n"},
      {"multiwfn", "orbital_cube", "{}",
       "E_ENGINE_SETTINGS@/engine/settings/orbital: orbital_cube requires /engine/settings/orbital "
       "or /engine/settings/orbital_number\n"},
  };
  // Every request uses the water file on disk, so an issue can only come from the engine, kind and
  // settings of its row. The three are printed on failure, because the expected text alone does
  // not identify the case.
  for (const auto& c : cases)
    EXPECT_EQ(issues(R"({"engine":{"name":")" + std::string(c.engine) + R"(","settings":)" +
                     c.settings + "}," + mol_on_disk() + R"(,"task":{"kind":")" + c.kind +
                     R"(","method":"m"}})"),
              c.want)
        << c.engine << " " << c.kind << " " << c.settings;
}

}  // namespace contract_test

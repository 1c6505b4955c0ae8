/*
 * Checks that fitting documents (reference target sets, PSO and BO checkpoints, objective results)
 * are read, refused and written back as expected. Small helpers build document text by pasting
 * JSON fragments together. The tests pass that text to the record readers and compare either the
 * error, with its position cut off, or the resulting JSON value. Later tests take values that were
 * read successfully to the next step: rebuilding a random generator, deciding whether a checkpoint
 * may be resumed, or turning a result into an evaluation outcome. Two tests also use the file
 * system, one of them through a temporary directory it creates and removes.
 */
#include "kelm/cg/records/fitting_documents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kelm/common/json.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/cg/contract/values.hpp"
#include <filesystem>
#include <fstream>

namespace contract_fitting_documents_test {

using namespace kelm::cg;
using namespace kelm::common;

namespace {

// The reading error without its position, or "" when the text reads.
std::string fault(const JsonRecordResult<JsonValue>& r) {
  if (r) return "";
  const auto& m = r.error().message;
  // If the marker is absent, find gives npos and substr keeps the whole message, so errors without
  // a position also compare correctly.
  return m.substr(0, m.find(" at line "));
}

const std::string kControls =
    R"({"inertia":0.7,"cognitive":1.5,"social":1.5,"max_velocity_fraction":0.2,"min_velocity_fraction":0.001})";
// The 32 seed bytes are all different, so a reader that reordered or dropped one would change the
// value.
const std::string kRng =
    R"({"seed":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"stream":0,"word_pos":7})";
// Leaves out the optional fields such as objective. EvaluationRecordForms compares it with an
// array that spells them out as null.
const std::string kRecord =
    R"({"id":0,"parameters":[],"normalized_parameters":[],"metrics":{},"status":{"status":"completed"},"seed":1})";
// Two bins need three edges and two probabilities. There is no label, which the reader accepts.
const std::string kTarget =
    R"({"kind":"bond","beads":[0,1],"members":[[0,1]],"units":"nm","periodic":false,"mean":0.47,"std":0.01,)"
    R"("samples":10,"domain":[0,3],"bin_edges":[0,1.5,3],"probabilities":[1,0]})";
const std::string kBins =
    R"({"bond_bin_width_nm":0.01,"angle_bin_width_deg":1,"dihedral_bin_width_deg":1,"bonded_max_range_nm":3})";

// The argument is pasted unparsed between the brackets of the bonds array, so an empty string
// gives an empty list and a deliberately broken fragment reaches the reader as it is.
std::string target_set(const std::string& bonds) {
  return R"({"version":1,"bin_config":)" + kBins + R"(,"constraints":[],"bonds":[)" + bonds +
         R"(],"angles":[],"dihedrals":[]})";
}

// Other tests depend on this exact layout. ReadsAndRefuses turns the ten members into an array by
// position, EvaluationRecordForms cuts the text around the evaluations list, and ResumeConditions
// replaces everything before the first comma. Moving a member or adding spaces can break them.
std::string pso(const std::string& rng) {
  return R"({"schema_version":"kelm-cg.pso-checkpoint.v1","seed":42,"bound_signature":[{"name":"k","min":1,"max":2.5}],)"
         R"("particles":[{"position":[1],"velocity":[0],"personal_best":[1],"current_value":2,"personal_value":2,)"
         R"("local_stall_iterations":0,"controls":)" +
         kControls +
         R"(}],"global_best":[1],"global_value":2,)"
         R"("worst_value":3,"evaluations":[)" +
         kRecord + R"(],"iterations_without_global_best":0,"rng":)" + rng + "}";
}

TEST(ReferenceTargetSet, ReadsAndRefuses) {
  struct Case {
    std::string text, fault;
  };
  // An empty fault means the text must read. Unknown keys such as note are skipped, and records
  // may come as objects or as arrays in field order. A bad value is reported as soon as it is met,
  // so {"version":-1} gives a range error although other fields are absent too. 4294967296 is one
  // past the 32-bit maximum. In the target given as an array without a label, [0,1] lands in the
  // label position, hence "expected a string". A domain of one value is a length error, while a
  // third value is reported as trailing characters.
  const Case cases[] = {
      {target_set(""), ""},
      {target_set(kTarget), ""},
      {R"({"note":{"a":[1,2]},"version":7,"bin_config":[0.01,1,1,3],"constraints":[],"bonds":[],"angles":[],"dihedrals":[]})",
       ""},
      {R"([1,[0.01,1,1,3],[],[],[],[]])", ""},
      {R"({"bin_config":)" + kBins + "}", "missing field `version`"},
      {R"({"version":1,"bin_config":{"bond_bin_width_nm":0.01,"angle_bin_width_deg":1,"dihedral_bin_width_deg":1}})",
       "missing field `bonded_max_range_nm`"},
      {R"([1,[0.01,1,1]])", "invalid length 3, expected an array of 4 values"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295"},
      {target_set(R"({"kind":"Bond"})"),
       "unknown variant `Bond`, expected one of `constraint`, `bond`, `angle`, `dihedral`"},
      {target_set(R"({"kind":null})"), "expected value"},
      {target_set(R"(["bond",[0,1],[[0,1]],"nm",false,0,0,1,[0,3],[],[]])"),
       "invalid type: array, expected a string"},
      {target_set(R"(["bond",null,[0,1],[[0,1]],"nm",false,0,0,1,[0,3],[]])"),
       "invalid length 11, expected an array of 12 values"},
      {target_set(R"({"kind":"bond","samples":10.0})"),
       "invalid type: floating point `10.0`, expected an integer from 0 to 18446744073709551615"},
      {target_set(R"({"kind":"bond","beads":[-1]})"),
       "invalid value: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {target_set(R"({"kind":"bond","domain":[0]})"),
       "invalid length 1, expected an array of length 2"},
      {target_set(R"({"kind":"bond","domain":[0,1,2]})"), "trailing characters"},
      {target_set(R"({"kind":"bond","units":"nm","units":"nm"})"), "duplicate field `units`"},
      {target_set("") + " {}", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault(cg_read_reference_target_set(c.text)), c.fault) << c.text;

  // A target without a label reads with none and is written with null, keys in field order.
  auto set = cg_read_reference_target_set(target_set(
      R"({"kind":{"bond":null},"beads":[0,1],"members":[[0,1]],"units":"nm","periodic":false,"mean":1,"std":0,"samples":1,"domain":[0,3],"bin_edges":[0,3],"probabilities":[1]})"));
  // A fatal check, because the lines below dereference the result.
  ASSERT_TRUE(set);
  // This reference points into set, so set has to outlive it.
  const auto& bonds = std::get<JsonArray>(set->find("bonds")->storage());
  EXPECT_EQ(bonds[0].find("label"), nullptr);
  // The input gave kind as {"bond":null} and whole numbers for mean and domain. Writing settles on
  // one form: the plain name for kind, 1.0 for real fields, and 1 for the integer samples.
  EXPECT_EQ(
      *json_record_write(kReferenceDistributionTargetSpec, bonds[0]),
      R"({"kind":"bond","label":null,"beads":[0,1],"members":[[0,1]],"units":"nm","periodic":false,)"
      R"("mean":1.0,"std":0.0,"samples":1,"domain":[0.0,3.0],"bin_edges":[0.0,3.0],"probabilities":[1.0]})");
  // Reading the pretty-printed text back must give an equal value, which shows that the written
  // nulls and the normalised forms are themselves accepted.
  auto again =
      cg_read_reference_target_set(*json_record_write_pretty(kReferenceTargetSetSpec, *set));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *set);
}

TEST(Checkpoints, ReadsAndRefuses) {
  struct Case {
    std::string text, fault;
    // Chooses the reader for the case: cg_read_bo_checkpoint when true, cg_read_pso_checkpoint
    // otherwise.
    bool bo = false;
  };
  // The closing members of a BO checkpoint object, without the final brace, so that each use can
  // put its own leading members first and then close the object.
  const std::string bo_tail =
      R"("bound_signature":[["k",1,2.5]],"objective_signature":"o","evaluations":[],"best_parameters":[],"best_value":3,"rng":)" +
      kRng;
  // A member holding a million nested arrays, with its comma at the end so it can go directly
  // after an opening brace. Skipping it with one function call per level could exhaust the stack.
  const std::string deep = "\"x\":" + std::string(1000000, '[') + std::string(1000000, ']') + ",";
  // The seed must have exactly 32 values: 31 is a length error, and a 33rd is met where the
  // closing bracket should be. word_pos covers 128 bits, so 2^128 - 1 reads and the next integer
  // is out of range. 007 fails because JSON forbids leading zeros. Keys are case-sensitive, so
  // Seed is skipped as unknown and seed counts as missing. The acquisition may be a name or an
  // object with that name as key and null as value. The BO array form needs all 11 values, with
  // null holding the place of the evaluator signature.
  const Case cases[] = {
      {pso(kRng), ""},
      {pso(R"({"seed":[],"stream":0,"word_pos":0})"),
       "invalid length 0, expected an array of length 32"},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":0})"),
       "invalid length 31, expected an array of length 32"},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":0})"),
       "trailing characters"},
      {pso(R"({"seed":[256,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":0})"),
       "invalid value: integer `256`, expected an integer from 0 to 255"},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":340282366920938463463374607431768211455})"),
       ""},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":340282366920938463463374607431768211456})"),
       "number out of range"},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":-1})"),
       "number out of range"},
      {pso(R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,"word_pos":007})"),
       "invalid number"},
      {R"(["kelm-cg.pso-checkpoint.v1",42,[],[],[],2,3,[],0])",
       "invalid length 9, expected an array of 10 values"},
      {R"({"schema_version":"x","Seed":1})", "missing field `seed`"},
      {R"({"schema_version":"kelm-cg.bo-checkpoint.v1","algorithm":"gp_expected_improvement","acquisition":{"log_expected_improvement":null},"seed":1,)" +
           bo_tail + "}",
       "", true},
      {R"(["kelm-cg.bo-checkpoint.v1","gp_expected_improvement","expected_improvement",1,[],"o",null,[],[],3,)" +
           kRng + "]",
       "", true},
      {R"(["kelm-cg.bo-checkpoint.v1","gp_expected_improvement","expected_improvement",1,[],"o",null,[],[],3])",
       "invalid length 10, expected an array of 11 values", true},
      {R"({"algorithm":"bayesian_optimization"})",
       "unknown variant `bayesian_optimization`, expected `gp_expected_improvement`", true},
      {R"({"acquisition":1})", "expected value", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The index identifies the case on failure, since the faults alone repeat between cases.
    EXPECT_EQ(fault(c.bo ? cg_read_bo_checkpoint(c.text) : cg_read_pso_checkpoint(c.text)), c.fault)
        << "case " << i;
  }
  // The array form of ten values reads to the same record; a deeply nested unknown key is skipped.
  auto obj = cg_read_pso_checkpoint(pso(kRng));
  ASSERT_TRUE(obj);
  std::string arr = "[";
  // Writes the values without their keys, which works because the object read back iterates in the
  // record's field order. The text starts as "[" with size 1, so the first value gets no comma and
  // later ones do.
  for (const auto& [k, v] : std::get<JsonObject>(obj->storage()))
    arr += (arr.size() > 1 ? "," : "") + json_write_compact(v);
  arr += "]";
  EXPECT_EQ(cg_read_pso_checkpoint(arr), obj);
  std::string with_deep = pso(kRng);
  // Position 1 is just after the opening brace. The trailing comma in deep keeps the object well
  // formed.
  with_deep.insert(1, deep);
  // Equality also shows that the skipped key leaves nothing behind in the value.
  EXPECT_EQ(cg_read_pso_checkpoint(with_deep), obj);
  // Null evaluator signature is absent, and written back as null.
  auto bo = cg_read_bo_checkpoint(
      R"({"schema_version":"s","algorithm":"gp_expected_improvement","acquisition":"expected_improvement","seed":1,"evaluator_signature":null,)" +
      bo_tail + "}");
  ASSERT_TRUE(bo);
  EXPECT_EQ(bo->find("evaluator_signature"), nullptr);
  EXPECT_NE(json_record_write(kBoCheckpointSpec, *bo)->find(R"("evaluator_signature":null)"),
            std::string::npos);
}

TEST(Checkpoints, EvaluationRecordForms) {
  // The marker is 15 characters long, so pre ends just after the opening bracket of the
  // evaluations list.
  const std::string pre = pso(kRng).substr(0, pso(kRng).find(R"("evaluations":[)") + 15);
  // Starts at the closing bracket of the same list, so pre + rec + post is a full checkpoint
  // holding one record.
  const std::string post = pso(kRng).substr(pso(kRng).find(R"(],"iterations_without)"));
  auto with = [&](const std::string& rec) { return cg_read_pso_checkpoint(pre + rec + post); };
  EXPECT_EQ(fault(with(R"([0,[],[],null,{},{"status":"completed"},1])")),
            "invalid length 7, expected an array of 11 values");
  // The fourth value and the last four are null, standing for optional fields that kRecord omits.
  // The two forms must read to equal values, so null and absent are the same here.
  auto array = with(R"([0,[],[],null,{},{"status":"completed"},1,null,null,null,null])");
  EXPECT_EQ(array, with(kRecord));
  // A bare status name is refused in an evaluation record, although an objective result accepts
  // one.
  EXPECT_EQ(fault(with(R"({"status":"completed"})")),
            "invalid type: string \"completed\", expected an object");
  // The repeat is detected by key, so a null first value does not hide it.
  EXPECT_EQ(fault(with(R"({"objective":null,"objective":1})")), "duplicate field `objective`");
}

TEST(ObjectiveResult, StatusAlternatives) {
  struct Case {
    // status is the compact JSON expected for the status field after reading. When it is empty,
    // that field is not compared.
    std::string text, fault, status;
  };
  // A string status is kept as written, whatever its text, so "Completed" reads here and is left
  // for the evaluator to judge. An object status may name its variant by position: 2 becomes
  // failed_extraction. When neither form fits, the error lists the accepted forms instead of the
  // inner cause, so 3 and {"status":7} give the same message. Unlike the checkpoint arrays, an
  // array of two values is enough for this record.
  const Case cases[] = {
      {"{}", "", ""},
      {R"({"status":"Completed","note":[1]})", "", R"("Completed")"},
      {R"({"status":{"status":"completed"}})", "", R"({"status":"completed"})"},
      {R"({"status":{"status":2,"reason":"r"}})", "",
       R"({"status":"failed_extraction","reason":"r"})"},
      {R"({"status":3})", "data matched none of the forms this field takes: a string or an object",
       ""},
      {R"({"status":{"status":7}})",
       "data matched none of the forms this field takes: a string or an object", ""},
      {R"({"status":null,"objective":2})", "", ""},
      {R"({"metrics":null})", "invalid type: null, expected an object", ""},
      {R"({"metrics":{"rg":"1"}})", "invalid type: string \"1\", expected a number", ""},
      {R"(["kelm-cg.objective-result.v1",2])", "", ""},
      {R"({"candidate_trajectory":"traj.xtc"})",
       "invalid type: string \"traj.xtc\", expected an object", ""},
      {R"({"candidate_trajectory":[]})",
       "invalid length 0, expected an array of 2 values", ""},
      {R"({"candidate_trajectory":{"mapped_trajectory":"x","path":"t.xtc"}})", "", ""},
  };
  for (const auto& c : cases) {
    auto r = cg_read_objective_result(c.text);
    EXPECT_EQ(fault(r), c.fault) << c.text;
    // The status is looked up just for cases that read and expect one, because find gives a null
    // pointer for an absent key.
    if (r && !c.status.empty()) {
      EXPECT_EQ(json_write_compact(*r->find("status")), c.status) << c.text;
    }
  }
  // The buffered path names the variant by position; 7 is past the five variants.
  EXPECT_EQ(fault(cg_read_evaluation_status_buffered(*json_parse(R"({"status":7})"))),
            "invalid value: integer `7`, expected a variant index from 0 to 4");
  // The reason comes before the status in the input, so the variant must be found regardless of
  // key order. Position 1 is failed_simulation, and the output puts status first.
  EXPECT_EQ(json_write_compact(
                *cg_read_evaluation_status_buffered(*json_parse(R"({"reason":"x","status":1})"))),
            R"({"status":"failed_simulation","reason":"x"})");
}

// A state written mid-stream and read back rebuilds a generator that goes on
// with the same words.
TEST(Checkpoints, GeneratorStateRoundTrip) {
  // A ChaCha block holds sixteen 32-bit words. Three draws stop inside the first block, 15 leave
  // one word of it, and 33 end one word into the third block.
  for (int draws : {3, 15, 33}) {
    ChaCha12 rng = ChaCha12::from_seed_u64(9);
    // A nonzero stream makes the comparison below fail if the stream number is lost on the way.
    rng.set_stream(5);
    for (int i = 0; i < draws; ++i) rng.next_u32();
    if (draws == 15) rng.next_u64();  // straddles the block boundary
    auto text = json_record_write(kChaCha12RngSpec, chacha12_state_value(rng));
    ASSERT_TRUE(text);
    auto state = json_record_read(kChaCha12RngSpec, *text);
    ASSERT_TRUE(state) << state.error().message;
    ChaCha12 back = chacha12_from_state(*state);
    // A hundred words run across several blocks, so a wrong block counter shows up as well as a
    // wrong offset within the block.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(back.next_u32(), rng.next_u32()) << draws;
  }
  // The largest 128-bit position must come back digit for digit. Passing it through a double or a
  // 64-bit integer would change it.
  auto big = json_record_read(
      kChaCha12RngSpec,
      R"([[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],0,340282366920938463463374607431768211455])");
  ASSERT_TRUE(big);
  EXPECT_EQ(
      *json_record_write(kChaCha12RngSpec, *big),
      R"({"seed":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"stream":0,)"
      R"("word_pos":340282366920938463463374607431768211455})");
}

TEST(Checkpoints, BoundSignaturesAndMidpoint) {
  const ParameterBound bounds[] = {{"k", 1, 2}};
  auto stored = *json_record_read(kPsoCheckpointSpec, pso(kRng));
  const JsonValue sig = bound_signature_value(bounds);
  EXPECT_TRUE(bound_signature_matches(sig, bounds));
  // Bounds are compared without a tolerance: a shift of 0.0000001 in the maximum is enough to
  // reject the signature.
  const ParameterBound moved[] = {{"k", 1, 2.0000001}};
  EXPECT_FALSE(bound_signature_matches(sig, moved));
  // The stored checkpoint has a maximum of 2.5 for k, while bounds has 2.
  EXPECT_FALSE(bound_signature_matches(*stored.find("bound_signature"), bounds));
  const ParameterBound two[] = {{"a", 0, 10}, {"b", -2, 2}};
  auto guess = midpoint_initial_guess(two);
  ASSERT_EQ(guess.size(), 1u);
  EXPECT_EQ(guess[0].label, "parameter_space_midpoint");
  // Each value is the middle of its own range: (0 + 10) / 2 = 5 and (-2 + 2) / 2 = 0.
  EXPECT_EQ(guess[0].values, (std::vector<double>{5.0, 0.0}));
  // With no parameters there is still one guess, holding no values, so indexing the first element
  // is valid.
  EXPECT_TRUE(midpoint_initial_guess({})[0].values.empty());
}

}  // namespace

namespace {

TEST(CgValues, OrderedSetsAndJsonBuilders) {
  // Duplicates collapse and tuples sort lexicographically, so {1} comes before {1, 2}, which
  // extends it.
  const IndexTupleSet tuples{{1, 2}, {1}, {1, 2}};
  EXPECT_EQ(std::vector<std::vector<std::uint64_t>>(tuples.begin(), tuples.end()),
            (std::vector<std::vector<std::uint64_t>>{{1}, {1, 2}}));
  const std::uint64_t atoms[] = {5, 1, 5, 3};
  EXPECT_EQ(sorted_index_set(atoms), (std::set<std::uint64_t>{1, 3, 5}));
  JsonArray a;
  // JSON has no NaN, so null is written in its place.
  cg_json_push_f32(a, std::nanf(""));
  // The float is widened to double before printing, which exposes its real value,
  // 0.009999999776482582, instead of 0.01.
  cg_json_push_f32(a, 0.01f);
  JsonObject o;
  // An empty optional still adds its key, with null as the value.
  cg_json_optional_field(o, "k", std::nullopt);
  EXPECT_EQ(json_write_compact(JsonValue(a)), "[null,0.009999999776482582]");
  EXPECT_EQ(json_write_compact(JsonValue(o)), R"({"k":null})");
}

}  // namespace

namespace {

// The evaluator's reading of a result document: status names, records,
// reasons and the schema id.
TEST(ObjectiveResult, EvaluatorOutcome) {
  struct Case {
    std::string text;
    EvaluationOutcome outcome;
    std::string reason;
  };
  // With no status the result counts as completed. A failing status given as a string uses its own
  // name as the reason unless the document supplies one; given as an object it uses the inner
  // reason, which wins over the outer one and may stay empty, as for timed_out. An unknown name, a
  // different schema id and text that does not parse all become FailedExtraction, with the cause
  // in the reason. The parse error keeps its position here: column 12 is the closing brace of
  // {"status":3}.
  const Case cases[] = {
      {R"({"objective":2,"metrics":{"rg":1}})", EvaluationOutcome::Completed, ""},
      {R"({"status":"failed_simulation"})", EvaluationOutcome::FailedSimulation,
       "failed_simulation"},
      {R"({"status":"invalid_parameters","reason":"k < 0"})", EvaluationOutcome::InvalidParameters,
       "k < 0"},
      {R"({"status":"Completed"})", EvaluationOutcome::FailedExtraction,
       "unknown objective result status 'Completed'"},
      {R"({"status":{"status":2,"reason":"no frames"},"reason":"ignored"})",
       EvaluationOutcome::FailedExtraction, "no frames"},
      {R"({"status":{"status":"timed_out"}})", EvaluationOutcome::TimedOut, ""},
      {R"({"schema_version":"kelm-cg.objective-result.v2","objective":1})",
       EvaluationOutcome::FailedExtraction,
       "objective result 'r.json' has schema_version 'kelm-cg.objective-result.v2', expected "
       "'kelm-cg.objective-result.v1'"},
      {R"({"status":3})", EvaluationOutcome::FailedExtraction,
       "failed to parse objective result 'r.json': data matched none of the forms this field takes: "
       "a string or an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // The text is passed in directly; the name r.json shows up in the reasons.
    auto e = objective_result_evaluation("r.json", c.text);
    EXPECT_EQ(e.status.outcome, c.outcome) << c.text;
    EXPECT_EQ(e.status.reason, c.reason) << c.text;
  }
  auto done = objective_result_evaluation("r.json", R"({"objective":2,"metrics":{"rg":1}})");
  EXPECT_EQ(done.objective, 2.0);
  EXPECT_EQ(done.metrics.at("rg"), 1.0);
  // The document does contain an objective, but a refused schema id must keep it from reaching the
  // caller.
  EXPECT_FALSE(
      objective_result_evaluation("r.json", R"({"schema_version":"x","objective":1})").objective);
  // An unreadable file is reported through the returned status, with the system's error text at
  // the end of the reason.
  EXPECT_EQ(objective_result_file_evaluation("/nonexistent/r.json").status.reason,
            "failed to read objective result '/nonexistent/r.json': No such file or directory");
}

}  // namespace

namespace {

TEST(Checkpoints, ResumeConditions) {
  // Equal to the bound signature that pso() writes, so the first check below must succeed.
  const ParameterBound bounds[] = {{"k", 1, 2.5}};
  const ParameterBound moved[] = {{"k", 1, 2.5000001}};
  auto pso_doc = *cg_read_pso_checkpoint(pso(kRng));
  EXPECT_TRUE(pso_checkpoint_usable(pso_doc, bounds));
  EXPECT_FALSE(pso_checkpoint_usable(pso_doc, moved));
  // The schema id is the first member, so the text from the first comma onwards is the rest of the
  // document. The reader accepts the changed id, and the refusal comes from pso_checkpoint_usable.
  auto other = *cg_read_pso_checkpoint("{\"schema_version\":\"kelm-cg.pso-checkpoint.v2\"" +
                                       pso(kRng).substr(pso(kRng).find(',')));
  EXPECT_FALSE(pso_checkpoint_usable(other, bounds));

  auto bo = *cg_read_bo_checkpoint(
      R"({"schema_version":"kelm-cg.bo-checkpoint.v1","algorithm":"gp_expected_improvement","acquisition":"expected_improvement",)"
      R"("seed":3,"bound_signature":[["k",1,2.5]],"objective_signature":"o","evaluations":[],"best_parameters":[],"best_value":0,"rng":)" +
      kRng + "}");
  // The baseline matches in every argument. Each check after it changes one argument, so a failure
  // points at the condition that was not applied. In the last one the caller has an evaluator
  // signature and the checkpoint has none.
  EXPECT_TRUE(bo_checkpoint_usable(bo, "expected_improvement", 3, bounds, "o", std::nullopt));
  EXPECT_FALSE(bo_checkpoint_usable(bo, "log_expected_improvement", 3, bounds, "o", std::nullopt));
  EXPECT_FALSE(bo_checkpoint_usable(bo, "expected_improvement", 4, bounds, "o", std::nullopt));
  EXPECT_FALSE(bo_checkpoint_usable(bo, "expected_improvement", 3, bounds, "p", std::nullopt));
  EXPECT_FALSE(bo_checkpoint_usable(bo, "expected_improvement", 3, bounds, "o", "e"));
}

TEST(ReferenceTargetSet, PrecomputedFiles) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("h37_targets_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string good = (dir / "a_reference_targets.json").string();
  const std::string bad = (dir / "b_reference_targets.json").string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(good) << target_set(kTarget);
  // The extra character after the document makes an otherwise valid file unparseable.
  std::ofstream(bad) << target_set(kTarget) << "x";
  auto set = load_precomputed_target_set(good);
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<JsonArray>(set->find("bonds")->storage()).size(), 1u);
  // This error names the file but, unlike the reader's own errors, gives neither cause nor
  // position.
  EXPECT_EQ(load_precomputed_target_set(bad).error(),
            "failed to parse precomputed reference target set '" + bad + "'");
  const std::string none = (dir / "none.json").string();
  EXPECT_EQ(load_precomputed_target_set(none).error(),
            "failed to read precomputed reference target set '" + none + "'");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace contract_fitting_documents_test

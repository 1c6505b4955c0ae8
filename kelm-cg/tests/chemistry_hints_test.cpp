/*
 * Checks how SMILES hints in a request are compared with the source structure. Each case builds
 * request text, reads it with the real reader, and passes it with a synthetic carbon ring to the
 * recorder, which appends warnings to a vector. The comparison concerns the number of aromatic
 * six-rings in the hint against the number the geometry supports. The conflict policy decides
 * whether a mismatch is one more warning or the error that ends the call.
 */
#include "kelm/cg/source/chemistry_hints.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kelm/cg/records/request.hpp"

namespace chemistry_hints_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
using kelm::structure::StructureData;

namespace {

// The extra text is spliced in after the name member, so it must be empty or begin with a comma. A
// request the reader refuses fails the test here, and the caller gets a default value back.
JsonValue request(std::string_view extra) {
  std::string text =
      R"({"schema_version":"kelm-cg.agent.v1","name":"m")" + std::string(extra) + "}";
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << text << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

// SMILES text is inserted without JSON escaping, so it must hold no quotes or backslashes. An
// empty policy leaves the policy member out, which exercises the default.
std::string hints(std::vector<std::string> smiles, std::string policy = "") {
  std::string out = R"(,"chemistry_hints":[)";
  for (std::size_t i = 0; i < smiles.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"kind":"smiles","scope":"molecule","value":")") +
           smiles[i] + "\"}";
  out += "]";
  if (!policy.empty()) out += R"(,"chemistry_policy":{"on_conflict":")" + policy + "\"}";
  return out;
}

// Six ring carbons at `bond` spacing, planar or in a chair.
StructureData ring(float bond, bool chair = false, bool drop_bond = false) {
  StructureData s;
  for (int i = 0; i < 6; ++i) {
    kelm::structure::StructureAtom a;
    a.name = "C" + std::to_string(i);
    a.element = "C";
    double t = i * M_PI / 3.0;
    // In a regular hexagon the radius equals the side, so placing atoms at radius `bond` gives
    // that spacing when planar. The chair's heights alternate by 0.5, which lengthens 1.53 to
    // about 1.61.
    a.coords = {float(bond * std::cos(t)), float(bond * std::sin(t)),
                chair ? (i % 2 ? 0.25f : -0.25f) : 0.0f};
    s.atoms.push_back(a);
  }
  // Dropping bond 5-0 opens the ring in the bond list while the coordinates stay the same.
  for (std::uint64_t i = 0; i < 6; ++i)
    if (!(drop_bond && i == 5)) s.bonds.emplace_back(i, (i + 1) % 6);
  return s;
}

// Keeps the order of the warnings; each one must carry a string under "code".
std::string codes(const std::vector<JsonValue>& w) {
  std::string out;
  for (const auto& v : w) out += std::get<std::string>(v.find("code")->storage()) + ";";
  return out;
}

}  // namespace

TEST(ChemistryHints, RecordedValidatedAndConflicts) {
  struct Row {
    std::string extra;
    StructureData source;
    std::string codes;
  };
  const std::string rec = "kelm_cg.chemistry_hints_recorded;";
  // A template hint or a SMILES without an aromatic ring is recorded and not compared. The 0.139
  // ring validates as well, so spacing in nanometres is accepted alongside ångströms. Pyridine
  // validates against six carbons, so ring counts matter and elements do not. Both the chair and
  // the open ring lose their aromatic ring and conflict with benzene.
  const Row rows[] = {
      {"", ring(1.39f), ""},
      {R"(,"chemistry_hints":[{"kind":"template","scope":"molecule","path":"t.json"}])",
       ring(1.39f), rec},
      {hints({"CCO"}), ring(1.39f), rec},
      {hints({"c1ccccc1"}), ring(1.39f), rec + "kelm_cg.chemistry_hint_validated;"},
      {hints({"c1ccccc1"}), ring(0.139f), rec + "kelm_cg.chemistry_hint_validated;"},
      {hints({"c1ccncc1"}), ring(1.39f), rec + "kelm_cg.chemistry_hint_validated;"},
      {hints({"c1ccccc1"}), ring(1.53f, true), rec + "kelm_cg.chemistry_hint_geometry_conflict;"},
      {hints({"c1ccccc1"}), ring(1.39f, false, true),
       rec + "kelm_cg.chemistry_hint_geometry_conflict;"},
      {hints({"c1ccc"}), ring(1.39f), rec + "kelm_cg.chemistry_hint_invalid_smiles;"},
      // Text that parses but names no molecule warns alike.
      {hints({"c1cccc1"}), ring(1.39f), rec + "kelm_cg.chemistry_hint_invalid_smiles;"},
      {hints({"[CH5]"}), ring(1.39f), rec + "kelm_cg.chemistry_hint_invalid_smiles;"},
  };
  for (const auto& r : rows) {
    std::vector<JsonValue> w;
    // With no policy given, even a conflict or an unreadable SMILES lets the call succeed and
    // leaves a warning.
    ASSERT_TRUE(cg_record_chemistry_hints(request(r.extra), r.source, w)) << r.extra;
    EXPECT_EQ(codes(w), r.codes) << r.extra;
  }
  std::vector<JsonValue> w;
  ASSERT_TRUE(cg_record_chemistry_hints(request(hints({"c1ccccc1"})), ring(1.39f), w));
  EXPECT_EQ(
      kelm::common::json_write_compact(w[0]),
      R"({"code":"kelm_cg.chemistry_hints_recorded","hint_count":1,"hint_mode":"validate",)"
      R"("message":"chemistry hints were accepted and recorded in provenance; auto mapping uses source geometry unless template or ndx mapping is selected","severity":"info"})");
  EXPECT_EQ(
      kelm::common::json_write_compact(w[1]),
      R"({"code":"kelm_cg.chemistry_hint_validated","geometry_aromatic_six_ring_count":1,"hint_aromatic_six_ring_count":1,)"
      R"("hint_kind":"smiles","hint_scope":"molecule","message":"SMILES chemistry hint aromaticity is consistent with source geometry","severity":"info"})");
}

TEST(ChemistryHints, ErrorPolicyStopsAtFirstConflict) {
  std::vector<JsonValue> w;
  // Both hints are faulty, yet only the first is reported because the call stops there. The error
  // string is itself a JSON object, so a caller can read its code and counts.
  auto r = cg_record_chemistry_hints(request(hints({"c1ccccc1", "c1ccc"}, "error")),
                                     ring(1.53f, true), w);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      R"({"code":"kelm_cg.chemistry_hint_geometry_conflict","geometry_aromatic_six_ring_count":0,"hint_aromatic_six_ring_count":1,)"
      R"("hint_kind":"smiles","hint_mode":"validate","hint_scope":"molecule","message":"SMILES hint contains more aromatic six-rings than source geometry supports; check bond inference, protonation/capping, or whether the input structure is minimized","severity":"error"})");
  // The recorded notice was added before the comparison and survives the failure; the conflict is
  // returned and not added as a warning too.
  EXPECT_EQ(codes(w), "kelm_cg.chemistry_hints_recorded;");
  std::vector<JsonValue> w2;
  auto bad = cg_record_chemistry_hints(request(hints({"C(("}, "error")), ring(1.39f), w2);
  ASSERT_FALSE(bad);
  // Only the start is compared, which leaves the SMILES parser's own wording free to change.
  EXPECT_TRUE(bad.error().starts_with(
      R"({"code":"kelm_cg.chemistry_hint_invalid_smiles","error":"SMILES parse error: )"))
      << bad.error();
}
}  // namespace chemistry_hints_test

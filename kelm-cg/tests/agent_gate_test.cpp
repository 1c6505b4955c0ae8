/*
 * Pins what cg_agent_normalize_request accepts, refuses and leaves alone, and the order in which
 * cg_validate_candidate_extraction reports faults. Requests start as JSON text read by
 * cg_read_request; where text cannot hold a value, the test overwrites one number in the parsed
 * tree before calling the gate. Outcomes are mostly reduced to one string, the error or a fixed
 * word for success, so that a case needs a single comparison.
 */
#include "kelm/cg/agent/gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelm/cg/records/request.hpp"
#include "kelm/common/json_read.hpp"

namespace agent_gate_test {

using namespace kelm::cg;
using kelm::common::JsonValue;

namespace {

// A text that does not read marks the test failed and yields a default JsonValue, so the caller
// runs on and may report a second failure that only follows from the first.
JsonValue read(const std::string& text) {
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

std::string refusal(const std::string& text) {
  auto r = cg_agent_normalize_request(read(text));
  return r ? std::string("accepted") : r.error();
}

}  // namespace

// The whole road through the reader: an accepted request comes back equal,
// spaces and absent members as they were.
TEST(AgentGate, AcceptedRequestComesBackUnchanged) {
  const std::string text =
      R"({"name": "  benzene ", "smiles": "c1ccccc1", "output": {"out_dir": "o"},
    "trajectory_source": {"path": "t.xtc", "start": 3}, "optimization": {"enabled": false, "source": "xtb"}})";
  const JsonValue request = read(text);
  auto r = cg_agent_normalize_request(request);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, request);
  // The gate fills in no default here: an output member left out of the text is still missing
  // afterwards.
  EXPECT_EQ(r->find("output")->find("cg_pdb"), nullptr);
}

// Values no JSON text carries (the reader refuses overflowing numbers), as a
// caller building the request in memory could hand them over.
TEST(AgentGate, NonFiniteAndNullValues) {
  // Follows path from the root by key and replaces the value it ends on. Each key must already be
  // in the text, hence the 1.0 in the requests: a key that is not found leaves at on the enclosing
  // object, which would then be overwritten whole.
  auto with_value = [](const std::string& text, std::vector<std::string> path, double v) {
    JsonValue r = read(text);
    JsonValue* at = &r;
    for (const auto& key : path)
      for (auto& [k, child] : std::get<kelm::common::JsonObject>(at->storage()))
        if (k == key) at = &child;
    *at = JsonValue(v);
    auto n = cg_agent_normalize_request(std::move(r));
    return n ? std::string("accepted") : n.error();
  };
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      with_value(
          R"({"name": "n", "smiles": "C", "reference_source": {"transform": {"rg_offset_nm": 1.0}}})",
          {"reference_source", "transform", "rg_offset_nm"}, inf),
      "reference_source.transform.rg_offset_nm must be finite");
  EXPECT_EQ(
      with_value(
          R"({"name": "n", "smiles": "C", "optimization": {"initial_parameters": {"a": 1.0}}})",
          {"optimization", "initial_parameters", "a"}, -inf),
      "optimization.initial_parameters.a must be finite");
  // The friction of the runner protocol gets no finiteness check, so NaN passes here.
  EXPECT_EQ(
      with_value(R"({"name": "n", "smiles": "C", "optimization": {"runner": {"gro": "g", "top": "t",
                       "protocol": {"friction": 1.0}}}})",
                 {"optimization", "runner", "protocol", "friction"}, std::nan("")),
      "accepted");
  // Null optional members count as absent.
  EXPECT_EQ(refusal(R"({"name": "n", "smiles": "C", "repeat_smiles": null, "source": null})"),
            "accepted");
}

// Candidate extraction has no road from Python that the Python rule table
// does not already walk for every message; its order is pinned here.
TEST(AgentGate, CandidateExtractionOrder) {
  // Bodies must be well-formed JSON, as the parse result is dereferenced at once. The prefix P has
  // to open each message.
  auto check = [](const std::string& body) {
    auto v = kelm::common::json_parse(body);
    auto r = cg_validate_candidate_extraction(*v, "P");
    return r ? std::string("ok") : r.error();
  };
  // Holds the mapping member without the outer braces, so that a case can add further members
  // before closing the object.
  const std::string m = R"("mapping": {"bead_names": ["A", "B"], "atom_indices": [[0], [1]]})";
  // Some bodies break two rules, and the message shows which is checked first: with the name blank
  // and the atom list empty at index 1, the name is reported; with chunk_frames and length_scale
  // both 0, chunk_frames is. With two beads, index 2 is out of range, and start 4 with stop 4
  // fails because start must be strictly smaller.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mapping": {"bead_names": [], "atom_indices": []}})",
       "P.mapping.bead_names must not be empty"},
      {R"({"mapping": {"bead_names": ["A", "B"], "atom_indices": [[0]]}})",
       "P.mapping.atom_indices length must match mapping.bead_names length"},
      {R"({"mapping": {"bead_names": ["A", " "], "atom_indices": [[0], []]}})",
       "P.mapping.bead_names[1] must not be empty"},
      {R"({"mapping": {"bead_names": ["A", "B"], "atom_indices": [[0], []]}})",
       "P.mapping.atom_indices[1] must not be empty"},
      {"{" + m + R"(, "connections": [[0, 2]]})",
       "P.connections entries must reference valid bead indices"},
      {"{" + m + "}", "P requires connections or bonded_terms for target extraction"},
      {"{" + m + R"(, "bonded_terms": {"kind": "top", "path": "", "molecule_type": ""}})",
       "P.bonded_terms.kind must be gromacs_topology or gromacs_itp"},
      {"{" + m + R"(, "bonded_terms": {"kind": "gromacs_itp", "path": "x", "molecule_type": " "}})",
       "P.bonded_terms.molecule_type is required"},
      {"{" + m + R"(, "connections": [[0, 1]], "mapped_trajectory_name": "", "format": ""})",
       "P.mapped_trajectory_name must not be empty"},
      {"{" + m + R"(, "connections": [[0, 1]], "topology_format": " ", "target_selection": ""})",
       "P.topology_format must not be empty"},
      {"{" + m + R"(, "connections": [[0, 1]], "chunk_frames": 0, "length_scale": 0})",
       "P.chunk_frames must be greater than zero"},
      {"{" + m + R"(, "connections": [[0, 1]], "length_scale": -1.0})",
       "P.length_scale must be finite and positive"},
      {"{" + m + R"(, "connections": [[0, 1]], "start": 4, "stop": 4})",
       "P.start must be less than stop"},
      {"{" + m + R"(, "connections": [[0, 1]], "sasa": {"n_sphere_points": 7}})",
       "P.sasa.n_sphere_points must be at least 8"},
      {"{" + m + R"(, "connections": [[1, 0]], "start": 1, "stop": 2})", "ok"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(check(body), message) << body;
}
}  // namespace agent_gate_test

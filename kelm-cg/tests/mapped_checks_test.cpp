/*
 * Feeds request text through the JSON reader and then through the semantic checks, comparing the
 * resulting message with an exact string. The reader must accept every text here, so a failure is
 * down to the check and not to the parsing. Both checks return an optional message, and the
 * helpers turn its absence into "ok". The second argument is the field path put in front of each
 * message, which is how nested errors name their place in the request.
 */
#include "kelm/cg/mapped/checks.hpp"

#include <gtest/gtest.h>

#include "kelm/cg/records/request.hpp"

namespace mapped_checks_test {

using namespace kelm::cg;

namespace {

std::string sasa(std::string_view text) {
  auto v = cg_read_json_text(kSasaRequestSpec, text);
  EXPECT_TRUE(v) << text;
  auto r = cg_check_sasa_request(*v, "trajectory_source.sasa");
  return r ? *r : "ok";
}

// The mapping is fixed at three beads, so valid bead indices are 0 to 2. The members text follows
// it directly and must be empty or start with a comma.
std::string extraction(std::string_view members) {
  std::string text = R"({"mapping":{"bead_names":["A","B","C"],"atom_indices":[[0],[1,2],[3]]})" +
                     std::string(members) + "}";
  auto v = cg_read_json_text(kCandidateTrajectoryExtractionRequestSpec, text);
  EXPECT_TRUE(v) << text << (v ? "" : v.error().message);
  auto r = cg_check_candidate_extraction(*v, "optimization.runner.candidate_extraction");
  return r ? *r : "ok";
}

}  // namespace

TEST(MappedChecks, Sasa) {
  // Negative zero passes because it compares equal to zero. Limits are tested on both sides where
  // it matters: 7 sphere points fail and 8 pass. In the radii list the message names index 1, the
  // first bad entry, although index 2 is bad as well.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"probe_radius_nm":-0.0})", "ok"},
      {R"({"probe_radius_nm":-0.1})",
       "trajectory_source.sasa.probe_radius_nm must be finite and non-negative"},
      {R"({"n_sphere_points":7})", "trajectory_source.sasa.n_sphere_points must be at least 8"},
      {R"({"n_sphere_points":8})", "ok"},
      {R"({"fallback_radius_nm":0.0})",
       "trajectory_source.sasa.fallback_radius_nm must be finite and greater than zero"},
      {R"({"radii_nm":[]})", "trajectory_source.sasa.radii_nm must not be empty"},
      {R"({"radii_nm":[0.2,0.0,-1]})",
       "trajectory_source.sasa.radii_nm[1] must be finite and greater than zero"},
      {R"({})", "ok"},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(sasa(text), want) << text;
}

TEST(MappedChecks, CandidateExtraction) {
  const std::string p = "optimization.runner.candidate_extraction";
  // Apart from the rows about missing or bad targets, each row supplies one valid target source so
  // that the member under test decides the result. Text made of spaces counts as empty. An absent
  // bonded_terms kind is accepted, so those rows get as far as the path and molecule_type
  // messages. Start 10 with stop 10 is refused as an empty range, but start alone is fine. The
  // last row shows the surface check's message nested under this path.
  const std::pair<std::string, std::string> rows[] = {
      {R"(,"connections":[[0,1]])", "ok"},
      {R"(,"connections":[[0,3]])", p + ".connections entries must reference valid bead indices"},
      {"", p + " requires connections or bonded_terms for target extraction"},
      {R"(,"bonded_terms":{"kind":"gromacs","path":"a.itp","molecule_type":"M"})",
       p + ".bonded_terms.kind must be gromacs_topology or gromacs_itp"},
      {R"(,"bonded_terms":{"kind":"gromacs_itp","path":"a.itp","molecule_type":"M"})", "ok"},
      {R"(,"bonded_terms":{"path":" ","molecule_type":"M"})", p + ".bonded_terms.path is required"},
      {R"(,"bonded_terms":{"path":"a.top","molecule_type":""})",
       p + ".bonded_terms.molecule_type is required"},
      {R"(,"connections":[[0,1]],"mapped_trajectory_name":" ")",
       p + ".mapped_trajectory_name must not be empty"},
      {R"(,"connections":[[0,1]],"topology_format":"")", p + ".topology_format must not be empty"},
      {R"(,"connections":[[0,1]],"stride":0)", p + ".stride must be greater than zero"},
      {R"(,"connections":[[0,1]],"chunk_frames":0)", p + ".chunk_frames must be greater than zero"},
      {R"(,"connections":[[0,1]],"length_scale":0)",
       p + ".length_scale must be finite and positive"},
      {R"(,"connections":[[0,1]],"length_scale":10.0)", "ok"},
      {R"(,"connections":[[0,1]],"start":10,"stop":10)", p + ".start must be less than stop"},
      {R"(,"connections":[[0,1]],"start":10)", "ok"},
      {R"(,"connections":[[0,1]],"sasa":{"n_sphere_points":7})",
       p + ".sasa.n_sphere_points must be at least 8"},
  };
  for (const auto& [members, want] : rows) EXPECT_EQ(extraction(members), want) << members;

  // Swaps in a different mapping and keeps the connection [0, 1] constant. With no beads at all
  // that connection would be invalid too, yet the bead_names message is the one returned, so the
  // mapping is checked before the connections.
  auto mapping_case = [&](std::string_view mapping) {
    std::string text = R"({"mapping":)" + std::string(mapping) + R"(,"connections":[[0,1]]})";
    auto v = cg_read_json_text(kCandidateTrajectoryExtractionRequestSpec, text);
    EXPECT_TRUE(v) << text;
    auto r = cg_check_candidate_extraction(*v, p);
    return r ? *r : "ok";
  };
  EXPECT_EQ(mapping_case(R"({"bead_names":[],"atom_indices":[]})"),
            p + ".mapping.bead_names must not be empty");
  // Two names against one atom list: the lengths must agree, since names and atom lists are paired
  // by index.
  EXPECT_EQ(mapping_case(R"({"bead_names":["A","B"],"atom_indices":[[0]]})"),
            p + ".mapping.atom_indices length must match mapping.bead_names length");
  EXPECT_EQ(mapping_case(R"({"bead_names":["A"," "],"atom_indices":[[0],[1]]})"),
            p + ".mapping.bead_names[1] must not be empty");
  EXPECT_EQ(mapping_case(R"({"bead_names":["A","B"],"atom_indices":[[0],[]]})"),
            p + ".mapping.atom_indices[1] must not be empty");
}
}  // namespace mapped_checks_test

/*
 * Exercises the stages of an agent run one by one and then as a whole through cg_agent_execute,
 * writing into temporary directories. A request is built from JSON text, a stage turns it into
 * files and a CgArtifacts list of path and kind pairs, and the tests compare that list, the file
 * contents and the error texts. The later fitting writers and the xtb program are replaced by
 * small lambdas, so what they add is known exactly. List order counts as part of the result
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/agent/execute.hpp"
#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/records/request.hpp"

namespace agent_run_test {

using namespace kelm::cg;
using kelm::common::JsonArray;
using kelm::common::JsonObject;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return sylo::testing::fixtures_dir(); }

using sylo::testing::TempDir;

using sylo::testing::read_file;

JsonValue request(const std::string& text) {
  auto r = cg_read_request(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : JsonValue();
}

// Comparing compact text checks the order of members as well as their values, and a mismatch
// prints the whole document.
std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// Stand-ins for the fitting stage's writers: one artifact each.
CgOutputServices stub_outputs() {
  // These stubs only append to the artifact list and create no file, so a test may look at their
  // kinds but must not read their paths.
  CgOutputServices s;
  s.write_bonded_stats = [](const std::string& name, const std::string& out, CgArtifacts& a,
                            const BondedReferenceStats& stats) -> std::expected<void, std::string> {
    if (!stats.bonds.empty())
      a.emplace_back(out + "/" + name + "_bond_stats.json", "bond_stats_json");
    return {};
  };
  s.write_forcefield_artifacts = [](const JsonValue& req, const std::string& out,
                                    CgArtifacts& a) -> std::expected<void, std::string> {
    // The switch counts as on when it is absent; only a value other than true keeps the entry out.
    // The request must have an output object, since it is dereferenced without a check.
    const JsonValue* top = req.find("output")->find("write_topology_top");
    if (!top || *top == JsonValue(true))
      a.emplace_back(out + "/x_martini.top", "martini_topology_top");
    return {};
  };
  return s;
}

// Keeps the order of the list, so comparing kinds also pins the order in which the writers ran.
std::vector<std::string> kinds(const CgArtifacts& artifacts) {
  std::vector<std::string> out;
  for (const auto& [p, k] : artifacts) out.push_back(k);
  return out;
}

// A three-bead chain with an optional cell.
CgMappingResult chain_model(std::vector<std::array<float, 3>> coords, std::optional<CgCell> cell,
                            CgBondList bonds = {{0, 1}, {1, 2}}) {
  // Bead i stands for source atom i alone and gets residue number i + 1. The mapping is filled in
  // the same loop, so that beads, names and atom lists keep equal length and matching indices.
  CgMappingResult m;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    SourceBead b;
    b.index = i;
    // All beads share one name; the PDB and .itp checks further down find BB1 and BB2, so the
    // number comes from the writers.
    b.name = "BB";
    b.bead_type = "P1";
    b.resname = "ALA";
    b.resid = static_cast<std::int32_t>(i + 1);
    b.coord = coords[i];
    m.beads.push_back(b);
    m.mapping.bead_names.push_back(b.name);
    m.mapping.bead_atoms.push_back({i});
  }
  m.mapping.connections = std::move(bonds);
  m.source_cell = cell;
  return m;
}

// A cube with an edge of 10: a separation above 5 along an axis has a nearer periodic image, which
// the unwrapping examples below rely on.
constexpr CgCell kBox10{{{10.0f, 0.0f, 0.0f}, {0.0f, 10.0f, 0.0f}, {0.0f, 0.0f, 10.0f}}};

// output_extra is spliced in right after the out_dir string, inside the output object, so added
// members have to start with a comma. dir goes in unescaped.
JsonValue output_request(const std::string& dir, const std::string& output_extra) {
  return request(
      R"({"schema_version":"kelm-cg.agent.v1","name":"m","smiles":"CCO","output":{"out_dir":")" +
      dir + "\"" + output_extra + "}}");
}

}  // namespace

TEST(AgentOutputs, UnwrapAndBondedDistances) {
  // Middle bead stored in the far image: the chain is made whole around bead 0.
  const CgPositions wrapped{{1.0f, 1.0f, 1.0f}, {9.5f, 1.0f, 1.0f}, {8.0f, 1.0f, 1.0f}};
  auto un = unwrap_bonded_coordinates(wrapped, {{0, 1}, {1, 2}}, kBox10);
  ASSERT_TRUE(un) << un.error();
  EXPECT_EQ((*un)[0], wrapped[0]);
  // Bead 1 lies 8.5 from bead 0, so its nearest image is at 9.5 - 10 = -0.5. Bead 2 is then placed
  // from the moved bead 1: the step 8 - 9.5 = -1.5 leads to -2.
  EXPECT_FLOAT_EQ((*un)[1][0], -0.5f);
  EXPECT_FLOAT_EQ((*un)[2][0], -2.0f);
  // The largest bond counts: 8.5 and 1.5 before unwrapping give 8.5, while afterwards both bonds
  // measure 1.5.
  EXPECT_NEAR(*cg_max_bonded_distance(wrapped, {{0, 1}, {1, 2}}), 8.5, 1e-6);
  EXPECT_NEAR(*cg_max_bonded_distance(*un, {{0, 1}, {1, 2}}), 1.5, 1e-6);

  // A ring keeps the image of the bead that reached each bead first; the
  // closing bond moves nothing. Separate groups keep their own roots.
  const CgPositions ring{{1, 1, 1}, {9, 1, 1}, {1, 9, 1}, {5, 5, 5}, {5, 5, 9.5f}};
  auto r = unwrap_bonded_coordinates(ring, {{0, 1}, {1, 2}, {2, 0}, {3, 4}}, kBox10);
  ASSERT_TRUE(r);
  // Bead 1 is 8 away from the root along x and goes to 9 - 10 = -1; bead 2 is 8 away along y and
  // goes to -1 there.
  EXPECT_FLOAT_EQ((*r)[1][0], -1.0f);
  EXPECT_FLOAT_EQ((*r)[2][1], -1.0f);
  EXPECT_EQ((*r)[3], ring[3]);
  EXPECT_EQ((*r)[4], ring[4]);  // 4.5 Å apart: already the nearest image

  // Out-of-range bonds are skipped by both; no qualifying bond gives none.
  EXPECT_FALSE(cg_max_bonded_distance(wrapped, {{0, 7}}));
  auto skipped = unwrap_bonded_coordinates(wrapped, {{0, 7}}, kBox10);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, wrapped);

  // A box spanning no volume cannot be inverted.
  auto zero = unwrap_bonded_coordinates(wrapped, {{0, 1}}, CgCell{});
  ASSERT_FALSE(zero);
  // The text has the form that cg_error_unwrap_source_coordinates builds, with the reason for the
  // failed inversion behind the colon.
  EXPECT_EQ(zero.error(),
            "failed to unwrap source CG coordinates: mismatch: box matrix not invertible");
}

TEST(AgentOutputs, ReadinessDocument) {
  TempDir dir;
  const std::string out = dir.path.string();
  const CgPositions wrapped{{1.0f, 1.0f, 1.0f}, {9.5f, 1.0f, 1.0f}, {8.0f, 1.0f, 1.0f}};
  // One request variant with its cell, bonds and positions, and the two parts of the readiness
  // document expected for it as compact text.
  struct Case {
    std::string output_extra;
    std::optional<CgCell> cell;
    CgBondList bonds;
    // The positions handed to cg_simulation_readiness beside the model. The model is built from
    // the wrapped chain in each case, so an empty list here tests missing positions while the
    // beads still have coordinates.
    CgPositions working;
    std::string coordinate_output;
    std::string topology_output;
  };
  const std::string defaults_topology =
      R"({"bead_count":3,"bond_count":2,"dihedrals":{"default":"disabled_for_generated_topology_stability","enabled":false},)"
      R"("exclusions":{"explicit_exclusions_expected":true,"mode":"explicit_all_intra","n_hops":1}})";
  // Unwrapping happens only when it is requested and a cell exists: without a cell it stays
  // requested but not applied, and the distance remains 8.5. Without bonds it still counts as
  // applied, yet both distances are null. A request for n_hops 0 is reported as 1, and a dihedrals
  // section in the request changes the default from the stability note to "request". The bond to
  // bead 9 still adds to bond_count, although the model has three beads. Without positions the box
  // member is dropped and a reason is given.
  const std::vector<Case> cases{
      {"",
       kBox10,
       {{0, 1}, {1, 2}},
       wrapped,
       R"({"box_vectors_available":true,"max_bonded_distance_after_angstrom":1.5,"max_bonded_distance_before_angstrom":8.5,"unwrap_applied":true,"unwrap_requested":true})",
       defaults_topology},
      {"",
       std::nullopt,
       {{0, 1}, {1, 2}},
       wrapped,
       R"({"box_vectors_available":false,"max_bonded_distance_after_angstrom":8.5,"max_bonded_distance_before_angstrom":8.5,"unwrap_applied":false,"unwrap_requested":true})",
       defaults_topology},
      {R"(,"coordinates":{"unwrap_polymer":false},"exclusions":{"mode":"nrexcl","n_hops":0},"dihedrals":{"enabled":false})",
       kBox10,
       {{0, 1}, {1, 2}},
       wrapped,
       R"({"box_vectors_available":true,"max_bonded_distance_after_angstrom":8.5,"max_bonded_distance_before_angstrom":8.5,"unwrap_applied":false,"unwrap_requested":false})",
       R"({"bead_count":3,"bond_count":2,"dihedrals":{"default":"request","enabled":false},"exclusions":{"explicit_exclusions_expected":false,"mode":"nrexcl","n_hops":1}})"},
      {"",
       kBox10,
       {},
       wrapped,
       R"({"box_vectors_available":true,"max_bonded_distance_after_angstrom":null,"max_bonded_distance_before_angstrom":null,"unwrap_applied":true,"unwrap_requested":true})",
       R"({"bead_count":3,"bond_count":0,"dihedrals":{"default":"disabled_for_generated_topology_stability","enabled":false},"exclusions":{"explicit_exclusions_expected":true,"mode":"explicit_all_intra","n_hops":1}})"},
      {"",
       kBox10,
       {{0, 1}, {1, 9}},
       {},
       R"({"max_bonded_distance_after_angstrom":null,"max_bonded_distance_before_angstrom":null,"reason":"no_coordinates","unwrap_applied":false})",
       R"({"bead_count":3,"bond_count":2,"dihedrals":{"default":"disabled_for_generated_topology_stability","enabled":false},"exclusions":{"explicit_exclusions_expected":true,"mode":"explicit_all_intra","n_hops":1}})"},
  };
  for (const Case& c : cases) {
    // Several cases share the same output_extra, so the number of bonds is added to tell them
    // apart in a failure report.
    SCOPED_TRACE(c.output_extra + " bonds " + std::to_string(c.bonds.size()));
    const CgMappingResult model = chain_model({wrapped.begin(), wrapped.end()}, c.cell, c.bonds);
    auto r = cg_simulation_readiness(output_request(out, c.output_extra), model, c.working);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(compact(*r->document.find("coordinate_output")), c.coordinate_output);
    EXPECT_EQ(compact(*r->document.find("topology_output")), c.topology_output);
    EXPECT_EQ(*r->document.find("schema_version"), JsonValue("kelm-cg.simulation-readiness.v1"));
  }
}

TEST(AgentOutputs, SourceWriterFilesAndSwitches) {
  TempDir dir;
  const std::string out = dir.path.string();
  // Shared by the blocks below as a const model; a block that needs other beads or another cell
  // makes its own.
  const CgMappingResult model = chain_model({{1, 1, 1}, {9.5f, 1, 1}, {8, 1, 1}}, kBox10);
  {
    CgArtifacts a;
    // The empty braces leave the optional inputs unset, so the positions come from the model's own
    // beads; the last block passes a pointer to an empty list instead.
    auto w = cg_agent_write_outputs(output_request(out, R"(,"write_topology_top":true)"), model,
                                    out, a, {}, stub_outputs());
    ASSERT_TRUE(w) << w.error();
    // The stubbed topology entry comes last, which shows that the force-field writer runs after
    // the PDB, the readiness file, the .itp and the parameter map.
    EXPECT_EQ(kinds(a),
              (std::vector<std::string>{"coarse_grained_pdb", "simulation_readiness_json",
                                        "martini_topology_itp", "bonded_parameter_map_json",
                                        "martini_topology_top"}));
    EXPECT_EQ(a[0].first, out + "/m_cg.pdb");
    const std::string pdb = read_file(a[0].first);
    // Unwrapped positions, bead 0 where it was; no remark about bead centres.
    EXPECT_NE(pdb.find("ATOM      2 BB2  ALA A   2      -0.500   1.000   1.000"), std::string::npos)
        << pdb;
    EXPECT_NE(pdb.find("ATOM      1 BB1  ALA A   1       1.000"), std::string::npos);
    EXPECT_EQ(pdb.find("residue bead centers"), std::string::npos);
    // Bonds are stored from 0 but CONECT records count from 1, so the bonds 0-1 and 1-2 appear as
    // 1 2 and 2 3, one record per bond, followed directly by END.
    EXPECT_NE(pdb.find("CONECT    1    2\nCONECT    2    3\nEND\n"), std::string::npos);
    const std::string ready = read_file(a[1].first);
    // The first 24 characters pin the two-space indent and coordinate_output as the first member.
    // The file ends without a newline, which the next check fixes.
    EXPECT_EQ(ready.substr(0, 24), "{\n  \"coordinate_output\":");
    EXPECT_NE(ready.back(), '\n');
    const std::string itp = read_file(a[2].first);
    EXPECT_NE(itp.find("[ atoms ]"), std::string::npos);
    EXPECT_NE(itp.find("    1 P1         1 ALA      BB1        1    0.000"), std::string::npos)
        << itp;
  }
  {
    // No PDB and no readiness file; parameter map only beside an .itp.
    CgArtifacts a;
    const std::string abs_pdb = (dir.path / "abs.pdb").string();
    // The parameter map is asked for explicitly and still does not appear, because the .itp it
    // goes with is switched off. What remains is the entry of the stub.
    auto w = cg_agent_write_outputs(
        output_request(
            out,
            R"(,"write_cg_pdb":false,"write_topology_itp":false,"write_bonded_parameter_map":true,"write_topology_top":true)"),
        model, out, a, {}, stub_outputs());
    ASSERT_TRUE(w);
    EXPECT_EQ(kinds(a), (std::vector<std::string>{"martini_topology_top"}));
    CgArtifacts b;
    ASSERT_TRUE(cg_agent_write_outputs(output_request(out, R"(,"cg_pdb":")" + abs_pdb + "\""),
                                       model, out, b, {}, stub_outputs()));
    // An absolute cg_pdb is used as given, neither joined to the output directory nor renamed
    // after the request.
    EXPECT_EQ(b[0].first, abs_pdb);
    CgArtifacts c;
    auto missing = cg_agent_write_outputs(output_request(out, R"(,"cg_pdb":"nope/x.pdb")"), model,
                                          out, c, {}, stub_outputs());
    // The directory nope does not exist and is not created for the PDB, so writing fails, and the
    // list stays empty: a file that could not be written leaves no entry behind.
    EXPECT_FALSE(missing);
    EXPECT_TRUE(c.empty());
  }
  {
    // A zero box fails before any file of the PDB step is written.
    CgArtifacts a;
    // A directory of its own is needed, since out already holds files from the blocks above and
    // the check for emptiness would fail there.
    TempDir other;
    const CgMappingResult zero = chain_model({{1, 1, 1}, {9.5f, 1, 1}, {8, 1, 1}}, CgCell{});
    auto w = cg_agent_write_outputs(output_request(other.path.string(), ""), zero,
                                    other.path.string(), a, {}, stub_outputs());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(),
              "failed to unwrap source CG coordinates: mismatch: box matrix not invertible");
    EXPECT_TRUE(fs::is_empty(other.path));
  }
  {
    // No coordinates at all: the PDB is still written, with the remark.
    CgArtifacts a;
    CgMappingResult empty = model;
    empty.beads.clear();
    const CgPositions none;
    // none is passed by address and has to outlive the call. The mapping keeps its names and
    // bonds; only the beads are cleared, so neither source offers a position.
    ASSERT_TRUE(cg_agent_write_outputs(output_request(out, ""), empty, out, a, {nullptr, &none},
                                       stub_outputs()));
    EXPECT_NE(read_file(a[0].first).find("residue bead centers"), std::string::npos);
    EXPECT_NE(read_file(a[1].first).find("\"reason\": \"no_coordinates\""), std::string::npos);
  }
}

// Follows metric files into the metrics map and the artifact list, then the errors for files that
// cannot be used, and last how the sources are taken from a request.
TEST(AgentReference, MetricSidecars) {
  TempDir dir;
  const std::string a = dir.file(
      "a.json",
      R"({"metrics":{"rg_mean_nm":1.9,"n":3,"note":"x","b":true,"z":null,"o":{}},)"
      R"("artifacts":[{"path":"plots/rg.svg","kind":"plot"},{"path":"/abs/p.png","kind":"plot"},{"path":"x"}]})");
  const std::string flat = dir.file("flat.json", R"({"rg_mean_nm":2.0})");
  const std::string list = dir.file("list.json", R"([1,2])");
  // A value already present shows that a source without a namespace overwrites: 1.5 becomes 1.9
  // below.
  std::map<std::string, double> metrics{{"rg_mean_nm", 1.5}};
  CgArtifacts artifacts;
  // The same file is merged twice, first plain and then under the namespace gmx, which is put
  // before each name with a dot. The last field replaces the default kind under which the file
  // itself is listed.
  ASSERT_TRUE(cg_merge_reference_metric_sources(
      {{a, "json", std::nullopt, std::nullopt},
       {a, "json", std::string("gmx"), std::string("gmx_metrics")}},
      metrics, artifacts));
  // Of the six members only the two numbers arrive; the string, the boolean, the null and the
  // object are passed over without an error.
  EXPECT_EQ(metrics,
            (std::map<std::string, double>{
                {"gmx.n", 3.0}, {"gmx.rg_mean_nm", 1.9}, {"n", 3.0}, {"rg_mean_nm", 1.9}}));
  // Each pass adds three entries: the two plots and then the metric file itself. The artifact that
  // has a path but no kind is left out, so two passes give 6.
  ASSERT_EQ(artifacts.size(), 6u);
  // A relative artifact path is resolved against the directory of the metric file, while an
  // absolute one stays as it is.
  EXPECT_EQ(artifacts[0],
            (std::pair<std::string, std::string>{(dir.path / "plots/rg.svg").string(), "plot"}));
  EXPECT_EQ(artifacts[1].first, "/abs/p.png");
  EXPECT_EQ(artifacts[2], (std::pair<std::string, std::string>{a, "reference_metrics_json"}));
  EXPECT_EQ(artifacts[5].second, "gmx_metrics");

  metrics.clear();
  artifacts.clear();
  // This file has no metrics member, so the top-level object itself is read as the metrics.
  ASSERT_TRUE(cg_merge_reference_metric_sources({{flat, "json", std::string(""), std::nullopt}},
                                                metrics, artifacts));
  EXPECT_EQ(metrics, (std::map<std::string, double>{{"rg_mean_nm", 2.0}}));

  // Failures, first one wins; earlier sources stay merged.
  struct Case {
    ReferenceMetricSource source;
    std::string message;
  };
  // The csv case names a file that does not exist, yet the message is about the kind: the kind is
  // checked before anything is opened. An array at the top level parses but is refused as not
  // being an object.
  const std::vector<Case> cases{
      {{list, "json", {}, {}},
       "reference metric source '" + list + "' must be a JSON object or contain a metrics object"},
      {{"/no/such/file.csv", "csv", {}, {}},
       "reference metric source kind 'csv' is unsupported; expected json"},
      {{"/no/such/file.json", "json", {}, {}},
       "failed to read reference metric source '/no/such/file.json'"},
      {{dir.file("bad.json", "{"), "json", {}, {}},
       "failed to parse reference metric source '" + (dir.path / "bad.json").string() +
           "' as JSON"},
  };
  for (const Case& c : cases) {
    std::map<std::string, double> m;
    CgArtifacts arts;
    auto r = cg_merge_reference_metric_sources({{flat, "json", {}, {}}, c.source}, m, arts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(m.count("rg_mean_nm"), 1u);
  }

  const JsonValue req = request(
      R"({"schema_version":"kelm-cg.agent.v1","name":"m","smiles":"C","output":{"out_dir":"o"},)"
      R"("reference_source":{"kind":"external","metrics":[{"kind":"json","path":"rel/m.json","namespace":"n"}]}})");
  const auto sources = cg_reference_metric_sources(req);
  ASSERT_EQ(sources.size(), 1u);
  // The path is handed on as written in the request; nothing is joined to it at this stage.
  EXPECT_EQ(sources[0].path, "rel/m.json");
  EXPECT_EQ(sources[0].namespace_, std::optional<std::string>("n"));
  // A request without a reference_source gives an empty list, not an error.
  EXPECT_TRUE(
      cg_reference_metric_sources(
          request(
              R"({"schema_version":"kelm-cg.agent.v1","name":"m","smiles":"C","output":{"out_dir":"o"}})"))
          .empty());
}

// Loads a ready-made target set in place of extracting one, and checks which parts go into the
// plain statistics and which stay in the target set alone.
TEST(AgentReference, PrecomputedTargetSet) {
  TempDir dir;
  // Builds the JSON of one target. beads and members are pasted in as raw JSON, so they must be
  // valid arrays; the numbers are the same for all targets, with one bin from 0 to 3 holding the
  // whole probability.
  auto target = [](const std::string& kind, const std::string& beads, const std::string& members) {
    return R"({"kind":")" + kind + R"(","label":null,"beads":)" + beads + R"(,"members":)" +
           members +
           R"(,"units":"nm","periodic":false,"mean":0.4,"std":0.02,"samples":10,"domain":[0.0,3.0],"bin_edges":[0.0,3.0],"probabilities":[1.0]})";
  };
  // bonds and constraints are target texts already joined by commas. The angle over beads 0, 1 and
  // 2 is always included, which is why one angle is expected later.
  auto set_text = [&](const std::string& bonds, const std::string& constraints) {
    return R"({"version":1,"bin_config":{"bond_bin_width_nm":0.01,"angle_bin_width_deg":1.0,"dihedral_bin_width_deg":1.0,"bonded_max_range_nm":3.0},"constraints":[)" +
           constraints + R"(],"bonds":[)" + bonds + R"(],"angles":[)" +
           target("angle", "[0,1,2]", "[[0,1,2]]") + R"(],"dihedrals":[]})";
  };
  const std::string good =
      dir.file("good.json",
               set_text(target("bond", "[0,1]", "[[0,1]]") + "," + target("bond", "[2]", "[[2]]"),
                        target("constraint", "[1,2]", "[[1,2]]")));
  // The beads member is within range and only the second entry of members reaches bead 3, so the
  // range check has to look at the members too.
  const std::string beyond =
      dir.file("beyond.json", set_text(target("bond", "[0,1]", "[[0,1],[1,3]]"), ""));
  auto req = [&](const std::string& precomputed) {
    return request(
        R"({"schema_version":"kelm-cg.agent.v1","name":"m","smiles":"C","output":{"out_dir":")" +
        dir.path.string() + R"("},"reference_source":{"kind":"precomputed")" + precomputed + "}}");
  };
  // Three named beads set the limit for the indices in a target set: 0 to 2 are allowed.
  ReferenceExtractionContext ctx;
  ctx.name = "m";
  ctx.output_dir = dir.path.string();
  ctx.beads.bead_names = {"A", "B", "C"};
  ctx.beads.bead_atoms = {{0}, {1}, {2}};

  auto r =
      cg_agent_precomputed_reference(req(R"(,"precomputed":{"target_set":")" + good + "\"}"), ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->source_kind, "precomputed_reference");
  EXPECT_EQ(r->mapped_by, "precomputed_stats");
  // The statistic takes its bead pair, mean, deviation and sample count from the target. The
  // constraint between beads 1 and 2 does not show up among the bonds here.
  EXPECT_EQ(r->stats.bonds,
            (std::vector<BondStatistic>{{0, 1, 0.4, 0.02, 10}}));  // one-bead target left out
  EXPECT_EQ(r->stats.angles.size(), 1u);
  // The target set keeps what the statistics drop: both bond targets, the one-bead target
  // included, and the constraint.
  EXPECT_EQ(r->target_set->bonds.size(), 2u);
  EXPECT_EQ(r->target_set->constraints.size(), 1u);
  EXPECT_EQ(r->frames_read, 0u);
  EXPECT_FALSE(r->source_path);
  EXPECT_FALSE(r->mapped_trajectory);
  // The file that was read is itself listed as the targets artifact, and no trajectory is
  // involved: no frames, no source path and no mapped trajectory.
  EXPECT_EQ(r->artifacts, (CgArtifacts{{good, "reference_targets_json"}}));
  auto named = cg_agent_precomputed_reference(
      req(R"(,"precomputed":{"target_set":")" + good + R"(","source_kind":"reference_md"})"), ctx);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->source_kind, "reference_md");

  struct Case {
    std::string precomputed;
    std::string message;
  };
  // The bad file is valid JSON with a version but lacks the remaining members, and it still counts
  // as a parse failure. In the last message the upper end is exclusive: with three beads, 0..3
  // covers 0, 1 and 2.
  const std::vector<Case> cases{
      {"", "reference_source.kind=precomputed requires reference_source.precomputed"},
      {R"(,"precomputed":{"target_set":"/no/t.json"})",
       "failed to read precomputed reference target set '/no/t.json'"},
      {R"(,"precomputed":{"target_set":")" + dir.file("bad.json", "{\"version\":1}") + "\"}",
       "failed to parse precomputed reference target set '" + (dir.path / "bad.json").string() +
           "'"},
      {R"(,"precomputed":{"target_set":")" + beyond + "\"}",
       "precomputed reference target set '" + beyond + "' names bead 3 outside 0..3"},
  };
  for (const Case& c : cases) {
    auto e = cg_agent_precomputed_reference(req(c.precomputed), ctx);
    ASSERT_FALSE(e) << c.precomputed;
    EXPECT_EQ(e.error(), c.message);
  }
}

TEST(AgentReference, BondedTermsAndTransform) {
  TempDir dir;
  // The smallest topology that serves the test: one molecule type named CG with two atoms and one
  // bond, which becomes the single bond group checked below.
  const std::string itp =
      dir.file("cg.itp",
               "[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n"
               "[ bonds ]\n1 2 1 0.5 1000\n");
  auto req = [&](const std::string& rs) {
    return request(
        R"({"schema_version":"kelm-cg.agent.v1","name":"m","smiles":"C","output":{"out_dir":"o"})" +
        rs + "}");
  };
  // The result has two levels: the outer one tells whether loading failed, the inner one whether
  // there were terms at all. Without a reference_source the call succeeds and the inner level is
  // empty.
  auto none = cg_agent_load_bonded_terms(req(""));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (const char* kind : {"gromacs_itp", "gromacs_topology"}) {
    auto t = cg_agent_load_bonded_terms(
        req(R"(,"reference_source":{"kind":"external","bonded_terms":{"kind":")" +
            std::string(kind) + R"(","path":")" + itp + R"(","molecule_type":"CG"}})"));
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->bond_groups.size(), 1u);
  }
  struct Case {
    std::string bonded;
    std::string message;
  };
  // The first case pairs a wrong kind with a path that does not exist and expects the message
  // about the kind, so the kind is checked before the file is opened. The last one reads the file
  // but asks for a molecule type it does not define.
  const std::vector<Case> cases{
      {R"({"kind":"gromacs_top","path":"/no/x","molecule_type":"CG"})",
       "reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp"},
      {R"({"kind":"gromacs_itp","path":"/no/x","molecule_type":"CG"})",
       "failed to read reference_source.bonded_terms.path '/no/x'"},
      {R"({"kind":"gromacs_itp","path":")" + itp + R"(","molecule_type":"OTHER"})",
       "failed to parse bonded terms for molecule_type 'OTHER' from '" + itp + "'"},
  };
  for (const Case& c : cases) {
    auto t = cg_agent_load_bonded_terms(
        req(R"(,"reference_source":{"kind":"external","bonded_terms":)" + c.bonded + "}"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.message);
  }
  // As with the bonded terms, a missing reference_source means no transform and no error.
  EXPECT_FALSE(cg_agent_reference_transform(req("")));
  auto t = cg_agent_reference_transform(req(
      R"(,"reference_source":{"kind":"external","transform":{"bond_scaling":1.1,"rg_offset_nm":0.2}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bond_scaling, std::optional<double>(1.1));
  EXPECT_EQ(t->rg_offset_nm, std::optional<double>(0.2));
}

// Runs the same trajectory through the extraction three times: plain, with a transform, and with a
// metric source that fails. The plain result is the baseline for the other two.
TEST(AgentReference, TrajectoryExtraction) {
  const fs::path xtc = fixtures() / "engine" / "md.xtc";
  if (!fs::exists(xtc)) GTEST_SKIP() << "shared fixtures not found";
  TempDir dir;
  ReferenceExtractionContext ctx;
  ctx.name = "peptide";
  ctx.output_dir = dir.path.string();
  ctx.beads.bead_names = {"W1", "W2", "W3"};
  // Three beads of three atoms each, taken from the first nine atoms; the two connections below
  // make two bonds and leave room for one angle.
  ctx.beads.bead_atoms = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
  ctx.beads.connections = {{0, 1}, {1, 2}};
  ctx.mapped_trajectory_path = "cg.xtc";
  auto input = cg_reference_trajectory_input("external_trajectory", xtc.string(),
                                             MappedTrajectorySettings{});
  auto plain = cg_agent_extract_reference(input, ctx);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->source_kind, "external_trajectory");
  EXPECT_EQ(plain->mapped_by, "trajectory");
  EXPECT_EQ(kinds(plain->artifacts),
            (std::vector<std::string>{"coarse_grained_trajectory", "reference_targets_json"}));
  // The relative name for the mapped trajectory is placed in output_dir, and its entry comes
  // before the targets file.
  EXPECT_EQ(plain->artifacts[0].first, (dir.path / "cg.xtc").string());
  EXPECT_TRUE(fs::exists(dir.path / "cg.xtc"));
  const std::string targets = read_file(dir.path / "peptide_reference_targets.json");
  // The first 32 characters fix the member order, version and then bin_config, along with the
  // two-space indent; the next check fixes the default bin widths and the order inside bin_config.
  EXPECT_EQ(targets.substr(0, 32), "{\n  \"version\": 1,\n  \"bin_config\"");
  EXPECT_NE(targets.find("\"bond_bin_width_nm\": 0.01,\n    \"angle_bin_width_deg\": 1.0,\n    "
                         "\"dihedral_bin_width_deg\": 1.0,\n    \"bonded_max_range_nm\": 3.0"),
            std::string::npos);
  // Asserted rather than expected, because the at() calls further down would throw if the metric
  // were missing.
  ASSERT_TRUE(plain->metrics.count("rg_mean_nm"));
  EXPECT_EQ(plain->stats.bonds.size(), 2u);
  EXPECT_GT(plain->frames_read, 0u);
  ASSERT_TRUE(plain->first_frame_beads);

  // The offset moves only the Rg mean; the scaling scales bond means and
  // distributions and leaves angles alone.
  ctx.mapped_trajectory_path.reset();
  ReferenceTransform t;
  t.bond_scaling = 1.1;
  t.rg_offset_nm = 0.2;
  ctx.transform = t;
  auto scaled = cg_agent_extract_reference(input, ctx);
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_EQ(kinds(scaled->artifacts), (std::vector<std::string>{"reference_targets_json"}));
  EXPECT_FALSE(scaled->mapped_trajectory);
  // Adding a constant to a quantity moves its mean by that constant and leaves its spread alone,
  // so the mean is compared with + 0.2 and the deviation must be exactly equal.
  EXPECT_NEAR(scaled->metrics.at("rg_mean_nm"), plain->metrics.at("rg_mean_nm") + 0.2, 1e-12);
  EXPECT_EQ(scaled->metrics.at("rg_std_nm"), plain->metrics.at("rg_std_nm"));
  ASSERT_EQ(scaled->stats.bonds.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NEAR(scaled->stats.bonds[i].mean, plain->stats.bonds[i].mean * 1.1, 1e-9);
  // The scaling has to reach the target set as well as the plain statistics; if only one were
  // scaled, the two views of the same bond would disagree.
  EXPECT_NEAR(scaled->target_set->bonds[0].mean, plain->target_set->bonds[0].mean * 1.1, 1e-9);
  EXPECT_EQ(scaled->stats.angles, plain->stats.angles);

  // A sidecar error drops the extraction.
  ctx.metric_sources = {{"m.csv", "csv", {}, {}}};
  auto failed = cg_agent_extract_reference(input, ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "reference metric source kind 'csv' is unsupported; expected json");
}

TEST(AgentReference, XtbReferenceArtifacts) {
  const fs::path xtc = fixtures() / "engine" / "md.xtc";
  TempDir dir;
  // The stand-in writes a three-atom XYZ "optimised structure" and, when
  // asked, a two-frame "MD" next to it.
  auto runner = [&](bool md) {
    return [md, &dir](const std::string& name, const std::string&, const std::string& base,
                      const XtbRunSettings&) -> std::expected<XtbReferenceOutput, std::string> {
      const fs::path work = fs::path(base) / (name + "_xtb_work");
      fs::create_directories(work);
      const std::string frame = "3\nx\nC 0 0 0\nC 1.5 0 0\nO 2.5 1 0\n";
      // The stream is a temporary, so it is flushed and closed at the end of the statement, before
      // the path is handed back for reading.
      std::ofstream(work / "xtbopt.xyz") << frame;
      XtbReferenceOutput out{(work / "xtbopt.xyz").string(), std::nullopt};
      if (md) {
        std::ofstream(work / "xtb.trj") << frame << frame;
        out.trajectory = (work / "xtb.trj").string();
      }
      return out;
    };
  };
  ReferenceExtractionContext ctx;
  ctx.name = "eth";
  ctx.output_dir = (dir.path / "out").string();
  // The test creates the output directory itself, while the work directory is left to the runner,
  // which makes it when called.
  fs::create_directories(ctx.output_dir);
  ctx.beads.bead_names = {"A", "B"};
  // The atom lists cover the three atoms of the XYZ frame: C and C form bead A, O forms bead B,
  // and the one connection gives one bond.
  ctx.beads.bead_atoms = {{0, 1}, {2}};
  ctx.beads.connections = {{0, 1}};
  XtbReferenceInput input;
  input.smiles = "CCO";
  input.work_dir = (dir.path / "work").string();
  auto with_md = cg_agent_xtb_reference(input, ctx, runner(true));
  ASSERT_TRUE(with_md) << with_md.error();
  EXPECT_EQ(with_md->source_kind, "xtb");
  EXPECT_EQ(with_md->mapped_by, "xtb_then_trajectory");
  // Both frames of the written trajectory are read; the optimised structure is not counted on top
  // of them.
  EXPECT_EQ(with_md->frames_read, 2u);
  EXPECT_EQ(kinds(with_md->artifacts),
            (std::vector<std::string>{"reference_targets_json", "xtb_optimized_xyz",
                                      "xtb_reference_trajectory"}));
  // The structure is listed under the path the runner returned, in the work directory, whereas the
  // targets file goes to output_dir.
  EXPECT_EQ(with_md->artifacts[1].first, (dir.path / "work/eth_xtb_work/xtbopt.xyz").string());
  EXPECT_TRUE(fs::exists(dir.path / "out/eth_reference_targets.json"));
  // The work directory is the same as before, so the earlier xtb.trj still lies there. It is not
  // picked up: what counts is the trajectory the runner returns. Without one, the optimised
  // structure serves as the single frame.
  auto opt_only = cg_agent_xtb_reference(input, ctx, runner(false));
  ASSERT_TRUE(opt_only);
  EXPECT_EQ(opt_only->frames_read, 1u);
  EXPECT_EQ(kinds(opt_only->artifacts),
            (std::vector<std::string>{"reference_targets_json", "xtb_optimized_xyz"}));
  // Accepts arguments of any type and number, so it fits the runner signature without repeating
  // it. Its error has to come back word for word.
  auto failing = cg_agent_xtb_reference(
      input, ctx, [](auto&&...) -> std::expected<XtbReferenceOutput, std::string> {
        return std::unexpected(std::string("xtb executable not found in PATH"));
      });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "xtb executable not found in PATH");
}

// Runs whole requests through cg_agent_execute and compares the result document, the files of two
// equal runs, the reported modes and the errors.
TEST(AgentExecute, SmilesRunsAndRoads) {
  TempDir dir;
  // Only the output writers are replaced; the other default services stay in use.
  CgAgentServices services = cg_agent_default_services();
  services.outputs = stub_outputs();
  // Each run gets a subdirectory of its own. extra is pasted in after the output object has been
  // closed, at the top level of the request, so it must begin with a comma.
  auto run = [&](const std::string& out, const std::string& extra) {
    return cg_agent_execute(
        request(
            R"({"schema_version":"kelm-cg.agent.v1","name":"benzene","smiles":"c1ccccc1","output":{"out_dir":")" +
            (dir.path / out).string() +
            R"(","write_mapping_json":true,"write_topology_top":true})" + extra + "}"),
        std::chrono::steady_clock::now(), services);
  };
  // The nested directory does not exist yet, so this run also shows that the missing levels are
  // created.
  auto a = run("a/deep", R"(,"optimization":{"enabled":false,"source":"external_trajectory"})");
  ASSERT_TRUE(a) << a.error();
  auto value = cg_result_to_value(*a);
  ASSERT_TRUE(value) << value.error();
  const JsonValue* artifacts = value->find("artifacts");
  std::vector<std::string> got;
  for (const JsonValue& x : std::get<JsonArray>(artifacts->storage()))
    got.push_back(std::get<std::string>(x.find("kind")->storage()));
  // The mapping file comes first. Unlike in the source writer test, no readiness document appears
  // between the PDB and the .itp, and the check on the file below confirms it.
  EXPECT_EQ(got, (std::vector<std::string>{"martini_mapping_json", "coarse_grained_pdb",
                                           "martini_topology_itp", "bonded_parameter_map_json",
                                           "martini_topology_top"}));
  // The bead count is taken from the result itself, so the test demands that the two places agree
  // without fixing the number. The 12 atoms are the six carbons and six hydrogens of benzene.
  EXPECT_EQ(
      compact(*value->find("summary")),
      R"({"aa_atom_count":12,"cg_bead_count":)" + compact(*value->find("bead_count")) +
          R"(,"input_mode":"smiles","mapping_mode":"small_molecule_auto","optimized_terms":[]})");
  // With fitting switched off and no reference given, both members are absent rather than null,
  // even though the request carries an optimization object.
  EXPECT_EQ(value->find("reference"), nullptr);
  EXPECT_EQ(value->find("optimization"), nullptr);
  EXPECT_FALSE(fs::exists(dir.path / "a/deep/benzene_simulation_readiness.json"));

  // A second run elsewhere writes the same bytes.
  auto b = run("b", R"(,"optimization":{"enabled":false,"source":"external_trajectory"})");
  ASSERT_TRUE(b);
  for (const char* f : {"benzene_martini_mapping.json", "benzene_cg.pdb", "benzene_martini.itp",
                        "benzene_bonded_parameter_map.json"})
    EXPECT_EQ(read_file(dir.path / "a/deep" / f), read_file(dir.path / "b" / f)) << f;

  // A fitting switched on reports its terms and source; a repeat SMILES
  // with both given, and a request with no road.
  auto fit = run("c", R"(,"optimization":{"enabled":true,"source":"external_trajectory"})");
  ASSERT_TRUE(fit) << fit.error();
  EXPECT_NE(fit->find("optimization"), nullptr);
  // The request names no terms, so the three listed here are the default.
  EXPECT_EQ(compact(*fit->find("summary")->find("optimized_terms")),
            R"(["bonds","angles","dihedrals"])");
  EXPECT_EQ(*fit->find("summary")->find("optimization_source"), JsonValue("external_trajectory"));
  auto both = cg_agent_execute(
      request(
          R"({"schema_version":"kelm-cg.agent.v1","name":"p","smiles":"CC","repeat_smiles":"C","mapping":{"mode":"ndx"},"output":{"out_dir":")" +
          (dir.path / "d").string() + R"(","write_mapping_json":false}})"),
      std::chrono::steady_clock::now(), services);
  ASSERT_TRUE(both) << both.error();
  // When both are present, repeat_smiles decides the reported input mode, and the mapping mode is
  // repeated from the request. The 8 atoms match CC: two carbons and six hydrogens.
  EXPECT_EQ(*both->find("summary")->find("input_mode"), JsonValue("repeat_smiles"));
  EXPECT_EQ(*both->find("summary")->find("mapping_mode"), JsonValue("ndx"));
  EXPECT_EQ(*both->find("summary")->find("aa_atom_count"),
            JsonValue(std::uint64_t{8}));  // hydrogens included
  // A mapping alone gives nothing to build from, and the message names the inputs that would have
  // been enough.
  auto none = cg_agent_execute(
      request(
          R"({"schema_version":"kelm-cg.agent.v1","name":"p","mapping":{"mode":"ndx"},"output":{"out_dir":"x"}})"),
      std::chrono::steady_clock::now(), services);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "kelm-cg execution requires smiles, repeat_smiles, or an executable source handoff");

  // Bonded terms that cannot be loaded fail the run even without a reference.
  auto terms = run(
      "e",
      R"(,"reference_source":{"kind":"external","bonded_terms":{"kind":"gromacs_itp","path":"/no/x.itp","molecule_type":"M"}})");
  ASSERT_FALSE(terms);
  // This is the text cg_agent_load_bonded_terms gives for a file it cannot read, passed on without
  // an added prefix.
  EXPECT_EQ(terms.error(), "failed to read reference_source.bonded_terms.path '/no/x.itp'");
}
}  // namespace agent_run_test

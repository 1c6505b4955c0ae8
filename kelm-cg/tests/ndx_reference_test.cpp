/*
 * Runs cg_execute_ndx_reference with recording callbacks for the mapping, extraction, fitting and
 * statistics stages, so that stage order, artifact order and failure order can be checked.
 * RunFixture owns a scratch directory with an index file and an ITP file, logs each callback in
 * calls and keeps the context the extractor received. A test builds request text, reads it with
 * cg_read_request, executes it and inspects the result. The two full runs need the shared
 * trajectory and are skipped without it; the failure and label tests do not.
 */
#include "sylo/testing/support.hpp"
#include "kelm/cg/agent/ndx_reference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelm/cg/contract/agent.hpp"
#include "kelm/cg/records/request.hpp"

namespace ndx_reference_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return sylo::testing::fixtures_dir(); }

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// The callbacks capture this, so an instance must stay where it was built: a copy would call back
// into the old object, and its destructor would remove the directory both of them use.
struct RunFixture {
  fs::path dir;
  std::string ndx, itp;
  std::vector<std::string> calls;
  CgNdxReferenceServices services;
  std::optional<CgReferenceExtraction> seen;

  RunFixture() {
    char tmpl[] = "/tmp/cg_ndxref_XXXXXX";
    dir = mkdtemp(tmpl);
    ndx = (dir / "beads.ndx").string();
    itp = (dir / "cg.itp").string();
    std::ofstream(ndx) << "[ W1 ]\n1 2 3\n[ W2 ]\n4 5 6\n[ W3 ]\n7 8 9\n";
    // The bonds are given as 3-2, 2-3 and 1-2. The result puts the low index first in each pair
    // but keeps file order and the duplicate: [1,2], [1,2], [0,1].
    std::ofstream(itp)
        << "[ moleculetype ]\nCG 1\n[ atoms ]\n1 P 1 R A 1 0\n2 P 1 R B 1 0\n3 P 1 R C 1 0\n"
           "[ bonds ]\n; first\n3 2 1 0.5 1000\n; again\n2 3 1 0.5 1000\n1 2 1 0.5 1000\n";
    services.render_mapping = [this](const JsonValue&, const CgBeadMapping& m) {
      calls.push_back("render");
      return std::expected<JsonValue, std::string>(JsonValue(
          kelm::common::JsonObject{{"beads", JsonValue(std::uint64_t{m.bead_names.size()})}}));
    };
    services.extract_reference =
        [this](
            const CgReferenceExtraction& ctx) -> std::expected<CgExtractedReference, std::string> {
      calls.push_back("extract");
      // The context is copied because the tests read it after the run, when the referenced object
      // may be gone.
      seen = ctx;
      // This stage does real work: it maps the trajectory, so the frame counts and the output file
      // are genuine, and a mapping error is passed on as the error of the stage.
      auto mapped = cg_map_trajectory(ctx.trajectory.path, ctx.mapped_trajectory, ctx.mapping,
                                      ctx.trajectory, ctx.bonded_terms);
      if (!mapped) return std::unexpected(mapped.error());
      CgExtractedReference out;
      out.outcome.source_kind = ctx.label;
      out.outcome.mapped_by = "test";
      out.outcome.frames_read = mapped->frames_read;
      out.outcome.frames_written = mapped->frames_written;
      out.outcome.mapped_trajectory = ctx.mapped_trajectory;
      out.outcome.artifacts = {{ctx.mapped_trajectory, "mapped_trajectory"}};
      // Moved last, once the frame counts have been read from mapped.
      out.mapped = std::move(*mapped);
      return out;
    };
    services.run_fitting = [this](const JsonValue&, const CgExtractedReference&,
                                  const std::string& out, CgArtifactList& a) {
      calls.push_back("fit");
      // Registers an artifact path without creating the file; the tests look at the list alone.
      a.emplace_back(out + "/fit.json", "optimization_report");
      return std::expected<JsonValue, std::string>(
          JsonValue(kelm::common::JsonObject{{"status", JsonValue("ok")},
                                             {"method", JsonValue("pso")},
                                             {"source", JsonValue("reference")},
                                             {"objective", JsonValue("o")},
                                             {"message", JsonValue("m")}}));
    };
    services.write_bonded_stats =
        [this](const std::string& name, const std::string& out, CgArtifactList& a,
               const CgExtractedReference& ref) -> std::expected<void, std::string> {
      calls.push_back("stats");
      // This artifact appears only if the extractor delivered bond statistics; the total of 5
      // artifacts in RunsTheReferenceStages relies on it.
      if (ref.mapped && !ref.mapped->bond_stats.empty())
        a.emplace_back(out + "/" + name + "_bond_stats.json", "bond_stats");
      // Repeats a kind the extractor already used, so artifacts holds both entries while
      // artifact_paths keeps this later one.
      a.emplace_back(out + "/" + name + "_again.json", "mapped_trajectory");
      return {};
    };
  }
  ~RunFixture() { fs::remove_all(dir); }

  // extra goes in before the closing brace and must be empty or start with a comma. The
  // molecule_type CG matches the name in the ITP file written by the constructor.
  JsonValue request(const std::string& extra) const {
    std::string text =
        R"({"schema_version":"kelm-cg.agent.v1","name":"wat","trajectory_source":{"path":")" +
        (fixtures() / "engine" / "md.xtc").string() + R"("},"mapping":{"mode":"ndx","ndx":")" +
        ndx +
        R"("},"reference_source":{"kind":"trajectory","bonded_terms":{"kind":"gromacs_itp","path":")" +
        itp + R"(","molecule_type":"CG"}})" + extra + "}";
    auto r = cg_read_request(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : JsonValue();
  }
  // Neither directory level exists at first, so RunsTheReferenceStages depends on the run to
  // create both.
  std::string out_dir() const { return (dir / "out" / "deeper").string(); }
};

}  // namespace

TEST(NdxReference, RunsTheReferenceStages) {
  if (!fs::exists(fixtures() / "engine" / "md.xtc")) GTEST_SKIP() << "shared fixtures not found";
  RunFixture run;
  const JsonValue req = run.request(
      R"(,"output":{"out_dir":")" + run.out_dir() +
      R"(","write_mapping_json":true},"optimization":{"enabled":true,"source":"reference"})");
  auto r = cg_execute_ndx_reference(req, std::chrono::steady_clock::now(), run.services);
  ASSERT_TRUE(r) << r.error();
  // Rendering comes before extraction, fitting takes the extracted reference as input, and
  // statistics run last.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"render", "extract", "fit", "stats"}));
  ASSERT_TRUE(run.seen);
  EXPECT_EQ(run.seen->label, "aa_trajectory_ndx");
  EXPECT_EQ(run.seen->mapped_trajectory, run.out_dir() + "/wat_cg.xtc");
  EXPECT_FALSE(run.seen->trajectory.make_whole);
  EXPECT_TRUE(fs::exists(run.out_dir() + "/wat_cg.xtc"));
  EXPECT_EQ(run.seen->mapping.bead_atoms[1], (std::vector<std::uint64_t>{3, 4, 5}));
  auto value = cg_result_to_value(*r);
  ASSERT_TRUE(value) << value.error();
  // bond members as written, low index first, neither sorted nor de-duplicated
  EXPECT_EQ(compact(*value->find("connections")), "[[1,2],[1,2],[0,1]]");
  EXPECT_EQ(*value->find("bead_count"), JsonValue(std::uint64_t{3}));
  EXPECT_EQ(
      compact(*value->find("summary")),
      R"({"cg_bead_count":3,"input_mode":"trajectory_ndx_reference","mapping_mode":"ndx",)"
      R"("optimization_source":"reference","optimized_terms":["bonds","angles","dihedrals"]})");
  const std::string mapping_json = run.out_dir() + "/wat_martini_mapping.json";
  EXPECT_TRUE(fs::exists(mapping_json));
  const auto& artifacts = std::get<kelm::common::JsonArray>(value->find("artifacts")->storage());
  // In order: mapping JSON, mapped trajectory, fit report, bond statistics and the second
  // mapped_trajectory entry.
  ASSERT_EQ(artifacts.size(), 5u);
  EXPECT_EQ(*artifacts[0].find("kind"), JsonValue("martini_mapping_json"));
  EXPECT_EQ(*artifacts[1].find("kind"), JsonValue("mapped_trajectory"));
  // the later artifact of one kind wins the path map
  EXPECT_EQ(*value->find("artifact_paths")->find("mapped_trajectory"),
            JsonValue(run.out_dir() + "/wat_again.json"));
  EXPECT_EQ(*value->find("reference")->find("metadata")->find("frames_written"),
            JsonValue(std::uint64_t{21}));
  EXPECT_NE(value->find("optimization"), nullptr);
  EXPECT_EQ(value->find("mapping_summary"), nullptr);
}

TEST(NdxReference, DefaultsAndSkippedStages) {
  if (!fs::exists(fixtures() / "engine" / "md.xtc")) GTEST_SKIP() << "shared fixtures not found";
  RunFixture run;
  // The relative name sub/m.trr is joined to out_dir. With optimization disabled its source x
  // plays no part: there is no fitting call, no optimization_source and an empty term list.
  const JsonValue req = run.request(
      R"(,"output":{"out_dir":")" + run.out_dir() +
      R"(","write_mapping_json":false,"mapped_trajectory":"sub/m.trr"},"optimization":{"enabled":false,"source":"x"})");
  fs::create_directories(run.out_dir() + "/sub");
  auto r = cg_execute_ndx_reference(req, std::chrono::steady_clock::now(), run.services);
  ASSERT_TRUE(r) << r.error();
  // Without write_mapping_json the renderer is not called, while statistics still run without a
  // fit.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"extract", "stats"}));
  EXPECT_EQ(run.seen->mapped_trajectory, run.out_dir() + "/sub/m.trr");
  auto value = cg_result_to_value(*r);
  ASSERT_TRUE(value);
  EXPECT_EQ(compact(*value->find("summary")->find("optimized_terms")), "[]");
  EXPECT_EQ(value->find("summary")->find("optimization_source"), nullptr);
  EXPECT_EQ(*std::get<kelm::common::JsonArray>(value->find("artifacts")->storage())[0].find("kind"),
            JsonValue("mapped_trajectory"));
}

TEST(NdxReference, FailuresInOrder) {
  RunFixture run;
  // Returns the error text, or an empty string if the run unexpectedly succeeds, so the comparison
  // at the call site fails too.
  auto fail = [&](const std::string& text) {
    auto req = cg_read_request(text);
    EXPECT_TRUE(req) << text;
    auto r = cg_execute_ndx_reference(*req, std::chrono::steady_clock::now(), run.services);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error();
  };
  const std::string head = R"({"schema_version":"kelm-cg.agent.v1","name":"wat")";
  // Each request from here on adds the part the last one lacked, which fixes the order of checks:
  // trajectory source, index file, bonded terms, their kind, reading the file, then finding the
  // molecule type.
  EXPECT_EQ(fail(head + "}"), "trajectory_source is required for reference-only NDX mapping");
  EXPECT_EQ(fail(head + R"(,"trajectory_source":{"path":"t.xtc"}})"),
            "mapping.mode=ndx requires mapping.ndx");
  // The outer object is left open so that further fields can be appended; whoever uses with_ndx
  // adds the closing brace.
  const std::string with_ndx =
      head + R"(,"trajectory_source":{"path":"t.xtc"},"mapping":{"mode":"ndx","ndx":")" + run.ndx +
      "\"}";
  EXPECT_EQ(fail(with_ndx + "}"),
            "reference-only NDX mapping requires reference_source.bonded_terms with Gromacs "
            "ITP/TOP terms");
  auto terms = [&](const std::string& kind, const std::string& path, const std::string& mol) {
    return with_ndx + R"(,"reference_source":{"kind":"trajectory","bonded_terms":{"kind":")" +
           kind + R"(","path":")" + path + R"(","molecule_type":")" + mol + R"("}}})";
  };
  EXPECT_EQ(fail(terms("gromacs_top", run.itp, "CG")),
            "reference_source.bonded_terms.kind must be gromacs_topology or gromacs_itp");
  const std::string missing = (run.dir / "none.itp").string();
  EXPECT_TRUE(
      fail(terms("gromacs_topology", missing, "CG"))
          .starts_with("failed to read reference_source.bonded_terms.path '" + missing + "': "));
  EXPECT_TRUE(fail(terms("gromacs_itp", run.itp, "NOPE"))
                  .starts_with("failed to parse bonded terms for molecule_type 'NOPE' from '" +
                               run.itp + "': "));
  // output names that would leave the output directory, refused before anything is written
  for (const std::string& bad :
       {std::string(R"("name":"../x")"), std::string(R"("name":"/tmp/x")")}) {
    std::string text = terms("gromacs_itp", run.itp, "CG");
    // 12 is the length of "name":"wat" with its quotes and colon.
    text.replace(text.find(R"("name":"wat")"), 12, bad);
    EXPECT_NE(fail(text).find("name must stay inside output.out_dir"), std::string::npos);
  }
  std::string escaping = terms("gromacs_itp", run.itp, "CG");
  // size() - 1 is the position of the final brace, so the output object lands inside the request.
  escaping.insert(escaping.size() - 1, R"(,"output":{"out_dir":")" + run.out_dir() +
                                           R"(","mapped_trajectory":"../m.xtc"})");
  EXPECT_EQ(fail(escaping), "output.mapped_trajectory must stay inside output.out_dir: '../m.xtc'");
  // The last request is the one that names this out_dir, so its absence shows that the path check
  // comes before directory creation. calls is shared by the whole test, so no stage ran for any of
  // the failures.
  EXPECT_FALSE(fs::exists(run.out_dir()));
  EXPECT_TRUE(run.calls.empty());
}

TEST(NdxReference, InputModeLabel) {
  // An explicit source.kind of structure wins over a trajectory with an index mapping, and
  // repeat_smiles wins over smiles when both are given.
  const std::pair<const char*, const char*> cases[] = {
      {R"(,"source":{"kind":"structure"},"trajectory_source":{"path":"t"},"mapping":{"mode":"ndx"})",
       "structure"},
      {R"(,"trajectory_source":{"path":"t"},"mapping":{"mode":"ndx"})", "trajectory_ndx_reference"},
      {R"(,"trajectory_source":{"path":"t"},"mapping":{"mode":"NDX"},"smiles":"C")", "smiles"},
      {R"(,"repeat_smiles":"CC","smiles":"C")", "repeat_smiles"},
      {"", "unknown"},
  };
  for (const auto& [extra, want] : cases) {
    auto req = cg_read_request(std::string(R"({"schema_version":"kelm-cg.agent.v1","name":"x")") +
                               extra + "}");
    ASSERT_TRUE(req) << extra << req.error().message;
    EXPECT_EQ(cg_agent_source_kind_label(*req), want) << extra;
  }
}
}  // namespace ndx_reference_test

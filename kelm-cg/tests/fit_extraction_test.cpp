// Extraction settings of reference and candidate trajectories, and the files
// and artifact entries of a run's output stage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sylo/testing/support.hpp"
#include "kelm/cg/agent/artifacts.hpp"
#include "kelm/cg/records/request.hpp"
#include "kelm/cg/fit/extraction.hpp"
#include "kelm/cg/records/bonded_stats.hpp"
#include "kelm/cg/source/handoff.hpp"
#include "kelm/cg/source/xtb.hpp"
#include "kelm/common/json_read.hpp"
#include "kelm/common/json_record.hpp"

namespace fit_extraction_test {

using namespace kelm::cg;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

using Scratch = sylo::testing::TempDir;
using sylo::testing::read_file;

// Uses a non-fatal check because gtest's ASSERT macros need a function returning void. On failure
// it returns a default value instead of dereferencing an empty result, so the caller's own checks
// go on to report the consequences.
JsonValue read(const kelm::common::JsonRecordSpec& spec, const std::string& text) {
  auto r = cg_read_json_text(spec, text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : JsonValue();
}

// The text is placed directly after the name member, so it must be empty or start with a comma.
// The closing brace is added here.
JsonValue request(const std::string& members) {
  return read(kCgRequestSpec, R"({"name": "mol")" + members + "}");
}

// Sets just the kind, members and label and leaves all else at its defaults; the group tests below
// need no distributions.
ReferenceDistributionTarget target(ReferenceTargetKind kind,
                                   std::vector<std::vector<std::uint64_t>> members,
                                   std::optional<std::string> label = std::nullopt) {
  ReferenceDistributionTarget t;
  t.kind = kind;
  t.members = std::move(members);
  t.label = std::move(label);
  return t;
}

}  // namespace

TEST(ReferenceSettings, TrajectoryOptions) {
  // Topology falls back to the request's; SASA defaults fill in one by one.
  const JsonValue req =
      request(R"(, "topology": "top.pdb", "trajectory_source": {"path": "t.xtc", "stride": 2,
        "mass_weighted": true, "environment_selection": "resname SOL", "sasa": {"n_sphere_points": 100}})");
  const JsonValue* ts = req.find("trajectory_source");
  ASSERT_NE(ts, nullptr);
  // The trajectory source names no topology and sets only n_sphere_points under sasa. The topology
  // therefore comes from the request, and the probe and fallback radii keep their defaults of 0.26
  // and 0.235.
  auto o = cg_resolve_sasa_config(req, ts);
  EXPECT_EQ(o.topology, "top.pdb");
  EXPECT_EQ(o.stride, 2u);
  EXPECT_TRUE(o.mass_weighted);
  EXPECT_FALSE(o.make_whole);
  EXPECT_FALSE(o.chunk_frames);
  EXPECT_EQ(o.n_sphere_points, 100u);
  EXPECT_EQ(o.probe_radius_nm, 0.26);
  EXPECT_EQ(o.fallback_radius_nm, 0.235);
  EXPECT_FALSE(o.radii_nm);

  TrajectoryExtractionOptions defaults;
  defaults.topology = "top.pdb";
  // With no trajectory source, the result must equal default options in every compared field,
  // apart from the topology taken from the request.
  EXPECT_EQ(cg_resolve_sasa_config(req, nullptr), defaults);

  // The request's own source wins over the path; otherwise a new external one.
  EXPECT_EQ(cg_external_trajectory_source(req, "other.xtc"), *ts);
  const JsonValue plain = request(R"(, "topology": "top.pdb")");
  // The source built from a bare path also carries the request's topology and is marked external.
  // Comparing the written text fixes the member order as well.
  const JsonValue made = cg_external_trajectory_source(plain, "other.xtc");
  EXPECT_EQ(kelm::common::json_write_compact(made),
            R"({"path":"other.xtc","topology":"top.pdb","kind":"external"})");

  // The topology is left unset at first, so the coordinate file has to serve in its place.
  SourceHandoff h{"coords.gro", std::nullopt, std::nullopt, "xtc", "gro"};
  // Only the exact lower-case word polymer is turned into no selection; a different case or a real
  // selection is passed on as written.
  for (const auto& [sel, kept] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"polymer", std::nullopt}, {"Polymer", "Polymer"}, {"resname A", "resname A"}}) {
    auto s = cg_source_trajectory_options(
        JsonValue(kelm::common::JsonObject{{"target_selection", JsonValue(sel)}}), h);
    EXPECT_EQ(s.target_selection, kept) << sel;
    EXPECT_EQ(s.topology, "coords.gro");
    EXPECT_EQ(s.topology_format, "gro");
    // The trajectory format stays unset even though the handoff carries "xtc"; only the topology
    // format is taken over.
    EXPECT_FALSE(s.format);
  }
  // Once a topology is present it takes precedence over the coordinate file.
  h.topology = "top.tpr";
  EXPECT_EQ(cg_source_trajectory_options(JsonValue(kelm::common::JsonObject{}), h).topology,
            "top.tpr");

  // One setting is given, so the checks show that it is kept while the others fall back one by
  // one.
  const JsonValue xtb(kelm::common::JsonObject{{"temperature_k", JsonValue(310.0)}});
  const auto x = cg_resolve_xtb_settings(&xtb);
  EXPECT_EQ(x.temperature_k, 310.0);
  EXPECT_EQ(x.time_ps, 10.0);
  EXPECT_EQ(x.timestep_fs, 1.0);
  EXPECT_EQ(x.dump_fs, 100.0);
  EXPECT_EQ(x.seed, 42u);
  EXPECT_EQ(x.gfn, "gfnff");
}

TEST(CandidateExtraction, GroupsFromTargetsAndOptions) {
  ReferenceTargetSet t;
  // The members are deliberately of uneven length. A bond needs two beads, so {2} is dropped. An
  // angle needs three, so both pairs are dropped. A dihedral uses four, so the list of five is cut
  // to 0, 1, 2, 3.
  t.bonds.push_back(target(ReferenceTargetKind::Bond, {{0, 1}, {2}}, "b1"));
  t.angles.push_back(target(ReferenceTargetKind::Angle, {{0, 1}, {1, 2}}));
  t.dihedrals.push_back(target(ReferenceTargetKind::Dihedral, {{0, 1, 2, 3, 4}}));
  const JsonValue block =
      read(kCandidateTrajectoryExtractionRequestSpec,
           R"({"mapping": {"bead_names": ["A", "B"], "atom_indices": [[0, 1], [2]]},
                                     "connections": [[0, 1]], "chunk_frames": 4, "mapped_trajectory_name": "m.xtc"})");
  auto c = cg_candidate_extraction_config(block, t);
  // The config is dereferenced from here on, so the test stops with the error text if the build
  // failed.
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->bonded_terms.bond_groups.size(), 1u);
  EXPECT_EQ(c->bonded_terms.bond_groups[0].name, "b1");
  EXPECT_EQ(c->bonded_terms.bond_groups[0].members,
            (std::vector<std::vector<std::size_t>>{{0, 1}}));
  ASSERT_EQ(c->bonded_terms.angle_groups.size(), 1u);
  // The angle group survives although no member was usable, so groups still correspond one to one
  // with the targets. It also records that its target had no label.
  EXPECT_TRUE(c->bonded_terms.angle_groups[0].members.empty());
  EXPECT_FALSE(c->bonded_terms.angle_groups[0].has_label);
  EXPECT_EQ(c->bonded_terms.dihedral_groups[0].members,
            (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3}}));
  EXPECT_TRUE(c->bonded_terms.constraint_groups.empty());
  EXPECT_EQ(c->bead_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c->bead_atom_indices, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {2}}));
  EXPECT_EQ(c->connections, (std::vector<std::array<std::uint64_t, 2>>{{0, 1}}));
  // chunk_frames comes from the block, while the sphere points and both radii are absent there and
  // take their defaults.
  EXPECT_EQ(c->options.chunk_frames, 4u);
  EXPECT_EQ(c->options.probe_radius_nm, 0.26);
  EXPECT_EQ(c->options.n_sphere_points, 960u);
  EXPECT_EQ(c->options.fallback_radius_nm, 0.235);
  EXPECT_EQ(c->mapped_trajectory_name, "m.xtc");
}

TEST(CandidateExtraction, BondedTermsFile) {
  Scratch s;
  // A minimal topology with two atoms and a single bond, which should yield exactly one bond
  // group. The temporary stream closes at the end of the statement, so the file is complete before
  // it is parsed.
  std::ofstream(s.path / "cg.itp")
      << "[ moleculetype ]\nMOL 1\n[ atoms ]\n1 C1 1 MOL A 1 0\n2 C1 1 MOL B 2 0\n"
         "[ bonds ]\n1 2 1 0.47 1250\n";
  // The current directory belongs to the whole process. It is saved here and restored before the
  // first ASSERT, since a fatal check returns at once and would leave later tests in the scratch
  // folder.
  const fs::path old = fs::current_path();
  fs::current_path(s.path);  // relative paths open against the current directory
  // The mapping is empty because these cases concern only the bonded terms, which come from the
  // file instead of from targets.
  auto block = [](const std::string& path, const std::string& mol) {
    return read(
        kCandidateTrajectoryExtractionRequestSpec,
        R"({"mapping": {"bead_names": [], "atom_indices": []}, "bonded_terms": {"path": ")" + path +
            R"(", "molecule_type": ")" + mol + R"("}})");
  };
  auto ok = cg_candidate_extraction_config(block("cg.itp", "MOL"), {});
  auto missing = cg_candidate_extraction_config(block("nope.itp", "MOL"), {});
  // The file can be read but has no such molecule, so this fails in the parse step, with a message
  // different from that of the absent file.
  auto wrong = cg_candidate_extraction_config(block("cg.itp", "OTHER"), {});
  fs::current_path(old);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->bonded_terms.bond_groups.size(), 1u);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "failed to read evaluator candidate_extraction.bonded_terms.path 'nope.itp': No such "
            "file or directory");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(
      wrong.error().starts_with("failed to parse evaluator candidate_extraction.bonded_terms for "
                                "molecule_type 'OTHER' from 'cg.itp': "))
      << wrong.error();
}

TEST(RunArtifacts, BondedStatisticsFiles) {
  Scratch s;
  BondedReferenceStats bonds_only;
  // With bonds alone, the output is a bare array in mol_bond_stats.json; any stray combined file
  // is checked for below.
  bonds_only.bonds.push_back({0, 1, 0.47, 0.02, 10});
  CgArtifactList a;
  ASSERT_TRUE(cg_write_bonded_stats_json("mol", s.path.string(), a, bonds_only));
  ASSERT_EQ(a.size(), 1u);
  // An artifact entry pairs the path with a kind, and the kind tells which of the two file layouts
  // was written.
  EXPECT_EQ(a[0], std::make_pair((s.path / "mol_bond_stats.json").string(),
                                 std::string("bond_stats_json")));
  EXPECT_FALSE(fs::exists(s.path / "mol_bonded_stats.json"));
  // The whole text is compared, so indentation, member order and the absence of a final newline
  // are all part of the format. Here std comes before samples.
  EXPECT_EQ(read_file(s.path / "mol_bond_stats.json"),
            "[\n  {\n    \"bead_i\": 0,\n    \"bead_j\": 1,\n    \"mean\": 0.47,\n    \"std\": "
            "0.02,\n    "
            "\"samples\": 10\n  }\n]");

  Scratch t;
  BondedReferenceStats angles_only;
  // An angle selects the combined file, an object that lists all three groups even when they are
  // empty. Its members are in alphabetical order, so samples precedes std_deg, unlike in the
  // bond-only file.
  angles_only.angles.push_back({0, 1, 2, 120.0, 5.0, 3});
  CgArtifactList b;
  ASSERT_TRUE(cg_write_bonded_stats_json("mol", t.path.string(), b, angles_only));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].second, "bonded_stats_json");
  EXPECT_FALSE(fs::exists(t.path / "mol_bond_stats.json"));
  EXPECT_EQ(read_file(t.path / "mol_bonded_stats.json"),
            "{\n  \"angles\": [\n    {\n      \"bead_i\": 0,\n      \"bead_j\": 1,\n      "
            "\"bead_k\": 2,\n      "
            "\"mean_deg\": 120.0,\n      \"samples\": 3,\n      \"std_deg\": 5.0\n    }\n  ],\n  "
            "\"bonds\": [],\n  "
            "\"dihedrals\": []\n}");

  CgArtifactList none;
  // Empty statistics are a success that writes no artifact, not an error.
  ASSERT_TRUE(cg_write_bonded_stats_json("x", t.path.string(), none, {}));
  EXPECT_TRUE(none.empty());
  CgArtifactList fail;
  // The target folder does not exist, so the write fails, and the list must not mention a file
  // that was never written.
  EXPECT_FALSE(
      cg_write_bonded_stats_json("mol", (t.path / "missing" / "dir").string(), fail, bonds_only));
  EXPECT_TRUE(fail.empty());
}

TEST(RunArtifacts, TopologyAndPaths) {
  Scratch s;
  CgArtifactList a;
  // The request holds only a name, which shows that the topology is written by default and
  // includes the itp named after the molecule.
  ASSERT_TRUE(cg_write_forcefield_artifacts(request(""), s.path.string(), a));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], std::make_pair((s.path / "mol_martini.top").string(),
                                 std::string("martini_topology_top")));
  const std::string top = read_file(s.path / "mol_martini.top");
  EXPECT_NE(top.find("#include \"mol_martini.itp\""), std::string::npos);
  EXPECT_NE(top.find("; Include the Martini force-field file"), std::string::npos);

  // Switched off: nothing, not even the force field.
  Scratch t;
  CgArtifactList b;
  // The force field path is one that should not exist. Success here, with an empty folder, shows
  // that the switch is honoured before that source matters.
  ASSERT_TRUE(cg_write_forcefield_artifacts(
      request(
          R"(, "output": {"write_topology_top": false}, "forcefield": {"source": "path", "path": "/nowhere"})"),
      t.path.string(), b));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(fs::is_empty(t.path));

  // A relative name is joined to the output folder, while an absolute one is kept and ignores the
  // folder.
  EXPECT_EQ(cg_resolve_output_path("out", "cg.pdb"), (fs::path("out") / "cg.pdb").string());
  EXPECT_EQ(cg_resolve_output_path("out", "/abs/cg.pdb"), "/abs/cg.pdb");
}
}  // namespace fit_extraction_test

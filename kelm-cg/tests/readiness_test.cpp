/*
 * Checks how a request is turned into a readiness report of checks, errors, warnings and a summary
 * before its sources are used. The lower-level functions append to a ReadinessLists that the test
 * passes in, while cg_source_readiness_checks takes the whole request and returns one JSON
 * document. Small helpers parse request text and reduce a list to its names, so that tests can pin
 * the order of the checks without spelling out each entry. Input files are written to temporary
 * directories or taken from the fixture tree. Two tests also change environment variables, which
 * belong to the whole process.
 */
#include "kelm/cg/source/readiness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelm/cg/fit/lists.hpp"
#include "kelm/cg/forcefield/forcefield.hpp"
#include "kelm/common/json_read.hpp"
#include "sylo/testing/support.hpp"

namespace readiness_test {

using namespace kelm::cg;
using kelm::common::json_write_compact;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

// Malformed text fails the test and prints itself, then a default value is returned so that an
// empty result is never dereferenced.
JsonValue json(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

std::string compact(const std::vector<JsonValue>& list) {
  return json_write_compact(JsonValue(kelm::common::JsonArray(list)));
}

// Check entries carry a "name" and errors and warnings a "code", so one helper serves all three
// lists. An entry must have one of the two, and the value passed must be an array, or std::get
// throws.
std::vector<std::string> names(const JsonValue& list) {
  std::vector<std::string> out;
  for (const auto& c : std::get<kelm::common::JsonArray>(list.storage())) {
    const JsonValue* n = c.find("name");
    out.push_back(n ? std::get<std::string>(n->storage())
                    : std::get<std::string>(c.find("code")->storage()));
  }
  return out;
}

// Tells a missing key, "absent", from a key that holds JSON null, "null".
std::string str(const JsonValue* v) { return v ? json_write_compact(*v) : "absent"; }

}  // namespace

TEST(Readiness, FileExistsCheck) {
  sylo::testing::TempDir dir;
  ReadinessLists l;
  // A directory is passed here and still gives ok: the check asks whether the path exists, not
  // whether it is a regular file.
  cg_check_input_file_exists("mapping.ndx", dir.path.string(), l);
  cg_check_input_file_exists("trajectory_source.path", dir.file("none.xtc"), l);
  // An empty path counts as missing, which makes the second of the two errors.
  cg_check_input_file_exists("source.topology", "", l);
  EXPECT_EQ(json_write_compact(l.checks[0]),
            R"({"field":"mapping.ndx","name":"file_exists","path":")" + dir.path.string() +
                R"(","status":"ok"})");
  EXPECT_EQ(
      json_write_compact(l.errors[0]),
      R"({"code":"kelm_cg.source_missing","field":"trajectory_source.path","message":"trajectory_source.path does not exist","path":")" +
          dir.file("none.xtc") + R"("})");
  EXPECT_EQ(l.errors.size(), 2u);
  // A failed check is recorded in checks as well as in errors, so positions in checks follow the
  // order of the calls.
  EXPECT_EQ(str(l.checks[2].find("status")), "\"error\"");
  EXPECT_TRUE(l.warnings.empty());
}

TEST(Readiness, SmilesOnlyRequestAndSummary) {
  // A bare SMILES is a valid request. The missing reference data shows up as a not_available check
  // and leaves errors and warnings empty, and the summary fills in the default mapping mode and
  // the three default terms.
  auto r = cg_source_readiness_checks(json(R"({"name": "x", "smiles": "CCO"})"));
  EXPECT_EQ(
      json_write_compact(r),
      R"({"checks":[{"message":"bonded stats require trajectory_source, source.trajectory, xTB reference trajectory, )"
      R"(or precomputed reference targets","name":"bonded_stats_preconditions","status":"not_available"}],"errors":[],)"
      R"("summary":{"aa_atom_count":null,"input_mode":"smiles","mapping_mode":"small_molecule_auto",)"
      R"("optimization_source":null,"optimized_terms":["bonds","angles","dihedrals"]},"warnings":[]})");
  // repeat_smiles takes precedence over smiles when both are given.
  EXPECT_EQ(str(cg_source_readiness_checks(json(R"({"smiles": "C", "repeat_smiles": "CC"})"))
                    .find("summary")
                    ->find("input_mode")),
            "\"repeat_smiles\"");
  sylo::testing::TempDir dir;
  // A single letter is enough as trajectory content, because these checks never complain about
  // what is in the file.
  const std::string traj = dir.file("t.xtc", "x");
  // A trajectory together with ndx mapping changes the input mode, even though the request also
  // has a SMILES.
  auto ndx = cg_source_readiness_checks(json(R"({"smiles": "C", "trajectory_source": {"path": ")" +
                                             traj + R"("}, "mapping": {"mode": "ndx"}})"));
  EXPECT_EQ(str(ndx.find("summary")->find("input_mode")), "\"trajectory_ndx_reference\"");
  EXPECT_EQ(names(*ndx.find("checks")),
            (std::vector<std::string>{"file_exists", "bonded_stats_preconditions"}));
  // Looking up a key on an array gives a null pointer rather than throwing.
  EXPECT_EQ(str(ndx.find("checks")->find("x")), "absent");
  auto autom = cg_source_readiness_checks(json(
      R"({"smiles": "C", "trajectory_source": {"path": "/nonexistent/t.xtc"}, "mapping": {"mode": "auto"}})"));
  // A trajectory entry alone does not change the input mode: with mapping auto and a path that
  // does not exist it remains smiles, and the bad path is reported as an error.
  EXPECT_EQ(str(autom.find("summary")->find("input_mode")), "\"smiles\"");
  EXPECT_EQ(str(autom.find("summary")->find("mapping_mode")), "\"auto\"");
  EXPECT_EQ(names(*autom.find("errors")), (std::vector<std::string>{"kelm_cg.source_missing"}));
}

TEST(Readiness, OptimizationXtbAndForcefield) {
  // no xtb on an empty PATH
  const char* old = std::getenv("PATH");
  // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
  // once the variable changes.
  const std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto r = cg_source_readiness_checks(json(R"({"smiles": "C", "reference_source": {"kind": "xtb"},
        "optimization": {"enabled": true, "source": "xtb", "method": "bo"},
        "forcefield": {"kind": "martini2", "source": "bundled"}})"));
  // PATH is put back before the first expectation, so later code in this process can find its
  // programs again.
  setenv("PATH", saved.c_str(), 1);
  // The order is fixed: force field, xtb, runtime estimate, and the bonded statistics last.
  EXPECT_EQ(
      names(*r.find("checks")),
      (std::vector<std::string>{"forcefield_available", "xtb_executable",
                                "optimization_runtime_estimate", "bonded_stats_preconditions"}));
  const auto& checks = std::get<kelm::common::JsonArray>(r.find("checks")->storage());
  EXPECT_EQ(
      json_write_compact(checks[0]),
      R"({"field":"forcefield","kind":"martini2","name":"forcefield_available","path":null,"source":"bundled","status":"error"})");
  EXPECT_EQ(json_write_compact(checks[1]),
            R"({"name":"xtb_executable","path":null,"status":"missing"})");
  // The request sets no evaluation limit, so 32 is the value filled in for this method.
  EXPECT_EQ(str(checks[2].find("max_evaluations")), "32");
  EXPECT_EQ(str(checks[2].find("cost_class")), "\"high\"");
  // Naming xtb as the reference source satisfies the precondition even though the executable was
  // not found. That absence is a warning, whereas the unavailable force field is an error.
  EXPECT_EQ(str(checks[3].find("status")), "\"ok\"");
  EXPECT_EQ(names(*r.find("warnings")), (std::vector<std::string>{"kelm_cg.xtb_missing"}));
  EXPECT_EQ(names(*r.find("errors")), (std::vector<std::string>{"kelm_cg.forcefield_missing"}));
  EXPECT_EQ(str(r.find("summary")->find("optimization_source")), "\"xtb\"");

  // Disabling optimization drops the runtime estimate and the source, but the requested target
  // terms are still echoed in the summary.
  auto off = cg_source_readiness_checks(json(R"({"smiles": "C",
        "optimization": {"enabled": false, "source": "xtb", "target_terms": ["bonds"]}})"));
  EXPECT_EQ(names(*off.find("checks")), (std::vector<std::string>{"bonded_stats_preconditions"}));
  EXPECT_EQ(str(off.find("summary")->find("optimized_terms")), R"(["bonds"])");
  EXPECT_EQ(str(off.find("summary")->find("optimization_source")), "null");
}

TEST(Readiness, ForcefieldRequest) {
  // Blocks as the request holds them, read with their defaults.
  auto block = [](std::string_view text) { return forcefield_request_from_value(json(text)); };
  // Each block is paired with the message it must produce, and an empty message means it is
  // accepted. Blocks that leave out kind get past the kind rule, so it defaults to martini3.
  // "a/../b.itp" is refused although it would resolve inside the directory, while "./a.itp"
  // passes.
  const std::pair<std::string_view, std::string_view> rules[] = {
      {R"({"kind": "martini2"})", "forcefield.kind must be martini3"},
      {R"({"source": "bundled", "path": "x"})",
       "forcefield.path is only accepted when forcefield.source=path"},
      {R"({"source": "path"})", "forcefield.path is required when forcefield.source=path"},
      {R"({"source": "path", "path": "  "})", "forcefield.path must not be empty"},
      {R"({"source": "web"})", "forcefield.source must be bundled or path"},
      {R"({"materialize": "link"})", "forcefield.materialize must be copy or none"},
      {R"({"materialize": "none"})", "forcefield.materialize=none requires forcefield.source=path"},
      {R"({"dest": " "})", "forcefield.dest must not be empty"},
      {R"({"dest": "/abs"})", "forcefield.dest must be relative to output.out_dir"},
      {R"({"include_files": [""]})", "forcefield.include_files entries must not be empty"},
      {R"({"include_files": ["a/../b.itp"]})",
       "forcefield.include_files entries must be relative file paths inside the forcefield "
       "directory"},
      {R"({"dest": "../up", "include_files": ["./a.itp"]})",
       "forcefield.dest must stay inside output.out_dir"},
      {R"({"dest": "up", "include_files": ["./a.itp"]})", ""},
  };
  for (auto [text, message] : rules) {
    auto r = validate_forcefield_request(block(text));
    // Success is mapped to an empty string so that accepted and refused blocks go through one
    // comparison.
    EXPECT_EQ(r ? std::string() : r.error(), message) << text;
  }
  // An empty block still includes one file, the main Martini 3 itp.
  EXPECT_EQ(forcefield_include_files(block("{}")), std::vector<std::string>{"martini_v3.0.0.itp"});
  ::unsetenv("SYLO_MARTINI3_DIR");  // no store: nothing bundled to serve
  EXPECT_FALSE(is_forcefield_available(block(R"({"kind": "martini3", "source": "bundled"})")));

  sylo::testing::TempDir dir;
  const std::string d = dir.path.string();
  // The directory exists but is empty at this point, so availability depends on the files in it.
  // The error names a single missing file, LICENSE, not the whole list.
  const ForcefieldRequest by_path = block(R"({"source": "path", "path": ")" + d + R"("})");
  EXPECT_FALSE(is_forcefield_available(by_path));
  EXPECT_EQ(resolve_forcefield_source_dir(by_path).error(),
            "Martini3 forcefield file 'LICENSE' is missing from '" + d + "'");
  // One letter per file makes the directory available: presence is checked, not content.
  for (auto name : kMartini3FileNames) dir.file(std::string(name), "x");
  EXPECT_TRUE(is_forcefield_available(by_path));
  // An existing regular file is reported as a directory that does not exist.
  EXPECT_EQ(check_forcefield_directory(dir.file("LICENSE")).error(),
            "Martini3 forcefield directory '" + dir.file("LICENSE") + "' does not exist");
  // The message names the include that is absent and not the whole list.
  EXPECT_EQ(check_forcefield_includes(d, {"martini_v3.0.0.itp", "x.itp"}).error(),
            "forcefield include 'x.itp' does not exist under '" + d + "'");
  // "bundled" is a source value that validation knows, yet resolving a directory for it fails here
  // with an error of its own.
  EXPECT_EQ(resolve_forcefield_source_dir(block(R"({"source": "bundled"})")).error(),
            "unsupported forcefield.source 'bundled'");
  // The pair without samples is dropped and the rest is sorted by bead, though (2,1) keeps its own
  // direction. The spread divides by n: samples 1 and 3 have mean 2 and std sqrt((1 + 1) / 2) = 1.
  // A single sample gives 0.
  EXPECT_EQ(bond_statistics_from_samples({{{2, 1}, {1.0, 3.0}}, {{0, 5}, {}}, {{0, 1}, {2.0}}}),
            (std::vector<BondStatistic>{{0, 1, 2.0, 0.0, 1}, {2, 1, 2.0, 1.0, 2}}));
}

TEST(Readiness, SourceManifestOnFixtures) {
  const fs::path engine = sylo::testing::fixtures_dir() / "engine";
  SYLO_REQUIRE_FIXTURE(engine / "box.gro");
  const std::string box = (engine / "box.gro").string(), md = (engine / "md.gro").string();
  // A second gro file serves as the topology. Both hold 1044 atoms, so the comparison of counts
  // succeeds.
  auto r = cg_source_readiness_checks(
      json(R"({"source": {"kind": "coordinates_topology", "coordinates": ")" + box +
           R"(", "topology": ")" + md + R"(", "target_selection": "name OW"}})"));
  EXPECT_EQ(names(*r.find("checks")),
            (std::vector<std::string>{
                "file_exists", "file_exists", "coordinate_atom_count", "topology_atom_count",
                "coordinate_topology_atom_count_match", "target_selection_declared",
                "target_selection_selects_atoms", "selection_topology_atom_count_context",
                "template_match_preconditions", "bonded_stats_preconditions"}));
  const auto& checks = std::get<kelm::common::JsonArray>(r.find("checks")->storage());
  EXPECT_EQ(
      json_write_compact(checks[4]),
      R"({"coordinate_atoms":1044,"name":"coordinate_topology_atom_count_match","status":"ok","topology_atoms":1044})");
  // The selection takes 348 of the 1044 atoms. The context check that follows is still ok, so it
  // does not demand equal counts.
  EXPECT_EQ(str(checks[6].find("selected_atoms")), "348");
  EXPECT_EQ(str(checks[7].find("status")), "\"ok\"");
  EXPECT_EQ(str(checks[8].find("status")), "\"available\"");
  EXPECT_EQ(str(r.find("errors")), "[]");
  EXPECT_EQ(str(r.find("summary")->find("aa_atom_count")), "1044");
  EXPECT_EQ(str(r.find("summary")->find("input_mode")), "\"coordinates_topology\"");

  const fs::path peer = sylo::testing::fixtures_dir() / "peer";
  ReadinessLists l;
  std::optional<std::uint64_t> count;
  // Here the coordinates have 47681 atoms against 1044 in the topology. The mismatch is an error,
  // and the count handed back is the one from the coordinates.
  cg_check_source_manifest(
      json(R"({"kind": "Structure", "coordinates": ")" + (peer / "adk_oplsaa.gro").string() +
           R"(", "topology": ")" + md + R"("})"),
      l, count);
  EXPECT_EQ(count, 47681u);
  EXPECT_EQ(
      compact(l.errors),
      R"([{"code":"kelm_cg.atom_count_mismatch","coordinate_atoms":47681,"message":"source coordinate and topology atom counts differ","topology_atoms":1044}])");
  EXPECT_EQ(str(l.checks.back().find("status")), "\"not_available\"");

  // a parameter-topology file is read as one whatever its case or the stated format
  sylo::testing::TempDir dir;
  // The upper-case extension and the stated format "gro" both point away from the real type, a
  // parameter-topology file.
  const fs::path prmtop = dir.path / "system.PRMTOP";
  fs::copy_file(peer / "Amber" / "parmed_ala2_solv.parm7", prmtop);
  ReadinessLists p;
  std::optional<std::uint64_t> pc;
  cg_check_source_manifest(json(R"({"kind": "structure", "topology": ")" + prmtop.string() +
                                R"(", "topology_format": "gro"})"),
                           p, pc);
  // No coordinates are given, so this count can only come from the topology.
  ASSERT_TRUE(pc);
  EXPECT_EQ(str(p.checks[1].find("name")), "\"topology_atom_count\"");
  EXPECT_TRUE(p.warnings.empty()) << compact(p.warnings);
}

TEST(Readiness, ManifestAndSelectionEdgeCases) {
  sylo::testing::TempDir dir;
  const std::string gro = dir.file("run/out/model.gro", "");
  fs::create_directories(dir.path / "run" / "out");
  // The gro format has fixed columns, so the spacing in this text matters. The file holds two
  // atoms, OW and HW1.
  dir.file("run/out/model.gro",
           "t\n    2\n    1SOL     OW    1   0.100   0.200   0.300\n    1SOL    HW1    2   0.200   "
           "0.200   0.300\n   1.0 1.0 1.0\n");
  // Paths in a manifest are relative to the manifest's own folder: out/model.gro means
  // run/out/model.gro, wherever the test runs. The trajectory t.xtc is never created, yet the
  // empty selection is the sole error expected below.
  const std::string manifest =
      dir.file("run/manifest.json",
               R"({"artifacts": {"coordinates": "out/model.gro", "trajectory": "t.xtc"}})");
  ReadinessLists l;
  std::optional<std::uint64_t> count;
  // There is no topology, so the selection is evaluated on the coordinate file. "name XX" is well
  // formed but matches nothing, which is an error.
  cg_check_source_manifest(json(R"({"kind": "source_manifest", "path": ")" + manifest +
                                R"(", "target_selection": "name XX"})"),
                           l, count);
  EXPECT_EQ(names(JsonValue(kelm::common::JsonArray(l.checks))),
            (std::vector<std::string>{
                "source_manifest_parse", "file_exists", "file_exists", "coordinate_atom_count",
                "target_selection_declared", "target_selection_selects_atoms",
                "selection_topology_atom_count_context", "template_match_preconditions"}));
  EXPECT_EQ(str(l.checks[2].find("path")),
            "\"" + (dir.path / "run" / "out/model.gro").string() + "\"");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(
      compact(l.errors),
      R"([{"code":"kelm_cg.selection_empty","message":"source.target_selection selected no atoms","target_selection":"name XX"}])");
  EXPECT_EQ(str(l.checks[5].find("selected_atoms")), "0");

  // a directory as manifest, a bad selection, no evaluation path
  ReadinessLists d;
  std::optional<std::uint64_t> none;
  // A directory cannot be parsed as a manifest, so no topology path comes out of it. The
  // selection, given here under the shorter key "selection", is then never evaluated: the
  // incomplete "name" brings a warning about the missing path and no syntax error.
  cg_check_source_manifest(
      json(R"({"kind": "x", "path": ")" + dir.path.string() + R"(", "selection": "name"})"), d,
      none);
  EXPECT_EQ(names(JsonValue(kelm::common::JsonArray(d.errors))),
            (std::vector<std::string>{"kelm_cg.source_manifest_parse_failed"}));
  EXPECT_EQ(names(JsonValue(kelm::common::JsonArray(d.warnings))),
            (std::vector<std::string>{"kelm_cg.selection_validation_unavailable"}));
  EXPECT_EQ(str(d.warnings[0].find("message")),
            "\"source.target_selection was declared but no readable topology path was available "
            "for selection evaluation\"");
  // The atom count stays unset rather than becoming 0 when nothing could be read.
  EXPECT_FALSE(none);

  ReadinessLists bad;
  cg_check_target_selection(json(R"({"target_selection": "name OW and ("})"), gro, 3, bad);
  EXPECT_EQ(names(JsonValue(kelm::common::JsonArray(bad.errors))),
            (std::vector<std::string>{"kelm_cg.selection_invalid"}));
  // A selection that cannot be parsed leaves selected_atoms out, whereas a valid one that matches
  // nothing reports 0.
  EXPECT_EQ(str(bad.checks.back().find("status")), "\"error\"");
  EXPECT_EQ(str(bad.checks.back().find("selected_atoms")), "absent");
  ReadinessLists missing;
  // A topology that cannot be read gives a warning: the selection could not be tried, which does
  // not prove it wrong.
  cg_check_target_selection(json(R"({"target_selection": "all"})"), dir.file("nope.gro"),
                            std::nullopt, missing);
  // Only the start of the message is compared, because the reader's own reason follows it.
  EXPECT_TRUE(str(missing.warnings[0].find("message"))
                  .starts_with("\"failed to read topology for source.target_selection: "));
  ReadinessLists undeclared;
  // With no selection in the source the function records this one check and stops, even though a
  // readable file was passed.
  cg_check_target_selection(json(R"({"kind": "x"})"), gro, 2, undeclared);
  EXPECT_EQ(compact(undeclared.checks),
            R"([{"name":"target_selection_declared","status":"not_declared"}])");
}
}  // namespace readiness_test

// Source-bundle file and unit-library checks, the build run's output-side
// helpers (digests, path maps, force-field copy, warnings, member paths) and
// the failure records.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelm/build/agent.hpp"
#include "kelm/build/documents.hpp"
#include "kelm/build/reports.hpp"
#include "kelm/build/source_checks.hpp"
#include "kelm/build/validate.hpp"

namespace kelm::build::source_checks_test {
namespace {

namespace fs = std::filesystem;
using kelm::common::JsonObject;

// Gives each test its own directory and deletes it with its contents when the object leaves scope,
// so paths taken from it are good only while it lives.
struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // string.
    std::string t = (fs::temp_directory_path() / "kelm_source_checks_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string write(std::string_view name, std::string_view text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

// Flattens each issue to code, path and message so that a whole list can be compared at once,
// order included. An issue without a path shows two blanks in a row.
std::vector<std::string> lines(const std::vector<ErrorDetail>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.code + " " + i.path.value_or("") + " " + i.message);
  return out;
}

TEST(BuildSourceChecks, ExampleBundleIsClean) {
  Dir d;
  const std::string path = (d.path / "bundle.json").string();
  const JsonValue bundle = *build_agent_write_example_files(path);
  const auto issues = build_validate_unit_library(path, bundle);
  // The streamed text is evaluated only when the check fails, so at(0) is never reached with an
  // empty list.
  EXPECT_TRUE(issues.errors.empty()) << lines(issues.errors).at(0);
  for (const auto& w : issues.warnings) EXPECT_EQ(w.code, "W_PLACEHOLDER_FORCEFIELD") << w.message;
}

// Damaged files serve as probes: a route that reports one must have read it, and a route that
// accepts one did not depend on its contents. The files differ in what they offer: manifest has a
// net charge only, per_atom has charges for atoms, and bad_top and bad_other hold the same
// unreadable POINTERS section under different extensions.
TEST(BuildSourceChecks, RouteReadsOnlyWhatItUses) {
  Dir d;
  const std::string manifest =
      d.write("q.json", R"({"version": "kelm-build.charge-manifest.v1", "net_charge_e": 1.0})");
  const std::string per_atom = d.write(
      "a.json",
      R"({"version": "kelm-build.charge-manifest.v1", "atom_charges": [{"index": 0, "charge_e": 1}]})");
  // 1e999 is beyond the range of a double, so this file fails in the JSON parser before its
  // version can be judged.
  const std::string broken = d.write("b.json", R"({"version": 1e999})");
  const std::string bad_top = d.write("t.prmtop", "%FLAG POINTERS\n%FORMAT(10I8)\n       x\n");
  const std::string bad_other = d.write("t.top", "%FLAG POINTERS\n%FORMAT(10I8)\n       x\n");
  using O = std::optional<std::string>;
  // Turns the optional issue into text, with "-" for a route that was accepted.
  const auto check = [](O m, O t, std::string_view route) {
    auto issue = build_check_route_sources(m, t, route);
    return issue ? issue->code + " " + issue->path.value_or("") + " " + issue->message
                 : std::string("-");
  };
  // The reader's own wording follows this prefix, so the checks below use rfind from position 0 as
  // a test of how the message starts.
  const std::string refused = "E_SOURCE_ARTIFACT /source_ref/bundle_path ";
  EXPECT_EQ(check(broken, O(), "synthetic_pdb").rfind(
                refused + "source charge manifest could not be read: parse error: ", 0),
            0u);
  EXPECT_EQ(check(O(), bad_top, "synthetic_pdb").rfind(
                refused + "source topology could not be read: parse error: ", 0),
            0u);
  // The synthetic route fills in per-atom charges from a .prmtop only; the
  // charge hand-off sums the topology's when there is no manifest at all.
  EXPECT_NE(check(manifest, bad_top, "synthetic_pdb"), "-");
  // Per-atom charges leave nothing to fill in, so the damaged topology does not matter.
  EXPECT_EQ(check(per_atom, bad_top, "synthetic_pdb"), "-");
  // This manifest has no per-atom charges, but a .top file is not used to supply them. With no
  // manifest, on the next line, the same file is needed for the charge sum and is refused.
  EXPECT_EQ(check(manifest, bad_other, "synthetic_pdb"), "-");
  EXPECT_NE(check(O(), bad_other, "synthetic_pdb"), "-");
  EXPECT_EQ(check(manifest, bad_other, "forcefield_ref"), "-");
  // This route needs the topology itself, so per-atom charges do not excuse a damaged one. When no
  // topology is given, as on the next line, this check has nothing to report.
  EXPECT_NE(check(per_atom, bad_top, "source_topology_ref"), "-");
  EXPECT_EQ(check(manifest, O(), "source_topology_ref"), "-");
}

// One bundle holds a fault of each kind, to show that checking goes on after an error and in what
// order the errors come.
TEST(BuildSourceChecks, FilesUnitsAndSelectors) {
  Dir d;
  // PDB fields are read by column, so the spacing matters. Residue AAA has atoms C1 and C2, and
  // BBB has only N1, which is what makes j.one fit unit A but not unit B.
  d.write("t.pdb",
          "ATOM      1  C1  AAA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
          "ATOM      2  C2  AAA A   1       1.500   0.000   0.000  1.00  0.00           C\n"
          "ATOM      3  N1  BBB A   2       3.000   0.000   0.000  1.00  0.00           N\n"
          "END\n");
  d.write("ff.xml", "<ForceField>\n</ForceField>\n");
  // A uses j.one and a junction that does not exist. B has a leading blank in its name, which is
  // trimmed before the lookup. C has a name of blanks only, and D differs from AAA in case alone.
  const std::string path =
      d.write("b.json", R"({"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
      "training_context": {"mode": "oligomer"},
      "unit_library": {
        "A": {"template_resname": "AAA", "junctions": {"head": "j.one", "tail": "gone"}},
        "B": {"template_resname": " BBB", "junctions": {"head": "j.one"}},
        "C": {"template_resname": "  "},
        "D": {"template_resname": "aaa"}},
      "junction_library": {"j.one": {"attach_atom": {"scope": "unit", "selector": "name C1"}, "bond_order": 1,
                                     "leaving_atoms": [{"scope": "Unit", "selector": "name X"}]}},
      "capabilities": {},
      "artifacts": {"source_coordinates": "t.pdb", "source_topology_ref": "missing.prmtop", "forcefield_ref": "ff.xml"}})");
  // Loading accepts this bundle, so the faults below are all found by the validator.
  const JsonValue bundle = *build_load_source_bundle(path);
  const auto issues = build_validate_unit_library(path, bundle);
  // File errors come first, then units A to D, with head before tail. The missing topology does
  // not stop the unit checks. The 'Unit' scope error appears twice because j.one is checked again
  // for each unit that uses it, and its path names the junction library rather than the unit. The
  // scope is judged before the atom: X is in neither template, yet only the scope is reported.
  EXPECT_EQ(lines(issues.errors),
            (std::vector<std::string>{
                "E_SOURCE_ARTIFACT /artifacts/source_topology_ref source topology '" +
                    (d.path / "missing.prmtop").string() + "' does not exist",
                "E_SOURCE_SCHEMA /junction_library/j.one/leaving_atoms/0/selector invalid config: "
                "unsupported junction "
                "selector scope 'Unit'; only 'unit' is executable",
                "E_SOURCE_SCHEMA /unit_library/A/junctions/tail junction 'gone' missing from "
                "junction_library",
                "E_SOURCE_SCHEMA /junction_library/j.one/attach_atom/selector attach atom 'C1' "
                "missing from template 'BBB' "
                "in source coordinates",
                "E_SOURCE_SCHEMA /junction_library/j.one/leaving_atoms/0/selector invalid config: "
                "unsupported junction "
                "selector scope 'Unit'; only 'unit' is executable",
                "E_SOURCE_SCHEMA /unit_library/C/template_resname sequence-capable unit "
                "definitions must declare "
                "template_resname",
                "E_SOURCE_SCHEMA /unit_library/D/template_resname template_resname 'aaa' missing "
                "from source coordinates"}));
  // The line break inside the ForceField element does not count as content, so the file is still
  // an empty placeholder. That is a warning and not an error.
  ASSERT_EQ(issues.warnings.size(), 1u);
  EXPECT_EQ(issues.warnings[0].path, "/artifacts/forcefield_ref");
  EXPECT_EQ(issues.warnings[0].message,
            "forcefield_ref is an empty <ForceField/> placeholder; it will not be copied as an "
            "MD-ready force-field artifact");

  // Without readable coordinates no unit is examined.
  const std::string no_coords =
      d.write("n.json", R"({"schema_version": "polymer-param-source.bundle.v1", "bundle_id": "t",
      "training_context": {"mode": "oligomer"}, "unit_library": {"C": {}}, "capabilities": {},
      "artifacts": {"source_coordinates": "nothing.pdb"}})");
  // The empty unit C adds no error of its own; the unreadable coordinates are the only one.
  const auto none = build_validate_unit_library(no_coords, *build_load_source_bundle(no_coords));
  ASSERT_EQ(none.errors.size(), 1u);
  EXPECT_EQ(none.errors[0].path, "/artifacts/source_coordinates");
  EXPECT_TRUE(none.errors[0].message.starts_with("source coordinates could not be read: "));
}

TEST(BuildRunOutputs, DigestsPathsCopyAndWarnings) {
  Dir d;
  const std::string coords = d.write("c.pdb", "x");
  // Of these four paths only the coordinates exist on disk. The digests and the path map below
  // treat the other three differently.
  JsonValue arts(JsonObject{{"coordinates", JsonValue(coords)},
                            {"build_manifest", JsonValue("m.json")},
                            {"charge_manifest", JsonValue((d.path / "deleted.json").string())},
                            {"inpcrd", JsonValue("i.inpcrd")}});
  // The digest object has a fixed set of eight keys. A key that was not supplied (topology) and a
  // path with no file behind it (charge_manifest) both give null, and build_manifest is left out
  // although it was supplied.
  const JsonValue digests = build_artifact_digests(arts);
  EXPECT_EQ(
      build_json_value_to_compact_string(digests),
      R"({"charge_manifest":null,"coordinates":")" + build_sha256_digest("x") +
          R"(","ensemble_manifest":null,"forcefield_ref":null,"inpcrd":null,"raw_coordinates":null,"topology":null,"topology_graph":null})");
  // The path map looks at names only, so all four entries stay, missing files included, in sorted
  // order.
  const auto map = build_artifact_path_map(arts);
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.begin()->first, "build_manifest");

  const std::string src = d.write("ff.xml", "<ForceField/>");
  // An empty result means success. The parent directories a and b do not exist yet and are created
  // by the copy. The source is itself an empty ForceField element, so the copy does not filter
  // placeholders; a caller that wants them skipped has to decide that first.
  EXPECT_FALSE(
      build_copy_forcefield_ref(src, (d.path / "a" / "b" / "ff.ffxml").string()).has_value());
  EXPECT_TRUE(fs::exists(d.path / "a" / "b" / "ff.ffxml"));
  // Published as the other artifacts are: a file replaced keeps its mode,
  // nothing is left beside it.
  fs::permissions(d.path / "a" / "b" / "ff.ffxml", fs::perms::owner_read | fs::perms::owner_write);
  const std::string other = d.write("other.xml", "<ForceField>x</ForceField>");
  EXPECT_FALSE(build_copy_forcefield_ref(other, (d.path / "a" / "b" / "ff.ffxml").string()));
  EXPECT_EQ(fs::status(d.path / "a" / "b" / "ff.ffxml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "a" / "b"), {}), 1);
  // A missing source and a blocked target are told apart by the message: only the second starts
  // with "io error: ". The failed copy must not leave an output file behind.
  const auto missing =
      build_copy_forcefield_ref((d.path / "none.xml").string(), (d.path / "x.ffxml").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, "E_OUTPUT_WRITE");
  EXPECT_FALSE(missing->message.starts_with("io error: "));
  EXPECT_FALSE(fs::exists(d.path / "x.ffxml"));
  // c.pdb is a regular file, so it cannot serve as the parent directory of the target.
  const auto blocked = build_copy_forcefield_ref(src, (d.path / "c.pdb" / "x.ffxml").string());
  EXPECT_TRUE(blocked->message.starts_with("io error: "));

  // Without raw coordinates there is one warning. With them a second follows, and its path points
  // at the raw file.
  EXPECT_EQ(build_debug_artifact_warnings("s.pdb", std::nullopt).size(), 1u);
  const auto both = build_debug_artifact_warnings("s.pdb", std::string("r.pdb"));
  EXPECT_EQ(both[1].path, "/artifacts/raw_coordinates");
  EXPECT_EQ(
      build_salvaged_build_warning(ErrorDetail{"E_X", "error", "build QC failed: x", std::nullopt})
          .message,
      "QC failed under salvage mode; non-final outputs were written for recovery/minimization: "
      "build QC failed: x");

  struct Row {
    std::string path;
    std::uint64_t index;
    std::string member;
  };
  // The member number is the index plus one, padded to three digits and allowed to grow, so 999
  // gives 1000. It goes before the last extension only, hence x.tar.member_1000.gz. A name without
  // an extension gets .pdb, and a name that is just ".pdb" counts as having none, which gives
  // .pdb.member_002.pdb.
  for (const Row& r :
       {Row{"out/poly.pdb", 0, "out/poly.member_001.pdb"}, Row{"poly", 4, "poly.member_005.pdb"},
        Row{"out/.pdb", 1, "out/.pdb.member_002.pdb"},
        Row{"x.tar.gz", 999, "x.tar.member_1000.gz"}})
    EXPECT_EQ(build_member_output_path(r.path, r.index), r.member);
  // With these arguments the path comes back untouched: no member number and no added .pdb.
  EXPECT_EQ(build_ensemble_member_path(1, 0, "noext"), "noext");
  // A missing file gives no digest instead of an error.
  EXPECT_FALSE(build_optional_file_digest((d.path / "none").string()).has_value());
  EXPECT_EQ(build_acceptance_label(true), "salvaged");
}

TEST(BuildFailureRecords, TerminiTextAndMappingSchema) {
  // The two ends differ only in the requested policy, so the order of the policies in the text
  // shows which argument was written as head and which as tail.
  const auto end = [](std::string_view policy) {
    return JsonValue(JsonObject{{"requested_policy", JsonValue(policy)},
                                {"resolved_token", JsonValue("A")},
                                {"template_resname", JsonValue("AAA")},
                                {"applied_resname", JsonValue("AAA")}});
  };
  auto text = build_write_applied_termini_summary(end("default"), end("HC"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_LT(text->find("\"head\""), text->find("\"tail\""));
  EXPECT_LT(text->find("\"requested_policy\": \"default\""),
            text->find("\"requested_policy\": \"HC\""));
  const JsonValue schema = build_schema_handoff_chain_instance_mapping();
  EXPECT_EQ(build_json_value_to_compact_string(*schema.find("required")),
            R"(["copy_index","packed_chain_indices","source_chain_indices"])");
  // The value is a JSON string, so its compact form keeps the quotes.
  EXPECT_EQ(build_json_value_to_compact_string(
                *schema.find("properties")->find("copy_index")->find("format")),
            R"("uint")");
}

TEST(BuildFailureRecords, RunFailedLine) {
  // The fields are the head attach atom and its leaving atoms, then the same for the tail, which
  // is unset here.
  std::map<std::string, AppliedJunctionSummary> junctions{
      {"A", {std::string("C1"), {"H1"}, std::nullopt, {}}}};
  // The first null pointer stands for a run without a QC report, and the qc key is then left out
  // altogether. An unset tail atom is written as null instead, and an empty leaving list as [].
  const JsonValue diag = build_failure_diagnostics(
      "user_relax", nullptr, junctions, build_overlap_status_summary(nullptr, nullptr, nullptr),
      std::string("debug.pdb"), std::nullopt);
  EXPECT_EQ(diag.find("qc"), nullptr);
  const JsonValue event = build_run_failed_event(
      "r1", ErrorDetail{"E_RUNTIME_BUILD", "error", "boom", std::nullopt}, diag);
  auto line = build_run_event_line(event);
  ASSERT_TRUE(line.has_value()) << line.error();
  // The line opens with event, request_id and error in that order, which is not alphabetical, so
  // the event's keys must not be sorted when it is written.
  EXPECT_TRUE(line->starts_with(R"({"event":"run_failed","request_id":"r1","error":{)")) << *line;
  EXPECT_NE(
      line->find(
          R"("applied_junctions":{"A":{"head_attach_atom":"C1","head_leaving_atoms":["H1"],"tail_attach_atom":null,"tail_leaving_atoms":[]}})"),
      std::string::npos)
      << *line;
}

}  // namespace
}  // namespace kelm::build::source_checks_test

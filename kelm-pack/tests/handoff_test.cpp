/*
 * Tests how a finished polymer build is handed to the packing agent, from single lookups up to
 * whole validation reports. A fixture writes a small build into a temporary folder and makes that
 * the working directory, so the relative paths in requests, manifests and expected messages agree.
 * The tests then follow the data: the manifest is read and its paths resolved, the topology graph
 * is checked against it and the coordinates, and a charge source is chosen. The last group feeds
 * JSON requests to the validator and compares exit code, errors, warnings and resolved inputs.
 * Expected JSON is compared as compact text, so key order matters throughout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "kelm/common/json_read.hpp"
#include "kelm/pack/agent.hpp"
#include "kelm/pack/chemistry.hpp"
#include "kelm/pack/handoff.hpp"
#include "kelm/topology/serialize.hpp"

namespace handoff_test {

using namespace kelm::pack::agent;
using kelm::common::JsonValue;
namespace fs = std::filesystem;

namespace {

// Text that does not parse is recorded as a failure, and a default value is returned so that the
// test can run on to its other checks.
JsonValue parse(std::string_view text) {
  auto v = kelm::common::json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Creates the parent folders first, because opening a file does not. The stream is a temporary, so
// the file is flushed and closed by the end of the statement and can be read straight away.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An environment variable that is set but empty counts as not set, and the built-in default is
// used.
std::string fixtures() {
  const char* env = std::getenv("SYLO_FIXTURES");
  return env && *env ? env : SYLO_FIXTURES_DEFAULT;
}

// A PDB line of one atom.
std::string atom(int serial, std::string_view resname, char chain, int resid, float x,
                 std::string_view element) {
  // PDB fields are found by column, so the widths and the blanks here must not shift: the chain is
  // in column 22, x starts at column 31, and the element ends in column 78. The atom name is C on
  // each line, so hydrogen is told from carbon by the element field.
  return fmt::format(
      "ATOM  {:5d}  C   {:>3} {}{:4d}    {:8.3f}{:8.3f}{:8.3f}  1.00  0.00          {:>2}\n",
      serial, resname, chain, resid, x, 0.0f, 0.0f, element);
}

// Two chains of two residues (A1 A2 B1 B2, each of two atoms).
std::string two_chain_pdb() {
  // The serial number runs on over both chains, from 1 to 8, while residue numbers start again at
  // 1 in chain B. Residues therefore have to be told apart by chain and number together to count
  // four.
  std::string s;
  int n = 0;
  for (char chain : {'A', 'B'})
    for (int resid : {1, 2})
      for (int k = 0; k < 2; ++k) {
        ++n;
        // The serial doubles as the x coordinate, so no two atoms coincide. Each residue gets one
        // C and one H, which gives the mass that the component test expects.
        s += atom(n, "UNK", chain, resid, float(n), k ? "H" : "C");
      }
  return s + "END\n";
}

// Builds a graph with the wanted counts and identities but without linking atoms to residues; the
// counts and ids are what the checks in these tests compare. The default ids are those of the
// fixture's manifest, so a mismatch has to be asked for.
std::string graph_text(std::size_t atoms, std::size_t residues,
                       std::string_view request_id = "req-1",
                       std::string_view bundle_id = "bundle-1", std::string_view version = "") {
  kelm::topology::TopologyGraph g;
  // An empty version leaves the graph's own default in place, so the text carries the current
  // version unless a test asks for another.
  if (!version.empty()) g.schema_version = version;
  g.request_id = request_id;
  g.bundle_id = bundle_id;
  g.build_plan.target_mode = kelm::topology::TargetMode::from_str("linear_homopolymer");
  g.build_plan.realization_mode = kelm::topology::RealizationMode::from_str("extended");
  for (std::size_t i = 0; i < atoms; ++i) {
    kelm::topology::Atom a;
    // Atoms are counted from 0 here, while the residues below get numbers from 1.
    a.index = i;
    a.name = "C";
    a.element = "C";
    g.atoms.push_back(a);
  }
  for (std::size_t i = 0; i < residues; ++i) {
    kelm::topology::Residue r;
    r.resid = i + 1;
    r.resname = "UNK";
    g.residues.push_back(r);
  }
  // The text comes from the library's own writer, so these tests need no hand-kept copy of the
  // graph format.
  auto text = kelm::topology::topology_graph_stored_text(g);
  EXPECT_TRUE(text) << (text ? "" : text.error());
  return text ? *text : "";
}

// Gives each test a folder of its own with a complete build in it. The build has 8 atoms in 4
// residues, and the tests rely on those counts. Because the folder is also the working directory,
// requests can use short relative paths, and the error texts do not depend on where the folder
// lies.
class PackHandoff : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path old_cwd;

  void SetUp() override {
    // The process id and the test name keep runs that go on at the same time out of each other's
    // folders.
    dir = fs::temp_directory_path() /
          fmt::format("kelm_handoff_{}_{}", ::getpid(),
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Remembered before the change, so that TearDown can go back.
    old_cwd = fs::current_path();
    fs::current_path(dir);
    write(dir / "build/chain.pdb", two_chain_pdb());
    // Eight atoms and four residues, the same as in chain.pdb; a different count here would be
    // refused when the component is resolved.
    write(dir / "build/graph.json", graph_text(8, 4));
    // Holds a net charge and a head charge. Both are listed as kinds of source, but the net charge
    // is the one used.
    write(
        dir / "build/charges.json",
        R"({"schema_version":"kelm-pack.charge-manifest.v1","net_charge_e":-2.0,"head_charge_e":0.5})");
    // Paths in the manifest are relative to its own folder, build. The file ignored.prmtop is not
    // created, which the charge warning in a later test depends on. Some values have the wrong
    // type on purpose, such as the 3 in the sequence and the 7 for a topology, to show that they
    // are dropped. The keys of source_bundle are out of order so that sorting can be seen in the
    // output.
    write(dir / "build/manifest.json", R"({
  "schema_version": "kelm-build.manifest.v1",
  "request_id": "req-1",
  "source_bundle": {"bundle_id": "bundle-1", "zeta": 1, "alpha": [2]},
  "artifacts": {"coordinates": "chain.pdb", "topology_graph": "graph.json", "forcefield_ref": "/abs/ff.xml"},
  "md_ready_handoff": {"charge_manifest": "charges.json", "topology": "ignored.prmtop"},
  "normalized_request": {"target": {"mode": "linear_homopolymer"}, "realization": {"mode": "extended"},
                         "source_ref": {"bundle_id": "bundle-1"}},
  "realization": null,
  "resolved_inputs": {"resolved_source_artifacts": {"coordinates": "train.pdb", "topology": 7}},
  "summary": {"resolved_sequence": ["A", 3, "B"], "build_mode": "linear_homopolymer", "total_repeat_units": 4,
              "seed": -1, "conformation_mode": "extended"}
})");
  }
  void TearDown() override {
    // The folder is left before it is removed, since some systems refuse to delete the current
    // directory.
    fs::current_path(old_cwd);
    fs::remove_all(dir);
  }

  // Joins code, pointer and message into one string, with a dash where there is no pointer, so a
  // table row can check the three at once. Returns "ok" when the hand-off reads.
  static std::string read_error(std::string_view ref) {
    auto r = pack_read_build_handoff(parse(ref));
    if (r) return "ok";
    return fmt::format("{} {} {}", r.error().code, r.error().path.value_or("-"), r.error().message);
  }
};

TEST(PackJsonPointer, Lookup) {
  const JsonValue doc = parse(R"({"a":3,"b":"x","c":{"d/e":["p","q"],"~":"t"}})");
  // The value at /a is a number, not a string, so the second pointer is tried.
  EXPECT_EQ(pack_manifest_string_at(doc, "/a", "/b"), "x");
  // With strings at both places the first pointer wins.
  EXPECT_EQ(pack_manifest_string_at(parse(R"({"a":"p","b":"x"})"), "/a", "/b"), "p");
  EXPECT_EQ(pack_manifest_string_at(parse("{}"), "/a", "/b"), std::nullopt);
  // In a pointer ~1 stands for a slash, so d~1e is the key "d/e", and the 1 after it picks the
  // second element. The next check does the same for ~0, which stands for a tilde.
  EXPECT_EQ(pack_manifest_string_at(doc, "/c/d~1e/1", "/z"), "q");
  EXPECT_EQ(pack_manifest_string_at(doc, "/c/~0", "/z"), "t");
  // Neither pointer finds anything: an index may not have a leading zero, and index 2 is past the
  // end of a list of two.
  EXPECT_EQ(pack_manifest_string_at(doc, "/c/d~1e/01", "/c/d~1e/2"), std::nullopt);
  // The empty pointer means the whole document. Comparing addresses shows that the document itself
  // is returned and not a copy.
  EXPECT_EQ(kelm::common::json_pointer_get(doc, ""), &doc);
}

TEST(PackHandoffPaths, ResolvedAgainstTheManifestFolder) {
  // The last part of the manifest's path is replaced by the given name, so a build folder can be
  // moved as a whole.
  EXPECT_EQ(pack_resolve_handoff_path("out/build/m.json", "chain.pdb"), "out/build/chain.pdb");
  // A manifest path without a folder gives the explicit "./" prefix, which the caller then sees in
  // the path.
  EXPECT_EQ(pack_resolve_handoff_path("m.json", "chain.pdb"), "./chain.pdb");
  // An absolute path is kept as it is, whatever the manifest's folder.
  EXPECT_EQ(pack_resolve_handoff_path("out/m.json", "/abs/chain.pdb"), "/abs/chain.pdb");
}

TEST_F(PackHandoff, ReadsTheDocuments) {
  // The manifest names a topology too, but the one in the request takes its place. It is also left
  // relative to the working directory, while the paths from the manifest gain the build folder.
  auto r = pack_read_build_handoff(
      parse(R"({"build_manifest":"build/manifest.json","topology":"top.parm7"})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->build_manifest, "build/manifest.json");
  EXPECT_EQ(r->coordinates, "build/chain.pdb");
  EXPECT_EQ(r->charge_manifest, "build/charges.json");
  EXPECT_EQ(r->topology, "top.parm7");  // given by the request: as written
  EXPECT_EQ(r->topology_graph_path, "build/graph.json");
  EXPECT_EQ(r->forcefield_ref, "/abs/ff.xml");
  ASSERT_TRUE(r->topology_graph);
  EXPECT_EQ(r->topology_graph->atoms.size(), 8u);
}

TEST_F(PackHandoff, ErrorsAtTheirPointers) {
  // The object itself closes at column 44. The stray x is at column 46, the position the expected
  // message gives.
  write(dir / "bad.json", "{\"schema_version\": \"kelm-build.manifest.v1\"} x");
  // Without a schema_version the key version is read in its place, so the message can name v2.
  write(dir / "v2.json", R"({"version":"kelm-build.manifest.v2"})");
  // A schema_version of the wrong type does not fall back to version, although that one holds a
  // supported value. The message therefore shows an empty version.
  write(dir / "num.json", R"({"schema_version":1,"version":"kelm-build.manifest.v1"})");
  // Coordinates under md_ready_handoff do not count; they are looked for under artifacts or in the
  // request.
  write(
      dir / "nocoords.json",
      R"({"schema_version":"kelm-build.manifest.v1","md_ready_handoff":{"coordinates":"c.pdb"}})");
  // This request_id differs from the "req-1" that graph_text writes by default.
  write(
      dir / "g/m.json",
      R"({"schema_version":"kelm-build.manifest.v1","request_id":"other","artifacts":{"coordinates":"c.pdb"}})");
  // Has no request_id, so the request comparison has nothing to object to and the bundle mismatch
  // is the one reported.
  write(
      dir / "g/bundle.json",
      R"({"schema_version":"kelm-build.manifest.v1","source_bundle":{"bundle_id":"b2"},"artifacts":{"coordinates":"c.pdb"}})");
  write(dir / "g/graph.json", graph_text(1, 1));
  // The ids match the defaults and only the version is changed, but it is read beside g/m.json,
  // whose request_id differs. The version message is expected, so the version is checked before
  // the ids.
  write(dir / "g/v4.json", graph_text(1, 1, "req-1", "bundle-1", "kelm-build.topology-graph.v4"));
  write(dir / "g/junk.json", "{\"atoms\": 5}");
  // Both prefixes hold the error code and the pointer, so the rows below need spell out only the
  // message itself.
  const std::string m = "E_CONFIG_VALIDATION /polymer_build/build_manifest ";
  const std::string g = "E_CONFIG_VALIDATION /polymer_build/topology_graph ";
  // The first row shows that a path of blanks counts as empty. The last row gives an empty
  // coordinates string and still reads, because a value present in the request is enough at this
  // stage.
  const struct {
    std::string ref;
    std::string expected;
  } cases[] = {
      {R"({"build_manifest":" \t"})", m + "/polymer_build/build_manifest cannot be empty"},
      {R"({"build_manifest":"bad.json"})",
       m + "failed to parse build manifest: trailing characters at line 1 column 46"},
      {R"({"build_manifest":"v2.json"})",
       m + "unsupported polymer build manifest version 'kelm-build.manifest.v2'; expected "
           "kelm-build.manifest.v1"},
      {R"({"build_manifest":"num.json"})",
       m + "unsupported polymer build manifest version ''; expected kelm-build.manifest.v1"},
      {R"({"build_manifest":"nocoords.json"})",
       "E_CONFIG_VALIDATION /polymer_build/coordinates polymer_build handoff requires coordinates "
       "or "
       "artifacts.coordinates in build manifest"},
      {R"({"build_manifest":"g/m.json","topology_graph":"g/missing.json"})",
       g + "failed to read topology_graph: g/missing.json: No such file or directory"},
      {R"({"build_manifest":"g/m.json","topology_graph":"g/v4.json"})",
       g + "unsupported topology_graph version 'kelm-build.topology-graph.v4'"},
      {R"({"build_manifest":"g/m.json","topology_graph":"g/graph.json"})",
       g + "topology_graph request_id does not match build manifest"},
      {R"({"build_manifest":"g/bundle.json","topology_graph":"g/graph.json"})",
       g + "topology_graph bundle_id does not match build manifest"},
      // Coordinates given by the request are not opened here.
      {R"({"build_manifest":"nocoords.json","coordinates":""})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.ref), c.expected) << c.ref;
  // These two compare the start of the message only, as the rest comes from the system or from the
  // graph reader.
  EXPECT_TRUE(read_error(R"({"build_manifest":"missing.json"})")
                  .starts_with(m + "failed to read build manifest: missing.json: No such file"));
  EXPECT_TRUE(read_error(R"({"build_manifest":"g/m.json","topology_graph":"g/junk.json"})")
                  .starts_with(g + "failed to parse topology_graph: "));
}

TEST_F(PackHandoff, ResolvesThePolymerComponent) {
  // The count of 3 repeats the two-chain structure, which is what the chain mapping below is
  // worked out from. The structure figures themselves are for a single copy.
  auto r =
      pack_resolve_polymer_handoff("poly", 3, parse(R"({"build_manifest":"build/manifest.json"})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->source_kind, "polymer_build");
  EXPECT_EQ(r->kind, "polymer_chain");
  EXPECT_EQ(r->structure.atom_count, 8u);
  EXPECT_EQ(r->structure.chain_count, 2u);
  EXPECT_EQ(r->structure.residue_name_counts.at("UNK"), 4u);
  // Four carbons and four hydrogens: 4 * (12.011 + 1.008) = 52.076.
  EXPECT_NEAR(r->structure.total_mass_amu, 4 * (12.011 + 1.008), 1e-9);
  EXPECT_EQ(r->charge_source, "charge_manifest.net_charge_e");
  // The charge belongs to one instance and is not multiplied by the count of 3. The head charge of
  // 0.5 is not added to it.
  EXPECT_EQ(r->per_instance_net_charge_e, -2.0f);
  EXPECT_EQ(r->charge_source_kinds, (std::vector<std::string>{"net_charge_e", "repeat_scalars"}));
  EXPECT_EQ(pack_component_manifest_version(*r), "kelm-build.manifest.v1");
  EXPECT_TRUE(r->graph);
  // 3 copies of 2 chains: packed chains 1-2, 3-4, 5-6.
  EXPECT_EQ(kelm::common::json_write_compact(*r->md_handoff->find("chain_instance_mapping")),
            R"([{"copy_index":1,"source_chain_indices":[1,2],"packed_chain_indices":[1,2]},)"
            R"({"copy_index":2,"source_chain_indices":[1,2],"packed_chain_indices":[3,4]},)"
            R"({"copy_index":3,"source_chain_indices":[1,2],"packed_chain_indices":[5,6]}])");
  // The source_bundle keys come out sorted, and the number 3 is gone from the sequence, leaving A
  // and B. The repeat count is the summary's total_repeat_units.
  const JsonValue& built = *r->built_artifact;
  EXPECT_EQ(
      kelm::common::json_write_compact(built),
      R"({"path":"build/chain.pdb","build_manifest":"build/manifest.json","build_mode":"linear_homopolymer",)"
      R"("target_n_repeat":4,"conformation_mode":"extended","source_bundle":{"alpha":[2],"bundle_id":"bundle-1","zeta":1},)"
      R"("forcefield_ref":"/abs/ff.xml","source_sequence_tokens":["A","B"]})");
  // The target comes from normalized_request, but realization is the manifest's own top-level
  // null, even though normalized_request holds a mode for it.
  EXPECT_EQ(
      kelm::common::json_write_compact(*r->polymer_controls),
      R"({"handoff_source":"kelm-build.manifest.v1","target":{"mode":"linear_homopolymer"},"realization":null})");
  // The topology is the path from md_ready_handoff, joined to the build folder without asking
  // whether the file exists. The training structure, by contrast, is passed on as written, as
  // train.pdb.
  EXPECT_EQ(kelm::common::json_write_compact(r->source_artifact),
            R"({"kind":"polymer_chain","path":"build/chain.pdb","topology":"build/ignored.prmtop",)"
            R"("topology_graph":"build/graph.json","charge_manifest":"build/charges.json",)"
            R"("build_manifest":"build/manifest.json","connectivity_hint":"polymer_build_handoff",)"
            R"("parameter_source":"kelm-build.agent.v1","forcefield_ref":"/abs/ff.xml",)"
            R"("source_structure_path":"train.pdb","source_sequence_tokens":["A","B"]})");
}

TEST_F(PackHandoff, GraphMustMatchTheCoordinates) {
  // Each graph is one short in a single count, 7 atoms for 8 or 3 residues for 4, so the two
  // comparisons are tested apart from each other.
  write(dir / "build/g7.json", graph_text(7, 4));
  write(dir / "build/g8r3.json", graph_text(8, 3));
  auto fewer = pack_resolve_polymer_handoff(
      "p", 1,
      parse(R"({"build_manifest":"build/manifest.json","topology_graph":"build/g7.json"})"));
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().to_string(),
            "invalid config: topology_graph atom count does not match coordinates");
  auto residues = pack_resolve_polymer_handoff(
      "p", 1,
      parse(R"({"build_manifest":"build/manifest.json","topology_graph":"build/g8r3.json"})"));
  ASSERT_FALSE(residues);
  EXPECT_EQ(residues.error().to_string(),
            "invalid config: topology_graph residue count does not match coordinates");
  // A failure while reading the hand-off comes out as an "invalid config" error that keeps the
  // reader's message.
  auto unreadable =
      pack_resolve_polymer_handoff("p", 1, parse(R"({"build_manifest":"nope.json"})"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with(
      "invalid config: failed to read build manifest: "));
}

TEST_F(PackHandoff, ChargeSources) {
  // This manifest has charges per atom but no net charge.
  write(
      dir / "atoms.json",
      R"({"schema_version":"kelm-build.charge-manifest.v1","atom_charges":[{"index":0,"charge_e":0.1}]})");
  // The version differs from a supported one only in its capitals, and must still be refused.
  write(dir / "v2.json", R"({"schema_version":"KELM-BUILD.charge-manifest.v1","net_charge_e":1})");
  write(dir / "broken.json", R"({"schema_version":)");
  const std::string parm7 = fixtures() + "/peer/Amber/parmed_ala2_solv.parm7";
  // The link is made only if the fixture is there, since the first part of the test can run
  // without it. Its upper-case extension checks that PRMTOP is recognised like prmtop.
  if (fs::exists(parm7)) fs::create_symlink(parm7, dir / "ala2.PRMTOP");
  // Renders a result as source, charge and kinds with bars between them, and a dash for a value
  // that is not set. An error gives its own text, so both outcomes can be compared as strings.
  auto show = [](const kelm::pack::PackResult<ComponentCharge>& c) {
    if (!c) return c.error().to_string();
    return fmt::format(
        "{}|{}|{}", c->charge_source.value_or("-"),
        c->per_instance_net_charge_e ? fmt::format("{}", *c->per_instance_net_charge_e) : "-",
        fmt::join(c->charge_source_kinds, ","));
  };
  using O = std::optional<std::string>;
  // The kind atom_charges is recorded, but no net charge is made from it, and the topology beside
  // it does not step in. The result is the same whether or not the link above exists.
  EXPECT_EQ(show(pack_component_charge(O("atoms.json"), O("ala2.PRMTOP"))), "-|-|atom_charges");
  EXPECT_EQ(show(pack_component_charge(O("v2.json"), O())),
            "invalid config: unsupported charge manifest version 'KELM-BUILD.charge-manifest.v1'");
  // A charge manifest that is named must be readable. A damaged or absent one is an error even
  // when a topology is given as well, as the next check shows.
  EXPECT_TRUE(show(pack_component_charge(O("broken.json"), O())).starts_with("parse error: "));
  EXPECT_TRUE(
      show(pack_component_charge(O("missing.json"), O("ala2.PRMTOP"))).starts_with("io error: "));
  EXPECT_TRUE(show(pack_component_charge(O(), O("x.parm7"))).starts_with("io error: "));
  // The file x.top does not exist and yet gives no error: with this extension it is not opened for
  // a charge. The same name ending in parm7 fails above.
  EXPECT_EQ(show(pack_component_charge(O(), O("x.top"))), "-|-|");
  EXPECT_EQ(show(pack_component_charge(O(), O())), "-|-|");
  EXPECT_TRUE(show(pack_component_charge(O(), O("missing.prmtop"))).starts_with("io error: "));
  // A topology of no atoms gives no charge, and beside a manifest's net
  // charge it is dropped with the reason; text without POINTERS is no
  // topology, refused or dropped as unread.
  write(dir / "empty.prmtop", "%FLAG POINTERS\n%FORMAT(10I8)\n       0\n");
  // Unlike empty.prmtop, which states a count of zero atoms, this text has no counts to read.
  write(dir / "garbage.prmtop", "garbage\n");
  write(dir / "net.json", R"({"schema_version":"kelm-build.charge-manifest.v1","net_charge_e":2})");
  // The third argument is the number of atoms in the structure, which the topology must match
  // before its charge is taken.
  EXPECT_EQ(show(pack_component_charge(O(), O("empty.prmtop"), 3)),
            "invalid config: topology 'empty.prmtop' cannot give the charge: it lists no atoms");
  EXPECT_EQ(show(pack_component_charge(O(), O("garbage.prmtop"), 3)),
            "parse error: garbage.prmtop: amber prmtop has no %FLAG POINTERS section, which every "
            "topology holds: its counts (NATOM, NTYPES …) are missing, so no section can be "
            "checked whole: the file is damaged or not a whole topology");
  // With a net charge from the manifest, an unfit topology is no longer an error. It is set aside
  // and the reason kept, so that a warning can be built from it.
  auto dropped = pack_component_charge(O("net.json"), O("empty.prmtop"), 3);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->per_instance_net_charge_e, 2.0f);
  EXPECT_EQ(dropped->dropped_topology, "it lists no atoms");
  EXPECT_TRUE(pack_component_charge(O("net.json"), O("garbage.prmtop"), 3)
                  ->dropped_topology->starts_with("it cannot be read: parse error: garbage.prmtop: "
                                                  "amber prmtop has no %FLAG POINTERS section"));
  // Without the structure's atom count the topology is not compared, so no reason is recorded.
  EXPECT_FALSE(pack_component_charge(O("net.json"), O("empty.prmtop"))->dropped_topology);
  // The checks from here on need the fixture files; those above have already run and still count
  // if they failed.
  if (!fs::exists(parm7)) GTEST_SKIP() << "fixtures not found";
  // On its own the topology is refused when its 3026 atoms do not match the structure's 3. Beside
  // a net charge, as in the next check, the same mismatch becomes the reason for dropping it.
  EXPECT_EQ(show(pack_component_charge(O(), O("ala2.PRMTOP"), 3)),
            "invalid config: topology 'ala2.PRMTOP' cannot give the charge: it lists 3026 atoms, "
            "the structure 3");
  EXPECT_EQ(pack_component_charge(O("net.json"), O("ala2.PRMTOP"), 3)->dropped_topology,
            "it lists 3026 atoms, the structure 3");
  // Net charges as ParmEd sums them (kelm-pack/tools/make_prmtop_charge_reference.py).
  std::ifstream ref_file(KELM_PACK_SOURCE_DATA_DIR "/../tests/data/prmtop_net_charges.json");
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string ref_text((std::istreambuf_iterator<char>(ref_file)),
                             std::istreambuf_iterator<char>());
  const JsonValue ref = parse(ref_text);
  for (const char* name : {"parmed_ala2_solv.parm7", "ace_mbondi3.parm7"}) {
    // Adds a second extension to the fixture's name, so that name.parm7.prmtop is recognised by
    // its ending.
    const fs::path link = dir / (std::string(name) + ".prmtop");
    fs::create_symlink(fixtures() + "/peer/Amber/" + name, link);
    auto prmtop = pack_component_charge(O(), O(link.string()));
    ASSERT_TRUE(prmtop) << prmtop.error().to_string();
    EXPECT_EQ(prmtop->charge_source, "prmtop.total_charge");
    EXPECT_EQ(prmtop->charge_source_kinds, std::vector<std::string>{"prmtop.total_charge"});
    // std::get throws if the number is stored as something other than a double, so the reference
    // file has to write its charges with a decimal point or an exponent.
    const double expected = std::get<double>(ref.find("net_charge_e")->find(name)->storage());
    // The charge is kept as a float, so it is compared within a tolerance and not for equality.
    EXPECT_NEAR(*prmtop->per_instance_net_charge_e, expected, 1e-5) << name;
  }
}

TEST_F(PackHandoff, ResolvesInputsAndChecksHandoffs) {
  // One atom is enough for an input that has only to be read.
  write(dir / "solute.pdb", atom(1, "ALA", 'A', 1, 0.0f, "N") + "END\n");
  const JsonValue req = parse(R"({"solute":{"path":"solute.pdb"}})");
  // A solute becomes a single component named "solute" of kind "assembly", so later steps can
  // treat it like an entry of components.
  auto solute = pack_agent_resolve_inputs(req);
  ASSERT_TRUE(solute) << solute.error().to_string();
  ASSERT_EQ(solute->size(), 1u);
  EXPECT_EQ((*solute)[0].name, "solute");
  EXPECT_EQ((*solute)[0].kind, "assembly");
  EXPECT_EQ(kelm::common::json_write_compact((*solute)[0].source_artifact),
            R"({"kind":"assembly","path":"solute.pdb"})");
  auto none = pack_agent_resolve_inputs(parse("{}"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "invalid config: provide one of components, solute, or polymer_build");

  // The request checks move a component's hand-off issue under its source.
  auto request = pack_read_request_from_value(parse(
      R"({"components":[{"name":"a","source":{"kind":"artifact","artifact":{"path":"solute.pdb","topology":"t.prmtop"}}},)"
      R"({"name":"b","source":{"kind":"polymer_build","polymer_build":{"build_manifest":"missing.json"}}}],)"
      R"("polymer_build":{"build_manifest":"build/manifest.json","charge_manifest":"c.json"},)"
      R"("environment":{"box":{"mode":"padding","padding_angstrom":5},"ions":{"neutralize":true}},)"
      R"("outputs":{"coordinates":"o.pdb","manifest":"o.json"}})"));
  // The request must read without error although it breaks several rules, because those are the
  // business of pack_agent_validate_fields.
  ASSERT_TRUE(request) << request.error().message;
  ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
  // Pointer and message are joined for the comparison, and the vector keeps the order in which the
  // issues were found.
  std::vector<std::string> paths;
  for (const auto& d : pack_agent_validate_fields(*request))
    paths.push_back(d.path.value_or("-") + " " + d.message);
  ::unsetenv("KELM_MD_PACK_DATA_DIR");
  // Three issues from one request. Having both components and polymer_build breaks the choice of
  // one source. Component 1 names a manifest that is not there, and its pointer now begins at that
  // component instead of at /polymer_build. The two components make two instances where the mode
  // wants one.
  EXPECT_EQ(
      paths,
      (std::vector<std::string>{
          "/components provide exactly one of components, solute, or polymer_build",
          "/components/1/source/polymer_build/build_manifest failed to read build manifest: "
          "missing.json: No such file or directory",
          "/components single_chain_solution requires exactly one total component instance"}));

  // A manifest with nothing but coordinates, so neither it nor the request below offers a charge
  // or a topology.
  write(dir / "plain.json",
        R"({"schema_version":"kelm-build.manifest.v1","artifacts":{"coordinates":"c.pdb"}})");
  auto polymer = pack_read_request_from_value(parse(
      R"({"polymer_build":{"build_manifest":"plain.json"},"environment":{"box":{"mode":"padding","padding_angstrom":5},)"
      R"("ions":{"neutralize":true}},"outputs":{"coordinates":"o.pdb","manifest":"o.json"}})"));
  ASSERT_TRUE(polymer);
  ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
  const auto issues = pack_agent_validate_fields(*polymer);
  ::unsetenv("KELM_MD_PACK_DATA_DIR");
  // Neutralising without a source of charge must be the one complaint; the coordinates file c.pdb
  // does not exist and is not reported at this stage.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].path, "/polymer_build/charge_manifest");
  EXPECT_EQ(issues[0].message, "neutralize requires polymer_build charge_manifest or topology");
}

}  // namespace

namespace {

std::string compact(const JsonValue& v) { return kelm::common::json_write_compact(v); }

// Adds a one-atom solute with a charge manifest to the build files, and sets the data folder for
// the length of each test, since the validator is run in all of them.
class PackValidate : public PackHandoff {
 protected:
  void SetUp() override {
    // Has to come first: it creates the folder that the writes below go into and sets dir.
    PackHandoff::SetUp();
    ::setenv("KELM_MD_PACK_DATA_DIR", KELM_PACK_SOURCE_DATA_DIR, 1);
    write(dir / "s.pdb", atom(1, "ALA", 'A', 1, 0.0f, "N") + "END\n");
    write(dir / "s.json",
          R"({"schema_version":"kelm-build.charge-manifest.v1","net_charge_e":-1})");
  }
  void TearDown() override {
    ::unsetenv("KELM_MD_PACK_DATA_DIR");
    // The base class goes last, because it removes the folder.
    PackHandoff::TearDown();
  }
  // Flattens the report's errors into one string, each as code, pointer and message with a bar
  // after it. The values are written as JSON and so keep their quotes, and an error without a path
  // shows a dash without quotes. The closing bar makes an unexpected extra error visible.
  static std::string errors(const JsonValue& report) {
    std::string out;
    for (const auto& e : std::get<kelm::common::JsonArray>(report.find("errors")->storage()))
      out +=
          fmt::format("{} {} {}|", compact(*e.find("code")),
                      e.find("path") ? compact(*e.find("path")) : "-", compact(*e.find("message")));
    return out;
  }
};

// Bare members to be placed into a request with fmt::format. The literals around them double their
// braces for that reason; the ones in here are arguments and stay single. The upper-case PDB
// extension must still lead to the output format "pdb".
constexpr std::string_view kOutputs =
    R"("outputs":{"coordinates":"out/system.PDB","manifest":"out/m.json"})";
constexpr std::string_view kEnv =
    R"("environment":{"box":{"mode":"padding","padding_angstrom":8}})";

// The rows go from text that is not JSON to requests that read but break rules. The key polymer is
// refused even when null, and the empty components beside it adds no error of its own. A
// schema_version of the wrong type stops the reading, while in the last row a wrong version and a
// wrong kind are found together and both reported.
TEST_F(PackValidate, RefusalsAndTheirCodes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "\"E_CONFIG_VALIDATION\" - \"EOF while parsing a value at line 1 column 0\"|"},
      {"[", "\"E_CONFIG_VALIDATION\" - \"EOF while parsing a list at line 1 column 1\"|"},
      {R"({"polymer":null,"components":[]})",
       R"("E_UNSUPPORTED_FEATURE" "/polymer" "inline polymer build was removed from kelm-pack; build polymers with kelm-build and pass polymer_build or components"|)"},
      {fmt::format(R"({{"schema_version":5,"solute":{{"path":"s.pdb"}},{},{}}})", kOutputs, kEnv),
       R"("E_CONFIG_VERSION" "/schema_version" "invalid type: integer `5`, expected a string"|)"},
      {fmt::format(
           R"({{"schema_version":"kelm-pack.agent.v2","run_id":"r","solute":{{"path":"s.pdb","kind":"x"}},{},{}}})",
           kOutputs, kEnv),
       R"("E_CONFIG_VERSION" "/schema_version" "unsupported schema_version 'kelm-pack.agent.v2'; expected kelm-pack.agent.v1"|)"
       R"("E_CONFIG_VALIDATION" "/solute/kind" "unsupported solute kind 'x'"|)"},
  };
  for (const auto& c : cases) {
    // Exit code 2 stands for a request at fault, whether it could not be read or did not pass the
    // checks.
    auto [code, report] = pack_agent_validate_json(c.text);
    EXPECT_EQ(code, 2) << c.text;
    EXPECT_EQ(errors(report), c.expected) << c.text;
    // A refusal is told through the errors list, so there is no single error key. The run id is
    // left out as well, although the last row supplies one.
    EXPECT_EQ(report.find("error"), nullptr);
    EXPECT_EQ(report.find("run_id"), nullptr);
  }
  // The count is a string where a number belongs, so this fails while reading, and the pointer
  // leads to that very value.
  auto refused = pack_agent_check_request(fmt::format(
      R"({{"run_id":"r","components":[{{"name":"a","count":"2","source":{{"kind":"artifact","artifact":{{"path":"s.pdb"}}}}}}],{},{}}})",
      kOutputs, kEnv));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errors[0].path, "/components/0/count");
  EXPECT_EQ(refused.error().run_id, std::nullopt);  // a read failure carries no run id
  // This request reads in full and fails a later check, by which time its run id is known and can
  // be carried along.
  auto checked = pack_agent_check_request(fmt::format(
      R"({{"run_id":"r","solute":{{"path":"s.pdb","kind":"x"}},{},{}}})", kOutputs, kEnv));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().run_id, "r");
}

TEST_F(PackValidate, ReportOfAValidRequest) {
  // Two chains and one ligand give 3 instances of 2 components. The null topology_graph counts as
  // not given, so the graph named in the manifest is used. The ligand has its charge from s.json,
  // which satisfies neutralize for both components.
  auto [code, report] = pack_agent_validate_json(fmt::format(
      R"({{"components":[{{"name":"poly","count":2,"source":{{"kind":"polymer_build","polymer_build":{{"build_manifest":"build/manifest.json","topology_graph":null}}}}}},)"
      R"({{"name":"lig","source":{{"kind":"artifact","artifact":{{"path":"s.pdb","charge_manifest":"s.json"}}}}}}],)"
      R"({},"environment":{{"box":{{"mode":"fixed_size","size_angstrom":60}},"morphology":{{"mode":"amorphous_bulk"}},)"
      R"("ions":{{"neutralize":true,"salt":{{"formula":"KCl","molar":0.1}}}}}}}})",
      kOutputs));
  ASSERT_EQ(code, 0) << compact(report);
  // The source kind is "mixed" because the components bring more than one kind between them. The
  // package path is the manifest's path with .json replaced by .md-ready.json. The molar value
  // shows the digits of 0.1 held as a float and widened to double, 0.10000000149011612.
  EXPECT_EQ(
      compact(*report.find("resolved_inputs")),
      R"({"charge_source_kind":"mixed","charge_source_kinds":["net_charge_e","repeat_scalars"],)"
      R"("component_instance_count":3,"component_inventory_count":2,"md_package":"out/m.md-ready.json",)"
      R"("morphology_mode":"amorphous_bulk","neutralization_preconditions":{"missing_charge_components":[],)"
      R"("requested":true,"satisfied":true},"output_format":"pdb","polymer_build_handoff_present":true,)"
      R"("polymer_build_manifest_version":"kelm-build.manifest.v1","preserve_topology_graph":true,)"
      R"("salt":{"formula":"KCl","molar":0.10000000149011612,"name":"kcl","species":{"Cl-":1,"K+":1}},)"
      R"("topology_graph_present":true,"topology_graph_version":"kelm-build.topology-graph.v5","write_conect":true})");
  // The hand-off's prmtop is not there: the manifest's charge stands, and a warning says so.
  EXPECT_EQ(compact(*report.find("warnings")),
            R"([{"code":"W_CHARGE_SOURCE_TOPOLOGY_IGNORED","message":"component 'poly': topology )"
            R"('build/ignored.prmtop' is not used for the charge because it cannot be read: io error: )"
            R"(build/ignored.prmtop: No such file or directory; the charge_manifest's net_charge_e )"
            R"(stands","path":"/components/0/source","severity":"warning"}])");
  // The request left out its schema_version, and normalising fills it in.
  EXPECT_EQ(compact(*report.find("normalized_request")->find("schema_version")),
            R"("kelm-pack.agent.v1")");

  // A polymer without a graph and a prmtop-charged solute draw one warning each.
  write(
      dir / "plain/m.json",
      R"({"schema_version":"kelm-build.manifest.v1","artifacts":{"coordinates":"../build/chain.pdb"}})");
  // The coordinates lead out of the manifest's folder and into build, so plain/../build/chain.pdb
  // has to resolve. Nothing here asks for neutralising, so the lack of a charge is not an error.
  auto [code2, plain] = pack_agent_validate_json(fmt::format(
      R"({{"polymer_build":{{"build_manifest":"plain/m.json"}},{},{}}})", kOutputs, kEnv));
  ASSERT_EQ(code2, 0) << compact(plain);
  EXPECT_EQ(
      compact(*plain.find("warnings")),
      R"([{"code":"W_TOPOLOGY_GRAPH_MISSING","message":"component 'polymer' has no topology_graph handoff; )"
      R"(kelm-pack will fall back to coordinate-derived packing hints","path":"/polymer_build/topology_graph",)"
      R"("severity":"warning"}])");
  // Without a charge or a graph the keys remain in the report with null, so a reader of it finds
  // them in either case.
  EXPECT_EQ(compact(*plain.find("resolved_inputs")->find("charge_source_kind")), "null");
  EXPECT_EQ(compact(*plain.find("resolved_inputs")->find("topology_graph_version")), "null");
}

TEST_F(PackValidate, ResolutionFailuresBecomeErrorObjects) {
  // The request itself is well formed; the fault appears when the input is opened. Such an error
  // has no pointer, hence the dash.
  auto [code, report] = pack_agent_validate_json(
      fmt::format(R"({{"solute":{{"path":"missing.pdb"}},{},{}}})", kOutputs, kEnv));
  EXPECT_EQ(code, 2);  // an input that cannot be read is the request's fault
  EXPECT_EQ(
      errors(report),
      R"("E_CONFIG_VALIDATION" - "invalid config: failed to read input: missing.pdb: No such file or directory"|)");
  // Neutralising a solute whose topology gives no charge: its residue names
  // give it (one ALA, its termini cancelling), and the report says so.
  auto [code2, neutral] = pack_agent_validate_json(fmt::format(
      R"({{"solute":{{"path":"s.pdb","topology":"t.top"}},{},"environment":{{"box":{{"mode":"padding","padding_angstrom":8}},"ions":{{"neutralize":true}}}}}})",
      kOutputs));
  EXPECT_EQ(code2, 0);
  // The source names the residue table and not the topology, so a reader can tell where the charge
  // came from.
  EXPECT_EQ(compact(*neutral.find("resolved_inputs")->find("charge_source_kind")),
            R"("standard_residues")");
}

}  // namespace
}  // namespace handoff_test
